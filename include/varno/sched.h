// Tasks and scheduler services.
#pragma once

#include <varno/compiler.h>

#include <asm/processor.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/ipc.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/llist.h>
#include <varno/mm_types.h>
#include <varno/pid.h>
#include <varno/seccomp.h>
#include <varno/signal.h>
#include <varno/plist.h>
#include <varno/nodemask.h>
#include <varno/rbtree.h>
#include <varno/seqlock.h>
#include <varno/sched/entity.h>
#include <varno/spinlock.h>
#include <varno/spinlock_types.h>
#include <varno/task_io_accounting.h>
#include <varno/types.h>
#include <uapi/varno/time.h>
#ifndef VARNO_HOST_TEST
#include <asm/irqflags.h>
#include <varno/preempt.h>
#endif

#define TASK_COMM_LEN 16

// Task states.
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define __TASK_STOPPED 4
#define __TASK_TRACED 8
// Exit states, kept in exit_state.
#define EXIT_DEAD 16
#define EXIT_ZOMBIE 32
// A traced zombie its tracer has reaped, still to be handed to its real
// parent.
#define EXIT_TRACE (EXIT_ZOMBIE | EXIT_DEAD)
#define TASK_DEAD 64
#define TASK_WAKEKILL 128
#define TASK_WAKING 256
#define TASK_PARKED 512
#define TASK_STATE_MAX 1024
// The letters task listings show: R for 0, then one per state bit.
#define TASK_STATE_TO_CHAR_STR "RSDTtXZxKWP"
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_STOPPED (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_TRACED (TASK_WAKEKILL | __TASK_TRACED)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// Scheduling policies.
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6
// Added to a policy number: children of the task start with the default
// policy.
#define SCHED_RESET_ON_FORK 0x40000000

// The priority scale: lower is more important. Deadline tasks have -1,
// real-time tasks 0 to 99, fair tasks 100 to 139 (120 + nice).
#define MAX_USER_RT_PRIO 100
#define MAX_RT_PRIO MAX_USER_RT_PRIO
#define MAX_DL_PRIO 0
#define MAX_NICE 19
#define MIN_NICE (-20)
#define NICE_WIDTH (MAX_NICE - MIN_NICE + 1)
#define MAX_PRIO (MAX_RT_PRIO + NICE_WIDTH)
#define DEFAULT_PRIO (MAX_RT_PRIO + NICE_WIDTH / 2)
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)

struct sched_param {
	int sched_priority;
};
static_assert(sizeof(struct sched_param) == 4);

// The record of sched_setattr and sched_getattr. size is the caller's idea
// of it (0: this one); a larger record may follow only with zero bytes.
struct sched_attr {
	u32 size;
	u32 sched_policy;
	u64 sched_flags;
	s32 sched_nice;
	u32 sched_priority;
	u64 sched_runtime; // deadline policy, ns
	u64 sched_deadline;
	u64 sched_period; // 0: equal to the deadline
};
#define SCHED_ATTR_SIZE_VER0 48
#define SCHED_FLAG_RESET_ON_FORK 0x01
static_assert(sizeof(struct sched_attr) == SCHED_ATTR_SIZE_VER0);
static_assert(offsetof(struct sched_attr, sched_policy) == 4);
static_assert(offsetof(struct sched_attr, sched_flags) == 8);
static_assert(offsetof(struct sched_attr, sched_nice) == 16);
static_assert(offsetof(struct sched_attr, sched_priority) == 20);
static_assert(offsetof(struct sched_attr, sched_runtime) == 24);
static_assert(offsetof(struct sched_attr, sched_deadline) == 32);
static_assert(offsetof(struct sched_attr, sched_period) == 40);

// Run-queue statistics of a task, kept while delay accounting is on.
struct sched_info {
	unsigned long pcount;
	unsigned long long run_delay;
	unsigned long long last_arrival;
	unsigned long long last_queued;
};

struct ftrace_ret_stack;
struct sched_class;
struct signal_struct;
struct task_delay_info;
struct robust_list_head;
struct compat_robust_list_head;
struct futex_pi_state;
struct sighand_struct;
struct rt_mutex_waiter;
struct completion;
struct mm_struct;
struct files_struct;
struct fs_struct;
struct io_context;
struct bio_list;
struct blk_plug;
struct vm_area_struct;
struct backing_dev_info;
struct reclaim_state;

