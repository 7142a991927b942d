// Signals: sending and queueing, delivery with group stop and job control,
// parent notification and the resets used at exec; the system calls are in
// signal_calls.cpp.
//
// Every pending queue, action, mask and job-control bit of a thread group
// is guarded by its sighand's siglock, taken with interrupts off (timers
// and interrupt handlers send signals). tasklist_lock, when both are
// needed, comes first.
#include <asm/kdebug.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <varno/audit.h>
#include <varno/uprobes.h>
#include <varno/bug.h>
#include <varno/coredump.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/cn_proc.h>
#include <varno/freezer.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pid.h>
#include <varno/posix-timers.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/restart_block.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/task_work.h>
#include <varno/time.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

#include <trace/events/signal.h>

#include "exit.h"

#include "signal_internal.h"

namespace {

constexpr struct rlimit unlimited_rlimit = {RLIM_INFINITY, RLIM_INFINITY};
static_assert(RLIM_NLIMITS == 16);

} // namespace

extern "C" {
int print_fatal_signals;

struct sighand_struct init_sighand = {
	.count = ATOMIC_INIT(1),
	.action = {},
	.siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
	.signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

struct signal_struct init_signals = {
	.sigcnt = ATOMIC_INIT(1),
	.live = ATOMIC_INIT(1),
	.nr_threads = 1,
	.thread_head = LIST_HEAD_INIT(init_task.thread_node),
	.wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
	.curr_target = &init_task,
	.shared_pending = {LIST_HEAD_INIT(init_signals.shared_pending.list), {}},
	.group_exit_code = 0,
	.notify_count = 0,
	.group_exit_task = nullptr,
	.group_stop_count = 0,
	.flags = 0,
	.posix_timer_id = 0,
	.posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
	.real_timer = {},
	.it_real_incr = 0,
	.it = {},
	.cputimer = {{}, 0, __RAW_SPIN_LOCK_UNLOCKED(init_signals.cputimer.lock)},
	.cputime_expires = {},
	.cpu_timers = {LIST_HEAD_INIT(init_signals.cpu_timers[0]), LIST_HEAD_INIT(init_signals.cpu_timers[1]),
		       LIST_HEAD_INIT(init_signals.cpu_timers[2])},
	.utime = 0,
	.stime = 0,
	// What process 1 starts with and every process inherits: a bounded
	// descriptor table (a program may raise its soft limit to the hard
	// one), an 8 MiB stack, 64 KiB of locked memory, and no nice value
	// or real-time priority above the default without privilege.
	// fork_init sets the process and queued-signal limits from memory.
	.rlim = {
		unlimited_rlimit,			// RLIMIT_CPU
		unlimited_rlimit,			// RLIMIT_FSIZE
		unlimited_rlimit,			// RLIMIT_DATA
		{8UL << 20, RLIM_INFINITY},		// RLIMIT_STACK
		unlimited_rlimit,			// RLIMIT_CORE
		unlimited_rlimit,			// RLIMIT_RSS
		{0, 0},					// RLIMIT_NPROC
		{1024, 4096},				// RLIMIT_NOFILE
		{64UL << 10, 64UL << 10},		// RLIMIT_MEMLOCK
		unlimited_rlimit,			// RLIMIT_AS
		unlimited_rlimit,			// RLIMIT_LOCKS
		{0, 0},					// RLIMIT_SIGPENDING
		unlimited_rlimit,			// RLIMIT_MSGQUEUE
		{0, 0},					// RLIMIT_NICE
		{0, 0},					// RLIMIT_RTPRIO
		unlimited_rlimit,			// RLIMIT_RTTIME
	},
	.group_rwsem = __RWSEM_INITIALIZER(init_signals.group_rwsem),
	.cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
};
}

static struct kmem_cache *sigqueue_cachep;

// "print-fatal-signals=": report fatal core-dump signals and dropped
// queue entries. Always accepted.
static int __init setup_print_fatal_signals(char *str)
{
	get_option(&str, &print_fatal_signals);
	return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

extern "C" void __init signals_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), 8, SLAB_PANIC, nullptr);
}

// ----------------------------------------------------------------- helpers

static bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
	__sighandler_t handler = sig_handler(t, sig);
	if ((t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !force)
		return true;
	return sig_handler_ignored(handler, sig);
}

static bool sig_ignored(struct task_struct *t, int sig, bool force)
{
	// Blocked signals are never ignored: the handler may change before
	// they are unblocked. real_blocked counts while in rt_sigtimedwait.
	if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
		return false;
	if (!sig_task_ignored(t, sig, force))
		return false;
	// A tracer sees every signal.
	return !t->ptrace;
}

static inline bool sig_fatal(struct task_struct *t, int sig)
{
	return !siginmask(sig, SIG_KERNEL_IGNORE_MASK | SIG_KERNEL_STOP_MASK) &&
	       sig_handler(t, sig) == SIG_DFL;
}

static inline bool task_is_stopped_or_traced(const struct task_struct *t)
{
	return (t->state & (__TASK_STOPPED | __TASK_TRACED)) != 0;
}

static bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
	return (signal->sig[0] & ~blocked->sig[0]) != 0;
}

static inline void lockdep_assert_siglock(struct task_struct *t)
{
	BUG_ON(!spin_is_locked(&t->sighand->siglock));
}

// ------------------------------------------------------------ queue entries

static DEFINE_RATELIMIT_STATE(dropped_signal_ratelimit, 5 * HZ, 10);

static void print_dropped_signal(int sig)
{
	if (!print_fatal_signals)
		return;
	if (!__ratelimit(&dropped_signal_ratelimit))
		return;
	pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm,
		current->pid, sig);
}

extern "C" struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t flags,
					     int override_rlimit)
{
	struct user_struct *user;
	{
		RcuReadGuard guard;
		user = get_uid(__task_cred(t)->user);
	}
	// Charged before the limit test, so that two senders cannot both
	// slip under it.
	unsigned long count = static_cast<unsigned long>(atomic_inc_return(&user->sigpending));
	struct sigqueue *q = nullptr;
	if (override_rlimit || count <= task_rlimit(t, RLIMIT_SIGPENDING))
		q = static_cast<struct sigqueue *>(kmem_cache_alloc(sigqueue_cachep, flags));
	else
		print_dropped_signal(sig);

	if (!q) {
		atomic_dec(&user->sigpending);
		free_uid(user);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->list);
	q->flags = 0;
	q->user = user;
	return q;
}

