// Receive and offload helpers for IP tunnel drivers; no built-in part of
// the system calls them.
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/ip_tunnels.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/string.h>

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

	// What the packet carried from the outer network stays there.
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