// Task flags.
#define PF_EXITING 0x00000004
#define PF_EXITPIDONE 0x00000008 // the exit's PI clean-up is done
#define PF_WQ_WORKER 0x00000020 // a work-queue worker
#define PF_MCE_PROCESS 0x00000080 // the memory-error kill policy is set per process
#define PF_FORKNOEXEC 0x00000040 // forked but has not exec'd
#define PF_SUPERPRIV 0x00000100 // used a super-user privilege
#define PF_DUMPCORE 0x00000200
#define PF_FROZEN 0x00010000 // frozen for system suspend
#define PF_SIGNALED 0x00000400 // killed by a signal
#define PF_MEMALLOC 0x00000800 // reclaiming: may use the reserves, never reclaims again
#define PF_NPROC_EXCEEDED 0x00001000 // over its process limit at set*uid
#define PF_USED_MATH 0x00002000 // the FPU state area holds the task's state
#define PF_USED_ASYNC 0x00004000 // scheduled asynchronous calls
#define PF_NOFREEZE 0x00008000 // never frozen for system suspend
#define PF_KSWAPD 0x00040000 // a node's reclaim thread
#define PF_MEMALLOC_NOIO 0x00080000 // allocations of this task start no I/O
#define PF_KTHREAD 0x00200000
#define PF_RANDOMIZE 0x00400000 // randomise the address-space layout
#define PF_SPREAD_PAGE 0x01000000 // its cpuset spreads its page-cache pages over its nodes
#define PF_SPREAD_SLAB 0x02000000 // its cpuset spreads its slab pages over its nodes
#define PF_NO_SETAFFINITY 0x04000000 // a per-CPU thread: no affinity changes
#define PF_MCE_EARLY 0x08000000 // memory errors kill the process early
#define PF_FREEZER_SKIP 0x40000000 // the freezer need not wait for this task
#define PF_SUSPEND_TASK 0x80000000 // drives a suspend: never freezing

#define MAX_SCHEDULE_TIMEOUT LONG_MAX

// CPU times of a task or a thread group: user and system time in ticks,
// run time in nanoseconds. As an expiry cache of the CPU-time timers,
// utime holds the earliest virtual expiry, stime the earliest profiling
// expiry and sum_exec_runtime the earliest scheduler expiry (0: none).
struct task_cputime {
	u64 utime;
	u64 stime;
	unsigned long long sum_exec_runtime;
};

// The user and system times last reported, which reports never go below.
struct cputime {
	u64 utime;
	u64 stime;
};

// The functions in which a task waits to be scheduled again: stack walks
// and wait-channel reports look past them (in_sched_functions).
#define __sched __section(".sched.text")

// One thread of execution. The fields grow with the process and scheduler
// code.
struct mem_cgroup;

// A task's batch of memory-cgroup uncharges (truncation, unmapping): the
// counters are touched once at the end of the outermost batch.
struct memcg_batch_info {
	int do_batch; // nesting depth
	struct mem_cgroup *memcg; // gathered for, no reference held
	unsigned long nr_pages;
	unsigned long memsw_nr_pages;
};

// A memory-cgroup OOM recorded by a charge, handled at the end of the fault.
struct memcg_oom_info {
	struct mem_cgroup *memcg; // referenced while set
	gfp_t gfp_mask;
	int order;
	unsigned int may_oom : 1; // in a user fault that may handle a group OOM
};

struct task_struct {
	// TASK_RUNNING, or the sleep a waker must match. Set by the task
	// itself before it sleeps, and by wakers.
	volatile long state;
	// The kernel stack: THREAD_SIZE bytes aligned to their size, with the
	// struct thread_info at its base.
	void *stack;
	atomic_t usage;
	unsigned int flags;

