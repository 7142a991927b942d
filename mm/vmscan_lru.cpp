// Reclaim's handling of pages: the evictability test, taking pages off
// their LRU lists and putting them back, the per-page decision of the
// inactive-list scan (free, write, keep, activate or cull), detaching a
// clean page from its cache, and the scans of the inactive and active
// lists.
//
// Lock order: the page lock (only ever tried here) -> a mapping's
// tree_lock -> the zone's lru_lock. The lru_lock is never held across the
// per-page work: pages are isolated in batches of 32 under it, worked on
// with only their page lock, and put back under it again.
#include <varno/backing-dev.h>
#include <varno/bug.h>
#include <varno/buffer_head.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/lockdep.h>
#include <varno/memcontrol.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/swapops.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>

#include "mm_inline.h"
#include "vmscan_internal.h"
#include <trace/events/vmscan.h>

namespace {

// The answers of the references check.
enum class page_references { PAGEREF_RECLAIM, PAGEREF_RECLAIM_CLEAN, PAGEREF_KEEP, PAGEREF_ACTIVATE };

// The answers of writing one page out.
enum class pageout_t { PAGE_KEEP, PAGE_ACTIVATE, PAGE_SUCCESS, PAGE_CLEAN };


constexpr enum zone_stat_item lru_counter(int lru)
{
	return static_cast<enum zone_stat_item>(static_cast<int>(NR_LRU_BASE) + lru);
}
constexpr enum zone_stat_item isolated_counter(int file)
{
	return static_cast<enum zone_stat_item>(static_cast<int>(NR_ISOLATED_ANON) + file);
}
constexpr bool is_file_lru(enum lru_list lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
constexpr bool is_active_lru(enum lru_list lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }

bool page_has_private(const struct page *page) { return PagePrivate(page) || PagePrivate2(page); }

bool get_page_unless_zero(struct page *page) { return atomic_inc_not_zero(&page->_count); }
bool put_page_testzero(struct page *page) { return atomic_dec_and_test(&page->_count); }

// Takes up to nr_to_scan pages from the tail (the oldest end) of one list
// into dst. Zone lru_lock held; the caller moves the zone counters.
unsigned long isolate_lru_pages_locked(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
				       unsigned long *nr_scanned, unsigned int mode, enum lru_list lru)
{
	lockdep_assert_held(&lruvec->zone->lru_lock);
	struct list_head *src = &lruvec->lists[lru];
	unsigned long nr_taken = 0;
	unsigned long scan;
	for (scan = 0; scan < nr_to_scan && !list_empty(src); scan++) {
		struct page *page = list_entry(src->prev, struct page, lru);
		BUG_ON(!PageLRU(page));
		switch (__isolate_lru_page(page, mode)) {
		case 0:
			list_move(&page->lru, dst);
			nr_taken += static_cast<unsigned long>(hpage_nr_pages(page));
			break;
		case -EBUSY:
			// Not now: out of this pass's way, at the head.
			list_move(&page->lru, src);
			break;
		default:
			BUG();
		}
	}
	mem_cgroup_update_lru_size(lruvec, lru, -static_cast<int>(nr_taken));
	*nr_scanned = scan;
	return nr_taken;
}

// Direct reclaimers wait while too many pages are held isolated: they
// would otherwise all take the same pages and find nothing.
bool too_many_isolated(struct zone *zone, int file, struct scan_control *sc)
{
	if (current_is_kswapd() || !global_reclaim(sc))
		return false;
	unsigned long inactive, isolated;
	if (file) {
		inactive = zone_page_state(zone, NR_INACTIVE_FILE);
		isolated = zone_page_state(zone, NR_ISOLATED_FILE);
	} else {
		inactive = zone_page_state(zone, NR_INACTIVE_ANON);
		isolated = zone_page_state(zone, NR_ISOLATED_ANON);
	}
	// Callers that may enter file systems and start I/O stand back sooner,
	// leaving room to those that cannot.
	if ((sc->gfp_mask & (GFP_IO | GFP_FS)) == (GFP_IO | GFP_FS))
		inactive >>= 3;
	return isolated > inactive;
}

unsigned int isolate_mode_for(const struct scan_control *sc)
{
	unsigned int mode = 0;
	if (!sc->may_unmap)
		mode |= ISOLATE_UNMAPPED;
	if (!sc->may_writepage)
		mode |= ISOLATE_CLEAN;
	return mode;
}

// Puts the pages the inactive scan kept back on their lists; pages whose
// last reference this drops are left on page_list for the caller to free.
// Zone lru_lock held, interrupts off; it is let go around put-backs.
void putback_inactive_pages(struct lruvec *lruvec, struct list_head *page_list, SpinLockIrqGuard &guard)
{
	struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
	struct zone *zone = lruvec->zone;
	LIST_HEAD(pages_to_free);
	while (!list_empty(page_list)) {
		struct page *page = list_entry(page_list->prev, struct page, lru);
		BUG_ON(PageLRU(page));
		list_del(&page->lru);
		if (!page_evictable(page)) {
			guard.call_unlocked([page] { putback_lru_page(page); });
			continue;
		}
		struct lruvec *page_lruvec = mem_cgroup_page_lruvec(page, zone);
		SetPageLRU(page);
		const enum lru_list lru = page_lru(page);
		add_page_to_lru_list(page, page_lruvec, lru);
		if (is_active_lru(lru))
			reclaim_stat->recent_rotated[is_file_lru(lru)] += static_cast<unsigned long>(hpage_nr_pages(page));
		if (put_page_testzero(page)) {
			__ClearPageLRU(page);
			__ClearPageActive(page);
			del_page_from_lru_list(page, page_lruvec, lru);
			list_add(&page->lru, &pages_to_free);
		}
	}
	list_splice(&pages_to_free, page_list);
}

// Moves pages the active scan looked at to the head of lru, dropping the
// isolation references; the pages this frees go to pages_to_free.
void move_active_pages_to_lru(struct lruvec *lruvec, struct list_head *list, struct list_head *pages_to_free,
			      enum lru_list lru)
{
	struct zone *zone = lruvec->zone;
	lockdep_assert_held(&zone->lru_lock);
	unsigned long pgmoved = 0;
	while (!list_empty(list)) {
		struct page *page = list_entry(list->prev, struct page, lru);
		struct lruvec *page_lruvec = mem_cgroup_page_lruvec(page, zone);
		BUG_ON(PageLRU(page));
		SetPageLRU(page);
		const int nr_pages = hpage_nr_pages(page);
		mem_cgroup_update_lru_size(page_lruvec, lru, nr_pages);
		list_move(&page->lru, &page_lruvec->lists[lru]);
		pgmoved += static_cast<unsigned long>(nr_pages);
		if (put_page_testzero(page)) {
			__ClearPageLRU(page);
			__ClearPageActive(page);
			mem_cgroup_update_lru_size(page_lruvec, lru, -nr_pages);
			list_del(&page->lru);
			__mod_zone_page_state(zone, lru_counter(lru), -nr_pages);
			list_add(&page->lru, pages_to_free);
		}
	}
	__mod_zone_page_state(zone, lru_counter(lru), static_cast<long>(pgmoved));
	if (!is_active_lru(lru))
		__count_vm_events(PGDEACTIVATE, static_cast<long>(pgmoved));
}

page_references page_check_references(struct page *page, struct scan_control *sc)
{
	unsigned long vm_flags;
	const int referenced_ptes = page_referenced(page, 1, sc->target_mem_cgroup, &vm_flags);
	const bool referenced_page = test_and_clear_bit(PG_referenced, &page->flags);

	// A locked mapping: the unmap finds it and the page is culled.
	if (vm_flags & VMA_LOCKED)
		return page_references::PAGEREF_RECLAIM;
	if (referenced_ptes) {
		if (PageSwapBacked(page))
			return page_references::PAGEREF_ACTIVATE;
		// A mapped file page used once is kept on the inactive list;
		// used again (or by several, or as code) it is activated.
		SetPageReferenced(page);
		if (referenced_page || referenced_ptes > 1)
			return page_references::PAGEREF_ACTIVATE;
		if (vm_flags & VMA_EXEC)
			return page_references::PAGEREF_ACTIVATE;
		return page_references::PAGEREF_KEEP;
	}
	// Used through read or write once since it was last looked at: a
	// clean one may go, a dirty one is not worth writing yet.
	if (referenced_page && !PageSwapBacked(page))
		return page_references::PAGEREF_RECLAIM_CLEAN;
	return page_references::PAGEREF_RECLAIM;
}

// What the page's state says for throttling: dirty, under writeback.
void page_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback)
{
	if (!page_is_file_cache(page)) {
		*dirty = false;
		*writeback = false;
		return;
	}
	*dirty = PageDirty(page);
	*writeback = PageWriteback(page);
	if (!page_has_private(page))
		return;
	struct address_space *mapping = page_mapping(page);
	if (mapping && mapping->a_ops->is_dirty_writeback)
		mapping->a_ops->is_dirty_writeback(page, dirty, writeback);
}

// Freeable by the cache: the isolation's and the cache's references,
// plus one for private data.
bool is_page_cache_freeable(struct page *page)
{
	return page_count(page) - (page_has_private(page) ? 1 : 0) == 2;
}

bool may_write_to_queue(struct backing_dev_info *bdi)
{
	if (current->flags & PF_SWAPWRITE)
		return true;
	return !bdi_write_congested(bdi);
}

void handle_write_error(struct address_space *mapping, struct page *page, int error)
{
	lock_page(page);
	if (page_mapping(page) == mapping)
		mapping_set_error(mapping, error);
	unlock_page(page);
}

pageout_t pageout(struct page *page, struct address_space *mapping, struct scan_control *)
{
	if (!is_page_cache_freeable(page))
		return pageout_t::PAGE_KEEP;
	if (!mapping) {
		// Buffers left behind by a truncation: free them.
		if (page_has_private(page) && try_to_free_buffers(page)) {
			ClearPageDirty(page);
			pr_info("vmscan: %s: orphaned page\n", "pageout");
			return pageout_t::PAGE_CLEAN;
		}
		return pageout_t::PAGE_KEEP;
	}
	if (!mapping->a_ops->writepage)
		return pageout_t::PAGE_ACTIVATE;
	if (!may_write_to_queue(mapping->backing_dev_info))
		return pageout_t::PAGE_KEEP;
	if (!clear_page_dirty_for_io(page))
		return pageout_t::PAGE_CLEAN;

	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = SWAP_CLUSTER_MAX;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	wbc.for_reclaim = 1;
	SetPageReclaim(page);
	const int res = mapping->a_ops->writepage(page, &wbc);
	if (res < 0)
		handle_write_error(mapping, page, res);
	if (res == AOP_WRITEPAGE_ACTIVATE) {
		ClearPageReclaim(page);
		return pageout_t::PAGE_ACTIVATE;
	}
	// A synchronous write is over: the page needs no rotation.
	if (!PageWriteback(page))
		ClearPageReclaim(page);
	trace_mm_vmscan_writepage(page, trace_reclaim_flags(page_is_file_cache(page)));
	inc_zone_page_state(page, NR_VMSCAN_WRITE);
	return pageout_t::PAGE_SUCCESS;
}

} // namespace

