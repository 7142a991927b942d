// zbud: at most two compressed objects a page, one growing from just past
// the page's header, one ending at the page's end. Pages with one object
// wait on the unbuddied list of their free chunk count; pages with two are
// buddied. All pages sit on one LRU list, most recently allocated-into
// first, from whose tail reclaim evicts.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/zbud.h>

#include "zbud_rules.h"

using namespace zbud_rules;

struct zbud_pool {
	// Guards every list and header of the pool. Eviction callbacks run
	// without it; the page's under_reclaim mark keeps frees away from it.
	spinlock_t lock;
	struct list_head unbuddied[NCHUNKS]; // one object, i free chunks
	struct list_head buddied;	     // two objects
	struct list_head lru;		     // all pages, most recently used first
	u64 pages_nr;
	struct zbud_ops *ops;
};

// Lives in the first chunk of every zbud page.
struct zbud_header {
	struct list_head buddy;
	struct list_head lru;
	unsigned int first_chunks;
	unsigned int last_chunks;
	bool under_reclaim;
};
static_assert(sizeof(zbud_header) <= ZHDR_SIZE_ALIGNED);

namespace {

enum class buddy { first, last };

zbud_header *init_zbud_page(struct page *page)
{
	auto *zhdr = static_cast<zbud_header *>(page_address(page));
	zhdr->first_chunks = 0;
	zhdr->last_chunks = 0;
	INIT_LIST_HEAD(&zhdr->buddy);
	INIT_LIST_HEAD(&zhdr->lru);
	zhdr->under_reclaim = false;
	return zhdr;
}

unsigned long page_base(const zbud_header *zhdr) { return reinterpret_cast<unsigned long>(zhdr); }

zbud_header *handle_to_zbud_header(unsigned long handle)
{
	return reinterpret_cast<zbud_header *>(handle & ~static_cast<unsigned long>(PAGE_BYTES - 1));
}

unsigned long encode_handle(const zbud_header *zhdr, buddy bud)
{
	return page_base(zhdr) + (bud == buddy::first ? first_object_offset()
						     : last_object_offset(zhdr->last_chunks));
}

unsigned int free_chunks(const zbud_header *zhdr)
{
	return num_free_chunks(zhdr->first_chunks, zhdr->last_chunks);
}

void free_zbud_page_locked(struct zbud_pool *pool, zbud_header *zhdr)
{
	lockdep_assert_held(&pool->lock);
	__free_page(virt_to_page(zhdr));
	pool->pages_nr--;
}

// A page's place on the buddy lists after its counts changed.
void file_zbud_page_locked(struct zbud_pool *pool, zbud_header *zhdr)
{
	lockdep_assert_held(&pool->lock);
	if (zhdr->first_chunks == 0 || zhdr->last_chunks == 0)
		list_add(&zhdr->buddy, &pool->unbuddied[free_chunks(zhdr)]);
	else
		list_add(&zhdr->buddy, &pool->buddied);
}

} // namespace

extern "C" struct zbud_pool *zbud_create_pool(gfp_t gfp, struct zbud_ops *ops)
{
	auto *pool = static_cast<zbud_pool *>(kmalloc(sizeof(zbud_pool), gfp));
	if (!pool)
		return nullptr;
	spin_lock_init(&pool->lock);
	for (auto &list : pool->unbuddied)
		INIT_LIST_HEAD(&list);
	INIT_LIST_HEAD(&pool->buddied);
	INIT_LIST_HEAD(&pool->lru);
	pool->pages_nr = 0;
	pool->ops = ops;
	return pool;
}
EXPORT_SYMBOL(zbud_create_pool);

extern "C" void zbud_destroy_pool(struct zbud_pool *pool)
{
	kfree(pool);
}
EXPORT_SYMBOL(zbud_destroy_pool);

