// The arithmetic of TCP's receiving side: the option walk with bad lengths,
// the timestamp tests, sequence acceptance across the wrap, challenge-ACK
// limiting, ACK timing, the RTT estimator and RTO bounds, window sizing,
// the receiver's SACK blocks and the death row's slots.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../net/ipv4/tcp_input_rules.h"

namespace {

using namespace tcp_input_rules;

struct Options {
	long ts_recent_stamp = 0;
	u32 ts_recent = 0, rcv_tsval = 0, rcv_tsecr = 0;
	u16 saw_tstamp : 1 = 0, tstamp_ok : 1 = 0, dsack : 1 = 0, wscale_ok : 1 = 0, sack_ok : 4 = 0,
		snd_wscale : 4 = 0, rcv_wscale : 4 = 0;
	u8 num_sacks = 0;
	u16 user_mss = 0, mss_clamp = 0;
};

struct Cookie {
	s8 len = -1;
	u8 val[16] = {};
};

// A TCP header with the given option bytes, padded to a word.
std::vector<u8> header_with(std::vector<u8> options)
{
	while (options.size() % 4)
		options.push_back(0);
	std::vector<u8> h(20, 0);
	h.insert(h.end(), options.begin(), options.end());
	return h;
}

ParseReport parse(const std::vector<u8> &h, bool syn, bool estab, Options &opt, Cookie *foc = nullptr,
		  OptionSettings settings = {})
{
	return parse_options(h.data(), static_cast<int>(h.size()), syn, estab, settings, opt, foc);
}

TEST(tcp_input_rules, option_walk_ends_on_bad_lengths)
{
	struct Case {
		const char *name;
		std::vector<u8> options;
		bool mss_taken;
		bool ts_taken;
	} cases[] = {
		{"mss then timestamp", {2, 4, 5, 0xb4, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}, true, true},
		{"nop nop then length 1 stops", {1, 1, 8, 1, 2, 4, 5, 0xb4}, false, false},
		{"length 0 stops", {2, 4, 5, 0xb4, 8, 0, 0, 0, 0, 1, 0, 0, 0, 2}, true, false},
		{"timestamp running past the header", {1, 1, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0}, false, false},
		{"end of list hides what follows", {0, 2, 4, 5, 0xb4}, false, false},
		{"mss of wrong length skipped", {2, 3, 5, 2, 4, 5, 0xb4}, true, false},
		{"mss of 0 ignored", {2, 4, 0, 0}, false, false},
		{"unknown kind skipped", {99, 4, 1, 1, 2, 4, 5, 0xb4}, true, false},
	};
	for (const auto &c : cases) {
		Options opt;
		auto h = header_with(c.options);
		parse(h, true, false, opt);
		EXPECT_EQ(opt.mss_clamp != 0, c.mss_taken) << c.name;
		EXPECT_EQ(opt.saw_tstamp, c.ts_taken ? 1 : 0) << c.name;
	}
}

TEST(tcp_input_rules, option_walk_stays_inside_forty_bytes)
{
	// A full 40-byte option area whose last option claims more than is left.
	std::vector<u8> options(40, 1);
	options[36] = 8;
	options[37] = 10;
	Options opt;
	auto h = header_with(options);
	ASSERT_EQ(h.size(), 60u);
	parse(h, true, false, opt);
	EXPECT_EQ(opt.saw_tstamp, 0);
}

TEST(tcp_input_rules, handshake_options_only_on_syn)
{
	const std::vector<u8> options = {2, 4, 5, 0xb4, 3, 3, 7, 4, 2};
	struct Case {
		bool syn, estab, taken;
	} cases[] = {
		{true, false, true},
		{false, false, false},
		{true, true, false},
	};
	for (const auto &c : cases) {
		Options opt;
		parse(header_with(options), c.syn, c.estab, opt);
		EXPECT_EQ(opt.mss_clamp, c.taken ? 1460 : 0);
		EXPECT_EQ(opt.wscale_ok, c.taken ? 1 : 0);
		EXPECT_EQ(opt.snd_wscale, c.taken ? 7 : 0);
		EXPECT_EQ(opt.sack_ok, c.taken ? 1 : 0);
	}
}

TEST(tcp_input_rules, mss_lowered_to_user_mss)
{
	Options opt;
	opt.user_mss = 1000;
	parse(header_with({2, 4, 5, 0xb4}), true, false, opt);
	EXPECT_EQ(opt.mss_clamp, 1000);
	Options bigger;
	bigger.user_mss = 2000;
	parse(header_with({2, 4, 5, 0xb4}), true, false, bigger);
	EXPECT_EQ(bigger.mss_clamp, 1460);
}

TEST(tcp_input_rules, window_scale_fifteen_is_clamped_and_reported)
{
	for (int shift : {0, 14, 15, 255}) {
		Options opt;
		auto report = parse(header_with({3, 3, static_cast<u8>(shift)}), true, false, opt);
		EXPECT_EQ(opt.snd_wscale, shift > 14 ? 14 : shift);
		EXPECT_EQ(report.illegal_wscale, shift > 14 ? shift : -1);
	}
	Options off;
	OptionSettings no_scaling;
	no_scaling.window_scaling = false;
	parse(header_with({3, 3, 7}), true, false, off, nullptr, no_scaling);
	EXPECT_EQ(off.wscale_ok, 0);
}

TEST(tcp_input_rules, sack_lengths_and_agreement)
{
	struct Case {
		u8 length;
		bool agreed;
		bool taken;
	} cases[] = {
		{10, true, true}, {18, true, true}, {34, true, true}, {12, true, false},
		{8, true, false}, {18, false, false},
	};
	for (const auto &c : cases) {
		std::vector<u8> options = {1, 1, 5, c.length};
		options.resize(2 + c.length, 0);
		Options opt;
		opt.sack_ok = c.agreed ? 1 : 0;
		auto report = parse(header_with(options), false, true, opt);
		EXPECT_EQ(report.sack_offset, c.taken ? 22 : 0) << int(c.length);
	}
}

TEST(tcp_input_rules, sack_permitted_resets_receiver_state)
{
	Options opt;
	opt.sack_ok = 0xe;
	opt.dsack = 1;
	opt.num_sacks = 3;
	parse(header_with({4, 2}), true, false, opt);
	EXPECT_EQ(opt.sack_ok, 1);
	EXPECT_EQ(opt.dsack, 0);
	EXPECT_EQ(opt.num_sacks, 0);
}

TEST(tcp_input_rules, timestamp_on_established_needs_agreement)
{
	const std::vector<u8> ts = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};
	Options none;
	parse(header_with(ts), false, true, none);
	EXPECT_EQ(none.saw_tstamp, 0);
	Options agreed;
	agreed.tstamp_ok = 1;
	parse(header_with(ts), false, true, agreed);
	EXPECT_EQ(agreed.saw_tstamp, 1);
	EXPECT_EQ(agreed.rcv_tsval, 7u);
	EXPECT_EQ(agreed.rcv_tsecr, 9u);

