// The rig shared by the in-kernel tests of where a woken task is placed:
// stand-in scheduling domains, so that the live ones are left alone.
#pragma once

#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "sched.h"

namespace domain_ktest {

// The processors whose bits are set in bits (processors 0 to 31).
inline struct cpumask mask_of(unsigned int bits)
{
	struct cpumask m;
	cpumask_clear(&m);
	for (unsigned int cpu = 0; cpu < 32; cpu++) {
		if (bits & (1u << cpu))
			cpumask_set_cpu(cpu, &m);
	}
	return m;
}

// The domains of a task that last ran on processor 0: the pair {0,1}
// under the group {0,1,2}, and above them the level {0..3}, which does
// not take wake-ups (no SD_WAKE_AFFINE). Freed with the object.
class StandInDomains {
public:
	[[nodiscard]] StandInDomains()
		: sd_(static_cast<struct sched_domain *>(
			  kzalloc(3 * sizeof(struct sched_domain), GFP_KERNEL)))
	{
		if (!sd_)
			return;
		sd_[0].parent = &sd_[1];
		sd_[1].parent = &sd_[2];
		sd_[0].flags = SD_LOAD_BALANCE | SD_WAKE_AFFINE;
		sd_[1].flags = SD_LOAD_BALANCE | SD_WAKE_AFFINE;
		sd_[2].flags = SD_LOAD_BALANCE;
		sd_[0].span = mask_of(0x03);
		sd_[1].span = mask_of(0x07);
		sd_[2].span = mask_of(0x0f);
	}
	~StandInDomains() { kfree(sd_); }
	StandInDomains(const StandInDomains &) = delete;
	StandInDomains &operator=(const StandInDomains &) = delete;

	// The lowest domain, the pair; null when the allocation failed.
	struct sched_domain *lowest() const { return sd_; }

private:
	struct sched_domain *sd_;
};

// One row of a placement table: names the row in the log when it fails.
inline void expect_placement(struct ktest *__kt, const char *what, int got, int expected)
{
	if (got != expected)
		pr_err("ktest: case: %s\n", what);
	KT_EXPECT_EQ(got, expected);
}

} // namespace domain_ktest
