// Which zone serves an allocation: the walk of the zone list under the
// watermarks with the local node's zones served fairly, then the slow path
// (lower watermarks, compaction, direct reclaim, the out-of-memory killer,
// retries by fixed rules) ending in the rate-limited failure report. Also
// the address-based, exact-size and kernel-object wrappers around it.
#include <trace/events/kmem.h>
#include <varno/delayacct.h>
#include <varno/backing-dev.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/compaction.h>
#include <varno/cpumask.h>
#include <varno/cpuset.h>
#include <varno/dump_stack.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/oom.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>
#include <asm/current.h>
#include <asm/numa.h>

#include "internal.h"
#include "page_alloc_inline.h"

extern "C" {
extern spinlock_t managed_page_count_lock;
gfp_t saved_gfp_mask;
}

namespace {

DEFINE_RATELIMIT_STATE(nopage_rs, 5 * HZ, 10);

int local_node() { return numa_node_id(); }

// Zone-list cache of recently full zones; used only with two or more
// nodes online.
bool zlc_zone_worth_trying(struct zonelist *zonelist, struct zoneref *z, const nodemask_t *allowednodes)
{
	struct zonelist_cache *zlc = zonelist->zlcache_ptr;
	if (!zlc)
		return true;
	const unsigned long i = static_cast<unsigned long>(z - zonelist->_zonerefs);
	const int n = zlc->z_to_n[i];
	return node_isset(n, *allowednodes) && !test_bit(i, zlc->fullzones);
}

void zlc_mark_zone_full(struct zonelist *zonelist, struct zoneref *z)
{
	struct zonelist_cache *zlc = zonelist->zlcache_ptr;
	if (zlc)
		set_bit(static_cast<unsigned long>(z - zonelist->_zonerefs), zlc->fullzones);
}

void zlc_clear_zones_full(struct zonelist *zonelist)
{
	if (zonelist->zlcache_ptr)
		bitmap_zero(zonelist->zlcache_ptr->fullzones, MAX_ZONES_PER_ZONELIST);
}

bool zone_allows_reclaim(struct zone *local_zone, struct zone *zone)
{
	return node_distance(zone->node, local_zone->node) < 30;
}

} // namespace

// ---- Watermarks --------------------------------------------------------

extern "C" bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
				  int alloc_flags)
{
	return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, zone_free_pages(z));
}