extern "C" void __sigqueue_free(struct sigqueue *q)
{
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	atomic_dec(&q->user->sigpending);
	free_uid(q->user);
	kmem_cache_free(sigqueue_cachep, q);
}

extern "C" void flush_sigqueue(struct sigpending *queue)
{
	sigemptyset(&queue->signal);
	while (!list_empty(&queue->list)) {
		struct sigqueue *q = list_first_entry(&queue->list, struct sigqueue, list);
		list_del_init(&q->list);
		__sigqueue_free(q);
	}
}

extern "C" int flush_sigqueue_mask(sigset_t *mask, struct sigpending *s)
{
	sigset_t m;
	sigandsets(&m, mask, &s->signal);
	if (sigisemptyset(&m))
		return 0;
	sigandnsets(&s->signal, &s->signal, mask);
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &s->list, list) {
		if (sigismember(mask, q->info.si_signo)) {
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	return 1;
}

// Removes the signals in mask from the shared queue and from every
// thread's private queue (siglock).
void flush_group_queues(struct task_struct *p, sigset_t *mask)
{
	flush_sigqueue_mask(mask, &p->signal->shared_pending);
	struct task_struct *t;
	for_each_thread(p, t)
		flush_sigqueue_mask(mask, &t->pending);
}

// ---------------------------------------------------------- waking a task

extern "C" void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	// A task running elsewhere is kicked so that it sees the flag on its
	// way to user mode.
	if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
		kick_process(t);
}

extern "C" struct sighand_struct *__lock_task_sighand(struct task_struct *tsk,
						      unsigned long *flags)
{
	for (;;) {
		RcuReadGuard guard;
		local_irq_save(*flags);
		struct sighand_struct *sighand = rcu_dereference(tsk->sighand);
		if (!sighand) {
			local_irq_restore(*flags);
			return nullptr;
		}
		spin_lock(&sighand->siglock);
		// exec may have swapped the table while we waited.
		if (likely(sighand == tsk->sighand))
			return sighand;
		spin_unlock(&sighand->siglock);
		local_irq_restore(*flags);
	}
}

// -------------------------------------------------------------- job control

extern "C" bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	BUG_ON(mask & ~(JOBCTL_PENDING_MASK | JOBCTL_STOP_CONSUME | JOBCTL_STOP_SIGMASK |
			JOBCTL_TRAPPING));
	BUG_ON((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));

	if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING)))
		return false;
	if (mask & JOBCTL_STOP_SIGMASK)
		task->jobctl &= ~JOBCTL_STOP_SIGMASK;
	task->jobctl |= mask;
	return true;
}

extern "C" void task_clear_jobctl_trapping(struct task_struct *task)
{
	if (unlikely(task->jobctl & JOBCTL_TRAPPING)) {
		task->jobctl &= ~JOBCTL_TRAPPING;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		wake_up_bit(&task->jobctl, JOBCTL_TRAPPING_BIT);
	}
}

extern "C" void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	BUG_ON(mask & ~JOBCTL_PENDING_MASK);
	if (mask & JOBCTL_STOP_PENDING)
		mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
	task->jobctl &= ~mask;
	if (!(task->jobctl & JOBCTL_PENDING_MASK))
		task_clear_jobctl_trapping(task);
}

extern "C" bool task_participate_group_stop(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	bool consume = task->jobctl & JOBCTL_STOP_CONSUME;

	WARN_ON_ONCE(!(task->jobctl & JOBCTL_STOP_PENDING));
	task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
	if (!consume)
		return false;
	if (!WARN_ON_ONCE(sig->group_stop_count == 0))
		sig->group_stop_count--;
	// The last thread to take part completes the stop; a stop already
	// in effect is not reported twice.
	if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
		sig->flags = SIGNAL_STOP_STOPPED;
		return true;
	}
	return false;
}

extern "C" void ptrace_trap_notify(struct task_struct *t)
{
	WARN_ON_ONCE(!(t->ptrace & PT_SEIZED));
	lockdep_assert_siglock(t);
	task_set_jobctl_pending(t, JOBCTL_TRAP_NOTIFY);
	signal_wake_up_state(t, (t->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
}

// ------------------------------------------------------------------ sending

extern "C" bool prepare_signal(int sig, struct task_struct *p, bool force)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;
	sigset_t flush;

	if (signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
		if (signal->flags & SIGNAL_GROUP_COREDUMP)
			return sig == SIGKILL;
		// The group is exiting: only the ignore test below decides.
	} else if (sig_kernel_stop(sig)) {
		// A stop cancels a pending continue.
		siginitset(&flush, sigmask(SIGCONT));
		flush_group_queues(p, &flush);
	} else if (sig == SIGCONT) {
		// A continue cancels every pending stop and wakes the group.
		siginitset(&flush, SIG_KERNEL_STOP_MASK);
		flush_sigqueue_mask(&flush, &signal->shared_pending);
		for_each_thread(p, t) {
			flush_sigqueue_mask(&flush, &t->pending);
			task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
			if (likely(!(t->ptrace & PT_SEIZED)))
				wake_up_state(t, __TASK_STOPPED);
			else
				ptrace_trap_notify(t);
		}

		// The parent is told once, by the first thread that runs
		// get_signal: continued from a complete stop, or a stop that
		// had not completed is reported as stopped-then-continued.
		unsigned int why = 0;
		if (signal->flags & SIGNAL_STOP_STOPPED)
			why = SIGNAL_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why = SIGNAL_CLD_STOPPED;
		if (why) {
			signal->flags = why | SIGNAL_STOP_CONTINUED;
			signal->group_stop_count = 0;
			signal->group_exit_code = 0;
		}
	}
	return !sig_ignored(p, sig, force);
}

// Whether t should be woken to take sig.
static bool wants_signal(int sig, struct task_struct *p)
{
	if (sigismember(&p->blocked, sig))
		return false;
	if (p->flags & PF_EXITING)
		return false;
	if (sig == SIGKILL)
		return true;
	if (task_is_stopped_or_traced(p))
		return false;
	return task_curr(p) || !signal_pending(p);
}

extern "C" void complete_signal(int sig, struct task_struct *p, int group)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;

	if (wants_signal(sig, p)) {
		t = p;
	} else if (!group || thread_group_empty(p)) {
		// Only p may take it; it waits in the queue.
		return;
	} else {
		// Find a thread that can take it, starting where the last
		// search stopped.
		t = signal->curr_target;
		while (!wants_signal(sig, t)) {
			t = next_thread_in_group(t);
			if (t == signal->curr_target)
				return;
		}
		signal->curr_target = t;
	}

	// A fatal signal takes the whole group down at once, unless a core
	// must be dumped first (the dump path does it) or a tracer must see it.
	if (sig_fatal(p, sig) && !(signal->flags & (SIGNAL_UNKILLABLE | SIGNAL_GROUP_EXIT)) &&
	    !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !t->ptrace)) {
		if (!sig_kernel_coredump(sig)) {
			signal->flags = SIGNAL_GROUP_EXIT;
			signal->group_exit_code = sig;
			signal->group_stop_count = 0;
			t = p;
			do {
				task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
				sigaddset(&t->pending.signal, SIGKILL);
				signal_wake_up(t, true);
				t = next_thread_in_group(t);
			} while (t != p);
			return;
		}
	}
	signal_wake_up(t, sig == SIGKILL);
}

