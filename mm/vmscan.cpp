// Reclaim on behalf of a caller rather than of kswapd: direct reclaim by
// an allocating task (throttled on the node's reserves), zone reclaim on
// the local node, reclaim of a requested amount for a hibernation image,
// and reclaim for a memory group's limit. Each fills a scan_control and
// drives shrink_zone. The shrinker registry follows.
#include <varno/buffer_head.h>
#include <trace/events/vmscan.h>
#include <varno/cpuset.h>
#include <varno/delayacct.h>
#include <varno/gfp.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/oom.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/shrinker.h>
#include <varno/swap.h>
#include <varno/vmpressure.h>
#include <varno/vm_sysctl.h>
#include <varno/vmstat.h>
#include <varno/wait.h>
#include <varno/writeback.h>

#include "internal.h"
#include "vmscan_internal.h"

extern "C" {
// Bit 0x1 zone reclaim on, 0x2 it may write dirty pages, 0x4 it may unmap
// and swap. Defined with the allocator's settings.
extern int zone_reclaim_mode;

// The "swappiness" setting, 0 to 100: the weight of anonymous against
// file pages when reclaim chooses what to scan.
int vm_swappiness = 60;
}

ReclaimStateScope::ReclaimStateScope() : saved_(current->reclaim_state)
{
	current->reclaim_state = &state_;
}

ReclaimStateScope::~ReclaimStateScope()
{
	current->reclaim_state = saved_;
}

namespace {

constexpr int RECLAIM_ZONE = 0x1;
constexpr int RECLAIM_WRITE = 0x2;
constexpr int RECLAIM_SWAP = 0x4;
// A zone-reclaim pass scans at most a sixteenth of each list.
constexpr int ZONE_RECLAIM_PRIORITY = 4;

// The bits group reclaim adds to the caller's reclaim bits.
constexpr gfp_t MEMCG_RECLAIM_EXTRA = 0x2000a;
static_assert(GFP_RECLAIM_MASK == 0x13ef0);

// A task that must not start I/O reclaims as if its mask said so.
gfp_t memalloc_noio_flags(gfp_t flags)
{
	if (current && (current->flags & PF_MEMALLOC_NOIO))
		flags &= ~(GFP_IO | GFP_FS);
	return flags;
}

unsigned long zone_stat(const struct zone *zone, enum zone_stat_item item)
{
	const long value = atomic_long_read(&zone->vm_stat[item]);
	return value < 0 ? 0 : static_cast<unsigned long>(value);
}

// Times the task's wait for free pages over a scope.
class DelayacctFreepagesScope {
public:
	[[nodiscard]] DelayacctFreepagesScope() { delayacct_freepages_start(); }
	~DelayacctFreepagesScope() { delayacct_freepages_end(); }
	DelayacctFreepagesScope(const DelayacctFreepagesScope &) = delete;
	DelayacctFreepagesScope &operator=(const DelayacctFreepagesScope &) = delete;
};

// Every zone of the list the allocation may use.
template <typename Fn>
void for_each_allowed_zone(struct zonelist *zonelist, gfp_t gfp_mask, nodemask_t *nodemask, Fn &&fn)
{
	struct zoneref *z;
	struct zone *zone;
	for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(gfp_mask), nodemask) {
		if (fn(zone))
			break;
	}
}

// Compaction could already build the block: reclaim need go no further.
bool compaction_ready(struct zone *zone, int order)
{
	const unsigned long one_percent = (zone->managed_pages + 99) / 100;
	const unsigned long balance_gap = zone->watermark[WMARK_LOW] < one_percent ? zone->watermark[WMARK_LOW]
										   : one_percent;
	const unsigned long watermark = zone->watermark[WMARK_HIGH] + balance_gap + (2UL << order);
	const bool watermark_ok = zone_watermark_ok_safe(zone, 0, watermark, 0, 0);
	// Deferred compaction does not run: the watermark alone decides.
	if (compaction_deferred(zone, order))
		return watermark_ok;
	if (compaction_suitable(zone, order) == COMPACT_SKIPPED)
		return false;
	return watermark_ok;
}

