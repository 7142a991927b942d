// The words of /sys/power/state and pm_test, the labels the platform's
// valid states give, and the rings and names of the suspend statistics.
#include <gtest/gtest.h>

#include <cstring>

// The statistics record names a field after the C library's errno macro,
// and these tests read that field: the macro is not needed here.
#undef errno
#include <varno/suspend_rules.h>

using namespace suspend_rules;

namespace {

const char *const LABELS[STATE_COUNT] = {nullptr, "freeze", "standby", "mem"};
const char *const TESTS[TEST_COUNT] = {"none", "core", "processors", "platform", "devices", "freezer"};

int decode(const char *word, const int states[STATE_COUNT])
{
	return decode_state(word, strlen(word), LABELS, states);
}

TEST(SuspendRules, StateWordsMatchWholeOfferedLabels)
{
	const int states[STATE_COUNT] = {0, 1, 0, 3};
	const struct {
		const char *word;
		int state;
	} cases[] = {
		{"mem", 3},   {"mem\n", 3}, {"freeze", 1}, {"freeze\nx", 1}, {"disk", STATE_DISK}, {"disk\n", STATE_DISK},
		{"me", 0},    {"memory", 0}, {"standby", 0}, {"", 0},	     {"\n", 0},		   {"Mem", 0},
		{"disks", 0}, {"mem ", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(decode(c.word, states), c.state) << c.word;
}

TEST(SuspendRules, ALabelEntersTheStateItCarries)
{
	// Relative labels: "mem" carries freeze when the platform has none.
	int states[STATE_COUNT] = {};
	fill_states(states, false, false, true);
	EXPECT_EQ(decode("mem", states), 1);
	EXPECT_EQ(decode("freeze", states), 0);
	EXPECT_EQ(decode("standby", states), 0);
}

TEST(SuspendRules, ValidStatesFillTheLabelsFromMemDown)
{
	const struct {
		bool standby, mem, relative;
		int expect[STATE_COUNT];
	} cases[] = {
		{false, false, false, {0, 1, 0, 0}}, {false, true, false, {0, 1, 0, 3}}, {true, true, false, {0, 1, 2, 3}},
		{true, false, false, {0, 1, 2, 0}},  {false, false, true, {0, 0, 0, 1}}, {false, true, true, {0, 0, 1, 3}},
		{true, true, true, {0, 1, 2, 3}},    {true, false, true, {0, 0, 1, 2}},
	};
	for (const auto &c : cases) {
		int states[STATE_COUNT] = {9, 9, 9, 9};
		fill_states(states, c.standby, c.mem, c.relative);
		for (int i = 0; i < STATE_COUNT; i++)
			EXPECT_EQ(states[i], c.expect[i]) << c.standby << c.mem << c.relative << " label " << i;
	}
}

TEST(SuspendRules, TestLevelNamesMatchExactly)
{
	const struct {
		const char *word;
		int level;
	} cases[] = {
		{"none", 0},  {"core", 1},   {"processors", 2}, {"platform", 3}, {"devices\n", 4}, {"freezer", 5},
		{"device", -1}, {"devicess", -1}, {"", -1},	    {"NONE", -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(decode_test_level(c.word, strlen(c.word), TESTS), c.level) << c.word;
}

TEST(SuspendRules, TheErrorRingKeepsTheLastTwoNewestBeforeTheIndex)
{
	suspend_stats stats{};
	record_failed_errno(stats, -1);
	EXPECT_EQ(stats.errno[ring_slot(stats.last_failed_errno, 0)], -1);
	EXPECT_EQ(stats.errno[ring_slot(stats.last_failed_errno, 1)], 0);
	record_failed_errno(stats, -2);
	record_failed_errno(stats, -3);
	EXPECT_EQ(stats.errno[ring_slot(stats.last_failed_errno, 0)], -3);
	EXPECT_EQ(stats.errno[ring_slot(stats.last_failed_errno, 1)], -2);
	// A corrupt index still names a slot of the ring.
	stats.last_failed_errno = -7;
	record_failed_errno(stats, -4);
	EXPECT_GE(stats.last_failed_errno, 0);
	EXPECT_LT(stats.last_failed_errno, REC_FAILED_NUM);
	EXPECT_EQ(stats.errno[ring_slot(stats.last_failed_errno, 0)], -4);
}

TEST(SuspendRules, StepNamesLeaveTheUnnamedEmpty)
{
	const struct {
		int step;
		const char *name;
	} cases[] = {
		{SUSPEND_FREEZE, "freeze"},	{SUSPEND_PREPARE, "prepare"},	    {SUSPEND_SUSPEND, "suspend"},
		{SUSPEND_SUSPEND_LATE, ""},	{SUSPEND_SUSPEND_NOIRQ, "suspend_noirq"}, {SUSPEND_RESUME_NOIRQ, "resume_noirq"},
		{SUSPEND_RESUME_EARLY, ""},	{SUSPEND_RESUME, "resume"},	    {0, ""},
		{99, ""},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(step_name(c.step), c.name) << c.step;
}

} // namespace
