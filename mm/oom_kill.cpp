// The out-of-memory killer: when reclaim cannot satisfy an allocation, one
// task is chosen by its badness (the memory its death gives back, moved by
// its oom_score_adj) and killed, after a report in the kernel log.
//
// Lock order: zone_scan_lock only guards the zones' OOM-locked flags and
// is never held across the kill. The task scan runs under RCU, the child
// scan under tasklist_lock for reading; a task's mm is read under its task
// lock (find_lock_task_mm). The kill itself runs with the zonelist claimed
// by the caller (try_set_zonelist_oom), so one kill runs per set of zones.
#include <varno/capability.h>
#include <varno/cpuset.h>
#include <varno/cred.h>
#include <varno/dump_stack.h>
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/gfp.h>
#include <varno/memcontrol.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/notifier.h>
#include <varno/oom.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/user_namespace.h>

#include "oom_kill_rules.h"

extern "C" {

bool oom_killer_disabled;
// The vm sysctls "panic_on_oom", "oom_kill_allocating_task" and
// "oom_dump_tasks".
int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;

static constinit atomic_t oom_kills = ATOMIC_INIT(0);

void note_oom_kill(void)
{
	atomic_inc(&oom_kills);
}

int oom_kills_count(void)
{
	return atomic_read(&oom_kills);
}

}

namespace {

// Bit 0 of a process's oom_flags: the process is to be killed first when
// it runs the system out of memory.
constexpr unsigned int oom_origin_mark = 0x1;
// The tracer asked to see the group leader's exit.
constexpr unsigned int traced_for_exit = 0x200;

// The report lines come from the shared format table, so they are printed
// at an explicit level rather than through a level-prefixed literal.
__printf(2, 3) void oom_print(int level, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vprintk_emit(0, level, nullptr, 0, fmt, args);
	va_end(args);
}

bool is_oom_victim(struct task_struct *p)
{
	return test_tsk_thread_flag(p, TIF_MEMDIE);
}

// A thread of p's group that has an mm, held under its task lock for as
// long as the holder lives; empty when every thread has given its mm up.
class LockedTaskMm {
public:
	[[nodiscard]] explicit LockedTaskMm(struct task_struct *p) : task_(find_lock_task_mm(p)) {}
	~LockedTaskMm()
	{
		if (task_)
			task_unlock(task_);
	}
	LockedTaskMm(const LockedTaskMm &) = delete;
	LockedTaskMm &operator=(const LockedTaskMm &) = delete;

	explicit operator bool() const { return task_ != nullptr; }
	struct task_struct *task() const { return task_; }
	struct mm_struct *mm() const { return task_->mm; }

private:
	struct task_struct *task_;
};

// The task lock of a task whose mm is not needed (the messages read its
// name under it).
class TaskLockGuard {
public:
	[[nodiscard]] explicit TaskLockGuard(struct task_struct *p) : task_(p) { task_lock(task_); }
	~TaskLockGuard() { task_unlock(task_); }
	TaskLockGuard(const TaskLockGuard &) = delete;
	TaskLockGuard &operator=(const TaskLockGuard &) = delete;

private:
	struct task_struct *task_;
};

// A task reference handed from owner to owner (choice to child to thread).
class TaskRef {
public:
	TaskRef() = default;
	~TaskRef() { reset(); }
	TaskRef(const TaskRef &) = delete;
	TaskRef &operator=(const TaskRef &) = delete;

