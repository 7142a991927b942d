// IPv4 state of network devices: the address lists with their ordering
// and secondary promotion, the global address hash, the address notifier
// chain, the address queries of the stack, and the address messages.
//
// Every change of an address list, the hash or a device's ip_ptr runs
// under RTNL; readers walk under RCU and addresses are freed after a
// grace period.
#include <varno/arp.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/neighbour.h>
#include <varno/hash.h>
#include <varno/init.h>
#include <varno/inetdevice.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/jiffies.h>
#include <varno/net_namespace.h>
#include <varno/netdev_dump.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/notifier.h>
#include <varno/prandom.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/rculist.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/if_addr.h>
#include <uapi/varno/if_link.h>
#include <uapi/varno/netconf.h>
#include <uapi/varno/sockios.h>
#include <uapi/varno/in.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sysctl.h>
#include <varno/timer.h>
#include <varno/workqueue.h>

#include "devinet_sysctl.h"

// The namespace-wide "all" and "default" vectors of the initial namespace.
static constexpr struct ipv4_devconf make_devconf(bool dflt)
{
	struct ipv4_devconf c{};
	c.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1;
	c.data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1;
	c.data[IPV4_DEVCONF_SECURE_REDIRECTS - 1] = 1;
	c.data[IPV4_DEVCONF_SHARED_MEDIA - 1] = 1;
	c.data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = dflt ? 1 : 0;
	c.data[IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000;
	c.data[IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000;
	return c;
}
extern "C" {
constinit struct ipv4_devconf ipv4_devconf = make_devconf(false);
constinit struct ipv4_devconf ipv4_devconf_dflt = make_devconf(true);
}

constexpr int IN4_ADDR_HSIZE_SHIFT = 8;
constexpr int IN4_ADDR_HSIZE = 1 << IN4_ADDR_HSIZE_SHIFT;
static constinit struct hlist_head inet_addr_lst[IN4_ADDR_HSIZE];

static BLOCKING_NOTIFIER_HEAD(inetaddr_chain);

// The address lifetime worker: it deprecates and removes addresses whose
// lifetimes ran out, and is re-armed at once whenever lifetimes change.
static constinit struct delayed_work check_lifetime_work;
static void rearm_lifetime_worker()
{
	cancel_delayed_work(&check_lifetime_work);
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}

// Per-device configuration files; defined with the handlers below.
static int devinet_sysctl_register(struct in_device *idev);
static void devinet_sysctl_unregister(struct in_device *idev);

constexpr int IPV4_MIN_MTU = 68;

static u32 inet_addr_hash(const struct net *net, u32 addr)
{
	u32 val = addr ^ net_ipv4(const_cast<struct net *>(net))->addr_hash_salt;
	return (val * 0x9E370001U) >> (32 - IN4_ADDR_HSIZE_SHIFT);
}

static void inet_hash_insert(struct net *net, struct in_ifaddr *ifa)
{
	ASSERT_RTNL();
	hlist_add_head_rcu(&ifa->hash, &inet_addr_lst[inet_addr_hash(net, ifa->ifa_local)]);
}

static void inet_hash_remove(struct in_ifaddr *ifa)
{
	ASSERT_RTNL();
	hlist_del_init_rcu(&ifa->hash);
}

static struct net *ifa_net(const struct in_ifaddr *ifa) { return dev_net(ifa->ifa_dev->dev); }

// ---------------------------------------------------------------- ARP glue

// The device's ARP parameters and announcements: each IPv4 device gets
// its own copy of the ARP table's parameters, and leaving IPv4 flushes
// the device's ARP entries.
static struct neigh_parms *inet_arp_parms_alloc(struct net_device *dev) { return neigh_parms_alloc(dev, &arp_tbl); }

static void inet_arp_parms_release(struct neigh_parms *parms, struct net_device *dev)
{
	neigh_parms_release(&arp_tbl, parms);
	arp_ifdown(dev);
}

// Later changes of the namespace defaults no longer reach these values.
static void inet_arp_parms_setall(struct neigh_parms *parms)
{
	if (parms)
		parms->data_state = ~0UL;
}

static bool inet_arp_notify_enabled(const struct in_device *in_dev)
{
	int all = ipv4_devconf_get(net_ipv4(dev_net(in_dev->dev))->devconf_all, IPV4_DEVCONF_ARP_NOTIFY);
	int own = ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_ARP_NOTIFY);
	return (all > own ? all : own) != 0;
}

// A gratuitous request announcing addr, broadcast.
static void inet_arp_announce(struct net_device *dev, u32 addr)
{
	arp_send(ARPOP_REQUEST, ETH_P_ARP, addr, dev, addr, nullptr, dev->dev_addr, nullptr);
}

// ---------------------------------------------------------------- references

extern "C" void in_dev_finish_destroy(struct in_device *idev)
{
	struct net_device *dev = idev->dev;
	WARN_ON(idev->ifa_list);
	WARN_ON(idev->mc_list);
	kfree(idev->mc_hash);
	idev->mc_hash = nullptr;
	dev_put(dev);
	if (!idev->dead)
		pr_err("Freeing alive in_device %p\n", idev);
	else
		kfree(idev);
}

extern "C" void in_dev_put(struct in_device *idev)
{
	if (atomic_dec_and_test(&idev->refcnt))
		in_dev_finish_destroy(idev);
}

extern "C" struct in_device *in_dev_get(const struct net_device *dev)
{
	RcuReadGuard rcu;
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (in_dev)
		in_dev_hold(in_dev);
	return in_dev;
}

extern "C" struct in_device *inetdev_by_index(struct net *net, int ifindex)
{
	RcuReadGuard rcu;
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	return dev ? __in_dev_get_rcu(dev) : nullptr;
}

static void in_dev_rcu_put(struct rcu_head *head) { in_dev_put(container_of(head, struct in_device, rcu_head)); }

static struct in_ifaddr *inet_alloc_ifa()
{
	return static_cast<struct in_ifaddr *>(kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL));
}

static void inet_rcu_free_ifa(struct rcu_head *head)
{
	struct in_ifaddr *ifa = container_of(head, struct in_ifaddr, rcu_head);
	if (ifa->ifa_dev)
		in_dev_put(ifa->ifa_dev);
	kfree(ifa);
}

extern "C" void inet_free_ifa(struct in_ifaddr *ifa) { call_rcu(&ifa->rcu_head, inet_rcu_free_ifa); }

// ---------------------------------------------------------------- notifications

static size_t inet_nlmsg_size()
{
	return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(4) * 3 + nla_total_size(IFNAMSIZ) +
	       nla_total_size(4) + nla_total_size(sizeof(struct ifa_cacheinfo));
}


static int inet_fill_ifaddr(struct sk_buff *skb, struct in_ifaddr *ifa, u32 portid, u32 seq, int event,
			    unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	ifm->ifa_family = 2;
	ifm->ifa_prefixlen = ifa->ifa_prefixlen;
	ifm->ifa_flags = static_cast<u8>(ifa->ifa_flags);
	ifm->ifa_scope = ifa->ifa_scope;
	ifm->ifa_index = static_cast<u32>(ifa->ifa_dev->dev->ifindex);

	u32 preferred, valid;
	if (!(ifm->ifa_flags & IFA_F_PERMANENT)) {
		preferred = ifa->ifa_preferred_lft;
		valid = ifa->ifa_valid_lft;
		if (preferred != INFINITY_LIFE_TIME) {
			long tval = static_cast<long>((jiffies - ifa->ifa_tstamp) / HZ);
			preferred = preferred > tval ? static_cast<u32>(preferred - tval) : 0;
			if (valid != INFINITY_LIFE_TIME)
				valid = valid > tval ? static_cast<u32>(valid - tval) : 0;
		}
	} else {
		preferred = INFINITY_LIFE_TIME;
		valid = INFINITY_LIFE_TIME;
	}
	struct ifa_cacheinfo ci = {preferred, valid, cstamp_delta(ifa->ifa_cstamp), cstamp_delta(ifa->ifa_tstamp)};
	if ((ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
	    (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local)) ||
	    (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
	    (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
	    nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) || nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

static void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
	u32 seq = nlh ? nlh->nlmsg_seq : 0;
	struct net *net = ifa_net(ifa);
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(inet_nlmsg_size(), GFP_KERNEL);
	if (skb) {
		err = inet_fill_ifaddr(skb, ifa, portid, seq, event, 0);
		if (err >= 0) {
			rtnl_notify(skb, net, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
			return;
		}
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
	}
	rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
}

extern "C" int register_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inetaddr_chain, nb);
}

extern "C" int unregister_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}

