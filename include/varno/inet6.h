// IPv6 sockets: the family's operations and protocol switch, the state
// every IPv6 transport socket carries, what the datagram transports share
// (connect, control messages, the error queue) and raw IPv6 sockets.
#pragma once

#include <uapi/varno/icmpv6.h>
#include <uapi/varno/in6.h>
#include <varno/inet_sock.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/raw.h>
#include <varno/types.h>

struct msghdr;
struct socket;
struct seq_file;
struct ctl_table;
struct flowi6;

// Whether an address of this __ipv6_addr_type result needs an interface to
// mean anything: link-local, or multicast of interface-local or link-local
// scope.
static inline bool __ipv6_addr_needs_scope_id(u32 type)
{
	const int scope = static_cast<int>((type >> 16) & 0xF);
	return (type & ADDRTYPE_LINKLOCAL) ||
	       ((type & ADDRTYPE_MULTICAST) && (scope == ADDRSCOPE_NODELOCAL || scope == ADDRSCOPE_LINKLOCAL));
}
static inline bool ipv6_addr_needs_scope(const struct in6_addr *addr)
{
	return __ipv6_addr_needs_scope_id(__ipv6_addr_type(addr));
}

// The traffic class of a header.
static inline u8 ipv6_get_dsfield(const struct ipv6hdr *hdr)
{
	const auto *w = reinterpret_cast<const u8 *>(hdr);
	return static_cast<u8>(((w[0] & 0x0F) << 4) | (w[1] >> 4));
}

// The flow information of a header: traffic class and flow label, without
// the version bits (network order).
static inline u32 ip6_flowinfo(const struct ipv6hdr *hdr)
{
	u32 word;
	__builtin_memcpy(&word, hdr, sizeof(word));
	return word & htonl(0x0FFFFFFF);
}

// The IPv4-mapped form ::ffff:a.b.c.d of a network-order IPv4 address.
static inline void ipv6_addr_set_v4mapped(u32 addr, struct in6_addr *v6)
{
	ipv6_addr_set(v6, 0, 0, htonl(0x0000FFFF), addr);
}
static inline bool ipv6_addr_v4mapped(const struct in6_addr *a)
{
	return (a->s6_addr32[0] | a->s6_addr32[1] | (a->s6_addr32[2] ^ htonl(0x0000FFFF))) == 0;
}

// The IPv4 address an IPv6 socket bound to a specific non-mapped address
// shows in its IPv4 fields: only :: and mapped addresses have an IPv4
// equivalent.
constexpr u32 LOOPBACK4_IPV6 = __builtin_bswap32(0x7F000006);

// The shortest IPv6 socket address: sockaddr_in6 without the scope.
constexpr int SIN6_LEN_RFC2133 = 24;

// Raw IPv6 sockets: the checksum the kernel fills in and verifies, the
// ICMPv6 type filter, and the IPv6 state at the end.
struct raw6_sock {
	struct inet_sock inet; // first: a raw socket is an inet_sock
	u32 checksum;          // non-zero: the kernel handles the checksum
	u32 offset;            // of the checksum in the payload
	struct icmp6_filter filter;
	u32 ip6mr_table;
	struct ipv6_pinfo inet6; // last: every IPv6 transport record ends with it
};

static inline struct raw6_sock *raw6_sk(const struct sock *sk)
{
	return reinterpret_cast<struct raw6_sock *>(const_cast<struct sock *>(sk));
}

// A copy of a socket's sticky options, freed when it goes out of scope.
// Senders take it so that a concurrent setsockopt may replace and free the
// socket's record meanwhile.
class StickyOptionsCopy {
public:
	explicit StickyOptionsCopy(struct sock *sk) : sk_(sk) {}
	StickyOptionsCopy(const StickyOptionsCopy &) = delete;
	StickyOptionsCopy &operator=(const StickyOptionsCopy &) = delete;
	~StickyOptionsCopy()
	{
		if (opt)
			sock_kfree_s(sk_, opt, opt->tot_len);
	}
	// False when the socket has options and no copy could be made.
	[[nodiscard]] bool take()
	{
		SockLockGuard lock(sk_);
		struct ipv6_txoptions *cur = inet6_sk(sk_)->opt;
		if (!cur)
			return true;
		opt = ipv6_dup_options(sk_, cur);
		return opt != nullptr;
	}
	struct ipv6_txoptions *opt = nullptr;

private:
	struct sock *sk_;
};

