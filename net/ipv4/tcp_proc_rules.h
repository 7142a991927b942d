// The lines of /proc/net/tcp, apart from the tables: which timer a socket
// shows and how long it has left, the queue and threshold columns, and
// the three line formats (full sockets, requests, TIME-WAIT sockets).
// Every line, header included, is padded with blanks to line_width
// characters by the caller. The formats take a printer (the kernel's
// seq_printf, a host test's snprintf); the socket pointer comes already
// rendered (the kernel renders it with its restricted-pointer format).
#pragma once

#include <varno/types.h>

namespace tcp_proc_rules {

inline constexpr unsigned int line_width = 149;

inline constexpr char tcp4_header[] =
	"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
// The IPv6 file's header; its lines are not padded.
inline constexpr char tcp6_header[] =
	"  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// The "tr" column.
enum : int {
	TIMER_NONE = 0,
	TIMER_RETRANSMIT = 1,
	TIMER_KEEPALIVE = 2, // keep-alive or SYN-table timer
	TIMER_TIME_WAIT = 3,
	TIMER_PROBE0 = 4,
};

// The connection's pending event (icsk_pending) by number.
enum : u8 {
	PENDING_RETRANS = 1,
	PENDING_PROBE0 = 3,
	PENDING_EARLY_RETRANS = 4,
	PENDING_LOSS_PROBE = 5,
};

struct timer_choice {
	int kind;
	unsigned long left; // jiffies, 0 when already due
};

constexpr unsigned long time_left(unsigned long expires, unsigned long now)
{
	const long left = static_cast<long>(expires - now);
	return left > 0 ? static_cast<unsigned long>(left) : 0;
}

// The same for an expiry kept in 32 bits (a TIME-WAIT socket's), against
// the low 32 bits of the tick counter.
constexpr unsigned long time_left32(u32 expires, unsigned long now)
{
	const s32 left = static_cast<s32>(expires - static_cast<u32>(now));
	return left > 0 ? static_cast<unsigned long>(left) : 0;
}

// The timer a full socket shows: a retransmission-class event first, then
// a zero-window probe, then the socket's own timer. The IPv6 file counts
// only the plain retransmission as one (retrans_only).
constexpr timer_choice sock_timer(u8 pending, unsigned long icsk_timeout, bool sk_timer_pending,
				  unsigned long sk_timer_expires, unsigned long now, bool retrans_only = false)
{
	if (pending == PENDING_RETRANS ||
	    (!retrans_only && (pending == PENDING_EARLY_RETRANS || pending == PENDING_LOSS_PROBE)))
		return {TIMER_RETRANSMIT, time_left(icsk_timeout, now)};
	if (pending == PENDING_PROBE0)
		return {TIMER_PROBE0, time_left(icsk_timeout, now)};
	if (sk_timer_pending)
		return {TIMER_KEEPALIVE, time_left(sk_timer_expires, now)};
	return {TIMER_NONE, 0};
}

// The receive-queue column: a listener's accept backlog, else the bytes
// received and not yet read (never negative).
constexpr u32 rx_queue(bool listener, u32 ack_backlog, u32 rcv_nxt, u32 copied_seq)
{
	if (listener)
		return ack_backlog;
	const s32 unread = static_cast<s32>(rcv_nxt - copied_seq);
	return unread > 0 ? static_cast<u32>(unread) : 0;
}

// The last column: a listener's Fast Open queue limit, -1 in initial slow
// start, else the slow-start threshold.
constexpr int ssthresh_column(bool listener, int fastopen_max_qlen, u32 snd_ssthresh)
{
	if (listener)
		return fastopen_max_qlen;
	return snd_ssthresh >= 0x7fffffffu ? -1 : static_cast<int>(snd_ssthresh);
}

// Addresses in network order, ports in host order, times in clock ticks.
struct endpoints {
	u32 saddr;
	unsigned int sport;
	u32 daddr;
	unsigned int dport;
};

// IPv6 addresses as four words in network order.
struct endpoints6 {
	u32 saddr[4];
	unsigned int sport;
	u32 daddr[4];
	unsigned int dport;
};

struct sock_line {
	int num;
	endpoints ends;
	unsigned int state;
	u32 tx_queue, rx_queue;
	int timer;
	unsigned long when;
	unsigned int retransmits;
	unsigned int uid;
	int probes;
	unsigned long inode;
	int refcnt;
	const char *pointer;
	unsigned long rto, ato;
	unsigned int quick_pingpong;
	u32 cwnd;
	int ssthresh;
};

struct request_line {
	int num;
	endpoints ends;
	unsigned long when;
	unsigned int timeouts;
	unsigned int uid;
	int refcnt;
	const char *pointer;
};

struct timewait_line {
	int num;
	endpoints ends;
	int substate;
	unsigned long when;
	int refcnt;
	const char *pointer;
};

template <typename Print>
void format_sock(Print &&print, const sock_line &l)
{
	print("%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %s %lu %lu %u %u %d", l.num,
	      l.ends.saddr, l.ends.sport, l.ends.daddr, l.ends.dport, l.state, l.tx_queue, l.rx_queue, l.timer, l.when,
	      l.retransmits, l.uid, l.probes, l.inode, l.refcnt, l.pointer, l.rto, l.ato, l.quick_pingpong, l.cwnd,
	      l.ssthresh);
}

// A request is in SYN-RECV (state 3) with its SYN-ACK timer running.
template <typename Print>
void format_request(Print &&print, const request_line &l)
{
	print("%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %s", l.num, l.ends.saddr,
	      l.ends.sport, l.ends.daddr, l.ends.dport, 3u, 0u, 0u, TIMER_RETRANSMIT, l.when, l.timeouts, l.uid, 0,
	      0u, l.refcnt, l.pointer);
}

template <typename Print>
void format_timewait(Print &&print, const timewait_line &l)
{
	print("%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %s", l.num, l.ends.saddr,
	      l.ends.sport, l.ends.daddr, l.ends.dport, l.substate, 0u, 0u, TIMER_TIME_WAIT, l.when, 0u, 0, 0, 0,
	      l.refcnt, l.pointer);
}

// The IPv6 file's lines: the same fields with the addresses as four words,
// each line ending in a newline.
template <typename Print>
void format_sock6(Print &&print, const sock_line &l, const endpoints6 &e)
{
	print("%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %s "
	      "%lu %lu %u %u %d\n",
	      l.num, e.saddr[0], e.saddr[1], e.saddr[2], e.saddr[3], e.sport, e.daddr[0], e.daddr[1], e.daddr[2],
	      e.daddr[3], e.dport, l.state, l.tx_queue, l.rx_queue, l.timer, l.when, l.retransmits, l.uid, l.probes,
	      l.inode, l.refcnt, l.pointer, l.rto, l.ato, l.quick_pingpong, l.cwnd, l.ssthresh);
}

template <typename Print>
void format_request6(Print &&print, const request_line &l, const endpoints6 &e)
{
	print("%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %d %d %s\n",
	      l.num, e.saddr[0], e.saddr[1], e.saddr[2], e.saddr[3], e.sport, e.daddr[0], e.daddr[1], e.daddr[2],
	      e.daddr[3], e.dport, 3u, 0u, 0u, TIMER_RETRANSMIT, l.when, l.timeouts, l.uid, 0, 0, 0, l.pointer);
}

template <typename Print>
void format_timewait6(Print &&print, const timewait_line &l, const endpoints6 &e)
{
	print("%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %s\n",
	      l.num, e.saddr[0], e.saddr[1], e.saddr[2], e.saddr[3], e.sport, e.daddr[0], e.daddr[1], e.daddr[2],
	      e.daddr[3], e.dport, l.substate, 0u, 0u, TIMER_TIME_WAIT, l.when, 0u, 0, 0, 0, l.refcnt, l.pointer);
}

} // namespace tcp_proc_rules
