// The delay loop's direct calibration: which timed trials count, and the
// estimate their rates agree on after the outliers are dropped.
#include <gtest/gtest.h>

#include <vector>

#include "../../init/calibrate_rules.h"

namespace {

using calibrate_rules::direct_trials;

struct Drop {
	bool largest;
	int index;
	unsigned long value;
	bool operator==(const Drop &) const = default;
};

TEST(calibrate_rules, trials_that_count)
{
	struct Case {
		const char *name;
		unsigned long start, post_end, pre_start, pre_end, rate_max, rate_min;
		bool good;
	} cases[] = {
		{"steady", 100, 1000, 50, 900, 1000, 950, true},
		{"counter wrapped", 1000, 1000, 50, 900, 1000, 950, false},
		{"start edge came at once", 100, 1000, 0, 900, 1000, 950, false},
		{"end edge came at once", 100, 1000, 50, 0, 1000, 950, false},
		{"spread of exactly an eighth", 100, 1000, 50, 900, 800, 700, false},
		{"spread just under an eighth", 100, 1000, 50, 900, 800, 701, true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(calibrate_rules::trial_is_good(c.start, c.post_end, c.pre_start, c.pre_end, c.rate_max,
							 c.rate_min),
			  c.good)
			<< c.name;
}

TEST(calibrate_rules, estimate_drops_the_value_furthest_from_the_mean)
{
	struct Case {
		const char *name;
		unsigned long measured[direct_trials];
		unsigned long estimate;
		std::vector<Drop> drops;
	} cases[] = {
		{"all agree", {1000, 1001, 1002, 999, 1000}, 1000, {}},
		{"one high outlier", {1000, 1000, 1000, 1000, 5000}, 1000, {{true, 4, 5000}}},
		{"one low outlier", {1000, 1000, 10, 1000, 1000}, 1000, {{false, 2, 10}}},
		{"bad trials are left out", {0, 1000, 0, 1010, 0}, 1005, {}},
		{"one good trial is too few", {0, 0, 1000, 0, 0}, 0, {}},
		{"no good trial", {0, 0, 0, 0, 0}, 0, {}},
		{"equally far: the largest goes, then too few remain", {1000, 2000, 0, 0, 0}, 0, {{true, 1, 2000}}},
		{"a spread of exactly an eighth is no agreement", {1500, 1700, 0, 0, 0}, 0, {{true, 1, 1700}}},
		{"of equal values the earlier goes first",
		 {3000, 1000, 3000, 1000, 1000},
		 1000,
		 {{true, 0, 3000}, {true, 2, 3000}}},
	};
	for (Case &c : cases) {
		std::vector<Drop> drops;
		const unsigned long got = calibrate_rules::direct_estimate(
			c.measured, [&](bool largest, int index, unsigned long value) {
				drops.push_back({largest, index, value});
			});
		EXPECT_EQ(got, c.estimate) << c.name;
		EXPECT_EQ(drops, c.drops) << c.name;
	}
}

} // namespace
