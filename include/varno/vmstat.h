// Memory counters: zone counters kept per zone and globally, updated through
// small per-CPU differentials, and per-CPU event counters summed on reading.
#pragma once

#include <varno/atomic.h>
#include <varno/bit_length.h>
#include <varno/mmzone.h>
#include <varno/percpu.h>
#include <varno/types.h>

enum vm_event_item {
	PGPGIN,
	PGPGOUT,
	PSWPIN,
	PSWPOUT,
	PGALLOC_DMA,
	PGALLOC_DMA32,
	PGALLOC_NORMAL,
	PGALLOC_MOVABLE,
	PGFREE,
	PGACTIVATE,
	PGDEACTIVATE,
	PGFAULT,
	PGMAJFAULT,
	PGREFILL_DMA,
	PGREFILL_DMA32,
	PGREFILL_NORMAL,
	PGREFILL_MOVABLE,
	PGSTEAL_KSWAPD_DMA,
	PGSTEAL_KSWAPD_DMA32,
	PGSTEAL_KSWAPD_NORMAL,
	PGSTEAL_KSWAPD_MOVABLE,
	PGSTEAL_DIRECT_DMA,
	PGSTEAL_DIRECT_DMA32,
	PGSTEAL_DIRECT_NORMAL,
	PGSTEAL_DIRECT_MOVABLE,
	PGSCAN_KSWAPD_DMA,
	PGSCAN_KSWAPD_DMA32,
	PGSCAN_KSWAPD_NORMAL,
	PGSCAN_KSWAPD_MOVABLE,
	PGSCAN_DIRECT_DMA,
	PGSCAN_DIRECT_DMA32,
	PGSCAN_DIRECT_NORMAL,
	PGSCAN_DIRECT_MOVABLE,
	PGSCAN_DIRECT_THROTTLE,
	PGSCAN_ZONE_RECLAIM_FAILED,
	PGINODESTEAL,
	SLABS_SCANNED,
	KSWAPD_INODESTEAL,
	KSWAPD_LOW_WMARK_HIT_QUICKLY,
	KSWAPD_HIGH_WMARK_HIT_QUICKLY,
	PAGEOUTRUN,
	ALLOCSTALL,
	PGROTATED,
	DROP_PAGECACHE,
	DROP_SLAB,
	NUMA_PTE_UPDATES,
	NUMA_HUGE_PTE_UPDATES,
	NUMA_HINT_FAULTS,
	NUMA_HINT_FAULTS_LOCAL,
	NUMA_PAGE_MIGRATE,
	PGMIGRATE_SUCCESS,
	PGMIGRATE_FAIL,
	COMPACTMIGRATE_SCANNED,
	COMPACTFREE_SCANNED,
	COMPACTISOLATED,
	COMPACTSTALL,
	COMPACTFAIL,
	COMPACTSUCCESS,
	HTLB_BUDDY_PGALLOC,
	HTLB_BUDDY_PGALLOC_FAIL,
	UNEVICTABLE_PGCULLED,
	UNEVICTABLE_PGSCANNED,
	UNEVICTABLE_PGRESCUED,
	UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED,
	UNEVICTABLE_PGCLEARED,
	UNEVICTABLE_PGSTRANDED,
	THP_FAULT_ALLOC,
	THP_FAULT_FALLBACK,
	THP_COLLAPSE_ALLOC,
	THP_COLLAPSE_ALLOC_FAILED,
	THP_SPLIT,
	THP_ZERO_PAGE_ALLOC,
	THP_ZERO_PAGE_ALLOC_FAILED,
	NR_VM_EVENT_ITEMS,
};
static_assert(NR_VM_EVENT_ITEMS == 74 && PGFREE == 8 && COMPACTSUCCESS == 57);

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};

DECLARE_PER_CPU(struct vm_event_state, vm_event_states);

// Events count on the current processor; callers that can be interrupted
// by another counter of the same kind accept a rare lost count.
static inline void __count_vm_events(enum vm_event_item item, long delta)
{
	this_cpu_ptr(&vm_event_states)->event[item] += static_cast<unsigned long>(delta);
}
static inline void count_vm_events(enum vm_event_item item, long delta) { __count_vm_events(item, delta); }
static inline void __count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
static inline void count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
static inline void __count_zone_vm_events(enum vm_event_item base, const struct zone *zone, long delta)
{
	__count_vm_events(static_cast<enum vm_event_item>(base + zone_idx(zone)), delta);
}

// A processor's fold threshold for a zone: it grows with the logarithms
// of the processor count and of the zone's memory in 128 MiB units, up to
// 125 so that a differential (plus the one step past it) fits an s8.
constexpr int normal_stat_threshold(unsigned int online_cpus, unsigned long managed_pages)
{
	const unsigned long mem = managed_pages >> (27 - PAGE_SHIFT);
	const int threshold = 2 * bit_length(online_cpus) * (1 + bit_length(mem));
	return threshold < 125 ? threshold : 125;
}

