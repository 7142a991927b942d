// UDP's part in software segmentation and receive aggregation over IPv4:
// a datagram built whole for a device that fragments it (UDP
// fragmentation offload) is summed and cut into IP fragments here when
// the device cannot; a packet inside a UDP tunnel is cut along its inner
// packet and every segment gets the outer headers back. In-kernel tunnel
// users register their UDP port here; only packets to such a port are
// aggregated, by the tunnel's own callbacks for what the UDP header
// carries.
#include <varno/checksum.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ip.h>
#include <varno/kernel.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/udp.h>

namespace {

struct udp_offload_priv {
	struct udp_offload *offload;
	struct callback_head rcu;
	struct udp_offload_priv *next; // under udp_offload_lock; read under RCU
};

// Newest first; changed under udp_offload_lock, read under RCU. An
// unlinked entry is freed after a grace period.
DEFINE_SPINLOCK(udp_offload_lock);
constinit struct udp_offload_priv *udp_offload_base;

void udp_offload_free_routine(struct callback_head *head)
{
	kfree(container_of(head, struct udp_offload_priv, rcu));
}

// The segmentation types a device that fragments UDP itself may be handed.
constexpr unsigned int UFO_DEVICE_TYPES = SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_UDP_TUNNEL |
					  SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_IPIP | SKB_GSO_GRE | SKB_GSO_GRE_CSUM |
					  SKB_GSO_MPLS;

// The outer UDP checksum of a tunnel segment computing to 0 is sent as
// all ones: 0 would mean "no checksum".
constexpr u16 CSUM_MANGLED_0 = 0xFFFF;

} // namespace

extern "C" int udp_add_offload(struct udp_offload *uo)
{
	auto *priv = static_cast<struct udp_offload_priv *>(kzalloc(sizeof(struct udp_offload_priv), GFP_ATOMIC));
	if (!priv)
		return -ENOMEM;
	priv->offload = uo;
	SpinLockGuard guard(udp_offload_lock);
	priv->next = udp_offload_base;
	rcu_assign_pointer(udp_offload_base, priv);
	return 0;
}
EXPORT_SYMBOL(udp_add_offload);

extern "C" void udp_del_offload(struct udp_offload *uo)
{
	SpinLockGuard guard(udp_offload_lock);
	for (struct udp_offload_priv **link = &udp_offload_base; *link; link = &(*link)->next) {
		struct udp_offload_priv *priv = *link;
		if (priv->offload != uo)
			continue;
		rcu_assign_pointer(*link, priv->next);
		call_rcu_sched(&priv->rcu, udp_offload_free_routine);
		return;
	}
	pr_warn("udp_del_offload: didn't find offload for port %d\n", ntohs(uo->port));
}
EXPORT_SYMBOL(udp_del_offload);

