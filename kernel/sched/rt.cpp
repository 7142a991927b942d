// The real-time class: FIFO and round-robin tasks run by priority, one
// list per level, the first task of the best non-empty level first.
//
// One real-time queue per processor. The bandwidth limit (runtime out of
// each period) is not built, so a queue is never throttled; pushing and
// pulling between processors come with more than one processor running.
#include <varno/bug.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/plist.h>
#include <varno/printk.h>
#include <varno/sched/signal.h>

#include "sched.h"

// The round-robin slice in ticks: 100 ms.
int sched_rr_timeslice = 100 * HZ / 1000;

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
	struct rt_rq *rt_rq = &rq->rt;
	if (rt_rq->rt_runtime != ~0ULL) {
		RawSpinLockGuard guard(rt_rq->rt_runtime_lock);
		rt_rq->rt_time += delta_exec;
	}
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

static void update_rt_migration(struct rt_rq *rt_rq)
{
	if (rt_rq->rt_nr_migratory && rt_rq->rt_nr_total > 1)
		rt_rq->overloaded = 1;
	else
		rt_rq->overloaded = 0;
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
	if (p->prio < rt_rq->highest_prio.curr)
		rt_rq->highest_prio.curr = p->prio;
	rt_rq->rt_nr_total++;
	if (p->nr_cpus_allowed > 1)
		rt_rq->rt_nr_migratory++;
	update_rt_migration(rt_rq);
}

static void dec_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	struct task_struct *p = rt_task_of(rt_se);
	WARN_ON(!rt_prio(p->prio));
	WARN_ON(!rt_rq->rt_nr_running);
	rt_rq->rt_nr_running--;
	if (!rt_rq->rt_nr_running) {
		rt_rq->highest_prio.curr = MAX_RT_PRIO;
	} else {
		WARN_ON(p->prio < rt_rq->highest_prio.curr);
		if (p->prio == rt_rq->highest_prio.curr)
			rt_rq->highest_prio.curr = sched_find_first_bit(rt_rq->active.bitmap);
	}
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

// Until more than one processor runs, a task stays where it is.
static int select_task_rq_rt(struct task_struct *, int cpu, int, int)
{
	return cpu;
}

static void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int)
{
	// A task of the same priority waits its turn: with no other processor
	// to take either of them, there is no push that a reschedule would
	// make possible.
	if (p->prio < rq->curr->prio)
		resched_task(rq->curr);
}

static struct task_struct *pick_next_task_rt(struct rq *rq, struct task_struct *prev)
{
	struct rt_rq *rt_rq = &rq->rt;

	// Pulling from other processors, when this one's priority drops, needs
	// more than one.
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

// The pushing that would use the pushable list needs another processor.
static void post_schedule_rt(struct rq *)
{
}

static void task_woken_rt(struct rq *, struct task_struct *)
{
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

static void rq_online_rt(struct rq *)
{
}

static void rq_offline_rt(struct rq *)
{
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
	constexpr unsigned long usec_per_tick = USEC_PER_SEC / HZ;
	unsigned long next = DIV_ROUND_UP(soft < hard ? soft : hard, usec_per_tick);
	if (p->rt.timeout > next)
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

static void switched_from_rt(struct rq *, struct task_struct *)
{
}

static void switched_to_rt(struct rq *rq, struct task_struct *p)
{
	if (task_on_rq_queued(p) && rq->curr != p && p->prio < rq->curr->prio)
		resched_task(rq->curr);
}

static void prio_changed_rt(struct rq *rq, struct task_struct *p, int)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p) {
		if (rq->rt.highest_prio.curr < p->prio)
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
