// The VT-d DMA-mapping operations: every streaming and coherent mapping of
// a remapped device gets an IOVA range in the device's domain, mapped to
// the buffer's pages; identity-mapped and never-remapped devices get
// physical addresses. Unmapping clears the tables at once but, unless
// strict mode is on, batches the IOTLB invalidation: freed ranges wait per
// unit until 250 are pending or the flush timer fires 10 ms after the
// first, and only then are the ranges and table pages reused.
//
// Lock order: async_umap_flush_lock, then device_domain_lock (device IOTLB
// flushes) and the units' invalidation locks.
#include <asm/page.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/dma-mapping.h>
#include <varno/dmar.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/intel-iommu.h>
#include <varno/iova.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/scatterlist.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timer.h>

#include "intel-iommu-rules.h"
#include "intel-iommu-tables.h"

extern "C" {

int intel_iommu_strict;
int dmar_forcedac;
int iommu_identity_mapping;
int hw_pass_through = 1;

struct deferred_flush_tables *deferred_flush;
int list_size;
int timer_on;
struct timer_list unmap_timer;
DEFINE_SPINLOCK(async_umap_flush_lock);

} // extern "C"

namespace {

bool never_remapped(struct device *dev) { return dev->archdata.iommu == never_remapped_mark(); }

vtd::identity_facts facts_of(struct device *dev)
{
	vtd::identity_facts f = {};
	f.is_pci = is_pci_device(dev);
	f.has_rmrr = device_has_rmrr(dev);
	if (f.is_pci) {
		struct pci_dev *pdev = to_pci_dev(dev);
		f.vendor = pdev->vendor;
		f.device = pdev->device;
		f.class_ = pdev->class_;
		f.is_pcie = pci_is_pcie(pdev);
		f.on_root_bus = !pdev->bus->parent;
		f.pcie_type = f.is_pcie ? pci_pcie_type(pdev) : 0;
	}
	return f;
}

bool in_identity_domain(struct device *dev) { return si_domain && find_domain(dev) == si_domain; }

struct dmar_domain *__get_valid_domain_for_dev(struct device *dev)
{
	struct dmar_domain *domain = find_domain(dev);
	if (domain)
		return domain;
	domain = get_domain_for_dev(dev, vtd::default_guest_width);
	if (!domain) {
		printk(KERN_ERR "Allocating domain for %s failed", dev_name(dev));
		return nullptr;
	}
	if (domain_context_mapped(dev) != 1) {
		if (domain_context_mapping(domain, dev, VTD_TRANSLATE_MULTI_LEVEL)) {
			printk(KERN_ERR "Domain context map for %s failed", dev_name(dev));
			return nullptr;
		}
	}
	return domain;
}

struct iova *intel_alloc_iova(struct device *dev, struct dmar_domain *domain, unsigned long pages,
			      u64 dma_mask)
{
	unsigned long limit = vtd::dma_limit_pfn(dma_mask, domain->gaw);
	// Prefer addresses below 4 GiB: the allocator's cached 32-bit search.
	if (!dmar_forcedac && dma_mask > DMA_BIT_MASK(32)) {
		struct iova *iova = alloc_iova(&domain->iovad, pages, vtd::dma_32bit_pfn, true);
		if (iova)
			return iova;
	}
	struct iova *iova = alloc_iova(&domain->iovad, pages, limit, true);
	if (!iova)
		printk(KERN_ERR "Allocating %ld-page iova for %s failed", static_cast<long>(pages), dev_name(dev));
	return iova;
}

// After a mapping went from non-present to present: a unit in caching
// mode may hold the non-present entry, any other only needs its write
// buffer drained.
void flush_new_mapping(struct intel_iommu *iommu, struct dmar_domain *domain, unsigned long pfn,
		       unsigned long pages)
{
	if (cap_caching_mode(iommu->cap))
		iommu_flush_iotlb_psi(iommu, static_cast<u16>(domain->id), pfn, static_cast<unsigned>(pages), 0, 1);
	else
		iommu_flush_write_buffer(iommu);
}

u64 dma_mask_of(struct device *dev) { return dev->dma_mask ? *dev->dma_mask : DMA_BIT_MASK(32); }

dma_addr_t __intel_map_single(struct device *dev, phys_addr_t paddr, size_t size, int dir, u64 dma_mask)
{
	if (WARN_ON(dir == vtd::dma_none))
		return 0;
	if (iommu_no_mapping(dev))
		return paddr;

	struct dmar_domain *domain = __get_valid_domain_for_dev(dev);
	if (!domain)
		return 0;
	struct intel_iommu *iommu = domain_get_iommu(domain);
	unsigned long pages = vtd::aligned_pages(paddr, size);

	struct iova *iova = iommu ? intel_alloc_iova(dev, domain, pages, dma_mask) : nullptr;
	if (iova) {
		int prot = vtd::direction_prot(dir, cap_zlr(iommu->cap));
		int ret = __domain_mapping(domain, iova->pfn_lo, nullptr,
					   static_cast<unsigned long>(paddr >> vtd::page_shift), pages, prot);
		if (ret == 0) {
			flush_new_mapping(iommu, domain, iova->pfn_lo, pages);
			return (dma_addr_t(iova->pfn_lo) << vtd::page_shift) + (paddr & (vtd::page_size - 1));
		}
		// Take back what part of the run was mapped before the range is reused.
		dma_pte_clear_range(domain, iova->pfn_lo, iova->pfn_lo + pages - 1);
		dma_pte_free_pagetable(domain, iova->pfn_lo, iova->pfn_lo + pages - 1);
		__free_iova(&domain->iovad, iova);
	}
	printk(KERN_ERR "Device %s request: %zx@%llx dir %d --- failed\n", dev_name(dev), static_cast<size_t>(pages),
	       static_cast<unsigned long long>(paddr), dir);
	return 0;
}

// Unmaps the range holding dev_addr; `unmatched` is the once-per-boot
// warning for an address no range holds.
template <bool Single>
void intel_unmap(struct device *dev, dma_addr_t dev_addr)
{
	if (iommu_no_mapping(dev))
		return;
	struct dmar_domain *domain = find_domain(dev);
	if (WARN_ON(!domain))
		return;
	struct intel_iommu *iommu = domain_get_iommu(domain);
	struct iova *iova = find_iova(&domain->iovad, static_cast<unsigned long>(dev_addr >> vtd::page_shift));
	if (!iova) {
		if constexpr (Single)
			WARN_ONCE(1, "Driver unmaps unmatched page at PFN %llx\n", static_cast<unsigned long long>(dev_addr));
		else
			WARN_ONCE(1, "Driver unmaps unmatched sglist at PFN %llx\n",
				  static_cast<unsigned long long>(dev_addr));
		return;
	}
	unsigned long start = iova->pfn_lo, last = iova->pfn_hi;
	if constexpr (Single)
		pr_debug("Device %s unmapping: pfn %lx-%lx\n", dev_name(dev), start, last);

	struct page *freelist = domain_unmap(domain, start, last);
	if (intel_iommu_strict || !iommu) {
		if (iommu)
			iommu_flush_iotlb_psi(iommu, static_cast<u16>(domain->id), start,
					      static_cast<unsigned>(last - start + 1), !freelist, 0);
		__free_iova(&domain->iovad, iova);
		dma_free_pagelist(freelist);
	} else {
		add_unmap(domain, iova, freelist);
	}
}

} // namespace

