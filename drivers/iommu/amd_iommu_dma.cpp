// The AMD IOMMU's DMA-mapping operations: every PCI device the IOMMU
// serves is attached to a DMA-API domain, a protection domain with an
// aperture of I/O addresses that grows in 128 MiB ranges up to 4 GiB. Each
// range has its own allocation bitmap and, for populated ranges, leaf
// tables built in advance, so that a mapping in them allocates nothing.
// Addresses are handed out next-fit from next_address; the IOTLB is
// flushed before freed space behind the search point is reused (lazy
// mode), or after each unmap with "amd_iommu=fullflush".
//
// Address 0 is every operation's error value: the first page of every
// DMA-API domain is taken when the domain is made.
#include "amd_iommu_domain.h"
#include "amd_iommu_pgtable_rules.h"
#include "amd_iommu_types.h"

#include <asm/iommu.h>
#include <asm/page.h>
#include <asm/pci_dma_rules.h>
#include <asm/setup.h>
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/swiotlb.h>

using namespace amd_aperture;

namespace {

constexpr dma_addr_t DMA_ERROR_CODE = 0;
constexpr unsigned long NO_ADDRESS = ~0UL;

// DMA-API domains made for one device id each; under iommu_pd_list_lock.
constinit LIST_HEAD(iommu_pd_list);
constinit DEFINE_SPINLOCK(iommu_pd_list_lock);

struct dma_ops_domain *dma_dom_of(struct protection_domain *domain)
{
	return static_cast<struct dma_ops_domain *>(domain->priv);
}

// Marks pages of the aperture as in use, clipped to its end.
void dma_ops_reserve_addresses(struct dma_ops_domain *dom, unsigned long start_page, unsigned long pages)
{
	pages = clip_pages(start_page, pages, dom->aperture_size);
	for (unsigned long i = start_page; i < start_page + pages; i++)
		__set_bit(i % RANGE_PAGES, dom->aperture[i / RANGE_PAGES]->bitmap);
}

// Searches the ranges from the one that holds start for pages free pages
// under dma_mask; the address, or NO_ADDRESS.
unsigned long dma_ops_area_alloc(struct device *dev, struct dma_ops_domain *dom, unsigned int pages,
				 unsigned long align_mask, u64 dma_mask, unsigned long start)
{
	const unsigned int max_index = range_index(dom->aperture_size);
	unsigned long next_bit = (start % RANGE_SIZE) >> 12;
	const bool pci = dev->bus == &pci_bus_type;
	const unsigned long boundary_size =
		boundary_pages(pci, pci ? to_pci_dev(dev)->dma_parms.segment_boundary_mask : 0);
	for (unsigned int i = range_index(start); i < max_index; i++) {
		struct aperture_range *range = dom->aperture[i];
		if (range->offset >= dma_mask)
			break;
		const unsigned long limit = search_limit(range->offset, dma_mask);
		const unsigned long bit =
			iommu_area_alloc(range->bitmap, limit, next_bit, pages, 0, boundary_size, align_mask);
		if (bit != NO_ADDRESS) {
			const unsigned long address = range->offset + (bit << 12);
			dom->next_address = address + (static_cast<unsigned long>(pages) << 12);
			return address;
		}
		next_bit = 0;
	}
	return NO_ADDRESS;
}

unsigned long dma_ops_alloc_addresses(struct device *dev, struct dma_ops_domain *dom, unsigned int pages,
				      unsigned long align_mask, u64 dma_mask)
{
	unsigned long address = dma_ops_area_alloc(dev, dom, pages, align_mask, dma_mask, dom->next_address);
	if (address == NO_ADDRESS) {
		// Around again from the start: what was freed there may still be
		// in an IOTLB.
		dom->next_address = 0;
		address = dma_ops_area_alloc(dev, dom, pages, align_mask, dma_mask, 0);
		dom->need_flush = true;
	}
	if (address == NO_ADDRESS)
		return DMA_ERROR_CODE;
	WARN_ON(address + (static_cast<unsigned long>(pages) << 12) > dom->aperture_size);
	return address;
}

void dma_ops_free_addresses(struct dma_ops_domain *dom, unsigned long address, unsigned int pages)
{
	const unsigned int i = range_index(address);
	BUG_ON(i >= MAX_RANGES || !dom->aperture[i]);
	if (address >= dom->next_address)
		dom->need_flush = true;
	bitmap_clear(dom->aperture[i]->bitmap, static_cast<unsigned int>((address % RANGE_SIZE) >> 12),
		     static_cast<int>(pages));
}

// The leaf entry of address, making its leaf table when the range has
// none (non-sleeping).
u64 *dma_ops_get_pte(struct dma_ops_domain *dom, unsigned long address)
{
	struct aperture_range *range = dom->aperture[range_index(address)];
	if (!range)
		return nullptr;
	u64 *pte = range->pte_pages[pte_page_index(address)];
	if (!pte) {
		u64 *pte_page = nullptr;
		pte = alloc_pte(&dom->domain, address, amd_pgtable::PAGE_4K, &pte_page, GFP_ATOMIC);
		if (pte_page)
			range->pte_pages[pte_page_index(address)] = pte_page;
	} else {
		pte += pte_index(address);
	}
	update_domain(&dom->domain);
	return pte;
}

dma_addr_t dma_ops_domain_map(struct dma_ops_domain *dom, unsigned long address, phys_addr_t paddr, int dir)
{
	WARN_ON(address > dom->aperture_size);
	u64 *pte = dma_ops_get_pte(dom, address);
	if (!pte)
		return DMA_ERROR_CODE;
	WARN_ON(*pte);
	*pte = amd_pgtable::leaf_entry(paddr & PAGE_MASK, amd_pgtable::PAGE_4K, direction_prot(dir));
	return address;
}

void dma_ops_domain_unmap(struct dma_ops_domain *dom, unsigned long address)
{
	if (address >= dom->aperture_size)
		return;
	struct aperture_range *range = dom->aperture[range_index(address)];
	if (!range)
		return;
	u64 *pte = range->pte_pages[pte_page_index(address)];
	if (!pte)
		return;
	pte += pte_index(address);
	WARN_ON(!*pte);
	*pte = 0;
}

// Maps each page of a unity map to itself.
int dma_ops_unity_map(struct dma_ops_domain *dma_dom, struct unity_map_entry *e)
{
	for (u64 addr = e->address_start; addr < e->address_end; addr += PAGE_SIZE) {
		if (const int ret = iommu_map_page(&dma_dom->domain, addr, addr, e->prot, PAGE_SIZE))
			return ret;
		// Inside the aperture the page is taken in its own range.
		if (addr < dma_dom->aperture_size)
			__set_bit((addr >> 12) % RANGE_PAGES, dma_dom->aperture[range_index(addr)]->bitmap);
	}
	return 0;
}

int init_unity_mappings_for_device(struct dma_ops_domain *dma_dom, u16 devid)
{
	struct unity_map_entry *e;
	list_for_each_entry(e, &amd_iommu_unity_map, list) {
		if (devid < e->devid_start || devid > e->devid_end)
			continue;
		if (const int ret = dma_ops_unity_map(dma_dom, e))
			return ret;
	}
	return 0;
}

// Whether a device id of the map has its alias served by iommu.
bool iommu_for_unity_map(struct amd_iommu *iommu, struct unity_map_entry *entry)
{
	for (unsigned int i = entry->devid_start; i <= entry->devid_end; i++)
		if (amd_iommu_rlookup_table[amd_iommu_alias_table[i]] == iommu)
			return true;
	return false;
}

int iommu_init_unity_mappings(struct amd_iommu *iommu)
{
	struct unity_map_entry *entry;
	list_for_each_entry(entry, &amd_iommu_unity_map, list) {
		if (!iommu_for_unity_map(iommu, entry))
			continue;
		if (const int ret = dma_ops_unity_map(dma_dom_of(iommu->default_dom), entry))
			return ret;
	}
	return 0;
}

// ---------------------------------------------------------------------
// The operations.

dma_addr_t map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
		    enum dma_data_direction dir, struct dma_attrs *)
{
	const phys_addr_t paddr = page_to_phys(page) + offset;
	struct protection_domain *domain = get_domain(dev);
	if (PTR_ERR(domain) == -EINVAL)
		return paddr;
	if (IS_ERR(domain))
		return DMA_ERROR_CODE;
	const u64 dma_mask = *dev->dma_mask;
	SpinLockIrqSaveGuard guard(domain->lock);
	const dma_addr_t addr = __map_single(dev, dma_dom_of(domain), paddr, size, dir, false, dma_mask);
	if (addr != DMA_ERROR_CODE)
		domain_flush_complete(domain);
	return addr;
}

