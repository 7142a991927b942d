// IPv6's half of the input loop: the entries from the protocol handlers,
// the finish of a transport-mode packet through the pre-routing hook, and
// the address-based input of Mobile IPv6's home address option and
// type-2 routing header.
#include <uapi/varno/socket.h>
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/skbuff.h>
#include <varno/spinlock.h>
#include <varno/xfrm.h>

namespace {

// Whether x may take the packet: the exact lookup, or a wildcard-receive
// association, that is valid and not past its hard limits.
bool addr_input_usable(struct xfrm_state *x, bool exact)
{
	SpinLockGuard guard(x->lock);
	return (exact || (x->props.flags & XFRM_STATE_WILDRECV)) && x->km.state == XFRM_STATE_VALID &&
	       !xfrm_state_check_expire(x);
}

} // namespace

extern "C" {

int xfrm6_extract_input(struct xfrm_state *, struct sk_buff *skb) { return xfrm6_extract_header(skb); }
EXPORT_SYMBOL(xfrm6_extract_input);

int xfrm6_rcv_spi(struct sk_buff *skb, int nexthdr, u32 spi)
{
	XFRM_SPI_SKB_CB(skb)->family = AF_INET6;
	XFRM_SPI_SKB_CB(skb)->daddroff = __builtin_offsetof(struct ipv6hdr, daddr);
	return xfrm_input(skb, nexthdr, spi, 0);
}
EXPORT_SYMBOL(xfrm6_rcv_spi);

int xfrm6_rcv(struct sk_buff *skb)
{
	return xfrm6_rcv_spi(skb, skb_network_header(skb)[IP6CB(skb)->nhoff], 0);
}
EXPORT_SYMBOL(xfrm6_rcv);

int xfrm6_transport_finish(struct sk_buff *skb, int)
{
	skb_network_header(skb)[IP6CB(skb)->nhoff] = XFRM_MODE_SKB_CB(skb)->protocol;
	ipv6_hdr(skb)->payload_len = htons(static_cast<u16>(skb->len));
	skb_push(skb, static_cast<unsigned int>(skb->data - skb_network_header(skb)));
	NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, skb, skb->dev, nullptr, ip6_rcv_finish);
	return -1;
}
EXPORT_SYMBOL(xfrm6_transport_finish);

int xfrm6_input_addr(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr, u8 proto)
{
	if (!secpath_make_private(skb))
		return -1;
	if (skb->sp->len + 1 >= XFRM_MAX_DEPTH)
		return -1;
	struct net *net = dev_net(skb->dev);
	const auto *any = reinterpret_cast<const union xfrm_address_t *>(&in6addr_any);
	const auto *d = reinterpret_cast<const union xfrm_address_t *>(daddr);
	const auto *s = reinterpret_cast<const union xfrm_address_t *>(saddr);
	const union xfrm_address_t *tries[3][2] = {{d, s}, {d, any}, {any, any}};
	struct xfrm_state *x = nullptr;
	for (int i = 0; i < 3 && !x; i++) {
		x = xfrm_state_lookup_byaddr(net, skb->mark, tries[i][0], tries[i][1], proto, AF_INET6);
		if (!x)
			continue;
		if (addr_input_usable(x, i == 0) && x->type->input(x, skb) > 0)
			break;
		xfrm_state_release(x);
		x = nullptr;
	}
	if (!x) {
		xfrm_audit_state_notfound_simple(skb, AF_INET6);
		return -1;
	}
	skb->sp->xvec[skb->sp->len++] = x;
	SpinLockGuard guard(x->lock);
	x->curlft.bytes += skb->len;
	x->curlft.packets++;
	return 1;
}
EXPORT_SYMBOL(xfrm6_input_addr);

} // extern "C"
