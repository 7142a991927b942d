// CPU-time arithmetic: the user/system split rescaled to the run time
// (never going backwards), the overflow-safe scaling, the forwarding of an
// expired periodic CPU-time timer with its overrun count, and the rounding
// of interval-timer values and resource limits to ticks.

#include <gtest/gtest.h>

#include "cputime_kernel.h"

namespace {

constexpr u64 TICK = 4000000ULL; // ns

struct Prev {
	u64 ut = 0, st = 0;
};

TEST(Cputime, ScalesTheSplitToTheRunTime)
{
	// 3 user ticks, 1 system tick, 8 ticks of run time: 6 and 2.
	Prev p;
	cputime_adjust_values(3, 1, 8 * TICK, &p.ut, &p.st);
	EXPECT_EQ(p.ut, 6u);
	EXPECT_EQ(p.st, 2u);
}

TEST(Cputime, AllUserOrAllSystemTakesTheWholeRunTime)
{
	Prev p;
	cputime_adjust_values(5, 0, 9 * TICK + 123, &p.ut, &p.st);
	EXPECT_EQ(p.ut, 9u);
	EXPECT_EQ(p.st, 0u);
	Prev q;
	cputime_adjust_values(0, 5, 7 * TICK, &q.ut, &q.st);
	EXPECT_EQ(q.ut, 0u);
	EXPECT_EQ(q.st, 7u);
}

TEST(Cputime, ReportsNeverGoBackwards)
{
	Prev p;
	cputime_adjust_values(1, 3, 8 * TICK, &p.ut, &p.st);
	EXPECT_EQ(p.st, 6u);
	EXPECT_EQ(p.ut, 2u);
	// The ticks now say mostly user, but the system share reported
	// stays.
	cputime_adjust_values(9, 3, 12 * TICK, &p.ut, &p.st);
	EXPECT_EQ(p.st, 6u);
	EXPECT_EQ(p.ut, 9u);
	// Run time not above what was reported: the same values again.
	cputime_adjust_values(20, 20, 10 * TICK, &p.ut, &p.st);
	EXPECT_EQ(p.st, 6u);
	EXPECT_EQ(p.ut, 9u);
}

TEST(Cputime, ScaleStimeAvoidsOverflow)
{
	EXPECT_EQ(scale_stime(1, 8, 4), 2u);
	EXPECT_EQ(scale_stime(0, 100, 50), 0u);
	// Products far beyond 64 bits come out close to the exact value.
	const u64 big = 1ULL << 40;
	u64 r = scale_stime(big, big, 2 * big);
	EXPECT_NEAR(static_cast<double>(r), static_cast<double>(big / 2), static_cast<double>(big) / 1e6);
	r = scale_stime(3ULL << 50, 1ULL << 45, 1ULL << 52);
	EXPECT_NEAR(static_cast<double>(r), static_cast<double>(3ULL << 43), static_cast<double>(1ULL << 43) / 1e6);
}

TEST(CpuTimerForward, OneShotAndNotYetDueStay)
{
	u64 exp = 100;
	EXPECT_EQ(cpu_timer_forward(&exp, 0, 500), 0u);
	EXPECT_EQ(exp, 100u);
	EXPECT_EQ(cpu_timer_forward(&exp, 10, 99), 0u);
	EXPECT_EQ(exp, 100u);
}

TEST(CpuTimerForward, MovesPastNowCountingIntervals)
{
	struct Case {
		u64 expires, incr, now, want_expires, want_overruns;
	} cases[] = {
		{100, 10, 100, 110, 1},        // exactly due
		{100, 10, 105, 110, 1},
		{100, 10, 110, 120, 2},
		{100, 10, 199, 200, 10},
		{100, 10, 140, 150, 5},        // whole multiples of the interval
		{100, 10, 260, 270, 17},
		{100, 7, 1000000, 1000001, 142843},
		{1, 1, 1ULL << 40, (1ULL << 40) + 1, 1ULL << 40},
	};
	for (const Case &c : cases) {
		u64 exp = c.expires;
		EXPECT_EQ(cpu_timer_forward(&exp, c.incr, c.now), c.want_overruns) << c.now;
		EXPECT_EQ(exp, c.want_expires) << c.now;
		EXPECT_GT(exp, c.now);
	}
}

TEST(ItimerTicks, RoundsUpAndRecordsTheExcess)
{
	kern_timeval tv = {0, 10000}; // 10 ms: 2.5 ticks
	u32 err = 0;
	EXPECT_EQ(timeval_to_cputime_ticks(&tv, &err), 3u);
	EXPECT_EQ(err, 2000000u);
	tv = {1, 0};
	EXPECT_EQ(timeval_to_cputime_ticks(&tv, &err), 250u);
	EXPECT_EQ(err, 0u);
	tv = {0, 1};
	EXPECT_EQ(timeval_to_cputime_ticks(&tv, &err), 1u);
	EXPECT_EQ(err, 3999000u);
	tv = {0, 0};
	EXPECT_EQ(timeval_to_cputime_ticks(&tv, &err), 0u);
	EXPECT_EQ(err, 0u);
	// Beyond any run time: saturates instead of wrapping.
	tv = {0x7fffffffffffffffL, 999999};
	u64 t = timeval_to_cputime_ticks(&tv, &err);
	EXPECT_GT(t, 1ULL << 40);
	EXPECT_EQ(err, 0u);
}

// The limits in ticks, which the tick's limit check and the scheduler's
// real-time watchdog share: rounding up, and saturating instead of
// wrapping for limits near the top of the range.
TEST(Cputime, LimitsInTicksRoundUpAndNeverWrap)
{
	const struct {
		unsigned long secs;
		u64 ticks;
	} cpu[] = {{0, 0}, {1, 250}, {3, 750}, {~0UL / 250, (~0UL / 250) * 250}, {~0UL / 250 + 1, ~0ULL},
		   {1UL << 63, ~0ULL}, {~0UL - 1, ~0ULL}};
	for (const auto &c : cpu)
		EXPECT_EQ(rlimit_cpu_ticks(c.secs), c.ticks) << c.secs;
	const struct {
		unsigned long usecs;
		unsigned long ticks;
	} rt[] = {{0, 0}, {1, 1}, {4000, 1}, {4001, 2}, {20000, 5}, {20001, 6},
		  {~0UL - 1, (~0UL - 1) / 4000 + 1}, {~0UL - 3999, (~0UL - 3999) / 4000 + 1}};
	for (const auto &c : rt)
		EXPECT_EQ(rttime_limit_ticks(c.usecs), c.ticks) << c.usecs;
}

} // namespace
