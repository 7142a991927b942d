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

// Refreshes every listed queue of cpu and drops the group queues whose
// load has decayed away from the list (fair.cpp).
void update_blocked_averages(int cpu);

// Looks for a processor on p's preferred node (else on another node its
// faults favour) through the lowest NUMA domain of p's processor, and
// moves p there or swaps it with a task of that processor: 0, or -EINVAL
// without a NUMA domain (p's preferred node becomes its own), -EAGAIN
// when no processor fits. p is current.
int task_numa_migrate(struct task_struct *p);
