// Memory control groups: the group record, charging and uncharging, the
// per-CPU charge stock, the statistics and event checks, the per-group LRU
// vectors, the hierarchy walk for reclaim, swap accounting and the group
// life cycle. The control files live in their own source.
//
// Lock order: a page's PCG_LOCK → the zone's lru_lock (with LRU care) →
// a counter's lock (res_counter). The move_lock of a group nests inside
// PCG_LOCK. mc.lock is taken alone.
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cgroup.h>
#include <varno/cpu.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/math64.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/notifier.h>
#include <varno/page_cgroup.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/shmem_fs.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/vmstat.h>

#include "internal.h"
#include "memcontrol_files.h"
#include "memcontrol_internal.h"
#include "memcontrol_rules.h"
#include "mm_inline.h"

namespace {

constexpr unsigned long long PAGE_BYTES = 4096;
// Retries of a charge that may OOM before the OOM is recorded.
constexpr int MEM_CGROUP_RECLAIM_RETRIES = 5;
// Passes of one limit reclaim.
constexpr unsigned int HPAGE_PAGES = 512;

static_assert(memcontrol_rules::CHARGE_BATCH == CHARGE_BATCH);

unsigned int page_charge_pages(const struct page *page) { return PageHead(page) ? HPAGE_PAGES : 1; }

} // namespace

extern "C" {
constinit struct mem_cgroup *root_mem_cgroup = nullptr;
EXPORT_SYMBOL(root_mem_cgroup);
// Set once at start-up from really_do_swap_account.
constinit int do_swap_account = 0;
// Groups whose charges are being moved; zero lets statistic updates skip
// every lock.
constinit atomic_t memcg_moving = ATOMIC_INIT(0);
DEFINE_MUTEX(memcg_create_mutex);
constinit struct move_charge_struct mc = {
	.lock = __SPIN_LOCK_UNLOCKED(mc.lock),
	.from = nullptr,
	.to = nullptr,
	.immigrate_flags = 0,
	.precharge = 0,
	.moved_charge = 0,
	.moved_swap = 0,
	.moving_task = nullptr,
	.waitq = __WAIT_QUEUE_HEAD_INITIALIZER(mc.waitq),
};
}

namespace {

// "swapaccount=1" turns swap accounting on at start-up.
constinit int really_do_swap_account = 0;

// Serialises drains of the charge stocks across CPUs.
DEFINE_MUTEX(percpu_charge_mutex);

DEFINE_PER_CPU(struct memcg_stock_pcp, memcg_stock);

int __init enable_swap_account(char *s)
{
	if (!strcmp(s, "1"))
		really_do_swap_account = 1;
	else if (!strcmp(s, "0"))
		really_do_swap_account = 0;
	return 1;
}
__setup("swapaccount=", enable_swap_account);

// ------------------------------------------------------------ records

struct mem_cgroup *memcg_of(struct cgroup_subsys_state *css) { return mem_cgroup_from_css_inline(css); }

struct mem_cgroup *res_owner(struct res_counter *counter, bool memsw)
{
	return memsw ? container_of(counter, struct mem_cgroup, memsw) : container_of(counter, struct mem_cgroup, res);
}

void memcg_get(struct mem_cgroup *memcg) { css_get(&memcg->css); }
void memcg_put(struct mem_cgroup *memcg) { css_put(&memcg->css); }
bool memcg_tryget_online(struct mem_cgroup *memcg) { return css_tryget_online(&memcg->css); }

// ------------------------------------------------------------ statistics

// Adds to a per-CPU count of the running processor.
void stat_add(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx, long val)
{
	PreemptDisableGuard preempt;
	this_cpu_ptr(memcg->stat)->count[idx] += val;
}

void event_add(struct mem_cgroup *memcg, enum mem_cgroup_events_index idx, unsigned long val)
{
	PreemptDisableGuard preempt;
	this_cpu_ptr(memcg->stat)->events[idx] += val;
}

// Whether a ratelimit target fired on this CPU; moves it on when it did.
bool event_ratelimit(struct mem_cgroup_stat_cpu *stat, enum mem_cgroup_events_target target)
{
	unsigned long step = THRESHOLDS_EVENTS_TARGET;
	if (target == MEM_CGROUP_TARGET_SOFTLIMIT)
		step = SOFTLIMIT_EVENTS_TARGET;
	else if (target == MEM_CGROUP_TARGET_NUMAINFO)
		step = NUMAINFO_EVENTS_TARGET;
	return memcontrol_rules::event_target_fires(stat->nr_page_events, stat->targets[target], step);
}

// ------------------------------------------------------------ charge stock

// Gives the stock's pages back to its group; preemption off or the CPU dead.
void drain_stock(struct memcg_stock_pcp *stock)
{
	struct mem_cgroup *old = stock->cached;
	if (stock->nr_pages) {
		const unsigned long bytes = stock->nr_pages * PAGE_BYTES;
		res_counter_uncharge(&old->res, bytes);
		if (do_swap_account)
			res_counter_uncharge(&old->memsw, bytes);
		stock->nr_pages = 0;
	}
	stock->cached = nullptr;
}

bool consume_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	PreemptDisableGuard preempt;
	struct memcg_stock_pcp *stock = this_cpu_ptr(&memcg_stock);
	if (!memcontrol_rules::stock_serves(memcg == stock->cached, stock->nr_pages, nr_pages))
		return false;
	stock->nr_pages -= nr_pages;
	return true;
}

void refill_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	PreemptDisableGuard preempt;
	struct memcg_stock_pcp *stock = this_cpu_ptr(&memcg_stock);
	if (stock->cached != memcg) {
		drain_stock(stock);
		stock->cached = memcg;
	}
	stock->nr_pages += nr_pages;
}

void drain_local_stock(struct work_struct *)
{
	PreemptDisableGuard preempt;
	struct memcg_stock_pcp *stock = this_cpu_ptr(&memcg_stock);
	drain_stock(stock);
	clear_bit(FLUSHING_CACHED_CHARGE, &stock->flags);
}

void drain_all_stock(struct mem_cgroup *root_memcg, bool sync)
{
	OnlineCpusGuard cpus;
	{
		PreemptDisableGuard preempt;
		const int curcpu = smp_processor_id();
		int cpu;
		for_each_online_cpu(cpu) {
			struct memcg_stock_pcp *stock = &per_cpu(memcg_stock, cpu);
			struct mem_cgroup *memcg = stock->cached;
			if (!memcg || !stock->nr_pages)
				continue;
			if (!__mem_cgroup_same_or_subtree(root_memcg, memcg))
				continue;
			if (!test_and_set_bit(FLUSHING_CACHED_CHARGE, &stock->flags)) {
				if (cpu == curcpu)
					drain_local_stock(&stock->work);
				else
					schedule_work_on(cpu, &stock->work);
			}
		}
	}
	if (!sync)
		return;
	int cpu;
	for_each_online_cpu(cpu) {
		struct memcg_stock_pcp *stock = &per_cpu(memcg_stock, cpu);
		if (test_bit(FLUSHING_CACHED_CHARGE, &stock->flags))
			flush_work(&stock->work);
	}
}

