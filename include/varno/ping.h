// Ping sockets: datagram sockets of protocol ICMP through which programs
// without the net_raw capability send echo requests and receive the
// matching replies and errors.
#pragma once

#include <varno/list.h>
#include <varno/proc_net_file.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>
#include <varno/types.h>
#include <uapi/varno/icmp.h>

struct sk_buff;
struct sock;
struct net;
struct msghdr;
struct net_device;
struct in6_addr;
struct seq_file;
struct iovec;
struct sockaddr;

inline constexpr int PING_HTABLE_SIZE = 64;
inline constexpr int PING_HTABLE_MASK = PING_HTABLE_SIZE - 1;

// Every ping socket with an identifier, in the slot of its identifier.
// Writers hold the lock with bottom halves off; receive-side lookups and
// the listing read under it.
struct ping_table {
	struct hlist_head hash[PING_HTABLE_SIZE];
	rwlock_t lock;
};

// The /proc iterator's private data.
struct ping_iter_state {
	struct net *net; // first: the seq_file namespace handle
	int bucket;
	unsigned short family;
};

// The IPv6 services the ping code uses: the family's own while IPv6 runs,
// stand-ins that refuse or do nothing otherwise, so that the IPv4 side
// never calls into a family that is not there.
struct pingv6_ops {
	int (*ipv6_recv_error)(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
	void (*ip6_datagram_recv_common_ctl)(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
	void (*ip6_datagram_recv_specific_ctl)(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
	int (*icmpv6_err_convert)(u8 type, u8 code, int *err);
	void (*ipv6_icmp_error)(struct sock *sk, struct sk_buff *skb, int err, u16 port, u32 info, u8 *payload);
	int (*ipv6_chk_addr)(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict);
};

// The state of one send handed to the copy routine.
struct pingfakehdr {
	struct icmphdr icmph; // the echo header being built (ICMPv6's has the same layout)
	struct iovec *iov;    // the user's data, header included
	unsigned short family;
	u32 wcheck;           // running sum of the bytes copied (IPv4)
};

extern "C" {
extern struct proto ping_prot;
extern struct pingv6_ops pingv6_ops;
// Puts the stand-ins into pingv6_ops.
void pingv6_ops_reset(void);

void ping_init(void);
int ping_proc_init(void);
void ping_proc_exit(void);
// An echo reply; the caller keeps and frees the packet (data after the
// ICMP header).
void ping_rcv(struct sk_buff *skb);
// An ICMP error about an echo request; skb's data at the quoted IP header,
// offset the quoted ICMP header's place from it.
void ping_err(struct sk_buff *skb, int offset, u32 info);
int ping_get_port(struct sock *sk, unsigned short ident);

// The halves both families share.
int ping_init_sock(struct sock *sk);
void ping_hash(struct sock *sk);
void ping_unhash(struct sock *sk);
void ping_close(struct sock *sk, long timeout);
int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb);
// The checks every send makes; the user's echo header (8 bytes) in
// user_icmph.
int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph, size_t icmph_len);
int ping_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
// The listing of one family's ping sockets: the table's read lock is
// held from start to stop.
void *ping_seq_start(struct seq_file *seq, loff_t *pos);
void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void ping_seq_stop(struct seq_file *seq, void *v);

// IPv6 (net/ipv6/ping.cpp).
extern struct proto pingv6_prot;
int pingv6_init(void);
void pingv6_exit(void);
}

// The private record of an open ping listing.
inline struct ping_iter_state *ping_state(struct seq_file *seq)
{
	return static_cast<struct ping_iter_state *>(seq->private_);
}

// The /proc/net file Name of one family's ping sockets, each line written
// by Show.
template <unsigned short Family, int (*Show)(struct seq_file *, void *), const char *Name>
struct ping_proc_file {
	static constexpr struct seq_operations ops = {ping_seq_start, ping_seq_stop, ping_seq_next, Show};
	static void init(struct seq_file *seq) { ping_state(seq)->family = Family; }
	static constexpr struct pernet_operations net_ops()
	{
		return proc_net_file_ops<Name, &proc_net_seq_fops<&ops, sizeof(struct ping_iter_state), init>>();
	}
};