extern "C" bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
				       int classzone_idx, int alloc_flags)
{
	long free_pages = zone_free_pages(z);
	if (z->percpu_drift_mark && free_pages < static_cast<long>(z->percpu_drift_mark))
		free_pages = static_cast<long>(zone_page_state_snapshot(z, NR_FREE_PAGES));
	return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

// ---- The zone-list walk --------------------------------------------------

static struct page *get_page_from_freelist(gfp_t gfp_mask, nodemask_t *nodemask, unsigned int order,
					   struct zonelist *zonelist, int high_zoneidx, int alloc_flags,
					   struct zone *preferred_zone, int classzone_idx, int migratetype)
{
	const bool consider_dirty = (alloc_flags & ALLOC_WMARK_LOW) && (gfp_mask & GFP_WRITE);
	// The nodes the zone-list cache lets through, set up with the cache:
	// read in place rather than copied, as the cache only skips zones by
	// them, as a hint.
	const nodemask_t *allowednodes = &node_states[N_MEMORY];
	bool zlc_active = false;
	bool did_zlc_setup = false;
	struct page *page = nullptr;

	for (;;) {
		struct zoneref *z;
		struct zone *zone;
		for_each_zone_zonelist_nodemask(zone, z, zonelist, static_cast<enum zone_type>(high_zoneidx),
						nodemask) {
			if (zlc_active && !zlc_zone_worth_trying(zonelist, z, allowednodes))
				continue;
			// A task held to its cpuset's memory nodes skips the
			// others (softly: a hardwall request says so itself).
			if ((alloc_flags & ALLOC_CPUSET) &&
			    !cpuset_node_allowed_softwall(zone->zone_pgdat->node_id, gfp_mask))
				continue;
			if ((alloc_flags & ALLOC_FAIR) &&
			    (zone->zone_pgdat != preferred_zone->zone_pgdat ||
			     atomic_long_read(&zone->vm_stat[NR_ALLOC_BATCH]) <= 0))
				continue;
			if (consider_dirty && !zone_dirty_ok(zone))
				continue;

			const unsigned long mark = zone->watermark[alloc_flags & ALLOC_WMARK_MASK];
			if (!zone_watermark_ok(zone, order, mark, classzone_idx, alloc_flags)) {
				if (!(alloc_flags & ALLOC_NO_WATERMARKS)) {
					if (!did_zlc_setup && nr_online_nodes > 1) {
						struct zonelist_cache *zlc = zonelist->zlcache_ptr;
						if (zlc && time_after(jiffies, zlc->last_full_zap + HZ)) {
							bitmap_zero(zlc->fullzones, MAX_ZONES_PER_ZONELIST);
							zlc->last_full_zap = jiffies;
						}
						struct task_struct *task = current;
						if (!in_interrupt() && (alloc_flags & ALLOC_CPUSET) && task)
							allowednodes = &task->mems_allowed;
						zlc_active = did_zlc_setup = true;
					}
					if (zone_reclaim_mode == 0 || !zone_allows_reclaim(preferred_zone, zone)) {
						if (zlc_active)
							zlc_mark_zone_full(zonelist, z);
						continue;
					}
					if (zlc_active && !zlc_zone_worth_trying(zonelist, z, allowednodes))
						continue;
					const int ret = zone_reclaim(zone, gfp_mask, order);
					if (ret == ZONE_RECLAIM_NOSCAN || ret == ZONE_RECLAIM_FULL)
						continue;
					if (!zone_watermark_ok(zone, order, mark, classzone_idx, alloc_flags)) {
						if (((alloc_flags & ALLOC_WMARK_MASK) == ALLOC_WMARK_MIN ||
						     ret == ZONE_RECLAIM_SOME) &&
						    zlc_active)
							zlc_mark_zone_full(zonelist, z);
						continue;
					}
				}
			}
			page = buffered_rmqueue(preferred_zone, zone, order, gfp_mask, migratetype);
			if (page)
				break;
			if (zlc_active)
				zlc_mark_zone_full(zonelist, z);
		}
		if (page || !zlc_active)
			break;
		// The cache may have skipped a zone that has pages after all.
		zlc_active = false;
	}
	if (page)
		page->pfmemalloc = (alloc_flags & ALLOC_NO_WATERMARKS) != 0;
	return page;
}

// ---- Failure report and memory summary -----------------------------------

extern "C" void show_free_areas(unsigned int)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		printk("Node %d %s per-cpu:\n", zone->node, zone->name);
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			const struct per_cpu_pages *pcp = &per_cpu_ptr(zone->pageset, cpu)->pcp;
			printk("CPU %4u: hi:%5d, btch:%4d usd:%4d\n", cpu, pcp->high, pcp->batch, pcp->count);
		}
	}
	printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
	       " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
	       " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
	       " free:%lu slab_reclaimable:%lu slab_unreclaimable:%lu\n"
	       " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
	       " free_cma:%lu\n",
	       global_page_state(NR_ACTIVE_ANON), global_page_state(NR_INACTIVE_ANON),
	       global_page_state(NR_ISOLATED_ANON), global_page_state(NR_ACTIVE_FILE),
	       global_page_state(NR_INACTIVE_FILE), global_page_state(NR_ISOLATED_FILE),
	       global_page_state(NR_UNEVICTABLE), global_page_state(NR_FILE_DIRTY),
	       global_page_state(NR_WRITEBACK), global_page_state(NR_UNSTABLE_NFS),
	       global_page_state(NR_FREE_PAGES), global_page_state(NR_SLAB_RECLAIMABLE),
	       global_page_state(NR_SLAB_UNRECLAIMABLE), global_page_state(NR_FILE_MAPPED),
	       global_page_state(NR_SHMEM), global_page_state(NR_PAGETABLE), global_page_state(NR_BOUNCE),
	       global_page_state(NR_FREE_CMA_PAGES));

	auto k = [](unsigned long pages) { return pages << (PAGE_SHIFT - 10); };
	for_each_populated_zone(zone) {
		printk("Node %d %s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB "
		       "inactive_anon:%lukB active_file:%lukB inactive_file:%lukB unevictable:%lukB "
		       "isolated(anon):%lukB isolated(file):%lukB present:%lukB managed:%lukB mlocked:%lukB "
		       "dirty:%lukB writeback:%lukB mapped:%lukB shmem:%lukB slab_reclaimable:%lukB "
		       "slab_unreclaimable:%lukB kernel_stack:%lukB pagetables:%lukB unstable:%lukB "
		       "bounce:%lukB free_cma:%lukB writeback_tmp:%lukB pages_scanned:%lu all_unreclaimable? %s\n",
		       zone->node, zone->name, k(zone_page_state(zone, NR_FREE_PAGES)),
		       k(zone->watermark[WMARK_MIN]), k(zone->watermark[WMARK_LOW]),
		       k(zone->watermark[WMARK_HIGH]), k(zone_page_state(zone, NR_ACTIVE_ANON)),
		       k(zone_page_state(zone, NR_INACTIVE_ANON)), k(zone_page_state(zone, NR_ACTIVE_FILE)),
		       k(zone_page_state(zone, NR_INACTIVE_FILE)), k(zone_page_state(zone, NR_UNEVICTABLE)),
		       k(zone_page_state(zone, NR_ISOLATED_ANON)), k(zone_page_state(zone, NR_ISOLATED_FILE)),
		       k(zone->present_pages), k(zone->managed_pages), k(zone_page_state(zone, NR_MLOCK)),
		       k(zone_page_state(zone, NR_FILE_DIRTY)), k(zone_page_state(zone, NR_WRITEBACK)),
		       k(zone_page_state(zone, NR_FILE_MAPPED)), k(zone_page_state(zone, NR_SHMEM)),
		       k(zone_page_state(zone, NR_SLAB_RECLAIMABLE)), k(zone_page_state(zone, NR_SLAB_UNRECLAIMABLE)),
		       zone_page_state(zone, NR_KERNEL_STACK) * 16, k(zone_page_state(zone, NR_PAGETABLE)),
		       k(zone_page_state(zone, NR_UNSTABLE_NFS)), k(zone_page_state(zone, NR_BOUNCE)),
		       k(zone_page_state(zone, NR_FREE_CMA_PAGES)), k(zone_page_state(zone, NR_WRITEBACK_TEMP)),
		       zone->pages_scanned, !zone_reclaimable(zone) ? "yes" : "no");
		printk("lowmem_reserve[]:");
		for (int i = 0; i < MAX_NR_ZONES; i++)
			pr_cont(" %lu", zone->lowmem_reserve[i]);
		pr_cont("\n");
	}

	static const char types_letter[MIGRATE_TYPES] = {'U', 'E', 'M', 'R', 'I'};
	for_each_populated_zone(zone) {
		unsigned long nr[MAX_ORDER];
		unsigned char types[MAX_ORDER];
		unsigned long total = 0;
		{
			SpinLockIrqSaveGuard guard(zone->lock);
			for (int order = 0; order < MAX_ORDER; order++) {
				const struct free_area *area = &zone->free_area[order];
				nr[order] = area->nr_free;
				total += nr[order] << order;
				types[order] = 0;
				for (int type = 0; type < MIGRATE_TYPES; type++)
					if (!list_empty(&area->free_list[type]))
						types[order] |= static_cast<unsigned char>(1 << type);
			}
		}
		printk("Node %d %s: ", zone->node, zone->name);
		for (int order = 0; order < MAX_ORDER; order++) {
			pr_cont("%lu*%lukB ", nr[order], k(1UL << order));
			if (nr[order]) {
				char letters[MIGRATE_TYPES + 1];
				int n = 0;
				for (int type = 0; type < MIGRATE_TYPES; type++)
					if (types[order] & (1 << type))
						letters[n++] = types_letter[type];
				letters[n] = '\0';
				pr_cont("(%s) ", letters);
			}
		}
		pr_cont("= %lukB\n", k(total));
	}
	printk("%ld total pagecache pages\n", static_cast<long>(global_page_state(NR_FILE_PAGES)));
	show_swap_cache_info();
}