// ------------------------------------------------------------ charging

// Whether a task other than the current one moves charges that concern
// the group over its limit; if so, waits for the move to end.
bool mem_cgroup_wait_acct_move(struct mem_cgroup *memcg)
{
	struct task_struct *moving = __atomic_load_n(&mc.moving_task, __ATOMIC_ACQUIRE);
	if (!moving || moving == current)
		return false;
	bool concerned;
	{
		SpinLockGuard guard(mc.lock);
		struct mem_cgroup *from = mc.from;
		struct mem_cgroup *to = mc.to;
		concerned = from && (__mem_cgroup_same_or_subtree(memcg, from) || __mem_cgroup_same_or_subtree(memcg, to));
	}
	if (!concerned)
		return false;
	DEFINE_WAIT(wait);
	prepare_to_wait(&mc.waitq, &wait, TASK_INTERRUPTIBLE);
	if (__atomic_load_n(&mc.moving_task, __ATOMIC_ACQUIRE))
		schedule();
	finish_wait(&mc.waitq, &wait);
	return true;
}

// Records a group OOM for the end of the fault, when the task is in a user
// fault that may handle one.
void mem_cgroup_oom(struct mem_cgroup *memcg, gfp_t mask, int order)
{
	if (!current->memcg_oom.may_oom)
		return;
	memcg_get(memcg);
	current->memcg_oom.memcg = memcg;
	current->memcg_oom.gfp_mask = mask;
	current->memcg_oom.order = order;
}

// Per-CPU statistics summed over the online processors and the dead ones.
long read_stat_locked_cpus(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx)
{
	long val = 0;
	int cpu;
	for_each_online_cpu(cpu)
		val += per_cpu_ptr(memcg->stat, cpu)->count[idx];
	SpinLockGuard guard(memcg->pcp_counter_lock);
	val += memcg->nocpu_base.count[idx];
	return val;
}

} // namespace

extern "C" {

bool __mem_cgroup_same_or_subtree(const struct mem_cgroup *root_memcg, struct mem_cgroup *memcg)
{
	if (root_memcg == memcg)
		return true;
	if (!root_memcg->use_hierarchy || !memcg)
		return false;
	return cgroup_is_descendant(memcg->css.cgroup, root_memcg->css.cgroup);
}

struct mem_cgroup *mem_cgroup_from_css(struct cgroup_subsys_state *css) { return memcg_of(css); }

struct cgroup_subsys_state *mem_cgroup_css(struct mem_cgroup *memcg) { return &memcg->css; }

struct mem_cgroup *mem_cgroup_from_task(struct task_struct *p)
{
	// The task may be exiting with its css_set already gone: then it has
	// no group.
	if (!p)
		return nullptr;
	return memcg_of(task_css(p, memory_cgrp_id));
}

struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg)
{
	if (!memcg->res.parent)
		return nullptr;
	return res_owner(memcg->res.parent, false);
}
EXPORT_SYMBOL(parent_mem_cgroup);

struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm)
{
	RcuReadGuard rcu;
	struct mem_cgroup *memcg;
	do {
		if (!mm) {
			memcg = root_mem_cgroup;
		} else {
			memcg = mem_cgroup_from_task(rcu_dereference(mm->owner));
			if (!memcg)
				memcg = root_mem_cgroup;
		}
	} while (!memcg_tryget_online(memcg));
	return memcg;
}

unsigned long long mem_cgroup_margin(struct mem_cgroup *memcg)
{
	auto margin_of = [](struct res_counter *counter) -> unsigned long long {
		SpinLockIrqSaveGuard guard(counter->lock);
		return memcontrol_rules::margin_pages(counter->usage, counter->limit);
	};
	unsigned long long margin = margin_of(&memcg->res);
	if (do_swap_account)
		margin = min(margin, margin_of(&memcg->memsw));
	return margin;
}

unsigned long mem_cgroup_reclaim(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned long flags)
{
	bool noswap = flags & MEM_CGROUP_RECLAIM_NOSWAP;
	const bool shrink = flags & MEM_CGROUP_RECLAIM_SHRINK;
	if (!shrink && memcg->memsw_is_minimum)
		noswap = true;
	unsigned long total = 0;
	for (int loop = 0; loop < MEM_CGROUP_MAX_RECLAIM_LOOPS; loop++) {
		if (loop)
			drain_all_stock_async(memcg);
		total += try_to_free_mem_cgroup_pages(memcg, gfp_mask, noswap);
		if (total && shrink)
			break;
		if (mem_cgroup_margin(memcg))
			break;
		// Nothing reclaimed after two passes: this will not get better.
		if (loop && !total)
			break;
	}
	return total;
}

void drain_all_stock_async(struct mem_cgroup *root_memcg)
{
	MutexGuard guard(percpu_charge_mutex, try_to_lock);
	if (guard.owns_lock())
		drain_all_stock(root_memcg, false);
}

void drain_all_stock_sync(struct mem_cgroup *root_memcg)
{
	MutexGuard guard(percpu_charge_mutex);
	drain_all_stock(root_memcg, true);
}

