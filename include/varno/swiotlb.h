// The software I/O TLB: bounce buffers for devices that cannot reach all
// of memory. A pool of low memory in 2 KiB slabs; a mapping the device
// cannot address gets a run of slabs (never crossing a 128-slab segment)
// and the data are copied in and out by the DMA direction.
#pragma once

#include <varno/dma-direction.h>
#include <varno/gfp.h>
#include <varno/types.h>

struct device;
struct page;
struct scatterlist;
struct dma_attrs;

#define IO_TLB_SHIFT 11	   // a slab is 2 KiB
#define IO_TLB_SEGSIZE 128 // slabs in a segment: the longest mapping
#define IO_TLB_MIN_SLABS ((1 << 20) >> IO_TLB_SHIFT)
#define SWIOTLB_MAP_ERROR (~(phys_addr_t)0x0)

enum dma_sync_target {
	SYNC_FOR_CPU = 0,
	SYNC_FOR_DEVICE = 1,
};

extern "C" {
extern int swiotlb_force;

// Bytes of the pool: the configured slab count times 2 KiB, or the 64 MiB
// default.
unsigned long swiotlb_size_or_default(void);
void swiotlb_init(int verbose);
int swiotlb_init_with_tbl(char *tlb, unsigned long nslabs, int verbose);
int swiotlb_late_init_with_default_size(size_t default_size);
int swiotlb_late_init_with_tbl(char *tlb, unsigned long nslabs);
void swiotlb_free(void);
void swiotlb_print_info(void);
unsigned long swiotlb_nr_tbl(void);
bool is_swiotlb_buffer(phys_addr_t paddr);
int setup_io_tlb_npages(char *str);

phys_addr_t swiotlb_tbl_map_single(struct device *hwdev, dma_addr_t tbl_dma_addr,
				   phys_addr_t phys, size_t size, enum dma_data_direction dir);
void swiotlb_tbl_unmap_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
			      enum dma_data_direction dir);
void swiotlb_tbl_sync_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
			     enum dma_data_direction dir, enum dma_sync_target target);

void *swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle, gfp_t flags);
void swiotlb_free_coherent(struct device *hwdev, size_t size, void *vaddr, dma_addr_t dma_handle);
dma_addr_t swiotlb_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			    enum dma_data_direction dir, struct dma_attrs *attrs);
void swiotlb_unmap_page(struct device *hwdev, dma_addr_t dev_addr, size_t size,
			enum dma_data_direction dir, struct dma_attrs *attrs);
int swiotlb_map_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
			 enum dma_data_direction dir, struct dma_attrs *attrs);
void swiotlb_unmap_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
			    enum dma_data_direction dir, struct dma_attrs *attrs);
int swiotlb_map_sg(struct device *hwdev, struct scatterlist *sg, int nents, enum dma_data_direction dir);
void swiotlb_unmap_sg(struct device *hwdev, struct scatterlist *sg, int nents,
		      enum dma_data_direction dir);
void swiotlb_sync_single_for_cpu(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				 enum dma_data_direction dir);
void swiotlb_sync_single_for_device(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				    enum dma_data_direction dir);
void swiotlb_sync_sg_for_cpu(struct device *hwdev, struct scatterlist *sg, int nelems,
			     enum dma_data_direction dir);
void swiotlb_sync_sg_for_device(struct device *hwdev, struct scatterlist *sg, int nelems,
				enum dma_data_direction dir);
int swiotlb_dma_mapping_error(struct device *hwdev, dma_addr_t dma_addr);
int swiotlb_dma_supported(struct device *hwdev, u64 mask);

// IOMMU range allocation from a bitmap.
bool iommu_is_span_boundary(unsigned int index, unsigned int nr, unsigned long shift,
			    unsigned long boundary_size);
unsigned long iommu_area_alloc(unsigned long *map, unsigned long size, unsigned long start,
			       unsigned int nr, unsigned long shift, unsigned long boundary_size,
			       unsigned long align_mask);

// What the mapping functions need to know of a device, from the device
// model; absent until it exists, when a device has no DMA mask (so every
// mapping bounces), no coherent mask, the 4 GiB segment boundary and no
// name.
u64 *dma_mask_of(struct device *dev) __attribute__((weak));
u64 coherent_dma_mask_of(struct device *dev) __attribute__((weak));
unsigned long dma_segment_boundary_of(struct device *dev) __attribute__((weak));
const char *dev_name(const struct device *dev) __attribute__((weak));
// The trace event of a bounce (lib/swiotlb_trace.cpp): every mapping that
// goes through the pool, with the device, its address and whether the
// pool is forced.
void trace_swiotlb_bounced(struct device *dev, dma_addr_t dev_addr, size_t size, int force);
}
