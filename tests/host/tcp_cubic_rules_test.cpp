// CUBIC's arithmetic against the worked values: the precomputed constants,
// the cube root, the reduction with fast convergence, the undo, growth
// before the first loss, the curve around W_max, and HyStart's two exits.
#include <gtest/gtest.h>

#include "../../net/ipv4/tcp_cubic_rules.h"

namespace {

using namespace tcp_cubic_rules;

const constants k = compute_constants(717, 41);

bictcp fresh()
{
	bictcp ca{};
	reset(ca);
	return ca;
}

TEST(tcp_cubic_rules, constants_from_defaults)
{
	EXPECT_EQ(k.beta_scale, 15u);
	EXPECT_EQ(k.cube_rtt_scale, 410u);
	EXPECT_EQ(k.cube_factor, 2681735677ull);
}

TEST(tcp_cubic_rules, cube_root_worked_values)
{
	struct Case {
		u64 a;
		u32 root;
	} cases[] = {
		{0, 0}, {1, 1}, {8, 2}, {27, 3}, {64, 4}, {8000, 20}, {1000000, 100}, {80452070310ull, 4316},
	};
	for (const Case &c : cases)
		EXPECT_EQ(cubic_root(c.a), c.root) << c.a;
	// Within a fraction of a percent of the true root over the range the
	// curve uses (one Newton step from the seed).
	for (u64 x = 5; x < 5000; x += 7)
		EXPECT_NEAR(static_cast<double>(cubic_root(x * x * x)), static_cast<double>(x), x / 500.0 + 1) << x;
}

TEST(tcp_cubic_rules, reduction_with_fast_convergence)
{
	parameters p;
	bictcp ca = fresh();
	EXPECT_EQ(recalc_ssthresh(ca, 100, p), 70u);
	EXPECT_EQ(ca.last_max_cwnd, 100u);
	EXPECT_EQ(ca.loss_cwnd, 100u);
	// A second loss below the last W_max lowers W_max further.
	EXPECT_EQ(recalc_ssthresh(ca, 90, p), 63u);
	EXPECT_EQ(ca.last_max_cwnd, 76u);
	// Without fast convergence W_max is the window itself.
	p.fast_convergence = 0;
	EXPECT_EQ(recalc_ssthresh(ca, 50, p), 35u);
	EXPECT_EQ(ca.last_max_cwnd, 50u);
	// Never below two segments.
	EXPECT_EQ(recalc_ssthresh(ca, 2, p), 2u);
	// The undo restores the larger of now and the window at the loss.
	EXPECT_EQ(undo_cwnd(ca, 1), 2u);
	ca.loss_cwnd = 90;
	EXPECT_EQ(undo_cwnd(ca, 63), 90u);
	EXPECT_EQ(undo_cwnd(ca, 120), 120u);
}

TEST(tcp_cubic_rules, growth_before_any_loss_is_capped)
{
	parameters p;
	p.tcp_friendliness = 0;
	bictcp ca = fresh();
	// delayed_ack 32 (two segments per ACK): cnt 20 becomes 10 ACKs.
	update(ca, 100, 1000, p, k);
	EXPECT_EQ(ca.cnt, 10u);
	ca.delayed_ack = 16;
	ca.last_cwnd = 0;
	update(ca, 100, 1100, p, k);
	EXPECT_EQ(ca.cnt, 20u);
}

TEST(tcp_cubic_rules, curve_is_concave_below_and_convex_above_w_max)
{
	parameters p;
	p.tcp_friendliness = 0;
	bictcp ca = fresh();
	ca.delayed_ack = 16;
	recalc_ssthresh(ca, 100, p); // W_max 100, threshold 70
	const u32 start = 10000;
	update(ca, 70, start, p, k);
	// K = cube root of (30 / 0.4) seconds, about 4.2 s, in 1/1024 s: the
	// Part's worked value for a cube root.
	EXPECT_EQ(ca.bic_K, 4316u);
	EXPECT_EQ(ca.bic_origin_point, 100u);
	// Far below W_max: about one segment per window (target 71 at 70).
	EXPECT_EQ(ca.cnt, 70u);
	// Near the top of the curve growth nearly stops.
	ca.last_cwnd = 0;
	update(ca, 99, start + 4 * hz, p, k);
	EXPECT_EQ(ca.cnt, 99u);
	ca.last_cwnd = 0;
	update(ca, 100, start + 4 * hz + 10, p, k);
	EXPECT_EQ(ca.cnt, 100u * 100u); // at the target: almost no growth
	// Past K it grows faster again (target 108 at 7 s).
	ca.last_cwnd = 0;
	update(ca, 101, start + 7 * hz, p, k);
	EXPECT_EQ(ca.cnt, 101u / 7u);
}

TEST(tcp_cubic_rules, unchanged_window_within_seven_jiffies_keeps_cnt)
{
	parameters p;
	bictcp ca = fresh();
	update(ca, 50, 100, p, k);
	const u32 cnt = ca.cnt;
	ca.cnt = 12345;
	update(ca, 50, 107, p, k);
	EXPECT_EQ(ca.cnt, 12345u);
	update(ca, 50, 108, p, k);
	EXPECT_NE(ca.cnt, 12345u);
	EXPECT_EQ(ca.cnt, cnt);
}

TEST(tcp_cubic_rules, friendliness_never_slower_than_reno)
{
	parameters p;
	bictcp ca = fresh();
	ca.delayed_ack = 16;
	recalc_ssthresh(ca, 1000, p);
	update(ca, 700, 5000, p, k);
	// Many ACKs in the epoch: the Reno estimate passes the window.
	ca.ack_cnt = 700 * 15 / 8 * 40;
	ca.last_cwnd = 0;
	update(ca, 700, 5010, p, k);
	EXPECT_GT(ca.tcp_cwnd, 700u);
	EXPECT_LE(ca.cnt, 700u / (ca.tcp_cwnd - 700));
}

TEST(tcp_cubic_rules, ack_ratio_average)
{
	bictcp ca = fresh();
	EXPECT_EQ(ca.delayed_ack, 32);
	count_acked(ca, 1);
	EXPECT_EQ(ca.delayed_ack, 32 - 2 + 1);
	for (int i = 0; i < 200; i++)
		count_acked(ca, 64);
	EXPECT_EQ(ca.delayed_ack, 512);
	ca.delayed_ack = 1;
	count_acked(ca, 0);
	EXPECT_EQ(ca.delayed_ack, 1);
}

TEST(tcp_cubic_rules, rtt_samples)
{
	bictcp ca = fresh();
	u32 delay = 0;
	EXPECT_FALSE(take_rtt_sample(ca, -1, 0, delay));
	EXPECT_TRUE(take_rtt_sample(ca, 10000, 0, delay));
	EXPECT_EQ(delay, 80u);
	EXPECT_EQ(ca.delay_min, 80u);
	EXPECT_TRUE(take_rtt_sample(ca, 50, 0, delay));
	EXPECT_EQ(delay, 1u);
	EXPECT_EQ(ca.delay_min, 1u);
	// Samples in the first second of an epoch are dropped.
	ca.epoch_start = 1000;
	EXPECT_FALSE(take_rtt_sample(ca, 100, 1000 + hz - 1, delay));
	EXPECT_TRUE(take_rtt_sample(ca, 100, 1000 + hz, delay));
}

TEST(tcp_cubic_rules, hystart_ack_train)
{
	parameters p;
	bictcp ca = fresh();
	ca.delay_min = 20 << 3; // 20 ms: half is 10 ms
	hystart_reset(ca, 5000, 0);
	bool done = false;
	u32 now = 5000;
	// ACKs 2 ms apart: the train passes half the minimum RTT after 6.
	for (int i = 0; i < 5 && !done; i++) {
		now += 2;
		done = hystart_update(ca, 160, now, p);
	}
	EXPECT_FALSE(done);
	now += 2;
	EXPECT_TRUE(hystart_update(ca, 160, now, p));
	EXPECT_EQ(ca.found, HYSTART_ACK_TRAIN);

	// ACKs spaced wider than the delta never make a train.
	ca = fresh();
	ca.delay_min = 20 << 3;
	hystart_reset(ca, 5000, 0);
	now = 5000;
	for (int i = 0; i < 7; i++) {
		now += 3;
		EXPECT_FALSE(hystart_update(ca, 160, now, p));
	}
	// Detection limited to the delay method ignores trains.
	ca = fresh();
	ca.delay_min = 20 << 3;
	p.hystart_detect = HYSTART_DELAY;
	hystart_reset(ca, 5000, 0);
	now = 5000;
	for (int i = 0; i < 7; i++)
		EXPECT_FALSE(hystart_update(ca, 160, now += 1, p));
}

TEST(tcp_cubic_rules, hystart_delay_increase)
{
	parameters p;
	p.hystart_detect = HYSTART_DELAY;
	struct Case {
		u32 delay_min, round_rtt;
		bool found;
	} cases[] = {
		{80, 80 + 32, false},    // 10 ms base: the threshold is the 4 ms floor
		{80, 80 + 33, true},
		{800, 800 + 50, false},  // 100 ms base: a sixteenth (6.25 ms)
		{800, 800 + 51, true},
		{4000, 4000 + 128, false}, // 500 ms base: the 16 ms ceiling
		{4000, 4000 + 129, true},
	};
	for (const Case &c : cases) {
		bictcp ca = fresh();
		ca.delay_min = c.delay_min;
		hystart_reset(ca, 0, 0);
		bool done = false;
		for (u32 i = 0; i < HYSTART_MIN_SAMPLES; i++)
			done |= hystart_update(ca, c.round_rtt, 100 * (i + 1), p);
		EXPECT_FALSE(done);
		EXPECT_EQ(ca.curr_rtt, c.round_rtt);
		EXPECT_EQ(hystart_update(ca, c.round_rtt, 2000, p), c.found) << c.delay_min << " " << c.round_rtt;
	}
}

} // namespace
