// Frames of a Xen guest: the physical-to-machine map (p2m) and the
// hypervisor's machine-to-physical table (m2p), the conversions between
// pseudo-physical frames (pfn) and machine frames (mfn), foreign frames
// borrowed from other domains and the override table that finds their
// local pages.
//
// In a guest whose physical map the hypervisor translates (an HVM guest,
// and any kernel not running over Xen) every conversion is the identity
// and no tree exists. A paravirtual guest keeps the tree of
// arch/x86/xen/p2m.cpp: readers take no lock, run-time stores install
// missing pages by compare-and-exchange.
#pragma once

#include <varno/types.h>

struct page;
struct gnttab_map_grant_ref;
struct gnttab_unmap_grant_ref;

// Entry values of the map.
inline constexpr unsigned long INVALID_P2M_ENTRY = ~0ul;
inline constexpr unsigned long FOREIGN_FRAME_BIT = 1ul << 63;
inline constexpr unsigned long IDENTITY_FRAME_BIT = 1ul << 62;
constexpr unsigned long FOREIGN_FRAME(unsigned long mfn) { return mfn | FOREIGN_FRAME_BIT; }
constexpr unsigned long IDENTITY_FRAME(unsigned long pfn) { return pfn | IDENTITY_FRAME_BIT; }

// The frames the map covers at most (512 x 512 x 512).
inline constexpr unsigned long MAX_P2M_PFN = 134217728;

extern "C" {
// The hypervisor's machine-to-physical table as mapped into the guest, and
// its number of entries (set by the MMU start-up).
extern unsigned long *machine_to_phys_mapping;
extern unsigned long machine_to_phys_nr;
// The frames the map covers: the start-of-day page count, capped.
extern unsigned long xen_max_p2m_pfn;

// Lookups and stores. get_phys_to_machine gives the raw entry (marks
// kept); pfn_to_mfn and mfn_to_pfn the plain frame, all ones for none.
unsigned long get_phys_to_machine(unsigned long pfn);
unsigned long pfn_to_mfn(unsigned long pfn);
unsigned long mfn_to_pfn(unsigned long mfn);
// A store that needs no page; false when a private page is missing.
bool __set_phys_to_machine(unsigned long pfn, unsigned long mfn);
// The run-time store: allocates missing pages (may sleep); false when
// memory is short.
bool set_phys_to_machine(unsigned long pfn, unsigned long mfn);
// The boot-time store: pages from the break area.
bool early_set_phys_to_machine(unsigned long pfn, unsigned long mfn);
// Boot: makes [pfn_s, pfn_e) 1:1; the number of frames made so.
unsigned long set_phys_range_identity(unsigned long pfn_s, unsigned long pfn_e);

// Start-up steps of a paravirtual guest.
void xen_build_dynamic_phys_to_machine(void);
void xen_build_mfn_list_list(void);
void xen_setup_mfn_list_list(void);
unsigned long xen_revector_p2m_tree(void);

// Foreign frames mapped by grant (the grant-mapping code calls these
// after its map hypercall and before its unmap one): 0 or a negative
// errno. kmap_ops may be null.
int set_foreign_p2m_mapping(struct gnttab_map_grant_ref *map_ops, struct gnttab_map_grant_ref *kmap_ops,
			    struct page **pages, unsigned int count);
int clear_foreign_p2m_mapping(struct gnttab_unmap_grant_ref *unmap_ops, struct gnttab_map_grant_ref *kmap_ops,
			      struct page **pages, unsigned int count);

// The override table: the local page that stands for foreign frame mfn.
int m2p_add_override(unsigned long mfn, struct page *page, struct gnttab_map_grant_ref *kmap_op);
int m2p_remove_override(struct page *page, struct gnttab_map_grant_ref *kmap_op, unsigned long mfn);
struct page *m2p_find_override(unsigned long mfn);
unsigned long m2p_find_override_pfn(unsigned long mfn, unsigned long pfn);

// Addresses.
unsigned long virt_to_mfn(const void *addr);
void *mfn_to_virt(unsigned long mfn);
u64 virt_to_machine(const void *addr);
// Whether frame mfn is this guest's own (its m2p entry leads back to it).
bool xen_mfn_is_local(unsigned long mfn);

// A frame the other domain shares, mapped uncached.
void *xen_remap(unsigned long phys, unsigned long size);
void xen_unmap(void *addr);
}

static inline u64 phys_to_machine(u64 phys)
{
	return (static_cast<u64>(pfn_to_mfn(phys >> 12)) << 12) | (phys & 0xfff);
}
static inline u64 machine_to_phys(u64 machine)
{
	return (static_cast<u64>(mfn_to_pfn(machine >> 12)) << 12) | (machine & 0xfff);
}

// Memory exchange and foreign mappings (arch/x86/xen/memory.cpp).
struct vm_area_struct;
struct pgprot_t;
extern "C" {
// Turns the 2^order pages at pstart into machine-contiguous memory below
// 2^address_bits (order at most 9); *dma_handle becomes the machine
// address of the start. 0 or -ENOMEM (the old frames are then kept). A
// guest whose map the hypervisor translates changes nothing.
int xen_create_contiguous_region(phys_addr_t pstart, unsigned int order, unsigned int address_bits,
				 dma_addr_t *dma_handle);
void xen_destroy_contiguous_region(phys_addr_t pstart, unsigned int order);
// Frames exchanged with the hypervisor: true when all were.
bool xen_exchange_memory(unsigned long extents_in, unsigned int order_in, unsigned long *pfns_in,
			 unsigned long extents_out, unsigned int order_out, unsigned long *mfns_out,
			 unsigned int address_bits);
// Maps nr frames of domain domid from mfn at addr of an area of raw I/O
// frames (an HVM guest: the one foreign frame into each of `pages`).
int xen_remap_domain_mfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long mfn, int nr,
			       struct pgprot_t prot, unsigned int domid, struct page **pages);
int xen_unmap_domain_mfn_range(struct vm_area_struct *vma, int nr, struct page **pages);
// The MMU hooks of an HVM guest (its start-up calls this).
void xen_hvm_init_mmu_ops(void);
int xen_oldmem_pfn_is_ram(unsigned long pfn);
// Whether the hypervisor answers pagetable_dying (probed with address 0).
bool xen_hvm_pagetable_dying_supported(void);
bool xen_hvm_exit_mmap_installed(void);
}
