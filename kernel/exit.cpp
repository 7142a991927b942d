// Task exit and waiting for children.
//
// do_exit releases what the task owns in a fixed order, hands its children
// to a new parent, tells its parent (or tracer) that it died and switches
// away for the last time. The record stays as a zombie until the parent
// reaps it through a wait call, or is released at once (release_task) when
// nobody will. Lock order: tasklist_lock (written with interrupts off),
// then a task's siglock.
#include <varno/audit.h>
#include <varno/hw_breakpoint.h>
#include <varno/taskstats_kern.h>
#include <varno/tsacct_kern.h>
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <trace/events/sched.h>
#include <varno/iocontext.h>
#include <varno/acct.h>
#include <varno/blkdev.h>
#include <varno/cgroup.h>
#include <varno/cn_proc.h>
#include <varno/ptrace.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/signal.h>
#include <uapi/varno/wait.h>
#include <varno/completion.h>
#include <varno/coredump.h>
#include <varno/freezer.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fdtable.h>
#include <varno/fs_struct.h>
#include <varno/hardirq.h>
#include <varno/hrtimer.h>
#include <varno/kernel.h>
#include <varno/memory.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/module.h>
#include <varno/nsproxy.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/personality.h>
#include <varno/pid.h>
#include <varno/pipe_fs_i.h>
#include <varno/posix-timers.h>
#include <varno/preempt.h>
#include <varno/writeback.h>
#include <varno/printk.h>
#include <varno/profile.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/proc_fs.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/task_work.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/wait.h>
#include <varno/tty.h>
#include <varno/perf_event.h>

#include "exit.h"

extern "C" void exit_thread(void);

// Process counts are kept per CPU by the creator (kernel/fork.cpp).
DECLARE_PER_CPU(unsigned long, process_counts);

// Reaping.

// Unhashes the task and folds what it leaves into its group. Called with
// tasklist_lock held for writing.
static void __unhash_process(struct task_struct *p, bool group_dead)
{
	nr_threads--;
	detach_pid(p, PIDTYPE_PID);
	if (group_dead) {
		detach_pid(p, PIDTYPE_PGID);
		detach_pid(p, PIDTYPE_SID);
		list_del_rcu(&p->tasks);
		list_del_init(&p->sibling);
		__this_cpu_write(process_counts, __this_cpu_read(process_counts) - 1);
	}
	list_del_rcu(&p->thread_group);
	list_del_rcu(&p->thread_node);
}

// The signal side of reaping, under tasklist_lock (written).
static void __exit_signal(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	bool group_dead = thread_group_leader(tsk);
	struct sighand_struct *sighand = tsk->sighand;

	// Signals are sent from interrupts too; tasklist_lock, written, has
	// them off.
	SpinLockIrqsOffGuard siglock(sighand->siglock);
	posix_cpu_timers_exit(tsk);
	if (group_dead) {
		posix_cpu_timers_exit_group(tsk);
	} else {
		// An exec that swapped identities leaves the group's timers
		// on this thread.
		if (unlikely(task_pid(tsk) == sig->leader_pid))
			posix_cpu_timers_exit_group(tsk);
		// An exec is waiting for the other threads to go.
		if (sig->notify_count > 0 && !--sig->notify_count)
			wake_up_process(sig->group_exit_task);
		if (tsk == sig->curr_target)
			sig->curr_target = next_thread(tsk);
		// The dead thread's usage stays with the group.
		sig->utime += tsk->utime;
		sig->stime += tsk->stime;
		sig->gtime += tsk->gtime;
		sig->min_flt += tsk->min_flt;
		sig->maj_flt += tsk->maj_flt;
		sig->nvcsw += tsk->nvcsw;
		sig->nivcsw += tsk->nivcsw;
		sig->inblock += io_inblock(&tsk->ioac);
		sig->oublock += io_oublock(&tsk->ioac);
		sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
		task_io_accounting_add(&sig->ioac, &tsk->ioac);
	}
	sig->nr_threads--;
	__unhash_process(tsk, group_dead);

	// Nothing can be sent to the task from here on: its handler table
	// goes, and whoever finds it through lock_task_sighand sees none.
	flush_sigqueue(&tsk->pending);
	tsk->sighand = nullptr;
	siglock.unlock();

	__cleanup_sighand(sighand);
	clear_ti_thread_flag(task_thread_info(tsk), TIF_SIGPENDING);
	struct tty_struct *tty = nullptr;
	if (group_dead) {
		flush_sigqueue(&sig->shared_pending);
		tty = sig->tty;
		sig->tty = nullptr;
	}
	// Only queues the release when it is the last reference.
	tty_kref_put(tty);
}