// ---------------------------------------------------------------- the list

static bool promote_secondaries(const struct in_device *in_dev)
{
	return ipv4_devconf_get(net_ipv4(dev_net(in_dev->dev))->devconf_all, IPV4_DEVCONF_PROMOTE_SECONDARIES) ||
	       ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_PROMOTE_SECONDARIES);
}

static bool same_subnet(const struct in_ifaddr *a, const struct in_ifaddr *b)
{
	return a->ifa_mask == b->ifa_mask && inet_ifa_match(a->ifa_address, b);
}

static void __inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy, struct nlmsghdr *nlh,
			   u32 portid)
{
	struct in_ifaddr *promote = nullptr;
	struct in_ifaddr *ifa1 = *ifap;
	struct in_ifaddr *last_prim = in_dev->ifa_list;
	struct in_ifaddr *prev_prom = nullptr;
	bool do_promote = promote_secondaries(in_dev);

	ASSERT_RTNL();

	// Deleting a primary takes its secondaries along, or promotes the
	// first of them.
	if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
		struct in_ifaddr **ifap1 = &ifa1->ifa_next;
		struct in_ifaddr *ifa;
		while ((ifa = *ifap1) != nullptr) {
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
				last_prim = ifa;
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) || !same_subnet(ifa, ifa1)) {
				ifap1 = &ifa->ifa_next;
				prev_prom = ifa;
				continue;
			}
			if (!do_promote) {
				inet_hash_remove(ifa);
				*ifap1 = ifa->ifa_next;
				rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
				blocking_notifier_call_chain(&inetaddr_chain, INETADDR_DOWN, ifa);
				inet_free_ifa(ifa);
			} else {
				promote = ifa;
				break;
			}
		}
	}

	// The routes of the promoted address and the secondaries after it
	// go while ifa1 is still listed, and come back with the new
	// primary as their preferred source.
	for (struct in_ifaddr *ifa = promote; ifa; ifa = ifa->ifa_next)
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa->ifa_address, ifa1))
			fib_del_ifaddr(ifa, ifa1);

	*ifap = ifa1->ifa_next;
	inet_hash_remove(ifa1);
	rtmsg_ifa(RTM_DELADDR, ifa1, nlh, portid);
	blocking_notifier_call_chain(&inetaddr_chain, INETADDR_DOWN, ifa1);

	if (promote) {
		struct in_ifaddr *next_sec = promote->ifa_next;
		if (prev_prom) {
			prev_prom->ifa_next = promote->ifa_next;
			// When no primary after ifa1 may precede the promoted
			// address, last_prim is still ifa1, which is already
			// unlinked: the promoted address then heads the list.
			if (last_prim == ifa1) {
				promote->ifa_next = in_dev->ifa_list;
				rcu_assign_link(&in_dev->ifa_list, promote);
			} else {
				promote->ifa_next = last_prim->ifa_next;
				last_prim->ifa_next = promote;
			}
		}
		promote->ifa_flags &= ~IFA_F_SECONDARY;
		rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
		blocking_notifier_call_chain(&inetaddr_chain, INETADDR_UP, promote);
		for (struct in_ifaddr *ifa = next_sec; ifa; ifa = ifa->ifa_next) {
			if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa->ifa_address, ifa1))
				continue;
			fib_add_ifaddr(ifa);
		}
	}
	if (destroy)
		inet_free_ifa(ifa1);
}

extern "C" void inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy)
{
	__inet_del_ifa(in_dev, ifap, destroy, nullptr, 0);
}

static int __inet_insert_ifa(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
	struct in_device *in_dev = ifa->ifa_dev;
	ASSERT_RTNL();

	if (!ifa->ifa_local) {
		inet_free_ifa(ifa);
		return 0;
	}
	ifa->ifa_flags &= ~IFA_F_SECONDARY;
	struct in_ifaddr **last_primary = &in_dev->ifa_list;
	struct in_ifaddr **ifap;
	struct in_ifaddr *ifa1;
	for (ifap = &in_dev->ifa_list; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
		if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
			last_primary = &ifa1->ifa_next;
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
			if (ifa1->ifa_local == ifa->ifa_local) {
				inet_free_ifa(ifa);
				return -EEXIST;
			}
			if (ifa1->ifa_scope != ifa->ifa_scope) {
				inet_free_ifa(ifa);
				return -EINVAL;
			}
			ifa->ifa_flags |= IFA_F_SECONDARY;
		}
	}
	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		prandom_seed(ifa->ifa_local);
		ifap = last_primary;
	}
	ifa->ifa_next = *ifap;
	rcu_assign_link(ifap, ifa);
	inet_hash_insert(dev_net(in_dev->dev), ifa);
	rearm_lifetime_worker();

	// Listeners see the address before the routes derived from it.
	rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
	blocking_notifier_call_chain(&inetaddr_chain, INETADDR_UP, ifa);
	return 0;
}

extern "C" int inet_insert_ifa(struct in_ifaddr *ifa) { return __inet_insert_ifa(ifa, nullptr, 0); }

extern "C" void set_ifa_lifetime(struct in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft)
{
	ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
	unsigned long now = jiffies;
	if (valid_lft == INFINITY_LIFE_TIME)
		ifa->ifa_flags |= IFA_F_PERMANENT;
	else
		ifa->ifa_valid_lft = valid_lft;
	if (prefered_lft != INFINITY_LIFE_TIME) {
		if (!prefered_lft)
			ifa->ifa_flags |= IFA_F_DEPRECATED;
		ifa->ifa_preferred_lft = prefered_lft;
	}
	ifa->ifa_tstamp = now;
	if (!ifa->ifa_cstamp)
		ifa->ifa_cstamp = now;
}

// ---------------------------------------------------------------- queries

extern "C" struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, u32 prefix, u32 mask)
{
	ASSERT_RTNL();
	for_primary_ifa(in_dev) {
		if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
			return ifa;
	}
	return nullptr;
}

extern "C" struct net_device *__ip_dev_find(struct net *net, u32 addr, bool devref)
{
	RcuReadGuard rcu;
	struct net_device *result = nullptr;
	struct in_ifaddr *ifa;
	hlist_for_each_entry_rcu(ifa, &inet_addr_lst[inet_addr_hash(net, addr)], hash) {
		if (ifa->ifa_local == addr && net_eq(ifa_net(ifa), net)) {
			result = ifa->ifa_dev->dev;
			break;
		}
	}
	if (!result) {
		// Addresses of a local subnet route (127.0.0.2 on lo) are
		// local too.
		struct flowi4 fl4 = {};
		fl4.daddr = addr;
		struct fib_table *local = fib_get_table(net, RT_TABLE_LOCAL);
		struct fib_result res;
		if (local && !fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF) && res.type == RTN_LOCAL)
			result = FIB_RES_DEV(res);
	}
	if (result && devref)
		dev_hold(result);
	return result;
}

extern "C" int inet_addr_onlink(struct in_device *in_dev, u32 a, u32 b)
{
	RcuReadGuard rcu;
	for_primary_ifa(in_dev) {
		if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa)))
			return 1;
	}
	return 0;
}

extern "C" u32 inet_select_addr(const struct net_device *dev, u32 dst, int scope)
{
	u32 addr = 0;
	RcuReadGuard rcu;
	if (struct in_device *in_dev = __in_dev_get_rcu(dev)) {
		for_primary_ifa(in_dev) {
			if (ifa->ifa_scope > scope)
				continue;
			if (!dst || inet_ifa_match(dst, ifa))
				return ifa->ifa_local;
			if (!addr)
				addr = ifa->ifa_local;
		}
	}
	if (addr)
		return addr;
	// Any address of another device that is not link-local will do.
	struct net_device *d;
	for_each_netdev_rcu(dev_net(const_cast<struct net_device *>(dev)), d) {
		struct in_device *in_dev = __in_dev_get_rcu(d);
		if (!in_dev)
			continue;
		for_primary_ifa(in_dev) {
			if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope)
				return ifa->ifa_local;
		}
	}
	return 0;
}

