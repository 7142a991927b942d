// Memory control groups when memory runs short: the per-zone trees of the
// groups above their soft limits, from which global reclaim takes first;
// the node a group's limit reclaim starts on; and the group OOM that runs
// at the end of a fault whose charge could not get under the limit.
#include <varno/cgroup.h>
#include <varno/eventfd.h>
#include <varno/kernfs.h>
#include <varno/memcontrol.h>
#include <varno/memcontrol_files_rules.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/oom.h>
#include <varno/printk.h>
#include <varno/rbtree.h>
#include <varno/rcupdate.h>
#include <varno/res_counter.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/wait.h>

#include "internal.h"
#include "memcontrol_files.h"
#include "memcontrol_internal.h"
#include "oom_kill_rules.h"

namespace {

constexpr int MEM_CGROUP_MAX_SOFT_LIMIT_RECLAIM_LOOPS = 2;

struct mem_cgroup_tree_per_zone {
	struct rb_root rb_root;
	spinlock_t lock;
};

struct mem_cgroup_tree_per_node {
	struct mem_cgroup_tree_per_zone rb_tree_per_zone[MAX_NR_ZONES];
};

struct mem_cgroup_tree {
	struct mem_cgroup_tree_per_node *rb_tree_per_node[MAX_NUMNODES];
};

constinit struct mem_cgroup_tree soft_limit_tree = {};

struct mem_cgroup_tree_per_zone *soft_limit_tree_node_zone(int nid, int zid)
{
	return &soft_limit_tree.rb_tree_per_node[nid]->rb_tree_per_zone[zid];
}

struct mem_cgroup_tree_per_zone *soft_limit_tree_from_page(struct page *page)
{
	return soft_limit_tree_node_zone(page_to_nid(page), page_zonenum(page));
}

struct mem_cgroup_per_zone *zoneinfo_of(struct mem_cgroup *memcg, int nid, int zid)
{
	return mem_cgroup_zone_zoneinfo(memcg, nid, zid);
}

void __mem_cgroup_insert_exceeded(struct mem_cgroup_per_zone *mz, struct mem_cgroup_tree_per_zone *mctz,
				  unsigned long long new_usage_in_excess)
{
	if (mz->on_tree)
		return;
	mz->usage_in_excess = new_usage_in_excess;
	if (!mz->usage_in_excess)
		return;
	struct rb_node **p = &mctz->rb_root.rb_node;
	struct rb_node *parent = nullptr;
	while (*p) {
		parent = *p;
		struct mem_cgroup_per_zone *mz_node = rb_entry(parent, struct mem_cgroup_per_zone, tree_node);
		// An equal key goes to the right.
		if (mz->usage_in_excess < mz_node->usage_in_excess)
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&mz->tree_node, parent, p);
	rb_insert_color(&mz->tree_node, &mctz->rb_root);
	mz->on_tree = true;
}

void __mem_cgroup_remove_exceeded(struct mem_cgroup_per_zone *mz, struct mem_cgroup_tree_per_zone *mctz)
{
	if (!mz->on_tree)
		return;
	rb_erase(&mz->tree_node, &mctz->rb_root);
	mz->on_tree = false;
}

void mem_cgroup_remove_exceeded(struct mem_cgroup_per_zone *mz, struct mem_cgroup_tree_per_zone *mctz)
{
	SpinLockIrqSaveGuard guard(mctz->lock);
	__mem_cgroup_remove_exceeded(mz, mctz);
}

// The record of the largest excess, taken off the tree with a reference
// on its group; records whose group has no excess left or is going away
// are dropped on the way.
struct mem_cgroup_per_zone *__mem_cgroup_largest_soft_limit_node(struct mem_cgroup_tree_per_zone *mctz)
{
	for (;;) {
		struct rb_node *rightmost = rb_last(&mctz->rb_root);
		if (!rightmost)
			return nullptr;
		struct mem_cgroup_per_zone *mz = rb_entry(rightmost, struct mem_cgroup_per_zone, tree_node);
		__mem_cgroup_remove_exceeded(mz, mctz);
		if (!res_counter_soft_limit_excess(&mz->memcg->res) || !css_tryget_online(&mz->memcg->css))
			continue;
		return mz;
	}
}

struct mem_cgroup_per_zone *mem_cgroup_largest_soft_limit_node(struct mem_cgroup_tree_per_zone *mctz)
{
	SpinLockIrqGuard guard(mctz->lock);
	return __mem_cgroup_largest_soft_limit_node(mctz);
}

// Whether a group has pages reclaim could take, on any node.
bool mem_cgroup_reclaimable(struct mem_cgroup *memcg, bool noswap)
{
	int nid;
	for_each_node_mask(nid, memcg->scan_nodes) {
		if (test_mem_cgroup_node_reclaimable(memcg, nid, noswap))
			return true;
	}
	for_each_node_state(nid, N_MEMORY) {
		if (node_isset(nid, memcg->scan_nodes))
			continue;
		if (test_mem_cgroup_node_reclaimable(memcg, nid, noswap))
			return true;
	}
	return false;
}

// Reclaims from a group's hierarchy in one zone until a quarter of its
// excess is back, or it is no longer over its soft limit.
unsigned long mem_cgroup_soft_reclaim(struct mem_cgroup *root_memcg, struct zone *zone, gfp_t gfp_mask,
				      unsigned long *total_scanned)
{
	struct mem_cgroup *victim = nullptr;
	unsigned long total = 0;
	unsigned long loop = 0;
	const unsigned long excess = res_counter_soft_limit_excess(&root_memcg->res) >> PAGE_SHIFT;
	struct mem_cgroup_reclaim_cookie reclaim = {.zone = zone, .priority = 0, .generation = 0};
	for (;;) {
		victim = mem_cgroup_iter(root_memcg, victim, &reclaim);
		if (!victim) {
			loop++;
			if (loop >= 2) {
				// Nothing at all in a second walk: give up. Else stop
				// once a quarter of the excess came back.
				if (!total)
					break;
				if (total >= (excess >> 2) || loop > MEM_CGROUP_MAX_RECLAIM_LOOPS)
					break;
			}
			continue;
		}
		if (!mem_cgroup_reclaimable(victim, false))
			continue;
		unsigned long nr_scanned = 0;
		total += mem_cgroup_shrink_node_zone(victim, gfp_mask, false, zone, &nr_scanned);
		*total_scanned += nr_scanned;
		if (!res_counter_soft_limit_excess(&root_memcg->res))
			break;
	}
	mem_cgroup_iter_break(root_memcg, victim);
	return total;
}

// ------------------------------------------------------------------- OOM

DECLARE_WAIT_QUEUE_HEAD(memcg_oom_waitq);
DEFINE_MUTEX(oom_info_lock);

// Sets oom_lock over a hierarchy; fails, leaving none set, when some
// group of it already has it.
bool mem_cgroup_oom_trylock(struct mem_cgroup *memcg)
{
	SpinLockGuard guard(memcg_oom_lock);
	struct mem_cgroup *iter, *failed = nullptr;
	for_each_mem_cgroup_tree(iter, memcg) {
		if (iter->oom_lock) {
			failed = iter;
			mem_cgroup_iter_break(memcg, iter);
			break;
		}
		iter->oom_lock = true;
	}
	if (!failed)
		return true;
	// Clear what this walk set, up to the group that stopped it.
	for_each_mem_cgroup_tree(iter, memcg) {
		if (iter == failed) {
			mem_cgroup_iter_break(memcg, iter);
			break;
		}
		iter->oom_lock = false;
	}
	return false;
}

void mem_cgroup_oom_unlock(struct mem_cgroup *memcg)
{
	SpinLockGuard guard(memcg_oom_lock);
	struct mem_cgroup *iter;
	for_each_mem_cgroup_tree(iter, memcg)
		iter->oom_lock = false;
}

void mem_cgroup_mark_under_oom(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;
	for_each_mem_cgroup_tree(iter, memcg)
		atomic_inc(&iter->under_oom);
}

struct oom_wait_info {
	struct mem_cgroup *memcg;
	wait_queue_t wait;
};

int memcg_oom_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
	auto *wake_memcg = static_cast<struct mem_cgroup *>(arg);
	struct oom_wait_info *oom_wait_info = container_of(wait, struct oom_wait_info, wait);
	struct mem_cgroup *oom_wait_memcg = oom_wait_info->memcg;
	// Only waiters related to the group woken: above or below it.
	if (!__mem_cgroup_same_or_subtree(oom_wait_memcg, wake_memcg) &&
	    !__mem_cgroup_same_or_subtree(wake_memcg, oom_wait_memcg))
		return 0;
	return autoremove_wake_function(wait, mode, sync, arg);
}

