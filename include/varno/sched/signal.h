// The signal records of a thread group: the action table shared by
// CLONE_SIGHAND threads and the per-process signal state.
#pragma once

#include <varno/acct.h>
#include <uapi/varno/resource.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/hrtimer.h>
#include <varno/ktime.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/spinlock.h>
#include <varno/task_io_accounting.h>
#include <varno/wait.h>

// The signal actions, shared by the threads made with CLONE_SIGHAND.
struct sighand_struct {
	atomic_t count;
	// Set while every action is the default or ignored, with no flags,
	// mask or restorer: what a reset at exec leaves, so the next exec has
	// nothing to reset. Cleared under siglock by anything that may install
	// another action; storing SIG_DFL or SIG_IGN alone keeps it true.
	bool actions_reset;
	struct k_sigaction action[_NSIG];
	// Guards the actions, both pending queues of every thread sharing the
	// table, the group's shared queue, every such thread's blocked mask
	// and jobctl bits, and the group's stop and exit state. Taken with
	// interrupts off: timers and interrupt handlers send signals.
	spinlock_t siglock;
	// Signal file descriptors watching these threads.
	wait_queue_head_t signalfd_wqh;
};

struct kmem_cache;
extern "C" {
// Handler tables come from this cache (kernel/fork.cpp); its memory stays
// a handler table for a grace period after a free.
extern struct kmem_cache *sighand_cachep;
// Drops a use of a handler table, freeing it with the last.
void __cleanup_sighand(struct sighand_struct *sighand);
}

// Group flags (signal_struct.flags).
#define SIGNAL_STOP_STOPPED 0x00000001 // job-control stop in effect
#define SIGNAL_STOP_CONTINUED 0x00000002 // continued since the last wait report
#define SIGNAL_GROUP_EXIT 0x00000004 // group exit in progress
#define SIGNAL_GROUP_COREDUMP 0x00000008 // core dump in progress
#define SIGNAL_CLD_STOPPED 0x00000010 // a stop notification is owed
#define SIGNAL_CLD_CONTINUED 0x00000020 // a continue notification is owed
#define SIGNAL_CLD_MASK (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
#define SIGNAL_UNKILLABLE 0x00000040 // a namespace's init: drops unasked fatal signals

// A CPU-time interval timer (ITIMER_PROF, ITIMER_VIRTUAL): expiry and
// reload in CPU-time ticks, and the nanoseconds by which the tick-rounded
// values exceed the requested ones.
struct cpu_itimer {
	u64 expires;
	u64 incr;
	u32 error;
	u32 incr_error;
};

// The group's CPU-time totals, kept current by the scheduler's accounting
// while running is set.
struct thread_group_cputimer {
	struct task_cputime cputime;
	int running;
	raw_spinlock_t lock;
};

// One per thread group: what its threads share of signals, exit and
// limits. The rest of the process state joins it with the process code.
struct autogroup;
struct taskstats;
struct tty_audit_buf;

struct signal_struct {
	atomic_t sigcnt;
	// Threads not yet exited.
	atomic_t live;
	int nr_threads;
	// The group's threads, linked through task_struct.thread_node.
	struct list_head thread_head;
	// Where wait4 and waitid sleep.
	wait_queue_head_t wait_chldexit;
	// The thread at which the search for a receiver of a process-wide
	// signal starts.
	struct task_struct *curr_target;
	// Signals sent to the process as a whole.
	struct sigpending shared_pending;
	// The exit code of a group exit, or the signal of a group stop.
	int group_exit_code;
	// Used by exec and exit: notify group_exit_task when notify_count
	// threads are left; a set group_exit_task means a group exit.
	int notify_count;
	struct task_struct *group_exit_task;
	// Threads that still have to take part in the current group stop.
	int group_stop_count;
	// SIGNAL_*; siglock.
	unsigned int flags;
	// The group's POSIX timers and the next timer id to try; siglock.
	int posix_timer_id;
	struct list_head posix_timers;
	// ITIMER_REAL: re-armed at dequeue by it_real_incr.
	struct hrtimer real_timer;
	ktime_t it_real_incr;
	// ITIMER_PROF (0) and ITIMER_VIRTUAL (1); siglock.
	struct cpu_itimer it[2];
	// The group's running CPU-time totals, kept while any process-wide
	// CPU timer, interval timer or CPU limit needs them.
	struct thread_group_cputimer cputimer;
	// Earliest expiries of the process-wide CPU timers, interval timers
	// and CPU limit, and the process-wide CPU timers; siglock.
	struct task_cputime cputime_expires;
	struct list_head cpu_timers[3];
	// CPU times of threads that have exited, in ticks.
	u64 utime;
	u64 stime;
	struct cputime prev_cputime;
	// Resource limits; the task lock of the group leader for writers.
	struct rlimit rlim[RLIM_NLIMITS];
	// Read-held while a thread marks itself exiting, so that a writer
	// sees a stable thread list.
	struct rw_semaphore group_rwsem;

