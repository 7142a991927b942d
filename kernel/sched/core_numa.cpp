// The core's part of NUMA balancing: setting a task's preferred node, and
// moving a task, alone or in exchange for another, to a processor of the
// node it should run on.
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/lockdep.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/spinlock.h>
#include <varno/stop_machine.h>
#include <asm/numa.h>
#include <trace/events/sched.h>

#include "sched.h"

void sched_setnuma(struct task_struct *p, int nid)
{
	TaskRqGuard guard(p);
	struct rq *rq = guard.rq();
	change_task_dequeued_locked(rq, p, [p, nid](bool) {
		p->numa_preferred_nid = nid;
		return 0;
	});
}

int migrate_task_to(struct task_struct *p, int target_cpu)
{
	const int curr_cpu = static_cast<int>(task_cpu(p));
	if (curr_cpu == target_cpu)
		return 0;
	if (!cpumask_test_cpu(static_cast<unsigned int>(target_cpu), &p->cpus_allowed))
		return -EINVAL;
	struct migration_arg arg = {p, target_cpu};
	trace_sched_move_numa(p, curr_cpu, target_cpu);
	return stop_one_cpu(static_cast<unsigned int>(curr_cpu), migration_cpu_stop, &arg);
}

namespace {

struct migration_swap_arg {
	struct task_struct *src_task, *dst_task;
	int src_cpu, dst_cpu;
};

// Both run-queue locks held; p is not running (its processor runs the
// stopper).
void migrate_swap_task_locked(struct task_struct *p, int cpu)
{
	if (task_on_rq_queued(p)) {
		struct rq *dst_rq = cpu_rq(cpu);
		move_queued_task_locked(task_rq(p), p, dst_rq);
		check_preempt_curr(dst_rq, p, 0);
	} else {
		// A sleeping task is placed by its wake-up.
		p->wake_cpu = cpu;
	}
}

// Runs in the stoppers of both processors, so neither task runs.
int migrate_swap_stop(void *data)
{
	auto *arg = static_cast<struct migration_swap_arg *>(data);
	if (!cpu_active(arg->src_cpu) || !cpu_active(arg->dst_cpu))
		return -EAGAIN;
	IrqSaveGuard irqs_off;
	struct task_struct *first = arg->src_task < arg->dst_task ? arg->src_task : arg->dst_task;
	struct task_struct *second = arg->src_task < arg->dst_task ? arg->dst_task : arg->src_task;
	RawSpinLockGuard pi_first(first->pi_lock);
	RawSpinLockGuard pi_second(second->pi_lock);
	DoubleRqLockGuard rqs(cpu_rq(arg->src_cpu), cpu_rq(arg->dst_cpu));
	if (static_cast<int>(task_cpu(arg->dst_task)) != arg->dst_cpu ||
	    static_cast<int>(task_cpu(arg->src_task)) != arg->src_cpu)
		return -EAGAIN;
	if (!cpumask_test_cpu(static_cast<unsigned int>(arg->dst_cpu), &arg->src_task->cpus_allowed) ||
	    !cpumask_test_cpu(static_cast<unsigned int>(arg->src_cpu), &arg->dst_task->cpus_allowed))
		return -EAGAIN;
	migrate_swap_task_locked(arg->src_task, arg->dst_cpu);
	migrate_swap_task_locked(arg->dst_task, arg->src_cpu);
	return 0;
}

} // namespace

int migrate_swap(struct task_struct *cur, struct task_struct *p)
{
	struct migration_swap_arg arg = {cur, p, static_cast<int>(task_cpu(cur)), static_cast<int>(task_cpu(p))};
	if (arg.src_cpu == arg.dst_cpu)
		return -EINVAL;
	if (!cpu_active(arg.src_cpu) || !cpu_active(arg.dst_cpu))
		return -EINVAL;
	if (!cpumask_test_cpu(static_cast<unsigned int>(arg.dst_cpu), &arg.src_task->cpus_allowed) ||
	    !cpumask_test_cpu(static_cast<unsigned int>(arg.src_cpu), &arg.dst_task->cpus_allowed))
		return -EINVAL;
	trace_sched_swap_numa(cur, arg.src_cpu, p, arg.dst_cpu);
	return stop_two_cpus(static_cast<unsigned int>(arg.dst_cpu), static_cast<unsigned int>(arg.src_cpu),
			     migrate_swap_stop, &arg);
}
