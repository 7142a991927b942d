// Page reclaim as the page allocator calls it.
#pragma once

#include <varno/gfp.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>

extern "C" {
// Wakes the node's reclaim thread for an allocation of this order.
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx);
// Reclaims synchronously for the caller; the number of pages freed.
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *mask);
// Reclaims from one zone of the local node; non-zero when pages were freed.
int zone_reclaim(struct zone *zone, gfp_t gfp_mask, unsigned int order);
// Whether reclaim can still free pages in the zone.
bool zone_reclaimable(struct zone *zone);
}

#include <varno/atomic.h>

extern "C" {
// Free swap slots, and all swap slots, over the active swap areas.
extern atomic_long_t nr_swap_pages;
extern long total_swap_pages;
}

static inline long get_nr_swap_pages(void)
{
	return atomic_long_read(&nr_swap_pages);
}

extern "C" {
// Empties this processor's batches of pages waiting to join the LRU lists.
void lru_add_drain(void);
}
