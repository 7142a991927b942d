// The netlink socket record and the protocol table, shared by the family's
// files and its in-kernel tests.
#pragma once

#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/netlink.h>
#include <varno/rcupdate.h>
#include <varno/sock.h>
#include <varno/wait.h>

// Bits of netlink_sock::flags.
enum : u32 {
	NETLINK_KERNEL_SOCKET = 0x1,
	NETLINK_RECV_PKTINFO = 0x2,
	NETLINK_BROADCAST_SEND_ERROR = 0x4,
	NETLINK_RECV_NO_ENOBUFS = 0x8,
};

// Bit of netlink_sock::state.
enum : int {
	NETLINK_CONGESTED = 0,
};

// Dump buffers grow to what readers offer, up to this.
inline constexpr size_t NETLINK_MAX_RECVMSG_LEN = 16384;

// One memory-mapped ring of a socket: frames of frame_size bytes,
// frames_per_block to a block of pg_vec_pages pages. head and the frame
// states the kernel sets change under the ring's queue lock (the receive
// queue's or the send queue's); the blocks are exchanged under pg_vec_lock
// as well.
struct netlink_ring {
	void **pg_vec; // block addresses; NULL: no ring
	unsigned int head;
	unsigned int frames_per_block;
	unsigned int frame_size;
	unsigned int frame_max; // index of the last frame
	unsigned int pg_vec_order;
	unsigned int pg_vec_pages;
	unsigned int pg_vec_len; // blocks
	atomic_t pending;        // frames held by buffers in flight
};

struct netlink_sock {
	struct sock sk; // first: the generic record
	u32 portid;     // 0: not bound; set under the table grab
	u32 dst_portid; // default destination of connect
	u32 dst_group;
	u32 flags;         // NETLINK_KERNEL_SOCKET ...
	u32 subscriptions; // groups joined; under the table grab
	u32 ngroups;       // groups the bitmap covers; under the table grab
	unsigned long *groups;
	unsigned long state; // NETLINK_CONGESTED, atomic bit operations
	size_t max_recvmsg_len; // largest receive size offered, capped; raised by receive, read by dumps (relaxed atomics)
	wait_queue_head_t wait; // senders waiting for receive room
	bool cb_running;        // under cb_mutex
	bool inuse_counted;     // counted in its namespace's in-use counters
	struct netlink_callback cb; // under cb_mutex
	struct mutex *cb_mutex;     // the unit's, or cb_def_mutex
	struct mutex cb_def_mutex;
	void (*netlink_rcv)(struct sk_buff *skb); // kernel sockets only
	int (*netlink_bind)(int group);
	void (*netlink_unbind)(int group);
	struct module *module;

	struct netlink_ring rx_ring, tx_ring;
	struct mutex pg_vec_lock; // ring set-up, mapping and ring sends
	atomic_t mapped;          // live mappings of the rings

	struct hlist_node node;      // in the unit's port hash; under the table grab
	struct hlist_node bind_node; // in the unit's mc_list; under the table grab
};

static inline struct netlink_sock *nlk_sk(struct sock *sk)
{
	return reinterpret_cast<struct netlink_sock *>(sk);
}

static inline bool netlink_is_kernel(struct sock *sk)
{
	return nlk_sk(sk)->flags & NETLINK_KERNEL_SOCKET;
}

// A unit's listener bitmap, replaced as a whole when it grows.
struct listeners {
	struct rcu_head rcu;
	unsigned long masks[];
};

struct nl_portid_hash {
	struct hlist_head *table;
	unsigned long rehash_time; // no same-size reseed before this
	unsigned int mask;
	unsigned int shift;
	unsigned int entries;
	unsigned int max_shift;
	u32 rnd;
};

// All members under the table grab; listeners read under RCU.
struct netlink_table {
	struct nl_portid_hash hash;
	struct hlist_head mc_list;
	struct listeners *listeners;
	unsigned int flags;
	unsigned int groups;
	struct mutex *cb_mutex;
	struct module *module;
	int (*bind)(int group);
	void (*unbind)(int group);
	bool (*compare)(struct net *net, struct sock *sk);
	int registered;
};

extern "C" {
extern struct netlink_table *nl_table;
// Each namespace's /proc/net/netlink (af_netlink_proc.cpp).
extern struct pernet_operations netlink_net_ops;
// The socket bound to portid in the unit, with a reference, or NULL.
struct sock *netlink_lookup(struct net *net, int protocol, u32 portid);
// Sets up (a request with blocks) or tears down a ring: 0, -EBUSY while
// mapped or frames are in flight (unless closing), -EINVAL or -ENOMEM.
int netlink_set_ring(struct sock *sk, const struct nl_mmap_req *req, bool closing, bool tx_ring);
}

// Between the socket core (af_netlink.cpp) and its memory-mapped rings
// (af_netlink_mmap.cpp).
struct file;
struct msghdr;
struct scm_cookie;
struct socket;
struct vm_area_struct;
struct nl_mmap_hdr;
struct netlink_ring;
struct nl_mmap_hdr *netlink_lookup_frame(const struct netlink_ring *ring, unsigned int pos, enum nl_mmap_status status);
struct nl_mmap_hdr *netlink_current_frame(const struct netlink_ring *ring, enum nl_mmap_status status);
struct nl_mmap_hdr *netlink_previous_frame(const struct netlink_ring *ring, enum nl_mmap_status status);
void netlink_forward_ring(struct netlink_ring *ring);
void netlink_queue_mmaped_skb(struct sock *sk, struct sk_buff *skb);
void netlink_ring_skb_destructor(struct sk_buff *skb);
void netlink_free_rings(struct netlink_sock *nlk);
int netlink_mmap(struct file *, struct socket *sock, struct vm_area_struct *vma);
bool netlink_ring_set_copied(struct sock *sk, struct sk_buff *skb);
int netlink_mmap_sendmsg(struct sock *sk, struct msghdr *msg, u32 dst_portid, u32 dst_group,
			 const struct scm_cookie *scm);
void netlink_skb_destructor(struct sk_buff *skb);
void netlink_overrun(struct sock *sk);
struct sock *netlink_getsockbyportid(struct sock *ssk, u32 portid);

// Bytes and words of a bitmap for g groups.
static inline size_t NLGRPLONGS(unsigned int g) { return (g + 63) / 64; }
static inline size_t NLGRPSZ(unsigned int g) { return NLGRPLONGS(g) * sizeof(unsigned long); }
