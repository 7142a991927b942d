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
struct vm_area_struct;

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
// Whether the area allocator has started (vmalloc_init): areas are added
// to vmlist only before.
extern bool vmap_initialized;

// Places an area of vm->size bytes at the next free address of vmalloc
// space aligned to align, and records it on vmlist.
void vm_area_register_early(struct vm_struct *vm, size_t align);
// Records an area placed by its caller on vmlist, in address order.
void vm_area_add_early(struct vm_struct *vm);

// Copies the kernel's top-level entries for vmalloc space into every
// process's page tables, so that an address mapped there is reachable
// without a fault in any of them.
void vmalloc_sync_all(void);
}

#include <varno/gfp.h>

extern "C" {
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_user(unsigned long size);
void *vmalloc_exec(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot);
void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, pgprot_t prot, int node,
		     const void *caller);
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
			   gfp_t gfp_mask, pgprot_t prot, int node, const void *caller);
void vfree(const void *addr);
void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr);
// Maps count pages at a fresh address for a short while (small requests
// come from per-processor blocks); NULL on failure. Unmapped with the same
// count by vm_unmap_ram.
void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot);
void vm_unmap_ram(const void *mem, unsigned int count);
// Flushes the TLB for every lazily unmapped kernel address.
void vm_unmap_aliases(void);
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
// Bytes of vmalloc space in use, and the largest free gap.
void get_vmalloc_info(unsigned long *used, unsigned long *largest_chunk);
// Copies count bytes at addr from the areas into buf: gaps between areas,
// pages without backing and I/O remappings read as zeros. 0 when the
// range meets no area at all, else count (cut at the top of the address
// space).
long vread(char *buf, char *addr, unsigned long count);
// Copies count bytes from buf into the areas at addr, skipping gaps, I/O
// remappings and pages without backing. 0 when no area took any, else
// count (cut at the top of the address space).
long vwrite(char *buf, char *addr, unsigned long count);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
				unsigned long end);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);
// An I/O area with page tables down to its entries and nothing mapped;
// ptes, when not NULL, receives each entry's address in order.
struct vm_struct *alloc_vm_area(size_t size, pte_t **ptes);
// Maps a VM_USERMAP area's pages into a user mapping; -EINVAL for bad
// alignment, another kind of area, or a range past the area's pages.
int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr,
				unsigned long size);
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);
int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page ***pages);
int map_kernel_range_noflush(unsigned long start, unsigned long size, pgprot_t prot, struct page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);
void purge_vmap_area_lazy(void);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
bool is_vmalloc_or_module_addr(const void *x);
pte_t *vmalloc_pte_lookup(unsigned long addr);
void vmalloc_init(void);
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
				     size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);
}
