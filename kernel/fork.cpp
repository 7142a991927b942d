// Task creation.
//
// copy_process duplicates the calling task into a new one and, resource by
// resource, shares or copies what the clone flags say. Nothing of the new
// task is visible to the rest of the system until it is linked into the
// task list and its pids under tasklist_lock (all allocation happens
// before); a failure before that point undoes every earlier step in
// reverse order. do_fork wraps it: flag checks, the wake-up, the PID for
// the caller, and the vfork wait.
//
// The task record lives until its last reference goes (__put_task_struct):
// one reference is the task's own, dropped by the scheduler after its last
// switch, the other its reaper's, dropped a grace period after release_task.
#include <asm/fpu/internal.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <trace/events/sched.h>
#include <trace/events/task.h>
#include <varno/cn_proc.h>
#include <varno/uprobes.h>
#include <varno/iocontext.h>
#include <varno/freezer.h>
#include <varno/kthread.h>
#include <varno/module.h>
#include <varno/ioprio.h>
#include <varno/memblock.h>
#include <varno/ptrace.h>
#include <varno/audit.h>
#include <varno/seccomp.h>
#include <uapi/varno/sched.h>
#include <varno/capability.h>
#include <varno/cgroup.h>
#include <varno/completion.h>
#include <varno/cred.h>
#include <varno/delayacct.h>
#include <varno/ftrace.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fdtable.h>
#include <varno/fs_struct.h>
#include <varno/gfp.h>
#include <varno/profile.h>
#include <varno/taskstats_kern.h>
#include <varno/tsacct_kern.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mempolicy.h>
#include <varno/perf_event.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/mutex.h>
#include <varno/nsproxy.h>
#include <varno/percpu.h>
#include <varno/personality.h>
#include <varno/pid.h>
#include <varno/posix-timers.h>
#include <varno/random.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/security.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/signalfd.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/vmstat.h>
#include <varno/tty.h>

#include "fork.h"

extern "C" {
DEFINE_RWLOCK(tasklist_lock);
EXPORT_SYMBOL_GPL(tasklist_lock);

// The boot task counts as one.
int nr_threads = 1;
int max_threads;
unsigned long total_forks;
// While 0, only CAP_SYS_ADMIN makes user namespaces with clone or unshare.
int unprivileged_userns_clone;

// Exported by the address-space code's Part of the life cycle.
struct kmem_cache *vm_area_cachep;
struct kmem_cache *mm_cachep;
struct kmem_cache *sighand_cachep;
}

// Thread-group leaders created on this CPU minus those reaped on it.
DEFINE_PER_CPU(unsigned long, process_counts);

static struct kmem_cache *task_struct_cachep;
static struct kmem_cache *signal_cachep;

// Stacks are four pages, one order-2 block, aligned to their size.
constexpr unsigned int THREAD_SIZE_ORDER = 2;
static_assert(THREAD_SIZE == PAGE_SIZE << THREAD_SIZE_ORDER);

extern "C" int nr_processes(void)
{
	unsigned long total = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		total += per_cpu(process_counts, cpu);
	return static_cast<int>(total);
}

static void account_kernel_stack(struct thread_info *ti, int account)
{
	struct zone *zone = page_zone(virt_to_page(ti));
	mod_zone_page_state(zone, NR_KERNEL_STACK, account);
}

static struct thread_info *alloc_thread_info_node(int node)
{
	// A stack is never checked for uninitialised reads: it holds nothing
	// but the task's own frames.
	constexpr gfp_t gfp = gfp_t{GFP_KERNEL} | GFP_NOTRACK;
	struct page *page = node < 0 ? alloc_kmem_pages(gfp, THREAD_SIZE_ORDER)
				     : alloc_kmem_pages_node(node, gfp, THREAD_SIZE_ORDER);
	return page ? static_cast<struct thread_info *>(page_address(page)) : nullptr;
}

static void free_thread_info(struct thread_info *ti)
{
	free_kmem_pages(reinterpret_cast<unsigned long>(ti), THREAD_SIZE_ORDER);
}