static void delayed_put_task_struct(struct callback_head *rhp)
{
	struct task_struct *p = container_of(rhp, struct task_struct, rcu);
	trace_sched_process_free(p);
	put_task_struct(p);
}

extern "C" void release_task(struct task_struct *p)
{
	struct task_struct *leader;
	bool zap_leader;
repeat:
	// The task no longer counts against its user's process limit.
	atomic_dec(&__task_cred(p)->user->processes);
	// Its cached /proc directories go with it.
	proc_flush_task(p);

	{
		WriteLockIrqGuard tasklist(tasklist_lock);
		if (unlikely(p->ptrace))
			__ptrace_unlink(p);
		BUG_ON(!list_empty(&p->ptraced));
		__exit_signal(p);

		// The last other thread of a group whose leader is already a
		// zombie notifies the leader's parent in its stead.
		zap_leader = false;
		leader = p->group_leader;
		if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
			zap_leader = do_notify_parent(leader, leader->exit_signal);
			if (zap_leader)
				leader->exit_state = EXIT_DEAD;
		}
	}
	release_thread(p);
	call_rcu(&p->rcu, delayed_put_task_struct);

	p = leader;
	if (unlikely(zap_leader))
		goto repeat;
}

// Orphaned process groups.

// Whether, ignoring `ignored`, no member of pgrp has a parent in another
// group of the same session. tasklist_lock held.
static int will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
	struct task_struct *p;
	do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		if ((p == ignored_task) || (p->exit_state && thread_group_empty(p)) ||
		    is_global_init(p->real_parent))
			continue;
		if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
			return 0;
	} while_each_pid_task(pgrp, PIDTYPE_PGID, p);
	return 1;
}

extern "C" int is_current_pgrp_orphaned(void)
{
	ReadLockGuard tasklist(tasklist_lock);
	return will_become_orphaned_pgrp(task_pgrp(current), nullptr);
}

static bool has_stopped_jobs(struct pid *pgrp)
{
	struct task_struct *p;
	do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		if (p->signal->flags & SIGNAL_STOP_STOPPED)
			return true;
	} while_each_pid_task(pgrp, PIDTYPE_PGID, p);
	return false;
}

// A stopped group that just lost its last link to the rest of its
// session gets SIGHUP and SIGCONT: nothing could continue it otherwise.
static void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
	struct pid *pgrp = task_pgrp(tsk);
	struct task_struct *ignored_task = tsk;

	if (!parent)
		// The task exits: its own parent is what it leaves.
		parent = tsk->real_parent;
	else
		// A child is reparented away from the exiting parent.
		ignored_task = nullptr;

	if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
	    will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
		__kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
		__kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
	}
}

extern "C" struct pid *session_of_pgrp(struct pid *pgrp)
{
	struct pid *sid = nullptr;
	struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID);
	if (p == nullptr)
		p = pid_task(pgrp, PIDTYPE_PID);
	if (p != nullptr)
		sid = task_session(p);
	return sid;
}

// Giving up the address space.

static void exit_mm(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;

	mm_release(tsk, mm);
	if (!mm)
		return;
	// The task's cached resident-set deltas go to the address space
	// before anyone may free its pages and check the counts.
	sync_mm_rss(mm);
	down_read(&mm->mmap_sem);
	// A core dump in progress collects this thread here: it joins the
	// dumper's chain, keeping its address space and saved registers for
	// the writer, and waits until the dump is over.
	if (struct core_state *core_state = mm->core_state) {
		struct core_thread self;
		up_read(&mm->mmap_sem);
		self.task = tsk;
		self.next = __atomic_exchange_n(&core_state->dumper.next, &self, __ATOMIC_ACQ_REL);
		if (__atomic_sub_fetch(&core_state->nr_threads, 1, __ATOMIC_ACQ_REL) == 0)
			complete(&core_state->startup);
		for (;;) {
			__atomic_store_n(&tsk->state, TASK_UNINTERRUPTIBLE, __ATOMIC_SEQ_CST);
			if (!__atomic_load_n(&self.task, __ATOMIC_ACQUIRE))
				break;
			freezable_schedule();
		}
		__set_current_state(TASK_RUNNING);
		down_read(&mm->mmap_sem);
	}
	atomic_inc(&mm->mm_count);
	BUG_ON(mm != tsk->active_mm);
	task_lock(tsk);
	tsk->mm = nullptr;
	up_read(&mm->mmap_sem);
	enter_lazy_tlb(mm, current);
	task_unlock(tsk);
	mm_update_next_owner(mm);
	mmput(mm);
	// The task runs on active_mm until its last switch, which drops the
	// mm_count reference.
}