static inline bool legacy_queue(struct sigpending *signals, int sig)
{
	return sig < SIGRTMIN && sigismember(&signals->signal, sig);
}

// A uid sent from another user namespace is shown as the receiver's
// namespace maps it.
static void userns_fixup_signal_uid(struct siginfo *info, struct task_struct *t)
{
	if (info->si_code > 0)
		return;
	struct user_namespace *from = current_user_ns();
	RcuReadGuard guard;
	struct user_namespace *to = __task_cred(t)->user_ns;
	if (from == to)
		return;
	info->si_uid = from_kuid_munged(to, make_kuid(from, info->si_uid));
}

static void signalfd_notify(struct task_struct *t, int)
{
	if (unlikely(waitqueue_active(&t->sighand->signalfd_wqh)))
		wake_up(&t->sighand->signalfd_wqh);
}

extern "C" int __send_signal(int sig, struct siginfo *info, struct task_struct *t, int group,
			     int from_ancestor_ns)
{
	lockdep_assert_siglock(t);

	// Every way out reports the signal and what became of it.
	int result = TRACE_SIGNAL_IGNORED;
	const auto finish = [&](int ret) {
		trace_signal_generate(sig, info, t, group, result);
		return ret;
	};
	if (!prepare_signal(sig, t, from_ancestor_ns || info == SEND_SIG_FORCED))
		return finish(0);

	struct sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
	// A legacy signal is pending at most once per queue.
	if (legacy_queue(pending, sig)) {
		result = TRACE_SIGNAL_ALREADY_PENDING;
		return finish(0);
	}
	result = TRACE_SIGNAL_DELIVERED;

	if (info != SEND_SIG_FORCED) {
		// Kernel-made legacy signals may go over the user's limit; a
		// real-time one never does.
		int override_rlimit;
		if (sig < SIGRTMIN)
			override_rlimit = is_si_special(info) || info->si_code >= 0;
		else
			override_rlimit = 0;

		// Senders may run in interrupts: the entry is taken without
		// sleeping, from the reserves if need be.
		struct sigqueue *q =
			__sigqueue_alloc(sig, t, gfp_t{GFP_ATOMIC} | GFP_NOTRACK, override_rlimit);
		if (q) {
			list_add_tail(&q->list, &pending->list);
			if (info == SEND_SIG_NOINFO) {
				memset(&q->info, 0, sizeof(q->info));
				q->info.si_signo = sig;
				q->info.si_errno = 0;
				q->info.si_code = SI_USER;
				{
					RcuReadGuard guard;
					q->info.si_pid =
						task_tgid_nr_ns(current, task_active_pid_ns(t));
				}
				q->info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
			} else if (info == SEND_SIG_PRIV) {
				memset(&q->info, 0, sizeof(q->info));
				q->info.si_signo = sig;
				q->info.si_errno = 0;
				q->info.si_code = SI_KERNEL;
				q->info.si_pid = 0;
				q->info.si_uid = 0;
			} else {
				copy_siginfo(&q->info, info);
				if (from_ancestor_ns)
					q->info.si_pid = 0;
			}
			if (!is_si_special(info) || info == SEND_SIG_NOINFO)
				userns_fixup_signal_uid(&q->info, t);
		} else if (!is_si_special(info)) {
			if (sig >= SIGRTMIN && info->si_code != SI_USER) {
				// A real-time signal whose information cannot be
				// kept is refused, not delivered bare.
				result = TRACE_SIGNAL_OVERFLOW_FAIL;
				return finish(-EAGAIN);
			}
			// Delivered with its information lost.
			result = TRACE_SIGNAL_LOSE_INFO;
		}
	}

	signalfd_notify(t, sig);
	sigaddset(&pending->signal, sig);
	complete_signal(sig, t, group);
	return finish(0);
}

extern "C" int send_signal(int sig, struct siginfo *info, struct task_struct *t, int group)
{
	int from_ancestor_ns = 0;
	if (si_fromuser(info)) {
		RcuReadGuard guard;
		from_ancestor_ns = __task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(t)) <= 0;
	}
	return __send_signal(sig, info, t, group, from_ancestor_ns);
}

extern "C" int specific_send_sig_info(int sig, struct siginfo *info, struct task_struct *t)
{
	return send_signal(sig, info, t, 0);
}

extern "C" int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	return send_signal(sig, info, p, 1);
}

extern "C" int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group)
{
	unsigned long flags;
	if (!lock_task_sighand(p, &flags))
		return -ESRCH;
	int ret = send_signal(sig, info, p, group);
	unlock_task_sighand(p, &flags);
	return ret;
}

static bool kill_ok_by_cred(struct task_struct *t)
{
	const struct cred *cred = current_cred();
	RcuReadGuard guard;
	const struct cred *tcred = __task_cred(t);
	if (uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) ||
	    uid_eq(cred->uid, tcred->suid) || uid_eq(cred->uid, tcred->uid))
		return true;
	return ns_capable(tcred->user_ns, CAP_KILL);
}

extern "C" int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t)
{
	if (!valid_signal(sig))
		return -EINVAL;
	if (!si_fromuser(info))
		return 0;
	// Recorded before the credentials decide, so a refused signal is in
	// the call's record too.
	if (int err = audit_signal_info(sig, t))
		return err;
	if (!same_thread_group(current, t) && !kill_ok_by_cred(t)) {
		if (sig != SIGCONT)
			return -EPERM;
		// SIGCONT may be sent within a session.
		struct pid *sid = task_session(t);
		if (sid && sid != task_session(current))
			return -EPERM;
	}
	return security_task_kill(t, info, sig, 0);
}