extern "C" void free_task(struct task_struct *tsk)
{
	kfree(tsk->pi_state_cache);
	ftrace_graph_exit_task(tsk);
	delayacct_tsk_free(tsk);
	put_seccomp_filter(tsk);
	account_kernel_stack(task_thread_info(tsk), -1);
	free_thread_info(task_thread_info(tsk));
	arch_release_task_struct(tsk);
	kmem_cache_free(task_struct_cachep, tsk);
}
EXPORT_SYMBOL(free_task);

static void free_signal_struct(struct signal_struct *sig)
{
	sched_autogroup_exit(sig);
	taskstats_tgid_free(sig);
	kmem_cache_free(signal_cachep, sig);
}

static void put_signal_struct(struct signal_struct *sig)
{
	if (atomic_dec_and_test(&sig->sigcnt))
		free_signal_struct(sig);
}

extern "C" void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(atomic_read(&tsk->usage));
	WARN_ON(tsk == current);

	task_numa_free(tsk);
	perf_event_delayed_put(tsk);
	security_task_free(tsk);
	exit_creds(tsk);
	put_signal_struct(tsk->signal);
	// A callback of the task-free chain may take the record and free it
	// later itself.
	if (!profile_handoff_task(tsk))
		free_task(tsk);
}
EXPORT_SYMBOL_GPL(__put_task_struct);

static struct task_struct *dup_task_struct(struct task_struct *orig)
{
	// Only the creator of kernel threads asks for a node (the one the
	// new thread will run on); every other task may land anywhere.
	int node = tsk_fork_get_node(orig);
	auto *tsk = static_cast<struct task_struct *>(kmem_cache_alloc_node(task_struct_cachep, GFP_KERNEL, node));
	if (!tsk)
		return nullptr;
	struct thread_info *ti = alloc_thread_info_node(node);
	if (!ti) {
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	// The copy, with its own FPU state area when orig has one.
	if (arch_dup_task_struct(tsk, orig)) {
		free_thread_info(ti);
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	tsk->stack = ti;
	// The parent's delay record stays the parent's, even when the copy
	// is freed before it gets its own.
	tsk->delays = nullptr;
	*ti = *task_thread_info(orig);
	ti->task = tsk;
	ti->saved_preempt_count = 0;
	clear_ti_thread_flag(ti, TIF_USER_RETURN_NOTIFY);
	clear_ti_thread_flag(ti, TIF_NEED_RESCHED);
	*end_of_stack(tsk) = STACK_END_MAGIC;

	// A fresh 32-bit value per task: the keyed hash behind get_random_int
	// (its secret drawn from the entropy pool at start-up) costs a small
	// part of a pool extraction, and fork pays it every time.
	tsk->stack_canary = get_random_int();
	atomic_set(&tsk->usage, 2);
	tsk->btrace_seq = 0;
	account_kernel_stack(ti, 1);
	return tsk;
}

// The signal-handler table.

static void sighand_ctor(void *data)
{
	auto *sighand = static_cast<struct sighand_struct *>(data);
	spin_lock_init(&sighand->siglock);
	init_waitqueue_head(&sighand->signalfd_wqh);
}

static int copy_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_SIGHAND) {
		atomic_inc(&current->sighand->count);
		return 0;
	}
	auto *sig = static_cast<struct sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
	// The pointer is published only at the end: lock_task_sighand readers
	// re-check it under the (constructor-initialised) siglock.
	tsk->sighand = sig;
	if (!sig)
		return -ENOMEM;
	atomic_set(&sig->count, 1);
	struct sighand_struct *parent = current->sighand;
	memcpy(sig->action, parent->action, sizeof(sig->action));
	// The mark is copied only from a table the parent alone uses: another
	// thread could change a shared one behind this unlocked copy.
	sig->actions_reset = atomic_read(&parent->count) == 1 && parent->actions_reset;
	return 0;
}

extern "C" void __cleanup_sighand(struct sighand_struct *sighand)
{
	// The memory stays a sighand_struct for a grace period (the cache
	// frees by RCU), so a racing lock_task_sighand still finds a lock.
	if (atomic_dec_and_test(&sighand->count)) {
		signalfd_cleanup(sighand);
		kmem_cache_free(sighand_cachep, sighand);
	}
}

