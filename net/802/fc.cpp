// IP over Fibre Channel: device defaults, link headers with their
// LLC/SNAP part for IPv4 and ARP, and ARP resolution of headers built
// without a destination.
#include <uapi/varno/if_ether.h>
#include <varno/arp.h>
#include <varno/byteorder.h>
#include <varno/export.h>
#include <varno/hippidevice.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/string.h>

namespace {

int fc_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
	      const void *saddr, unsigned int)
{
	int hdr_len;
	struct fch_hdr *fch;
	if (type == ETH_P_IP || type == ETH_P_ARP) {
		hdr_len = FC_HLEN;
		fch = reinterpret_cast<struct fch_hdr *>(skb_push(skb, static_cast<unsigned int>(hdr_len)));
		auto *fcllc = reinterpret_cast<struct fcllc *>(fch + 1);
		fcllc->dsap = fcllc->ssap = 0xaa; // extended SAP
		fcllc->llc = 0x03;                // unnumbered information
		fcllc->protid[0] = fcllc->protid[1] = fcllc->protid[2] = 0;
		fcllc->ethertype = htons(type);
	} else {
		hdr_len = sizeof(struct fch_hdr);
		fch = reinterpret_cast<struct fch_hdr *>(skb_push(skb, static_cast<unsigned int>(hdr_len)));
	}
	memcpy(fch->saddr, saddr ? saddr : dev->dev_addr, dev->addr_len);
	if (daddr) {
		memcpy(fch->daddr, daddr, dev->addr_len);
		return hdr_len;
	}
	return -hdr_len;
}

int fc_rebuild_header(struct sk_buff *skb)
{
	auto *fch = reinterpret_cast<struct fch_hdr *>(skb->data);
	auto *fcllc = reinterpret_cast<struct fcllc *>(skb->data + sizeof(struct fch_hdr));
	if (fcllc->ethertype != htons(ETH_P_IP)) {
		printk("fc_rebuild_header: Don't know how to resolve type %04X addresses ?\n", ntohs(fcllc->ethertype));
		return 0;
	}
	return arp_find(fch->daddr, skb);
}

constinit const struct header_ops fc_header_ops = {
	.create = fc_header,
	.parse = nullptr,
	.rebuild = fc_rebuild_header,
	.cache = nullptr,
	.cache_update = nullptr,
};

} // namespace

extern "C" {

void fc_setup(struct net_device *dev)
{
	dev->header_ops = &fc_header_ops;
	dev->type = ARPHRD_IEEE802;
	dev->hard_header_len = FC_HLEN;
	dev->mtu = 2024;
	dev->addr_len = FC_ALEN;
	dev->tx_queue_len = 100;
	dev->flags = IFF_BROADCAST;
	memset(dev->broadcast, 0xff, FC_ALEN);
}
EXPORT_SYMBOL(fc_setup);

struct net_device *alloc_fcdev(int sizeof_priv)
{
	return alloc_netdev_mqs(sizeof_priv, "fc%d", fc_setup, 1, 1);
}
EXPORT_SYMBOL(alloc_fcdev);

} // extern "C"