int mem_cgroup_try_charge(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages, bool oom)
{
	unsigned int batch = memcontrol_rules::charge_batch(nr_pages);
	if (mem_cgroup_is_root(memcg))
		return 0;
	if (test_ti_thread_flag(task_thread_info(current), TIF_MEMDIE) || fatal_signal_pending(current) || (current->flags & PF_EXITING))
		return -EINTR;
	bool nomem = current->memcg_oom.memcg != nullptr;
	int retries = MEM_CGROUP_RECLAIM_RETRIES;
	if (gfp_mask & GFP_NOFAIL)
		oom = false;
	while (!nomem) {
		// Step: the stock.
		if (consume_stock(memcg, nr_pages))
			return 0;
		bool charged = false;
		bool restart = false;
		// Step: a charge attempt; repeated while retries are left.
		for (;;) {
			if (fatal_signal_pending(current))
				return -EINTR;
			struct res_counter *fail_res = nullptr;
			unsigned long flags = 0;
			struct mem_cgroup *mem_over_limit = nullptr;
			const unsigned long bytes = batch * PAGE_BYTES;
			if (!res_counter_charge(&memcg->res, bytes, &fail_res)) {
				if (!do_swap_account) {
					charged = true;
					break;
				}
				if (!res_counter_charge(&memcg->memsw, bytes, &fail_res)) {
					charged = true;
					break;
				}
				res_counter_uncharge(&memcg->res, bytes);
				mem_over_limit = res_owner(fail_res, true);
				flags |= MEM_CGROUP_RECLAIM_NOSWAP;
			} else {
				mem_over_limit = res_owner(fail_res, false);
			}
			if (batch > nr_pages) {
				batch = nr_pages;
				restart = true;
				break;
			}
			if (!(gfp_mask & GFP_WAIT)) {
				nomem = true;
				break;
			}
			const bool invoke_oom = retries == 0 && oom;
			if (gfp_mask & GFP_NORETRY) {
				if (!invoke_oom && oom) {
					retries--;
					continue;
				}
				nomem = true;
				break;
			}
			const unsigned long reclaimed = mem_cgroup_reclaim(mem_over_limit, gfp_mask, flags);
			if (mem_cgroup_margin(mem_over_limit) >= batch) {
				restart = true;
				break;
			}
			if (memcontrol_rules::retry_on_progress(reclaimed, batch)) {
				restart = true;
				break;
			}
			if (mem_cgroup_wait_acct_move(mem_over_limit)) {
				restart = true;
				break;
			}
			if (invoke_oom) {
				mem_cgroup_oom(mem_over_limit, gfp_mask, memcontrol_rules::charge_order(batch));
				nomem = true;
				break;
			}
			if (!oom) {
				nomem = true;
				break;
			}
			retries--;
		}
		if (charged) {
			if (const unsigned int spare = memcontrol_rules::stock_refill(batch, nr_pages))
				refill_stock(memcg, spare);
			return 0;
		}
		if (!restart)
			break;
	}
	return (gfp_mask & GFP_NOFAIL) ? -EINTR : -ENOMEM;
}

struct mem_cgroup *mem_cgroup_try_charge_mm(struct mm_struct *mm, gfp_t gfp_mask, unsigned int nr_pages, bool oom)
{
	struct mem_cgroup *memcg = get_mem_cgroup_from_mm(mm);
	const int ret = mem_cgroup_try_charge(memcg, gfp_mask, nr_pages, oom);
	memcg_put(memcg);
	if (ret == -EINTR)
		return root_mem_cgroup;
	if (ret)
		return nullptr;
	return memcg;
}

void __mem_cgroup_cancel_charge(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	if (mem_cgroup_is_root(memcg))
		return;
	const unsigned long bytes = nr_pages * PAGE_BYTES;
	res_counter_uncharge(&memcg->res, bytes);
	if (do_swap_account)
		res_counter_uncharge(&memcg->memsw, bytes);
}

void mem_cgroup_charge_statistics(struct mem_cgroup *memcg, struct page *page, bool anon, int nr_pages)
{
	PreemptDisableGuard preempt;
	struct mem_cgroup_stat_cpu *stat = this_cpu_ptr(memcg->stat);
	if (anon)
		stat->count[MEM_CGROUP_STAT_RSS] += nr_pages;
	else
		stat->count[MEM_CGROUP_STAT_CACHE] += nr_pages;
	if (PageHead(page))
		stat->count[MEM_CGROUP_STAT_RSS_HUGE] += nr_pages;
	if (nr_pages > 0) {
		stat->events[MEM_CGROUP_EVENTS_PGPGIN]++;
	} else {
		stat->events[MEM_CGROUP_EVENTS_PGPGOUT]++;
		nr_pages = -nr_pages;
	}
	stat->nr_page_events += nr_pages;
}

void mem_cgroup_swap_statistics(struct mem_cgroup *memcg, bool charge)
{
	stat_add(memcg, MEM_CGROUP_STAT_SWAP, charge ? 1 : -1);
}

void memcg_check_events(struct mem_cgroup *memcg, struct page *page)
{
	bool softlimit = false;
	bool numainfo = false;
	{
		PreemptDisableGuard preempt;
		struct mem_cgroup_stat_cpu *stat = this_cpu_ptr(memcg->stat);
		if (!event_ratelimit(stat, MEM_CGROUP_TARGET_THRESH))
			return;
		softlimit = event_ratelimit(stat, MEM_CGROUP_TARGET_SOFTLIMIT);
		numainfo = event_ratelimit(stat, MEM_CGROUP_TARGET_NUMAINFO);
	}
	for (struct mem_cgroup *m = memcg; m; m = parent_mem_cgroup(m)) {
		__mem_cgroup_threshold(m, false);
		if (do_swap_account)
			__mem_cgroup_threshold(m, true);
	}
	if (softlimit)
		mem_cgroup_update_tree(memcg, page);
	if (numainfo)
		atomic_inc(&memcg->numainfo_events);
}

void __mem_cgroup_commit_charge(struct mem_cgroup *memcg, struct page *page, unsigned int nr_pages,
				enum charge_type ctype, bool lrucare)
{
	struct page_cgroup *pc = lookup_page_cgroup(page);
	{
		PageCgroupLockGuard pcg(pc);
		auto bind = [&] {
			pc->mem_cgroup = memcg;
			__atomic_fetch_or(&pc->flags, 1UL << PCG_USED, __ATOMIC_RELEASE);
		};
		if (lrucare) {
			struct zone *zone = page_zone(page);
			SpinLockIrqGuard lru(zone->lru_lock);
			bool was_on_lru = false;
			if (PageLRU(page)) {
				struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, pc->mem_cgroup);
				ClearPageLRU(page);
				del_page_from_lru_list(page, lruvec, page_lru(page));
				was_on_lru = true;
			}
			bind();
			if (was_on_lru) {
				struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, pc->mem_cgroup);
				WARN_ON_ONCE(PageLRU(page));
				SetPageLRU(page);
				add_page_to_lru_list(page, lruvec, page_lru(page));
			}
		} else {
			bind();
		}
		mem_cgroup_charge_statistics(memcg, page, ctype == MEM_CGROUP_CHARGE_TYPE_ANON, static_cast<int>(nr_pages));
	}
	memcg_check_events(memcg, page);
}

} // extern "C"

// ------------------------------------------------------------ charge entry points

namespace {

int __mem_cgroup_try_charge_swapin(struct mm_struct *mm, struct page *page, gfp_t mask, struct mem_cgroup **memcgp)
{
	struct page_cgroup *pc = lookup_page_cgroup(page);
	// Already charged (a page that another task swapped in and charged).
	if (PageCgroupUsed(pc)) {
		*memcgp = nullptr;
		return 0;
	}
	struct mem_cgroup *memcg = nullptr;
	if (do_swap_account)
		memcg = try_get_mem_cgroup_from_page(page);
	if (!memcg)
		memcg = get_mem_cgroup_from_mm(mm);
	const int ret = mem_cgroup_try_charge(memcg, mask, 1, true);
	memcg_put(memcg);
	if (ret == -EINTR) {
		*memcgp = root_mem_cgroup;
		return 0;
	}
	if (ret)
		return ret;
	*memcgp = memcg;
	return 0;
}

void __mem_cgroup_commit_charge_swapin(struct page *page, struct mem_cgroup *memcg, enum charge_type ctype)
{
	if (mem_cgroup_disabled() || !memcg)
		return;
	__mem_cgroup_commit_charge(memcg, page, 1, ctype, true);
	// The page is in memory again: its swap slot no longer counts in
	// memory plus swap (the slot itself goes when the swap cache drops it).
	if (do_swap_account && PageSwapCache(page))
		mem_cgroup_uncharge_swap(swp_entry_t{page->private_});
}

} // namespace

