// The IPv4 layer of software segmentation and of receive aggregation.
// Segmentation checks and strips the IPv4 header of a large packet, lets
// the transport's handler (found by protocol number in inet_offloads) cut
// the rest, and then writes an IPv4 header of its own into every segment:
// consecutive identifications for transport segments, one identification
// and running fragment offsets when a UDP datagram is cut into IP
// fragments. Aggregation decides which held packets a new one may join
// (same addresses and protocol, nothing in the header that the merged
// packet could not carry for all of them) and, once merged, gives the
// held packet's header its new total length.
#include <varno/bug.h>
#include <varno/checksum.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/tcp.h>
#include <varno/udp.h>

extern "C" {
struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features);
int inet_gso_send_check(struct sk_buff *skb);
struct sk_buff **inet_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int inet_gro_complete(struct sk_buff *skb, int nhoff);
}

namespace {

// Every segmentation type this layer can pass on; FCoE is no IPv4 matter.
constexpr unsigned int INET_GSO_TYPES = SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN |
					SKB_GSO_TCPV6 | SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_SIT |
					SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_MPLS;

// Makes the IPv4 header at data linear and checks its length; the header
// length in bytes, or 0 when the header is short or cut off.
unsigned int pull_ipv4_header(struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		return 0;
	const unsigned int ihl = reinterpret_cast<const struct iphdr *>(skb->data)->ihl * 4U;
	if (ihl < sizeof(struct iphdr) || !pskb_may_pull(skb, ihl))
		return 0;
	return ihl;
}

const struct net_offload *inet_offload_of(unsigned int proto)
{
	return rcu_dereference(inet_offloads[proto]);
}

} // namespace

extern "C" struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (skb_shinfo(skb)->gso_type & ~INET_GSO_TYPES) [[unlikely]]
		return ERR_PTR<struct sk_buff>(-EINVAL);

	skb_reset_network_header(skb);
	const int nhoff = static_cast<int>(skb_network_header(skb) - skb_mac_header(skb));
	const unsigned int ihl = pull_ipv4_header(skb);
	if (!ihl)
		return ERR_PTR<struct sk_buff>(-EINVAL);
	// The header may have moved while being pulled in: read it now.
	const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	u16 id = ntohs(iph->id);
	const unsigned int proto = iph->protocol;
	skb_pull(skb, ihl);

	// An inner header: only what the device does for encapsulated packets
	// applies from here on.
	const bool encap = SKB_GSO_CB(skb)->encap_level > 0;
	if (encap)
		features = skb->dev->hw_enc_features & netif_skb_features(skb);
	SKB_GSO_CB(skb)->encap_level += static_cast<int>(ihl);
	skb_reset_transport_header(skb);

	bool udpfrag;
	if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_SIT | SKB_GSO_IPIP)))
		udpfrag = proto == IPPROTO_UDP && encap;
	else
		udpfrag = proto == IPPROTO_UDP && !skb->encapsulation;

	struct sk_buff *segs = ERR_PTR<struct sk_buff>(-EPROTONOSUPPORT);
	const struct net_offload *ops = inet_offload_of(proto);
	if (ops && ops->callbacks.gso_segment)
		segs = ops->callbacks.gso_segment(skb, features);
	if (IS_ERR_OR_NULL(segs))
		return segs;

	unsigned int offset = 0;
	for (struct sk_buff *seg = segs; seg; seg = seg->next) {
		auto *siph = reinterpret_cast<struct iphdr *>(skb_mac_header(seg) + nhoff);
		if (udpfrag) {
			siph->id = htons(id);
			u16 frag_off = static_cast<u16>(offset >> 3);
			if (seg->next)
				frag_off |= IP_MF;
			siph->frag_off = htons(frag_off);
			offset += seg->len - nhoff - ihl;
		} else {
			siph->id = htons(id++);
		}
		siph->tot_len = htons(static_cast<u16>(seg->len - nhoff));
		ip_send_check(siph);
		if (encap) {
			seg->inner_mac_header = seg->mac_header;
			seg->inner_network_header = seg->network_header;
			seg->inner_transport_header = seg->transport_header;
		}
		seg->network_header = static_cast<u16>(reinterpret_cast<u8 *>(siph) - seg->head);
	}
	return segs;
}

extern "C" int inet_gso_send_check(struct sk_buff *skb)
{
	const unsigned int ihl = pull_ipv4_header(skb);
	if (!ihl)
		return -EINVAL;
	const unsigned int proto = reinterpret_cast<const struct iphdr *>(skb->data)->protocol;
	skb_reset_network_header(skb);
	skb_pull(skb, ihl);
	skb_reset_transport_header(skb);
	const struct net_offload *ops = inet_offload_of(proto);
	if (!ops || !ops->callbacks.gso_send_check)
		return -EPROTONOSUPPORT;
	return ops->callbacks.gso_send_check(skb);
}