// The group's signal state.

static int copy_signal(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_THREAD)
		return 0;

	auto *sig = static_cast<struct signal_struct *>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
	tsk->signal = sig;
	if (!sig)
		return -ENOMEM;

	sig->nr_threads = 1;
	atomic_set(&sig->live, 1);
	atomic_set(&sig->sigcnt, 1);
	// The new thread is linked into thread_head by the caller, like every
	// thread after it.
	INIT_LIST_HEAD(&sig->thread_head);
	list_add(&tsk->thread_node, &sig->thread_head);
	init_waitqueue_head(&sig->wait_chldexit);
	sig->curr_target = tsk;
	init_sigpending(&sig->shared_pending);
	INIT_LIST_HEAD(&sig->posix_timers);
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;

	{
		struct task_struct *leader = current->group_leader;
		task_lock(leader);
		memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
		task_unlock(leader);
	}
	posix_cpu_timers_init_group(sig);

	init_rwsem(&sig->group_rwsem);
	sig->oom_score_adj = current->signal->oom_score_adj;
	sig->oom_score_adj_min = current->signal->oom_score_adj_min;
	sig->has_child_subreaper = current->signal->has_child_subreaper || current->signal->is_child_subreaper;
	mutex_init(&sig->cred_guard_mutex);
	sched_autogroup_fork(sig);
	tty_audit_fork(sig);
	return 0;
}

// The address space: shared with CLONE_VM, else duplicated.
// The caller's I/O context: shared with CLONE_IO; otherwise only a
// priority class the caller chose is passed on, in a context of the
// child's own.
static int copy_io(unsigned long clone_flags, struct task_struct *tsk)
{
	struct io_context *ioc = current->io_context;
	if (!ioc)
		return 0;
	if (clone_flags & CLONE_IO) {
		ioc_task_link(ioc);
		tsk->io_context = ioc;
	} else if (ioprio_valid(ioc->ioprio)) {
		struct io_context *new_ioc = get_task_io_context(tsk, GFP_KERNEL, NUMA_NO_NODE);
		if (!new_ioc)
			return -ENOMEM;
		new_ioc->ioprio = ioc->ioprio;
		put_io_context(new_ioc);
	}
	return 0;
}

static int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
	tsk->min_flt = tsk->maj_flt = 0;
	tsk->nvcsw = tsk->nivcsw = 0;
	// The parent's resident-set deltas not yet folded into its address
	// space are its own, not the child's.
	memset(&tsk->rss_stat, 0, sizeof(tsk->rss_stat));
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;

	// Kernel threads have none.
	struct mm_struct *oldmm = current->mm;
	if (!oldmm)
		return 0;

	tsk->vmacache_seqnum = 0;
	for (auto &slot : tsk->vmacache)
		slot = nullptr;

	struct mm_struct *mm;
	if (clone_flags & CLONE_VM) {
		atomic_inc(&oldmm->mm_users);
		mm = oldmm;
	} else {
		mm = dup_mm(tsk);
		if (!mm)
			return -ENOMEM;
	}
	tsk->mm = mm;
	tsk->active_mm = mm;
	return 0;
}

static void rt_mutex_init_pi(struct task_struct *p)
{
	raw_spin_lock_init(&p->pi_lock);
	p->pi_waiters = RB_ROOT;
	p->pi_waiters_leftmost = nullptr;
	p->pi_blocked_on = nullptr;
	p->pi_top_task = nullptr;
	// The futex states are the parent's: the child owns none and has no
	// spare (free_task frees the spare, so it must never be shared).
	INIT_LIST_HEAD(&p->pi_state_list);
	p->pi_state_cache = nullptr;
}

static bool may_create_user_namespace()
{
	return unprivileged_userns_clone || capable(CAP_SYS_ADMIN);
}

// The process-limit test of the credentials' user.
static bool over_process_limit(struct task_struct *p)
{
	const struct cred *cred = p->real_cred;
	if (static_cast<unsigned long>(atomic_read(&cred->user->processes)) < task_rlimit(p, RLIMIT_NPROC))
		return false;
	if (cred->user == &root_user)
		return false;
	return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
}

