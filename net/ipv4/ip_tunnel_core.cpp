// Transmit, receive, offload and statistics helpers for IP tunnel drivers.
// No tunnel device is built into this system: the helpers wait for drivers
// loaded as modules.
#include <varno/dst.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/inetpeer.h>
#include <varno/ip.h>
#include <varno/ip_tunnels.h>
#include <varno/netdevice.h>
#include <varno/percpu.h>
#include <varno/route.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/xfrm.h>

extern "C" int iptunnel_pull_header(struct sk_buff *skb, int hdr_len, u16 inner_proto)
{
	if (hdr_len < 0 || !pskb_may_pull(skb, static_cast<unsigned int>(hdr_len)))
		return -ENOMEM;
	skb_pull_rcsum(skb, static_cast<unsigned int>(hdr_len));

	if (inner_proto == htons(ETH_P_TEB)) {
		if (!pskb_may_pull(skb, ETH_HLEN))
			return -ENOMEM;
		u16 type;
		memcpy(&type, skb->data + 2 * ETH_ALEN, sizeof(type));
		// A value below the smallest type is an 802.3 length field.
		skb->protocol = ntohs(type) >= ETH_P_802_3_MIN ? type : htons(ETH_P_802_2);
	} else {
		skb->protocol = inner_proto;
	}

	// What the packet carried from the outer network stays there: above
	// all its IPsec state, or the inner packet would pass policy checks
	// as if it too had been protected.
	nf_reset(skb);
	secpath_reset(skb);
	if (!skb->l4_hash)
		skb->hash = 0;
	skb_dst_drop(skb);
	skb->vlan_tci = 0;
	skb->queue_mapping = 0;
	skb->pkt_type = PACKET_HOST;
	return 0;
}
EXPORT_SYMBOL(iptunnel_pull_header);

extern "C" struct sk_buff *iptunnel_handle_offloads(struct sk_buff *skb, bool csum_help, int gso_type_mask)
{
	if (!skb->encapsulation) {
		skb->inner_mac_header = skb->mac_header;
		skb->inner_network_header = skb->network_header;
		skb->inner_transport_header = skb->transport_header;
		skb->encapsulation = 1;
	}
	int err = 0;
	if (skb_shinfo(skb)->gso_size) {
		// The type is written in the shared information: make it ours.
		err = skb_unclone(skb, GFP_ATOMIC);
		if (!err) {
			skb_shinfo(skb)->gso_type = static_cast<u16>(skb_shinfo(skb)->gso_type | gso_type_mask);
			return skb;
		}
	} else if (csum_help) {
		skb->encapsulation = 0;
		if (skb->ip_summed == CHECKSUM_PARTIAL)
			err = skb_checksum_help(skb);
	} else if (skb->ip_summed != CHECKSUM_PARTIAL) {
		skb->ip_summed = CHECKSUM_NONE;
	}
	if (!err)
		return skb;
	kfree_skb(skb);
	return ERR_PTR<struct sk_buff>(err);
}
EXPORT_SYMBOL(iptunnel_handle_offloads);

extern "C" int iptunnel_xmit(struct sock *sk, struct rtable *rt, struct sk_buff *skb, u32 src, u32 dst, u8 proto,
			     u8 tos, u8 ttl, u16 df, bool xnet)
{
	const int pkt_len = static_cast<int>(skb->len);

	// Nothing of the packet's life inside the tunnel device follows it
	// out: it is a new packet of the outer network.
	skb_scrub_packet(skb, xnet);
	skb->hash = 0;
	skb->l4_hash = 0;
	skb_dst_set(skb, &rt->dst);
	memset(IPCB(skb), 0, sizeof(*IPCB(skb)));

	skb_push(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	struct iphdr *iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = sizeof(struct iphdr) >> 2;
	iph->frag_off = df;
	iph->protocol = proto;
	iph->tos = tos;
	iph->daddr = dst;
	iph->saddr = src;
	iph->ttl = ttl;
	// An aggregate leaves as several packets, each needing its own
	// identifier.
	const int segs = skb_shinfo(skb)->gso_segs;
	__ip_select_ident(iph, segs ? segs : 1);

	const int err = ip_local_out_sk(sk, skb);
	if (err != 0 && err != NET_XMIT_CN)
		return 0;
	return pkt_len;
}
EXPORT_SYMBOL(iptunnel_xmit);

extern "C" struct rtnl_link_stats64 *ip_tunnel_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *tot)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		const struct pcpu_sw_netstats *stats = per_cpu_ptr(dev->tstats, cpu);
		tot->rx_packets += READ_ONCE(stats->rx_packets);
		tot->rx_bytes += READ_ONCE(stats->rx_bytes);
		tot->tx_packets += READ_ONCE(stats->tx_packets);
		tot->tx_bytes += READ_ONCE(stats->tx_bytes);
	}

	const struct net_device_stats *own = &dev->stats;
	tot->multicast = own->multicast;
	tot->rx_crc_errors = own->rx_crc_errors;
	tot->rx_fifo_errors = own->rx_fifo_errors;
	tot->rx_length_errors = own->rx_length_errors;
	tot->rx_frame_errors = own->rx_frame_errors;
	tot->rx_errors = own->rx_errors;
	tot->tx_fifo_errors = own->tx_fifo_errors;
	tot->tx_carrier_errors = own->tx_carrier_errors;
	tot->tx_dropped = own->tx_dropped;
	tot->tx_aborted_errors = own->tx_aborted_errors;
	tot->tx_errors = own->tx_errors;
	tot->collisions = own->collisions;
	return tot;
}
EXPORT_SYMBOL(ip_tunnel_get_stats64);
