// The protocol side of a socket: the generic record every family embeds
// first in its own, its reference count, receive queue, buffer charges,
// peer identity and the callbacks that wake the file side.
#pragma once

#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/preempt.h>
#include <varno/jump_label.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/netdev_features.h>
#include <varno/net.h>
#include <varno/poll.h>
#include <varno/rcupdate.h>
#include <varno/uidgid.h>
#include <varno/skbuff.h>
#include <varno/sock_memalloc.h>
#include <varno/sock_mem_rules.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/types.h>
#include <varno/wait.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/sockios.h>

struct timeval;
struct timespec;
struct pid;
struct cred;
struct xfrm_policy;

// Connection states, shared by every family. The numbering is seen by
// users (tcp_info, the socket listings).
enum : unsigned char {
	TCP_ESTABLISHED = 1,
	TCP_SYN_SENT = 2,
	TCP_SYN_RECV = 3,
	TCP_FIN_WAIT1 = 4,
	TCP_FIN_WAIT2 = 5,
	TCP_TIME_WAIT = 6,
	TCP_CLOSE = 7,
	TCP_CLOSE_WAIT = 8,
	TCP_LAST_ACK = 9,
	TCP_LISTEN = 10,
	TCP_CLOSING = 11,
	TCP_MAX_STATES = 12,
};

// The bit of a state, for tests against a set of states.
constexpr unsigned int tcpf(unsigned int state) { return 1u << state; }
enum : unsigned int {
	TCPF_ESTABLISHED = 1u << TCP_ESTABLISHED,
	TCPF_SYN_SENT = 1u << TCP_SYN_SENT,
	TCPF_SYN_RECV = 1u << TCP_SYN_RECV,
	TCPF_FIN_WAIT1 = 1u << TCP_FIN_WAIT1,
	TCPF_FIN_WAIT2 = 1u << TCP_FIN_WAIT2,
	TCPF_TIME_WAIT = 1u << TCP_TIME_WAIT,
	TCPF_CLOSE = 1u << TCP_CLOSE,
	TCPF_CLOSE_WAIT = 1u << TCP_CLOSE_WAIT,
	TCPF_LAST_ACK = 1u << TCP_LAST_ACK,
	TCPF_LISTEN = 1u << TCP_LISTEN,
	TCPF_CLOSING = 1u << TCP_CLOSING,
};

// Bits of sk_shutdown.
enum : unsigned char {
	RCV_SHUTDOWN = 1,
	SEND_SHUTDOWN = 2,
	SHUTDOWN_MASK = 3,
};

// Bits of sk_flags.
enum sock_flags : int {
	SOCK_DEAD = 0,		 // orphaned: no file side
	SOCK_DONE = 1,		 // the peer has finished
	SOCK_URGINLINE = 2,
	SOCK_KEEPOPEN = 3,
	SOCK_LINGER = 4,
	SOCK_DESTROY = 5,
	SOCK_BROADCAST = 6,
	SOCK_TIMESTAMP = 7,
	SOCK_ZAPPED = 8,	 // not bound or attached yet
	SOCK_USE_WRITE_QUEUE = 9, // write space comes from its own write queue
	SOCK_DBG = 10,
	SOCK_RCVTSTAMP = 11,
	SOCK_RCVTSTAMPNS = 12,
	SOCK_LOCALROUTE = 13,
	SOCK_QUEUE_SHRUNK = 14,
	SOCK_MEMALLOC = 15,
	SOCK_TIMESTAMPING_TX_HARDWARE = 16,
	SOCK_TIMESTAMPING_TX_SOFTWARE = 17,
	SOCK_TIMESTAMPING_RX_HARDWARE = 18,
	SOCK_TIMESTAMPING_RX_SOFTWARE = 19,
	SOCK_TIMESTAMPING_SOFTWARE = 20,
	SOCK_TIMESTAMPING_RAW_HARDWARE = 21,
	SOCK_TIMESTAMPING_SYS_HARDWARE = 22,
	SOCK_FASYNC = 23,	 // asynchronous notification asked for
	SOCK_RXQ_OVFL = 24,
	SOCK_ZEROCOPY = 25,
	SOCK_WIFI_STATUS = 26,
	SOCK_NOFCS = 27,
	SOCK_FILTER_LOCKED = 28,
	SOCK_SELECT_ERR_QUEUE = 29,
	// Past the flags of every socket: the local and netlink families'
	// switches for passing credentials and security labels.
	SOCK_PASSCRED_FLAG = 30,
	SOCK_PASSSEC_FLAG = 31,
};

// The core settings "wmem_default", "rmem_default" (a new socket's buffer
// sizes), "wmem_max", "rmem_max" (the most SO_SNDBUF and SO_RCVBUF grant)
// and "optmem_max" (option memory a socket may hold). Written through
// /proc/sys/net/core at any time: read each once per decision.
extern "C" {
extern int sysctl_wmem_default;
extern int sysctl_rmem_default;
extern int sysctl_wmem_max;
extern int sysctl_rmem_max;
extern int sysctl_optmem_max;
}
inline constexpr int SOCK_MIN_SNDBUF = sock_mem_rules::min_sndbuf;
inline constexpr int SOCK_MIN_RCVBUF = sock_mem_rules::min_rcvbuf;

