// What the fair class's files share (fair.cpp, the class; fair_balance.cpp,
// its load balancing): the walks between entities, queues and tasks.
#pragma once

#include "sched.h"

#define for_each_sched_entity(se) for (; se; se = se->parent)

static inline struct task_struct *task_of(struct sched_entity *se)
{
	return container_of(se, struct task_struct, se);
}

static inline bool entity_is_task(const struct sched_entity *se)
{
	return !se->my_q;
}

static inline struct rq *rq_of(struct cfs_rq *cfs_rq)
{
	return cfs_rq->rq;
}

static inline int cpu_of_cfs_rq(struct cfs_rq *cfs_rq)
{
	return cfs_rq->rq->cpu;
}

static inline struct cfs_rq *cfs_rq_of(struct sched_entity *se)
{
	return se->cfs_rq;
}

static inline struct cfs_rq *task_cfs_rq(struct task_struct *p)
{
	return p->se.cfs_rq;
}

static inline struct cfs_rq *group_cfs_rq(struct sched_entity *grp)
{
	return grp->my_q;
}

static inline struct sched_entity *parent_entity(struct sched_entity *se)
{
	return se->parent;
}

// A processor's load as balancing sees it: its root queue's runnable load.
static inline unsigned long weighted_cpuload(int cpu)
{
	return cpu_rq(cpu)->cfs.runnable_load_avg;
}

// Load figures of a processor for balancing and wake-up placement. With a history index, a
// source is judged by the lower of its history and its current load and
// a target by the higher, which leans against moving.
static inline unsigned long source_load(int cpu, unsigned int type)
{
	const unsigned long total = weighted_cpuload(cpu);
	if (type == 0 || !sched_feat(SchedFeature::LB_BIAS))
		return total;
	return min(READ_ONCE(cpu_rq(cpu)->cpu_load[type - 1]), total);
}

static inline unsigned long target_load(int cpu, unsigned int type)
{
	const unsigned long total = weighted_cpuload(cpu);
	if (type == 0 || !sched_feat(SchedFeature::LB_BIAS))
		return total;
	return max(READ_ONCE(cpu_rq(cpu)->cpu_load[type - 1]), total);
}

static inline unsigned long cpu_avg_load_per_task(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	const unsigned long nr_running = READ_ONCE(rq->nr_running);
	return nr_running ? READ_ONCE(rq->cfs.runnable_load_avg) / nr_running : 0;
}

// Refreshes every listed queue of cpu and drops the group queues whose
// load has decayed away from the list (fair.cpp).
void update_blocked_averages(int cpu);

// Looks for a processor on p's preferred node (else on another node its
// faults favour) through the lowest NUMA domain of p's processor, and
// moves p there or swaps it with a task of that processor: 0, or -EINVAL
// without a NUMA domain (p's preferred node becomes its own), -EAGAIN
// when no processor fits. p is current.
int task_numa_migrate(struct task_struct *p);
