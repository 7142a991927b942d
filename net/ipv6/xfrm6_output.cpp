// IPv6's part of transforming a packet on output that mode code builds
// on: the size check and header extraction of a packet about to be
// wrapped in a tunnel, the preparation of the outer header, and the
// reports of a packet too big to a local sender.
#include <uapi/varno/icmpv6.h>
#include <uapi/varno/in.h>
#include <uapi/varno/ipv6.h>
#include <uapi/varno/socket.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/icmpv6.h>
#include <varno/inet_sock.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/xfrm.h>

namespace {

// The IPv6 header a local error names: the inner one of an encapsulated
// packet.
const struct ipv6hdr *reported_header(const struct sk_buff *skb)
{
	return reinterpret_cast<const struct ipv6hdr *>(skb->encapsulation ? skb->head + skb->inner_network_header
									    : skb_network_header(skb));
}

// UDP and raw senders that set don't-fragment learn the path MTU instead
// of an error.
bool wants_rxpmtu(const struct sock *sk)
{
	return (sk->sk_protocol == IPPROTO_UDP || sk->sk_type == SOCK_RAW) && inet6_sk(sk) && inet6_sk(sk)->dontfrag;
}

} // namespace

extern "C" {

int xfrm6_extract_output(struct xfrm_state *, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	unsigned int mtu = dst_mtu(dst);
	if (mtu < IPV6_MIN_MTU)
		mtu = IPV6_MIN_MTU;
	if (!skb->ignore_df && skb->len > mtu) {
		skb->dev = dst->dev;
		if (skb->sk && wants_rxpmtu(skb->sk))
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

void xfrm6_local_error(struct sk_buff *skb, u32 mtu)
{
	struct sock *sk = skb->sk;
	struct flowi6 fl6 = {};
	fl6.daddr = reported_header(skb)->daddr;
	fl6.uli.ports.dport = sk->skc_dport;
	ipv6_local_error(sk, EMSGSIZE, &fl6, mtu);
}
EXPORT_SYMBOL(xfrm6_local_error);

void xfrm6_local_rxpmtu(struct sk_buff *skb, u32 mtu)
{
	struct sock *sk = skb->sk;
	struct flowi6 fl6 = {};
	fl6.flowi6_oif = sk->skc_bound_dev_if;
	fl6.daddr = reported_header(skb)->daddr;
	ipv6_local_rxpmtu(sk, &fl6, mtu);
}
EXPORT_SYMBOL(xfrm6_local_rxpmtu);

} // extern "C"
