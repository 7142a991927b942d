// Kernel virtual areas in vmalloc space.
#pragma once

#include <asm/pgtable_64.h>
#include <varno/types.h>

// Flags of an area.
#define VM_IOREMAP 0x00000001
#define VM_ALLOC 0x00000002
#define VM_MAP 0x00000004
#define VM_USERMAP 0x00000008
#define VM_VPAGES 0x00000010
#define VM_UNINITIALIZED 0x00000020
#define VM_NO_GUARD 0x00000040

#define VMALLOC_TOTAL (VMALLOC_END - VMALLOC_START)

struct page;

// One area: its place, size and (for allocated areas) its pages.
struct vm_struct {
	struct vm_struct *next;
	void *addr;
	unsigned long size;
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
};

extern "C" {
// Areas registered at boot, before the area allocator runs; it takes them
// over when it starts.
extern struct vm_struct *vmlist;

// Places an area of vm->size bytes at the next free address of vmalloc
// space aligned to align, and records it on vmlist.
void vm_area_register_early(struct vm_struct *vm, size_t align);
}