// Shrinks every allowed zone once; true when a zone was already ready for
// compaction (the caller then stops raising the priority).
bool shrink_zones(struct zonelist *zonelist, struct scan_control *sc)
{
	unsigned long lru_pages = 0;
	bool aborted_reclaim = false;
	const gfp_t orig_mask = sc->gfp_mask;
	const enum zone_type requested_highidx = gfp_zone(sc->gfp_mask);
	struct shrink_control shrink = {};
	shrink.gfp_mask = sc->gfp_mask;
	nodes_clear(shrink.nodes_to_scan);
	// Buffer heads crowd out low memory: let reclaim reach high zones too.
	if (buffer_heads_over_limit)
		sc->gfp_mask |= GFP_HIGHMEM;

	for_each_allowed_zone(zonelist, sc->gfp_mask, sc->nodemask, [&](struct zone *zone) {
		if (!populated_zone(zone))
			return false;
		if (global_reclaim(sc)) {
			// The task's cpuset fences its memory: reclaiming outside it
			// frees nothing the task may use.
			if (!cpuset_node_allowed_hardwall(zone->node, GFP_KERNEL))
				return false;
			lru_pages += zone_reclaimable_pages(zone);
			node_set(zone->node, shrink.nodes_to_scan);
			// Scanned over and over: left to kswapd.
			if (sc->priority != DEF_PRIORITY && !zone_reclaimable(zone))
				return false;
			if (sc->order > PAGE_ALLOC_COSTLY_ORDER && zone_idx(zone) <= static_cast<int>(requested_highidx) &&
			    compaction_ready(zone, sc->order)) {
				aborted_reclaim = true;
				return false;
			}
			unsigned long nr_soft_scanned = 0;
			sc->nr_reclaimed +=
				mem_cgroup_soft_limit_reclaim(zone, sc->order, sc->gfp_mask, &nr_soft_scanned);
			sc->nr_scanned += nr_soft_scanned;
		}
		shrink_zone(zone, sc);
		return false;
	});

	if (global_reclaim(sc)) {
		shrink_slab(&shrink, sc->nr_scanned, lru_pages);
		if (struct reclaim_state *reclaim_state = current->reclaim_state) {
			sc->nr_reclaimed += reclaim_state->reclaimed_slab;
			reclaim_state->reclaimed_slab = 0;
		}
	}
	sc->gfp_mask = orig_mask;
	return aborted_reclaim;
}

// Whether any allowed zone can still give pages back.
bool all_unreclaimable(struct zonelist *zonelist, struct scan_control *sc)
{
	bool unreclaimable = true;
	for_each_allowed_zone(zonelist, sc->gfp_mask, sc->nodemask, [&](struct zone *zone) {
		if (!populated_zone(zone))
			return false;
		if (!cpuset_node_allowed_hardwall(zone->node, GFP_KERNEL))
			return false;
		if (zone_reclaimable(zone)) {
			unreclaimable = false;
			return true;
		}
		return false;
	});
	return unreclaimable;
}

unsigned long do_try_to_free_pages(struct zonelist *zonelist, struct scan_control *sc)
{
	unsigned long total_scanned = 0;
	bool aborted_reclaim = false;
	// Every reclaim on a caller's behalf counts as the task's wait for
	// free pages, limit reclaim of its group included.
	DelayacctFreepagesScope delay;
	if (global_reclaim(sc))
		count_vm_event(ALLOCSTALL);
	do {
		vmpressure_prio(sc->gfp_mask, sc->target_mem_cgroup, sc->priority);
		sc->nr_scanned = 0;
		aborted_reclaim = shrink_zones(zonelist, sc);
		total_scanned += sc->nr_scanned;
		if (sc->nr_reclaimed >= sc->nr_to_reclaim)
			break;
		if (sc->priority < DEF_PRIORITY - 2)
			sc->may_writepage = 1;
		// Scanned half again the goal without freeing it: dirty pages are
		// in the way. Get the flushers writing, and write too.
		const unsigned long writeback_threshold = sc->nr_to_reclaim + sc->nr_to_reclaim / 2;
		if (total_scanned > writeback_threshold) {
			wakeup_flusher_threads(laptop_mode ? 0 : static_cast<long>(total_scanned),
					       WB_REASON_TRY_TO_FREE_PAGES);
			sc->may_writepage = 1;
		}
	} while (--sc->priority >= 0 && !aborted_reclaim);

	if (sc->nr_reclaimed)
		return sc->nr_reclaimed;
	// Hibernation froze the tasks: nobody can be killed to make room.
	if (oom_killer_disabled)
		return 0;
	if (aborted_reclaim)
		return 1;
	// Something can still be reclaimed: do not call the killer yet.
	if (global_reclaim(sc) && !all_unreclaimable(zonelist, sc))
		return 1;
	return 0;
}

