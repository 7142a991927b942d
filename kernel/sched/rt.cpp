// The real-time class: FIFO and round-robin tasks run by priority, one
// list per level, the first task of the best non-empty level first.
//
// One real-time queue per processor. In every period the real-time (and
// deadline) tasks of a processor may run for the budget only; past it the
// queue is throttled, that is hidden from the run queue so that lower
// classes run, until the period timer pays the budget back. A processor
// holding more real-time tasks than it runs pushes the waiting ones to
// processors that run less important work, and a processor whose best
// priority drops pulls them.
#include <varno/bug.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/plist.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/sysctl.h>

#include "sched.h"
#include "cpuacct.h"
#include "../time/posix-cpu-timers_calc.h"

// The global budget, µs: runtime out of every period; -1: unlimited.
unsigned int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;

struct rt_bandwidth def_rt_bandwidth;

// Per-processor scratch for find_lowest_rq.
static DEFINE_PER_CPU(cpumask_t, local_cpu_mask);

// The default round-robin slice, 100 ms in ticks.
constexpr int RR_TIMESLICE = 100 * HZ / 1000;
int sched_rr_timeslice = RR_TIMESLICE;

static inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
	return container_of(rt_se, struct task_struct, rt);
}

static inline bool on_rt_rq(const struct sched_rt_entity *rt_se)
{
	return !list_empty(&rt_se->run_list);
}

static inline struct rq *rq_of_rt_rq(struct rt_rq *rt_rq)
{
	return container_of(rt_rq, struct rq, rt);
}

static inline void prio_bit_set(struct rt_prio_array *array, int prio)
{
	array->bitmap[prio / 64] |= 1UL << (prio % 64);
}

static inline void prio_bit_clear(struct rt_prio_array *array, int prio)
{
	array->bitmap[prio / 64] &= ~(1UL << (prio % 64));
}

// The best non-empty level; 100 (the delimiter) when the array is empty.
static inline int sched_find_first_bit(const unsigned long *bitmap)
{
	if (bitmap[0])
		return __builtin_ctzl(bitmap[0]);
	return 64 + __builtin_ctzl(bitmap[1]);
}

void init_rt_rq(struct rt_rq *rt_rq, struct rq *)
{
	struct rt_prio_array *array = &rt_rq->active;
	for (int i = 0; i < MAX_RT_PRIO; i++)
		INIT_LIST_HEAD(&array->queue[i]);
	array->bitmap[0] = array->bitmap[1] = 0;
	prio_bit_set(array, MAX_RT_PRIO);

	rt_rq->highest_prio.curr = MAX_RT_PRIO;
	rt_rq->highest_prio.next = MAX_RT_PRIO;
	rt_rq->rt_nr_migratory = 0;
	rt_rq->overloaded = 0;
	plist_head_init(&rt_rq->pushable_tasks);
	rt_rq->rt_queued = 0;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
	rt_rq->rt_runtime = 0;
	raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}

void init_sched_rt_class(void)
{
	unsigned cpu;
	for_each_possible_cpu(cpu)
		cpumask_clear(&per_cpu(local_cpu_mask, cpu));
}

static void enqueue_top_rt_rq(struct rt_rq *rt_rq);
static void dequeue_top_rt_rq(struct rt_rq *rt_rq);

// Starts a periodic bandwidth timer unless it runs already: its expiry is
// moved past now by whole periods.
static void start_bandwidth_timer(struct hrtimer *period_timer, ktime_t period)
{
	while (!hrtimer_active(period_timer)) {
		const ktime_t now = period_timer->base->get_time();
		hrtimer_forward(period_timer, now, period);
		const ktime_t soft = hrtimer_get_softexpires(period_timer);
		const ktime_t hard = hrtimer_get_expires(period_timer);
		// No softirq raised from under the run-queue lock.
		__hrtimer_start_range_ns(period_timer, soft, static_cast<unsigned long>(hard - soft),
					 HRTIMER_MODE_ABS_PINNED, 0);
	}
}

static void start_rt_bandwidth(struct rt_bandwidth *rt_b)
{
	if (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF)
		return;
	if (hrtimer_active(&rt_b->rt_period_timer))
		return;
	RawSpinLockGuard guard(rt_b->rt_runtime_lock);
	start_bandwidth_timer(&rt_b->rt_period_timer, rt_b->rt_period);
}

bool sched_rt_bandwidth_account(struct rt_rq *rt_rq)
{
	return hrtimer_active(&def_rt_bandwidth.rt_period_timer) || rt_rq->rt_time < def_rt_bandwidth.rt_runtime;
}

static inline const struct cpumask *sched_rt_period_mask(void)
{
	return cpu_online_mask;
}

