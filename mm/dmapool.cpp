// DMA pools. Each pool keeps its coherent allocations (pages) newest
// first; a page hands out the blocks on its free list. Pages are kept
// until the pool is destroyed.
#include "dmapool-internal.h"

#include <asm/irqflags.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/dma-mapping.h>
#include <varno/dmapool.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>

struct dma_pool {
	struct list_head page_list; // newest first, under lock
	spinlock_t lock;	    // the page list and the pages' free lists
	size_t size;
	struct device *dev;
	size_t allocation;
	size_t boundary;
	char name[32];
	struct list_head pools; // in dev->dma_pools, under pools_lock
};

// One coherent allocation of a pool.
struct dma_page {
	struct list_head page_list;
	void *vaddr;
	dma_addr_t dma;
	unsigned int in_use; // blocks handed out
	unsigned int offset; // first free block; >= allocation when none
};

namespace {

// Every device's pool list and the creation and removal of its "pools"
// file.
constinit DEFINE_MUTEX(pools_lock);

// Reports through the device's error log.
__printf(2, 3) void pool_error(const struct device *dev, const char *fmt, ...)
{
	char text[160];
	va_list args;
	va_start(args, fmt);
	vscnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	if (dev && dev_name)
		printk(KERN_ERR "%s: %s", dev_name(dev), text);
	else
		printk(KERN_ERR "%s", text);
}

ssize_t show_pools(struct device *dev, struct device_attribute *, char *buf)
{
	size_t size = PAGE_SIZE;
	size_t n = scnprintf(buf, size, "poolinfo - 0.1\n");

	MutexGuard guard(pools_lock);
	struct dma_pool *pool;
	list_for_each_entry(pool, &dev->dma_pools, pools) {
		unsigned int pages = 0, blocks = 0;
		{
			SpinLockIrqSaveGuard pool_guard(pool->lock);
			struct dma_page *page;
			list_for_each_entry(page, &pool->page_list, page_list) {
				pages++;
				blocks += page->in_use;
			}
		}
		n += scnprintf(buf + n, size - n, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
			       pages * (pool->allocation / pool->size), pool->size, pages);
	}
	return static_cast<ssize_t>(n);
}

struct dma_page *pool_alloc_page(struct dma_pool *pool, gfp_t mem_flags)
{
	auto *page = static_cast<struct dma_page *>(kmalloc(sizeof(struct dma_page), mem_flags));
	if (!page)
		return nullptr;
	page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, mem_flags);
	if (!page->vaddr) {
		kfree(page);
		return nullptr;
	}
	const struct dma_pool_geometry geo = {pool->size, pool->allocation, pool->boundary};
	dma_pool_initialise_blocks(page->vaddr, &geo);
	page->in_use = 0;
	page->offset = 0;
	return page;
}

struct dma_page *pool_find_page_locked(struct dma_pool *pool, dma_addr_t dma)
{
	lockdep_assert_held(&pool->lock);
	struct dma_page *page;
	list_for_each_entry(page, &pool->page_list, page_list)
		if (dma >= page->dma && dma < page->dma + pool->allocation)
			return page;
	return nullptr;
}

u32 &free_link(const struct dma_page *page, unsigned int offset)
{
	return *reinterpret_cast<u32 *>(static_cast<char *>(page->vaddr) + offset);
}

void *take_block_locked(struct dma_pool *pool, struct dma_page *page, dma_addr_t *handle)
{
	lockdep_assert_held(&pool->lock);
	const unsigned int offset = page->offset;
	page->in_use++;
	page->offset = free_link(page, offset);
	*handle = page->dma + offset;
	return static_cast<char *>(page->vaddr) + offset;
}

enum class FreeResult { freed, bad_dma, bad_vaddr, already_free };

// A bus address that starts no block, a kernel address that is not the bus
// address's twin, or a block already on the free list, would corrupt the
// list: such frees are refused.
FreeResult free_block_locked(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	lockdep_assert_held(&pool->lock);
	struct dma_page *page = pool_find_page_locked(pool, dma);
	if (!page)
		return FreeResult::bad_dma;
	// A bus address inside a block was never handed out: linking it
	// would put an overlapping block on the free list.
	const struct dma_pool_geometry geo = {pool->size, pool->allocation, pool->boundary};
	if (!dma_pool_block_starts_at(&geo, static_cast<size_t>(dma - page->dma)))
		return FreeResult::bad_dma;
	const auto offset = static_cast<unsigned int>(dma - page->dma);
	if (static_cast<char *>(vaddr) != static_cast<char *>(page->vaddr) + offset)
		return FreeResult::bad_vaddr;
	for (unsigned int chain = page->offset; chain < pool->allocation; chain = free_link(page, chain))
		if (chain == offset)
			return FreeResult::already_free;

	page->in_use--;
	free_link(page, offset) = page->offset;
	page->offset = offset;
	return FreeResult::freed;
}

