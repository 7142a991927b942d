// The scan balance of page reclaim: which kinds of page a pass scans, how
// swappiness and recent use weigh them, what a priority asks of each list,
// and how the remaining work is cut once the goal is met.
#include <gtest/gtest.h>

#include "case_with.h"

#include "../../mm/vmscan_balance_rules.h"

namespace {

using namespace vmscan_rules;

balance_inputs global(int swappiness, int priority)
{
	balance_inputs in = {};
	in.may_swap = true;
	in.nr_swap_pages = 1000;
	in.swappiness = swappiness;
	in.priority = priority;
	in.anon = 10000;
	in.file = 10000;
	in.zone_free = 100;
	in.zone_high_wmark = 500;
	in.inactive_file_is_low = true;
	return in;
}

TEST(vmscan_balance_rules, the_first_matching_rule_chooses_the_balance)
{
	struct Case {
		const char *name;
		balance_inputs in;
		scan_balance expected;
	};
	const Case cases[] = {
		{"no swap configured", with(global(60, 12), [](auto &in) { in.nr_swap_pages = 0; }),
		 scan_balance::SCAN_FILE},
		{"may not swap", with(global(60, 12), [](auto &in) { in.may_swap = false; }), scan_balance::SCAN_FILE},
		{"group reclaim at swappiness 0", with(global(0, 12), [](auto &in) { in.cgroup_reclaim = true; }),
		 scan_balance::SCAN_FILE},
		{"priority 0 scans all equally", global(60, 0), scan_balance::SCAN_EQUAL},
		{"priority 0 at swappiness 0 still weighs", global(0, 0), scan_balance::SCAN_FRACT},
		{"file and free pages at the high mark", with(global(60, 12), [](auto &in) { in.file = 400; }),
		 scan_balance::SCAN_ANON},
		{"group reclaim never forces anon", with(global(60, 12), [](auto &in) {
			 in.file = 400;
			 in.cgroup_reclaim = true;
		 }),
		 scan_balance::SCAN_FRACT},
		{"enough inactive file pages", with(global(60, 12), [](auto &in) { in.inactive_file_is_low = false; }),
		 scan_balance::SCAN_FILE},
		{"otherwise weighed", global(60, 12), scan_balance::SCAN_FRACT},
	};
	for (const Case &c : cases)
		EXPECT_EQ(choose_scan_balance(c.in), c.expected) << c.name;
}

TEST(vmscan_balance_rules, swappiness_and_rotations_weigh_the_kinds)
{
	struct Case {
		int swappiness;
		unsigned long scanned[2], rotated[2];
		u64 anon, file;
	};
	const Case cases[] = {
		{60, {0, 0}, {0, 0}, 60, 140},
		{0, {100, 100}, {0, 0}, 0, 200 * 101},
		{100, {99, 99}, {99, 0}, 100, 100 * 100},	  // every anon page scanned came back in use
		{60, {1000, 1000}, {0, 999}, 60 * 1001, 140 * 1001 / 1000},
		{200, {0, 0}, {0, 0}, 200, 0}, // out of range keeps the arithmetic sound
	};
	for (const Case &c : cases) {
		const scan_fraction f = fraction_by_use(c.swappiness, c.scanned, c.rotated);
		EXPECT_EQ(f.fraction[0], c.anon) << c.swappiness;
		EXPECT_EQ(f.fraction[1], c.file) << c.swappiness;
		EXPECT_EQ(f.denominator, c.anon + c.file + 1);
	}
}

TEST(vmscan_balance_rules, recent_counts_halve_past_a_quarter_of_the_lists)
{
	unsigned long scanned = 300, rotated = 41;
	decay_reclaim_stat(scanned, rotated, 1200);
	EXPECT_EQ(scanned, 300UL);
	EXPECT_EQ(rotated, 41UL);
	decay_reclaim_stat(scanned, rotated, 1000);
	EXPECT_EQ(scanned, 150UL);
	EXPECT_EQ(rotated, 20UL);
}

TEST(vmscan_balance_rules, a_priority_asks_a_share_of_each_list)
{
	const scan_fraction even = {{1, 1}, 3};
	const scan_fraction none = {{0, 1}, 2};
	struct Case {
		const char *name;
		unsigned long size;
		int priority;
		bool second_pass, force;
		scan_balance balance;
		scan_fraction fraction;
		bool file;
		unsigned long expected;
	};
	const Case cases[] = {
		{"below 4096 pages priority 12 asks nothing", 4095, 12, false, false, scan_balance::SCAN_EQUAL, even,
		 true, 0},
		{"4096 pages at 12 ask one", 4096, 12, false, false, scan_balance::SCAN_EQUAL, even, true, 1},
		{"priority 0 asks all", 777, 0, false, false, scan_balance::SCAN_EQUAL, even, false, 777},
		{"a forced second pass looks at 32", 1000, 12, true, true, scan_balance::SCAN_EQUAL, even, true, 32},
		{"a forced second pass on a small list takes it all", 5, 12, true, true, scan_balance::SCAN_EQUAL, even,
		 false, 5},
		{"an unforced second pass still asks nothing", 1000, 12, true, false, scan_balance::SCAN_EQUAL, even,
		 true, 0},
		{"the fraction scales", 3000, 0, false, false, scan_balance::SCAN_FRACT, even, false, 1000},
		{"swappiness 0 leaves anon alone", 3000, 0, false, false, scan_balance::SCAN_FRACT, none, false, 0},
		{"file only zeroes anon", 3000, 0, false, false, scan_balance::SCAN_FILE, even, false, 0},
		{"file only keeps file", 3000, 0, false, false, scan_balance::SCAN_FILE, even, true, 3000},
		{"anon only zeroes file", 3000, 0, false, false, scan_balance::SCAN_ANON, even, true, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(list_scan_count(c.size, c.priority, c.second_pass, c.force, c.balance, c.fraction, c.file),
			  c.expected)
			<< c.name;
}

TEST(vmscan_balance_rules, the_goal_met_stops_the_smaller_kind_and_cuts_the_larger)
{
	// Anon has less left: it stops; file is cut to its share not yet done.
	unsigned long nr[4] = {10, 10, 300, 100};
	const unsigned long targets[4] = {100, 99, 500, 200};
	ASSERT_TRUE(proportional_cut(nr, targets));
	// percentage = 20 * 100 / 200 = 10: file lists keep 90% of their
	// targets, minus what they scanned already.
	EXPECT_EQ(nr[0], 0UL);
	EXPECT_EQ(nr[1], 0UL);
	EXPECT_EQ(nr[2], 450UL - 200UL);
	EXPECT_EQ(nr[3], 180UL - 100UL);

	// File smaller: file stops, anon is cut; what was scanned beyond the
	// share leaves nothing.
	unsigned long nr2[4] = {50, 0, 1, 0};
	const unsigned long targets2[4] = {100, 100, 9, 0};
	ASSERT_TRUE(proportional_cut(nr2, targets2));
	EXPECT_EQ(nr2[2], 0UL);
	EXPECT_EQ(nr2[0], 90UL - 50UL);
	EXPECT_EQ(nr2[1], 0UL);

	// One kind already done: nothing to cut.
	unsigned long nr3[4] = {0, 0, 5, 5};
	ASSERT_FALSE(proportional_cut(nr3, targets));
	EXPECT_EQ(nr3[2], 5UL);
}

TEST(vmscan_balance_rules, a_zone_scanned_six_times_over_is_not_reclaimable)
{
	EXPECT_TRUE(zone_reclaimable_by_scans(599, 100));
	EXPECT_FALSE(zone_reclaimable_by_scans(600, 100));
	EXPECT_FALSE(zone_reclaimable_by_scans(0, 0));
}

} // namespace