void memcg_wakeup_oom(struct mem_cgroup *memcg)
{
	atomic_inc(&memcg->oom_wakeups);
	__wake_up(&memcg_oom_waitq, TASK_NORMAL, 0, memcg);
}

void mem_cgroup_oom_notify_cb(struct mem_cgroup *memcg)
{
	SpinLockGuard guard(memcg_oom_lock);
	struct mem_cgroup_eventfd_list *ev;
	list_for_each_entry(ev, &memcg->oom_notify, list)
		eventfd_signal(ev->eventfd, 1);
}

void mem_cgroup_oom_notify(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;
	for_each_mem_cgroup_tree(iter, memcg)
		mem_cgroup_oom_notify_cb(iter);
}

void print_memcg_path(struct mem_cgroup *memcg)
{
	if (memcg)
		pr_cont_kernfs_path(memcg->css.cgroup->kn);
}

void print_counter(const char *name, struct res_counter *counter)
{
	pr_info("%s: usage %llukB, limit %llukB, failcnt %llu\n", name,
		static_cast<unsigned long long>(res_counter_read_u64(counter, RES_USAGE) >> 10),
		static_cast<unsigned long long>(res_counter_read_u64(counter, RES_LIMIT) >> 10),
		static_cast<unsigned long long>(res_counter_read_u64(counter, RES_FAILCNT)));
}

