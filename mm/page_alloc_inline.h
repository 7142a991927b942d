// The common way to a single page, in line in the allocation entry points
// (__alloc_pages_nodemask and the policy entry points), so that it costs
// one frame: the entry's first steps, the fair pass over the preferred
// node's zones, and the take from this processor's cache of the zone it
// chooses. Every other request, and every case the pass does not settle,
// goes on to alloc_pages_after_entry, which decides afresh.
#pragma once

#include <trace/events/kmem.h>
#include <varno/cpuset.h>
#include <varno/vmstat.h>

#include "internal.h"

extern "C" {
// A single page from this processor's cache of the zone, with the refill
// of an empty list and the retry after a page in a bad state;
// interleave_zone as for rmqueue_single_inline.
struct page *rmqueue_single(struct zone *preferred_zone, struct zone *zone, gfp_t gfp_flags, int migratetype,
			    struct zone *interleave_zone);
// The allocation entry from its third step on, for a mask already narrowed
// by gfp_allowed_mask: the zone-list walks, the cpuset retries and the
// slow path.
struct page *alloc_pages_after_entry(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
				     nodemask_t *nodemask, enum zone_type high_zoneidx, int migratetype);
}

static inline long zone_free_pages(const struct zone *z)
{
	return static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
}

static inline bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
				       int alloc_flags, long free_pages)
{
	long min = static_cast<long>(mark);
	free_pages -= (1L << order) - 1;
	if (alloc_flags & ALLOC_HIGH)
		min -= min / 2;
	if (alloc_flags & ALLOC_HARDER)
		min -= min / 4;
	if (free_pages <= min + static_cast<long>(z->lowmem_reserve[classzone_idx]))
		return false;
	for (unsigned int o = 0; o < order; o++) {
		free_pages -= static_cast<long>(z->free_area[o].nr_free << o);
		min >>= 1;
		if (free_pages <= min)
			return false;
	}
	return true;
}

// Whether a page entering or leaving the free lists is in a bad state:
// mapped, owned, referenced, or carrying any of check_flags.
static inline bool page_state_bad(const struct page *page, unsigned long check_flags)
{
	return page->_mapcount != -1 || page->mapping || atomic_read(&page->_count) != 0 || (page->flags & check_flags);
}

// A block that passed the checks on its way out: referenced once, cleared
// and made compound when asked for.
static __always_inline void prep_checked_page(struct page *page, unsigned int order, gfp_t gfp_flags)
{
	page->private_ = 0;
	init_page_count(page);
	if (gfp_flags & GFP_ZERO) {
		char *kaddr = static_cast<char *>(page_address(page));
		for (unsigned long i = 0; i < (1UL << order); i++)
			clear_page(kaddr + i * PAGE_SIZE);
	}
	if (order && (gfp_flags & GFP_COMP))
		prep_compound_page(page, order);
}

// An allocation's counters: the zone's fair-allocation batch, the
// allocation event, NUMA_INTERLEAVE_HIT when interleave_hit says the page
// came from an interleaved allocation's first zone, and the node
// statistics (zone_statistics), the common
// case of the preferred node kept free of calls. Interrupts are off. The
// event's zone index is read from the page, which lies in the zone.
// same_node says the caller knows the zone is on the preferred zone's node.
template <bool same_node = false>
static __always_inline void count_zone_alloc(struct per_cpu_pageset *pcp, struct zone *preferred_zone,
					     struct zone *zone, const struct page *page, unsigned int order,
					     gfp_t gfp_flags, bool interleave_hit = false)
{
	const int t = pcp->stat_threshold;
	zone_stat_mod_local_at(pcp, zone, NR_ALLOC_BATCH, -(1 << order), t);
	__count_vm_events(static_cast<enum vm_event_item>(PGALLOC_DMA + static_cast<int>(page_zonenum(page))), 1L << order);
	if (interleave_hit)
		zone_stat_inc_local_at(pcp, zone, NUMA_INTERLEAVE_HIT, t);
	if (unlikely((!same_node && zone->zone_pgdat != preferred_zone->zone_pgdat) || (gfp_flags & GFP_OTHER_NODE))) {
		zone_statistics(preferred_zone, zone, gfp_flags);
		return;
	}
	zone_stat_inc_local_at(pcp, zone, NUMA_HIT, t);
	// Two calls with fixed items rather than one with a chosen item: the
	// differential's place is then a constant offset.
	if (zone->node == numa_node_id())
		zone_stat_inc_local_at(pcp, zone, NUMA_LOCAL, t);
	else
		zone_stat_inc_local_at(pcp, zone, NUMA_OTHER, t);
}

