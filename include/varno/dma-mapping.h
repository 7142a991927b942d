// Coherent DMA memory: memory a device and the processors see alike,
// with its kernel address and the bus address the device uses.
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>

struct device;
struct dma_attrs;

constexpr u64 DMA_BIT_MASK(unsigned int n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }

// A device's (or the platform's) way to get coherent memory.
struct dma_map_ops {
	void *(*alloc)(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
		       struct dma_attrs *attrs);
	void (*free)(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
		     struct dma_attrs *attrs);
};

extern "C" {
// The platform's operations, for devices without their own.
extern struct dma_map_ops *dma_ops;

// Through the device's operations (the platform's when it has none; a
// NULL device stands for an ISA-like one that reaches the low 16 MiB).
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
