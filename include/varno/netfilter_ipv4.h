// The IPv4 routines of the packet-filter layer: routing a changed
// packet again and checksums that know the packet's checksum state.
#pragma once

#include <varno/netfilter.h>

// What decides whether a queued locally generated IPv4 packet must be
// routed again when it comes back; kept behind its queue entry.
struct ip_rt_info {
	u32 daddr; // network order
	u32 saddr; // network order
	u8 tos;
	u32 mark;
};
static_assert(sizeof(struct ip_rt_info) == 16);

extern "C" {
// Routes an IPv4 packet again from its current header; addr_type is the
// source's route type (0: classify it here). 0 or a negative error.
int ip_route_me_harder(struct sk_buff *skb, unsigned int addr_type);
// The folded transport checksum from dataoff to the end (protocol 0: no
// pseudo-header): 0 when valid or not checkable at this hook point.
u16 nf_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
u16 nf_ip_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
			   u8 protocol);
int ipv4_netfilter_init(void);
void ipv4_netfilter_fini(void);
}