// The node's normal zones hold more than half their reserve free.
bool pfmemalloc_watermark_ok_locked(pg_data_t *pgdat)
{
	unsigned long pfmemalloc_reserve = 0;
	unsigned long free_pages = 0;
	for (int i = 0; i <= ZONE_NORMAL; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!populated_zone(zone))
			continue;
		pfmemalloc_reserve += zone->watermark[WMARK_MIN];
		free_pages += zone_stat(zone, NR_FREE_PAGES);
	}
	if (!pfmemalloc_reserve)
		return true;
	return free_pages > pfmemalloc_reserve / 2;
}

// Holds a direct reclaimer back while the node's reserves are low, so that
// kswapd (which may use them) makes progress; true when the task is being
// killed and should give up.
bool throttle_direct_reclaim(gfp_t gfp_mask, struct zonelist *zonelist, nodemask_t *nodemask)
{
	if (current->flags & PF_KTHREAD)
		return false;
	if (fatal_signal_pending(current))
		return false;
	pg_data_t *pgdat = nullptr;
	{
		struct zoneref *z;
		struct zone *zone;
		for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(gfp_mask), nodemask) {
			if (zone_idx(zone) > ZONE_NORMAL)
				continue;
			pgdat = zone->zone_pgdat;
			break;
		}
	}
	if (!pgdat || pfmemalloc_watermark_ok(pgdat))
		return false;
	count_vm_event(PGSCAN_DIRECT_THROTTLE);
	// Without file-system permission the task may hold locks kswapd
	// needs: wait at most a second.
	if (!(gfp_mask & GFP_FS)) {
		(void)wait_event_interruptible_timeout(pgdat->pfmemalloc_wait, pfmemalloc_watermark_ok(pgdat), HZ);
	} else {
		(void)wait_event_killable(pgdat->pfmemalloc_wait, pfmemalloc_watermark_ok(pgdat));
	}
	return fatal_signal_pending(current);
}

unsigned long zone_pagecache_reclaimable(struct zone *zone)
{
	long nr_pagecache_reclaimable;
	if (zone_reclaim_mode & RECLAIM_SWAP) {
		nr_pagecache_reclaimable = static_cast<long>(zone_stat(zone, NR_FILE_PAGES));
	} else {
		const long file_lru = static_cast<long>(zone_stat(zone, NR_INACTIVE_FILE) +
							zone_stat(zone, NR_ACTIVE_FILE));
		const long file_mapped = static_cast<long>(zone_stat(zone, NR_FILE_MAPPED));
		nr_pagecache_reclaimable = file_lru > file_mapped ? file_lru - file_mapped : 0;
	}
	long delta = 0;
	if (!(zone_reclaim_mode & RECLAIM_WRITE))
		delta += static_cast<long>(zone_stat(zone, NR_FILE_DIRTY));
	if (delta > nr_pagecache_reclaimable)
		return 0;
	return static_cast<unsigned long>(nr_pagecache_reclaimable - delta);
}

// Sets task flags for the length of a scope and puts them back after.
class TaskFlagsScope {
public:
	[[nodiscard]] explicit TaskFlagsScope(unsigned int flags) : saved_(current->flags & flags), flags_(flags)
	{
		current->flags |= flags;
	}
	~TaskFlagsScope() { current->flags = (current->flags & ~flags_) | saved_; }
	TaskFlagsScope(const TaskFlagsScope &) = delete;
	TaskFlagsScope &operator=(const TaskFlagsScope &) = delete;

private:
	unsigned int saved_;
	unsigned int flags_;
};

