// The IPv4 routines of the packet-filter layer: routing a packet again
// after filter code changed it, and transport checksums that know the
// packet's checksum state. Queueing uses them through nf_ip_afinfo to
// route a locally generated packet again when its consumer changed what
// its route was chosen by.
#include <varno/checksum.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/netdevice.h>
#include <varno/netfilter_ipv4.h>
#include <varno/nf_queue.h>
#include <varno/route.h>
#include <varno/xfrm.h>
#include <uapi/varno/rtnetlink.h>

#include "../netfilter/nf_reroute.h"

namespace {

// The bits of the type of service that take part in routing.
constexpr u8 route_tos_mask = 0x1e;

int nf_ip_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool)
{
	struct rtable *rt = ip_route_output_key(net, &fl->u.ip4);
	if (IS_ERR(rt))
		return static_cast<int>(PTR_ERR(rt));
	*dst = &rt->dst;
	return 0;
}

void nf_ip_saveroute(const struct sk_buff *skb, struct nf_queue_entry *entry)
{
	if (entry->hook != NF_INET_LOCAL_OUT)
		return;
	const struct iphdr *iph = ip_hdr(skb);
	auto *rt_info = static_cast<struct ip_rt_info *>(nf_queue_entry_reroute(entry));
	rt_info->tos = iph->tos;
	rt_info->daddr = iph->daddr;
	rt_info->saddr = iph->saddr;
	rt_info->mark = skb->mark;
}

int nf_ip_reroute(struct sk_buff *skb, const struct nf_queue_entry *entry)
{
	if (entry->hook != NF_INET_LOCAL_OUT)
		return 0;
	const struct iphdr *iph = ip_hdr(skb);
	const auto *rt_info = static_cast<const struct ip_rt_info *>(nf_queue_entry_reroute(entry));
	if (iph->tos == rt_info->tos && skb->mark == rt_info->mark && iph->daddr == rt_info->daddr &&
	    iph->saddr == rt_info->saddr)
		return 0;
	return ip_route_me_harder(skb, RTN_UNSPEC);
}

constinit const struct nf_afinfo nf_ip_afinfo = {
	.family = AF_INET,
	.checksum = nf_ip_checksum,
	.checksum_partial = nf_ip_checksum_partial,
	.route = nf_ip_route,
	.saveroute = nf_ip_saveroute,
	.reroute = nf_ip_reroute,
	.route_key_size = sizeof(struct ip_rt_info),
};

} // namespace

extern "C" {

int ip_route_me_harder(struct sk_buff *skb, unsigned int addr_type)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	const struct iphdr *iph = ip_hdr(skb);
	struct sock *sk = skb->sk;
	u8 flags = 0;
	if (sk && (inet_sk(sk)->transparent || inet_sk(sk)->hdrincl))
		flags |= FLOWI_FLAG_ANYSRC;
	if (addr_type == RTN_UNSPEC)
		addr_type = inet_addr_type(net, iph->saddr);
	// A source that is not ours or unicast is chosen by the route.
	u32 saddr = 0;
	if (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST) {
		flags |= FLOWI_FLAG_ANYSRC;
		saddr = iph->saddr;
	}
	struct flowi4 fl4;
	flowi4_init_output(&fl4, sk ? sk->skc_bound_dev_if : 0, skb->mark, iph->tos & route_tos_mask, 0, 0, flags,
			   iph->daddr, saddr, 0, 0);
	struct rtable *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return static_cast<int>(PTR_ERR(rt));
	skb_dst_drop(skb);
	skb_dst_set(skb, &rt->dst);
	if (const int err = rt->dst.error)
		return err;

	return nf_reroute_finish(net, skb, sk, AF_INET, (IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED) != 0);
}
EXPORT_SYMBOL(ip_route_me_harder);

u16 nf_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
	const struct iphdr *iph = ip_hdr(skb);
	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		// Only on the way in is the device's sum one of this packet.
		if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN)
			return 0;
		if ((protocol == 0 && !csum_fold(skb->csum)) ||
		    !csum_tcpudp_magic(iph->saddr, iph->daddr, (skb->len - dataoff) & 0xffff, protocol, skb->csum)) {
			skb->ip_summed = CHECKSUM_UNNECESSARY;
			return 0;
		}
		[[fallthrough]];
	case CHECKSUM_NONE:
		skb->csum = protocol == 0 ? 0 : csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0);
		return __skb_checksum_complete(skb);
	default:
		return 0;
	}
}
EXPORT_SYMBOL(nf_ip_checksum);

u16 nf_ip_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
			   u8 protocol)
{
	const struct iphdr *iph = ip_hdr(skb);
	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		if (len == skb->len - dataoff)
			return nf_ip_checksum(skb, hook, dataoff, protocol);
		[[fallthrough]];
	case CHECKSUM_NONE:
		skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0);
		skb->ip_summed = CHECKSUM_NONE;
		return __skb_checksum_complete_head(skb, static_cast<int>(dataoff + len));
	default:
		return 0;
	}
}
EXPORT_SYMBOL(nf_ip_checksum_partial);

int ipv4_netfilter_init(void) { return nf_register_afinfo(&nf_ip_afinfo); }

void ipv4_netfilter_fini(void) { nf_unregister_afinfo(&nf_ip_afinfo); }

} // extern "C"

device_initcall(ipv4_netfilter_init);
