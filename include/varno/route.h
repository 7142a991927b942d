// IPv4 routes: the route object that carries a packet to its next hop,
// input and output route resolution, and the route cache held in the
// forwarding information base's next hops.
#pragma once

#include <varno/types.h>

struct net;
struct net_device;
struct sk_buff;
struct sock;
struct flowi4;
struct rtable;
struct in_device;

// rtable::rt_flags.
enum : u32 {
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

extern "C" {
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
void ip_rt_put(struct rtable *rt);
// The source address for a packet on rt (options, ICMP).
void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt);
void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark, u8 protocol, int flow_flags);
int ip_rt_init(void);
}