static u32 confirm_addr_indev(struct in_device *in_dev, u32 dst, u32 local, int scope)
{
	int same = 0;
	u32 addr = 0;
	for_ifa(in_dev) {
		if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
			addr = ifa->ifa_local;
			if (same)
				break;
		}
		if (!same) {
			same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
			if (same && addr) {
				if (local || !dst)
					break;
				if (inet_ifa_match(addr, ifa))
					break;
				if (ifa->ifa_scope <= scope) {
					addr = ifa->ifa_local;
					break;
				}
				same = 0;
			}
		}
	}
	return same ? addr : 0;
}

extern "C" u32 inet_confirm_addr(struct net *net, struct in_device *in_dev, u32 dst, u32 local, int scope)
{
	if (in_dev)
		return confirm_addr_indev(in_dev, dst, local, scope);
	RcuReadGuard rcu;
	struct net_device *dev;
	for_each_netdev_rcu(net, dev) {
		if ((in_dev = __in_dev_get_rcu(dev)) != nullptr)
			if (u32 addr = confirm_addr_indev(in_dev, dst, local, scope))
				return addr;
	}
	return 0;
}

extern "C" int inet_abc_len(u32 addr)
{
	u32 haddr = ntohl(addr);
	if ((haddr >> 24) == 0)
		return 0;
	if (!(haddr & 0x80000000U))
		return 8;
	if ((haddr & 0xC0000000U) == 0x80000000U)
		return 16;
	if ((haddr & 0xE0000000U) == 0xC0000000U)
		return 24;
	return -1;
}

// ---------------------------------------------------------------- device state

static struct in_device *inetdev_init(struct net_device *dev)
{
	ASSERT_RTNL();
	auto *in_dev = static_cast<struct in_device *>(kzalloc(sizeof(struct in_device), GFP_KERNEL));
	if (!in_dev)
		return nullptr;
	memcpy(&in_dev->cnf, net_ipv4(dev_net(dev))->devconf_dflt, sizeof(in_dev->cnf));
	in_dev->cnf.sysctl = nullptr;
	in_dev->dev = dev;
	// Every IPv4 device has ARP parameters: later readers and the tear
	// down take them as given.
	in_dev->arp_parms = inet_arp_parms_alloc(dev);
	if (!in_dev->arp_parms) {
		kfree(in_dev);
		return nullptr;
	}
	// Merged receives cannot be forwarded as they came.
	if (ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_FORWARDING))
		dev_disable_lro(dev);
	dev_hold(dev);
	// The reference of the device's pointer.
	in_dev_hold(in_dev);
	devinet_sysctl_register(in_dev);
	ip_mc_init_dev(in_dev);
	if (dev->flags & IFF_UP)
		ip_mc_up(in_dev);
	rcu_assign_link(reinterpret_cast<struct in_device **>(&dev->ip_ptr), in_dev);
	return in_dev;
}

static void inetdev_destroy(struct in_device *in_dev)
{
	ASSERT_RTNL();
	struct net_device *dev = in_dev->dev;
	in_dev->dead = 1;
	ip_mc_destroy_dev(in_dev);
	while (struct in_ifaddr *ifa = in_dev->ifa_list) {
		inet_del_ifa(in_dev, &in_dev->ifa_list, 0);
		inet_free_ifa(ifa);
	}
	rcu_assign_link(reinterpret_cast<struct in_device **>(&dev->ip_ptr), static_cast<struct in_device *>(nullptr));
	devinet_sysctl_unregister(in_dev);
	inet_arp_parms_release(in_dev->arp_parms, dev);
	call_rcu(&in_dev->rcu_head, in_dev_rcu_put);
}

// Labels after a rename: the first address takes the device name, later
// ones keep their ":suffix" or get ":n".
static void inetdev_changename(struct net_device *dev, struct in_device *in_dev)
{
	int named = 0;
	for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
		char old[IFNAMSIZ];
		memcpy(old, ifa->ifa_label, IFNAMSIZ);
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		if (named++ > 0) {
			char *dot = strchr(old, ':');
			if (!dot) {
				snprintf(old, IFNAMSIZ, ":%d", named);
				dot = old;
			}
			// A suffix that does not fit after the name overwrites
			// the name's end.
			if (strlen(dot) + strlen(dev->name) < IFNAMSIZ)
				strcat(ifa->ifa_label, dot);
			else
				strcpy(ifa->ifa_label + (IFNAMSIZ - strlen(dot) - 1), dot);
		}
		rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
	}
}

static int inetdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	ASSERT_RTNL();

	if (!in_dev) {
		if (event == NETDEV_REGISTER) {
			in_dev = inetdev_init(dev);
			if (!in_dev)
				return notifier_from_errno(-ENOMEM);
			if (dev->flags & IFF_LOOPBACK) {
				ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_NOXFRM, 1);
				ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_NOPOLICY, 1);
			}
		} else if (event == NETDEV_CHANGEMTU) {
			if (dev->mtu >= IPV4_MIN_MTU)
				inetdev_init(dev);
		}
		return NOTIFY_DONE;
	}

	switch (event) {
	case NETDEV_REGISTER:
		pr_debug("%s: bug\n", __func__);
		rcu_assign_link(reinterpret_cast<struct in_device **>(&dev->ip_ptr),
				static_cast<struct in_device *>(nullptr));
		break;
	case NETDEV_UP:
		if (dev->mtu < IPV4_MIN_MTU)
			break;
		if (dev->flags & IFF_LOOPBACK) {
			if (struct in_ifaddr *ifa = inet_alloc_ifa()) {
				ifa->ifa_local = ifa->ifa_address = htonl(0x7F000001);
				ifa->ifa_prefixlen = 8;
				ifa->ifa_mask = inet_make_mask(8);
				in_dev_hold(in_dev);
				ifa->ifa_dev = in_dev;
				ifa->ifa_scope = RT_SCOPE_HOST;
				memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
				set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
				ipv4_devconf_setall(&in_dev->cnf);
				inet_arp_parms_setall(in_dev->arp_parms);
				inet_insert_ifa(ifa);
			}
		}
		ip_mc_up(in_dev);
		[[fallthrough]];
	case NETDEV_CHANGEADDR:
		if (!inet_arp_notify_enabled(in_dev))
			break;
		[[fallthrough]];
	case NETDEV_NOTIFY_PEERS:
		for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
			inet_arp_announce(dev, ifa->ifa_local);
		break;
	case NETDEV_DOWN:
		ip_mc_down(in_dev);
		break;
	case NETDEV_CHANGEMTU:
		if (dev->mtu >= IPV4_MIN_MTU)
			break;
		[[fallthrough]];
	case NETDEV_UNREGISTER:
		inetdev_destroy(in_dev);
		break;
	case NETDEV_CHANGENAME:
		inetdev_changename(dev, in_dev);
		devinet_sysctl_unregister(in_dev);
		devinet_sysctl_register(in_dev);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block ip_netdev_notifier = {.notifier_call = inetdev_event};

// ---------------------------------------------------------------- address messages

static constexpr struct nla_policy make_ifa_policy(int type)
{
	switch (type) {
	case IFA_ADDRESS:
	case IFA_LOCAL:
	case IFA_BROADCAST:
	case IFA_FLAGS:
		return {NLA_U32, 0};
	case IFA_LABEL:
		return {NLA_STRING, IFNAMSIZ - 1};
	case IFA_CACHEINFO:
		return {NLA_UNSPEC, sizeof(struct ifa_cacheinfo)};
	default:
		return {NLA_UNSPEC, 0};
	}
}
static constexpr auto ifa_ipv4_policy = nla_policy_table_of<IFA_MAX>(make_ifa_policy);

static struct net *request_net(struct sk_buff *skb) { return netlink_sock_net(skb->sk); }

static int inet_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = request_net(skb);
	struct nlattr *tb[IFA_MAX + 1];
	ASSERT_RTNL();
	int err = nlmsg_parse(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy.p);
	if (err < 0)
		return err;
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	struct in_device *in_dev = inetdev_by_index(net, static_cast<int>(ifm->ifa_index));
	if (!in_dev)
		return -ENODEV;
	struct in_ifaddr *ifa;
	for (struct in_ifaddr **ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
		if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL]))
			continue;
		if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
			continue;
		if (tb[IFA_ADDRESS] && (ifm->ifa_prefixlen != ifa->ifa_prefixlen ||
					!inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
			continue;
		__inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb).portid);
		return 0;
	}
	return -EADDRNOTAVAIL;
}

