// Test modules' helper, not part of the system: the UDP destination port
// of an IPv4 or IPv6 packet at a hook point, for hooks that pick their
// packets by port, and such hooks on local delivery.
#pragma once

#include <uapi/varno/ipv6.h>
#include <uapi/varno/netfilter.h>
#include <varno/byteorder.h>
#include <varno/netfilter.h>
#include <varno/ip.h>
#include <varno/skbuff.h>
#include <varno/udp.h>

// The destination port (host order) of a UDP datagram whose header
// follows the network header directly (no IPv6 extension headers); 0 for
// anything else or a header not all there.
inline u16 nf_vtest_udp_dest(const struct sk_buff *skb, u8 pf)
{
	constexpr u8 udp_protocol = 17;
	int offset = skb_network_offset(skb);
	if (pf == NFPROTO_IPV4) {
		const struct iphdr *iph = ip_hdr(skb);
		if (iph->protocol != udp_protocol)
			return 0;
		offset += iph->ihl * 4;
	} else {
		const auto *ip6h = reinterpret_cast<const struct ipv6hdr *>(skb_network_header(skb));
		if (ip6h->nexthdr != udp_protocol)
			return 0;
		offset += static_cast<int>(sizeof(struct ipv6hdr));
	}
	struct udphdr buffer;
	const auto *uh = static_cast<const struct udphdr *>(skb_header_pointer(skb, offset, sizeof(buffer), &buffer));
	return uh ? ntohs(uh->dest) : 0;
}

// A hook of family PF that gives VERDICT to UDP datagrams to PORT (as
// nf_vtest_udp_dest finds them) and lets everything else through.
template <u8 PF, u16 PORT, unsigned int VERDICT>
unsigned int nf_vtest_port_hook(const struct nf_hook_ops *, struct sk_buff *skb, const struct net_device *,
				const struct net_device *, nf_okfn)
{
	return nf_vtest_udp_dest(skb, PF) == PORT ? VERDICT : NF_ACCEPT;
}

// The entry of a hook table for family pf (IPv4 or IPv6) on local
// delivery, at the family's filter priority.
constexpr struct nf_hook_ops nf_vtest_local_in(nf_hookfn hook, u8 pf, struct module *owner)
{
	const int priority = pf == NFPROTO_IPV4 ? static_cast<int>(NF_IP_PRI_FILTER) : static_cast<int>(NF_IP6_PRI_FILTER);
	return {.list = {nullptr, nullptr}, .hook = hook, .owner = owner, .priv = nullptr, .pf = pf,
		.hooknum = NF_INET_LOCAL_IN, .priority = priority};
}