	// Scheduling state; the pi_lock or the task's run-queue lock guards
	// every field (state changes by the task itself aside).
	// 1 from being picked until the switch away from it has finished.
	int on_cpu;
	// Link in a run queue's wake_list.
	struct llist_node wake_entry;
	struct task_struct *last_wakee;
	unsigned long wakee_flips;
	unsigned long wakee_flip_decay_ts;
	int wake_cpu;
	// 1 while queued on a run queue (the running task stays queued).
	int on_rq;
	// Effective priority (raised by priority inheritance), priority from
	// the nice value, and priority from policy and parameters.
	int prio;
	int static_prio;
	int normal_prio;
	unsigned int rt_priority;
	const struct sched_class *sched_class;
	// The task group whose fair queues the task uses: its CPU control
	// group's, or its session's autogroup. Changes under the run-queue lock
	// and pi_lock (sched_move_task); inherited at fork.
	struct task_group *sched_task_group;
	struct sched_entity se;
	struct sched_rt_entity rt;
	struct sched_dl_entity dl;
	struct hlist_head preempt_notifiers;
	unsigned int policy;
	int nr_cpus_allowed;
	struct sched_info sched_info;
	unsigned int sched_reset_on_fork : 1;
	unsigned int sched_contributes_to_load : 1;
	// Sleeping in io_schedule.
	unsigned int in_iowait : 1;
	// Context switches while going to sleep, and while still runnable.
	unsigned long nvcsw;
	unsigned long nivcsw;
	// The switch count the hung-task detector saw at its last walk that
	// found the task asleep; written by that detector only.
	unsigned long last_switch_count;
	// Serialises wake-ups, affinity and policy changes; taken before any
	// run-queue lock.
	raw_spinlock_t pi_lock;
	// The priority-inheritance lock the task waits for, if any, and the
	// top waiter of the locks it holds (set by rt_mutex_setprio).
	struct rt_mutex_waiter *pi_blocked_on;
	struct task_struct *pi_top_task;
	// The top waiter of every rt-mutex the task owns, by priority, with
	// the leftmost cached; pi_lock.
	struct rb_root pi_waiters;
	struct rb_node *pi_waiters_leftmost;
	// Link in its real-time queue's list of tasks that could run elsewhere.
	struct plist_node pushable_tasks;
	// Link in its deadline queue's tree of tasks that could run elsewhere.
	struct rb_node pushable_dl_tasks;
	// Link in the list of all tasks, headed by init_task.
	struct list_head tasks;
	pid_t pid;
	pid_t tgid;
	// The stack-protector value of this task, loaded into the per-CPU slot
	// when it runs.
	unsigned long stack_canary;
	struct pid_link pids[PIDTYPE_MAX];
	// The processors the task may run on.
	cpumask_t cpus_allowed;
	// Executable name, without its path; guarded by the task's alloc lock
	// once other tasks can change it.
	char comm[TASK_COMM_LEN];
	// The block-trace generation whose traces have its name.
	unsigned int btrace_seq;
	// Set by the task itself as it exits.
	int exit_state;
	int exit_code;
	// Completed as the task exits; a kernel thread's points at its own
	// control record (kernel/kthread.cpp).
	struct completion *vfork_done;
	// kthreadd only: the memory node of the thread being created.
	int pref_node_fork;
	// The address space, NULL for a kernel thread; active_mm is the one
	// loaded, borrowed by kernel threads. Changed by the task itself
	// under its alloc lock.
	struct mm_struct *mm;
	struct mm_struct *active_mm;
	// The mapping-lookup cache: valid while vmacache_seqnum equals
	// mm->vmacache_seqnum.
	u64 vmacache_seqnum;
	struct vm_area_struct *vmacache[4];
	// Resident-set deltas not yet folded into mm (sync_mm_rss); written
	// only by the task itself.
	struct task_rss_stat rss_stat;
	// Signals sent to this thread alone.
	struct sigpending pending;
	// The thread group's signal state and the action table (NULL once
	// the thread is released); see include/varno/sched/signal.h.
	struct signal_struct *signal;
	struct sighand_struct *sighand;
	// The signal mask; the mask saved while waiting in rt_sigtimedwait;
	// the mask to restore after a handler frame (TS_RESTORE_SIGMASK).
	// blocked and real_blocked: siglock.
	sigset_t blocked;
	sigset_t real_blocked;
	sigset_t saved_sigmask;
	// The alternate signal stack; only the thread itself changes it.
	unsigned long sas_ss_sp;
	size_t sas_ss_size;
	// A filter consulted at dequeue for the signals in *notifier_mask;
	// siglock.
	int (*notifier)(void *priv);
	void *notifier_data;
	sigset_t *notifier_mask;
	// The siginfo of the ptrace stop the thread is in, or NULL.
	struct siginfo *last_siginfo;
	// The user's robust futex list (set_robust_list), walked at exit.
	struct robust_list_head __user *robust_list;
	// The same registered by a 32-bit program.
	struct compat_robust_list_head __user *compat_robust_list;
	// The priority-inheritance futex states this task owns, and one spare
	// state allocated before the bucket locks are taken; pi_lock guards
	// the list, the task itself the spare.
	struct list_head pi_state_list;
	struct futex_pi_state *pi_state_cache;
	// Credentials (kernel/cred.cpp): objective and subjective, never null
	// while the task lives; written only by the task itself or before it
	// runs, read by others under RCU.
	const struct cred *real_cred;
	const struct cred *cred;
	// Namespaces (kernel/nsproxy.cpp): written by the task itself or
	// before it runs, read by others under RCU; null once it has exited.
	struct nsproxy *nsproxy;
	// System V semaphore undo records (ipc/sem.cpp): shared by
	// CLONE_SYSVSEM; changed only by the task itself or before it runs.
	struct sysv_sem sysvsem;
	// File-system context (fs/fs_struct.cpp): root, working directory and
	// umask; shared by CLONE_FS, copied otherwise; the pointer changes
	// under alloc_lock together with the context's lock.
	struct fs_struct *fs;
	// Open files (fs/file.cpp): shared by CLONE_FILES, copied otherwise;
	// changed only by the task itself under alloc_lock.
	struct files_struct *files;
	// The block layer's I/O context: none until the block layer makes
	// one, shared by CLONE_IO; the pointer changes under alloc_lock.
	struct io_context *io_context;
	// Block submission: the bios queued while a make-request function of
	// this task runs (non-null only inside generic_make_request), and the
	// task's active plug. Both are touched only by the task itself.
	struct bio_list *bio_list;
	struct blk_plug *plug;
	// Path walk: symbolic links nested inside link bodies now, and links
	// and automount points followed by the current lookup attempt.
	int link_count, total_link_count;
	// I/O counts of the file calls.
	struct task_io_accounting ioac;
	// Delay accounting (varno/delayacct.h): NULL when it is off or the
	// record could not be had; freed with the task.
	struct task_delay_info *delays;
	// Extended accounting's memory integrals (varno/tsacct_kern.h):
	// resident and mapped pages times microseconds, and the CPU time in
	// ticks at their last update. Written by the task itself with local
	// interrupts off, or before it runs.
	u64 acct_rss_mem1;
	u64 acct_vm_mem1;
	u64 acct_timexpd;
	// Dirty throttling, touched only by the task itself: pages dirtied
	// since its last check, the pages after which it checks again, and
	// the jiffies at which its last pause ended (0: never paused).
	unsigned int nr_dirtied;
	unsigned int nr_dirtied_pause;
	unsigned long dirty_paused_when;
	// The device a buffered write of this task is filling, for reclaim to
	// tell its own device from others; null outside such a write. Set and
	// cleared only by the task itself.
	struct backing_dev_info *backing_dev_info;
	// While the task reclaims memory: where the slab allocator counts the
	// pages it gives back meanwhile. Null otherwise; set and cleared only
	// by the task itself.
	struct reclaim_state *reclaim_state;