// Borrows spare budget from the other online processors of the domain
// (one that never started keeps its start-up budget and must not lend it,
// so the walk is over the online set, not the whole span); called
// and returns with the queue's rt_runtime_lock held, which it lets go
// meanwhile: the global budget lock comes before any queue's, so the
// queue's own is let go by hand, then taken back at the end for the
// caller.
static bool do_balance_runtime(struct rt_rq *rt_rq)
{
	struct rq *this_rq = rq_of_rt_rq(rt_rq);
	// The run-queue lock is held: the domain stays.
	struct root_domain *rd = this_rq->rd;
	const int weight = static_cast<int>(cpumask_weight(&rd->span));
	bool more = false;
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
	{
		RawSpinLockGuard global(def_rt_bandwidth.rt_runtime_lock);
		const u64 rt_period = static_cast<u64>(def_rt_bandwidth.rt_period);
		unsigned i;
		for_each_cpu(i, &rd->online) {
			struct rt_rq *iter = &cpu_rq(i)->rt;
			if (iter == rt_rq)
				continue;
			bool full = false;
			{
				RawSpinLockGuard lender(iter->rt_runtime_lock);
				// Excluded from lending while its processor is
				// outside a domain.
				if (iter->rt_runtime == RUNTIME_INF)
					continue;
				const s64 spare = static_cast<s64>(iter->rt_runtime - iter->rt_time);
				if (spare > 0) {
					u64 diff = static_cast<u64>(spare) / static_cast<u64>(weight);
					RawSpinLockGuard own(rt_rq->rt_runtime_lock);
					if (rt_rq->rt_runtime + diff > rt_period)
						diff = rt_period - rt_rq->rt_runtime;
					iter->rt_runtime -= diff;
					rt_rq->rt_runtime += diff;
					// A share that rounds to nothing, or a
					// budget already at the period, is no loan.
					if (diff)
						more = true;
					full = rt_rq->rt_runtime == rt_period;
				}
			}
			if (full)
				break;
		}
	}
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	return more;
}

static bool balance_runtime(struct rt_rq *rt_rq)
{
	if (!sched_feat(SchedFeature::RT_RUNTIME_SHARE))
		return false;
	if (rt_rq->rt_time > rt_rq->rt_runtime)
		return do_balance_runtime(rt_rq);
	return false;
}

bool sched_rt_borrow_runtime(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	// The run-queue lock keeps the queue's own charging and the period
	// timer away while its time is made to look spent.
	RawSpinLockIrqSaveGuard rq_guard(rq->lock);
	struct rt_rq *rt_rq = &rq->rt;
	RawSpinLockGuard guard(rt_rq->rt_runtime_lock);
	if (rt_rq->rt_runtime == RUNTIME_INF)
		return false;
	const u64 rt_time = rt_rq->rt_time;
	rt_rq->rt_time = rt_rq->rt_runtime + 1;
	const bool more = balance_runtime(rt_rq);
	rt_rq->rt_time = rt_time;
	return more;
}

// Caller holds rt_runtime_lock.
static bool sched_rt_runtime_exceeded(struct rt_rq *rt_rq)
{
	if (rt_rq->rt_throttled)
		return true;
	if (rt_rq->rt_runtime >= static_cast<u64>(def_rt_bandwidth.rt_period))
		return false;
	balance_runtime(rt_rq);
	if (rt_rq->rt_runtime == RUNTIME_INF)
		return false;
	if (rt_rq->rt_time > rt_rq->rt_runtime) {
		if (likely(def_rt_bandwidth.rt_runtime)) {
			rt_rq->rt_throttled = 1;
			static bool once;
			if (!once) {
				once = true;
				printk_deferred("sched: RT throttling activated\n");
			}
		} else {
			// No budget at all: time from a boosted task is
			// forgotten rather than throttled.
			rt_rq->rt_time = 0;
		}
		if (rt_rq->rt_throttled) {
			dequeue_top_rt_rq(rt_rq);
			return true;
		}
	}
	return false;
}

// Charges the running real-time task with its time since the last charge.
static void update_curr_rt(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	if (curr->sched_class != &rt_sched_class)
		return;
	u64 delta_exec = rq_clock_task(rq) - curr->se.exec_start;
	if (unlikely(static_cast<s64>(delta_exec) <= 0))
		return;
	curr->se.sum_exec_runtime += delta_exec;
	account_group_exec_runtime(curr, delta_exec);
	curr->se.exec_start = rq_clock_task(rq);
	cpuacct_charge(curr, delta_exec);
	rq->rt_avg += delta_exec;
	sched_avg_update(rq);
	struct rt_rq *rt_rq = &rq->rt;
	if (!rt_bandwidth_enabled() || rt_rq->rt_runtime == RUNTIME_INF)
		return;
	RawSpinLockGuard guard(rt_rq->rt_runtime_lock);
	rt_rq->rt_time += delta_exec;
	if (sched_rt_runtime_exceeded(rt_rq))
		resched_task(curr);
}

