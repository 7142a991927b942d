// kswapd, the per-node reclaim thread: the page allocator wakes it when a
// zone falls below its low watermark; it reclaims the node's zones until
// they are above their high watermarks for the order asked for, then
// sleeps, first for a tenth of a second on trial, then until the next
// wake-up.
//
// The node's kswapd_max_order and classzone_idx are written by allocating
// tasks and read-and-reset by the thread, both without a lock; kswapd_wait
// and pfmemalloc_wait are the only synchronisation between them.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/cpuset.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/freezer.h>
#include <varno/init.h>
#include <varno/kthread.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/shrinker.h>
#include <varno/swap.h>
#include <varno/topology.h>
#include <varno/vmstat.h>
#include <varno/wait.h>
#include <varno/writeback.h>

#include "vmscan_internal.h"

#include <trace/events/vmscan.h>

namespace {

// Guards every node's kswapd pointer against the thread being stopped:
// whoever holds it and finds the pointer set may use the task, because
// kswapd_stop clears the pointer under it before it lets the thread go.
// Only pointer updates and the binding sit inside; stopping the thread
// waits for it outside, so the processor notifier never waits on reclaim.
constinit DEFINE_MUTEX(kswapd_task_mutex);

// The gap kept above the high watermark while zones are judged
// balanced for reclaim's own sake: min(low watermark, 1% of the zone).
unsigned long balance_gap_of(const struct zone *zone)
{
	const unsigned long one_percent = (zone->managed_pages + 99) / 100;
	return zone->watermark[WMARK_LOW] < one_percent ? zone->watermark[WMARK_LOW] : one_percent;
}

void age_active_anon(struct zone *zone, struct scan_control *sc)
{
	if (!total_swap_pages)
		return;
	struct mem_cgroup *memcg = mem_cgroup_iter(nullptr, nullptr, nullptr);
	do {
		struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, memcg);
		if (inactive_anon_is_low(lruvec))
			shrink_active_list(SWAP_CLUSTER_MAX, lruvec, sc, LRU_ACTIVE_ANON);
		if (!memcg)
			break;
		memcg = mem_cgroup_iter(nullptr, memcg, nullptr);
	} while (memcg);
}

// Reclaims one zone towards its high watermark; true when it scanned
// enough that the priority need not rise.
bool kswapd_shrink_zone(struct zone *zone, int classzone_idx, struct scan_control *sc,
			unsigned long lru_pages, unsigned long *nr_attempted)
{
	const unsigned long high = zone->watermark[WMARK_HIGH];
	sc->nr_to_reclaim = high > SWAP_CLUSTER_MAX ? high : SWAP_CLUSTER_MAX;

	// For a higher order, judge the zone at order 0 when compaction could
	// build the block from free pages.
	int testorder = sc->order;
	if (sc->order && compaction_suitable(zone, sc->order) != COMPACT_SKIPPED)
		testorder = 0;
	if (zone_balanced(zone, testorder, balance_gap_of(zone), classzone_idx))
		return true;

	shrink_zone(zone, sc);
	struct shrink_control shrink = {};
	shrink.gfp_mask = sc->gfp_mask;
	nodes_clear(shrink.nodes_to_scan);
	node_set(zone->node, shrink.nodes_to_scan);
	struct reclaim_state *reclaim_state = current->reclaim_state;
	reclaim_state->reclaimed_slab = 0;
	shrink_slab(&shrink, sc->nr_scanned, lru_pages);
	sc->nr_reclaimed += reclaim_state->reclaimed_slab;

	*nr_attempted += sc->nr_to_reclaim;
	clear_bit(ZONE_WRITEBACK, &zone->flags);
	if (zone_reclaimable(zone) && zone_balanced(zone, testorder, 0, classzone_idx)) {
		clear_bit(ZONE_CONGESTED, &zone->flags);
		clear_bit(ZONE_TAIL_LRU_DIRTY, &zone->flags);
	}
	return sc->nr_scanned >= sc->nr_to_reclaim;
}