extern "C" int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	int ret;
	{
		RcuReadGuard guard;
		ret = check_kill_permission(sig, info, p);
	}
	if (!ret && sig)
		ret = do_send_sig_info(sig, info, p, true);
	return ret;
}

extern "C" int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp)
{
	if (!pgrp)
		return -ESRCH;
	bool success = false;
	int retval = -ESRCH;
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
		int err = group_send_sig_info(sig, info, p);
		success |= !err;
		retval = err;
	}
	return success ? 0 : retval;
}

extern "C" int kill_pid_info(int sig, struct siginfo *info, struct pid *pid)
{
	for (;;) {
		RcuReadGuard guard;
		struct task_struct *p = pid_task(pid, PIDTYPE_PID);
		if (!p)
			return -ESRCH;
		int error = group_send_sig_info(sig, info, p);
		// The task was released or replaced by exec's leader swap:
		// look again.
		if (likely(error != -ESRCH))
			return error;
	}
}

extern "C" int kill_proc_info(int sig, struct siginfo *info, pid_t pid)
{
	RcuReadGuard guard;
	return kill_pid_info(sig, info, find_vpid(pid));
}

extern "C" int kill_pid(struct pid *pid, int sig, int priv)
{
	return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}
EXPORT_SYMBOL(kill_pid);

extern "C" int kill_pgrp(struct pid *pid, int sig, int priv)
{
	ReadLockGuard guard(tasklist_lock);
	return __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}
EXPORT_SYMBOL(kill_pgrp);

extern "C" int send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	if (!valid_signal(sig))
		return -EINVAL;
	return do_send_sig_info(sig, info, p, false);
}
EXPORT_SYMBOL(send_sig_info);

extern "C" int send_sig(int sig, struct task_struct *p, int priv)
{
	return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}
EXPORT_SYMBOL(send_sig);

extern "C" int force_sig_info(int sig, struct siginfo *info, struct task_struct *t)
{
	SpinLockIrqSaveGuard siglock(t->sighand->siglock);
	struct k_sigaction *action = &t->sighand->action[sig - 1];
	bool ignored = action->sa.sa_handler == SIG_IGN;
	bool blocked = sigismember(&t->blocked, sig);
	if (blocked || ignored) {
		action->sa.sa_handler = SIG_DFL;
		if (blocked) {
			sigdelset(&t->blocked, sig);
			recalc_sigpending_and_wake(t);
		}
	}
	// Even a namespace's init dies of a fault it cannot handle.
	if (action->sa.sa_handler == SIG_DFL)
		t->signal->flags &= ~SIGNAL_UNKILLABLE;
	return specific_send_sig_info(sig, info, t);
}
EXPORT_SYMBOL(force_sig_info);

extern "C" void force_sig(int sig, struct task_struct *t)
{
	force_sig_info(sig, SEND_SIG_PRIV, t);
}
EXPORT_SYMBOL(force_sig);

extern "C" int force_sigsegv(int sig, struct task_struct *p)
{
	if (sig == SIGSEGV) {
		SpinLockIrqSaveGuard siglock(p->sighand->siglock);
		p->sighand->action[sig - 1].sa.sa_handler = SIG_DFL;
	}
	force_sig(SIGSEGV, p);
	return 0;
}

extern "C" int do_send_specific(pid_t tgid, pid_t pid, int sig, struct siginfo *info)
{
	RcuReadGuard guard;
	struct task_struct *p = find_task_by_vpid(pid);
	if (!p || (tgid > 0 && task_tgid_vnr(p) != tgid))
		return -ESRCH;
	int error = check_kill_permission(sig, info, p);
	if (error || !sig)
		return error;
	error = do_send_sig_info(sig, info, p, false);
	// A thread that went away between the look-up and the lock counts
	// as having received the signal.
	return error == -ESRCH ? 0 : error;
}

extern "C" int do_tkill(pid_t tgid, pid_t pid, int sig)
{
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_errno = 0;
	info.si_code = SI_TKILL;
	info.si_pid = task_tgid_vnr(current);
	info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
	return do_send_specific(tgid, pid, sig, &info);
}

static bool kill_as_cred_perm(const struct cred *cred, struct task_struct *target)
{
	const struct cred *pcred = __task_cred(target);
	return uid_eq(cred->euid, pcred->suid) || uid_eq(cred->euid, pcred->uid) ||
	       uid_eq(cred->uid, pcred->suid) || uid_eq(cred->uid, pcred->uid);
}

extern "C" int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid,
				     const struct cred *cred, u32 secid)
{
	if (!valid_signal(sig))
		return -EINVAL;
	RcuReadGuard guard;
	struct task_struct *p = pid_task(pid, PIDTYPE_PID);
	if (!p)
		return -ESRCH;
	if (si_fromuser(info) && !kill_as_cred_perm(cred, p))
		return -EPERM;
	int ret = security_task_kill(p, info, sig, secid);
	if (ret || !sig)
		return ret;
	unsigned long flags;
	if (!lock_task_sighand(p, &flags))
		return -ESRCH;
	ret = __send_signal(sig, info, p, 1, 0);
	unlock_task_sighand(p, &flags);
	return ret;
}
EXPORT_SYMBOL_GPL(kill_pid_info_as_cred);

extern "C" int zap_other_threads(struct task_struct *p)
{
	int count = 0;
	p->signal->group_stop_count = 0;
	for (struct task_struct *t = next_thread_in_group(p); t != p; t = next_thread_in_group(t)) {
		task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
		count++;
		if (t->exit_state)
			continue;
		sigaddset(&t->pending.signal, SIGKILL);
		signal_wake_up(t, true);
	}
	return count;
}

// --------------------------------------------------------------- receiving