// One pass of the period timer: each online queue pays back overrun
// budgets. True when every queue was idle, so the timer may stop.
static bool do_sched_rt_period_timer(struct rt_bandwidth *rt_b, int overrun)
{
	bool idle = true, throttled = false;
	unsigned i;
	for_each_cpu(i, sched_rt_period_mask()) {
		struct rq *rq = cpu_rq(i);
		struct rt_rq *rt_rq = &rq->rt;
		RawSpinLockGuard rq_guard(rq->lock);
		bool enqueue = false;
		if (rt_rq->rt_time) {
			RawSpinLockGuard guard(rt_rq->rt_runtime_lock);
			if (rt_rq->rt_throttled)
				balance_runtime(rt_rq);
			const u64 runtime = rt_rq->rt_runtime;
			const u64 pay = static_cast<u64>(overrun) * runtime;
			rt_rq->rt_time -= rt_rq->rt_time < pay ? rt_rq->rt_time : pay;
			if (rt_rq->rt_throttled && rt_rq->rt_time < runtime) {
				rt_rq->rt_throttled = 0;
				enqueue = true;
				// The idle task's clock is not updated by a tick;
				// the next schedule must do it.
				if (rt_rq->rt_nr_running && rq->curr == rq->idle)
					rq->skip_clock_update = -1;
			}
			if (rt_rq->rt_time || rt_rq->rt_nr_running)
				idle = false;
		} else if (rt_rq->rt_nr_running) {
			idle = false;
			if (!rt_rq->rt_throttled)
				enqueue = true;
		}
		if (rt_rq->rt_throttled)
			throttled = true;
		if (enqueue && rt_rq->rt_nr_running) {
			enqueue_top_rt_rq(rt_rq);
			resched_task(rq->curr);
		}
	}
	if (!throttled && (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF))
		return true;
	return idle;
}

static enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer)
{
	struct rt_bandwidth *rt_b = container_of(timer, struct rt_bandwidth, rt_period_timer);
	bool idle = false;
	for (;;) {
		const ktime_t now = timer->base->get_time();
		const int overrun = static_cast<int>(hrtimer_forward(timer, now, rt_b->rt_period));
		if (!overrun)
			break;
		idle = do_sched_rt_period_timer(rt_b, overrun);
	}
	return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime)
{
	rt_b->rt_period = static_cast<ktime_t>(period);
	rt_b->rt_runtime = runtime;
	raw_spin_lock_init(&rt_b->rt_runtime_lock);
	hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rt_b->rt_period_timer.function = sched_rt_period_timer;
}

// The queue's budget when its processor joins a domain.
static void __enable_runtime(struct rq *rq)
{
	if (unlikely(!scheduler_running))
		return;
	struct rt_rq *rt_rq = &rq->rt;
	RawSpinLockGuard global(def_rt_bandwidth.rt_runtime_lock);
	RawSpinLockGuard guard(rt_rq->rt_runtime_lock);
	rt_rq->rt_runtime = def_rt_bandwidth.rt_runtime;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
}

// When it leaves: what it lent or borrowed is settled with the others,
// then it has no limit (and lends nothing) until it comes back.
static void __disable_runtime(struct rq *rq)
{
	if (unlikely(!scheduler_running))
		return;
	struct root_domain *rd = rq->rd;
	struct rt_rq *rt_rq = &rq->rt;
	RawSpinLockGuard global(def_rt_bandwidth.rt_runtime_lock);
	RawSpinLockGuard guard(rt_rq->rt_runtime_lock);
	if (rt_rq->rt_runtime == RUNTIME_INF || rt_rq->rt_runtime == def_rt_bandwidth.rt_runtime) {
		rt_rq->rt_runtime = RUNTIME_INF;
		rt_rq->rt_throttled = 0;
		return;
	}
	s64 want = static_cast<s64>(def_rt_bandwidth.rt_runtime - rt_rq->rt_runtime);
	unsigned i;
	// Only online queues lend and borrow; this one is still among them.
	for_each_cpu(i, &rd->online) {
		struct rt_rq *iter = &cpu_rq(i)->rt;
		if (iter == rt_rq)
			continue;
		RawSpinLockGuard lender(iter->rt_runtime_lock);
		if (iter->rt_runtime == RUNTIME_INF)
			continue;
		if (want > 0) {
			const u64 diff = iter->rt_runtime < static_cast<u64>(want) ? iter->rt_runtime
										   : static_cast<u64>(want);
			iter->rt_runtime -= diff;
			want -= static_cast<s64>(diff);
		} else {
			iter->rt_runtime += static_cast<u64>(-want);
			want = 0;
		}
		if (!want)
			break;
	}
	// Lending moves budget and never makes it: all of it comes back.
	BUG_ON(want);
	rt_rq->rt_runtime = RUNTIME_INF;
	rt_rq->rt_throttled = 0;
}

static void enqueue_top_rt_rq(struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (rt_rq->rt_queued || rt_rq->rt_throttled || !rt_rq->rt_nr_running)
		return;
	add_nr_running(rq, rt_rq->rt_nr_running);
	rt_rq->rt_queued = 1;
}

static void dequeue_top_rt_rq(struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (!rt_rq->rt_queued)
		return;
	BUG_ON(!rq->nr_running);
	sub_nr_running(rq, rt_rq->rt_nr_running);
	rt_rq->rt_queued = 0;
}

static inline bool rt_overloaded(const struct rq *rq)
{
	return atomic_read(&rq->rd->rto_count) != 0;
}

static void rt_set_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	cpumask_set_cpu(static_cast<unsigned>(rq->cpu), &rq->rd->rto_mask);
	// The mask bit must be visible before the count that pull reads first.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	atomic_inc(&rq->rd->rto_count);
}

static void rt_clear_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	atomic_dec(&rq->rd->rto_count);
	cpumask_clear_cpu(rq->cpu, &rq->rd->rto_mask);
}

