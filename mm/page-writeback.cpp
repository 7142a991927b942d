// Dirty pages and the writeback of a mapping.
//
// Present form: pages are marked dirty with their tags and counters, and a
// mapping's dirty pages are written through its writepage by tag; writers
// are not throttled yet (no dirty limits), and writeout completions are not
// yet weighed per device.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memcontrol.h>
#include <varno/pagemap.h>
#include <varno/rmap.h>
#include <varno/pagevec.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>

extern "C" {

// Flusher period and the age at which dirty data is old (centiseconds),
// and laptop mode (off).
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
int laptop_mode;

void __init page_writeback_init(void)
{
}

// Dirty limits per zone come with the throttle; until then no zone is
// over its limit.
bool zone_dirty_ok(struct zone *)
{
	return true;
}

// Dirty throttling: not yet (no dirty limits).
void balance_dirty_pages_ratelimited(struct address_space *)
{
}
EXPORT_SYMBOL(balance_dirty_pages_ratelimited);

void account_page_dirtied(struct page *page, struct address_space *mapping)
{
	if (mapping_cap_account_dirty(mapping)) {
		__inc_zone_page_state(page, NR_FILE_DIRTY);
		__inc_zone_page_state(page, NR_DIRTIED);
		atomic_long_inc(&mapping->backing_dev_info->bdi_stat[BDI_RECLAIMABLE]);
		atomic_long_inc(&mapping->backing_dev_info->bdi_stat[BDI_DIRTIED]);
		current->ioac.write_bytes += PAGE_SIZE;
	}
}
EXPORT_SYMBOL(account_page_dirtied);

int __set_page_dirty_no_writeback(struct page *page)
{
	if (!PageDirty(page))
		return !test_and_set_bit(PG_dirty, &page->flags);
	return 0;
}
EXPORT_SYMBOL(__set_page_dirty_no_writeback);

int __set_page_dirty_nobuffers(struct page *page)
{
	if (test_and_set_bit(PG_dirty, &page->flags))
		return 0;
	struct address_space *mapping = page_mapping(page);
	if (!mapping)
		return 1;
	{
		SpinLockIrqSaveGuard guard(mapping->tree_lock);
		struct address_space *mapping2 = page_mapping(page);
		if (mapping2) {
			BUG_ON(mapping2 != mapping);
			WARN_ON_ONCE(!PagePrivate(page) && !PageUptodate(page));
			account_page_dirtied(page, mapping);
			radix_tree_tag_set(&mapping->page_tree, page_index(page), PAGECACHE_TAG_DIRTY);
		}
	}
	if (mapping->host)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	return 1;
}
EXPORT_SYMBOL(__set_page_dirty_nobuffers);

int set_page_dirty(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	if (likely(mapping)) {
		int (*spd)(struct page *) = mapping->a_ops ? mapping->a_ops->set_page_dirty : nullptr;
		ClearPageReclaim(page);
		if (!spd)
			spd = __set_page_dirty_buffers;
		return spd(page);
	}
	if (!PageDirty(page)) {
		if (!test_and_set_bit(PG_dirty, &page->flags))
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL(set_page_dirty);

int set_page_dirty_lock(struct page *page)
{
	lock_page(page);
	const int ret = set_page_dirty(page);
	unlock_page(page);
	return ret;
}
EXPORT_SYMBOL(set_page_dirty_lock);

int clear_page_dirty_for_io(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	BUG_ON(!PageLocked(page));
	if (mapping && mapping_cap_account_dirty(mapping)) {
		// Write-protect every shared mapping first, so that a store after
		// the write dirties the page again; a dirty entry found moves its
		// dirty bit to the page.
		if (page_mkclean(page))
			set_page_dirty(page);
		if (TestClearPageDirty(page)) {
			dec_zone_page_state(page, NR_FILE_DIRTY);
			atomic_long_dec(&mapping->backing_dev_info->bdi_stat[BDI_RECLAIMABLE]);
			return 1;
		}
		return 0;
	}
	return TestClearPageDirty(page);
}
EXPORT_SYMBOL(clear_page_dirty_for_io);

int test_clear_page_writeback(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	// The group's writeback count changes with the flag.
	MemcgPageStatUpdate stat(page);
	int ret;
	if (mapping) {
		SpinLockIrqSaveGuard guard(mapping->tree_lock);
		ret = test_and_clear_bit(PG_writeback, &page->flags);
		if (ret) {
			radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_WRITEBACK);
			if (mapping->backing_dev_info && bdi_cap_account_writeback(mapping->backing_dev_info)) {
				atomic_long_dec(&mapping->backing_dev_info->bdi_stat[BDI_WRITEBACK]);
				atomic_long_inc(&mapping->backing_dev_info->bdi_stat[BDI_WRITTEN]);
			}
		}
	} else {
		ret = test_and_clear_bit(PG_writeback, &page->flags);
	}
	if (ret) {
		mem_cgroup_update_page_stat(page, MEM_CGROUP_STAT_WRITEBACK, -1);
		dec_zone_page_state(page, NR_WRITEBACK);
		inc_zone_page_state(page, NR_WRITTEN);
	}
	return ret;
}

int __test_set_page_writeback(struct page *page, bool keep_write)
{
	struct address_space *mapping = page_mapping(page);
	MemcgPageStatUpdate stat(page);
	int ret;
	if (mapping) {
		SpinLockIrqSaveGuard guard(mapping->tree_lock);
		ret = test_and_set_bit(PG_writeback, &page->flags);
		if (!ret) {
			radix_tree_tag_set(&mapping->page_tree, page_index(page), PAGECACHE_TAG_WRITEBACK);
			if (mapping->backing_dev_info && bdi_cap_account_writeback(mapping->backing_dev_info))
				atomic_long_inc(&mapping->backing_dev_info->bdi_stat[BDI_WRITEBACK]);
		}
		if (!PageDirty(page))
			radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_DIRTY);
		if (!keep_write)
			radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_TOWRITE);
	} else {
		ret = test_and_set_bit(PG_writeback, &page->flags);
	}
	if (!ret) {
		mem_cgroup_update_page_stat(page, MEM_CGROUP_STAT_WRITEBACK, 1);
		inc_zone_page_state(page, NR_WRITEBACK);
	}
	return ret;
}
EXPORT_SYMBOL(__test_set_page_writeback);

