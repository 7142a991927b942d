// FDDI: device defaults, frame headers (SNAP for IPv4, IPv6 and ARP),
// ARP resolution of headers built without a destination, and the
// classification of received frames.
#include <uapi/varno/if_ether.h>
#include <varno/arp.h>
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/hippidevice.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/string.h>

namespace {

constexpr int fddi_min_mtu = FDDI_K_SNAP_HLEN;
constexpr int fddi_max_mtu = 4470;

int fddi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		const void *saddr, unsigned int)
{
	const bool snap = type == ETH_P_IP || type == ETH_P_IPV6 || type == ETH_P_ARP;
	const int hl = snap ? FDDI_K_SNAP_HLEN : __builtin_offsetof(struct fddihdr, hdr);
	auto *fddi = reinterpret_cast<struct fddihdr *>(skb_push(skb, static_cast<unsigned int>(hl)));
	fddi->fc = FDDI_FC_K_ASYNC_LLC_DEF;
	if (snap) {
		fddi->hdr.llc_snap.dsap = FDDI_EXTENDED_SAP;
		fddi->hdr.llc_snap.ssap = FDDI_EXTENDED_SAP;
		fddi->hdr.llc_snap.ctrl = FDDI_UI_CMD;
		fddi->hdr.llc_snap.oui[0] = fddi->hdr.llc_snap.oui[1] = fddi->hdr.llc_snap.oui[2] = 0;
		fddi->hdr.llc_snap.ethertype = htons(type);
	}
	memcpy(fddi->saddr, saddr ? saddr : dev->dev_addr, dev->addr_len);
	if (daddr) {
		memcpy(fddi->daddr, daddr, dev->addr_len);
		return hl;
	}
	return -hl;
}

int fddi_rebuild_header(struct sk_buff *skb)
{
	auto *fddi = reinterpret_cast<struct fddihdr *>(skb->data);
	if (fddi->hdr.llc_snap.ethertype != htons(ETH_P_IP)) {
		printk("%s: Don't know how to resolve type %04X addresses.\n", skb->dev->name,
		       ntohs(fddi->hdr.llc_snap.ethertype));
		return 0;
	}
	return arp_find(fddi->daddr, skb);
}

constinit const struct header_ops fddi_header_ops = {
	.create = fddi_header,
	.parse = nullptr,
	.rebuild = fddi_rebuild_header,
	.cache = nullptr,
	.cache_update = nullptr,
};

} // namespace

extern "C" {

u16 fddi_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	auto *fddi = reinterpret_cast<struct fddihdr *>(skb->data);
	skb->dev = dev;
	skb_reset_mac_header(skb);
	// A runt too short for the header it announces is handed up as 802.2
	// with nothing stripped, as Ethernet does: no byte past the frame is
	// read as its type or its destination.
	constexpr unsigned int llc_hlen = __builtin_offsetof(struct fddihdr, hdr);
	if (skb->len <= llc_hlen)
		return htons(ETH_P_802_2);
	if (fddi->hdr.llc_8022_1.dsap != 0xe0 && skb->len < FDDI_K_SNAP_HLEN)
		return htons(ETH_P_802_2);
	u16 type;
	if (fddi->hdr.llc_8022_1.dsap == 0xe0) {
		skb_pull(skb, llc_hlen);
		type = htons(ETH_P_802_2);
	} else {
		skb_pull(skb, FDDI_K_SNAP_HLEN);
		type = fddi->hdr.llc_snap.ethertype;
	}
	if (fddi->daddr[0] & 0x01) {
		skb->pkt_type = memcmp(fddi->daddr, dev->broadcast, FDDI_K_ALEN) == 0 ? PACKET_BROADCAST
										       : PACKET_MULTICAST;
	} else if ((dev->flags & IFF_PROMISC) && memcmp(fddi->daddr, dev->dev_addr, FDDI_K_ALEN) != 0) {
		skb->pkt_type = PACKET_OTHERHOST;
	}
	return type;
}
EXPORT_SYMBOL(fddi_type_trans);

int fddi_change_mtu(struct net_device *dev, int new_mtu)
{
	if (new_mtu < fddi_min_mtu || new_mtu > fddi_max_mtu)
		return -EINVAL;
	dev->mtu = static_cast<unsigned int>(new_mtu);
	return 0;
}
EXPORT_SYMBOL(fddi_change_mtu);

void fddi_setup(struct net_device *dev)
{
	dev->header_ops = &fddi_header_ops;
	dev->type = ARPHRD_FDDI;
	dev->hard_header_len = FDDI_K_SNAP_HLEN + 3; // the largest header, rounded up
	dev->mtu = fddi_max_mtu;
	dev->addr_len = FDDI_K_ALEN;
	dev->tx_queue_len = 100;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	memset(dev->broadcast, 0xff, FDDI_K_ALEN);
}
EXPORT_SYMBOL(fddi_setup);

struct net_device *alloc_fddidev(int sizeof_priv)
{
	return alloc_netdev_mqs(sizeof_priv, "fddi%d", fddi_setup, 1, 1);
}
EXPORT_SYMBOL(alloc_fddidev);

} // extern "C"