extern "C" void warn_alloc_failed(gfp_t gfp_mask, int order, const char *fmt, ...)
{
	if ((gfp_mask & GFP_NOWARN) || !__ratelimit(&nopage_rs))
		return;
	if (fmt) {
		va_list args;
		va_start(args, fmt);
		char buf[160];
		vsnprintf(buf, sizeof(buf), fmt, args);
		va_end(args);
		pr_warn("%s", buf);
	}
	struct task_struct *task = current;
	pr_warn("%s: page allocation failure: order:%d, mode:0x%x\n", task ? task->comm : "", order, gfp_mask);
	dump_stack();
	// Every node is shown: there is only the local policy so far.
	show_mem(0);
}

// ---- Slow path -----------------------------------------------------------

extern "C" bool pm_suspended_storage(void)
{
	return (gfp_allowed_mask & (GFP_IO | GFP_FS)) != (GFP_IO | GFP_FS);
}

extern "C" void pm_restrict_gfp_mask(void)
{
	WARN_ON(saved_gfp_mask);
	saved_gfp_mask = gfp_allowed_mask;
	gfp_allowed_mask &= ~gfp_t{GFP_IO | GFP_FS};
}

extern "C" void pm_restore_gfp_mask(void)
{
	if (saved_gfp_mask) {
		gfp_allowed_mask = saved_gfp_mask;
		saved_gfp_mask = 0;
	}
}

