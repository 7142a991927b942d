// IPv4's half of the input loop: the entry from the protocol handlers,
// ESP carried in UDP, and the finish of a transport-mode packet, which
// goes through the pre-routing hook again as the packet it now is.
#include <varno/byteorder.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ip.h>
#include <varno/netfilter.h>
#include <varno/route.h>
#include <varno/skbuff.h>
#include <varno/udp.h>
#include <varno/xfrm.h>

namespace {

// UDP encapsulation types of ESP.
enum : u8 {
	UDP_ENCAP_ESPINUDP_NON_IKE = 1, // after an 8-byte zero marker
	UDP_ENCAP_ESPINUDP = 2,
};

constexpr u8 nat_keepalive = 0xff;

int xfrm4_rcv_encap_finish(struct sk_buff *skb)
{
	if (!skb_dst(skb)) {
		const struct iphdr *iph = ip_hdr(skb);
		if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
			kfree_skb(skb);
			return NET_RX_DROP;
		}
	}
	return dst_input(skb);
}

u32 udp_word(const u8 *p)
{
	u32 w;
	__builtin_memcpy(&w, p, sizeof(w));
	return w;
}

} // namespace

extern "C" {

int xfrm4_extract_input(struct xfrm_state *, struct sk_buff *skb) { return xfrm4_extract_header(skb); }
EXPORT_SYMBOL(xfrm4_extract_input);

int xfrm4_rcv(struct sk_buff *skb)
{
	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = nullptr;
	XFRM_SPI_SKB_CB(skb)->family = AF_INET;
	XFRM_SPI_SKB_CB(skb)->daddroff = __builtin_offsetof(struct iphdr, daddr);
	return xfrm_input(skb, ip_hdr(skb)->protocol, 0, 0);
}
EXPORT_SYMBOL(xfrm4_rcv);

int xfrm4_transport_finish(struct sk_buff *skb, int)
{
	struct iphdr *iph = ip_hdr(skb);
	iph->protocol = XFRM_MODE_SKB_CB(skb)->protocol;
	skb_push(skb, static_cast<unsigned int>(skb->data - skb_network_header(skb)));
	iph->tot_len = htons(static_cast<u16>(skb->len));
	ip_send_check(iph);
	NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, skb, skb->dev, nullptr, xfrm4_rcv_encap_finish);
	return 0;
}
EXPORT_SYMBOL(xfrm4_transport_finish);

// The receive hook of a UDP socket with an encapsulation type: 1 hands
// the datagram on to the socket, 0 means it was taken (an ESP packet, or
// a keep-alive, which is consumed).
int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb)
{
	const u8 encap_type = udp_sk(sk)->encap_type;
	if (!encap_type)
		return 1;
	const unsigned int payload = skb->len - sizeof(struct udphdr);
	if (!pskb_may_pull(skb, sizeof(struct udphdr) + (payload < 8 ? payload : 8)))
		return 1;
	const u8 *data = reinterpret_cast<const u8 *>(udp_hdr(skb)) + sizeof(struct udphdr);
	unsigned int strip;
	if (payload == 1 && data[0] == nat_keepalive) {
		kfree_skb(skb);
		return 0;
	}
	if (encap_type == UDP_ENCAP_ESPINUDP_NON_IKE) {
		if (payload > 16 && !udp_word(data) && !udp_word(data + 4))
			strip = sizeof(struct udphdr) + 8;
		else
			return 1;
	} else {
		// A first word of zero marks IKE, which the socket takes.
		if (payload > 8 && udp_word(data))
			strip = sizeof(struct udphdr);
		else
			return 1;
	}
	if (skb_unclone(skb, GFP_ATOMIC)) {
		kfree_skb(skb);
		return 0;
	}
	struct iphdr *iph = ip_hdr(skb);
	const unsigned int iphlen = iph->ihl * 4u;
	iph->tot_len = htons(static_cast<u16>(ntohs(iph->tot_len) - strip));
	if (skb->len < iphlen + strip) {
		kfree_skb(skb);
		return 0;
	}
	skb_pull(skb, strip);
	skb_reset_transport_header(skb);
	return xfrm4_rcv_encap(skb, IPPROTO_ESP, 0, encap_type);
}
EXPORT_SYMBOL(xfrm4_udp_encap_rcv);

} // extern "C"