// preset_pid: init_struct_pid for idle tasks (numbered 0, linked nowhere),
// else null.
// Flags that cannot go together with the caller's state.
static bool clone_flags_allowed(unsigned long clone_flags)
{
	if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE))
		return false;
	// A shared handler table with a different PID namespace would let a
	// signal cross namespaces with the wrong numbers.
	return !((clone_flags & CLONE_SIGHAND) &&
		 ((clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)) ||
		  task_active_pid_ns(current) != current->nsproxy->pid_ns_for_children));
}

// The child's own accounting, lists and times, which nothing is copied
// into.
static void init_child_task_state(struct task_struct *p)
{
	p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER);
	p->flags |= PF_FORKNOEXEC;
	// Unlinked and uncounted on the first css_set until post-fork.
	cgroup_fork(p);
	// Spreading starts afresh; the node set itself is inherited.
	seqcount_init(&p->mems_allowed_seq);
	p->cpuset_mem_spread_rotor = NUMA_NO_NODE;
	p->cpuset_slab_spread_rotor = NUMA_NO_NODE;
	// An uncharge batch belongs to the task that opened it.
	p->memcg_batch = {};
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	p->vfork_done = nullptr;
	spin_lock_init(&p->alloc_lock);
	init_sigpending(&p->pending);
	p->utime = p->stime = p->gtime = 0;
	p->utimescaled = p->stimescaled = 0;
	p->prev_cputime = {};
	acct_clear_integrals(p);
	delayacct_tsk_init(p);
	posix_cpu_timers_init(p);
	p->default_timer_slack_ns = current->timer_slack_ns;
	// The child's I/O counts start at zero: what the parent did is
	// already the parent's, and the counts go to the group and to the
	// parent's totals when the child is released.
	p->ioac = {};
	ktime_get_ts(&p->start_time);
	get_monotonic_boottime(&p->real_start_time);
	p->pref_node_fork = -1;
	p->io_context = nullptr; // copy_io gives it one
	p->bio_list = nullptr;
	p->plug = nullptr;
}

// Who the child is: its PID, thread group, exit signal and the addresses
// its thread ID goes to.
static void init_child_identity(struct task_struct *p, unsigned long clone_flags, struct pid *pid,
				int __user *child_tidptr)
{
	p->robust_list = nullptr;
	p->compat_robust_list = nullptr;
	p->last_siginfo = nullptr;
	p->notifier = nullptr;
	p->notifier_data = nullptr;
	p->notifier_mask = nullptr;
	p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
	p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;
	// A thread on the same memory must not run its handlers on the
	// creator's alternate stack.
	if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM)
		p->sas_ss_sp = p->sas_ss_size = 0;
	clear_ti_thread_flag(task_thread_info(p), TIF_SINGLESTEP);

	p->pid = pid_nr(pid);
	if (clone_flags & CLONE_THREAD) {
		p->exit_signal = -1;
		p->group_leader = current->group_leader;
		p->tgid = current->tgid;
	} else {
		if (clone_flags & CLONE_PARENT)
			p->exit_signal = current->group_leader->exit_signal;
		else
			p->exit_signal = static_cast<int>(clone_flags & CSIGNAL);
		p->group_leader = p;
		p->tgid = p->pid;
	}
	p->pdeath_signal = 0;
	// Dirty throttling starts afresh: a check after 32 pages.
	p->nr_dirtied = 0;
	p->nr_dirtied_pause = 32;
	p->dirty_paused_when = 0;
	INIT_LIST_HEAD(&p->thread_group);
	p->task_works = nullptr;
	p->splice_pipe = nullptr;
	p->reclaim_state = nullptr;
	p->task_frag.page = nullptr;
	for (auto &link : p->pids)
		INIT_HLIST_NODE(&link.node);
}

