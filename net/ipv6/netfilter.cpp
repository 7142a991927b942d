// The IPv6 routines of the packet-filter layer: routing a packet again
// after filter code changed it, transport checksums that know the
// packet's checksum state, and the helper table that lets filter code ask
// for local IPv6 addresses without depending on IPv6.
#include <varno/addrconf.h>
#include <varno/checksum.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/ip6_fib.h>
#include <varno/ip6_route.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/netfilter_ipv6.h>
#include <varno/nf_queue.h>
#include <varno/printk.h>
#include <varno/sock.h>
#include <varno/snmp.h>
#include <varno/xfrm.h>

#include "../netfilter/nf_reroute.h"

namespace {

// A strict lookup is one made as if from a socket bound to a device: it
// matches the flow's output interface exactly.
struct sock *strict_lookup_sock()
{
	static constinit struct sock sk = [] {
		struct sock s{};
		s.skc_bound_dev_if = 1;
		return s;
	}();
	return &sk;
}

int nf_ip6_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict)
{
	struct rt6_info *rt = ip6_route_output(net, strict ? strict_lookup_sock() : nullptr, &fl->u.ip6);
	const int err = rt->dst.error;
	if (err) {
		ip6_rt_put(rt);
		return err;
	}
	*dst = &rt->dst;
	return 0;
}

void nf_ip6_saveroute(const struct sk_buff *skb, struct nf_queue_entry *entry)
{
	if (entry->hook != NF_INET_LOCAL_OUT)
		return;
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	auto *rt_info = static_cast<struct ip6_rt_info *>(nf_queue_entry_reroute(entry));
	rt_info->daddr = iph->daddr;
	rt_info->saddr = iph->saddr;
	rt_info->mark = skb->mark;
}

int nf_ip6_reroute(struct sk_buff *skb, const struct nf_queue_entry *entry)
{
	if (entry->hook != NF_INET_LOCAL_OUT)
		return 0;
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	const auto *rt_info = static_cast<const struct ip6_rt_info *>(nf_queue_entry_reroute(entry));
	if (ipv6_addr_equal(&iph->daddr, &rt_info->daddr) && ipv6_addr_equal(&iph->saddr, &rt_info->saddr) &&
	    skb->mark == rt_info->mark)
		return 0;
	return ip6_route_me_harder(skb);
}

// The pseudo-header sum a software check starts from: the header's
// addresses, the length from dataoff and the protocol, less the sum of
// the bytes before dataoff that the check will sum as well.
__wsum pseudo_seed(struct sk_buff *skb, unsigned int dataoff, u8 protocol)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	const __wsum head = skb_checksum(skb, 0, static_cast<int>(dataoff), 0);
	return ~static_cast<__wsum>(
		csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff, protocol, csum_sub(0, head)));
}

const struct nf_ipv6_ops ipv6ops = {
	.chk_addr = ipv6_chk_addr,
};

constinit const struct nf_afinfo nf_ip6_afinfo = {
	.family = AF_INET6,
	.checksum = nf_ip6_checksum,
	.checksum_partial = nf_ip6_checksum_partial,
	.route = nf_ip6_route,
	.saveroute = nf_ip6_saveroute,
	.reroute = nf_ip6_reroute,
	.route_key_size = sizeof(struct ip6_rt_info),
};

} // namespace

extern "C" {

int ip6_route_me_harder(struct sk_buff *skb)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct sock *sk = skb->sk;
	struct flowi6 fl6 = {};
	fl6.flowi6_oif = sk ? sk->skc_bound_dev_if : 0;
	fl6.flowi6_mark = skb->mark;
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;
	struct rt6_info *rt = ip6_route_output(net, sk, &fl6);
	if (const int err = rt->dst.error) {
		ip6_inc_stats(net, rt->rt6i_idev, IPSTATS_MIB_OUTNOROUTES);
		if (net_msg_warn && net_ratelimit())
			printk(KERN_DEBUG "ip6_route_me_harder: No more route.\n");
		ip6_rt_put(rt);
		return err;
	}
	skb_dst_drop(skb);
	skb_dst_set(skb, &rt->dst);

	return nf_reroute_finish(net, skb, sk, AF_INET6, (IP6CB(skb)->flags & IP6_PARM_XFRM_DONE) != 0);
}
EXPORT_SYMBOL(ip6_route_me_harder);

u16 nf_ip6_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE: {
		// Only on the way in is the device's sum one of this packet.
		if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN)
			return 0;
		const __wsum data = csum_sub(skb->csum, skb_checksum(skb, 0, static_cast<int>(dataoff), 0));
		if (!csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff, protocol, data)) {
			skb->ip_summed = CHECKSUM_UNNECESSARY;
			return 0;
		}
		[[fallthrough]];
	}
	case CHECKSUM_NONE:
		skb->csum = pseudo_seed(skb, dataoff, protocol);
		return __skb_checksum_complete(skb);
	default:
		return 0;
	}
}
EXPORT_SYMBOL(nf_ip6_checksum);

u16 nf_ip6_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
			    u8 protocol)
{
	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		if (len == skb->len - dataoff)
			return nf_ip6_checksum(skb, hook, dataoff, protocol);
		[[fallthrough]];
	case CHECKSUM_NONE:
		skb->csum = pseudo_seed(skb, dataoff, protocol);
		skb->ip_summed = CHECKSUM_NONE;
		return __skb_checksum_complete_head(skb, static_cast<int>(dataoff + len));
	default:
		return 0;
	}
}
EXPORT_SYMBOL(nf_ip6_checksum_partial);

int ipv6_netfilter_init(void)
{
	rcu_assign_pointer(nf_ipv6_ops, &ipv6ops);
	return nf_register_afinfo(&nf_ip6_afinfo);
}

void ipv6_netfilter_fini(void)
{
	rcu_assign_pointer(nf_ipv6_ops, static_cast<const struct nf_ipv6_ops *>(nullptr));
	nf_unregister_afinfo(&nf_ip6_afinfo);
}

} // extern "C"
