// Direct DMA: the bus address is the physical address. The back end of a
// machine without an IOMMU whose memory the devices can reach; a mapping
// beyond a device's mask fails (the error address 0) instead of handing
// the device an address it would truncate.
#include <asm/iommu.h>
#include <asm/page.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>

using namespace pci_dma_rules;

namespace {

// The error address of this back end.
constexpr dma_addr_t nommu_mapping_error = 0;

bool check_addr(const char *name, struct device *hwdev, dma_addr_t bus, size_t size)
{
	if (!hwdev)
		return true;
	if (!hwdev->dma_mask)
		return false;
	const u64 mask = *hwdev->dma_mask;
	if (dma_range_fits(bus, size, mask))
		return true;
	if (overflow_is_reported(mask))
		printk(KERN_ERR "nommu_%s: overflow %llx+%zu of device mask %llx\n", name,
		       static_cast<unsigned long long>(bus), size, static_cast<unsigned long long>(mask));
	return false;
}

dma_addr_t nommu_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			  enum dma_data_direction, struct dma_attrs *)
{
	WARN_ON(size == 0);
	const dma_addr_t bus = page_to_phys(page) + offset;
	if (!check_addr("map_single", dev, bus, size))
		return nommu_mapping_error;
	return bus;
}

int nommu_map_sg(struct device *hwdev, struct scatterlist *sg, int nents, enum dma_data_direction,
		 struct dma_attrs *)
{
	WARN_ON(nents == 0 || sg[0].length == 0);
	struct scatterlist *s;
	int i;
	for_each_sg(sg, s, nents, i) {
		BUG_ON(!sg_page(s));
		s->dma_address = sg_phys(s);
		if (!check_addr("map_sg", hwdev, s->dma_address, s->length))
			return 0;
		s->dma_length = s->length;
	}
	return nents;
}

// Direct memory needs no cache work toward the device.
void nommu_sync_single_for_device(struct device *, dma_addr_t, size_t, enum dma_data_direction) {}
void nommu_sync_sg_for_device(struct device *, struct scatterlist *, int, enum dma_data_direction) {}

} // namespace

extern "C" {

constinit struct dma_map_ops nommu_dma_ops = [] {
	struct dma_map_ops ops = {};
	ops.alloc = dma_generic_alloc_coherent;
	ops.free = dma_generic_free_coherent;
	ops.map_page = nommu_map_page;
	ops.map_sg = nommu_map_sg;
	ops.sync_single_for_device = nommu_sync_single_for_device;
	ops.sync_sg_for_device = nommu_sync_sg_for_device;
	return ops;
}();

} // extern "C"