// Bits of socket::flags the stream transports use.
enum : int {
	SOCK_NOSPACE = 2, // a writer found the send buffer full
};

// Bits of sk_userlocks: what the user fixed and the kernel must not change.
enum : unsigned char {
	SOCK_SNDBUF_LOCK = 1,
	SOCK_RCVBUF_LOCK = 2,
	SOCK_BINDADDR_LOCK = 4,
	SOCK_BINDPORT_LOCK = 8,
};

struct proto;
struct dst_entry;
struct iovec;
struct percpu_counter;
struct timewait_sock_ops;
struct request_sock_ops;
struct inet_hashinfo;

// The owner lock of a socket. A task owns the socket for a long operation
// (and may sleep) while softirq receivers, which never sleep, keep running
// under slock alone. slock is taken with bottom halves off from process
// context, plainly from softirq context.
struct socket_lock_t {
	spinlock_t slock;
	int owned;              // 1 while a task owns the socket; under slock
	wait_queue_head_t wq;   // tasks waiting to own it, exclusive and uninterruptible
};

// The identity every socket of the connection tables carries first: full
// sockets, TIME-WAIT sockets and request sockets alike, so that one lookup
// finds them all. struct sock repeats these fields at the same offsets (the
// asserts below pin them); sk_common() gives this view of a sock.
struct sock_common {
	u32 skc_daddr;              // peer IPv4 address, network order
	u32 skc_rcv_saddr;          // bound local IPv4 address, 0 = any
	union {
		u32 skc_hash;
		u16 skc_u16hashes[2];
	};
	u16 skc_dport;              // peer port, network order
	u16 skc_num;                // local port in host order
	unsigned short skc_family;
	unsigned char skc_state;
	unsigned char skc_reuse;
	unsigned char skc_reuseport;
	int skc_bound_dev_if;
	struct hlist_node skc_node;
	union {
		struct hlist_node skc_bind_node;     // owners of a bind bucket
		struct hlist_node skc_portaddr_node; // secondary datagram chain
	};
	struct proto *skc_prot;
	struct net *skc_net;
	struct in6_addr skc_v6_daddr;
	struct in6_addr skc_v6_rcv_saddr;
	atomic_t skc_refcnt;
	int skc_tx_queue_mapping;   // transmit queue of the last packet, -1: none
};

struct sock {
	// ---- The common head: field for field struct sock_common. ----
	// The keys of the transport's socket tables; changed under the socket
	// lock and the table's slot locks, read by lockless lookups.
	u32 skc_daddr;              // peer IPv4 address, network order
	u32 skc_rcv_saddr;          // bound local IPv4 address, 0 = any
	union {
		u32 skc_hash;
		u16 skc_u16hashes[2];   // primary key (local port), secondary key
	};
	u16 skc_dport;              // peer port, network order
	u16 skc_num;                // local port in host order (raw: the protocol)
	unsigned short sk_family;
	unsigned char sk_state;     // under the family's state lock
	unsigned char skc_reuse;    // SO_REUSEADDR
	unsigned char skc_reuseport; // SO_REUSEPORT
	int skc_bound_dev_if;       // SO_BINDTODEVICE, 0 = none
	struct hlist_node skc_node;          // primary chain of the transport's table
	union {
		struct hlist_node skc_bind_node;     // owners of a bind bucket (connection sockets)
		struct hlist_node skc_portaddr_node; // secondary chain (address and port)
	};
	struct proto *sk_prot;      // the transport, NULL for families without one
	// The network namespace the socket was created in; set once by the
	// family, which holds a reference for its user sockets.
	struct net *sk_net;
	struct in6_addr skc_v6_daddr;
	struct in6_addr skc_v6_rcv_saddr;
	atomic_t sk_refcnt;
	// The transmit queue the socket's flow last went out on, -1 for none;
	// written without locks by the sending processor.
	int sk_tx_queue_mapping;
	// ---- End of the common head. ----