	u32 tsval = 0, tsecr = 0;
	auto h = header_with(ts);
	EXPECT_TRUE(aligned_timestamp(h.data(), 32, tsval, tsecr));
	EXPECT_EQ(tsval, 7u);
	auto other = header_with({8, 10, 0, 0, 0, 7, 0, 0, 0, 9, 1, 1});
	EXPECT_FALSE(aligned_timestamp(other.data(), 32, tsval, tsecr));
	EXPECT_EQ(echo_less_offset(0, 5), 0u);
	EXPECT_EQ(echo_less_offset(9, 5), 4u);
}

TEST(tcp_input_rules, fast_open_cookie_lengths)
{
	struct Case {
		u8 length;
		s8 cookie_len;
	} cases[] = {
		{4, 0}, {6, -1}, {8, 4}, {20, 16}, {22, -1}, {21, -2 /* ignored */},
	};
	for (const auto &c : cases) {
		std::vector<u8> options = {254, c.length, 0xF9, 0x89};
		options.resize(c.length, 0xAB);
		Cookie foc;
		foc.len = -2;
		Options opt;
		parse(header_with(options), true, false, opt, &foc);
		EXPECT_EQ(foc.len, c.cookie_len) << int(c.length);
	}
}

TEST(tcp_input_rules, paws_tests)
{
	const long now = 1000000;
	struct Case {
		const char *name;
		PawsInput in;
		bool check0, reject_plain, reject_rst;
	} cases[] = {
		{"newer value", {100, now, 101}, true, false, false},
		{"equal value", {100, now, 100}, true, false, false},
		{"older value", {100, now, 99}, false, true, true},
		{"older across the wrap", {5, now, 0xfffffff0}, false, true, true},
		{"newer across the wrap", {0xfffffff0, now, 5}, true, false, false},
		{"zero ts_recent", {0, now, 0x80000000}, true, false, false},
		{"stamp older than 24 days", {100, now - paws_24days, 1}, true, false, false},
		{"rst after a minute", {100, now - 60, 1}, false, true, false},
		{"rst within a minute", {100, now - 59, 1}, false, true, true},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(paws_check(c.in, now, 0), c.check0) << c.name;
		EXPECT_EQ(paws_reject(c.in, now, false), c.reject_plain) << c.name;
		EXPECT_EQ(paws_reject(c.in, now, true), c.reject_rst) << c.name;
	}
	// Window 1 lets a value one behind pass.
	EXPECT_TRUE(paws_check({100, now, 99}, now, 1));
	EXPECT_FALSE(paws_discard({100, now, 99}, now, false));
	EXPECT_TRUE(paws_discard({100, now, 98}, now, false));
	EXPECT_FALSE(paws_discard({100, now, 98}, now, true));
}

