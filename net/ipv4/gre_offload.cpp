// Segmentation of packets inside GRE: the GRE header is set aside, the
// inner packet is cut by the handler of its own protocol, and every piece
// gets the GRE header (with a fresh checksum when the header carries one)
// and the outer headers back.
//
// Receive aggregation is not offered: nothing polls devices in batches
// here, so no caller would hold packets to merge.
#include <varno/checksum.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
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

// flags: a checksum word follows the base header.
constexpr u16 GRE_CSUM = 0x8000;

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

constexpr struct net_offload gre_offload = {
	.callbacks =
		{
			.gso_segment = gre_gso_segment,
			.gso_send_check = gre_gso_send_check,
			.gro_receive = nullptr,
			.gro_complete = nullptr,
		},
	.flags = 0,
};

int __init gre_offload_init(void)
{
	return inet_add_offload(&gre_offload, IPPROTO_GRE);
}

} // namespace

device_initcall(gre_offload_init);
