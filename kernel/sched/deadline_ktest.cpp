// Where a deadline task goes among the processors whose deadlines are
// later than its own: the nearest by the scheduling domains of the
// processor it last ran on, where only the heap's pick stands for the
// candidates other than the deciding processor. The domains are stand-ins,
// so that the live ones are left alone: a pair under a group of three, and
// above them a level of four that does not take wake-ups. And what the
// class does with a task it cannot replenish.
#include <varno/ktest.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/smp.h>

#include "domain_ktest.h"
#include "sched.h"

using domain_ktest::mask_of;

KTEST(sched_smp, a_deadline_task_goes_to_the_nearest_later_processor_by_domain)
{
	if (nr_cpu_ids < 4)
		KT_SKIP("needs four processor numbers");
	domain_ktest::StandInDomains domains;
	KT_ASSERT(domains.lowest());
	struct row {
		const char *what;
		unsigned int later; // the candidates
		int best;           // the heap's pick among them
		int this_cpu;       // the processor deciding
		int expected;
	};
	const row rows[] = {
		{"the heap's pick in the pair", 0x0a, 1, 2, 1},
		{"the heap's pick in the group, not a nearer candidate", 0x06, 2, 3, 2},
		{"the deciding processor in the pair over the heap's pick", 0x0a, 3, 1, 1},
		{"the deciding processor in the group over the heap's pick outside", 0x0c, 3, 2, 2},
		{"no affine domain holds either: the deciding processor", 0x08, 3, 3, 3},
		{"no affine domain holds either, the decider no candidate: the first", 0x0a, 3, 2, 1},
		{"a heap's pick that is no processor is never chosen", 0x02, -1, 3, 1},
		{"no candidate at all", 0x00, -1, 1, -1},
	};
	for (const row &r : rows) {
		const struct cpumask later = mask_of(r.later);
		int got;
		{
			RcuReadGuard rcu;
			got = later_cpu_by_domain(domains.lowest(), r.this_cpu, r.best, &later);
		}
		domain_ktest::expect_placement(KT_CURRENT, r.what, got, r.expected);
	}
	// No domains at all (a processor alone): this one, else the first.
	const struct cpumask two_three = mask_of(0x0c);
	KT_EXPECT_EQ(later_cpu_by_domain(nullptr, 3, 2, &two_three), 3);
	KT_EXPECT_EQ(later_cpu_by_domain(nullptr, 1, 3, &two_three), 2);
}

// A task of another class still marked boosted, whose donor is gone, that
// is enqueued for replenishment (its budget ran out during the deboost):
// it has no deadline parameters to replenish from, so it is left out of
// the deadline tree instead of stopping the machine on a zero runtime.
KTEST(sched_deadline, an_overrun_during_the_deboost_is_not_replenished)
{
	struct task_struct *p = current;
	KT_ASSERT(!dl_prio(p->normal_prio));
	bool queued;
	{
		TaskRqGuard guard(p);
		const unsigned int boosted = p->dl.dl_boosted;
		struct task_struct *const top = p->pi_top_task;
		p->dl.dl_boosted = 1;
		p->pi_top_task = nullptr;
		dl_sched_class.enqueue_task(guard.rq(), p, ENQUEUE_REPLENISH);
		queued = !RB_EMPTY_NODE(&p->dl.rb_node);
		p->dl.dl_boosted = boosted;
		p->pi_top_task = top;
	}
	KT_EXPECT(!queued);
}
