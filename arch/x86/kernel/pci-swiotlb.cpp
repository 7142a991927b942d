// The software bounce buffer as the x86 DMA back end: chosen when forced
// ("iommu=soft", "swiotlb=force") or when memory lies above 4 GiB and no
// hardware IOMMU takes over; a hardware IOMMU found later clears
// `swiotlb`, and the buffer is then given back.
#include <asm/iommu.h>
#include <asm/setup.h>
#include <varno/dma-mapping.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/swiotlb.h>

using namespace pci_dma_rules;

namespace {

void *x86_swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle,
				 gfp_t flags, struct dma_attrs *attrs)
{
	void *vaddr = dma_generic_alloc_coherent(hwdev, size, dma_handle, flags, attrs);
	if (vaddr)
		return vaddr;
	return swiotlb_alloc_coherent(hwdev, size, dma_handle, flags);
}

void x86_swiotlb_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_addr,
			       struct dma_attrs *attrs)
{
	// Bus and physical addresses are one on x86.
	if (is_swiotlb_buffer(static_cast<phys_addr_t>(dma_addr)))
		swiotlb_free_coherent(dev, size, vaddr, dma_addr);
	else
		dma_generic_free_coherent(dev, size, vaddr, dma_addr, attrs);
}

constinit struct dma_map_ops swiotlb_dma_ops = [] {
	struct dma_map_ops ops = {};
	ops.alloc = x86_swiotlb_alloc_coherent;
	ops.free = x86_swiotlb_free_coherent;
	ops.map_page = swiotlb_map_page;
	ops.unmap_page = swiotlb_unmap_page;
	ops.map_sg = swiotlb_map_sg_attrs;
	ops.unmap_sg = swiotlb_unmap_sg_attrs;
	ops.sync_single_for_cpu = swiotlb_sync_single_for_cpu;
	ops.sync_single_for_device = swiotlb_sync_single_for_device;
	ops.sync_sg_for_cpu = swiotlb_sync_sg_for_cpu;
	ops.sync_sg_for_device = swiotlb_sync_sg_for_device;
	ops.mapping_error = swiotlb_dma_mapping_error;
	return ops;
}();

} // namespace

extern "C" {

int __init pci_swiotlb_detect_override(void)
{
	if (swiotlb_force)
		swiotlb = 1;
	return swiotlb;
}
IOMMU_INIT_FINISH(pci_swiotlb_detect_override, nullptr, pci_swiotlb_init, pci_swiotlb_late_init);

int __init pci_swiotlb_detect_4gb(void)
{
	if (!no_iommu && memory_above_4g(max_pfn))
		swiotlb = 1;
	return swiotlb;
}
IOMMU_INIT(pci_swiotlb_detect_4gb, pci_swiotlb_detect_override, pci_swiotlb_init,
	   pci_swiotlb_late_init);

void __init pci_swiotlb_init(void)
{
	if (!swiotlb)
		return;
	swiotlb_init(0);
	dma_ops = &swiotlb_dma_ops;
}

void __init pci_swiotlb_late_init(void)
{
	if (swiotlb) {
		printk(KERN_INFO "PCI-DMA: Using software bounce buffering for IO (SWIOTLB)\n");
		swiotlb_print_info();
	} else {
		swiotlb_free();
	}
}

} // extern "C"
