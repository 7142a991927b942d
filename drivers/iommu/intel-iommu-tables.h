// VT-d translation structures: the root, context and page tables a
// remapping unit walks for every DMA request, and the driver's records of
// domains (one I/O address space each) and of the devices bound to them.
//
// Lock order: a unit's `lock` may be held while `device_domain_lock` is
// taken; a domain's `iommu_lock` is taken only after the unit's lock is
// released. Page tables take no lock: mappers of one domain never share a
// leaf entry, and intermediate tables are installed by compare-and-exchange.
#pragma once

#include <varno/bitmap.h>
#include <varno/iova.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct device;
struct intel_iommu;

// ---------------------------------------------------------------------
// Hardware formats (little-endian, as the unit reads them).

namespace vtd {
inline constexpr unsigned page_shift = 12;
inline constexpr unsigned long page_size = 1UL << page_shift;
inline constexpr u64 page_mask = ~(u64(page_size) - 1);
// Each level indexes 9 bits of the I/O page frame: 512 entries a table.
inline constexpr unsigned level_stride = 9;
inline constexpr unsigned long level_index_mask = (1UL << level_stride) - 1;
inline constexpr unsigned entries_per_table = 1U << level_stride;
} // namespace vtd

// Root entry: one per bus (index = bus number), 256 in one 4 KiB page.
// The upper half is reserved and stays 0.
struct root_entry {
	u64 val;   // bit 0 present; bits 12..63 the bus's context table
	u64 rsvd1;
};
static_assert(sizeof(root_entry) == 16);
static_assert(__builtin_offsetof(root_entry, val) == 0);
static_assert(__builtin_offsetof(root_entry, rsvd1) == 8);

// Context entry: one per devfn, 256 in one 4 KiB page per bus.
struct context_entry {
	u64 lo; // bit 0 present, bit 1 fault-processing disable, bits 2..3
	        // translation type, bits 12..63 top page table
	u64 hi; // bits 0..2 address-width index, bits 8..23 domain identifier
};
static_assert(sizeof(context_entry) == 16);
static_assert(__builtin_offsetof(context_entry, lo) == 0);
static_assert(__builtin_offsetof(context_entry, hi) == 8);

namespace vtd {
inline constexpr unsigned root_entries = 256;
inline constexpr unsigned context_entries = 256;
inline constexpr u64 root_present = 1ULL << 0;
inline constexpr u64 context_present = 1ULL << 0;
inline constexpr u64 context_fault_disable = 1ULL << 1;
inline constexpr unsigned context_type_shift = 2;
inline constexpr u64 context_type_mask = 3ULL << context_type_shift;
inline constexpr u64 context_width_mask = 7;
inline constexpr unsigned context_domain_shift = 8;
inline constexpr u64 context_domain_mask = 0xFFFFULL << context_domain_shift;
} // namespace vtd

// Translation types of a context entry (the values the unit reads).
enum vtd_translation : int {
	VTD_TRANSLATE_MULTI_LEVEL = 0,  // multi-level page tables
	VTD_TRANSLATE_DEVICE_IOTLB = 1, // the same, with device IOTLBs (ATS) allowed
	VTD_TRANSLATE_PASS_THROUGH = 2, // untranslated: addresses are physical
};

// Page-table entry: 512 in one 4 KiB table. Present when read or write is
// set; an entry pointing to a lower table is written with both.
struct dma_pte {
	u64 val;
};
static_assert(sizeof(dma_pte) == 8);
static_assert(__builtin_offsetof(dma_pte, val) == 0);

namespace vtd {
inline constexpr u64 pte_read = 1ULL << 0;
inline constexpr u64 pte_write = 1ULL << 1;
inline constexpr u64 pte_super_page = 1ULL << 7; // maps a whole block
inline constexpr u64 pte_snoop = 1ULL << 11;     // cache-coherent access
// The address bits: next table, page or block.
inline constexpr u64 pte_addr_mask = page_mask;
} // namespace vtd

// ---------------------------------------------------------------------
// Driver records.

namespace vtd {
// Units a domain may span: the most the driver counts at start-up.
inline constexpr int max_units = 128;
// Guest width every new domain starts from.
inline constexpr int default_guest_width = 48;
// The IOVA allocators' 32-bit limit: the last page frame below 4 GiB.
inline constexpr unsigned long dma_32bit_pfn = 0xFFFFF;

// dmar_domain.flags
inline constexpr int domain_shared_requester = 1; // a bridge's identity for several devices
inline constexpr int domain_virtual_machine = 2;  // made through the IOMMU interface
inline constexpr int domain_static_identity = 4;  // the static identity domain
} // namespace vtd

// One I/O address space: its page tables and IOVA allocator, possibly
// shared by several units.
struct dmar_domain {
	int id;  // identifier in its units' domain tables; for virtual-machine
	         // domains the global counter's value
	int nid; // memory node of the page tables, -1 none

	DECLARE_BITMAP(iommu_bmp, vtd::max_units); // units (by seq_id) with the
	                                                 // domain in a context entry;
	                                                 // iommu_lock
	int iommu_count;                                 // bits set; iommu_lock