static unsigned int task_flags()
{
	struct task_struct *task = current;
	return task ? task->flags : 0;
}

// Chosen by the out-of-memory killer: the reserves let it exit.
static bool current_is_oom_victim()
{
	struct task_struct *task = current;
	return task && test_ti_thread_flag(task_thread_info(task), TIF_MEMDIE);
}

static int gfp_to_alloc_flags(gfp_t gfp_mask)
{
	int alloc_flags = ALLOC_WMARK_MIN | ALLOC_CPUSET | static_cast<int>(gfp_mask & GFP_HIGH);
	const bool atomic = !(gfp_mask & (GFP_WAIT | GFP_NO_KSWAPD));
	if (atomic) {
		if (!(gfp_mask & GFP_NOMEMALLOC))
			alloc_flags |= ALLOC_HARDER;
		alloc_flags &= ~ALLOC_CPUSET;
	} else if (!in_interrupt()) {
		// A real-time task must not be held up behind ordinary ones.
		struct task_struct *task = current;
		if (task && rt_task(task))
			alloc_flags |= ALLOC_HARDER;
	}
	if (!(gfp_mask & GFP_NOMEMALLOC)) {
		if (gfp_mask & GFP_MEMALLOC)
			alloc_flags |= ALLOC_NO_WATERMARKS;
		else if (in_serving_softirq() && (task_flags() & PF_MEMALLOC))
			alloc_flags |= ALLOC_NO_WATERMARKS;
		else if (!in_interrupt() && ((task_flags() & PF_MEMALLOC) || current_is_oom_victim()))
			alloc_flags |= ALLOC_NO_WATERMARKS;
	}
	return alloc_flags;
}

extern "C" bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
	return (gfp_to_alloc_flags(gfp_mask) & ALLOC_NO_WATERMARKS) != 0;
}

static bool should_alloc_retry(gfp_t gfp_mask, unsigned int order, unsigned long did_some_progress,
			       unsigned long pages_reclaimed)
{
	if (gfp_mask & GFP_NORETRY)
		return false;
	if (gfp_mask & GFP_NOFAIL)
		return true;
	if (!did_some_progress && pm_suspended_storage())
		return false;
	if (order <= PAGE_ALLOC_COSTLY_ORDER)
		return true;
	return (gfp_mask & GFP_REPEAT) && pages_reclaimed < (1UL << order);
}

static void set_task_memalloc(bool on)
{
	struct task_struct *task = current;
	if (!task)
		return;
	if (on)
		task->flags |= PF_MEMALLOC;
	else
		task->flags &= ~PF_MEMALLOC;
}

static struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
						 int high_zoneidx, nodemask_t *nodemask, int alloc_flags,
						 struct zone *preferred_zone, int classzone_idx, int migratetype,
						 int mode, bool *contended, bool *deferred)
{
	if (!order)
		return nullptr;
	if (compaction_deferred(preferred_zone, static_cast<int>(order))) {
		*deferred = true;
		return nullptr;
	}
	set_task_memalloc(true);
	const unsigned long progress = try_to_compact_pages(zonelist, static_cast<int>(order), gfp_mask, nodemask,
							    mode, contended);
	set_task_memalloc(false);
	if (!progress)
		return nullptr;

	drain_pages(static_cast<unsigned int>(smp_processor_id()));
	struct page *page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
						   alloc_flags & ~ALLOC_NO_WATERMARKS, preferred_zone,
						   classzone_idx, migratetype);
	if (page) {
		preferred_zone->compact_blockskip_flush = false;
		compaction_defer_reset(preferred_zone, static_cast<int>(order), true);
		count_vm_event(COMPACTSUCCESS);
		return page;
	}
	count_vm_event(COMPACTFAIL);
	if (mode != MIGRATE_ASYNC)
		defer_compaction(preferred_zone, static_cast<int>(order));
	cond_resched();
	return nullptr;
}