extern "C" {

int mem_cgroup_charge_anon(struct page *page, struct mm_struct *mm, gfp_t gfp_mask)
{
	if (mem_cgroup_disabled())
		return 0;
	WARN_ON_ONCE(page_mapped(page));
	WARN_ON_ONCE(page->mapping && !PageAnon(page));
	unsigned int nr_pages = 1;
	bool oom = true;
	if (PageHead(page)) {
		// A huge page falls back to small pages rather than OOM.
		nr_pages = HPAGE_PAGES;
		oom = false;
	}
	struct mem_cgroup *memcg = mem_cgroup_try_charge_mm(mm, gfp_mask, nr_pages, oom);
	if (!memcg)
		return -ENOMEM;
	__mem_cgroup_commit_charge(memcg, page, nr_pages, MEM_CGROUP_CHARGE_TYPE_ANON, false);
	return 0;
}

int mem_cgroup_charge_file(struct page *page, struct mm_struct *mm, gfp_t gfp_mask)
{
	if (mem_cgroup_disabled())
		return 0;
	if (PageHead(page) || PageTail(page))
		return 0;
	if (PageSwapCache(page)) {
		struct mem_cgroup *memcg = nullptr;
		const int ret = __mem_cgroup_try_charge_swapin(mm, page, gfp_mask, &memcg);
		if (!ret)
			__mem_cgroup_commit_charge_swapin(page, memcg, MEM_CGROUP_CHARGE_TYPE_CACHE);
		return ret;
	}
	struct mem_cgroup *memcg = mem_cgroup_try_charge_mm(mm, gfp_mask, 1, true);
	if (!memcg)
		return -ENOMEM;
	__mem_cgroup_commit_charge(memcg, page, 1, MEM_CGROUP_CHARGE_TYPE_CACHE, false);
	return 0;
}

int mem_cgroup_try_charge_swapin(struct mm_struct *mm, struct page *page, gfp_t gfp_mask, struct mem_cgroup **memcgp)
{
	*memcgp = nullptr;
	if (mem_cgroup_disabled())
		return 0;
	// A page that left the swap cache meanwhile is charged like a new one.
	if (!PageSwapCache(page)) {
		struct mem_cgroup *memcg = mem_cgroup_try_charge_mm(mm, gfp_mask, 1, true);
		if (!memcg)
			return -ENOMEM;
		*memcgp = memcg;
		return 0;
	}
	return __mem_cgroup_try_charge_swapin(mm, page, gfp_mask, memcgp);
}

void mem_cgroup_commit_charge_swapin(struct page *page, struct mem_cgroup *memcg)
{
	__mem_cgroup_commit_charge_swapin(page, memcg, MEM_CGROUP_CHARGE_TYPE_ANON);
}

void mem_cgroup_cancel_charge_swapin(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg)
		return;
	__mem_cgroup_cancel_charge(memcg, 1);
}

} // extern "C"

// ------------------------------------------------------------ uncharge

namespace {

void mem_cgroup_do_uncharge(struct mem_cgroup *memcg, unsigned int nr_pages, enum charge_type ctype)
{
	const bool uncharge_memsw = do_swap_account && ctype != MEM_CGROUP_CHARGE_TYPE_SWAPOUT;
	struct memcg_batch_info *batch = &current->memcg_batch;
	if (!batch->memcg)
		batch->memcg = memcg;
	if (memcontrol_rules::uncharge_gathers(batch->do_batch, test_ti_thread_flag(task_thread_info(current), TIF_MEMDIE),
					       nr_pages, batch->memcg == memcg)) {
		batch->nr_pages++;
		if (uncharge_memsw)
			batch->memsw_nr_pages++;
		return;
	}
	const unsigned long bytes = nr_pages * PAGE_BYTES;
	res_counter_uncharge(&memcg->res, bytes);
	if (uncharge_memsw)
		res_counter_uncharge(&memcg->memsw, bytes);
	if (batch->memcg != memcg)
		memcg_oom_recover(memcg);
}

struct mem_cgroup *__mem_cgroup_uncharge_common(struct page *page, enum charge_type ctype, bool end_migration)
{
	if (mem_cgroup_disabled())
		return nullptr;
	const unsigned int nr_pages = page_charge_pages(page);
	struct page_cgroup *pc = lookup_page_cgroup(page);
	if (!PageCgroupUsed(pc))
		return nullptr;
	struct mem_cgroup *memcg;
	{
		PageCgroupLockGuard pcg(pc);
		memcg = pc->mem_cgroup;
		if (!PageCgroupUsed(pc))
			return nullptr;
		bool anon = PageAnon(page);
		switch (ctype) {
		case MEM_CGROUP_CHARGE_TYPE_ANON:
			// A page of the swap cache that an anonymous mapping
			// held: counted as anonymous whatever its mapping says.
			anon = true;
			[[fallthrough]];
		case MEM_CGROUP_CHARGE_TYPE_DROP:
			if (page_mapped(page))
				return nullptr;
			if (!end_migration && PageCgroupMigration(pc))
				return nullptr;
			break;
		case MEM_CGROUP_CHARGE_TYPE_SWAPOUT:
			if (!PageAnon(page)) {
				// A tmpfs page keeps its charge in the page cache.
				if (page->mapping && PageSwapBacked(page))
					return nullptr;
			} else if (page_mapped(page)) {
				return nullptr;
			}
			break;
		case MEM_CGROUP_CHARGE_TYPE_CACHE:
			break;
		}
		mem_cgroup_charge_statistics(memcg, page, anon, -static_cast<int>(nr_pages));
		// The owner stays recorded: swap-out reads it.
		ClearPageCgroupUsed(pc);
	}
	memcg_check_events(memcg, page);
	if (do_swap_account && ctype == MEM_CGROUP_CHARGE_TYPE_SWAPOUT) {
		mem_cgroup_swap_statistics(memcg, true);
		// Held by the swap record, dropped by mem_cgroup_uncharge_swap.
		memcg_get(memcg);
	}
	if (!end_migration && !mem_cgroup_is_root(memcg))
		mem_cgroup_do_uncharge(memcg, nr_pages, ctype);
	return memcg;
}

} // namespace