static void update_rt_migration(struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (rt_rq->rt_nr_migratory && rt_rq->rt_nr_total > 1) {
		if (!rt_rq->overloaded) {
			rt_set_overload(rq);
			rt_rq->overloaded = 1;
		}
	} else if (rt_rq->overloaded) {
		rt_clear_overload(rq);
		rt_rq->overloaded = 0;
	}
}

static void enqueue_pushable_task(struct rq *rq, struct task_struct *p)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	plist_node_init(&p->pushable_tasks, p->prio);
	plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (p->prio < rq->rt.highest_prio.next)
		rq->rt.highest_prio.next = p->prio;
}

static void dequeue_pushable_task(struct rq *rq, struct task_struct *p)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (!plist_head_empty(&rq->rt.pushable_tasks)) {
		auto *first = plist_first_entry(&rq->rt.pushable_tasks, struct task_struct,
						 pushable_tasks);
		rq->rt.highest_prio.next = first->prio;
	} else {
		rq->rt.highest_prio.next = MAX_RT_PRIO;
	}
}

static void inc_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	struct task_struct *p = rt_task_of(rt_se);
	WARN_ON(!rt_prio(p->prio));
	rt_rq->rt_nr_running++;
	if (p->prio < rt_rq->highest_prio.curr) {
		rt_rq->highest_prio.curr = p->prio;
		struct rq *rq = rq_of_rt_rq(rt_rq);
		if (rq->online)
			cpupri_set(&rq->rd->cpupri, rq->cpu, p->prio);
	}
	rt_rq->rt_nr_total++;
	if (p->nr_cpus_allowed > 1)
		rt_rq->rt_nr_migratory++;
	update_rt_migration(rt_rq);
	start_rt_bandwidth(&def_rt_bandwidth);
}

static void dec_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	struct task_struct *p = rt_task_of(rt_se);
	WARN_ON(!rt_prio(p->prio));
	WARN_ON(!rt_rq->rt_nr_running);
	rt_rq->rt_nr_running--;
	const int prev_prio = rt_rq->highest_prio.curr;
	if (!rt_rq->rt_nr_running) {
		rt_rq->highest_prio.curr = MAX_RT_PRIO;
	} else {
		WARN_ON(p->prio < rt_rq->highest_prio.curr);
		if (p->prio == rt_rq->highest_prio.curr)
			rt_rq->highest_prio.curr = sched_find_first_bit(rt_rq->active.bitmap);
	}
	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (rq->online && rt_rq->highest_prio.curr != prev_prio)
		cpupri_set(&rq->rd->cpupri, rq->cpu, rt_rq->highest_prio.curr);
	rt_rq->rt_nr_total--;
	if (p->nr_cpus_allowed > 1)
		rt_rq->rt_nr_migratory--;
	update_rt_migration(rt_rq);
}

static void __enqueue_rt_entity(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq, bool head)
{
	struct rt_prio_array *array = &rt_rq->active;
	int prio = rt_task_of(rt_se)->prio;
	struct list_head *queue = array->queue + prio;
	if (head)
		list_add(&rt_se->run_list, queue);
	else
		list_add_tail(&rt_se->run_list, queue);
	prio_bit_set(array, prio);
	inc_rt_tasks(rt_se, rt_rq);
}

static void __dequeue_rt_entity(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	struct rt_prio_array *array = &rt_rq->active;
	int prio = rt_task_of(rt_se)->prio;
	list_del_init(&rt_se->run_list);
	if (list_empty(array->queue + prio))
		prio_bit_clear(array, prio);
	dec_rt_tasks(rt_se, rt_rq);
}

// One level: the entity itself. The top-level count leaves the run queue
// first, so that the operation also serves as a requeue.
static void dequeue_rt_stack(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	dequeue_top_rt_rq(rt_rq);
	rt_se->back = nullptr;
	if (on_rt_rq(rt_se))
		__dequeue_rt_entity(rt_se, rt_rq);
}

static void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_rt_entity *rt_se = &p->rt;
	if (flags & ENQUEUE_WAKEUP)
		rt_se->timeout = 0;
	dequeue_rt_stack(rt_se, &rq->rt);
	__enqueue_rt_entity(rt_se, &rq->rt, flags & ENQUEUE_HEAD);
	enqueue_top_rt_rq(&rq->rt);
	if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

static void dequeue_task_rt(struct rq *rq, struct task_struct *p, int)
{
	update_curr_rt(rq);
	dequeue_rt_stack(&p->rt, &rq->rt);
	enqueue_top_rt_rq(&rq->rt);
	dequeue_pushable_task(rq, p);
}

static void requeue_task_rt(struct rq *rq, struct task_struct *p, int head)
{
	struct sched_rt_entity *rt_se = &p->rt;
	if (!on_rt_rq(rt_se))
		return;
	struct list_head *queue = rq->rt.active.queue + p->prio;
	if (head)
		list_move(&rt_se->run_list, queue);
	else
		list_move_tail(&rt_se->run_list, queue);
}

static void yield_task_rt(struct rq *rq)
{
	requeue_task_rt(rq, rq->curr, 0);
}

// Push, pull and placement.

