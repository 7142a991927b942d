// Traffic-control arithmetic: automatic handles, the shift bounds of size
// tables, and the rate estimator's averaging.
#include <gtest/gtest.h>

#include "../../net/core/gen_estimator_rules.h"
#include "../../net/sched/sch_rules.h"

namespace {

TEST(sch_rules, automatic_handles_advance_one_major_and_wrap_before_ffff)
{
	EXPECT_EQ(sch_rules::next_autohandle(sch_rules::autohandle_start), 0x80010000U);
	EXPECT_EQ(sch_rules::next_autohandle(0x80010000U), 0x80020000U);
	EXPECT_EQ(sch_rules::next_autohandle(0xFFFD0000U), 0xFFFE0000U);
	EXPECT_EQ(sch_rules::next_autohandle(0xFFFE0000U), 0x80000000U);
	// A full round of tries visits every major from 8000 to FFFE once.
	unsigned int h = sch_rules::autohandle_start;
	bool seen[0x8000] = {};
	for (int i = 0; i < 0x7FFF; i++) {
		h = sch_rules::next_autohandle(h);
		ASSERT_EQ(h & 0xFFFFU, 0U);
		ASSERT_GE(h >> 16, 0x8000U);
		ASSERT_LT(h >> 16, 0xFFFFU);
		EXPECT_FALSE(seen[(h >> 16) - 0x8000]) << std::hex << h;
		seen[(h >> 16) - 0x8000] = true;
	}
	EXPECT_EQ(h, sch_rules::autohandle_start);
}

TEST(sch_rules, size_tables_with_shifts_of_32_or_more_are_refused)
{
	struct Case {
		unsigned char cell_log, size_log;
		bool ok;
	};
	const Case cases[] = {{0, 0, true}, {31, 31, true}, {32, 0, false}, {0, 32, false}, {6, 40, false}, {255, 1, false}};
	for (const Case &c : cases) {
		tc_sizespec s = {};
		s.cell_log = c.cell_log;
		s.size_log = c.size_log;
		EXPECT_EQ(sch_rules::stab_shifts_ok(s), c.ok) << int(c.cell_log) << " " << int(c.size_log);
	}
}

TEST(gen_estimator, one_second_interval_without_weighting_gives_the_last_counts)
{
	// Interval 0 is index 2 (one second); ewma_log 0 takes each sample whole.
	gen_est::Average a = {};
	a = gen_est::sample(a, 2, 0, 5000, 40);
	EXPECT_EQ(gen_est::bps(a), 5000U);
	EXPECT_EQ(gen_est::pps(a), 40U);
	a = gen_est::sample(a, 2, 0, 123, 1);
	EXPECT_EQ(gen_est::bps(a), 123U);
	EXPECT_EQ(gen_est::pps(a), 1U);
}

TEST(gen_estimator, a_steady_rate_converges_to_itself)
{
	// 1000 bytes and 4 packets a second seen every quarter second (index
	// 0), weighted by a quarter.
	gen_est::Average a = {};
	for (int i = 0; i < 200; i++)
		a = gen_est::sample(a, 0, 2, 250, 1);
	EXPECT_EQ(gen_est::bps(a), 1000U);
	EXPECT_EQ(gen_est::pps(a), 4U);
	// The first sample moves the average a quarter of the way.
	gen_est::Average first = gen_est::sample({}, 0, 2, 250, 1);
	EXPECT_EQ(first.avbps, 32000U / 4);
}

TEST(gen_estimator, periods_are_a_quarter_second_doubled_per_index)
{
	const unsigned long expected[] = {62, 124, 248, 496, 992, 1984};
	for (int i = 0; i < gen_est::intervals; i++)
		EXPECT_EQ(gen_est::period(i, 250), expected[i]);
}

} // namespace