TEST(tcp_input_rules, disordered_ack)
{
	DisorderedAckInput base{true, 500, 500, 900, 500, 900, 500, 1000, 1000, 0, 1000, 990, 250};
	EXPECT_TRUE(disordered_ack(base));
	auto data = base;
	data.end_seq = 510;
	EXPECT_FALSE(disordered_ack(data));
	auto window_grows = base;
	window_grows.header_window = 2000;
	EXPECT_FALSE(disordered_ack(window_grows));
	auto too_old = base;
	too_old.rcv_tsval = 1000 - 1025; // beyond rto * 1024 / 250 = 1024
	EXPECT_FALSE(disordered_ack(too_old));
	auto old_ack = base;
	old_ack.ack_seq = 899;
	EXPECT_FALSE(disordered_ack(old_ack));
}

TEST(tcp_input_rules, initial_receive_mss)
{
	EXPECT_EQ(initial_rcv_mss(1460, 1460, 100), 88u);
	EXPECT_EQ(initial_rcv_mss(1460, 1460, 65535), 536u);
	EXPECT_EQ(initial_rcv_mss(300, 1460, 65535), 300u);
	EXPECT_EQ(initial_rcv_mss(1460, 200, 65535), 200u);
}

TEST(tcp_input_rules, sequence_acceptance_across_wrap)
{
	EXPECT_TRUE(before(0xfffffff0, 0x10));
	EXPECT_TRUE(after(0x10, 0xfffffff0));
	EXPECT_FALSE(before(5, 5));
	struct Case {
		u32 seq, end_seq;
		bool ok;
	} cases[] = {
		{0xfffffff0, 0xfffffff0, true},    // at rcv_nxt
		{0xffffff00, 0xffffff10, false},   // wholly before rcv_wup
		{0xffffffe0, 0xfffffff0, true},    // ends at rcv_wup
		{0x10, 0x20, true},                // inside the window past the wrap
		{0xfffffff0 + 1000, 0xfffffff0 + 1010, true}, // at the window's end
		{0xfffffff0 + 1001, 0xfffffff0 + 1010, false},
	};
	const u32 rcv_wup = 0xfffffff0, rcv_nxt = 0xfffffff0, rcv_wnd = 1000;
	for (const auto &c : cases)
		EXPECT_EQ(sequence_acceptable(c.seq, c.end_seq, rcv_wup, rcv_nxt, rcv_wnd), c.ok)
			<< std::hex << c.seq;
	// rcv_nxt beyond the offer: the open window is 0, not negative.
	EXPECT_EQ(receive_window(100, 50, 200), 0u);
	EXPECT_TRUE(sequence_acceptable(200, 200, 100, 200, 50));
	EXPECT_FALSE(sequence_acceptable(201, 201, 100, 200, 50));
}