extern "C" int recalc_sigpending_tsk(struct task_struct *t)
{
	if ((t->jobctl & JOBCTL_PENDING_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
	    has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
		set_tsk_thread_flag(t, TIF_SIGPENDING);
		return 1;
	}
	// Never cleared here: another thread may have set it for a reason
	// of the group.
	return 0;
}

extern "C" void recalc_sigpending_and_wake(struct task_struct *t)
{
	if (recalc_sigpending_tsk(t))
		signal_wake_up(t, false);
}

extern "C" void recalc_sigpending(void)
{
	// A task asked to freeze keeps the flag until it has frozen, so that
	// it reaches the freezing point in signal delivery.
	if (!recalc_sigpending_tsk(current) && !freezing(current))
		clear_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
}
EXPORT_SYMBOL(recalc_sigpending);

extern "C" int next_signal(struct sigpending *pending, sigset_t *mask)
{
	unsigned long x = pending->signal.sig[0] & ~mask->sig[0];
	if (!x)
		return 0;
	// Synchronous signals (faults) first, so that a fault is handled
	// before asynchronous signals queued earlier.
	if (x & SYNCHRONOUS_MASK)
		x &= SYNCHRONOUS_MASK;
	return __builtin_ctzl(x) + 1;
}

static void collect_signal(int sig, struct sigpending *list, siginfo_t *info)
{
	struct sigqueue *first = nullptr;
	struct sigqueue *q;
	bool still_pending = false;
	list_for_each_entry(q, &list->list, list) {
		if (q->info.si_signo != sig)
			continue;
		if (first) {
			still_pending = true;
			break;
		}
		first = q;
	}
	if (!still_pending)
		sigdelset(&list->signal, sig);

	if (first) {
		list_del_init(&first->list);
		copy_siginfo(info, &first->info);
		__sigqueue_free(first);
	} else {
		// Pending without an entry: no memory at send, or a forced
		// send. The receiver sees a bare user signal.
		memset(info, 0, sizeof(*info));
		info->si_signo = sig;
		info->si_errno = 0;
		info->si_code = SI_USER;
		info->si_pid = 0;
		info->si_uid = 0;
	}
}

static int __dequeue_signal(struct sigpending *pending, sigset_t *mask, siginfo_t *info)
{
	int sig = next_signal(pending, mask);
	if (!sig)
		return 0;
	if (current->notifier && sigismember(current->notifier_mask, sig)) {
		if (!(current->notifier)(current->notifier_data)) {
			clear_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
			return 0;
		}
	}
	collect_signal(sig, pending, info);
	return sig;
}

extern "C" int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info)
{
	int signr = __dequeue_signal(&tsk->pending, mask, info);
	if (!signr) {
		signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
		// An interval ITIMER_REAL is re-armed when its signal is taken.
		if (unlikely(signr == SIGALRM)) {
			struct hrtimer *tmr = &tsk->signal->real_timer;
			if (!hrtimer_is_queued(tmr) && tsk->signal->it_real_incr != 0) {
				hrtimer_forward(tmr, tmr->base->get_time(), tsk->signal->it_real_incr);
				hrtimer_restart(tmr);
			}
		}
	}
	recalc_sigpending();
	if (!signr)
		return 0;
	// Only a stop begun after this dequeue is valid: a SIGCONT or
	// SIGKILL in between clears the bit and cancels it.
	if (unlikely(sig_kernel_stop(signr)))
		current->jobctl |= JOBCTL_STOP_DEQUEUED;
	// A periodic POSIX timer waits for its signal to be taken before it
	// runs again; re-arm it outside the siglock (its own lock comes
	// first), interrupts staying off.
	if ((info->si_code & __SI_MASK) == __SI_TIMER && info->si_sys_private) {
		SpinUnlockScope unlocked(tsk->sighand->siglock);
		do_schedule_next_timer(info);
	}
	return signr;
}

extern "C" void retarget_shared_pending(struct task_struct *tsk, sigset_t *which)
{
	sigset_t retarget;
	sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
	if (sigisemptyset(&retarget))
		return;
	for (struct task_struct *t = next_thread_in_group(tsk); t != tsk; t = next_thread_in_group(t)) {
		if (t->flags & PF_EXITING)
			continue;
		if (!has_pending_signals(&retarget, &t->blocked))
			continue;
		// This thread can take what it does not block.
		sigandsets(&retarget, &retarget, &t->blocked);
		if (!signal_pending(t))
			signal_wake_up(t, false);
		if (sigisemptyset(&retarget))
			break;
	}
}

extern "C" void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset)
{
	if (signal_pending(tsk) && !thread_group_empty(tsk)) {
		sigset_t newblocked;
		sigandnsets(&newblocked, newset, &tsk->blocked);
		retarget_shared_pending(tsk, &newblocked);
	}
	tsk->blocked = *newset;
	recalc_sigpending();
}

extern "C" void __set_current_blocked(const sigset_t *newset)
{
	struct task_struct *tsk = current;
	SpinLockIrqGuard guard(tsk->sighand->siglock);
	__set_task_blocked(tsk, newset);
}

extern "C" void set_current_blocked(sigset_t *newset)
{
	sigdelsetmask(newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
	__set_current_blocked(newset);
}

extern "C" int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
	struct task_struct *tsk = current;
	if (oldset)
		*oldset = tsk->blocked;
	sigset_t newset;
	switch (how) {
	case SIG_BLOCK:
		sigorsets(&newset, &tsk->blocked, set);
		break;
	case SIG_UNBLOCK:
		sigandnsets(&newset, &tsk->blocked, set);
		break;
	case SIG_SETMASK:
		newset = *set;
		break;
	default:
		return -EINVAL;
	}
	__set_current_blocked(&newset);
	return 0;
}

// ------------------------------------------------------------ ptrace stops

// The event of a group-stop trap of a seized task.
constexpr int PTRACE_EVENT_STOP = 128;

static bool may_ptrace_stop(void)
{
	if (!current->ptrace)
		return false;
	// A tracer that shares our address space and is dumping core waits
	// for this thread in the dump: stopping here would deadlock both.
	if (current->mm && current->mm->core_state && current->mm == current->parent->mm)
		return false;
	return true;
}

static void ptrace_stop(int exit_code, int why, int clear_code, siginfo_t *info)
{
	bool gstop_done = false;

	set_ti_thread_flag(current_thread_info(), TIF_NOTIFY_RESUME);
	__atomic_store_n(&current->state, TASK_TRACED, __ATOMIC_SEQ_CST);
	current->last_siginfo = info;
	current->exit_code = exit_code;

	if (why == CLD_STOPPED && (current->jobctl & JOBCTL_STOP_PENDING))
		gstop_done = task_participate_group_stop(current);

	task_clear_jobctl_pending(current, JOBCTL_TRAP_STOP);
	if (info && info->si_code >> 8 == PTRACE_EVENT_STOP)
		task_clear_jobctl_pending(current, JOBCTL_TRAP_NOTIFY);
	task_clear_jobctl_trapping(current);

	spin_unlock_irq(&current->sighand->siglock);
	read_lock(&tasklist_lock);
	if (may_ptrace_stop()) {
		do_notify_parent_cldstop(current, true, why);
		if (gstop_done && !same_thread_group(current->parent, current->real_parent))
			do_notify_parent_cldstop(current, false, why);
		read_unlock(&tasklist_lock);
		// The freezer does not wait for a stopped task; one asked to
		// freeze meanwhile freezes as it wakes.
		freezable_schedule();
	} else {
		// The tracer went away: go on at once.
		if (gstop_done)
			do_notify_parent_cldstop(current, false, why);
		__set_current_state(TASK_RUNNING);
		if (clear_code)
			current->exit_code = 0;
		read_unlock(&tasklist_lock);
	}

	spin_lock_irq(&current->sighand->siglock);
	current->last_siginfo = nullptr;
	current->jobctl &= ~JOBCTL_LISTENING;
	recalc_sigpending_tsk(current);
}