static struct in_ifaddr *rtm_to_ifaddr(struct net *net, struct nlmsghdr *nlh, u32 *pvalid, u32 *pprefered)
{
	struct nlattr *tb[IFA_MAX + 1];
	int err = nlmsg_parse(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy.p);
	if (err < 0)
		return static_cast<struct in_ifaddr *>(ERR_PTR(err));
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
		return static_cast<struct in_ifaddr *>(ERR_PTR(-EINVAL));
	struct net_device *dev = __dev_get_by_index(net, static_cast<int>(ifm->ifa_index));
	if (!dev)
		return static_cast<struct in_ifaddr *>(ERR_PTR(-ENODEV));
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return static_cast<struct in_ifaddr *>(ERR_PTR(-ENOBUFS));
	struct in_ifaddr *ifa = inet_alloc_ifa();
	if (!ifa)
		return static_cast<struct in_ifaddr *>(ERR_PTR(-ENOBUFS));
	ipv4_devconf_setall(&in_dev->cnf);
	inet_arp_parms_setall(in_dev->arp_parms);
	in_dev_hold(in_dev);
	if (!tb[IFA_ADDRESS])
		tb[IFA_ADDRESS] = tb[IFA_LOCAL];
	ifa->ifa_prefixlen = ifm->ifa_prefixlen;
	ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
	ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
	ifa->ifa_scope = ifm->ifa_scope;
	ifa->ifa_dev = in_dev;
	ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
	ifa->ifa_address = nla_get_u32(tb[IFA_ADDRESS]);
	if (tb[IFA_BROADCAST])
		ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
	if (tb[IFA_LABEL])
		nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
	else
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	if (tb[IFA_CACHEINFO]) {
		struct ifa_cacheinfo ci;
		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
			inet_free_ifa(ifa);
			return static_cast<struct in_ifaddr *>(ERR_PTR(-EINVAL));
		}
		*pvalid = ci.ifa_valid;
		*pprefered = ci.ifa_prefered;
	}
	return ifa;
}

static struct in_ifaddr *find_matching_ifa(struct in_ifaddr *nifa)
{
	struct in_device *in_dev = nifa->ifa_dev;
	if (!nifa->ifa_local)
		return nullptr;
	for_ifa(in_dev) {
		if (ifa->ifa_mask == nifa->ifa_mask && inet_ifa_match(nifa->ifa_address, ifa) &&
		    ifa->ifa_local == nifa->ifa_local)
			return ifa;
	}
	return nullptr;
}

static int inet_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = request_net(skb);
	u32 valid_lft = INFINITY_LIFE_TIME, prefered_lft = INFINITY_LIFE_TIME;
	ASSERT_RTNL();
	struct in_ifaddr *ifa = rtm_to_ifaddr(net, nlh, &valid_lft, &prefered_lft);
	if (IS_ERR(ifa))
		return static_cast<int>(PTR_ERR(ifa));
	struct in_ifaddr *ifa_existing = find_matching_ifa(ifa);
	if (!ifa_existing) {
		set_ifa_lifetime(ifa, valid_lft, prefered_lft);
		return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb).portid);
	}
	inet_free_ifa(ifa);
	if (!(nlh->nlmsg_flags & NLM_F_REPLACE) || (nlh->nlmsg_flags & NLM_F_EXCL))
		return -EEXIST;
	set_ifa_lifetime(ifa_existing, valid_lft, prefered_lft);
	rearm_lifetime_worker();
	rtmsg_ifa(RTM_NEWADDR, ifa_existing, nlh, NETLINK_CB(skb).portid);
	blocking_notifier_call_chain(&inetaddr_chain, INETADDR_UP, ifa_existing);
	return 0;
}

static int inet_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = request_net(cb->skb);
	long s_ip_idx = cb->args[2], ip_idx = 0;
	dump_netdev_chains(
		net, cb,
		[&] {
			cb->seq = static_cast<unsigned int>(atomic_read(&net_ipv4(net)->dev_addr_genid)) ^
				  net->dev_base_seq;
		},
		[&](struct net_device *dev, bool moved) {
			if (moved)
				s_ip_idx = 0;
			struct in_device *in_dev = __in_dev_get_rcu(dev);
			if (!in_dev)
				return 0;
			ip_idx = 0;
			for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next, ip_idx++) {
				if (ip_idx < s_ip_idx)
					continue;
				if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWADDR,
						     NLM_F_MULTI) < 0)
					return -1;
				dump_check_consistent(cb, skb);
			}
			return 0;
		});
	cb->args[2] = ip_idx;
	return static_cast<int>(skb->len);
}

// ---------------------------------------------------------------- lifetimes

constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * HZ;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MINUS = HZ > 50 ? HZ / 50 : 1;
constexpr unsigned long ADDRCONF_TIMER_FUZZ = HZ / 4;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MAX = HZ;

static bool lifetime_is_finite(u32 lft) { return lft != INFINITY_LIFE_TIME; }

// A lifetime in jiffies, counted wide: in 32 bits a lifetime above about
// 198 days would wrap to a near expiry and wake the worker every second.
static unsigned long lifetime_jiffies(u32 lft) { return static_cast<unsigned long>(lft) * HZ; }

// Seconds since the address's lifetimes were set, rounded to the nearest
// tick group so that an address due now is not missed by a jiffy.
static unsigned long ifa_age(const struct in_ifaddr *ifa, unsigned long now)
{
	return (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
}

static void check_lifetime(struct work_struct *)
{
	unsigned long now = jiffies;
	unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);

	for (unsigned int i = 0; i < IN4_ADDR_HSIZE; i++) {
		bool change_needed = false;
		{
			RcuReadGuard rcu;
			struct in_ifaddr *ifa;
			hlist_for_each_entry_rcu(ifa, &inet_addr_lst[i], hash) {
				if (ifa->ifa_flags & IFA_F_PERMANENT)
					continue;
				unsigned long age = ifa_age(ifa, now);
				if (lifetime_is_finite(ifa->ifa_valid_lft) && age >= ifa->ifa_valid_lft) {
					change_needed = true;
				} else if (!lifetime_is_finite(ifa->ifa_preferred_lft)) {
					continue;
				} else if (age >= ifa->ifa_preferred_lft) {
					unsigned long expiry = ifa->ifa_tstamp + lifetime_jiffies(ifa->ifa_valid_lft);
					if (time_before(expiry, next))
						next = expiry;
					if (!(ifa->ifa_flags & IFA_F_DEPRECATED))
						change_needed = true;
				} else {
					unsigned long expiry = ifa->ifa_tstamp + lifetime_jiffies(ifa->ifa_preferred_lft);
					if (time_before(expiry, next))
						next = expiry;
				}
			}
		}
		if (!change_needed)
			continue;
		// Removing an address can take its secondaries along, and
		// they may be the next ones of this bucket: after each removal
		// the walk starts the bucket again. Deprecated addresses are
		// passed over on the next walk, so the walks end.
		RtnlGuard rtnl;
		for (bool removed = true; removed;) {
			removed = false;
			struct in_ifaddr *ifa;
			hlist_for_each_entry(ifa, &inet_addr_lst[i], hash) {
				if (ifa->ifa_flags & IFA_F_PERMANENT)
					continue;
				unsigned long age = ifa_age(ifa, now);
				if (lifetime_is_finite(ifa->ifa_valid_lft) && age >= ifa->ifa_valid_lft) {
					struct in_ifaddr **ifap = &ifa->ifa_dev->ifa_list;
					while (*ifap && *ifap != ifa)
						ifap = &(*ifap)->ifa_next;
					if (*ifap) {
						inet_del_ifa(ifa->ifa_dev, ifap, 1);
						removed = true;
						break;
					}
				} else if (lifetime_is_finite(ifa->ifa_preferred_lft) && age >= ifa->ifa_preferred_lft &&
					   !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
					ifa->ifa_flags |= IFA_F_DEPRECATED;
					rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
				}
			}
		}
	}

	unsigned long next_sec = round_jiffies_up(next);
	unsigned long next_sched = next;
	// A whole second is cheaper to wake for, when it is close enough.
	if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ))
		next_sched = next_sec;
	now = jiffies;
	if (time_before(next_sched, now + ADDRCONF_TIMER_FUZZ_MAX))
		next_sched = now + ADDRCONF_TIMER_FUZZ_MAX;
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, next_sched - now);
}

