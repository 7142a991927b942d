// The IPv4 layer of software segmentation: checks and strips the IPv4
// header of a large packet, lets the transport's handler (found by
// protocol number in inet_offloads) cut the rest, and then writes an IPv4
// header of its own into every segment: consecutive identifications for
// transport segments, one identification and running fragment offsets
// when a UDP datagram is cut into IP fragments.
//
// Receive aggregation is not offered: nothing polls devices in batches
// here, so no caller would hold packets to merge.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/udp.h>

extern "C" {
struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features);
int inet_gso_send_check(struct sk_buff *skb);
int udpv4_offload_init(void);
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

namespace {

constinit struct packet_offload ip_packet_offload = {
	.type = htons(ETH_P_IP),
	.callbacks =
		{
			.gso_segment = inet_gso_segment,
			.gso_send_check = inet_gso_send_check,
			.gro_receive = nullptr,
			.gro_complete = nullptr,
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
	dev_add_offload(&ip_packet_offload);
	inet_add_offload(&ipip_offload, IPPROTO_IPIP);
	return 0;
}

} // namespace

fs_initcall(ipv4_offload_init);