extern "C" {

bool device_has_rmrr(struct device *dev)
{
	RcuReadGuard rcu;
	struct dmar_rmrr_unit *rmrr;
	list_for_each_entry_rcu(rmrr, &dmar_rmrr_units, list)
		for (int i = 0; i < rmrr->devices_cnt; i++)
			if (dmar_scope_dev(&rmrr->devices[i]) == dev)
				return true;
	return false;
}

bool device_is_rmrr_locked(struct device *dev)
{
	if (!device_has_rmrr(dev))
		return false;
	return vtd::rmrr_locked(facts_of(dev));
}

int iommu_should_identity_map(struct device *dev, int startup)
{
	if (!vtd::identity_candidate(facts_of(dev), iommu_identity_mapping))
		return 0;
	if (startup)
		return 1;
	return vtd::mask_covers_memory(dev->dma_mask ? *dev->dma_mask : 0, dev->coherent_dma_mask,
				       dma_get_required_mask(dev));
}

int iommu_no_mapping(struct device *dev)
{
	if (never_remapped(dev))
		return 1;
	if (!iommu_identity_mapping || !si_domain)
		return 0;
	if (in_identity_domain(dev)) {
		if (iommu_should_identity_map(dev, 0))
			return 1;
		// Its mask no longer covers memory: translate it after all.
		domain_remove_one_dev_info(si_domain, dev);
		printk(KERN_INFO "32bit %s uses non-identity mapping\n", dev_name(dev));
		return 0;
	}
	if (iommu_should_identity_map(dev, 0)) {
		int translation = hw_pass_through ? VTD_TRANSLATE_PASS_THROUGH : VTD_TRANSLATE_MULTI_LEVEL;
		if (domain_add_dev_info(si_domain, dev, translation) == 0) {
			printk(KERN_INFO "64bit %s uses identity mapping\n", dev_name(dev));
			return 1;
		}
	}
	return 0;
}

// Called with async_umap_flush_lock held.
void flush_unmaps(void)
{
	lockdep_assert_held(&async_umap_flush_lock);
	timer_on = 0;
	for (int i = 0; i < g_num_of_iommus; i++) {
		struct intel_iommu *iommu = g_iommus[i];
		struct deferred_flush_tables &t = deferred_flush[i];
		if (!iommu || !t.next)
			continue;
		// One global invalidation for the batch; in caching mode the
		// ranges are invalidated one by one instead.
		if (!cap_caching_mode(iommu->cap))
			iommu->flush.flush_iotlb(iommu, 0, 0, 0, DMA_TLB_GLOBAL_FLUSH);
		for (int j = 0; j < t.next; j++) {
			struct iova *iova = t.iova[j];
			struct dmar_domain *domain = t.domain[j];
			unsigned long pages = iova->pfn_hi - iova->pfn_lo + 1;
			if (cap_caching_mode(iommu->cap))
				iommu_flush_iotlb_psi(iommu, static_cast<u16>(domain->id), iova->pfn_lo,
						      static_cast<unsigned>(pages), !t.freelist[j], 0);
			else
				iommu_flush_dev_iotlb(domain, u64(iova->pfn_lo) << vtd::page_shift, vtd::psi_mask(pages));
			__free_iova(&domain->iovad, iova);
			dma_free_pagelist(t.freelist[j]);
			t.iova[j] = nullptr;
			t.domain[j] = nullptr;
			t.freelist[j] = nullptr;
		}
		t.next = 0;
	}
	list_size = 0;
}

void flush_unmaps_timeout(unsigned long)
{
	SpinLockIrqSaveGuard guard(async_umap_flush_lock);
	if (deferred_flush)
		flush_unmaps();
}

void add_unmap(struct dmar_domain *domain, struct iova *iova, struct page *freelist)
{
	SpinLockIrqSaveGuard guard(async_umap_flush_lock);
	if (list_size == vtd::deferred_high_water)
		flush_unmaps();

	struct intel_iommu *iommu = domain_get_iommu(domain);
	struct deferred_flush_tables &t = deferred_flush[iommu->seq_id];
	t.domain[t.next] = domain;
	t.iova[t.next] = iova;
	t.freelist[t.next] = freelist;
	t.next++;

	if (!timer_on) {
		mod_timer(&unmap_timer, jiffies + msecs_to_jiffies(vtd::deferred_flush_ms));
		timer_on = 1;
	}
	list_size++;
}

dma_addr_t intel_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			  enum dma_data_direction dir, struct dma_attrs *)
{
	return __intel_map_single(dev, page_to_phys(page) + offset, size, dir, dma_mask_of(dev));
}