	// Process family, all links guarded by tasklist_lock (written with
	// interrupts off) and walked under RCU where noted.
	// Tracing options (PT_*); 0 when not traced.
	unsigned int ptrace;
	// The creator, or the reaper that adopted the task.
	struct task_struct *real_parent;
	// Who gets the exit notification and wait reports: real_parent, or
	// the tracer.
	struct task_struct *parent;
	// This task's children and its link in its parent's list.
	struct list_head children;
	struct list_head sibling;
	struct task_struct *group_leader;
	// Tasks this one traces, and its link in its tracer's list.
	struct list_head ptraced;
	struct list_head ptrace_entry;
	// Link in the group leader's list of threads (RCU-walked).
	struct list_head thread_group;
	// Link in the signal_struct's thread_head list (RCU-walked).
	struct list_head thread_node;
	// Signal sent to the parent at exit (-1 for threads, 0 for none).
	int exit_signal;
	// Signal this task gets when its parent thread exits.
	int pdeath_signal;
	// Job-control and trap bits (JOBCTL_*); the group's siglock.
	unsigned int jobctl;
	// Execution domain selector (low byte) and behaviour bits.
	unsigned int personality;
	// The word that gets the task's PID when it first runs, and the one
	// cleared (with a futex wake) when it lets its memory go.
	int __user *set_child_tid;
	int __user *clear_child_tid;
	// Counts of execs of the parent at creation and of this task: a
	// parent that exec'd gets SIGCHLD whatever the exit signal.
	u32 parent_exec_id;
	u32 self_exec_id;
	// Event message for the tracer (child PID, exit code).
	unsigned long ptrace_message;
	// CPU time in ticks, user and system, and as a guest.
	u64 utime;
	u64 stime;
	u64 utimescaled;
	u64 stimescaled;
	u64 gtime;
	struct cputime prev_cputime;
	// The task's CPU-time timers (profiling, virtual, scheduler), sorted
	// by expiry, and their earliest expiries; the group's siglock.
	struct task_cputime cputime_expires;
	struct list_head cpu_timers[3];
	// Page faults without and with I/O.
	unsigned long min_flt;
	unsigned long maj_flt;
	// Creation time on the monotonic clock and on the boot-based clock.
	struct timespec start_time;
	struct timespec real_start_time;
	// Guards the task's resource pointers (mm, files, fs, ...) against
	// readers in other tasks.
	spinlock_t alloc_lock;
	// Work to run on the way back to user mode or at exit; a lock-free
	// stack changed by compare-and-swap.
	struct callback_head *task_works;
	// Frees the record after a grace period once reaped.
	struct callback_head rcu;
	// Slack allowed to the task's timers, and the value a reset restores
	// (the creator's slack at fork).
	unsigned long timer_slack_ns;
	unsigned long default_timer_slack_ns;
	// Audit identity: the user who logged in (INVALID_UID while unset) and
	// the login session (all ones while none). Inherited at fork, changed
	// only by audit_set_loginuid.
	kuid_t loginuid;
	unsigned int sessionid;
	// The task's system-call audit context (kernel/auditsc.cpp), or none;
	// TIF_SYSCALL_AUDIT is set while there is one.
	struct audit_context *audit_context;
	// Set by prctl, never cleared: nothing the task executes may raise its
	// privileges.
	unsigned int no_new_privs : 1;
	// Set by the task itself while an exec of it runs (fs/exec.cpp).
	unsigned int in_execve : 1;
	// The private pipe of direct splicing (sendfile), made on first use
	// and freed at exit; only this task touches it.
	struct pipe_inode_info *splice_pipe;
	// The send cache of the task's sockets whose allocations may sleep
	// (sk_page_frag): filled by this task only, released at exit.
	struct page_frag task_frag;
	// Secure-computing mode and the newest filter (varno/seccomp.h).
	struct seccomp seccomp;
	// The task's control groups (varno/cgroup.h): its css_set,
	// RCU-published, and its link on that set's tasks, empty while the task
	// is not linked; both change under css_set_rwsem.
	struct css_set *cgroups;
	struct list_head cg_list;
	// The task's open uncharge batch and its pending memory-cgroup OOM
	// (varno/memcontrol.h); only the task itself touches them.
	struct memcg_batch_info memcg_batch;
	struct memcg_oom_info memcg_oom;
	// The memory nodes the task may allocate on, as its cpuset gives
	// them; changed under the task's lock, and inside mems_allowed_seq's
	// write section when lock-free readers could see a set that shrinks to
	// nothing (varno/cpuset.h).
	nodemask_t mems_allowed;
	seqcount_t mems_allowed_seq;
	// The task's memory policy (null: the default) and the node its next
	// interleaved allocation uses; set by the task itself under alloc_lock,
	// read by others under it (mm/mempolicy.cpp).
	struct mempolicy *mempolicy;
	short il_next;
	// NUMA balancing (kernel/sched/fair_numa.cpp). Written by the task
	// itself (its scan and its faults), except numa_preferred_nid, which
	// changes under the run-queue lock, and the group link, read under
	// RCU and changed under the group locks.
	int numa_scan_seq;
	unsigned int numa_scan_period;
	unsigned int numa_scan_period_max;
	int numa_preferred_nid;
	unsigned long numa_migrate_retry;
	u64 node_stamp;
	u64 last_task_numa_placement;
	u64 last_sum_exec_runtime;
	struct callback_head numa_work;
	struct list_head numa_entry;
	struct numa_group *numa_group;
	// One array of four blocks of 2 x nr_node_ids counts (node, then
	// shared 0 / private 1): decayed memory faults, decayed CPU faults,
	// and the memory and CPU faults since the last placement.
	unsigned long *numa_faults_memory;
	unsigned long total_numa_faults;
	unsigned long *numa_faults_buffer_memory;
	unsigned long *numa_faults_cpu;
	unsigned long *numa_faults_buffer_cpu;
	// Faults since the last placement on a remote node (0) and local (1).
	unsigned long numa_faults_locality[2];
	unsigned long numa_pages_migrated;
	// The last nodes given out to page-cache and slab spreading; -1 until
	// the first spread allocation. Only the task itself touches them.
	int cpuset_mem_spread_rotor;
	int cpuset_slab_spread_rotor;
	// Function tracing: bit 0 of trace chooses the task for the pid filter
	// (under ftrace_lock); trace_recursion holds the callbacks' recursion
	// bits, one per context, changed only by the task itself.
	unsigned long trace;
	unsigned long trace_recursion;
	// Function-graph tracing: the task's return stack (null: none; its
	// functions are then not hooked), the index of its top entry (-1 when
	// empty; below -1 inside a function excluded from the graph: the index
	// minus 65536), the trace-clock time it was last switched out, the
	// entries refused because the stack was full, and a pause count (no
	// function is hooked while non-zero). Touched by the task itself, and
	// by the switch probe while the task is not running.
	int curr_ret_stack;
	struct ftrace_ret_stack *ret_stack;
	unsigned long long ftrace_timestamp;
	atomic_t trace_overrun;
	atomic_t tracing_graph_pause;
	// Performance events: the task's two event contexts (hardware and
	// software slots, RCU-published), and the events it created, guarded
	// by perf_event_mutex, which also serialises creating the contexts.
	struct perf_event_context *perf_event_ctxp[2];
	struct mutex perf_event_mutex;
	struct list_head perf_event_list;
	// User-space probes: this thread's step and return-probe state, made
	// on first need and changed only by the thread itself.
	struct uprobe_task *utask;
	struct thread_struct thread;
};

