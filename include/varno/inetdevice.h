// IPv4 state of a network device: its address list, its configuration
// vector and the address queries the rest of the stack asks.
#pragma once

#include <uapi/varno/if_addr.h>
#include <varno/atomic.h>
#include <varno/byteorder.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/timer.h>
#include <varno/types.h>

struct net;
struct neigh_parms;
struct notifier_block;
struct ctl_table_header;
struct ip_mc_list;

// Configuration numbers of the per-device vector; value n lives in
// data[n - 1].
enum ipv4_devconf_index : int {
	IPV4_DEVCONF_FORWARDING = 1,
	IPV4_DEVCONF_MC_FORWARDING,
	IPV4_DEVCONF_PROXY_ARP,
	IPV4_DEVCONF_ACCEPT_REDIRECTS,
	IPV4_DEVCONF_SECURE_REDIRECTS,
	IPV4_DEVCONF_SEND_REDIRECTS,
	IPV4_DEVCONF_SHARED_MEDIA,
	IPV4_DEVCONF_RP_FILTER,
	IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
	IPV4_DEVCONF_BOOTP_RELAY,
	IPV4_DEVCONF_LOG_MARTIANS,
	IPV4_DEVCONF_TAG,
	IPV4_DEVCONF_ARPFILTER,
	IPV4_DEVCONF_MEDIUM_ID,
	IPV4_DEVCONF_NOXFRM,
	IPV4_DEVCONF_NOPOLICY,
	IPV4_DEVCONF_FORCE_IGMP_VERSION,
	IPV4_DEVCONF_ARP_ANNOUNCE,
	IPV4_DEVCONF_ARP_IGNORE,
	IPV4_DEVCONF_PROMOTE_SECONDARIES,
	IPV4_DEVCONF_ARP_ACCEPT,
	IPV4_DEVCONF_ARP_NOTIFY,
	IPV4_DEVCONF_ACCEPT_LOCAL,
	IPV4_DEVCONF_SRC_VMARK,
	IPV4_DEVCONF_PROXY_ARP_PVLAN,
	IPV4_DEVCONF_ROUTE_LOCALNET,
	IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
	IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
};
constexpr int IPV4_DEVCONF_MAX = IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL;

struct ipv4_devconf {
	struct ctl_table_header *sysctl; // the registered files, or none
	int data[IPV4_DEVCONF_MAX];
	// Bit n - 1 set: value n was set explicitly and no longer follows
	// "default".
	unsigned long state[(IPV4_DEVCONF_MAX + 63) / 64];
};

static inline int ipv4_devconf_get(const struct ipv4_devconf *conf, int index) { return conf->data[index - 1]; }
static inline void ipv4_devconf_set(struct ipv4_devconf *conf, int index, int value)
{
	conf->data[index - 1] = value;
	conf->state[(index - 1) / 64] |= 1UL << ((index - 1) % 64);
}
static inline void ipv4_devconf_setall(struct ipv4_devconf *conf)
{
	for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
		conf->state[i / 64] |= 1UL << (i % 64);
}

struct in_device {
	struct net_device *dev; // holds a device reference
	atomic_t refcnt;
	int dead;                 // the device is leaving IPv4
	struct in_ifaddr *ifa_list; // primaries first; under RTNL, read under RCU

	// Multicast membership and IGMP state (net/ipv4/igmp.cpp).
	struct ip_mc_list *mc_list;
	struct ip_mc_list **mc_hash;
	int mc_count;
	spinlock_t mc_tomb_lock;
	struct ip_mc_list *mc_tomb;
	unsigned long mr_v1_seen;
	unsigned long mr_v2_seen;
	unsigned long mr_maxdelay;
	unsigned char mr_qrv;
	unsigned char mr_gq_running;
	unsigned char mr_ifc_count;
	struct timer_list mr_gq_timer;
	struct timer_list mr_ifc_timer;

	struct neigh_parms *arp_parms;
	struct ipv4_devconf cnf;
	struct rcu_head rcu_head;
};

struct in_ifaddr {
	struct hlist_node hash; // in the global address hash
	struct in_ifaddr *ifa_next;
	struct in_device *ifa_dev; // holds a reference on it
	struct rcu_head rcu_head;
	u32 ifa_local;     // network order, as are the next three
	u32 ifa_address;   // the peer on point-to-point links, else ifa_local
	u32 ifa_mask;
	u32 ifa_broadcast;
	unsigned char ifa_scope;
	unsigned char ifa_prefixlen;
	u32 ifa_flags;
	char ifa_label[IFNAMSIZ];
	u32 ifa_valid_lft;     // seconds; INFINITY_LIFE_TIME is forever
	u32 ifa_preferred_lft; // seconds
	unsigned long ifa_cstamp; // created, jiffies
	unsigned long ifa_tstamp; // lifetimes last set, jiffies
};

constexpr u32 INFINITY_LIFE_TIME = 0xFFFFFFFF;

// Events of the IPv4 address notifier chain (the address is the argument).
enum : unsigned long {
	INETADDR_UP = 1,   // NETDEV_UP
	INETADDR_DOWN = 2, // NETDEV_DOWN
};

