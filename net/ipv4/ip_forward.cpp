// IPv4 forwarding: the input function of routes that carry a received
// packet on to another host. It decides whether the packet may be
// forwarded, enforces the TTL and the outgoing MTU, makes the header
// writable, decrements the TTL, tells the sender about a better first hop
// when the packet leaves by the link it came in on, picks the transmit
// priority from the TOS and hands the packet to the route's output through
// the FORWARD hook.
//
// Every step takes over the packet: a refusal frees it, and the ICMP
// message and the counters are the only trace it leaves.
#include <uapi/varno/icmp.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/icmp.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/route.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/xfrm.h>

// Transmit priority by TOS: (TOS & 0x1E) >> 1 indexes it. Low delay (0x10)
// goes to the interactive band, throughput (0x08) to bulk.
extern "C" const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

namespace {

int drop(struct sk_buff *skb)
{
	kfree_skb(skb);
	return NET_RX_DROP;
}

// An aggregate built by the receiving device's large-receive offload: its
// segments' headers are gone, so it cannot be sent on as it is.
bool lro_aggregate(const struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	return skb_is_nonlinear(skb) && shinfo->gso_size != 0 && shinfo->gso_type == 0;
}

// The MTU a forwarded packet is measured against: the learned path MTU
// only when the namespace asks for it or the route's MTU is locked; else
// the device's, since a path MTU learned from possibly forged ICMP must
// not shrink traffic that merely passes through.
unsigned int forward_mtu(const struct dst_entry *dst)
{
	struct net *net = dev_net(dst->dev);
	if (net_ipv4(net)->sysctl_ip_fwd_use_pmtu || dst_metric_locked(dst, RTAX_MTU))
		return dst_mtu(dst);
	const unsigned int mtu = dst->dev->mtu;
	return mtu < static_cast<unsigned int>(IP_MAX_MTU) ? mtu : static_cast<unsigned int>(IP_MAX_MTU);
}

bool exceeds_mtu(const struct sk_buff *skb, unsigned int mtu)
{
	if (skb->len <= mtu)
		return false;
	// An aggregate whose segments fit leaves as those segments.
	if (skb_shinfo(skb)->gso_size && gso_network_segment_length(skb) <= mtu)
		return false;
	return true;
}

} // namespace

extern "C" {

int ip_forward_finish(struct sk_buff *skb)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	ip_inc_stats(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
	ip_add_stats(net, IPSTATS_MIB_OUTOCTETS, skb->len);
	// Record route and a followed source route name this host on the
	// way out.
	if (IPCB(skb)->opt.optlen)
		ip_forward_options(skb);
	return dst_output_sk(nullptr, skb);
}

int ip_forward(struct sk_buff *skb)
{
	// Only packets addressed to this host's link address, and none that a
	// local socket owns, are forwarded.
	if (skb->pkt_type != PACKET_HOST || skb->sk)
		return drop(skb);

	if (lro_aggregate(skb)) {
		__skb_warn_lro_forwarding(skb);
		return drop(skb);
	}

	// The associations that took the packet in must satisfy the forward
	// policy of its flow.
	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb))
		return drop(skb);

	// A packet that asks routers to look at it goes to the raw sockets
	// that asked for such packets instead of on.
	if (IPCB(skb)->opt.router_alert && ip_call_ra_chain(skb))
		return NET_RX_SUCCESS;

	// The header is about to change: a checksum the device summed over
	// the whole packet would no longer match.
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;

	struct net *net = dev_net(skb_rtable(skb)->dst.dev);

	if (ip_hdr(skb)->ttl <= 1) {
		ip_inc_stats(net, IPSTATS_MIB_INHDRERRORS);
		icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
		return drop(skb);
	}
	// The outbound policies may send it on through a bundle.
	if (!xfrm4_route_forward(skb))
		return drop(skb);
	struct rtable *rt = skb_rtable(skb);

	// A strict source route names every hop: it may not pass through a
	// gateway that the route does not name.
	const struct ip_options *opt = &IPCB(skb)->opt;
	if (opt->is_strictroute && rt->rt_uses_gateway) {
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
		return drop(skb);
	}

	IPCB(skb)->flags |= IPSKB_FORWARDED;

	const unsigned int mtu = forward_mtu(&rt->dst);
	const bool may_fragment = !(ip_hdr(skb)->frag_off & htons(IP_DF)) || skb->ignore_df;
	if (!may_fragment && exceeds_mtu(skb, mtu)) {
		ip_inc_stats(net, IPSTATS_MIB_FRAGFAILS);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
		return drop(skb);
	}

	if (skb_cow(skb, ll_reserved_space(rt->dst.dev) + rt->dst.header_len))
		return drop(skb);
	struct iphdr *iph = ip_hdr(skb);
	ip_decrease_ttl(iph);

	// Input routing marked a packet that leaves by the link it came in on
	// toward a host on that link: the sender is told the better first hop,
	// unless the sender chose the hops itself or the packet came through
	// a security association (its sender reached us through the tunnel,
	// not over this link).
	if ((IPCB(skb)->flags & IPSKB_DOREDIRECT) && !opt->srr && !skb->sp)
		ip_rt_send_redirect(skb);

	skb->priority = ip_tos2prio[(iph->tos & 0x1E) >> 1];

	return NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, skb, skb->dev, rt->dst.dev, ip_forward_finish);
}

}