// ---------------------------------------------------------------- address ioctls

static u32 sockaddr_in_addr(const struct sockaddr *sa)
{
	return reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr.s_addr;
}

static void sockaddr_in_set(struct sockaddr *sa, u32 addr)
{
	auto *sin = reinterpret_cast<struct sockaddr_in *>(sa);
	memset(sin, 0, sizeof(*sin));
	sin->sin_family = 2;
	sin->sin_addr.s_addr = addr;
}

// Removes the address from its list without freeing it, so that it can
// be changed and inserted again.
static void ifa_unlink_keep(struct in_device *in_dev, struct in_ifaddr **ifap) { inet_del_ifa(in_dev, ifap, 0); }

// The address the ioctl names: by label and address when the caller gave
// an IPv4 address, else (or when that finds none) by label alone.
// The address field a reading request answers with.
static u32 in_ifaddr::*devinet_ioctl_field(unsigned int cmd)
{
	switch (cmd) {
	case SIOCGIFBRDADDR:
		return &in_ifaddr::ifa_broadcast;
	case SIOCGIFDSTADDR:
		return &in_ifaddr::ifa_address;
	case SIOCGIFNETMASK:
		return &in_ifaddr::ifa_mask;
	default: // SIOCGIFADDR
		return &in_ifaddr::ifa_local;
	}
}

static struct in_ifaddr **devinet_ioctl_find(struct in_device *in_dev, const char *label, bool tryaddrmatch,
					      u32 addr)
{
	struct in_ifaddr **ifap;
	struct in_ifaddr *ifa;
	if (tryaddrmatch) {
		for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
			if (!strcmp(label, ifa->ifa_label) && addr == ifa->ifa_local)
				return ifap;
	}
	for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
		if (!strcmp(label, ifa->ifa_label))
			return ifap;
	return nullptr;
}

static int devinet_ioctl_locked(struct net *net, unsigned int cmd, struct ifreq *ifr, const struct sockaddr *given,
				bool tryaddrmatch, char *colon)
{
	ASSERT_RTNL();
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_ifrn.ifrn_name);
	if (!dev)
		return -ENODEV;
	if (colon)
		*colon = ':';

	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct in_ifaddr **ifap = nullptr;
	struct in_ifaddr *ifa = nullptr;
	if (in_dev) {
		ifap = devinet_ioctl_find(in_dev, ifr->ifr_ifrn.ifrn_name, tryaddrmatch, sockaddr_in_addr(given));
		ifa = ifap ? *ifap : nullptr;
	}
	if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS)
		return -EADDRNOTAVAIL;

	struct sockaddr *answer = &ifr->ifr_ifru.ifru_addr;
	const u32 value = sockaddr_in_addr(given);
	switch (cmd) {
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFDSTADDR:
	case SIOCGIFNETMASK:
		sockaddr_in_set(answer, ifa->*devinet_ioctl_field(cmd));
		return 0;
	case SIOCSIFFLAGS:
		if (colon) {
			if (!ifa)
				return -EADDRNOTAVAIL;
			if (!(ifr->ifr_ifru.ifru_flags & IFF_UP))
				inet_del_ifa(in_dev, ifap, 1);
			return 0;
		}
		return dev_change_flags(dev, static_cast<unsigned short>(ifr->ifr_ifru.ifru_flags));
	case SIOCSIFADDR: {
		if (inet_abc_len(value) < 0)
			return -EINVAL;
		if (!ifa) {
			ifa = inet_alloc_ifa();
			if (!ifa)
				return -ENOBUFS;
			memcpy(ifa->ifa_label, colon ? ifr->ifr_ifrn.ifrn_name : dev->name, IFNAMSIZ);
			ifa->ifa_label[IFNAMSIZ - 1] = '\0';
		} else {
			if (ifa->ifa_local == value)
				return 0;
			ifa_unlink_keep(in_dev, ifap);
			ifa->ifa_broadcast = 0;
			ifa->ifa_scope = 0;
		}
		ifa->ifa_address = ifa->ifa_local = value;
		if (dev->flags & IFF_POINTOPOINT) {
			ifa->ifa_prefixlen = 32;
			ifa->ifa_mask = inet_make_mask(32);
		} else {
			ifa->ifa_prefixlen = static_cast<unsigned char>(inet_abc_len(value));
			ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
			if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
				ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
		}
		set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		if (!in_dev) {
			inet_free_ifa(ifa);
			return -ENOBUFS;
		}
		ipv4_devconf_setall(&in_dev->cnf);
		inet_arp_parms_setall(in_dev->arp_parms);
		if (ifa->ifa_dev) {
			WARN_ON(ifa->ifa_dev != in_dev);
		} else {
			in_dev_hold(in_dev);
			ifa->ifa_dev = in_dev;
		}
		if (ipv4_is_loopback(ifa->ifa_local))
			ifa->ifa_scope = RT_SCOPE_HOST;
		return inet_insert_ifa(ifa);
	}
	case SIOCSIFBRDADDR:
		if (ifa->ifa_broadcast != value) {
			ifa_unlink_keep(in_dev, ifap);
			ifa->ifa_broadcast = value;
			inet_insert_ifa(ifa);
		}
		return 0;
	case SIOCSIFDSTADDR:
		if (ifa->ifa_address == value)
			return 0;
		if (inet_abc_len(value) < 0)
			return -EINVAL;
		ifa_unlink_keep(in_dev, ifap);
		ifa->ifa_address = value;
		inet_insert_ifa(ifa);
		return 0;
	case SIOCSIFNETMASK:
		if (bad_mask(value, 0))
			return -EINVAL;
		if (ifa->ifa_mask != value) {
			u32 old_mask = ifa->ifa_mask;
			ifa_unlink_keep(in_dev, ifap);
			ifa->ifa_mask = value;
			ifa->ifa_prefixlen = static_cast<unsigned char>(inet_mask_len(value));
			// A broadcast address that followed the old mask follows
			// the new one.
			if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
			    ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
				ifa->ifa_broadcast = ifa->ifa_local | ~value;
			inet_insert_ifa(ifa);
		}
		return 0;
	}
	return -EINVAL;
}

extern "C" int devinet_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	struct ifreq ifr;
	if (copy_from_user(&ifr, arg, sizeof(ifr)))
		return -EFAULT;
	ifr.ifr_ifrn.ifrn_name[IFNAMSIZ - 1] = '\0';
	const struct sockaddr given = ifr.ifr_ifru.ifru_addr;

	// An alias label (eth0:1) names its device by the part before the
	// colon.
	char *colon = strchr(ifr.ifr_ifrn.ifrn_name, ':');
	if (colon)
		*colon = '\0';
	dev_load(net, ifr.ifr_ifrn.ifrn_name);

	bool tryaddrmatch = false;
	switch (cmd) {
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFDSTADDR:
	case SIOCGIFNETMASK:
		tryaddrmatch = given.sa_family == 2;
		memset(&ifr.ifr_ifru.ifru_addr, 0, sizeof(ifr.ifr_ifru.ifru_addr));
		ifr.ifr_ifru.ifru_addr.sa_family = 2;
		break;
	case SIOCSIFFLAGS:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		break;
	case SIOCSIFADDR:
	case SIOCSIFBRDADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFNETMASK:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (given.sa_family != 2)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}

	int ret;
	{
		RtnlGuard rtnl;
		ret = devinet_ioctl_locked(net, cmd, &ifr, &given, tryaddrmatch, colon);
	}
	if (ret == 0 && (cmd == SIOCGIFADDR || cmd == SIOCGIFBRDADDR || cmd == SIOCGIFDSTADDR ||
			 cmd == SIOCGIFNETMASK) && copy_to_user(arg, &ifr, sizeof(ifr)))
		return -EFAULT;
	return ret;
}

