// Memory pools in their smallest form: a reserve of min_nr elements filled
// at creation, drawn on when the allocator fails, refilled first on free.
// Waiting for a freed element comes with the wait queues.
#include <varno/mempool.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

extern "C" mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				     void *pool_data)
{
	auto *pool = static_cast<mempool_t *>(kzalloc(sizeof(mempool_t), GFP_KERNEL));
	if (!pool)
		return nullptr;
	if (min_nr > 0) {
		pool->elements = static_cast<void **>(kcalloc(min_nr, sizeof(void *), GFP_KERNEL));
		if (!pool->elements) {
			kfree(pool);
			return nullptr;
		}
	}
	spin_lock_init(&pool->lock);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	pool->alloc = alloc_fn;
	pool->free = free_fn;

	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
		if (!element) {
			mempool_destroy(pool);
			return nullptr;
		}
		pool->elements[pool->curr_nr++] = element;
	}
	return pool;
}

extern "C" void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	while (pool->curr_nr)
		pool->free(pool->elements[--pool->curr_nr], pool->pool_data);
	kfree(pool->elements);
	kfree(pool);
}

extern "C" void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	void *element = pool->alloc(gfp_mask | GFP_NOWARN, pool->pool_data);
	if (element)
		return element;
	SpinLockIrqSaveGuard guard(pool->lock);
	if (pool->curr_nr)
		return pool->elements[--pool->curr_nr];
	return nullptr;
}

extern "C" void mempool_free(void *element, mempool_t *pool)
{
	if (!element)
		return;
	{
		SpinLockIrqSaveGuard guard(pool->lock);
		if (pool->curr_nr < pool->min_nr) {
			pool->elements[pool->curr_nr++] = element;
			return;
		}
	}
	pool->free(element, pool->pool_data);
}

extern "C" void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc(static_cast<struct kmem_cache *>(pool_data), gfp_mask);
}

extern "C" void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free(static_cast<struct kmem_cache *>(pool_data), element);
}
