// Page-block isolation: a range of page blocks taken out of circulation.
// An isolated block has the migrate type MIGRATE_ISOLATE: its free blocks
// sit on the isolate lists, pages freed in it go there without passing a
// per-CPU cache and without being counted free, and nothing is allocated
// from it. Memory offlining and the soft offlining of a poisoned page use
// it; the pages still in use are migrated out with alloc_migrate_target.
//
// Type changes and free-list moves happen under the zone's lock (interrupts
// saved); the per-CPU caches, which that lock does not cover, are drained
// after a block is isolated.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/hugetlb.h>
#include <varno/migrate.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/notifier.h>
#include <varno/mmzone.h>
#include <varno/page-isolation.h>
#include <varno/pageblock-flags.h>
#include <varno/spinlock.h>
#include <varno/vmstat.h>

#include "internal.h"
#include "page_isolation_rules.h"

namespace {

using isolation_rules::page_kind;
using isolation_rules::page_view;

// A page descriptor as the isolation walks see it.
page_view isolation_view(struct page *page)
{
	// A huge page is migrated whole: the walks step over its compound
	// block rather than count each of its pages as pinned.
	if (PageHuge(page))
		return {page_kind::huge, compound_order(compound_head(page)), false};
	if (PageBuddy(page))
		return {page_kind::free_block, static_cast<unsigned int>(page_order(page)),
			page->index == MIGRATE_ISOLATE};
	if (page_count(page) == 0)
		return {page_kind::free_page, 0, page->index == MIGRATE_ISOLATE};
	if (PageHWPoison(page))
		return {page_kind::poisoned, 0, false, PageLRU(page) != 0};
	if (PageLRU(page))
		return {page_kind::lru, 0, false};
	return {page_kind::pinned, 0, false};
}

bool pageblock_aligned(unsigned long pfn) { return (pfn & (pageblock_nr_pages - 1)) == 0; }

} // namespace

extern "C" {

bool has_unmovable_pages(struct zone *zone, struct page *page, int count, bool skip_hwpoisoned_pages)
{
	// The Movable zone holds movable pages only, whatever they look like.
	if (zone_idx(zone) == ZONE_MOVABLE)
		return false;
	if (get_pageblock_migratetype(page) == MIGRATE_MOVABLE)
		return false;
	const unsigned long pfn = page_to_pfn(page);
	return isolation_rules::unmovable_pages_exceed(
		[pfn](unsigned long i) {
			if (!pfn_valid(pfn + i))
				return page_view{page_kind::free_page, 0, true};
			return isolation_view(pfn_to_page(pfn + i));
		},
		pageblock_nr_pages, static_cast<unsigned long>(count), skip_hwpoisoned_pages);
}

bool is_pageblock_removable_nolock(struct page *page)
{
	struct zone *zone = page_zone(page);
	const unsigned long pfn = page_to_pfn(page);
	if (!node_online(page_to_nid(page)) || !zone_spans_pfn(zone, pfn))
		return false;
	return !has_unmovable_pages(zone, page, 0, true);
}

int set_migratetype_isolate(struct page *page, bool skip_hwpoisoned_pages)
{
	struct zone *zone = page_zone(page);
	{
		SpinLockIrqSaveGuard guard(zone->lock);
		// Balloon drivers report pages of the block they hold, which may
		// count as movable.
		struct memory_isolate_notify arg = {page_to_pfn(page), pageblock_nr_pages, 0};
		if (notifier_to_errno(memory_isolate_notify(MEM_ISOLATE_COUNT, &arg)))
			return -EBUSY;
		const unsigned long pages_found = arg.pages_found;
		if (has_unmovable_pages(zone, page, static_cast<int>(pages_found), skip_hwpoisoned_pages))
			return -EBUSY;
		split_free_block_around_pageblock(zone, page);
		set_pageblock_migratetype(page, MIGRATE_ISOLATE);
		const int moved = move_freepages_block(zone, page, MIGRATE_ISOLATE);
		__mod_zone_page_state(zone, NR_FREE_PAGES, -moved);
	}
	// Cached pages of the block go back through the isolation-aware free path.
	drain_all_pages();
	return 0;
}

void unset_migratetype_isolate(struct page *page, int migratetype)
{
	struct zone *zone = page_zone(page);
	SpinLockIrqSaveGuard guard(zone->lock);
	if (get_pageblock_migratetype(page) != MIGRATE_ISOLATE)
		return;
	const int moved = move_freepages_block(zone, page, migratetype);
	__mod_zone_page_state(zone, NR_FREE_PAGES, moved);
	set_pageblock_migratetype(page, migratetype);
	merge_free_pageblock(zone, page, migratetype);
}

int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype,
			     bool skip_hwpoisoned_pages)
{
	BUG_ON(!pageblock_aligned(start_pfn) || !pageblock_aligned(end_pfn));
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		if (!pfn_valid(pfn))
			continue;
		if (set_migratetype_isolate(pfn_to_page(pfn), skip_hwpoisoned_pages) == 0)
			continue;
		// Undo the blocks before this one, in order.
		for (unsigned long undo = start_pfn; undo < pfn; undo += pageblock_nr_pages) {
			if (pfn_valid(undo))
				unset_migratetype_isolate(pfn_to_page(undo), migratetype);
		}
		return -EBUSY;
	}
	return 0;
}

int undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype)
{
	BUG_ON(!pageblock_aligned(start_pfn) || !pageblock_aligned(end_pfn));
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (get_pageblock_migratetype(page) == MIGRATE_ISOLATE)
			unset_migratetype_isolate(page, migratetype);
	}
	return 0;
}

int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn, bool skip_hwpoisoned_pages)
{
	if (start_pfn >= end_pfn)
		return -EBUSY;
	struct page *first = nullptr;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (get_pageblock_migratetype(page) != MIGRATE_ISOLATE)
			return -EBUSY;
		if (!first)
			first = page;
	}
	if (!first)
		return -EBUSY;
	struct zone *zone = page_zone(first);
	SpinLockIrqSaveGuard guard(zone->lock);
	const unsigned long nr = end_pfn - start_pfn;
	const unsigned long reached = isolation_rules::isolated_free_extent(
		[start_pfn](unsigned long i) {
			if (!pfn_valid(start_pfn + i))
				return page_view{page_kind::free_page, 0, true};
			return isolation_view(pfn_to_page(start_pfn + i));
		},
		nr, skip_hwpoisoned_pages,
		[zone, start_pfn](unsigned long i) {
			// A free block that raced with the isolation joins the
			// isolate lists now. The free path did not count it free:
			// it counts a page by the block's type, isolated by then.
			struct page *page = pfn_to_page(start_pfn + i);
			const unsigned long order = page_order(page);
			move_freepages(zone, page, page + (1UL << order) - 1, MIGRATE_ISOLATE);
		});
	return reached >= nr ? 0 : -EBUSY;
}

void __offline_isolated_pages(unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long pfn = start_pfn;
	while (pfn < end_pfn && !pfn_valid(pfn))
		pfn++;
	if (pfn == end_pfn)
		return;
	struct zone *zone = page_zone(pfn_to_page(pfn));
	SpinLockIrqSaveGuard guard(zone->lock);
	while (pfn < end_pfn) {
		if (!pfn_valid(pfn)) {
			pfn++;
			continue;
		}
		struct page *page = pfn_to_page(pfn);
		if (!PageBuddy(page) && PageHWPoison(page)) {
			SetPageReserved(page);
			pfn++;
			continue;
		}
		BUG_ON(page_count(page) != 0 || !PageBuddy(page));
		const unsigned long order = page_order(page);
		list_del(&page->lru);
		page->_mapcount = -1;
		page->private_ = 0;
		zone->free_area[order].nr_free--;
		for (unsigned long i = 0; i < (1UL << order); i++)
			SetPageReserved(page + i);
		pfn += 1UL << order;
	}
}

struct page *alloc_migrate_target(struct page *page, unsigned long, int **)
{
	if (!PageHuge(page))
		return alloc_page(static_cast<gfp_t>(GFP_USER) | GFP_MOVABLE);
	// A huge page moves to the next node with memory after its own. The
	// node after it may have no memory, or there may be no node after it
	// at all: then the search wraps, and with no other node the page's
	// own node serves, since the isolated range is never allocated from.
	struct page *head = compound_head(page);
	const int nid = page_to_nid(page);
	nodemask_t others = node_states[N_MEMORY];
	node_clear(nid, others);
	int target = next_node(nid, others);
	if (target >= MAX_NUMNODES)
		target = first_node(others);
	if (target >= MAX_NUMNODES)
		target = nid;
	struct hstate *h = page_hstate(head);
	if (!h)
		return nullptr;
	return alloc_huge_page_node(h, target);
}

} // extern "C"