// The IPv4 part of the interface list: one record per address.
static int inet_gifconf(struct net_device *dev, char __user *buf, int len)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return 0;
	int done = 0;
	for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (!buf) {
			done += static_cast<int>(sizeof(struct ifreq));
			continue;
		}
		if (len < static_cast<int>(sizeof(struct ifreq)))
			break;
		struct ifreq ifr;
		memset(&ifr, 0, sizeof(ifr));
		strcpy(ifr.ifr_ifrn.ifrn_name, ifa->ifa_label);
		sockaddr_in_set(&ifr.ifr_ifru.ifru_addr, ifa->ifa_local);
		if (copy_to_user(buf, &ifr, sizeof(ifr)))
			return -EFAULT;
		buf += sizeof(struct ifreq);
		len -= static_cast<int>(sizeof(struct ifreq));
		done += static_cast<int>(sizeof(struct ifreq));
	}
	return done;
}

// ---------------------------------------------------------------- netconf messages

static int inet_netconf_msgsize_devconf(int type)
{
	int size = static_cast<int>(NLMSG_ALIGN(sizeof(struct netconfmsg))) + nla_total_size(4);
	static constexpr int types[] = {NETCONFA_FORWARDING, NETCONFA_RP_FILTER, NETCONFA_MC_FORWARDING,
					NETCONFA_PROXY_NEIGH};
	for (int t : types)
		if (type == -1 || type == t)
			size += nla_total_size(4);
	return size;
}

static int inet_netconf_fill_devconf(struct sk_buff *skb, int ifindex, const struct ipv4_devconf *devconf,
				     u32 portid, u32 seq, int event, unsigned int flags, int type)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	static_cast<struct netconfmsg *>(nlmsg_data(nlh))->ncm_family = 2;
	struct attr {
		int type;
		int index;
	};
	static constexpr attr attrs[] = {
		{NETCONFA_FORWARDING, IPV4_DEVCONF_FORWARDING},
		{NETCONFA_RP_FILTER, IPV4_DEVCONF_RP_FILTER},
		{NETCONFA_MC_FORWARDING, IPV4_DEVCONF_MC_FORWARDING},
		{NETCONFA_PROXY_NEIGH, IPV4_DEVCONF_PROXY_ARP},
	};
	bool fits = nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) == 0;
	for (const attr &a : attrs)
		if (fits && (type == -1 || type == a.type))
			fits = nla_put_s32(skb, a.type, ipv4_devconf_get(devconf, a.index)) == 0;
	if (!fits) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

extern "C" void inet_netconf_notify_devconf(struct net *net, int type, int ifindex, struct ipv4_devconf *devconf)
{
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(inet_netconf_msgsize_devconf(type), GFP_ATOMIC);
	if (skb) {
		err = inet_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, RTM_NEWNETCONF, 0, type);
		if (err >= 0) {
			rtnl_notify(skb, net, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_ATOMIC);
			return;
		}
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
	}
	rtnl_set_sk_err(net, RTNLGRP_IPV4_NETCONF, err);
}

static constexpr auto build_devconf_policy()
{
	nla_policy_table<NETCONFA_MAX> t{};
	t.p[NETCONFA_IFINDEX] = {NLA_UNSPEC, sizeof(int)};
	t.p[NETCONFA_FORWARDING] = {NLA_UNSPEC, sizeof(int)};
	t.p[NETCONFA_RP_FILTER] = {NLA_UNSPEC, sizeof(int)};
	t.p[NETCONFA_PROXY_NEIGH] = {NLA_UNSPEC, sizeof(int)};
	return t;
}
static constexpr auto devconf_ipv4_policy = build_devconf_policy();

static int inet_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	struct net *net = request_net(in_skb);
	struct nlattr *tb[NETCONFA_MAX + 1];
	int err = nlmsg_parse(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv4_policy.p);
	if (err < 0)
		return err;
	if (!tb[NETCONFA_IFINDEX])
		return -EINVAL;
	int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
	struct ipv4_devconf *devconf;
	switch (ifindex) {
	case NETCONFA_IFINDEX_ALL:
		devconf = net_ipv4(net)->devconf_all;
		break;
	case NETCONFA_IFINDEX_DEFAULT:
		devconf = net_ipv4(net)->devconf_dflt;
		break;
	default: {
		struct in_device *in_dev = inetdev_by_index(net, ifindex);
		if (!in_dev)
			return -EINVAL;
		devconf = &in_dev->cnf;
		break;
	}
	}
	struct sk_buff *skb = nlmsg_new(inet_netconf_msgsize_devconf(-1), GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	err = inet_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
					RTM_NEWNETCONF, 0, -1);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

static int inet_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = request_net(cb->skb);
	const u32 portid = NETLINK_CB(cb->skb).portid;
	const u32 seq = cb->nlh->nlmsg_seq;

	long h = dump_netdev_chains(
		net, cb,
		[&] {
			cb->seq = static_cast<unsigned int>(atomic_read(&net_ipv4(net)->dev_addr_genid)) ^
				  net->dev_base_seq;
		},
		[&](struct net_device *dev, bool) {
			struct in_device *in_dev = __in_dev_get_rcu(dev);
			if (!in_dev)
				return 0;
			if (inet_netconf_fill_devconf(skb, dev->ifindex, &in_dev->cnf, portid, seq, RTM_NEWNETCONF,
						      NLM_F_MULTI, -1) < 0)
				return -1;
			dump_check_consistent(cb, skb);
			return 0;
		});
	if (h == NETDEV_HASHENTRIES) {
		if (inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, net_ipv4(net)->devconf_all, portid, seq,
					      RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
			goto done;
		h++;
	}
	if (h == NETDEV_HASHENTRIES + 1) {
		if (inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, net_ipv4(net)->devconf_dflt, portid, seq,
					      RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
			goto done;
		h++;
	}
done:
	cb->args[0] = h;
	return static_cast<int>(skb->len);
}

// ---------------------------------------------------------------- configuration files

// The notification index of a vector: its device, or the namespace-wide
// "all" (-1) and "default" (-2).
static int devconf_ifindex(struct net *net, struct ipv4_devconf *cnf)
{
	if (cnf == net_ipv4(net)->devconf_dflt)
		return NETCONFA_IFINDEX_DEFAULT;
	if (cnf == net_ipv4(net)->devconf_all)
		return NETCONFA_IFINDEX_ALL;
	return container_of(cnf, struct in_device, cnf)->dev->ifindex;
}

// A new "default" value reaches every device that never set its own.
static void devinet_copy_dflt_conf(struct net *net, int i)
{
	const int value = net_ipv4(net)->devconf_dflt->data[i];
	RcuReadGuard rcu;
	struct net_device *dev;
	for_each_netdev_rcu(net, dev) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (in_dev && !(in_dev->cnf.state[i / 64] & (1UL << (i % 64))))
			in_dev->cnf.data[i] = value;
	}
}

static int devinet_conf_proc(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int *valp = static_cast<int *>(ctl->data);
	const int old_value = *valp;
	const int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (!write || ret)
		return ret;
	auto *cnf = static_cast<struct ipv4_devconf *>(ctl->extra1);
	auto *net = static_cast<struct net *>(ctl->extra2);
	const int i = static_cast<int>(valp - cnf->data);
	const int new_value = *valp;
	cnf->state[i / 64] |= 1UL << (i % 64);
	if (cnf == net_ipv4(net)->devconf_dflt)
		devinet_copy_dflt_conf(net, i);
	if (i == IPV4_DEVCONF_ACCEPT_LOCAL - 1 && old_value && !new_value)
		rt_cache_flush(net);
	if (i == IPV4_DEVCONF_RP_FILTER - 1 && new_value != old_value)
		inet_netconf_notify_devconf(net, NETCONFA_RP_FILTER, devconf_ifindex(net, cnf), cnf);
	if (i == IPV4_DEVCONF_PROXY_ARP - 1 && new_value != old_value)
		inet_netconf_notify_devconf(net, NETCONFA_PROXY_NEIGH, devconf_ifindex(net, cnf), cnf);
	return ret;
}

