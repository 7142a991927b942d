// The scheduler's own records: run queues, class queues and the class
// table, shared by the files of kernel/sched/.
#pragma once

#include <varno/atomic.h>
#include <varno/cgroup.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/llist.h>
#include <varno/percpu.h>
#include <varno/plist.h>
#include <varno/preempt.h>
#include <varno/rbtree.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/spinlock.h>
#include <varno/types.h>
#include <varno/cpumask.h>
#include <varno/rcupdate.h>
#include <varno/smp.h>
#include <varno/stop_machine.h>

#include <varno/hrtimer.h>
#include <varno/irqflags.h>
#include <varno/sched/clock.h>
#include <varno/delayacct.h>

#include "balance_stats.h"
#include "clock_local.h"
#include "cpudeadline.h"
#include "cpupri.h"
#include "deadline_bw.h"
#include "fair_time.h"

struct seq_file;

extern "C" {
// Adds run time to the group's CPU-time totals while they are kept.
void account_group_exec_runtime(struct task_struct *tsk, u64 ns);
}

// Whether p's group keeps its CPU-time totals (a process-wide timer samples
// them); an exiting task that has lost its signal handlers keeps none.
// Inline, so that the charge of every switch pays no call when nothing
// samples, which is nearly always.
static __always_inline bool group_cputimer_running(const struct task_struct *p)
{
	return p->sighand && p->signal && __atomic_load_n(&p->signal->cputimer.running, __ATOMIC_RELAXED);
}

// Enqueue flags.
#define ENQUEUE_WAKEUP 1 // the task wakes from sleep
#define ENQUEUE_HEAD 2 // queue at the head of its priority
#define ENQUEUE_WAKING 4 // the task went through task_waking
#define ENQUEUE_REPLENISH 8 // deadline: refill the runtime
// Dequeue flags.
#define DEQUEUE_SLEEP 1
// Wake flags.
#define WF_SYNC 0x01 // the waker will sleep soon
#define WF_FORK 0x02 // wake-up of a new child
// Balance flags for select_task_rq.
#define SD_BALANCE_EXEC 0x0004
#define SD_BALANCE_FORK 0x0008
#define SD_BALANCE_WAKE 0x0010


// One FIFO list per real-time priority level; bit 100 of the map is always
// set, so that a search of an empty array finds 100.
struct rt_prio_array {
	unsigned long bitmap[2];
	struct list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
	struct rt_prio_array active;
	unsigned int rt_nr_running;
	struct {
		int curr; // best priority queued (100: empty)
		int next; // best pushable priority (100: none)
	} highest_prio;
	unsigned long rt_nr_migratory;
	unsigned long rt_nr_total;
	int overloaded;
	struct plist_head pushable_tasks;
	// 1 while rt_nr_running is counted in the run queue's nr_running.
	int rt_queued;
	int rt_throttled;
	u64 rt_time;
	u64 rt_runtime;
	raw_spinlock_t rt_runtime_lock;
};

// The deadline queue of one processor: queued deadline tasks by
// absolute deadline, earliest leftmost (equal deadlines go right).
struct dl_rq {
	struct rb_root rb_root;
	struct rb_node *rb_leftmost;
	unsigned long dl_nr_running;
	struct {
		u64 curr; // earliest queued deadline, 0: none
		u64 next; // earliest that another processor could take, 0: none
	} earliest_dl;
	unsigned long dl_nr_migratory;
	// 1 while this processor is marked in its root domain's dlo_mask.
	int overloaded;
	// Queued, not running, may migrate; by deadline.
	struct rb_root pushable_dl_tasks_root;
	struct rb_node *pushable_dl_tasks_leftmost;
};

// What the processors of one balancing partition share: the maps the
// real-time and deadline classes search without run-queue locks, their
// overload marks, the real-time budgets they lend each other and the
// deadline admission state. Each partition built gets its own; a
// processor in none (not active, or left out by the cpusets) belongs to
// def_root_domain. rq->rd changes under the run-queue lock; readers
// without it hold an RCU-sched read section, and a domain is freed a
// grace period after its last run queue left.
struct root_domain {
	// Run queues attached; def_root_domain holds one more for itself.
	atomic_t refcount;
	struct callback_head rcu;
	cpumask_t span;
	cpumask_t online;
	// Processors with a deadline queue holding more than it runs; the bit
	// is set before dlo_count rises and cleared after it falls.
	cpumask_t dlo_mask;
	atomic_t dlo_count;
	struct dl_bw dl_bw;
	struct cpudl cpudl;
	// The same for real-time queues.
	cpumask_t rto_mask;
	atomic_t rto_count;
	struct cpupri cpupri;
};

extern struct root_domain def_root_domain;

