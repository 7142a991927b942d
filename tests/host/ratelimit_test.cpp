// The message rate limiter against a hand-driven tick counter.
#include <gtest/gtest.h>

#include <vector>

#include <varno/jiffies.h>
#include <varno/ratelimit.h>
#include <varno/spinlock.h>

namespace {

class Ratelimit : public ::testing::Test {
protected:
	void SetUp() override { jiffies = 1000; }
	void TearDown() override { jiffies = 0; }

	// Results of n calls at the current tick.
	std::vector<int> calls(struct ratelimit_state *rs, int n)
	{
		std::vector<int> r;
		for (int i = 0; i < n; i++)
			r.push_back(___ratelimit(rs, "caller"));
		return r;
	}
};

int count(const std::vector<int> &v, int x)
{
	int n = 0;
	for (int e : v)
		n += e == x;
	return n;
}

TEST_F(Ratelimit, BurstOfTenInFiveSecondsThenSuppressedCountResets)
{
	DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	ASSERT_EQ(rs.interval, 1250);

	auto first = calls(&rs, 15);
	EXPECT_EQ(count(first, 1), 10);
	EXPECT_EQ(count(first, 0), 5);
	EXPECT_EQ(std::vector<int>(first.begin(), first.begin() + 10), std::vector<int>(10, 1));
	EXPECT_EQ(rs.missed, 5);
	EXPECT_EQ(rs.begin, 1000UL);

	// Still inside the window at exactly begin + interval.
	jiffies = 1000 + 1250;
	EXPECT_EQ(___ratelimit(&rs, "caller"), 0);
	EXPECT_EQ(rs.missed, 6);

	// Past the window: the suppressed count is reported and cleared, and
	// this call is allowed and opens the next window.
	jiffies = 1000 + 1251;
	EXPECT_EQ(___ratelimit(&rs, "caller"), 1);
	EXPECT_EQ(rs.missed, 0);
	EXPECT_EQ(rs.printed, 1);
	EXPECT_EQ(rs.begin, 0UL);
	EXPECT_EQ(___ratelimit(&rs, "caller"), 1);
	EXPECT_EQ(rs.begin, 1000UL + 1251);
}

struct LimitCase {
	const char *what;
	int interval;
	int burst;
	int allowed_of_20;
};

TEST_F(Ratelimit, IntervalAndBurstEdgeValues)
{
	const LimitCase cases[] = {
		{"interval 0 disables limiting", 0, 0, 20},
		{"interval 0 with a burst", 0, 3, 20},
		{"burst 0 never allows", 1250, 0, 0},
		{"burst 1", 1250, 1, 1},
		{"burst above the calls", 1250, 50, 20},
	};
	for (const LimitCase &c : cases) {
		struct ratelimit_state rs;
		ratelimit_state_init(&rs, c.interval, c.burst);
		EXPECT_EQ(count(calls(&rs, 20), 1), c.allowed_of_20) << c.what;
	}
}

TEST_F(Ratelimit, ContendedStateRefusesWithoutWaiting)
{
	DEFINE_RATELIMIT_STATE(rs, 1250, 10);

	raw_spin_lock(&rs.lock);
	EXPECT_EQ(___ratelimit(&rs, "caller"), 0);
	raw_spin_unlock(&rs.lock);
	// Contention is not counted as a suppressed message.
	EXPECT_EQ(rs.missed, 0);
	EXPECT_EQ(___ratelimit(&rs, "caller"), 1);
}

TEST_F(Ratelimit, InterruptStateIsRestored)
{
	DEFINE_RATELIMIT_STATE(rs, 1250, 1);

	for (unsigned long start : {X86_EFLAGS_IF, 0UL}) {
		host_irq_flags = start;
		___ratelimit(&rs, "caller");
		EXPECT_EQ(host_irq_flags, start);
	}
	host_irq_flags = X86_EFLAGS_IF;
}

TEST_F(Ratelimit, WindowSurvivesTickCounterWrap)
{
	DEFINE_RATELIMIT_STATE(rs, 100, 2);

	jiffies = ~0UL - 10;
	EXPECT_EQ(count(calls(&rs, 3), 1), 2);
	jiffies = 50; // 61 ticks later: same window
	EXPECT_EQ(___ratelimit(&rs, "caller"), 0);
	jiffies = 95; // 106 ticks later: next window
	EXPECT_EQ(___ratelimit(&rs, "caller"), 1);
}

} // namespace