	void adopt(struct task_struct *p) // takes over a reference the caller holds
	{
		reset();
		task_ = p;
	}
	void hold(struct task_struct *p)
	{
		get_task_struct(p);
		adopt(p);
	}
	void reset()
	{
		if (task_)
			put_task_struct(task_);
		task_ = nullptr;
	}
	struct task_struct *get() const { return task_; }
	struct task_struct *release()
	{
		struct task_struct *p = task_;
		task_ = nullptr;
		return p;
	}

private:
	struct task_struct *task_ = nullptr;
};

oom::footprint footprint_of(struct mm_struct *mm)
{
	return {get_mm_counter(mm, MM_FILEPAGES), get_mm_counter(mm, MM_ANONPAGES), atomic_long_read(&mm->nr_ptes),
		get_mm_counter(mm, MM_SWAPENTS)};
}

// Whether any thread of p may own memory where the allocation failed: by
// its memory policy when a nodemask is given (a thread bound elsewhere
// frees nothing there when it dies), by its cpuset otherwise.
bool has_intersects_mems_allowed(struct task_struct *p, const nodemask_t *nodemask)
{
	RcuReadGuard rcu;
	struct task_struct *t;
	for_each_thread(p, t) {
		if (nodemask) {
			if (mempolicy_nodemask_intersects(t, nodemask))
				return true;
		} else if (cpuset_mems_allowed_intersects(current, t)) {
			return true;
		}
	}
	return false;
}

// Tasks the killer never chooses. A memory group narrows the choice to
// its own tasks.
bool oom_unkillable_task(struct task_struct *p, struct mem_cgroup *memcg, const nodemask_t *nodemask)
{
	if (is_global_init(p))
		return true;
	if (p->flags & PF_KTHREAD)
		return true;
	if (memcg && !task_in_mem_cgroup(p, memcg))
		return true;
	return !has_intersects_mems_allowed(p, nodemask);
}

// The task table of the report: every process that could be chosen.
void dump_tasks(struct mem_cgroup *memcg, const nodemask_t *nodemask)
{
	oom_print(LOGLEVEL_INFO, "%s", oom::task_table_header);
	RcuReadGuard rcu;
	struct task_struct *p;
	for_each_process(p) {
		if (oom_unkillable_task(p, memcg, nodemask))
			continue;
		LockedTaskMm task(p);
		if (!task)
			continue;
		struct task_struct *t = task.task();
		const oom::footprint mm = footprint_of(task.mm());
		oom_print(LOGLEVEL_INFO, oom::task_table_row_format, t->pid, from_kuid(&init_user_ns, task_uid(t)),
			  t->tgid, task.mm()->total_vm, static_cast<unsigned long>(mm.file_pages + mm.anon_pages),
			  mm.page_table_pages, static_cast<unsigned long>(mm.swap_entries), t->signal->oom_score_adj,
			  t->comm);
	}
}

// The report written before a kill or a panic.
void dump_header(struct task_struct *p, gfp_t gfp_mask, int order, struct mem_cgroup *memcg,
		 const nodemask_t *nodemask)
{
	{
		TaskLockGuard lock(current);
		oom_print(LOGLEVEL_WARNING, oom::header_format, current->comm, gfp_mask, order,
			  current->signal->oom_score_adj);
		cpuset_print_task_mems_allowed(current);
	}
	dump_stack();
	// A group's report shows its own usage; without one, the whole
	// memory. Bit 0 of the filter: only the nodes the current task may
	// use.
	if (memcg)
		mem_cgroup_print_oom_info(memcg, p);
	else
		show_mem(0x1);
	if (sysctl_oom_dump_tasks)
		dump_tasks(memcg, nodemask);
}

void mark_oom_victim(struct task_struct *p)
{
	set_tsk_thread_flag(p, TIF_MEMDIE);
}

void kill_forced(struct task_struct *p)
{
	do_send_sig_info(SIGKILL, SEND_SIG_FORCED, p, true);
}

} // namespace

extern "C" {

struct task_struct *find_lock_task_mm(struct task_struct *p)
{
	RcuReadGuard rcu;
	struct task_struct *t;
	for_each_thread(p, t) {
		task_lock(t);
		if (t->mm)
			return t; // handed over locked: the caller unlocks
		task_unlock(t);
	}
	return nullptr;
}

unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg, const nodemask_t *nodemask,
			  unsigned long totalpages)
{
	if (oom_unkillable_task(p, memcg, nodemask))
		return 0;
	oom::footprint mm;
	int adj;
	{
		LockedTaskMm task(p);
		if (!task)
			return 0;
		adj = task.task()->signal->oom_score_adj;
		if (adj == OOM_SCORE_ADJ_MIN)
			return 0;
		mm = footprint_of(task.mm());
	}
	return oom::badness(mm, adj, has_capability_noaudit(p, CAP_SYS_ADMIN), totalpages);
}