// Puts the child on the task list, in its thread group or process group
// and session, traced when its creator's tracer wants it. Task-list lock
// held for writing.
static void link_child_locked(struct task_struct *p, unsigned long clone_flags, struct pid *pid, int trace)
{
	lockdep_assert_held(&tasklist_lock);
	INIT_LIST_HEAD(&p->ptrace_entry);
	INIT_LIST_HEAD(&p->ptraced);
	p->parent = p->real_parent;
	p->jobctl = 0;
	p->ptrace = 0;
	// A traced creator's child is traced too when it asked
	// (CLONE_PTRACE) or its tracer wants the event.
	if (unlikely(current->ptrace))
		ptrace_init_task(p, (clone_flags & CLONE_PTRACE) || trace);

	p->pids[PIDTYPE_PID].pid = pid;
	if (thread_group_leader(p)) {
		p->pids[PIDTYPE_PGID].pid = task_pgrp(current);
		p->pids[PIDTYPE_SID].pid = task_session(current);
		if (is_child_reaper(pid)) {
			ns_of_pid(pid)->child_reaper = p;
			p->signal->flags |= SIGNAL_UNKILLABLE;
		}
		p->signal->leader_pid = pid;
		p->signal->tty = tty_kref_get(current->signal->tty);
		list_add_tail(&p->sibling, &p->real_parent->children);
		list_add_tail_rcu(&p->tasks, &init_task.tasks);
		attach_pid(p, PIDTYPE_PGID);
		attach_pid(p, PIDTYPE_SID);
		__this_cpu_write(process_counts, __this_cpu_read(process_counts) + 1);
	} else {
		current->signal->nr_threads++;
		atomic_inc(&current->signal->live);
		atomic_inc(&current->signal->sigcnt);
		list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
		list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
	}
	attach_pid(p, PIDTYPE_PID);
	nr_threads++;
}

// Gives the child its parent and links it under the task-list lock;
// -ERESTARTNOINTR when a signal came for the creator meanwhile.
static int attach_child(struct task_struct *p, unsigned long clone_flags, struct pid *pid, int trace)
{
	WriteLockIrqGuard tasklist(tasklist_lock);

	if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
		p->real_parent = current->real_parent;
		p->parent_exec_id = current->parent_exec_id;
	} else {
		p->real_parent = current;
		p->parent_exec_id = current->self_exec_id;
	}

	// Interrupts are off under the task-list guard.
	SpinLockIrqsOffGuard siglock(current->sighand->siglock);
	// A signal that came during the creation is handled first; the
	// call is restarted after it.
	recalc_sigpending();
	if (signal_pending(current))
		return -ERESTARTNOINTR;

	if (likely(p->pid))
		link_child_locked(p, clone_flags, pid, trace);
	total_forks++;
	// Turning the system-call trace events on or off marks every task
	// under this lock; the child's mark, copied long before, is brought
	// up to date here so a change made meanwhile does not miss it.
	if (test_tsk_thread_flag(current, TIF_SYSCALL_TRACEPOINT))
		set_tsk_thread_flag(p, TIF_SYSCALL_TRACEPOINT);
	else
		clear_tsk_thread_flag(p, TIF_SYSCALL_TRACEPOINT);
	return 0;
}

// The child's task record, copied from the creator once the flags and
// the security module allow it.
static struct task_struct *start_child(unsigned long clone_flags)
{
	if (!clone_flags_allowed(clone_flags))
		return ERR_PTR<struct task_struct>(-EINVAL);
	if (const int retval = security_task_create(clone_flags))
		return ERR_PTR<struct task_struct>(retval);
	struct task_struct *p = dup_task_struct(current);
	if (!p)
		return ERR_PTR<struct task_struct>(-ENOMEM);
	// Before anything that may free the child: it must not keep the
	// parent's return stack.
	ftrace_graph_init_task(p);
	// The secure-computing mode and filters are inherited.
	get_seccomp_filter(p);
	rt_mutex_init_pi(p);
	return p;
}

static struct module *exec_domain_module(struct task_struct *p)
{
	auto *domain = static_cast<struct exec_domain *>(task_thread_info(p)->exec_domain);
	return domain ? domain->module : nullptr;
}

