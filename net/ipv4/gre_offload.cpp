// Segmentation and receive aggregation of packets inside GRE. Segmenting,
// the GRE header is set aside, the inner packet is cut by the handler of
// its own protocol, and every piece gets the GRE header (with a fresh
// checksum when the header carries one) and the outer headers back.
// Aggregating, packets of one GRE flow (same flags, payload type and key)
// go on to the payload type's handler; headers with a sequence number or
// routing are never merged, since the merged packet could not carry the
// per-packet values.
#include <varno/checksum.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/string.h>

namespace {

// The part of a GRE header every packet has; optional words follow.
struct gre_base_hdr {
	u16 flags;    // network order
	u16 protocol; // network order: the payload's Ethernet type
};
static_assert(sizeof(struct gre_base_hdr) == 4);
static_assert(__builtin_offsetof(struct gre_base_hdr, protocol) == 2);

// flags (host order): a checksum word, a key word follow the base header.
constexpr u16 GRE_CSUM = 0x8000;
constexpr u16 GRE_KEY = 0x2000;
// The only flags a header may have to be merged (version 0 included).
constexpr u16 GRE_GRO_FLAGS = GRE_CSUM | GRE_KEY;
constexpr unsigned int GRE_WORD = 4;

// The base header and its optional words.
unsigned int gre_header_len(u16 flags)
{
	unsigned int len = sizeof(struct gre_base_hdr);
	if (flags & GRE_KEY)
		len += GRE_WORD;
	if (flags & GRE_CSUM)
		len += GRE_WORD;
	return len;
}

constexpr unsigned int GRE_GSO_TYPES = SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN |
				       SKB_GSO_TCPV6 | SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP;

int gre_gso_send_check(struct sk_buff *skb)
{
	return skb->encapsulation ? 0 : -EINVAL;
}

struct sk_buff *gre_gso_segment(struct sk_buff *skb, netdev_features_t)
{
	const u16 mac_offset = skb->mac_header;
	const u16 mac_len = skb->mac_len;
	const u16 protocol = skb->protocol;

	if (skb_shinfo(skb)->gso_type & ~GRE_GSO_TYPES) [[unlikely]]
		return ERR_PTR<struct sk_buff>(-EINVAL);
	if (!pskb_may_pull(skb, sizeof(struct gre_base_hdr)))
		return ERR_PTR<struct sk_buff>(-EINVAL);
	const int ghl = static_cast<int>(skb->inner_mac_header) - static_cast<int>(skb->transport_header);
	if (ghl < static_cast<int>(sizeof(struct gre_base_hdr)) || !pskb_may_pull(skb, static_cast<unsigned int>(ghl)))
		return ERR_PTR<struct sk_buff>(-EINVAL);
	struct gre_base_hdr greh;
	memcpy(&greh, skb_transport_header(skb), sizeof(greh));
	const bool csum = (ntohs(greh.flags) & GRE_CSUM) != 0;
	if (csum)
		skb->encap_hdr_csum = 1;

	// The inner packet becomes the one being cut.
	skb->protocol = greh.protocol;
	skb->encapsulation = 0;
	skb_pull(skb, static_cast<unsigned int>(ghl));
	skb_reset_mac_header(skb);
	const int inner_network_offset = static_cast<int>(skb->head + skb->inner_network_header - skb->data);
	skb_set_network_header(skb, inner_network_offset);
	skb->mac_len = static_cast<u16>(inner_network_offset);

	const netdev_features_t enc_features = skb->dev->hw_enc_features & netif_skb_features(skb);
	struct sk_buff *segs = skb_mac_gso_segment(skb, enc_features);
	if (IS_ERR_OR_NULL(segs)) {
		// Put the packet back as it came.
		skb->protocol = protocol;
		skb->encapsulation = 1;
		skb_push(skb, static_cast<unsigned int>(ghl));
		skb_reset_transport_header(skb);
		skb->mac_header = mac_offset;
		skb->network_header = static_cast<u16>(mac_offset + mac_len);
		skb->mac_len = mac_len;
		return segs;
	}

