// Root domains: what the processors of one balancing partition share.
// Until partitions are built every processor belongs to the default one,
// whose span is every possible processor.
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/spinlock.h>

#include "sched.h"

struct root_domain def_root_domain;

static int init_rootdomain(struct root_domain *rd)
{
	cpumask_clear(&rd->span);
	cpumask_clear(&rd->online);
	cpumask_clear(&rd->dlo_mask);
	cpumask_clear(&rd->rto_mask);
	atomic_set(&rd->dlo_count, 0);
	atomic_set(&rd->rto_count, 0);
	init_dl_bw(&rd->dl_bw);
	if (cpudl_init(&rd->cpudl))
		return -ENOMEM;
	if (cpupri_init(&rd->cpupri)) {
		cpudl_cleanup(&rd->cpudl);
		return -ENOMEM;
	}
	return 0;
}

void init_defrootdomain(void)
{
	// At start-up there is no way on without it.
	BUG_ON(init_rootdomain(&def_root_domain));
	atomic_set(&def_root_domain.refcount, 1);
}

// A run queue enters the domain's span; it joins the online set through
// set_rq_online once the classes may be told.
void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
	RawSpinLockIrqSaveGuard guard(rq->lock);
	rq->rd = rd;
	cpumask_set_cpu(static_cast<unsigned>(rq->cpu), &rd->span);
}

// The classes learn that a run queue joins or leaves its domain's online
// set; run-queue lock held.
void set_rq_online(struct rq *rq)
{
	if (rq->online)
		return;
	cpumask_set_cpu(static_cast<unsigned>(rq->cpu), &rq->rd->online);
	rq->online = 1;
	const struct sched_class *sc;
	for_each_class(sc)
		if (sc->rq_online)
			sc->rq_online(rq);
}

void set_rq_offline(struct rq *rq)
{
	if (!rq->online)
		return;
	const struct sched_class *sc;
	for_each_class(sc)
		if (sc->rq_offline)
			sc->rq_offline(rq);
	cpumask_clear_cpu(rq->cpu, &rq->rd->online);
	rq->online = 0;
}
