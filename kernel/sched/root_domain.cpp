// Root domains: what the processors of one balancing partition share.
// At start every run queue belongs to the default one; each partition the
// domain builder makes gets a new one, and processors in none (inactive,
// or outside every partition) go back to the default one, which is never
// freed.
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/lockdep.h>
#include <varno/rcupdate.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

#include "sched.h"

struct root_domain def_root_domain;

static int init_rootdomain(struct root_domain *rd)
{
	atomic_set(&rd->refcount, 0);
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
	// Its own reference: the count never falls to zero.
	atomic_set(&def_root_domain.refcount, 1);
}

struct root_domain *alloc_rootdomain(void)
{
	auto *rd = static_cast<struct root_domain *>(kzalloc(sizeof(struct root_domain), GFP_KERNEL));
	if (!rd)
		return nullptr;
	if (init_rootdomain(rd)) {
		kfree(rd);
		return nullptr;
	}
	return rd;
}

void free_rootdomain(struct root_domain *rd)
{
	BUG_ON(rd == &def_root_domain);
	cpupri_cleanup(&rd->cpupri);
	cpudl_cleanup(&rd->cpudl);
	kfree(rd);
}

static void free_rootdomain_rcu(struct callback_head *head)
{
	free_rootdomain(container_of(head, struct root_domain, rcu));
}

void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
	struct root_domain *old_rd = nullptr;
	{
		RawSpinLockIrqSaveGuard guard(rq->lock);
		if (rq->rd) {
			old_rd = rq->rd;
			// The classes settle with the old domain (lent real-time
			// budget comes back) while the run queue is still in it.
			if (cpumask_test_cpu(static_cast<unsigned>(rq->cpu), &old_rd->online))
				set_rq_offline(rq);
			cpumask_clear_cpu(rq->cpu, &old_rd->span);
			// The last run queue out frees it; readers without the
			// run-queue lock may still look at it until a grace
			// period has passed.
			if (!atomic_dec_and_test(&old_rd->refcount))
				old_rd = nullptr;
		}
		atomic_inc(&rd->refcount);
		rq->rd = rd;
		cpumask_set_cpu(static_cast<unsigned>(rq->cpu), &rd->span);
		if (cpumask_test_cpu(static_cast<unsigned>(rq->cpu), cpu_active_mask))
			set_rq_online(rq);
	}
	if (old_rd)
		call_rcu_sched(&old_rd->rcu, free_rootdomain_rcu);
}

// The classes learn that a run queue joins or leaves its domain's online
// set; run-queue lock held.
void set_rq_online(struct rq *rq)
{
	lockdep_assert_held(&rq->lock);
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
	lockdep_assert_held(&rq->lock);
	if (!rq->online)
		return;
	const struct sched_class *sc;
	for_each_class(sc)
		if (sc->rq_offline)
			sc->rq_offline(rq);
	cpumask_clear_cpu(rq->cpu, &rq->rd->online);
	rq->online = 0;
}

// A new domain starts with nothing admitted, yet the deadline tasks of its
// processors were admitted in the domains it replaces: without a recount
// the first of them to leave would take its bandwidth from a total that
// never held it. Each task is counted under its run-queue lock, in the
// domain its run queue belongs to at that moment. A policy change racing
// with the recount can be counted twice (admission is then stricter
// until the next rebuild), never lost; leaving never takes a total below
// zero.
void dl_recount_root_domain_bandwidth(void)
{
	// Domains in use are reached through the run queues; each is cleared
	// once (the first processor of its span clears it).
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		struct rq *rq = cpu_rq(cpu);
		RawSpinLockIrqSaveGuard guard(rq->lock);
		struct root_domain *rd = rq->rd;
		if (cpumask_first(&rd->span) != cpu)
			continue;
		RawSpinLockGuard bw_guard(rd->dl_bw.lock);
		rd->dl_bw.total_bw = 0;
	}
	ReadLockIrqSaveGuard tasklist(tasklist_lock);
	struct task_struct *g, *p;
	for_each_process(g) {
		p = g;
		do {
			TaskRqGuard guard(p);
			if (!task_has_dl_policy(p))
				continue;
			struct dl_bw *dl_b = &guard.rq()->rd->dl_bw;
			RawSpinLockGuard bw_guard(dl_b->lock);
			dl_b->total_bw += p->dl.dl_bw;
		} while_each_thread(g, p);
	}
}