	const int tnl_hlen = skb_tnl_header_len(segs);
	for (struct sk_buff *seg = segs; seg; seg = seg->next) {
		skb_push(seg, static_cast<unsigned int>(ghl));
		if (csum) {
			// The sum must stay true of the bytes sent: pages others
			// may still write are copied in first.
			if (skb_is_nonlinear(seg) && (skb_shinfo(seg)->tx_flags & SKBTX_SHARED_FRAG)) {
				if (const int err = skb_linearize(seg)) {
					kfree_skb_list(segs);
					return ERR_PTR<struct sk_buff>(err);
				}
			}
			skb_reset_transport_header(seg);
			u8 *word = skb_transport_header(seg) + sizeof(struct gre_base_hdr);
			memset(word, 0, 4);
			const __sum16 sum = gso_make_checksum(seg, 0);
			memcpy(word, &sum, sizeof(sum));
		}
		skb_push(seg, static_cast<unsigned int>(tnl_hlen - ghl));
		seg->inner_mac_header = seg->mac_header;
		seg->inner_network_header = seg->network_header;
		seg->inner_transport_header = seg->transport_header;
		seg->encapsulation = 1;
		skb_reset_mac_header(seg);
		skb_set_network_header(seg, mac_len);
		seg->mac_len = mac_len;
		seg->protocol = protocol;
	}
	return segs;
}

// The GRE checksum, over the GRE header and everything after it, is good.
// A device's sum of the packet is used when it has one; when that sum
// disagrees with the bytes, the device is reported.
bool gre_checksum_ok(struct sk_buff *skb, unsigned int off)
{
	if (skb_csum_unnecessary(skb))
		return true;
	if (skb->ip_summed == CHECKSUM_COMPLETE && csum_fold(NAPI_GRO_CB(skb)->csum) == 0)
		return true;
	const __sum16 sum = csum_fold(skb_checksum(skb, static_cast<int>(off), static_cast<int>(skb->len - off), 0));
	if (sum == 0 && skb->ip_summed == CHECKSUM_COMPLETE)
		netdev_rx_csum_fault(skb->dev);
	return sum == 0;
}

struct sk_buff **gre_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	const unsigned int off = skb_gro_offset(skb);
	const auto *greh = static_cast<const struct gre_base_hdr *>(
		skb_gro_header(skb, off + sizeof(struct gre_base_hdr), off));
	if (!greh) [[unlikely]] {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	const u16 flags = ntohs(greh->flags);
	if (flags & ~GRE_GRO_FLAGS) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}

	RcuReadGuard rcu;
	const struct packet_offload *ptype = gro_find_receive_by_type(greh->protocol);
	if (!ptype) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	const unsigned int grehlen = gre_header_len(flags);
	greh = static_cast<const struct gre_base_hdr *>(skb_gro_header(skb, off + grehlen, off));
	if (!greh) [[unlikely]] {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	if ((flags & GRE_CSUM) && !gre_checksum_ok(skb, off)) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}

	for (struct sk_buff *p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		const auto *greh2 = reinterpret_cast<const struct gre_base_hdr *>(p->data + off);
		// The key word comes after the checksum word when there is
		// one; the flags, compared first, say it is there in both.
		const unsigned int key_at = sizeof(struct gre_base_hdr) + ((flags & GRE_CSUM) ? GRE_WORD : 0);
		if (greh2->flags != greh->flags || greh2->protocol != greh->protocol ||
		    ((flags & GRE_KEY) && memcmp(reinterpret_cast<const u8 *>(greh2) + key_at,
						  reinterpret_cast<const u8 *>(greh) + key_at, GRE_WORD) != 0))
			NAPI_GRO_CB(p)->same_flow = 0;
	}

	skb_gro_pull(skb, grehlen);
	skb_gro_postpull_rcsum(skb, greh, grehlen);
	return ptype->callbacks.gro_receive(head, skb);
}

int gre_gro_complete(struct sk_buff *skb, int nhoff)
{
	const auto *greh = reinterpret_cast<const struct gre_base_hdr *>(skb->data + nhoff);
	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type = SKB_GSO_GRE;
	const int grehlen = static_cast<int>(gre_header_len(ntohs(greh->flags)));

	int err = -ENOENT;
	{
		RcuReadGuard rcu;
		if (const struct packet_offload *ptype = gro_find_complete_by_type(greh->protocol))
			err = ptype->callbacks.gro_complete(skb, nhoff + grehlen);
	}
	skb_set_inner_mac_header(skb, nhoff + grehlen);
	return err;
}

constexpr struct net_offload gre_offload = {
	.callbacks =
		{
			.gso_segment = gre_gso_segment,
			.gso_send_check = gre_gso_send_check,
			.gro_receive = gre_gro_receive,
			.gro_complete = gre_gro_complete,
		},
	.flags = 0,
};

int __init gre_offload_init(void)
{
	return inet_add_offload(&gre_offload, IPPROTO_GRE);
}

} // namespace

device_initcall(gre_offload_init);