	struct list_head devices; // device_domain_info.link; device_domain_lock
	struct iova_domain iovad; // the domain's IOVA ranges
	struct dma_pte *pgd;      // top page table, NULL once torn down

	int gaw;   // guest address width in bits
	int agaw;  // address-width index: agaw + 2 table levels
	int flags; // vtd::domain_*

	// Derived from the units in iommu_bmp; iommu_lock.
	int iommu_coherency;  // every unit walks tables coherently
	int iommu_snooping;   // every unit has snoop control
	int iommu_superpage;  // super-page sizes usable: 0 none, 1 2 MiB, 2 1 GiB, ...

	spinlock_t iommu_lock;
	u64 max_addr; // highest mapped address + 1 (IOMMU interface)
};

// One requester identity bound to a domain: a device, or the identity a
// bridge gives the requests of the devices behind it (dev NULL).
struct device_domain_info {
	struct list_head link;   // in domain->devices
	struct list_head global; // in device_domain_list
	u8 bus;                  // requester identity
	u8 devfn;
	struct device *dev;      // NULL for a bridge identity record
	struct intel_iommu *iommu;
	struct dmar_domain *domain;
};

// A device's archdata.iommu holds NULL (not seen yet), its
// device_domain_info, or this all-ones mark: the device is never remapped.
inline struct device_domain_info *never_remapped_mark()
{
	return reinterpret_cast<struct device_domain_info *>(~0UL);
}

struct kmem_cache;
struct page;
struct scatterlist;

extern "C" {
// Every device_domain_info, on their `global` links; device_domain_lock
// (interrupts disabled) guards all records and the lists they are on.
extern struct list_head device_domain_list;
extern spinlock_t device_domain_lock;
// Units by seq_id, filled at start-up.
extern struct intel_iommu **g_iommus;
extern int g_num_of_iommus;
// IOVA ranges no domain hands out: the IO-APIC window and the PCI memory
// windows, copied into every new domain.
extern struct iova_domain reserved_iova_list;
// The static identity domain, NULL when there is none.
extern struct dmar_domain *si_domain;

// Object caches of domains and device records, made at start-up.
extern struct kmem_cache *iommu_domain_cache;
extern struct kmem_cache *iommu_devinfo_cache;

// Settings of start-up and the DMA operations read here.
extern int intel_iommu_superpage;
extern int intel_iommu_strict;
// Runs the deferred unmap flush (the timer's function; data unused).
void flush_unmaps_timeout(unsigned long data);

struct dmar_domain *alloc_domain(bool vm);
void iommu_detach_domain(struct dmar_domain *domain, struct intel_iommu *iommu);
int domain_init(struct dmar_domain *domain, struct intel_iommu *iommu, int guest_width);
// The same with the domain's iommu_lock held (or the domain not shared yet).
void domain_update_iommu_cap_locked(struct dmar_domain *domain);
// The domain a device is bound to, NULL when none (or never remapped).
struct dmar_domain *find_domain(struct device *dev);
int iommu_attach_domain(struct dmar_domain *domain, struct intel_iommu *iommu);
struct intel_iommu *domain_get_iommu(struct dmar_domain *domain);
void domain_update_iommu_cap(struct dmar_domain *domain);
int md_domain_init(struct dmar_domain *domain, int guest_width);
void domain_exit(struct dmar_domain *domain);

struct dmar_domain *get_domain_for_dev(struct device *dev, int gaw);
struct dmar_domain *dmar_insert_dev_info(struct intel_iommu *iommu, int bus, int devfn,
					 struct device *dev, struct dmar_domain *domain);
int domain_add_dev_info(struct dmar_domain *domain, struct device *dev, int translation);
void domain_remove_one_dev_info(struct dmar_domain *domain, struct device *dev);
void domain_remove_dev_info(struct dmar_domain *domain);
int domain_context_mapping(struct dmar_domain *domain, struct device *dev, int translation);
int domain_context_mapped(struct device *dev);

struct dma_pte *pfn_to_dma_pte(struct dmar_domain *domain, unsigned long pfn, int *target_level);
int __domain_mapping(struct dmar_domain *domain, unsigned long iov_pfn, struct scatterlist *sg,
		     unsigned long phys_pfn, unsigned long nr_pages, int prot);
void dma_pte_clear_range(struct dmar_domain *domain, unsigned long start_pfn,
			 unsigned long last_pfn);
void dma_pte_free_pagetable(struct dmar_domain *domain, unsigned long start_pfn,
			    unsigned long last_pfn);
// The returned pages are chained through page->freelist.
struct page *domain_unmap(struct dmar_domain *domain, unsigned long start_pfn,
			  unsigned long last_pfn);
void dma_free_pagelist(struct page *freelist);

void iommu_flush_iotlb_psi(struct intel_iommu *iommu, u16 did, unsigned long pfn,
			   unsigned int pages, int hint, int map);
void iommu_flush_dev_iotlb(struct dmar_domain *domain, u64 addr, unsigned mask);
}