// A task group: a CPU control group, or a session's autogroup. It owns a
// fair queue and, below the root, an entity on its parent's queue on every
// possible processor, and its weight shares them by the load each carries.
// Fair bandwidth limits are not built.
struct cfs_bandwidth {};

struct task_group {
	// First: the group is reached from its control-group state.
	struct cgroup_subsys_state css;
	// Indexed by processor; the root group has no entities.
	struct sched_entity **se;
	struct cfs_rq **cfs_rq;
	// 2 to 262144; changes under shares_mutex, read without it.
	unsigned long shares;
	// Sums of the queues' tg_load_contrib and tg_runnable_contrib.
	atomic_long_t load_avg;
	atomic_t runnable_avg;
	struct callback_head rcu;
	// task_groups, and the tree: under task_group_lock, read under RCU.
	struct list_head list;
	struct task_group *parent;
	struct list_head siblings;
	struct list_head children;
	struct autogroup *autogroup;
	struct cfs_bandwidth cfs_bandwidth;
};

extern struct task_group root_task_group;
extern struct list_head task_groups;

// Share limits of a group.
inline constexpr unsigned long MIN_SHARES = 2;
inline constexpr unsigned long MAX_SHARES = 1UL << 18;

inline constexpr auto css_tg = css_container<struct task_group>;

// Group life (task_group.cpp) and moves (core.cpp).
void init_root_task_group(void);
struct task_group *sched_create_group(struct task_group *parent);
void sched_online_group(struct task_group *tg, struct task_group *parent);
void sched_offline_group(struct task_group *tg);
void sched_destroy_group(struct task_group *tg);
void sched_move_task(struct task_struct *tsk);

// The fair class's part of a group (fair.cpp).
int alloc_fair_sched_group(struct task_group *tg, struct task_group *parent);
void free_fair_sched_group(struct task_group *tg);
void unregister_fair_sched_group(struct task_group *tg, int cpu);
void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se, int cpu,
		       struct sched_entity *parent);
// The real-time class's part of a group (rt.cpp): none, since budgets
// are per processor and global, never per group. 1 is success.
int alloc_rt_sched_group(struct task_group *tg, struct task_group *parent);
void free_rt_sched_group(struct task_group *tg);
int sched_group_set_shares(struct task_group *tg, unsigned long shares);
// Points p's fair entity at its group's queue and entity on cpu.
void set_task_rq(struct task_struct *p, unsigned int cpu);

// Autogroups (auto_group.cpp).
extern "C" unsigned int sysctl_sched_autogroup_enabled;
void autogroup_init(struct task_struct *init_task);
void autogroup_free(struct task_group *tg);
bool task_wants_autogroup(struct task_struct *p, struct task_group *tg);
// The group a task in tg's cgroup uses: its autogroup's when enabled and
// wanted, else tg.
struct task_group *autogroup_task_group(struct task_struct *p, struct task_group *tg);
int autogroup_path(struct task_group *tg, char *buf, int buflen);

// CPU accounting of control groups (cpuacct.cpp; the charge of every
// switch, inline, in cpuacct.h).
extern "C" void cpuacct_account_field(struct task_struct *p, int index, u64 val);

// One processor's run queue.
struct rq {
	// Guards every field below and the queues of all classes here; taken
	// with interrupts disabled. Held across a switch: the task switched to
	// releases it.
	raw_spinlock_t lock;
	unsigned int nr_running;
	// Queued tasks with a preferred NUMA node, and those of them on it.
	unsigned int nr_numa_running;
	unsigned int nr_preferred_running;
	unsigned long cpu_load[5];
	unsigned long last_load_update_tick;
	// > 0: update_rq_clock does nothing; < 0: schedule forces an update.
	int skip_clock_update;
	struct load_weight load;
	unsigned long nr_load_updates;
	u64 nr_switches;
	struct cfs_rq cfs;
	struct rt_rq rt;
	struct dl_rq dl;
	struct root_domain *rd;
	struct list_head leaf_cfs_rq_list;
	struct sched_avg avg;
	// Used as a signed count; only the sum over processors means anything.
	unsigned long nr_uninterruptible;
	struct task_struct *curr;
	struct task_struct *idle;
	struct task_struct *stop;
	// The address space a task without its own left behind at the
	// switch, dropped once the switch is complete.
	struct mm_struct *prev_mm;
	unsigned long next_balance;
	u64 clock;
	u64 clock_task;
	atomic_t nr_iowait;
	// Steal-clock time already charged as stolen ticks (ns); the part of
	// a tick not yet charged stays for later ticks. This processor's own.
	u64 prev_steal_time;
	unsigned long cpu_capacity;
	unsigned char idle_balance;
	int post_schedule;
	int cpu;
	int online;
	struct list_head cfs_tasks;
	u64 rt_avg;
	u64 age_stamp;
	u64 idle_stamp;
	u64 avg_idle;
	u64 max_idle_balance_cost;
	unsigned long calc_load_update;
	long calc_load_active;
	unsigned long nohz_flags;
	// Tasks queued for activation here by other processors.
	struct llist_head wake_list;
	// The lowest scheduling domain; replaced under RCU-sched.
	struct sched_domain *sd;
	// A pull by the stopper is pending (its work below is in use).
	int active_balance;
	int push_cpu;
	struct cpu_stop_work active_balance_work;
	// The high-resolution tick: a timer pinned to this processor, armed
	// here or through hrtick_csd by another processor. hrtick_csd_pending,
	// under lock, keeps at most one such call in flight. hrtick_expires,
	// under lock, is the expiry asked for last: only this processor starts
	// the timer, at that time, because a timer queued on its processor's
	// tree may change only under that tree's lock.
	int hrtick_csd_pending;
	struct call_single_data hrtick_csd;
	struct hrtimer hrtick_timer;
	ktime_t hrtick_expires;
	// Under lock: the processor is on its way down, from the cancel of
	// its tick at down-prepare until it fails to go or comes up again.
	// Nothing arms the tick meanwhile, so that none is armed when its
	// timers move to another processor.
	bool hrtick_going_down;
};

