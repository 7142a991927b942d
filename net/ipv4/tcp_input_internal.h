// What TCP's receiving side shares between its files: tcp_input.cpp
// (options, timestamps, the RTT estimator, ACK processing, validation of
// incoming segments, the established fast path and the state machine),
// tcp_input_recovery.cpp (the SACK scoreboard and loss recovery with its
// undo) and tcp_input_queue.cpp (receive memory and buffer sizing, queue
// pruning and collapsing, SACK blocks of received data, and the in-order
// and out-of-order queues).
#pragma once

#include <varno/dst.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/tcp.h>
#include <varno/tcp_output.h>
#include <varno/timekeeping.h>

#include "tcp_input_rules.h"

namespace tcp_input_internal {

namespace rules = tcp_input_rules;

// Bits of the ACK handler's flag word.
enum : int {
	ACKF_DATA = 0x01,
	ACKF_WIN_UPDATE = 0x02,
	ACKF_DATA_ACKED = 0x04,
	ACKF_RETRANS_DATA_ACKED = 0x08,
	ACKF_SYN_ACKED = 0x10,
	ACKF_DATA_SACKED = 0x20,
	ACKF_ECE = 0x40,
	ACKF_SLOWPATH = 0x100,
	ACKF_ORIG_SACK_ACKED = 0x200,
	ACKF_SND_UNA_ADVANCED = 0x400,
	ACKF_DSACKING_ACK = 0x800,
	ACKF_SACK_RENEGING = 0x2000,
	ACKF_UPDATE_TS_RECENT = 0x4000,

	ACKF_ACKED = ACKF_DATA_ACKED | ACKF_SYN_ACKED,
	ACKF_NOT_DUP = ACKF_DATA | ACKF_WIN_UPDATE | ACKF_ACKED,
	ACKF_CA_ALERT = ACKF_DATA_SACKED | ACKF_ECE,
	ACKF_FORWARD_PROGRESS = ACKF_ACKED | ACKF_DATA_SACKED,
};

// Header prediction compares the header's fourth word (host order) with
// everything but the reserved bits and PSH.
constexpr u32 TCP_HP_BITS = ~(0x0f000000u | 0x00080000u);

// Queue helpers the receive queues need beyond the packet-buffer API.
inline bool skb_queue_is_last(const struct sk_buff_head *list, const struct sk_buff *skb)
{
	return skb->next == reinterpret_cast<const struct sk_buff *>(list);
}
inline bool skb_queue_is_first(const struct sk_buff_head *list, const struct sk_buff *skb)
{
	return skb->prev == reinterpret_cast<const struct sk_buff *>(list);
}
inline void __skb_queue_after(struct sk_buff_head *list, struct sk_buff *prev, struct sk_buff *newsk)
{
	struct sk_buff *next = prev->next;
	newsk->next = next;
	newsk->prev = prev;
	next->prev = newsk;
	prev->next = newsk;
	list->qlen++;
}
inline void __skb_queue_before(struct sk_buff_head *list, struct sk_buff *next, struct sk_buff *newsk)
{
	__skb_queue_after(list, next->prev, newsk);
}

// The write queue's sent part, head first.
template <class Fn>
inline void for_each_sent_skb(struct sock *sk, Fn fn)
{
	struct sk_buff_head *queue = &sk->sk_write_queue;
	for (struct sk_buff *skb = queue->next; skb != reinterpret_cast<struct sk_buff *>(queue) &&
						 skb != tcp_send_head(sk);
	     skb = skb->next)
		fn(skb);
}

inline void tcp_push_pending_frames(struct sock *sk)
{
	if (tcp_send_head(sk))
		__tcp_push_pending_frames(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle);
}

inline void ca_event(struct sock *sk, enum tcp_ca_event event)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_ca_ops->cwnd_event)
		icsk->icsk_ca_ops->cwnd_event(sk, event);
}