int __zone_reclaim(struct zone *zone, gfp_t gfp_mask, unsigned int order)
{
	const unsigned long nr_pages = 1UL << order;
	struct scan_control sc = {};
	sc.may_writepage = !!(zone_reclaim_mode & RECLAIM_WRITE);
	sc.may_unmap = !!(zone_reclaim_mode & RECLAIM_SWAP);
	sc.may_swap = 1;
	sc.nr_to_reclaim = nr_pages > SWAP_CLUSTER_MAX ? nr_pages : SWAP_CLUSTER_MAX;
	sc.gfp_mask = memalloc_noio_flags(gfp_mask);
	sc.order = static_cast<int>(order);
	sc.priority = ZONE_RECLAIM_PRIORITY;

	cond_resched();
	TaskFlagsScope flags(PF_MEMALLOC | PF_SWAPWRITE);
	ReclaimStateScope reclaim_state;
	if (zone_pagecache_reclaimable(zone) > zone->min_unmapped_pages) {
		do {
			shrink_zone(zone, &sc);
		} while (sc.nr_reclaimed < nr_pages && --sc.priority >= 0);
	}
	const unsigned long nr_slab_pages0 = zone_stat(zone, NR_SLAB_RECLAIMABLE);
	if (nr_slab_pages0 > zone->min_slab_pages) {
		struct shrink_control shrink = {};
		shrink.gfp_mask = sc.gfp_mask;
		nodes_clear(shrink.nodes_to_scan);
		node_set(zone->node, shrink.nodes_to_scan);
		for (;;) {
			const unsigned long lru_pages = zone_reclaimable_pages(zone);
			if (!shrink_slab(&shrink, sc.nr_scanned, lru_pages))
				break;
			if (zone_stat(zone, NR_SLAB_RECLAIMABLE) + nr_pages <= nr_slab_pages0)
				break;
		}
		const unsigned long nr_slab_pages1 = zone_stat(zone, NR_SLAB_RECLAIMABLE);
		if (nr_slab_pages1 < nr_slab_pages0)
			sc.nr_reclaimed += nr_slab_pages0 - nr_slab_pages1;
	}
	return sc.nr_reclaimed >= nr_pages;
}

} // namespace

extern "C" {

bool pfmemalloc_watermark_ok(pg_data_t *pgdat)
{
	const bool ok = pfmemalloc_watermark_ok_locked(pgdat);
	// Short: kswapd must work on the normal zones.
	if (!ok && waitqueue_active(&pgdat->kswapd_wait)) {
		if (pgdat->classzone_idx > ZONE_NORMAL)
			pgdat->classzone_idx = ZONE_NORMAL;
		wake_up_interruptible(&pgdat->kswapd_wait);
	}
	return ok;
}

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask)
{
	struct scan_control sc = {};
	sc.gfp_mask = memalloc_noio_flags(gfp_mask);
	sc.may_writepage = !laptop_mode;
	sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	sc.order = order;
	sc.priority = DEF_PRIORITY;
	sc.nodemask = nodemask;
	// Throttled until the reserves recover, and now being killed: the
	// caller's allocation no longer matters.
	if (throttle_direct_reclaim(gfp_mask, zonelist, nodemask))
		return 1;
	trace_mm_vmscan_direct_reclaim_begin(order, sc.may_writepage, gfp_mask);
	const unsigned long reclaimed = do_try_to_free_pages(zonelist, &sc);
	trace_mm_vmscan_direct_reclaim_end(reclaimed);
	return reclaimed;
}

int zone_reclaim(struct zone *zone, gfp_t gfp_mask, unsigned int order)
{
	if (zone_pagecache_reclaimable(zone) <= zone->min_unmapped_pages &&
	    zone_stat(zone, NR_SLAB_RECLAIMABLE) <= zone->min_slab_pages)
		return ZONE_RECLAIM_FULL;
	if (!zone_reclaimable(zone))
		return ZONE_RECLAIM_FULL;
	if (!(gfp_mask & GFP_WAIT) || (current->flags & PF_MEMALLOC))
		return ZONE_RECLAIM_NOSCAN;
	// Only the local node's own processors reclaim its zones.
	const int node_id = zone->node;
	if (node_state(node_id, N_CPU) && node_id != numa_node_id())
		return ZONE_RECLAIM_NOSCAN;
	if (test_and_set_bit(ZONE_RECLAIM_LOCKED, &zone->flags))
		return ZONE_RECLAIM_NOSCAN;
	const int ret = __zone_reclaim(zone, gfp_mask, order);
	clear_bit(ZONE_RECLAIM_LOCKED, &zone->flags);
	if (!ret)
		count_vm_event(PGSCAN_ZONE_RECLAIM_FAILED);
	return ret;
}

