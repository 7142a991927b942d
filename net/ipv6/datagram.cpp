// IPv6 datagram sockets' reports about their own sends: an extended error
// on the error queue, and the path-MTU report a reader may ask for.
#include <uapi/varno/in.h>
#include <varno/errqueue.h>
#include <varno/ipv6_proto.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>

// The path-MTU report: where it was found too small and to what.
struct ip6_mtuinfo {
	struct sockaddr_in6 ip6m_addr;
	u32 ip6m_mtu;
};
static_assert(sizeof(struct ip6_mtuinfo) == 32);

namespace {

// A packet of only an IPv6 header naming dst, its data starting after it.
struct sk_buff *header_only_packet(const struct in6_addr *dst)
{
	struct sk_buff *skb = alloc_skb(sizeof(struct ipv6hdr), GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_put(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	struct ipv6hdr *iph = ipv6_hdr(skb);
	memset(iph, 0, sizeof(*iph));
	iph->daddr = *dst;
	skb_pull(skb, sizeof(struct ipv6hdr));
	skb_reset_transport_header(skb);
	return skb;
}

} // namespace

extern "C" void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	if (!np || !np->recverr)
		return;
	struct sk_buff *skb = header_only_packet(&fl6->daddr);
	if (!skb)
		return;
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	serr->ee = {static_cast<u32>(err), EE_ORIGIN_LOCAL, 0, 0, 0, info, 0};
	serr->addr_offset = __builtin_offsetof(struct ipv6hdr, daddr);
	serr->port = fl6->uli.ports.dport;
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}

extern "C" void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (!np || !np->rxopt.bits.rxpmtu)
		return;
	struct sk_buff *skb = header_only_packet(&fl6->daddr);
	if (!skb)
		return;
	auto *mtu_info = reinterpret_cast<struct ip6_mtuinfo *>(skb->cb);
	memset(mtu_info, 0, sizeof(*mtu_info));
	mtu_info->ip6m_mtu = mtu;
	mtu_info->ip6m_addr.sin6_family = 10;
	mtu_info->ip6m_addr.sin6_scope_id = static_cast<u32>(fl6->flowi6_oif);
	mtu_info->ip6m_addr.sin6_addr = fl6->daddr;
	struct sk_buff *old = __atomic_exchange_n(&np->rxpmtu, skb, __ATOMIC_ACQ_REL);
	kfree_skb(old);
}
