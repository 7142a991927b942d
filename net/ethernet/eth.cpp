// Ethernet framing: receive classification, header building and parsing,
// address and MTU checks, and the defaults of an Ethernet device.
#include <varno/random.h>
#include <varno/arp.h>
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/neighbour.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/string.h>

extern "C" u16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	skb->dev = dev;
	skb_reset_mac_header(skb);
	if (skb->len < ETH_HLEN)
		return htons(ETH_P_802_2);
	skb_pull(skb, ETH_HLEN);
	const struct ethhdr *eth = eth_hdr(skb);
	if (is_multicast_ether_addr(eth->h_dest)) {
		skb->pkt_type = ether_addr_equal(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
	} else if (!ether_addr_equal(eth->h_dest, dev->dev_addr)) {
		skb->pkt_type = PACKET_OTHERHOST;
	}
	if (ntohs(eth->h_proto) >= ETH_P_802_3_MIN)
		return eth->h_proto;
	// An 802.3 frame: raw when its payload starts with 0xFFFF, else 802.2
	// (also when those bytes are missing).
	u16 word;
	const auto *first = static_cast<const u16 *>(skb_header_pointer(skb, 0, sizeof(word), &word));
	if (first && *first == 0xFFFF)
		return htons(ETH_P_802_3);
	return htons(ETH_P_802_2);
}
EXPORT_SYMBOL(eth_type_trans);

extern "C" int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
			  const void *saddr, unsigned int len)
{
	auto *eth = reinterpret_cast<struct ethhdr *>(skb_push(skb, ETH_HLEN));
	eth->h_proto = type != ETH_P_802_3 && type != ETH_P_802_2 ? htons(type) : htons(static_cast<u16>(len));
	memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
	if (daddr) {
		memcpy(eth->h_dest, daddr, ETH_ALEN);
		return ETH_HLEN;
	}
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
		memset(eth->h_dest, 0, ETH_ALEN);
		return ETH_HLEN;
	}
	return -ETH_HLEN;
}
EXPORT_SYMBOL(eth_header);

extern "C" int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr)
{
	memcpy(haddr, eth_hdr(skb)->h_source, ETH_ALEN);
	return ETH_ALEN;
}

// Completes a header eth_header could not: an IPv4 packet's destination
// through ARP (which may queue or drop the packet: non-zero), any other
// protocol's source only.
extern "C" int eth_rebuild_header(struct sk_buff *skb)
{
	auto *eth = reinterpret_cast<struct ethhdr *>(skb->data);
	struct net_device *dev = skb->dev;
	if (eth->h_proto == htons(ETH_P_IP))
		return arp_find(eth->h_dest, skb);
	pr_debug("%s: unable to resolve type %X addresses.\n", dev->name, ntohs(eth->h_proto));
	memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
	return 0;
}
EXPORT_SYMBOL(eth_rebuild_header);

// The cached header ends on the 16-byte boundary at which the neighbour
// layer copies it in front of a packet.
static struct ethhdr *cached_eth_header(struct hh_cache *hh)
{
	return reinterpret_cast<struct ethhdr *>(reinterpret_cast<u8 *>(hh->hh_data) + HH_DATA_MOD - ETH_HLEN);
}

extern "C" int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, u16 type)
{
	// A raw 802.3 frame carries its length, which differs per packet.
	if (type == htons(ETH_P_802_3))
		return -1;
	const struct net_device *dev = neigh->dev;
	struct ethhdr *eth = cached_eth_header(hh);
	eth->h_proto = type;
	memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
	memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
	hh->hh_len = ETH_HLEN;
	return 0;
}
EXPORT_SYMBOL(eth_header_cache);

// A neighbour's new address: the caller holds the cache's write lock.
extern "C" void eth_header_cache_update(struct hh_cache *hh, const struct net_device *, const unsigned char *haddr)
{
	memcpy(cached_eth_header(hh)->h_dest, haddr, ETH_ALEN);
}
EXPORT_SYMBOL(eth_header_cache_update);

extern "C" constinit const struct header_ops eth_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.rebuild = eth_rebuild_header,
	.cache = eth_header_cache,
	.cache_update = eth_header_cache_update,
};

extern "C" int eth_prepare_mac_addr_change(struct net_device *dev, void *p)
{
	const auto *addr = static_cast<const struct sockaddr *>(p);
	if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
		return -EBUSY;
	if (!is_valid_ether_addr(reinterpret_cast<const u8 *>(addr->sa_data)))
		return -EADDRNOTAVAIL;
	return 0;
}

extern "C" void eth_commit_mac_addr_change(struct net_device *dev, void *p)
{
	memcpy(dev->dev_addr, static_cast<const struct sockaddr *>(p)->sa_data, ETH_ALEN);
}

extern "C" int eth_mac_addr(struct net_device *dev, void *p)
{
	const int ret = eth_prepare_mac_addr_change(dev, p);
	if (ret < 0)
		return ret;
	eth_commit_mac_addr_change(dev, p);
	return 0;
}
EXPORT_SYMBOL(eth_mac_addr);

extern "C" int eth_change_mtu(struct net_device *dev, int new_mtu)
{
	if (new_mtu < ETH_MIN_MTU || new_mtu > ETH_DATA_LEN)
		return -EINVAL;
	dev->mtu = static_cast<unsigned int>(new_mtu);
	return 0;
}
EXPORT_SYMBOL(eth_change_mtu);

extern "C" int eth_validate_addr(struct net_device *dev)
{
	return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(eth_validate_addr);

extern "C" int eth_link_validate_address(struct nlattr *tb[])
{
	if (tb[IFLA_ADDRESS]) {
		if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
			return -EINVAL;
		if (!is_valid_ether_addr(static_cast<const u8 *>(nla_data(tb[IFLA_ADDRESS]))))
			return -EADDRNOTAVAIL;
	}
	return 0;
}
EXPORT_SYMBOL(eth_link_validate_address);

extern "C" void ether_setup(struct net_device *dev)
{
	dev->header_ops = &eth_header_ops;
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 1000;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	dev->priv_flags |= IFF_TX_SKB_SHARING;
	memset(dev->broadcast, 0xFF, ETH_ALEN);
}
EXPORT_SYMBOL(ether_setup);

extern "C" void eth_random_addr(u8 *addr)
{
	get_random_bytes(addr, ETH_ALEN);
	addr[0] &= 0xfe; // unicast
	addr[0] |= 0x02; // locally administered
}
EXPORT_SYMBOL(eth_random_addr);

extern "C" void eth_hw_addr_random(struct net_device *dev)
{
	dev->addr_assign_type = NET_ADDR_RANDOM;
	eth_random_addr(dev->dev_addr);
}
EXPORT_SYMBOL(eth_hw_addr_random);

extern "C" struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
	return alloc_netdev_mqs(sizeof_priv, "eth%d", ether_setup, txqs, rxqs);
}
EXPORT_SYMBOL(alloc_etherdev_mqs);
