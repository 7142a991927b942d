// IPv6's receive dispatch of the IPsec protocols: ESP, AH and compression
// each keep an ordered list of handlers that transform modules register;
// the IPv6 layer delivers a protocol while its list is not empty.
//
// xfrm6_protocol_mutex serialises writers; receive, error and outcome
// paths walk the lists under RCU.
#include <uapi/varno/icmpv6.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/icmpv6.h>
#include <varno/ipv6_proto.h>
#include <varno/mutex.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/xfrm.h>
#include <varno/xfrm_protocol_list.h>

namespace {

constinit struct xfrm6_protocol *esp6_handlers = nullptr;
constinit struct xfrm6_protocol *ah6_handlers = nullptr;
constinit struct xfrm6_protocol *ipcomp6_handlers = nullptr;
DEFINE_MUTEX(xfrm6_protocol_mutex);

struct xfrm6_protocol **proto_handlers(u8 protocol)
{
	switch (protocol) {
	case IPPROTO_ESP:
		return &esp6_handlers;
	case IPPROTO_AH:
		return &ah6_handlers;
	case IPPROTO_COMP:
		return &ipcomp6_handlers;
	default:
		return nullptr;
	}
}

int xfrm6_protocol_rcv(struct sk_buff *skb, u8 protocol)
{
	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip6 = nullptr;
	const int ret = xfrm_protocol_list::first_taker(
		proto_handlers(protocol), -EINVAL, [skb](struct xfrm6_protocol *h) { return h->handler(skb); });
	if (ret != -EINVAL)
		return ret;
	// Every handler passed: the sender learns the port is unreachable.
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;
}

void xfrm6_protocol_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, u32 info,
			u8 protocol)
{
	xfrm_protocol_list::first_taker(proto_handlers(protocol), 1, [&](struct xfrm6_protocol *h) {
		return h->err_handler(skb, opt, type, code, offset, info) == 0 ? 0 : 1;
	});
}

int xfrm6_esp_rcv(struct sk_buff *skb) { return xfrm6_protocol_rcv(skb, IPPROTO_ESP); }
int xfrm6_ah_rcv(struct sk_buff *skb) { return xfrm6_protocol_rcv(skb, IPPROTO_AH); }
int xfrm6_ipcomp_rcv(struct sk_buff *skb) { return xfrm6_protocol_rcv(skb, IPPROTO_COMP); }
void xfrm6_esp_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, u32 info)
{
	xfrm6_protocol_err(skb, opt, type, code, offset, info, IPPROTO_ESP);
}
void xfrm6_ah_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, u32 info)
{
	xfrm6_protocol_err(skb, opt, type, code, offset, info, IPPROTO_AH);
}
void xfrm6_ipcomp_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, u32 info)
{
	xfrm6_protocol_err(skb, opt, type, code, offset, info, IPPROTO_COMP);
}

const struct inet6_protocol esp6_protocol = {
	.early_demux = nullptr,
	.handler = xfrm6_esp_rcv,
	.err_handler = xfrm6_esp_err,
	.flags = PROTO6_NO_POLICY,
};

const struct inet6_protocol ah6_protocol = {
	.early_demux = nullptr,
	.handler = xfrm6_ah_rcv,
	.err_handler = xfrm6_ah_err,
	.flags = PROTO6_NO_POLICY,
};

const struct inet6_protocol ipcomp6_protocol = {
	.early_demux = nullptr,
	.handler = xfrm6_ipcomp_rcv,
	.err_handler = xfrm6_ipcomp_err,
	.flags = PROTO6_NO_POLICY,
};

const struct inet6_protocol *netproto(u8 protocol)
{
	switch (protocol) {
	case IPPROTO_ESP:
		return &esp6_protocol;
	case IPPROTO_AH:
		return &ah6_protocol;
	default:
		return &ipcomp6_protocol;
	}
}

struct xfrm_input_afinfo xfrm6_input_afinfo = {
	.family = AF_INET6,
	.owner = nullptr,
	.callback = xfrm6_rcv_cb,
};

} // namespace

extern "C" {

int xfrm6_rcv_cb(struct sk_buff *skb, u8 protocol, int err)
{
	struct xfrm6_protocol **head = proto_handlers(protocol);
	if (!head)
		return 0;
	const int ret = xfrm_protocol_list::first_taker(head, 1, [skb, err](struct xfrm6_protocol *h) {
		const int r = h->cb_handler(skb, err);
		return r > 0 ? 1 : r;
	});
	return ret == 1 ? 0 : ret;
}
EXPORT_SYMBOL(xfrm6_rcv_cb);

int xfrm6_protocol_register(struct xfrm6_protocol *handler, unsigned char protocol)
{
	struct xfrm6_protocol **head = proto_handlers(protocol);
	if (!head)
		return -EINVAL;
	return xfrm_protocol_list::register_handler(
		head, handler, xfrm6_protocol_mutex, [protocol] { return inet6_add_protocol(netproto(protocol), protocol); },
		__func__);
}
EXPORT_SYMBOL(xfrm6_protocol_register);

int xfrm6_protocol_deregister(struct xfrm6_protocol *handler, unsigned char protocol)
{
	struct xfrm6_protocol **head = proto_handlers(protocol);
	if (!head)
		return -EINVAL;
	return xfrm_protocol_list::deregister_handler(
		head, handler, xfrm6_protocol_mutex, [protocol] { return inet6_del_protocol(netproto(protocol), protocol); },
		__func__);
}
EXPORT_SYMBOL(xfrm6_protocol_deregister);

int xfrm6_protocol_init(void) { return xfrm_input_register_afinfo(&xfrm6_input_afinfo); }

void xfrm6_protocol_fini(void) { xfrm_input_unregister_afinfo(&xfrm6_input_afinfo); }

} // extern "C"
