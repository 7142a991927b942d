// Memory-type tracking of raw frame ranges mapped into user space.
#pragma once

#include <asm/pgtable_types.h>
#include <varno/types.h>

struct vm_area_struct;

extern "C" {
// 0, or an error when the range's memory type cannot be granted; may put
// the type into *prot.
int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn, unsigned long addr,
		    unsigned long size);
int track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn);
// Reserves the type again for a child's copy of the mapping at fork.
int track_pfn_copy(struct vm_area_struct *vma);
// Releases the reservation (pfn and size 0: the whole mapping).
void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size);
}