	unsigned short sk_type;
	int sk_protocol;
	unsigned char sk_shutdown;  // under the family's state lock
	unsigned long sk_flags;     // atomic bit operations
	int sk_err;                 // exchanged atomically
	int sk_sndbuf;
	int sk_rcvbuf;
	atomic_t sk_wmem_alloc;     // bytes of buffers charged to this sock, plus 1 while it lives
	atomic_t sk_omem_alloc;     // bytes of option memory (sock_kmalloc)
	int sk_rcvlowat;
	long sk_rcvtimeo;
	long sk_sndtimeo;
	int sk_peek_off;            // -1: peeking reads from the start
	unsigned short sk_max_ack_backlog;
	struct sk_buff_head sk_receive_queue;
	// Errors reported to the socket with the packet concerned; the queue's
	// own lock.
	struct sk_buff_head sk_error_queue;
	// The file side, written under sk_callback_lock. Wakers read sk_socket
	// under that lock and sk_wq under RCU (a queue is freed only after a
	// grace period).
	struct socket *sk_socket;
	struct socket_wq *sk_wq;
	spinlock_t sk_callback_lock;
	// The peer's identity as of listen, connect or socketpair; under the
	// family's state lock.
	struct pid *sk_peer_pid;
	const struct cred *sk_peer_cred;
	void *sk_security;	     // the security module's blob
	void (*sk_state_change)(struct sock *sk);
	void (*sk_data_ready)(struct sock *sk);
	void (*sk_write_space)(struct sock *sk);
	void (*sk_error_report)(struct sock *sk);
	void (*sk_destruct)(struct sock *sk);
	// Frees the record once the last reference is gone.
	void (*sk_free_record)(struct sock *sk);
	// The receive filter: published with RCU, changed under
	// sk_callback_lock; holds one reference and its size in sk_omem_alloc.
	struct sk_filter *sk_filter;
	// The socket's IPsec policies, in and out: under the namespace's
	// policy lock; the policy tables hold their references.
	struct xfrm_policy *sk_policy[2];
	u64 sk_cookie;              // the diagnostics identity; 0 until first asked for
	unsigned char sk_userlocks; // SOCK_*_LOCK
	unsigned char sk_no_check_tx; // SO_NO_CHECK: UDP sends without a checksum
	atomic_t sk_rmem_alloc;     // bytes of received buffers charged
	atomic_t sk_drops;          // datagrams dropped on receive
	ktime_t sk_stamp;           // receive time of the last datagram read, 0 if unstamped
	// The cached output route: changed under sk_dst_lock (and, for stream
	// transports, the socket lock); a sender without the socket lock takes
	// its own reference under sk_dst_lock.
	struct dst_entry *sk_dst_cache;
	spinlock_t sk_dst_lock;
	// The owner lock of lock_sock; transports with one take it around
	// every change of addresses, ports and state. Softirq input and timers
	// take only its spin lock and find through owned whether a task owns
	// the socket (then input goes to sk_backlog and release_sock runs it).
	socket_lock_t sk_lock;
	struct {
		int len;                // truesize of the queued buffers
		struct sk_buff *head;
		struct sk_buff *tail;
	} sk_backlog;               // under sk_lock.slock
	struct callback_head sk_rcu; // the record is freed a grace period after the last reference

	// Stream transports (under the socket lock unless said otherwise).
	unsigned short sk_ack_backlog; // completed connections not yet accepted
	int sk_write_pending;       // writers waiting for a connection or send memory
	int sk_err_soft;            // an error kept for when nothing better is known
	// Datagram transports: buffers of a datagram being built (corked).
	// Stream transports: sent-unacknowledged, then unsent data.
	struct sk_buff_head sk_write_queue;
	struct sk_buff *sk_send_head; // first unsent buffer of sk_write_queue, or NULL
	int sk_wmem_queued;         // truesize of sk_write_queue
	int sk_forward_alloc;       // bytes charged to the transport but not used yet
	gfp_t sk_allocation;
	// The socket's own send cache, used when sk_allocation may not sleep
	// (sk_page_frag); under the socket lock, released with the record.
	struct page_frag sk_frag;
	long sk_lingertime;         // SO_LINGER, jiffies
	u32 sk_priority;
	u32 sk_mark;
	u32 sk_classid;             // the net_cls group's class id
	u32 sk_cgrp_prioidx;        // the net_prio group's index
	u32 sk_rxhash;
	struct timer_list sk_timer; // the transport's own timer (TCP: keep-alive, SYN queue)
	int sk_gso_type;
	unsigned int sk_gso_max_size;
	u16 sk_gso_max_segs;
	u64 sk_route_caps;          // the output device's features
	u64 sk_route_nocaps;        // features this socket must never use
	u32 sk_pacing_rate;         // bytes per second
	u32 sk_max_pacing_rate;
	unsigned int sk_ll_usec;    // SO_BUSY_POLL, microseconds
	unsigned int sk_napi_id;    // poll context of the last received packet (busy polling), 0 none
	struct dst_entry *sk_rx_dst; // input route cached by the receive fast path
	struct proto *sk_prot_creator;
};