extern "C" struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features)
{
	(void)features;
	const u16 mac_offset = skb->mac_header;
	const u16 mac_len = skb->mac_len;
	const int tnl_hlen = static_cast<int>(skb->inner_mac_header) - static_cast<int>(skb->transport_header);
	const u16 protocol = skb->protocol;
	const u32 oldlen = static_cast<u16>(~skb->len);

	if (tnl_hlen < 0 || !pskb_may_pull(skb, static_cast<unsigned int>(tnl_hlen)))
		return ERR_PTR<struct sk_buff>(-EINVAL);

	// The inner Ethernet frame becomes the packet being cut.
	skb->encapsulation = 0;
	skb_pull(skb, static_cast<unsigned int>(tnl_hlen));
	skb_reset_mac_header(skb);
	const int inner_network_offset = static_cast<int>(skb->head + skb->inner_network_header - skb->data);
	skb_set_network_header(skb, inner_network_offset);
	skb->mac_len = static_cast<u16>(inner_network_offset);
	skb->protocol = htons(ETH_P_TEB);
	const bool need_csum = (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_TUNNEL_CSUM) != 0;
	if (need_csum)
		skb->encap_hdr_csum = 1;

	const netdev_features_t enc_features = skb->dev->hw_enc_features & netif_skb_features(skb);
	struct sk_buff *segs = skb_mac_gso_segment(skb, enc_features);
	if (IS_ERR_OR_NULL(segs)) {
		// Put the packet back as it came.
		skb->protocol = protocol;
		skb->encapsulation = 1;
		skb_push(skb, static_cast<unsigned int>(tnl_hlen));
		skb_reset_transport_header(skb);
		skb->mac_header = mac_offset;
		skb->network_header = static_cast<u16>(mac_offset + mac_len);
		skb->mac_len = mac_len;
		return segs;
	}

	const int outer_hlen = skb_tnl_header_len(skb);
	const int udp_offset = outer_hlen - tnl_hlen;
	for (struct sk_buff *seg = segs; seg; seg = seg->next) {
		seg->inner_mac_header = seg->mac_header;
		seg->inner_network_header = seg->network_header;
		seg->inner_transport_header = seg->transport_header;
		seg->encapsulation = 1;
		seg->mac_len = mac_len;
		skb_push(seg, static_cast<unsigned int>(outer_hlen));
		skb_reset_mac_header(seg);
		skb_set_network_header(seg, mac_len);
		skb_set_transport_header(seg, udp_offset);
		const u32 len = seg->len - static_cast<u32>(udp_offset);
		struct udphdr *uh = udp_hdr(seg);
		uh->len = htons(static_cast<u16>(len));
		if (need_csum) {
			// Take the old length out of the carried sum and the
			// new one in, then sum the segment from the UDP header.
			const u32 delta = htonl(oldlen + len);
			uh->check = static_cast<u16>(~csum_fold(static_cast<__wsum>(uh->check) + delta));
			uh->check = gso_make_checksum(seg, static_cast<u16>(~uh->check));
			if (uh->check == 0)
				uh->check = CSUM_MANGLED_0;
		}
		seg->protocol = protocol;
	}
	return segs;
}
EXPORT_SYMBOL(skb_udp_tunnel_segment);

namespace {

// The first registered tunnel on this destination port (network order)
// that has the callback; the caller holds the RCU read lock.
template <auto Callback>
const struct udp_offload *udp_offload_of_port(u16 port)
{
	for (struct udp_offload_priv *priv = rcu_dereference(udp_offload_base); priv;
	     priv = rcu_dereference(priv->next)) {
		if (priv->offload->port == port && priv->offload->callbacks.*Callback)
			return priv->offload;
	}
	return nullptr;
}

// The two ports as one word: a held packet stays in the flow only when
// both match.
u32 udp_ports(const struct udphdr *uh)
{
	u32 ports;
	memcpy(&ports, uh, sizeof(ports));
	return ports;
}

} // namespace

extern "C" struct sk_buff **udp_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	// A second pass (a UDP tunnel inside a UDP tunnel) is not aggregated,
	// nor is a packet whose checksum nobody has vouched for: the merged
	// packet would carry one unchecked sum for all of them.
	if (NAPI_GRO_CB(skb)->udp_mark || (!skb->encapsulation && skb->ip_summed != CHECKSUM_COMPLETE)) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	NAPI_GRO_CB(skb)->udp_mark = 1;

	const unsigned int off = skb_gro_offset(skb);
	const unsigned int hlen = off + sizeof(struct udphdr);
	const auto *uh = static_cast<const struct udphdr *>(skb_gro_header(skb, hlen, off));
	if (!uh) [[unlikely]] {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}

	RcuReadGuard rcu;
	const struct udp_offload *uo = udp_offload_of_port<&offload_callbacks::gro_receive>(uh->dest);
	if (!uo) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}

	const u32 ports = udp_ports(uh);
	for (struct sk_buff *p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		if (udp_ports(reinterpret_cast<const struct udphdr *>(p->data + off)) != ports)
			NAPI_GRO_CB(p)->same_flow = 0;
	}

	skb_gro_pull(skb, sizeof(struct udphdr));
	skb_gro_postpull_rcsum(skb, uh, sizeof(struct udphdr));
	return uo->callbacks.gro_receive(head, skb);
}

