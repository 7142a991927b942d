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

struct page;
struct list_head;

extern "C" {
// LRU lists: new pages reach them through per-processor batches.
void lru_cache_add(struct page *page);
void __lru_cache_add(struct page *page);
void lru_cache_add_anon(struct page *page);
void lru_cache_add_file(struct page *page);
void add_page_to_unevictable_list(struct page *page);
// Reclaim's isolation of one page from its list (0, with a reference
// taken, or -EBUSY when it is on none) and its return to the list its
// state calls for (dropping that reference).
int isolate_lru_page(struct page *page);
void putback_lru_page(struct page *page);
int page_evictable(struct page *page);
void activate_page(struct page *page);
void deactivate_page(struct page *page);
void rotate_reclaimable_page(struct page *page);
void mark_page_accessed(struct page *page);
void init_page_accessed(struct page *page);
void lru_add_drain_cpu(int cpu);
void lru_add_drain_all(void);
// Drops one reference on each of nr pages, freeing those that reach zero.
void release_pages(struct page **pages, int nr, bool cold);
// Pages of a mapping that has just lost AS_UNEVICTABLE: those on the
// unevictable list that may now be reclaimed go back to their inactive list.
void check_move_unevictable_pages(struct page **pages, int nr_pages);
void put_pages_list(struct list_head *pages);
bool __get_page_tail(struct page *page);
void swap_setup(void);
extern int page_cluster;
struct kvec;
// Pins whole pages of kernel memory, one 4,096-byte segment each; the
// number of segments done.
int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages);
int get_kernel_page(unsigned long start, int write, struct page **pages);

// Refault detection of evicted file pages (present form: nothing is
// remembered, so no refault is recent).
bool workingset_refault(void *shadow);
void workingset_activation(struct page *page);
}
