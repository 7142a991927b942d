// Reclaim's handling of single pages: the evictability test, taking a
// page off its LRU list and putting it back on the list its state calls
// for (the unevictable list for locked pages).
#include <varno/errno.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/vmstat.h>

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
// page; a locked one goes straight to the unevictable list. An munlock
// racing with the move may clear the lock after the test: the second test
// behind the barrier sees it and takes the page back off the unevictable
// list, so that no evictable page is stranded there.
extern "C" void putback_lru_page(struct page *page)
{
	const bool was_unevictable = PageUnevictable(page);
	bool evictable;
	for (;;) {
		ClearPageUnevictable(page);
		evictable = page_evictable(page);
		if (evictable) {
			lru_cache_add(page);
			break;
		}
		add_page_to_unevictable_list(page);
		smp_mb();
		if (!page_evictable(page) || isolate_lru_page(page))
			break;
		put_page(page); // the second isolation's reference
	}
	if (was_unevictable && evictable)
		count_vm_event(UNEVICTABLE_PGRESCUED);
	else if (!was_unevictable && !evictable)
		count_vm_event(UNEVICTABLE_PGCULLED);
	put_page(page);
}
