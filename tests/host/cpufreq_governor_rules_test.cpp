// The sampling governors' arithmetic: start-up sampling rates from the
// transition latency, per-processor load with the reuse after a long
// sleep, sampling delays on common boundaries, the ondemand target and the
// power-save bias split, and the tunables' limits.
#include <gtest/gtest.h>

#include "../../drivers/cpufreq/cpufreq_governor_rules.h"

using namespace cpufreq_governor_rules;

TEST(CpufreqGovernorRules, SamplingRatesFollowTheTransitionLatency)
{
	struct Case {
		unsigned int min_rate, latency_ns, want_min, want_rate;
	} cases[] = {
		// A latency of 0 counts as 1 µs: the precise-idle minimum stands.
		{10000, 0, 10000, 10000},
		{10000, 999, 10000, 10000},
		// 100 µs: 1000 × latency is the default rate.
		{10000, 100000, 10000, 100000},
		// 1 ms: 20 × latency raises the minimum as well.
		{10000, 1000000, 20000, 1000000},
		// Jiffy-based idle times: 2 × 10 ticks at 250 Hz.
		{80000, 50000, 80000, 80000},
		// The largest latency the ondemand governor accepts, 10 ms.
		{10000, 10000000, 200000, 10000000},
		// An unknown latency (all ones) still fits 32 bits.
		{10000, 0xFFFFFFFFu, 85899340, 4294967000u},
	};
	for (const Case &c : cases) {
		const sampling_rates r = attach_sampling_rates(c.min_rate, c.latency_ns);
		EXPECT_EQ(r.min_sampling_rate, c.want_min) << c.latency_ns;
		EXPECT_EQ(r.sampling_rate, c.want_rate) << c.latency_ns;
	}
}

TEST(CpufreqGovernorRules, LoadIsTheBusyShareOfThePeriod)
{
	struct Case {
		u32 wall, idle;
		int want;
	} cases[] = {
		{10000, 0, 100}, {10000, 10000, 0}, {10000, 2500, 75}, {3, 1, 66},
		// Nothing measured, or more idle than wall time: no load at all.
		{0, 0, -1}, {100, 101, -1},
	};
	for (const Case &c : cases) {
		unsigned int prev = 0;
		EXPECT_EQ(cpu_load(c.wall, c.idle, 10000, prev), c.want) << c.wall << " " << c.idle;
		if (c.want >= 0) {
			EXPECT_EQ(prev, static_cast<unsigned int>(c.want));
		}
	}
}

TEST(CpufreqGovernorRules, AProcessorThatSleptThroughTwoPeriodsReportsItsPreviousLoadOnce)
{
	unsigned int prev = 0;
	EXPECT_EQ(cpu_load(10000, 2000, 10000, prev), 80);
	// 30 ms idle after that: the 80 % seen before the sleep, once.
	EXPECT_EQ(cpu_load(30000, 30000, 10000, prev), 80);
	EXPECT_EQ(prev, 0u);
	// Then computed afresh, even for another long period.
	EXPECT_EQ(cpu_load(30000, 30000, 10000, prev), 0);
	// Exactly two periods is not "more than two".
	prev = 50;
	EXPECT_EQ(cpu_load(20000, 20000, 10000, prev), 0);
}

TEST(CpufreqGovernorRules, SamplingDelaysFallOnCommonBoundariesWithSeveralProcessors)
{
	EXPECT_EQ(sampling_delay(5, 1, 1003), 5u);
	EXPECT_EQ(sampling_delay(5, 2, 1003), 2u);
	EXPECT_EQ(sampling_delay(5, 2, 1005), 5u);
	EXPECT_EQ(sampling_delay(0, 2, 1005), 0u);
	EXPECT_EQ(sample_period_us(10000, 3), 30000u);
	EXPECT_EQ(sample_period_us(4000000000u, 100000), 0xFFFFFFFFu);
}

TEST(CpufreqGovernorRules, ASharedPolicyEvaluatesAtMostTwicePerPeriod)
{
	EXPECT_TRUE(load_eval_due(1, 0, 10000));
	EXPECT_FALSE(load_eval_due(2, 4999, 10000));
	EXPECT_TRUE(load_eval_due(2, 5000, 10000));
	EXPECT_FALSE(load_eval_due(2, -1, 10000));
}

