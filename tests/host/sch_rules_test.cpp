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

TEST(sch_rules, rate_mult_and_shift_turn_lengths_into_nanoseconds)
{
	EXPECT_EQ(sch_rules::rate_mult_shift(0).mult, 1U);
	EXPECT_EQ(sch_rules::rate_mult_shift(0).shift, 0U);
	const unsigned long long rates[] = {1, 125, 125000, 1250000000ULL, 40000000000ULL, 1ULL << 40};
	for (unsigned long long rate : rates) {
		const sch_rules::MultShift ms = sch_rules::rate_mult_shift(rate);
		EXPECT_LE(ms.shift, 34U) << rate;
		EXPECT_TRUE((ms.mult & (1U << 31)) || ms.shift == 34 || ms.shift == 33) << rate;
		// 1500 bytes: within a nanosecond (and a part per million) of the
		// exact time.
		const double exact = 1500.0 * 1e9 / static_cast<double>(rate);
		const double got = static_cast<double>((1500ULL * ms.mult) >> ms.shift);
		EXPECT_NEAR(got, exact, 1.0 + exact * 1e-6) << rate;
	}
}

TEST(sch_rules, rate_tables_need_a_rate_and_a_cell_shift_from_1_to_31)
{
	struct Case {
		unsigned char cell_log;
		unsigned int rate;
		bool ok;
	};
	const Case cases[] = {{3, 125000, true}, {31, 1, true}, {0, 125000, false}, {3, 0, false}, {32, 125000, false},
			      {255, 125000, false}};
	for (const Case &c : cases) {
		tc_ratespec r = {};
		r.cell_log = c.cell_log;
		r.rate = c.rate;
		EXPECT_EQ(sch_rules::rtab_spec_ok(r), c.ok) << int(c.cell_log) << " " << c.rate;
	}
}

TEST(sch_rules, atm_framing_shows_as_equal_times_within_one_cell)
{
	unsigned int data[256];
	for (unsigned int i = 0; i < 256; i++)
		data[i] = 100 + i;
	tc_ratespec r = {};
	r.cell_log = 3;
	r.rate = 125000;
	// mpu 0, cells of 8 bytes: slots 0 and 5 compared.
	EXPECT_EQ(sch_rules::atm_cells(r).low, 0U);
	EXPECT_EQ(sch_rules::atm_cells(r).high, 5U);
	EXPECT_EQ(sch_rules::rtab_linklayer(r, data), sch_rules::RtabLink::ethernet);
	data[5] = data[0];
	EXPECT_EQ(sch_rules::rtab_linklayer(r, data), sch_rules::RtabLink::atm);
	// Above 100 Mbit/s, or with an empty first slot, no look is taken.
	r.rate = 12500001;
	EXPECT_EQ(sch_rules::rtab_linklayer(r, data), sch_rules::RtabLink::gave_up);
	r.rate = 125000;
	data[0] = 0;
	EXPECT_EQ(sch_rules::rtab_linklayer(r, data), sch_rules::RtabLink::gave_up);
	// mpu 60: the cells from 96 bytes; slots 12 and 17.
	data[0] = 100;
	r.mpu = 60;
	EXPECT_EQ(sch_rules::atm_cells(r).low, 12U);
	EXPECT_EQ(sch_rules::atm_cells(r).high, 17U);
	// Cells so large that the two slots coincide never look like ATM.
	r.mpu = 0;
	r.cell_log = 6;
	EXPECT_EQ(sch_rules::rtab_linklayer(r, data), sch_rules::RtabLink::ethernet);
}

TEST(sch_rules, action_indices_never_hand_out_zero)
{
	EXPECT_EQ(sch_rules::next_action_index(0), 1U);
	EXPECT_EQ(sch_rules::next_action_index(41), 42U);
	EXPECT_EQ(sch_rules::next_action_index(0xFFFFFFFEU), 0xFFFFFFFFU);
	EXPECT_EQ(sch_rules::next_action_index(0xFFFFFFFFU), 1U);
}

TEST(sch_rules, class_hash_buckets_and_growth)
{
	EXPECT_EQ(sch_rules::class_hash(0x10001, 3), (0x10001U ^ 0x100U ^ ((0x10001U ^ 0x100U) >> 4)) & 3U);
	EXPECT_EQ(sch_rules::class_hash(0, 3), 0U);
	EXPECT_FALSE(sch_rules::class_hash_should_grow(3, 4));
	EXPECT_TRUE(sch_rules::class_hash_should_grow(4, 4));
	EXPECT_FALSE(sch_rules::class_hash_should_grow(6, 8));
	EXPECT_TRUE(sch_rules::class_hash_should_grow(7, 8));
	for (unsigned int id = 0; id < 70000; id += 7)
		EXPECT_LE(sch_rules::class_hash(id, 511), 511U);
}

} // namespace