// Reclaims the node until it is balanced at order or the priority runs
// out; the order it was judged at in the end.
int balance_pgdat(pg_data_t *pgdat, int order, int *classzone_idx)
{
	int end_zone = 0;
	struct scan_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	sc.priority = DEF_PRIORITY;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	sc.may_writepage = !laptop_mode;
	sc.order = order;
	count_vm_event(PAGEOUTRUN);

	do {
		// A pass may find nothing to isolate, and so never yield inside
		// the scans: offer the processor once a pass.
		cond_resched();
		unsigned long lru_pages = 0;
		unsigned long nr_attempted = 0;
		bool raise_priority = true;
		bool pgdat_needs_compaction = order > 0;
		sc.nr_reclaimed = 0;

		// From the top: the highest zone that needs work bounds the pass.
		int i;
		for (i = pgdat->nr_zones - 1; i >= 0; i--) {
			struct zone *zone = pgdat->node_zones + i;
			if (!populated_zone(zone))
				continue;
			if (sc.priority != DEF_PRIORITY && !zone_reclaimable(zone))
				continue;
			age_active_anon(zone, &sc);
			if (!zone_balanced(zone, order, 0, 0)) {
				end_zone = i;
				break;
			}
			clear_bit(ZONE_CONGESTED, &zone->flags);
			clear_bit(ZONE_TAIL_LRU_DIRTY, &zone->flags);
		}
		if (i < 0)
			break;

		for (i = 0; i <= end_zone; i++) {
			struct zone *zone = pgdat->node_zones + i;
			if (!populated_zone(zone))
				continue;
			lru_pages += zone_reclaimable_pages(zone);
			if (order && zone_watermark_ok(zone, static_cast<unsigned int>(order),
						       zone->watermark[WMARK_LOW], *classzone_idx, 0))
				pgdat_needs_compaction = false;
		}

		// Still short after a few passes: write pages too.
		if (sc.priority < DEF_PRIORITY - 2)
			sc.may_writepage = 1;

		for (i = 0; i <= end_zone; i++) {
			struct zone *zone = pgdat->node_zones + i;
			if (!populated_zone(zone))
				continue;
			if (sc.priority != DEF_PRIORITY && !zone_reclaimable(zone))
				continue;
			sc.nr_scanned = 0;
			unsigned long nr_soft_scanned = 0;
			sc.nr_reclaimed += mem_cgroup_soft_limit_reclaim(zone, order, sc.gfp_mask, &nr_soft_scanned);
			if (kswapd_shrink_zone(zone, end_zone, &sc, lru_pages, &nr_attempted))
				raise_priority = false;
		}

		if (waitqueue_active(&pgdat->pfmemalloc_wait) && pfmemalloc_watermark_ok(pgdat))
			wake_up(&pgdat->pfmemalloc_wait);

		// Twice the block reclaimed: judge the node at order 0 from now.
		if (order && sc.nr_reclaimed >= 2UL << order)
			order = sc.order = 0;

		if (try_to_freeze() || kthread_should_stop())
			break;

		// Reclaim made progress towards a high-order block: compact
		// for it, so that the free pages become one block.
		if (pgdat_needs_compaction && sc.nr_reclaimed > nr_attempted)
			compact_pgdat(pgdat, order);
		if (raise_priority || !sc.nr_reclaimed)
			sc.priority--;
	} while (sc.priority >= 1 && !pgdat_balanced(pgdat, order, *classzone_idx));

	*classzone_idx = end_zone;
	return order;
}

bool prepare_kswapd_sleep(pg_data_t *pgdat, int order, int classzone_idx)
{
	// Throttled tasks wait for kswapd: going to sleep must not strand them.
	if (waitqueue_active(&pgdat->pfmemalloc_wait))
		wake_up_all(&pgdat->pfmemalloc_wait);
	return pgdat_balanced(pgdat, order, classzone_idx);
}