DECLARE_PER_CPU(struct rq, runqueues);

// Load averages (proc.cpp): the next sample time, and the tick's update
// of the run queue's load history and sample (under its lock).
extern unsigned long calc_load_update;
extern "C" void update_cpu_load_active(struct rq *this_rq);

#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() this_cpu_ptr(&runqueues)
#define task_rq(p) cpu_rq(task_cpu(p))
#define cpu_curr(cpu) (cpu_rq(cpu)->curr)

static inline u64 rq_clock_task(const struct rq *rq)
{
	return rq->clock_task;
}

static inline u64 rq_clock(const struct rq *rq)
{
	return rq->clock;
}

// Advances the queue's clock to the scheduler clock of its processor; the
// queue's lock is held, so interrupts are off. The clock is read in line:
// the update runs at every enqueue, dequeue and switch.
static inline void update_rq_clock(struct rq *rq)
{
	if (rq->skip_clock_update > 0)
		return;
	u64 now = sched_clock_cpu_irqs_off_inline(rq->cpu);
	s64 delta = static_cast<s64>(now - rq->clock);
	rq->clock = now;
	rq->clock_task += delta;
}

// pick_next_task's answer when the run-queue lock was dropped and a higher
// class may now have work: the walk starts over.
#define RETRY_TASK (reinterpret_cast<struct task_struct *>(~0UL))

// The operations of one scheduling class. The core calls switched_to,
// prio_changed, set_curr_task, put_prev_task, pick_next_task,
// select_task_rq, enqueue_task, dequeue_task, check_preempt_curr,
// yield_task and task_tick without testing them; every other slot may be
// empty.
struct sched_class {
	const struct sched_class *next;
	void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*yield_task)(struct rq *rq);
	bool (*yield_to_task)(struct rq *rq, struct task_struct *p, bool preempt);
	void (*check_preempt_curr)(struct rq *rq, struct task_struct *p, int flags);
	struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev);
	void (*put_prev_task)(struct rq *rq, struct task_struct *p);
	int (*select_task_rq)(struct task_struct *p, int task_cpu, int sd_flag, int flags);
	void (*migrate_task_rq)(struct task_struct *p, int next_cpu);
	void (*post_schedule)(struct rq *rq);
	void (*task_waking)(struct task_struct *task);
	void (*task_woken)(struct rq *rq, struct task_struct *task);
	void (*set_cpus_allowed)(struct task_struct *p, const struct cpumask *newmask);
	void (*rq_online)(struct rq *rq);
	void (*rq_offline)(struct rq *rq);
	void (*set_curr_task)(struct rq *rq);
	void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
	void (*task_fork)(struct task_struct *p);
	void (*task_dead)(struct task_struct *p);
	void (*switched_from)(struct rq *this_rq, struct task_struct *task);
	void (*switched_to)(struct rq *this_rq, struct task_struct *task);
	void (*prio_changed)(struct rq *this_rq, struct task_struct *task, int oldprio);
	unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *task);
	void (*task_move_group)(struct task_struct *p, int on_rq);
};

// The chain, most important first: stop, deadline, real-time, fair and
// idle.
extern "C" const struct sched_class stop_sched_class;
extern "C" const struct sched_class dl_sched_class;
extern "C" const struct sched_class rt_sched_class;
extern "C" const struct sched_class fair_sched_class;
extern "C" const struct sched_class idle_sched_class;
// Fills only put_prev_task: a placeholder while hot-unplug empties a queue.
extern "C" const struct sched_class fake_sched_class;