// Forwarding on "all" (or ip_forward) switches every device with it.
static void inet_forward_change(struct net *net)
{
	ASSERT_RTNL();
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	const int on = ipv4_devconf_get(ipv4->devconf_all, IPV4_DEVCONF_FORWARDING);
	ipv4->devconf_all->data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = !on;
	ipv4->devconf_dflt->data[IPV4_DEVCONF_FORWARDING - 1] = on;
	inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, ipv4->devconf_all);
	inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, ipv4->devconf_dflt);
	struct net_device *dev;
	for_each_netdev(net, dev) {
		if (on)
			dev_disable_lro(dev);
		struct in_device *in_dev = __in_dev_get_rtnl(dev);
		if (!in_dev)
			continue;
		ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_FORWARDING, on);
		inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
	}
}

static int devinet_sysctl_forward(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				  loff_t *ppos)
{
	int *valp = static_cast<int *>(ctl->data);
	const int old_value = *valp;
	const loff_t pos = *ppos;
	const int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (!write || *valp == old_value)
		return ret;
	auto *cnf = static_cast<struct ipv4_devconf *>(ctl->extra1);
	auto *net = static_cast<struct net *>(ctl->extra2);
	if (cnf == net_ipv4(net)->devconf_dflt) {
		inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, cnf);
		return ret;
	}
	// The handler runs with the setting tree's references held; waiting
	// for RTNL here could wait on a holder that waits for them.
	if (!rtnl_trylock()) {
		*valp = old_value;
		*ppos = pos;
		return restart_syscall();
	}
	if (cnf == net_ipv4(net)->devconf_all) {
		inet_forward_change(net);
	} else {
		struct net_device *dev = container_of(cnf, struct in_device, cnf)->dev;
		if (*valp)
			dev_disable_lro(dev);
		inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, dev->ifindex, cnf);
	}
	rtnl_unlock();
	rt_cache_flush(net);
	return ret;
}

static int ipv4_doint_and_flush(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int *valp = static_cast<int *>(ctl->data);
	const int old_value = *valp;
	const int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (write && *valp != old_value)
		rt_cache_flush(static_cast<struct net *>(ctl->extra2));
	return ret;
}

struct devinet_file {
	const char *name;
	int index;
	proc_handler_fn *handler;
	umode_t mode;
};

// The files of one vector, in the order they are listed.
static constexpr devinet_file devinet_files[] = {
	{"forwarding", IPV4_DEVCONF_FORWARDING, devinet_sysctl_forward, 0644},
	{"mc_forwarding", IPV4_DEVCONF_MC_FORWARDING, devinet_conf_proc, 0444},
	{"accept_redirects", IPV4_DEVCONF_ACCEPT_REDIRECTS, devinet_conf_proc, 0644},
	{"secure_redirects", IPV4_DEVCONF_SECURE_REDIRECTS, devinet_conf_proc, 0644},
	{"shared_media", IPV4_DEVCONF_SHARED_MEDIA, devinet_conf_proc, 0644},
	{"rp_filter", IPV4_DEVCONF_RP_FILTER, devinet_conf_proc, 0644},
	{"send_redirects", IPV4_DEVCONF_SEND_REDIRECTS, devinet_conf_proc, 0644},
	{"accept_source_route", IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, devinet_conf_proc, 0644},
	{"accept_local", IPV4_DEVCONF_ACCEPT_LOCAL, devinet_conf_proc, 0644},
	{"src_valid_mark", IPV4_DEVCONF_SRC_VMARK, devinet_conf_proc, 0644},
	{"proxy_arp", IPV4_DEVCONF_PROXY_ARP, devinet_conf_proc, 0644},
	{"medium_id", IPV4_DEVCONF_MEDIUM_ID, devinet_conf_proc, 0644},
	{"bootp_relay", IPV4_DEVCONF_BOOTP_RELAY, devinet_conf_proc, 0644},
	{"log_martians", IPV4_DEVCONF_LOG_MARTIANS, devinet_conf_proc, 0644},
	{"tag", IPV4_DEVCONF_TAG, devinet_conf_proc, 0644},
	{"arp_filter", IPV4_DEVCONF_ARPFILTER, devinet_conf_proc, 0644},
	{"arp_announce", IPV4_DEVCONF_ARP_ANNOUNCE, devinet_conf_proc, 0644},
	{"arp_ignore", IPV4_DEVCONF_ARP_IGNORE, devinet_conf_proc, 0644},
	{"arp_accept", IPV4_DEVCONF_ARP_ACCEPT, devinet_conf_proc, 0644},
	{"arp_notify", IPV4_DEVCONF_ARP_NOTIFY, devinet_conf_proc, 0644},
	{"proxy_arp_pvlan", IPV4_DEVCONF_PROXY_ARP_PVLAN, devinet_conf_proc, 0644},
	{"force_igmp_version", IPV4_DEVCONF_FORCE_IGMP_VERSION, devinet_conf_proc, 0644},
	{"igmpv2_unsolicited_report_interval", IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, devinet_conf_proc,
	 0644},
	{"igmpv3_unsolicited_report_interval", IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, devinet_conf_proc,
	 0644},
	{"disable_xfrm", IPV4_DEVCONF_NOXFRM, ipv4_doint_and_flush, 0644},
	{"disable_policy", IPV4_DEVCONF_NOPOLICY, ipv4_doint_and_flush, 0644},
	{"promote_secondaries", IPV4_DEVCONF_PROMOTE_SECONDARIES, ipv4_doint_and_flush, 0644},
	{"route_localnet", IPV4_DEVCONF_ROUTE_LOCALNET, ipv4_doint_and_flush, 0644},
};
static_assert(sizeof(devinet_files) / sizeof(devinet_files[0]) == IPV4_DEVCONF_MAX);

// Every vector's directory is registered in its own namespace's set, so a
// device named like one of another namespace's does not collide with it.
static int __devinet_sysctl_register(struct net *net, const char *dev_name, struct ipv4_devconf *p)
{
	auto *t = static_cast<struct devinet_sysctl_table *>(kzalloc(sizeof(struct devinet_sysctl_table), GFP_KERNEL));
	if (!t)
		return -ENOBUFS;
	for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
		struct ctl_table &c = t->devinet_vars[i];
		c.procname = devinet_files[i].name;
		c.data = &p->data[devinet_files[i].index - 1];
		c.maxlen = sizeof(int);
		c.mode = devinet_files[i].mode;
		c.proc_handler = devinet_files[i].handler;
		c.extra1 = p;
		c.extra2 = net;
	}
	char path[31];
	snprintf(path, sizeof(path), "net/ipv4/conf/%s", dev_name);
	t->sysctl_header = register_net_sysctl(net, path, t->devinet_vars);
	if (!t->sysctl_header) {
		kfree(t);
		return -ENOBUFS;
	}
	p->sysctl = reinterpret_cast<struct ctl_table_header *>(t);
	return 0;
}

static void __devinet_sysctl_unregister(struct ipv4_devconf *cnf)
{
	auto *t = reinterpret_cast<struct devinet_sysctl_table *>(cnf->sysctl);
	if (!t)
		return;
	cnf->sysctl = nullptr;
	unregister_net_sysctl_table(t->sysctl_header);
	kfree(t);
}

// The device's ARP parameters get their net/ipv4/neigh/DEV directory
// beside its conf/DEV one, both in the device's namespace.
static int devinet_sysctl_register(struct in_device *idev)
{
	const bool neigh_files = idev->arp_parms != nullptr;
	if (neigh_files) {
		if (const int err = neigh_sysctl_register(idev->dev, idev->arp_parms, nullptr))
			return err;
	}
	const int err = __devinet_sysctl_register(dev_net(idev->dev), idev->dev->name, &idev->cnf);
	if (err && neigh_files)
		neigh_sysctl_unregister(idev->arp_parms);
	return err;
}

