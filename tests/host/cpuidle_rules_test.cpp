// The idle framework's arithmetic, worked out by hand: the residency the
// statistics record, the menu governor's buckets, rounding, load
// multiplier, typical-interval detection, state choice and factor
// learning, and the Intel idle driver's hint, sub-state and socket rules.
#include <gtest/gtest.h>

#include "../../drivers/cpuidle/cpuidle_rules.h"
#include "../../drivers/cpuidle/governors/menu_rules.h"
#include "../../drivers/idle/intel_idle_rules.h"

namespace {

TEST(cpuidle_rules, residency_is_microseconds_capped_at_the_largest_int)
{
	struct Case {
		s64 ns;
		int us;
	} cases[] = {
		{0, 0},
		{-5000, 0},
		{999, 0},
		{1000, 1},
		{1999, 1},
		{1500000000, 1500000},
		{2147483647000LL, 2147483647},
		{2147483648000LL, 2147483647}, // one microsecond more than an int holds
		{9000000000000000LL, 2147483647},
	};
	for (const Case &c : cases)
		EXPECT_EQ(cpuidle_rules::residency_us(c.ns), c.us) << c.ns;
}

using namespace menu_rules;

TEST(menu_rules, next_timer_is_truncated_microseconds)
{
	EXPECT_EQ(next_timer_us(0), 0u);
	EXPECT_EQ(next_timer_us(5999), 5u);
	EXPECT_EQ(next_timer_us(3000000123LL), 3000000u);
	// 5,000 s is 5,000,000,000 µs: truncated to 32 bits, 705,032,704.
	EXPECT_EQ(next_timer_us(5000000000000LL), 705032704u);
}

TEST(menu_rules, buckets_by_decade_and_io_wait)
{
	struct Case {
		unsigned int duration;
		unsigned long iowait;
		unsigned int bucket;
	} cases[] = {
		{0, 0, 0},     {9, 0, 0},     {10, 0, 1},     {99, 0, 1},      {100, 0, 2},     {999, 0, 2},
		{1000, 0, 3},  {9999, 0, 3},  {10000, 0, 4},  {99999, 0, 4},   {100000, 0, 5},  {0xFFFFFFFF, 0, 5},
		{5, 1, 6},     {50, 3, 7},    {500, 1, 8},    {5000, 1, 9},    {50000, 1, 10},  {500000, 1, 11},
	};
	for (const Case &c : cases)
		EXPECT_EQ(which_bucket(c.duration, c.iowait), c.bucket) << c.duration << " " << c.iowait;
}

TEST(menu_rules, rounding_and_load_multiplier)
{
	EXPECT_EQ(div_round64(12288, 8192), 2u); // 1.5 rounds up
	EXPECT_EQ(div_round64(12287, 8192), 1u);
	EXPECT_EQ(div_round64(1000ULL * 8192, 8192), 1000u);
	// load 1.5 (3072 in 11 fraction bits): 10 + ((1024 * 100) >> 11) / 10 = 10 + 50 / 10 = 15 tenths.
	EXPECT_EQ(get_loadavg(3072), 15u);
	EXPECT_EQ(get_loadavg(0), 0u);
	// 0.999: (2047 * 100) >> 11 = 99, / 10 = 9 tenths.
	EXPECT_EQ(get_loadavg(2047), 9u);
	EXPECT_EQ(performance_multiplier(0, 0), 1u);
	EXPECT_EQ(performance_multiplier(3072, 2), 1u + 30 + 20);
}

struct menu_device fresh()
{
	struct menu_device d;
	reset(d);
	return d;
}

// Recent intervals too spread to agree on a typical one: three passes
// (deviations 3294, 2383, 1047) and it gives up.
constexpr unsigned int spread_intervals[8] = {10, 1000, 50, 3000, 200, 7000, 400, 9000};

struct menu_device fresh_spread()
{
	struct menu_device d = fresh();
	for (int i = 0; i < 8; i++)
		d.intervals[i] = spread_intervals[i];
	return d;
}

TEST(menu_rules, typical_interval_of_equal_intervals)
{
	struct menu_device d = fresh();
	for (unsigned int &v : d.intervals)
		v = 300;
	d.next_timer_us = 10000;
	d.predicted_us = 10000;
	get_typical_interval(d);
	EXPECT_EQ(d.predicted_us, 300u);
}

TEST(menu_rules, typical_interval_drops_the_outlier_on_the_second_pass)
{
	// Pass 1: average 5700 / 8 = 712, variance (7 × 612² + 4288²) / 8 =
	// 2,626,094, deviation 1620: neither 6 × 1620 < 712 nor 1620 ≤ 20.
	// Pass 2 without 5000: seven times 100, deviation 0.
	struct menu_device d = fresh();
	const unsigned int v[8] = {100, 100, 100, 100, 100, 100, 100, 5000};
	for (int i = 0; i < 8; i++)
		d.intervals[i] = v[i];
	d.next_timer_us = 10000;
	d.predicted_us = 10000;
	get_typical_interval(d);
	EXPECT_EQ(d.predicted_us, 100u);
}

TEST(menu_rules, typical_interval_of_intervals_as_long_as_32_bits_allow)
{
	// Seven periods of 0 and one of 4,294,967,295 µs (the timer distance
	// of a processor idle for over an hour): average 536,870,911, and the
	// long one lies 3,758,096,384 from it, whose square is beyond the
	// largest signed 64-bit number. Pass 1 rejects (deviation about 1.4e9);
	// pass 2 keeps the seven zeros and accepts 0.
	struct menu_device d = fresh();
	d.intervals[7] = 0xFFFFFFFFu;
	d.next_timer_us = 0xFFFFFFFFu;
	d.predicted_us = 123456;
	get_typical_interval(d);
	EXPECT_EQ(d.predicted_us, 0u);
}

TEST(menu_rules, typical_interval_gives_up_with_six_or_fewer_left)
{
	// Spread values: pass 1 (8 values) rejects, pass 2 (7) rejects, pass
	// 3 leaves 6 and gives up, keeping the prediction.
	struct menu_device d = fresh_spread();
	d.next_timer_us = 20000;
	d.predicted_us = 12345;
	get_typical_interval(d);
	EXPECT_EQ(d.predicted_us, 12345u);
}

TEST(menu_rules, typical_interval_longer_than_the_timer_is_not_taken)
{
	struct menu_device d = fresh();
	for (unsigned int &v : d.intervals)
		v = 300;
	d.next_timer_us = 200;
	d.predicted_us = 150;
	get_typical_interval(d);
	EXPECT_EQ(d.predicted_us, 150u);
}

// A driver: polling, then states of exit latency / target residency
// 2/8, 20/40 and 100/400; `disable` as the user's switches.
struct States {
	unsigned int lat[4] = {0, 2, 20, 100};
	unsigned int res[4] = {0, 8, 40, 400};
	unsigned long long disable[4] = {};
	int count() const { return 4; }
	bool disabled(int i) const { return disable[i] != 0; }
	unsigned int residency(int i) const { return res[i]; }
	unsigned int latency(int i) const { return lat[i]; }
};

TEST(menu_rules, the_deepest_state_that_fits_prediction_and_latency)
{
	struct Case {
		const char *name;
		unsigned int next_timer;
		int latency_req;
		unsigned long load, iowait;
		unsigned long long disable[4];
		int expected;
	} cases[] = {
		{"a long sleep takes the deepest", 100000, 2000000000, 0, 0, {}, 3},
		{"the prediction bounds the residency", 100, 2000000000, 0, 0, {}, 2},
		{"the latency limit bounds the exit latency", 100000, 50, 0, 0, {}, 2},
		{"5 µs and every residency above: polling", 5, 2000000000, 0, 0, {}, 0},
		{"6 µs: state 1 by default", 6, 2000000000, 0, 0, {}, 1},
		{"a user-disabled state does not stop the search", 100000, 2000000000, 0, 0, {0, 0, 0, 1}, 2},
		{"a disabled state 1 is no default", 6, 2000000000, 0, 0, {0, 1, 0, 0}, 0},
		// 1000 µs predicted / (1 + 2 × 15 + 10 × 1) = 24: state 2 (20) fits, 3 does not.
		{"load and I/O wait shorten the latency limit", 1000, 2000000000, 3072, 1, {}, 2},
		// 1000 / (1 + 2 × 15) = 32 with load alone, so state 3 (100) is out.
		{"load alone", 1000, 2000000000, 3072, 0, {}, 2},
	};
	for (const Case &c : cases) {
		States states;
		for (int i = 0; i < 4; i++)
			states.disable[i] = c.disable[i];
		struct menu_device d = fresh_spread();
		d.last_state_idx = 0;
		EXPECT_EQ(choose(d, states, c.latency_req, c.next_timer, c.iowait, c.load), c.expected) << c.name;
		EXPECT_EQ(d.last_state_idx, c.expected) << c.name;
	}
}

TEST(menu_rules, a_fresh_record_predicts_its_zero_intervals)
{
	// Enabling zeroes the ring: eight equal intervals of 0 agree, so
	// until periods are learned the prediction is 0 and only the default
	// state 1 is chosen.
	struct menu_device d = fresh();
	EXPECT_EQ(choose(d, States{}, 2000000000, 100000, 0, 0), 1);
	EXPECT_EQ(d.predicted_us, 0u);
}

TEST(menu_rules, prediction_is_the_timer_times_the_factor_rounded)
{
	struct menu_device d = fresh_spread();
	d.correction_factor[3] = 4096; // one half
	choose(d, States{}, 2000000000, 5001, 0, 0);
	EXPECT_EQ(d.bucket, 3u);
	EXPECT_EQ(d.predicted_us, 2501u); // 2500.5 rounds up
}

TEST(menu_rules, a_factor_stays_at_one_when_periods_last_to_the_timer)
{
	struct menu_device d = fresh();
	d.next_timer_us = 1000;
	d.bucket = 3;
	for (int i = 0; i < 20; i++) {
		menu_update(d, true, 20, 1000 + 20); // measured 1000 after the exit latency
		EXPECT_EQ(d.correction_factor[3], UNITY);
	}
}

TEST(menu_rules, a_factor_settles_near_half_when_periods_last_half)
{
	struct menu_device d = fresh();
	d.next_timer_us = 1000;
	d.bucket = 3;
	for (int i = 0; i < 200; i++)
		menu_update(d, true, 20, 500 + 20);
	// F = F - F/8 + 512 settles at 4096 (within the truncation of F/8).
	EXPECT_GE(d.correction_factor[3], 4096u);
	EXPECT_LE(d.correction_factor[3], 4096u + 8);
	// One step from 8192 by hand: 8192 - 1024 + 512 = 7680.
	struct menu_device e = fresh();
	e.next_timer_us = 1000;
	e.bucket = 3;
	menu_update(e, true, 20, 500 + 20);
	EXPECT_EQ(e.correction_factor[3], 7680u);
	EXPECT_EQ(e.intervals[0], 500u);
	EXPECT_EQ(e.interval_ptr, 1);
}

TEST(menu_rules, measured_time_rules)
{
	struct Case {
		const char *name;
		bool time_valid;
		int last_residency;
		unsigned int next_timer;
		unsigned int measured;
		unsigned int factor; // from 8192 in bucket 3
	} cases[] = {
		// 8192 - 1024 + 1024 × 480 / 1000 = 7168 + 491.
		{"the exit latency is taken off", true, 500, 1000, 480, 7659},
		{"a residency within the exit latency is kept whole", true, 15, 1000, 15, 7168 + 15},
		{"at most the timer distance", true, 5000, 1000, 1000, 8192},
		{"without a valid time the whole timer distance", false, 10, 1000, 1000, 8192},
		// 60,000 µs is beyond 50,000: the full ratio 1.
		{"long periods teach the ratio 1", true, 60020, 100000, 60000, 8192},
		{"no timer distance teaches the ratio 1", true, 0, 0, 0, 8192},
	};
	for (const Case &c : cases) {
		struct menu_device d = fresh();
		d.next_timer_us = c.next_timer;
		d.bucket = 3;
		menu_update(d, c.time_valid, 20, c.last_residency);
		EXPECT_EQ(d.intervals[0], c.measured) << c.name;
		EXPECT_EQ(d.correction_factor[3], c.factor) << c.name;
	}
}

TEST(menu_rules, the_interval_ring_wraps_after_eight)
{
	struct menu_device d = fresh();
	d.next_timer_us = 100000;
	for (int i = 0; i < 9; i++)
		menu_update(d, true, 2, 100 + i + 2);
	EXPECT_EQ(d.interval_ptr, 1);
	EXPECT_EQ(d.intervals[0], 108u); // the ninth overwrote the first
	EXPECT_EQ(d.intervals[7], 107u);
}

using namespace intel_idle_rules;

TEST(intel_idle_rules, hints_cstates_and_substates)
{
	EXPECT_EQ(hint_of_flags(flags_of_hint(0x52) | 0x10001), 0x52u);
	EXPECT_EQ(cstate_of_hint(0x00), 1u);
	EXPECT_EQ(cstate_of_hint(0x01), 1u);
	EXPECT_EQ(cstate_of_hint(0x10), 2u);
	EXPECT_EQ(cstate_of_hint(0x52), 6u);
	EXPECT_EQ(cstate_of_hint(0x60), 7u);
	// EDX 0x00002220: C1 has 2 sub-states (bits 4-7), C2 2, C3 2, C4 none.
	EXPECT_EQ(substates_of(0x00002220, 1), 2u);
	EXPECT_EQ(substates_of(0x00002220, 3), 2u);
	EXPECT_EQ(substates_of(0x00002220, 4), 0u);
	EXPECT_EQ(substates_of(0xFFFFFFFF, 8), 0u);
}

TEST(intel_idle_rules, entries_past_max_cstate_stop_and_missing_ones_skip)
{
	EXPECT_EQ(entry_verdict(1, 2, 0x20, 0x00), Entry::copy);
	EXPECT_EQ(entry_verdict(3, 2, 0x2220, 0x10), Entry::stop);
	EXPECT_EQ(entry_verdict(2, 9, 0x0020, 0x10), Entry::skip); // C2 has no sub-state
	EXPECT_EQ(entry_verdict(10, 9, 0xFFFFFFF0, 0x00), Entry::stop);
	EXPECT_TRUE(halts_tsc(0x20, false));
	EXPECT_FALSE(halts_tsc(0x20, true));
	EXPECT_FALSE(halts_tsc(0x10, false)); // C2
}

TEST(intel_idle_rules, the_timer_stops_where_it_is_not_reliable)
{
	EXPECT_FALSE(timer_stops(LAPIC_TIMER_C1_ONLY, 1));
	EXPECT_TRUE(timer_stops(LAPIC_TIMER_C1_ONLY, 2));
	EXPECT_FALSE(timer_stops(LAPIC_TIMER_ALWAYS_RELIABLE, 7));
}

TEST(intel_idle_rules, ivy_bridge_server_table_by_sockets)
{
	EXPECT_EQ(ivt_table_for(0), IvtTable::one_or_two_sockets);
	EXPECT_EQ(ivt_table_for(1), IvtTable::one_or_two_sockets);
	EXPECT_EQ(ivt_table_for(2), IvtTable::four_sockets);
	EXPECT_EQ(ivt_table_for(3), IvtTable::four_sockets);
	EXPECT_EQ(ivt_table_for(4), IvtTable::eight_sockets);
	EXPECT_EQ(ivt_table_for(7), IvtTable::eight_sockets);
}

} // namespace