TEST(CpufreqGovernorRules, OndemandTargetIsProportionalToTheLoad)
{
	EXPECT_EQ(od_proportional_freq(95, 2400000), 2280000u);
	EXPECT_EQ(od_proportional_freq(0, 2400000), 0u);
	EXPECT_EQ(od_proportional_freq(100, 5000000), 5000000u);
}

TEST(CpufreqGovernorRules, PowersaveBiasSplitsThePeriodAroundTheAverage)
{
	EXPECT_EQ(powersave_bias_average(2400000, 0), 2400000u);
	EXPECT_EQ(powersave_bias_average(2400000, 100), 2160000u);
	// The highest bias aims at 0 kHz; the table decides from there.
	EXPECT_EQ(powersave_bias_average(2400000, 1000), 0u);

	struct Case {
		unsigned int avg, lo, hi, total, want_hi, want_lo;
	} cases[] = {
		// 2160000 between 1600000 and 2400000: 70 % of 10 jiffies high.
		{2160000, 1600000, 2400000, 10, 7, 3},
		{1600000, 1600000, 2400000, 10, 0, 10},
		{2400000, 1600000, 2400000, 10, 10, 0},
		// Rounded to the nearest jiffy: 2.5 of 5 becomes 3.
		{2000000, 1600000, 2400000, 5, 3, 2},
	};
	for (const Case &c : cases) {
		const bias_split s = powersave_bias_split(c.avg, c.lo, c.hi, c.total);
		EXPECT_EQ(s.hi_jiffies, c.want_hi) << c.avg;
		EXPECT_EQ(s.lo_jiffies, c.want_lo) << c.avg;
	}
}

TEST(CpufreqGovernorRules, TunableWritesAreCheckedOrClamped)
{
	EXPECT_FALSE(up_threshold_valid(10));
	EXPECT_TRUE(up_threshold_valid(11));
	EXPECT_TRUE(up_threshold_valid(100));
	EXPECT_FALSE(up_threshold_valid(101));
	EXPECT_FALSE(sampling_down_factor_valid(0));
	EXPECT_TRUE(sampling_down_factor_valid(1));
	EXPECT_TRUE(sampling_down_factor_valid(100000));
	EXPECT_FALSE(sampling_down_factor_valid(100001));
	EXPECT_EQ(clamp_ignore_nice_load(7), 1u);
	EXPECT_EQ(clamp_ignore_nice_load(0), 0u);
	EXPECT_EQ(clamp_powersave_bias(1001), 1000u);
	EXPECT_EQ(clamp_powersave_bias(999), 999u);
	EXPECT_EQ(clamp_sampling_rate(5000, 10000), 10000u);
	EXPECT_EQ(clamp_sampling_rate(20000, 10000), 20000u);
}

TEST(CpufreqGovernorRules, DefaultsDependOnPreciseIdleTimesAndTheProcessor)
{
	EXPECT_EQ(default_up_threshold_for(true), 95u);
	EXPECT_EQ(default_up_threshold_for(false), 80u);
	EXPECT_EQ(default_min_sampling_rate_for(true, 40000), 10000u);
	EXPECT_EQ(default_min_sampling_rate_for(false, 40000), 80000u);
	EXPECT_TRUE(io_counts_as_busy(true, 6, 15));
	EXPECT_FALSE(io_counts_as_busy(true, 6, 14));
	EXPECT_FALSE(io_counts_as_busy(false, 6, 42));
	EXPECT_FALSE(io_counts_as_busy(true, 15, 42));
	EXPECT_EQ(initial_load(10000, 2500), 75u);
	EXPECT_EQ(initial_load(0, 0), 0u);
}

TEST(CpufreqGovernorRules, TheStartingLoadHoldsAfterTheTimesPassThirtyTwoBits)
{
	// Three hours up, half of it idle: readings beyond 2^32 µs.
	constexpr u64 wall = 3ull * 3600 * 1000 * 1000;
	EXPECT_EQ(initial_load(wall, wall / 2), 50u);
	EXPECT_EQ(initial_load(wall, wall / 4), 75u);
	EXPECT_EQ(initial_load(wall, wall), 0u);
	EXPECT_EQ(initial_load(wall, wall + 1), 0u);
}