extern "C" {

int page_evictable(struct page *page)
{
	return !mapping_unevictable(page_mapping(page)) && !PageMlocked(page);
}

int __isolate_lru_page(struct page *page, unsigned int mode)
{
	if (!PageLRU(page))
		return -EINVAL;
	if (PageUnevictable(page) && !(mode & ISOLATE_UNEVICTABLE))
		return -EINVAL;
	if (mode & (ISOLATE_CLEAN | ISOLATE_ASYNC_MIGRATE)) {
		if (PageWriteback(page))
			return -EBUSY;
		if (PageDirty(page)) {
			if (mode & ISOLATE_CLEAN)
				return -EBUSY;
			struct address_space *mapping = page_mapping(page);
			if (mapping && !mapping->a_ops->migratepage)
				return -EBUSY;
		}
	}
	if ((mode & ISOLATE_UNMAPPED) && page_mapped(page))
		return -EBUSY;
	// A page on its way to being freed must not be revived.
	if (!get_page_unless_zero(page))
		return -EBUSY;
	ClearPageLRU(page);
	return 0;
}

int isolate_lru_page(struct page *page)
{
	if (!PageLRU(page))
		return -EBUSY;
	struct zone *zone = page_zone(page);
	SpinLockIrqGuard guard(zone->lru_lock);
	if (!PageLRU(page))
		return -EBUSY;
	get_page(page);
	ClearPageLRU(page);
	del_page_from_lru_list(page, mem_cgroup_page_lruvec(page, zone), page_lru(page));
	return 0;
}

// The page is off every list (isolated) and held by the isolation's
// reference. An evictable page waits in the addition batch like any new
// page; a locked one goes to the unevictable list. A munlock may clear the
// lock flag while the page goes there: the barrier and the second test
// catch that, so no evictable page is stranded on the unevictable list.
void putback_lru_page(struct page *page)
{
	const bool was_unevictable = PageUnevictable(page);
	BUG_ON(PageLRU(page));
	bool is_unevictable;
	for (;;) {
		ClearPageUnevictable(page);
		if (page_evictable(page)) {
			is_unevictable = false;
			lru_cache_add(page);
			break;
		}
		is_unevictable = true;
		add_page_to_unevictable_list(page);
		smp_mb();
		if (!page_evictable(page) || isolate_lru_page(page))
			break;
		// Evictable after all and taken off again: drop that extra
		// reference and go round.
		put_page(page);
	}
	if (was_unevictable && !is_unevictable)
		count_vm_event(UNEVICTABLE_PGRESCUED);
	else if (!was_unevictable && is_unevictable)
		count_vm_event(UNEVICTABLE_PGCULLED);
	put_page(page);
}

bool current_may_throttle(void)
{
	// A task that cleans pages for others is held up only while the
	// device it writes to is congested.
	return !(current->flags & PF_LESS_THROTTLE) || !current->backing_dev_info ||
	       bdi_write_congested(current->backing_dev_info);
}

int __remove_mapping(struct address_space *mapping, struct page *page, bool reclaimed)
{
	BUG_ON(!PageLocked(page));
	BUG_ON(mapping != page_mapping(page));
	SpinLockIrqGuard guard(mapping->tree_lock);
	// Freeze the count from the cache's and the isolation's references to
	// 0: a lookup racing for a speculative reference sees 0 and retries.
	if (atomic_cmpxchg(&page->_count, 2, 0) != 2)
		return 0;
	// Dirtied through a mapping meanwhile: it must be written first.
	if (PageDirty(page)) {
		atomic_set(&page->_count, 2);
		return 0;
	}
	if (PageSwapCache(page)) {
		const swp_entry_t swap{page->private_};
		__delete_from_swap_cache(page);
		guard.unlock();
		swapcache_free(swap, page);
		return 1;
	}
	void (*freepage)(struct page *) = mapping->a_ops->freepage;
	void *shadow = nullptr;
	// Remember when the page left, so that a quick return counts as use.
	if (reclaimed && page_is_file_cache(page) && !mapping_exiting(mapping))
		shadow = workingset_eviction(mapping, page);
	__delete_from_page_cache(page, shadow);
	guard.unlock();
	mem_cgroup_uncharge_cache_page(page);
	if (freepage)
		freepage(page);
	return 1;
}

int remove_mapping(struct address_space *mapping, struct page *page)
{
	if (__remove_mapping(mapping, page, false)) {
		// The caller keeps the one reference it had.
		atomic_set(&page->_count, 1);
		return 1;
	}
	return 0;
}

} // extern "C"

