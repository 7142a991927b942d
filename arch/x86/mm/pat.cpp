// Memory-type tracking of raw frame ranges.
//
// Present form: page attribute tables are not programmed, so every range
// keeps the memory type its protection names, nothing is reserved, and no
// mapping gets the tracking bit.
#include <asm/pat.h>
#include <varno/mm.h>

extern "C" {

int track_pfn_remap(struct vm_area_struct *, pgprot_t *, unsigned long, unsigned long, unsigned long)
{
	return 0;
}

int track_pfn_insert(struct vm_area_struct *, pgprot_t *, unsigned long)
{
	return 0;
}

int track_pfn_copy(struct vm_area_struct *)
{
	return 0;
}

void untrack_pfn(struct vm_area_struct *vma, unsigned long, unsigned long)
{
	vma->vm_flags &= ~VMA_ARCH_1;
}

} // extern "C"