void unmap_page(struct device *dev, dma_addr_t dma_addr, size_t size, enum dma_data_direction dir,
		struct dma_attrs *)
{
	struct protection_domain *domain = get_domain(dev);
	if (IS_ERR(domain))
		return;
	SpinLockIrqSaveGuard guard(domain->lock);
	__unmap_single(dma_dom_of(domain), dma_addr, size, dir);
	domain_flush_complete(domain);
}

int map_sg(struct device *dev, struct scatterlist *sglist, int nelems, enum dma_data_direction dir,
	   struct dma_attrs *)
{
	struct protection_domain *domain = get_domain(dev);
	if (IS_ERR(domain))
		return 0;
	const u64 dma_mask = *dev->dma_mask;
	SpinLockIrqSaveGuard guard(domain->lock);
	int mapped = 0;
	struct scatterlist *s;
	int i;
	for_each_sg(sglist, s, nelems, i) {
		s->dma_address = __map_single(dev, dma_dom_of(domain), sg_phys(s), s->length, dir, false, dma_mask);
		if (!s->dma_address) {
			// Undo what this call mapped.
			struct scatterlist *u;
			int j;
			for_each_sg(sglist, u, mapped, j) {
				if (u->dma_address)
					__unmap_single(dma_dom_of(domain), u->dma_address, u->dma_length, dir);
				u->dma_address = 0;
				u->dma_length = 0;
			}
			return 0;
		}
		s->dma_length = s->length;
		mapped++;
	}
	domain_flush_complete(domain);
	return mapped;
}