TEST(tcp_input_rules, mini_socket_window)
{
	struct Case {
		u32 seq, end_seq;
		bool in;
	} cases[] = {
		{1000, 1000, true}, {1000, 1100, true}, {999, 1001, true}, {999, 1000, false},
		{1500, 1600, true}, {2000, 2000, true}, {2000, 2001, false}, {2001, 2001, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(in_window(c.seq, c.end_seq, 1000, 2000), c.in) << c.seq << "-" << c.end_seq;
}

TEST(tcp_input_rules, hundred_and_first_challenge_ack_not_sent)
{
	ChallengeLimiter limiter;
	int sent = 0;
	for (int i = 0; i < 150; i++)
		sent += limiter.allow(7, 100);
	EXPECT_EQ(sent, 100);
	EXPECT_FALSE(limiter.allow(7, 100));
	EXPECT_TRUE(limiter.allow(8, 100)); // the next second starts afresh
}

TEST(tcp_input_rules, quickack_and_ato)
{
	EXPECT_EQ(incr_quickack(65535, 536, 0), 16);
	EXPECT_EQ(incr_quickack(2000, 536, 0), 1);
	EXPECT_EQ(incr_quickack(1000, 536, 0), 2); // none would fit: two
	EXPECT_EQ(incr_quickack(4000, 536, 0), 3);
	EXPECT_EQ(incr_quickack(4000, 536, 10), 10);

	auto first = update_ato(0, 1000, 50);
	EXPECT_EQ(first.ato, 10u);
	EXPECT_TRUE(first.incr_quickack);
	// Steady arrivals keep ato in [10, rto].
	u32 ato = 10;
	for (u32 m : {1u, 3u, 7u, 9u, 60u, 2u, 40u, 1u, 49u, 30u}) {
		ato = update_ato(ato, m, 50).ato;
		EXPECT_GE(ato, 10u);
		EXPECT_LE(ato, 50u);
	}
	EXPECT_EQ(update_ato(40, 30, 50).ato, 50u); // capped at the RTO
	auto idle = update_ato(20, 60, 50);
	EXPECT_TRUE(idle.incr_quickack);
	EXPECT_TRUE(idle.reclaim);
}

TEST(tcp_input_rules, receive_mss_measure)
{
	auto full = measure_rcv_mss(536, 0, 1460, 20, 20, false);
	EXPECT_EQ(full.rcv_mss, 1460);
	EXPECT_FALSE(full.pushed);
	auto small_push = measure_rcv_mss(1460, 0, 10, 20, 20, true);
	EXPECT_TRUE(small_push.pushed);
	auto twice = measure_rcv_mss(1460, 700, 700, 20, 20, false);
	EXPECT_EQ(twice.rcv_mss, 700);
	EXPECT_FALSE(twice.pushed);
	auto once = measure_rcv_mss(1460, 0, 700, 20, 20, false);
	EXPECT_EQ(once.rcv_mss, 1460);
	EXPECT_EQ(once.last_seg_size, 700);
	EXPECT_TRUE(once.pushed);
}

TEST(tcp_input_rules, receiver_rtt)
{
	EXPECT_EQ(rcv_rtt_update(0, 0, true), 8u);
	EXPECT_EQ(rcv_rtt_update(0, 10, false), 80u);
	EXPECT_EQ(rcv_rtt_update(80, 20, true), 80u);
	EXPECT_EQ(rcv_rtt_update(80, 5, true), 40u);
	EXPECT_EQ(rcv_rtt_update(80, 20, false), 80u + 20 - 10);
}

// A route's locked RTO minimum is used as given up to the largest RTO and
// held there beyond it: no value wraps the microseconds or the rounding to
// jiffies down to a tiny or zero floor.
TEST(tcp_input_rules, a_routes_rto_minimum_is_held_to_the_largest_rto)
{
	struct Case {
		bool locked;
		u32 route_ms;
		u32 us;
		u32 jiffies;
	};
	const Case cases[] = {
	    {false, 5, 200000, 50},                  // unlocked: the default floor
	    {true, 0, 0, 0},                         // a locked zero is the route's choice
	    {true, 1, 1000, 1},                      // rounded up to a whole jiffy
	    {true, 10, 10000, 3},
	    {true, 120000, 120000000, rto_max},      // the largest RTO itself
	    {true, 120001, 120000000, rto_max},
	    {true, 4294968, 120000000, rto_max},     // once wrapped to 704 us
	    {true, 4294967295u, 120000000, rto_max}, // once rounded up to 0
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.route_ms);
		EXPECT_EQ(rto_min_us(c.locked, c.route_ms), c.us);
		EXPECT_EQ(usecs_to_jiffies(rto_min_us(c.locked, c.route_ms)), c.jiffies);
	}
}

TEST(tcp_input_rules, rtt_estimator_and_rto_bounds)
{
	const u32 min_us = rto_min * usec_per_jiffy;
	RttState s{};
	rtt_estimator(s, 100000, 0, 1000, min_us);
	EXPECT_EQ(s.srtt_us, 800000u);
	EXPECT_EQ(s.mdev_us, 200000u);
	EXPECT_EQ(s.rttvar_us, 200000u);
	EXPECT_EQ(rto_from(s), 75u); // 100 ms + 200 ms

	// Tiny samples: srtt never 0, the RTO never below the minimum.
	RttState tiny{};
	rtt_estimator(tiny, 0, 0, 10, min_us);
	EXPECT_EQ(tiny.srtt_us, 1u);
	for (int i = 0; i < 100; i++)
		rtt_estimator(tiny, 0, 20 + i, 30 + i, min_us);
	EXPECT_GE(tiny.srtt_us, 1u);
	EXPECT_GE(rto_from(tiny), rto_min);

	// Huge samples: the RTO stops at 120 s.
	RttState huge{};
	rtt_estimator(huge, 200L * 1000 * 1000, 0, 10, min_us);
	EXPECT_EQ(rto_from(huge), rto_max);

	// The estimate follows a step in the RTT.
	RttState step{};
	u32 una = 0;
	rtt_estimator(step, 10000, una, 100, min_us);
	for (int i = 0; i < 200; i++) {
		una += 100;
		rtt_estimator(step, 50000, una, una + 100, min_us);
	}
	EXPECT_NEAR(step.srtt_us / 8.0, 50000, 500);
	EXPECT_GE(rto_from(step), (50000 + min_us) / usec_per_jiffy);
}

TEST(tcp_input_rules, send_stamp_delta)
{
	EXPECT_EQ(mstamp_delta(5000, 10, 1000, 9), 4000u);
	EXPECT_EQ(mstamp_delta(1000, 10, 5000, 9), 4000u);      // clock went back: jiffies
	EXPECT_EQ(mstamp_delta(1000, 600000, 0, 0), 600000u * 4000); // too long for microseconds
}

TEST(tcp_input_rules, window_update_rule)
{
	EXPECT_TRUE(may_update_window(101, 100, 5, 5, 10, 10));  // new data acknowledged
	EXPECT_TRUE(may_update_window(100, 100, 6, 5, 10, 10));  // newer segment
	EXPECT_FALSE(may_update_window(100, 100, 5, 5, 9, 10));  // same segment, smaller window
	EXPECT_TRUE(may_update_window(100, 100, 5, 5, 11, 10));  // same segment, larger window
	EXPECT_FALSE(may_update_window(100, 100, 4, 5, 100, 10));
	EXPECT_EQ(prediction_flags(32, 0x1234), 0x80101234u);
	EXPECT_EQ(prediction_flags(20, 0xffff), 0x5010ffffu);
	// A window wider than 16 bits matches no header, whose window field
	// has only 16.
	EXPECT_NE(prediction_flags(20, 0x1ffff) & 0xffff0000u, 0x50100000u);
}

TEST(tcp_input_rules, buffer_sizing)
{
	EXPECT_EQ(win_from_space(1000, 1), 500);
	EXPECT_EQ(win_from_space(1000, 2), 750);
	EXPECT_EQ(win_from_space(1000, -1), 500);
	EXPECT_EQ(win_from_space(1000, 0), 1000);
	// 1460 + 624 rounds to 4096, plus 256, for two windows of ten segments.
	EXPECT_EQ(sndbuf_wanted(1460, 1460, 10, 3), 2 * 10 * (4096 + 256));
	EXPECT_EQ(sndbuf_wanted(536, 536, 20, 3), 2 * 20 * (2048 + 256));
	// A cheap segment grows the window by two MSS, at least twice its length.
	EXPECT_EQ(grow_window_increment(1460, 2048, 10000, 1460, 1460, 6 << 20, 1), 2920u);
	// A bloated one only while the window is small next to the buffer.
	EXPECT_EQ(grow_window_increment(100, 4096, 10000, 1460, 536, 6 << 20, 1), 1072u);
	EXPECT_EQ(grow_window_increment(100, 4096, 2000000, 1460, 536, 6 << 20, 1), 0u);
	EXPECT_EQ(grow_window_increment(1000, 4096, 10000, 1460, 536, 6 << 20, 1), 2000u);
	// The clamp keeps a segment of buffer in reserve.
	EXPECT_EQ(initial_window_clamp(65535, 43690, 1460, 31), 43690u - 1460);
	EXPECT_EQ(initial_window_clamp(10000, 43690, 1460, 31), 10000u);
	EXPECT_EQ(fin_wait2_timeout(0, 15000, 250), 15000);
	EXPECT_EQ(fin_wait2_timeout(0, 100, 250), 875);
	EXPECT_EQ(fin_wait2_timeout(-1, 15000, 250), 875);

	EXPECT_EQ(rcvbuf_for(1000, 1000, 1460, 6 << 20, 1).rcvbuf, 0);
	auto grown = rcvbuf_for(40000, 20000, 1460, 6 << 20, 1);
	EXPECT_EQ(grown.window_clamp, 2u * (2 * 40000 + 16 * 1460));
	EXPECT_GT(grown.rcvbuf, 0);
	EXPECT_EQ(rcvbuf_for(4000000, 100, 1460, 6 << 20, 1).rcvbuf, 6 << 20);
}

TEST(tcp_input_rules, receiver_sack_blocks)
{
	SackBlock blocks[4] = {};
	u8 n = 0;
	// Five disjoint arrivals: the four newest stay, newest first.
	for (u32 i = 0; i < 5; i++)
		sack_new_ofo(blocks, n, 1000 + i * 100, 1050 + i * 100);
	ASSERT_EQ(n, 4);
	EXPECT_EQ(blocks[0].start_seq, 1400u);
	EXPECT_EQ(blocks[3].start_seq, 1100u);

	// Extending an older block moves it to the front.
	sack_new_ofo(blocks, n, 1150, 1160);
	ASSERT_EQ(n, 4);
	EXPECT_EQ(blocks[0].start_seq, 1100u);
	EXPECT_EQ(blocks[0].end_seq, 1160u);

	// Filling the gap between two blocks merges them.
	sack_new_ofo(blocks, n, 1160, 1200);
	ASSERT_EQ(n, 3);
	EXPECT_EQ(blocks[0].start_seq, 1100u);
	EXPECT_EQ(blocks[0].end_seq, 1250u);

	// rcv_nxt passes the lowest block.
	EXPECT_TRUE(sack_remove(blocks, n, 1250, false));
	EXPECT_EQ(n, 2);
	for (int i = 0; i < n; i++)
		EXPECT_TRUE(after(blocks[i].start_seq, 1250));
	EXPECT_TRUE(sack_remove(blocks, n, 1250, true));
	EXPECT_EQ(n, 0);

	// Blocks across the sequence wrap.
	SackBlock wrap[4] = {};
	u8 m = 0;
	sack_new_ofo(wrap, m, 0xfffffff0, 0xfffffffc);
	sack_new_ofo(wrap, m, 0xfffffffc, 0x20);
	EXPECT_EQ(m, 1);
	EXPECT_EQ(wrap[0].start_seq, 0xfffffff0u);
	EXPECT_EQ(wrap[0].end_seq, 0x20u);
}

TEST(tcp_input_rules, timewait_reopen_isn)
{
	EXPECT_EQ(timewait_reopen_isn(1000), 1000u + 65537);
	EXPECT_EQ(timewait_reopen_isn(0u - 65537), 1u);
	EXPECT_EQ(timewait_reopen_isn(0xffffffff), 65536u);
}

TEST(tcp_input_rules, death_row_slots)
{
	struct Case {
		int timeo;
		bool calendar;
		int slot;
	} cases[] = {
		{0, true, 0}, {1, true, 1}, {32, true, 1}, {33, true, 2},
		{992, true, 31}, {993, false, 32}, {15000, false, 469},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(goes_to_calendar(c.timeo), c.calendar) << c.timeo;
		EXPECT_EQ(calendar_slot(c.timeo), c.slot) << c.timeo;
	}
	EXPECT_EQ(twdr_period, 1875);
	EXPECT_EQ(wheel_periods(15000, timewait_len, twdr_period), 7);
	EXPECT_EQ(wheel_periods(20000, timewait_len, twdr_period), 7);
	EXPECT_EQ(wheel_periods(1000, timewait_len, twdr_period), 1);
	EXPECT_EQ(wheel_periods(1876, timewait_len, twdr_period), 2);
	EXPECT_EQ(wheel_periods(14000, timewait_len, twdr_period), 7);
	EXPECT_EQ(wheel_cell(6, 15000, timewait_len, twdr_period), 5);
	// A visit ends after the 101st kill.
	EXPECT_FALSE(quota_exceeded(100));
	EXPECT_TRUE(quota_exceeded(101));
}

} // namespace

