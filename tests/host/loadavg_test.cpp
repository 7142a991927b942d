// The load averages' fixed-point steps against a model in doubles, and the
// decay of the processors' load history over missed ticks.
#include <gtest/gtest.h>

#include <cmath>

#include "../../kernel/sched/loadavg.h"

namespace {

using namespace loadavg;

TEST(LoadAverage, FactorsAreTheRoundedExponentials)
{
	EXPECT_EQ(EXP_1, static_cast<unsigned long>(std::lround(2048 * std::exp(-5.0 / 60))));
	EXPECT_EQ(EXP_5, static_cast<unsigned long>(std::lround(2048 * std::exp(-5.0 / 300))));
	EXPECT_EQ(EXP_15, static_cast<unsigned long>(std::lround(2048 * std::exp(-5.0 / 900))));
	EXPECT_EQ(LOAD_FREQ, 1251u);
}

TEST(LoadAverage, FirstSampleOfOneRunnableTask)
{
	EXPECT_EQ(calc_load(0, EXP_1, FIXED_1), 164u);
}

TEST(LoadAverage, FollowsTheModelAndApproachesTheLoad)
{
	unsigned long avg = 0;
	double model = 0;
	const double f = static_cast<double>(EXP_1) / 2048;
	for (int i = 0; i < 200; i++) {
		avg = calc_load(avg, EXP_1, 2 * FIXED_1);
		model = model * f + 2.0 * (1 - f);
		EXPECT_NEAR(static_cast<double>(avg) / 2048, model, 0.01) << "sample " << i;
	}
	EXPECT_NEAR(static_cast<double>(avg) / 2048, 2.0, 0.01);
	// And decays back towards 0 when idle.
	for (int i = 0; i < 200; i++)
		avg = calc_load(avg, EXP_1, 0);
	EXPECT_LT(avg, 10u);
}

TEST(LoadAverage, ManyStepsAtOnceMatchSingleSteps)
{
	for (unsigned int n : {1u, 2u, 3u, 7u, 12u, 60u}) {
		unsigned long single = 3000, active = 5 * FIXED_1;
		for (unsigned int i = 0; i < n; i++)
			single = calc_load(single, EXP_5, active);
		unsigned long at_once = calc_load_n(3000, EXP_5, active, n);
		EXPECT_NEAR(static_cast<double>(at_once), static_cast<double>(single), 2.0 + n * 0.5) << n;
	}
	EXPECT_EQ(fixed_power_int(EXP_1, FSHIFT, 0), FIXED_1);
	EXPECT_EQ(fixed_power_int(EXP_1, FSHIFT, 1), EXP_1);
}

TEST(CpuLoadHistory, MissedTicksDecayEachIndex)
{
	EXPECT_EQ(decay_load_missed(1000, 0, 3), 1000u);
	EXPECT_EQ(decay_load_missed(1024, 3, 1), 128u);
	EXPECT_EQ(decay_load_missed(1000, 128, 4), 0u);
	EXPECT_EQ(decay_load_missed(1000, 8, 1), 0u);
	EXPECT_GT(decay_load_missed(1UL << 40, 127, 4), 0u);
	// One missed tick at index 2 takes 96/128.
	EXPECT_EQ(decay_load_missed(1280, 1, 2), 960u);
}

TEST(CpuLoadHistory, RisingLoadReachesItsValue)
{
	unsigned long cpu_load[5] = {};
	for (int i = 0; i < 100; i++)
		update_cpu_load(cpu_load, 10, 1);
	for (unsigned long v : cpu_load)
		EXPECT_EQ(v, 10u);
}

} // namespace
