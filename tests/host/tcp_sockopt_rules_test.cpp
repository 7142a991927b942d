// TCP's own socket options: the error each option gives for values and
// states outside its bounds, the defer-accept conversion both ways, the
// FIN time-out and window-clamp values stored, the lengths a get copies
// and the repair-option records.
#include <gtest/gtest.h>

#include "../../net/ipv4/tcp_sockopt_rules.h"

namespace {

using namespace tcp_sockopt_rules;

constexpr socket_view established{STATE_ESTABLISHED, false, QUEUE_NONE, false};
constexpr socket_view closed{STATE_CLOSE, false, QUEUE_NONE, false};
constexpr socket_view listening{STATE_LISTEN, false, QUEUE_NONE, false};
constexpr socket_view admin_closed{STATE_CLOSE, false, QUEUE_NONE, true};
constexpr socket_view admin_syn_sent{2, false, QUEUE_NONE, true};
constexpr socket_view repairing{STATE_CLOSE, true, QUEUE_SEND, true};
constexpr socket_view repairing_established{STATE_ESTABLISHED, true, QUEUE_NONE, true};

TEST(tcp_sockopt_rules, set_error_table)
{
	struct Case {
		const char *name;
		int optname, val;
		socket_view sk;
		int error;
	} cases[] = {
		{"no delay takes anything", TCPSO_NO_DELAY, -5, established, 0},
		{"max segment 87", TCPSO_MAX_SEGMENT, 87, closed, -EINVAL},
		{"max segment 88", TCPSO_MAX_SEGMENT, 88, closed, 0},
		{"max segment 32767", TCPSO_MAX_SEGMENT, 32767, closed, 0},
		{"max segment 32768", TCPSO_MAX_SEGMENT, 32768, closed, -EINVAL},
		{"keep idle 0", TCPSO_KEEP_IDLE, 0, established, -EINVAL},
		{"keep idle 1", TCPSO_KEEP_IDLE, 1, established, 0},
		{"keep idle 32768", TCPSO_KEEP_IDLE, 32768, established, -EINVAL},
		{"keep interval 32767", TCPSO_KEEP_INTERVAL, 32767, established, 0},
		{"keep interval -1", TCPSO_KEEP_INTERVAL, -1, established, -EINVAL},
		{"keep count 127", TCPSO_KEEP_COUNT, 127, established, 0},
		{"keep count 128", TCPSO_KEEP_COUNT, 128, established, -EINVAL},
		{"syn count 0", TCPSO_SYN_COUNT, 0, closed, -EINVAL},
		{"syn count 127", TCPSO_SYN_COUNT, 127, closed, 0},
		{"window clamp 0 when established", TCPSO_WINDOW_CLAMP, 0, established, -EINVAL},
		{"window clamp 0 when closed", TCPSO_WINDOW_CLAMP, 0, closed, 0},
		{"window clamp 100 when established", TCPSO_WINDOW_CLAMP, 100, established, 0},
		{"info is not settable", TCPSO_INFO, 1, established, -ENOPROTOOPT},
		{"option 15", 15, 1, established, -ENOPROTOOPT},
		{"option 0", 0, 1, established, -ENOPROTOOPT},
		{"option 26", 26, 1, established, -ENOPROTOOPT},
		{"thin timeouts 2", TCPSO_THIN_LINEAR_TIMEOUTS, 2, established, -EINVAL},
		{"thin dupack 1", TCPSO_THIN_DUPACK, 1, established, 0},
		{"user timeout -1", TCPSO_USER_TIMEOUT, -1, established, -EINVAL},
		{"user timeout 0", TCPSO_USER_TIMEOUT, 0, established, 0},
		{"repair without the capability", TCPSO_REPAIR, 1, closed, -EPERM},
		{"repair in SYN-SENT", TCPSO_REPAIR, 1, admin_syn_sent, -EPERM},
		{"repair 2", TCPSO_REPAIR, 2, admin_closed, -EINVAL},
		{"repair 1", TCPSO_REPAIR, 1, admin_closed, 0},
		{"repair queue outside repair", TCPSO_REPAIR_QUEUE, 1, closed, -EPERM},
		{"repair queue 3", TCPSO_REPAIR_QUEUE, 3, repairing, -EINVAL},
		{"repair queue -1", TCPSO_REPAIR_QUEUE, -1, repairing, -EINVAL},
		{"repair queue 2", TCPSO_REPAIR_QUEUE, 2, repairing, 0},
		{"queue seq when established", TCPSO_QUEUE_SEQ, 1, repairing_established, -EPERM},
		{"queue seq without a queue", TCPSO_QUEUE_SEQ, 1, admin_closed, -EINVAL},
		{"queue seq on the send queue", TCPSO_QUEUE_SEQ, 1, repairing, 0},
		{"repair options outside repair", TCPSO_REPAIR_OPTIONS, 0, established, -EINVAL},
		{"repair options when closed", TCPSO_REPAIR_OPTIONS, 0, repairing, -EPERM},
		{"repair options when established", TCPSO_REPAIR_OPTIONS, 0, repairing_established, 0},
		{"fast open on a listener", TCPSO_FASTOPEN, 5, listening, 0},
		{"fast open negative", TCPSO_FASTOPEN, -1, listening, -EINVAL},
		{"fast open when established", TCPSO_FASTOPEN, 5, established, -EINVAL},
		{"timestamp outside repair", TCPSO_TIMESTAMP, 5, established, -EPERM},
		{"timestamp in repair", TCPSO_TIMESTAMP, 5, repairing, 0},
		{"not-sent low mark", TCPSO_NOTSENT_LOWAT, -1, established, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(set_error(c.optname, c.val, c.sk), c.error) << c.name;
}

TEST(tcp_sockopt_rules, get_error_table)
{
	struct Case {
		const char *name;
		int optname;
		socket_view sk;
		int error;
	} cases[] = {
		{"repair queue outside repair", TCPSO_REPAIR_QUEUE, established, -EINVAL},
		{"repair queue in repair", TCPSO_REPAIR_QUEUE, repairing, 0},
		{"queue seq without a queue", TCPSO_QUEUE_SEQ, established, -EINVAL},
		{"queue seq on the send queue", TCPSO_QUEUE_SEQ, repairing, 0},
		{"md5 is not readable", TCPSO_MD5_SIGNATURE, established, -ENOPROTOOPT},
		{"repair options are not readable", TCPSO_REPAIR_OPTIONS, repairing_established, -ENOPROTOOPT},
		{"option 15", 15, established, -ENOPROTOOPT},
		{"option 0", 0, established, -ENOPROTOOPT},
		{"option 26", 26, established, -ENOPROTOOPT},
		{"max segment", TCPSO_MAX_SEGMENT, closed, 0},
		{"not-sent low mark", TCPSO_NOTSENT_LOWAT, established, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(get_error(c.optname, c.sk), c.error) << c.name;
}

TEST(tcp_sockopt_rules, copy_length_reads_negative_as_whole)
{
	EXPECT_EQ(copy_length(-1, 4), 4u);
	EXPECT_EQ(copy_length(2, 4), 2u);
	EXPECT_EQ(copy_length(0, 4), 0u);
	EXPECT_EQ(copy_length(104, tcp_info_size), 104u);
	EXPECT_EQ(copy_length(200, tcp_info_size), 120u);
	EXPECT_EQ(copy_length(100, congestion_name_size), 16u);
}

TEST(tcp_sockopt_rules, defer_accept_seconds_and_retransmissions)
{
	struct Case {
		int seconds;
		u8 count;
	} cases[] = {{-3, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}, {120, 7}, {0x7fffffff, 255}};
	for (const Case &c : cases)
		EXPECT_EQ(secs_to_retrans(c.seconds, 1, 120), c.count) << c.seconds;
	EXPECT_EQ(retrans_to_secs(0, 1, 120), 0);
	EXPECT_EQ(retrans_to_secs(1, 1, 120), 1);
	EXPECT_EQ(retrans_to_secs(2, 1, 120), 3);
	EXPECT_EQ(retrans_to_secs(3, 1, 120), 7);
	EXPECT_EQ(retrans_to_secs(8, 1, 120), 1 + 2 + 4 + 8 + 16 + 32 + 64 + 120);
	// Reading back gives at least the seconds asked for.
	for (int s = 1; s < 2000; s++)
		EXPECT_GE(retrans_to_secs(secs_to_retrans(s, 1, 120), 1, 120), s) << s;
}

TEST(tcp_sockopt_rules, linger2_and_window_clamp_values)
{
	constexpr int hz = 250, fin_timeout = 60 * hz;
	EXPECT_EQ(linger2_from_seconds(120, fin_timeout, hz), 0);
	EXPECT_EQ(linger2_from_seconds(-1, fin_timeout, hz), -1);
	EXPECT_EQ(linger2_from_seconds(-100, fin_timeout, hz), -1);
	EXPECT_EQ(linger2_from_seconds(60, fin_timeout, hz), 60 * hz);
	EXPECT_EQ(linger2_from_seconds(61, fin_timeout, hz), 0);
	EXPECT_EQ(linger2_from_seconds(0, fin_timeout, hz), 0);
	EXPECT_EQ(window_clamp_from(100), 1152u);
	EXPECT_EQ(window_clamp_from(1152), 1152u);
	EXPECT_EQ(window_clamp_from(65535), 65535u);
	EXPECT_EQ(window_clamp_from(-1), 0xffffffffu);
}

TEST(tcp_sockopt_rules, repair_option_records)
{
	EXPECT_EQ(repair_option_error(REPAIR_OPT_MSS, 1460), 0);
	EXPECT_EQ(repair_option_error(REPAIR_OPT_WINDOW, 14 | 14u << 16), 0);
	EXPECT_EQ(repair_option_error(REPAIR_OPT_WINDOW, 15), -EFBIG);
	EXPECT_EQ(repair_option_error(REPAIR_OPT_WINDOW, 15u << 16), -EFBIG);
	EXPECT_EQ(repair_option_error(REPAIR_OPT_SACK_PERM, 0), 0);
	EXPECT_EQ(repair_option_error(REPAIR_OPT_SACK_PERM, 1), -EINVAL);
	EXPECT_EQ(repair_option_error(REPAIR_OPT_TIMESTAMP, 7), -EINVAL);
	EXPECT_EQ(repair_option_error(99, 7), 0);
}

} // namespace
