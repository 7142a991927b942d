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
struct ctl_table;

// Message types (ICMPv6 types).
enum : u8 {
	NDISC_ROUTER_SOLICITATION = 133,
	NDISC_ROUTER_ADVERTISEMENT = 134,
	NDISC_NEIGHBOUR_SOLICITATION = 135,
	NDISC_NEIGHBOUR_ADVERTISEMENT = 136,
	NDISC_REDIRECT = 137,
};

// Neighbour solicitation and advertisement: the ICMPv6 header (the
// advertisement's first data byte carries its flags), then the target.
struct nd_msg {
	u8 icmp6_type;
	u8 icmp6_code;
	u16 icmp6_cksum;
	u8 icmp6_data[4];
	struct in6_addr target;
	u8 opt[];
};
static_assert(sizeof(struct nd_msg) == 24 && __builtin_offsetof(struct nd_msg, target) == 8);

// Advertisement flags in the first data byte.
enum : u8 {
	ND_NA_ROUTER = 0x80,
	ND_NA_SOLICITED = 0x40,
	ND_NA_OVERRIDE = 0x20,
};

struct rs_msg {
	u8 icmp6_type;
	u8 icmp6_code;
	u16 icmp6_cksum;
	u8 icmp6_reserved[4];
	u8 opt[];
};
static_assert(sizeof(struct rs_msg) == 8);

// Router advertisement: hop limit, flags and router lifetime in the ICMPv6
// header, then the reachable time and retransmission timer (ms).
struct ra_msg {
	u8 icmp6_type;
	u8 icmp6_code;
	u16 icmp6_cksum;
	u8 icmp6_hop_limit;
	u8 icmp6_addrconf_flags;
	u16 icmp6_rt_lifetime; // seconds, network order
	u32 reachable_time;    // network order
	u32 retrans_timer;     // network order
};
static_assert(sizeof(struct ra_msg) == 16 && __builtin_offsetof(struct ra_msg, reachable_time) == 8);

enum : u8 {
	ND_RA_MANAGED = 0x80,
	ND_RA_OTHER = 0x40,
	ND_RA_PREF_SHIFT = 3,
	ND_RA_PREF_MASK = 0x18,
};

struct rd_msg {
	u8 icmp6_type;
	u8 icmp6_code;
	u16 icmp6_cksum;
	u8 icmp6_reserved[4];
	struct in6_addr target;
	struct in6_addr dest;
	u8 opt[];
};
static_assert(sizeof(struct rd_msg) == 40 && __builtin_offsetof(struct rd_msg, dest) == 24);

// What a lower layer knows of a packet's sender (skb->ndisc_nodetype).
enum : u8 {
	NDISC_NODETYPE_UNSPEC = 0,
	NDISC_NODETYPE_HOST = 1,
	NDISC_NODETYPE_NODEFAULT = 2, // a router that is not a default router
};

// Router preferences (bits 4..3 of the advertisement flags).
enum : unsigned int {
	ICMPV6_ROUTER_PREF_MEDIUM = 0,
	ICMPV6_ROUTER_PREF_HIGH = 1,
	ICMPV6_ROUTER_PREF_INVALID = 2,
	ICMPV6_ROUTER_PREF_LOW = 3,
};

// A router advertisement option handed to user space (RTM_NEWNDUSEROPT):
// this header, the option bytes, then NDUSEROPT_SRCADDR.
struct nduseroptmsg {
	u8 nduseropt_family;
	u8 nduseropt_pad1;
	u16 nduseropt_opts_len;
	s32 nduseropt_ifindex;
	u8 nduseropt_icmp_type;
	u8 nduseropt_icmp_code;
	u16 nduseropt_pad2;
	u32 nduseropt_pad3;
};
static_assert(sizeof(struct nduseroptmsg) == 16 && __builtin_offsetof(struct nduseroptmsg, nduseropt_icmp_type) == 8);
enum : int { NDUSEROPT_SRCADDR = 1 };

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
void ndisc_send_na(struct net_device *dev, struct neighbour *neigh, const struct in6_addr *daddr,
		   const struct in6_addr *solicited_addr, bool router, bool solicited, bool override, bool inc_opt);
// An unsolicited advertisement of every address of dev to all nodes.
void ndisc_send_unsol_na(struct net_device *dev);
// A redirect about a packet being forwarded to target.
void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target);
// Received neighbour discovery messages; never frees skb.
int ndisc_rcv(struct sk_buff *skb);
void ndisc_recv_ns(struct sk_buff *skb);
int ndisc_ifinfo_sysctl_change(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int ndisc_late_init(void);
void ndisc_late_cleanup(void);
void ndisc_cleanup(void);
// The namespace's discovery socket: hop limit 255, no multicast loop-back.
int ndisc_net_init(struct net *net);
void ndisc_net_exit(struct net *net);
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
