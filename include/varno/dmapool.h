// DMA pools: small equal blocks of coherent DMA memory for one device,
// each with its kernel and its bus address, carved from larger coherent
// allocations; a block never crosses the pool's boundary.
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>

struct device;
struct dma_pool;

extern "C" {
struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				 size_t boundary);
void dma_pool_destroy(struct dma_pool *pool);
void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma);
// Destroyed with the device's managed resources when its driver detaches.
struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				  size_t allocation);
void dmam_pool_destroy(struct dma_pool *pool);
}