namespace {

// What shrink_page_list counts on its way through the list.
struct shrink_counts {
	unsigned long nr_unqueued_dirty = 0, nr_dirty = 0, nr_congested = 0;
	unsigned long nr_reclaimed = 0, nr_writeback = 0, nr_immediate = 0;
	int pgactivate = 0;
};

// What becomes of a page taken off the list: each page ends in exactly
// one of these. `next` goes on to the next step of the decision;
// `forgotten` is a page whose last reference went elsewhere, on no list.
enum class outcome { next, free, keep, keep_locked, activate, cull, forgotten };

// Counts a dirty or written page, and whether its disk is congested; a
// page under writeback is passed over, or waited for where reclaim of a
// group may wait.
outcome shrink_check_writeback(struct page *page, struct zone *zone, struct scan_control *sc,
			       shrink_counts &counts)
{
	bool dirty, writeback;
	page_check_dirty_writeback(page, &dirty, &writeback);
	if (dirty || writeback)
		counts.nr_dirty++;
	if (dirty && !writeback)
		counts.nr_unqueued_dirty++;
	struct address_space *mapping = page_mapping(page);
	if ((mapping && bdi_write_congested(mapping->backing_dev_info)) || (writeback && PageReclaim(page)))
		counts.nr_congested++;

	if (PageWriteback(page)) {
		if (current_is_kswapd() && PageReclaim(page) && test_bit(ZONE_WRITEBACK, &zone->flags)) {
			// Met again at the tail while still written:
			// the zone's writeback is the bottleneck.
			counts.nr_immediate++;
			return outcome::keep_locked;
		}
		if (global_reclaim(sc) || !PageReclaim(page) || !(sc->gfp_mask & GFP_IO)) {
			// Never wait for writeback here: mark it for
			// immediate reclaim once written and move on.
			SetPageReclaim(page);
			counts.nr_writeback++;
			return outcome::keep_locked;
		}
		wait_on_page_bit(page, PG_writeback);
	}
	return outcome::next;
}

// Gives an anonymous page a swap slot and takes the page out of every
// mapping; `mapping` and `may_enter_fs` follow the page into the swap
// cache.
outcome shrink_unmap(struct page *page, struct list_head *page_list, struct scan_control *sc,
		     unsigned int ttu_flags, struct address_space *&mapping, bool &may_enter_fs)
{
	// An anonymous page needs a swap slot before it can go.
	if (PageAnon(page) && !PageSwapCache(page)) {
		if (!(sc->gfp_mask & GFP_IO))
			return outcome::keep_locked;
		if (!add_to_swap(page, page_list))
			return outcome::activate;
		may_enter_fs = true;
		mapping = page_mapping(page);
	}

	if (page_mapped(page) && mapping) {
		switch (try_to_unmap(page, static_cast<enum ttu_flags>(ttu_flags))) {
		case RMAP_FAIL:
			return outcome::activate;
		case RMAP_AGAIN:
			return outcome::keep_locked;
		case RMAP_MLOCK:
			return outcome::cull;
		default:
			break;
		}
	}
	return outcome::next;
}

// Writes a dirty page out where this reclaim may; on a synchronous write
// the page is locked again and `mapping` read again.
outcome shrink_write_dirty(struct page *page, struct zone *zone, struct scan_control *sc,
			   page_references references, bool may_enter_fs, struct address_space *&mapping)
{
	if (!PageDirty(page))
		return outcome::next;
	// Only kswapd writes file pages, and only once dirty
	// pages reach the tail of the list; otherwise the
	// flushers are faster and write in file order.
	if (page_is_file_cache(page) && (!current_is_kswapd() || !test_bit(ZONE_TAIL_LRU_DIRTY, &zone->flags))) {
		inc_zone_page_state(page, NR_VMSCAN_IMMEDIATE);
		SetPageReclaim(page);
		return outcome::keep_locked;
	}
	if (references == page_references::PAGEREF_RECLAIM_CLEAN || !may_enter_fs || !sc->may_writepage)
		return outcome::keep_locked;
	switch (pageout(page, mapping, sc)) {
	case pageout_t::PAGE_KEEP:
		return outcome::keep_locked;
	case pageout_t::PAGE_ACTIVATE:
		return outcome::activate;
	case pageout_t::PAGE_SUCCESS:
		// The write unlocked the page.
		if (PageWriteback(page) || PageDirty(page))
			return outcome::keep;
		// A synchronous write: look again under the lock.
		if (!trylock_page(page))
			return outcome::keep;
		if (PageDirty(page) || PageWriteback(page))
			return outcome::keep_locked;
		mapping = page_mapping(page);
		break;
	case pageout_t::PAGE_CLEAN:
		break;
	}
	return outcome::next;
}

// Drops the buffers of a page; a page that then has no mapping and no
// other reference is freed here.
outcome shrink_release_private(struct page *page, struct scan_control *sc, struct address_space *mapping,
			       shrink_counts &counts)
{
	if (!page_has_private(page))
		return outcome::next;
	if (!try_to_release_page(page, sc->gfp_mask))
		return outcome::activate;
	if (!mapping && page_count(page) == 1) {
		unlock_page(page);
		if (put_page_testzero(page))
			return outcome::free;
		// A speculative reference frees it later; it
		// counts as reclaimed all the same.
		counts.nr_reclaimed++;
		return outcome::forgotten;
	}
	return outcome::next;
}

// Where one page goes: tried step by step from the lock to the removal
// from its mapping.
outcome shrink_decide(struct page *page, struct list_head *page_list, struct zone *zone, struct scan_control *sc,
		      unsigned int ttu_flags, bool force_reclaim, shrink_counts &counts)
{
	if (!trylock_page(page))
		return outcome::keep;
	BUG_ON(PageActive(page));
	BUG_ON(page_zone(page) != zone);
	sc->nr_scanned++;
	if (!page_evictable(page))
		return outcome::cull;
	if (!sc->may_unmap && page_mapped(page))
		return outcome::keep_locked;
	if (page_mapped(page) || PageSwapCache(page))
		sc->nr_scanned++;
	bool may_enter_fs = (sc->gfp_mask & GFP_FS) || (PageSwapCache(page) && (sc->gfp_mask & GFP_IO));

	if (outcome o = shrink_check_writeback(page, zone, sc, counts); o != outcome::next)
		return o;

	page_references references = page_references::PAGEREF_RECLAIM_CLEAN;
	if (!force_reclaim)
		references = page_check_references(page, sc);
	if (references == page_references::PAGEREF_ACTIVATE)
		return outcome::activate;
	if (references == page_references::PAGEREF_KEEP)
		return outcome::keep_locked;

	struct address_space *mapping = page_mapping(page);
	if (outcome o = shrink_unmap(page, page_list, sc, ttu_flags, mapping, may_enter_fs); o != outcome::next)
		return o;
	if (outcome o = shrink_write_dirty(page, zone, sc, references, may_enter_fs, mapping); o != outcome::next)
		return o;
	if (outcome o = shrink_release_private(page, sc, mapping, counts); o != outcome::next)
		return o;
	if (!mapping || !__remove_mapping(mapping, page, true))
		return outcome::keep_locked;
	return outcome::free;
}

} // namespace