// Slots shared by the idle and stop classes: no task is switched to them or
// has its priority changed in them (being asked is a bug), their ticks do
// nothing and their tasks have no round-robin slice.
void switched_to_never(struct rq *rq, struct task_struct *task);
void prio_changed_never(struct rq *rq, struct task_struct *task, int oldprio);
void task_tick_none(struct rq *rq, struct task_struct *task, int queued);
unsigned int get_rr_interval_none(struct rq *rq, struct task_struct *task);
#define sched_class_highest (&stop_sched_class)
#define for_each_class(class) for (class = sched_class_highest; class; class = class->next)

static inline int task_on_rq_queued(const struct task_struct *p)
{
	return p->on_rq == 1;
}

static inline int task_running(const struct rq *, const struct task_struct *p)
{
	return p->on_cpu;
}

static inline int task_current(const struct rq *rq, const struct task_struct *p)
{
	return rq->curr == p;
}

static inline void add_nr_running(struct rq *rq, unsigned int count)
{
	rq->nr_running += count;
}

static inline void sub_nr_running(struct rq *rq, unsigned int count)
{
	rq->nr_running -= count;
}

static inline int idle_policy(int policy)
{
	return policy == SCHED_IDLE;
}
static inline int fair_policy(int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_BATCH;
}
static inline int rt_policy(int policy)
{
	return policy == SCHED_FIFO || policy == SCHED_RR;
}
static inline int dl_policy(int policy)
{
	return policy == SCHED_DEADLINE;
}
static inline int task_has_dl_policy(const struct task_struct *p)
{
	return dl_policy(static_cast<int>(p->policy));
}

// Core services the classes use (kernel/sched/core.cpp).
// Queueing with the class's operation, the queue's clock brought up to
// date first.
// While delay accounting is on, last_queued stamps the moment a task
// began to wait on a run queue (0: not waiting), so that the time until it
// runs or leaves the queue adds to run_delay.
static __always_inline void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	update_rq_clock(rq);
	if (delayacct_on && !p->sched_info.last_queued)
		p->sched_info.last_queued = rq_clock(rq);
	p->sched_class->enqueue_task(rq, p, flags);
}

static __always_inline void dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	update_rq_clock(rq);
	if (delayacct_on && p->sched_info.last_queued)
		p->sched_info.run_delay += rq_clock(rq) - p->sched_info.last_queued;
	p->sched_info.last_queued = 0;
	p->sched_class->dequeue_task(rq, p, flags);
}

// The switch's share of the run-queue statistics: prev, still runnable,
// starts waiting again; next stops waiting and counts one more arrival.
static __always_inline void sched_info_switch(struct rq *rq, struct task_struct *prev,
					      struct task_struct *next)
{
	if (!delayacct_on)
		return;
	const u64 now = rq_clock(rq);
	if (prev != rq->idle && prev->state == TASK_RUNNING && !prev->sched_info.last_queued)
		prev->sched_info.last_queued = now;
	if (next == rq->idle)
		return;
	const u64 delta = next->sched_info.last_queued ? now - next->sched_info.last_queued : 0;
	next->sched_info.last_queued = 0;
	next->sched_info.run_delay += delta;
	next->sched_info.last_arrival = now;
	next->sched_info.pcount++;
}

// With rq locked: takes p off its queue and out of the running slot while
// change(queued) alters its class, priority or group, then puts it back
// where it was, through the class it has then; change returns the flags p
// is queued again with.
template <typename Change>
static inline void change_task_dequeued_locked(struct rq *rq, struct task_struct *p, Change change)
{
	lockdep_assert_held(&rq->lock);
	const bool queued = task_on_rq_queued(p);
	const bool running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, 0);
	if (running)
		p->sched_class->put_prev_task(rq, p);
	const int enqueue_flags = change(queued);
	if (running)
		p->sched_class->set_curr_task(rq);
	if (queued)
		enqueue_task(rq, p, enqueue_flags);
}
void resched_task(struct task_struct *p);
void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags);
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
// A processor p may run on, for one it may not use or that is going down;
// p's pi_lock is held. Widens p's mask when none of it is left.
extern "C" int select_fallback_rq(int cpu, struct task_struct *p);
// Binds p to cpu's queues without the migration bookkeeping.
void __set_task_cpu(struct task_struct *p, unsigned int cpu);
void set_load_weight(struct task_struct *p);
void __sched_fork(unsigned long clone_flags, struct task_struct *p);
struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags);
void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long *flags);
struct rq *__task_rq_lock(struct task_struct *p);
void double_rq_lock(struct rq *rq1, struct rq *rq2);
void double_rq_unlock(struct rq *rq1, struct rq *rq2);