// Kills the worst task of the group's hierarchy.
void mem_cgroup_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp_mask, int order)
{
	// A task on its way out frees its memory soon; let it.
	if (fatal_signal_pending(current) || (current->flags & PF_EXITING)) {
		set_tsk_thread_flag(current, TIF_MEMDIE);
		return;
	}
	check_panic_on_oom(CONSTRAINT_MEMCG, gfp_mask, order, nullptr);
	const unsigned long totalpages = mem_cgroup_get_limit(memcg) >> PAGE_SHIFT ?: 1;
	struct task_struct *chosen = nullptr;
	unsigned long chosen_points = 0;
	struct mem_cgroup *iter;
	for_each_mem_cgroup_tree(iter, memcg) {
		struct css_task_iter it;
		struct task_struct *task;
		css_task_iter_start(&iter->css, &it);
		while ((task = css_task_iter_next(&it))) {
			switch (oom_scan_process_thread(task, totalpages, nullptr, false)) {
			case OOM_SCAN_SELECT:
				if (chosen)
					put_task_struct(chosen);
				chosen = task;
				chosen_points = oom::chosen_outright;
				get_task_struct(chosen);
				[[fallthrough]];
			case OOM_SCAN_CONTINUE:
				continue;
			case OOM_SCAN_ABORT:
				css_task_iter_end(&it);
				mem_cgroup_iter_break(memcg, iter);
				if (chosen)
					put_task_struct(chosen);
				return;
			case OOM_SCAN_OK:
				break;
			}
			const unsigned long points = oom_badness(task, memcg, nullptr, totalpages);
			if (!points)
				continue;
			// On a tie a thread-group leader chosen first stays.
			if (chosen && !oom::replaces_choice(points, chosen_points, thread_group_leader(chosen)))
				continue;
			if (chosen)
				put_task_struct(chosen);
			chosen = task;
			chosen_points = points;
			get_task_struct(chosen);
		}
		css_task_iter_end(&it);
	}
	if (!chosen)
		return;
	// Scored as the global killer scores, a task chosen outright included.
	const unsigned int points = oom::reported_points(chosen_points, totalpages);
	oom_kill_process(chosen, gfp_mask, order, points, totalpages, memcg, nullptr, "Memory cgroup out of memory");
}

} // namespace

