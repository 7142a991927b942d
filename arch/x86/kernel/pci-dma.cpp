// Coherent DMA memory on x86: the device's own operations or the
// platform's, which without an IOMMU hand out pages whose physical address
// is the bus address, taken from the zone the device's mask can reach.
#include <asm/iommu.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/string.h>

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

void *nommu_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
			   struct dma_attrs *)
{
	const u64 mask = coherent_mask(dev, gfp);
	const unsigned int order = size_order(size);
	for (;;) {
		struct page *page = alloc_pages_node(dev_to_node(dev), gfp & ~gfp_t{GFP_ZERO}, order);
		if (!page)
			return nullptr;
		const phys_addr_t addr = page_to_phys(page);
		if (addr + size - 1 <= mask) {
			void *vaddr = page_address(page);
			memset(vaddr, 0, size);
			*dma_handle = addr;
			return vaddr;
		}
		__free_pages(page, order);
		// Out of reach: the lowest zone once, below 4 GiB.
		if (mask >= DMA_BIT_MASK(32) || (gfp & GFP_DMA))
			return nullptr;
		gfp = (gfp & ~gfp_t{GFP_DMA32}) | GFP_DMA;
	}
}

void nommu_free_coherent(struct device *, size_t size, void *vaddr, dma_addr_t, struct dma_attrs *)
{
	__free_pages(virt_to_page(vaddr), size_order(size));
}

constinit struct dma_map_ops nommu_dma_ops = {nommu_alloc_coherent, nommu_free_coherent};

constinit u64 fallback_dma_mask = isa_dma_mask;

} // namespace

extern "C" {

int force_iommu;

struct dma_map_ops *dma_ops = &nommu_dma_ops;
EXPORT_SYMBOL(dma_ops);

// Stands for callers that give no device.
constinit struct device x86_dma_fallback_dev = [] {
	struct device dev = {};
	dev.numa_node = -1;
	dev.dma_mask = &fallback_dma_mask;
	dev.coherent_dma_mask = isa_dma_mask;
	dev.dma_pools = LIST_HEAD_INIT(x86_dma_fallback_dev.dma_pools);
	return dev;
}();

void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
		      struct dma_attrs *attrs)
{
	if (!dev)
		dev = &x86_dma_fallback_dev;
	struct dma_map_ops *ops = dev->archdata.dma_ops ? dev->archdata.dma_ops : dma_ops;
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
	struct dma_map_ops *ops = dev->archdata.dma_ops ? dev->archdata.dma_ops : dma_ops;
	WARN_ON(irqs_disabled());
	if (vaddr && ops->free)
		ops->free(dev, size, vaddr, dma_handle, attrs);
}
EXPORT_SYMBOL(dma_free_attrs);

} // extern "C"