extern "C" {

void mem_cgroup_uncharge_page(struct page *page)
{
	if (page_mapped(page))
		return;
	WARN_ON_ONCE(page->mapping && !PageAnon(page));
	// A page in the swap cache keeps its charge until it leaves it.
	if (PageSwapCache(page))
		return;
	__mem_cgroup_uncharge_common(page, MEM_CGROUP_CHARGE_TYPE_ANON, false);
}

void mem_cgroup_uncharge_cache_page(struct page *page)
{
	WARN_ON_ONCE(page_mapped(page));
	WARN_ON_ONCE(page->mapping);
	__mem_cgroup_uncharge_common(page, MEM_CGROUP_CHARGE_TYPE_CACHE, false);
}

void mem_cgroup_uncharge_start(void)
{
	struct memcg_batch_info *batch = &current->memcg_batch;
	if (++batch->do_batch == 1) {
		batch->memcg = nullptr;
		batch->nr_pages = 0;
		batch->memsw_nr_pages = 0;
	}
}

void mem_cgroup_uncharge_end(void)
{
	struct memcg_batch_info *batch = &current->memcg_batch;
	if (!batch->do_batch)
		return;
	if (--batch->do_batch)
		return;
	struct mem_cgroup *memcg = batch->memcg;
	if (!memcg)
		return;
	if (batch->nr_pages)
		res_counter_uncharge(&memcg->res, batch->nr_pages * PAGE_BYTES);
	if (batch->memsw_nr_pages)
		res_counter_uncharge(&memcg->memsw, batch->memsw_nr_pages * PAGE_BYTES);
	memcg_oom_recover(memcg);
	batch->memcg = nullptr;
}

void mem_cgroup_uncharge_swapcache(struct page *page, swp_entry_t ent, bool swapout)
{
	if (!swapout) {
		__mem_cgroup_uncharge_common(page, MEM_CGROUP_CHARGE_TYPE_DROP, false);
		return;
	}
	struct mem_cgroup *memcg = __mem_cgroup_uncharge_common(page, MEM_CGROUP_CHARGE_TYPE_SWAPOUT, false);
	if (do_swap_account && memcg)
		swap_cgroup_record(ent, static_cast<unsigned short>(memcg->css.id));
}

void mem_cgroup_uncharge_swap(swp_entry_t ent)
{
	if (!do_swap_account)
		return;
	const unsigned short id = swap_cgroup_record(ent, 0);
	RcuReadGuard rcu;
	struct mem_cgroup *memcg = mem_cgroup_lookup(id);
	if (!memcg)
		return;
	// The group may be offline: the swap record's reference keeps it.
	if (!mem_cgroup_is_root(memcg))
		res_counter_uncharge(&memcg->memsw, PAGE_BYTES);
	mem_cgroup_swap_statistics(memcg, false);
	memcg_put(memcg);
}

struct mem_cgroup *mem_cgroup_lookup(unsigned short id)
{
	if (!id)
		return nullptr;
	return memcg_of(css_from_id(id, &memory_cgrp_subsys));
}

struct mem_cgroup *try_get_mem_cgroup_from_page(struct page *page)
{
	struct page_cgroup *pc = lookup_page_cgroup(page);
	struct mem_cgroup *memcg = nullptr;
	{
		PageCgroupLockGuard pcg(pc);
		if (PageCgroupUsed(pc)) {
			memcg = pc->mem_cgroup;
			if (memcg && !memcg_tryget_online(memcg))
				memcg = nullptr;
		} else if (PageSwapCache(page)) {
			const unsigned short id = lookup_swap_cgroup_id(swp_entry_t{page->private_});
			RcuReadGuard rcu;
			memcg = mem_cgroup_lookup(id);
			if (memcg && !memcg_tryget_online(memcg))
				memcg = nullptr;
		}
	}
	return memcg;
}

} // extern "C"

// ------------------------------------------------------------ statistics

extern "C" {

void __mem_cgroup_begin_update_page_stat(struct page *page, bool *locked, unsigned long *flags)
{
	struct page_cgroup *pc = lookup_page_cgroup(page);
	for (;;) {
		struct mem_cgroup *memcg = pc->mem_cgroup;
		if (!memcg || !PageCgroupUsed(pc) || atomic_read(&memcg->moving_account) <= 0)
			return;
		// Held across the caller's change of the page's state, so that
		// the statistic and the owner change together; released by
		// __mem_cgroup_end_update_page_stat.
		spin_lock_irqsave(&memcg->move_lock, *flags);
		if (memcg == pc->mem_cgroup && PageCgroupUsed(pc)) {
			*locked = true;
			return;
		}
		spin_unlock_irqrestore(&memcg->move_lock, *flags);
	}
}

void __mem_cgroup_end_update_page_stat(struct page *page, unsigned long *flags)
{
	struct page_cgroup *pc = lookup_page_cgroup(page);
	spin_unlock_irqrestore(&pc->mem_cgroup->move_lock, *flags);
}

void mem_cgroup_update_page_stat(struct page *page, enum mem_cgroup_stat_index idx, int val)
{
	if (mem_cgroup_disabled())
		return;
	struct page_cgroup *pc = lookup_page_cgroup(page);
	struct mem_cgroup *memcg = pc->mem_cgroup;
	if (!memcg || !PageCgroupUsed(pc))
		return;
	stat_add(memcg, idx, val);
}

void __mem_cgroup_count_vm_event(struct mm_struct *mm, int idx)
{
	RcuReadGuard rcu;
	struct mem_cgroup *memcg = mem_cgroup_from_task(rcu_dereference(mm->owner));
	if (!memcg)
		return;
	if (idx == PGFAULT)
		event_add(memcg, MEM_CGROUP_EVENTS_PGFAULT, 1);
	else if (idx == PGMAJFAULT)
		event_add(memcg, MEM_CGROUP_EVENTS_PGMAJFAULT, 1);
}
EXPORT_SYMBOL(__mem_cgroup_count_vm_event);

long mem_cgroup_read_stat(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx)
{
	OnlineCpusGuard cpus;
	return read_stat_locked_cpus(memcg, idx);
}

unsigned long mem_cgroup_read_events(struct mem_cgroup *memcg, enum mem_cgroup_events_index idx)
{
	OnlineCpusGuard cpus;
	unsigned long val = 0;
	int cpu;
	for_each_online_cpu(cpu)
		val += per_cpu_ptr(memcg->stat, cpu)->events[idx];
	SpinLockGuard guard(memcg->pcp_counter_lock);
	return val + memcg->nocpu_base.events[idx];
}

long mem_cgroup_recursive_stat(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx)
{
	long val = 0;
	for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
	     iter = mem_cgroup_iter(memcg, iter, nullptr))
		val += mem_cgroup_read_stat(iter, idx);
	return val < 0 ? 0 : val;
}

} // extern "C"