extern "C" {
// The boot task: process 0, the boot processor's idle task.
extern struct task_struct init_task;

// 1 once sched_init has run.
extern int scheduler_running;

// The voluntary preemption point: switches task when one is due and
// nothing forbids it. Returns 1 when it switched.
int _cond_resched(void);
// The same for a caller holding a spinning lock, which is dropped around
// the switch.
int __cond_resched_lock(spinlock_t *lock);
// The same for a caller with softirqs disabled exactly once.
int __cond_resched_softirq(void);
// Reports a call that may sleep from a context that must not (interrupt,
// softirq, a disabled-preemption section beyond preempt_offset, or
// interrupts off).
void __might_sleep(const char *file, int line, int preempt_offset);

// Gives the processor to the next runnable task; a task whose state is not
// TASK_RUNNING sleeps until woken.
void schedule(void);
// Whether two processors share their last-level cache.
bool cpus_share_cache(int this_cpu, int that_cpu);
void schedule_preempt_disabled(void);
// Sleeps at most timeout jiffies in the state set before; returns the
// jiffies left.
long schedule_timeout(long timeout);
void io_schedule(void);
long io_schedule_timeout(long timeout);
void yield(void);
int yield_to(struct task_struct *p, bool preempt);
// Makes a sleeping task runnable; returns 1 when it was asleep.
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
// Finishes the switch to a task that runs for the first time.
void schedule_tail(struct task_struct *prev);
void sched_init(void);
void init_idle(struct task_struct *idle, int cpu);
void init_idle_bootup_task(struct task_struct *idle);
int sched_fork(unsigned long clone_flags, struct task_struct *p);
void wake_up_new_task(struct task_struct *p);
void sched_set_stop_task(int cpu, struct task_struct *stop);
// Scheduling-domain partitions: the processors of one partition balance
// load among themselves only; a processor in no partition is not balanced.
struct sched_domain_attr {
	int relax_domain_level; // -1: the system default
};
// The highest domain level built so far; "sched_relax_domain_level"
// must stay below it.
extern int sched_domain_level_max;
struct cpumask *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(struct cpumask *doms, unsigned int ndoms);
// Processors left out of every partition (boot option "isolcpus="): no
// domain balances them, and the first task does not run there.
extern struct cpumask cpu_isolated_map;
// Takes ownership of doms and dattr. Without doms: one partition of every
// active processor not isolated (dattr must then be null). Hotplug lock
// held.
void partition_sched_domains(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
// What the migration chain's callbacks are given (action 0) each time a
// task's processor changes; they run under the scheduler's locks and must
// not sleep.
struct task_migration_notifier {
	struct task_struct *task;
	int from_cpu;
	int to_cpu;
};
struct notifier_block;
void register_task_migration_notifier(struct notifier_block *n);
void unregister_task_migration_notifier(struct notifier_block *n);
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
void sched_init_smp(void);
void scheduler_tick(void);
void account_process_tick(struct task_struct *p, int user_tick);
int get_nohz_timer_target(int pinned);
void wake_up_nohz_cpu(int cpu);
void scheduler_ipi(void);
void sched_ttwu_pending(void);
void resched_cpu(int cpu);
void kick_process(struct task_struct *p);
int task_curr(const struct task_struct *p);
int idle_cpu(int cpu);
struct task_struct *idle_task(int cpu);
int task_prio(const struct task_struct *p);
int task_nice(const struct task_struct *p);
int can_nice(const struct task_struct *p, const int nice);
// Session groups (kernel/sched/auto_group.cpp): setsid gives the new
// leader's process a group of its own; a new signal record shares its
// creator's, and drops it when freed.
void sched_autogroup_create_attach(struct task_struct *p);
void sched_autogroup_detach(struct task_struct *p);
void sched_autogroup_fork(struct signal_struct *sig);
void sched_autogroup_exit(struct signal_struct *sig);
void set_user_nice(struct task_struct *p, long nice);
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setscheduler_nocheck(struct task_struct *p, int policy,
			       const struct sched_param *param);
int sched_setattr(struct task_struct *p, const struct sched_attr *attr);
// Makes prio the task's effective priority for priority inheritance;
// called with its pi_lock held.
void rt_mutex_setprio(struct task_struct *p, int prio);
unsigned long nr_running(void);
// The 1, 5 and 15-minute load averages (11 fraction bits), each as
// (average + offset) << shift.
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
unsigned long long nr_context_switches(void);
unsigned long nr_iowait(void);
unsigned long nr_iowait_cpu(int cpu);
// The current processor's run-queue load, its first figure (11 fraction
// bits).
unsigned long this_cpu_load(void);
// Tickless idle: the stopped tick's processor hands its share of the load
// average and its balancing to the others, and catches up when it restarts.
void calc_load_enter_idle(void);
void calc_load_exit_idle(void);
void update_cpu_load_nohz(void);
void nohz_balance_enter_idle(int cpu);
void set_cpu_sd_state_idle(void);
unsigned long long task_sched_runtime(struct task_struct *p);
// The run time p has used since its last accounting update (0 when it
// is not running).
unsigned long long task_delta_exec(struct task_struct *p);
// The group's user and system time (ticks) and run time (ns), of its dead
// and live threads.
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
// User and system time of a task or its group, rescaled to the run time.
void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
void sched_show_task(struct task_struct *p);
// sched_show_task for every task whose state has a bit of state_filter
// (every task for 0).
void show_state_filter(unsigned long state_filter);
// Makes every thread with an address space a fair task of nice 0 or
// more (the emergency key's action); kernel threads keep their policy.
void normalize_rt_tasks(void);
// sched_show_task for the task running on cpu.
void dump_cpu_task(int cpu);
// Waits until p is off every processor while still in match_state;
// returns its switch count, or 0 if it changed state.
unsigned long wait_task_inactive(struct task_struct *p, long match_state);
bool in_sched_functions(unsigned long addr);
// Where a sleeping task waits (arch code).
unsigned long get_wchan(struct task_struct *p);

long kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
// At the start of an exec: lets the scheduler move the task to the
// processor its new image is best built on.
void sched_exec(void);
// A processor's idle task, numbered 0 and on no list; an error pointer on
// failure.
struct task_struct *fork_idle(int cpu);
// Ends the current task with the exit code; never returns.
[[noreturn]] void do_exit(long code);
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
	     int *parent_tidptr, int *child_tidptr);
void fork_init(unsigned long mempages);
void proc_caches_init(void);

int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long arg,
		struct task_struct *p);