void unmap_sg(struct device *dev, struct scatterlist *sglist, int nelems, enum dma_data_direction dir,
	      struct dma_attrs *)
{
	struct protection_domain *domain = get_domain(dev);
	if (IS_ERR(domain))
		return;
	SpinLockIrqSaveGuard guard(domain->lock);
	struct scatterlist *s;
	int i;
	for_each_sg(sglist, s, nelems, i) {
		__unmap_single(dma_dom_of(domain), s->dma_address, s->dma_length, dir);
		s->dma_address = 0;
		s->dma_length = 0;
	}
	domain_flush_complete(domain);
}

void *alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr, gfp_t flag, struct dma_attrs *)
{
	// Beyond the whole aperture no buffer can be mapped, nor had from the
	// page allocator.
	if (size > MAX_SIZE)
		return nullptr;
	struct protection_domain *domain = get_domain(dev);
	if (PTR_ERR(domain) == -EINVAL) {
		void *virt_addr = reinterpret_cast<void *>(__get_free_pages(flag, get_order(size)));
		if (virt_addr)
			*dma_addr = __pa(virt_addr);
		return virt_addr;
	}
	if (IS_ERR(domain))
		return nullptr;
	u64 dma_mask = dev->coherent_dma_mask;
	flag &= ~gfp_t{GFP_DMA | GFP_HIGHMEM | GFP_DMA32};
	flag |= GFP_ZERO;
	void *virt_addr = reinterpret_cast<void *>(__get_free_pages(flag, get_order(size)));
	if (!virt_addr)
		return nullptr;
	if (!dma_mask)
		dma_mask = *dev->dma_mask;
	{
		SpinLockIrqSaveGuard guard(domain->lock);
		*dma_addr = __map_single(dev, dma_dom_of(domain), __pa(virt_addr), size, DMA_BIDIRECTIONAL, true,
					 dma_mask);
		if (*dma_addr != DMA_ERROR_CODE) {
			domain_flush_complete(domain);
			return virt_addr;
		}
	}
	free_pages(reinterpret_cast<unsigned long>(virt_addr), get_order(size));
	return nullptr;
}

void free_coherent(struct device *dev, size_t size, void *virt_addr, dma_addr_t dma_addr, struct dma_attrs *)
{
	struct protection_domain *domain = get_domain(dev);
	if (!IS_ERR(domain)) {
		SpinLockIrqSaveGuard guard(domain->lock);
		__unmap_single(dma_dom_of(domain), dma_addr, size, DMA_BIDIRECTIONAL);
		domain_flush_complete(domain);
	}
	free_pages(reinterpret_cast<unsigned long>(virt_addr), get_order(size));
}

int amd_iommu_dma_supported(struct device *dev, u64) { return check_device(dev); }

