// The HPET device's arithmetic: capability fields, the counter frequency,
// rates and intervals both ways, the rate permission, the usable routes
// and the one-shot re-arming on the interval's grid.
#include <gtest/gtest.h>

#include "../../drivers/char/hpet_rules.h"

namespace {

using namespace hpet_rules;

TEST(hpet_rules, capability_fields)
{
	// QEMU's block: 3 comparators, 64-bit counter, 10 ns period.
	const u64 cap = (10000000ULL << 32) | (1ULL << 13) | (2ULL << 8) | 0x01;
	EXPECT_EQ(comparators(cap), 3u);
	EXPECT_EQ(counter_bits(cap), 64u);
	EXPECT_EQ(period_fs(cap), 10000000u);
	EXPECT_EQ(comparators(0x1f00), 32u);
	EXPECT_EQ(counter_bits(0x1f00), 32u);
}

TEST(hpet_rules, tick_frequency_rounds)
{
	struct Case {
		u32 period;
		u64 freq;
	} cases[] = {
		{10000000, 100000000},	 // 10 ns
		{69841279, 14318180},	 // the 14.31818 MHz crystal
		{3, 333333333333333ULL}, // 3 fs: 10^15 / 3 rounds down
		{2, 500000000000000ULL},
		{0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tick_freq(c.period), c.freq) << c.period;
	const Mhz m = mhz(14318180);
	EXPECT_EQ(m.whole, 14u);
	EXPECT_EQ(m.millionths, 318180u);
}

TEST(hpet_rules, rates_and_intervals_round_both_ways)
{
	struct Case {
		u64 freq, rate, ticks, back;
	} cases[] = {
		{100000000, 64, 1562500, 64}, {100000000, 3, 33333333, 3}, {14318180, 64, 223722, 64},
		{14318180, 7, 2045454, 7},    {100000000, 1, 100000000, 1},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(interval_ticks(c.freq, c.rate), c.ticks) << c.rate;
		EXPECT_EQ(interval_hz(c.freq, c.ticks), c.back) << c.rate;
	}
	EXPECT_EQ(interval_hz(100000000, 0), 0u);
}

TEST(hpet_rules, rate_needs_the_capability_above_the_limit)
{
	struct Case {
		unsigned long rate, max;
		bool capable;
		int result;
	} cases[] = {
		{64, 64, false, 0},	   {65, 64, false, -EACCES}, {65, 64, true, 0},
		{0, 64, false, -EINVAL},   {0, 64, true, -EINVAL},   {1, 0, false, -EACCES},
		{1000000000, 64, true, -EINVAL}, // above the counter: no interval
		{100000000, 64, true, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(irqfreq_check(c.rate, c.max, c.capable, 100000000), c.result) << c.rate;
}

TEST(hpet_rules, usable_routes_drop_the_legacy_inputs)
{
	EXPECT_EQ(usable_routes(0x00ff0004, false), 0x00ff0000u);
	EXPECT_EQ(usable_routes(0x00000004, false), 0u);
	EXPECT_EQ(usable_routes(0xffffffff, true), 0xffff0c20u);
	EXPECT_EQ(usable_routes(0x00000c20, true), 0x00000c20u);
	EXPECT_EQ(usable_routes(0x00000c20, false), 0u);
}

TEST(hpet_rules, next_oneshot_stays_on_the_grid_and_in_the_future)
{
	struct Case {
		u64 mc, t, delta, compare;
	} cases[] = {
		{1000, 100, 0, 1100},  // on the grid, phase 0
		{1050, 100, 0, 1150},  // phase 50: one period on
		{1050, 100, 60, 1150},  // delta still short of the next
		{1050, 100, 120, 1250}, // too close to the next: the one after
		{1099, 100, 0, 1199},
		{5, 100, 0, 105},
	};
	for (const auto &c : cases) {
		const u64 got = next_oneshot(c.mc, c.t, c.delta);
		EXPECT_EQ(got, c.compare) << c.mc;
		EXPECT_GT(got, c.mc + c.delta);
		EXPECT_EQ(got % c.t, c.mc % c.t);
	}
}

} // namespace
