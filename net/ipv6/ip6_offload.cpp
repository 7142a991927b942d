// The IPv6 layer of software segmentation and of receive aggregation.
// Segmentation steps over the IPv6 header and the extension headers the
// offload table marks as such, lets the transport's handler cut the rest,
// and gives every segment its payload length (and, when a UDP datagram
// is cut into fragments, the fragment header's running offset).
// Aggregation decides which held packets a new one may join: the same
// version, flow label, next header, hop limit, addresses and extension
// headers; a different traffic class or a length that disagrees with the
// payload length sends the held packet up first.
#include <uapi/varno/if_ether.h>
#include <varno/bug.h>
#include <varno/checksum.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/ip6_frag_rules.h>
#include <varno/ipv6_proto.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/tcp_ipv6.h>

extern "C" {
struct sk_buff *ipv6_gso_segment(struct sk_buff *skb, netdev_features_t features);
int ipv6_gso_send_check(struct sk_buff *skb);
struct sk_buff **ipv6_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int ipv6_gro_complete(struct sk_buff *skb, int nhoff);
int udp_offload_init(void);
}

namespace {

constexpr unsigned int IPV6_GSO_TYPES = SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6 |
					SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_SIT |
					SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_MPLS;

const struct net_offload *offload_of(unsigned int proto) { return rcu_dereference(inet6_offloads[proto]); }

// The first 32 bits of the header without the traffic class: version and
// flow label, which every merged packet must share.
constexpr u32 version_flow_mask = 0xF00FFFFF;

} // namespace

extern "C" {

int ipv6_gso_pull_exthdrs(struct sk_buff *skb, int proto)
{
	for (;;) {
		if (proto != NEXTHDR_HOP) {
			const struct net_offload *ops = offload_of(static_cast<unsigned int>(proto));
			if (!ops || !(ops->flags & OFFLOAD6_EXTHDR))
				break;
		}
		if (!pskb_may_pull(skb, 8))
			break;
		const unsigned int len = (skb->data[1] + 1U) * 8U;
		if (!pskb_may_pull(skb, len))
			break;
		proto = skb->data[0];
		skb_pull(skb, len);
	}
	return proto;
}

int ipv6_gso_send_check(struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
		return -EINVAL;
	const int first = reinterpret_cast<const struct ipv6hdr *>(skb->data)->nexthdr;
	skb_pull(skb, sizeof(struct ipv6hdr));
	RcuReadGuard rcu;
	const int proto = ipv6_gso_pull_exthdrs(skb, first);
	const struct net_offload *ops = offload_of(static_cast<unsigned int>(proto));
	if (!ops || !ops->callbacks.gso_send_check)
		return -EPROTONOSUPPORT;
	skb_reset_transport_header(skb);
	return ops->callbacks.gso_send_check(skb);
}

struct sk_buff *ipv6_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (skb_shinfo(skb)->gso_type & ~IPV6_GSO_TYPES) [[unlikely]]
		return ERR_PTR<struct sk_buff>(-EINVAL);
	skb_reset_network_header(skb);
	const int nhoff = static_cast<int>(skb_network_header(skb) - skb_mac_header(skb));
	if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
		return ERR_PTR<struct sk_buff>(-EINVAL);

	const bool encap = SKB_GSO_CB(skb)->encap_level > 0;
	if (encap)
		features = skb->dev->hw_enc_features & netif_skb_features(skb);
	SKB_GSO_CB(skb)->encap_level += static_cast<int>(sizeof(struct ipv6hdr));

	const int first = reinterpret_cast<const struct ipv6hdr *>(skb->data)->nexthdr;
	skb_pull(skb, sizeof(struct ipv6hdr));
	struct sk_buff *segs = ERR_PTR<struct sk_buff>(-EPROTONOSUPPORT);
	bool udpfrag;
	{
		RcuReadGuard rcu;
		const int proto = ipv6_gso_pull_exthdrs(skb, first);
		if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_IPIP | SKB_GSO_SIT)))
			udpfrag = proto == IPPROTO_UDP && encap;
		else
			udpfrag = proto == IPPROTO_UDP && !skb->encapsulation;
		const struct net_offload *ops = offload_of(static_cast<unsigned int>(proto));
		if (ops && ops->callbacks.gso_segment) {
			skb_reset_transport_header(skb);
			segs = ops->callbacks.gso_segment(skb, features);
		}
	}
	if (IS_ERR_OR_NULL(segs))
		return segs;

	unsigned int offset = 0;
	for (struct sk_buff *seg = segs; seg; seg = seg->next) {
		auto *hdr = reinterpret_cast<struct ipv6hdr *>(skb_mac_header(seg) + nhoff);
		const unsigned int payload = seg->len - static_cast<unsigned int>(nhoff) - sizeof(struct ipv6hdr);
		hdr->payload_len = htons(static_cast<u16>(payload));
		seg->network_header = static_cast<u16>(reinterpret_cast<u8 *>(hdr) - seg->head);
		if (udpfrag) {
			u8 *prevhdr = nullptr;
			const int fhoff = ip6_find_1stfragopt(seg, &prevhdr);
			if (fhoff < 0) {
				// A header chain past the segment: the segmentation fails.
				kfree_skb_list(segs);
				return ERR_PTR<struct sk_buff>(-EINVAL);
			}
			auto *fh = reinterpret_cast<struct frag_hdr *>(skb_network_header(seg) + fhoff);
			fh->frag_off = htons(ip6_frag_rules::fragment_field(offset, seg->next != nullptr));
			offset += payload - sizeof(struct frag_hdr);
		}
		if (encap) {
			seg->inner_mac_header = seg->mac_header;
			seg->inner_network_header = seg->network_header;
			seg->inner_transport_header = seg->transport_header;
		}
	}
	return segs;
}

