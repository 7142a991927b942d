// Access to physical memory for the memory devices: which page frames a
// program may reach, how an address is mapped for a kernel copy, and the
// memory type of a program's mapping of physical memory.
#pragma once

#include <asm/pgtable_types.h>
#include <varno/types.h>

struct file;

extern "C" {
// 1 for the first 256 frames and for frames that are neither RAM nor in
// an exclusively claimed resource; 0 for the rest.
int devmem_is_allowed(unsigned long pagenr);
// Whether every frame of size bytes from frame pfn lies within the
// processor's physical address width. A frame number beyond it would lose
// its high bits when put in a page-table entry and name a lower frame that
// devmem_is_allowed never saw. 1 yes, 0 no.
int devmem_frames_addressable(unsigned long pfn, unsigned long size);
// The same for a processor of phys_bits address bits: the frames must fit
// both that width and the frame field of a page-table entry.
int devmem_frames_within(unsigned long pfn, unsigned long size, unsigned int phys_bits);
// A kernel address for a copy at phys (RAM and the ISA range through the
// direct mapping, other addresses through an uncached mapping), or none.
void *xlate_dev_mem_ptr(phys_addr_t phys);
void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr);
// Whether a mapping of size bytes from frame pfn may take the protection
// *vma_prot, whose memory type it sets: uncached-minus for a file opened
// with O_DSYNC, else write-back. 1 yes, 0 no.
int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
				 pgprot_t *vma_prot);
// The protection of such a mapping: vma_prot as it stands.
pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size,
			      pgprot_t vma_prot);
}
