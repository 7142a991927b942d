// IPv4's half of the output loop: the entry a bundle route's output
// names, the size check before a tunnel mode wraps a packet, the header
// extraction modes build the outer header from, and the report of a
// packet too long for its path to the local sender.
#include <uapi/varno/icmp.h>
#include <uapi/varno/socket.h>
#include <varno/byteorder.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/icmp.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/netfilter.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/xfrm.h>

namespace {

// A packet that may not be fragmented and is longer than the route's MTU
// is refused before it is wrapped: the local sender, or else the source
// by ICMP, learns the MTU.
int xfrm4_tunnel_check_size(struct sk_buff *skb)
{
	if (IPCB(skb)->flags & IPSKB_XFRM_TUNNEL_SIZE)
		return 0;
	if (!(ip_hdr(skb)->frag_off & htons(IP_DF)) || skb->ignore_df)
		return 0;
	const unsigned int mtu = dst_mtu(skb_dst(skb));
	if (skb->len <= mtu)
		return 0;
	if (skb->sk)
		xfrm_local_error(skb, static_cast<int>(mtu));
	else
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
	return -EMSGSIZE;
}

int __xfrm4_output(struct sk_buff *skb)
{
	struct xfrm_state *x = skb_dst(skb)->xfrm;
	if (!x) {
		// Filtering changed the route: it leaves untransformed.
		IPCB(skb)->flags |= IPSKB_REROUTED;
		return dst_output(skb);
	}
	return x->outer_mode->afinfo->output_finish(skb);
}

} // namespace

extern "C" {

int xfrm4_extract_header(struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
	cb->ihl = sizeof(*iph);
	cb->id = iph->id;
	cb->frag_off = iph->frag_off;
	cb->tos = iph->tos;
	cb->ttl = iph->ttl;
	cb->optlen = static_cast<u8>(iph->ihl * 4 - sizeof(*iph));
	memset(cb->flow_lbl, 0, sizeof(cb->flow_lbl));
	return 0;
}
EXPORT_SYMBOL(xfrm4_extract_header);

int xfrm4_extract_output(struct xfrm_state *, struct sk_buff *skb)
{
	if (const int err = xfrm4_tunnel_check_size(skb))
		return err;
	XFRM_MODE_SKB_CB(skb)->protocol = ip_hdr(skb)->protocol;
	return xfrm4_extract_header(skb);
}
EXPORT_SYMBOL(xfrm4_extract_output);

int xfrm4_prepare_output(struct xfrm_state *x, struct sk_buff *skb)
{
	if (const int err = xfrm_inner_extract_output(x, skb))
		return err;
	IPCB(skb)->flags |= IPSKB_XFRM_TUNNEL_SIZE;
	return x->outer_mode->output2(x, skb);
}
EXPORT_SYMBOL(xfrm4_prepare_output);

int xfrm4_output_finish(struct sk_buff *skb)
{
	memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
	IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
	skb->protocol = htons(ETH_P_IP);
	return xfrm_output(skb);
}
EXPORT_SYMBOL(xfrm4_output_finish);

int xfrm4_output(struct sock *, struct sk_buff *skb)
{
	if (IPCB(skb)->flags & IPSKB_REROUTED)
		return __xfrm4_output(skb);
	return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, skb, nullptr, skb_dst(skb)->dev, __xfrm4_output);
}
EXPORT_SYMBOL(xfrm4_output);

void xfrm4_local_error(struct sk_buff *skb, u32 mtu)
{
	const struct iphdr *hdr = skb->encapsulation ? reinterpret_cast<const struct iphdr *>(
								     skb->head + skb->inner_network_header)
						     : ip_hdr(skb);
	ip_local_error(skb->sk, EMSGSIZE, hdr->daddr, skb->sk->skc_dport, mtu);
}
EXPORT_SYMBOL(xfrm4_local_error);

} // extern "C"
