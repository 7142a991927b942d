// Where a real-time task goes among the processors that run the lowest
// priorities: the nearest by the scheduling domains of the processor it
// last ran on. The domains are stand-ins, so that the live ones are left
// alone: a pair under a group of three, and above them a level of four
// that does not take wake-ups (no SD_WAKE_AFFINE).
#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/smp.h>

#include "sched.h"

namespace {

struct cpumask mask_of(unsigned int bits)
{
	struct cpumask m;
	cpumask_clear(&m);
	for (unsigned int cpu = 0; cpu < 32; cpu++) {
		if (bits & (1u << cpu))
			cpumask_set_cpu(cpu, &m);
	}
	return m;
}

} // namespace

KTEST(sched_smp, a_real_time_task_goes_to_the_nearest_lowest_processor_by_domain)
{
	if (nr_cpu_ids < 4)
		KT_SKIP("needs four processor numbers");
	auto *sd = static_cast<struct sched_domain *>(kzalloc(3 * sizeof(struct sched_domain), GFP_KERNEL));
	KT_ASSERT(sd);
	// The task last ran on processor 0: {0,1}, then {0,1,2}, then {0..3}.
	sd[0].parent = &sd[1];
	sd[1].parent = &sd[2];
	sd[0].flags = SD_LOAD_BALANCE | SD_WAKE_AFFINE;
	sd[1].flags = SD_LOAD_BALANCE | SD_WAKE_AFFINE;
	sd[2].flags = SD_LOAD_BALANCE;
	sd[0].span = mask_of(0x03);
	sd[1].span = mask_of(0x07);
	sd[2].span = mask_of(0x0f);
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
			got = lowest_cpu_by_domain(&sd[0], r.this_cpu, &lowest);
		}
		if (got != r.expected)
			pr_err("ktest: case: %s\n", r.what);
		KT_EXPECT_EQ(got, r.expected);
	}
	// No domains at all (a processor alone): this one, else the first.
	const struct cpumask two_three = mask_of(0x0c);
	KT_EXPECT_EQ(lowest_cpu_by_domain(nullptr, 3, &two_three), 3);
	KT_EXPECT_EQ(lowest_cpu_by_domain(nullptr, 1, &two_three), 2);
	kfree(sd);
}