// The child's memory policy is its own copy of the creator's.
static int copy_mempolicy(struct task_struct *p)
{
	p->mempolicy = mpol_dup(p->mempolicy);
	if (IS_ERR(p->mempolicy)) {
		const int retval = static_cast<int>(PTR_ERR(p->mempolicy));
		p->mempolicy = nullptr;
		return retval;
	}
	return 0;
}

static struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
					unsigned long stack_size, int __user *child_tidptr,
					struct pid *preset_pid, int trace)
{
	int retval;
	struct task_struct *p;
	struct pid *pid = nullptr;
	bool group_rwsem_held = false;
	// Each step that succeeded declares its undo after it; a failure
	// undoes them newest first, and success keeps them all.
	bool built = false;

	p = start_child(clone_flags);
	if (IS_ERR(p))
		return p;
	UndoUnless undo_task(built, [&] { free_task(p); });

	if (over_process_limit(p))
		return ERR_PTR<struct task_struct>(-EAGAIN);
	current->flags &= ~PF_NPROC_EXCEEDED;

	retval = copy_creds(p, clone_flags);
	if (retval < 0)
		return ERR_PTR<struct task_struct>(retval);
	UndoUnless undo_creds(built, [&] {
		atomic_dec(&p->cred->user->processes);
		exit_creds(p);
	});

	if (__atomic_load_n(&nr_threads, __ATOMIC_RELAXED) >= max_threads)
		return ERR_PTR<struct task_struct>(-EAGAIN);
	// Every task holds the module of its execution domain (a personality
	// change drops the old one's); a module on its way out cannot be
	// inherited. The built-in domain has none.
	struct module *domain_owner = exec_domain_module(p);
	if (!try_module_get(domain_owner))
		return ERR_PTR<struct task_struct>(-EAGAIN);
	UndoUnless undo_domain(built, [&] { module_put(domain_owner); });

	init_child_task_state(p);

	if (clone_flags & CLONE_THREAD) {
		down_read(&current->signal->group_rwsem);
		group_rwsem_held = true;
	}
	// Held until the child is on the task list and in its control groups,
	// on success too.
	auto up_group_rwsem = [&] {
		if (group_rwsem_held)
			up_read(&current->signal->group_rwsem);
		group_rwsem_held = false;
	};
	ScopeExit drop_group_rwsem(up_group_rwsem);

	retval = copy_mempolicy(p);
	if (retval)
		return ERR_PTR<struct task_struct>(retval);
	UndoUnless undo_policy(built, [&] { mpol_put(p->mempolicy); });

