// The rate limiter against the real tick counter.
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ratelimit.h>

KTEST(ratelimit, burst_within_one_window)
{
	// A window far longer than the test: only the burst decides.
	DEFINE_RATELIMIT_STATE(rs, 3600 * HZ, 3);
	int allowed = 0;

	for (int i = 0; i < 5; i++)
		allowed += ___ratelimit(&rs, __func__);
	KT_EXPECT_EQ(allowed, 3);
	KT_EXPECT_EQ(rs.missed, 2);
	KT_EXPECT(!time_after(rs.begin, jiffies));
}

KTEST(ratelimit, zero_interval_allows_everything)
{
	DEFINE_RATELIMIT_STATE(rs, 0, 0);
	for (int i = 0; i < 20; i++)
		KT_EXPECT_EQ(___ratelimit(&rs, __func__), 1);
}

// The first call after the window reports the suppressed count once, with
// the caller's name (the boot test checks the line), and is allowed.
KTEST(ratelimit, suppressed_count_reported_when_window_ends)
{
	// A window no stall of the host outlasts; the test ends it itself.
	DEFINE_RATELIMIT_STATE(rs, 3600 * HZ, 1);

	KT_EXPECT_EQ(___ratelimit(&rs, "ktest_ratelimit"), 1);
	KT_EXPECT_EQ(___ratelimit(&rs, "ktest_ratelimit"), 0);
	KT_EXPECT_EQ(___ratelimit(&rs, "ktest_ratelimit"), 0);
	// The tick counter may not run yet: move the window into the past.
	rs.begin = jiffies - static_cast<unsigned long>(rs.interval) - 1;
	KT_EXPECT_EQ(___ratelimit(&rs, "ktest_ratelimit"), 1);
	KT_EXPECT_EQ(rs.missed, 0);
}
