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
#include <varno/bitops.h>
#include <varno/device.h>
#include <varno/intel-iommu.h>
#include <varno/iova.h>
#include <varno/list.h>
#include <varno/pci.h>
#include <varno/spinlock.h>
#include <varno/types.h>

#include "intel-iommu-rules.h"

struct device;
struct intel_iommu;

// The hardware formats (root, context and page-table entries) are in
// intel-iommu-rules.h, with the arithmetic the host tests check.

// One I/O address space: its page tables and IOVA allocator, possibly
// shared by several units.
struct dmar_domain {
	int id;  // identifier in its units' domain tables; for virtual-machine
	         // domains the global counter's value
	int nid; // memory node of the page tables, -1 none

	// Units (by seq_id) with the domain in a context entry, and how many;
	// iommu_lock.
	DECLARE_BITMAP(iommu_bmp, vtd::max_units);
	int iommu_count;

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

// Where the device IOTLB (ATS) of a binding stands. Enabling ATS may
// sleep (the PCI core allocates its record) while DMA mapping binds
// devices in any context: a binding whose context entry allows a device
// IOTLB asks for it (pending), and the work dev_iotlb_work turns it on in
// process context (enabling, then enabled). A record unbound while the
// work enables it is orphaned: the work turns ATS off again and frees it.
enum class dev_iotlb_state : u8 { none, pending, enabling, enabled, orphaned };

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
	dev_iotlb_state ats;     // device_domain_lock
};

// Whether a device is a PCI function (its record is then a pci_dev).
inline bool is_pci_device(const struct device *dev)
{
	return dev && dev->bus == &pci_bus_type;
}

// A device's archdata.iommu holds NULL (not seen yet), its
// device_domain_info, or this all-ones mark: the device is never remapped.
inline struct device_domain_info *never_remapped_mark()
{
	return reinterpret_cast<struct device_domain_info *>(~0UL);
}

// Ranges unmapped but not yet invalidated in one unit's IOTLB (the unit
// of the range's domain); async_umap_flush_lock.
struct deferred_flush_tables {
	int next; // entries in use
	struct iova *iova[vtd::deferred_high_water];
	struct dmar_domain *domain[vtd::deferred_high_water];
	struct page *freelist[vtd::deferred_high_water]; // the range's freed tables, or NULL
};

struct dma_attrs;
struct iommu_ops;
struct dma_map_ops;
struct kmem_cache;
struct notifier_block;
struct page;
struct scatterlist;
struct timer_list;
struct work_struct;

extern "C" {
// Every device_domain_info, on their `global` links; device_domain_lock
// (interrupts disabled) guards all records and the lists they are on.
extern struct list_head device_domain_list;
extern spinlock_t device_domain_lock;
// Turns ATS on for the bindings that ask for it (see dev_iotlb_state).
extern struct work_struct dev_iotlb_work;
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

// The DMA-mapping operations and their state.
extern struct dma_map_ops intel_dma_ops;
extern int dmar_forcedac;
extern int iommu_identity_mapping; // vtd::identmap_* bits
extern int hw_pass_through;        // identity entries use pass-through
// Deferred flushing: the tables by seq_id, entries pending over all units,
// whether the timer is armed; async_umap_flush_lock (interrupts disabled).
extern struct deferred_flush_tables *deferred_flush;
extern int list_size;
extern int timer_on;
extern struct timer_list unmap_timer;
extern spinlock_t async_umap_flush_lock;
void add_unmap(struct dmar_domain *domain, struct iova *iova, struct page *freelist);
// Invalidates and frees every pending range; async_umap_flush_lock held.
void flush_unmaps(void);

// Start-up (the platform's IOMMU hook) and its services.
extern int dmar_map_gfx;
extern int intel_iommu_gfx_mapped;
int intel_iommu_init(void);
int iommu_prepare_identity_map(struct device *dev, u64 start, u64 end);
int iommu_domain_identity_map(struct dmar_domain *domain, u64 start, u64 end);
// Marks units without devices, and graphics-only units, as start-up does
// (dmar_global_lock held for writing).
void init_no_remapping_devices(void);
int iommu_suspend(void);
// The memory hot-plug notifier of the software identity domain.
int intel_iommu_memory_notifier(struct notifier_block *nb, unsigned long val, void *v);
void iommu_resume(void);
// Invalidates [pfn, pfn + pages) of a domain on every active unit, under
// each identifier the unit knows the domain by; hint: no tables freed.
void flush_domain_range(struct dmar_domain *domain, unsigned long pfn, unsigned long pages, int hint);

// Chipset quirks (PCI fix-ups).
void quirk_iommu_rwbf(struct pci_dev *dev);
void quirk_iommu_g4x_gfx(struct pci_dev *dev);
void quirk_calpella_no_shadow_gtt(struct pci_dev *dev);
void quirk_ioat_snb_local_iommu(struct pci_dev *pdev);

// The IOMMU interface's operations.
extern const struct iommu_ops intel_iommu_ops;

bool device_has_rmrr(struct device *dev);
bool device_is_rmrr_locked(struct device *dev);
int iommu_should_identity_map(struct device *dev, int startup);
int iommu_no_mapping(struct device *dev);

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

// Calls fn(did) for every identifier of the unit that names the domain
// (a virtual-machine or identity domain has one per unit, taken when a
// context entry first needs it).
template <typename Fn>
void for_each_domain_id(struct intel_iommu *iommu, struct dmar_domain *domain, Fn fn)
{
	if (!iommu->domain_ids)
		return;
	const unsigned long ndomains = cap_ndoms(iommu->cap);
	unsigned long num;
	for_each_set_bit(num, iommu->domain_ids, ndomains)
		if (iommu->domains[num] == domain)
			fn(static_cast<u16>(num));
}
