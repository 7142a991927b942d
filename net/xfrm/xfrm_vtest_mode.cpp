// Test piece, not part of the design (see include/varno/xfrm_vtest.h):
// transport and tunnel modes for IPv4 and IPv6, written on the families'
// header extraction and preparation routines.
//
// Transport output opens room for the type's header between the IP
// header (with the extension headers that stay before it) and the
// payload; transport input closes it again. Tunnel output builds a new
// outer header in front of the whole packet from what extraction
// recorded; tunnel input checks that a whole packet of its family is
// inside and starts the packet there.
#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/ipv6.h>
#include <uapi/varno/socket.h>
#include <varno/byteorder.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/inet6.h>
#include <varno/inetpeer.h>
#include <varno/ip.h>
#include <varno/ipv6_proto.h>
#include <varno/module.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/xfrm.h>
#include <varno/xfrm_vtest.h>

namespace {

int transport4_output(struct xfrm_state *x, struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);
	const int ihl = iph->ihl * 4;
	skb_set_network_header(skb, -x->props.header_len);
	skb->mac_header = static_cast<u16>(skb->network_header + __builtin_offsetof(struct iphdr, protocol));
	skb->transport_header = static_cast<u16>(skb->network_header + ihl);
	skb_pull(skb, static_cast<unsigned int>(ihl));
	memmove(skb_network_header(skb), iph, static_cast<size_t>(ihl));
	return 0;
}

// The headers before the transform's (data - transport header) move up
// to the payload; the network header follows them.
int close_room(struct sk_buff *skb)
{
	const int ihl = static_cast<int>(skb->data - skb_transport_header(skb));
	if (skb->transport_header != skb->network_header) {
		memmove(skb_transport_header(skb), skb_network_header(skb), static_cast<size_t>(ihl));
		skb->network_header = skb->transport_header;
	}
	skb_reset_transport_header(skb);
	return ihl;
}

int transport4_input(struct xfrm_state *, struct sk_buff *skb)
{
	const int ihl = close_room(skb);
	ip_hdr(skb)->tot_len = htons(static_cast<u16>(skb->len + ihl));
	return 0;
}

int transport6_output(struct xfrm_state *x, struct sk_buff *skb)
{
	u8 *prevhdr;
	const int hdr_len = x->type->hdr_offset(x, skb, &prevhdr);
	if (hdr_len < 0)
		return hdr_len;
	struct ipv6hdr *iph = ipv6_hdr(skb);
	skb_set_network_header(skb, -x->props.header_len);
	skb->mac_header = static_cast<u16>(skb->network_header + (prevhdr - reinterpret_cast<u8 *>(iph)));
	skb->transport_header = static_cast<u16>(skb->network_header + hdr_len);
	skb_pull(skb, static_cast<unsigned int>(hdr_len));
	memmove(skb_network_header(skb), iph, static_cast<size_t>(hdr_len));
	return 0;
}

int transport6_input(struct xfrm_state *, struct sk_buff *skb)
{
	const int ihl = close_room(skb);
	ipv6_hdr(skb)->payload_len = htons(static_cast<u16>(skb->len + ihl - sizeof(struct ipv6hdr)));
	return 0;
}

// The outer header starts header_len bytes before the inner packet; the
// type's header follows it.
u8 *open_outer(struct xfrm_state *x, struct sk_buff *skb, size_t outer_len, size_t proto_offset)
{
	skb_set_network_header(skb, -x->props.header_len);
	skb->mac_header = static_cast<u16>(skb->network_header + proto_offset);
	skb->transport_header = static_cast<u16>(skb->network_header + outer_len);
	return skb_network_header(skb);
}

// The route the outer packet takes after this level.
struct dst_entry *outer_route(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	return dst->child ? dst->child : dst;
}

int tunnel4_output2(struct xfrm_state *x, struct sk_buff *skb)
{
	const struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
	auto *top = reinterpret_cast<struct iphdr *>(
		open_outer(x, skb, sizeof(struct iphdr), __builtin_offsetof(struct iphdr, protocol)));
	top->ihl = 5;
	top->version = 4;
	top->protocol = static_cast<u8>(xfrm_af2proto(skb_dst(skb)->ops->family));
	top->tos = cb->tos;
	top->frag_off = (x->props.flags & XFRM_STATE_NOPMTUDISC) ? 0 : (cb->frag_off & htons(IP_DF));
	top->ttl = static_cast<u8>(sysctl_ip_default_ttl);
	top->saddr = x->props.saddr.a4;
	top->daddr = x->id.daddr.a4;
	top->tot_len = 0;
	top->check = 0;
	__ip_select_ident(top, 1);
	return 0;
}

