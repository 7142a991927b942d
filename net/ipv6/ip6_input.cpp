// IPv6 receive: the fixed header checked and counted, the packet trimmed to
// its length, hop-by-hop options processed, input routing, and local
// delivery along the chain of next headers to raw sockets and the handlers
// of inet6_protos.
//
// Every step takes over the packet it is given: it frees it when it drops
// it. ipv6_rcv returns NET_RX_DROP (1) for a drop here.
#include <uapi/varno/if_ether.h>
#include <asm/checksum.h>
#include <varno/addrconf.h>
#include <varno/checksum.h>
#include <varno/dst.h>
#include <varno/icmpv6.h>
#include <varno/if_inet6.h>
#include <varno/init.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/netns_ipv6.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/snmp.h>
#include <varno/string.h>
#include <varno/xfrm.h>

// ---------------------------------------------------------------- counters

namespace {

void add_to_this_cpu(struct ipstats_mib *table, int field, u64 value)
{
	if (!table)
		return;
	struct ipstats_mib *mine = per_cpu_ptr(table, raw_smp_processor_id());
	__atomic_fetch_add(&mine->mibs[field], value, __ATOMIC_RELAXED);
}

} // namespace

extern "C" void ip6_add_stats(struct net *net, struct inet6_dev *idev, int field, u64 value)
{
	if (idev)
		add_to_this_cpu(idev->stats.ipv6, field, value);
	if (net && net->ipv6)
		add_to_this_cpu(net->ipv6->ip6_statistics, field, value);
}

extern "C" void ip6_inc_stats(struct net *net, struct inet6_dev *idev, int field)
{
	ip6_add_stats(net, idev, field, 1);
}

extern "C" u64 ip6_stats_read(struct net *net, int field)
{
	if (!net->ipv6 || !net->ipv6->ip6_statistics)
		return 0;
	return snmp_fold_field(net->ipv6->ip6_statistics, field);
}

// ---------------------------------------------------------------- receive

namespace {

int drop(struct sk_buff *skb)
{
	kfree_skb(skb);
	return NET_RX_DROP;
}

unsigned int gso_segment_count(const struct sk_buff *skb)
{
	const unsigned int segs = skb_shinfo(skb)->gso_segs;
	return segs ? segs : 1;
}

// Whether the ICMPv6 message at offset is a Multicast Listener Discovery
// message (query, report, done, version 2 report).
bool ipv6_is_mld(struct sk_buff *skb, int nexthdr, int offset)
{
	if (nexthdr != NEXTHDR_ICMP)
		return false;
	if (!pskb_may_pull(skb, static_cast<unsigned int>(offset) + 8))
		return false;
	const u8 type = skb->data[offset];
	return type == 130 || type == 131 || type == 132 || type == 143;
}

struct inet6_dev *route_idev(struct sk_buff *skb)
{
	auto *rt = reinterpret_cast<struct rt6_info *>(skb_dst(skb));
	return rt ? rt->rt6i_idev : nullptr;
}

} // namespace