// A single page from this processor's cache of the zone, its common case
// in line: the list has a page and the page passes its checks (read while
// it is still linked, so that a refused page is left for the full take to
// report). The zone is on the preferred zone's node, as the fair pass
// chooses it. NULL from the section sends the take to rmqueue_single, out of
// line, which decides afresh: the refill of an empty list, a page in a bad
// state. An interleaved allocation names the first zone of its list in
// interleave_zone: a page from that zone counts its NUMA_INTERLEAVE_HIT in
// the same interrupt-off section as the allocation's other counters.
static __always_inline struct page *rmqueue_single_inline(struct zone *preferred_zone, struct zone *zone,
							  gfp_t gfp_flags, int migratetype,
							  struct zone *interleave_zone)
{
	const bool cold = gfp_flags & GFP_COLD;
	int pcp_type = migratetype;
	// Both mobility bits compute as the reserve, which has no per-CPU list.
	if (pcp_type >= MIGRATE_PCPTYPES)
		pcp_type = MIGRATE_MOVABLE;
	struct page *page = nullptr;
	{
		IrqSaveGuard irqs;
		struct per_cpu_pageset *pset = this_cpu_ptr(zone->pageset);
		struct per_cpu_pages *pcp = &pset->pcp;
		struct list_head *list = &pcp->lists[pcp_type];
		if (likely(!list_empty(list))) {
			struct page *first = cold ? list_last_entry(list, struct page, lru)
						  : list_first_entry(list, struct page, lru);
			if (likely(!page_state_bad(first, PAGE_FLAGS_CHECK_AT_PREP))) {
				page = first;
				list_del(&page->lru);
				pcp->count--;
				count_zone_alloc<true>(pset, preferred_zone, zone, page, 0, gfp_flags,
						       zone == interleave_zone);
			}
		}
	}
	if (unlikely(!page))
		return rmqueue_single(preferred_zone, zone, gfp_flags, migratetype, interleave_zone);
	prep_checked_page(page, 0, gfp_flags);
	return page;
}

// The zone-list walk's first pass for a single page, in its common case:
// no node set and no cpuset to ask, no dirty limit to weigh. Zones of
// other nodes, and those whose fair batch is used up, are passed over as
// the walk passes them; the first other zone takes the page from this
// processor's cache if its low watermark is met. NULL, with nothing
// changed, sends the request down the full walk, which decides afresh:
// a zone below its watermark (the zone-list cache and zone reclaim), every
// batch used up (their reset), a zone with no page.
static __always_inline struct page *alloc_page_fair_pass(gfp_t gfp_mask, struct zonelist *zonelist,
							 enum zone_type high_zoneidx, int migratetype,
							 struct zone *interleave_zone)
{
	if (gfp_mask & GFP_WRITE)
		return nullptr;
	struct zoneref *z = zonelist->_zonerefs;
	while (zonelist_zone_idx(z) > high_zoneidx)
		z++;
	struct zone *preferred_zone = zonelist_zone(z);
	if (!preferred_zone)
		return nullptr;
	const int classzone_idx = zonelist_zone_idx(z);
	for (; z->zone; z++) {
		struct zone *zone = z->zone;
		// The preferred zone is below the highest zone and on its own node.
		if (zone != preferred_zone &&
		    (zonelist_zone_idx(z) > high_zoneidx || zone->zone_pgdat != preferred_zone->zone_pgdat))
			continue;
		if (atomic_long_read(&zone->vm_stat[NR_ALLOC_BATCH]) <= 0)
			continue;
		if (!__zone_watermark_ok(zone, 0, zone->watermark[WMARK_LOW], classzone_idx,
					 ALLOC_WMARK_LOW | ALLOC_CPUSET | ALLOC_FAIR, zone_free_pages(zone)))
			return nullptr;
		struct page *page = rmqueue_single_inline(preferred_zone, zone, gfp_mask | GFP_HARDWALL,
							  migratetype, interleave_zone);
		if (page)
			page->pfmemalloc = false;
		return page;
	}
	return nullptr;
}

// __alloc_pages_nodemask in line. interleave_zone is the first zone of an
// interleaved allocation's list (NULL for every other allocation): a page
// from it counts NUMA_INTERLEAVE_HIT in its zone, in the fair pass with
// the other counters, else here once the page is back.
static __always_inline struct page *alloc_pages_entry(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
						      nodemask_t *nodemask, struct zone *interleave_zone)
{
	const enum zone_type high_zoneidx = gfp_zone(gfp_mask);
	const int migratetype = allocflags_to_migratetype(gfp_mask);
	const gfp_t allowed = gfp_mask & gfp_allowed_mask;
	if (allowed & GFP_WAIT)
		alloc_offer_resched();
	struct page *page = nullptr;
	// With a cpuset beside the top one, a failure may have to be tried
	// again with the task's new node set: the full path does that.
	if (order == 0 && !nodemask && !cpusets_enabled() && zonelist->_zonerefs->zone)
		page = alloc_page_fair_pass(allowed, zonelist, high_zoneidx, migratetype, interleave_zone);
	if (unlikely(!page)) {
		page = alloc_pages_after_entry(allowed, order, zonelist, nodemask, high_zoneidx, migratetype);
		if (!page)
			return nullptr;
		if (interleave_zone && page_zone(page) == interleave_zone) {
			IrqSaveGuard irqs;
			zone_stat_inc_local(this_cpu_ptr(interleave_zone->pageset), interleave_zone,
					    NUMA_INTERLEAVE_HIT);
		}
	}
	trace_mm_page_alloc(page, order, gfp_mask, migratetype);
	return page;
}