// Two run queues locked in address order with interrupts off, for a scope.
class [[nodiscard]] DoubleRqLockGuard {
public:
	DoubleRqLockGuard(struct rq *rq1, struct rq *rq2) : rq1_(rq1), rq2_(rq2) { double_rq_lock(rq1_, rq2_); }
	~DoubleRqLockGuard() { double_rq_unlock(rq1_, rq2_); }
	DoubleRqLockGuard(const DoubleRqLockGuard &) = delete;
	DoubleRqLockGuard &operator=(const DoubleRqLockGuard &) = delete;

private:
	// First: interrupts go off before the locks are taken and come back
	// after they are let go.
	IrqSaveGuard irqs_off_;
	struct rq *rq1_;
	struct rq *rq2_;
};

// A task's run queue locked (with its pi_lock, interrupts saved) for a
// scope: task_rq_lock and task_rq_unlock.
class [[nodiscard]] TaskRqGuard {
public:
	explicit TaskRqGuard(struct task_struct *p) : p_(p), rq_(task_rq_lock(p, &flags_)) {}
	~TaskRqGuard() { task_rq_unlock(rq_, p_, &flags_); }
	TaskRqGuard(const TaskRqGuard &) = delete;
	TaskRqGuard &operator=(const TaskRqGuard &) = delete;
	struct rq *rq() const { return rq_; }

private:
	struct task_struct *p_;
	unsigned long flags_ = 0;
	struct rq *rq_;
};

// Takes busiest's lock while this_rq's is held, keeping the address order:
// true when this_rq's lock had to be let go meanwhile, so that whatever
// was seen under it must be checked again. Interrupts must be off.
static inline bool double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
	if (unlikely(!irqs_disabled())) {
		raw_spin_unlock(&this_rq->lock);
		BUG();
	}
	if (raw_spin_trylock(&busiest->lock))
		return false;
	if (busiest < this_rq) {
		raw_spin_unlock(&this_rq->lock);
		raw_spin_lock(&busiest->lock);
		raw_spin_lock(&this_rq->lock);
		return true;
	}
	raw_spin_lock(&busiest->lock);
	return false;
}

static inline void double_unlock_balance(struct rq *, struct rq *busiest)
{
	raw_spin_unlock(&busiest->lock);
}

// Moves queued task p from one run queue to another, both locked (as
// double_lock_balance leaves them): the push and pull of the real-time
// and deadline classes.
static inline void move_queued_task_locked(struct rq *from, struct task_struct *p, struct rq *to)
{
	lockdep_assert_held(&from->lock);
	lockdep_assert_held(&to->lock);
	deactivate_task(from, p, 0);
	set_task_cpu(p, static_cast<unsigned>(to->cpu));
	activate_task(to, p, 0);
}
void sched_avg_update(struct rq *rq);
// Arms rq's high-resolution tick delay ns from now; rq's lock held.
void hrtick_start(struct rq *rq, u64 delay);
// Whether rq's high-resolution tick can be armed, rq's lock held: its
// processor is active and not on its way down (the mark is set under this
// lock where the hot-plug step cancels the tick, before the processor
// stops being active), and its timers run in high-resolution mode.
// Callers test the feature first.
static inline bool hrtick_usable(struct rq *rq)
{
	return !rq->hrtick_going_down && cpu_active(rq->cpu) &&
	       READ_ONCE(per_cpu(hrtimer_bases, rq->cpu).hres_active);
}
// rq's high-resolution tick, set up once: the timer and its cross-call.
void init_rq_hrtick(struct rq *rq);
void __task_rq_unlock(struct rq *rq);

// Fair-class services the core uses (kernel/sched/fair.cpp).
void init_task_runnable_average(struct task_struct *p);
void idle_enter_fair(struct rq *this_rq);
void idle_exit_fair(struct rq *this_rq);
void update_rq_runnable_avg(struct rq *rq, int runnable);
void init_sched_fair_class(void);
void sched_init_granularity(void);

// Real-time class set-up and bandwidth (kernel/sched/rt.cpp).
void init_rt_rq(struct rt_rq *rt_rq, struct rq *rq);
void init_sched_rt_class(void);

// Scheduling domains (topology.cpp): each processor's chain of nested
// processor sets, from its hardware threads up to every active processor,
// read with preemption off and freed only after every such reader is done.
#define SD_LOAD_BALANCE 0x0001
#define SD_BALANCE_NEWIDLE 0x0002
#define SD_WAKE_AFFINE 0x0020
#define SD_SHARE_CPUCAPACITY 0x0080
#define SD_SHARE_PKG_RESOURCES 0x0200
#define SD_SERIALIZE 0x0400
#define SD_ASYM_PACKING 0x0800
#define SD_PREFER_SIBLING 0x1000
#define SD_OVERLAP 0x2000
#define SD_NUMA 0x4000

