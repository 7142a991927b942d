// Each processor's idle and stopper tasks as start-up and the hot-plug
// code leave them, and the run queues start-up set up.
#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "sched.h"

KTEST(sched_idle, every_online_processor_has_its_own_bound_idle_and_stopper_tasks)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct rq *rq = cpu_rq(cpu);
		struct task_struct *idle = rq->idle;
		KT_ASSERT(idle);
		char name[sizeof(idle->comm)];
		snprintf(name, sizeof(name), "%s/%d", "swapper", static_cast<int>(cpu));
		KT_EXPECT_EQ(strcmp(idle->comm, name), 0);
		KT_EXPECT(idle->sched_class == &idle_sched_class);
		KT_EXPECT_EQ(idle->on_rq, 1);
		KT_EXPECT_EQ(task_cpu(idle), cpu);
		KT_EXPECT(cpumask_equal(&idle->cpus_allowed, cpumask_of(cpu)));

		// A stopper shows user space a real-time policy at the top
		// priority, but runs in the class above every other.
		struct task_struct *stop = rq->stop;
		KT_ASSERT(stop);
		snprintf(name, sizeof(name), "migration/%u", cpu);
		KT_EXPECT_EQ(strcmp(stop->comm, name), 0);
		KT_EXPECT(stop->sched_class == &stop_sched_class);
		KT_EXPECT_EQ(stop->policy, static_cast<unsigned>(SCHED_FIFO));
		KT_EXPECT_EQ(stop->rt_priority, static_cast<unsigned>(MAX_RT_PRIO - 1));
	}
}

KTEST(sched_idle, every_possible_run_queue_knows_its_processor_and_the_root_group)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct rq *rq = cpu_rq(cpu);
		KT_EXPECT_EQ(rq->cpu, static_cast<int>(cpu));
		KT_EXPECT(rq->rd != nullptr);
		KT_EXPECT(root_task_group.cfs_rq[cpu] == &rq->cfs);
		KT_EXPECT(rq->cfs.rq == rq);
		KT_EXPECT(rq->hrtick_timer.function != nullptr);
		KT_EXPECT(rq->hrtick_csd.info == rq);
	}
	KT_EXPECT_EQ(root_task_group.shares, static_cast<unsigned long>(NICE_0_LOAD));
}