	retval = sched_fork(clone_flags, p);
	if (retval)
		return ERR_PTR<struct task_struct>(retval);
	retval = perf_event_init_task(p);
	if (retval)
		return ERR_PTR<struct task_struct>(retval);
	UndoUnless undo_perf(built, [&] { perf_event_free_task(p); });
	retval = audit_alloc(p);
	if (retval)
		return ERR_PTR<struct task_struct>(retval);
	UndoUnless undo_audit(built, [&] { __audit_free(p); });
	retval = copy_semundo(clone_flags, p);
	if (retval)
		return ERR_PTR<struct task_struct>(retval);
	UndoUnless undo_semundo(built, [&] { exit_sem(p); });
	retval = copy_files(clone_flags, p);
	if (retval)
		return ERR_PTR<struct task_struct>(retval);
	UndoUnless undo_files(built, [&] { exit_files(p); });
	retval = copy_fs(clone_flags, p);
	if (retval)
		return ERR_PTR<struct task_struct>(retval);
	UndoUnless undo_fs(built, [&] { exit_fs(p); });
	retval = copy_sighand(clone_flags, p);
	if (retval)
		return ERR_PTR<struct task_struct>(retval);
	UndoUnless undo_sighand(built, [&] {
		if (p->sighand)
			__cleanup_sighand(p->sighand);
	});
	retval = copy_signal(clone_flags, p);
	if (retval)
		return ERR_PTR<struct task_struct>(retval);
	UndoUnless undo_signal(built, [&] {
		if (!(clone_flags & CLONE_THREAD))
			free_signal_struct(p->signal);
	});
	retval = copy_mm(clone_flags, p);
	if (retval)
		return ERR_PTR<struct task_struct>(retval);
	UndoUnless undo_mm(built, [&] {
		if (p->mm)
			mmput(p->mm);
	});
	retval = copy_namespaces(clone_flags, p);
	if (retval)
		return ERR_PTR<struct task_struct>(retval);
	UndoUnless undo_namespaces(built, [&] { exit_task_namespaces(p); });
	retval = copy_io(clone_flags, p);
	if (retval)
		return ERR_PTR<struct task_struct>(retval);
	UndoUnless undo_io(built, [&] {
		if (p->io_context)
			exit_io_context(p);
	});
	retval = copy_thread(clone_flags, stack_start, stack_size, p);
	if (retval)
		return ERR_PTR<struct task_struct>(retval);
	// The creator's system-call tracing and stepping stay with it (on
	// the copied registers too).
	user_disable_single_step(p);
	clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);
	clear_tsk_thread_flag(p, TIF_SYSCALL_EMU);

	if (preset_pid != &init_struct_pid) {
		pid = alloc_pid(p->nsproxy->pid_ns_for_children);
		if (!pid)
			return ERR_PTR<struct task_struct>(-ENOMEM);
	} else {
		pid = preset_pid;
	}
	UndoUnless undo_pid(built, [&] {
		if (pid != &init_struct_pid)
			free_pid(pid);
	});

	init_child_identity(p, clone_flags, pid, child_tidptr);

	// The undo steps run after the locks are let go.
	retval = attach_child(p, clone_flags, pid, trace);
	if (retval)
		return ERR_PTR<struct task_struct>(retval);
	built = true;
	// On the task list now: join the creator's control groups. A
	// migration of the thread group waits for group_rwsem, so it sees the
	// child.
	cgroup_post_fork(p);
	up_group_rwsem();
	// Before the child runs: its events follow the fork record.
	perf_event_fork(p);
	proc_fork_connector(p);
	trace_task_newtask(p, clone_flags);
	uprobe_copy_process(p, clone_flags);
	return p;
}

// The child's number as the caller's tracer knows it: the tracer may be
// in an ancestor PID namespace, where the child has another number. 0
// when the caller has no tracer, or when the tracer is on its way out and
// has no namespace left (RCU keeps its record, not its pid).
static unsigned long pid_nr_for_tracer(struct pid *pid)
{
	RcuReadGuard rcu;
	struct task_struct *tracer = __atomic_load_n(&current->parent, __ATOMIC_ACQUIRE);
	if (!tracer)
		return 0;
	struct pid_namespace *ns = task_active_pid_ns(tracer);
	return ns ? static_cast<unsigned long>(pid_nr_ns(pid, ns)) : 0;
}

extern "C" long do_fork(unsigned long clone_flags, unsigned long stack_start,
			unsigned long stack_size, int __user *parent_tidptr, int __user *child_tidptr)
{
	// Tracing events are chosen only for a traced caller with the
	// matching option.
	int trace = clone_trace_event(clone_flags);
	if (trace && !ptrace_event_enabled(current, trace))
		trace = 0;

	int err = clone_flags_error(clone_flags, may_create_user_namespace);
	if (err)
		return err;

	struct task_struct *p = copy_process(clone_flags, stack_start, stack_size, child_tidptr, nullptr, trace);
	if (IS_ERR(p))
		return PTR_ERR(p);

	trace_sched_process_fork(current, p);

	struct completion vfork;
	struct pid *pid = get_task_pid(p, PIDTYPE_PID);
	long nr = pid_vnr(pid);

	if (clone_flags & CLONE_PARENT_SETTID)
		(void)put_user(static_cast<int>(nr), parent_tidptr);

	if (clone_flags & CLONE_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}

	wake_up_new_task(p);

	// The tracer learns the new child's number.
	if (unlikely(trace))
		ptrace_event(trace, pid_nr_for_tracer(pid));

	if (clone_flags & CLONE_VFORK) {
		// A freeze does not wait for a parent that only waits for its
		// child; once the wait is over the parent freezes if one is
		// under way.
		freezer_do_not_count();
		int killed = wait_for_completion_killable(&vfork);
		freezer_count();
		if (!killed && unlikely(ptrace_event_enabled(current, PTRACE_EVENT_VFORK_DONE)))
			ptrace_event(PTRACE_EVENT_VFORK_DONE, pid_nr_for_tracer(pid));
		if (killed) {
			// The child must not complete a completion on this
			// stack any more; whoever clears the pointer first wins.
			SpinLockGuard alloc(p->alloc_lock);
			p->vfork_done = nullptr;
		}
		put_task_struct(p);
	}
	put_pid(pid);
	return nr;
}

