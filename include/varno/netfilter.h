// Packet-filter hook points. No filter can be registered yet, so every
// hook accepts: NF_HOOK runs its continuation at once. The family and
// hook numbers are those filters will be registered under.
#pragma once

#include <varno/skbuff.h>

struct net_device;

// Protocol families of the hook tables.
enum : u8 {
	NFPROTO_IPV4 = 2,
	NFPROTO_ARP = 3,
	NFPROTO_IPV6 = 10,
};

// Hook points of IPv4 and IPv6.
enum : unsigned int {
	NF_INET_PRE_ROUTING = 0,
	NF_INET_LOCAL_IN = 1,
	NF_INET_FORWARD = 2,
	NF_INET_LOCAL_OUT = 3,
	NF_INET_POST_ROUTING = 4,
};

// Hook points of ARP.
enum : unsigned int {
	NF_ARP_IN = 0,
	NF_ARP_OUT = 1,
	NF_ARP_FORWARD = 2,
};

// Passes skb through the hooks of (pf, hook) and, when they accept it,
// through okfn, whose result is returned. The hooks take over the packet
// when they do not accept it.
static inline int NF_HOOK(u8, unsigned int, struct sk_buff *skb, struct net_device *, struct net_device *,
			  int (*okfn)(struct sk_buff *))
{
	return okfn(skb);
}