#define SOCK_COMMON_SAME(field, skfield) \
	static_assert(__builtin_offsetof(struct sock_common, field) == __builtin_offsetof(struct sock, skfield), \
		      "sock and sock_common heads differ at " #field)
SOCK_COMMON_SAME(skc_daddr, skc_daddr);
SOCK_COMMON_SAME(skc_rcv_saddr, skc_rcv_saddr);
SOCK_COMMON_SAME(skc_hash, skc_hash);
SOCK_COMMON_SAME(skc_dport, skc_dport);
SOCK_COMMON_SAME(skc_num, skc_num);
SOCK_COMMON_SAME(skc_family, sk_family);
SOCK_COMMON_SAME(skc_state, sk_state);
SOCK_COMMON_SAME(skc_reuse, skc_reuse);
SOCK_COMMON_SAME(skc_reuseport, skc_reuseport);
SOCK_COMMON_SAME(skc_bound_dev_if, skc_bound_dev_if);
SOCK_COMMON_SAME(skc_node, skc_node);
SOCK_COMMON_SAME(skc_bind_node, skc_bind_node);
SOCK_COMMON_SAME(skc_prot, sk_prot);
SOCK_COMMON_SAME(skc_net, sk_net);
SOCK_COMMON_SAME(skc_v6_daddr, skc_v6_daddr);
SOCK_COMMON_SAME(skc_v6_rcv_saddr, skc_v6_rcv_saddr);
SOCK_COMMON_SAME(skc_refcnt, sk_refcnt);
SOCK_COMMON_SAME(skc_tx_queue_mapping, sk_tx_queue_mapping);
#undef SOCK_COMMON_SAME

static inline struct sock_common *sk_common(struct sock *sk)
{
	return reinterpret_cast<struct sock_common *>(sk);
}

// The two address words and the two port words read as one key each:
// local address (port) in the upper half, the peer's in the lower.
static inline u64 sk_addrpair(const struct sock_common *skc)
{
	return (static_cast<u64>(skc->skc_rcv_saddr) << 32) | skc->skc_daddr;
}
static inline u32 sk_portpair(const struct sock_common *skc)
{
	return (static_cast<u32>(skc->skc_num) << 16) | skc->skc_dport;
}

// A transport's socket operations (the INET families' protocols). Every
// slot may be NULL where the comment does not say otherwise.
struct proto {
	const char *name;
	unsigned int obj_size; // size of the transport's socket record
	int (*init)(struct sock *sk);
	void (*destroy)(struct sock *sk);
	void (*close)(struct sock *sk, long timeout); // required
	int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*disconnect)(struct sock *sk, int flags);
	void (*shutdown)(struct sock *sk, int how);
	int (*ioctl)(struct sock *sk, int cmd, unsigned long arg);
	int (*setsockopt)(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
	// The option entries of 32-bit callers whose records differ; NULL:
	// the ordinary entries serve them too.
	int (*compat_setsockopt)(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
	int (*compat_getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
	// The ioctls of 32-bit callers whose records differ from a 64-bit
	// caller's; -ENOIOCTLCMD leaves a command to the generic translation.
	int (*compat_ioctl)(struct sock *sk, unsigned int cmd, unsigned long arg);
	int (*sendmsg)(struct sock *sk, struct msghdr *msg, size_t len);
	int (*recvmsg)(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
	// Sends a page range by reference; the byte count or a negative error.
	int (*sendpage)(struct sock *sk, struct page *page, int offset, size_t size, int flags);
	int (*bind)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*backlog_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*release_cb)(struct sock *sk);
	void (*hash)(struct sock *sk);
	void (*unhash)(struct sock *sk);
	void (*rehash)(struct sock *sk);
	// 0 when the socket now owns the port (0: one of the transport's
	// choice) and is in the transport's table, non-zero when it is taken.
	int (*get_port)(struct sock *sk, unsigned short snum);
	bool no_autobind;
	// Slot of the per-namespace in-use counters (proto_register); the
	// last slot is shared by every transport registered after the others
	// ran out.
	unsigned int inuse_idx;
	struct list_head node; // on the list of registered transports

	// Connection transports (NULL for the others).
	struct sock *(*accept)(struct sock *sk, int flags, int *err);
	void (*mtu_reduced)(struct sock *sk);
	// Memory accounting of stream transports: pages charged to all the
	// transport's sockets, the pressure flag, the limits in pages (low,
	// pressure, high) and the per-socket buffer limits in bytes.
	void (*enter_memory_pressure)(struct sock *sk);
	bool (*stream_memory_free)(const struct sock *sk);
	atomic_long_t *memory_allocated;
	int *memory_pressure;
	long *sysctl_mem;
	int *sysctl_wmem;
	int *sysctl_rmem;
	int max_header;  // headroom every buffer of the transport reserves
	struct percpu_counter *orphan_count;
	struct percpu_counter *sockets_allocated;
	struct timewait_sock_ops *twsk_prot;
	struct request_sock_ops *rsk_prot;
	union {
		struct inet_hashinfo *hashinfo;
	} h;
	// The object cache of the transport's socket records when it asked
	// for one at registration (NULL: the general allocator), and the
	// cache flags it wants beyond hardware-cache alignment.
	struct kmem_cache *slab;
	unsigned long slab_flags;
};

static inline struct net *sock_net(const struct sock *sk) { return sk->sk_net; }

static inline bool sock_flag(const struct sock *sk, enum sock_flags flag)
{
	return test_bit(flag, &sk->sk_flags);
}
static inline void sock_set_flag(struct sock *sk, enum sock_flags flag)
{
	set_bit(flag, &sk->sk_flags);
}
static inline void sock_reset_flag(struct sock *sk, enum sock_flags flag)
{
	clear_bit(flag, &sk->sk_flags);
}
static inline void sock_valbool_flag(struct sock *sk, enum sock_flags flag, int valbool)
{
	if (valbool)
		sock_set_flag(sk, flag);
	else
		sock_reset_flag(sk, flag);
}

static inline void sock_hold(struct sock *sk)
{
	atomic_inc(&sk->sk_refcnt);
}

extern "C" {
void sk_free(struct sock *sk);
// Initialises the generic part of a zeroed record; sock may be NULL (a
// sock with no file side yet).
void sock_init_data(struct socket *sock, struct sock *sk);
// Detaches the file side (the record lives on) and marks the sock dead.
void sock_orphan(struct sock *sk);
// Attaches the sock to a new file side.
void sock_graft(struct sock *sk, struct socket *parent);
void sock_def_readable(struct sock *sk);
void sock_def_wakeup(struct sock *sk);
void sock_def_write_space(struct sock *sk);
void sock_def_error_report(struct sock *sk);
// Wakes the sleepers of the sock's file side with a poll key.
void sock_wake(struct sock *sk, unsigned long key, bool sync);

// A socket's poll registers on its wait queue through this before it reads
// the socket's state. The wakers test the queue without its lock after a
// full barrier (sock_wake); this barrier pairs with theirs, so that either
// the poller reads the new state or the waker sees the poller queued.
static inline void sock_poll_wait(struct file *file, struct socket *sock, poll_table *p)
{
	poll_wait(file, &sock->wq->wait, p);
	smp_mb();
}
// Tells the file's signal owners (sock_wake_async) when the sock has asked
// for signal-driven I/O. The caller must not hold sk_callback_lock.
void sk_wake_async(struct sock *sk, int how, int band);
// The urgent-data signal to the file's owner, then SOCK_WAKE_URG.
void sk_send_sigurg(struct sock *sk);
void sock_wfree(struct sk_buff *skb);
void skb_set_owner_w(struct sk_buff *skb, struct sock *sk);
// A buffer of size bytes charged to sk, waiting for send-buffer room
// unless noblock (-EAGAIN), up to timeo; -EPIPE when sending is shut down.
struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode);
// The same with data_len more bytes in page fragments of at most
// max_page_order (-EMSGSIZE when they would need more than the fragment
// slots).
struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len,
				     int noblock, int *errcode, int max_page_order);
int sock_error(struct sock *sk);
// Queues skb on the socket's error queue, charged to its receive memory;
// -ENOMEM when that is full (the caller still owns skb then).
int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb);
long sock_rcvtimeo(const struct sock *sk, bool noblock);
long sock_sndtimeo(const struct sock *sk, bool noblock);
int sock_intr_errno(long timeo);
// Option memory charged to the socket: NULL when size would take the
// charge to sysctl_optmem_max or memory is short.
// The time stamp of the last packet read, behind the families' ioctls.
int sock_last_stamp(struct sock *sk, struct timespec *ts);
int sock_get_timestamp(struct sock *sk, struct timeval __user *userstamp);
// The transmit time-stamp and acknowledgement requests of sk, as buffer
// transmit flags.
void sock_tx_timestamp(struct sock *sk, u8 *tx_flags);
int sock_get_timestampns(struct sock *sk, struct timespec __user *userstamp);
// The receive-time ioctls every family with a receive queue answers alike:
// SIOCGSTAMP as a timeval, SIOCGSTAMPNS as a timespec; -ENOIOCTLCMD for
// any other command.
inline int sock_stamp_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	switch (cmd) {
	case SIOCGSTAMP:
		return sock_get_timestamp(sk, static_cast<struct timeval __user *>(arg));
	case SIOCGSTAMPNS:
		return sock_get_timestampns(sk, static_cast<struct timespec __user *>(arg));
	default:
		return -ENOIOCTLCMD;
	}
}
// Turns one of SO_TIMESTAMP and software receive stamping on.
void sock_enable_timestamp(struct sock *sk, enum sock_flags flag);
void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
// Whether multicast that sk sends (NULL: the kernel's own) is looped back
// to local listeners: never from inside a nested device transmit.
bool sk_mc_loop(struct sock *sk);
void sock_kfree_s(struct sock *sk, void *mem, int size);
int sock_setsockopt(struct socket *sock, int level, int op, char __user *optval, unsigned int optlen);
// The int value a setsockopt caller passes at optval: -EINVAL when optlen
// is too short to hold one, -EFAULT when it cannot be read.
int sockopt_int_from_user(const char __user *optval, unsigned int optlen, int *val);
int sock_getsockopt(struct socket *sock, int level, int op, char __user *optval, int __user *optlen);