// Among the processors of lowest_mask, the one nearest the processor
// whose domains start at sd: this processor (this_cpu) if it is a
// candidate inside the lowest affine domain that holds any candidate, else
// the first candidate of that domain; with no such domain, this processor
// if it is a candidate, else the first candidate, or -1 for none. The
// domains are read under RCU.
int lowest_cpu_by_domain(struct sched_domain *sd, int this_cpu, const struct cpumask *lowest_mask)
{
	if (!cpumask_test_cpu(this_cpu, lowest_mask))
		this_cpu = -1;
	for (; sd; sd = sd->parent) {
		if (!(sd->flags & SD_WAKE_AFFINE))
			continue;
		if (this_cpu != -1 && cpumask_test_cpu(this_cpu, sched_domain_span(sd)))
			return this_cpu;
		const unsigned best = cpumask_first_and(lowest_mask, sched_domain_span(sd));
		if (best < static_cast<unsigned>(nr_cpu_ids))
			return static_cast<int>(best);
	}
	if (this_cpu != -1)
		return this_cpu;
	const unsigned first = cpumask_first(lowest_mask);
	return first < static_cast<unsigned>(nr_cpu_ids) ? static_cast<int>(first) : -1;
}

static int find_lowest_rq(struct task_struct *task)
{
	struct cpumask *lowest_mask = this_cpu_ptr(&local_cpu_mask);
	const int this_cpu = smp_processor_id();
	const int cpu = static_cast<int>(task_cpu(task));
	if (task->nr_cpus_allowed == 1)
		return -1;
	if (!cpupri_find(&task_rq(task)->rd->cpupri, task, lowest_mask))
		return -1;
	// Its own processor is cache-hot.
	if (cpumask_test_cpu(cpu, lowest_mask))
		return cpu;
	RcuReadGuard rcu;
	return lowest_cpu_by_domain(rcu_dereference_sched(cpu_rq(cpu)->sd), this_cpu, lowest_mask);
}

static int select_task_rq_rt(struct task_struct *p, int cpu, int sd_flag, int)
{
	if (p->nr_cpus_allowed == 1)
		return cpu;
	if (sd_flag != SD_BALANCE_WAKE && sd_flag != SD_BALANCE_FORK)
		return cpu;
	// The other processor's current task is read without its lock.
	RcuReadGuard rcu;
	struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
	if (curr && unlikely(rt_task(curr) || dl_task(curr)) &&
	    (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
		const int target = find_lowest_rq(p);
		if (target != -1 && p->prio < cpu_rq(target)->rt.highest_prio.curr)
			cpu = target;
	}
	return cpu;
}

static struct task_struct *pick_next_pushable_task(struct rq *rq)
{
	if (plist_head_empty(&rq->rt.pushable_tasks))
		return nullptr;
	struct task_struct *p = plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks);
	BUG_ON(rq->cpu != static_cast<int>(task_cpu(p)));
	BUG_ON(task_current(rq, p));
	BUG_ON(p->nr_cpus_allowed <= 1);
	BUG_ON(!task_on_rq_queued(p));
	BUG_ON(!rt_task(p));
	return p;
}

static struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq)
{
	for (int tries = 0; tries < 3; tries++) {
		const int cpu = find_lowest_rq(task);
		if (cpu == -1 || cpu == rq->cpu)
			return nullptr;
		struct rq *lowest_rq = cpu_rq(cpu);
		// Not lower than the task: no point trying again.
		if (lowest_rq->rt.highest_prio.curr <= task->prio)
			return nullptr;
		if (double_lock_balance(rq, lowest_rq)) {
			// The world may have changed while this queue was let go.
			if (unlikely(task_rq(task) != rq ||
				     !cpumask_test_cpu(lowest_rq->cpu, &task->cpus_allowed) ||
				     task_running(rq, task) || !task_on_rq_queued(task))) {
				double_unlock_balance(rq, lowest_rq);
				return nullptr;
			}
		}
		if (lowest_rq->rt.highest_prio.curr > task->prio)
			return lowest_rq;
		double_unlock_balance(rq, lowest_rq);
	}
	return nullptr;
}

static bool push_rt_task(struct rq *rq)
{
	if (!rq->rt.overloaded)
		return false;
	struct task_struct *next_task = pick_next_pushable_task(rq);
	if (!next_task)
		return false;
	for (;;) {
		if (WARN_ON(next_task == rq->curr))
			return false;
		// Better than what runs: it runs here next.
		if (unlikely(next_task->prio < rq->curr->prio)) {
			resched_task(rq->curr);
			return false;
		}
		get_task_struct(next_task);
		struct rq *lowest_rq = find_lock_lowest_rq(next_task, rq);
		if (lowest_rq) {
			move_queued_task_locked(rq, next_task, lowest_rq);
			resched_task(lowest_rq->curr);
			double_unlock_balance(rq, lowest_rq);
			put_task_struct(next_task);
			return true;
		}
		struct task_struct *task = pick_next_pushable_task(rq);
		if (task_cpu(next_task) == static_cast<unsigned>(rq->cpu) && task == next_task) {
			// Nowhere better now: other processors will pull it.
			put_task_struct(next_task);
			return false;
		}
		put_task_struct(next_task);
		if (!task)
			return false;
		next_task = task;
	}
}