unsigned long shrink_all_memory(unsigned long nr_to_reclaim)
{
	struct scan_control sc = {};
	sc.gfp_mask = GFP_HIGHUSER_MOVABLE;
	sc.may_swap = 1;
	sc.may_unmap = 1;
	sc.may_writepage = 1;
	sc.nr_to_reclaim = nr_to_reclaim;
	sc.hibernation_mode = 1;
	sc.order = 0;
	sc.priority = DEF_PRIORITY;
	struct zonelist *zonelist = NODE_DATA(numa_node_id())->node_zonelists;
	TaskFlagsScope flags(PF_MEMALLOC);
	ReclaimStateScope reclaim_state;
	return do_try_to_free_pages(zonelist, &sc);
}

unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap)
{
	struct scan_control sc = {};
	sc.may_writepage = !laptop_mode;
	sc.may_unmap = 1;
	sc.may_swap = !noswap;
	sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
	sc.order = 0;
	sc.priority = DEF_PRIORITY;
	sc.target_mem_cgroup = memcg;
	sc.gfp_mask = (gfp_mask & GFP_RECLAIM_MASK) | MEMCG_RECLAIM_EXTRA;
	const int nid = mem_cgroup_select_victim_node(memcg);
	struct zonelist *zonelist = NODE_DATA(nid)->node_zonelists;
	trace_mm_vmscan_memcg_reclaim_begin(0, sc.may_writepage, sc.gfp_mask);
	const unsigned long reclaimed = do_try_to_free_pages(zonelist, &sc);
	trace_mm_vmscan_memcg_reclaim_end(reclaimed);
	return reclaimed;
}

unsigned long mem_cgroup_shrink_node_zone(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap,
					  struct zone *zone, unsigned long *nr_scanned)
{
	struct scan_control sc = {};
	sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
	sc.target_mem_cgroup = memcg;
	sc.may_writepage = !laptop_mode;
	sc.may_unmap = 1;
	sc.may_swap = !noswap;
	sc.order = 0;
	sc.priority = 0;
	sc.swappiness = mem_cgroup_swappiness(memcg);
	sc.gfp_mask = (gfp_mask & GFP_RECLAIM_MASK) | MEMCG_RECLAIM_EXTRA;
	trace_mm_vmscan_memcg_softlimit_reclaim_begin(0, sc.may_writepage, sc.gfp_mask);
	shrink_lruvec(mem_cgroup_zone_lruvec(zone, memcg), &sc);
	trace_mm_vmscan_memcg_softlimit_reclaim_end(sc.nr_reclaimed);
	*nr_scanned = sc.nr_scanned;
	return sc.nr_reclaimed;
}

} // extern "C"

// ---- Shrinkers ----
// The registry of caches that can give memory back. Each call presses on
// every cache in proportion to the pages scanned against the pages
// eligible; work a shrinker could not do (it answered SHRINK_STOP) is
// deferred to the next caller, per node for node-aware shrinkers.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/shrinker.h>
#include <varno/slab.h>
#include <varno/vmstat.h>

#include "shrinker_rules.h"

// shrinker_rwsem guards shrinker_list. Reclaim only tries it for reading,
// so it never waits behind a registration that itself allocates.
static LIST_HEAD(shrinker_list);
static DECLARE_RWSEM(shrinker_rwsem);

// Holds shrinker_rwsem for reading if it could be had without waiting.
class ShrinkerListTryRead {
public:
	[[nodiscard]] ShrinkerListTryRead() : held_(down_read_trylock(&shrinker_rwsem)) {}
	~ShrinkerListTryRead()
	{
		if (held_)
			up_read(&shrinker_rwsem);
	}
	ShrinkerListTryRead(const ShrinkerListTryRead &) = delete;
	ShrinkerListTryRead &operator=(const ShrinkerListTryRead &) = delete;
	explicit operator bool() const { return held_; }

private:
	bool held_;
};

static bool shrinker_numa_aware(const struct shrinker *shrinker)
{
	return shrinker->flags & SHRINKER_NUMA_AWARE;
}