// Every device the driver handles gets a domain before drivers start
// mapping: the pass-through domain for v2 devices, else one of its own.
void prealloc_protection_domains()
{
	for_each_handled_device([](struct pci_dev *pdev, struct iommu_dev_data *dev_data) {
		if (!amd_iommu_force_isolation && dev_data->iommu_v2) {
			if (alloc_passthrough_domain() == 0) {
				dev_data->passthrough = true;
				attach_device(&pdev->dev, pt_domain);
				pr_info("AMD-Vi: Using passthrough domain for device %s\n", dev_name(&pdev->dev));
			}
		}
		if (domain_for_device(&pdev->dev))
			return;
		const u16 devid = get_device_id(&pdev->dev);
		struct dma_ops_domain *dma_dom = dma_ops_domain_alloc();
		if (!dma_dom)
			return;
		init_unity_mappings_for_device(dma_dom, devid);
		dma_dom->target_dev = devid;
		attach_device(&pdev->dev, &dma_dom->domain);
		add_to_iommu_pd_list(dma_dom);
	});
}

// Gives the handled devices their operations and makes the others
// ignored; the number of those.
unsigned int device_dma_ops_init()
{
	unsigned int unhandled = 0;
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
		if (!check_device(&pdev->dev)) {
			iommu_ignore_device(&pdev->dev);
			unhandled++;
			continue;
		}
		struct iommu_dev_data *dev_data = get_dev_data(&pdev->dev);
		pdev->dev.archdata.dma_ops =
			dev_data && dev_data->passthrough ? &nommu_dma_ops : &amd_iommu_dma_ops;
	}
	return unhandled;
}

} // namespace

