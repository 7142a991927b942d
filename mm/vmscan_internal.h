// Shared by the parts of page reclaim: one reclaim request, and the list
// scans that the zone shrinking, kswapd and direct reclaim drive.
#pragma once

#include <varno/compaction.h>
#include <varno/gfp.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/sched.h>

#include "vmscan_balance_rules.h"

struct notifier_block;

struct mem_cgroup;
struct page;
struct address_space;

// One reclaim request, on its caller's stack.
struct scan_control {
	// Pages looked at; a mapped or swap-cache page counts twice.
	unsigned long nr_scanned;
	unsigned long nr_reclaimed;
	unsigned long nr_to_reclaim;
	// Reclaiming for a hibernation image: no congestion waits.
	unsigned long hibernation_mode;
	// The allocation's context: may it wait, start I/O, enter file systems?
	gfp_t gfp_mask;
	int may_writepage;
	int may_unmap;
	// Anonymous pages may be scanned at all.
	int may_swap;
	int order;
	// 12 at the start, 0 at the most desperate: a list is scanned by its
	// size shifted right by the priority.
	int priority;
	int swappiness;
	// The group whose limit is enforced; null for global reclaim.
	struct mem_cgroup *target_mem_cgroup;
	nodemask_t *nodemask;
};

using vmscan_rules::DEF_PRIORITY;
using vmscan_rules::SWAP_CLUSTER_MAX;

// Congestion direction of asynchronous writes.
inline constexpr int BLK_RW_ASYNC = 0;

// Isolation modes.
inline constexpr unsigned int ISOLATE_CLEAN = 0x1;
inline constexpr unsigned int ISOLATE_UNMAPPED = 0x2;
inline constexpr unsigned int ISOLATE_ASYNC_MIGRATE = 0x4;
inline constexpr unsigned int ISOLATE_UNEVICTABLE = 0x8;

// Task flags of reclaim.
inline constexpr unsigned int PF_LESS_THROTTLE = 0x00100000; // throttle less: it cleans pages itself
inline constexpr unsigned int PF_SWAPWRITE = 0x00800000;     // may write to swap
static_assert(((PF_KSWAPD | PF_LESS_THROTTLE | PF_SWAPWRITE) &
	       (PF_MEMALLOC | PF_MEMALLOC_NOIO | PF_KTHREAD | PF_FROZEN)) == 0);

static inline bool global_reclaim(const struct scan_control *sc)
{
	return !sc->target_mem_cgroup;
}


extern "C" {
extern int vm_swappiness;

unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
				   enum lru_list lru);
void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
			enum lru_list lru);
unsigned long shrink_page_list(struct list_head *page_list, struct zone *zone, struct scan_control *sc,
			       unsigned int ttu_flags, unsigned long *ret_nr_dirty,
			       unsigned long *ret_nr_unqueued_dirty, unsigned long *ret_nr_congested,
			       unsigned long *ret_nr_writeback, unsigned long *ret_nr_immediate, bool force_reclaim);
int __isolate_lru_page(struct page *page, unsigned int mode);
int remove_mapping(struct address_space *mapping, struct page *page);
int __remove_mapping(struct address_space *mapping, struct page *page, bool reclaimed);
unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *page_list);
bool current_may_throttle(void);

void shrink_zone(struct zone *zone, struct scan_control *sc);
void shrink_lruvec(struct lruvec *lruvec, struct scan_control *sc);
unsigned long get_lru_size(struct lruvec *lruvec, enum lru_list lru);
int inactive_anon_is_low(struct lruvec *lruvec);
int inactive_file_is_low(struct lruvec *lruvec);
unsigned long zone_reclaimable_pages(struct zone *zone);

bool pgdat_balanced(pg_data_t *pgdat, int order, int classzone_idx);
bool zone_balanced(struct zone *zone, int order, unsigned long balance_gap, int classzone_idx);
bool pfmemalloc_watermark_ok(pg_data_t *pgdat);
int kswapd_cpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu);
}

