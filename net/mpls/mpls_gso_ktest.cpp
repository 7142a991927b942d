// MPLS segmentation: the handlers are found by both MPLS types, refuse a
// segmentation kind an MPLS packet cannot carry, and hand the inner packet
// to its own protocol's handler, leaving the buffer as it came.
#include <initializer_list>

#include <uapi/varno/if_ether.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/string.h>

namespace {

// An Ethernet frame of one MPLS label over a packet of `inner` type,
// with the link header taken off as the segmentation entry leaves it.
struct sk_buff *mpls_frame(u16 type, u16 inner, unsigned int gso_type)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	u8 *p = static_cast<u8 *>(skb_put(skb, ETH_HLEN + 4 + 60));
	memset(p, 0, ETH_HLEN + 4 + 60);
	const u16 proto = htons(type);
	memcpy(p + 12, &proto, 2);
	p[ETH_HLEN + 2] = 0x01; // bottom of stack
	skb_reset_mac_header(skb);
	skb->mac_len = ETH_HLEN;
	skb->protocol = htons(type);
	skb->inner_protocol = htons(inner);
	skb->dev = init_net.loopback_dev;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_shinfo(skb)->gso_size = 20;
	skb_shinfo(skb)->gso_type = gso_type;
	return skb;
}

} // namespace

KTEST(mpls_gso, handlers_refuse_foreign_kinds_and_pass_the_inner_packet_on)
{
	for (const u16 type : {u16{ETH_P_MPLS_UC}, u16{ETH_P_MPLS_MC}}) {
		// A UDP tunnel inside MPLS is not a kind MPLS segmentation takes.
		struct sk_buff *skb = mpls_frame(type, 0x88B5, SKB_GSO_MPLS | SKB_GSO_UDP_TUNNEL);
		KT_ASSERT(skb);
		struct sk_buff *segs = skb_mac_gso_segment(skb, 0);
		KT_EXPECT_EQ(PTR_ERR(segs), -EINVAL);
		KT_EXPECT(skb->data == skb_mac_header(skb));
		KT_EXPECT_EQ(skb->protocol, htons(type));
		kfree_skb(skb);

		// An inner protocol nobody segments: its absence is what comes
		// back, and the buffer is as it was.
		KT_ASSERT((skb = mpls_frame(type, 0x88B5, SKB_GSO_MPLS | SKB_GSO_TCPV4)));
		const unsigned int len = skb->len;
		segs = skb_mac_gso_segment(skb, 0);
		KT_EXPECT(IS_ERR(segs));
		KT_EXPECT(PTR_ERR(segs) != -EINVAL);
		KT_EXPECT(skb->data == skb_mac_header(skb));
		KT_EXPECT_EQ(skb->len, len);
		KT_EXPECT_EQ(skb->protocol, htons(type));
		kfree_skb(skb);
	}
}