static void ptrace_do_notify(int signr, int exit_code, int why)
{
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = signr;
	info.si_code = exit_code;
	info.si_pid = task_pid_vnr(current);
	info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
	ptrace_stop(exit_code, why, 1, &info);
}

extern "C" void ptrace_notify(int exit_code)
{
	BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
	task_work_run();
	SpinLockIrqGuard guard(current->sighand->siglock);
	ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED);
}

static void do_jobctl_trap(void)
{
	struct signal_struct *signal = current->signal;
	int signr = current->jobctl & JOBCTL_STOP_SIGMASK;

	if (current->ptrace & PT_SEIZED) {
		if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED))
			signr = SIGTRAP;
		WARN_ON_ONCE(!signr);
		ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED);
	} else {
		WARN_ON_ONCE(!signr);
		ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
		current->exit_code = 0;
	}
}

static int ptrace_signal(int signr, siginfo_t *info)
{
	current->jobctl |= JOBCTL_STOP_DEQUEUED;
	ptrace_stop(signr, CLD_TRAPPED, 0, info);

	// What the tracer resumed with; 0 cancels the signal.
	signr = current->exit_code;
	if (signr == 0)
		return signr;
	current->exit_code = 0;

	if (signr != info->si_signo) {
		memset(info, 0, sizeof(*info));
		info->si_signo = signr;
		info->si_errno = 0;
		info->si_code = SI_USER;
		RcuReadGuard guard;
		info->si_pid = task_pid_vnr(current->parent);
		info->si_uid = from_kuid_munged(current_user_ns(), task_uid(current->parent));
	}
	if (sigismember(&current->blocked, signr)) {
		specific_send_sig_info(signr, info, current);
		signr = 0;
	}
	return signr;
}

// --------------------------------------------------------------- group stop

extern "C" bool do_signal_stop(int signr)
{
	struct signal_struct *sig = current->signal;

	if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
		unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;

		WARN_ON_ONCE(signr & ~JOBCTL_STOP_SIGMASK);
		if (!likely(current->jobctl & JOBCTL_STOP_DEQUEUED) || unlikely(signal_group_exit(sig)))
			return false;
		// A new stop: every live thread takes part.
		if (!(sig->flags & SIGNAL_STOP_STOPPED))
			sig->group_exit_code = signr;
		sig->group_stop_count = 0;
		if (task_set_jobctl_pending(current, signr | gstop))
			sig->group_stop_count++;
		for (struct task_struct *t = next_thread_in_group(current); t != current;
		     t = next_thread_in_group(t)) {
			if (!(t->state & __TASK_STOPPED) && task_set_jobctl_pending(t, signr | gstop)) {
				sig->group_stop_count++;
				if (likely(!(t->ptrace & PT_SEIZED)))
					signal_wake_up(t, false);
				else
					ptrace_trap_notify(t);
			}
		}
	}

	if (likely(!current->ptrace)) {
		int notify = 0;
		if (task_participate_group_stop(current))
			notify = CLD_STOPPED;
		__set_current_state(TASK_STOPPED);
		spin_unlock_irq(&current->sighand->siglock);

		if (notify) {
			ReadLockGuard guard(tasklist_lock);
			do_notify_parent_cldstop(current, false, notify);
		}
		// Runs again after SIGCONT or SIGKILL.
		freezable_schedule();
		return true;
	}
	// Traced: the stop is taken as a trap by the caller's loop.
	task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
	return false;
}

// ------------------------------------------------------------- delivering

static void print_fatal_signal(int signr)
{
	pr_info("potentially unexpected fatal signal %d.\n", signr);
	show_regs(current_pt_regs());
}

// The next signal to deliver with its action, taken under siglock: 0 when
// none is pending, or -1 once a stop or a trap let siglock go (the guard no
// longer holds it), after which the caller looks again from the start.
static int next_signal_locked(siginfo_t *info, struct k_sigaction *return_ka, SpinLockIrqGuard &siglock)
{
	struct sighand_struct *sighand = current->sighand;
	struct signal_struct *signal = current->signal;
	lockdep_assert_held(&sighand->siglock);

	for (;;) {
		if (unlikely(current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0)) {
			siglock.disown();
			return -1;
		}

		if (unlikely(current->jobctl & JOBCTL_TRAP_MASK)) {
			do_jobctl_trap();
			siglock.unlock();
			return -1;
		}

		int signr = dequeue_signal(current, &current->blocked, info);
		if (!signr)
			return 0;

		if (unlikely(current->ptrace) && signr != SIGKILL) {
			signr = ptrace_signal(signr, info);
			if (!signr)
				continue;
		}

		struct k_sigaction *ka = &sighand->action[signr - 1];
		trace_signal_deliver(signr, info, ka);
		if (ka->sa.sa_handler == SIG_IGN)
			continue;
		if (ka->sa.sa_handler != SIG_DFL) {
			*return_ka = *ka;
			if (ka->sa.sa_flags & SA_RESETHAND)
				ka->sa.sa_handler = SIG_DFL;
			return signr;
		}

		// The default action.
		if (sig_kernel_ignore(signr))
			continue;
		// A namespace's init dies only of SIGKILL or SIGSTOP from above.
		if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
			continue;

		if (sig_kernel_stop(signr)) {
			// Terminal stops of an orphaned process group are
			// dropped: nobody would continue it.
			if (signr != SIGSTOP) {
				siglock.unlock();
				if (is_current_pgrp_orphaned())
					return -1;
				siglock.relock();
			}
			if (likely(do_signal_stop(info->si_signo))) {
				siglock.disown();
				return -1;
			}
			continue;
		}

		// Everything else is fatal.
		siglock.unlock();
		current->flags |= PF_SIGNALED;
		if (sig_kernel_coredump(signr)) {
			if (print_fatal_signals)
				print_fatal_signal(info->si_signo);
			proc_coredump_connector(current);
			// Stops the other threads, writes the core and sets the
			// group's exit code, which do_group_exit then takes.
			do_coredump(info);
		}
		do_group_exit(info->si_signo);
	}
}

