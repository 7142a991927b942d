// Flow-label leases: who may join a label, linger and expiry requests as
// ticks, and when the table refuses a socket one more label.
#include <gtest/gtest.h>

#include <varno/ip6_flowlabel_rules.h>

namespace {

using namespace ip6_flowlabel_rules;

TEST(FlowlabelRules, JoinFollowsTheShareMode)
{
	struct Case {
		const char *what;
		int held, asked;
		bool excl, same_process, same_user;
		int want;
	};
	const Case cases[] = {
		{"anybody joins a label shared with any", FLR_SHARE_ANY, FLR_SHARE_ANY, false, false, false, 0},
		{"an exclusive request finds it taken", FLR_SHARE_ANY, FLR_SHARE_ANY, true, true, true, -EEXIST},
		{"nobody joins an exclusive label", FLR_SHARE_EXCLUSIVE, FLR_SHARE_EXCLUSIVE, false, true, true, -EPERM},
		{"the modes must agree", FLR_SHARE_ANY, FLR_SHARE_USER, false, true, true, -EPERM},
		{"the creating process joins its own", FLR_SHARE_PROCESS, FLR_SHARE_PROCESS, false, true, false, 0},
		{"another process does not", FLR_SHARE_PROCESS, FLR_SHARE_PROCESS, false, false, true, -EPERM},
		{"the same user joins", FLR_SHARE_USER, FLR_SHARE_USER, false, false, true, 0},
		{"another user does not", FLR_SHARE_USER, FLR_SHARE_USER, false, true, false, -EPERM},
		{"exclusive requests fail first", FLR_SHARE_EXCLUSIVE, FLR_SHARE_ANY, true, false, false, -EEXIST},
	};
	for (const Case &c : cases)
		EXPECT_EQ(join_error(c.held, c.asked, c.excl, c.same_process, c.same_user), c.want) << c.what;
}

TEST(FlowlabelRules, ShareModesAtCreation)
{
	for (int share = 0; share < 256; share++) {
		const bool want = share == 1 || share == 2 || share == 3 || share == 255;
		EXPECT_EQ(share_valid(share), want) << share;
	}
}

TEST(FlowlabelRules, LifetimesBecomeTicks)
{
	struct Case {
		unsigned int seconds;
		bool privileged;
		int err;
		long ticks;
	};
	const Case cases[] = {
		{0, false, 0, 6 * 250},    {3, false, 0, 6 * 250},     {6, false, 0, 6 * 250},
		{150, false, 0, 150 * 250}, {151, false, -EPERM, -1},  {200, false, -EPERM, -1},
		{200, true, 0, 200 * 250},  {65535, true, 0, 65535L * 250},
	};
	for (const Case &c : cases) {
		long ticks = -1;
		EXPECT_EQ(lifetime_ticks(c.seconds, c.privileged, &ticks), c.err) << c.seconds;
		EXPECT_EQ(ticks, c.ticks) << c.seconds;
	}
}

TEST(FlowlabelRules, RoomInTheTable)
{
	struct Case {
		const char *what;
		int in_table, held;
		bool privileged;
		bool want;
	};
	const Case cases[] = {
		{"an almost empty table takes anything", 31, 100, false, true},
		{"the 33rd label of a socket is refused", 32, 32, false, false},
		{"the 32nd is not", 32, 31, false, true},
		{"privilege lifts the socket limit", 32, 32, true, true},
		{"a half-full table refuses a second label", 2049, 1, false, false},
		{"but takes a first", 2049, 0, false, true},
		{"a three-quarter-full table refuses all", 3073, 0, false, false},
		{"privilege lifts that too", 3073, 5, true, true},
		{"a full table refuses even privilege", 4096, 0, true, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(room_for_one_more(c.in_table, c.held, c.privileged), c.want) << c.what;
}

} // namespace