static void push_rt_tasks(struct rq *rq)
{
	while (push_rt_task(rq))
		;
}

// The best waiting task of src that may run on cpu.
static struct task_struct *pick_highest_pushable_task(struct rq *src, int cpu)
{
	struct task_struct *p;
	plist_for_each_entry(p, &src->rt.pushable_tasks, pushable_tasks) {
		if (!task_running(src, p) && cpumask_test_cpu(cpu, &p->cpus_allowed))
			return p;
	}
	return nullptr;
}

static bool pull_rt_task(struct rq *this_rq)
{
	const int this_cpu = this_rq->cpu;
	bool ret = false;
	if (likely(!rt_overloaded(this_rq)))
		return false;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	unsigned cpu;
	for_each_cpu(cpu, &this_rq->rd->rto_mask) {
		if (static_cast<int>(cpu) == this_cpu)
			continue;
		struct rq *src_rq = cpu_rq(cpu);
		if (src_rq->rt.highest_prio.next >= this_rq->rt.highest_prio.curr)
			continue;
		double_lock_balance(this_rq, src_rq);
		struct task_struct *p = pick_highest_pushable_task(src_rq, this_cpu);
		if (p && p->prio < this_rq->rt.highest_prio.curr) {
			WARN_ON(p == src_rq->curr);
			WARN_ON(!task_on_rq_queued(p));
			// Better than what runs there: it is about to run there.
			if (p->prio >= src_rq->curr->prio) {
				move_queued_task_locked(src_rq, p, this_rq);
				ret = true;
			}
		}
		double_unlock_balance(this_rq, src_rq);
	}
	return ret;
}

static void check_preempt_equal_prio(struct rq *rq, struct task_struct *p)
{
	if (rq->curr->nr_cpus_allowed == 1 || !cpupri_find(&rq->rd->cpupri, rq->curr, nullptr))
		return;
	if (p->nr_cpus_allowed != 1 && cpupri_find(&rq->rd->cpupri, p, nullptr))
		return;
	// Only the current task can go elsewhere: p goes first here, so that
	// the current task is pushed.
	requeue_task_rt(rq, p, 1);
	resched_task(rq->curr);
}

static void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int)
{
	if (p->prio < rq->curr->prio) {
		resched_task(rq->curr);
		return;
	}
	if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr))
		check_preempt_equal_prio(rq, p);
}

static struct task_struct *pick_next_task_rt(struct rq *rq, struct task_struct *prev)
{
	struct rt_rq *rt_rq = &rq->rt;

	// This processor's priority drops: maybe others hold better work.
	if (rt_rq->highest_prio.curr > prev->prio) {
		pull_rt_task(rq);
		// Pulling may have let go of the lock.
		if (unlikely((rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running))
			return RETRY_TASK;
	}
	if (prev->sched_class == &rt_sched_class)
		update_curr_rt(rq);
	if (!rt_rq->rt_queued)
		return nullptr;

	prev->sched_class->put_prev_task(rq, prev);
	int idx = sched_find_first_bit(rt_rq->active.bitmap);
	BUG_ON(idx >= MAX_RT_PRIO);
	struct sched_rt_entity *rt_se =
		list_first_entry(rt_rq->active.queue + idx, struct sched_rt_entity, run_list);
	struct task_struct *p = rt_task_of(rt_se);
	p->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_task(rq, p);
	rq->post_schedule = !plist_head_empty(&rt_rq->pushable_tasks);
	return p;
}

static void put_prev_task_rt(struct rq *rq, struct task_struct *p)
{
	update_curr_rt(rq);
	if (on_rt_rq(&p->rt) && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

static void post_schedule_rt(struct rq *rq)
{
	push_rt_tasks(rq);
}

static void task_woken_rt(struct rq *rq, struct task_struct *p)
{
	if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) &&
	    !plist_head_empty(&rq->rt.pushable_tasks) && p->nr_cpus_allowed > 1 &&
	    (dl_task(rq->curr) || rt_task(rq->curr)) &&
	    (rq->curr->nr_cpus_allowed < 2 || rq->curr->prio <= p->prio))
		push_rt_tasks(rq);
}

static void set_cpus_allowed_rt(struct task_struct *p, const struct cpumask *new_mask)
{
	BUG_ON(!rt_task(p));
	if (!task_on_rq_queued(p))
		return;
	int weight = static_cast<int>(cpumask_weight(new_mask));
	if ((p->nr_cpus_allowed > 1) == (weight > 1))
		return;
	struct rq *rq = task_rq(p);
	if (weight <= 1) {
		if (!task_current(rq, p))
			dequeue_pushable_task(rq, p);
		BUG_ON(!rq->rt.rt_nr_migratory);
		rq->rt.rt_nr_migratory--;
	} else {
		if (!task_current(rq, p))
			enqueue_pushable_task(rq, p);
		rq->rt.rt_nr_migratory++;
	}
	update_rt_migration(&rq->rt);
}

// The budget calls below end a throttle outside the period timer, which
// alone would count the queue again (and only on an online processor):
// without this a queue throttled when its processor goes down keeps its
// tasks out of the run queue's count, and they are left behind on the
// dead processor; after a domain rebuild they wait a whole period.
static void count_unthrottled_queue(struct rq *rq)
{
	if (rq->rt.rt_queued || rq->rt.rt_throttled || !rq->rt.rt_nr_running)
		return;
	enqueue_top_rt_rq(&rq->rt);
	resched_task(rq->curr);
}

// set_rq_online has marked the queue online: the overload mark goes into
// the (new) domain.
static void rq_online_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_set_overload(rq);
	__enable_runtime(rq);
	count_unthrottled_queue(rq);
	cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio.curr);
}

