// Ethernet devices: address tests, the link-header operations and the
// defaults of an Ethernet device.
#pragma once

#include <varno/netdevice.h>

static inline bool is_zero_ether_addr(const u8 *addr)
{
	return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}
static inline bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 1; }
static inline bool is_broadcast_ether_addr(const u8 *addr)
{
	return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}
static inline bool is_valid_ether_addr(const u8 *addr)
{
	return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}
// Compared as one 4-byte and one 2-byte word: every received frame is
// checked against its device's address this way. The addresses need no
// alignment.
static inline bool ether_addr_equal(const u8 *a, const u8 *b)
{
	static_assert(ETH_ALEN == 6);
	u32 a4, b4;
	u16 a2, b2;
	__builtin_memcpy(&a4, a, 4);
	__builtin_memcpy(&b4, b, 4);
	__builtin_memcpy(&a2, a + 4, 2);
	__builtin_memcpy(&b2, b + 4, 2);
	return ((a4 ^ b4) | static_cast<u32>(a2 ^ b2)) == 0;
}

static inline struct ethhdr *eth_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct ethhdr *>(skb_mac_header(skb));
}

extern "C" {
extern const struct header_ops eth_header_ops;
u16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
	       const void *saddr, unsigned int len);
int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr);
int eth_rebuild_header(struct sk_buff *skb);
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, u16 type);
void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
int eth_prepare_mac_addr_change(struct net_device *dev, void *p);
void eth_commit_mac_addr_change(struct net_device *dev, void *p);
int eth_mac_addr(struct net_device *dev, void *p);
int eth_change_mtu(struct net_device *dev, int new_mtu);
int eth_validate_addr(struct net_device *dev);
// An Ethernet link kind's check of a new link's attributes: an address,
// when given, is ETH_ALEN bytes (-EINVAL) of a valid one (-EADDRNOTAVAIL).
int eth_link_validate_address(struct nlattr *tb[]);
void ether_setup(struct net_device *dev);
// A random unicast, locally administered address.
void eth_random_addr(u8 *addr);
// Gives the device a random address and says so in addr_assign_type.
void eth_hw_addr_random(struct net_device *dev);
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
// A hardware address as a sysfs line ("aa:bb:...\n"); the bytes written.
ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len);
}
