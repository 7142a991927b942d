// Which LRU list a page belongs on, and putting it on and taking it off
// a list: shared by the list code (mm/swap.cpp) and reclaim's isolation
// and put-back (mm/vmscan.cpp). Callers hold the zone's lru_lock for the
// list changes.
#pragma once

#include <varno/huge_mm.h>
#include <varno/list.h>
#include <varno/memcontrol.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/vmstat.h>

static inline bool page_is_file_cache(const struct page *page) { return !PageSwapBacked(page); }
static inline int page_lru_base_type(const struct page *page)
{
	return page_is_file_cache(page) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
}
static inline int hpage_nr_pages(const struct page *page) { return PageHead(page) ? 512 : 1; }
// Pages a mapped page counts as in the locked-page statistics: 512 for a
// transparent huge page. Taking and giving back use this one rule.
static inline long page_size_in_pages(struct page *page) { return PageTransHuge(page) ? HPAGE_PMD_NR : 1; }

static inline enum lru_list page_lru(const struct page *page)
{
	if (PageUnevictable(page))
		return LRU_UNEVICTABLE;
	int lru = page_lru_base_type(page);
	if (PageActive(page))
		lru += 1;
	return static_cast<enum lru_list>(lru);
}

// The list of a page leaving the lists for good; clears its list flags.
static inline enum lru_list page_off_lru(struct page *page)
{
	if (PageUnevictable(page)) {
		__ClearPageUnevictable(page);
		return LRU_UNEVICTABLE;
	}
	int lru = page_lru_base_type(page);
	if (PageActive(page)) {
		__ClearPageActive(page);
		lru += 1;
	}
	return static_cast<enum lru_list>(lru);
}

// A page's lruvec is mem_cgroup_page_lruvec (varno/memcontrol.h): its
// group's vector in the page's zone, or the zone's own while the memory
// controller is off. The group's list sizes follow every change.

static inline void add_page_to_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
	const int nr = hpage_nr_pages(page);
	mem_cgroup_update_lru_size(lruvec, lru, nr);
	list_add(&page->lru, &lruvec->lists[lru]);
	__mod_zone_page_state(lruvec->zone, static_cast<enum zone_stat_item>(static_cast<int>(NR_LRU_BASE) + static_cast<int>(lru)), nr);
}

static inline void del_page_from_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
	const int nr = hpage_nr_pages(page);
	mem_cgroup_update_lru_size(lruvec, lru, -nr);
	list_del(&page->lru);
	__mod_zone_page_state(lruvec->zone, static_cast<enum zone_stat_item>(static_cast<int>(NR_LRU_BASE) + static_cast<int>(lru)), -nr);
}

