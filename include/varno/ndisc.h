// Neighbour discovery: the IPv6 neighbour table and the messages that
// resolve neighbours, detect duplicate addresses and solicit routers.
#pragma once

#include <uapi/varno/in6.h>
#include <uapi/varno/if_ether.h>
#include <varno/neighbour.h>
#include <varno/netdevice.h>

struct net_device;
struct neighbour;
struct sk_buff;

extern "C" {
extern struct neigh_table nd_tbl;

void ndisc_send_ns(struct net_device *dev, struct neighbour *neigh, const struct in6_addr *solicit,
		   const struct in6_addr *daddr, const struct in6_addr *saddr);
int ndisc_init(void);
// The receive entry of discovery messages (types 133 to 137) handed over
// by ICMPv6; consumes nothing: the caller frees the packet.
int ndisc_rcv(struct sk_buff *skb);
u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
// The link-layer address of a multicast group on dev (dir 1: fall back
// to the broadcast address); 0 or -EINVAL.
int ndisc_mc_map(const struct in6_addr *addr, char *buf, struct net_device *dev, int dir);
void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr);
}

// The neighbour of addr on dev without a reference; caller holds RCU with
// bottom halves off.
static inline struct neighbour *__ipv6_neigh_lookup_noref(struct net_device *dev, const void *pkey)
{
	struct neigh_hash_table *nht = rcu_dereference_bh(nd_tbl.nht);
	const u32 hash_val = ndisc_hash(pkey, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
	for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[hash_val]); n;
	     n = rcu_dereference_bh(n->next)) {
		if (n->dev == dev && __builtin_memcmp(n->primary_key, pkey, 16) == 0)
			return n;
	}
	return nullptr;
}

// Zero bytes in front of the link-layer address in an address option.
static inline int ndisc_addr_option_pad(unsigned short type) { return type == ARPHRD_INFINIBAND ? 2 : 0; }

// The whole length of a link-layer address option for dev's addresses.
static inline int ndisc_opt_addr_space(const struct net_device *dev)
{
	const int len = dev->addr_len + ndisc_addr_option_pad(dev->type) + 2;
	return (len + 7) & ~7;
}