// The architecture's last look at a task being released.
void release_thread(struct task_struct *dead_task);
}

// Called by the owner of a preempt_notifier around each switch of the task
// that registered it.
struct preempt_notifier;
struct preempt_ops {
	void (*sched_in)(struct preempt_notifier *notifier, int cpu);
	void (*sched_out)(struct preempt_notifier *notifier, struct task_struct *next);
};
struct preempt_notifier {
	struct hlist_node link;
	struct preempt_ops *ops;
};
extern "C" {
void preempt_notifier_register(struct preempt_notifier *notifier);
void preempt_notifier_unregister(struct preempt_notifier *notifier);
}
static inline void preempt_notifier_init(struct preempt_notifier *notifier, struct preempt_ops *ops)
{
	INIT_HLIST_NODE(&notifier->link);
	notifier->ops = ops;
}

static inline int rt_prio(int prio)
{
	return prio < MAX_RT_PRIO;
}
static inline int dl_prio(int prio)
{
	return prio < MAX_DL_PRIO;
}
static inline int rt_task(const struct task_struct *p)
{
	return rt_prio(p->prio);
}
static inline int dl_task(const struct task_struct *p)
{
	return dl_prio(p->prio);
}

// Sleeping calls report themselves when made from atomic context.
#define might_sleep() __might_sleep(__FILE__, __LINE__, 0)
#if defined(VARNO_HOST_TEST) || defined(MODULE)
#define cond_resched() (__might_sleep(__FILE__, __LINE__, 0), _cond_resched())
#else
// With nothing nested, interrupts on and no reschedule due, cond_resched
// has nothing to report or do: decided in line (in the image; modules, to
// which the count word is not exported, make the calls). The count word is
// 0 exactly when nothing is nested and a reschedule is due (its reschedule
// bit is kept inverted), which is when _cond_resched reschedules.
static __always_inline int cond_resched_at(const char *file, int line)
{
	const int word = this_cpu_read(__preempt_count);
	if ((word & ~PREEMPT_NEED_RESCHED) || arch_irqs_disabled())
		__might_sleep(file, line, 0);
	return unlikely(!word) ? _cond_resched() : 0;
}
#define cond_resched() cond_resched_at(__FILE__, __LINE__)
#endif
#define cond_resched_lock(lock) __cond_resched_lock(lock)
#define cond_resched_softirq() __cond_resched_softirq()