// The SYN-ACK wait doubles from 1 s to the 120 s cap, however many
// time-outs a request counts (up to 127, past the width of any shift).
TEST(tcp_input_rules, synack_backoff_stays_within_the_cap)
{
	struct Case {
		u32 timeouts;
		u32 wait;
	};
	static constexpr Case cases[] = {
		{0, 250}, {1, 500}, {5, 8000}, {6, 16000}, {7, 30000}, {63, 30000}, {64, 30000}, {127, 30000},
	};
	for (const Case &c : cases)
		EXPECT_EQ(synack_backoff(c.timeouts), c.wait) << c.timeouts;
}

// The SYN table's sweep passes its own base and cap: the doubling is held
// to the cap even where the base shifted out of 32 bits would wrap.
TEST(tcp_input_rules, synack_backoff_with_a_callers_base_and_cap)
{
	struct Case {
		u32 timeouts;
		u32 base;
		u32 cap;
		u32 wait;
	};
	static constexpr Case cases[] = {
		{0, 100, 1000, 100},
		{3, 100, 1000, 800},
		{4, 100, 1000, 1000},
		{127, 100, 1000, 1000},
		{31, 3, 0xffffffffu, 0xffffffffu},
		{1, 0x80000000u, 0xffffffffu, 0xffffffffu},
		{127, 0, 30000, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(synack_backoff(c.timeouts, c.base, c.cap), c.wait) << c.timeouts << " " << c.base;
}

// A request's timestamp age: 2^timeouts seconds, stopping at 2^31.
TEST(tcp_input_rules, request_timestamp_age_never_overflows)
{
	EXPECT_EQ(request_ts_age(0), 1L);
	EXPECT_EQ(request_ts_age(5), 32L);
	EXPECT_EQ(request_ts_age(30), 1L << 30);
	EXPECT_EQ(request_ts_age(31), 1L << 31);
	EXPECT_EQ(request_ts_age(127), 1L << 31);
}