static struct page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
						 int high_zoneidx, nodemask_t *nodemask, int alloc_flags,
						 struct zone *preferred_zone, int classzone_idx, int migratetype,
						 unsigned long *did_some_progress)
{
	cond_resched();
	// The cpuset's meter of how hard its tasks press on memory.
	cpuset_memory_pressure_bump();
	set_task_memalloc(true);
	{
		ReclaimStateScope reclaim_state;
		*did_some_progress = try_to_free_pages(zonelist, static_cast<int>(order), gfp_mask, nodemask);
	}
	set_task_memalloc(false);
	cond_resched();
	if (!*did_some_progress)
		return nullptr;

	zlc_clear_zones_full(zonelist);
	struct page *page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
						   alloc_flags & ~ALLOC_NO_WATERMARKS, preferred_zone,
						   classzone_idx, migratetype);
	if (!page) {
		drain_all_pages();
		page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
					      alloc_flags & ~ALLOC_NO_WATERMARKS, preferred_zone, classzone_idx,
					      migratetype);
	}
	return page;
}

static struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
					  int high_zoneidx, nodemask_t *nodemask, struct zone *preferred_zone,
					  int classzone_idx, int migratetype)
{
	if (!try_set_zonelist_oom(zonelist, gfp_mask)) {
		// Another task runs the killer: let it finish first.
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(1);
		return nullptr;
	}
	// The freezer must look again: a kill may be under way.
	note_oom_kill();
	// A kill already done may have freed enough: try at the high mark.
	struct page *page = get_page_from_freelist(gfp_mask | GFP_HARDWALL, nodemask, order, zonelist,
						   high_zoneidx, ALLOC_WMARK_HIGH | ALLOC_CPUSET, preferred_zone,
						   classzone_idx, migratetype);
	if (!page) {
		const bool no_kill = !(gfp_mask & GFP_NOFAIL) &&
				     (order > PAGE_ALLOC_COSTLY_ORDER || high_zoneidx < ZONE_NORMAL ||
				      (gfp_mask & GFP_THISNODE));
		if (!no_kill)
			out_of_memory(zonelist, gfp_mask, static_cast<int>(order), nodemask, false);
	}
	clear_zonelist_oom(zonelist, gfp_mask);
	return page;
}

static struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
					   int high_zoneidx, nodemask_t *nodemask, struct zone *preferred_zone,
					   int classzone_idx, int migratetype)
{
	const bool wait = gfp_mask & GFP_WAIT;
	unsigned long pages_reclaimed = 0;
	unsigned long did_some_progress = 0;
	int migration_mode = MIGRATE_ASYNC;
	bool deferred_compaction = false;
	bool contended_compaction = false;
	struct page *page = nullptr;
	int alloc_flags;
	// Tried before reclaim and once more before giving up, each time
	// noting whether compaction was deferred or met contention.
	const auto direct_compact = [&] {
		return __alloc_pages_direct_compact(gfp_mask, order, zonelist, high_zoneidx, nodemask, alloc_flags,
						    preferred_zone, classzone_idx, migratetype, migration_mode,
						    &contended_compaction, &deferred_compaction);
	};

	if (order >= MAX_ORDER) {
		WARN_ON_ONCE(!(gfp_mask & GFP_NOWARN));
		return nullptr;
	}
	if ((gfp_mask & GFP_THISNODE_FLAGS) == GFP_THISNODE_FLAGS)
		goto nopage;

restart:
	if (!(gfp_mask & GFP_NO_KSWAPD)) {
		struct zoneref *z;
		struct zone *zone;
		for_each_zone_zonelist_nodemask(zone, z, zonelist, static_cast<enum zone_type>(high_zoneidx),
						nodemask)
			wakeup_kswapd(zone, static_cast<int>(order),
				      static_cast<enum zone_type>(zone_idx(preferred_zone)));
	}
	alloc_flags = gfp_to_alloc_flags(gfp_mask);
	if (!(alloc_flags & ALLOC_CPUSET) && !nodemask) {
		struct zoneref *zr = first_zones_zonelist(zonelist, static_cast<enum zone_type>(high_zoneidx),
							  nullptr, &preferred_zone);
		classzone_idx = zonelist_zone_idx(zr);
	}

rebalance:
	page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
				      alloc_flags & ~ALLOC_NO_WATERMARKS, preferred_zone, classzone_idx,
				      migratetype);
	if (page)
		return page;

	if (alloc_flags & ALLOC_NO_WATERMARKS) {
		struct zonelist *local = node_zonelist(local_node(), gfp_mask);
		do {
			page = get_page_from_freelist(gfp_mask, nodemask, order, local, high_zoneidx,
						      ALLOC_NO_WATERMARKS, preferred_zone, classzone_idx,
						      migratetype);
			if (!page && (gfp_mask & GFP_NOFAIL))
				wait_iff_congested(preferred_zone, MIGRATE_ASYNC, HZ / 50);
		} while (!page && (gfp_mask & GFP_NOFAIL));
		if (page)
			return page;
	}

	if (!wait) {
		WARN_ON_ONCE(gfp_mask & GFP_NOFAIL);
		goto nopage;
	}
	if (task_flags() & PF_MEMALLOC)
		goto nopage;
	// The killer's victim gets the reserves once; then it fails rather
	// than loop, and exits.
	if (current_is_oom_victim() && !(gfp_mask & GFP_NOFAIL))
		goto nopage;

	page = direct_compact();
	if (page)
		return page;
	if ((deferred_compaction || contended_compaction) && (gfp_mask & GFP_NO_KSWAPD))
		goto nopage;
	if (!(gfp_mask & GFP_NO_KSWAPD) || (task_flags() & PF_KTHREAD))
		migration_mode = MIGRATE_SYNC_LIGHT;

	page = __alloc_pages_direct_reclaim(gfp_mask, order, zonelist, high_zoneidx, nodemask, alloc_flags,
					    preferred_zone, classzone_idx, migratetype, &did_some_progress);
	if (page)
		return page;

	if (!did_some_progress) {
		if ((gfp_mask & GFP_FS) && !(gfp_mask & GFP_NORETRY)) {
			if (oom_killer_disabled)
				goto nopage;
			if ((task_flags() & PF_DUMPCORE) && !(gfp_mask & GFP_NOFAIL))
				goto nopage;
			page = __alloc_pages_may_oom(gfp_mask, order, zonelist, high_zoneidx, nodemask,
						     preferred_zone, classzone_idx, migratetype);
			if (page)
				return page;
			if (!(gfp_mask & GFP_NOFAIL)) {
				if (order > PAGE_ALLOC_COSTLY_ORDER || high_zoneidx < ZONE_NORMAL)
					goto nopage;
			}
			goto restart;
		}
	}

	pages_reclaimed += did_some_progress;
	if (should_alloc_retry(gfp_mask, order, did_some_progress, pages_reclaimed)) {
		wait_iff_congested(preferred_zone, MIGRATE_ASYNC, HZ / 50);
		goto rebalance;
	}
	page = direct_compact();
	if (page)
		return page;

nopage:
	warn_alloc_failed(gfp_mask, static_cast<int>(order), nullptr);
	return nullptr;
}

static void reset_alloc_batches(struct zonelist *zonelist, enum zone_type high_zoneidx,
				struct zone *preferred_zone)
{
	struct zoneref *z;
	struct zone *zone;
	for_each_zone_zonelist(zone, z, zonelist, high_zoneidx) {
		if (zone->zone_pgdat != preferred_zone->zone_pgdat)
			continue;
		const long target = static_cast<long>(zone->watermark[WMARK_HIGH] - zone->watermark[WMARK_LOW]);
		mod_zone_page_state(zone, NR_ALLOC_BATCH,
				    target - atomic_long_read(&zone->vm_stat[NR_ALLOC_BATCH]));
	}
}