// Packets of a partly acknowledged multi-segment buffer that the ACK
// covers: its head is trimmed off; 0 when nothing could be.
inline u32 tcp_tso_acked(struct sock *sk, struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const u32 packets_before = static_cast<u32>(tcp_skb_pcount(skb));
	if (tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
		return 0;
	const u32 packets_after = static_cast<u32>(tcp_skb_pcount(skb));
	return packets_before > packets_after ? packets_before - packets_after : 0;
}

// Bytes a buffer of this much data costs in memory: data, descriptor and
// shared info.
constexpr int skb_truesize(int size) { return size + 880 - MAX_TCP_HEADER; }

// A bookkeeping counter that would have gone wrong, reported without
// flooding the log.
template <class... Args>
inline void warn_ratelimited(const char *fmt, Args... args)
{
	if (net_ratelimit())
		printk(fmt, args...);
}

// Whether the route asks for every segment to be acknowledged at once.
inline bool tcp_route_quickack(const struct sock *sk)
{
	const struct dst_entry *dst = __sk_dst_get(sk);
	return dst && dst_metric(dst, RTAX_QUICKACK);
}

// A bad checksum on a segment that was not verified yet (the pseudo-header
// sum waits in csum, as the receive path left it).
inline bool tcp_checksum_bad(struct sk_buff *skb)
{
	if (skb_csum_unnecessary(skb))
		return false;
	if (csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), skb->csum)))
		return true;
	skb->csum_valid = 1;
	return false;
}

// Copies the payload behind hlen bytes of header to the waiting reader;
// 0 on success.
inline int tcp_copy_to_iovec(struct sock *sk, struct sk_buff *skb, unsigned int hlen)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const int chunk = static_cast<int>(skb->len - hlen);
	if (tcp_checksum_bad(skb))
		return -EINVAL;
	return skb_copy_datagram_iovec(skb, static_cast<int>(hlen), tp->ucopy.iov, chunk);
}

inline u32 local_clock_us() { return static_cast<u32>(ktime_get() / 1000); }

inline u32 tcp_now() { return static_cast<u32>(jiffies); }

inline long now_seconds() { return static_cast<long>(get_seconds()); }

inline u32 header_word4(const struct tcphdr *th)
{
	return ntohl(reinterpret_cast<const u32 *>(th)[3]);
}

inline rules::OptionSettings option_settings()
{
	rules::OptionSettings s;
	s.window_scaling = sysctl_tcp_window_scaling != 0;
	s.sack = sysctl_tcp_sack != 0;
	s.timestamps = sysctl_tcp_timestamps != 0;
	return s;
}

// Underflow of an in-flight counter would stall the sender or inflate the
// window: warn and stop at 0.
inline void counter_sub(u32 &counter, u32 n, const char *name)
{
	if (n > counter) {
		warn_ratelimited("TCP: %s would go below zero (%u - %u)\n", name, counter, n);
		counter = 0;
		return;
	}
	counter -= n;
}

inline bool tcp_sk_has_sack(const struct tcp_sock *tp) { return tp->rx_opt.sack_ok & 1; }

// Defined in tcp_input_queue.cpp, called by tcp_input.cpp.
// Raises the window threshold when a segment's payload is worth its
// buffer's memory.
void tcp_grow_window(struct sock *sk, const struct sk_buff *skb);
// Records a duplicate range to report in the next ACK.
void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq);

// Shared by ACK processing (tcp_input.cpp) and loss recovery
// (tcp_input_recovery.cpp).
inline bool tcp_is_fack(const struct tcp_sock *tp) { return tp->rx_opt.sack_ok & TCP_FACK_ENABLED; }
u32 skb_mstamp_delta_us(const struct sk_buff *skb);
void tcp_remove_reno_sacks(struct sock *sk, int acked);
// The outstanding path-MTU probe was acknowledged: the larger size holds.
void tcp_mtup_probe_success(struct sock *sk);

} // namespace tcp_input_internal