// The capacity of one group's processors, shared by every processor's
// group of the same span at the same level, so that what one processor
// learns balancing below (imbalance) is seen by the one balancing above.
// Read without locks: balancing tolerates stale figures.
struct sched_group_capacity {
	atomic_t ref; // groups sharing it; freed with the last
	unsigned long capacity;	     // 1024 is one full processor, less real-time work
	unsigned long capacity_orig; // before real-time work is taken off
	unsigned long next_update;   // jiffies
	// Affinity kept a balance of the level below from evening it out.
	int imbalance;
	// Processors of the group not counted out by their tickless idle
	// entry (set_cpu_sd_state_idle); the group's weight when built.
	atomic_t nr_busy_cpus;
	// The balance mask: the processors on whose behalf a group of these
	// processors is balanced (all of them, but for overlapping groups).
	struct cpumask cpumask;
};

// One group of a domain: the span of one child domain (one processor at
// the lowest level). Each domain owns its groups; their capacity record
// is shared (above).
struct sched_group {
	struct sched_group *next; // circular; the first holds the owner processor
	unsigned int group_weight;
	struct sched_group_capacity *sgc;
	struct cpumask cpumask;
};

// The processor that balances for a group at its level when none of the
// group is idle.
static inline unsigned int group_balance_cpu(const struct sched_group *sg)
{
	return cpumask_first_and(&sg->cpumask, &sg->sgc->cpumask);
}

struct sched_domain {
	struct sched_domain *parent;
	struct sched_domain *child;
	struct sched_group *groups;
	unsigned long min_interval; // ms
	unsigned long max_interval; // ms
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	// Entries of the run queues' load history that balancing reads when
	// the balancing processor is busy, idle and newly idle.
	unsigned int busy_idx;
	unsigned int idle_idx;
	unsigned int newidle_idx;
	// The entries for placing a waking task and a forked or exec'd one:
	// 0 at every level as built; the sysctl tree may change them.
	unsigned int wake_idx;
	unsigned int forkexec_idx;
	unsigned int smt_gain; // capacity of a core's hardware threads together
	int flags;
	int level;
	unsigned long last_balance; // jiffies
	unsigned int balance_interval; // ms
	unsigned int nr_balance_failed;
	u64 max_newidle_lb_cost; // ns, decays 1% a second (rebalance_domains)
	unsigned long next_decay_max_lb_cost; // jiffies
	// Only in a processor's own sd_busy domain: 1 while that processor
	// is counted out of its group's nr_busy_cpus.
	int nohz_idle;
	const char *name;
	unsigned int span_weight;
	struct cpumask span;
};

#define for_each_domain(cpu, __sd) \
	for (__sd = rcu_dereference_sched(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)

static inline const struct cpumask *sched_domain_span(const struct sched_domain *sd)
{
	return &sd->span;
}

DECLARE_PER_CPU(struct sched_domain *, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id);
// The domain just above the last-level cache: its local group counts the
// busy processors that decide a no-tick balancing kick.
DECLARE_PER_CPU(struct sched_domain *, sd_busy);
// The highest domain that packs work onto its lowest processors
// (SD_ASYM_PACKING), or none.
DECLARE_PER_CPU(struct sched_domain *, sd_asym);
// The lowest domain that spans NUMA nodes (SD_NUMA), or none.
DECLARE_PER_CPU(struct sched_domain *, sd_numa);

// NUMA balancing's hooks in the core (kernel/sched/core_numa.cpp) and the
// fair class (kernel/sched/fair_numa.cpp).
// Sets p's preferred node, requeuing it.
void sched_setnuma(struct task_struct *p, int nid);
// Moves p to cpu through the stopper: 0, -EINVAL, or the stopper's result.
int migrate_task_to(struct task_struct *p, int target_cpu);
// Exchanges the processors of cur and p: 0 or -EAGAIN / -EINVAL.
int migrate_swap(struct task_struct *cur, struct task_struct *p);
void task_tick_numa(struct rq *rq, struct task_struct *curr);
// The stopper's move of one task to a processor (kernel/sched/core.cpp).
struct migration_arg {
	struct task_struct *task;
	int dest_cpu;
};
int migration_cpu_stop(void *data);

// The relax level of partitions that ask for none (boot option
// "relax_domain_level="; -1: the flags as built).
extern "C" int default_relax_domain_level;

// Rebuilds every processor's domains over the active processors; under
// the hotplug lock or with hotplug otherwise held off.
void rebuild_sched_domains_all(void);


// Load balancing (fair.cpp): the tick's trigger, the new-idle pull, and
// the run queue going offline.

// Flags of one balancing attempt.
constexpr unsigned int LBF_ALL_PINNED = 0x1;  // no task seen may run on the destination
constexpr unsigned int LBF_NEED_BREAK = 0x2;  // let go of the locks for a moment, then go on
constexpr unsigned int LBF_DST_PINNED = 0x4;  // a task may run on new_dst_cpu instead
constexpr unsigned int LBF_SOME_PINNED = 0x8; // a task may not run on the destination

// Which run queues may give tasks when memory placement matters.
enum class fbq_type { regular, remote, all };

// One balancing attempt: the destination pulls from the busiest queue.
struct lb_env {
	struct sched_domain *sd;
	struct rq *src_rq;
	int src_cpu;
	int dst_cpu;
	struct rq *dst_rq;
	// The destination's own group in sd, whose other processors may
	// take a task pinned away from the destination; none in a new-idle
	// balance.
	const struct cpumask *dst_grpmask;
	int new_dst_cpu;
	enum cpu_idle_type idle;
	long imbalance; // load still to move
	// Candidate source processors: the active ones, less those found to
	// hold only tasks pinned away from the destination.
	struct cpumask *cpus;
	unsigned int flags;
	unsigned int loop;	 // tasks examined so far
	unsigned int loop_break; // when to let go of the locks next
	unsigned int loop_max;	 // tasks examined at most
	enum fbq_type fbq_type;
};

// The class of a group or run queue by its tasks' memory placement:
// regular when some task has no preferred node, else remote when some
// task runs away from its preferred node, else all.
static inline enum fbq_type fbq_classify_group(const struct sched_balance::sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running > sgs->nr_numa_running)
		return fbq_type::regular;
	if (sgs->sum_nr_running > sgs->nr_preferred_running)
		return fbq_type::remote;
	return fbq_type::all;
}

