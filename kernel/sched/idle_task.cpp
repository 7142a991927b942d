// The idle class: each processor's idle task, run when no other class has
// work. The idle task is queued once by init_idle and never passes through
// the queue operations.
#include <varno/bug.h>
#include <varno/dump_stack.h>
#include <varno/printk.h>

#include "sched.h"

static int select_task_rq_idle(struct task_struct *p, int, int, int)
{
	return static_cast<int>(task_cpu(p));
}

// Any task is better than the idle task.
static void check_preempt_curr_idle(struct rq *rq, struct task_struct *, int)
{
	resched_task(rq->idle);
}

static struct task_struct *pick_next_task_idle(struct rq *rq, struct task_struct *prev)
{
	prev->sched_class->put_prev_task(rq, prev);
	return rq->idle;
}

// The idle task never sleeps: report the attempt and carry on.
static void dequeue_task_idle(struct rq *rq, struct task_struct *, int)
{
	raw_spin_unlock_irq(&rq->lock);
	printk(KERN_ERR "bad: scheduling from the idle thread!\n");
	dump_stack();
	raw_spin_lock_irq(&rq->lock);
}

static void put_prev_task_idle(struct rq *rq, struct task_struct *)
{
	idle_exit_fair(rq);
}

static void set_curr_task_idle(struct rq *)
{
}

extern "C" const struct sched_class idle_sched_class = {
	.next = nullptr,
	.enqueue_task = nullptr,
	.dequeue_task = dequeue_task_idle,
	.yield_task = nullptr,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_idle,
	.pick_next_task = pick_next_task_idle,
	.put_prev_task = put_prev_task_idle,
	.select_task_rq = select_task_rq_idle,
	.migrate_task_rq = nullptr,
	.post_schedule = nullptr,
	.task_waking = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = nullptr,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.set_curr_task = set_curr_task_idle,
	.task_tick = task_tick_none,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_never,
	.prio_changed = prio_changed_never,
	.get_rr_interval = get_rr_interval_none,
	.task_move_group = nullptr,
};