// Reparenting.

// The first other thread of the group that is not exiting.
static struct task_struct *find_alive_thread(struct task_struct *p)
{
	struct task_struct *t;
	for_each_thread(p, t) {
		if (!(t->flags & PF_EXITING))
			return t;
	}
	return nullptr;
}

static struct task_struct *find_child_reaper(struct task_struct *father)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(father);
	struct task_struct *reaper = pid_ns->child_reaper;

	if (likely(reaper != father))
		return reaper;

	reaper = find_alive_thread(father);
	if (reaper) {
		pid_ns->child_reaper = reaper;
		return reaper;
	}

	write_unlock_irq(&tasklist_lock);
	if (unlikely(pid_ns == &init_pid_ns)) {
		int code = father->signal->group_exit_code ? father->signal->group_exit_code : father->exit_code;
		panic("Attempted to kill init! exitcode=0x%08x\n", code);
	}
	// The last thread of a nested namespace's init takes every other
	// process of the namespace with it.
	zap_pid_ns_processes(pid_ns);
	write_lock_irq(&tasklist_lock);
	return pid_ns->child_reaper;
}

// The new parent of father's children: a live thread of its group, else
// the nearest ancestor marked child subreaper, else the namespace's init.
static struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
{
	struct task_struct *thread = find_alive_thread(father);
	if (thread)
		return thread;

	if (father->signal->has_child_subreaper) {
		for (struct task_struct *reaper = father->real_parent;
		     reaper != &init_task && !same_thread_group(reaper, child_reaper);
		     reaper = reaper->real_parent) {
			if (!reaper->signal->is_child_subreaper)
				continue;
			thread = find_alive_thread(reaper);
			if (thread)
				return thread;
		}
	}
	return child_reaper;
}

static void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
{
	if (unlikely(p->exit_state == EXIT_DEAD))
		return;
	// We don't want people slaying init.
	p->exit_signal = SIGCHLD;

	// A zombie that nobody traces is re-announced to its new parent.
	if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		if (do_notify_parent(p, p->exit_signal)) {
			p->exit_state = EXIT_DEAD;
			list_add(&p->ptrace_entry, dead);
		}
	}
	kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
	// Tracees go first: dead ones are released, live ones run on untraced.
	exit_ptrace(father);
	// The reaper is chosen even without children: the death of the last
	// thread of init stops the system whether it had children or not.
	struct task_struct *reaper = find_child_reaper(father);
	if (list_empty(&father->children))
		return;
	reaper = find_new_reaper(father, reaper);

	struct task_struct *p, *t;
	list_for_each_entry(p, &father->children, sibling) {
		for_each_thread(p, t) {
			t->real_parent = reaper;
			BUG_ON((!t->ptrace) != (t->parent == father));
			if (likely(!t->ptrace))
				t->parent = t->real_parent;
			if (t->pdeath_signal)
				group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t);
		}
		// Within its own group the adopter sees no change of parent.
		if (!same_thread_group(reaper, father))
			reparent_leader(father, p, dead);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

static void exit_notify(struct task_struct *tsk, bool group_dead)
{
	LIST_HEAD(dead);
	bool autoreap;

	WriteLockIrqGuard tasklist(tasklist_lock);
	forget_original_parent(tsk, &dead);

	if (group_dead)
		kill_orphaned_pgrp(tsk->group_leader, nullptr);

	if (unlikely(tsk->ptrace)) {
		int sig = thread_group_leader(tsk) && thread_group_empty(tsk) &&
					  same_thread_group(tsk->parent, tsk->real_parent)
				  ? tsk->exit_signal
				  : SIGCHLD;
		autoreap = do_notify_parent(tsk, sig);
	} else if (thread_group_leader(tsk)) {
		autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
	} else {
		autoreap = true;
	}

	tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;

	// An exec waits for the other threads to go.
	if (unlikely(tsk->signal->notify_count < 0))
		wake_up_process(tsk->signal->group_exit_task);
	tasklist.unlock();

	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
	if (autoreap)
		release_task(tsk);
}

