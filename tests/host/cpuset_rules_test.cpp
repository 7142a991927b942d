// The memory-pressure meter of a cpuset: its decay, what an update takes
// in, and the cap on a burst of events.
#include <gtest/gtest.h>

#include <varno/cpuset_rules.h>

namespace {

using namespace cpuset_rules;

// The value decays by 933/1000 a second (integer division), so that ten
// quiet seconds leave about half of it.
TEST(CpusetMemoryPressure, DecaysToAboutHalfInTenQuietSeconds)
{
	const struct {
		int val;
		long seconds;
		int expected;
	} cases[] = {
		{1000, 0, 1000}, // within the same second nothing changes
		{1000, 1, 933},
		{1000, 10, 495},
		{100000, 10, 49978},
		{100000, 99, 97},
		{100000, 5000, 97}, // a long quiet spell decays 99 times at most
		{1000, -3, 1000},  // a clock set back counts no second
	};
	for (const auto &c : cases) {
		fmeter_state fm = {0, c.val, 100};
		fmeter_update(fm, 100 + c.seconds);
		EXPECT_EQ(fm.val, c.expected) << c.val << " after " << c.seconds << " s";
		EXPECT_EQ(fm.time, 100 + c.seconds);
	}
}

// Events of one second are counted, and the next second's update takes in
// 67/1000 of the count.
TEST(CpusetMemoryPressure, EventsAreTakenInAtTheNextSecond)
{
	fmeter_state fm = {};
	fmeter_update(fm, 50);
	for (int i = 0; i < 10; i++)
		fmeter_markevent(fm, 50);
	EXPECT_EQ(fm.cnt, 10 * FM_SCALE);
	EXPECT_EQ(fm.val, 0);
	fmeter_update(fm, 51);
	EXPECT_EQ(fm.val, 670);
	EXPECT_EQ(fm.cnt, 0);
}

TEST(CpusetMemoryPressure, ABurstCapsTheCount)
{
	fmeter_state fm = {0, 0, 7};
	for (int i = 0; i < 5000; i++)
		fmeter_markevent(fm, 7);
	EXPECT_EQ(fm.cnt, FM_MAXCNT);
	fmeter_update(fm, 8);
	EXPECT_EQ(fm.val, 67000);
}

} // namespace