extern "C" {

DEFINE_SPINLOCK(memcg_oom_lock);

void mem_cgroup_update_tree(struct mem_cgroup *memcg, struct page *page)
{
	// No tree before the controller's set-up.
	if (!soft_limit_tree.rb_tree_per_node[page_to_nid(page)])
		return;
	struct mem_cgroup_tree_per_zone *mctz = soft_limit_tree_from_page(page);
	const int nid = page_to_nid(page);
	const int zid = page_zonenum(page);
	// Every ancestor's excess changed with the charge too.
	for (; memcg; memcg = parent_mem_cgroup(memcg)) {
		struct mem_cgroup_per_zone *mz = zoneinfo_of(memcg, nid, zid);
		const unsigned long long excess = res_counter_soft_limit_excess(&memcg->res);
		if (excess || mz->on_tree) {
			SpinLockIrqSaveGuard guard(mctz->lock);
			__mem_cgroup_remove_exceeded(mz, mctz);
			__mem_cgroup_insert_exceeded(mz, mctz, excess);
		}
	}
}

// Takes a group being freed off every soft-limit tree.
void mem_cgroup_remove_from_trees(struct mem_cgroup *memcg)
{
	int nid;
	for_each_node(nid) {
		if (!soft_limit_tree.rb_tree_per_node[nid] || !memcg->nodeinfo[nid])
			continue;
		for (int zid = 0; zid < MAX_NR_ZONES; zid++)
			mem_cgroup_remove_exceeded(zoneinfo_of(memcg, nid, zid), soft_limit_tree_node_zone(nid, zid));
	}
}

// Boot-time set-up of the trees, one per zone of every possible node.
void mem_cgroup_soft_limit_tree_init(void)
{
	int nid;
	for_each_node(nid) {
		const int tmp = node_state(nid, N_NORMAL_MEMORY) ? nid : NUMA_NO_NODE;
		auto *rtpn = static_cast<struct mem_cgroup_tree_per_node *>(
			kzalloc_node(sizeof(struct mem_cgroup_tree_per_node), GFP_KERNEL, tmp));
		BUG_ON(!rtpn);
		soft_limit_tree.rb_tree_per_node[nid] = rtpn;
		for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
			rtpn->rb_tree_per_zone[zid].rb_root = RB_ROOT;
			spin_lock_init(&rtpn->rb_tree_per_zone[zid].lock);
		}
	}
}

unsigned long mem_cgroup_soft_limit_reclaim(struct zone *zone, int order, gfp_t gfp_mask,
					    unsigned long *total_scanned)
{
	if (order > 0)
		return 0;
	if (mem_cgroup_disabled() || !soft_limit_tree.rb_tree_per_node[zone->node])
		return 0;
	struct mem_cgroup_tree_per_zone *mctz = soft_limit_tree_node_zone(zone->node, zone_idx(zone));
	unsigned long nr_reclaimed = 0;
	struct mem_cgroup_per_zone *next_mz = nullptr;
	int loop = 0;
	// Groups that give nothing are tried at most three times in all; the
	// first that gives pages ends the call.
	do {
		struct mem_cgroup_per_zone *mz = next_mz ? next_mz : mem_cgroup_largest_soft_limit_node(mctz);
		next_mz = nullptr;
		if (!mz)
			break;
		unsigned long nr_scanned = 0;
		const unsigned long reclaimed = mem_cgroup_soft_reclaim(mz->memcg, zone, gfp_mask, &nr_scanned);
		nr_reclaimed += reclaimed;
		*total_scanned += nr_scanned;
		{
			SpinLockIrqGuard guard(mctz->lock);
			if (!reclaimed) {
				do {
					next_mz = __mem_cgroup_largest_soft_limit_node(mctz);
					if (next_mz == mz)
						css_put(&next_mz->memcg->css);
					else
						break;
				} while (true);
			}
			__mem_cgroup_remove_exceeded(mz, mctz);
			__mem_cgroup_insert_exceeded(mz, mctz, res_counter_soft_limit_excess(&mz->memcg->res));
		}
		css_put(&mz->memcg->css);
		loop++;
		if (!nr_reclaimed && (!next_mz || loop > MEM_CGROUP_MAX_SOFT_LIMIT_RECLAIM_LOOPS))
			break;
	} while (!nr_reclaimed);
	if (next_mz)
		css_put(&next_mz->memcg->css);
	return nr_reclaimed;
}

int mem_cgroup_select_victim_node(struct mem_cgroup *memcg)
{
	if (!memcg)
		return numa_node_id();
	// One caller at a time rebuilds the mask of nodes worth scanning.
	if (atomic_read(&memcg->numainfo_events) && atomic_cmpxchg(&memcg->numainfo_updating, 0, 1) == 0) {
		memcg->scan_nodes = node_states[N_MEMORY];
		int nid;
		for_each_node_mask(nid, node_states[N_MEMORY]) {
			if (!test_mem_cgroup_node_reclaimable(memcg, nid, false))
				node_clear(nid, memcg->scan_nodes);
		}
		atomic_set(&memcg->numainfo_events, 0);
		atomic_set(&memcg->numainfo_updating, 0);
	}
	int node = next_node(memcg->last_scanned_node, memcg->scan_nodes);
	if (node == MAX_NUMNODES)
		node = first_node(memcg->scan_nodes);
	if (node == MAX_NUMNODES)
		node = numa_node_id();
	memcg->last_scanned_node = node;
	return node;
}

