// TCP's part in software segmentation and receive aggregation over IPv6:
// the family-independent work is TCP's (net/ipv4/tcp_offload.cpp); these
// wrappers set up and verify the checksum against the IPv6 pseudo-header.
// The IPv6 offload layer finds them as protocol 6 of its table.
#include <asm/checksum.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ipv6_proto.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/tcp.h>
#include <varno/tcp_ipv6.h>

extern "C" {

int tcp_v6_gso_send_check(struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		return -EINVAL;
	const struct ipv6hdr *ipv6h = ipv6_hdr(skb);
	struct tcphdr *th = tcp_hdr(skb);
	th->check = 0;
	skb->ip_summed = CHECKSUM_PARTIAL;
	th->check = static_cast<u16>(~csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len, IPPROTO_TCP, 0));
	skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(struct tcphdr, check);
	return 0;
}
EXPORT_SYMBOL(tcp_v6_gso_send_check);

struct sk_buff **tcp6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	if (!NAPI_GRO_CB(skb)->flush) {
		const auto *iph = static_cast<const struct ipv6hdr *>(skb_gro_network_header(skb));
		const unsigned int len = skb_gro_len(skb);
		bool good = true;
		switch (skb->ip_summed) {
		case CHECKSUM_COMPLETE:
			good = !csum_ipv6_magic(&iph->saddr, &iph->daddr, len, IPPROTO_TCP, NAPI_GRO_CB(skb)->csum);
			break;
		case CHECKSUM_NONE: {
			// The pseudo-header's sum, uncomplemented, starts the
			// segment's.
			const auto pseudo = static_cast<__wsum>(
				static_cast<u16>(~csum_ipv6_magic(&iph->saddr, &iph->daddr, len, IPPROTO_TCP, 0)));
			good = !csum_fold(skb_checksum(skb, static_cast<int>(skb_gro_offset(skb)), static_cast<int>(len),
						       pseudo));
			break;
		}
		default:
			// Verified by the device, or never summed (from this host).
			break;
		}
		if (!good) {
			NAPI_GRO_CB(skb)->flush = 1;
			return nullptr;
		}
		if (skb->ip_summed == CHECKSUM_COMPLETE || skb->ip_summed == CHECKSUM_NONE)
			skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
	return tcp_gro_receive(head, skb);
}
EXPORT_SYMBOL(tcp6_gro_receive);

int tcp6_gro_complete(struct sk_buff *skb, int thoff)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct tcphdr *th = tcp_hdr(skb);
	th->check = static_cast<u16>(~csum_ipv6_magic(&iph->saddr, &iph->daddr,
						      skb->len - static_cast<unsigned int>(thoff), IPPROTO_TCP, 0));
	skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
	return tcp_gro_complete(skb);
}
EXPORT_SYMBOL(tcp6_gro_complete);

} // extern "C"

namespace {

constexpr struct net_offload tcpv6_offload = {
	.callbacks =
		{
			.gso_segment = tcp_gso_segment,
			.gso_send_check = tcp_v6_gso_send_check,
			.gro_receive = tcp6_gro_receive,
			.gro_complete = tcp6_gro_complete,
		},
	.flags = 0,
};

} // namespace

extern "C" int tcpv6_offload_init(void)
{
	return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP);
}