extern "C" struct sk_buff **inet_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	const unsigned int off = skb_gro_offset(skb);
	const unsigned int hlen = off + sizeof(struct iphdr);
	const auto *iph = static_cast<const struct iphdr *>(skb_gro_header(skb, hlen, off));
	// Any way out before the transport is asked sends the packet up
	// unmerged.
	if (!iph) [[unlikely]] {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}

	RcuReadGuard rcu;
	const struct net_offload *ops = inet_offload_of(iph->protocol);
	// Only a plain 20-byte header with a good checksum: options would have
	// to be equal in every merged packet, and the checksum is never summed
	// again once the packet is held.
	const u8 version_ihl = *reinterpret_cast<const u8 *>(iph);
	if (!ops || !ops->callbacks.gro_receive || version_ihl != 0x45 || ip_fast_csum(iph, 5) != 0) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}

	// A merged packet has one length and cannot be a fragment.
	const u16 flush = ntohs(iph->tot_len) != skb_gro_len(skb) || (ntohs(iph->frag_off) & ~IP_DF) != 0;
	const u16 id = ntohs(iph->id);

	for (struct sk_buff *p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		const auto *iph2 = reinterpret_cast<const struct iphdr *>(p->data + off);
		if (iph->protocol != iph2->protocol || iph->saddr != iph2->saddr || iph->daddr != iph2->daddr) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		// Same flow, but what the merged packet's one header says must
		// hold for both: a difference sends the held packet up first.
		NAPI_GRO_CB(p)->flush |= (iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) |
					 ((iph->frag_off ^ iph2->frag_off) & htons(IP_DF));
		NAPI_GRO_CB(p)->flush |= flush;
		// The transport refuses to merge when identifications do not
		// follow on; only the innermost header's sequence counts, since
		// each inner layer sets this again.
		NAPI_GRO_CB(p)->flush_id = static_cast<u16>(static_cast<u16>(ntohs(iph2->id) + NAPI_GRO_CB(p)->count) ^ id);
	}

	NAPI_GRO_CB(skb)->flush |= flush;
	skb_set_network_header(skb, static_cast<int>(off));
	skb_gro_pull(skb, sizeof(struct iphdr));
	skb_set_transport_header(skb, static_cast<int>(skb_gro_offset(skb)));
	return ops->callbacks.gro_receive(head, skb);
}

extern "C" int inet_gro_complete(struct sk_buff *skb, int nhoff)
{
	auto *iph = reinterpret_cast<struct iphdr *>(skb->data + nhoff);
	const u16 newlen = htons(static_cast<u16>(skb->len - static_cast<unsigned int>(nhoff)));
	if (skb->encapsulation)
		skb_set_inner_network_header(skb, nhoff);
	csum_replace2(&iph->check, iph->tot_len, newlen);
	iph->tot_len = newlen;

	RcuReadGuard rcu;
	const struct net_offload *ops = inet_offload_of(iph->protocol);
	if (WARN_ON(!ops || !ops->callbacks.gro_complete))
		return -ENOSYS;
	return ops->callbacks.gro_complete(skb, nhoff + static_cast<int>(sizeof(struct iphdr)));
}

namespace {

constinit struct packet_offload ip_packet_offload = {
	.type = htons(ETH_P_IP),
	.callbacks =
		{
			.gso_segment = inet_gso_segment,
			.gso_send_check = inet_gso_send_check,
			.gro_receive = inet_gro_receive,
			.gro_complete = inet_gro_complete,
		},
	.list = {},
};

// IPv4 inside IPv4: the inner header is handled by the same code.
constexpr struct net_offload ipip_offload = {
	.callbacks =
		{
			.gso_segment = inet_gso_segment,
			.gso_send_check = inet_gso_send_check,
			.gro_receive = nullptr,
			.gro_complete = nullptr,
		},
	.flags = 0,
};

int __init ipv4_offload_init(void)
{
	if (udpv4_offload_init() < 0)
		pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", __func__);
	if (tcpv4_offload_init() < 0)
		pr_crit("IPv4: %s: Cannot add TCP protocol offload\n", __func__);
	dev_add_offload(&ip_packet_offload);
	inet_add_offload(&ipip_offload, IPPROTO_IPIP);
	return 0;
}

} // namespace

fs_initcall(ipv4_offload_init);
