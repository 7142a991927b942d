// What the AMD IOMMU's domain files (amd_iommu.cpp, amd_iommu_dma.cpp)
// share: the per-device records, protection domains and their page
// tables, attachment, and the DMA-API domain with its aperture.
#pragma once

#include "amd_iommu_pgtable_rules.h"
#include "amd_iommu_types.h"

#include <asm/page.h>
#include <varno/bug.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/types.h>

struct device;
struct pci_dev;
struct dma_map_ops;

// One 128 MiB range of a DMA-API domain's aperture.
struct aperture_range {
	unsigned long *bitmap; // one page: a set bit per 4 KiB page in use
	u64 *pte_pages[amd_aperture::PTE_PAGES]; // the leaf tables, 2 MiB each
	unsigned long offset; // the range's first I/O address
};

// A protection domain with an aperture of I/O addresses for the DMA API.
// The bitmaps, next_address and need_flush change only under domain.lock.
struct dma_ops_domain {
	struct list_head list; // in iommu_pd_list, under iommu_pd_list_lock
	struct protection_domain domain;
	unsigned long aperture_size; // a multiple of 128 MiB, at most 4 GiB
	unsigned long next_address;  // where the next search starts
	struct aperture_range *aperture[amd_aperture::MAX_RANGES];
	bool need_flush; // freed space behind the search point: flush before reuse
	u16 target_dev;	 // the device id it was made for, 0xffff for a default domain
};

inline constexpr u16 DMA_DOMAIN_NO_TARGET = 0xffff;

// The page tables' pages come from the page allocator and are reached
// through the direct mapping (the environment of amd_pgtable's walks).
struct AmdKernelTables {
	static u64 *alloc_table(gfp_t gfp) { return reinterpret_cast<u64 *>(get_zeroed_page(gfp)); }
	static void free_table(u64 *table) { free_page(reinterpret_cast<unsigned long>(table)); }
	static u64 to_phys(const void *table) { return __pa(table); }
	static u64 *to_table(u64 phys) { return static_cast<u64 *>(__va(phys)); }
	[[noreturn]] static void fatal(const char *why)
	{
		pr_emerg("AMD-Vi: %s\n", why);
		BUG();
	}
};

static inline bool dma_ops_domain_p(const struct protection_domain *domain)
{
	return domain->flags & PD_DMA_OPS_MASK;
}

extern "C" {
// The pass-through domain (mode 0), made on first need.
extern struct protection_domain *pt_domain;
extern struct dma_map_ops amd_iommu_dma_ops;

u16 get_device_id(struct device *dev);
struct iommu_dev_data *get_dev_data(struct device *dev);
bool check_device(struct device *dev);
struct iommu_dev_data *find_dev_data(u16 devid);
int iommu_init_device(struct device *dev);
void iommu_ignore_device(struct device *dev);

u16 domain_id_alloc(void);
void domain_id_free(int id);
// Sets up a zeroed domain's locks and lists and gives it an id; false
// when no id is free.
bool protection_domain_init(struct protection_domain *domain);
struct protection_domain *protection_domain_alloc(void);
void protection_domain_free(struct protection_domain *domain);
void add_domain_to_list(struct protection_domain *domain);
void del_domain_from_list(struct protection_domain *domain);
// Makes pt_domain if it does not exist: 0 or -ENOMEM.
int alloc_passthrough_domain(void);

u64 *alloc_pte(struct protection_domain *domain, unsigned long address, unsigned long page_size, u64 **pte_page,
	       gfp_t gfp);
u64 *fetch_pte(struct protection_domain *domain, unsigned long address, unsigned long *page_size);
int iommu_map_page(struct protection_domain *domain, unsigned long bus_addr, unsigned long phys_addr, int prot,
		   unsigned long page_size);
unsigned long iommu_unmap_page(struct protection_domain *domain, unsigned long bus_addr,
			       unsigned long page_size);
void free_pagetable(struct protection_domain *domain);
void free_gcr3_table(struct protection_domain *domain);

void set_dte_entry(u16 devid, struct protection_domain *domain, bool ats);
void update_domain(struct protection_domain *domain);
int attach_device(struct device *dev, struct protection_domain *domain);
void detach_device(struct device *dev);
struct protection_domain *domain_for_device(struct device *dev);

// The DMA API (amd_iommu_dma.cpp).
struct dma_ops_domain *dma_ops_domain_alloc(void);
void dma_ops_domain_free(struct dma_ops_domain *dom);
struct dma_ops_domain *find_protection_domain(u16 devid);
void add_to_iommu_pd_list(struct dma_ops_domain *dom);
// The device's DMA-API domain, attaching it first when needed: an error
// pointer, -EINVAL for a device the driver does not handle.
struct protection_domain *get_domain(struct device *dev);
int alloc_new_range(struct dma_ops_domain *dma_dom, bool populate, gfp_t gfp);
// The mapping core of the DMA operations, under the domain's lock: the
// I/O address (0 on failure) and the undo.
dma_addr_t __map_single(struct device *dev, struct dma_ops_domain *dma_dom, phys_addr_t paddr, size_t size,
			int dir, bool align, u64 dma_mask);
void __unmap_single(struct dma_ops_domain *dma_dom, dma_addr_t dma_addr, size_t size, int dir);
}

// Calls fn(pdev, dev_data) for every PCI device the driver handles that
// has its per-device record.
template <typename Fn>
void for_each_handled_device(Fn fn)
{
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
		if (!check_device(&pdev->dev))
			continue;
		if (struct iommu_dev_data *dev_data = get_dev_data(&pdev->dev))
			fn(pdev, dev_data);
	}
}
