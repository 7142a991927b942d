// Coherent DMA memory: memory a device and the processors see alike,
// with its kernel address and the bus address the device uses.
#pragma once

#include <varno/dma-direction.h>
#include <varno/gfp.h>
#include <varno/types.h>

struct device;
struct dma_attrs;
struct page;
struct scatterlist;
struct sg_table;
struct vm_area_struct;

constexpr u64 DMA_BIT_MASK(unsigned int n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }

// A device's (or the platform's) DMA back end: coherent memory, and the
// mappings that turn kernel pages into bus addresses. An empty slot means
// the operation needs nothing from this back end.
struct dma_map_ops {
	void *(*alloc)(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
		       struct dma_attrs *attrs);
	void (*free)(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
		     struct dma_attrs *attrs);
	int (*mmap)(struct device *dev, struct vm_area_struct *vma, void *cpu_addr,
		    dma_addr_t dma_addr, size_t size, struct dma_attrs *attrs);
	int (*get_sgtable)(struct device *dev, struct sg_table *sgt, void *cpu_addr,
			   dma_addr_t dma_addr, size_t size, struct dma_attrs *attrs);
	dma_addr_t (*map_page)(struct device *dev, struct page *page, unsigned long offset,
			       size_t size, enum dma_data_direction dir, struct dma_attrs *attrs);
	void (*unmap_page)(struct device *dev, dma_addr_t dma_handle, size_t size,
			   enum dma_data_direction dir, struct dma_attrs *attrs);
	int (*map_sg)(struct device *dev, struct scatterlist *sg, int nents,
		      enum dma_data_direction dir, struct dma_attrs *attrs);
	void (*unmap_sg)(struct device *dev, struct scatterlist *sg, int nents,
			 enum dma_data_direction dir, struct dma_attrs *attrs);
	void (*sync_single_for_cpu)(struct device *dev, dma_addr_t dma_handle, size_t size,
				    enum dma_data_direction dir);
	void (*sync_single_for_device)(struct device *dev, dma_addr_t dma_handle, size_t size,
				       enum dma_data_direction dir);
	void (*sync_sg_for_cpu)(struct device *dev, struct scatterlist *sg, int nents,
				enum dma_data_direction dir);
	void (*sync_sg_for_device)(struct device *dev, struct scatterlist *sg, int nents,
				   enum dma_data_direction dir);
	int (*mapping_error)(struct device *dev, dma_addr_t dma_addr);
	int (*dma_supported)(struct device *dev, u64 mask);
	int (*set_dma_mask)(struct device *dev, u64 mask);
	int is_phys;
};

extern "C" {
// The platform's operations, for devices without their own: direct
// addressing until a back end found at boot replaces them.
extern struct dma_map_ops *dma_ops;
extern struct dma_map_ops nommu_dma_ops;
// Stands for callers that map without a device: 32-bit reach.
extern struct device x86_dma_fallback_dev;

// The device's own operations, else the platform's (a NULL device gets
// the platform's).
struct dma_map_ops *get_dma_ops(struct device *dev);

// 1 when the device's back end can address through mask.
int dma_supported(struct device *dev, u64 mask);
// 0, or -5 (EIO) when the device has no DMA mask or mask is not usable.
int dma_set_mask(struct device *dev, u64 mask);

// Pages whose physical address is the bus address, from a zone the
// device's coherent mask reaches; NULL when none could be had.
void *dma_generic_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr, gfp_t gfp,
				 struct dma_attrs *attrs);
void dma_generic_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_addr,
			       struct dma_attrs *attrs);

// Through the device's operations (the platform's when it has none; a
// NULL device stands for the fall-back device, with a 32-bit mask).
// NULL when the device has no DMA mask or nothing could be had.
void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
		      struct dma_attrs *attrs);
void dma_free_attrs(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
		    struct dma_attrs *attrs);
}

static inline void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle,
				       gfp_t gfp)
{
	return dma_alloc_attrs(dev, size, dma_handle, gfp, nullptr);
}

static inline void dma_free_coherent(struct device *dev, size_t size, void *vaddr,
				     dma_addr_t dma_handle)
{
	dma_free_attrs(dev, size, vaddr, dma_handle, nullptr);
}

// One page range mapped for the device through its operations, and the
// mapping undone (nothing when the back end needs no unmapping).
static inline dma_addr_t dma_map_page(struct device *dev, struct page *page, size_t offset, size_t size,
				      enum dma_data_direction dir)
{
	return get_dma_ops(dev)->map_page(dev, page, offset, size, dir, nullptr);
}

static inline void dma_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
	struct dma_map_ops *ops = get_dma_ops(dev);
	if (ops->unmap_page)
		ops->unmap_page(dev, addr, size, dir, nullptr);
}
