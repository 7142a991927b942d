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

#include "../ipv4/tcp_offload_family.h"

extern "C" {

int tcp_v6_gso_send_check(struct sk_buff *skb)
{
	return tcp_family_gso_send_check(
		skb, [skb] { __tcp_v6_send_check(skb, &ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr); });
}
EXPORT_SYMBOL(tcp_v6_gso_send_check);

struct sk_buff **tcp6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	return tcp_family_gro_receive<struct ipv6hdr>(
		head, skb,
		[](const struct ipv6hdr *iph, unsigned int len, __wsum sum) {
			return csum_ipv6_magic(&iph->saddr, &iph->daddr, len, IPPROTO_TCP, sum);
		},
		// The pseudo-header's sum, uncomplemented, starts the
		// segment's.
		[](const struct ipv6hdr *iph, unsigned int len) {
			return static_cast<__wsum>(
				static_cast<u16>(~csum_ipv6_magic(&iph->saddr, &iph->daddr, len, IPPROTO_TCP, 0)));
		});
}
EXPORT_SYMBOL(tcp6_gro_receive);

int tcp6_gro_complete(struct sk_buff *skb, int thoff)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	return tcp_family_gro_complete(
		skb,
		static_cast<u16>(~csum_ipv6_magic(&iph->saddr, &iph->daddr, skb->len - static_cast<unsigned int>(thoff),
						  IPPROTO_TCP, 0)),
		SKB_GSO_TCPV6);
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