extern "C" {
// ---- the family (af_inet6.cpp)
extern const struct proto_ops inet6_stream_ops;
extern const struct proto_ops inet6_dgram_ops;
extern const struct proto_ops inet6_sockraw_ops;
int inet6_register_protosw(struct inet_protosw *p);
void inet6_unregister_protosw(struct inet_protosw *p);
// The transport the switch gives sockets of (type, protocol), or NULL
// while none is registered.
struct proto *inet6_protosw_prot(int type, int protocol);
int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int inet6_release(struct socket *sock);
int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer);
int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
void inet6_destroy_sock(struct sock *sk);
// Frees the packets the socket keeps for its reader, the last received
// options and a path-MTU notice, each taken from its slot atomically.
void inet6_free_kept_packets(struct ipv6_pinfo *np);
int inet6_sk_rebuild_header(struct sock *sk);
// Fills a zeroed flow with what a connected socket routes by: its protocol,
// skc_v6_daddr, saddr, the bound device, sk_mark and the two ports. A
// caller adds what its own route needs besides (a flow label, a multicast
// interface).
void inet6_sk_flow(const struct sock *sk, struct flowi6 *fl6);
bool ipv6_opt_accepted(const struct sock *sk, const struct sk_buff *skb);

// ---- socket options of level 41 (ipv6_sockglue.cpp)
int ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int compat_ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int compat_ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
// Installs new sticky options and resets the cached route; returns the
// previous ones, which the caller frees with sock_kfree_s.
struct ipv6_txoptions *ipv6_update_options(struct sock *sk, struct ipv6_txoptions *opt);
// Registers a raw socket of protocol 255 for router-alert packets with the
// selector sel; a negative sel removes it.
int ip6_ra_control(struct sock *sk, int sel);

// Sockets that take packets carrying a router-alert option, in the order
// they asked; each record holds a reference on its socket.
struct ip6_ra_chain {
	struct ip6_ra_chain *next; // under ip6_ra_lock
	struct sock *sk;
	int sel;
	void (*destructor)(struct sock *sk);
};
extern struct ip6_ra_chain *ip6_ra_chain;
extern rwlock_t ip6_ra_lock;
// The most sources one socket may list for one group (net.ipv6.mld_max_msf).
extern int sysctl_mld_max_msf;

// ---- datagram sockets (datagram.cpp)
int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct msghdr *msg, struct flowi6 *fl6,
			  struct ipv6_txoptions *opt, int *hlimit, int *tclass, int *dontfrag);
void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
void ip6_datagram_recv_common_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
void ip6_datagram_recv_specific_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
void ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, u16 port, u32 info, u8 *payload);
int ipv6_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
int ipv6_recv_rxpmtu(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
// What a datagram receive answers before its queue: MSG_OOB is refused,
// MSG_ERRQUEUE reads the error queue, and a path-MTU notice the socket
// asked for is read first. True, with the result in *ret, when one of
// them answers the call.
bool ipv6_recv_before_queue(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len, int *ret);
void ip6_dgram_sock_seq_show(struct seq_file *seq, struct sock *sp, u16 srcp, u16 destp, int bucket);

// ---- raw sockets (raw.cpp)
extern struct proto rawv6_prot;
extern struct raw_hashinfo raw_v6_hashinfo;
// Reports an ICMPv6 error to the raw sockets of nexthdr; skb's data is at
// the quoted IPv6 header, its payload at offset.
void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code, int inner_offset, u32 info);
int rawv6_rcv(struct sock *sk, struct sk_buff *skb);
int rawv6_mh_filter_register(int (*filter)(struct sock *sock, struct sk_buff *skb));
int rawv6_mh_filter_unregister(int (*filter)(struct sock *sock, struct sk_buff *skb));
int rawv6_init(void);
void rawv6_exit(void);
int raw6_proc_init(void);
void raw6_proc_exit(void);
}
