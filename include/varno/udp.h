// UDP: the socket record, the socket table shared by both address families
// and the entry points the IPv4 family and the receive path call.
#pragma once

#include <varno/inet_sock.h>
#include <varno/ipv6_proto.h>
#include <varno/list.h>
#include <varno/netdevice.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct poll_table_struct;

// The UDP header as it is on the wire; all fields in network order.
struct udphdr {
	u16 source;
	u16 dest;
	u16 len;
	u16 check;
};
static_assert(sizeof(struct udphdr) == 8);
static_assert(__builtin_offsetof(struct udphdr, len) == 4);
static_assert(__builtin_offsetof(struct udphdr, check) == 6);

// UDP-level socket options (levels 17 and 136).
enum : int {
	UDP_CORK = 1,
	UDPLITE_SEND_CSCOV = 10,
	UDPLITE_RECV_CSCOV = 11,
	UDP_ENCAP = 100,
	UDP_NO_CHECK6_TX = 101,
	UDP_NO_CHECK6_RX = 102,
};
inline constexpr int SOL_UDP = 17;
inline constexpr int SOL_UDPLITE = 136;

// One chain of a UDP table. Writers hold lock with bottom halves off;
// readers walk head under RCU.
struct udp_hslot {
	struct hlist_head head;
	int count; // exact under lock, a hint without it
	spinlock_t lock;
};

// The primary hash (local port) and the secondary hash (local address and
// port), of mask + 1 slots each, from one allocation.
struct udp_table {
	struct udp_hslot *hash;
	struct udp_hslot *hash2;
	unsigned int mask;
	unsigned int log;
};

// UDP-Lite flags (udp_sock::pcflag).
enum : u8 {
	UDPLITE_BIT = 0x1,
	UDPLITE_SEND_CC = 0x2,
	UDPLITE_RECV_CC = 0x4,
};

struct udp_sock {
	struct inet_sock inet; // first
	int pending;           // 0, or the family of a corked datagram
	unsigned int corkflag;
	u8 encap_type;
	u8 no_check6_tx : 1, no_check6_rx : 1;
	u16 len;
	u16 pcslen;
	u16 pcrlen;
	u8 pcflag;
	int (*encap_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*encap_destroy)(struct sock *sk);
};

static inline struct udp_sock *udp_sk(const struct sock *sk)
{
	return reinterpret_cast<struct udp_sock *>(const_cast<struct sock *>(sk));
}

static inline struct udphdr *udp_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct udphdr *>(skb_transport_header(skb));
}

// An in-kernel tunnel user's offload for the UDP port it receives on; the
// registrant keeps it alive until udp_del_offload returns.
struct udp_offload {
	u16 port; // network order
	struct offload_callbacks callbacks;
};

struct flowi4;

extern "C" {
extern struct udp_table udp_table;
// Lets receive look at sockets' encapsulation types from now on.
void udp_encap_enable(void);
int udp_add_offload(struct udp_offload *uo);
void udp_del_offload(struct udp_offload *uo);
struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features);
// Software segmentation's UDP checksum: summed from the checksum start to
// the end of the datagram and folded into the field (0 goes out as all
// ones), device checksumming then off. 0, or -EINVAL when the packet has
// no partial checksum or the field lies outside its head.
int udp_ufo_checksum(struct sk_buff *skb);
// Receive aggregation of packets to a registered tunnel port: the held
// packet to send up now, or NULL; and the merged packet's completion with
// the UDP header at nhoff.
struct sk_buff **udp_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int udp_gro_complete(struct sk_buff *skb, int nhoff);
extern struct proto udp_prot;
extern const struct net_protocol udp_protocol;
// Pages charged to the receive queues of all UDP sockets, IPv4 and IPv6
// alike (UDP-Lite charges nothing), and their limits: the pages of all UDP
// sockets (low, pressure, hard) and the bytes each socket may hold above
// the low limit whatever the others hold.
extern atomic_long_t udp_memory_allocated;
extern long sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min;
extern int sysctl_udp_wmem_min;

void udp_table_init(struct udp_table *table, const char *name);
int udp_lib_get_port(struct sock *sk, unsigned short snum, bool (*saddr_comp)(const struct sock *, const struct sock *),
		     unsigned int hash2_nulladdr);
int udp_v4_get_port(struct sock *sk, unsigned short snum);
bool ipv4_rcv_saddr_equal(const struct sock *sk1, const struct sock *sk2);
void udp_lib_rehash(struct sock *sk, u16 newhash);
void udp_v4_rehash(struct sock *sk);
void udp_lib_unhash(struct sock *sk);
void udp_lib_hash(struct sock *sk);
void udp_lib_close(struct sock *sk, long timeout);
int udp_disconnect(struct sock *sk, int flags);
// The socket for a datagram, with a reference, or NULL.
struct sock *__udp4_lib_lookup(struct net *net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif,
			       struct udp_table *udptable);
struct sock *udp4_lib_lookup(struct net *net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);
u32 udp4_portaddr_hash(struct net *net, u32 saddr, unsigned int port);
unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int udp_ioctl(struct sock *sk, int cmd, unsigned long arg);
void udp_init(void);
// /proc/net/udp and /proc/net/udplite in every namespace.
int udp4_proc_init(void);
void udp4_proc_exit(void);
int udplite4_proc_init(void);

