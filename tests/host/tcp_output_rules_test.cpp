// The arithmetic of TCP's sending side: which options a segment carries and
// their bytes on the wire (never beyond 40), the offered window (never
// shrunk, never scaled to 0), the MSS floor, the Nagle and TSO-deferral
// tests, window restart after idle, the give-up time of retransmissions,
// the loss-probe and delayed-ACK times, Reno's growth and the close table.
#include <gtest/gtest.h>

#include <vector>

#include "../../net/ipv4/tcp_output_rules.h"

namespace {

using namespace tcp_output_rules;

struct Block {
	u32 start_seq, end_seq;
};

std::vector<u8> write(tcp_out_options &opts, const Block *blocks = nullptr)
{
	u8 buf[64] = {};
	u8 *end = write_options(buf, opts, blocks);
	return std::vector<u8>(buf, end);
}

TEST(tcp_output_rules, syn_option_sets)
{
	struct Case {
		const char *name;
		syn_input in;
		unsigned size;
		u16 options;
	} cases[] = {
		{"all on", {false, 1460, true, 7, 0, true, 7, true, false, {-1, nullptr}}, 20,
		 OUTOPT_TIMESTAMP | OUTOPT_WSCALE | OUTOPT_SACK_PERM},
		// MD5 drops timestamps; SACK-permitted then needs its own word.
		{"md5", {true, 1460, true, 7, 0, true, 7, true, false, {-1, nullptr}}, 32,
		 OUTOPT_MD5 | OUTOPT_WSCALE | OUTOPT_SACK_PERM},
		{"mss only", {false, 536, false, 0, 0, false, 0, false, false, {-1, nullptr}}, 4, 0},
		{"sack without timestamps", {false, 1460, false, 0, 0, false, 0, true, false, {-1, nullptr}}, 8,
		 OUTOPT_SACK_PERM},
	};
	for (auto &c : cases) {
		tcp_out_options opts{};
		auto r = syn_options(c.in, opts);
		EXPECT_EQ(r.size, c.size) << c.name;
		EXPECT_EQ(opts.options, c.options) << c.name;
		EXPECT_EQ(write(opts).size(), c.size) << c.name;
		EXPECT_LE(r.size, max_option_space) << c.name;
	}
}

TEST(tcp_output_rules, syn_wire_bytes)
{
	syn_input in{false, 1460, true, 0x01020304, 0, true, 7, true, false, {-1, nullptr}};
	tcp_out_options opts{};
	syn_options(in, opts);
	std::vector<u8> want = {2, 4, 0x05, 0xb4,                 // MSS 1460
	                        4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0, // SACK-permitted in the timestamp word
	                        1, 3, 3, 7};                          // window scale 7
	EXPECT_EQ(write(opts), want);
}

TEST(tcp_output_rules, fastopen_cookie_room)
{
	const u8 cookie[16] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
	struct Case {
		int len;
		unsigned space;
		bool nop_tail;
	} cases[] = {{8, 12, false}, {6, 12, true}, {4, 8, false}, {16, 20, false}, {0, 4, false}};
	for (auto &c : cases) {
		EXPECT_EQ(fastopen_option_space(c.len), c.space) << c.len;
		tcp_out_options opts{};
		opts.options = OUTOPT_FASTOPEN_COOKIE;
		opts.fastopen_cookie = {c.len, cookie};
		auto bytes = write(opts);
		ASSERT_EQ(bytes.size(), c.space) << c.len;
		EXPECT_EQ(bytes[0], TCPOPT_EXP);
		EXPECT_EQ(bytes[1], 4 + c.len);
		EXPECT_EQ(bytes[2], 0xF9);
		EXPECT_EQ(bytes[3], 0x89);
		if (c.nop_tail) {
			EXPECT_EQ(bytes[c.space - 1], TCPOPT_NOP);
			EXPECT_EQ(bytes[c.space - 2], TCPOPT_NOP);
		}
	}
	// The cookie goes only when it fits: MD5 + MSS + window scale +
	// SACK-permitted leave 8 bytes.
	syn_input in{true, 1460, false, 0, 0, true, 0, true, true, {16, cookie}};
	tcp_out_options opts{};
	auto r = syn_options(in, opts);
	EXPECT_FALSE(r.syn_fastopen);
	EXPECT_EQ(r.size, 32u);
	in.cookie.len = 4;
	r = syn_options(in, opts);
	EXPECT_TRUE(r.syn_fastopen);
	EXPECT_EQ(r.size, 40u);
}

TEST(tcp_output_rules, established_sack_blocks_fit_forty_bytes)
{
	struct Case {
		const char *name;
		established_input in;
		unsigned size;
		unsigned blocks;
	} cases[] = {
		{"timestamps, 4 pending", {false, true, 1, 2, 4, false}, 40, 3},
		{"timestamps, 3 pending and a D-SACK", {false, true, 1, 2, 3, true}, 40, 3},
		{"no timestamps, 4 pending", {false, false, 0, 0, 4, false}, 36, 4},
		{"no timestamps, 4 pending and a D-SACK", {false, false, 0, 0, 4, true}, 36, 4},
		{"md5 and timestamps leave no room", {true, true, 1, 2, 2, false}, 32, 0},
		{"nothing", {false, false, 0, 0, 0, false}, 0, 0},
		{"timestamps only", {false, true, 1, 2, 0, false}, 12, 0},
	};
	Block blocks[5] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}};
	for (auto &c : cases) {
		tcp_out_options opts{};
		EXPECT_EQ(established_options(c.in, opts), c.size) << c.name;
		EXPECT_EQ(opts.num_sack_blocks, c.blocks) << c.name;
		EXPECT_EQ(write(opts, blocks).size(), c.size) << c.name;
	}
}