extern "C" int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	if (skb->pkt_type == PACKET_OTHERHOST)
		return drop(skb);

	struct net *net = dev_net(dev);
	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(skb->dev);
	ip6_inc_stats(net, idev, IPSTATS_MIB_INPKTS);
	ip6_add_stats(net, idev, IPSTATS_MIB_INOCTETS, skb->len);

	skb = skb_make_private(skb);
	if (!skb || !idev || idev->cnf.disable_ipv6) {
		ip6_inc_stats(net, idev, IPSTATS_MIB_INDISCARDS);
		if (skb)
			kfree_skb(skb);
		return NET_RX_DROP;
	}

	memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
	if (auto *rt = reinterpret_cast<struct rt6_info *>(skb_dst(skb)); rt && rt->rt6i_idev)
		IP6CB(skb)->iif = rt->rt6i_idev->dev->ifindex;
	else
		IP6CB(skb)->iif = dev->ifindex;

	auto header_error = [&]() {
		ip6_inc_stats(net, idev, IPSTATS_MIB_INHDRERRORS);
		return drop(skb);
	};

	if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
		return header_error();
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	if (hdr->version != 6)
		return header_error();

	ip6_add_stats(net, idev, IPSTATS_MIB_NOECTPKTS + ((hdr->flow_lbl[0] >> 4) & 3), gso_segment_count(skb));

	// Addresses that cannot arrive from a link.
	if (!(dev->flags & IFF_LOOPBACK) && ipv6_addr_loopback(&hdr->daddr))
		return header_error();
	if (ipv6_addr_is_multicast(&hdr->daddr)) {
		const int scope = ipv6_addr_mc_scope(&hdr->daddr);
		if (scope == ADDRSCOPE_NODELOCAL && skb->pkt_type != PACKET_LOOPBACK && !(dev->flags & IFF_LOOPBACK))
			return header_error();
		if (scope == 0)
			return header_error();
	}
	if (ipv6_addr_is_multicast(&hdr->saddr))
		return header_error();

	skb->transport_header = static_cast<u16>(skb->network_header + sizeof(struct ipv6hdr));
	IP6CB(skb)->nhoff = __builtin_offsetof(struct ipv6hdr, nexthdr);

	const unsigned int pkt_len = ntohs(hdr->payload_len);
	if (pkt_len || hdr->nexthdr != NEXTHDR_HOP) {
		if (pkt_len + sizeof(struct ipv6hdr) > skb->len) {
			ip6_inc_stats(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
			return drop(skb);
		}
		const unsigned int len = pkt_len + static_cast<unsigned int>(sizeof(struct ipv6hdr));
		if (skb->len > len) {
			if (skb->ip_summed == CHECKSUM_COMPLETE)
				skb->ip_summed = CHECKSUM_NONE;
			if (pskb_trim(skb, len))
				return header_error();
		}
		hdr = ipv6_hdr(skb);
	}

	if (hdr->nexthdr == NEXTHDR_HOP) {
		if (ipv6_parse_hopopts(skb) < 0) {
			ip6_inc_stats(net, idev, IPSTATS_MIB_INHDRERRORS);
			return NET_RX_DROP;
		}
	}

	skb_orphan(skb);
	return NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, skb, dev, nullptr, ip6_rcv_finish);
}

extern "C" int ip6_rcv_finish(struct sk_buff *skb)
{
	if (sysctl_ip_early_demux && !skb_dst(skb) && !skb->sk) {
		RcuReadGuard rcu;
		const struct inet6_protocol *ipprot = rcu_dereference(inet6_protos[ipv6_hdr(skb)->nexthdr]);
		if (ipprot && ipprot->early_demux)
			ipprot->early_demux(skb);
	}
	if (!skb_dst(skb))
		ip6_route_input(skb);
	return dst_input(skb);
}

