// The IPv4 socket family: the record every IPv4 transport socket begins
// with, the protocol switch that maps a socket type and protocol to its
// transport, and the family's socket operations the transports share.
#pragma once

#include <varno/flow.h>
#include <varno/ip.h>
#include <varno/list.h>
#include <varno/net.h>
#include <varno/sock.h>
#include <varno/types.h>
#include <uapi/varno/in.h>

struct ipv6_pinfo;
struct ip_options_rcu;

// The socket lookups' scoring of a field a socket may leave unset (0): a
// set one must equal the packet's (false: the socket is refused) and adds
// 4 to score.
template <typename Field, typename Want>
constexpr bool inet_score_match(int &score, Field field, Want want)
{
	if (!field)
		return true;
	if (field != want)
		return false;
	score += 4;
	return true;
}
struct ip_options;
struct ip_mc_socklist;
struct rtable;
struct flowi4;

// Path-MTU discovery modes (inet_sock::pmtudisc).
enum : u8 {
	IP_PMTUDISC_DONT = 0,
	IP_PMTUDISC_WANT = 1,
	IP_PMTUDISC_DO = 2,
	IP_PMTUDISC_PROBE = 3,
	IP_PMTUDISC_INTERFACE = 4,
	IP_PMTUDISC_OMIT = 5,
};

// Control messages a receive produces (inet_sock::cmsg_flags).
enum : u16 {
	IPCM_F_PKTINFO = 1,
	IPCM_F_TTL = 2,
	IPCM_F_TOS = 4,
	IPCM_F_RECVOPTS = 8,
	IPCM_F_RETOPTS = 16,
	IPCM_F_PASSSEC = 32,
	IPCM_F_ORIGDSTADDR = 64,
};

// What a send asks for beyond the socket's settings, from its control
// messages.
struct ipcm_cookie {
	u32 addr; // source address, network order; 0: the route's
	int oif;  // output interface; 0: the socket's
	struct ip_options_rcu *opt;
	u8 tx_flags;
	u8 ttl;    // 0: the socket's
	s16 tos;   // -1: the socket's
	char priority;
};

// The sending parameters of a datagram being built. The cork owns the
// route reference from set-up until the datagram takes it over.
struct inet_cork {
	unsigned int flags; // IPCORK_OPT: opt holds the datagram's options
	u32 addr;           // final destination, for the last source-route slot
	struct ip_options *opt; // private copy of the options, freed on release
	unsigned int fragsize; // MTU this datagram is cut for
	int length;            // bytes appended, without IP header
	struct dst_entry *dst;
	u8 tx_flags;
	u8 ttl;
	s16 tos;
	char priority;
};

enum : unsigned int {
	IPCORK_OPT = 1,
};

// The parameters of one datagram send over IPv4: the socket's settings,
// overridden by the message's control messages.
struct inet_send_params {
	struct ipcm_cookie ipc;            // ipc.addr is the final destination
	struct ip_options_data opt_copy;   // the socket's options, copied under RCU
	u32 saddr;                         // source asked for; 0: the route's
	u32 target;                        // what the route leads to: a source route's first hop
	int oif;                           // output interface; 0: any
	u8 tos;                            // flow TOS, RTO_ONLINK added for on-link sends
	bool connected;                    // nothing overrides the connected socket's settings
};

// A socket's cork with the flow a corked datagram is sent on.
struct inet_cork_full {
	struct inet_cork base;
	union { // the flow of the corked datagram, by family
		struct flowi4 fl4;
		struct flowi6 fl6;
	};
};

// The socket of every IPv4 transport. The table keys (addresses, ports)
// are the skc_* fields of the embedded sock; all fields change under the
// socket lock.
struct inet_sock {
	struct sock sk; // first: a sock of the family is an inet_sock
	struct ipv6_pinfo *pinet6;
	u32 inet_saddr;   // source put in sent packets, network order
	s16 uc_ttl;       // -1: the route's default
	u16 cmsg_flags;
	u16 inet_sport;   // local port in network order, equal to skc_num
	u16 inet_id;
	struct ip_options_rcu *inet_opt;
	int rx_dst_ifindex;
	u8 tos;
	u8 min_ttl;
	u8 mc_ttl;
	u8 pmtudisc;
	u8 recverr : 1, is_icsk : 1, freebind : 1, hdrincl : 1, mc_loop : 1, transparent : 1, mc_all : 1,
		nodefrag : 1;
	u8 rcv_tos;
	int uc_index;
	int mc_index;
	u32 mc_addr;
	struct ip_mc_socklist *mc_list;
	struct inet_cork_full cork; // under the socket lock
};

static inline struct inet_sock *inet_sk(const struct sock *sk)
{
	return reinterpret_cast<struct inet_sock *>(const_cast<struct sock *>(sk));
}

// Bits of inet_protosw::flags.
enum : u8 {
	PROTOSW_F_REUSE = 1,     // new sockets get skc_reuse
	PROTOSW_F_PERMANENT = 2, // neither overridden nor removed
	PROTOSW_F_ICSK = 4,      // sockets are connection sockets
};