void kswapd_try_to_sleep(pg_data_t *pgdat, int order, int classzone_idx)
{
	if (freezing(current) || kthread_should_stop())
		return;
	long remaining = 0;
	DEFINE_WAIT(wait);
	prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
	// A trial nap first: a wake-up within it means the node is under
	// steady pressure, and the thread stays up.
	if (prepare_kswapd_sleep(pgdat, order, classzone_idx)) {
		remaining = schedule_timeout(HZ / 10);
		finish_wait(&pgdat->kswapd_wait, &wait);
		prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
	}
	if (remaining) {
		count_vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY);
	} else if (prepare_kswapd_sleep(pgdat, order, classzone_idx)) {
		trace_mm_vmscan_kswapd_sleep(pgdat->node_id);
		// Asleep, the node's counters may drift as far as usual; awake,
		// they stay close for the watermark checks.
		set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
		// Compaction's skip hints are cleared while nothing presses.
		reset_isolation_suitable(pgdat);
		if (!kthread_should_stop())
			schedule();
		set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
	} else {
		count_vm_event(KSWAPD_HIGH_WMARK_HIT_QUICKLY);
	}
	finish_wait(&pgdat->kswapd_wait, &wait);
}

int kswapd(void *data)
{
	auto *pgdat = static_cast<pg_data_t *>(data);
	struct task_struct *tsk = current;
	// Reclaiming from the node's own processors keeps its pages in their
	// caches; a node without processors leaves the thread free to run
	// anywhere.
	const struct cpumask *cpumask = cpumask_of_node(pgdat->node_id);
	if (!cpumask_empty(cpumask))
		set_cpus_allowed_ptr(tsk, cpumask);
	// Slab pages freed by the thread's shrinking count as reclaimed.
	ReclaimStateScope reclaim_state;
	tsk->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
	set_freezable();

	int order = 0, new_order = 0, balanced_order = 0;
	int classzone_idx = pgdat->nr_zones - 1;
	int new_classzone_idx = classzone_idx;
	int balanced_classzone_idx = classzone_idx;
	for (;;) {
		bool ret;
		// Read the request unless the last pass fell short of it.
		if (balanced_classzone_idx >= new_classzone_idx && balanced_order == new_order) {
			new_order = pgdat->kswapd_max_order;
			new_classzone_idx = pgdat->classzone_idx;
			pgdat->kswapd_max_order = 0;
			pgdat->classzone_idx = static_cast<enum zone_type>(pgdat->nr_zones - 1);
		}
		if (order < new_order || classzone_idx > new_classzone_idx) {
			// A bigger request came while working: no sleep.
			order = new_order;
			classzone_idx = new_classzone_idx;
		} else {
			kswapd_try_to_sleep(pgdat, balanced_order, balanced_classzone_idx);
			order = pgdat->kswapd_max_order;
			classzone_idx = pgdat->classzone_idx;
			new_order = order;
			new_classzone_idx = classzone_idx;
			pgdat->kswapd_max_order = 0;
			pgdat->classzone_idx = static_cast<enum zone_type>(pgdat->nr_zones - 1);
		}
		ret = try_to_freeze();
		if (kthread_should_stop())
			break;
		// Back from the freezer: look again before reclaiming.
		if (!ret) {
			trace_mm_vmscan_kswapd_wake(pgdat->node_id, order);
			balanced_classzone_idx = classzone_idx;
			balanced_order = balance_pgdat(pgdat, order, &balanced_classzone_idx);
		}
	}
	tsk->flags &= ~(PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD);
	return 0;
}

} // namespace

