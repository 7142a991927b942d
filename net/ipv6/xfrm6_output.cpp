// IPv6's half of the output loop: the entry a bundle route's output
// names, the MTU rules and fragmentation of tunnel-mode packets, the
// header extraction modes build the outer header from, and the reports of
// a packet too long for its path to the local sender.
#include <uapi/varno/icmpv6.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/socket.h>
#include <varno/byteorder.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/icmpv6.h>
#include <varno/inet6.h>
#include <varno/inet_sock.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/xfrm.h>

namespace {

// Whether the sender is an IPv6 UDP or raw socket that asked not to have
// its datagrams fragmented: it is told the path MTU instead.
bool xfrm6_local_dontfrag(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	if (!sk || sk->sk_family != AF_INET6)
		return false;
	if (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_RAW)
		return false;
	const struct ipv6_pinfo *np = inet6_sk(sk);
	return np && np->dontfrag;
}

// The MTU a packet is held to: the device's for a local sender probing
// the path (outside a nested device transmission), else the route's.
unsigned int xfrm6_skb_mtu(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	if (skb->protocol == htons(ETH_P_IPV6) && skb->sk && !dev_recursion_level()) {
		const struct ipv6_pinfo *np = inet6_sk(skb->sk);
		if (np && np->pmtudisc >= IP_PMTUDISC_PROBE)
			return dst->dev->mtu;
	}
	return dst_mtu(dst);
}

int __xfrm6_output(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct xfrm_state *x = dst->xfrm;
	if (!x) {
		IP6CB(skb)->flags |= IP6_PARM_REROUTED;
		return dst_output(skb);
	}
	const unsigned int mtu = xfrm6_skb_mtu(skb);
	// A refused packet is freed here: nothing after the hook would.
	if (skb->len > mtu && xfrm6_local_dontfrag(skb)) {
		xfrm6_local_rxpmtu(skb, mtu);
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	if (!skb->ignore_df && skb->len > mtu && skb->sk) {
		xfrm_local_error(skb, static_cast<int>(mtu));
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	if (x->props.mode == XFRM_MODE_TUNNEL &&
	    ((skb->len > mtu && !skb_is_gso(skb)) || (dst_metric(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG)))
		return ip6_fragment(skb, x->outer_mode->afinfo->output_finish);
	return x->outer_mode->afinfo->output_finish(skb);
}

const struct ipv6hdr *reported_header(struct sk_buff *skb)
{
	if (skb->encapsulation)
		return reinterpret_cast<const struct ipv6hdr *>(skb->head + skb->inner_network_header);
	return ipv6_hdr(skb);
}

} // namespace

extern "C" {

int xfrm6_extract_header(struct sk_buff *skb)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
	cb->ihl = sizeof(*iph);
	cb->id = 0;
	cb->frag_off = htons(IP_DF);
	cb->tos = ipv6_get_dsfield(iph);
	cb->ttl = iph->hop_limit;
	cb->optlen = 0;
	memcpy(cb->flow_lbl, iph->flow_lbl, sizeof(cb->flow_lbl));
	return 0;
}
EXPORT_SYMBOL(xfrm6_extract_header);

int xfrm6_extract_output(struct xfrm_state *, struct sk_buff *skb)
{
	unsigned int mtu = dst_mtu(skb_dst(skb));
	if (mtu < IPV6_MIN_MTU)
		mtu = IPV6_MIN_MTU;
	if (!skb->ignore_df && skb->len > mtu) {
		skb->dev = skb_dst(skb)->dev;
		if (xfrm6_local_dontfrag(skb))
			xfrm6_local_rxpmtu(skb, mtu);
		else if (skb->sk)
			xfrm_local_error(skb, static_cast<int>(mtu));
		else
			icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
		return -EMSGSIZE;
	}
	XFRM_MODE_SKB_CB(skb)->protocol = ipv6_hdr(skb)->nexthdr;
	return xfrm6_extract_header(skb);
}
EXPORT_SYMBOL(xfrm6_extract_output);

int xfrm6_prepare_output(struct xfrm_state *x, struct sk_buff *skb)
{
	if (const int err = xfrm_inner_extract_output(x, skb))
		return err;
	skb->ignore_df = 1;
	return x->outer_mode->output2(x, skb);
}
EXPORT_SYMBOL(xfrm6_prepare_output);

int xfrm6_output_finish(struct sk_buff *skb)
{
	memset(IP6CB(skb), 0, sizeof(*IP6CB(skb)));
	IP6CB(skb)->flags |= IP6_PARM_XFRM_DONE;
	skb->protocol = htons(ETH_P_IPV6);
	return xfrm_output(skb);
}
EXPORT_SYMBOL(xfrm6_output_finish);

int xfrm6_output(struct sock *, struct sk_buff *skb)
{
	return NF_HOOK_COND(NFPROTO_IPV6, NF_INET_POST_ROUTING, skb, nullptr, skb_dst(skb)->dev, __xfrm6_output,
			    !(IP6CB(skb)->flags & IP6_PARM_REROUTED));
}
EXPORT_SYMBOL(xfrm6_output);

void xfrm6_local_error(struct sk_buff *skb, u32 mtu)
{
	struct sock *sk = skb->sk;
	struct flowi6 fl6 = {};
	fl6.uli.ports.dport = sk->skc_dport;
	fl6.daddr = reported_header(skb)->daddr;
	ipv6_local_error(sk, EMSGSIZE, &fl6, mtu);
}
EXPORT_SYMBOL(xfrm6_local_error);

void xfrm6_local_rxpmtu(struct sk_buff *skb, u32 mtu)
{
	struct sock *sk = skb->sk;
	struct flowi6 fl6 = {};
	fl6.flowi6_oif = sk->skc_bound_dev_if;
	fl6.daddr = ipv6_hdr(skb)->daddr;
	ipv6_local_rxpmtu(sk, &fl6, mtu);
}
EXPORT_SYMBOL(xfrm6_local_rxpmtu);

int xfrm6_find_1stfragopt(struct xfrm_state *, struct sk_buff *skb, u8 **prevhdr)
{
	return ip6_find_1stfragopt(skb, prevhdr);
}
EXPORT_SYMBOL(xfrm6_find_1stfragopt);

} // extern "C"