enum oom_scan_t oom_scan_process_thread(struct task_struct *task, unsigned long, const nodemask_t *nodemask,
					bool force_kill)
{
	if (task->exit_state)
		return OOM_SCAN_CONTINUE;
	if (oom_unkillable_task(task, nullptr, nodemask))
		return OOM_SCAN_CONTINUE;
	// A victim is on its way out: wait for it rather than kill another.
	if (is_oom_victim(task)) {
		if (task->flags & PF_FROZEN)
			__thaw_task(task);
		if (!force_kill)
			return OOM_SCAN_ABORT;
	}
	if (!task->mm)
		return OOM_SCAN_CONTINUE;
	if (task->signal->oom_flags & oom_origin_mark)
		return OOM_SCAN_SELECT;
	if ((task->flags & PF_EXITING) && !force_kill) {
		// Unless a tracer holds its exit, it frees its memory soon.
		if (!(task->group_leader->ptrace & traced_for_exit))
			return OOM_SCAN_ABORT;
	}
	return OOM_SCAN_OK;
}

void oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, unsigned int points,
		      unsigned long totalpages, struct mem_cgroup *memcg, nodemask_t *nodemask, const char *message)
{
	static DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);
	TaskRef victim;
	victim.adopt(p);
	// Already dying: let it use the reserves to finish.
	if (p->flags & PF_EXITING) {
		mark_oom_victim(p);
		return;
	}
	if (___ratelimit(&oom_rs, "oom_kill_process"))
		dump_header(p, gfp_mask, order, memcg, nodemask);
	{
		TaskLockGuard lock(p);
		oom_print(LOGLEVEL_ERR, oom::sacrifice_format, message, task_pid_nr(p), p->comm, points);
	}
	// A child with an address space of its own loses its life before the
	// parent: less work is lost.
	{
		unsigned long victim_points = 0;
		ReadLockGuard tasklist(tasklist_lock);
		struct task_struct *t = p;
		do {
			struct task_struct *child;
			list_for_each_entry(child, &t->children, sibling) {
				if (child->mm == p->mm)
					continue;
				const unsigned long child_points = oom_badness(child, memcg, nodemask, totalpages);
				if (child_points > victim_points) {
					victim.hold(child);
					victim_points = child_points;
				}
			}
		} while_each_thread(p, t);
	}
	struct task_struct *chosen = victim.get();
	struct mm_struct *mm;
	TaskRef thread;
	{
		RcuReadGuard rcu;
		LockedTaskMm task(chosen);
		if (!task)
			return;
		// The thread that still has the mm is the one to report and mark.
		if (task.task() != chosen) {
			thread.hold(task.task());
			chosen = task.task();
		}
		mm = task.mm();
		const oom::footprint counts = footprint_of(mm);
		oom_print(LOGLEVEL_ERR, oom::killed_format, task_pid_nr(chosen), chosen->comm,
			  mm->total_vm << (PAGE_SHIFT - 10),
			  static_cast<unsigned long>(counts.anon_pages) << (PAGE_SHIFT - 10),
			  static_cast<unsigned long>(counts.file_pages) << (PAGE_SHIFT - 10));
	}
	if (thread.get())
		victim.adopt(thread.release());
	// Every other process on the same address space dies with it, or the
	// memory would stay in use. Those that may never be killed keep it.
	{
		RcuReadGuard rcu;
		struct task_struct *q;
		for_each_process(q) {
			if (q->mm != mm || same_thread_group(q, chosen) || (q->flags & PF_KTHREAD))
				continue;
			if (q->signal->oom_score_adj == OOM_SCORE_ADJ_MIN)
				continue;
			{
				TaskLockGuard lock(q);
				oom_print(LOGLEVEL_ERR, oom::sharing_format, task_pid_nr(q), q->comm);
			}
			kill_forced(q);
		}
	}
	mark_oom_victim(chosen);
	kill_forced(chosen);
}

