// The rules of TCP's own socket options (level 6), apart from the socket:
// which values and states each option refuses and with what error, the
// defer-accept conversion between seconds and retransmissions, the FIN
// time-out and window-clamp values stored, and the lengths a get copies.
// tcp.cpp checks every request here before anything changes; the host
// tests check the table with plain values.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace tcp_sockopt_rules {

// The option numbers are the user interface.
enum : int {
	TCPSO_NO_DELAY = 1,
	TCPSO_MAX_SEGMENT = 2,
	TCPSO_CORK = 3,
	TCPSO_KEEP_IDLE = 4,
	TCPSO_KEEP_INTERVAL = 5,
	TCPSO_KEEP_COUNT = 6,
	TCPSO_SYN_COUNT = 7,
	TCPSO_LINGER2 = 8,
	TCPSO_DEFER_ACCEPT = 9,
	TCPSO_WINDOW_CLAMP = 10,
	TCPSO_INFO = 11,
	TCPSO_QUICK_ACK = 12,
	TCPSO_CONGESTION = 13,
	TCPSO_MD5_SIGNATURE = 14,
	TCPSO_THIN_LINEAR_TIMEOUTS = 16,
	TCPSO_THIN_DUPACK = 17,
	TCPSO_USER_TIMEOUT = 18,
	TCPSO_REPAIR = 19,
	TCPSO_REPAIR_QUEUE = 20,
	TCPSO_QUEUE_SEQ = 21,
	TCPSO_REPAIR_OPTIONS = 22,
	TCPSO_FASTOPEN = 23,
	TCPSO_TIMESTAMP = 24,
	TCPSO_NOTSENT_LOWAT = 25,
};

inline constexpr int max_segment_min = 88;
inline constexpr int max_segment_max = 32767;
inline constexpr int max_keep_seconds = 32767;
inline constexpr int max_keep_count = 127;
inline constexpr int max_syn_count = 127;
inline constexpr unsigned int min_window_clamp = 1152; // SOCK_MIN_RCVBUF / 2
inline constexpr unsigned int tcp_info_size = 120;
inline constexpr unsigned int congestion_name_size = 16;

// The connection states the table names (the values of varno/sock.h).
inline constexpr int STATE_ESTABLISHED = 1;
inline constexpr int STATE_CLOSE = 7;
inline constexpr int STATE_LISTEN = 10;

// The repair queues (tcp_sock::repair_queue).
inline constexpr int QUEUE_NONE = 0;
inline constexpr int QUEUE_RECV = 1;
inline constexpr int QUEUE_SEND = 2;
inline constexpr int QUEUE_COUNT = 3;

// What the checks look at.
struct socket_view {
	int state;
	bool repair;
	int repair_queue;
	bool net_admin; // the caller has CAP_NET_ADMIN in the socket's namespace
};

constexpr bool in_range(int value, int low, int high) { return value >= low && value <= high; }

// The error setting integer option optname to val gives, or 0 when the
// option accepts it. Names (the congestion option) and the MD5 record are
// checked by their own parsers; their rows here say only whether the
// option is known.
constexpr int set_error(int optname, int val, const socket_view &sk)
{
	switch (optname) {
	case TCPSO_NO_DELAY:
	case TCPSO_CORK:
	case TCPSO_LINGER2:
	case TCPSO_DEFER_ACCEPT:
	case TCPSO_QUICK_ACK:
	case TCPSO_CONGESTION:
	case TCPSO_MD5_SIGNATURE:
	case TCPSO_NOTSENT_LOWAT:
		return 0;
	case TCPSO_MAX_SEGMENT:
		return in_range(val, max_segment_min, max_segment_max) ? 0 : -EINVAL;
	case TCPSO_KEEP_IDLE:
	case TCPSO_KEEP_INTERVAL:
		return in_range(val, 1, max_keep_seconds) ? 0 : -EINVAL;
	case TCPSO_KEEP_COUNT:
		return in_range(val, 1, max_keep_count) ? 0 : -EINVAL;
	case TCPSO_SYN_COUNT:
		return in_range(val, 1, max_syn_count) ? 0 : -EINVAL;
	case TCPSO_WINDOW_CLAMP:
		return (val == 0 && sk.state != STATE_CLOSE) ? -EINVAL : 0;
	case TCPSO_THIN_LINEAR_TIMEOUTS:
	case TCPSO_THIN_DUPACK:
		return in_range(val, 0, 1) ? 0 : -EINVAL;
	case TCPSO_USER_TIMEOUT:
		return val < 0 ? -EINVAL : 0;
	case TCPSO_REPAIR:
		if (!sk.net_admin || (sk.state != STATE_CLOSE && sk.state != STATE_ESTABLISHED))
			return -EPERM;
		return in_range(val, 0, 1) ? 0 : -EINVAL;
	case TCPSO_REPAIR_QUEUE:
		if (!sk.repair)
			return -EPERM;
		return in_range(val, 0, QUEUE_COUNT - 1) ? 0 : -EINVAL;
	case TCPSO_QUEUE_SEQ:
		if (sk.state != STATE_CLOSE)
			return -EPERM;
		return (sk.repair_queue == QUEUE_SEND || sk.repair_queue == QUEUE_RECV) ? 0 : -EINVAL;
	case TCPSO_REPAIR_OPTIONS:
		if (!sk.repair)
			return -EINVAL;
		return sk.state == STATE_ESTABLISHED ? 0 : -EPERM;
	case TCPSO_FASTOPEN:
		return (val >= 0 && (sk.state == STATE_CLOSE || sk.state == STATE_LISTEN)) ? 0 : -EINVAL;
	case TCPSO_TIMESTAMP:
		return sk.repair ? 0 : -EPERM;
	default: // the info option, 15, 0 and 26 upward
		return -ENOPROTOOPT;
	}
}