static inline enum fbq_type fbq_classify_rq(const struct rq *rq)
{
	const unsigned int running = READ_ONCE(rq->nr_running);
	if (running > READ_ONCE(rq->nr_numa_running))
		return fbq_type::regular;
	if (running > READ_ONCE(rq->nr_preferred_running))
		return fbq_type::remote;
	return fbq_type::all;
}

// Whether moving p to env's destination brings it nearer its memory (or
// its group's), or takes it away (fair_numa.cpp).
bool migrate_improves_locality(struct task_struct *p, const struct lb_env *env);
bool migrate_degrades_locality(struct task_struct *p, const struct lb_env *env);

// At most this many tasks are examined per attempt.
extern "C" unsigned int sysctl_sched_nr_migrate;
// Whether p may move to env's destination now: 1 or 0. Records in env
// why not (pinned, and where else in the destination's group it could go).
int can_migrate_task(struct task_struct *p, struct lb_env *env);
// Whether p, of env's source, counts as cache hot at time now (ns of the
// source's task clock).
bool task_hot(struct task_struct *p, u64 now, const struct lb_env *env);
// The statistics of env's domain, and the busiest group with the load to
// move from it (env->imbalance), or none when the domain is balanced.
void update_sd_lb_stats(struct lb_env *env, struct sched_balance::sd_lb_stats *sds);
struct sched_group *find_busiest_group(struct lb_env *env);
// The run queue of the group that most deserves to give load, or none.
struct rq *find_busiest_queue(struct lb_env *env, const struct sched_group *group);
// Refreshes the capacity of cpu's own group in sd.
void update_group_capacity(struct sched_domain *sd, int cpu);
// One balancing attempt of this_cpu at sd; the tasks moved. Clears
// *continue_balancing when another processor balances for this one's
// group at this level and above.
int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
		 int *continue_balancing);

// Balancing triggers (fair.cpp). The cap on every balance interval
// (jiffies), recomputed by update_max_interval from the online processors
// whenever they or the domains change.
extern unsigned long max_load_balance_interval;
void update_max_interval(void);
// Serialises the balancing of SD_SERIALIZE domains across processors;
// only ever try-locked, by the periodic balance.
extern raw_spinlock_t balancing;
void rebalance_domains(struct rq *rq, enum cpu_idle_type idle);
// The periodic balance over the chain from sd up, as rebalance_domains
// does over rq's own domains (the tests' way in with domains of their
// own). Preemption off.
void rebalance_domain_chain(struct rq *rq, struct sched_domain *sd, enum cpu_idle_type idle);
void set_cpu_sd_state_busy(void);
void trigger_load_balance(struct rq *rq);
bool nohz_kick_pending(struct rq *rq);
void nohz_kick_drop(struct rq *rq);
// How many processors are idle with their tick stopped.
int nohz_idle_cpus(void);
// Catches a remote idle run queue's load history up; its lock is held.
void update_idle_cpu_load(struct rq *this_rq);
// The real-time class's choice among the lowest-priority candidates
// (lowest_mask) by the domains from sd upwards, nearest first; under RCU.
int lowest_cpu_by_domain(struct sched_domain *sd, int this_cpu, const struct cpumask *lowest_mask);
// The deadline class's choice among the later candidates (later_mask,
// with best the heap's pick among them) by the domains from sd upwards,
// nearest first; under RCU.
int later_cpu_by_domain(struct sched_domain *sd, int this_cpu, int best, const struct cpumask *later_mask);
// One load-history update under the run queue's lock: the history of
// cpu_load moves toward load over pending ticks, and the real-time time
// average is aged.
void __update_cpu_load(struct rq *this_rq, unsigned long this_load, unsigned long pending_updates);
int idle_balance(struct rq *this_rq);
// A task's share of its processor's load seen from the root queue; its
// run queue's lock is held.
unsigned long task_h_load(struct task_struct *p);
// Asks busiest's stopper to push a queued task to this_cpu (active
// balance): started, already pending (nothing queued), or refused
// because busiest's running task may not run on this_cpu.
enum class ActiveBalanceStart { started, pending, pinned };
ActiveBalanceStart start_active_balance(struct rq *busiest, int this_cpu);
// The stopper's half: busiest's stopper moves one queued task to
// busiest->push_cpu and ends the request.
int active_load_balance_cpu_stop(void *busiest_rq);
extern "C" bool cpus_share_cache(int this_cpu, int that_cpu);