	// The process life cycle's part (kernel/fork.cpp, kernel/exit.cpp).
	// The group leader's pid, and whether the group leads its session.
	struct pid *leader_pid;
	int leader;
	// Orphans of the group's descendants go to the nearest ancestor
	// marked is_child_subreaper; has_child_subreaper says one exists.
	unsigned int is_child_subreaper : 1;
	unsigned int has_child_subreaper : 1;
	// The controlling terminal (a counted reference) and the foreground
	// group remembered when a hangup took it away; siglock.
	struct tty_struct *tty;
	struct pid *tty_old_pgrp;
	// Usage of the group's dead threads, and (c*) of its reaped children
	// and their descendants; times in ticks. siglock.
	u64 cutime;
	u64 cstime;
	u64 gtime;
	u64 cgtime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock;
	unsigned long maxrss, cmaxrss;
	unsigned long long sum_sched_runtime;
	// I/O counters of the group's dead threads. siglock.
	struct task_io_accounting ioac;
	short oom_score_adj;
	short oom_score_adj_min;
	// Bit 0: kill this process first when it runs memory out.
	unsigned int oom_flags;
	// Serialises exec and tracing attach against credential changes.
	struct mutex cred_guard_mutex;
	// The process accounting record's totals; siglock.
	struct pacct_struct pacct;
	// The delays of the group's exited threads for taskstats, made when a
	// thread of a multi-threaded group first exits; siglock. Freed with
	// this record.
	struct taskstats *stats;
	// The session's scheduling group (kernel/sched/auto_group.cpp), with
	// a reference; changed and read under siglock.
	struct autogroup *autogroup;
	// Terminal input auditing (drivers/tty/tty_audit.cpp): whether the
	// group's reads are recorded, whether canonical reads with echo off
	// are too, and the group's buffer (none until its first audited
	// read), all under siglock. The settings pass to children at fork;
	// the buffer never does.
	unsigned int audit_tty;
	unsigned int audit_tty_log_passwd;
	struct tty_audit_buf *tty_audit_buf;
};

// Job-control bits (task_struct.jobctl), changed under siglock.
#define JOBCTL_STOP_SIGMASK 0xffffUL // signal of the pending group stop
#define JOBCTL_STOP_DEQUEUED_BIT 16 // a stop signal was dequeued
#define JOBCTL_STOP_PENDING_BIT 17 // must take part in a group stop
#define JOBCTL_STOP_CONSUME_BIT 18 // taking part consumes group_stop_count
#define JOBCTL_TRAP_STOP_BIT 19 // must enter a ptrace stop trap
#define JOBCTL_TRAP_NOTIFY_BIT 20 // must trap to notify a seizing tracer
#define JOBCTL_TRAPPING_BIT 21 // between stopped and traced
#define JOBCTL_LISTENING_BIT 22 // stopped in PTRACE_LISTEN
#define JOBCTL_STOP_DEQUEUED (1UL << JOBCTL_STOP_DEQUEUED_BIT)
#define JOBCTL_STOP_PENDING (1UL << JOBCTL_STOP_PENDING_BIT)
#define JOBCTL_STOP_CONSUME (1UL << JOBCTL_STOP_CONSUME_BIT)
#define JOBCTL_TRAP_STOP (1UL << JOBCTL_TRAP_STOP_BIT)
#define JOBCTL_TRAP_NOTIFY (1UL << JOBCTL_TRAP_NOTIFY_BIT)
#define JOBCTL_TRAPPING (1UL << JOBCTL_TRAPPING_BIT)
#define JOBCTL_LISTENING (1UL << JOBCTL_LISTENING_BIT)
#define JOBCTL_TRAP_MASK (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)
static_assert(JOBCTL_TRAP_MASK == 0x180000 && JOBCTL_PENDING_MASK == 0x1a0000);

// Tracing word bits (task_struct.ptrace) the signal code reads.
#define PT_PTRACED 0x00000001
#define PT_SEIZED 0x00010000


extern "C" {
// The boot task's group records.
extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;

// Locks and returns the task's current action table, or NULL once the
// task has been released; flags get the saved interrupt state.
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);
}

#define lock_task_sighand(tsk, flags) __lock_task_sighand(tsk, flags)

static inline void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}

static inline int signal_group_exit(const struct signal_struct *sig)
{
	return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task != nullptr;
}

static inline int task_sigpending(const struct task_struct *p)
{
	return signal_pending(p);
}

static inline void set_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	set_ti_thread_flag(task_thread_info(tsk), flag);
}

// Has the current system call redone from the start, without the caller
// seeing it: the result to return from it.
static inline int restart_syscall()
{
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

static inline void clear_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	clear_ti_thread_flag(task_thread_info(tsk), flag);
}

static inline bool test_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	return test_ti_thread_flag(task_thread_info(tsk), flag);
}

static inline void signal_wake_up(struct task_struct *t, bool resume)
{
	signal_wake_up_state(t, resume ? TASK_WAKEKILL : 0);
}

// The alternate signal stack.
static inline int on_sig_stack(unsigned long sp)
{
	return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}

static inline int sas_ss_flags(unsigned long sp)
{
	if (!current->sas_ss_size)
		return SS_DISABLE;
	return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

static inline unsigned long task_rlimit(const struct task_struct *tsk, unsigned int limit)
{
	return __atomic_load_n(&tsk->signal->rlim[limit].rlim_cur, __ATOMIC_RELAXED);
}

static inline unsigned long rlimit(unsigned int limit)
{
	return task_rlimit(current, limit);
}

// The threads of p's group, starting after t, in list order.
static inline struct task_struct *next_thread_in_group(const struct task_struct *p)
{
	struct list_head *n = p->thread_node.next;
	if (n == &p->signal->thread_head)
		n = n->next;
	return list_entry(n, struct task_struct, thread_node);
}

#define __for_each_thread(signal, t) list_for_each_entry(t, &(signal)->thread_head, thread_node)
#define for_each_thread(p, t) __for_each_thread((p)->signal, t)
