// ARP: the IPv4 member of the neighbour cache. The table arp_tbl, the
// solicitation and receive sides, the multicast address mapping and the
// table ioctls of IPv4 sockets.
#pragma once

#include <uapi/varno/if_arp.h>
#include <varno/arp_rules.h>
#include <varno/neighbour.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/types.h>

struct net;

extern "C" {
extern struct neigh_table arp_tbl;

void arp_init(void);
int arp_ioctl(struct net *net, unsigned int cmd, void __user *arg);
void arp_send(int type, int ptype, u32 dest_ip, struct net_device *dev, u32 src_ip,
	      const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);
struct sk_buff *arp_create(int type, int ptype, u32 dest_ip, struct net_device *dev, u32 src_ip,
			   const unsigned char *dest_hw, const unsigned char *src_hw,
			   const unsigned char *target_hw);
void arp_xmit(struct sk_buff *skb);
int arp_mc_map(u32 addr, u8 *haddr, struct net_device *dev, int dir);
int arp_find(unsigned char *haddr, struct sk_buff *skb);
void arp_ifdown(struct net_device *dev);
}

// The ARP header length of a device: two hardware and two IPv4 addresses
// (one hardware address on IEEE 1394).
static inline unsigned int arp_hdr_len(const struct net_device *dev)
{
	return arp_hdr_len_for(dev->type, dev->addr_len);
}

static inline struct arphdr *arp_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct arphdr *>(skb_network_header(skb));
}

// The key folded with the device's identity, times the first random word.
static inline u32 arp_hashfn(u32 key, const struct net_device *dev, u32 hash_rnd)
{
	const unsigned long id = reinterpret_cast<unsigned long>(dev);
	const u32 val = key ^ static_cast<u32>(id ^ (id >> 32));
	return val * hash_rnd;
}

// The entry for (device, next hop) without a reference; the caller runs in
// a bottom-half RCU section.
static inline struct neighbour *__ipv4_neigh_lookup_noref(struct net_device *dev, u32 key)
{
	struct neigh_hash_table *nht = rcu_dereference_bh(arp_tbl.nht);
	const u32 hash_val = arp_hashfn(key, dev, nht->hash_rnd[0]) >> (32 - nht->hash_shift);
	for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[hash_val]); n;
	     n = rcu_dereference_bh(n->next)) {
		u32 nkey;
		__builtin_memcpy(&nkey, n->primary_key, sizeof(nkey));
		if (n->dev == dev && nkey == key)
			return n;
	}
	return nullptr;
}

// The same, with a reference taken (NULL for a dying entry).
static inline struct neighbour *__ipv4_neigh_lookup(struct net_device *dev, u32 key)
{
	rcu_read_lock_bh();
	struct neighbour *n = __ipv4_neigh_lookup_noref(dev, key);
	if (n && !atomic_inc_not_zero(&n->refcnt))
		n = nullptr;
	rcu_read_unlock_bh();
	return n;
}