extern "C" int udp_gro_complete(struct sk_buff *skb, int nhoff)
{
	auto *uh = reinterpret_cast<struct udphdr *>(skb->data + nhoff);
	uh->len = htons(static_cast<u16>(skb->len - static_cast<unsigned int>(nhoff)));

	RcuReadGuard rcu;
	const struct udp_offload *uo = udp_offload_of_port<&offload_callbacks::gro_complete>(uh->dest);
	if (!uo)
		return -ENOSYS;
	return uo->callbacks.gro_complete(skb, nhoff + static_cast<int>(sizeof(struct udphdr)));
}

extern "C" int udp_ufo_checksum(struct sk_buff *skb)
{
	if (skb->ip_summed != CHECKSUM_PARTIAL)
		return -EINVAL;
	int offset = skb->csum_start - static_cast<int>(skb_headroom(skb));
	if (offset < 0 || offset + skb->csum_offset + 2 > static_cast<int>(skb_headlen(skb)))
		return -EINVAL;
	const __wsum csum = skb_checksum(skb, offset, static_cast<int>(skb->len) - offset, 0);
	offset += skb->csum_offset;
	u16 folded = csum_fold(csum);
	if (!folded)
		folded = CSUM_MANGLED_0;
	memcpy(skb->data + offset, &folded, sizeof(folded));
	skb->ip_summed = CHECKSUM_NONE;
	return 0;
}

namespace {

int udp4_ufo_send_check(struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		return -EINVAL;
	if (!skb->encapsulation) [[likely]] {
		const struct iphdr *iph = ip_hdr(skb);
		struct udphdr *uh = udp_hdr(skb);
		uh->check = static_cast<u16>(~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, 0));
		skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
		skb->csum_offset = __builtin_offsetof(struct udphdr, check);
		skb->ip_summed = CHECKSUM_PARTIAL;
	}
	return 0;
}

struct sk_buff *udp4_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
	const unsigned int gso_type = skb_shinfo(skb)->gso_type;
	if (skb->encapsulation && (gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
		return skb_udp_tunnel_segment(skb, features);

	const unsigned int mss = skb_shinfo(skb)->gso_size;
	if (skb->len <= mss) [[unlikely]]
		return ERR_PTR<struct sk_buff>(-EINVAL);

	const netdev_features_t device = features | NETIF_F_GSO_ROBUST;
	const netdev_features_t need = netif_gso_features(gso_type);
	if ((device & need) == need && (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST))) {
		// The device fragments it; the type came from who knows where.
		if ((gso_type & ~UFO_DEVICE_TYPES) || !(gso_type & SKB_GSO_UDP))
			return ERR_PTR<struct sk_buff>(-EINVAL);
		skb_shinfo(skb)->gso_segs = static_cast<u16>(DIV_ROUND_UP(skb->len, mss));
		return nullptr;
	}

	// No device will sum a datagram that leaves as several fragments:
	// finish the UDP checksum now, over the whole datagram.
	if (const int err = udp_ufo_checksum(skb))
		return ERR_PTR<struct sk_buff>(err);
	// The IPv4 layer gives the fragments their offsets.
	return skb_segment(skb, features);
}

constexpr struct net_offload udpv4_offload = {
	.callbacks =
		{
			.gso_segment = udp4_ufo_fragment,
			.gso_send_check = udp4_ufo_send_check,
			.gro_receive = udp_gro_receive,
			.gro_complete = udp_gro_complete,
		},
	.flags = 0,
};

} // namespace

extern "C" int udpv4_offload_init(void)
{
	return inet_add_offload(&udpv4_offload, IPPROTO_UDP);
}
