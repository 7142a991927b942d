// Where a real-time task goes among the processors that run the lowest
// priorities: the nearest by the scheduling domains of the processor it
// last ran on. The domains are stand-ins, so that the live ones are left
// alone: a pair under a group of three, and above them a level of four
// that does not take wake-ups (no SD_WAKE_AFFINE).
#include <varno/ktest.h>
#include <varno/rcupdate.h>
#include <varno/smp.h>

#include "domain_ktest.h"

using domain_ktest::mask_of;

KTEST(sched_smp, a_real_time_task_goes_to_the_nearest_lowest_processor_by_domain)
{
	if (nr_cpu_ids < 4)
		KT_SKIP("needs four processor numbers");
	domain_ktest::StandInDomains domains;
	KT_ASSERT(domains.lowest());
	struct row {
		const char *what;
		unsigned int lowest; // the candidates
		int this_cpu;        // the processor deciding
		int expected;
	};
	const row rows[] = {
		{"the pair's candidate before the deciding processor further up", 0x0a, 2, 1},
		{"the deciding processor when it is a candidate of the nearest domain", 0x0a, 1, 1},
		{"the deciding processor inside the group, over a later candidate", 0x0c, 2, 2},
		{"the group's candidate over a deciding candidate outside it", 0x0c, 3, 2},
		{"no affine domain holds one: the deciding processor", 0x08, 3, 3},
		{"no affine domain holds one, the decider no candidate: the first", 0x08, 1, 3},
		{"no candidate at all", 0x00, 1, -1},
	};
	for (const row &r : rows) {
		const struct cpumask lowest = mask_of(r.lowest);
		int got;
		{
			RcuReadGuard rcu;
			got = lowest_cpu_by_domain(domains.lowest(), r.this_cpu, &lowest);
		}
		domain_ktest::expect_placement(KT_CURRENT, r.what, got, r.expected);
	}
	// No domains at all (a processor alone): this one, else the first.
	const struct cpumask two_three = mask_of(0x0c);
	KT_EXPECT_EQ(lowest_cpu_by_domain(nullptr, 3, &two_three), 3);
	KT_EXPECT_EQ(lowest_cpu_by_domain(nullptr, 1, &two_three), 2);
}