extern "C" int zbud_alloc(struct zbud_pool *pool, size_t size, gfp_t gfp, unsigned long *handle)
{
	if (!size || (gfp & GFP_HIGHMEM))
		return -EINVAL;
	if (size > MAX_OBJECT_SIZE)
		return -ENOSPC;
	const unsigned int chunks = size_to_chunks(size);

	SpinLockGuard guard(pool->lock);
	zbud_header *zhdr = nullptr;
	buddy bud = buddy::first;
	for (unsigned int i = chunks; i < NCHUNKS; i++) {
		if (list_empty(&pool->unbuddied[i]))
			continue;
		zhdr = list_first_entry(&pool->unbuddied[i], zbud_header, buddy);
		list_del(&zhdr->buddy);
		bud = zhdr->first_chunks == 0 ? buddy::first : buddy::last;
		break;
	}
	if (!zhdr) {
		struct page *page = guard.call_unlocked([&] { return alloc_page(gfp); });
		if (!page)
			return -ENOMEM;
		pool->pages_nr++;
		zhdr = init_zbud_page(page);
	}

	if (bud == buddy::first)
		zhdr->first_chunks = chunks;
	else
		zhdr->last_chunks = chunks;
	file_zbud_page_locked(pool, zhdr);
	// A new page's link points at itself, so the move serves it too.
	list_move(&zhdr->lru, &pool->lru);
	*handle = encode_handle(zhdr, bud);
	return 0;
}
EXPORT_SYMBOL(zbud_alloc);

extern "C" void zbud_free(struct zbud_pool *pool, unsigned long handle)
{
	SpinLockGuard guard(pool->lock);
	zbud_header *zhdr = handle_to_zbud_header(handle);
	if (handle_is_first(handle))
		zhdr->first_chunks = 0;
	else
		zhdr->last_chunks = 0;
	// Reclaim owns a page it is evicting from and finishes it itself.
	if (zhdr->under_reclaim)
		return;
	list_del(&zhdr->buddy);
	if (zhdr->first_chunks == 0 && zhdr->last_chunks == 0) {
		list_del(&zhdr->lru);
		free_zbud_page_locked(pool, zhdr);
		return;
	}
	list_add(&zhdr->buddy, &pool->unbuddied[free_chunks(zhdr)]);
}
EXPORT_SYMBOL(zbud_free);

extern "C" int zbud_reclaim_page(struct zbud_pool *pool, unsigned int retries)
{
	SpinLockGuard guard(pool->lock);
	if (!pool->ops || !pool->ops->evict || list_empty(&pool->lru) || retries == 0)
		return -EINVAL;
	for (unsigned int i = 0; i < retries; i++) {
		if (list_empty(&pool->lru))
			return -EINVAL;
		zbud_header *zhdr = list_last_entry(&pool->lru, zbud_header, lru);
		list_del(&zhdr->lru);
		list_del(&zhdr->buddy);
		zhdr->under_reclaim = true;
		// The handles are taken under the lock: the counts may change as
		// soon as it is dropped.
		const unsigned long first_handle = zhdr->first_chunks ? encode_handle(zhdr, buddy::first) : 0;
		const unsigned long last_handle = zhdr->last_chunks ? encode_handle(zhdr, buddy::last) : 0;
		guard.call_unlocked([&] {
			int ret = 0;
			if (first_handle)
				ret = pool->ops->evict(pool, first_handle);
			if (ret == 0 && last_handle)
				pool->ops->evict(pool, last_handle);
		});
		zhdr->under_reclaim = false;
		if (zhdr->first_chunks == 0 && zhdr->last_chunks == 0) {
			free_zbud_page_locked(pool, zhdr);
			return 0;
		}
		file_zbud_page_locked(pool, zhdr);
		list_add(&zhdr->lru, &pool->lru);
	}
	return -EAGAIN;
}
EXPORT_SYMBOL(zbud_reclaim_page);

extern "C" void *zbud_map(struct zbud_pool *, unsigned long handle)
{
	return reinterpret_cast<void *>(handle);
}
EXPORT_SYMBOL(zbud_map);

extern "C" void zbud_unmap(struct zbud_pool *, unsigned long) {}
EXPORT_SYMBOL(zbud_unmap);

extern "C" u64 zbud_get_pool_size(struct zbud_pool *pool)
{
	return pool->pages_nr;
}
EXPORT_SYMBOL(zbud_get_pool_size);

namespace {

int __init init_zbud()
{
	pr_info("zbud: loaded\n");
	return 0;
}

} // namespace

module_init(init_zbud);