// Transports.
int proto_register(struct proto *prot, int alloc_slab);
void proto_unregister(struct proto *prot);
void sock_prot_inuse_add(struct net *net, struct proto *prot, int val);
int sock_prot_inuse_get(struct net *net, struct proto *prot);
// Frees a sock's record to the cache of the transport that made it, or to
// the general allocator; for the last step of a record's free.
void sk_prot_record_free(struct sock *sk);
// A zeroed record of prot's size with the namespace referenced, or NULL.
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot);
// Moves a kernel socket's sock into net without a namespace reference: the
// reference sk_alloc took is dropped, so the socket does not keep net
// alive. The namespace's own exit must then release it with
// sk_release_kernel.
void sk_change_net(struct sock *sk, struct net *net);
// Releases a kernel socket made with sk_change_net: the file side goes,
// and the sock moves to the initial namespace with a counted reference,
// which the common free path drops like any other.
void sk_release_kernel(struct sock *sk);
// The common close of a transport socket: destroy, unhash, orphan, drop
// the caller's reference.
void sk_common_release(struct sock *sk);
// The process-context owner lock; release_sock runs the transport's
// release_cb before letting go.
// lock_sock_nested may sleep; subclass only tells the lock validator which
// of two nested socket locks this is (lock_sock is subclass 0).
void lock_sock_nested(struct sock *sk, int subclass);
void lock_sock(struct sock *sk);
void release_sock(struct sock *sk);
// For short work: false when the socket was not owned, with sk_lock.slock held
// and bottom halves off; true when it was, after waiting to own it as
// lock_sock does. unlock_sock_fast undoes either.
bool lock_sock_fast(struct sock *sk);
void unlock_sock_fast(struct sock *sk, bool slow);
void sk_dst_reset(struct sock *sk);
// Installs dst (whose reference passes to the socket) as the cached route,
// releasing the one it replaces.
void sk_dst_set(struct sock *sk, struct dst_entry *dst);
// For a sender without the socket lock: the cached route with a reference
// of the caller's own while it is still valid for cookie; else none, and a
// stale route is dropped from the cache.
struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie);
// Owner and inode number of the socket's file, 0 when it has none.
kuid_t sock_i_uid(struct sock *sk);
unsigned long sock_i_ino(struct sock *sk);
// The generic forwarders of the option and receive slots to the transport.
int sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen);
int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
}