// One try at an allocation over the zone list, fast path then slow path.
// alloc_flags is the caller's, kept across its retries: once the fairness
// cycle has been given up for remote zones it stays given up.
static struct page *alloc_pages_attempt(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
					enum zone_type high_zoneidx, nodemask_t *nodemask, int migratetype,
					int &alloc_flags)
{
	struct zone *preferred_zone;
	// With no node set given, the preferred zone is on a node the task's
	// cpuset allows (with cpusets off every node is allowed).
	nodemask_t *preferred_nodes = nodemask;
	struct task_struct *task = current;
	if (!preferred_nodes && cpusets_enabled() && task)
		preferred_nodes = &task->mems_allowed;
	struct zoneref *preferred_ref =
		first_zones_zonelist(zonelist, high_zoneidx, preferred_nodes, &preferred_zone);
	if (!preferred_zone)
		return nullptr;
	const int classzone_idx = zonelist_zone_idx(preferred_ref);

	struct page *page = get_page_from_freelist(gfp_mask | GFP_HARDWALL, nodemask, order, zonelist,
						   high_zoneidx, alloc_flags, preferred_zone, classzone_idx,
						   migratetype);
	if (!page && (alloc_flags & ALLOC_FAIR)) {
		reset_alloc_batches(zonelist, high_zoneidx, preferred_zone);
		alloc_flags &= ~ALLOC_FAIR;
		page = get_page_from_freelist(gfp_mask | GFP_HARDWALL, nodemask, order, zonelist, high_zoneidx,
					      alloc_flags, preferred_zone, classzone_idx, migratetype);
	}
	if (!page) {
		if (task_flags() & PF_MEMALLOC_NOIO)
			gfp_mask &= ~gfp_t{GFP_IO | GFP_FS};
		page = __alloc_pages_slowpath(gfp_mask, order, zonelist, high_zoneidx, nodemask, preferred_zone,
					      classzone_idx, migratetype);
	}
	return page;
}

// The entry from its third step on (alloc_pages_entry has narrowed the
// mask and offered the processor): what the fair pass in line did not
// settle, and every request it does not take, decided afresh.
extern "C" struct page *alloc_pages_after_entry(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
						nodemask_t *nodemask, enum zone_type high_zoneidx, int migratetype)
{
	if (!zonelist->_zonerefs->zone)
		return nullptr;
	// Orders beyond the largest block fail here, before any walk.
	if (order >= MAX_ORDER)
		return __alloc_pages_slowpath(gfp_mask, order, zonelist, high_zoneidx, nodemask, nullptr, 0,
					      migratetype);

	// A failure while the task's cpuset nodes were changing is tried
	// again with the new set: it may have met the set half-changed. With
	// no cpuset beside the top one, no set changes.
	int alloc_flags = ALLOC_WMARK_LOW | ALLOC_CPUSET | ALLOC_FAIR;
	if (!cpusets_enabled())
		return alloc_pages_attempt(gfp_mask, order, zonelist, high_zoneidx, nodemask, migratetype,
					   alloc_flags);
	struct page *page;
	unsigned int cpuset_seq;
	do {
		cpuset_seq = read_mems_allowed_begin();
		page = alloc_pages_attempt(gfp_mask, order, zonelist, high_zoneidx, nodemask, migratetype,
					   alloc_flags);
	} while (!page && read_mems_allowed_retry(cpuset_seq));
	return page;
}

extern "C" struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
					       nodemask_t *nodemask)
{
	return alloc_pages_entry(gfp_mask, order, zonelist, nodemask, nullptr);
}
EXPORT_SYMBOL(__alloc_pages_nodemask);

// ---- Wrappers ------------------------------------------------------------

extern "C" struct zonelist *node_zonelist(int nid, gfp_t flags)
{
	return &NODE_DATA(nid)->node_zonelists[(flags & GFP_THISNODE) ? ZONELIST_NOFALLBACK : ZONELIST_FALLBACK];
}

extern "C" struct page *alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
	if (nid < 0)
		nid = local_node();
	return __alloc_pages_nodemask(gfp_mask, order, node_zonelist(nid, gfp_mask), nullptr);
}
EXPORT_SYMBOL(alloc_pages_node);

extern "C" struct page *alloc_kmem_pages(gfp_t gfp_mask, unsigned int order)
{
	return alloc_pages(gfp_mask, order);
}

extern "C" struct page *alloc_kmem_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
	return alloc_pages_node(nid, gfp_mask, order);
}

extern "C" unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
	struct page *page = alloc_pages(gfp_mask, order);
	return page ? reinterpret_cast<unsigned long>(page_address(page)) : 0;
}
EXPORT_SYMBOL(__get_free_pages);

extern "C" unsigned long get_zeroed_page(gfp_t gfp_mask)
{
	return __get_free_pages(gfp_mask | GFP_ZERO, 0);
}
EXPORT_SYMBOL(get_zeroed_page);

