// The filtered scheduler clock: it follows the raw clock from the last
// tick, stands still when the raw clock goes back, never falls behind the
// tick's global time and is held one tick period ahead of it at most, all
// across the wrap of the 64-bit counter.
#include <gtest/gtest.h>

#include <varno/sched/clock_rules.h>

namespace {

constexpr u64 WINDOW = 4000000; // one tick at 250 Hz

struct FilterCase {
	const char *what;
	u64 now, tick_raw, tick_gtod, old;
	u64 expect;
};

} // namespace

TEST(SchedClockRules, FilteredClockStaysInsideTheTickWindow)
{
	constexpr u64 G = 1000000000; // global time at the last tick
	constexpr u64 WRAP = ~0ULL - 1000; // a global time just before the wrap
	const FilterCase cases[] = {
		{"follows the raw clock from the tick", 5000 + 1500, 5000, G, G, G + 1500},
		{"a raw clock gone back stands still at the last value", 4000, 5000, G, G + 700, G + 700},
		{"a raw clock gone back never goes below the tick's time", 4000, 5000, G, G - 10, G},
		{"never goes back behind the value last returned", 5000 + 100, 5000, G, G + 900, G + 900},
		{"held one window ahead of the tick's time", 5000 + 3 * WINDOW, 5000, G, G, G + WINDOW},
		{"a value already past the window is kept, not lowered", 5000 + 3 * WINDOW, 5000, G,
		 G + 2 * WINDOW, G + 2 * WINDOW},
		{"exactly one window ahead is allowed", 5000 + WINDOW, 5000, G, G, G + WINDOW},
		{"wraps with the global time", 5000 + 3000, 5000, WRAP, WRAP, WRAP + 3000},
		{"the window wraps too", 5000 + 3 * WINDOW, 5000, WRAP, WRAP, WRAP + WINDOW},
		{"a raw counter that wrapped since the tick still advances", 100, ~0ULL - 99, G, G, G + 200},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sched_clock_rules::filter(c.now, c.tick_raw, c.tick_gtod, c.old, WINDOW), c.expect) << c.what;
}

TEST(SchedClockRules, LaterAndEarlierSurviveTheWrap)
{
	EXPECT_EQ(sched_clock_rules::later(~0ULL, 5), 5u);
	EXPECT_EQ(sched_clock_rules::earlier(~0ULL, 5), ~0ULL);
	EXPECT_EQ(sched_clock_rules::later(7, 9), 9u);
	EXPECT_EQ(sched_clock_rules::earlier(7, 9), 7u);
}
