// Raw IPv4 sockets: the table every raw socket sits in by protocol number,
// the raw socket record with its ICMP type filter, and the entry points of
// IPv4 input and ICMP into raw delivery.
#pragma once

#include <varno/errno.h>
#include <varno/inet_sock.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct sk_buff;
struct msghdr;
struct dst_entry;
struct net;
struct seq_file;
struct inode;
struct file;
struct seq_operations;

// Options of level IPPROTO_RAW.
enum : int {
	ICMP_FILTER_OPT = 1,
};

// The ICMP type filter: bit n set drops ICMP messages of type n (types 32
// and above are never dropped).
struct icmp_filter {
	u32 data;
};
static_assert(sizeof(struct icmp_filter) == 4);

struct raw_sock {
	struct inet_sock inet; // first: a raw socket is an inet_sock
	struct icmp_filter filter; // ICMP sockets only; changed by the owner
	u32 ipmr_table;
};

static inline struct raw_sock *raw_sk(const struct sock *sk)
{
	return reinterpret_cast<struct raw_sock *>(const_cast<struct sock *>(sk));
}

inline constexpr int RAW_HTABLE_SIZE = 256;

// A socket sits in bucket skc_num & 255. Writers hold the lock with bottom
// halves off; delivery, error reports and the listing read under it.
struct raw_hashinfo {
	rwlock_t lock;
	struct hlist_head ht[RAW_HTABLE_SIZE];
};

// A bucket's sockets in order, read under the table's lock.
inline struct sock *sk_first_in_bucket(const struct hlist_head *head)
{
	return head->first ? container_of(head->first, struct sock, skc_node) : nullptr;
}

inline struct sock *sk_next_in_bucket(const struct sock *sk)
{
	struct hlist_node *next = sk->skc_node.next;
	return next ? container_of(next, struct sock, skc_node) : nullptr;
}

// The /proc iterator's private data.
struct raw_iter_state {
	struct net *net; // first: the seq_file namespace handle
	int bucket;
	struct raw_hashinfo *h;
};

// What a failed send of either family reports: a lack of buffers only
// to a socket that asked for errors.
constexpr int raw_send_error(int err, bool recverr) { return err == -ENOBUFS && !recverr ? 0 : err; }

extern "C" {
extern struct proto raw_prot;
extern struct raw_hashinfo raw_v4_hashinfo;
extern struct raw_hashinfo raw_v6_hashinfo;

// Enter or leave the table of the socket's family (IPv4 and IPv6 raw
// sockets alike).
void raw_hash_sk(struct sock *sk);
// The ioctls of a raw socket of either family: the receive and send queue
// sizes, then the family's multicast routing counters (routing_ioctl).
int raw_sock_ioctl(struct sock *sk, int cmd, unsigned long arg,
		   int (*routing_ioctl)(struct sock *sk, int cmd, void __user *arg));
void raw_unhash_sk(struct sock *sk);
// Reads out a socket's ICMP type filter of either family: as much of it as
// the user's length asks, that length cut to the filter's size and
// written back; -EINVAL for a negative length.
int raw_filter_to_user(const void *filter, unsigned int size, char __user *optval, int __user *optlen);
// The packet of a header-included send of either family: room for the
// route device's link-layer header and tail, the socket's priority and
// mark, the route attached and the user's bytes copied as the packet,
// network header first. Null with *err set when the allocation or the
// copy fails.
struct sk_buff *raw_hdrinc_skb(struct sock *sk, struct msghdr *msg, size_t length, struct dst_entry *dst,
			       u16 protocol, unsigned int flags, int *err);
// Sends such a packet through the family's local-output hook to its route:
// 0, a congestion notification counting as sent, or the error.
int raw_hdrinc_output(u8 pf, struct sk_buff *skb);
struct sock *__raw_v4_lookup(struct net *net, struct sock *sk, unsigned short num, u32 raddr, u32 laddr, int dif);
// 1 when some raw socket of the protocol matched the packet (data at the
// transport header); the packet stays the caller's.
int raw_local_deliver(struct sk_buff *skb, int protocol);
int raw_rcv(struct sock *sk, struct sk_buff *skb);
// skb's data is at the quoted IP header of a received ICMP error.
void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info);

int raw_seq_open(struct inode *inode, struct file *file, struct raw_hashinfo *h, const struct seq_operations *ops);
void *raw_seq_start(struct seq_file *seq, loff_t *pos);
void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void raw_seq_stop(struct seq_file *seq, void *v);
int raw_proc_init(void);
void raw_proc_exit(void);
}