TEST(tcp_output_rules, sack_wire_bytes)
{
	tcp_out_options opts{};
	established_input in{false, false, 0, 0, 1, false};
	established_options(in, opts);
	Block b{0x11223344, 0x55667788};
	std::vector<u8> want = {1, 1, 5, 10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
	EXPECT_EQ(write(opts, &b), want);
}

TEST(tcp_output_rules, md5_digest_room)
{
	tcp_out_options opts{};
	opts.options = OUTOPT_MD5;
	u8 buf[40] = {};
	u8 *end = write_options<Block>(buf, opts, nullptr);
	EXPECT_EQ(end - buf, 20);
	EXPECT_EQ(opts.hash_location, buf + 4);
	EXPECT_EQ(buf[2], TCPOPT_MD5SIG);
	EXPECT_EQ(buf[3], 18);
}

TEST(tcp_output_rules, synack_md5_with_sack_drops_timestamps)
{
	synack_input in{true, 1460, true, 7, true, 1, 2, true, {-1, nullptr}};
	tcp_out_options opts{};
	auto r = synack_options(in, opts);
	EXPECT_FALSE(r.tstamp_ok);
	EXPECT_EQ(opts.options, OUTOPT_MD5 | OUTOPT_WSCALE | OUTOPT_SACK_PERM);
	EXPECT_EQ(r.size, 32u);
	in.md5 = false;
	r = synack_options(in, opts);
	EXPECT_TRUE(r.tstamp_ok);
	EXPECT_EQ(r.size, 20u);
}

window_state ws(int rcvbuf, int used, u8 wscale, u32 rcv_wnd = 0)
{
	window_state s{};
	s.rcvbuf = rcvbuf;
	s.rmem_alloc = used;
	s.adv_win_scale = 1;
	s.window_clamp = 0x7fffffff;
	s.rcv_mss = 1460;
	s.advmss = 1460;
	s.rcv_ssthresh = 0x7fffffff;
	s.rcv_wscale = wscale;
	s.rcv_wnd = rcv_wnd;
	return s;
}

TEST(tcp_output_rules, select_window_space)
{
	struct Case {
		const char *name;
		window_state s;
		u32 window;
	} cases[] = {
		{"empty buffer, scaled", ws(87380, 0, 7), 43776},       // 43690 rounded up to 128
		{"empty buffer, unscaled", ws(87380, 0, 0), 42340},     // whole MSSes of 43690
		{"nearly full: below 1/16", ws(87380, 85000, 7), 0},
		{"free less than one MSS", ws(20000, 18000, 0), 0},
		{"keeps an offer within one MSS", ws(87380, 0, 0, 43000), 43000},
	};
	for (auto &c : cases)
		EXPECT_EQ(select_window_space(c.s), c.window) << c.name;

	// Scaling never turns a small free space into a zero window.
	window_state s = ws(87380, 0, 7);
	s.rcv_ssthresh = 100;
	s.rcv_mss = 50;
	EXPECT_EQ(select_window_space(s), 128u);
	auto c = select_window(0, 0, 0, 7, false, 128);
	EXPECT_EQ(c.wire, 1);

	// Memory pressure with little free space lowers the growth limit.
	s = ws(87380, 60000, 0);
	s.memory_pressure = true;
	select_window_space(s);
	EXPECT_TRUE(s.quick_cleared);
	EXPECT_EQ(s.rcv_ssthresh, 4u * 1460);

	// An unknown peer MSS does not divide by zero.
	s = ws(87380, 0, 0);
	s.rcv_mss = 0;
	EXPECT_GT(select_window_space(s), 0u);
}

TEST(tcp_output_rules, window_never_shrinks_and_is_limited)
{
	struct Case {
		const char *name;
		u32 rcv_wnd, rcv_wup, rcv_nxt;
		u8 wscale;
		bool workaround;
		u32 fresh;
		u16 wire;
		u32 stored;
		bool wanted_zero, to_zero, from_zero;
	} cases[] = {
		{"grows", 1000, 0, 0, 0, false, 2000, 2000, 2000, false, false, false},
		{"would shrink: keeps the open part", 10000, 0, 4000, 0, false, 1000, 6000, 6000, false, false, false},
		{"would close: stays open", 10000, 0, 4000, 0, false, 0, 6000, 6000, true, false, false},
		{"open part rounded up to the scale", 1000, 0, 900, 7, false, 0, 1, 128, true, false, false},
		{"unscaled limit", 0, 0, 0, 0, false, 100000, 65535, 100000, false, false, true},
		{"signed-window workaround", 0, 0, 0, 0, true, 40000, 32767, 40000, false, false, true},
		{"scaled limit", 0, 0, 0, 2, false, 1 << 20, 65535, 1 << 20, false, false, true},
		{"closes", 1000, 0, 1000, 0, false, 0, 0, 0, false, true, false},
		{"stays closed", 0, 0, 0, 0, false, 0, 0, 0, false, false, false},
	};
	for (auto &c : cases) {
		auto r = select_window(c.rcv_wnd, c.rcv_wup, c.rcv_nxt, c.wscale, c.workaround, c.fresh);
		EXPECT_EQ(r.wire, c.wire) << c.name;
		EXPECT_EQ(r.rcv_wnd, c.stored) << c.name;
		EXPECT_EQ(r.wanted_zero, c.wanted_zero) << c.name;
		EXPECT_EQ(r.to_zero, c.to_zero) << c.name;
		EXPECT_EQ(r.from_zero, c.from_zero) << c.name;
	}
}

TEST(tcp_output_rules, initial_window)
{
	// The default receive buffer: 87380 bytes, window on whole MSSes, no
	// more than 20 segments, scaled by the largest buffer.
	auto w = select_initial_window(87380 - 87380 / 2, 1448, 0, true, 0, false, 6 << 20, 212992);
	EXPECT_EQ(w.rcv_wnd, 20u * 1448);
	EXPECT_EQ(w.rcv_wscale, 7);
	EXPECT_EQ(w.window_clamp, 65535u << 7);
	// Without scaling the clamp stays within 16 bits.
	w = select_initial_window(100000, 1460, 0, false, 0, false, 6 << 20, 212992);
	EXPECT_EQ(w.rcv_wscale, 0);
	EXPECT_EQ(w.window_clamp, 65535u);
	// The shift never passes 14.
	w = select_initial_window(1 << 30, 1460, 0, true, 0, false, 0x7fffffff, 0);
	EXPECT_EQ(w.rcv_wscale, 14);
	// A route's initial receive window counts in segments; jumbo MSSes get fewer.
	w = select_initial_window(1 << 20, 1000, 0, true, 4, false, 1 << 20, 0);
	EXPECT_EQ(w.rcv_wnd, 4000u);
	w = select_initial_window(1 << 20, 9000, 0, true, 0, false, 1 << 20, 0);
	EXPECT_EQ(w.rcv_wnd, 3u * 9000);
	EXPECT_EQ(default_init_rwnd(1460), 20u);
	EXPECT_EQ(default_init_rwnd(9000), 3u);
	EXPECT_EQ(default_init_rwnd(16000), 2u);
	EXPECT_EQ(select_initial_window(-5, 1460, 0, false, 0, false, 0, 0).rcv_wnd, 0u);
}

TEST(tcp_output_rules, urgent_pointer)
{
	struct Case {
		u32 snd_up, snd_una, snd_nxt, seq;
		bool urg;
		u16 ptr;
	} cases[] = {
		{100, 100, 200, 100, false, 0},       // not in urgent mode
		{150, 100, 200, 100, true, 50},
		{150, 100, 200, 150, false, 0},       // segment past the mark
		{100 + 65537, 100, 100 + 70000, 100, false, 0}, // beyond 64 KiB, snd_nxt further
		{100 + 65537, 100, 100 + 1000, 100, true, 0xffff},
		{5, 0xfffffff0u, 10, 0xfffffff0u, true, 21}, // across the wrap
	};
	for (auto &c : cases) {
		auto r = urgent_for(c.snd_up, c.snd_una, c.snd_nxt, c.seq);
		EXPECT_EQ(r.urg, c.urg) << c.seq;
		EXPECT_EQ(r.pointer, c.ptr) << c.seq;
	}
}

TEST(tcp_output_rules, mss_floor_and_half_window)
{
	mss_path p{20, 0, 0, 20, 65535};
	EXPECT_EQ(mtu_to_mss(p, 1500), 1460);
	EXPECT_EQ(mtu_to_mss(p, 68), 48);
	EXPECT_EQ(mtu_to_mss(p, 0), 48);
	p.tcp_header_len = 32;
	EXPECT_EQ(mtu_to_mss(p, 1500), 1448);
	EXPECT_EQ(mtu_to_mss(p, 60), 48 - 12);
	EXPECT_EQ(mss_to_mtu(p, 1448), 1500);
	p.mss_clamp = 536;
	EXPECT_EQ(mtu_to_mss(p, 1500), 536 - 12);
	p = {40, 8, 0, 20, 65535}; // a family with a fragment header on every packet
	EXPECT_EQ(mtu_to_mss(p, 1500), 1432);
	EXPECT_EQ(mss_to_mtu(p, 1432), 1500);

	EXPECT_EQ(bound_to_half_wnd(400, 1460, 20), 400);
	EXPECT_EQ(bound_to_half_wnd(100, 1460, 32), 100);
	EXPECT_EQ(bound_to_half_wnd(20, 1460, 32), 36);
	EXPECT_EQ(bound_to_half_wnd(65535, 1460, 20), 1460);
	EXPECT_EQ(bound_to_half_wnd(2000, 1460, 20), 1000);
	EXPECT_EQ(bound_to_half_wnd(0, 1460, 20), 1460);
}

TEST(tcp_output_rules, nagle)
{
	struct Case {
		const char *name;
		int nonagle;
		bool urgent, fin, partial;
		u32 packets_out;
		bool minshall;
		bool send;
	} cases[] = {
		{"full segment", 0, false, false, false, 1, true, true},
		{"short, nothing out", 0, false, false, true, 0, false, true},
		{"short, short one unacknowledged", 0, false, false, true, 1, true, false},
		{"short, only full ones out", 0, false, false, true, 1, false, true},
		{"nagle off", TCP_NAGLE_OFF, false, false, true, 1, true, true},
		{"corked", TCP_NAGLE_CORK, false, false, true, 0, false, false},
		{"corked but pushed", TCP_NAGLE_CORK | TCP_NAGLE_PUSH, false, false, true, 0, false, true},
		{"urgent", TCP_NAGLE_CORK, true, false, true, 0, false, true},
		{"fin", TCP_NAGLE_CORK, false, true, true, 0, false, true},
	};
	for (auto &c : cases)
		EXPECT_EQ(nagle_test(c.nonagle, c.urgent, c.fin, c.partial, c.packets_out, c.minshall), c.send) << c.name;
	EXPECT_TRUE(minshall_check(150, 100, 200));
	EXPECT_FALSE(minshall_check(100, 100, 200));
	EXPECT_FALSE(minshall_check(250, 100, 200));
	EXPECT_TRUE(minshall_check(5, 0xfffffff0u, 10));
}

TEST(tcp_output_rules, send_loop_tests)
{
	EXPECT_EQ(cwnd_quota(false, 3, 10), 7u);
	EXPECT_EQ(cwnd_quota(false, 10, 10), 0u);
	EXPECT_EQ(cwnd_quota(false, 12, 10), 0u);
	EXPECT_EQ(cwnd_quota(true, 12, 10), 1u); // a lone FIN always goes
	EXPECT_EQ(packets_in_flight(5, 1, 2, 1), 3u);
	EXPECT_EQ(packets_in_flight(1, 0, 2, 1), 0u);

	EXPECT_TRUE(snd_wnd_test(100, 200, 100, 1460, 100, 100));
	EXPECT_FALSE(snd_wnd_test(100, 201, 101, 1460, 100, 100));
	EXPECT_TRUE(snd_wnd_test(100, 5000, 4900, 100, 100, 100)); // only the first MSS counts
	EXPECT_TRUE(snd_wnd_test(0xffffff00u, 0x10u, 0x110u, 1460, 0xffffff00u, 0x200));

	EXPECT_EQ(tso_segs_for(1460, 1460, false), 1u);
	EXPECT_EQ(tso_segs_for(1461, 1460, false), 2u);
	EXPECT_EQ(tso_segs_for(1461, 1460, true), 1u);
	EXPECT_EQ(tso_segs_for(0, 1460, false), 1u);
}

defer_input defer_case(u32 room_mss, int divisor)
{
	defer_input d{};
	d.ca_open = true;
	d.now = 1000;
	d.snd_una = 0;
	d.seq = 0;
	d.snd_wnd = 1 << 20;
	d.mss_cache = 1000;
	d.snd_cwnd = 100;
	d.in_flight = 100 - room_mss;
	d.gso_max_size = 65536;
	d.xmit_size_goal_segs = 64;
	d.is_tail = true;
	d.len = 10 * 1000;
	d.win_divisor = divisor;
	return d;
}

TEST(tcp_output_rules, tso_deferral)
{
	// Divisor 0: three MSS of room are not enough, a little more is.
	auto d = defer_case(3, 0);
	auto r = tso_should_defer(d);
	EXPECT_TRUE(r.defer);
	EXPECT_EQ(r.tso_deferred, 2001u);
	EXPECT_TRUE(r.cwnd_limited);
	d.in_flight = 100 - 4;
	EXPECT_FALSE(tso_should_defer(d).defer);
	// 3 MSS + 1 byte through the receive window.
	d = defer_case(50, 0);
	d.snd_wnd = 3001;
	EXPECT_FALSE(tso_should_defer(d).defer);
	d.snd_wnd = 3000;
	EXPECT_TRUE(tso_should_defer(d).defer);
	// Divisor 3: a third of the smaller window is enough.
	d = defer_case(40, 3);
	EXPECT_FALSE(tso_should_defer(d).defer);
	d = defer_case(30, 3);
	EXPECT_TRUE(tso_should_defer(d).defer);
	// A full-sized TSO buffer fits.
	d = defer_case(70, 3);
	d.xmit_size_goal_segs = 64;
	EXPECT_FALSE(tso_should_defer(d).defer);
	// Not the tail and all of it fits.
	d = defer_case(10, 0);
	d.is_tail = false;
	EXPECT_FALSE(tso_should_defer(d).defer);
	// FIN, or outside Open: never deferred.
	d = defer_case(1, 0);
	d.fin = true;
	EXPECT_FALSE(tso_should_defer(d).defer);
	d = defer_case(1, 0);
	d.ca_open = false;
	EXPECT_FALSE(tso_should_defer(d).defer);
	// A deferral ends after more than one tick, the stamp survives until then.
	d = defer_case(1, 0);
	d.tso_deferred = 2001; // began at 1000
	d.now = 1001;
	r = tso_should_defer(d);
	EXPECT_TRUE(r.defer);
	EXPECT_EQ(r.tso_deferred, 2001u);
	d.now = 1002;
	EXPECT_FALSE(tso_should_defer(d).defer);
	// A stamp is never 0.
	d = defer_case(1, 0);
	d.now = 0;
	EXPECT_NE(tso_should_defer(d).tso_deferred, 0u);
}

TEST(tcp_output_rules, split_point)
{
	// Room for max segments and more follows: send the max.
	EXPECT_EQ(mss_split_point(0, 10000, 1000, 4, false, 0, 100000, 0, 0, false), 4000u);
	// The window cuts: whole segments only when Nagle would hold the rest.
	EXPECT_EQ(mss_split_point(0, 10000, 1000, 8, true, 0, 2500, 0, 1, true), 2000u);
	EXPECT_EQ(mss_split_point(0, 10000, 1000, 8, true, 0, 2500, TCP_NAGLE_OFF, 1, true), 2500u);
	// The tail shorter than max: all of it.
	EXPECT_EQ(mss_split_point(0, 2500, 1000, 8, true, 0, 100000, TCP_NAGLE_OFF, 0, false), 2500u);
}

struct Conn {
	u32 snd_cwnd = 10, snd_ssthresh = TCP_INFINITE_SSTHRESH, snd_cwnd_clamp = ~0u, snd_cwnd_cnt = 0;
	u32 max_packets_out = 0, max_packets_seq = 0, packets_out = 0;
	u32 snd_una = 0, snd_nxt = 0, snd_cwnd_used = 0, snd_cwnd_stamp = 0;
	bool is_cwnd_limited = false;
};

TEST(tcp_output_rules, cwnd_restart_after_idle)
{
	// Three RTOs idle: 40 halved twice, floored at the restart window.
	auto r = cwnd_restart(40, TCP_INFINITE_SSTHRESH, TCP_CA_Open, 10, 3 * 50, 50);
	EXPECT_EQ(r.snd_cwnd, 10u);
	r = cwnd_restart(40, 20, TCP_CA_Open, 10, 3 * 50 + 1, 50);
	EXPECT_EQ(r.snd_cwnd, 10u);
	EXPECT_EQ(r.snd_ssthresh, 30u);
	r = cwnd_restart(40, 20, TCP_CA_Open, 4, 3 * 50, 50);
	EXPECT_EQ(r.snd_cwnd, 10u);
	r = cwnd_restart(40, 20, TCP_CA_Recovery, 10, 60, 50);
	EXPECT_EQ(r.snd_cwnd, 20u);
	EXPECT_EQ(r.snd_ssthresh, 20u);
	EXPECT_EQ(init_cwnd(0, ~0u), 10u);
	EXPECT_EQ(init_cwnd(4, ~0u), 4u);
	EXPECT_EQ(init_cwnd(0, 3), 3u);
}

TEST(tcp_output_rules, cwnd_validate_decays_unused_window)
{
	Conn c;
	c.snd_cwnd = 40;
	c.snd_ssthresh = 20;
	c.packets_out = 4;
	c.snd_una = 100;
	c.max_packets_seq = 50;
	cwnd_validate(c, false, 1000, 50, true, true, 10, TCP_CA_Open);
	EXPECT_EQ(c.max_packets_out, 4u);
	EXPECT_EQ(c.snd_cwnd, 25u); // (40 + max(4, 10)) / 2
	EXPECT_EQ(c.snd_ssthresh, 30u);
	EXPECT_EQ(c.snd_cwnd_used, 0u);
	EXPECT_EQ(c.snd_cwnd_stamp, 1000u);

	Conn l;
	l.packets_out = 10;
	l.snd_cwnd = 10;
	cwnd_validate(l, true, 7, 50, true, true, 10, TCP_CA_Open);
	EXPECT_EQ(l.snd_cwnd, 10u); // slow start, window in use
	EXPECT_EQ(l.snd_cwnd_stamp, 7u);
}

TEST(tcp_output_rules, inflight_counters_never_wrap)
{
	u32 c = 2;
	EXPECT_TRUE(counter_sub(c, 2));
	EXPECT_EQ(c, 0u);
	c = 1;
	EXPECT_FALSE(counter_sub(c, 3));
	EXPECT_EQ(c, 0u);
}

TEST(tcp_output_rules, send_buffer_sizes)
{
	EXPECT_EQ(select_size(false, false, 1460), 1460);
	EXPECT_EQ(select_size(true, true, 1460), 1424);
	EXPECT_EQ(select_size(true, false, 1460), 1460);
	EXPECT_EQ(select_size(true, false, 16000), 3472);
	EXPECT_EQ(select_size(true, false, 69008), 3472);
	EXPECT_EQ(select_size(true, false, 69009), 69009);

	u16 segs = 0;
	size_goal_input in{1448, true, true, 52, 0, 2, 65536, 65535, 1 << 20, 32};
	EXPECT_EQ(xmit_size_goal(in, segs), 2u * 1448);
	EXPECT_EQ(segs, 2u);
	in.pacing_rate = 100000000; // 50 KB per half millisecond
	EXPECT_EQ(xmit_size_goal(in, segs), 34u * 1448);
	in.large_allowed = false;
	EXPECT_EQ(xmit_size_goal(in, segs), 1448u);
	in.large_allowed = true;
	in.max_window = 2000; // half the peer's window is below one MSS
	EXPECT_EQ(xmit_size_goal(in, segs), 1448u);
}

TEST(tcp_output_rules, retransmission_give_up)
{
	EXPECT_EQ(retransmit_give_up_time(15, false), 231150u);
	EXPECT_EQ(retransmit_give_up_time(3, false), 750u);
	EXPECT_EQ(retransmit_give_up_time(6, true), 31750u);
	EXPECT_EQ(retransmit_give_up_time(5, true), 15750u);
	EXPECT_FALSE(retransmits_timed_out(0, 0, 1000000, 3, 0, false));
	EXPECT_TRUE(retransmits_timed_out(1, 100, 850, 3, 0, false));
	EXPECT_FALSE(retransmits_timed_out(1, 100, 849, 3, 0, false));
	// A user time-out replaces the rule; the clock may wrap.
	EXPECT_TRUE(retransmits_timed_out(1, 0xfffffff0u, 2490, 15, 2500, false));
	EXPECT_FALSE(retransmits_timed_out(1, 0xfffffff0u, 2480, 15, 2500, false));

	EXPECT_EQ(orphan_retries(0, false, true), 8);
	EXPECT_EQ(orphan_retries(0, true, false), 0);
	EXPECT_EQ(orphan_retries(3, false, false), 3);
	EXPECT_EQ(orphan_retries(3, true, true), 3);
	EXPECT_EQ(out_of_resources_shift(100000, 0, true, false), 1);
	EXPECT_EQ(out_of_resources_shift(100, 0, true, true), 1);
	EXPECT_EQ(out_of_resources_shift(100, 0, false, true), 2);
	EXPECT_EQ(fin_time(0, 15000, 50), 15000);
	EXPECT_EQ(fin_time(30000, 15000, 50), 30000);
	EXPECT_EQ(fin_time(1, 15000, 1000), 3500);
	EXPECT_EQ(rto_backoff(50, 3, TCP_RTO_MAX), 400u);
	EXPECT_EQ(rto_backoff(50, 20, TCP_RTO_MAX), TCP_RTO_MAX);
	EXPECT_EQ(rto_backoff(50, 200, TCP_RESOURCE_PROBE_INTERVAL), TCP_RESOURCE_PROBE_INTERVAL);
	EXPECT_TRUE(orphans_over(11, 0, 10));
	EXPECT_FALSE(orphans_over(10, 0, 10));
	EXPECT_TRUE(orphans_over(6, 1, 10));
	EXPECT_FALSE(orphans_over(-5, 3, 10));
}

TEST(tcp_output_rules, loss_probe_and_delayed_ack_times)
{
	// RTT 100 ms (25 ticks), one packet out: max(50, 37 + 50) ticks.
	EXPECT_EQ(loss_probe_timeout(25, 1, 0), 87u);
	EXPECT_EQ(loss_probe_timeout(25, 3, 0), 50u);
	EXPECT_EQ(loss_probe_timeout(1, 3, 0), 3u);
	EXPECT_EQ(loss_probe_timeout(25, 3, 20), 20u); // the RTO comes first
	// A bulk receiver: ato 100 ticks, srtt 40 ms (10 ticks) gives 10 ticks.
	EXPECT_EQ(delayed_ack_time(100, false, 10), 10u);
	EXPECT_EQ(delayed_ack_time(100, false, 0), 100u);
	EXPECT_EQ(delayed_ack_time(200, false, 0), 125u);
	EXPECT_EQ(delayed_ack_time(200, true, 0), 50u);
	EXPECT_EQ(delayed_ack_time(10, true, 0), 10u);
}

TEST(tcp_output_rules, reno)
{
	Conn c;
	c.snd_cwnd = 10;
	c.snd_ssthresh = 12;
	c.max_packets_out = 10;
	reno_cong_avoid(c, 5);
	EXPECT_EQ(c.snd_cwnd, 13u); // slow start stops one above the threshold
	reno_cong_avoid(c, 1);
	EXPECT_EQ(c.snd_cwnd, 13u); // not cwnd-limited any more
	c.is_cwnd_limited = true;
	for (int i = 0; i < 13; i++)
		reno_cong_avoid(c, 1);
	EXPECT_EQ(c.snd_cwnd, 13u);
	reno_cong_avoid(c, 1);
	EXPECT_EQ(c.snd_cwnd, 14u); // one segment per window of ACKs
	c.snd_cwnd_clamp = 14;
	for (int i = 0; i < 40; i++)
		reno_cong_avoid(c, 1);
	EXPECT_EQ(c.snd_cwnd, 14u);
	EXPECT_EQ(reno_ssthresh(3), 2u);
	EXPECT_EQ(reno_ssthresh(40), 20u);
	EXPECT_EQ(reno_ssthresh(0), 2u);
}

TEST(tcp_output_rules, close_transitions)
{
	struct Case {
		u8 state, next;
		bool fin;
	} cases[] = {
		{1, 4, true},  {2, 7, false}, {3, 4, true},  {4, 4, false}, {5, 5, false}, {6, 7, false},
		{7, 7, false}, {8, 9, true},  {9, 9, false}, {10, 7, false}, {11, 11, false},
	};
	for (auto &c : cases) {
		EXPECT_EQ(close_new_state[c.state] & TCP_STATE_MASK, c.next) << int(c.state);
		EXPECT_EQ((close_new_state[c.state] & TCP_ACTION_FIN) != 0, c.fin) << int(c.state);
	}
}

} // namespace
