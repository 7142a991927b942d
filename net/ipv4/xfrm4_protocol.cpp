// IPv4's receive dispatch of the IPsec protocols: ESP, AH and compression
// each keep an ordered list of handlers that transform modules register;
// the IP layer delivers a protocol while its list is not empty.
//
// xfrm4_protocol_mutex serialises writers; receive, error and outcome
// paths walk the lists under RCU.
#include <uapi/varno/icmp.h>
#include <uapi/varno/socket.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/icmp.h>
#include <varno/ip.h>
#include <varno/mutex.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/xfrm.h>
#include <varno/xfrm_protocol_list.h>

namespace {

constinit struct xfrm4_protocol *esp4_handlers = nullptr;
constinit struct xfrm4_protocol *ah4_handlers = nullptr;
constinit struct xfrm4_protocol *ipcomp4_handlers = nullptr;
DEFINE_MUTEX(xfrm4_protocol_mutex);

struct xfrm4_protocol **proto_handlers(u8 protocol)
{
	switch (protocol) {
	case IPPROTO_ESP:
		return &esp4_handlers;
	case IPPROTO_AH:
		return &ah4_handlers;
	case IPPROTO_COMP:
		return &ipcomp4_handlers;
	default:
		return nullptr;
	}
}

// Every handler passed: the sender learns the port is unreachable.
int no_taker(struct sk_buff *skb)
{
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;
}

int xfrm4_protocol_rcv(struct sk_buff *skb, u8 protocol)
{
	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = nullptr;
	const int ret = xfrm_protocol_list::first_taker(
		proto_handlers(protocol), -EINVAL, [skb](struct xfrm4_protocol *h) { return h->handler(skb); });
	return ret == -EINVAL ? no_taker(skb) : ret;
}

void xfrm4_protocol_err(struct sk_buff *skb, u32 info, u8 protocol)
{
	xfrm_protocol_list::first_taker(proto_handlers(protocol), 1, [skb, info](struct xfrm4_protocol *h) {
		return h->err_handler(skb, info) == 0 ? 0 : 1;
	});
}

int xfrm4_esp_rcv(struct sk_buff *skb) { return xfrm4_protocol_rcv(skb, IPPROTO_ESP); }
int xfrm4_ah_rcv(struct sk_buff *skb) { return xfrm4_protocol_rcv(skb, IPPROTO_AH); }
int xfrm4_ipcomp_rcv(struct sk_buff *skb) { return xfrm4_protocol_rcv(skb, IPPROTO_COMP); }
void xfrm4_esp_err(struct sk_buff *skb, u32 info) { xfrm4_protocol_err(skb, info, IPPROTO_ESP); }
void xfrm4_ah_err(struct sk_buff *skb, u32 info) { xfrm4_protocol_err(skb, info, IPPROTO_AH); }
void xfrm4_ipcomp_err(struct sk_buff *skb, u32 info) { xfrm4_protocol_err(skb, info, IPPROTO_COMP); }

const struct net_protocol esp4_protocol = {
	.early_demux = nullptr,
	.handler = xfrm4_esp_rcv,
	.err_handler = xfrm4_esp_err,
	.no_policy = 1,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 0,
};

const struct net_protocol ah4_protocol = {
	.early_demux = nullptr,
	.handler = xfrm4_ah_rcv,
	.err_handler = xfrm4_ah_err,
	.no_policy = 1,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 0,
};

const struct net_protocol ipcomp4_protocol = {
	.early_demux = nullptr,
	.handler = xfrm4_ipcomp_rcv,
	.err_handler = xfrm4_ipcomp_err,
	.no_policy = 1,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 0,
};

const struct net_protocol *netproto(u8 protocol)
{
	switch (protocol) {
	case IPPROTO_ESP:
		return &esp4_protocol;
	case IPPROTO_AH:
		return &ah4_protocol;
	default:
		return &ipcomp4_protocol;
	}
}

struct xfrm_input_afinfo xfrm4_input_afinfo = {
	.family = AF_INET,
	.owner = nullptr,
	.callback = xfrm4_rcv_cb,
};

} // namespace

extern "C" {

int xfrm4_rcv_cb(struct sk_buff *skb, u8 protocol, int err)
{
	struct xfrm4_protocol **head = proto_handlers(protocol);
	if (!head)
		return 0;
	const int ret = xfrm_protocol_list::first_taker(head, 1, [skb, err](struct xfrm4_protocol *h) {
		const int r = h->cb_handler(skb, err);
		return r > 0 ? 1 : r;
	});
	return ret == 1 ? 0 : ret;
}
EXPORT_SYMBOL(xfrm4_rcv_cb);

int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, u32 spi, int encap_type)
{
	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = nullptr;
	XFRM_SPI_SKB_CB(skb)->family = AF_INET;
	XFRM_SPI_SKB_CB(skb)->daddroff = __builtin_offsetof(struct iphdr, daddr);
	struct xfrm4_protocol **head = nexthdr >= 0 && nexthdr <= 255 ? proto_handlers(static_cast<u8>(nexthdr))
								    : nullptr;
	if (!head)
		return no_taker(skb);
	const int ret = xfrm_protocol_list::first_taker(head, -EINVAL, [&](struct xfrm4_protocol *h) {
		return h->input_handler(skb, nexthdr, spi, encap_type);
	});
	return ret == -EINVAL ? no_taker(skb) : ret;
}
EXPORT_SYMBOL(xfrm4_rcv_encap);

int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol)
{
	struct xfrm4_protocol **head = proto_handlers(protocol);
	if (!head)
		return -EINVAL;
	return xfrm_protocol_list::register_handler(
		head, handler, xfrm4_protocol_mutex, [protocol] { return inet_add_protocol(netproto(protocol), protocol); },
		__func__);
}
EXPORT_SYMBOL(xfrm4_protocol_register);

int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol)
{
	struct xfrm4_protocol **head = proto_handlers(protocol);
	if (!head)
		return -EINVAL;
	return xfrm_protocol_list::deregister_handler(
		head, handler, xfrm4_protocol_mutex, [protocol] { return inet_del_protocol(netproto(protocol), protocol); },
		__func__);
}
EXPORT_SYMBOL(xfrm4_protocol_deregister);

void xfrm4_protocol_init(void) { xfrm_input_register_afinfo(&xfrm4_input_afinfo); }

} // extern "C"
