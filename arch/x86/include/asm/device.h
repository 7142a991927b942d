// The x86 part of a device record.
#pragma once

struct dma_map_ops;

struct dev_archdata {
	// The device's own DMA operations; NULL for the platform's.
	struct dma_map_ops *dma_ops;
	// The active IOMMU driver's per-device record; NULL at creation.
	void *iommu;
};
