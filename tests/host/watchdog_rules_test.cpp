// The soft lock-up decision: a processor is stuck once its last sign of
// life is more than twice the threshold old, and the report gives how long;
// the sample period (five samples per lock-up threshold); and the hard
// lock-up check at each counter overflow.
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

// A processor whose timer stops while its counter still overflows: one
// report per lock-up, none after a touch, and a new one once the timer has
// fired in between.
TEST(HardLockupCheck, ReportsOncePerLockupAndSkipsAfterATouch)
{
	bool touch = false, warned = false;
	unsigned long saved = 0;
	struct {
		bool touch_before;
		unsigned long count;
		hardlockup_verdict verdict;
		unsigned long saved_after;
		bool warned_after;
	} steps[] = {
		{false, 1, hardlockup_verdict::alive, 1, false},
		{false, 2, hardlockup_verdict::alive, 2, false},
		{false, 2, hardlockup_verdict::lockup, 2, true},           // the timer stopped
		{false, 2, hardlockup_verdict::reported_already, 2, true}, // still stuck: once only
		{true, 2, hardlockup_verdict::touched, 2, true},           // a touch skips one check
		{false, 3, hardlockup_verdict::alive, 3, false},           // fired again: recovered
		{false, 3, hardlockup_verdict::lockup, 3, true},           // a new lock-up is reported
		{true, 9, hardlockup_verdict::touched, 3, true},           // a touch neither saves nor clears
	};
	int i = 0;
	for (auto &s : steps) {
		touch = s.touch_before;
		EXPECT_EQ(hardlockup_check(&touch, s.count, &saved, &warned), s.verdict) << "step " << i;
		EXPECT_FALSE(touch) << "step " << i;
		EXPECT_EQ(saved, s.saved_after) << "step " << i;
		EXPECT_EQ(warned, s.warned_after) << "step " << i;
		i++;
	}
}

} // namespace
