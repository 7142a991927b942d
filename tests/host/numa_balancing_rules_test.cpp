// NUMA balancing's scan rate: the windows an address space takes, the
// bounds of the period (at most 2560 MB scanned a second), the period
// growing while faults are local and shrinking while they are remote,
// and the hysteresis of a group's active nodes.
#include <gtest/gtest.h>

#include <varno/sched/numa_balancing_rules.h>

namespace nbr = numa_balancing_rules;

namespace {

constexpr unsigned long MB = 256; // 4 KiB pages

struct BoundsCase {
	const char *what;
	unsigned long rss_pages;
	unsigned int scan_size_mb;
	unsigned int windows, min, max;
};

struct PeriodCase {
	const char *what;
	unsigned int period;
	unsigned long local, remote, shared, priv;
	unsigned int expect;
};

} // namespace

TEST(NumaBalancingRules, WindowsAndPeriodBoundsFollowTheResidentSize)
{
	const BoundsCase cases[] = {
		{"100 MB in 256 MB windows is one window", 100 * MB, 256, 1, 1000, 60000},
		{"an empty space counts as one window", 0, 256, 1, 1000, 60000},
		{"exactly one window", 256 * MB, 256, 1, 1000, 60000},
		{"one page more takes a second window", 256 * MB + 1, 256, 2, 500, 30000},
		{"4 GB is sixteen windows: the floor holds the minimum", 4096 * MB, 256, 16, 100, 3750},
		{"a huge space: the maximum never drops below the minimum", 1000000 * MB, 256, 3907, 100, 100},
		{"2560 MB windows or more: at most one a second", 100 * MB, 4096, 1, 1000, 60000},
		{"a zero scan size does not divide by zero", 100 * MB, 0, 1, 1000, 60000},
	};
	for (const auto &c : cases) {
		const unsigned int windows = nbr::scan_windows(c.rss_pages, c.scan_size_mb);
		EXPECT_EQ(windows, c.windows) << c.what;
		const unsigned int min = nbr::scan_period_min(c.scan_size_mb, 1000, windows);
		EXPECT_EQ(min, c.min) << c.what;
		EXPECT_EQ(nbr::scan_period_max(min, 60000, windows), c.max) << c.what;
	}
}

TEST(NumaBalancingRules, PeriodSlowsWhileLocalAndSpeedsUpWhileRemote)
{
	const PeriodCase cases[] = {
		{"all local grows by seven slots", 1000, 100, 0, 0, 100, 1700},
		{"the slot is rounded up", 1005, 100, 0, 0, 100, 1005 + 7 * 101},
		{"three tenths local grows by one slot", 1000, 30, 70, 0, 100, 1100},
		{"all remote and private shrinks by three slots", 3000, 0, 100, 0, 100, 2100},
		{"all remote, half private shrinks by half as much", 3000, 0, 100, 50, 50, 2550},
		{"a tenth local, all private shrinks by two slots", 3000, 10, 90, 0, 100, 2400},
		{"a private share is rounded up to a tenth", 3000, 0, 100, 99, 1, 2910},
		{"all remote and shared leaves the period", 3000, 0, 100, 100, 0, 3000},
		{"growth stops at the maximum", 59000, 100, 0, 0, 100, 60000},
		{"shrinking stops at the minimum", 1100, 0, 100, 0, 100, 1000},
	};
	for (const auto &c : cases)
		EXPECT_EQ(nbr::next_scan_period(c.period, 1000, 60000, c.local, c.remote, c.shared, c.priv), c.expect)
			<< c.what;
}

// Repeated passes walk the period to its bound and stay there.
TEST(NumaBalancingRules, PassesReachTheBoundsAndStay)
{
	unsigned int period = 1000;
	for (int pass = 0; pass < 40; pass++)
		period = nbr::next_scan_period(period, 1000, 60000, 50, 0, 0, 50);
	EXPECT_EQ(period, 60000u);
	for (int pass = 0; pass < 40; pass++)
		period = nbr::next_scan_period(period, 1000, 60000, 0, 50, 0, 50);
	EXPECT_EQ(period, 1000u);
}

TEST(NumaBalancingRules, PassWithoutFaultsDoublesUpToTheMaximum)
{
	EXPECT_EQ(nbr::idle_scan_period(1000, 60000), 2000u);
	EXPECT_EQ(nbr::idle_scan_period(40000, 60000), 60000u);
	EXPECT_EQ(nbr::idle_scan_period(60000, 60000), 60000u);
}

// With the busiest node at 1600 faults: a node joins above 600 and leaves
// below 300; in between it keeps its state.
TEST(NumaBalancingRules, ActiveNodesJoinAboveSixSixteenthsAndLeaveBelowThree)
{
	const struct {
		unsigned long faults;
		bool joins, leaves;
	} cases[] = {
		{601, true, false}, {600, false, false}, {450, false, false},
		{300, false, false}, {299, false, true}, {0, false, true},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(nbr::node_becomes_active(c.faults, 1600), c.joins) << c.faults;
		EXPECT_EQ(nbr::node_becomes_inactive(c.faults, 1600), c.leaves) << c.faults;
	}
	EXPECT_TRUE(nbr::node_becomes_active(1600, 1600));
	EXPECT_FALSE(nbr::node_becomes_inactive(1600, 1600));
}
