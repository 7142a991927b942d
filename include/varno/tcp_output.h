// The sending side of TCP as the other TCP files see it: the write queue
// and the window arithmetic around it, the congestion-control hooks, and
// the entry points of the output, timer and congestion-control files that
// <varno/tcp.h> does not declare. Included at the end of <varno/tcp.h>.
//
// sk_write_queue is ordered by sequence number; buffers before
// sk_send_head were sent and wait for their acknowledgement, the send head
// and the buffers after it are unsent. Everything here runs under the
// socket lock.
#pragma once

#include <varno/dst.h>
#include <varno/skbuff.h>
#include <varno/sock.h>

static inline struct sk_buff *tcp_write_queue_next(const struct sock *, const struct sk_buff *skb)
{
	return skb->next;
}
static inline struct sk_buff *tcp_write_queue_prev(const struct sock *, const struct sk_buff *skb)
{
	return skb->prev;
}
static inline bool tcp_skb_is_last(const struct sock *sk, const struct sk_buff *skb)
{
	return skb->next == reinterpret_cast<const struct sk_buff *>(&sk->sk_write_queue);
}

// Walks the whole queue, or from skb on (skb may be the queue's end, then
// nothing is walked); the _safe forms allow unlinking the current buffer.
#define tcp_for_write_queue(skb, sk)                                                                     \
	for (skb = (sk)->sk_write_queue.next; skb != reinterpret_cast<struct sk_buff *>(&(sk)->sk_write_queue); \
	     skb = skb->next)
#define tcp_for_write_queue_from(skb, sk)                                                                \
	for (; skb != reinterpret_cast<struct sk_buff *>(&(sk)->sk_write_queue); skb = skb->next)
#define tcp_for_write_queue_from_safe(skb, tmp, sk)                                                      \
	for (tmp = skb->next; skb != reinterpret_cast<struct sk_buff *>(&(sk)->sk_write_queue);            \
	     skb = tmp, tmp = skb->next)

// The send head moves past a buffer just sent (none after the last).
static inline void tcp_advance_send_head(struct sock *sk, const struct sk_buff *skb)
{
	if (tcp_skb_is_last(sk, skb))
		sk->sk_send_head = nullptr;
	else
		sk->sk_send_head = tcp_write_queue_next(sk, skb);
}

// A buffer leaving the queue must not stay the send head.
static inline void tcp_check_send_head(struct sock *sk, const struct sk_buff *skb_unlinked)
{
	if (sk->sk_send_head == skb_unlinked)
		sk->sk_send_head = nullptr;
}

static inline void tcp_init_send_head(struct sock *sk) { sk->sk_send_head = nullptr; }

static inline void __tcp_add_write_queue_tail(struct sock *sk, struct sk_buff *skb)
{
	__skb_queue_tail(&sk->sk_write_queue, skb);
}

static inline void __tcp_add_write_queue_head(struct sock *sk, struct sk_buff *skb)
{
	__skb_queue_head(&sk->sk_write_queue, skb);
}

static inline void tcp_insert_write_queue_after(struct sk_buff *skb, struct sk_buff *buff, struct sock *sk)
{
	// The queue's own links are walked by the helpers above; skb_append
	// takes the queue lock, which the socket lock makes unnecessary.
	buff->next = skb->next;
	buff->prev = skb;
	skb->next->prev = buff;
	skb->next = buff;
	sk->sk_write_queue.qlen++;
}

// A new buffer in front of skb: it becomes the send head when skb was.
static inline void tcp_insert_write_queue_before(struct sk_buff *buff, struct sk_buff *skb, struct sock *sk)
{
	buff->next = skb;
	buff->prev = skb->prev;
	skb->prev->next = buff;
	skb->prev = buff;
	sk->sk_write_queue.qlen++;
	if (sk->sk_send_head == skb)
		sk->sk_send_head = buff;
}

static inline void tcp_unlink_write_queue(struct sk_buff *skb, struct sock *sk)
{
	__skb_unlink(skb, &sk->sk_write_queue);
}

// The right edge of the peer's offered window.
static inline u32 tcp_wnd_end(const struct tcp_sock *tp) { return tp->snd_una + tp->snd_wnd; }

// The sequence just after the highest SACKed one, or snd_nxt without any.
static inline u32 tcp_highest_sack_seq(const struct tcp_sock *tp)
{
	if (!tp->sacked_out)
		return tp->snd_una;
	if (!tp->highest_sack)
		return tp->snd_nxt;
	return TCP_SKB_CB(tp->highest_sack)->seq;
}

// A buffer merged into another passes the highest-SACK mark on.
static inline void tcp_highest_sack_combine(struct sock *sk, struct sk_buff *old, struct sk_buff *new_skb)
{
	if (tcp_sk(sk)->sacked_out && old == tcp_sk(sk)->highest_sack)
		tcp_sk(sk)->highest_sack = new_skb;
}

// Appends a new buffer at the tail; it becomes the send head when nothing
// else waits, and the highest-SACK hint when there is none.
static inline void tcp_add_write_queue_tail(struct sock *sk, struct sk_buff *skb)
{
	__tcp_add_write_queue_tail(sk, skb);
	if (!sk->sk_send_head) {
		sk->sk_send_head = skb;
		if (!tcp_sk(sk)->highest_sack)
			tcp_sk(sk)->highest_sack = skb;
	}
}

// ---- Congestion-control hooks ----
static inline void tcp_ca_event(struct sock *sk, const enum tcp_ca_event event)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_ca_ops->cwnd_event)
		icsk->icsk_ca_ops->cwnd_event(sk, event);
}

static inline void tcp_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
	inet_csk(sk)->icsk_ca_ops->cong_avoid(sk, ack, acked);
}

// In CWR or Recovery: sends count against proportional rate reduction.
static inline bool tcp_in_cwnd_reduction(const struct sock *sk)
{
	return (1u << inet_csk(sk)->icsk_ca_state) & ((1u << TCP_CA_CWR) | (1u << TCP_CA_Recovery));
}

// ---- Entry points ----
struct tcp_out_options;
struct tcp_md5sig_key;
extern "C" {
// tcp_output.cpp
void tcp_options_write(u8 *ptr, struct tcp_sock *tp, struct tcp_out_options *opts);
unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts,
                                     struct tcp_md5sig_key **md5);
u32 __tcp_select_window(struct sock *sk);
u32 tcp_default_init_rwnd(u32 mss);
int tcp_init_tso_segs(const struct sock *sk, struct sk_buff *skb, unsigned int mss_now);
void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr);
int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len);
int tcp_may_send_now(struct sock *sk);
bool skb_still_in_host_queue(const struct sock *sk, const struct sk_buff *skb);
void tcp_send_window_probe(struct sock *sk);
void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb);
u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst);
void tcp_write_queue_purge(struct sock *sk);
// tcp_cong.cpp
struct tcp_congestion_ops *tcp_ca_find(const char *name);
int tcp_set_congestion_control(struct sock *sk, const char *name);
int tcp_set_default_congestion_control(const char *name);
void tcp_get_default_congestion_control(char *name);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
int tcp_set_allowed_congestion_control(char *val);
// tcp_timer.cpp
void tcp_retransmit_timer(struct sock *sk);
// Functions of the receive side the sending side calls.
void tcp_initialize_rcv_mss(struct sock *sk);
}