// Under reclaim: the zone's whole drift across processors stays within
// the gap between its low and min watermarks.
constexpr int pressure_stat_threshold(unsigned int online_cpus, unsigned long watermark_gap)
{
	const unsigned long threshold = watermark_gap / online_cpus;
	return threshold < 1 ? 1 : threshold > 125 ? 125 : static_cast<int>(threshold);
}

extern "C" {
extern atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];

// The 114 names of /proc/vmstat: the zone counters first, in counter order,
// then the two dirty thresholds and the event counters.
extern const char *const vmstat_text[];
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void inc_zone_state(struct zone *zone, enum zone_stat_item item);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
void zone_statistics(struct zone *preferred_zone, struct zone *z, gfp_t flags);

int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void refresh_zone_stat_thresholds(void);
// Sets every processor's threshold in the node's zones that have a drift
// mark to calculate(zone): the pressure threshold while reclaim is awake,
// the normal one while it sleeps.
void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate)(struct zone *));
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset);
void all_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);
int fragmentation_index(struct zone *zone, unsigned int order);

// A zone's free memory as blocks, seen from one order.
struct contig_page_info {
	unsigned long free_pages;
	unsigned long free_blocks_total;
	unsigned long free_blocks_suitable; // blocks of the order that the free blocks at or above it make
};
void fill_contig_page_info(struct zone *zone, unsigned int order, struct contig_page_info *info);
int __fragmentation_index(unsigned int order, const struct contig_page_info *info);
// Thousandths of the free memory that no allocation of the order can use.
int unusable_free_index(unsigned int order, const struct contig_page_info *info);
unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item);

// The periodic fold (mm/vmstat_work.cpp): the current processor's pending
// differentials go into the zone and global values; the work item of every
// online processor does it once per sysctl_stat_interval jiffies.
void refresh_cpu_vm_stats(void);
extern int sysctl_stat_interval;
}
struct delayed_work;
DECLARE_PER_CPU(struct delayed_work, vmstat_work);

static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
	atomic_long_add(x, &zone->vm_stat[item]);
	atomic_long_add(x, &vm_stat[item]);
}

// The hot allocation paths' counter steps, given the zone's per-CPU set
// (interrupts off), with the same rules as __mod_zone_page_state and
// __inc_zone_state: while the differential stays within the threshold they
// only store it; a step that crosses it folds here, without the call.
static inline void zone_stat_mod_local(struct per_cpu_pageset *pcp, struct zone *zone, enum zone_stat_item item,
				       long delta)
{
	long x = delta + pcp->vm_stat_diff[item];
	const long t = pcp->stat_threshold;
	if (__builtin_expect(x > t || x < -t, 0)) {
		zone_page_state_add(x, zone, item);
		x = 0;
	}
	pcp->vm_stat_diff[item] = static_cast<s8>(x);
}

// After passing the threshold the differential starts from the far side
// of zero, so a run of increments folds every 1.5 t.
static inline void zone_stat_inc_local(struct per_cpu_pageset *pcp, struct zone *zone, enum zone_stat_item item)
{
	long v = pcp->vm_stat_diff[item] + 1;
	const long t = pcp->stat_threshold;
	if (__builtin_expect(v > t, 0)) {
		const long overstep = t >> 1;
		zone_page_state_add(v + overstep, zone, item);
		v = -overstep;
	}
	pcp->vm_stat_diff[item] = static_cast<s8>(v);
}

// The same two steps for a section that makes several in a row, with the
// threshold read once by the caller: every store to an s8 differential
// may alias it, so each step reading it for itself would read it again.
// The range test -t <= x <= t is made as one unsigned compare.
static __always_inline void zone_stat_mod_local_at(struct per_cpu_pageset *pcp, struct zone *zone,
						   enum zone_stat_item item, int delta, int t)
{
	int x = delta + pcp->vm_stat_diff[item];
	if (__builtin_expect(static_cast<unsigned int>(x + t) > static_cast<unsigned int>(2 * t), 0)) {
		zone_page_state_add(x, zone, item);
		x = 0;
	}
	pcp->vm_stat_diff[item] = static_cast<s8>(x);
}

static __always_inline void zone_stat_inc_local_at(struct per_cpu_pageset *pcp, struct zone *zone,
						   enum zone_stat_item item, int t)
{
	int v = pcp->vm_stat_diff[item] + 1;
	if (__builtin_expect(v > t, 0)) {
		const int overstep = t >> 1;
		zone_page_state_add(v + overstep, zone, item);
		v = -overstep;
	}
	pcp->vm_stat_diff[item] = static_cast<s8>(v);
}

// Folded values; a negative one (diffs not yet folded) reads as 0.
static inline unsigned long global_page_state(enum zone_stat_item item)
{
	long x = atomic_long_read(&vm_stat[item]);
	return x < 0 ? 0 : static_cast<unsigned long>(x);
}
static inline unsigned long zone_page_state(const struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	return x < 0 ? 0 : static_cast<unsigned long>(x);
}