static inline pid_t task_pid_nr(const struct task_struct *tsk)
{
	return tsk->pid;
}

static inline struct pid *task_pid(struct task_struct *task)
{
	return task->pids[PIDTYPE_PID].pid;
}

#include <asm/current.h>
#include <asm/thread_info.h>

// The state a sleeper sets before it looks at its wait condition. The store
// is a full barrier: were the look taken before the store was visible, a
// waker on another processor could change the condition, still see the
// sleeper running and not wake it, and the sleeper would sleep on a
// condition already met.
static inline void set_current_state(long state_value)
{
	__atomic_exchange_n(&current->state, state_value, __ATOMIC_SEQ_CST);
}

// A plain store: for going back to running, or where a lock or a later
// barrier orders the look.
static inline void __set_current_state(long state_value)
{
	current->state = state_value;
}

static inline bool test_tsk_need_resched(struct task_struct *tsk);

static inline struct thread_info *task_thread_info(struct task_struct *task)
{
	return static_cast<struct thread_info *>(task->stack);
}

// The word just above the thread_info, at the far end of the stack from
// where it starts: it holds STACK_END_MAGIC until the stack runs over it.
inline constexpr unsigned long STACK_END_MAGIC = 0x57ac6e9d;
static inline unsigned long *end_of_stack(struct task_struct *task)
{
	return reinterpret_cast<unsigned long *>(task_thread_info(task) + 1);
}

static inline bool is_idle_task(const struct task_struct *p)
{
	return p->pid == 0;
}

static inline void set_tsk_need_resched(struct task_struct *tsk)
{
	set_ti_thread_flag(task_thread_info(tsk), TIF_NEED_RESCHED);
}

static inline void clear_tsk_need_resched(struct task_struct *tsk)
{
	clear_ti_thread_flag(task_thread_info(tsk), TIF_NEED_RESCHED);
}

static inline bool test_tsk_need_resched(struct task_struct *tsk)
{
	return test_ti_thread_flag(task_thread_info(tsk), TIF_NEED_RESCHED);
}

static inline bool need_resched(void)
{
	return test_tsk_need_resched(current);
}

static inline unsigned int task_cpu(const struct task_struct *p)
{
	return static_cast<const struct thread_info *>(p->stack)->cpu;
}

// Pending signals as the sleeping primitives see them: TIF_SIGPENDING says
// a signal is pending, the task's pending set says which. Until signals can
// be queued only the kernel sets them (tests among others).
static inline int signal_pending(const struct task_struct *p)
{
	return test_ti_thread_flag(static_cast<const struct thread_info *>(p->stack), TIF_SIGPENDING);
}

