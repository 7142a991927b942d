// IPv4's part of transforming a packet on output that mode code builds
// on: the tunnel size check and header extraction of a packet about to be
// wrapped, the preparation of a tunnel's outer header, and the report of
// a packet too big to a local sender.
#include <uapi/varno/icmp.h>
#include <uapi/varno/ip.h>
#include <varno/byteorder.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/icmp.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/skbuff.h>
#include <varno/xfrm.h>

namespace {

// A packet with don't-fragment set that may not be fragmented here and
// does not fit its route cannot be sent: its sender hears of it, a local
// one through its error queue, a forwarding one by ICMP.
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

} // namespace

extern "C" {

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

void xfrm4_local_error(struct sk_buff *skb, u32 mtu)
{
	const auto *hdr = reinterpret_cast<const struct iphdr *>(
		skb->encapsulation ? skb->head + skb->inner_network_header : skb_network_header(skb));
	ip_local_error(skb->sk, EMSGSIZE, hdr->daddr, skb->sk->skc_dport, mtu);
}
EXPORT_SYMBOL(xfrm4_local_error);

} // extern "C"
