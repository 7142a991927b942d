// The connection socket: what every connection-oriented INET transport
// keeps between the INET socket and its own record (accept and SYN queues,
// bind bucket, retransmit and delayed-ACK timers, the family's operations,
// the congestion-control slot).
#pragma once

#include <varno/inet_sock.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/request_sock.h>
#include <varno/tcp_constants.h>
#include <varno/timer.h>
#include <varno/types.h>

struct inet_bind_bucket;
struct tcp_congestion_ops;
struct flowi;
struct sk_buff;
struct dst_entry;

// The per-family operations of a connection socket.
struct inet_connection_sock_af_ops {
	int (*queue_xmit)(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
	void (*send_check)(struct sock *sk, struct sk_buff *skb);
	int (*rebuild_header)(struct sock *sk);
	void (*sk_rx_dst_set)(struct sock *sk, const struct sk_buff *skb);
	int (*conn_request)(struct sock *sk, struct sk_buff *skb);
	struct sock *(*syn_recv_sock)(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				      struct dst_entry *dst);
	u16 net_header_len;
	u16 net_frag_header_len;
	u16 sockaddr_len;
	int (*setsockopt)(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
	int (*compat_setsockopt)(struct sock *sk, int level, int optname, char __user *optval,
				 unsigned int optlen);
	int (*compat_getsockopt)(struct sock *sk, int level, int optname, char __user *optval,
				 int __user *optlen);
	void (*addr2sockaddr)(struct sock *sk, struct sockaddr *uaddr);
	int (*bind_conflict)(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
	void (*mtu_reduced)(struct sock *sk);
};

// Bits of icsk_ack.pending.
enum : u8 {
	ICSK_ACK_SCHED = 1,
	ICSK_ACK_TIMER = 2,
	ICSK_ACK_PUSHED = 4,
	ICSK_ACK_PUSHED2 = 8,
};

// The event the retransmit timer holds (icsk_pending).
enum : u8 {
	ICSK_PENDING_RETRANS = 1,
	ICSK_PENDING_DACK = 2,
	ICSK_PENDING_PROBE0 = 3,
	ICSK_PENDING_EARLY_RETRANS = 4,
	ICSK_PENDING_LOSS_PROBE = 5,
};

inline constexpr unsigned int ICSK_CA_PRIV_WORDS = 16;

// All fields under the socket lock (see tcp_sock).
struct inet_connection_sock {
	struct inet_sock icsk_inet; // first: a connection socket is an inet_sock
	struct request_sock_queue icsk_accept_queue;
	struct inet_bind_bucket *icsk_bind_hash;
	unsigned long icsk_timeout;
	struct timer_list icsk_retransmit_timer;
	struct timer_list icsk_delack_timer;
	u32 icsk_rto;
	u32 icsk_pmtu_cookie;
	const struct tcp_congestion_ops *icsk_ca_ops;
	const struct inet_connection_sock_af_ops *icsk_af_ops;
	unsigned int (*icsk_sync_mss)(struct sock *sk, u32 pmtu);
	u8 icsk_ca_state : 5; // enum tcp_ca_state
	u8 icsk_retransmits;
	u8 icsk_pending;
	u8 icsk_backoff;
	u8 icsk_syn_retries;
	u8 icsk_probes_out;
	u16 icsk_ext_hdr_len;
	struct {
		u8 pending;
		u8 quick;
		u8 pingpong;
		u8 blocked;
		u32 ato;
		unsigned long timeout;
		u32 lrcvtime;
		u16 last_seg_size;
		u16 rcv_mss;
	} icsk_ack;
	struct {
		int enabled;
		int search_high;
		int search_low;
		int probe_size;
	} icsk_mtup;
	u32 icsk_ca_priv[ICSK_CA_PRIV_WORDS];
	u32 icsk_user_timeout;
};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
	return reinterpret_cast<struct inet_connection_sock *>(const_cast<struct sock *>(sk));
}

static inline void *inet_csk_ca(const struct sock *sk) { return inet_csk(sk)->icsk_ca_priv; }

extern "C" {
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long));
void inet_csk_clear_xmit_timers(struct sock *sk);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long timeout);
void inet_csk_delete_keepalive_timer(struct sock *sk);

int inet_csk_get_port(struct sock *sk, unsigned short snum);
int inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
int inet_csk_listen_start(struct sock *sk, const int nr_table_entries);
void inet_csk_listen_stop(struct sock *sk);
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err);

void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout);
struct request_sock *inet_csk_search_req(const struct sock *sk, struct request_sock ***prevp, const u16 rport,
					 const u32 raddr, const u32 laddr);
void inet_csk_reqsk_queue_prune(struct sock *parent, const unsigned long interval, const unsigned long timeout,
				const unsigned long max_rto);