static inline int __fatal_signal_pending(const struct task_struct *p)
{
	return sigismember(&p->pending.signal, SIGKILL);
}

static inline int fatal_signal_pending(const struct task_struct *p)
{
	return signal_pending(p) && __fatal_signal_pending(p);
}

// Whether a pending signal ends a sleep in `state`: any signal an
// interruptible sleep, only a kill signal a killable one.
static inline int signal_pending_state(long state, const struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return 0;
	if (!signal_pending(p))
		return 0;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

// Task references: whoever must reach a task after it may have exited holds
// one. A task starts with two: its own, dropped by the scheduler after its
// last switch, and its reaper's, dropped a grace period after release_task.
extern "C" void __put_task_struct(struct task_struct *t);

static inline void get_task_struct(struct task_struct *t)
{
	atomic_inc(&t->usage);
}

static inline void put_task_struct(struct task_struct *t)
{
	if (atomic_dec_and_test(&t->usage))
		__put_task_struct(t);
}

// A new task owns no rt-mutex and waits for none, and has no signal of its
// own pending.
static inline void rt_mutex_init_task(struct task_struct *p)
{
	p->pi_lock = raw_spinlock_t{};
	p->pi_waiters = RB_ROOT;
	p->pi_waiters_leftmost = nullptr;
	p->pi_blocked_on = nullptr;
}

// The process life cycle (kernel/fork.cpp, kernel/exit.cpp).
extern "C" {
// Guards the task list, every parent, child and sibling link, the thread
// lists and the pid links; written with interrupts off. Taken before any
// siglock and before pidmap_lock.
extern rwlock_t tasklist_lock;
// Tasks linked into the system, and its limit (sysctl "threads-max").
extern int nr_threads;
extern int max_threads;
extern unsigned long total_forks;
int nr_processes(void);

[[noreturn]] void do_group_exit(int exit_code);
[[noreturn]] void complete_and_exit(struct completion *comp, long code);
void release_task(struct task_struct *p);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
void free_task(struct task_struct *tsk);
}

static inline bool thread_group_leader(const struct task_struct *p)
{
	return p->exit_signal >= 0;
}

// Whether the task is alone in its thread group (tasklist_lock or RCU).
static inline bool thread_group_empty(const struct task_struct *p)
{
	return list_empty(&p->thread_group);
}

// The next thread of p's group, in the leader's circular list (RCU).
static inline struct task_struct *next_thread(const struct task_struct *p)
{
	return list_entry(__atomic_load_n(&p->thread_group.next, __ATOMIC_ACQUIRE), struct task_struct,
			  thread_group);
}

static inline bool same_thread_group(const struct task_struct *p1, const struct task_struct *p2)
{
	return p1->group_leader == p2->group_leader;
}

static inline struct task_struct *next_task(const struct task_struct *p)
{
	return list_entry(__atomic_load_n(&p->tasks.next, __ATOMIC_ACQUIRE), struct task_struct, tasks);
}

// Every thread-group leader, under tasklist_lock or RCU.
#define for_each_process(p) for (p = &init_task; (p = next_task(p)) != &init_task;)
// Every thread of g's group starting at t = g: do { ... } while_each_thread(g, t).
#define while_each_thread(g, t) while ((t = next_thread(t)) != g)

static inline struct pid *task_tgid(struct task_struct *task)
{
	return task->group_leader->pids[PIDTYPE_PID].pid;
}

// The process group and session live in the leader's links.
static inline struct pid *task_pgrp(struct task_struct *task)
{
	return task->group_leader->pids[PIDTYPE_PGID].pid;
}

static inline struct pid *task_session(struct task_struct *task)
{
	return task->group_leader->pids[PIDTYPE_SID].pid;
}

static inline pid_t task_tgid_nr(const struct task_struct *tsk)
{
	return tsk->tgid;
}

// Numbers as seen from the current task's namespace.
static inline pid_t task_pid_vnr(struct task_struct *tsk)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr);
}

static inline pid_t task_tgid_vnr(struct task_struct *tsk)
{
	return pid_vnr(task_tgid(tsk));
}

static inline pid_t task_pgrp_vnr(struct task_struct *tsk)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_PGID, nullptr);
}

static inline pid_t task_session_vnr(struct task_struct *tsk)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_SID, nullptr);
}

static inline pid_t task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_PID, ns);
}

// Whether the task is still hashed (not yet reaped).
static inline bool pid_alive(const struct task_struct *p)
{
	return p->pids[PIDTYPE_PID].pid != nullptr;
}

static inline bool is_global_init(struct task_struct *tsk)
{
	return tsk->pid == 1;
}

static inline bool current_is_kswapd(void)
{
	return current && (current->flags & PF_KSWAPD);
}

// The alloc lock guards a task's resource pointers.
static inline void task_lock(struct task_struct *p)
{
	spin_lock(&p->alloc_lock);
}

static inline void task_unlock(struct task_struct *p)
{
	spin_unlock(&p->alloc_lock);
}