// ------------------------------------------------------------ LRU vectors

extern "C" {

struct mem_cgroup_per_zone *mem_cgroup_zone_zoneinfo(struct mem_cgroup *memcg, int nid, int zid)
{
	return &memcg->nodeinfo[nid]->zoneinfo[zid];
}

struct lruvec *mem_cgroup_zone_lruvec(struct zone *zone, struct mem_cgroup *memcg)
{
	struct lruvec *lruvec;
	if (mem_cgroup_disabled() || !memcg) {
		lruvec = &zone->lruvec;
	} else {
		lruvec = &mem_cgroup_zone_zoneinfo(memcg, zone->node, zone_idx(zone))->lruvec;
	}
	// A group's vectors may have been set up before the zone existed
	// (memory hot-add): they learn their zone on first use.
	if (unlikely(lruvec->zone != zone))
		lruvec->zone = zone;
	return lruvec;
}

struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct zone *zone)
{
	if (mem_cgroup_disabled())
		return &zone->lruvec;
	struct page_cgroup *pc = lookup_page_cgroup(page);
	struct mem_cgroup *memcg = pc->mem_cgroup;
	// A page neither on a list nor charged may name a group that is gone:
	// it goes on the root's lists.
	if (!PageLRU(page) && !PageCgroupUsed(pc) && memcg != root_mem_cgroup)
		pc->mem_cgroup = memcg = root_mem_cgroup;
	if (!memcg)
		pc->mem_cgroup = memcg = root_mem_cgroup;
	struct lruvec *lruvec = &mem_cgroup_zone_zoneinfo(memcg, page_to_nid(page), page_zonenum(page))->lruvec;
	if (unlikely(lruvec->zone != zone))
		lruvec->zone = zone;
	return lruvec;
}

void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int nr_pages)
{
	if (mem_cgroup_disabled())
		return;
	struct mem_cgroup_per_zone *mz = container_of(lruvec, struct mem_cgroup_per_zone, lruvec);
	mz->lru_size[lru] += nr_pages;
}

unsigned long mem_cgroup_get_lru_size(struct lruvec *lruvec, enum lru_list lru)
{
	struct mem_cgroup_per_zone *mz = container_of(lruvec, struct mem_cgroup_per_zone, lruvec);
	return mz->lru_size[lru];
}

unsigned long mem_cgroup_nr_lru_pages(struct mem_cgroup *memcg, unsigned int lru_mask)
{
	unsigned long nr = 0;
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
			struct mem_cgroup_per_zone *mz = mem_cgroup_zone_zoneinfo(memcg, nid, zid);
			for (int lru = 0; lru < NR_LRU_LISTS; lru++)
				if (lru_mask & (1U << lru))
					nr += mz->lru_size[lru];
		}
	}
	return nr;
}

bool mem_cgroup_inactive_anon_is_low(struct lruvec *lruvec)
{
	return memcontrol_rules::inactive_anon_low(mem_cgroup_get_lru_size(lruvec, LRU_INACTIVE_ANON),
						   mem_cgroup_get_lru_size(lruvec, LRU_ACTIVE_ANON));
}

int mem_cgroup_swappiness(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg || mem_cgroup_is_root(memcg))
		return vm_swappiness;
	return memcg->swappiness;
}

bool test_mem_cgroup_node_reclaimable(struct mem_cgroup *memcg, int nid, bool noswap)
{
	auto node_pages = [&](unsigned int mask) {
		unsigned long nr = 0;
		for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
			struct mem_cgroup_per_zone *mz = mem_cgroup_zone_zoneinfo(memcg, nid, zid);
			for (int lru = 0; lru < NR_LRU_LISTS; lru++)
				if (mask & (1U << lru))
					nr += mz->lru_size[lru];
		}
		return nr;
	};
	constexpr unsigned int FILE_LISTS = (1U << LRU_INACTIVE_FILE) | (1U << LRU_ACTIVE_FILE);
	constexpr unsigned int ANON_LISTS = (1U << LRU_INACTIVE_ANON) | (1U << LRU_ACTIVE_ANON);
	if (node_pages(FILE_LISTS))
		return true;
	if (noswap || !total_swap_pages)
		return false;
	return node_pages(ANON_LISTS) != 0;
}

bool mm_match_cgroup(struct mm_struct *mm, struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg)
		return true;
	RcuReadGuard rcu;
	struct mem_cgroup *task_memcg = mem_cgroup_from_task(rcu_dereference(mm->owner));
	return task_memcg && __mem_cgroup_same_or_subtree(memcg, task_memcg);
}

struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg)
{
	if (!memcg)
		memcg = root_mem_cgroup;
	return &memcg->vmpressure;
}

struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr)
{
	return &container_of(vmpr, struct mem_cgroup, vmpressure)->css;
}

} // extern "C"

// ------------------------------------------------------------ hierarchy walk

namespace {

// The pre-order successor of last_visited below root that can be
// referenced and is initialised; root itself without a reference.
struct mem_cgroup *__mem_cgroup_iter_next(struct mem_cgroup *root, struct mem_cgroup *last_visited)
{
	struct cgroup_subsys_state *prev_css = last_visited ? &last_visited->css : nullptr;
	struct cgroup_subsys_state *next_css;
	for (;;) {
		next_css = css_next_descendant_pre(prev_css, &root->css);
		if (!next_css)
			return nullptr;
		struct mem_cgroup *memcg = memcg_of(next_css);
		if (memcg == root)
			return root;
		if (memcg_tryget_online(memcg)) {
			if (__atomic_load_n(&memcg->initialized, __ATOMIC_ACQUIRE))
				return memcg;
			memcg_put(memcg);
		}
		prev_css = next_css;
	}
}

} // namespace