int mapping_tagged(struct address_space *mapping, int tag)
{
	return radix_tree_tagged(&mapping->page_tree, static_cast<unsigned>(tag));
}
EXPORT_SYMBOL(mapping_tagged);

void wait_for_stable_page(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	if (mapping && mapping->backing_dev_info && bdi_cap_stable_pages_required(mapping->backing_dev_info))
		wait_on_page_writeback(page);
}
EXPORT_SYMBOL_GPL(wait_for_stable_page);

void cancel_dirty_page(struct page *page, unsigned int account_size)
{
	if (TestClearPageDirty(page)) {
		struct address_space *mapping = page->mapping;
		if (mapping && mapping_cap_account_dirty(mapping)) {
			dec_zone_page_state(page, NR_FILE_DIRTY);
			atomic_long_dec(&mapping->backing_dev_info->bdi_stat[BDI_RECLAIMABLE]);
			if (account_size)
				current->ioac.cancelled_write_bytes += account_size;
		}
	}
}
EXPORT_SYMBOL(cancel_dirty_page);

// Writes a mapping's dirty pages in the range through writepage(page,
// wbc, data), a page-vector batch at a time; WB_SYNC_ALL waits for pages
// already under writeback and writes every page dirty at the start.
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
		      int (*writepage)(struct page *, struct writeback_control *, void *), void *data)
{
	int ret = 0;
	bool done = false;
	struct pagevec pvec;
	pgoff_t index, end;
	bool cycled;
	bool range_whole = false;
	pgoff_t done_index;
	const int tag = (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) ? PAGECACHE_TAG_TOWRITE
										 : PAGECACHE_TAG_DIRTY;

	pagevec_init(&pvec, 0);
	if (wbc->range_cyclic) {
		index = mapping->writeback_index;
		cycled = index == 0;
		end = ~0UL;
	} else {
		index = static_cast<pgoff_t>(wbc->range_start) >> PAGE_SHIFT;
		end = static_cast<pgoff_t>(wbc->range_end) >> PAGE_SHIFT;
		if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX)
			range_whole = true;
		cycled = true;
	}