extern "C" void free_pages(unsigned long addr, unsigned int order)
{
	if (addr != 0)
		__free_pages(virt_to_page(reinterpret_cast<void *>(addr)), order);
}
EXPORT_SYMBOL(free_pages);

extern "C" void __free_kmem_pages(struct page *page, unsigned int order)
{
	__free_pages(page, order);
}

extern "C" void free_kmem_pages(unsigned long addr, unsigned int order)
{
	free_pages(addr, order);
}

extern "C" void split_page(struct page *page, unsigned int order)
{
	if (order == 0)
		return;
	BUG_ON(PageHead(page) || PageTail(page));
	for (unsigned long i = 1; i < (1UL << order); i++)
		init_page_count(page + i);
}
EXPORT_SYMBOL_GPL(split_page);

static void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
	if (!addr)
		return nullptr;
	const unsigned long alloc_end = addr + (PAGE_SIZE << order);
	unsigned long used = addr + PAGE_ALIGN(size);
	split_page(virt_to_page(reinterpret_cast<void *>(addr)), order);
	while (used < alloc_end) {
		free_page(used);
		used += PAGE_SIZE;
	}
	return reinterpret_cast<void *>(addr);
}

extern "C" void *alloc_pages_exact(size_t size, gfp_t gfp_mask)
{
	if (size == 0 || size > (PAGE_SIZE << (MAX_ORDER - 1)))
		return nullptr;
	const unsigned int order = get_order(size);
	return make_alloc_exact(__get_free_pages(gfp_mask, order), order, size);
}
EXPORT_SYMBOL(alloc_pages_exact);

extern "C" void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask)
{
	if (size == 0 || size > (PAGE_SIZE << (MAX_ORDER - 1)))
		return nullptr;
	const unsigned int order = get_order(size);
	struct page *p = alloc_pages_node(nid, gfp_mask, order);
	if (!p)
		return nullptr;
	return make_alloc_exact(reinterpret_cast<unsigned long>(page_address(p)), order, size);
}

extern "C" void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = reinterpret_cast<unsigned long>(virt);
	const unsigned long end = addr + PAGE_ALIGN(size);
	for (; addr < end; addr += PAGE_SIZE)
		free_page(addr);
}
EXPORT_SYMBOL(free_pages_exact);

extern "C" void adjust_managed_page_count(struct page *page, long count)
{
	SpinLockGuard guard(managed_page_count_lock);
	page_zone(page)->managed_pages += static_cast<unsigned long>(count);
	totalram_pages += static_cast<unsigned long>(count);
}
EXPORT_SYMBOL(adjust_managed_page_count);

extern "C" void free_reserved_page(struct page *page)
{
	ClearPageReserved(page);
	init_page_count(page);
	__free_page(page);
	adjust_managed_page_count(page, 1);
}

extern "C" unsigned long free_reserved_area(void *start, void *end, int poison, const char *name)
{
	const unsigned long first = PAGE_ALIGN(reinterpret_cast<unsigned long>(start));
	const unsigned long last = reinterpret_cast<unsigned long>(end) & PAGE_MASK;
	unsigned long pages = 0;
	for (unsigned long pos = first; pos < last; pos += PAGE_SIZE, pages++) {
		if (static_cast<unsigned int>(poison) <= 0xff)
			memset(reinterpret_cast<void *>(pos), poison, PAGE_SIZE);
		struct page *page = virt_to_page(reinterpret_cast<void *>(pos));
		ClearPageReserved(page);
		init_page_count(page);
		__free_page(page);
		adjust_managed_page_count(page, 1);
	}
	if (pages && name)
		pr_info("Freeing %s memory: %ldK (%p - %p)\n", name, static_cast<long>(pages << (PAGE_SHIFT - 10)),
			reinterpret_cast<void *>(first), reinterpret_cast<void *>(last));
	return pages;
}
EXPORT_SYMBOL(free_reserved_area);

extern "C" bool is_free_buddy_page(struct page *page)
{
	struct zone *zone = page_zone(page);
	const unsigned long pfn = page_to_pfn(page);
	SpinLockIrqSaveGuard guard(zone->lock);
	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		struct page *page_head = page - (pfn & ((1UL << order) - 1));
		if (PageBuddy(page_head) && page_order(page_head) >= order)
			return true;
	}
	return false;
}