struct sk_buff **ipv6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	unsigned int hlen = off + sizeof(struct ipv6hdr);
	const struct ipv6hdr *iph = static_cast<const struct ipv6hdr *>(skb_gro_header_fast(skb, off));
	if (skb_gro_header_hard(skb, hlen)) {
		iph = static_cast<const struct ipv6hdr *>(skb_gro_header_slow(skb, hlen, off));
		if (!iph) [[unlikely]] {
			NAPI_GRO_CB(skb)->flush = 1;
			return nullptr;
		}
	}
	skb_set_network_header(skb, static_cast<int>(off));
	skb_gro_pull(skb, sizeof(struct ipv6hdr));
	skb_set_transport_header(skb, static_cast<int>(skb_gro_offset(skb)));
	u16 flush = ntohs(iph->payload_len) != skb_gro_len(skb);

	RcuReadGuard rcu;
	unsigned int proto = iph->nexthdr;
	const struct net_offload *ops = offload_of(proto);
	if (!ops || !ops->callbacks.gro_receive) {
		// Extension headers: stepped over in the linear data.
		if (!pskb_may_pull(skb, skb_gro_offset(skb))) {
			NAPI_GRO_CB(skb)->flush = 1;
			return nullptr;
		}
		skb_pull(skb, skb_gro_offset(skb));
		proto = static_cast<unsigned int>(ipv6_gso_pull_exthdrs(skb, static_cast<int>(proto)));
		skb_gro_pull(skb, static_cast<unsigned int>(-skb_transport_offset(skb)));
		skb_reset_transport_header(skb);
		skb_push(skb, skb_gro_offset(skb));
		ops = offload_of(proto);
		if (!ops || !ops->callbacks.gro_receive) {
			NAPI_GRO_CB(skb)->flush = 1;
			return nullptr;
		}
		iph = ipv6_hdr(skb);
	}
	NAPI_GRO_CB(skb)->proto = static_cast<u16>(proto);

	const unsigned int nlen = static_cast<unsigned int>(skb_transport_header(skb) - skb_network_header(skb));
	for (struct sk_buff *p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		const auto *iph2 = reinterpret_cast<const struct ipv6hdr *>(p->data + off);
		u32 first, first2;
		memcpy(&first, iph, sizeof(first));
		memcpy(&first2, iph2, sizeof(first2));
		// Next header, hop limit, addresses and extension headers alike.
		if (((first ^ first2) & htonl(version_flow_mask)) ||
		    memcmp(&iph->nexthdr, &iph2->nexthdr, nlen - __builtin_offsetof(struct ipv6hdr, nexthdr))) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		// Same flow; one header must describe the merged packet.
		NAPI_GRO_CB(p)->flush |= static_cast<u16>(((first ^ first2) & htonl(0x0FF00000)) != 0);
		NAPI_GRO_CB(p)->flush |= flush;
	}
	NAPI_GRO_CB(skb)->flush |= flush;
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		NAPI_GRO_CB(skb)->csum = csum_sub(NAPI_GRO_CB(skb)->csum, csum_partial(iph, static_cast<int>(nlen), 0));
	return ops->callbacks.gro_receive(head, skb);
}

int ipv6_gro_complete(struct sk_buff *skb, int nhoff)
{
	auto *iph = reinterpret_cast<struct ipv6hdr *>(skb->data + nhoff);
	iph->payload_len =
		htons(static_cast<u16>(skb->len - static_cast<unsigned int>(nhoff) - sizeof(struct ipv6hdr)));
	RcuReadGuard rcu;
	unsigned int proto = iph->nexthdr;
	int off = nhoff + static_cast<int>(sizeof(struct ipv6hdr));
	for (;;) {
		const struct net_offload *ops = offload_of(proto);
		if (proto != NEXTHDR_HOP && (!ops || !(ops->flags & OFFLOAD6_EXTHDR))) {
			if (WARN_ON(!ops || !ops->callbacks.gro_complete))
				return -ENOSYS;
			return ops->callbacks.gro_complete(skb, off);
		}
		const u8 *h = skb->data + off;
		proto = h[0];
		off += (h[1] + 1) * 8;
	}
}

}

namespace {

constinit struct packet_offload ipv6_packet_offload = {
	.type = htons(ETH_P_IPV6),
	.callbacks =
		{
			.gso_segment = ipv6_gso_segment,
			.gso_send_check = ipv6_gso_send_check,
			.gro_receive = ipv6_gro_receive,
			.gro_complete = ipv6_gro_complete,
		},
	.list = {},
};

// IPv6 inside IPv4: the inner header is handled by the same code.
constexpr struct net_offload sit_offload = {
	.callbacks =
		{
			.gso_segment = ipv6_gso_segment,
			.gso_send_check = ipv6_gso_send_check,
			.gro_receive = nullptr,
			.gro_complete = nullptr,
		},
	.flags = 0,
};

int __init ipv6_offload_init(void)
{
	if (tcpv6_offload_init() < 0)
		pr_crit("%s: Cannot add TCP protocol offload\n", "ipv6_offload_init");
	if (udp_offload_init() < 0)
		pr_crit("%s: Cannot add UDP protocol offload\n", "ipv6_offload_init");
	if (ipv6_exthdrs_offload_init() < 0)
		pr_crit("%s: Cannot add EXTHDRS protocol offload\n", "ipv6_offload_init");
	dev_add_offload(&ipv6_packet_offload);
	inet_add_offload(&sit_offload, NEXTHDR_IPV6);
	return 0;
}

} // namespace

fs_initcall(ipv6_offload_init);