// One entry of the protocol switch.
struct inet_protosw {
	struct list_head list; // on inetsw[type], under inetsw_lock; read under RCU
	unsigned short type;
	unsigned short protocol; // 0: any protocol asked for
	struct proto *prot;
	const struct proto_ops *ops;
	unsigned char flags;
};

// What a switch lookup found: the entry's fields, copied under RCU.
struct inet_protosw_match {
	struct proto *prot;
	const struct proto_ops *ops;
	unsigned char flags;
	int protocol;
};

// The sockaddr_in length every address argument must reach.
inline constexpr int INET_ADDRLEN = sizeof(struct sockaddr_in);

extern "C" {
// Finds the entry of a switch list (one socket type's) for the protocol:
// 0, -ESOCKTNOSUPPORT when the list is empty, -EPROTONOSUPPORT when no
// entry takes the protocol. A request of 0 takes the entry's protocol; an
// entry of 0 takes whatever was asked for.
int inet_protosw_find(struct list_head *entries, int protocol, struct inet_protosw_match *out);
// Adds an entry to a switch (its lists, one per socket type, and their
// writer lock) after the type's permanent entries: 0; -EINVAL for a type
// outside the switch or -EPERM when a permanent entry has the protocol,
// each said in a message that begins with the family's name.
int inet_protosw_insert(struct list_head *lists, spinlock_t *lock, struct inet_protosw *p, const char *family_name);
// Takes a non-permanent entry off its switch, then waits for the readers
// that may still see it.
void inet_protosw_remove(spinlock_t *lock, struct inet_protosw *p, const char *family_name);
// The entry a new socket of the family takes from its type's list,
// asking for a transport module by the names it would be known under when
// none is there; a raw socket asked for from user space needs CAP_NET_RAW.
// 0, or the error socket() gives (-EINVAL for a protocol outside 0..255).
int inet_protosw_lookup(struct net *net, struct socket *sock, struct list_head *entries, int family, int protocol,
			int kern, struct inet_protosw_match *out);
// The end of creating a socket of either family: a raw socket enters its
// table at once, then the transport's init runs; a failing init releases
// the socket and its error is returned.
int inet_create_finish(struct socket *sock, struct sock *sk);
extern const struct proto_ops inet_stream_ops;
extern const struct proto_ops inet_dgram_ops;

void inet_register_protosw(struct inet_protosw *p);
void inet_unregister_protosw(struct inet_protosw *p);

int inet_release(struct socket *sock);
int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
// What a socket records once bound, its port taken (a chosen one, or one
// the protocol picked): the bind locks, the source port, no peer.
void inet_bound_locked(struct sock *sk, bool port_chosen);
int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer);
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet_shutdown(struct socket *sock, int how);
int inet_sendmsg(struct socket *sock, struct msghdr *msg, size_t size);
ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int inet_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
void inet_sock_destruct(struct sock *sk);

int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_accept(struct socket *sock, struct socket *newsock, int flags);
int inet_listen(struct socket *sock, int backlog);

int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);

// The release_cb of IPv4 datagram transports (UDP, raw, ping): a cached
// route gone stale while the socket was owned is looked up again.
void ip4_datagram_release_cb(struct sock *sk);

// The route of a datagram socket's flow, as its connect and its sends take
// it (the lookup fills in an unset source or destination of *fl4): a
// missing route counts in the IP statistics, and a broadcast route needs
// SO_BROADCAST. 0 with the route in *rtp, or the error.
int ip4_datagram_route(struct sock *sk, struct flowi4 *fl4, struct rtable **rtp);

// Disconnecting a datagram socket: forgets the peer, the bound device and
// an address the user did not bind. Called with the socket lock held.
void inet_datagram_forget_peer_locked(struct sock *sk);

// The destination of a datagram send, into *daddr: the message's address
// (shorter than a sockaddr_in: -EINVAL; its family judged by check_family,
// which returns 0 or the error), or without one the connected peer
// (-EDESTADDRREQ when the socket is not connected).
int inet_datagram_send_daddr(struct sock *sk, const struct msghdr *msg, int (*check_family)(sa_family_t family),
			     u32 *daddr);

// Fills p for a datagram to daddr (network order) from the socket's
// settings, the message's control messages and flags: 0, the error of a
// control message, or -EINVAL for a source route without a destination.
// strict_route_on_link: a strict source route keeps the flow to hosts on
// the links (UDP and ping); raw sockets route such a datagram as any other.
int inet_datagram_send_params(struct sock *sk, const struct msghdr *msg, u32 daddr, bool strict_route_on_link,
			      struct inet_send_params *p);

// A kernel socket of the namespace that holds no reference on it, out of
// its transport's tables (the ICMP and TCP reply sockets); 0 or the error
// of socket creation. Released with inet_ctl_sock_destroy.
int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type, unsigned char protocol,
			 struct net *net);
void inet_ctl_sock_destroy(struct sock *sk);

// The namespace's ephemeral port range, both ends included.
void inet_get_local_port_range(struct net *net, int *low, int *high);
bool inet_is_local_reserved_port(struct net *net, int port);

// Whether binding to a non-local address is allowed (the setting
// "ip_nonlocal_bind").
extern int sysctl_ip_nonlocal_bind;
// Whether a connecting socket whose route fails may move to a new source
// address (the setting "ip_dynaddr").
extern int sysctl_ip_dynaddr;
}