static int ip6_input_finish(struct sk_buff *skb)
{
	RcuReadGuard rcu;
	for (;;) {
		struct inet6_dev *idev = route_idev(skb);
		struct net *net = dev_net(skb_dst(skb)->dev);

		auto discard = [&]() {
			ip6_inc_stats(net, idev, IPSTATS_MIB_INDISCARDS);
			kfree_skb(skb);
			return 0;
		};

		const int off = skb_transport_offset(skb);
		if (off < 0 || !pskb_may_pull(skb, static_cast<unsigned int>(off)))
			return discard();
		skb_pull(skb, static_cast<unsigned int>(off));
		const int nhoff = IP6CB(skb)->nhoff;
		const int nexthdr = skb_network_header(skb)[nhoff];

		const bool raw = raw6_local_deliver(skb, nexthdr);

		const struct inet6_protocol *ipprot = rcu_dereference(inet6_protos[nexthdr]);
		if (ipprot) {
			if (ipprot->flags & PROTO6_FINAL) {
				// The headers before the transport leave the sum of
				// a complete checksum.
				if (skb->ip_summed == CHECKSUM_COMPLETE)
					skb->csum = csum_sub(skb->csum,
							     csum_partial(skb_network_header(skb),
									  static_cast<int>(skb_transport_header(skb) -
											   skb_network_header(skb)),
									  0));
				const struct ipv6hdr *hdr = ipv6_hdr(skb);
				if (ipv6_addr_is_multicast(&hdr->daddr) &&
				    !ipv6_chk_mcast_addr(skb->dev, &hdr->daddr, &hdr->saddr) &&
				    !ipv6_is_mld(skb, nexthdr, 0))
					return discard();
			}
			if (!(ipprot->flags & PROTO6_NO_POLICY) && !xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb))
				return discard();
			const int ret = ipprot->handler(skb);
			if (ret > 0)
				continue;
			if (ret == 0)
				ip6_inc_stats(net, idev, IPSTATS_MIB_INDELIVERS);
			return 0;
		}

		if (raw) {
			ip6_inc_stats(net, idev, IPSTATS_MIB_INDELIVERS);
			consume_skb(skb);
			return 0;
		}
		if (xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
			ip6_inc_stats(net, idev, IPSTATS_MIB_INUNKNOWNPROTOS);
			icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, static_cast<u32>(nhoff));
		}
		kfree_skb(skb);
		return 0;
	}
}

extern "C" int ip6_input(struct sk_buff *skb)
{
	return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_IN, skb, skb->dev, nullptr, ip6_input_finish);
}

extern "C" int ip6_mc_input(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net *net = dev_net(dst->dev);
	struct inet6_dev *idev = route_idev(skb);
	ip6_inc_stats(net, idev, IPSTATS_MIB_INMCASTPKTS);
	ip6_add_stats(net, idev, IPSTATS_MIB_INMCASTOCTETS, skb->len);

	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	bool deliver = ipv6_chk_mcast_addr(skb->dev, &hdr->daddr, nullptr);

	const int type = ipv6_addr_type(&hdr->daddr);
	if (net->ipv6->devconf_all->mc_forwarding && !(type & (ADDRTYPE_LOOPBACK | ADDRTYPE_LINKLOCAL)) &&
	    !(IP6CB(skb)->flags & IP6_PARM_FORWARDED)) {
		if ((IP6CB(skb)->flags & IP6_PARM_ROUTER_ALERT) && IP6CB(skb)->ra == 0) {
			// A listener-discovery message goes to the router and
			// to this host; any other packet with this alert is
			// nobody's.
			deliver = false;
			u8 nexthdr = hdr->nexthdr;
			u16 frag_off;
			if (!ipv6_ext_hdr(nexthdr)) {
				kfree_skb(skb);
				return 0;
			}
			const int offset = ipv6_skip_exthdr(skb, static_cast<int>(sizeof(*hdr)), &nexthdr, &frag_off);
			if (offset < 0 || !ipv6_is_mld(skb, nexthdr, skb_network_offset(skb) + offset)) {
				kfree_skb(skb);
				return 0;
			}
			deliver = true;
		}
		if (deliver) {
			if (struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC))
				ip6_mr_input(clone);
		} else {
			ip6_mr_input(skb);
			return 0;
		}
	}

	if (deliver)
		ip6_input(skb);
	else
		kfree_skb(skb);
	return 0;
}

// Raw sockets take their copies first; the handlers then get the packet.
// The packet type is registered by the family's start-up, after every
// handler of the stack.
static struct packet_type ipv6_packet_type = {
	.type = htons(ETH_P_IPV6),
	.dev = nullptr,
	.func = ipv6_rcv,
	.id_match = nullptr,
	.af_packet_priv = nullptr,
	.list = {nullptr, nullptr},
};

extern "C" void ipv6_packet_init(void) { dev_add_pack(&ipv6_packet_type); }
