// The work queue arithmetic: how far the idle timer reaps, the busy-hash
// bucket, the colour ring, the clamping of a queue's limit and the rounds
// at which an unfinished drain is reported.
#include <gtest/gtest.h>

#include <varno/workqueue_rules.h>

namespace {

using namespace workqueue_rules;

// Runs the idle timer's loop on plain counts: reap while too many, as
// destroying a worker takes one off both counts.
int idle_left_after_reaping(int busy, int idle, bool managing)
{
	int nr_workers = busy + idle;
	while (too_many_workers(idle, nr_workers, managing, idle == 0)) {
		idle--;
		nr_workers--;
	}
	return idle;
}

TEST(WorkqueueRules, IdleTimerReapsDownToTheRatio)
{
	struct Case {
		int busy, idle;
		bool managing;
		int want;
	} cases[] = {
		{1, 9, false, 2},   // two idle workers are always kept
		{10, 9, false, 4},  // (4 - 2) x 4 = 8 is below 10: a fourth stays
		{8, 9, false, 3},   // (4 - 2) x 4 = 8 reaches 8: the fourth goes too
		{0, 2, false, 2},   // nothing beyond two
		{0, 3, false, 2},
		{100, 3, false, 3}, // far too few idle for the busy ones
		// The manager counts as one more idle worker (it is one of the
		// workers): one fewer stays on the idle list.
		{1, 9, true, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.busy << " busy, " << c.idle << " idle, managing " << c.managing);
		EXPECT_EQ(idle_left_after_reaping(c.busy, c.idle, c.managing), c.want);
	}
}

TEST(WorkqueueRules, NothingIsReapedFromAnEmptyIdleList)
{
	// A manager alone would count as three idle with two idle workers,
	// but the idle list is what is reaped from.
	EXPECT_FALSE(too_many_workers(0, 5, true, true));
	EXPECT_TRUE(too_many_workers(3, 3, false, false));
	EXPECT_FALSE(too_many_workers(3, 3, false, true));
}

TEST(WorkqueueRules, BusyHashUsesTheTopBitsOfTheGoldenRatioProduct)
{
	EXPECT_EQ(busy_hash_index(0, 6), 0u);
	// 1 x the multiplier: its top 6 bits.
	EXPECT_EQ(busy_hash_index(1, 6), static_cast<unsigned int>(0x9E37FFFFFFFC0001ULL >> 58));
	// Items a cache line apart spread over the buckets.
	bool seen[64] = {};
	int distinct = 0;
	for (u64 addr = 0xffff888000100000ULL; addr < 0xffff888000100000ULL + 64 * 64; addr += 64) {
		unsigned int b = busy_hash_index(addr, 6);
		ASSERT_LT(b, 64u);
		distinct += !seen[b];
		seen[b] = true;
	}
	EXPECT_GT(distinct, 32);
}

TEST(WorkqueueRules, ColoursCycleThroughFifteen)
{
	EXPECT_EQ(next_color(0, 15), 1);
	EXPECT_EQ(next_color(13, 15), 14);
	EXPECT_EQ(next_color(14, 15), 0);
	// A full ring: the colour after the last is the first again.
	int color = 3;
	for (int i = 0; i < 15; i++)
		color = next_color(color, 15);
	EXPECT_EQ(color, 3);
}

TEST(WorkqueueRules, LimitIsClampedWithinOneAndTheQueuesMaximum)
{
	struct Case {
		int requested, limit, want;
		bool in_range;
	} cases[] = {
		{1, 512, 1, true},      {256, 512, 256, true}, {512, 512, 512, true},
		{1000, 512, 512, false}, {-1, 512, 1, false},  {0, 512, 1, false},
		{-2147483647 - 1, 512, 1, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.requested);
		EXPECT_EQ(clamp_max_active(c.requested, c.limit), c.want);
		EXPECT_EQ(max_active_in_range(c.requested, c.limit), c.in_range);
	}
	// Unbound: never below the per-CPU limit, four per possible CPU above.
	EXPECT_EQ(unbound_max_active(512, 4, 1), 512);
	EXPECT_EQ(unbound_max_active(512, 4, 128), 512);
	EXPECT_EQ(unbound_max_active(512, 4, 129), 516);
	EXPECT_EQ(unbound_max_active(512, 4, 1024), 4096);
}

TEST(WorkqueueRules, UnfinishedDrainIsReportedAtTenAndEveryHundredToAThousand)
{
	const unsigned int want[] = {10, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
	unsigned int got[sizeof(want) / sizeof(want[0]) + 1] = {};
	unsigned int n = 0;
	for (unsigned int tries = 1; tries <= 5000 && n < sizeof(got) / sizeof(got[0]); tries++)
		if (drain_report_due(tries))
			got[n++] = tries;
	ASSERT_EQ(n, sizeof(want) / sizeof(want[0]));
	for (unsigned int i = 0; i < n; i++)
		EXPECT_EQ(got[i], want[i]);
}

} // namespace