// Called while the queue is still marked online.
static void rq_offline_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_clear_overload(rq);
	__disable_runtime(rq);
	count_unthrottled_queue(rq);
	cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

static void set_curr_task_rt(struct rq *rq)
{
	struct task_struct *p = rq->curr;
	p->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_task(rq, p);
}

// The real-time CPU-time limit: counts the ticks the task runs without
// sleeping and, past the limit, makes the tick's CPU-timer check look at
// it, which enforces the limit.
static void watchdog(struct task_struct *p)
{
	unsigned long soft = __atomic_load_n(&p->signal->rlim[RLIMIT_RTTIME].rlim_cur, __ATOMIC_RELAXED);
	unsigned long hard = __atomic_load_n(&p->signal->rlim[RLIMIT_RTTIME].rlim_max, __ATOMIC_RELAXED);
	if (soft == RLIM_INFINITY)
		return;
	if (p->rt.watchdog_stamp != jiffies) {
		p->rt.timeout++;
		p->rt.watchdog_stamp = jiffies;
	}
	// Past the lower limit, the tick's check sends the signal; before it
	// the expiry cache is left alone, so the tick stays on its fast path.
	if (p->rt.timeout > rttime_limit_ticks(soft < hard ? soft : hard))
		p->cputime_expires.sum_exec_runtime = p->se.sum_exec_runtime;
}

static void task_tick_rt(struct rq *rq, struct task_struct *p, int)
{
	update_curr_rt(rq);
	watchdog(p);
	if (p->policy != SCHED_RR)
		return;
	if (--p->rt.time_slice)
		return;
	p->rt.time_slice = static_cast<unsigned int>(sched_rr_timeslice);
	// Alone on its level, it keeps running.
	if (p->rt.run_list.prev != p->rt.run_list.next) {
		requeue_task_rt(rq, p, 0);
		set_tsk_need_resched(p);
	}
}

static void switched_from_rt(struct rq *rq, struct task_struct *p)
{
	if (!task_on_rq_queued(p) || rq->rt.rt_nr_running)
		return;
	if (pull_rt_task(rq))
		resched_task(rq->curr);
}

static void switched_to_rt(struct rq *rq, struct task_struct *p)
{
	if (!task_on_rq_queued(p) || rq->curr == p)
		return;
	if (p->nr_cpus_allowed > 1 && rq->rt.overloaded && push_rt_task(rq) && rq != task_rq(p))
		return;
	if (p->prio < rq->curr->prio)
		resched_task(rq->curr);
}

static void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p) {
		if (oldprio < p->prio)
			pull_rt_task(rq);
		if (rq->rt.highest_prio.curr < p->prio && rq->curr == p)
			resched_task(p);
	} else if (p->prio < rq->curr->prio) {
		resched_task(rq->curr);
	}
}

static unsigned int get_rr_interval_rt(struct rq *, struct task_struct *task)
{
	return task->policy == SCHED_RR ? static_cast<unsigned int>(sched_rr_timeslice) : 0;
}

extern "C" const struct sched_class rt_sched_class = {
	.next = &fair_sched_class,
	.enqueue_task = enqueue_task_rt,
	.dequeue_task = dequeue_task_rt,
	.yield_task = yield_task_rt,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_rt,
	.pick_next_task = pick_next_task_rt,
	.put_prev_task = put_prev_task_rt,
	.select_task_rq = select_task_rq_rt,
	.migrate_task_rq = nullptr,
	.post_schedule = post_schedule_rt,
	.task_waking = nullptr,
	.task_woken = task_woken_rt,
	.set_cpus_allowed = set_cpus_allowed_rt,
	.rq_online = rq_online_rt,
	.rq_offline = rq_offline_rt,
	.set_curr_task = set_curr_task_rt,
	.task_tick = task_tick_rt,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = switched_from_rt,
	.switched_to = switched_to_rt,
	.prio_changed = prio_changed_rt,
	.get_rr_interval = get_rr_interval_rt,
	.task_move_group = nullptr,
};

// A group has no real-time queue of its own: its tasks' budget is their
// processor's.
int alloc_rt_sched_group(struct task_group *, struct task_group *)
{
	return 1;
}

void free_rt_sched_group(struct task_group *) {}