// ---- The socket's spin lock and backlog ----
// Whether a task owns the socket (holds lock_sock). Read under sk_lock.slock.
static inline bool sock_owned_by_user(const struct sock *sk) { return sk->sk_lock.owned; }

// The caller owns the socket, or holds its spin lock for short work as
// lock_sock_fast and softirq input do.
static __always_inline void lockdep_assert_held(const socket_lock_t *lock)
{
	if constexpr (lock_held_checks)
		WARN_ON_ONCE(!lock->owned && !spin_is_locked(&lock->slock));
}

// Softirq input and timers hold the socket's spin lock for a scope; they
// run with bottom halves already off.
using BhSockLockGuardBase = LockGuard<lock_guard_ops::Spin, LockIrqMode::plain>;
class BhSockLockGuard {
public:
	[[nodiscard]] explicit BhSockLockGuard(struct sock *sk) : guard_(sk->sk_lock.slock) {}
	BhSockLockGuard(const BhSockLockGuard &) = delete;
	BhSockLockGuard &operator=(const BhSockLockGuard &) = delete;

private:
	BhSockLockGuardBase guard_;
};

// Total of sk_rcvbuf and sk_sndbuf: the default limit of the backlog.
static inline bool sk_rcvqueues_full(const struct sock *sk, unsigned int limit)
{
	const unsigned int qsize = static_cast<unsigned int>(sk->sk_backlog.len) +
				   static_cast<unsigned int>(atomic_read(&sk->sk_rmem_alloc));
	return qsize > limit;
}

extern "C" {
// Queues skb on the backlog of a socket a process owns; the caller holds
// sk_lock.slock. -ENOBUFS (the buffer is not queued) when the receive queue
// and backlog together exceed limit.
int sk_add_backlog(struct sock *sk, struct sk_buff *skb, unsigned int limit);
// Hands one buffer to the transport's backlog_rcv; a buffer from the
// emergency reserves goes through __sk_backlog_rcv.
int sk_backlog_rcv(struct sock *sk, struct sk_buff *skb);
int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb);
// Delivers a buffer that input found for sk: at once when no process owns
// the socket, to the backlog otherwise; drops the reference the lookup
// took when refcounted. Returns NET_RX_SUCCESS or NET_RX_DROP.
int sk_receive_skb(struct sock *sk, struct sk_buff *skb, int nested);
// A copy of sk for a new connection: two references, its spin lock held
// (the caller unlocks with bh_unlock_sock), the queues empty. NULL when
// memory is short.
struct sock *sk_clone_lock(const struct sock *sk, gfp_t priority);
void bh_lock_sock(struct sock *sk);
void bh_unlock_sock(struct sock *sk);
// Resets the common fields of a free socket record after it was copied.
void sk_free_unlock_clone(struct sock *sk);
void sk_setup_caps(struct sock *sk, struct dst_entry *dst);
void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires);
void sk_stop_timer(struct sock *sk, struct timer_list *timer);

