// Frequency-scaling decisions with plain values: table limits, limit
// verification, target lookup and index search; which drivers may
// register, name comparison, governor state, target clamping; and how the
// TSC follows a transition.
#include <gtest/gtest.h>

#include "kapi.h"
#include "clocks_kernel.h"

#include "../../drivers/cpufreq/cpufreq_rules.h"
#include "../../drivers/cpufreq/freq_table_rules.h"

namespace {

using namespace freq_table_rules;

struct Entry {
	u32 flags;
	u32 frequency;
};

constexpr Entry three[] = {{0, 800000}, {0, 1600000}, {0, 2400000}, {0, table_end}};

TEST(FreqTableLimits, smallest_and_largest_counted_entry)
{
	const Entry table[] = {{0, 1600000}, {0, entry_invalid}, {0, 800000}, {boost_flag, 3000000}, {0, 2400000},
			       {0, table_end}, {0, 100}};
	unsigned int counted = 0;
	hw_limits l = table_limits(table, false, [&](const Entry &) { counted++; });
	EXPECT_TRUE(l.any);
	EXPECT_EQ(l.min_freq, 800000u);
	EXPECT_EQ(l.max_freq, 2400000u);
	EXPECT_EQ(counted, 3u);
	l = table_limits(table, true, [](const Entry &) {});
	EXPECT_EQ(l.max_freq, 3000000u);
}

TEST(FreqTableLimits, only_boost_entries_count_for_nothing_while_boost_is_off)
{
	const Entry table[] = {{boost_flag, 3000000}, {boost_flag, 3200000}, {0, table_end}};
	const hw_limits l = table_limits(table, false, [](const Entry &) {});
	EXPECT_FALSE(l.any);
	EXPECT_EQ(l.min_freq, 0xFFFFFFFFu);
	EXPECT_EQ(l.max_freq, 0u);
	EXPECT_TRUE(table_limits(table, true, [](const Entry &) {}).any);
}

TEST(FreqTableVerify, limits_are_clamped_then_widened_to_an_entry)
{
	struct Case {
		const char *what;
		u32 hw_min, hw_max, min, max;
		u32 want_min, want_max;
	};
	const Entry sparse[] = {{0, 800000}, {0, 1200000}, {0, table_end}};
	const Case cases[] = {
		{"between two entries: max rises to the next", 800000, 1200000, 1000000, 1000000, 1000000, 1200000},
		{"inside the hardware limits and on entries", 800000, 1200000, 800000, 1200000, 800000, 1200000},
		{"below the hardware", 800000, 1200000, 100, 200, 800000, 800000},
		{"above the hardware", 800000, 1200000, 5000000, 6000000, 1200000, 1200000},
		{"crossed limits", 800000, 1200000, 1200000, 800000, 800000, 800000},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		u32 min = c.min, max = c.max;
		verify_limits(sparse, c.hw_min, c.hw_max, min, max);
		EXPECT_EQ(min, c.want_min);
		EXPECT_EQ(max, c.want_max);
	}
	// No entry above: max becomes all ones, then the hardware's.
	u32 min = 1300000, max = 1300000;
	verify_limits(sparse, 800000, 1400000, min, max);
	EXPECT_EQ(max, 1400000u);
	EXPECT_EQ(min, 1300000u);
}

TEST(FreqTableTarget, relations_pick_above_or_below)
{
	struct Case {
		u32 target;
		unsigned int relation;
		int want;
	};
	const Case cases[] = {
		{2000000, relation_l, 2}, {2000000, relation_h, 1}, {3000000, relation_l, 2}, {3000000, relation_h, 2},
		{100, relation_l, 0},     {100, relation_h, 0},     {1600000, relation_l, 1}, {1600000, relation_h, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.target);
		SCOPED_TRACE(c.relation);
		EXPECT_EQ(find_target(three, 800000, 2400000, c.target, c.relation), c.want);
	}
	// Entries outside the limits are not chosen; none inside: -1.
	EXPECT_EQ(find_target(three, 800000, 1600000, 3000000, relation_l), 1);
	EXPECT_EQ(find_target(three, 900000, 1000000, 950000, relation_l), -1);
}

TEST(FreqTableTarget, exact_match_takes_the_first_best_match_the_later)
{
	const Entry twins[] = {{0, 800000}, {0, 1600000}, {0, 1600000}, {0, table_end}};
	EXPECT_EQ(find_target(twins, 0, 0xFFFFFFFFu, 1600000, relation_l), 1);
	EXPECT_EQ(find_target(twins, 0, 0xFFFFFFFFu, 1000000, relation_l), 2);
	EXPECT_EQ(find_target(twins, 0, 0xFFFFFFFFu, 2000000, relation_h), 2);
	EXPECT_EQ(find_index(twins, 1600000), 1);
	EXPECT_EQ(find_index(twins, 1000000), -1);
	const Entry skip[] = {{0, entry_invalid}, {0, 800000}, {0, table_end}};
	EXPECT_EQ(find_index(skip, 800000), 1);
	EXPECT_EQ(find_index(skip, entry_invalid), -1);
}

TEST(CpufreqDriver, operations_a_driver_may_register_with)
{
	using cpufreq_rules::driver_ops_valid;
	struct Case {
		const char *what;
		bool verify, init, setpolicy, target, get_intermediate, target_intermediate, want;
	};
	const Case cases[] = {
		{"target driver", true, true, false, true, false, false, true},
		{"setpolicy driver", true, true, true, false, false, false, true},
		{"both kinds", true, true, true, true, false, false, false},
		{"neither kind", true, true, false, false, false, false, false},
		{"no verify", false, true, false, true, false, false, false},
		{"no init", true, false, false, true, false, false, false},
		{"half the intermediate pair", true, true, false, true, true, false, false},
		{"the other half", true, true, false, true, false, true, false},
		{"the whole pair", true, true, false, true, true, true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(driver_ops_valid(c.verify, c.init, c.setpolicy, c.target, c.get_intermediate,
					   c.target_intermediate),
			  c.want);
	}
}

TEST(CpufreqNames, compare_without_case_over_sixteen_characters)
{
	using cpufreq_rules::same_name;
	EXPECT_TRUE(same_name("ondemand", "OnDemand"));
	EXPECT_TRUE(same_name("performance", "performance"));
	EXPECT_FALSE(same_name("perf", "performance"));
	EXPECT_FALSE(same_name("performance", "perf"));
	// Only the first sixteen characters count.
	EXPECT_TRUE(same_name("abcdefghijklmnopX", "ABCDEFGHIJKLMNOPY"));
	EXPECT_FALSE(same_name("abcdefghijklmnoX", "abcdefghijklmnoY"));
}

TEST(CpufreqGovernor, events_each_state_admits)
{
	using cpufreq_rules::governor_event_allowed;
	EXPECT_TRUE(governor_event_allowed(false, 1));  // start when stopped
	EXPECT_FALSE(governor_event_allowed(true, 1));  // not twice
	EXPECT_TRUE(governor_event_allowed(true, 2));   // stop while running
	EXPECT_FALSE(governor_event_allowed(false, 2));
	EXPECT_TRUE(governor_event_allowed(true, 3));   // limits while running
	EXPECT_FALSE(governor_event_allowed(false, 3));
	EXPECT_TRUE(governor_event_allowed(false, 4));  // attach and detach always
	EXPECT_TRUE(governor_event_allowed(true, 5));
}

TEST(CpufreqTarget, clamped_max_first_then_min)
{
	using cpufreq_rules::clamp_target;
	EXPECT_EQ(clamp_target(5000, 1000, 2000), 2000u);
	EXPECT_EQ(clamp_target(10, 1000, 2000), 1000u);
	EXPECT_EQ(clamp_target(1500, 1000, 2000), 1500u);
	EXPECT_EQ(clamp_target(1500, 3000, 2000), 3000u); // crossed limits give min
	EXPECT_EQ(cpufreq_rules::ticks_to_usecs(250, 250), 1000000u);
	EXPECT_EQ(cpufreq_rules::cpu_list_limit, 4091u);
	EXPECT_EQ(cpufreq_rules::governor_list_limit, 4078u);
}

TEST(TscFollowsFrequency, rises_before_the_change_and_falls_after)
{
	EXPECT_TRUE(tsc_calc::cpufreq_event_rescales(0, 800000, 1600000));
	EXPECT_FALSE(tsc_calc::cpufreq_event_rescales(1, 800000, 1600000));
	EXPECT_FALSE(tsc_calc::cpufreq_event_rescales(0, 1600000, 800000));
	EXPECT_TRUE(tsc_calc::cpufreq_event_rescales(1, 1600000, 800000));
	EXPECT_FALSE(tsc_calc::cpufreq_event_rescales(0, 800000, 800000));
	EXPECT_FALSE(tsc_calc::cpufreq_event_rescales(1, 800000, 800000));
	// Scaled from the reference, so a return gives the reference back.
	EXPECT_EQ(tsc_calc::cpufreq_scale(2000000, 1000000, 2000000), 4000000u);
	EXPECT_EQ(tsc_calc::cpufreq_scale(2000000, 1000000, 1000000), 2000000u);
	EXPECT_EQ(tsc_calc::cpufreq_scale(4999999, 3000000, 1500000), 2499999u);
}

} // namespace