// The real-time block of /proc/sched_debug.
void print_rt_stats(struct seq_file *m, int cpu)
{
	struct rt_rq *rt_rq = &cpu_rq(cpu)->rt;
	auto split = [](s64 ns, long *frac) {
		long long rem = ns % 1000000;
		*frac = static_cast<long>(rem < 0 ? -rem : rem);
		return static_cast<long long>(ns / 1000000);
	};
	long frac;
	seq_printf(m, "\nrt_rq[%d]:\n", cpu);
	seq_printf(m, "  .%-30s: %Ld\n", "rt_nr_running", static_cast<long long>(rt_rq->rt_nr_running));
	seq_printf(m, "  .%-30s: %Ld\n", "rt_throttled", static_cast<long long>(rt_rq->rt_throttled));
	long long ms = split(static_cast<s64>(rt_rq->rt_time), &frac);
	seq_printf(m, "  .%-30s: %Ld.%06ld\n", "rt_time", ms, frac);
	ms = split(static_cast<s64>(rt_rq->rt_runtime), &frac);
	seq_printf(m, "  .%-30s: %Ld.%06ld\n", "rt_runtime", ms, frac);
}

// /proc/sys/kernel/sched_rt_period_us and sched_rt_runtime_us: a new pair
// is checked, and refused when the deadline bandwidth already admitted in
// some root domain would no longer fit, before any budget changes.
// Serialises writers of the pair.
static DEFINE_MUTEX(rt_handler_mutex);

static int sched_rt_global_validate(void)
{
	if (sysctl_sched_rt_period == 0)
		return -EINVAL;
	if (sysctl_sched_rt_runtime != -1 &&
	    static_cast<unsigned int>(sysctl_sched_rt_runtime) > sysctl_sched_rt_period)
		return -EINVAL;
	return 0;
}

static int sched_dl_global_validate(void)
{
	const u64 new_bw = sysctl_sched_rt_runtime < 0 ? BW_UNIT : to_ratio(global_rt_period(), global_rt_runtime());
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		// A domain replaced meanwhile is freed after a grace period.
		RcuReadGuard rcu;
		struct dl_bw *dl_b = dl_bw_of(static_cast<int>(cpu));
		RawSpinLockIrqSaveGuard guard(dl_b->lock);
		if (new_bw < dl_b->total_bw)
			return -EBUSY;
	}
	return 0;
}

static void sched_rt_global_apply(void)
{
	const u64 runtime = global_rt_runtime();
	const u64 period = global_rt_period();
	{
		RawSpinLockIrqSaveGuard global(def_rt_bandwidth.rt_runtime_lock);
		unsigned cpu;
		for_each_possible_cpu(cpu) {
			struct rt_rq *rt_rq = &cpu_rq(cpu)->rt;
			RawSpinLockGuard guard(rt_rq->rt_runtime_lock);
			rt_rq->rt_runtime = runtime;
		}
		def_rt_bandwidth.rt_runtime = runtime;
		def_rt_bandwidth.rt_period = static_cast<ktime_t>(period);
	}
	{
		RawSpinLockIrqSaveGuard guard(def_dl_bandwidth.dl_runtime_lock);
		def_dl_bandwidth.dl_runtime = runtime;
		def_dl_bandwidth.dl_period = period;
	}
	const u64 bw = sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : to_ratio(period, runtime);
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		RcuReadGuard rcu;
		struct dl_bw *dl_b = dl_bw_of(static_cast<int>(cpu));
		RawSpinLockIrqSaveGuard guard(dl_b->lock);
		dl_b->bw = bw;
	}
}

// Checks and applies the pair now in the two sysctl variables, or puts the
// old pair back. rt_handler_mutex held.
static int sched_rt_global_update(unsigned int old_period, int old_runtime)
{
	int ret = sched_rt_global_validate();
	if (!ret)
		ret = sched_dl_global_validate();
	if (ret) {
		sysctl_sched_rt_period = old_period;
		sysctl_sched_rt_runtime = old_runtime;
		return ret;
	}
	sched_rt_global_apply();
	return 0;
}

extern "C" int sched_rt_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				loff_t *ppos)
{
	MutexGuard guard(rt_handler_mutex);
	const unsigned int old_period = sysctl_sched_rt_period;
	const int old_runtime = sysctl_sched_rt_runtime;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	return sched_rt_global_update(old_period, old_runtime);
}

// /proc/sys/kernel/sched_rr_timeslice_ms: written in milliseconds, kept
// and shown in ticks; 0 or less restores the default. Serialises writers.
static DEFINE_MUTEX(rr_handler_mutex);

extern "C" int sched_rr_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				loff_t *ppos)
{
	MutexGuard guard(rr_handler_mutex);
	// Parsed into a copy: new round-robin tasks never see the
	// milliseconds before they become ticks.
	int value = sched_rr_timeslice;
	struct ctl_table copy = *table;
	copy.data = &value;
	int ret = proc_dointvec(&copy, write, buffer, lenp, ppos);
	if (!ret && write) {
		WRITE_ONCE(sched_rr_timeslice,
			   value <= 0 ? RR_TIMESLICE
				      : static_cast<int>(msecs_to_jiffies(static_cast<unsigned int>(value))));
	}
	return ret;
}

int sched_rt_set_runtime(int runtime_us)
{
	MutexGuard guard(rt_handler_mutex);
	const int old_runtime = sysctl_sched_rt_runtime;
	sysctl_sched_rt_runtime = runtime_us;
	return sched_rt_global_update(sysctl_sched_rt_period, old_runtime);
}