// ---- Stream sockets: waits and memory accounting ----
// Bytes of the quantum by which stream transports charge memory.
inline constexpr int SK_MEM_QUANTUM = sock_mem_rules::quantum;
enum : int { SK_MEM_SEND = 0, SK_MEM_RECV = 1 };
int __sk_mem_schedule(struct sock *sk, int size, int kind);
void __sk_mem_reclaim(struct sock *sk);
long sk_memory_allocated(const struct sock *sk);
void sk_stream_write_space(struct sock *sk);
// Waits (socket released) until a connect in progress ends: 0 when
// established, the socket error, -EPIPE, -EAGAIN, -EINTR/-ERESTARTSYS.
int sk_stream_wait_connect(struct sock *sk, long *timeo_p);
// Waits for send-buffer room; 0, -EPIPE, -EAGAIN or the signal error.
int sk_stream_wait_memory(struct sock *sk, long *timeo_p);
// Waits up to timeout for the close states to pass (linger).
void sk_stream_wait_close(struct sock *sk, long timeout);
// Frees the receive and write queues and returns the charges.
void sk_stream_kill_queues(struct sock *sk);
// -EPIPE (with SIGPIPE unless MSG_NOSIGNAL) or the pending socket error.
int sk_stream_error(struct sock *sk, int flags, int err);
// Called owning the socket: waits (socket released) until the receive
// queue holds a packet or *timeo ends, storing the time left; true when
// the queue is not empty.
int sk_wait_data(struct sock *sk, long *timeo);
// Frees a buffer of the write queue and returns its charge.
void sk_wmem_free_skb(struct sock *sk, struct sk_buff *skb);
void sk_reset_txq(struct sock *sk);
}

static inline int sk_stream_min_wspace(const struct sock *sk) { return sk->sk_wmem_queued >> 1; }
static inline int sk_stream_wspace(const struct sock *sk) { return sk->sk_sndbuf - sk->sk_wmem_queued; }
static inline bool sk_has_account(const struct sock *sk) { return sk->sk_prot && sk->sk_prot->memory_allocated; }
static inline void sk_mem_charge(struct sock *sk, int size)
{
	if (sk_has_account(sk))
		sk->sk_forward_alloc -= size;
}
static inline void sk_mem_uncharge(struct sock *sk, int size)
{
	if (sk_has_account(sk))
		sk->sk_forward_alloc += size;
}
static inline bool sk_wmem_schedule(struct sock *sk, int size)
{
	if (!sk_has_account(sk))
		return true;
	return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}
static inline bool sk_rmem_schedule(struct sock *sk, struct sk_buff *skb, int size)
{
	if (!sk_has_account(sk))
		return true;
	return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV) ||
	       skb->pfmemalloc;
}
static inline void sk_mem_reclaim(struct sock *sk)
{
	if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
}
static inline void sk_mem_reclaim_partial(struct sock *sk)
{
	if (sk_has_account(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
}
static inline bool sk_under_memory_pressure(const struct sock *sk)
{
	return sk->sk_prot && sk->sk_prot->memory_pressure && *sk->sk_prot->memory_pressure;
}
static inline bool sk_stream_memory_free(const struct sock *sk)
{
	if (sk->sk_wmem_queued >= sk->sk_sndbuf)
		return false;
	return sk->sk_prot->stream_memory_free ? sk->sk_prot->stream_memory_free(sk) : true;
}
// A stream wakes its writers once the room left is at least half of what
// is queued, and the transport has memory for more.
static inline bool sk_stream_is_writeable(const struct sock *sk)
{
	return sk_stream_wspace(sk) >= sk_stream_min_wspace(sk) && sk_stream_memory_free(sk);
}
static inline bool sk_unhashed(const struct sock *sk) { return !sk->skc_node.pprev; }
static inline void __sock_put(struct sock *sk) { atomic_dec(&sk->sk_refcnt); }
static inline void skb_set_owner_r(struct sk_buff *skb, struct sock *sk);

// Holds the owner lock of a socket for the rest of a scope.
class SockLockGuard {
public:
	[[nodiscard]] explicit SockLockGuard(struct sock *sk) : sk_(sk) { lock_sock(sk_); }
	~SockLockGuard() { release_sock(sk_); }
	SockLockGuard(const SockLockGuard &) = delete;
	SockLockGuard &operator=(const SockLockGuard &) = delete;

private:
	struct sock *sk_;
};

// Lets the socket's owner lock, which the caller holds, go for a scope
// (running the backlog) and takes it back; a null socket lets nothing go.
class SockLockLetGo {
public:
	[[nodiscard]] explicit SockLockLetGo(struct sock *sk) : sk_(sk)
	{
		if (sk_)
			release_sock(sk_);
	}
	~SockLockLetGo()
	{
		if (sk_)
			lock_sock(sk_);
	}
	SockLockLetGo(const SockLockLetGo &) = delete;
	SockLockLetGo &operator=(const SockLockLetGo &) = delete;

private:
	struct sock *sk_;
};

static inline void sock_put(struct sock *sk)
{
	if (atomic_dec_and_test(&sk->sk_refcnt))
		sk_free(sk);
}

// A received buffer charged to sk's receive side until it is freed.
extern "C" void sock_rfree(struct sk_buff *skb);
static inline void skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
	skb->sk = sk;
	skb->destructor = sock_rfree;
	atomic_add(static_cast<int>(skb->truesize), &sk->sk_rmem_alloc);
	sk_mem_charge(sk, static_cast<int>(skb->truesize));
}

// ---- The cached route and allocation modes of connection sockets ----
// Under the socket lock.
static inline struct dst_entry *__sk_dst_get(const struct sock *sk) { return sk->sk_dst_cache; }

// The transmit queue cached for the socket's flow, -1 for none.
static inline void sk_tx_queue_set(struct sock *sk, int tx_queue)
{
	__atomic_store_n(&sk->sk_tx_queue_mapping, tx_queue, __ATOMIC_RELAXED);
}
static inline void sk_tx_queue_clear(struct sock *sk) { sk_tx_queue_set(sk, -1); }
static inline int sk_tx_queue_get(const struct sock *sk)
{
	return sk ? __atomic_load_n(&sk->sk_tx_queue_mapping, __ATOMIC_RELAXED) : -1;
}
static inline void __sk_dst_reset(struct sock *sk) { sk_dst_reset(sk); }

// ---- Receive flow steering ----
// A connection's packets are processed on the processor its reader last
// ran on: the global socket flow table holds, at the socket's receive hash
// (sk_rxhash, 0 while none is known), that processor's number. The entry
// is only a hint: flows whose hashes collide share it, and it is read and
// written without a lock. Nothing is kept while no table is installed.
extern "C" {
// This processor now reads and writes sk: its flow's packets come here.
void sk_rx_flow_record(const struct sock *sk);
// Nobody reads sk any more: its flow's packets go where they arrive.
void sk_rx_flow_clear(const struct sock *sk);
// Takes the hash of a packet of sk's flow; a changed hash clears the
// entry of the old one, which no longer names this socket's flow.
void sk_rxhash_save(struct sock *sk, const struct sk_buff *skb);
// The socket has no flow any more (its peer was forgotten).
void sk_rxhash_reset(struct sock *sk);
}

// The allocation mode of a caller that may be in softirq context.
// The output route can segment the socket's offload type in hardware or
// software (a socket with no offload type always can).
static inline bool sk_can_gso(const struct sock *sk)
{
	const u64 feature = static_cast<u64>(sk->sk_gso_type) << NETIF_F_GSO_SHIFT;
	return (sk->sk_route_caps & feature) == feature;
}

// Takes features away from the socket for good: a later route keeps them
// off too.
static inline void sk_nocaps_add(struct sock *sk, u64 flags)
{
	sk->sk_route_nocaps |= flags;
	sk->sk_route_caps &= ~flags;
}

static inline gfp_t gfp_any() { return in_softirq() ? GFP_ATOMIC : GFP_KERNEL; }
static inline gfp_t sk_gfp_atomic(const struct sock *, gfp_t gfp_mask) { return gfp_mask; }

// Bytes of the socket's buffers below the transport (without the unit the
// socket itself holds).
static inline int sk_wmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->sk_wmem_alloc) - 1; }

