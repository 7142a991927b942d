// The lines of /proc/net/tcp: the timer column's choice and remaining
// time, the queue and threshold columns, and the three line formats with
// their exact text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../../net/ipv4/tcp_proc_rules.h"

namespace {

using namespace tcp_proc_rules;

struct Text {
	char buf[256] = {};
	template <typename... Args>
	void operator()(const char *fmt, Args... args)
	{
		std::snprintf(buf, sizeof(buf), fmt, args...);
	}
};

TEST(tcp_proc_rules, timer_column)
{
	struct Case {
		const char *name;
		u8 pending;
		bool sk_timer;
		int kind;
		unsigned long left;
	} cases[] = {
		{"retransmission", PENDING_RETRANS, true, TIMER_RETRANSMIT, 40},
		{"early retransmission", PENDING_EARLY_RETRANS, false, TIMER_RETRANSMIT, 40},
		{"loss probe", PENDING_LOSS_PROBE, false, TIMER_RETRANSMIT, 40},
		{"zero-window probe", PENDING_PROBE0, true, TIMER_PROBE0, 40},
		{"delayed ACK shows keep-alive", 2, true, TIMER_KEEPALIVE, 90},
		{"keep-alive", 0, true, TIMER_KEEPALIVE, 90},
		{"nothing", 0, false, TIMER_NONE, 0},
	};
	for (const Case &c : cases) {
		const timer_choice t = sock_timer(c.pending, 1040, c.sk_timer, 1090, 1000);
		EXPECT_EQ(t.kind, c.kind) << c.name;
		EXPECT_EQ(t.left, c.left) << c.name;
	}
	// A time already past shows as 0, across the jiffies wrap too.
	EXPECT_EQ(time_left(990, 1000), 0u);
	EXPECT_EQ(time_left(5, ~0ul - 4), 10u);
	EXPECT_EQ(time_left(~0ul - 4, 5), 0u);
	// A 32-bit expiry against a counter past 2^32 (five minutes after
	// boot): the low halves decide.
	EXPECT_EQ(time_left32(0x10u, 0x1'0000'0000ul), 16u);
	EXPECT_EQ(time_left32(0xffff'fff0u, 0x1'0000'0000ul), 0u);
	EXPECT_EQ(time_left32(0x5u, 0x0'ffff'fffbul), 10u);
}

TEST(tcp_proc_rules, queue_and_threshold_columns)
{
	EXPECT_EQ(rx_queue(true, 3, 100, 0), 3u);
	EXPECT_EQ(rx_queue(false, 3, 100, 40), 60u);
	EXPECT_EQ(rx_queue(false, 3, 5, 0xfffffff0u), 21u); // across the wrap
	EXPECT_EQ(rx_queue(false, 3, 40, 100), 0u);         // never negative
	EXPECT_EQ(ssthresh_column(true, 7, 10), 7);
	EXPECT_EQ(ssthresh_column(false, 7, 0x7fffffffu), -1);
	EXPECT_EQ(ssthresh_column(false, 7, 0xffffffffu), -1);
	EXPECT_EQ(ssthresh_column(false, 7, 20), 20);
}

TEST(tcp_proc_rules, line_formats)
{
	// 127.0.0.1 in network order, read as a native (little-endian) word.
	const u32 loopback = 0x0100007f;
	Text sock;
	format_sock(sock, sock_line{0, {loopback, 8080, 0, 0}, 10, 0, 2, TIMER_NONE, 0, 0, 1000, 0, 12345, 2,
				    "0000000000000000", 25, 0, 0, 10, 0});
	EXPECT_STREQ(sock.buf, "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000002 00:00000000 00000000  1000 "
			       "       0 12345 2 0000000000000000 25 0 0 10 0");

	Text est;
	format_sock(est, sock_line{12, {loopback, 40000, loopback, 8080}, 1, 100, 0, TIMER_RETRANSMIT, 30, 1, 0, 0,
				   7, 3, "ffff888000123400", 20, 4, 1, 10, -1});
	EXPECT_STREQ(est.buf, "  12: 0100007F:9C40 0100007F:1F90 01 00000064:00000000 01:0000001E 00000001     0 "
			      "       0 7 3 ffff888000123400 20 4 1 10 -1");

	Text req;
	format_request(req, request_line{3, {loopback, 8080, 0x0200000a /* 10.0.0.2 */, 1234}, 100, 2, 0, 3, "0000000000000000"});
	EXPECT_STREQ(req.buf, "   3: 0100007F:1F90 0200000A:04D2 03 00000000:00000000 01:00000064 00000002     0 "
			      "       0 0 3 0000000000000000");

	Text tw;
	format_timewait(tw, timewait_line{4, {loopback, 40000, loopback, 8080}, 6, 1500, 3, "0000000000000000"});
	EXPECT_STREQ(tw.buf, "   4: 0100007F:9C40 0100007F:1F90 06 00000000:00000000 03:000005DC 00000000     0 "
			     "       0 0 3 0000000000000000");

	// The header and every line fit the padded width.
	EXPECT_LE(std::string(tcp4_header).size(), line_width);
	EXPECT_LE(std::string(est.buf).size(), line_width);
}

} // namespace

namespace {

TEST(tcp_proc_rules, ipv6_timer_counts_plain_retransmission_only)
{
	EXPECT_EQ(sock_timer(PENDING_RETRANS, 1040, false, 0, 1000, true).kind, TIMER_RETRANSMIT);
	EXPECT_EQ(sock_timer(PENDING_EARLY_RETRANS, 1040, true, 1090, 1000, true).kind, TIMER_KEEPALIVE);
	EXPECT_EQ(sock_timer(PENDING_LOSS_PROBE, 1040, false, 0, 1000, true).kind, TIMER_NONE);
	EXPECT_EQ(sock_timer(PENDING_PROBE0, 1040, false, 0, 1000, true).kind, TIMER_PROBE0);
}

// ::1 port 8080 and ::ffff:127.0.0.1 port 40000, words as they lie in
// memory on a little-endian machine.
constexpr endpoints6 ends6 = {{0, 0, 0, 0x01000000u}, 0x1F90, {0, 0, 0xFFFF0000u, 0x0100007Fu}, 0x9C40};

TEST(tcp_proc_rules, ipv6_lines)
{
	Text t;
	const sock_line l = {0, {}, 1, 5, 7, TIMER_RETRANSMIT, 25, 2, 1000, 0, 1234, 2, "0000000000000000", 20, 4, 1, 10, -1};
	format_sock6(t, l, ends6);
	EXPECT_STREQ(t.buf, "   0: 00000000000000000000000001000000:1F90 0000000000000000FFFF00000100007F:9C40 01 "
			    "00000005:00000007 01:00000019 00000002  1000        0 1234 2 0000000000000000 20 4 1 10 -1\n");

	const request_line r = {1, {}, 100, 2, 0, 9, "0000000000000000"};
	format_request6(t, r, ends6);
	EXPECT_STREQ(t.buf, "   1: 00000000000000000000000001000000:1F90 0000000000000000FFFF00000100007F:9C40 03 "
			    "00000000:00000000 01:00000064 00000002     0        0 0 0 0000000000000000\n");

	const timewait_line w = {2, {}, 6, 3000, 3, "0000000000000000"};
	format_timewait6(t, w, ends6);
	EXPECT_STREQ(t.buf, "   2: 00000000000000000000000001000000:1F90 0000000000000000FFFF00000100007F:9C40 06 "
			    "00000000:00000000 03:00000BB8 00000000     0        0 0 3 0000000000000000\n");
	EXPECT_EQ(std::string(tcp6_header).back(), '\n');
}

} // namespace