// The error reading option optname gives, or 0.
constexpr int get_error(int optname, const socket_view &sk)
{
	switch (optname) {
	case TCPSO_REPAIR_QUEUE:
		return sk.repair ? 0 : -EINVAL;
	case TCPSO_QUEUE_SEQ:
		return (sk.repair_queue == QUEUE_SEND || sk.repair_queue == QUEUE_RECV) ? 0 : -EINVAL;
	case TCPSO_MD5_SIGNATURE:
	case TCPSO_REPAIR_OPTIONS:
		return -ENOPROTOOPT;
	default:
		return (optname >= TCPSO_NO_DELAY && optname <= TCPSO_NOTSENT_LOWAT && optname != 15) ? 0
													: -ENOPROTOOPT;
	}
}

// The length a get copies: the caller's length read as unsigned, at most
// the value's size (so a negative length reads the whole value).
constexpr unsigned int copy_length(int user_length, unsigned int size)
{
	const unsigned int len = static_cast<unsigned int>(user_length);
	return len < size ? len : size;
}

// Defer-accept seconds as a count of SYN-ACK retransmissions, with the
// first time-out `timeout` seconds doubling up to `rto_max` seconds.
constexpr u8 secs_to_retrans(int seconds, int timeout, int rto_max)
{
	if (seconds <= 0)
		return 0;
	int count = 1, period = timeout, t = timeout;
	while (seconds > period && count < 255) {
		count++;
		t = t * 2 < rto_max ? t * 2 : rto_max;
		period += t;
	}
	return static_cast<u8>(count);
}

// The seconds a count of retransmissions stands for.
constexpr int retrans_to_secs(u8 retrans, int timeout, int rto_max)
{
	if (retrans == 0)
		return 0;
	int period = timeout, t = timeout;
	for (int i = 1; i < retrans; i++) {
		t = t * 2 < rto_max ? t * 2 : rto_max;
		period += t;
	}
	return period;
}

// The linger2 value stored for val seconds: -1 (no FIN-WAIT-2 wait) for a
// negative one, 0 (the default) above the default FIN time-out, else the
// time in jiffies.
constexpr int linger2_from_seconds(int val, int fin_timeout_jiffies, int hz)
{
	if (val < 0)
		return -1;
	if (val > fin_timeout_jiffies / hz)
		return 0;
	return val * hz;
}

// The window clamp stored for a non-zero val.
constexpr u32 window_clamp_from(int val)
{
	const unsigned int v = static_cast<unsigned int>(val);
	return v > min_window_clamp ? v : min_window_clamp;
}

// The repair options: records of (kind, value) applied in order.
enum : u32 {
	REPAIR_OPT_MSS = 2,
	REPAIR_OPT_WINDOW = 3,
	REPAIR_OPT_SACK_PERM = 4,
	REPAIR_OPT_TIMESTAMP = 8,
};

// The error one repair record gives before it is applied (0: apply it).
constexpr int repair_option_error(u32 code, u32 value)
{
	switch (code) {
	case REPAIR_OPT_WINDOW:
		return ((value & 0xffff) > 14 || (value >> 16) > 14) ? -EFBIG : 0;
	case REPAIR_OPT_SACK_PERM:
	case REPAIR_OPT_TIMESTAMP:
		return value != 0 ? -EINVAL : 0;
	default:
		return 0;
	}
}

// The tcpi_options bits.
enum : u8 {
	TCPI_OPT_TIMESTAMPS = 0x01,
	TCPI_OPT_SACK = 0x02,
	TCPI_OPT_WSCALE = 0x04,
	TCPI_OPT_ECN = 0x08,
	TCPI_OPT_ECN_SEEN = 0x10,
	TCPI_OPT_SYN_DATA = 0x20,
};

} // namespace tcp_sockopt_rules