extern "C" {

unsigned long shrink_page_list(struct list_head *page_list, struct zone *zone, struct scan_control *sc,
			       unsigned int ttu_flags, unsigned long *ret_nr_dirty,
			       unsigned long *ret_nr_unqueued_dirty, unsigned long *ret_nr_congested,
			       unsigned long *ret_nr_writeback, unsigned long *ret_nr_immediate, bool force_reclaim)
{
	LIST_HEAD(ret_pages);
	LIST_HEAD(free_pages);
	shrink_counts counts;

	cond_resched();
	mem_cgroup_uncharge_start();
	while (!list_empty(page_list)) {
		cond_resched();
		struct page *page = list_entry(page_list->prev, struct page, lru);
		list_del(&page->lru);

		switch (shrink_decide(page, page_list, zone, sc, ttu_flags, force_reclaim, counts)) {
		case outcome::forgotten:
			continue;
		case outcome::free:
			// Nobody else can see the page any more.
			__ClearPageLocked(page);
			counts.nr_reclaimed++;
			list_add(&page->lru, &free_pages);
			continue;
		case outcome::cull:
			if (PageSwapCache(page))
				try_to_free_swap(page);
			unlock_page(page);
			putback_lru_page(page);
			continue;
		case outcome::activate:
			// Keeping the page in use: its slot is wanted back when
			// swap runs short.
			if (PageSwapCache(page) && vm_swap_full())
				try_to_free_swap(page);
			BUG_ON(PageActive(page));
			SetPageActive(page);
			counts.pgactivate++;
			unlock_page(page);
			break;
		case outcome::next:
		case outcome::keep_locked:
			unlock_page(page);
			break;
		case outcome::keep:
			break;
		}
		list_add(&page->lru, &ret_pages);
	}

	free_hot_cold_page_list(&free_pages, true);
	list_splice(&ret_pages, page_list);
	count_vm_events(PGACTIVATE, counts.pgactivate);
	mem_cgroup_uncharge_end();
	*ret_nr_dirty += counts.nr_dirty;
	*ret_nr_congested += counts.nr_congested;
	*ret_nr_unqueued_dirty += counts.nr_unqueued_dirty;
	*ret_nr_writeback += counts.nr_writeback;
	*ret_nr_immediate += counts.nr_immediate;
	return counts.nr_reclaimed;
}

unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *page_list)
{
	struct scan_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	sc.priority = DEF_PRIORITY;
	sc.may_unmap = 1;
	LIST_HEAD(clean_pages);
	struct page *page, *next;
	list_for_each_entry_safe(page, next, page_list, lru) {
		if (page_is_file_cache(page) && !PageDirty(page)) {
			ClearPageActive(page);
			list_move(&page->lru, &clean_pages);
		}
	}
	unsigned long dummy1 = 0, dummy2 = 0, dummy3 = 0, dummy4 = 0, dummy5 = 0;
	const unsigned long ret = shrink_page_list(&clean_pages, zone, &sc, TTU_UNMAP | TTU_IGNORE_ACCESS,
						   &dummy1, &dummy2, &dummy3, &dummy4, &dummy5, true);
	list_splice(&clean_pages, page_list);
	mod_zone_page_state(zone, NR_ISOLATED_FILE, -static_cast<long>(ret));
	return ret;
}

unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
				   enum lru_list lru)
{
	LIST_HEAD(page_list);
	struct zone *zone = lruvec->zone;
	struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
	const int file = is_file_lru(lru);
	unsigned long nr_scanned;
	unsigned long nr_taken;
	unsigned long nr_dirty = 0, nr_congested = 0, nr_unqueued_dirty = 0, nr_writeback = 0, nr_immediate = 0;

	while (too_many_isolated(zone, file, sc)) {
		congestion_wait(BLK_RW_ASYNC, HZ / 10);
		// A task being killed gives up and says it freed a batch.
		if (fatal_signal_pending(current))
			return SWAP_CLUSTER_MAX;
	}

	lru_add_drain();
	const unsigned int isolate_mode = isolate_mode_for(sc);
	{
		SpinLockIrqGuard guard(zone->lru_lock);
		nr_taken = isolate_lru_pages_locked(nr_to_scan, lruvec, &page_list, &nr_scanned, isolate_mode, lru);
		trace_mm_vmscan_lru_isolate(sc->order, nr_to_scan, nr_scanned, nr_taken, isolate_mode, file);
		__mod_zone_page_state(zone, lru_counter(lru), -static_cast<long>(nr_taken));
		__mod_zone_page_state(zone, isolated_counter(file), static_cast<long>(nr_taken));
		if (global_reclaim(sc)) {
			zone->pages_scanned += nr_scanned;
			__count_zone_vm_events(current_is_kswapd() ? PGSCAN_KSWAPD_DMA : PGSCAN_DIRECT_DMA, zone,
					       static_cast<long>(nr_scanned));
		}
	}
	if (nr_taken == 0)
		return 0;

