// UDP's part in software segmentation over IPv6: a datagram built whole
// for a device that fragments it (UDP fragmentation offload) is summed
// and cut here when the device cannot, each piece getting a fragment
// header with the identification chosen when the datagram was built (the
// IPv6 layer fills in the offsets); a packet inside a UDP tunnel is cut
// along its inner packet.
#include <varno/checksum.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ipv6_proto.h>
#include <varno/kernel.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/udp.h>

extern "C" int udp_offload_init(void);

namespace {

// The segmentation types a device that fragments UDP over IPv6 itself may
// be handed.
constexpr unsigned int UFO6_DEVICE_TYPES = SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_UDP_TUNNEL |
					   SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_IPIP | SKB_GSO_GRE | SKB_GSO_GRE_CSUM |
					   SKB_GSO_MPLS | SKB_GSO_SIT;

int udp6_ufo_send_check(struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		return -EINVAL;
	if (!skb->encapsulation) [[likely]] {
		const struct ipv6hdr *hdr = ipv6_hdr(skb);
		struct udphdr *uh = udp_hdr(skb);
		uh->check = static_cast<u16>(~csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, IPPROTO_UDP, 0));
		skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
		skb->csum_offset = __builtin_offsetof(struct udphdr, check);
		skb->ip_summed = CHECKSUM_PARTIAL;
	}
	return 0;
}

struct sk_buff *udp6_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
	const unsigned int mss = skb_shinfo(skb)->gso_size;
	if (skb->len <= mss) [[unlikely]]
		return ERR_PTR<struct sk_buff>(-EINVAL);

	const unsigned int gso_type = skb_shinfo(skb)->gso_type;
	const netdev_features_t device = features | NETIF_F_GSO_ROBUST;
	const netdev_features_t need = netif_gso_features(gso_type);
	if ((device & need) == need && (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST))) {
		// The device fragments it; the type came from who knows where.
		if ((gso_type & ~UFO6_DEVICE_TYPES) || !(gso_type & SKB_GSO_UDP))
			return ERR_PTR<struct sk_buff>(-EINVAL);
		skb_shinfo(skb)->gso_segs = static_cast<u16>(DIV_ROUND_UP(skb->len, mss));
		return nullptr;
	}

	if (skb->encapsulation && (gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
		return skb_udp_tunnel_segment(skb, features);

	// No device sums a datagram that leaves as several fragments.
	if (const int err = udp_ufo_checksum(skb))
		return ERR_PTR<struct sk_buff>(err);

	// Room for the fragment header in front of everything before it.
	const int tnl_hlen = skb_tnl_header_len(skb);
	u16 mac_offset = skb->mac_header;
	const unsigned int room = static_cast<unsigned int>(tnl_hlen) + sizeof(struct frag_hdr);
	if (static_cast<unsigned int>(skb_mac_header(skb) - skb->head) < room) {
		const unsigned int before = skb_headroom(skb);
		if (pskb_expand_head(skb, static_cast<int>(room), 0, GFP_ATOMIC))
			return ERR_PTR<struct sk_buff>(-EINVAL);
		mac_offset = static_cast<u16>(mac_offset + (skb_headroom(skb) - before));
	}
	u8 *prevhdr = nullptr;
	const int unfrag_len = ip6_find_1stfragopt(skb, &prevhdr);
	if (unfrag_len < 0)
		return ERR_PTR<struct sk_buff>(unfrag_len);
	const u8 nexthdr = *prevhdr;
	*prevhdr = NEXTHDR_FRAGMENT;
	const unsigned int unfrag_ip6hlen = static_cast<unsigned int>(skb_network_header(skb) - skb_mac_header(skb)) +
					    static_cast<unsigned int>(unfrag_len);
	u8 *packet_start = skb->head + mac_offset;
	memmove(packet_start - sizeof(struct frag_hdr), packet_start, unfrag_ip6hlen);
	mac_offset = static_cast<u16>(mac_offset - sizeof(struct frag_hdr));
	skb->mac_header = static_cast<u16>(skb->mac_header - sizeof(struct frag_hdr));
	skb->network_header = static_cast<u16>(skb->network_header - sizeof(struct frag_hdr));
	auto *fh = reinterpret_cast<struct frag_hdr *>(packet_start - sizeof(struct frag_hdr) + unfrag_ip6hlen);
	fh->nexthdr = nexthdr;
	fh->reserved = 0;
	fh->frag_off = 0;
	fh->identification = skb_shinfo(skb)->ip6_frag_id;
	return skb_segment(skb, features);
}

constexpr struct net_offload udpv6_offload = {
	.callbacks =
		{
			.gso_segment = udp6_ufo_fragment,
			.gso_send_check = udp6_ufo_send_check,
			.gro_receive = nullptr,
			.gro_complete = nullptr,
		},
	.flags = 0,
};

} // namespace

extern "C" int udp_offload_init(void)
{
	return inet6_add_offload(&udpv6_offload, IPPROTO_UDP);
}