// Waits until nobody holds the lock (a concurrent wake-up has finished).
static void wait_for_pi_lock(struct task_struct *tsk)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	while (raw_spin_is_locked(&tsk->pi_lock))
		cpu_relax();
}

// Whether the task leaves block requests or unplug callbacks on its plug:
// nobody would ever issue them.
static bool has_plugged_io(const struct task_struct *tsk)
{
	const struct blk_plug *plug = tsk->plug;
	return plug && (!list_empty(&plug->list) || !list_empty(&plug->mq_list) || !list_empty(&plug->cb_list));
}

extern "C" [[noreturn]] void do_exit(long code)
{
	struct task_struct *tsk = current;

	profile_task_exit(tsk);
	WARN_ON(has_plugged_io(tsk));

	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");

	// A task that dies with the limit widened (a fault inside a kernel
	// buffer's scope) must not let the exit's own user stores, such as
	// the clear of the child TID word, reach kernel memory.
	set_fs(USER_ADDR_LIMIT);

	// The tracer sees the exit before anything is torn down.
	ptrace_event(PTRACE_EVENT_EXIT, static_cast<unsigned long>(code));

	// A fault while exiting: park the task for good.
	if (unlikely(tsk->flags & PF_EXITING)) {
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		tsk->flags |= PF_EXITPIDONE;
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	}

	exit_signals(tsk); // sets PF_EXITING
	wait_for_pi_lock(tsk);

	if (unlikely(preempt_count() & PREEMPT_MASK))
		pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, task_pid_nr(tsk),
			preempt_count() & PREEMPT_MASK);

	acct_update_integrals(tsk);
	if (tsk->mm)
		sync_mm_rss(tsk->mm);
	bool group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead) {
		hrtimer_cancel(&tsk->signal->real_timer);
		exit_itimers(tsk->signal);
		if (tsk->mm) {
			unsigned long rss = get_mm_rss(tsk->mm);
			unsigned long hiwater = max(tsk->mm->hiwater_rss, rss);
			if (tsk->signal->maxrss < hiwater)
				tsk->signal->maxrss = hiwater;
		}
	}
	acct_collect(code, group_dead);
	// While the address space is there: the last call's records show it.
	__audit_free(tsk);
	tsk->exit_code = static_cast<int>(code);
	// Before the address space goes: the record reports its peaks.
	taskstats_exit(tsk, group_dead);

	exit_mm(tsk);
	if (group_dead) {
		acct_process();
		// The group's collected terminal input is recorded before it
		// goes.
		tty_audit_exit();
	}
	trace_sched_process_exit(tsk);

	exit_sem(tsk);
	exit_shm(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	// A session leader's last thread gives up the controlling terminal.
	if (group_dead)
		disassociate_ctty(1);
	exit_task_namespaces(tsk);
	exit_task_work(tsk);
	exit_thread();
	// The task's events stop following it: no sample of it comes after
	// its exit record.
	perf_event_exit_task(tsk);
	cgroup_exit(tsk);
	// The execution domain's module was held since the task was made.
	if (auto *domain = static_cast<struct exec_domain *>(task_thread_info(tsk)->exec_domain))
		module_put(domain->module);
	// A tracer's breakpoints on the task go with it.
	flush_ptrace_hw_breakpoint(tsk);

	exit_notify(tsk, group_dead);
	proc_exit_connector(tsk);

	// What is left is the task's own: nobody else looks at it once the
	// task is dead, and the task record itself lives until the last
	// switch, whether or not the task was reaped in exit_notify.
	{
		task_lock(tsk);
		struct mempolicy *pol = tsk->mempolicy;
		tsk->mempolicy = nullptr;
		task_unlock(tsk);
		mpol_put(pol);
	}
	kfree(tsk->pi_state_cache);
	tsk->pi_state_cache = nullptr;
	tsk->flags |= PF_EXITPIDONE;
	// After the deferred closes, which may still do block I/O.
	exit_io_context(tsk);
	if (tsk->splice_pipe) {
		free_pipe_info(tsk->splice_pipe);
		tsk->splice_pipe = nullptr;
	}
	if (tsk->task_frag.page) {
		put_page(tsk->task_frag.page);
		tsk->task_frag.page = nullptr;
	}
	// Pages it dirtied since its last throttle check are paid for by the
	// next dirtier on this processor.
	{
		PreemptDisableGuard guard;
		__this_cpu_write(dirty_throttle_leaks,
				 __this_cpu_read(dirty_throttle_leaks) + static_cast<int>(tsk->nr_dirtied));
	}
	exit_rcu();

	wait_for_pi_lock(tsk);

	local_irq_disable();
	tsk->state = TASK_DEAD;
	tsk->flags |= PF_NOFREEZE;
	schedule();
	// A dead task is never picked again.
	BUG();
	for (;;)
		cpu_relax();
}
EXPORT_SYMBOL_GPL(do_exit);