extern "C" {

void mem_cgroup_invalidate_reclaim_iterators(struct mem_cgroup *memcg)
{
	// A stored walk position may point at this group: every ancestor's
	// walk starts over.
	while ((memcg = parent_mem_cgroup(memcg)))
		atomic_inc(&memcg->dead_count);
	if (root_mem_cgroup && !root_mem_cgroup->use_hierarchy)
		atomic_inc(&root_mem_cgroup->dead_count);
}

struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
				   struct mem_cgroup_reclaim_cookie *reclaim)
{
	if (mem_cgroup_disabled())
		return nullptr;
	if (!root)
		root = root_mem_cgroup;
	auto put_prev = [&] {
		if (prev && prev != root)
			memcg_put(prev);
	};
	if (!root->use_hierarchy && root != root_mem_cgroup) {
		put_prev();
		return prev ? nullptr : root;
	}
	struct mem_cgroup *memcg = nullptr;
	struct mem_cgroup *last_visited = nullptr;
	RcuReadGuard rcu;
	while (!memcg) {
		struct mem_cgroup_reclaim_iter *iter = nullptr;
		int seq = 0;
		if (reclaim) {
			struct zone *zone = reclaim->zone;
			iter = &mem_cgroup_zone_zoneinfo(root, zone->node, zone_idx(zone))->reclaim_iter[reclaim->priority];
			if (prev && reclaim->generation != iter->generation) {
				iter->last_visited = nullptr;
				break;
			}
			// Load the shared position; valid only while no group
			// below root went offline since it was stored.
			seq = atomic_read(&root->dead_count);
			if (iter->last_dead_count == seq) {
				__atomic_thread_fence(__ATOMIC_ACQUIRE);
				last_visited = iter->last_visited;
				if (last_visited && last_visited != root && !memcg_tryget_online(last_visited))
					last_visited = nullptr;
			} else {
				last_visited = nullptr;
			}
		} else {
			last_visited = prev;
		}
		memcg = __mem_cgroup_iter_next(root, last_visited);
		if (reclaim) {
			if (last_visited && last_visited != root)
				memcg_put(last_visited);
			iter->last_visited = memcg;
			__atomic_thread_fence(__ATOMIC_RELEASE);
			iter->last_dead_count = seq;
			if (!memcg)
				iter->generation++;
			else if (!prev && memcg)
				reclaim->generation = iter->generation;
		}
		if (prev && !memcg)
			break;
		if (!reclaim)
			break;
	}
	put_prev();
	return memcg;
}

void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev)
{
	if (!root)
		root = root_mem_cgroup;
	if (prev && prev != root)
		memcg_put(prev);
}

int mem_cgroup_count_children(struct mem_cgroup *memcg)
{
	int num = 0;
	for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
	     iter = mem_cgroup_iter(memcg, iter, nullptr))
		num++;
	return num;
}

} // extern "C"

// ------------------------------------------------------------ migration and replacement

extern "C" {

void mem_cgroup_prepare_migration(struct page *page, struct page *newpage, struct mem_cgroup **memcgp)
{
	*memcgp = nullptr;
	if (mem_cgroup_disabled())
		return;
	const unsigned int nr_pages = page_charge_pages(page);
	struct page_cgroup *pc = lookup_page_cgroup(page);
	struct mem_cgroup *memcg = nullptr;
	{
		PageCgroupLockGuard pcg(pc);
		if (PageCgroupUsed(pc)) {
			memcg = pc->mem_cgroup;
			memcg_get(memcg);
			// The old page's anonymous uncharges wait for the end
			// of the migration, which decides who keeps the charge.
			if (PageAnon(page))
				SetPageCgroupMigration(pc);
		}
	}
	if (!memcg)
		return;
	*memcgp = memcg;
	// Bound without charging: one of the two pages is uncharged at the end.
	const enum charge_type ctype = PageAnon(page) ? MEM_CGROUP_CHARGE_TYPE_ANON : MEM_CGROUP_CHARGE_TYPE_CACHE;
	__mem_cgroup_commit_charge(memcg, newpage, nr_pages, ctype, false);
}

void mem_cgroup_end_migration(struct mem_cgroup *memcg, struct page *oldpage, struct page *newpage, bool migration_ok)
{
	if (!memcg)
		return;
	struct page *used = migration_ok ? newpage : oldpage;
	struct page *unused = migration_ok ? oldpage : newpage;
	const bool anon = PageAnon(used);
	__mem_cgroup_uncharge_common(unused, anon ? MEM_CGROUP_CHARGE_TYPE_ANON : MEM_CGROUP_CHARGE_TYPE_CACHE, true);
	memcg_put(memcg);
	{
		struct page_cgroup *pc = lookup_page_cgroup(oldpage);
		PageCgroupLockGuard pcg(pc);
		ClearPageCgroupMigration(pc);
	}
	// The kept page may have lost its last mapping meanwhile.
	if (anon)
		mem_cgroup_uncharge_page(used);
}

void mem_cgroup_replace_page_cache(struct page *oldpage, struct page *newpage)
{
	if (mem_cgroup_disabled())
		return;
	struct page_cgroup *pc = lookup_page_cgroup(oldpage);
	struct mem_cgroup *memcg = nullptr;
	{
		PageCgroupLockGuard pcg(pc);
		if (PageCgroupUsed(pc)) {
			memcg = pc->mem_cgroup;
			mem_cgroup_charge_statistics(memcg, oldpage, false, -1);
			ClearPageCgroupUsed(pc);
		}
	}
	if (memcg)
		__mem_cgroup_commit_charge(memcg, newpage, 1, MEM_CGROUP_CHARGE_TYPE_CACHE, true);
}

void mem_cgroup_split_huge_fixup(struct page *head)
{
	if (mem_cgroup_disabled())
		return;
	struct page_cgroup *head_pc = lookup_page_cgroup(head);
	constexpr unsigned long KEPT = ~((1UL << PCG_LOCK) | (1UL << PCG_MIGRATION));
	for (unsigned int i = 1; i < HPAGE_PAGES; i++) {
		struct page_cgroup *pc = head_pc + i;
		pc->mem_cgroup = head_pc->mem_cgroup;
		__atomic_store_n(&pc->flags, head_pc->flags & KEPT, __ATOMIC_RELEASE);
	}
	stat_add(head_pc->mem_cgroup, MEM_CGROUP_STAT_RSS_HUGE, -static_cast<long>(HPAGE_PAGES));
}

void mem_cgroup_start_move(struct mem_cgroup *memcg)
{
	atomic_inc(&memcg_moving);
	atomic_inc(&memcg->moving_account);
	// Every statistic updater that missed the counts has finished.
	synchronize_sched();
}

void mem_cgroup_end_move(struct mem_cgroup *memcg)
{
	if (!memcg)
		return;
	atomic_dec(&memcg_moving);
	atomic_dec(&memcg->moving_account);
}

} // extern "C"

// ------------------------------------------------------------ life cycle

namespace {

void __mem_cgroup_free(struct mem_cgroup *memcg)
{
	mem_cgroup_remove_from_trees(memcg);
	int nid;
	for_each_node(nid)
		kfree(memcg->nodeinfo[nid]);
	free_percpu(memcg->stat);
	kfree(memcg);
}

size_t memcg_size() { return sizeof(struct mem_cgroup) + MAX_NUMNODES * sizeof(struct mem_cgroup_per_node *); }

struct mem_cgroup *mem_cgroup_alloc()
{
	auto *memcg = static_cast<struct mem_cgroup *>(kzalloc(memcg_size(), GFP_KERNEL));
	if (!memcg)
		return nullptr;
	memcg->stat = alloc_percpu(struct mem_cgroup_stat_cpu);
	if (!memcg->stat) {
		kfree(memcg);
		return nullptr;
	}
	spin_lock_init(&memcg->pcp_counter_lock);
	return memcg;
}

bool alloc_mem_cgroup_per_zone_info(struct mem_cgroup *memcg, int nid)
{
	const int node = node_state(nid, N_NORMAL_MEMORY) ? nid : NUMA_NO_NODE;
	auto *pn = static_cast<struct mem_cgroup_per_node *>(kzalloc_node(sizeof(struct mem_cgroup_per_node), GFP_KERNEL, node));
	if (!pn)
		return false;
	for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
		struct mem_cgroup_per_zone *mz = &pn->zoneinfo[zid];
		lruvec_init(&mz->lruvec);
		mz->usage_in_excess = 0;
		mz->on_tree = false;
		mz->memcg = memcg;
	}
	memcg->nodeinfo[nid] = pn;
	return true;
}

