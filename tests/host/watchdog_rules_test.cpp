// The soft lock-up decision: a processor is stuck once its last sign of
// life is more than twice the threshold old, and the report gives how long;
// and the sample period (five samples per lock-up threshold).
#include <gtest/gtest.h>

#include <varno/nmi.h>

namespace {

TEST(SoftLockupDecision, StuckOnlyPastTwiceTheThreshold)
{
	struct {
		unsigned long touch_ts, now;
		int thresh;
		unsigned int duration;
	} cases[] = {
		{100, 100, 10, 0},  // just stamped
		{100, 119, 10, 0},
		{100, 120, 10, 0},  // exactly twice the threshold: not yet
		{100, 121, 10, 21}, // past it: stuck for the whole time
		{100, 122, 10, 22},
		{100, 102, 1, 0},
		{100, 103, 1, 3},
		{100, 100, 0, 0},   // a zero threshold never sees a lock-up at once
		{100, 101, 0, 1},
		{100, 90, 10, 0},   // a stamp from the future (clock read on another path)
	};
	for (auto &c : cases)
		EXPECT_EQ(softlockup_duration(c.touch_ts, c.now, c.thresh), c.duration)
			<< c.touch_ts << " " << c.now << " " << c.thresh;
}

TEST(SoftLockupDecision, SamplePeriodIsAFifthOfTheLockupThreshold)
{
	EXPECT_EQ(watchdog_sample_period(10), 4000000000ULL);
	EXPECT_EQ(watchdog_sample_period(5), 2000000000ULL);
	EXPECT_EQ(watchdog_sample_period(1), 400000000ULL);
	EXPECT_EQ(watchdog_sample_period(60), 24000000000ULL);
}

} // namespace
