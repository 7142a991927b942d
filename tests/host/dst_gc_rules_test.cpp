// The destination collection's timing: the back-off while entries stay
// referenced, the reset on progress, and a hand-over pulling a backed-off
// collection in.
#include <gtest/gtest.h>

#include "../../net/core/dst_gc_rules.h"

namespace {

using namespace dst_gc_rules;

// The state a first hand-over leaves: the next run in 0.1 s.
constexpr Timer handed_over()
{
	Timer t{DST_GC_MAX, 0};
	on_handover(t);
	return t;
}

TEST(DstGcRules, RunsBackOffByAGrowingStepWhileEntriesStayReferenced)
{
	// The delays between runs while one entry stays referenced.
	const unsigned long expected[] = {25, 150, 400, 775, 1275, 1900, 2650};
	Timer t = handed_over();
	EXPECT_EQ(t.expires, expected[0]);
	for (size_t i = 1; i < sizeof(expected) / sizeof(expected[0]); i++) {
		t = after_run(t, 0, 1);
		EXPECT_EQ(t.expires, expected[i]) << "run " << i;
		EXPECT_EQ(t.inc, DST_GC_INC * (i + 1)) << "run " << i;
	}
	EXPECT_FALSE(rounded(775));
	EXPECT_TRUE(rounded(1275));
}

TEST(DstGcRules, BackOffStopsAtTheCap)
{
	Timer t = handed_over();
	for (int i = 0; i < 100; i++)
		t = after_run(t, 0, 1);
	EXPECT_EQ(t.expires, DST_GC_MAX);
	EXPECT_TRUE(rounded(t.expires));
}

TEST(DstGcRules, ProgressAboveATenthResetsToTheShortestDelay)
{
	const struct {
		unsigned long work, delayed;
		bool backs_off;
	} cases[] = {
		{0, 1, true}, {1, 10, true}, {1, 19, true}, {2, 19, false}, {1, 9, false}, {5, 5, false},
	};
	for (const auto &c : cases) {
		const Timer t = after_run({500, 775}, c.work, c.delayed);
		if (c.backs_off) {
			EXPECT_EQ(t.expires, 1275u) << c.work << "/" << c.delayed;
			EXPECT_EQ(t.inc, 625u) << c.work << "/" << c.delayed;
		} else {
			EXPECT_EQ(t.expires, DST_GC_MIN) << c.work << "/" << c.delayed;
			EXPECT_EQ(t.inc, DST_GC_INC) << c.work << "/" << c.delayed;
		}
	}
}

TEST(DstGcRules, HandOverPullsABackedOffCollectionIn)
{
	Timer backed_off{625, 1275};
	EXPECT_TRUE(on_handover(backed_off));
	EXPECT_EQ(backed_off.inc, DST_GC_INC);
	EXPECT_EQ(backed_off.expires, DST_GC_MIN);
	// Already at the shortest step: nothing to pull in.
	Timer soon{DST_GC_INC, 25};
	EXPECT_FALSE(on_handover(soon));
	EXPECT_EQ(soon.inc, DST_GC_INC);
	EXPECT_EQ(soon.expires, 25u);
}

} // namespace
