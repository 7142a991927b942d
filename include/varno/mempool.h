// Memory pools: an allocator with a reserve of elements kept back for
// when the allocator itself fails.
#pragma once

#include <varno/gfp.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct kmem_cache;

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

typedef struct mempool_s {
	spinlock_t lock;  // guards curr_nr and elements
	int min_nr;	  // elements kept in reserve
	int curr_nr;	  // elements in reserve now
	void **elements;  // the reserve
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
} mempool_t;

extern "C" {
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			  void *pool_data);
void mempool_destroy(mempool_t *pool);
// The allocator first, then the reserve; NULL when both are empty (this
// form does not wait for an element to be freed).
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
// Refills the reserve first, then returns the element to the allocator.
void mempool_free(void *element, mempool_t *pool);

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
}

static inline mempool_t *mempool_create_slab_pool(int min_nr, struct kmem_cache *kc)
{
	return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, kc);
}