u64 mem_cgroup_get_limit(struct mem_cgroup *memcg)
{
	const int swappiness = mem_cgroup_swappiness(memcg);
	const u64 limit = res_counter_read_u64(&memcg->res, RES_LIMIT);
	const u64 memsw = res_counter_read_u64(&memcg->memsw, RES_LIMIT);
	const unsigned long swap_pages = total_swap_pages > 0 ? static_cast<unsigned long>(total_swap_pages) : 0;
	return static_cast<u64>(mem_cgroup_limit_pages(limit, memsw, swappiness, swap_pages)) << PAGE_SHIFT;
}

void mem_cgroup_unmark_under_oom(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;
	// Never below zero, even against a mark that raced with a new group.
	for_each_mem_cgroup_tree(iter, memcg)
		atomic_add_unless(&iter->under_oom, -1, 0);
}

void memcg_oom_recover(struct mem_cgroup *memcg)
{
	if (memcg && atomic_read(&memcg->under_oom))
		memcg_wakeup_oom(memcg);
}

bool mem_cgroup_oom_synchronize(bool handle)
{
	struct mem_cgroup *memcg = current->memcg_oom.memcg;
	if (!memcg)
		return false;
	if (handle) {
		struct oom_wait_info owait;
		owait.memcg = memcg;
		init_waitqueue_func_entry(&owait.wait, memcg_oom_wake_function);
		owait.wait.private_ = current;
		INIT_LIST_HEAD(&owait.wait.task_list);

		prepare_to_wait(&memcg_oom_waitq, &owait.wait, TASK_KILLABLE);
		mem_cgroup_mark_under_oom(memcg);
		const bool locked = mem_cgroup_oom_trylock(memcg);
		if (locked)
			mem_cgroup_oom_notify(memcg);
		if (locked && !memcg->oom_kill_disable) {
			mem_cgroup_unmark_under_oom(memcg);
			finish_wait(&memcg_oom_waitq, &owait.wait);
			mem_cgroup_out_of_memory(memcg, current->memcg_oom.gfp_mask, current->memcg_oom.order);
		} else {
			// Until memory is freed, the limit rises or killing is
			// allowed again; a fatal signal ends the wait.
			schedule();
			mem_cgroup_unmark_under_oom(memcg);
			finish_wait(&memcg_oom_waitq, &owait.wait);
		}
		if (locked) {
			mem_cgroup_oom_unlock(memcg);
			// Others may have hit the limit while this task held the
			// lock; they try again now.
			memcg_oom_recover(memcg);
		}
	}
	current->memcg_oom.memcg = nullptr;
	css_put(&memcg->css);
	return true;
}

bool task_in_mem_cgroup(struct task_struct *task, const struct mem_cgroup *memcg)
{
	struct mem_cgroup *curr = nullptr;
	struct task_struct *p = find_lock_task_mm(task);
	if (p) {
		curr = get_mem_cgroup_from_mm(p->mm);
		task_unlock(p);
	} else {
		RcuReadGuard rcu;
		curr = mem_cgroup_from_task(task);
		if (curr)
			css_get(&curr->css);
	}
	if (!curr)
		return false;
	bool ret;
	{
		RcuReadGuard rcu;
		ret = __mem_cgroup_same_or_subtree(memcg, curr);
	}
	css_put(&curr->css);
	return ret;
}

void mem_cgroup_print_oom_info(struct mem_cgroup *memcg, struct task_struct *p)
{
	if (!p)
		return;
	MutexGuard guard(oom_info_lock);
	{
		RcuReadGuard rcu;
		pr_info("Task in ");
		print_memcg_path(mem_cgroup_from_task(p));
		pr_cont(" killed as a result of limit of ");
		print_memcg_path(memcg);
		pr_cont("\n");
	}
	print_counter("memory", &memcg->res);
	print_counter("memory+swap", &memcg->memsw);
	print_counter("kmem", &memcg->kmem);
	struct mem_cgroup *iter;
	for_each_mem_cgroup_tree(iter, memcg) {
		pr_info("Memory cgroup stats for ");
		print_memcg_path(iter);
		pr_cont(":");
		for (int i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
			if (i == MEM_CGROUP_STAT_SWAP && !do_swap_account)
				continue;
			pr_cont(" %s:%ldKB", mem_cgroup_stat_names[i],
				mem_cgroup_read_stat(iter, static_cast<enum mem_cgroup_stat_index>(i)) * 4);
		}
		for (int i = 0; i < NR_LRU_LISTS; i++)
			pr_cont(" %s:%luKB", mem_cgroup_lru_names[i], mem_cgroup_nr_lru_pages(iter, BIT(i)) * 4);
		pr_cont("\n");
	}
}

} // extern "C"