extern "C" {

bool zone_balanced(struct zone *zone, int order, unsigned long balance_gap, int classzone_idx)
{
	if (!zone_watermark_ok_safe(zone, static_cast<unsigned int>(order), zone->watermark[WMARK_HIGH] + balance_gap,
				    classzone_idx, 0))
		return false;
	if (order && compaction_suitable(zone, order) == COMPACT_SKIPPED)
		return false;
	return true;
}

bool pgdat_balanced(pg_data_t *pgdat, int order, int classzone_idx)
{
	unsigned long managed_pages = 0;
	unsigned long balanced_pages = 0;
	for (int i = 0; i <= classzone_idx; i++) {
		struct zone *zone = pgdat->node_zones + i;
		if (!populated_zone(zone))
			continue;
		managed_pages += zone->managed_pages;
		// A zone that cannot be reclaimed counts as balanced: waiting for
		// it would keep kswapd awake for nothing.
		if (!zone_reclaimable(zone) || zone_balanced(zone, order, 0, i)) {
			balanced_pages += zone->managed_pages;
		} else if (!order) {
			return false;
		}
	}
	if (order)
		return balanced_pages >= (managed_pages >> 2);
	return true;
}

void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx)
{
	if (!populated_zone(zone))
		return;
	// A task confined away from the node does not get to press it.
	if (!cpuset_node_allowed_hardwall(zone->node, GFP_KERNEL))
		return;
	pg_data_t *pgdat = zone->zone_pgdat;
	if (pgdat->kswapd_max_order < order) {
		pgdat->kswapd_max_order = order;
		if (classzone_idx < pgdat->classzone_idx)
			pgdat->classzone_idx = classzone_idx;
	}
	if (!waitqueue_active(&pgdat->kswapd_wait))
		return;
	if (zone_balanced(zone, order, 0, 0))
		return;
	trace_mm_vmscan_wakeup_kswapd(pgdat->node_id, static_cast<int>(zone_idx(zone)), order);
	wake_up_interruptible(&pgdat->kswapd_wait);
}

int kswapd_run(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	if (pgdat->kswapd)
		return 0;
	struct task_struct *task = kthread_create_on_node(kswapd, pgdat, -1, "kswapd%d", nid);
	if (IS_ERR(task)) {
		pr_err("vmscan: Failed to start kswapd on node %d\n", nid);
		pgdat->kswapd = nullptr;
		return static_cast<int>(PTR_ERR(task));
	}
	{
		MutexGuard guard(kswapd_task_mutex);
		pgdat->kswapd = task;
	}
	wake_up_process(task);
	return 0;
}

void kswapd_stop(int nid)
{
	struct task_struct *task;
	{
		// Unpublished first: once the lock is dropped no one else holds
		// the task, and kthread_stop may let it be freed.
		MutexGuard guard(kswapd_task_mutex);
		task = NODE_DATA(nid)->kswapd;
		NODE_DATA(nid)->kswapd = nullptr;
	}
	if (task)
		kthread_stop(task);
}

// A processor of a node coming up (again) lets the node's thread run on
// the node's processors once more.
int kswapd_cpu_callback(struct notifier_block *, unsigned long action, void *)
{
	if (action != CPU_EV_ONLINE && action != (CPU_EV_ONLINE | CPU_EV_FROZEN))
		return NOTIFY_OK;
	// Memory hot-remove may stop a node's thread meanwhile.
	MutexGuard guard(kswapd_task_mutex);
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		pg_data_t *pgdat = NODE_DATA(nid);
		const struct cpumask *mask = cpumask_of_node(pgdat->node_id);
		if (pgdat->kswapd && cpu_below_nr_cpu_ids(cpumask_any_and(cpu_online_mask, mask)))
			set_cpus_allowed_ptr(pgdat->kswapd, mask);
	}
	return NOTIFY_OK;
}

} // extern "C"

static constinit struct notifier_block kswapd_cpu_notifier = {
	.notifier_call = kswapd_cpu_callback,
	.next = nullptr,
	.priority = 0,
};

static int __init kswapd_init(void)
{
	swap_setup();
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		// Without a reclaim thread the system cannot keep memory free.
		if (kswapd_run(nid))
			panic("kswapd: cannot start the reclaim thread of node %d", nid);
	}
	register_cpu_notifier(&kswapd_cpu_notifier);
	return 0;
}
device_initcall(kswapd_init);