extern "C" int get_signal_to_deliver(siginfo_t *info, struct k_sigaction *return_ka,
				     struct pt_regs *, void *)
{
	struct sighand_struct *sighand = current->sighand;
	struct signal_struct *signal = current->signal;

	task_work_run();
	// A thread stepping a probed instruction out of line takes no
	// signal until the step is over.
	if (unlikely(uprobe_deny_signal()))
		return 0;

	for (;;) {
		// The freezing point of user tasks: no lock is held here.
		try_to_freeze();
		SpinLockIrqGuard siglock(sighand->siglock);
		// A stop or continue the parent has not been told of yet: the
		// first thread to get here tells it, once.
		if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
			int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
			signal->flags &= ~SIGNAL_CLD_MASK;
			siglock.unlock();

			ReadLockGuard guard(tasklist_lock);
			do_notify_parent_cldstop(current, false, why);
			struct task_struct *leader = current->group_leader;
			if (leader->ptrace && !same_thread_group(leader->parent, leader->real_parent))
				do_notify_parent_cldstop(leader, true, why);
			continue;
		}

		const int signr = next_signal_locked(info, return_ka, siglock);
		if (signr >= 0)
			return signr;
	}
}

extern "C" bool get_signal(struct ksignal *ksig)
{
	ksig->sig = get_signal_to_deliver(&ksig->info, &ksig->ka, nullptr, nullptr);
	return ksig->sig > 0;
}

extern "C" void signal_delivered(int sig, siginfo_t *, struct k_sigaction *ka, struct pt_regs *,
				 int stepping)
{
	// The handler runs with the mask its action asks for; sigsuspend's
	// saved mask is no longer to be restored.
	current_thread_info()->status &= ~TS_RESTORE_SIGMASK;
	sigset_t blocked;
	sigorsets(&blocked, &current->blocked, &ka->sa.sa_mask);
	if (!(ka->sa.sa_flags & SA_NODEFER))
		sigaddset(&blocked, sig);
	set_current_blocked(&blocked);
	if (stepping)
		ptrace_notify(SIGTRAP);
}

extern "C" void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
	if (failed)
		force_sigsegv(ksig->sig, current);
	else
		signal_delivered(ksig->sig, &ksig->info, &ksig->ka, nullptr, stepping);
}

extern "C" void exit_signals(struct task_struct *tsk)
{
	int notify = 0;

	down_read(&tsk->signal->group_rwsem);
	if (thread_group_empty(tsk) || signal_group_exit(tsk->signal)) {
		tsk->flags |= PF_EXITING;
		up_read(&tsk->signal->group_rwsem);
		return;
	}

	{
		SpinLockIrqGuard guard(tsk->sighand->siglock);
		// From here on the thread takes no group signal and no part in a
		// group stop.
		tsk->flags |= PF_EXITING;
		up_read(&tsk->signal->group_rwsem);

		if (signal_pending(tsk)) {
			sigset_t unblocked;
			siginitsetinv(&unblocked, tsk->blocked.sig[0]);
			retarget_shared_pending(tsk, &unblocked);
			if (unlikely(tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk))
				notify = CLD_STOPPED;
		}
	}

	if (unlikely(notify)) {
		ReadLockGuard guard(tasklist_lock);
		do_notify_parent_cldstop(tsk, false, notify);
	}
}

// ------------------------------------------------------ parent notification

extern "C" bool do_notify_parent(struct task_struct *tsk, int sig)
{
	BUG_ON(sig == -1);
	BUG_ON(task_is_stopped_or_traced(tsk));
	BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

	// A parent that has run a new program since the child was made
	// knows nothing of the child's special exit signal.
	if (sig != SIGCHLD && tsk->parent_exec_id != tsk->parent->self_exec_id)
		sig = SIGCHLD;

	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_errno = 0;
	{
		RcuReadGuard guard;
		info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(tsk->parent));
		info.si_uid = from_kuid_munged(__task_cred(tsk->parent)->user_ns, __task_cred(tsk)->uid);
	}
	info.si_utime = jiffies_to_clock_t(tsk->utime + tsk->signal->utime);
	info.si_stime = jiffies_to_clock_t(tsk->stime + tsk->signal->stime);

	info.si_status = tsk->exit_code & 0x7f;
	if (tsk->exit_code & 0x80)
		info.si_code = __SI_CODE(__SI_CHLD, CLD_DUMPED);
	else if (tsk->exit_code & 0x7f)
		info.si_code = __SI_CODE(__SI_CHLD, CLD_KILLED);
	else {
		info.si_code = __SI_CODE(__SI_CHLD, CLD_EXITED);
		info.si_status = tsk->exit_code >> 8;
	}

	struct sighand_struct *psig = tsk->parent->sighand;
	bool autoreap = false;
	SpinLockIrqSaveGuard siglock(psig->siglock);
	if (!tsk->ptrace && sig == SIGCHLD) {
		struct k_sigaction *ka = &psig->action[SIGCHLD - 1];
		if (ka->sa.sa_handler == SIG_IGN) {
			// Nobody wants the child's status: it is released at
			// once and the parent hears nothing.
			autoreap = true;
			sig = 0;
		} else {
			autoreap = ka->sa.sa_flags & SA_NOCLDWAIT;
		}
	}
	if (valid_signal(sig) && sig)
		__group_send_sig_info(sig, &info, tsk->parent);
	// A parent sleeping in wait looks again (and with auto-reaping may
	// find it has no children left).
	__wake_up_parent(tsk, tsk->parent);
	return autoreap;
}

