// Dirty limits and dirty throttling: the thresholds the vm tunables give,
// the tunables' ranges and their ratio/bytes exclusivity, the position
// ratio around the set point, the bandwidth and rate-limit estimates, and
// the pause a throttled writer takes.
#include <gtest/gtest.h>

#include "../../mm/dirty_rules.h"

namespace {

using namespace dirty_rules;

constexpr dirty_settings DEFAULTS = {10, 0, 20, 0};

TEST(dirty_rules, thresholds_follow_the_ratio_or_the_byte_form)
{
	struct Case {
		const char *name;
		dirty_settings s;
		unsigned long dirtyable;
		bool boosted;
		unsigned long background, dirty;
	};
	const Case cases[] = {
		{"defaults", DEFAULTS, 10000, false, 1000, 2000},
		{"a real-time or less-throttled task gets a quarter more", DEFAULTS, 10000, true, 1250, 2500},
		{"dirty_bytes of two pages is a limit of two pages", {10, 0, 0, 8192}, 10000, false, 1, 2},
		{"a byte count rounds up to whole pages", {10, 0, 0, 4097}, 10000, false, 1, 2},
		{"background above the hard limit becomes half of it", {0, 1UL << 20, 0, 8192}, 10000, false, 1, 2},
		{"background bytes below the limit stand", {0, 40960, 20, 0}, 10000, false, 10, 2000},
		{"a ratio of 0 leaves no room", {10, 0, 0, 0}, 10000, false, 0, 0},
	};
	for (const Case &c : cases) {
		const thresholds t = global_thresholds(c.s, c.dirtyable, c.boosted);
		EXPECT_EQ(t.background, c.background) << c.name;
		EXPECT_EQ(t.dirty, c.dirty) << c.name;
	}
	// A zone's share: its part of dirtyable memory.
	EXPECT_EQ(zone_dirty_limit(DEFAULTS, 5000, 10000, false), 1000u);
	EXPECT_EQ(zone_dirty_limit({10, 0, 0, 100 * PAGE_BYTES}, 5000, 10000, false), 50u);
	EXPECT_EQ(zone_dirty_limit(DEFAULTS, 5000, 10000, true), 1250u);
	EXPECT_EQ(dirtyable_pages(100, 30, 50), 120u);
	EXPECT_EQ(dirtyable_pages(20, 30, 50), 50u);
}

TEST(dirty_rules, tunable_writes_keep_their_range_and_exclude_the_other_form)
{
	struct Case {
		const char *name;
		dirty_settings before;
		dirty_knob knob;
		unsigned long value;
		bool negative;
		write_result result;
		dirty_settings after;
	};
	const Case cases[] = {
		{"ratio above 100", DEFAULTS, dirty_knob::dirty_ratio, 101, false, write_result::refused, DEFAULTS},
		{"negative ratio", DEFAULTS, dirty_knob::background_ratio, 1, true, write_result::refused, DEFAULTS},
		{"dirty_bytes below two pages", DEFAULTS, dirty_knob::dirty_bytes, 8191, false, write_result::refused,
		 DEFAULTS},
		{"dirty_background_bytes of 0", DEFAULTS, dirty_knob::background_bytes, 0, false,
		 write_result::refused, DEFAULTS},
		{"dirty_bytes clears the ratio", DEFAULTS, dirty_knob::dirty_bytes, 8192, false,
		 write_result::limit_changed, {10, 0, 0, 8192}},
		{"dirty_ratio clears dirty_bytes", {10, 0, 0, 8192}, dirty_knob::dirty_ratio, 30, false,
		 write_result::limit_changed, {10, 0, 30, 0}},
		{"the same dirty_ratio leaves dirty_bytes", {10, 0, 0, 8192}, dirty_knob::dirty_ratio, 0, false,
		 write_result::stored, {10, 0, 0, 8192}},
		{"the same dirty_bytes changes nothing", {10, 0, 0, 8192}, dirty_knob::dirty_bytes, 8192, false,
		 write_result::stored, {10, 0, 0, 8192}},
		{"background bytes clear the background ratio", DEFAULTS, dirty_knob::background_bytes, 1, false,
		 write_result::stored, {0, 1, 20, 0}},
		{"a background ratio clears background bytes, even unchanged", {0, 4096, 20, 0},
		 dirty_knob::background_ratio, 0, false, write_result::stored, {0, 0, 20, 0}},
		{"ratio 100 is taken", DEFAULTS, dirty_knob::dirty_ratio, 100, false, write_result::limit_changed,
		 {10, 0, 100, 0}},
	};
	for (const Case &c : cases) {
		dirty_settings s = c.before;
		EXPECT_EQ(apply_write(s, c.knob, c.value, c.negative), c.result) << c.name;
		EXPECT_EQ(s.background_ratio, c.after.background_ratio) << c.name;
		EXPECT_EQ(s.background_bytes, c.after.background_bytes) << c.name;
		EXPECT_EQ(s.dirty_ratio, c.after.dirty_ratio) << c.name;
		EXPECT_EQ(s.dirty_bytes, c.after.dirty_bytes) << c.name;
	}
}

TEST(dirty_rules, the_control_line_is_one_at_the_set_point)
{
	// Set point 1500 between free run 1000 and limit 2000.
	EXPECT_EQ(pos_ratio_polynom(1500, 1500, 2000), RATIO_ONE);
	EXPECT_EQ(pos_ratio_polynom(1500, 0, 2000), 2 * RATIO_ONE);
	EXPECT_EQ(pos_ratio_polynom(1500, 2000, 2000), 8);
	EXPECT_EQ(pos_ratio_polynom(1500, 3000, 2000), 0);
	EXPECT_EQ(pos_ratio_polynom(1750, 1500, 2000), 2033);
	EXPECT_EQ(dirty_freerun_ceiling(2000, 1000), 1500u);
	EXPECT_EQ(hard_dirty_limit(2000, 3000), 3000u);
	EXPECT_EQ(dirty_setpoint(2000, 1000, 0), 1750u);
}

TEST(dirty_rules, position_ratio_of_the_device)
{
	struct Case {
		const char *name;
		position_inputs in;
		unsigned long expected;
	};
	const Case cases[] = {
		{"at the limit: stop", {2000, 1000, 2000, 2000, 1500, 0, 100, false}, 0},
		{"above a limit raised by the falling threshold", {2000, 1000, 2500, 2000, 1500, 2400, 100, false}, 0},
		{"device at its share", {2000, 1000, 1500, 2000, 1500, 0, 100, false}, 2663},
		{"device below half its share is sped up", {2000, 1000, 1500, 2000, 400, 0, 100, false}, 13645},
		{"device nearly idle: eight times", {2000, 1000, 1500, 2000, 50, 0, 100, false}, 50784},
		{"device past its line: a quarter", {2000, 1000, 1900, 400, 1000, 0, 10, false}, 201},
		{"strict device with under 8 dirty pages: twice, at most 2.0", {2000, 1000, 1500, 400, 5, 0, 100, true},
		 2048},
		{"strict device at its own threshold", {2000, 1000, 1500, 400, 400, 0, 100, true}, 0},
		{"strict device: the lower of the two lines", {2000, 1000, 1500, 400, 300, 0, 100, true}, 1024},
		{"strict device with a threshold of 0 has no background share", {0, 0, 0, 400, 300, 10, 100, true}, 898},
	};
	for (const Case &c : cases)
		EXPECT_EQ(position_ratio(c.in), c.expected) << c.name;
}

TEST(dirty_rules, device_share_follows_its_completions)
{
	// No completions yet: only the device's minimum.
	EXPECT_EQ(bdi_share(1000, 10, 10, 100, 0, 1), 100u);
	// All completions, others guaranteeing 10 % in sum with this one's 5 %.
	EXPECT_EQ(bdi_share(1000, 10, 5, 100, 7, 7), 950u);
	// Capped by its maximum.
	EXPECT_EQ(bdi_share(1000, 0, 0, 30, 1, 1), 300u);
	EXPECT_EQ(bdi_share(1000, 0, 0, 100, 1, 2), 500u);
	// Huge counts keep their fraction.
	EXPECT_EQ(bdi_share(1000, 0, 0, 100, 1UL << 40, 1UL << 41), 500u);
	EXPECT_EQ(bdi_stat_error(1), 8u);
	EXPECT_EQ(bdi_stat_error(4), 96u);
}

TEST(dirty_rules, bandwidth_estimate)
{
	struct Case {
		const char *name;
		bandwidth old;
		unsigned long elapsed, written, stamp;
		bandwidth expected;
	};
	const Case cases[] = {
		{"idle for over a period: the sample alone", {25600, 25600}, 2000, 4000, 0, {500, 500}},
		{"blended; the average waits for the sample to confirm", {1000, 1000}, 50, 1000, 0, {1195, 1000}},
		{"falling, confirmed: the average follows an eighth", {1000, 2000}, 50, 0, 0, {951, 1875}},
		{"rising, confirmed", {1000, 500}, 50, 1000, 0, {1195, 562}},
		{"a counter behind its stamp counts nothing", {1000, 1000}, 2000, 10, 20, {0, 0}},
	};
	for (const Case &c : cases) {
		const bandwidth b = update_write_bandwidth(c.old, c.elapsed, c.written, c.stamp);
		EXPECT_EQ(b.write_bandwidth, c.expected.write_bandwidth) << c.name;
		EXPECT_EQ(b.avg_write_bandwidth, c.expected.avg_write_bandwidth) << c.name;
	}
	// The global limit: up at once, down by 1/32 of the gap.
	EXPECT_EQ(follow_global_limit(1000, 2000, 0), 2000u);
	EXPECT_EQ(follow_global_limit(2000, 1000, 0), 2000u - 1000 / 32);
	EXPECT_EQ(follow_global_limit(2000, 1000, 1800), 2000u - 200 / 32);
}

TEST(dirty_rules, rate_limit_moves_toward_balance_only_when_the_position_agrees)
{
	struct Case {
		const char *name;
		ratelimit_inputs in;
		ratelimit_result expected;
	};
	const Case cases[] = {
		{"below the set point with a lower balanced rate: no move",
		 {25600, 25600, 1000, 5000, 50, 1024, 1000, 1500},
		 {25000, 25601, 1000, 25600}},
		{"balanced below, still below the set point: no move", {1000, 1000, 1000, 250, 50, 1024, 1000, 1500},
		 {1250, 1001, 800, 1000}},
		{"far below balance and below the set point: up in a step", {100, 2000, 2000, 50, 50, 2048, 1000, 1500},
		 {250, 201, 1601, 113}},
		{"above the set point and above balance: down", {2000, 500, 1000, 1000, 50, 512, 2000, 1500},
		 {5000, 1001, 200, 1937}},
	};
	for (const Case &c : cases) {
		const ratelimit_result r = update_dirty_ratelimit(c.in);
		EXPECT_EQ(r.dirty_rate, c.expected.dirty_rate) << c.name;
		EXPECT_EQ(r.task_ratelimit, c.expected.task_ratelimit) << c.name;
		EXPECT_EQ(r.balanced, c.expected.balanced) << c.name;
		EXPECT_EQ(r.dirty_ratelimit, c.expected.dirty_ratelimit) << c.name;
	}
	// Never down to zero.
	EXPECT_EQ(update_dirty_ratelimit({1, 0, 0, 100000, 50, 0, 2000, 1500}).dirty_ratelimit, 1u);
}

TEST(dirty_rules, pause_lengths_and_check_intervals)
{
	EXPECT_EQ(dirty_poll_interval(0, 1024), 32u);
	EXPECT_EQ(dirty_poll_interval(1000, 1000), 1u);
	EXPECT_EQ(dirty_poll_interval(0, 1), 1u);
	EXPECT_EQ(bdi_max_pause(1000, 25600), 2);
	EXPECT_EQ(bdi_max_pause(100000, 100), 50);
	EXPECT_EQ(bdi_max_pause(0, 0), 1);
	struct Case {
		unsigned long bw, rl, trl;
		long max_pause;
		min_pause_result expected;
	};
	const Case cases[] = {
		{25600, 25600, 25600, 50, {2, 200}},
		{25600, 100, 100, 50, {50, 19}},
		{1000, 1000, 10, 20, {20, 0}},
		{3000, 300, 300, 50, {14, 32}},
	};
	for (const Case &c : cases) {
		const min_pause_result r = bdi_min_pause(c.bw, c.rl, c.trl, c.max_pause);
		EXPECT_EQ(r.min_pause, c.expected.min_pause) << c.bw << " " << c.rl << " " << c.trl;
		EXPECT_EQ(r.nr_dirtied_pause, c.expected.nr_dirtied_pause) << c.bw << " " << c.rl << " " << c.trl;
	}
}

TEST(dirty_rules, throttle_pause_decisions)
{
	// 32 pages at 1,000 pages/s: a period of 8 jiffies.
	pause_inputs in = {10000, 0, 32, 1000, 50, 2, 32, 64};
	pause_decision d = throttle_pause(in);
	EXPECT_TRUE(d.sleep);
	EXPECT_EQ(d.pause, 8);
	EXPECT_EQ(d.dirty_paused_when, 10008u);
	EXPECT_TRUE(d.reset_nr_dirtied);
	EXPECT_EQ(d.nr_dirtied_pause, 64u);

	// Time spent since the last pause is credited.
	in.dirty_paused_when = 9985;
	d = throttle_pause(in);
	EXPECT_FALSE(d.sleep);
	EXPECT_EQ(d.pause, -7);
	EXPECT_EQ(d.dirty_paused_when, 9985u + 8);

	// Idle for over a second: the clock restarts, old pages are not paid.
	in.dirty_paused_when = 10000 - 300;
	d = throttle_pause(in);
	EXPECT_FALSE(d.sleep);
	EXPECT_EQ(d.dirty_paused_when, 10000u);
	EXPECT_TRUE(d.reset_nr_dirtied);

	// A zero rate: the longest pause.
	in.dirty_paused_when = 0;
	in.task_ratelimit = 0;
	d = throttle_pause(in);
	EXPECT_TRUE(d.sleep);
	EXPECT_EQ(d.pause, 50);

	// A pause beyond the longest is cut, the rest credited to the clock.
	in.task_ratelimit = 100; // 80 jiffies
	d = throttle_pause(in);
	EXPECT_EQ(d.pause, 50);
	EXPECT_EQ(d.dirty_paused_when, 10000u + 30 + 50);

	// A zero period under the minimum: the interval grows instead.
	in = {10000, 0, 1, 100000, 50, 2, 1, 64};
	d = throttle_pause(in);
	EXPECT_FALSE(d.sleep);
	EXPECT_FALSE(d.reset_nr_dirtied);
	EXPECT_EQ(d.nr_dirtied_pause, 2u);
}

TEST(dirty_rules, per_call_rate_limit)
{
	// Below its interval: no check.
	ratelimit_state s = {10, 32, 5, 0};
	EXPECT_FALSE(ratelimit_check(s, false, 1000));
	// The device over its share: every 8 pages.
	s = {8, 32, 5, 0};
	EXPECT_TRUE(ratelimit_check(s, true, 1000));
	EXPECT_EQ(s.cpu_dirtied, 0);
	// Many tasks on this processor dirtied ratelimit_pages: forced.
	s = {1, 32, 1000, 0};
	EXPECT_TRUE(ratelimit_check(s, false, 1000));
	EXPECT_EQ(s.cpu_dirtied, 0);
	// Exited tasks' pages are taken on, at most up to the interval.
	s = {10, 32, 0, 100};
	EXPECT_TRUE(ratelimit_check(s, false, 1000));
	EXPECT_EQ(s.nr_dirtied, 32u);
	EXPECT_EQ(s.cpu_leaks, 78);
	EXPECT_EQ(ratelimit_pages_for(1000, 4), 16u);
	EXPECT_EQ(ratelimit_pages_for(1 << 20, 4), 8192u);
}

} // namespace