struct cgroup_subsys_state *mem_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct mem_cgroup *memcg = mem_cgroup_alloc();
	if (!memcg)
		return ERR_PTR<struct cgroup_subsys_state>(-ENOMEM);
	int nid;
	for_each_node(nid) {
		if (!alloc_mem_cgroup_per_zone_info(memcg, nid)) {
			__mem_cgroup_free(memcg);
			return ERR_PTR<struct cgroup_subsys_state>(-ENOMEM);
		}
	}
	if (!parent_css) {
		root_mem_cgroup = memcg;
		res_counter_init(&memcg->res, nullptr);
		res_counter_init(&memcg->memsw, nullptr);
		res_counter_init(&memcg->kmem, nullptr);
	}
	memcg->last_scanned_node = MAX_NUMNODES;
	INIT_LIST_HEAD(&memcg->oom_notify);
	memcg->move_charge_at_immigrate = 0;
	mutex_init(&memcg->thresholds_lock);
	spin_lock_init(&memcg->move_lock);
	vmpressure_init(&memcg->vmpressure);
	INIT_LIST_HEAD(&memcg->event_list);
	spin_lock_init(&memcg->event_list_lock);
	return &memcg->css;
}

int mem_cgroup_css_online(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = memcg_of(css);
	// Ids are kept in 16-bit swap records.
	if (css->id > MEM_CGROUP_ID_MAX)
		return -ENOSPC;
	if (!css->parent)
		return 0;
	struct mem_cgroup *parent = memcg_of(css->parent);
	{
		MutexGuard guard(memcg_create_mutex);
		memcg->use_hierarchy = parent->use_hierarchy;
		memcg->oom_kill_disable = parent->oom_kill_disable;
		memcg->swappiness = mem_cgroup_swappiness(parent);
		if (parent->use_hierarchy) {
			res_counter_init(&memcg->res, &parent->res);
			res_counter_init(&memcg->memsw, &parent->memsw);
			res_counter_init(&memcg->kmem, &parent->kmem);
		} else {
			res_counter_init(&memcg->res, nullptr);
			res_counter_init(&memcg->memsw, nullptr);
			res_counter_init(&memcg->kmem, nullptr);
			// A nested group without hierarchy accounting.
			if (parent != root_mem_cgroup)
				memory_cgrp_subsys.broken_hierarchy = true;
		}
	}
	__atomic_store_n(&memcg->initialized, 1, __ATOMIC_RELEASE);
	return 0;
}

void mem_cgroup_css_offline(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = memcg_of(css);
	mem_cgroup_detach_events(memcg);
	mem_cgroup_invalidate_reclaim_iterators(memcg);
	// The subtree in post-order, the group itself last.
	struct cgroup_subsys_state *iter = nullptr;
	while ((iter = css_next_descendant_post(iter, css)))
		mem_cgroup_reparent_charges(memcg_of(iter));
	vmpressure_cleanup(&memcg->vmpressure);
}

void mem_cgroup_css_free(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = memcg_of(css);
	// Charges may have come in after going offline (swap-in).
	mem_cgroup_reparent_charges(memcg);
	__mem_cgroup_free(memcg);
}

void mem_cgroup_bind(struct cgroup_subsys_state *root_css)
{
	if (cgroup_sane_behavior(root_css->cgroup))
		memcg_of(root_css)->use_hierarchy = true;
}

// Moves a dead processor's counts into nocpu_base and drains its stock.
int memcg_cpu_hotplug_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	const int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
	if (action == CPU_EV_ONLINE)
		return NOTIFY_OK;
	if (action != CPU_EV_DEAD && action != (CPU_EV_DEAD | CPU_EV_FROZEN))
		return NOTIFY_OK;
	for (struct mem_cgroup *iter = mem_cgroup_iter(nullptr, nullptr, nullptr); iter;
	     iter = mem_cgroup_iter(nullptr, iter, nullptr)) {
		SpinLockGuard guard(iter->pcp_counter_lock);
		struct mem_cgroup_stat_cpu *stat = per_cpu_ptr(iter->stat, cpu);
		for (int i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
			iter->nocpu_base.count[i] += stat->count[i];
			stat->count[i] = 0;
		}
		for (int i = 0; i < MEM_CGROUP_EVENTS_NSTATS; i++) {
			iter->nocpu_base.events[i] += stat->events[i];
			stat->events[i] = 0;
		}
	}
	drain_stock(&per_cpu(memcg_stock, cpu));
	return NOTIFY_OK;
}

constinit struct notifier_block memcg_cpu_notifier = {
	.notifier_call = memcg_cpu_hotplug_callback,
	.next = nullptr,
	.priority = 0,
};

int __init mem_cgroup_init(void)
{
	register_cpu_notifier(&memcg_cpu_notifier);
	if (!mem_cgroup_disabled() && really_do_swap_account) {
		do_swap_account = 1;
		if (cgroup_add_cftypes(&memory_cgrp_subsys, memsw_cgroup_files))
			pr_warn("%s: the memory-plus-swap files could not be added\n", "mm/memcontrol");
	}
	mem_cgroup_soft_limit_tree_init();
	int cpu;
	for_each_possible_cpu(cpu)
		INIT_WORK(&per_cpu(memcg_stock, cpu).work, drain_local_stock);
	return 0;
}
subsys_initcall(mem_cgroup_init);

} // namespace

extern "C" {
// Off as built: "cgroup_enable=memory" switches the controller on.
constinit struct cgroup_subsys memory_cgrp_subsys = {
	.css_alloc = mem_cgroup_css_alloc,
	.css_online = mem_cgroup_css_online,
	.css_offline = mem_cgroup_css_offline,
	.css_free = mem_cgroup_css_free,
	.can_attach = mem_cgroup_can_attach,
	.cancel_attach = mem_cgroup_cancel_attach,
	.attach = mem_cgroup_move_task,
	.fork = nullptr,
	.exit = nullptr,
	.bind = mem_cgroup_bind,
	.disabled = 1,
	.base_cftypes = mem_cgroup_files,
};
EXPORT_SYMBOL(memory_cgrp_subsys);
}