// Sending, corking and the UDP-level options, shared by UDP-Lite.
int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int udp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
// A page range appended by reference to the corked datagram (started here
// for a connected socket); pushed unless more is to come.
int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int udp_send_skb(struct sk_buff *skb, struct flowi4 *fl4);
int udp_push_pending_frames(struct sock *sk);
void udp_flush_pending_frames(struct sock *sk);
void udp4_hwcsum(struct sk_buff *skb, u32 src, u32 dst);
// Fills the UDP checksum of an IPv4 datagram built outside UDP (len bytes
// from the UDP header on): none with nocheck, else by the device or here.
void udp_set_csum(bool nocheck, struct sk_buff *skb, u32 saddr, u32 daddr, int len);
int udp_lib_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen,
		       int (*push_pending_frames)(struct sock *));
int udp_lib_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
void udp_destroy_sock(struct sock *sk);

// Receive and ICMP errors over either table, as protocol proto.
int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
// Before routing: attaches to a datagram for this host the connected
// socket that takes it, or the only socket a broadcast or multicast
// datagram goes to, and gives it the socket's cached input route.
void udp_v4_early_demux(struct sk_buff *skb);
// Queues a datagram that passed every check of delivery on sk: 0, or -1
// when it is dropped (and freed). The backlog handler of UDP and UDP-Lite
// over IPv4.
int __udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable);

// UDP-Lite over IPv4.
extern struct udp_table udplite_table;
extern struct proto udplite_prot;
int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
void udplite4_register(void);

// Registers UDP's segmentation offload (udp_offload.cpp).
int udpv4_offload_init(void);
}

// The memory accounting of a UDP table's sockets: UDP over either family
// charges the one count and keeps the one set of limits, so that a socket
// converted from IPv6 to IPv4 keeps its charges where they were; UDP-Lite
// is not accounted.
constexpr struct proto udp_lib_accounting(struct proto prot, bool accounted)
{
	if (accounted) {
		prot.memory_allocated = &udp_memory_allocated;
		prot.sysctl_mem = sysctl_udp_mem;
		prot.sysctl_wmem = &sysctl_udp_wmem_min;
		prot.sysctl_rmem = &sysctl_udp_rmem_min;
	}
	return prot;
}

// The socket operations of a UDP table's sockets: UDP and UDP-Lite differ
// in their name, the initialiser that marks a UDP-Lite socket, the
// release callback that routes a connected UDP socket again (UDP-Lite
// has none) and the memory accounting, which UDP has and UDP-Lite not.
constexpr struct proto udp_lib_prot(const char *name, int (*init)(struct sock *sk), void (*release_cb)(struct sock *sk),
				    bool accounted)
{
	return udp_lib_accounting({
		.name = name,
		.obj_size = sizeof(struct udp_sock),
		.init = init,
		.destroy = udp_destroy_sock,
		.close = udp_lib_close,
		.connect = ip4_datagram_connect,
		.disconnect = udp_disconnect,
		.shutdown = nullptr,
		.ioctl = udp_ioctl,
		.setsockopt = udp_setsockopt,
		.getsockopt = udp_getsockopt,
		.sendmsg = udp_sendmsg,
		.recvmsg = udp_recvmsg,
		.sendpage = udp_sendpage,
		.bind = nullptr,
		.backlog_rcv = __udp_queue_rcv_skb,
		.release_cb = release_cb,
		.hash = udp_lib_hash,
		.unhash = udp_lib_unhash,
		.rehash = udp_v4_rehash,
		.get_port = udp_v4_get_port,
		.no_autobind = false,
		.inuse_idx = 0,
		.node = {nullptr, nullptr},
	}, accounted);
}

// The receive and error handlers of a UDP table's protocol number, and
// its early demultiplexing when it has one.
template <int (*Handler)(struct sk_buff *skb), void (*ErrHandler)(struct sk_buff *skb, u32 info),
	  void (*EarlyDemux)(struct sk_buff *skb) = nullptr>
constexpr struct net_protocol udp_lib_protocol()
{
	return {
		.early_demux = EarlyDemux,
		.handler = Handler,
		.err_handler = ErrHandler,
		.no_policy = 1,
		.netns_ok = 1,
		.icmp_strict_tag_validation = 0,
	};
}

// ---- UDP and UDP-Lite over IPv6

struct flowi6;

// An IPv6 UDP or UDP-Lite socket: the UDP record, then the IPv6 state.
struct udp6_sock {
	struct udp_sock udp;
	struct ipv6_pinfo inet6; // last: every IPv6 transport record ends with it
};

extern "C" {
extern struct proto udpv6_prot;
extern struct proto udplitev6_prot;
// The IPv6 UDP or UDP-Lite table of the namespace.
void udp6_stats_inc(struct net *net, bool udplite, int field);
u32 udp6_portaddr_hash(struct net *net, const struct in6_addr *addr6, unsigned int port);
bool ipv6_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2);
int udp_v6_get_port(struct sock *sk, unsigned short snum);
void udp_v6_rehash(struct sock *sk);
struct sock *__udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, u16 sport, const struct in6_addr *daddr,
			       u16 dport, int dif, struct udp_table *udptable);
struct sock *udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, u16 sport, const struct in6_addr *daddr,
			     u16 dport, int dif);
int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
void __udp6_lib_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, u32 info,
		    struct udp_table *udptable);
int udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int __udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
void udpv6_encap_enable(void);
int udpv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int udpv6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
int udp_v6_push_pending_frames(struct sock *sk);
void udp_v6_flush_pending_frames(struct sock *sk);
int udpv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int udpv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
void udpv6_destroy_sock(struct sock *sk);
int udp6_seq_show(struct seq_file *seq, void *v);
int udpv6_init(void);
void udpv6_exit(void);
int udplitev6_init(void);
void udplitev6_exit(void);
int udplitev6_rcv(struct sk_buff *skb);
}