	const unsigned long nr_reclaimed =
		shrink_page_list(&page_list, zone, sc, TTU_UNMAP, &nr_dirty, &nr_unqueued_dirty, &nr_congested,
				 &nr_writeback, &nr_immediate, false);
	{
		SpinLockIrqGuard guard(zone->lru_lock);
		reclaim_stat->recent_scanned[file] += nr_taken;
		if (global_reclaim(sc))
			__count_zone_vm_events(current_is_kswapd() ? PGSTEAL_KSWAPD_DMA : PGSTEAL_DIRECT_DMA, zone,
					       static_cast<long>(nr_reclaimed));
		putback_inactive_pages(lruvec, &page_list, guard);
		__mod_zone_page_state(zone, isolated_counter(file), -static_cast<long>(nr_taken));
	}
	free_hot_cold_page_list(&page_list, true);

	// Every page taken was being written: the zone's writeback cannot keep
	// up, and kswapd waits for it (see shrink_page_list).
	if (nr_writeback && nr_writeback == nr_taken)
		set_bit(ZONE_WRITEBACK, &zone->flags);
	if (global_reclaim(sc)) {
		if (nr_dirty && nr_dirty == nr_congested)
			set_bit(ZONE_CONGESTED, &zone->flags);
		if (nr_unqueued_dirty == nr_taken)
			set_bit(ZONE_TAIL_LRU_DIRTY, &zone->flags);
		if (nr_immediate && current_may_throttle())
			congestion_wait(BLK_RW_ASYNC, HZ / 10);
	}
	if (!sc->hibernation_mode && !current_is_kswapd() && current_may_throttle())
		wait_iff_congested(zone, BLK_RW_ASYNC, HZ / 10);
	trace_mm_vmscan_lru_shrink_inactive(zone->node, static_cast<int>(zone_idx(zone)), nr_scanned, nr_reclaimed,
					    sc->priority, trace_reclaim_flags(file));
	return nr_reclaimed;
}

