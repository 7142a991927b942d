// The stop class: at most one task per processor, its stopper, which runs
// before everything else and is never preempted.
#include <varno/bug.h>

#include "sched.h"
#include "cpuacct.h"

// A stopper never changes processor.
static int select_task_rq_stop(struct task_struct *p, int, int, int)
{
	return static_cast<int>(task_cpu(p));
}

static void check_preempt_curr_stop(struct rq *, struct task_struct *, int)
{
}

static struct task_struct *pick_next_task_stop(struct rq *rq, struct task_struct *prev)
{
	struct task_struct *stop = rq->stop;
	if (!stop || !task_on_rq_queued(stop))
		return nullptr;
	prev->sched_class->put_prev_task(rq, prev);
	stop->se.exec_start = rq_clock_task(rq);
	return stop;
}

static void enqueue_task_stop(struct rq *rq, struct task_struct *, int)
{
	add_nr_running(rq, 1);
}

static void dequeue_task_stop(struct rq *rq, struct task_struct *, int)
{
	sub_nr_running(rq, 1);
}

// A stopper neither yields nor changes class or priority.
static void yield_task_stop(struct rq *)
{
	BUG();
}

static void put_prev_task_stop(struct rq *rq, struct task_struct *)
{
	struct task_struct *curr = rq->curr;
	u64 delta_exec = rq_clock_task(rq) - curr->se.exec_start;
	if (unlikely(static_cast<s64>(delta_exec) < 0))
		delta_exec = 0;
	curr->se.sum_exec_runtime += delta_exec;
	account_group_exec_runtime(curr, delta_exec);
	curr->se.exec_start = rq_clock_task(rq);
	// A stopper's time counts in its accounting group like any task's.
	cpuacct_charge(curr, delta_exec);
}

static void set_curr_task_stop(struct rq *rq)
{
	rq->stop->se.exec_start = rq_clock_task(rq);
}

// The deadline class, when it comes, goes between this one and the
// real-time class.
extern "C" const struct sched_class stop_sched_class = {
	.next = &dl_sched_class,
	.enqueue_task = enqueue_task_stop,
	.dequeue_task = dequeue_task_stop,
	.yield_task = yield_task_stop,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_stop,
	.pick_next_task = pick_next_task_stop,
	.put_prev_task = put_prev_task_stop,
	.select_task_rq = select_task_rq_stop,
	.migrate_task_rq = nullptr,
	.post_schedule = nullptr,
	.task_waking = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = nullptr,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.set_curr_task = set_curr_task_stop,
	.task_tick = task_tick_none,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_never,
	.prio_changed = prio_changed_never,
	.get_rr_interval = get_rr_interval_none,
	.task_move_group = nullptr,
};
