// Reclaim's handling of single pages: the evictability test, taking a
// page off its LRU list and putting it back on the list its state calls
// for (the unevictable list for locked pages).
#include <varno/errno.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/spinlock.h>
#include <varno/swap.h>

#include "mm_inline.h"

extern "C" int page_evictable(struct page *page)
{
	return !mapping_unevictable(page_mapping(page)) && !PageMlocked(page);
}

extern "C" int isolate_lru_page(struct page *page)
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
// page; a locked one goes straight to the unevictable list.
extern "C" void putback_lru_page(struct page *page)
{
	ClearPageUnevictable(page);
	if (page_evictable(page))
		lru_cache_add(page);
	else
		add_page_to_unevictable_list(page);
	put_page(page);
}