void dmam_pool_release(struct device *, void *res)
{
	dma_pool_destroy(*static_cast<struct dma_pool **>(res));
}

int dmam_pool_match(struct device *, void *res, void *match_data)
{
	return *static_cast<struct dma_pool **>(res) == match_data;
}

} // namespace

// The device's "pools" file: one line per pool, newest first.
DEVICE_ATTR(pools, 0444, show_pools, nullptr);

extern "C" {

struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				 size_t boundary)
{
	struct dma_pool_geometry geo;
	if (!dma_pool_geometry_of(size, align, boundary, &geo))
		return nullptr;

	auto *pool = static_cast<struct dma_pool *>(kmalloc_node(sizeof(struct dma_pool), GFP_KERNEL, dev_to_node(dev)));
	if (!pool)
		return nullptr;
	strlcpy(pool->name, name, sizeof(pool->name));
	pool->dev = dev;
	INIT_LIST_HEAD(&pool->page_list);
	spin_lock_init(&pool->lock);
	pool->size = geo.size;
	pool->allocation = geo.allocation;
	pool->boundary = geo.boundary;
	INIT_LIST_HEAD(&pool->pools);

	if (dev) {
		MutexGuard guard(pools_lock);
		if (list_empty(&dev->dma_pools) && device_create_file(dev, &dev_attr_pools) != 0) {
			kfree(pool);
			return nullptr;
		}
		list_add(&pool->pools, &dev->dma_pools);
	}
	return pool;
}
EXPORT_SYMBOL(dma_pool_create);

void dma_pool_destroy(struct dma_pool *pool)
{
	if (!pool)
		return;
	{
		MutexGuard guard(pools_lock);
		list_del(&pool->pools);
		if (pool->dev && list_empty(&pool->dev->dma_pools))
			device_remove_file(pool->dev, &dev_attr_pools);
	}

	while (!list_empty(&pool->page_list)) {
		struct dma_page *page = list_first_entry(&pool->page_list, struct dma_page, page_list);
		list_del(&page->page_list);
		if (page->in_use)
			// The device may still be using it: its memory stays.
			pool_error(pool->dev, "dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
		else
			dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
		kfree(page);
	}
	kfree(pool);
}
EXPORT_SYMBOL(dma_pool_destroy);

void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	if (mem_flags & GFP_WAIT)
		cond_resched();

	{
		SpinLockIrqSaveGuard guard(pool->lock);
		struct dma_page *page;
		list_for_each_entry(page, &pool->page_list, page_list)
			if (page->offset < pool->allocation)
				return take_block_locked(pool, page, handle);
	}

	// The coherent allocation is made without the lock.
	struct dma_page *page = pool_alloc_page(pool, mem_flags);
	if (!page)
		return nullptr;
	SpinLockIrqSaveGuard guard(pool->lock);
	list_add(&page->page_list, &pool->page_list);
	return take_block_locked(pool, page, handle);
}
EXPORT_SYMBOL(dma_pool_alloc);

void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	FreeResult result;
	{
		SpinLockIrqSaveGuard guard(pool->lock);
		result = free_block_locked(pool, vaddr, dma);
	}
	switch (result) {
	case FreeResult::freed:
		break;
	case FreeResult::bad_dma:
		pool_error(pool->dev, "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr,
			   static_cast<unsigned long>(dma));
		break;
	case FreeResult::bad_vaddr:
		pool_error(pool->dev, "dma_pool_free %s, %p (bad vaddr)/%llx\n", pool->name, vaddr,
			   static_cast<unsigned long long>(dma));
		break;
	case FreeResult::already_free:
		pool_error(pool->dev, "dma_pool_free %s, dma %llx already free\n", pool->name,
			   static_cast<unsigned long long>(dma));
		break;
	}
}
EXPORT_SYMBOL(dma_pool_free);

struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				  size_t allocation)
{
	if (!devres_available())
		return nullptr;
	auto **dr = static_cast<struct dma_pool **>(devres_alloc(dmam_pool_release, sizeof(struct dma_pool *), GFP_KERNEL));
	if (!dr)
		return nullptr;
	struct dma_pool *pool = *dr = dma_pool_create(name, dev, size, align, allocation);
	if (pool)
		devres_add(dev, dr);
	else
		devres_free(dr);
	return pool;
}
EXPORT_SYMBOL(dmam_pool_create);

void dmam_pool_destroy(struct dma_pool *pool)
{
	struct device *dev = pool->dev;
	WARN_ON(!devres_available() || devres_destroy(dev, dmam_pool_release, dmam_pool_match, pool));
	dma_pool_destroy(pool);
}
EXPORT_SYMBOL(dmam_pool_destroy);

} // extern "C"