retry:
	if (tag == PAGECACHE_TAG_TOWRITE) {
		// Tag what is dirty now, so that pages dirtied meanwhile do not
		// make the pass endless.
		pgoff_t start = index;
		SpinLockIrqSaveGuard guard(mapping->tree_lock);
		radix_tree_range_tag_if_tagged(&mapping->page_tree, &start, end, ~0UL, PAGECACHE_TAG_DIRTY,
					       PAGECACHE_TAG_TOWRITE);
	}
	done_index = index;
	while (!done && index <= end) {
		const unsigned nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, tag,
							     static_cast<unsigned>(min(end - index, static_cast<pgoff_t>(PAGEVEC_SIZE - 1)) + 1));
		if (nr_pages == 0)
			break;
		for (unsigned i = 0; i < nr_pages; i++) {
			struct page *page = pvec.pages[i];
			if (page->index > end) {
				done = true;
				break;
			}
			done_index = page->index;
			lock_page(page);
			if (unlikely(page->mapping != mapping)) {
			continue_unlock:
				unlock_page(page);
				continue;
			}
			if (!PageDirty(page))
				goto continue_unlock;
			if (PageWriteback(page)) {
				if (wbc->sync_mode != WB_SYNC_NONE)
					wait_on_page_writeback(page);
				else
					goto continue_unlock;
			}
			BUG_ON(PageWriteback(page));
			if (!clear_page_dirty_for_io(page))
				goto continue_unlock;
			int err = writepage(page, wbc, data);
			if (unlikely(err)) {
				if (err == AOP_WRITEPAGE_ACTIVATE) {
					unlock_page(page);
					err = 0;
				} else {
					done_index = page->index + 1;
					ret = err;
					done = true;
					break;
				}
			}
			if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
				done = true;
				break;
			}
		}
		pagevec_release(&pvec);
		cond_resched();
	}
	if (!cycled && !done) {
		cycled = true;
		index = 0;
		end = mapping->writeback_index - 1;
		goto retry;
	}
	if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
		mapping->writeback_index = done_index;
	return ret;
}
EXPORT_SYMBOL(write_cache_pages);

namespace {
int __writepage(struct page *page, struct writeback_control *wbc, void *data)
{
	auto *mapping = static_cast<struct address_space *>(data);
	const int ret = mapping->a_ops->writepage(page, wbc);
	mapping_set_error(mapping, ret);
	return ret;
}
} // namespace

int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (!mapping->a_ops || !mapping->a_ops->writepage)
		return 0;
	return write_cache_pages(mapping, wbc, __writepage, mapping);
}
EXPORT_SYMBOL(generic_writepages);

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (wbc->nr_to_write <= 0)
		return 0;
	if (mapping->a_ops && mapping->a_ops->writepages)
		return mapping->a_ops->writepages(mapping, wbc);
	return generic_writepages(mapping, wbc);
}

int write_one_page(struct page *page, int wait)
{
	struct address_space *mapping = page->mapping;
	int ret = 0;
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;

	BUG_ON(!PageLocked(page));
	if (wait)
		wait_on_page_writeback(page);
	if (clear_page_dirty_for_io(page)) {
		page_cache_get(page);
		ret = mapping->a_ops->writepage(page, &wbc);
		if (ret == 0 && wait) {
			wait_on_page_writeback(page);
			if (PageError(page))
				ret = -EIO;
		}
		page_cache_release(page);
	} else {
		unlock_page(page);
	}
	return ret;
}
EXPORT_SYMBOL(write_one_page);

} // extern "C"