// The global real-time budget: rt_runtime of every rt_period, per
// processor; the period timer pays the queues back.
struct rt_bandwidth {
	raw_spinlock_t rt_runtime_lock; // guards the two values below
	ktime_t rt_period;
	u64 rt_runtime;
	struct hrtimer rt_period_timer;
};
extern struct rt_bandwidth def_rt_bandwidth;
extern "C" {
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
}
void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime);
// What writing sched_rt_runtime_us does, from kernel code: the same checks
// (0 or -EINVAL, -EBUSY), -1 lifting the limit.
int sched_rt_set_runtime(int runtime_us);
bool sched_rt_bandwidth_account(struct rt_rq *rt_rq);
// What cpu's real-time queue does when it has spent its budget: borrows
// from the other online queues of its root domain (the tests' way in; no
// time is charged). True when anything was borrowed.
bool sched_rt_borrow_runtime(int cpu);
void print_rt_stats(struct seq_file *m, int cpu);
void print_cfs_rq(struct seq_file *m, int cpu, struct cfs_rq *cfs_rq);
// Every fair queue of cpu with load, in the order of its leaf list
// (children before parents). Under sched_debug_lock.
void print_cfs_stats(struct seq_file *m, int cpu);
// The contents of /proc/sched_debug, printed to the console.
extern "C" void sysrq_sched_debug_show(void);

static inline u64 global_rt_period(void)
{
	return static_cast<u64>(sysctl_sched_rt_period) * 1000;
}
static inline u64 global_rt_runtime(void)
{
	if (sysctl_sched_rt_runtime < 0)
		return RUNTIME_INF;
	return static_cast<u64>(sysctl_sched_rt_runtime) * 1000;
}
static inline bool rt_bandwidth_enabled(void)
{
	return sysctl_sched_rt_runtime >= 0;
}

// Deadline class set-up and admission (kernel/sched/deadline.cpp).
struct dl_bandwidth {
	raw_spinlock_t dl_runtime_lock; // serialises init_dl_bw
	u64 dl_runtime;
	u64 dl_period;
};
extern struct dl_bandwidth def_dl_bandwidth;
void init_dl_rq(struct dl_rq *dl_rq, struct rq *rq);
void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime);
void init_dl_bw(struct dl_bw *dl_b);
void init_dl_task_timer(struct sched_dl_entity *dl_se);
void init_sched_dl_class(void);
struct dl_bw *dl_bw_of(int cpu);
int dl_bw_cpus(int cpu);

// Root domains (kernel/sched/root_domain.cpp).
void init_defrootdomain(void);
// A new, empty domain with no run queue, or null without memory; freed
// with free_rootdomain while no run queue was attached.
struct root_domain *alloc_rootdomain(void);
void free_rootdomain(struct root_domain *rd);
// Moves rq from its domain to rd: it leaves the old domain's online set
// and span (the old domain is freed after a grace period when it was its
// last run queue) and, if its processor is active, joins rd's online set.
void rq_attach_root(struct rq *rq, struct root_domain *rd);
// Recounts the admitted deadline bandwidth of every domain in use from
// the deadline tasks, after domains were replaced; under
// sched_domains_mutex.
void dl_recount_root_domain_bandwidth(void);
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);

static inline int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask)
{
	return cpupri_find_prio(cp, p->prio, &p->cpus_allowed, lowest_mask);
}
static inline int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask)
{
	return cpudl_find_deadline(cp, p->dl.deadline, &p->cpus_allowed, later_mask);
}
