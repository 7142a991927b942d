// Balloon page migration: allocation, the balloon's list, and isolation
// and put-back for compaction; the exchange itself is the driver's
// migratepage operation.
//
// pages_lock guards a balloon's list and isolated_pages (interrupts
// saved). The page lock keeps isolation, put-back, dequeue and migration
// of one page apart; isolation succeeds only when its reference makes the
// count exactly 2, so a page already isolated, or one being released
// (dequeue holds an extra reference), is not isolated again.
#include <varno/atomic.h>
#include <varno/balloon_compaction.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/slab.h>
#include <varno/migrate.h>
#include <varno/spinlock.h>
#include <varno/string.h>

static_assert((gfp_t{GFP_HIGHUSER_MOVABLE} | gfp_t{GFP_NOMEMALLOC} | gfp_t{GFP_NORETRY}) == 0x310da);

extern "C" struct balloon_dev_info *balloon_devinfo_alloc(void *balloon_dev_descriptor)
{
	auto *b_dev_info = static_cast<struct balloon_dev_info *>(kmalloc(sizeof(struct balloon_dev_info), GFP_KERNEL));
	if (!b_dev_info)
		return static_cast<struct balloon_dev_info *>(ERR_PTR(-ENOMEM));
	b_dev_info->balloon_device = balloon_dev_descriptor;
	b_dev_info->mapping = nullptr;
	b_dev_info->isolated_pages = 0;
	spin_lock_init(&b_dev_info->pages_lock);
	INIT_LIST_HEAD(&b_dev_info->pages);
	return b_dev_info;
}
EXPORT_SYMBOL_GPL(balloon_devinfo_alloc);

extern "C" struct address_space *balloon_mapping_alloc(struct balloon_dev_info *b_dev_info,
						       const struct address_space_operations *a_ops)
{
	auto *mapping = static_cast<struct address_space *>(kmalloc(sizeof(struct address_space), GFP_KERNEL));
	if (!mapping)
		return static_cast<struct address_space *>(ERR_PTR(-ENOMEM));
	memset(mapping, 0, sizeof(*mapping));
	address_space_init_once(mapping);
	mapping->flags |= 1UL << AS_BALLOON_MAP;
	mapping_set_gfp_mask(mapping, GFP_HIGHUSER_MOVABLE);
	mapping->a_ops = a_ops;
	mapping->private_data = b_dev_info;
	b_dev_info->mapping = mapping;
	return mapping;
}
EXPORT_SYMBOL_GPL(balloon_mapping_alloc);

extern "C" struct page *balloon_page_enqueue(struct balloon_dev_info *b_dev_info)
{
	struct page *page = alloc_page(gfp_t{GFP_HIGHUSER_MOVABLE} | gfp_t{GFP_NOMEMALLOC} | gfp_t{GFP_NORETRY});
	if (!page)
		return nullptr;
	// A new page is ours alone: the lock cannot be taken.
	BUG_ON(!trylock_page(page));
	{
		SpinLockIrqSaveGuard guard(b_dev_info->pages_lock);
		balloon_page_insert(page, b_dev_info->mapping, &b_dev_info->pages);
	}
	unlock_page(page);
	return page;
}
EXPORT_SYMBOL_GPL(balloon_page_enqueue);

extern "C" struct page *balloon_page_dequeue(struct balloon_dev_info *b_dev_info)
{
	struct page *page, *tmp;
	list_for_each_entry_safe(page, tmp, &b_dev_info->pages, lru) {
		if (!trylock_page(page))
			continue;
		{
			SpinLockIrqSaveGuard guard(b_dev_info->pages_lock);
			// Held until the driver releases the page, so that a racing
			// isolation cannot succeed.
			get_page(page);
			balloon_page_delete(page);
		}
		unlock_page(page);
		return page;
	}
	// No page could be taken: some must be isolated for migration, or
	// pages were lost.
	SpinLockIrqSaveGuard guard(b_dev_info->pages_lock);
	BUG_ON(list_empty(&b_dev_info->pages) && !b_dev_info->isolated_pages);
	return nullptr;
}
EXPORT_SYMBOL_GPL(balloon_page_dequeue);

extern "C" bool balloon_page_isolate(struct page *page)
{
	if (!atomic_inc_not_zero(&page->_count))
		return false;
	if (!trylock_page(page)) {
		put_page(page);
		return false;
	}
	// Exactly our reference on top of the balloon's.
	if (__is_movable_balloon_page(page) && page_count(page) == 2) {
		struct balloon_dev_info *b_dev_info = balloon_page_device(page);
		{
			SpinLockIrqSaveGuard guard(b_dev_info->pages_lock);
			list_del(&page->lru);
			b_dev_info->isolated_pages++;
		}
		unlock_page(page);
		return true;
	}
	unlock_page(page);
	put_page(page);
	return false;
}

extern "C" void balloon_page_putback(struct page *page)
{
	lock_page(page);
	if (__is_movable_balloon_page(page)) {
		struct balloon_dev_info *b_dev_info = balloon_page_device(page);
		{
			SpinLockIrqSaveGuard guard(b_dev_info->pages_lock);
			list_add(&page->lru, &b_dev_info->pages);
			b_dev_info->isolated_pages--;
		}
		put_page(page);
	} else {
		WARN_ON(1);
		dump_page(page, "not movable balloon page");
	}
	unlock_page(page);
}

extern "C" int balloon_page_migrate(struct page *newpage, struct page *page, int mode)
{
	// The target is fresh: nobody else can hold its lock.
	BUG_ON(!trylock_page(newpage));
	int rc = -EAGAIN;
	if (__is_movable_balloon_page(page)) {
		struct address_space *mapping = page->mapping;
		struct balloon_dev_info *b_dev_info = balloon_page_device(page);
		rc = mapping->a_ops->migratepage(mapping, newpage, page, mode);
		// A page the driver took over is isolated no longer.
		if (rc == MIGRATEPAGE_BALLOON_SUCCESS) {
			SpinLockIrqSaveGuard guard(b_dev_info->pages_lock);
			b_dev_info->isolated_pages--;
		}
	} else {
		WARN_ON(1);
		dump_page(page, "not movable balloon page");
	}
	unlock_page(newpage);
	return rc;
}