static void devinet_sysctl_unregister(struct in_device *idev)
{
	__devinet_sysctl_unregister(&idev->cnf);
	if (idev->arp_parms)
		neigh_sysctl_unregister(idev->arp_parms);
}

// ---------------------------------------------------------------- link attributes

constexpr int IFLA_INET_UNSPEC = 0;
constexpr int IFLA_INET_CONF = 1;
constexpr int IFLA_INET_MAX = IFLA_INET_CONF;

static int inet_fill_link_af(struct sk_buff *skb, const struct net_device *dev)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return -ENODATA;
	struct nlattr *nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
	if (!nla)
		return -EMSGSIZE;
	memcpy(nla_data(nla), in_dev->cnf.data, IPV4_DEVCONF_MAX * 4);
	return 0;
}

static size_t inet_get_link_af_size(const struct net_device *dev)
{
	return __in_dev_get_rtnl(dev) ? static_cast<size_t>(nla_total_size(IPV4_DEVCONF_MAX * 4)) : 0;
}

static constexpr auto build_inet_af_policy()
{
	nla_policy_table<IFLA_INET_MAX> t{};
	t.p[IFLA_INET_CONF] = {NLA_NESTED, 0};
	return t;
}
static constexpr auto inet_af_policy = build_inet_af_policy();

static int inet_validate_link_af(const struct net_device *dev, const struct nlattr *nla)
{
	if (dev && !__in_dev_get_rtnl(dev))
		return -EAFNOSUPPORT;
	struct nlattr *tb[IFLA_INET_MAX + 1];
	int err = nla_parse_nested(tb, IFLA_INET_MAX, nla, inet_af_policy.p);
	if (err < 0)
		return err;
	if (tb[IFLA_INET_CONF]) {
		struct nlattr *a;
		int rem;
		nla_for_each_nested(a, tb[IFLA_INET_CONF], rem) {
			int cfgid = nla_type(a);
			if (nla_len(a) < 4 || cfgid <= 0 || cfgid > IPV4_DEVCONF_MAX)
				return -EINVAL;
		}
	}
	return 0;
}

static int inet_set_link_af(struct net_device *dev, const struct nlattr *nla)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return -EAFNOSUPPORT;
	struct nlattr *tb[IFLA_INET_MAX + 1];
	if (nla_parse_nested(tb, IFLA_INET_MAX, nla, nullptr) < 0)
		BUG();
	if (tb[IFLA_INET_CONF]) {
		struct nlattr *a;
		int rem;
		nla_for_each_nested(a, tb[IFLA_INET_CONF], rem)
			ipv4_devconf_set(&in_dev->cnf, nla_type(a), static_cast<int>(nla_get_u32(a)));
	}
	return 0;
}

static constinit struct rtnl_af_ops inet_af_ops = {
	.list = {nullptr, nullptr},
	.family = 2,
	.fill_link_af = inet_fill_link_af,
	.get_link_af_size = inet_get_link_af_size,
	.validate_link_af = inet_validate_link_af,
	.set_link_af = inet_set_link_af,
};

// ---------------------------------------------------------------- namespaces

static constinit struct ctl_table ctl_forward_entry[] = {
	{.procname = "ip_forward",
	 .data = &ipv4_devconf.data[IPV4_DEVCONF_FORWARDING - 1],
	 .maxlen = sizeof(int),
	 .mode = 0644,
	 .child = nullptr,
	 .proc_handler = devinet_sysctl_forward,
	 .poll = nullptr,
	 .extra1 = &ipv4_devconf,
	 .extra2 = &init_net},
	{},
};

// The namespace's "all" and "default" vectors and their files. The
// initial namespace uses the static vectors and "ip_forward" entry; every
// other namespace gets copies of them as they stand when it is made, its
// "ip_forward" pointing at its own "all" vector. Nothing in the namespace
// reads the vectors before this: its devices come after its subsystems.
static int devinet_init_net(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	struct ipv4_devconf *all = &ipv4_devconf, *dflt = &ipv4_devconf_dflt;
	struct ctl_table *forw = ctl_forward_entry;
	// The initial namespace's vectors are in place whatever becomes of
	// their files: the whole stack reads them.
	if (net_eq(net, &init_net)) {
		ipv4->devconf_all = all;
		ipv4->devconf_dflt = dflt;
	}
	// Another namespace's copies, freed again unless it keeps them.
	struct Copies {
		struct ipv4_devconf *all = nullptr, *dflt = nullptr;
		struct ctl_table *forw = nullptr;
		bool kept = false;
		~Copies()
		{
			if (kept)
				return;
			kfree(forw);
			kfree(dflt);
			kfree(all);
		}
	} copies;
	if (!net_eq(net, &init_net)) {
		copies.all = static_cast<struct ipv4_devconf *>(kmemdup(&ipv4_devconf, sizeof(ipv4_devconf), GFP_KERNEL));
		copies.dflt = static_cast<struct ipv4_devconf *>(
			kmemdup(&ipv4_devconf_dflt, sizeof(ipv4_devconf_dflt), GFP_KERNEL));
		copies.forw =
			static_cast<struct ctl_table *>(kmemdup(ctl_forward_entry, sizeof(ctl_forward_entry), GFP_KERNEL));
		if (!copies.all || !copies.dflt || !copies.forw)
			return -ENOMEM;
		// The copies get files of their own below, not the originals'.
		copies.all->sysctl = nullptr;
		copies.dflt->sysctl = nullptr;
		copies.forw[0].data = &copies.all->data[IPV4_DEVCONF_FORWARDING - 1];
		copies.forw[0].extra1 = copies.all;
		copies.forw[0].extra2 = net;
		all = copies.all;
		dflt = copies.dflt;
		forw = copies.forw;
	}
	int err = __devinet_sysctl_register(net, "all", all);
	if (err)
		return err;
	err = __devinet_sysctl_register(net, "default", dflt);
	if (err) {
		__devinet_sysctl_unregister(all);
		return err;
	}
	ipv4->forw_hdr = register_net_sysctl(net, "net/ipv4", forw);
	if (!ipv4->forw_hdr) {
		__devinet_sysctl_unregister(dflt);
		__devinet_sysctl_unregister(all);
		return -ENOMEM;
	}
	ipv4->devconf_all = all;
	ipv4->devconf_dflt = dflt;
	copies.kept = true;
	return 0;
}

static void devinet_exit_net(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	if (ipv4->forw_hdr) {
		struct ctl_table *forw = ipv4->forw_hdr->ctl_table_arg;
		unregister_net_sysctl_table(ipv4->forw_hdr);
		ipv4->forw_hdr = nullptr;
		if (forw != ctl_forward_entry)
			kfree(forw);
	}
	__devinet_sysctl_unregister(ipv4->devconf_dflt);
	__devinet_sysctl_unregister(ipv4->devconf_all);
	if (!net_eq(net, &init_net)) {
		kfree(ipv4->devconf_dflt);
		kfree(ipv4->devconf_all);
	}
	ipv4->devconf_dflt = nullptr;
	ipv4->devconf_all = nullptr;
}

static constinit struct pernet_operations devinet_ops = pernet_ops(devinet_init_net, devinet_exit_net);

// ---------------------------------------------------------------- start-up

extern "C" void __init devinet_init(void)
{
	for (auto &head : inet_addr_lst)
		INIT_HLIST_HEAD(&head);
	INIT_DELAYED_WORK(&check_lifetime_work, check_lifetime);
	if (register_pernet_subsys(&devinet_ops))
		pr_err("IPv4: the configuration files could not be registered\n");
	register_gifconf(2, inet_gifconf);
	register_netdevice_notifier(&ip_netdev_notifier);
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
	rtnl_af_register(&inet_af_ops);
	rtnl_register(2, RTM_NEWADDR, inet_rtm_newaddr, nullptr, nullptr);
	rtnl_register(2, RTM_DELADDR, inet_rtm_deladdr, nullptr, nullptr);
	rtnl_register(2, RTM_GETADDR, nullptr, inet_dump_ifaddr, nullptr);
	rtnl_register(2, RTM_GETNETCONF, inet_netconf_get_devconf, inet_netconf_dump_devconf, nullptr);
}