void intel_unmap_page(struct device *dev, dma_addr_t dev_addr, size_t, enum dma_data_direction,
		      struct dma_attrs *)
{
	intel_unmap<true>(dev, dev_addr);
}

int intel_map_sg(struct device *dev, struct scatterlist *sglist, int nelems, enum dma_data_direction dir,
		 struct dma_attrs *)
{
	if (WARN_ON(dir == vtd::dma_none) || nelems <= 0)
		return 0;
	struct scatterlist *sg;
	int i;
	if (iommu_no_mapping(dev)) {
		for_each_sg(sglist, sg, nelems, i) {
			sg->dma_address = page_to_phys(sg_page(sg)) + sg->offset;
			sg->dma_length = sg->length;
		}
		return nelems;
	}

	struct dmar_domain *domain = __get_valid_domain_for_dev(dev);
	if (!domain)
		return 0;
	struct intel_iommu *iommu = domain_get_iommu(domain);
	if (!iommu)
		return 0;

	unsigned long pages = 0;
	for_each_sg(sglist, sg, nelems, i)
		pages += vtd::aligned_pages(sg->offset, sg->length);

	struct iova *iova = intel_alloc_iova(dev, domain, pages, dma_mask_of(dev));
	if (!iova) {
		sglist->dma_length = 0;
		return 0;
	}
	int prot = vtd::direction_prot(dir, cap_zlr(iommu->cap));
	unsigned long start = iova->pfn_lo;
	if (__domain_mapping(domain, start, sglist, 0, pages, prot)) {
		dma_pte_clear_range(domain, start, start + pages - 1);
		dma_pte_free_pagetable(domain, start, start + pages - 1);
		__free_iova(&domain->iovad, iova);
		return 0;
	}
	flush_new_mapping(iommu, domain, start, pages);
	return nelems;
}

