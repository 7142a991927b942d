// The timer slack of select, poll and epoll sleeps.
#include <gtest/gtest.h>

#include "../../fs/select_rules.h"

namespace {

using namespace select_rules;

TEST(SelectSlack, Estimate)
{
	const struct {
		long sec, nsec;
		bool niced;
		long slack;
	} rows[] = {
		{10, 0, false, 10000000},    // 0.1 % of 10 s
		{10, 0, true, 50000000},     // 0.5 % when niced
		{1000, 0, false, 100000000}, // capped at 100 ms
		{21, 0, true, 100000000},
		{20, 0, true, 100000000},    // 20 s niced is exactly the cap
		{0, 1000000, false, 1000},
		{100, 999999999, false, 100000000},
		{-1, 500000000, false, 0},   // the end is past
		{0, 0, false, 0},
	};
	for (auto r : rows)
		EXPECT_EQ(slack_estimate(r.sec, r.nsec, r.niced), r.slack) << r.sec << "." << r.nsec;
}

TEST(SelectSlack, TaskSlackAndRealTime)
{
	// The task's own slack is the least; a real-time task gets none.
	EXPECT_EQ(task_slack(false, 1000, 50000), 50000);
	EXPECT_EQ(task_slack(false, 10000000, 50000), 10000000);
	EXPECT_EQ(task_slack(true, 10000000, 50000), 0);
}

} // namespace
