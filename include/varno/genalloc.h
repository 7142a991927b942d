// The general-purpose pool allocator: byte ranges of special memory
// (on-chip SRAM, device memory) handed out from a bitmap per region,
// without locks on the allocation and release paths.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct device;

// Searches map (size bits) from bit start for nr clear bits; returns the
// first, or a value >= size when there is none.
typedef unsigned long (*genpool_algo_t)(unsigned long *map, unsigned long size, unsigned long start,
					unsigned int nr, void *data);

struct gen_pool {
	spinlock_t lock;	  // taken only to add chunks
	struct list_head chunks;  // read under RCU
	int min_alloc_order;	  // granule of 2^order bytes
	genpool_algo_t algo;
	void *data;
};

struct gen_pool_chunk {
	struct list_head next_chunk;
	atomic_t avail; // free bytes
	phys_addr_t phys_addr;
	unsigned long start_addr; // first byte
	unsigned long end_addr;	  // last byte
	unsigned long bits[];	  // one bit per granule, 1 = allocated
};

extern "C" {
struct gen_pool *gen_pool_create(int min_alloc_order, int nid);
int gen_pool_add_virt(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int nid);
phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr);
void gen_pool_destroy(struct gen_pool *pool);
unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size);
void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size);
void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data),
			     void *data);
size_t gen_pool_avail(struct gen_pool *pool);
size_t gen_pool_size(struct gen_pool *pool);
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data);
unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned int nr, void *data);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
				unsigned int nr, void *data);
struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid);
struct gen_pool *dev_get_gen_pool(struct device *dev);
}

static inline int gen_pool_add(struct gen_pool *pool, unsigned long addr, size_t size, int nid)
{
	return gen_pool_add_virt(pool, addr, static_cast<phys_addr_t>(-1), size, nid);
}