void intel_unmap_sg(struct device *dev, struct scatterlist *sglist, int, enum dma_data_direction,
		    struct dma_attrs *)
{
	intel_unmap<false>(dev, sglist->dma_address);
}

void *intel_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flags,
			   struct dma_attrs *)
{
	size = PAGE_ALIGN(size);
	unsigned int order = get_order(size);
	const gfp_t zones = gfp_t{GFP_DMA} | GFP_DMA32;
	if (!iommu_no_mapping(dev)) {
		flags &= ~zones;
	} else if (dev->coherent_dma_mask < dma_get_required_mask(dev)) {
		flags &= ~zones;
		flags |= dev->coherent_dma_mask < DMA_BIT_MASK(32) ? gfp_t{GFP_DMA} : gfp_t{GFP_DMA32};
	}
	void *vaddr = reinterpret_cast<void *>(__get_free_pages(flags, order));
	if (!vaddr)
		return nullptr;
	memset(vaddr, 0, size);
	*dma_handle = __intel_map_single(dev, __pa(vaddr), size, vtd::dma_bidirectional, dev->coherent_dma_mask);
	if (*dma_handle)
		return vaddr;
	free_pages(reinterpret_cast<unsigned long>(vaddr), order);
	return nullptr;
}

void intel_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
			 struct dma_attrs *)
{
	size = PAGE_ALIGN(size);
	intel_unmap<true>(dev, dma_handle);
	free_pages(reinterpret_cast<unsigned long>(vaddr), get_order(size));
}

int intel_mapping_error(struct device *, dma_addr_t dma_addr) { return dma_addr == 0; }

constinit struct dma_map_ops intel_dma_ops = {
	intel_alloc_coherent, // alloc
	intel_free_coherent,  // free
	nullptr,              // mmap
	nullptr,              // get_sgtable
	intel_map_page,       // map_page
	intel_unmap_page,     // unmap_page
	intel_map_sg,         // map_sg
	intel_unmap_sg,       // unmap_sg
	nullptr,              // sync_single_for_cpu
	nullptr,              // sync_single_for_device
	nullptr,              // sync_sg_for_cpu
	nullptr,              // sync_sg_for_device
	intel_mapping_error,  // mapping_error
	nullptr,              // dma_supported
	nullptr,              // set_dma_mask
	0,                    // is_phys
};

} // extern "C"