extern "C" [[noreturn]] void complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	do_exit(code);
}
EXPORT_SYMBOL(complete_and_exit);

extern "C" long sys_exit(int error_code)
{
	do_exit((error_code & 0xff) << 8);
}

// Ends every thread of the group: the others get SIGKILL, and all report
// the same code.
extern "C" [[noreturn]] void do_group_exit(int exit_code)
{
	struct signal_struct *sig = current->signal;

	BUG_ON(exit_code & 0x80); // core dumps don't get here

	if (signal_group_exit(sig)) {
		exit_code = sig->group_exit_code;
	} else if (!thread_group_empty(current)) {
		struct sighand_struct *const sighand = current->sighand;
		SpinLockIrqGuard siglock(sighand->siglock);
		if (signal_group_exit(sig)) {
			// Another thread got here before us.
			exit_code = sig->group_exit_code;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SIGNAL_GROUP_EXIT;
			zap_other_threads(current);
		}
	}
	do_exit(exit_code);
}

extern "C" long sys_exit_group(int error_code)
{
	do_group_exit((error_code & 0xff) << 8);
}

// Waiting.

struct wait_opts {
	enum pid_type wo_type;
	int wo_flags;
	struct pid *wo_pid;
	struct siginfo __user *wo_info;
	int __user *wo_stat;
	struct rusage __user *wo_rusage;
	wait_queue_t child_wait;
	int notask_error;
	// A kernel caller's buffers: the reports are stored, not copied.
	bool wo_kernel;
};

namespace {

// Stores one value of a report: copied to the user, or stored for a
// kernel caller.
template <typename T>
int report_put(const struct wait_opts *wo, const T &value, T __user *where)
{
	if (wo->wo_kernel) {
		*where = value;
		return 0;
	}
	return put_user(value, where);
}

int report_rusage(const struct wait_opts *wo, struct task_struct *p)
{
	if (!wo->wo_rusage)
		return 0;
	struct rusage r;
	k_getrusage(p, RUSAGE_BOTH, &r);
	if (wo->wo_kernel) {
		*wo->wo_rusage = r;
		return 0;
	}
	return copy_to_user(wo->wo_rusage, &r, sizeof(r)) ? -EFAULT : 0;
}

// Where a report writes the status field of the siginfo record: a reap
// or a consumed stop writes it right after the code, a report that leaves
// the event in place writes it last. With a record that ends in unmapped
// memory the order decides which fields reach the user before the fault.
enum class StatusField { after_code, last };

// The siginfo fields a wait fills, in the order the user sees them
// written; the first fault ends it.
int report_siginfo(const struct wait_opts *wo, int code, int status, pid_t pid, uid_t uid,
		   StatusField order)
{
	struct siginfo __user *info = wo->wo_info;
	if (!info)
		return 0;
	int retval = report_put(wo, static_cast<int>(SIGCHLD), &info->si_signo);
	if (!retval)
		retval = report_put(wo, 0, &info->si_errno);
	if (!retval)
		retval = report_put(wo, code, &info->si_code);
	if (!retval && order == StatusField::after_code)
		retval = report_put(wo, status, &info->si_status);
	if (!retval)
		retval = report_put(wo, pid, &info->si_pid);
	if (!retval)
		retval = report_put(wo, uid, &info->si_uid);
	if (!retval && order == StatusField::last)
		retval = report_put(wo, status, &info->si_status);
	return retval;
}

} // namespace

static struct pid *task_pid_type(struct task_struct *task, enum pid_type type)
{
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	return task->pids[type].pid;
}