extern "C" void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why)
{
	struct task_struct *parent;
	if (for_ptracer) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}

	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGCHLD;
	info.si_errno = 0;
	{
		RcuReadGuard guard;
		info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
		info.si_uid = from_kuid_munged(__task_cred(parent)->user_ns, __task_cred(tsk)->uid);
	}
	info.si_utime = jiffies_to_clock_t(tsk->utime);
	info.si_stime = jiffies_to_clock_t(tsk->stime);
	info.si_code = __SI_CODE(__SI_CHLD, why);
	switch (why) {
	case CLD_CONTINUED:
		info.si_status = SIGCONT;
		break;
	case CLD_STOPPED:
		info.si_status = tsk->signal->group_exit_code & 0x7f;
		break;
	case CLD_TRAPPED:
		info.si_status = tsk->exit_code & 0x7f;
		break;
	default:
		BUG();
	}

	struct sighand_struct *sighand = parent->sighand;
	SpinLockIrqSaveGuard siglock(sighand->siglock);
	struct k_sigaction *ka = &sighand->action[SIGCHLD - 1];
	if (ka->sa.sa_handler != SIG_IGN && !(ka->sa.sa_flags & SA_NOCLDSTOP))
		__group_send_sig_info(SIGCHLD, &info, parent);
	// A parent waiting for stopped children is woken in any case.
	__wake_up_parent(tsk, parent);
}

// --------------------------------------------------- preallocated entries

extern "C" struct sigqueue *sigqueue_alloc(void)
{
	struct sigqueue *q = __sigqueue_alloc(-1, current, GFP_KERNEL, 0);
	if (q)
		q->flags |= SIGQUEUE_PREALLOC;
	return q;
}

extern "C" void sigqueue_free(struct sigqueue *q)
{
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	spinlock_t *lock = &current->sighand->siglock;
	bool queued;
	{
		SpinLockIrqSaveGuard guard(*lock);
		// From now on it is an ordinary entry: whoever takes it off
		// its queue frees it.
		q->flags &= ~SIGQUEUE_PREALLOC;
		queued = !list_empty(&q->list);
	}
	if (!queued)
		__sigqueue_free(q);
}

extern "C" int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group)
{
	int sig = q->info.si_signo;
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));

	unsigned long flags;
	if (!lock_task_sighand(t, &flags))
		return -1;

	int ret = 1;
	int result = TRACE_SIGNAL_IGNORED;
	if (prepare_signal(sig, t, false)) {
		ret = 0;
		if (unlikely(!list_empty(&q->list))) {
			// Still queued: count an overrun instead of queueing
			// twice.
			BUG_ON(q->info.si_code != SI_TIMER_KERNEL);
			q->info.si_overrun++;
			result = TRACE_SIGNAL_ALREADY_PENDING;
		} else {
			result = TRACE_SIGNAL_DELIVERED;
			q->info.si_overrun = 0;
			signalfd_notify(t, sig);
			struct sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
			list_add_tail(&q->list, &pending->list);
			sigaddset(&pending->signal, sig);
			complete_signal(sig, t, group);
		}
	}
	trace_signal_generate(sig, &q->info, t, group, result);
	unlock_task_sighand(t, &flags);
	return ret;
}

// -------------------------------------------------------------------- resets

extern "C" void __flush_signals(struct task_struct *t)
{
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
}

extern "C" void flush_signals(struct task_struct *t)
{
	SpinLockIrqSaveGuard guard(t->sighand->siglock);
	__flush_signals(t);
}
EXPORT_SYMBOL(flush_signals);

// Drops the entries of POSIX-timer signals; a signal with another entry
// left stays pending.
static void __flush_itimer_signals(struct sigpending *pending)
{
	sigset_t signal, retain;
	sigemptyset(&signal);
	sigemptyset(&retain);
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &pending->list, list) {
		int sig = q->info.si_signo;
		if (likely(q->info.si_code != SI_TIMER_KERNEL)) {
			sigaddset(&retain, sig);
		} else {
			sigaddset(&signal, sig);
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	sigandnsets(&pending->signal, &pending->signal, &signal);
	sigorsets(&pending->signal, &pending->signal, &retain);
}

extern "C" void flush_itimer_signals(void)
{
	struct task_struct *tsk = current;
	SpinLockIrqSaveGuard guard(tsk->sighand->siglock);
	__flush_itimer_signals(&tsk->pending);
	__flush_itimer_signals(&tsk->signal->shared_pending);
}

extern "C" void ignore_signals(struct task_struct *t)
{
	for (int i = 0; i < _NSIG; ++i)
		t->sighand->action[i].sa.sa_handler = SIG_IGN;
	flush_signals(t);
}

// Every action back to its default, an ignored one kept ignored unless
// the reset is forced. Every exec passes here: the loop is unrolled and
// decides the forced case once, so that its own steps do not outweigh
// the four stores of each action.
template <bool KeepIgnored>
static void reset_signal_actions(struct k_sigaction *ka)
{
#pragma GCC unroll 8
	for (int i = 0; i < _NSIG; i++) {
		if (!KeepIgnored || ka[i].sa.sa_handler != SIG_IGN)
			ka[i].sa.sa_handler = SIG_DFL;
		ka[i].sa.sa_flags = 0;
		ka[i].sa.sa_restorer = nullptr;
		sigemptyset(&ka[i].sa.sa_mask);
	}
}

extern "C" void flush_signal_handlers(struct task_struct *t, int force_default)
{
	struct sighand_struct *sighand = t->sighand;
	// An ignored signal stays ignored across exec: a table untouched since
	// its last reset is already what this one would leave.
	if (force_default)
		reset_signal_actions<false>(sighand->action);
	else if (!__atomic_load_n(&sighand->actions_reset, __ATOMIC_RELAXED))
		reset_signal_actions<true>(sighand->action);
	// Only a table no other thread shares can be marked: a thread sharing
	// it might install an action between the reset and the mark.
	if (atomic_read(&sighand->count) == 1)
		__atomic_store_n(&sighand->actions_reset, true, __ATOMIC_RELAXED);
}

extern "C" int unhandled_signal(struct task_struct *tsk, int sig)
{
	if (is_global_init(tsk))
		return 1;
	__sighandler_t handler = tsk->sighand->action[sig - 1].sa.sa_handler;
	if (handler != SIG_IGN && handler != SIG_DFL)
		return 0;
	// A tracer may handle it.
	return !tsk->ptrace;
}

extern "C" void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask)
{
	SpinLockIrqSaveGuard guard(current->sighand->siglock);
	current->notifier_mask = mask;
	current->notifier_data = priv;
	current->notifier = notifier;
}
EXPORT_SYMBOL(block_all_signals);

extern "C" void unblock_all_signals(void)
{
	SpinLockIrqSaveGuard guard(current->sighand->siglock);
	current->notifier = nullptr;
	current->notifier_data = nullptr;
	recalc_sigpending();
}
EXPORT_SYMBOL(unblock_all_signals);
