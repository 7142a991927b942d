// The DMA back end of x86 and how it is chosen. At boot every back end's
// detection entry runs in dependency order (the table is collected by the
// linker from the back ends); the first that finds its hardware puts its
// operations in dma_ops, and without one the platform keeps direct
// physical addressing. The "iommu=" option steers the choice. This file
// also holds the generic coherent allocator and the mask checks.
#include <asm/gart.h>
#include <asm/iommu.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/pci_dma_rules.h>
#include <asm/x86_init.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/errno.h>

using namespace pci_dma_rules;

namespace {

// Devices that give none: ISA DMA reaches the first 16 MiB.
constexpr u64 isa_dma_mask = DMA_BIT_MASK(24);

unsigned int size_order(size_t size)
{
	const size_t pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	return pages <= 1 ? 0 : static_cast<unsigned int>(fls_long(pages - 1));
}

u64 coherent_mask(const struct device *dev, gfp_t gfp)
{
	u64 mask = dev->coherent_dma_mask;
	if (!mask)
		mask = (gfp & GFP_DMA) ? isa_dma_mask : DMA_BIT_MASK(32);
	return mask;
}

struct dma_map_ops *ops_of(struct device *dev)
{
	return dev && dev->archdata.dma_ops ? dev->archdata.dma_ops : dma_ops;
}

} // namespace

extern "C" {

int no_iommu;
int force_iommu;
int iommu_merge;
int panic_on_overflow;
int iommu_sac_force;
int forbid_dac;
int iommu_pass_through;
int iommu_detected;
int swiotlb;
int use_calgary = 1;

struct dma_map_ops *dma_ops = &nommu_dma_ops;
EXPORT_SYMBOL(dma_ops);

struct dma_map_ops *get_dma_ops(struct device *dev) { return ops_of(dev); }
EXPORT_SYMBOL(get_dma_ops);

// Maps without a device are taken as a 32-bit device's: its coherent mask
// serves as its DMA mask.
constinit struct device x86_dma_fallback_dev = [] {
	struct device dev = {};
	dev.init_name = "fallback device";
	dev.numa_node = -1;
	dev.coherent_dma_mask = DMA_BIT_MASK(32);
	dev.dma_mask = &x86_dma_fallback_dev.coherent_dma_mask;
	dev.dma_pools = LIST_HEAD_INIT(x86_dma_fallback_dev.dma_pools);
	return dev;
}();
EXPORT_SYMBOL(x86_dma_fallback_dev);

void *dma_generic_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr, gfp_t gfp,
				 struct dma_attrs *)
{
	const u64 mask = coherent_mask(dev, gfp);
	const unsigned int order = size_order(size);
	for (;;) {
		// A device without a node gets the current one.
		struct page *page = alloc_pages_node(dev_to_node(dev), gfp & ~gfp_t{GFP_ZERO}, order);
		if (!page)
			return nullptr;
		const phys_addr_t addr = page_to_phys(page);
		if (dma_range_fits(addr, size, mask)) {
			void *vaddr = page_address(page);
			memset(vaddr, 0, size);
			*dma_addr = addr;
			return vaddr;
		}
		__free_pages(page, order);
		// Out of reach: the lowest zone once, below 4 GiB.
		if (mask >= DMA_BIT_MASK(32) || (gfp & GFP_DMA))
			return nullptr;
		gfp = (gfp & ~gfp_t{GFP_DMA32}) | GFP_DMA;
	}
}

void dma_generic_free_coherent(struct device *, size_t size, void *vaddr, dma_addr_t,
			       struct dma_attrs *)
{
	__free_pages(virt_to_page(vaddr), size_order(size));
}

void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
		      struct dma_attrs *attrs)
{
	if (!dev)
		dev = &x86_dma_fallback_dev;
	struct dma_map_ops *ops = ops_of(dev);
	if (!dev->dma_mask || !*dev->dma_mask || !ops->alloc || !size)
		return nullptr;

	// The zone comes from the mask alone.
	gfp &= ~gfp_t{GFP_DMA | GFP_HIGHMEM | GFP_DMA32};
	const u64 mask = dev->coherent_dma_mask ? dev->coherent_dma_mask : DMA_BIT_MASK(32);
	if (mask <= isa_dma_mask)
		gfp |= GFP_DMA;
	else if (mask <= DMA_BIT_MASK(32))
		gfp |= GFP_DMA32;
	return ops->alloc(dev, size, dma_handle, gfp, attrs);
}
EXPORT_SYMBOL(dma_alloc_attrs);