extern "C" {

constinit struct dma_map_ops amd_iommu_dma_ops = [] {
	struct dma_map_ops ops = {};
	ops.alloc = alloc_coherent;
	ops.free = free_coherent;
	ops.map_page = map_page;
	ops.unmap_page = unmap_page;
	ops.map_sg = map_sg;
	ops.unmap_sg = unmap_sg;
	ops.dma_supported = amd_iommu_dma_supported;
	return ops;
}();

int alloc_new_range(struct dma_ops_domain *dma_dom, bool populate, gfp_t gfp)
{
	const unsigned int index = range_index(dma_dom->aperture_size);
	if (index >= MAX_RANGES)
		return -ENOMEM;
	auto *range = static_cast<struct aperture_range *>(kzalloc(sizeof(struct aperture_range), gfp));
	if (!range)
		return -ENOMEM;
	range->bitmap = reinterpret_cast<unsigned long *>(get_zeroed_page(gfp));
	if (!range->bitmap) {
		kfree(range);
		return -ENOMEM;
	}
	range->offset = dma_dom->aperture_size;
	dma_dom->aperture[index] = range;

	if (populate) {
		unsigned long address = dma_dom->aperture_size;
		for (unsigned int i = 0; i < PTE_PAGES; i++, address += RANGE_SIZE / PTE_PAGES) {
			u64 *pte_page = nullptr;
			if (!alloc_pte(&dma_dom->domain, address, amd_pgtable::PAGE_4K, &pte_page, gfp) || !pte_page) {
				// The tables made so far stay in the page table.
				update_domain(&dma_dom->domain);
				free_page(reinterpret_cast<unsigned long>(range->bitmap));
				kfree(range);
				dma_dom->aperture[index] = nullptr;
				return -ENOMEM;
			}
			range->pte_pages[i] = pte_page;
		}
	}

	const unsigned long old_size = dma_dom->aperture_size;
	dma_dom->aperture_size += RANGE_SIZE;

	// The interrupt-message window is never handed out.
	if (crosses_msi_window(old_size, dma_dom->aperture_size))
		dma_ops_reserve_addresses(dma_dom, MSI_BASE >> 12, MSI_PAGES);

	// Nor are the IOMMUs' exclusion ranges.
	struct amd_iommu *iommu;
	list_for_each_entry(iommu, &amd_iommu_list, list) {
		if (iommu->exclusion_start && iommu->exclusion_start >= range->offset &&
		    iommu->exclusion_start < dma_dom->aperture_size)
			dma_ops_reserve_addresses(dma_dom, iommu->exclusion_start >> 12,
						  amd_iommu_rules::iommu_num_pages(iommu->exclusion_start, iommu->exclusion_length));
	}

	// Nor pages already mapped (unity maps).
	for (unsigned long addr = range->offset; addr < dma_dom->aperture_size; addr += PAGE_SIZE) {
		unsigned long size;
		u64 *pte = fetch_pte(&dma_dom->domain, addr, &size);
		if (pte && amd_pgtable::pte_present(*pte))
			dma_ops_reserve_addresses(dma_dom, addr >> 12, 1);
	}
	update_domain(&dma_dom->domain);
	return 0;
}

struct dma_ops_domain *dma_ops_domain_alloc(void)
{
	auto *dma_dom = static_cast<struct dma_ops_domain *>(kzalloc(sizeof(struct dma_ops_domain), GFP_KERNEL));
	if (!dma_dom)
		return nullptr;
	INIT_LIST_HEAD(&dma_dom->list);
	struct protection_domain *domain = &dma_dom->domain;
	if (!protection_domain_init(domain)) {
		kfree(dma_dom);
		return nullptr;
	}
	domain->mode = 2;
	domain->pt_root = reinterpret_cast<u64 *>(get_zeroed_page(GFP_KERNEL));
	domain->flags = PD_DMA_OPS_MASK;
	domain->priv = dma_dom;
	dma_dom->need_flush = false;
	dma_dom->target_dev = DMA_DOMAIN_NO_TARGET;
	if (!domain->pt_root) {
		dma_ops_domain_free(dma_dom);
		return nullptr;
	}
	add_domain_to_list(domain);
	if (alloc_new_range(dma_dom, true, GFP_KERNEL)) {
		dma_ops_domain_free(dma_dom);
		return nullptr;
	}
	// Address 0 is the error value: never handed out.
	dma_dom->aperture[0]->bitmap[0] = 1;
	dma_dom->next_address = 0;
	return dma_dom;
}

void dma_ops_domain_free(struct dma_ops_domain *dom)
{
	if (!dom)
		return;
	del_domain_from_list(&dom->domain);
	{
		SpinLockIrqSaveGuard guard(iommu_pd_list_lock);
		list_del_init(&dom->list);
	}
	free_pagetable(&dom->domain);
	for (struct aperture_range *range : dom->aperture) {
		if (!range)
			continue;
		free_page(reinterpret_cast<unsigned long>(range->bitmap));
		kfree(range);
	}
	if (dom->domain.id)
		domain_id_free(dom->domain.id);
	kfree(dom);
}

struct dma_ops_domain *find_protection_domain(u16 devid)
{
	const u16 alias = amd_iommu_alias_table[devid];
	SpinLockIrqSaveGuard guard(iommu_pd_list_lock);
	struct dma_ops_domain *entry;
	list_for_each_entry(entry, &iommu_pd_list, list)
		if (entry->target_dev == devid || entry->target_dev == alias)
			return entry;
	return nullptr;
}

void add_to_iommu_pd_list(struct dma_ops_domain *dom)
{
	SpinLockIrqSaveGuard guard(iommu_pd_list_lock);
	list_add_tail(&dom->list, &iommu_pd_list);
}

struct protection_domain *get_domain(struct device *dev)
{
	if (!check_device(dev))
		return ERR_PTR<struct protection_domain>(-EINVAL);
	struct protection_domain *domain = domain_for_device(dev);
	if (domain && !dma_ops_domain_p(domain))
		return ERR_PTR<struct protection_domain>(-EBUSY);
	if (domain)
		return domain;
	// Not bound yet: to the domain made for it, else its IOMMU's default.
	const u16 devid = get_device_id(dev);
	struct dma_ops_domain *dma_dom = find_protection_domain(devid);
	if (!dma_dom) {
		struct protection_domain *def = amd_iommu_rlookup_table[devid]->default_dom;
		if (!def)
			return ERR_PTR<struct protection_domain>(-EBUSY);
		dma_dom = dma_dom_of(def);
	}
	attach_device(dev, &dma_dom->domain);
	if (amd_iommu_dump)
		pr_info("AMD-Vi: Using protection domain %d for device %s\n", dma_dom->domain.id, dev_name(dev));
	return &dma_dom->domain;
}

dma_addr_t __map_single(struct device *dev, struct dma_ops_domain *dma_dom, phys_addr_t paddr, size_t size,
			int dir, bool align, u64 dma_mask)
{
	lockdep_assert_held(&dma_dom->domain.lock);
	const dma_addr_t offset = paddr & ~PAGE_MASK;
	const u64 num_pages = amd_iommu_rules::iommu_num_pages(paddr, size);
	// A run is searched in one range's bitmap: a longer buffer can never
	// be mapped, however far the aperture grows.
	if (num_pages > RANGE_PAGES)
		return DMA_ERROR_CODE;
	const unsigned int pages = static_cast<unsigned int>(num_pages);
	paddr &= PAGE_MASK;
	const unsigned long align_mask = align ? (1UL << get_order(size)) - 1 : 0;

	unsigned long address;
	for (;;) {
		address = dma_ops_alloc_addresses(dev, dma_dom, pages, align_mask, dma_mask);
		if (address != DMA_ERROR_CODE)
			break;
		// Only the new range is searched first.
		dma_dom->next_address = dma_dom->aperture_size;
		if (alloc_new_range(dma_dom, false, GFP_ATOMIC))
			return DMA_ERROR_CODE;
	}

	unsigned long start = address;
	for (unsigned int i = 0; i < pages; i++, start += PAGE_SIZE, paddr += PAGE_SIZE) {
		if (dma_ops_domain_map(dma_dom, start, paddr, dir) == DMA_ERROR_CODE) {
			while (i-- > 0) {
				start -= PAGE_SIZE;
				dma_ops_domain_unmap(dma_dom, start);
			}
			dma_ops_free_addresses(dma_dom, address, pages);
			return DMA_ERROR_CODE;
		}
	}
	address += offset;

	if (dma_dom->need_flush && !amd_iommu_unmap_flush) {
		__domain_flush_pages(&dma_dom->domain, 0, CMD_INV_IOMMU_ALL_PAGES_ADDRESS, 0);
		dma_dom->need_flush = false;
	} else if (amd_iommu_np_cache) {
		__domain_flush_pages(&dma_dom->domain, address, size, 0);
	}
	return address;
}

void __unmap_single(struct dma_ops_domain *dma_dom, dma_addr_t dma_addr, size_t size, int)
{
	lockdep_assert_held(&dma_dom->domain.lock);
	if (dma_addr == DMA_ERROR_CODE || dma_addr >= dma_dom->aperture_size ||
	    size > dma_dom->aperture_size - dma_addr)
		return;
	// A mapping lies within one range; a run that leaves its range was
	// never handed out and its bits belong to no one bitmap.
	if (WARN_ON_ONCE(size && range_index(dma_addr) != range_index(dma_addr + size - 1)))
		return;
	const dma_addr_t flush_addr = dma_addr;
	const unsigned int pages = static_cast<unsigned int>(amd_iommu_rules::iommu_num_pages(dma_addr, size));
	dma_addr &= PAGE_MASK;
	unsigned long start = dma_addr;
	for (unsigned int i = 0; i < pages; i++, start += PAGE_SIZE)
		dma_ops_domain_unmap(dma_dom, start);
	dma_ops_free_addresses(dma_dom, dma_addr, pages);
	if (amd_iommu_unmap_flush || dma_dom->need_flush) {
		__domain_flush_pages(&dma_dom->domain, flush_addr, size, 0);
		dma_dom->need_flush = false;
	}
}

int __init amd_iommu_init_dma_ops(void)
{
	auto free_defaults = []() {
		struct amd_iommu *iommu;
		list_for_each_entry(iommu, &amd_iommu_list, list) {
			if (iommu->default_dom)
				dma_ops_domain_free(dma_dom_of(iommu->default_dom));
			iommu->default_dom = nullptr;
		}
	};
	struct amd_iommu *iommu;
	list_for_each_entry(iommu, &amd_iommu_list, list) {
		struct dma_ops_domain *dom = dma_ops_domain_alloc();
		if (!dom) {
			free_defaults();
			return -ENOMEM;
		}
		dom->domain.flags |= PD_DEFAULT_MASK;
		iommu->default_dom = &dom->domain;
		if (const int ret = iommu_init_unity_mappings(iommu)) {
			free_defaults();
			return ret;
		}
	}
	prealloc_protection_domains();

	iommu_detected = 1;
	swiotlb = 0;
	// Devices the IOMMU does not serve bounce above 4 GiB.
	if (device_dma_ops_init() && pci_dma_rules::memory_above_4g(max_pfn))
		swiotlb = 1;

	if (amd_iommu_unmap_flush)
		pr_info("AMD-Vi: IO/TLB flush on unmap enabled\n");
	else
		pr_info("AMD-Vi: Lazy IO/TLB flushing enabled\n");
	return 0;
}

} // extern "C"
