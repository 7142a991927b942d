// IPv4 routes: the route object that carries a packet to its next hop,
// input and output route resolution, and the route cache held in the
// forwarding information base's next hops.
#pragma once

#include <varno/dst.h>
#include <varno/inet_sock.h>
#include <varno/list.h>
#include <varno/types.h>

struct net;
struct net_device;
struct sk_buff;
struct sock;
struct flowi4;
struct in_device;
struct fib_nh;
struct fib_result;
struct fib_info;
struct nlmsghdr;

// rtable::rt_flags.
enum : u32 {
	RTCF_NOTIFY = 0x00010000,
	RTCF_REDIRECTED = 0x00040000,
	RTCF_DOREDIRECT = 0x01000000,
	RTCF_DIRECTSRC = 0x04000000,
	RTCF_BROADCAST = 0x10000000,
	RTCF_MULTICAST = 0x20000000,
	RTCF_LOCAL = 0x80000000,
};

// The TOS bits that select a route; bit 0x01 of a flow's TOS asks for
// link scope.
constexpr u8 IPTOS_RT_MASK = 0x1C;
constexpr u8 RTO_ONLINK = 0x01;

// The routing TOS of a socket's own flow: its TOS bits, with the on-link
// bit when the socket may reach only hosts on its links (SO_DONTROUTE).
static inline u8 inet_sk_flowi_tos(const struct sock *sk)
{
	const u8 tos = static_cast<u8>(inet_sk(sk)->tos & IPTOS_TOS_MASK);
	return sock_flag(sk, SOCK_LOCALROUTE) ? static_cast<u8>(tos | RTO_ONLINK) : tos;
}

// An IPv4 route: a destination entry (first, so a route serves wherever
// one is expected) with what IPv4 needs to send along it.
struct rtable {
	struct dst_entry dst;
	int rt_genid;          // the namespace's route generation at creation
	unsigned int rt_flags; // RTCF_*
	u16 rt_type;           // RTN_*
	u8 rt_is_input;        // made for a received packet
	u8 rt_uses_gateway;    // the next hop is a gateway, not the destination
	int rt_iif;            // output routes: the interface the caller asked for
	u32 rt_gateway;        // network order; 0: the destination itself
	u32 rt_pmtu;           // learned path MTU; 0: none
	struct list_head rt_uncached; // on the uncached list, under rt_uncached_lock
};

// What one destination behind a next hop learned: a redirected gateway or
// a path MTU. Chains are written under fnhe_lock and read under RCU.
struct fib_nh_exception {
	struct fib_nh_exception *fnhe_next;
	int fnhe_genid;             // the namespace's fnhe_genid when set
	u32 fnhe_daddr;             // network order, as is fnhe_gw
	u32 fnhe_pmtu;              // 0: none
	u32 fnhe_gw;                // 0: none
	unsigned long fnhe_expires; // when the PMTU stops applying; 0: no PMTU
	struct rtable *fnhe_rth_input;
	struct rtable *fnhe_rth_output;
	unsigned long fnhe_stamp;   // last use or update
};

// Route statistics of one processor (/proc/net/stat/rt_cache).
struct rt_cache_stat {
	unsigned int in_slow_tot;
	unsigned int in_slow_mc;
	unsigned int in_no_route;
	unsigned int in_brd;
	unsigned int in_martian_dst;
	unsigned int in_martian_src;
	unsigned int out_slow_tot;
	unsigned int out_slow_mc;
};

// Traffic of one routing realm (/proc/net/rt_acct), per processor.
struct ip_rt_acct {
	u32 o_bytes;
	u32 o_packets;
	u32 i_bytes;
	u32 i_packets;
};
static_assert(sizeof(struct ip_rt_acct) == 16);

static inline struct rtable *dst_rtable(struct dst_entry *dst) { return reinterpret_cast<struct rtable *>(dst); }
static inline struct rtable *skb_rtable(const struct sk_buff *skb) { return dst_rtable(skb_dst(skb)); }
static inline bool rt_is_input_route(const struct rtable *rt) { return rt->rt_is_input != 0; }
static inline bool rt_is_output_route(const struct rtable *rt) { return rt->rt_is_input == 0; }
// The address the packet is handed to on the link.
static inline u32 rt_nexthop(const struct rtable *rt, u32 daddr) { return rt->rt_gateway ? rt->rt_gateway : daddr; }

extern "C" {
// Route settings (/proc/sys/net/ipv4/route).
extern int ip_rt_max_size;
extern int ip_rt_gc_timeout;
extern int ip_rt_gc_interval;
extern int ip_rt_gc_min_interval;
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_silence;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
extern int ip_rt_gc_elasticity;
extern int ip_rt_mtu_expires;
extern int ip_rt_min_pmtu;
extern int ip_rt_min_advmss;
extern struct dst_ops ipv4_dst_ops;
extern struct dst_ops ipv4_dst_blackhole_ops;

// Input: borrows a cached route (no reference) into skb's destination.
int ip_route_input_noref(struct sk_buff *skb, u32 daddr, u32 saddr, u8 tos, struct net_device *dev);
// Output: completes the flow in place; returns the route with one
// reference for the caller, or an error pointer.
struct rtable *__ip_route_output_key(struct net *net, struct flowi4 *flp);
struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp, struct sock *sk);
static inline struct rtable *ip_route_output_key(struct net *net, struct flowi4 *flp)
{
	return ip_route_output_flow(net, flp, nullptr);
}
// Invalidates every cached route of the namespace.
void rt_cache_flush(struct net *net);
// Moves uncached routes off a device that is going away.
void rt_flush_dev(struct net_device *dev);
static inline void ip_rt_put(struct rtable *rt)
{
	if (rt)
		dst_release(&rt->dst);
}
int ip_error(struct sk_buff *skb);
int ip_rt_bug(struct sock *sk, struct sk_buff *skb);
struct rtable *rt_dst_alloc(struct net_device *dev, bool nopolicy, bool noxfrm, bool will_cache);
void rt_set_nexthop(struct rtable *rt, u32 daddr, const struct fib_result *res, struct fib_nh_exception *fnhe,
		    struct fib_info *fi, u16 type, u32 itag);
bool rt_cache_route(struct fib_nh *nh, struct rtable *rt);
void rt_add_uncached_list(struct rtable *rt);
// Frees a route taken out of a cache slot once nobody can still see it.
void rt_fibinfo_free(struct rtable *rt);
void rt_free_nh_exceptions(struct fib_nh *nh);
struct fib_nh_exception *find_exception(struct fib_nh *nh, u32 daddr);
void update_or_create_fnhe(struct fib_nh *nh, u32 daddr, u32 gw, u32 pmtu, unsigned long expires);
unsigned int ipv4_mtu(const struct dst_entry *dst);
void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu);
void ip_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
void ip_rt_send_redirect(struct sk_buff *skb);
struct dst_entry *ipv4_blackhole_route(struct net *net, struct dst_entry *dst_orig);
void ip_rt_multicast_event(struct in_device *in_dev);
int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh);
// The source address for a packet on rt (options, ICMP).
void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt);
void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark, u8 protocol, int flow_flags);
// The same for an error about a packet the socket sent (skb at the quoted
// header).
void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu);
void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk);
int ip_rt_init(void);
// The global route tunables under net/ipv4/route, registered once at boot.
void ip_static_sysctl_init(void);
}