void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
			enum lru_list lru)
{
	LIST_HEAD(l_hold);
	LIST_HEAD(l_active);
	LIST_HEAD(l_inactive);
	struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
	struct zone *zone = lruvec->zone;
	const int file = is_file_lru(lru);
	unsigned long nr_scanned;
	unsigned long nr_taken;
	unsigned long nr_rotated = 0;

	lru_add_drain();
	const unsigned int isolate_mode = isolate_mode_for(sc);
	{
		SpinLockIrqGuard guard(zone->lru_lock);
		nr_taken = isolate_lru_pages_locked(nr_to_scan, lruvec, &l_hold, &nr_scanned, isolate_mode, lru);
		trace_mm_vmscan_lru_isolate(sc->order, nr_to_scan, nr_scanned, nr_taken, isolate_mode, file);
		if (global_reclaim(sc))
			zone->pages_scanned += nr_scanned;
		reclaim_stat->recent_scanned[file] += nr_taken;
		__count_zone_vm_events(PGREFILL_DMA, zone, static_cast<long>(nr_scanned));
		__mod_zone_page_state(zone, lru_counter(lru), -static_cast<long>(nr_taken));
		__mod_zone_page_state(zone, isolated_counter(file), static_cast<long>(nr_taken));
	}

	while (!list_empty(&l_hold)) {
		cond_resched();
		struct page *page = list_entry(l_hold.prev, struct page, lru);
		list_del(&page->lru);
		if (!page_evictable(page)) {
			putback_lru_page(page);
			continue;
		}
		if (buffer_heads_over_limit && page_has_private(page) && trylock_page(page)) {
			if (page_has_private(page))
				try_to_release_page(page, 0);
			unlock_page(page);
		}
		unsigned long vm_flags;
		if (page_referenced(page, 0, sc->target_mem_cgroup, &vm_flags)) {
			nr_rotated += static_cast<unsigned long>(hpage_nr_pages(page));
			// Mapped code gets one more trip round the active list:
			// evicting it costs more than evicting data.
			if ((vm_flags & VMA_EXEC) && page_is_file_cache(page)) {
				list_add(&page->lru, &l_active);
				continue;
			}
		}
		ClearPageActive(page);
		list_add(&page->lru, &l_inactive);
	}

	{
		SpinLockIrqGuard guard(zone->lru_lock);
		// Pages deactivated though referenced count as rotated too: they
		// were in use, so the kind's recent use stays high.
		reclaim_stat->recent_rotated[file] += nr_rotated;
		move_active_pages_to_lru(lruvec, &l_active, &l_hold, lru);
		move_active_pages_to_lru(lruvec, &l_inactive, &l_hold, static_cast<enum lru_list>(lru - 1));
		__mod_zone_page_state(zone, isolated_counter(file), -static_cast<long>(nr_taken));
	}
	free_hot_cold_page_list(&l_hold, true);
}

} // extern "C"

