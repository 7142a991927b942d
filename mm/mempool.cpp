// Memory pools: min_nr elements are kept in reserve and handed out only
// when the pool's allocator fails; freed elements refill the reserve
// first. A caller that may sleep is never refused.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/mempool.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/wait.h>

namespace {

void add_element(mempool_t *pool, void *element)
{
	BUG_ON(pool->curr_nr >= pool->min_nr);
	pool->elements[pool->curr_nr++] = element;
}

void *remove_element(mempool_t *pool)
{
	BUG_ON(pool->curr_nr <= 0);
	return pool->elements[--pool->curr_nr];
}

} // namespace

extern "C" void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	while (pool->curr_nr) {
		void *element = remove_element(pool);
		pool->free(element, pool->pool_data);
	}
	kfree(pool->elements);
	kfree(pool);
}
EXPORT_SYMBOL(mempool_destroy);

extern "C" mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
					  void *pool_data, gfp_t gfp_mask, int node_id)
{
	if (min_nr < 0)
		return nullptr;
	auto *pool = static_cast<mempool_t *>(kzalloc_node(sizeof(mempool_t), gfp_mask, node_id));
	if (!pool)
		return nullptr;
	pool->elements = static_cast<void **>(
		kmalloc_node(static_cast<size_t>(min_nr) * sizeof(void *), gfp_mask, node_id));
	if (!pool->elements) {
		kfree(pool);
		return nullptr;
	}
	spin_lock_init(&pool->lock);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	init_waitqueue_head(&pool->wait);
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(gfp_mask, pool->pool_data);
		if (!element) {
			mempool_destroy(pool);
			return nullptr;
		}
		add_element(pool, element);
	}
	return pool;
}
EXPORT_SYMBOL(mempool_create_node);

extern "C" mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				     void *pool_data)
{
	return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1);
}
EXPORT_SYMBOL(mempool_create);

extern "C" int mempool_resize(mempool_t *pool, int new_min_nr, gfp_t gfp_mask)
{
	BUG_ON(new_min_nr <= 0);

	// Shrinking: the elements above the new minimum go back one at a
	// time, each freed outside the lock.
	for (bool first = true;; first = false) {
		void *element;
		{
			SpinLockIrqSaveGuard guard(pool->lock);
			if (first && new_min_nr > pool->min_nr)
				break;
			if (new_min_nr >= pool->curr_nr) {
				pool->min_nr = new_min_nr;
				return 0;
			}
			element = remove_element(pool);
		}
		pool->free(element, pool->pool_data);
	}

	auto *new_elements = static_cast<void **>(kmalloc(static_cast<size_t>(new_min_nr) * sizeof(void *), gfp_mask));
	if (!new_elements)
		return -ENOMEM;
	bool raised_meanwhile;
	{
		SpinLockIrqSaveGuard guard(pool->lock);
		// Another resize may have raised the minimum meanwhile.
		raised_meanwhile = new_min_nr <= pool->min_nr;
		if (!raised_meanwhile) {
			for (int i = 0; i < pool->curr_nr; i++)
				new_elements[i] = pool->elements[i];
			kfree(pool->elements);
			pool->elements = new_elements;
			pool->min_nr = new_min_nr;
		}
	}
	if (raised_meanwhile) {
		kfree(new_elements);
		return 0;
	}

	// Growing: filled up to the new minimum, allocating outside the lock.
	for (;;) {
		{
			SpinLockIrqSaveGuard guard(pool->lock);
			if (pool->curr_nr >= pool->min_nr)
				return 0;
		}
		void *element = pool->alloc(gfp_mask, pool->pool_data);
		if (!element)
			return 0;
		bool added = false;
		{
			SpinLockIrqSaveGuard guard(pool->lock);
			if (pool->curr_nr < pool->min_nr) {
				add_element(pool, element);
				added = true;
			}
		}
		if (!added) {
			pool->free(element, pool->pool_data);
			return 0;
		}
	}
}
EXPORT_SYMBOL(mempool_resize);

extern "C" void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	if (gfp_mask & GFP_WAIT)
		cond_resched();
	gfp_mask |= GFP_NOMEMALLOC | GFP_NORETRY | GFP_NOWARN;
	gfp_t gfp_temp = gfp_mask & ~gfp_t{GFP_WAIT | GFP_IO};
	for (;;) {
		void *element = pool->alloc(gfp_temp, pool->pool_data);
		if (element)
			return element;
		DEFINE_WAIT(wait);
		{
			SpinLockIrqSaveGuard guard(pool->lock);
			if (pool->curr_nr) {
				element = remove_element(pool);
				smp_wmb();
				return element;
			}
			if (gfp_temp != gfp_mask) {
				gfp_temp = gfp_mask;
				continue;
			}
			if (!(gfp_mask & GFP_WAIT))
				return nullptr;
			// Queued before the lock goes: a free that refills the
			// reserve from here on wakes this task.
			prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
		}
		// Elements come back as the I/O holding them ends: the sleep
		// hands this task's plugged requests to the drivers first, and
		// the allocator is tried again after at most 5 s in any case.
		io_schedule_timeout(5 * HZ);
		finish_wait(&pool->wait, &wait);
	}
}
EXPORT_SYMBOL(mempool_alloc);

extern "C" void mempool_free(void *element, mempool_t *pool)
{
	if (!element)
		return;
	smp_rmb();
	if (pool->curr_nr < pool->min_nr) {
		SpinLockIrqSaveGuard guard(pool->lock);
		if (pool->curr_nr < pool->min_nr) {
			add_element(pool, element);
			wake_up(&pool->wait);
			return;
		}
	}
	pool->free(element, pool->pool_data);
}
EXPORT_SYMBOL(mempool_free);

extern "C" void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc(static_cast<struct kmem_cache *>(pool_data), gfp_mask);
}
EXPORT_SYMBOL(mempool_alloc_slab);

extern "C" void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free(static_cast<struct kmem_cache *>(pool_data), element);
}
EXPORT_SYMBOL(mempool_free_slab);

extern "C" void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data)
{
	return kmalloc(reinterpret_cast<size_t>(pool_data), gfp_mask);
}
EXPORT_SYMBOL(mempool_kmalloc);

extern "C" void mempool_kfree(void *element, void *)
{
	kfree(element);
}
EXPORT_SYMBOL(mempool_kfree);

extern "C" void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
	return alloc_pages(gfp_mask, static_cast<unsigned int>(reinterpret_cast<unsigned long>(pool_data)));
}
EXPORT_SYMBOL(mempool_alloc_pages);

extern "C" void mempool_free_pages(void *element, void *pool_data)
{
	__free_pages(static_cast<struct page *>(element), static_cast<unsigned int>(reinterpret_cast<unsigned long>(pool_data)));
}
EXPORT_SYMBOL(mempool_free_pages);
