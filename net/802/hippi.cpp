// HIPPI: device defaults, the 40-byte link header with the I-field for
// the driver, ARP resolution of headers built without a destination, and
// received frames. HIPPI has no broadcast: ARP tables are static.
#include <uapi/varno/if_ether.h>
#include <uapi/varno/socket.h>
#include <varno/arp.h>
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hippidevice.h>
#include <varno/neighbour.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/string.h>

namespace {

constexpr int hippi_min_mtu = 68;
constexpr u32 hippi_fp_fixed = 0x04800018;
static_assert(sizeof(struct hippi_cb) <= sizeof(sk_buff::cb));

struct hippi_cb *hippi_cb_of(struct sk_buff *skb)
{
	return reinterpret_cast<struct hippi_cb *>(skb->cb);
}

int hippi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		 const void *, unsigned int len)
{
	auto *hip = reinterpret_cast<struct hippi_hdr *>(skb_push(skb, HIPPI_HLEN));
	if (!len) {
		len = skb->len - HIPPI_HLEN;
		printk("hippi_header(): length not supplied\n");
	}
	hip->fp.fixed = htonl(hippi_fp_fixed);
	hip->fp.d2_size = htonl(len + 8);
	hip->le.message_type_etc = 0;
	hip->le.addr_types = 0x22; // 12-bit switch addresses both ways
	memcpy(hip->le.src_switch_addr, dev->dev_addr + 3, 3);
	memset(&hip->le.reserved, 0, 16);
	hip->snap.dsap = HIPPI_EXTENDED_SAP;
	hip->snap.ssap = HIPPI_EXTENDED_SAP;
	hip->snap.ctrl = HIPPI_UI_CMD;
	hip->snap.oui[0] = hip->snap.oui[1] = hip->snap.oui[2] = 0;
	hip->snap.ethertype = htons(type);
	if (daddr) {
		const auto *d = static_cast<const u8 *>(daddr);
		memcpy(hip->le.dest_switch_addr, d + 3, 3);
		memcpy(&hippi_cb_of(skb)->ifield, d + 2, 4);
		return HIPPI_HLEN;
	}
	memset(hip->le.dest_switch_addr, 0, 3);
	hippi_cb_of(skb)->ifield = 0;
	return -HIPPI_HLEN;
}

int hippi_rebuild_header(struct sk_buff *skb)
{
	auto *hip = reinterpret_cast<struct hippi_hdr *>(skb->data);
	if (hip->snap.ethertype != htons(ETH_P_IP)) {
		printk(KERN_DEBUG "%s: unable to resolve type %X addresses.\n", skb->dev->name,
		       ntohs(hip->snap.ethertype));
		return 0;
	}
	return arp_find(hip->le.daddr, skb);
}

constinit const struct header_ops hippi_header_ops = {
	.create = hippi_header,
	.parse = nullptr,
	.rebuild = hippi_rebuild_header,
	.cache = nullptr,
	.cache_update = nullptr,
};

} // namespace

extern "C" {

u16 hippi_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	auto *hip = reinterpret_cast<struct hippi_hdr *>(skb->data);
	skb->dev = dev;
	skb_reset_mac_header(skb);
	// A runt without the whole header is handed up as 802.2 with nothing
	// stripped, as Ethernet does, rather than typed by bytes past it.
	if (skb->len < HIPPI_HLEN)
		return htons(ETH_P_802_2);
	skb_pull(skb, HIPPI_HLEN);
	return hip->snap.ethertype;
}
EXPORT_SYMBOL(hippi_type_trans);

int hippi_change_mtu(struct net_device *dev, int new_mtu)
{
	if (new_mtu < hippi_min_mtu || new_mtu > HIPPI_DATA_LEN)
		return -EINVAL;
	dev->mtu = static_cast<unsigned int>(new_mtu);
	return 0;
}
EXPORT_SYMBOL(hippi_change_mtu);

int hippi_mac_addr(struct net_device *dev, void *p)
{
	const auto *addr = static_cast<const struct sockaddr *>(p);
	if (netif_running(dev))
		return -EBUSY;
	memcpy(dev->dev_addr, addr->sa_data, dev->addr_len);
	return 0;
}
EXPORT_SYMBOL(hippi_mac_addr);

// No broadcast or multicast ARP; IPv6's solicitations keep their
// unicast probes.
int hippi_neigh_setup_dev(struct net_device *, struct neigh_parms *p)
{
	neigh_var_set(p, NEIGH_VAR_MCAST_PROBES, 0);
	if (p->tbl->family != AF_INET6)
		neigh_var_set(p, NEIGH_VAR_UCAST_PROBES, 0);
	return 0;
}
EXPORT_SYMBOL(hippi_neigh_setup_dev);

void hippi_setup(struct net_device *dev)
{
	dev->header_ops = &hippi_header_ops;
	dev->type = ARPHRD_HIPPI;
	dev->hard_header_len = HIPPI_HLEN;
	dev->mtu = HIPPI_DATA_LEN;
	dev->addr_len = HIPPI_ALEN;
	dev->tx_queue_len = 25;
	dev->flags = 0;
	memset(dev->broadcast, 0xff, HIPPI_ALEN);
}
EXPORT_SYMBOL(hippi_setup);

struct net_device *alloc_hippi_dev(int sizeof_priv)
{
	return alloc_netdev_mqs(sizeof_priv, "hip%d", hippi_setup, 1, 1);
}
EXPORT_SYMBOL(alloc_hippi_dev);

} // extern "C"