void dma_free_attrs(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
		    struct dma_attrs *attrs)
{
	if (!dev)
		dev = &x86_dma_fallback_dev;
	struct dma_map_ops *ops = ops_of(dev);
	WARN_ON(irqs_disabled());
	if (vaddr && ops->free)
		ops->free(dev, size, vaddr, dma_handle, attrs);
}
EXPORT_SYMBOL(dma_free_attrs);

int dma_supported(struct device *dev, u64 mask)
{
	struct dma_map_ops *ops = ops_of(dev);
	switch (check_dma_mask(mask, forbid_dac, ops->dma_supported != nullptr, iommu_sac_force)) {
	case MaskCheck::DacForbidden:
		dev_info(dev, "PCI: Disallowing DAC for device\n");
		return 0;
	case MaskCheck::BackendDecides:
		return ops->dma_supported(dev, mask);
	case MaskCheck::BelowIsa:
		return 0;
	case MaskCheck::ForceSac:
		dev_info(dev, "Force SAC with mask %llx\n", static_cast<unsigned long long>(mask));
		return 0;
	case MaskCheck::Usable:
		break;
	}
	return 1;
}
EXPORT_SYMBOL(dma_supported);

int dma_set_mask(struct device *dev, u64 mask)
{
	if (!dev->dma_mask || !dma_supported(dev, mask))
		return -EIO;
	*dev->dma_mask = mask;
	return 0;
}
EXPORT_SYMBOL(dma_set_mask);

int __init iommu_setup(char *p)
{
	const IommuSwitches switches = {no_iommu,	 force_iommu, iommu_merge,
					panic_on_overflow, iommu_sac_force, forbid_dac,
					iommu_pass_through, swiotlb,	 use_calgary};
	return parse_iommu_option(p, switches,
				  [](const char *item) { gart_parse_options(const_cast<char *>(item)); });
}
early_param("iommu", iommu_setup);

void __init pci_iommu_alloc_range(struct iommu_table_entry *start, struct iommu_table_entry *finish)
{
	sort_iommu_table(start, finish);
	struct Report {
		void cyclic(int (*a)(void), int (*b)(void))
		{
			printk(KERN_ERR "CYCLIC DEPENDENCY FOUND! %pS depends on %pS and vice-versa. BREAKING IT.\n",
			       reinterpret_cast<void *>(a), reinterpret_cast<void *>(b));
		}
		void order(int (*first)(void), int (*then)(void))
		{
			printk(KERN_ERR "EXECUTION ORDER INVALID! %pS should be called before %pS!\n",
			       reinterpret_cast<void *>(first), reinterpret_cast<void *>(then));
		}
	};
	check_iommu_entries(start, finish, Report{});
	for (iommu_table_entry *p = start; p < finish; p++) {
		if (!p->detect || p->detect() <= 0)
			continue;
		p->flags |= IOMMU_DETECTED;
		if (p->early_init)
			p->early_init();
		if (p->flags & IOMMU_FINISH_IF_DETECTED)
			break;
	}
}

// Runs once, from the memory set-up, while the boot allocator still owns
// memory: a back end may need a large low block (the bounce buffer).
void __init pci_iommu_alloc(void)
{
	pci_iommu_alloc_range(__iommu_table, __iommu_table_end);
}

static int __init pci_iommu_init(void)
{
	x86_init.iommu.iommu_init();
	for (iommu_table_entry *p = __iommu_table; p < __iommu_table_end; p++)
		if ((p->flags & IOMMU_DETECTED) && p->late_init)
			p->late_init();
	return 0;
}
rootfs_initcall(pci_iommu_init);

// VIA bridges corrupt DAC cycles: a user's "allowdac" yields, "usedac"
// (-1) does not.
void via_no_dac(struct pci_dev *dev)
{
	if (dev->vendor != 0x1106 || (dev->class_ >> 8) != 0x0604)
		return;
	if (forbid_dac == 0) {
		dev_info(&dev->dev, "disabling DAC on VIA PCI bridge\n");
		forbid_dac = 1;
	}
}

} // extern "C"

DECLARE_PCI_FIXUP_CLASS_FINAL(0x1106, 0xffff, 0x0604, 8, via_no_dac);
