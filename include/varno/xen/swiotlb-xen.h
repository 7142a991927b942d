// The DMA bounce layer of a paravirtual Xen guest (drivers/xen/swiotlb-xen.cpp).
#pragma once

#include <varno/dma-direction.h>
#include <varno/gfp.h>
#include <varno/types.h>

struct device;
struct page;
struct scatterlist;
struct dma_attrs;
struct dma_map_ops;

extern "C" {
// The layer is in use.
extern int xen_swiotlb;
extern struct dma_map_ops xen_swiotlb_dma_ops;

// Sets up the pool (early: from boot memory, a failure panics; late: from
// the page allocator, the error returned).
int xen_swiotlb_init(int verbose, bool early);
void xen_swiotlb_free_late(void);

void *xen_swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle, gfp_t flags,
				 struct dma_attrs *attrs);
void xen_swiotlb_free_coherent(struct device *hwdev, size_t size, void *vaddr, dma_addr_t dma_handle,
			       struct dma_attrs *attrs);
dma_addr_t xen_swiotlb_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
				enum dma_data_direction dir, struct dma_attrs *attrs);
void xen_swiotlb_unmap_page(struct device *hwdev, dma_addr_t dev_addr, size_t size, enum dma_data_direction dir,
			    struct dma_attrs *attrs);
int xen_swiotlb_map_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems, enum dma_data_direction dir,
			     struct dma_attrs *attrs);
void xen_swiotlb_unmap_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
				enum dma_data_direction dir, struct dma_attrs *attrs);
void xen_swiotlb_sync_single_for_cpu(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				     enum dma_data_direction dir);
void xen_swiotlb_sync_single_for_device(struct device *hwdev, dma_addr_t dev_addr, size_t size,
					enum dma_data_direction dir);
void xen_swiotlb_sync_sg_for_cpu(struct device *hwdev, struct scatterlist *sg, int nelems,
				 enum dma_data_direction dir);
void xen_swiotlb_sync_sg_for_device(struct device *hwdev, struct scatterlist *sg, int nelems,
				    enum dma_data_direction dir);
int xen_swiotlb_dma_mapping_error(struct device *hwdev, dma_addr_t dma_addr);
int xen_swiotlb_dma_supported(struct device *hwdev, u64 mask);
int xen_swiotlb_set_dma_mask(struct device *dev, u64 dma_mask);

// Boot-time IOMMU detection and set-up entries.
int pci_xen_swiotlb_detect(void);
void pci_xen_swiotlb_init(void);
int pci_xen_swiotlb_init_late(void);
}
