// The IPv6 routines of the packet-filter layer, and the helper table
// through which filter code uses IPv6 without depending on it.
#pragma once

#include <uapi/varno/in6.h>
#include <varno/netfilter.h>

// The route key of a queued locally generated IPv6 packet. The traffic
// class takes no part in IPv6 routing, so it is not kept.
struct ip6_rt_info {
	struct in6_addr daddr;
	struct in6_addr saddr;
	u32 mark;
};
static_assert(sizeof(struct ip6_rt_info) == 36);

struct nf_ipv6_ops {
	// Whether addr is an address of this host (on dev when strict).
	int (*chk_addr)(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict);
};

extern "C" {
int ip6_route_me_harder(struct sk_buff *skb);
u16 nf_ip6_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
u16 nf_ip6_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
			    u8 protocol);
// Publishes nf_ipv6_ops and registers the IPv6 routines; IPv6 start-up
// fails when this does.
int ipv6_netfilter_init(void);
void ipv6_netfilter_fini(void);
}