void set_current_oom_origin(void)
{
	current->signal->oom_flags |= oom_origin_mark;
}

void clear_current_oom_origin(void)
{
	current->signal->oom_flags &= ~oom_origin_mark;
}

void check_panic_on_oom(enum oom_constraint constraint, gfp_t gfp_mask, int order, const nodemask_t *nodemask)
{
	if (!oom::panics(sysctl_panic_on_oom, constraint != CONSTRAINT_NONE))
		return;
	dump_header(nullptr, gfp_mask, order, nullptr, nodemask);
	panic(oom::panic_format, oom::panic_kind(sysctl_panic_on_oom));
}

}

namespace {

// Guards every zone's ZONE_OOM_LOCKED flag.
constinit DEFINE_SPINLOCK(zone_scan_lock);

// The zones of the zonelist an allocation of this mask may use.
template <typename Fn>
void for_each_oom_zone(struct zonelist *zonelist, gfp_t gfp_mask, Fn fn)
{
	struct zoneref *z;
	struct zone *zone;
	for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask))
		if (!fn(zone))
			return;
}

// What the out-of-memory concerns: the constraint, and the pages the
// badness is measured against.
enum oom_constraint constrained_alloc(struct zonelist *zonelist, gfp_t gfp_mask, nodemask_t *nodemask,
				      unsigned long *totalpages)
{
	const unsigned long swap_pages = static_cast<unsigned long>(total_swap_pages);
	*totalpages = totalram_pages + swap_pages;
	if (!zonelist || (gfp_mask & GFP_THISNODE))
		return CONSTRAINT_NONE;
	// A memory policy narrowed the allocation to some nodes.
	if (nodemask && !nodes_subset(node_states[N_MEMORY], *nodemask)) {
		*totalpages = swap_pages;
		int nid;
		for_each_node_mask(nid, *nodemask)
			*totalpages += NODE_DATA(nid)->node_spanned_pages;
		return CONSTRAINT_MEMORY_POLICY;
	}
	// So did the task's cpuset, if some usable zone lies outside it.
	bool cpuset_limited = false;
	if (cpusets_enabled()) {
		struct zoneref *z;
		struct zone *zone;
		for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(gfp_mask), nodemask) {
			if (!cpuset_node_allowed_softwall(zone->node, gfp_mask))
				cpuset_limited = true;
		}
	}
	if (cpuset_limited) {
		*totalpages = swap_pages;
		int nid;
		for_each_node_mask(nid, current->mems_allowed)
			*totalpages += NODE_DATA(nid)->node_spanned_pages;
		return CONSTRAINT_CPUSET;
	}
	return CONSTRAINT_NONE;
}

// The task to kill: the highest badness, or the one marked to go first.
// Empty when none is killable, and when a victim is already dying
// (*abort set: nothing more is killed until it has gone).
struct task_struct *select_bad_process(unsigned long *points, unsigned long totalpages, const nodemask_t *nodemask,
				       bool force_kill, bool *abort)
{
	struct task_struct *chosen = nullptr;
	unsigned long chosen_points = 0;
	*abort = false;
	RcuReadGuard rcu;
	struct task_struct *g;
	for_each_process(g) {
		struct task_struct *p;
		for_each_thread(g, p) {
			unsigned long p_points;
			switch (oom_scan_process_thread(p, totalpages, nodemask, force_kill)) {
			case OOM_SCAN_SELECT:
				chosen = p;
				chosen_points = oom::chosen_outright;
				continue;
			case OOM_SCAN_CONTINUE:
				continue;
			case OOM_SCAN_ABORT:
				*abort = true;
				return nullptr;
			case OOM_SCAN_OK:
				break;
			}
			p_points = oom_badness(p, nullptr, nodemask, totalpages);
			if (!p_points)
				continue;
			if (chosen && !oom::replaces_choice(p_points, chosen_points, thread_group_leader(chosen)))
				continue;
			chosen = p;
			chosen_points = p_points;
		}
	}
	if (chosen)
		get_task_struct(chosen);
	*points = chosen_points;
	return chosen;
}

} // namespace