extern "C" int register_shrinker(struct shrinker *shrinker)
{
	// With one node, per-node work is the work.
	if (nr_node_ids == 1)
		shrinker->flags &= ~SHRINKER_NUMA_AWARE;
	const size_t slots = shrinker_numa_aware(shrinker) ? static_cast<size_t>(nr_node_ids) : 1;
	shrinker->nr_deferred = static_cast<atomic_long_t *>(kcalloc(slots, sizeof(atomic_long_t), GFP_KERNEL));
	if (!shrinker->nr_deferred) {
		// Off every list, so that unregistering it still does no harm.
		INIT_LIST_HEAD(&shrinker->list);
		return -ENOMEM;
	}
	WriteSemGuard guard(shrinker_rwsem);
	list_add_tail(&shrinker->list, &shrinker_list);
	return 0;
}
EXPORT_SYMBOL(register_shrinker);

extern "C" void unregister_shrinker(struct shrinker *shrinker)
{
	// A shrinker whose registration failed is on no list.
	if (!shrinker->nr_deferred)
		return;
	{
		WriteSemGuard guard(shrinker_rwsem);
		list_del(&shrinker->list);
	}
	kfree(shrinker->nr_deferred);
	shrinker->nr_deferred = nullptr;
}
EXPORT_SYMBOL(unregister_shrinker);

static unsigned long shrink_slab_node(struct shrink_control *shrinkctl, struct shrinker *shrinker,
				      unsigned long nr_pages_scanned, unsigned long lru_pages)
{
	const int nid = shrinker_numa_aware(shrinker) ? shrinkctl->nid : 0;
	const unsigned long freeable = shrinker->count_objects(shrinker, shrinkctl);
	if (!freeable)
		return 0;
	// Taken over whole, so that concurrent callers do not repeat it.
	const long deferred = atomic_long_xchg(&shrinker->nr_deferred[nid], 0);
	const shrinker_rules::scan_plan plan =
		shrinker_rules::plan_scan(deferred, nr_pages_scanned, shrinker->seeks, freeable, lru_pages);
	if (plan.negative)
		pr_err("shrink_slab: %pF negative objects to delete nr=%ld\n", shrinker->scan_objects,
		       deferred + static_cast<long>(plan.delta));
	trace_mm_shrink_slab_start(shrinker, shrinkctl, deferred, nr_pages_scanned, lru_pages, freeable, plan.delta,
				   plan.total_scan);
	const shrinker_rules::scan_result result = shrinker_rules::run_batches(
		plan.total_scan, static_cast<unsigned long>(shrinker->batch), freeable,
		[&](unsigned long n) {
			shrinkctl->nr_to_scan = n;
			return shrinker->scan_objects(shrinker, shrinkctl);
		},
		[](unsigned long n) {
			count_vm_events(SLABS_SCANNED, n);
			cond_resched();
		});
	const long new_deferred = result.left > 0 ? atomic_long_add_return(result.left, &shrinker->nr_deferred[nid])
						  : atomic_long_read(&shrinker->nr_deferred[nid]);
	trace_mm_shrink_slab_end(shrinker, nid, static_cast<int>(result.freed), deferred, new_deferred, result.left);
	return result.freed;
}

extern "C" unsigned long shrink_slab(struct shrink_control *shrinkctl, unsigned long nr_pages_scanned,
				     unsigned long lru_pages)
{
	unsigned long freed = 0;
	if (nr_pages_scanned == 0)
		nr_pages_scanned = 32;
	// A shrinker is being added or removed: report progress and let the
	// caller come back rather than wait.
	{
		ShrinkerListTryRead reading;
		if (!reading)
			return 1;
		struct shrinker *shrinker;
		list_for_each_entry(shrinker, &shrinker_list, list) {
			if (!shrinker_numa_aware(shrinker)) {
				shrinkctl->nid = 0;
				freed += shrink_slab_node(shrinkctl, shrinker, nr_pages_scanned, lru_pages);
				continue;
			}
			int nid;
			for_each_node_mask(nid, shrinkctl->nodes_to_scan) {
				if (!node_online(nid))
					continue;
				shrinkctl->nid = nid;
				freed += shrink_slab_node(shrinkctl, shrinker, nr_pages_scanned, lru_pages);
			}
		}
	}
	cond_resched();
	return freed;
}