int tunnel6_output2(struct xfrm_state *x, struct sk_buff *skb)
{
	const struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
	auto *top = reinterpret_cast<struct ipv6hdr *>(
		open_outer(x, skb, sizeof(struct ipv6hdr), __builtin_offsetof(struct ipv6hdr, nexthdr)));
	top->version = 6;
	top->priority = static_cast<u8>(cb->tos >> 4);
	memcpy(top->flow_lbl, cb->flow_lbl, sizeof(top->flow_lbl));
	top->flow_lbl[0] = static_cast<u8>((cb->tos << 4) | (cb->flow_lbl[0] & 0x0f));
	top->payload_len = 0;
	top->nexthdr = static_cast<u8>(xfrm_af2proto(skb_dst(skb)->ops->family));
	top->hop_limit = static_cast<u8>(ip6_dst_hoplimit(outer_route(skb)));
	top->saddr = x->props.saddr.in6;
	top->daddr = x->id.daddr.in6;
	return 0;
}

// The inner packet of a tunnel of family must be whole and of it.
template <unsigned short Family>
int tunnel_input2(struct xfrm_state *, struct sk_buff *skb)
{
	constexpr unsigned int header = Family == AF_INET ? sizeof(struct iphdr) : sizeof(struct ipv6hdr);
	if (XFRM_MODE_SKB_CB(skb)->protocol != xfrm_af2proto(Family))
		return -EINVAL;
	if (!pskb_may_pull(skb, header) || skb_unclone(skb, GFP_ATOMIC))
		return -EINVAL;
	skb_reset_network_header(skb);
	skb_reset_mac_header(skb);
	return 0;
}

struct xfrm_mode vtest_modes[] = {
	{.input2 = nullptr,
	 .input = transport4_input,
	 .output2 = nullptr,
	 .output = transport4_output,
	 .afinfo = nullptr,
	 .owner = nullptr,
	 .encap = XFRM_MODE_TRANSPORT,
	 .flags = 0},
	{.input2 = tunnel_input2<AF_INET>,
	 .input = xfrm_prepare_input,
	 .output2 = tunnel4_output2,
	 .output = xfrm4_prepare_output,
	 .afinfo = nullptr,
	 .owner = nullptr,
	 .encap = XFRM_MODE_TUNNEL,
	 .flags = XFRM_MODE_FLAG_TUNNEL},
	{.input2 = nullptr,
	 .input = transport6_input,
	 .output2 = nullptr,
	 .output = transport6_output,
	 .afinfo = nullptr,
	 .owner = nullptr,
	 .encap = XFRM_MODE_TRANSPORT,
	 .flags = 0},
	{.input2 = tunnel_input2<AF_INET6>,
	 .input = xfrm_prepare_input,
	 .output2 = tunnel6_output2,
	 .output = xfrm6_prepare_output,
	 .afinfo = nullptr,
	 .owner = nullptr,
	 .encap = XFRM_MODE_TUNNEL,
	 .flags = XFRM_MODE_FLAG_TUNNEL},
};

constexpr int mode_family(size_t i) { return i < 2 ? AF_INET : AF_INET6; }

} // namespace

extern "C" {

void xfrm_vtest_modes_unregister(void)
{
	for (size_t i = 0; i < sizeof(vtest_modes) / sizeof(vtest_modes[0]); i++)
		xfrm_unregister_mode(&vtest_modes[i], mode_family(i));
}
EXPORT_SYMBOL(xfrm_vtest_modes_unregister);

int xfrm_vtest_modes_register(struct module *owner)
{
	for (size_t i = 0; i < sizeof(vtest_modes) / sizeof(vtest_modes[0]); i++) {
		vtest_modes[i].owner = owner;
		if (const int err = xfrm_register_mode(&vtest_modes[i], mode_family(i))) {
			while (i--)
				xfrm_unregister_mode(&vtest_modes[i], mode_family(i));
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL(xfrm_vtest_modes_register);

} // extern "C"