static bool eligible_pid(struct wait_opts *wo, struct task_struct *p)
{
	return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

static int eligible_child(struct wait_opts *wo, struct task_struct *p)
{
	if (!eligible_pid(wo, p))
		return 0;
	// A clone child is one whose exit signal is not SIGCHLD; __WALL
	// waits for both kinds.
	if (((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE)) && !(wo->wo_flags & __WALL))
		return 0;
	return 1;
}

static uid_t child_uid(struct task_struct *p)
{
	return from_kuid_munged(current_user_ns(), __task_cred(p)->uid);
}

static int wait_noreap_copyout(struct wait_opts *wo, struct task_struct *p, pid_t pid, uid_t uid,
			       int why, int status)
{
	int retval = report_rusage(wo, p);
	put_task_struct(p);
	if (!retval)
		retval = report_siginfo(wo, static_cast<short>(why), status, pid, uid, StatusField::last);
	return retval ? retval : pid;
}

// Reaps a zombie (unless WNOWAIT); called with tasklist_lock read-held,
// which it drops when it reports.
static int wait_task_zombie(struct wait_opts *wo, struct task_struct *p)
{
	pid_t pid = task_pid_vnr(p);
	uid_t uid = child_uid(p);

	if (!(wo->wo_flags & WEXITED))
		return 0;

	if (unlikely(wo->wo_flags & WNOWAIT)) {
		int exit_code = p->exit_code;
		get_task_struct(p);
		read_unlock(&tasklist_lock);
		int why, status;
		if ((exit_code & 0x7f) == 0) {
			why = CLD_EXITED;
			status = exit_code >> 8;
		} else {
			why = (exit_code & 0x80) ? CLD_DUMPED : CLD_KILLED;
			status = exit_code & 0x7f;
		}
		return wait_noreap_copyout(wo, p, pid, uid, why, status);
	}

	// Only one waiter moves the zombie on.
	bool traced = p->ptrace && !same_thread_group(p->parent, p->real_parent);
	int state = (traced && thread_group_leader(p)) ? EXIT_TRACE : EXIT_DEAD;
	int expected = EXIT_ZOMBIE;
	if (!__atomic_compare_exchange_n(&p->exit_state, &expected, state, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		return 0;

	if (state == EXIT_DEAD && thread_group_leader(p)) {
		// The dead group's usage and that of its reaped children go to
		// the parent's cumulative totals.
		// Its times are the group's adjusted totals, the ones it reported
		// of itself, not the raw tick counts.
		struct signal_struct *psig = current->signal;
		struct signal_struct *sig = p->signal;
		u64 tgutime, tgstime;
		thread_group_cputime_adjusted(p, &tgutime, &tgstime);
		SpinLockIrqGuard siglock(current->sighand->siglock);
		psig->cutime += tgutime + sig->cutime;
		psig->cstime += tgstime + sig->cstime;
		psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
		psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
		psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
		psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
		psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
		psig->cinblock += io_inblock(&p->ioac) + sig->inblock + sig->cinblock;
		psig->coublock += io_oublock(&p->ioac) + sig->oublock + sig->coublock;
		unsigned long maxrss = max(sig->maxrss, sig->cmaxrss);
		if (psig->cmaxrss < maxrss)
			psig->cmaxrss = maxrss;
		task_io_accounting_add(&psig->ioac, &p->ioac);
		task_io_accounting_add(&psig->ioac, &sig->ioac);
	}

	read_unlock(&tasklist_lock);

	int retval = report_rusage(wo, p);
	int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
	if (!retval && wo->wo_stat)
		retval = report_put(wo, status, wo->wo_stat);
	if (!retval && wo->wo_info) {
		int why, st;
		if ((status & 0x7f) == 0) {
			why = CLD_EXITED;
			st = status >> 8;
		} else {
			why = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
			st = status & 0x7f;
		}
		retval = report_siginfo(wo, why, st, pid, uid, StatusField::after_code);
	}
	if (!retval)
		retval = pid;

	if (state == EXIT_TRACE) {
		// The tracer reaped it: hand it to its real parent.
		WriteLockIrqGuard tasklist(tasklist_lock);
		// The tracer may have died and detached it meanwhile.
		if (p->ptrace)
			__ptrace_unlink(p);
		state = EXIT_ZOMBIE;
		if (do_notify_parent(p, p->exit_signal))
			state = EXIT_DEAD;
		p->exit_state = state;
	}
	if (state == EXIT_DEAD)
		release_task(p);
	return retval;
}

// The code of a stop a waiter may report, or null.
static int *task_stopped_code(struct task_struct *p, bool ptrace)
{
	if (ptrace) {
		if ((p->state & (__TASK_STOPPED | __TASK_TRACED)) && !(p->jobctl & JOBCTL_LISTENING))
			return &p->exit_code;
	} else {
		if (p->signal->flags & SIGNAL_STOP_STOPPED)
			return &p->signal->group_exit_code;
	}
	return nullptr;
}

static int wait_task_stopped(struct wait_opts *wo, int ptrace, struct task_struct *p)
{
	if (!ptrace && !(wo->wo_flags & WUNTRACED))
		return 0;
	if (!task_stopped_code(p, ptrace))
		return 0;

	int exit_code = 0;
	{
		SpinLockIrqGuard siglock(p->sighand->siglock);
		int *p_code = task_stopped_code(p, ptrace);
		if (likely(p_code)) {
			exit_code = *p_code;
			if (exit_code && !(wo->wo_flags & WNOWAIT))
				*p_code = 0;
		}
	}
	if (!exit_code)
		return 0;

	uid_t uid = child_uid(p);
	get_task_struct(p);
	pid_t pid = task_pid_vnr(p);
	int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
	read_unlock(&tasklist_lock);

	if (unlikely(wo->wo_flags & WNOWAIT))
		return wait_noreap_copyout(wo, p, pid, uid, why, exit_code);

	int retval = report_rusage(wo, p);
	if (!retval && wo->wo_stat)
		retval = report_put(wo, (exit_code << 8) | 0x7f, wo->wo_stat);
	if (!retval)
		retval = report_siginfo(wo, why, exit_code, pid, uid, StatusField::after_code);
	put_task_struct(p);
	return retval ? retval : pid;
}

static int wait_task_continued(struct wait_opts *wo, struct task_struct *p)
{
	if (!(wo->wo_flags & WCONTINUED))
		return 0;
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
		return 0;

	uid_t uid;
	{
		SpinLockIrqGuard siglock(p->sighand->siglock);
		if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
			return 0;
		if (!(wo->wo_flags & WNOWAIT))
			p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
		uid = child_uid(p);
	}

	pid_t pid = task_pid_vnr(p);
	get_task_struct(p);
	read_unlock(&tasklist_lock);

	if (!wo->wo_info) {
		int retval = report_rusage(wo, p);
		put_task_struct(p);
		if (!retval && wo->wo_stat)
			retval = report_put(wo, 0xffff, wo->wo_stat);
		return retval ? retval : pid;
	}
	return wait_noreap_copyout(wo, p, pid, uid, CLD_CONTINUED, SIGCONT);
}

// 0 to go on scanning, else the value to return (tasklist_lock dropped).
static int wait_consider_task(struct wait_opts *wo, int ptrace, struct task_struct *p)
{
	int exit_state = __atomic_load_n(&p->exit_state, __ATOMIC_ACQUIRE);
	if (unlikely(exit_state == EXIT_DEAD))
		return 0;
	if (!eligible_child(wo, p))
		return 0;

	int ret = security_task_wait(p);
	if (unlikely(ret)) {
		// The refusal is reported only if nothing else is to be.
		if (wo->notask_error)
			wo->notask_error = ret;
		return 0;
	}

	if (unlikely(exit_state == EXIT_TRACE)) {
		// The tracer will hand it over later.
		if (likely(!ptrace))
			wo->notask_error = 0;
		return 0;
	}

	// Traced by a thread of our own group: found on the traced list.
	if (likely(!ptrace) && unlikely(p->ptrace) && same_thread_group(current, p->parent))
		ptrace = 1;

	if (exit_state == EXIT_ZOMBIE) {
		// A leader with live threads cannot be reaped yet.
		if (!(thread_group_leader(p) && !thread_group_empty(p)) && (ptrace || !p->ptrace))
			return wait_task_zombie(wo, p);
		if (likely(!ptrace) || (wo->wo_flags & (WCONTINUED | WEXITED)))
			wo->notask_error = 0;
	} else {
		wo->notask_error = 0;
	}

	ret = wait_task_stopped(wo, ptrace, p);
	if (ret)
		return ret;
	return wait_task_continued(wo, p);
}

static int do_wait_thread(struct wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;
	list_for_each_entry(p, &tsk->children, sibling) {
		int ret = wait_consider_task(wo, 0, p);
		if (ret)
			return ret;
	}
	return 0;
}

static int ptrace_do_wait(struct wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;
	list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
		int ret = wait_consider_task(wo, 1, p);
		if (ret)
			return ret;
	}
	return 0;
}

static int child_wait_callback(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
	auto *p = static_cast<struct task_struct *>(key);

	if (!eligible_pid(wo, p))
		return 0;
	if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent)
		return 0;
	return default_wake_function(wait, mode, sync, key);
}

extern "C" void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
	__wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

static long do_wait(struct wait_opts *wo)
{
	long retval;

	trace_sched_process_wait(wo->wo_pid);
	init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
	wo->child_wait.private_ = current;
	add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
repeat:
	// A selected pid or group with no task of that type attached can
	// never report.
	wo->notask_error = -ECHILD;
	if ((wo->wo_type < PIDTYPE_MAX) && (!wo->wo_pid || hlist_empty(&wo->wo_pid->tasks[wo->wo_type])))
		goto notask;

	set_current_state(TASK_INTERRUPTIBLE);
	read_lock(&tasklist_lock);
	{
		struct task_struct *tsk = current;
		do {
			retval = do_wait_thread(wo, tsk);
			if (retval)
				goto end;
			retval = ptrace_do_wait(wo, tsk);
			if (retval)
				goto end;
			if (wo->wo_flags & __WNOTHREAD)
				break;
		} while_each_thread(current, tsk);
	}
	read_unlock(&tasklist_lock);

notask:
	retval = wo->notask_error;
	if (!retval && !(wo->wo_flags & WNOHANG)) {
		retval = -ERESTARTSYS;
		if (!signal_pending(current)) {
			schedule();
			goto repeat;
		}
	}
end:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	return retval;
}

static long waitid_common(int which, pid_t upid, struct siginfo __user *infop, int options,
			  struct rusage __user *ru, bool kernel)
{
	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;

	enum pid_type type;
	struct pid *pid = nullptr;
	switch (which) {
	case P_ALL:
		type = PIDTYPE_MAX;
		break;
	case P_PID:
		type = PIDTYPE_PID;
		if (upid <= 0)
			return -EINVAL;
		break;
	case P_PGID:
		type = PIDTYPE_PGID;
		if (upid <= 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	if (type < PIDTYPE_MAX)
		pid = find_get_pid(upid);

	struct wait_opts wo{};
	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options;
	wo.wo_info = infop;
	wo.wo_rusage = ru;
	wo.wo_kernel = kernel;
	long ret = do_wait(&wo);

	if (ret > 0) {
		ret = 0;
	} else if (infop && ret == 0) {
		// Nothing to report under WNOHANG: the record says so.
		ret = report_put(&wo, 0, &infop->si_signo);
		if (!ret)
			ret = report_put(&wo, 0, &infop->si_errno);
		if (!ret)
			ret = report_put(&wo, 0, &infop->si_code);
		if (!ret)
			ret = report_put(&wo, 0, &infop->si_pid);
		if (!ret)
			ret = report_put(&wo, static_cast<uid_t>(0), &infop->si_uid);
		if (!ret)
			ret = report_put(&wo, 0, &infop->si_status);
	}
	put_pid(pid);
	return ret;
}

extern "C" long sys_waitid(int which, pid_t upid, struct siginfo __user *infop, int options,
			   struct rusage __user *ru)
{
	return waitid_common(which, upid, infop, options, ru, false);
}

extern "C" long kernel_waitid(int which, pid_t upid, struct siginfo *infop, int options, struct rusage *ru)
{
	return waitid_common(which, upid, infop, options, ru, true);
}

// The selection and option checks of wait4, shared by the user call and
// kernel callers.
static long wait4_common(pid_t upid, int options, struct wait_opts *wo)
{
	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;

	enum pid_type type;
	struct pid *pid = nullptr;
	if (upid == -1) {
		type = PIDTYPE_MAX;
	} else if (upid < 0) {
		type = PIDTYPE_PGID;
		pid = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PIDTYPE_PGID;
		pid = get_task_pid(current, PIDTYPE_PGID);
	} else {
		type = PIDTYPE_PID;
		pid = find_get_pid(upid);
	}

	wo->wo_type = type;
	wo->wo_pid = pid;
	wo->wo_flags = options | WEXITED;
	wo->wo_info = nullptr;
	long ret = do_wait(wo);
	put_pid(pid);
	return ret;
}

extern "C" long sys_wait4(pid_t upid, int __user *stat_addr, int options, struct rusage __user *ru)
{
	struct wait_opts wo{};
	wo.wo_stat = stat_addr;
	wo.wo_rusage = ru;
	return wait4_common(upid, options, &wo);
}

extern "C" long kernel_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru)
{
	struct wait_opts wo{};
	wo.wo_stat = stat_addr;
	wo.wo_rusage = ru;
	wo.wo_kernel = true;
	return wait4_common(upid, options, &wo);
}