// After an allocation failure: a send buffer not fixed by the user shrinks
// to half the queued bytes, never below the minimum.
static inline void sk_stream_moderate_sndbuf(struct sock *sk)
{
	sk->sk_sndbuf = sock_mem_rules::moderated_sndbuf(sk->sk_sndbuf, sk->sk_wmem_queued,
							 sk->sk_userlocks & SOCK_SNDBUF_LOCK);
}

extern "C" {
// The send cache to fill for sk: the current task's when the socket's
// allocations may sleep (only process context fills it then), else the
// socket's own.
struct page_frag *sk_page_frag(struct sock *sk);
// Makes pfrag able to take size more bytes: a page only the cache holds is
// reused from its start, a page with room is kept, else a new page (order 3
// down to 0) replaces it. False when no page could be had.
bool skb_page_frag_refill(unsigned int size, struct page_frag *pfrag, gfp_t gfp);
// skb_page_frag_refill for a socket's send (at least 32 bytes); a failure
// tells the transport about the memory pressure and shrinks the send buffer.
bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag);
}

// Charges size bytes in whole quanta without any limit check (a FIN must
// be queued whatever the memory state).
static inline void sk_forced_mem_schedule(struct sock *sk, int size)
{
	if (!sk_has_account(sk) || size <= sk->sk_forward_alloc)
		return;
	const int amt = (size - sk->sk_forward_alloc + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM;
	sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
	atomic_long_add(amt, sk->sk_prot->memory_allocated);
}

extern "C" {
// A buffer charged to the socket's send side; with force even beyond
// sk_sndbuf. NULL when refused or memory is short.
struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
// A send buffer keeps its owner but gives back all of its charge but one
// byte; a buffer of another kind of owner is orphaned.
void skb_orphan_partial(struct sk_buff *skb);
// Sockets that serve swapping over the network: they may use the
// emergency reserves. memalloc_socks counts them.
void sk_set_memalloc(struct sock *sk);
void sk_clear_memalloc(struct sock *sk);
}

// lock_sock_fast for a scope.
class SockLockFast {
public:
	[[nodiscard]] explicit SockLockFast(struct sock *sk) : sk_(sk), slow_(lock_sock_fast(sk)) {}
	~SockLockFast() { unlock_sock_fast(sk_, slow_); }
	SockLockFast(const SockLockFast &) = delete;
	SockLockFast &operator=(const SockLockFast &) = delete;

private:
	struct sock *sk_;
	bool slow_;
};