int inet_rtx_syn_ack(struct sock *parent, struct request_sock *req);

struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, const gfp_t priority);
void inet_csk_destroy_sock(struct sock *sk);
void inet_csk_prepare_forced_close(struct sock *sk);

struct dst_entry *inet_csk_route_req(struct sock *sk, struct flowi4 *fl4, const struct request_sock *req);
struct dst_entry *inet_csk_route_child_sock(struct sock *sk, struct sock *newsk, const struct request_sock *req);
struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu);
void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
// The socket's cached route while still valid, else NULL (cache emptied).
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie);
int inet_csk_compat_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int inet_csk_compat_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
}

static inline void inet_csk_schedule_ack(struct sock *sk) { inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED; }
static inline bool inet_csk_ack_scheduled(const struct sock *sk)
{
	return inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED;
}
static inline void inet_csk_delack_init(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	icsk->icsk_ack = {};
}

// Stops one of the two transmit timers; the reference the armed timer
// held on the socket is dropped by sk_stop_timer.
static inline void inet_csk_clear_xmit_timer(struct sock *sk, const int what)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (what == ICSK_PENDING_RETRANS || what == ICSK_PENDING_PROBE0) {
		icsk->icsk_pending = 0;
		sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
	} else if (what == ICSK_PENDING_DACK) {
		icsk->icsk_ack.blocked = 0;
		icsk->icsk_ack.pending = 0;
		sk_stop_timer(sk, &icsk->icsk_delack_timer);
	}
}

// Arms one of the two transmit timers for now + when, at most max_when.
static inline void inet_csk_reset_xmit_timer(struct sock *sk, const int what, unsigned long when,
					     const unsigned long max_when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (when > max_when) {
		pr_debug("TCP: reset_xmit_timer: sk=%p %d when=0x%lx, caller=%p\n", sk, what, when,
			 __builtin_return_address(0));
		when = max_when;
	}
	if (what == ICSK_PENDING_RETRANS || what == ICSK_PENDING_PROBE0 || what == ICSK_PENDING_EARLY_RETRANS ||
	    what == ICSK_PENDING_LOSS_PROBE) {
		icsk->icsk_pending = static_cast<u8>(what);
		icsk->icsk_timeout = jiffies + when;
		sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
	} else if (what == ICSK_PENDING_DACK) {
		icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
		icsk->icsk_ack.timeout = jiffies + when;
		sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
	}
}

static inline unsigned long inet_csk_rto_backoff(const struct inet_connection_sock *icsk, unsigned long max_when)
{
	const u64 when = static_cast<u64>(icsk->icsk_rto) << icsk->icsk_backoff;
	return static_cast<unsigned long>(when < max_when ? when : max_when);
}

static inline void inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child)
{
	reqsk_queue_add(&inet_csk(sk)->icsk_accept_queue, req, sk, child);
}

static inline void inet_csk_reqsk_queue_added(struct sock *sk, const unsigned long timeout)
{
	if (reqsk_queue_added(&inet_csk(sk)->icsk_accept_queue) == 0)
		inet_csk_reset_keepalive_timer(sk, timeout);
}

static inline int inet_csk_reqsk_queue_len(const struct sock *sk)
{
	return reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue);
}

static inline int inet_csk_reqsk_queue_young(const struct sock *sk)
{
	return reqsk_queue_len_young(&inet_csk(sk)->icsk_accept_queue);
}

static inline bool inet_csk_reqsk_queue_is_full(const struct sock *sk)
{
	return reqsk_queue_is_full(&inet_csk(sk)->icsk_accept_queue);
}

static inline void inet_csk_reqsk_queue_removed(struct sock *sk, struct request_sock *req)
{
	reqsk_queue_removed(&inet_csk(sk)->icsk_accept_queue, req);
}

static inline void inet_csk_reqsk_queue_unlink(struct sock *sk, struct request_sock *req,
					       struct request_sock **prev)
{
	reqsk_queue_unlink(&inet_csk(sk)->icsk_accept_queue, req, prev);
}

// Takes req out of the SYN table and frees it.
static inline void inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req, struct request_sock **prev)
{
	inet_csk_reqsk_queue_unlink(sk, req, prev);
	inet_csk_reqsk_queue_removed(sk, req);
	reqsk_free(req);
}

static inline bool sk_acceptq_is_full(const struct sock *sk)
{
	return sk->sk_ack_backlog > sk->sk_max_ack_backlog;
}
static inline void sk_acceptq_removed(struct sock *sk) { sk->sk_ack_backlog--; }
static inline void sk_acceptq_added(struct sock *sk) { sk->sk_ack_backlog++; }
