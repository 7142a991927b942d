// The hung-task detector's rules: which sleeping threads count as hung
// (only plain uninterruptible sleep, seen twice with the same switch count,
// never frozen or never-switched ones), the report allowance, and the
// period for a timeout.
#include <gtest/gtest.h>

#include <climits>

#include <varno/hung_task.h>

namespace {

constexpr long RUNNING = 0, INTERRUPTIBLE = 1, UNINTERRUPTIBLE = 2, KILLABLE = 0x82, STOPPED = 4,
	       UNINTERRUPTIBLE_NOLOAD = 0x402;
constexpr unsigned int FROZEN = 0x00010000, FREEZER_SKIP = 0x40000000, SOME_OTHER_FLAG = 0x40;

TEST(HungTaskRules, OnlyPlainUninterruptibleSleepIsExamined)
{
	struct {
		long state;
		hung_task_verdict verdict;
	} cases[] = {
		{RUNNING, hung_task_verdict::skip},	 {INTERRUPTIBLE, hung_task_verdict::skip},
		{KILLABLE, hung_task_verdict::skip},	 {STOPPED, hung_task_verdict::skip},
		{UNINTERRUPTIBLE_NOLOAD, hung_task_verdict::skip}, {UNINTERRUPTIBLE, hung_task_verdict::hung},
	};
	for (auto &c : cases) {
		unsigned long last = 7;
		EXPECT_EQ(hung_task_examine(c.state, 0, 7, &last), c.verdict) << c.state;
		EXPECT_EQ(last, 7UL);
	}
}

TEST(HungTaskRules, FrozenAndNeverSwitchedThreadsAreSkipped)
{
	struct {
		unsigned int flags;
		unsigned long switches;
		hung_task_verdict verdict;
	} cases[] = {
		{FROZEN, 5, hung_task_verdict::skip},
		{FREEZER_SKIP, 5, hung_task_verdict::skip},
		{FROZEN | FREEZER_SKIP, 5, hung_task_verdict::skip},
		{SOME_OTHER_FLAG, 5, hung_task_verdict::hung},
		{0, 0, hung_task_verdict::skip},
	};
	for (auto &c : cases) {
		unsigned long last = c.switches;
		EXPECT_EQ(hung_task_examine(UNINTERRUPTIBLE, c.flags, c.switches, &last), c.verdict) << c.flags;
	}
}

TEST(HungTaskRules, ATaskIsHungOnlyWhenItDidNotRunBetweenTwoWalks)
{
	unsigned long last = 0;
	// First walk: asleep after 3 switches; remembered, not reported.
	EXPECT_EQ(hung_task_examine(UNINTERRUPTIBLE, 0, 3, &last), hung_task_verdict::seen);
	EXPECT_EQ(last, 3UL);
	// Second walk, same count: hung, and again at every later walk.
	EXPECT_EQ(hung_task_examine(UNINTERRUPTIBLE, 0, 3, &last), hung_task_verdict::hung);
	EXPECT_EQ(hung_task_examine(UNINTERRUPTIBLE, 0, 3, &last), hung_task_verdict::hung);
	// It ran and went to sleep again: a fresh start.
	EXPECT_EQ(hung_task_examine(UNINTERRUPTIBLE, 0, 4, &last), hung_task_verdict::seen);
	EXPECT_EQ(last, 4UL);
	// Running in between does not touch the remembered count.
	EXPECT_EQ(hung_task_examine(RUNNING, 0, 9, &last), hung_task_verdict::skip);
	EXPECT_EQ(last, 4UL);
}

TEST(HungTaskRules, WarningsAllowance)
{
	struct {
		int before;
		bool report;
		int after;
	} cases[] = {{10, true, 9}, {1, true, 0}, {0, false, 0}, {-1, true, -1}, {-5, true, -5}};
	for (auto &c : cases) {
		int warnings = c.before;
		EXPECT_EQ(hung_task_take_warning(&warnings), c.report) << c.before;
		EXPECT_EQ(warnings, c.after) << c.before;
	}
	// Two allowed, then silence.
	int warnings = 2;
	int reports = 0;
	for (int i = 0; i < 5; i++)
		reports += hung_task_take_warning(&warnings);
	EXPECT_EQ(reports, 2);
}

TEST(HungTaskRules, PeriodForTheTimeout)
{
	EXPECT_EQ(hung_task_sleep_jiffies(120), 120L * 250);
	EXPECT_EQ(hung_task_sleep_jiffies(1), 250L);
	EXPECT_EQ(hung_task_sleep_jiffies(0), LONG_MAX);
	EXPECT_EQ(hung_task_sleep_jiffies(HUNG_TASK_TIMEOUT_MAX), static_cast<long>(HUNG_TASK_TIMEOUT_MAX * 250));
	EXPECT_GT(hung_task_sleep_jiffies(HUNG_TASK_TIMEOUT_MAX), 0L);
}

} // namespace