// Creates a kernel thread running fn(arg); returns its PID or a negative
// error.
extern "C" long kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	return do_fork(flags | CLONE_VM | CLONE_UNTRACED, reinterpret_cast<unsigned long>(fn),
		       reinterpret_cast<unsigned long>(arg), nullptr, nullptr);
}

// The idle task of a processor: a copy of the current task with PID 0,
// on no list and never woken (the processor's start-up runs it).
extern "C" struct task_struct *fork_idle(int cpu)
{
	struct task_struct *task = copy_process(CLONE_VM, 0, 0, nullptr, &init_struct_pid, 0);
	if (!IS_ERR(task)) {
		for (auto &link : task->pids) {
			INIT_HLIST_NODE(&link.node);
			link.pid = &init_struct_pid;
		}
		init_idle(task, cpu);
	}
	return task;
}

extern "C" long sys_fork(void)
{
	return do_fork(17 /* SIGCHLD */, 0, 0, nullptr, nullptr);
}

extern "C" long sys_vfork(void)
{
	return do_fork(CLONE_VFORK | CLONE_VM | 17 /* SIGCHLD */, 0, 0, nullptr, nullptr);
}

// The thread pointer (tls) is read by copy_thread from the saved registers.
extern "C" long sys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr,
			  int __user *child_tidptr, unsigned long)
{
	return do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr);
}

extern "C" long sys_set_tid_address(int __user *tidptr)
{
	current->clear_child_tid = tidptr;
	return task_pid_vnr(current);
}

extern "C" long sys_getpid(void)
{
	return task_tgid_vnr(current);
}

extern "C" long sys_gettid(void)
{
	return task_pid_vnr(current);
}

// The parent's process, as seen from the caller's namespace.
extern "C" long sys_getppid(void)
{
	rcu_read_lock();
	long pid = task_tgid_vnr(__atomic_load_n(&current->real_parent, __ATOMIC_ACQUIRE));
	rcu_read_unlock();
	return pid;
}

extern "C" void __init fork_init(unsigned long mempages)
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct), 16, SLAB_PANIC,
					       nullptr);
	arch_task_cache_init();

	// At most half of memory in stacks and task records.
	max_threads = static_cast<int>(mempages / (8 * THREAD_SIZE / PAGE_SIZE));
	if (max_threads < 20)
		max_threads = 20;

	init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = static_cast<unsigned long>(max_threads / 2);
	init_task.signal->rlim[RLIMIT_NPROC].rlim_max = static_cast<unsigned long>(max_threads / 2);
	init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];

	// The boot task runs in the built-in execution domain, and so does
	// every task it creates until a personality change.
	task_thread_info(&init_task)->exec_domain = &default_exec_domain;

	// The parts of the boot task's group records that need code.
	mutex_init(&init_task.signal->cred_guard_mutex);
	init_rwsem(&init_task.signal->group_rwsem);
	init_task.signal->leader_pid = &init_struct_pid;
}

extern "C" void __init proc_caches_init(void)
{
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct),
					   alignof(struct sighand_struct),
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_DESTROY_BY_RCU, sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct),
					  alignof(struct signal_struct), SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	files_cache_init();
	fs_struct_cache_init();
	mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), alignof(struct mm_struct),
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct),
					   alignof(struct vm_area_struct), SLAB_PANIC, nullptr);
	mmap_init();
	nsproxy_cache_init();
}