extern "C" {

int try_set_zonelist_oom(struct zonelist *zonelist, gfp_t gfp_mask)
{
	SpinLockGuard guard(zone_scan_lock);
	bool free = true;
	for_each_oom_zone(zonelist, gfp_mask, [&](struct zone *zone) {
		free = !test_bit(ZONE_OOM_LOCKED, &zone->flags);
		return free;
	});
	if (!free)
		return 0;
	for_each_oom_zone(zonelist, gfp_mask, [](struct zone *zone) {
		set_bit(ZONE_OOM_LOCKED, &zone->flags);
		return true;
	});
	return 1;
}

void clear_zonelist_oom(struct zonelist *zonelist, gfp_t gfp_mask)
{
	SpinLockGuard guard(zone_scan_lock);
	for_each_oom_zone(zonelist, gfp_mask, [](struct zone *zone) {
		clear_bit(ZONE_OOM_LOCKED, &zone->flags);
		return true;
	});
}

// Called first when memory runs out: each block may free memory and add
// the number of pages freed to the unsigned long the data points at.
static BLOCKING_NOTIFIER_HEAD(oom_notify_list);

int register_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&oom_notify_list, nb);
}
EXPORT_SYMBOL_GPL(register_oom_notifier);

int unregister_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}
EXPORT_SYMBOL_GPL(unregister_oom_notifier);

void out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, nodemask_t *nodemask, bool force_kill)
{
	unsigned long freed = 0;
	blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
	if (freed > 0)
		return; // memory came back
	// The task is dying anyway: let it take the reserves and go.
	if (fatal_signal_pending(current) || (current->flags & PF_EXITING)) {
		mark_oom_victim(current);
		return;
	}
	unsigned long totalpages;
	const enum oom_constraint constraint = constrained_alloc(zonelist, gfp_mask, nodemask, &totalpages);
	const nodemask_t *scan_nodemask = constraint == CONSTRAINT_MEMORY_POLICY ? nodemask : nullptr;
	check_panic_on_oom(constraint, gfp_mask, order, scan_nodemask);

	if (sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current, nullptr, nodemask) &&
	    current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
		get_task_struct(current);
		oom_kill_process(current, gfp_mask, order, 0, totalpages, nullptr, nodemask,
				 "Out of memory (oom_kill_allocating_task)");
		return;
	}

	unsigned long points = 0;
	bool abort;
	struct task_struct *p = select_bad_process(&points, totalpages, scan_nodemask, force_kill, &abort);
	if (abort)
		return;
	if (!p) {
		dump_header(nullptr, gfp_mask, order, nullptr, scan_nodemask);
		panic(oom::no_killable_message);
	}
	oom_kill_process(p, gfp_mask, order, oom::reported_points(points, totalpages), totalpages, nullptr,
			 nodemask, "Out of memory");
	// Give the victim a moment to exit before the caller allocates again.
	schedule_timeout_killable(1);
}

// A user fault found no memory. The fault is retried after the kill; if
// another task is already killing, the retry waits on its result.
void pagefault_out_of_memory(void)
{
	if (mem_cgroup_oom_synchronize(true))
		return;
	struct zonelist *zonelist = &NODE_DATA(first_node(node_states[N_ONLINE]))->node_zonelists[0];
	if (!try_set_zonelist_oom(zonelist, GFP_KERNEL))
		return;
	out_of_memory(nullptr, 0, 0, nullptr, false);
	clear_zonelist_oom(zonelist, GFP_KERNEL);
}

}