// The device's IPv4 state; caller holds RCU.
static inline struct in_device *__in_dev_get_rcu(const struct net_device *dev)
{
	return static_cast<struct in_device *>(rcu_dereference(dev->ip_ptr));
}
// The device's IPv4 state; caller holds RTNL.
static inline struct in_device *__in_dev_get_rtnl(const struct net_device *dev)
{
	return static_cast<struct in_device *>(dev->ip_ptr);
}

static inline void in_dev_hold(struct in_device *in_dev) { atomic_inc(&in_dev->refcnt); }

// Configuration of a device combined with the namespace's "all" vector.
static inline int in_dev_conf(const struct in_device *in_dev, int index)
{
	return ipv4_devconf_get(&in_dev->cnf, index);
}

// The namespace's "all" vector of the device's namespace.
extern "C" struct ipv4_devconf *in_dev_conf_all(const struct in_device *in_dev);
// A value that is on when either the "all" vector or the device has it.
static inline bool in_dev_conf_any(const struct in_device *in_dev, int index)
{
	return ipv4_devconf_get(in_dev_conf_all(in_dev), index) || in_dev_conf(in_dev, index);
}
// A value that is on only when both have it.
static inline bool in_dev_conf_both(const struct in_device *in_dev, int index)
{
	return ipv4_devconf_get(in_dev_conf_all(in_dev), index) && in_dev_conf(in_dev, index);
}
// The larger of the two.
static inline int in_dev_conf_max(const struct in_device *in_dev, int index)
{
	const int all = ipv4_devconf_get(in_dev_conf_all(in_dev), index);
	const int own = in_dev_conf(in_dev, index);
	return all > own ? all : own;
}

static inline bool inet_ifa_match(u32 addr, const struct in_ifaddr *ifa)
{
	return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}
// Whether a and b are in one subnet of mask.
static inline bool inet_addr_match_mask(u32 a, u32 b, u32 mask) { return !((a ^ b) & mask); }

// The network-order mask of plen leading one bits.
static inline u32 inet_make_mask(int plen) { return plen ? htonl(~((1U << (32 - plen)) - 1)) : 0; }
// The number of leading one bits of a network-order mask.
static inline int inet_mask_len(u32 mask)
{
	u32 host = ntohl(mask);
	return host ? 32 - __builtin_ctz(host) : 0;
}
// Whether a network-order mask is contiguous leading ones.
static inline bool bad_mask(u32 mask, u32 addr)
{
	if (addr & (mask = ~mask))
		return true;
	mask = ntohl(mask);
	return (mask & (mask + 1)) != 0;
}

#define for_primary_ifa(in_dev)                                                  \
	for (struct in_ifaddr *ifa = (in_dev)->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); \
	     ifa = ifa->ifa_next)
#define for_ifa(in_dev) for (struct in_ifaddr *ifa = (in_dev)->ifa_list; ifa; ifa = ifa->ifa_next)

extern "C" {
extern struct ipv4_devconf ipv4_devconf;      // the initial namespace's "all"
extern struct ipv4_devconf ipv4_devconf_dflt; // its "default"

// Final release; reached when the last reference goes.
void in_dev_finish_destroy(struct in_device *in_dev);
void in_dev_put(struct in_device *in_dev);
// The device's IPv4 state with a reference taken, or none.
struct in_device *in_dev_get(const struct net_device *dev);
struct in_device *inetdev_by_index(struct net *net, int ifindex);

int register_inetaddr_notifier(struct notifier_block *nb);
int unregister_inetaddr_notifier(struct notifier_block *nb);

struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, u32 prefix, u32 mask);
struct net_device *__ip_dev_find(struct net *net, u32 addr, bool devref);
static inline struct net_device *ip_dev_find(struct net *net, u32 addr) { return __ip_dev_find(net, addr, true); }
int inet_addr_onlink(struct in_device *in_dev, u32 a, u32 b);
u32 inet_select_addr(const struct net_device *dev, u32 dst, int scope);
u32 inet_confirm_addr(struct net *net, struct in_device *in_dev, u32 dst, u32 local, int scope);
int inet_abc_len(u32 addr);
int inet_insert_ifa(struct in_ifaddr *ifa);
void inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy);
void inet_free_ifa(struct in_ifaddr *ifa);
void set_ifa_lifetime(struct in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft);
// The IPv4 address and flags ioctls on an interface request record.
int devinet_ioctl(struct net *net, unsigned int cmd, void __user *arg);
// Announces a configuration change to the netconf listeners; type is a
// NETCONFA_ attribute or -1 for all of them.
void inet_netconf_notify_devconf(struct net *net, int type, int ifindex, struct ipv4_devconf *devconf);
void devinet_init(void);

// The multicast life cycle of a device, under RTNL.
void ip_mc_init_dev(struct in_device *in_dev);
void ip_mc_up(struct in_device *in_dev);
void ip_mc_down(struct in_device *in_dev);
void ip_mc_destroy_dev(struct in_device *in_dev);
void ip_mc_unmap(struct in_device *in_dev);
void ip_mc_remap(struct in_device *in_dev);
}
