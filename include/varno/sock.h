// The protocol side of a socket: the generic record every family embeds
// first in its own, its reference count, receive queue, buffer charges,
// peer identity and the callbacks that wake the file side.
#pragma once

#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/net.h>
#include <varno/rcupdate.h>
#include <varno/uidgid.h>
#include <varno/skbuff.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct pid;
struct cred;

// Connection states, shared by every family.
enum : unsigned char {
	TCP_ESTABLISHED = 1,
	TCP_SYN_SENT = 2,
	TCP_SYN_RECV = 3,
	TCP_CLOSE = 7,
	TCP_LISTEN = 10,
};

// Bits of sk_shutdown.
enum : unsigned char {
	RCV_SHUTDOWN = 1,
	SEND_SHUTDOWN = 2,
	SHUTDOWN_MASK = 3,
};

// Bits of sk_flags.
enum sock_flags : int {
	SOCK_DEAD = 0,
	SOCK_DONE = 1,
	SOCK_DESTROY = 3,
	SOCK_KEEPOPEN = 5,
	SOCK_LINGER = 6,
	SOCK_BROADCAST = 7,
	SOCK_RCVTSTAMP = 11,
	SOCK_MEMALLOC = 15,
	SOCK_FASYNC = 25,
	SOCK_FILTER_LOCKED = 28,
	SOCK_PASSCRED_FLAG = 30,
	SOCK_PASSSEC_FLAG = 31,
};

// Default buffer sizes (the core settings wmem_default, rmem_default).
inline constexpr int sysctl_wmem_default = 212992;
inline constexpr int sysctl_rmem_default = 212992;
inline constexpr int sysctl_wmem_max = 212992;
inline constexpr int sysctl_rmem_max = 212992;
// Option memory a socket may hold (the core setting optmem_max).
inline constexpr int sysctl_optmem_max = 20480;
inline constexpr int SOCK_MIN_SNDBUF = 4608;
inline constexpr int SOCK_MIN_RCVBUF = 2304;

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

struct sock {
	unsigned short sk_family;
	unsigned short sk_type;
	int sk_protocol;
	unsigned char sk_state;     // under the family's state lock
	unsigned char sk_shutdown;  // under the family's state lock
	atomic_t sk_refcnt;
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
	// Buffers of a datagram being built (corked), under the socket lock.
	struct sk_buff_head sk_write_queue;
	// Errors reported to the socket with the packet concerned; the queue's
	// own lock.
	struct sk_buff_head sk_error_queue;
	// The file side; both under sk_callback_lock (wakers read them there).
	struct socket *sk_socket;
	struct socket_wq *sk_wq;
	spinlock_t sk_callback_lock;
	// The peer's identity as of listen, connect or socketpair; under the
	// family's state lock.
	struct pid *sk_peer_pid;
	const struct cred *sk_peer_cred;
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
	// The network namespace the socket was created in; set once by the
	// family, which holds a reference for its user sockets.
	struct net *sk_net;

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
	unsigned char skc_reuse;    // SO_REUSEADDR
	unsigned char skc_reuseport; // SO_REUSEPORT
	int skc_bound_dev_if;       // SO_BINDTODEVICE, 0 = none
	struct hlist_node skc_node;          // primary chain of the transport's table
	struct hlist_node skc_portaddr_node; // secondary chain (address and port)
	struct proto *sk_prot;      // the transport, NULL for families without one
	unsigned char sk_userlocks; // SOCK_*_LOCK
	unsigned char sk_no_check_tx; // SO_NO_CHECK: UDP sends without a checksum
	atomic_t sk_rmem_alloc;     // bytes of received buffers charged
	atomic_t sk_drops;          // datagrams dropped on receive
	struct dst_entry *sk_dst_cache; // cached output route, under the socket lock
	// The process-context owner lock of lock_sock; transports with one take
	// it around every change of addresses, ports and state.
	struct mutex sk_lock;
	struct callback_head sk_rcu; // the record is freed a grace period after the last reference
};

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
	int (*sendmsg)(struct sock *sk, struct msghdr *msg, size_t len);
	int (*recvmsg)(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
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
	// Sockets of this transport in use, over all namespaces.
	atomic_t inuse;
	struct list_head node; // on the list of registered transports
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
void sock_wfree(struct sk_buff *skb);
void skb_set_owner_w(struct sk_buff *skb, struct sock *sk);
// A buffer of size bytes charged to sk, waiting for send-buffer room
// unless noblock (-EAGAIN), up to timeo; -EPIPE when sending is shut down.
struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode);
int sock_error(struct sock *sk);
// Queues skb on the socket's error queue, charged to its receive memory;
// -ENOMEM when that is full (the caller still owns skb then).
int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb);
long sock_rcvtimeo(const struct sock *sk, bool noblock);
long sock_sndtimeo(const struct sock *sk, bool noblock);
int sock_intr_errno(long timeo);
// Option memory charged to the socket: NULL when size would take the
// charge to sysctl_optmem_max or memory is short.
void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
void sock_kfree_s(struct sock *sk, void *mem, int size);
int sock_setsockopt(struct socket *sock, int level, int op, char __user *optval, unsigned int optlen);
int sock_getsockopt(struct socket *sock, int level, int op, char __user *optval, int __user *optlen);

// Transports.
int proto_register(struct proto *prot, int alloc_slab);
void proto_unregister(struct proto *prot);
void sock_prot_inuse_add(struct net *net, struct proto *prot, int val);
int sock_prot_inuse_get(struct net *net, struct proto *prot);
// A zeroed record of prot's size with the namespace referenced, or NULL.
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot);
// The common close of a transport socket: destroy, unhash, orphan, drop
// the caller's reference.
void sk_common_release(struct sock *sk);
// The process-context owner lock; release_sock runs the transport's
// release_cb before letting go.
void lock_sock(struct sock *sk);
void release_sock(struct sock *sk);
void sk_dst_reset(struct sock *sk);
// Owner and inode number of the socket's file, 0 when it has none.
kuid_t sock_i_uid(struct sock *sk);
unsigned long sock_i_ino(struct sock *sk);
// The generic forwarders of the option and receive slots to the transport.
int sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen);
int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
}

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

static inline void sock_put(struct sock *sk)
{
	if (atomic_dec_and_test(&sk->sk_refcnt))
		sk_free(sk);
}
