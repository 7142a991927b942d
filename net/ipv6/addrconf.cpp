// IPv6 address configuration: the per-device records, the addresses with
// their namespace-wide hash, the queries of the stack about the host's own
// addresses, address notifications, and the device events that create and
// tear down a device's IPv6 state.
//
// Lock order: RTNL, then the hash lock addrconf_hash_lock (inside an RCU
// section, bottom halves off), released before a device record's lock is
// taken; a device record's lock before an address's lock. Every
// configuration change runs under RTNL.
#include <varno/addrconf.h>
#include <varno/ipv6_proto.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ip6_route.h>
#include <varno/jiffies.h>
#include <varno/neighbour.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/netns_ipv6.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/proc_net_file.h>
#include <varno/random.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/sysctl.h>
#include <varno/sprintf.h>
#include <varno/sched/signal.h>
#include <uapi/varno/if_addr.h>
#include <uapi/varno/netconf.h>
#include <uapi/varno/rtnetlink.h>

#include "addrconf_internal.h"
#include "addrconf_rules.h"

// ---------------------------------------------------------------- configuration records

static constexpr struct ipv6_devconf make_devconf()
{
	struct ipv6_devconf c{};
	c.forwarding = 0;
	c.hop_limit = 64;
	c.mtu6 = static_cast<s32>(IPV6_MIN_MTU);
	c.accept_ra = 1;
	c.accept_redirects = 1;
	c.autoconf = 1;
	c.dad_transmits = 1;
	c.rtr_solicits = 3;
	c.rtr_solicit_interval = 4 * HZ;
	c.rtr_solicit_delay = 1 * HZ;
	c.force_mld_version = 0;
	c.mldv1_unsolicited_report_interval = 10 * HZ;
	c.mldv2_unsolicited_report_interval = HZ;
	c.use_tempaddr = 0;
	c.temp_valid_lft = 7 * 86400;
	c.temp_prefered_lft = 86400;
	c.regen_max_retry = 3;
	c.max_desync_factor = 600;
	c.max_addresses = 16;
	c.accept_ra_defrtr = 1;
	c.accept_ra_pinfo = 1;
	c.accept_ra_rtr_pref = 1;
	c.rtr_probe_interval = 60 * HZ;
	c.accept_ra_rt_info_max_plen = 0;
	c.proxy_ndp = 0;
	c.accept_source_route = 0;
	c.optimistic_dad = 0;
	c.mc_forwarding = 0;
	c.disable_ipv6 = 0;
	c.accept_dad = 1;
	c.force_tllao = 0;
	c.ndisc_notify = 0;
	c.suppress_frag_ndisc = 1;
	c.sysctl = nullptr;
	return c;
}
static_assert(make_devconf().rtr_solicit_interval == 1000 && make_devconf().rtr_probe_interval == 15000,
	      "the jiffies defaults are given at 250 ticks a second");

extern "C" {
constinit struct ipv6_devconf ipv6_devconf = make_devconf();
constinit struct ipv6_devconf ipv6_devconf_dflt = make_devconf();
}

static void addrconf_add_linklocal_from_dev(struct inet6_dev *idev);

// DAD and the address check run here, under RTNL.
struct workqueue_struct *addrconf_wq;
static void addrconf_verify_work(struct work_struct *w);
// The one check of address lifetimes for every namespace; set up by
// addrconf_init.
static constinit struct delayed_work addr_chk_work;

// ---------------------------------------------------------------- the address hash

// Written under addrconf_hash_lock (bottom halves off), read under RCU.
constinit struct hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];
static DEFINE_SPINLOCK(addrconf_hash_lock);

extern "C" unsigned int inet6_addr_hash(const struct in6_addr *addr)
{
	u64 w0, w1;
	memcpy(&w0, &addr->s6_addr[0], 8);
	memcpy(&w1, &addr->s6_addr[8], 8);
	const u64 x = w0 ^ w1;
	const u32 folded = static_cast<u32>(x) ^ static_cast<u32>(x >> 32);
	return (folded * 0x9E370001U) >> (32 - IN6_ADDR_HSIZE_SHIFT);
}

static struct net *ifa_net(const struct inet6_ifaddr *ifp) { return dev_net(ifp->idev->dev); }

// ---------------------------------------------------------------- random identifiers

// A reserved identifier is drawn again: the subnet anycast range, an ISATAP
// identifier, all zero.
static bool rndid_reserved(const u8 *id)
{
	if (id[0] == 0xFD && id[1] == 0xFF && id[2] == 0xFF && id[3] == 0xFF && id[4] == 0xFF && id[5] == 0xFF &&
	    id[6] == 0xFF && (id[7] & 0x80))
		return true;
	if (id[0] == 0 && id[1] == 0 && id[2] == 0x5E && id[3] == 0xFE)
		return true;
	for (int i = 0; i < 8; i++)
		if (id[i])
			return false;
	return true;
}

// Caller holds idev->lock for writing.
extern "C" void __ipv6_regen_rndid(struct inet6_dev *idev)
{
	do {
		get_random_bytes(idev->rndid, sizeof(idev->rndid));
		idev->rndid[0] &= static_cast<u8>(~0x02);
	} while (rndid_reserved(idev->rndid));
}

unsigned long nd_retrans_jiffies(const struct inet6_dev *idev)
{
	return idev->nd_parms ? static_cast<unsigned long>(neigh_var(idev->nd_parms, NEIGH_VAR_RETRANS_TIME)) : HZ;
}

// The regeneration timer; it runs with a record reference, and arming it
// from idle takes another.
extern "C" void ipv6_regen_rndid(unsigned long data)
{
	auto *idev = reinterpret_cast<struct inet6_dev *>(data);
	{
		RcuReadGuard rcu;
		WriteLockBhGuard g(idev->lock);
		if (!idev->dead) {
			__ipv6_regen_rndid(idev);
			const long advance = static_cast<long>(idev->cnf.regen_max_retry) * idev->cnf.dad_transmits *
						     static_cast<long>(nd_retrans_jiffies(idev)) +
					     static_cast<long>(idev->cnf.max_desync_factor) * HZ;
			const unsigned long expires =
				jiffies + static_cast<unsigned long>(static_cast<long>(idev->cnf.temp_prefered_lft) * HZ - advance);
			if (time_before(expires, jiffies)) {
				pr_warn("IPv6: %s: too short regeneration interval; timer disabled for %s\n",
					"ipv6_regen_rndid", idev->dev->name);
			} else if (!mod_timer(&idev->regen_timer, expires)) {
				in6_dev_hold(idev);
			}
		}
	}
	in6_dev_put(idev);
}

// ---------------------------------------------------------------- device records

static void snmp6_free_dev(struct inet6_dev *idev)
{
	free_percpu(idev->stats.ipv6);
	idev->stats.ipv6 = nullptr;
	kfree(idev->stats.icmpv6dev);
	idev->stats.icmpv6dev = nullptr;
	kfree(idev->stats.icmpv6msgdev);
	idev->stats.icmpv6msgdev = nullptr;
}

static int snmp6_alloc_dev(struct inet6_dev *idev)
{
	idev->stats.ipv6 = alloc_percpu(struct ipstats_mib);
	idev->stats.icmpv6dev = static_cast<struct icmpv6_mib_device *>(kzalloc(sizeof(struct icmpv6_mib_device), GFP_KERNEL));
	idev->stats.icmpv6msgdev =
		static_cast<struct icmpv6msg_mib_device *>(kzalloc(sizeof(struct icmpv6msg_mib_device), GFP_KERNEL));
	if (!idev->stats.ipv6 || !idev->stats.icmpv6dev || !idev->stats.icmpv6msgdev) {
		snmp6_free_dev(idev);
		return -ENOMEM;
	}
	return 0;
}

// A link is usable once it runs with a real queueing discipline.
static bool addrconf_qdisc_ok(const struct net_device *dev)
{
	if (!dev->num_tx_queues)
		return false;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		if (dev->_tx[i].qdisc && dev->_tx[i].qdisc != &noop_qdisc)
			return true;
	return false;
}
static bool addrconf_link_ready(const struct net_device *dev) { return addrconf_qdisc_ok(dev); }

static const struct in6_addr in6addr_interfacelocal_allnodes = {{{0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
static const struct in6_addr in6addr_linklocal_allnodes = {{{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

extern "C" struct inet6_dev *ipv6_add_dev(struct net_device *dev)
{
	ASSERT_RTNL();
	if (dev->mtu < IPV6_MIN_MTU)
		return nullptr;

	auto *ndev = static_cast<struct inet6_dev *>(kzalloc(sizeof(struct inet6_dev), GFP_KERNEL));
	if (!ndev)
		return nullptr;
	rwlock_init(&ndev->lock);
	spin_lock_init(&ndev->mc_lock);
	ndev->dev = dev;
	INIT_LIST_HEAD(&ndev->addr_list);
	setup_timer(&ndev->rs_timer, addrconf_rs_timer, reinterpret_cast<unsigned long>(ndev));
	memcpy(&ndev->cnf, net_ipv6(dev_net(dev))->devconf_dflt, sizeof(ndev->cnf));
	ndev->cnf.mtu6 = static_cast<s32>(dev->mtu);
	ndev->cnf.sysctl = nullptr;

	ndev->nd_parms = neigh_parms_alloc(dev, &nd_tbl);
	if (!ndev->nd_parms) {
		kfree(ndev);
		return nullptr;
	}
	if (ndev->cnf.forwarding)
		dev_disable_lro(dev);

	// The record's own device reference.
	dev_hold(dev);
	if (snmp6_alloc_dev(ndev) < 0) {
		pr_debug("%s: cannot allocate memory for statistics; dev=%s.\n", __func__, dev->name);
		neigh_parms_release(&nd_tbl, ndev->nd_parms);
		dev_put(dev);
		kfree(ndev);
		return nullptr;
	}
	if (snmp6_register_dev(ndev) < 0) {
		pr_debug("%s: cannot create /proc/net/dev_snmp6/%s\n", __func__, dev->name);
		neigh_parms_release(&nd_tbl, ndev->nd_parms);
		ndev->dead = 1;
		in6_dev_finish_destroy(ndev);
		return nullptr;
	}

	// The device's reference.
	in6_dev_hold(ndev);

	if (dev->flags & (IFF_NOARP | IFF_LOOPBACK))
		ndev->cnf.accept_dad = -1;

	INIT_LIST_HEAD(&ndev->tempaddr_list);
	setup_timer(&ndev->regen_timer, ipv6_regen_rndid, reinterpret_cast<unsigned long>(ndev));
	if ((dev->flags & IFF_LOOPBACK) || dev->type == ARPHRD_TUNNEL || dev->type == ARPHRD_TUNNEL6 ||
	    dev->type == ARPHRD_SIT || dev->type == ARPHRD_NONE) {
		ndev->cnf.use_tempaddr = -1;
	} else {
		in6_dev_hold(ndev);
		ipv6_regen_rndid(reinterpret_cast<unsigned long>(ndev));
	}

	memset(&ndev->token, 0, sizeof(ndev->token));

	if (netif_running(dev) && addrconf_qdisc_ok(dev))
		ndev->if_flags |= IDEV_READY;

	ipv6_mc_init_dev(ndev);
	ndev->tstamp = jiffies;
	addrconf_sysctl_register(ndev);
	rcu_assign_link(reinterpret_cast<struct inet6_dev **>(&dev->ip6_ptr), ndev);

	ipv6_dev_mc_inc(dev, &in6addr_interfacelocal_allnodes);
	ipv6_dev_mc_inc(dev, &in6addr_linklocal_allnodes);
	if (ndev->cnf.forwarding && (dev->flags & IFF_MULTICAST))
		ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters);
	return ndev;
}
EXPORT_SYMBOL(ipv6_add_dev);

extern "C" struct inet6_dev *ipv6_find_idev(struct net_device *dev)
{
	ASSERT_RTNL();
	struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
	if (!idev) {
		idev = ipv6_add_dev(dev);
		if (!idev)
			return nullptr;
	}
	if (dev->flags & IFF_UP)
		ipv6_mc_up(idev);
	return idev;
}

// The route to ff00::/8 through the device in the local table.
static void addrconf_add_mroute(struct net_device *dev)
{
	struct fib6_config cfg{};
	cfg.fc_table = RT6_TABLE_LOCAL;
	cfg.fc_metric = IP6_RT_PRIO_ADDRCONF;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_dst_len = 8;
	cfg.fc_flags = RT6F_UP;
	cfg.fc_nlinfo.nl_net = dev_net(dev);
	cfg.fc_dst.s6_addr[0] = 0xFF;
	ip6_route_add(&cfg);
}

extern "C" struct inet6_dev *addrconf_add_dev(struct net_device *dev)
{
	ASSERT_RTNL();
	struct inet6_dev *idev = ipv6_find_idev(dev);
	if (!idev)
		return static_cast<struct inet6_dev *>(ERR_PTR(-ENOBUFS));
	if (idev->cnf.disable_ipv6)
		return static_cast<struct inet6_dev *>(ERR_PTR(-EACCES));
	if (!(dev->flags & IFF_LOOPBACK))
		addrconf_add_mroute(dev);
	return idev;
}

// ---------------------------------------------------------------- address records

static void inet6_ifa_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct inet6_ifaddr, rcu));
}

extern "C" void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp)
{
	WARN_ON(!hlist_unhashed(&ifp->addr_lst));
	in6_dev_put(ifp->idev);
	if (cancel_delayed_work(&ifp->dad_work))
		pr_notice("IPv6: delayed DAD work was pending while freeing ifa=%p\n", ifp);
	if (ifp->state != INET6_IFADDR_STATE_DEAD) {
		pr_warn("IPv6: Freeing alive inet6 address %p\n", ifp);
		return;
	}
	if (ifp->rt)
		ip6_rt_put(ifp->rt);
	call_rcu(&ifp->rcu, inet6_ifa_free_rcu);
}
EXPORT_SYMBOL(inet6_ifa_finish_destroy);

// Inserts ifp before the first address of equal or narrower source scope,
// so equal scopes are listed newest first. Caller holds idev->lock.
static void ipv6_link_dev_addr_locked(struct inet6_dev *idev, struct inet6_ifaddr *ifp)
{
	const int ifp_scope = ipv6_addr_src_scope(&ifp->addr);
	struct inet6_ifaddr *ifa;
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		if (ifp_scope >= ipv6_addr_src_scope(&ifa->addr)) {
			list_add_tail(&ifp->if_list, &ifa->if_list);
			return;
		}
	}
	list_add_tail(&ifp->if_list, &idev->addr_list);
}

// The same address on the same device of the same namespace. Caller holds
// addrconf_hash_lock.
static bool ipv6_chk_same_addr_locked(struct net *net, const struct in6_addr *addr, const struct net_device *dev)
{
	struct inet6_ifaddr *ifp;
	hlist_for_each_entry(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
		if (!net_eq(ifa_net(ifp), net))
			continue;
		if (ipv6_addr_equal(&ifp->addr, addr) && (!dev || ifp->idev->dev == dev))
			return true;
	}
	return false;
}

extern "C" void addrconf_dad_work(struct work_struct *w);

// The allocation under the hash lock; the record and its host route, or an
// error pointer.
static struct inet6_ifaddr *ipv6_add_addr_hashed(struct inet6_dev *idev, const struct in6_addr *addr,
						 const struct in6_addr *peer_addr, int pfxlen, int scope, u32 flags,
						 u32 valid_lft, u32 prefered_lft)
{
	SpinLockGuard hash(addrconf_hash_lock);
	struct net *net = dev_net(idev->dev);
	if (ipv6_chk_same_addr_locked(net, addr, idev->dev))
		return static_cast<struct inet6_ifaddr *>(ERR_PTR(-EEXIST));

	auto *ifa = static_cast<struct inet6_ifaddr *>(kzalloc(sizeof(struct inet6_ifaddr), GFP_ATOMIC));
	if (!ifa)
		return static_cast<struct inet6_ifaddr *>(ERR_PTR(-ENOBUFS));
	struct rt6_info *rt = addrconf_dst_alloc(idev, addr, false);
	if (IS_ERR(rt)) {
		kfree(ifa);
		return reinterpret_cast<struct inet6_ifaddr *>(rt);
	}
	// Later changes of the namespace defaults no longer reach this device.
	if (idev->nd_parms)
		idev->nd_parms->data_state = ~0UL;

	ifa->addr = *addr;
	if (peer_addr)
		ifa->peer_addr = *peer_addr;
	spin_lock_init(&ifa->lock);
	spin_lock_init(&ifa->state_lock);
	INIT_DELAYED_WORK(&ifa->dad_work, addrconf_dad_work);
	INIT_HLIST_NODE(&ifa->addr_lst);
	INIT_LIST_HEAD(&ifa->if_list);
	INIT_LIST_HEAD(&ifa->tmp_list);
	ifa->scope = static_cast<u16>(scope);
	ifa->prefix_len = static_cast<u32>(pfxlen);
	ifa->flags = flags | ADDRF_TENTATIVE;
	ifa->valid_lft = valid_lft;
	ifa->prefered_lft = prefered_lft;
	ifa->cstamp = ifa->tstamp = jiffies;
	ifa->tokenized = false;
	ifa->rt = rt;
	ifa->state = INET6_IFADDR_STATE_PREDAD;
	ifa->idev = idev;
	in6_dev_hold(idev);
	// The caller's reference.
	atomic_set(&ifa->refcnt, 1);

	hlist_add_head_rcu(&ifa->addr_lst, &inet6_addr_lst[inet6_addr_hash(addr)]);
	return ifa;
}

extern "C" struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, const struct in6_addr *addr,
					      const struct in6_addr *peer_addr, int pfxlen, int scope, u32 flags,
					      u32 valid_lft, u32 prefered_lft)
{
	const u32 type = __ipv6_addr_type(addr);
	if (type == ADDRTYPE_ANY || (type & ADDRTYPE_MULTICAST) ||
	    (!(idev->dev->flags & IFF_LOOPBACK) && (type & ADDRTYPE_LOOPBACK)))
		return static_cast<struct inet6_ifaddr *>(ERR_PTR(-EADDRNOTAVAIL));

	struct inet6_ifaddr *ifa;
	{
		RcuReadGuard rcu;
		BottomHalvesOff bh;
		if (idev->dead)
			return static_cast<struct inet6_ifaddr *>(ERR_PTR(-ENODEV));
		if (idev->cnf.disable_ipv6)
			return static_cast<struct inet6_ifaddr *>(ERR_PTR(-EACCES));

		ifa = ipv6_add_addr_hashed(idev, addr, peer_addr, pfxlen, scope, flags, valid_lft, prefered_lft);
		if (IS_ERR(ifa))
			return ifa;

		WriteLockGuard g(idev->lock);
		ipv6_link_dev_addr_locked(idev, ifa);
		if (ifa->flags & ADDRF_TEMPORARY) {
			list_add(&ifa->tmp_list, &idev->tempaddr_list);
			in6_ifa_hold(ifa);
		}
		// The device list's reference.
		in6_ifa_hold(ifa);
	}
	inet6addr_notifier_call_chain(NETDEV_UP, ifa);
	return ifa;
}
EXPORT_SYMBOL(ipv6_add_addr);

extern "C" void ipv6_del_addr(struct inet6_ifaddr *ifp)
{
	ASSERT_RTNL();
	enum inet6_ifaddr_state state;
	{
		SpinLockBhGuard g(ifp->state_lock);
		state = ifp->state;
		ifp->state = INET6_IFADDR_STATE_DEAD;
	}
	if (state == INET6_IFADDR_STATE_DEAD) {
		in6_ifa_put(ifp);
		return;
	}

	{
		SpinLockBhGuard g(addrconf_hash_lock);
		hlist_del_init_rcu(&ifp->addr_lst);
	}

	struct inet6_dev *idev = ifp->idev;
	enum cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_NOP;
	unsigned long expires = 0;
	{
		WriteLockBhGuard g(idev->lock);
		if (ifp->flags & ADDRF_TEMPORARY) {
			list_del(&ifp->tmp_list);
			if (ifp->ifpub) {
				in6_ifa_put(ifp->ifpub);
				ifp->ifpub = nullptr;
			}
			__in6_ifa_put(ifp);
		}
		if ((ifp->flags & ADDRF_PERMANENT) && !(ifp->flags & ADDRF_NOPREFIXROUTE))
			action = check_cleanup_prefix_route(ifp, &expires);
		list_del_init(&ifp->if_list);
		__in6_ifa_put(ifp);
	}

	if (cancel_delayed_work(&ifp->dad_work))
		in6_ifa_put(ifp);

	ipv6_ifa_notify(RTM_DELADDR, ifp);
	inet6addr_notifier_call_chain(NETDEV_DOWN, ifp);

	if (action != CLEANUP_PREFIX_RT_NOP)
		cleanup_prefix_route(ifp, expires, action == CLEANUP_PREFIX_RT_DEL);
	rt6_remove_prefsrc(ifp);

	in6_ifa_put(ifp);
}
EXPORT_SYMBOL(ipv6_del_addr);

// ---------------------------------------------------------------- lookups

// Whether ifp answers a lookup with (dev, strict).
static bool ifa_matches_dev(const struct inet6_ifaddr *ifp, const struct net_device *dev, int strict)
{
	if (!dev || ifp->idev->dev == dev)
		return true;
	return !(ifp->scope & (IFSCOPE_LINK | IFSCOPE_HOST)) && !strict;
}

// The first address of net equal to addr that match also accepts; the
// caller holds the RCU read lock with bottom halves off, and takes its
// own reference if the address is to outlive that.
template <typename Match>
static struct inet6_ifaddr *inet6_addr_lst_find_rcu(struct net *net, const struct in6_addr *addr, Match match)
{
	struct inet6_ifaddr *ifp;
	hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
		if (net_eq(ifa_net(ifp), net) && ipv6_addr_equal(&ifp->addr, addr) && match(ifp))
			return ifp;
	}
	return nullptr;
}

extern "C" int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict)
{
	RcuReadGuard rcu;
	BottomHalvesOff bh;
	return inet6_addr_lst_find_rcu(net, addr, [&](const struct inet6_ifaddr *ifp) {
		return !(ifp->flags & ADDRF_TENTATIVE) && ifa_matches_dev(ifp, dev, strict);
	}) != nullptr;
}
EXPORT_SYMBOL(ipv6_chk_addr);

extern "C" struct inet6_ifaddr *ipv6_get_ifaddr(struct net *net, const struct in6_addr *addr, struct net_device *dev,
						int strict)
{
	RcuReadGuard rcu;
	BottomHalvesOff bh;
	struct inet6_ifaddr *ifp = inet6_addr_lst_find_rcu(
		net, addr, [&](const struct inet6_ifaddr *candidate) { return ifa_matches_dev(candidate, dev, strict); });
	if (ifp)
		in6_ifa_hold(ifp);
	return ifp;
}

extern "C" int ipv6_chk_home_addr(struct net *net, const struct in6_addr *addr)
{
	RcuReadGuard rcu;
	BottomHalvesOff bh;
	return inet6_addr_lst_find_rcu(net, addr, [](const struct inet6_ifaddr *ifp) {
		return (ifp->flags & ADDRF_HOMEADDRESS) != 0;
	}) != nullptr;
}

extern "C" bool ipv6_chk_custom_prefix(const struct in6_addr *addr, unsigned int prefix_len, struct net_device *dev)
{
	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return false;
	ReadLockBhGuard g(idev->lock);
	struct inet6_ifaddr *ifa;
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		if (ipv6_prefix_equal(addr, &ifa->addr, prefix_len))
			return true;
	}
	return false;
}
EXPORT_SYMBOL(ipv6_chk_custom_prefix);

extern "C" int ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev)
{
	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return 0;
	ReadLockBhGuard g(idev->lock);
	struct inet6_ifaddr *ifa;
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		if (ipv6_prefix_equal(addr, &ifa->addr, ifa->prefix_len))
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL(ipv6_chk_prefix);

extern "C" int __ipv6_get_lladdr(struct inet6_dev *idev, struct in6_addr *addr, u32 banned_flags)
{
	struct inet6_ifaddr *ifp;
	list_for_each_entry_reverse(ifp, &idev->addr_list, if_list) {
		if (ifp->scope > IFSCOPE_LINK)
			break;
		if (ifp->scope == IFSCOPE_LINK && !(ifp->flags & banned_flags)) {
			*addr = ifp->addr;
			return 0;
		}
	}
	return -EADDRNOTAVAIL;
}

extern "C" int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags)
{
	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return -EADDRNOTAVAIL;
	ReadLockBhGuard g(idev->lock);
	return __ipv6_get_lladdr(idev, addr, banned_flags);
}

// ---------------------------------------------------------------- group memberships of an address

void addrconf_join_solict(struct net_device *dev, const struct in6_addr *addr)
{
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
		return;
	struct in6_addr maddr;
	addrconf_addr_solict_mult(addr, &maddr);
	ipv6_dev_mc_inc(dev, &maddr);
}

static void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr)
{
	if (idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP))
		return;
	struct in6_addr maddr;
	addrconf_addr_solict_mult(addr, &maddr);
	__ipv6_dev_mc_dec(idev, &maddr);
}

// The subnet-router anycast address of ifp's prefix, or false for none.
static bool subnet_router_anycast(const struct inet6_ifaddr *ifp, struct in6_addr *addr)
{
	if (ifp->prefix_len >= 127)
		return false;
	ipv6_addr_prefix(addr, &ifp->addr, static_cast<int>(ifp->prefix_len));
	return !ipv6_addr_any(addr);
}

void addrconf_join_anycast(struct inet6_ifaddr *ifp)
{
	struct in6_addr addr;
	if (subnet_router_anycast(ifp, &addr))
		ipv6_dev_ac_inc(ifp->idev->dev, &addr);
}

void addrconf_leave_anycast(struct inet6_ifaddr *ifp)
{
	struct in6_addr addr;
	if (subnet_router_anycast(ifp, &addr))
		__ipv6_dev_ac_dec(ifp->idev, &addr);
}

// ---------------------------------------------------------------- notifications

static u8 rt_scope(u16 ifa_scope)
{
	if (ifa_scope & IFSCOPE_HOST)
		return RT_SCOPE_HOST;
	if (ifa_scope & IFSCOPE_LINK)
		return RT_SCOPE_LINK;
	if (ifa_scope & IFSCOPE_SITE)
		return RT_SCOPE_SITE;
	return RT_SCOPE_UNIVERSE;
}

extern "C" int inet6_fill_ifaddr(struct sk_buff *skb, struct inet6_ifaddr *ifa, u32 portid, u32 seq, int event,
				 unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), static_cast<int>(flags));
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	ifm->ifa_family = 10;
	ifm->ifa_prefixlen = static_cast<u8>(ifa->prefix_len);
	ifm->ifa_flags = static_cast<u8>(ifa->flags);
	ifm->ifa_scope = rt_scope(ifa->scope);
	ifm->ifa_index = static_cast<u32>(ifa->idev->dev->ifindex);

	u32 preferred, valid;
	if (!((ifa->flags & ADDRF_PERMANENT) && ifa->prefered_lft == INFINITY_LIFE_TIME6)) {
		preferred = ifa->prefered_lft;
		valid = ifa->valid_lft;
		if (preferred != INFINITY_LIFE_TIME6) {
			const long tval = static_cast<long>((jiffies - ifa->tstamp) / HZ);
			preferred = static_cast<long>(preferred) > tval ? static_cast<u32>(preferred - tval) : 0;
			if (valid != INFINITY_LIFE_TIME6)
				valid = static_cast<long>(valid) > tval ? static_cast<u32>(valid - tval) : 0;
		}
	} else {
		preferred = INFINITY_LIFE_TIME6;
		valid = INFINITY_LIFE_TIME6;
	}

	const bool has_peer = !ipv6_addr_any(&ifa->peer_addr);
	const struct ifa_cacheinfo ci = {preferred, valid, cstamp_delta(ifa->cstamp), cstamp_delta(ifa->tstamp)};
	if ((has_peer && (nla_put(skb, IFA_LOCAL, 16, &ifa->addr) || nla_put(skb, IFA_ADDRESS, 16, &ifa->peer_addr))) ||
	    (!has_peer && nla_put(skb, IFA_ADDRESS, 16, &ifa->addr)) ||
	    nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci) || nla_put_u32(skb, IFA_FLAGS, ifa->flags)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

// The fixed part, two addresses, the cache information and the flags.
size_t inet6_ifaddr_msgsize()
{
	return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(16) + nla_total_size(16) +
	       nla_total_size(sizeof(struct ifa_cacheinfo)) + nla_total_size(4);
}
static_assert(sizeof(struct ifaddrmsg) == 8 && sizeof(struct ifa_cacheinfo) == 16);

static void inet6_ifa_rtmsg(int event, struct inet6_ifaddr *ifa)
{
	struct net *net = ifa_net(ifa);
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(inet6_ifaddr_msgsize(), GFP_ATOMIC);
	if (skb) {
		err = inet6_fill_ifaddr(skb, ifa, 0, 0, event, 0);
		if (err >= 0) {
			rtnl_notify(skb, net, 0, RTNLGRP_IPV6_IFADDR, nullptr, GFP_ATOMIC);
			return;
		}
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
	}
	rtnl_set_sk_err(net, RTNLGRP_IPV6_IFADDR, err);
}

// The route to the far end of a point-to-point address.
static void addrconf_del_peer_route(struct inet6_ifaddr *ifp)
{
	struct rt6_info *rt = rt6_lookup(ifa_net(ifp), &ifp->peer_addr, nullptr, ifp->idev->dev->ifindex, 1);
	if (rt)
		ip6_del_rt(rt);
}

static void __ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
	inet6_ifa_rtmsg(event ? event : RTM_NEWADDR, ifp);

	switch (event) {
	case RTM_NEWADDR:
		if (ifp->rt && !ifp->rt->rt6i_node)
			ip6_ins_rt(ifp->rt);
		if (ifp->idev->cnf.forwarding)
			addrconf_join_anycast(ifp);
		if (!ipv6_addr_any(&ifp->peer_addr))
			addrconf_prefix_route(&ifp->peer_addr, 128, ifp->idev->dev, 0, 0);
		break;
	case RTM_DELADDR:
		if (ifp->idev->cnf.forwarding)
			addrconf_leave_anycast(ifp);
		addrconf_leave_solict(ifp->idev, &ifp->addr);
		if (!ipv6_addr_any(&ifp->peer_addr))
			addrconf_del_peer_route(ifp);
		// The route is freed once it is out of the tree, whether it was
		// in it (the tree frees it) or never got there (freed here); the
		// address's own reference goes with the address.
		if (ifp->rt) {
			dst_hold(&ifp->rt->dst);
			ip6_del_rt(ifp->rt);
			if (ifp->rt->dst.obsolete <= 0)
				dst_free(&ifp->rt->dst);
		}
		fib6_flush_trees(ifa_net(ifp));
		break;
	}
	atomic_inc(&net_ipv6(ifa_net(ifp))->dev_addr_genid);
}

extern "C" void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
	RcuReadGuard rcu;
	BottomHalvesOff bh;
	if (!ifp->idev->dead)
		__ipv6_ifa_notify(event, ifp);
}

// ---------------------------------------------------------------- device events

// A permanent address with infinite lifetimes that skips DAD, announced at
// once (loopback and tunnel addresses). Failures are silent.
static void add_addr(struct inet6_dev *idev, const struct in6_addr *addr, int plen, int scope)
{
	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, addr, nullptr, plen, scope, ADDRF_PERMANENT,
						 INFINITY_LIFE_TIME6, INFINITY_LIFE_TIME6);
	if (IS_ERR(ifp))
		return;
	{
		SpinLockBhGuard g(ifp->lock);
		ifp->flags &= ~ADDRF_TENTATIVE;
	}
	ipv6_ifa_notify(RTM_NEWADDR, ifp);
	in6_ifa_put(ifp);
}

extern "C" int addrconf_ifdown(struct net_device *dev, int how)
{
	ASSERT_RTNL();
	struct net *net = dev_net(dev);
	rt6_ifdown(net, dev);
	neigh_ifdown(&nd_tbl, dev);

	struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
	if (!idev)
		return -ENODEV;

	if (how) {
		idev->dead = 1;
		rcu_assign_link(reinterpret_cast<struct inet6_dev **>(&dev->ip6_ptr), static_cast<struct inet6_dev *>(nullptr));
		snmp6_unregister_dev(idev);
	}

	// Out of the hash, restarting the chain after each removal.
	for (unsigned int i = 0; i < IN6_ADDR_HSIZE; i++) {
		SpinLockBhGuard g(addrconf_hash_lock);
	restart:
		struct inet6_ifaddr *ifa;
		hlist_for_each_entry_rcu(ifa, &inet6_addr_lst[i], addr_lst) {
			if (ifa->idev == idev) {
				hlist_del_init_rcu(&ifa->addr_lst);
				if (cancel_delayed_work(&ifa->dad_work))
					__in6_ifa_put(ifa);
				goto restart;
			}
		}
	}

	WriteLockBhGuard g(idev->lock);
	if (del_timer(&idev->rs_timer))
		__in6_dev_put(idev);
	if (!how)
		idev->if_flags &= ~(IDEV_RS_SENT | IDEV_RA_RCVD | IDEV_READY);
	else if (del_timer(&idev->regen_timer))
		__in6_dev_put(idev);

	while (!list_empty(&idev->tempaddr_list)) {
		struct inet6_ifaddr *ifa = list_first_entry(&idev->tempaddr_list, struct inet6_ifaddr, tmp_list);
		list_del(&ifa->tmp_list);
		g.unlock();
		{
			SpinLockBhGuard al(ifa->lock);
			if (ifa->ifpub) {
				in6_ifa_put(ifa->ifpub);
				ifa->ifpub = nullptr;
			}
		}
		in6_ifa_put(ifa);
		g.relock();
	}

	while (!list_empty(&idev->addr_list)) {
		struct inet6_ifaddr *ifa = list_first_entry(&idev->addr_list, struct inet6_ifaddr, if_list);
		if (cancel_delayed_work(&ifa->dad_work))
			__in6_ifa_put(ifa);
		list_del_init(&ifa->if_list);
		g.unlock();

		enum inet6_ifaddr_state state;
		{
			SpinLockBhGuard sl(ifa->state_lock);
			state = ifa->state;
			ifa->state = INET6_IFADDR_STATE_DEAD;
		}
		if (state != INET6_IFADDR_STATE_DEAD) {
			__ipv6_ifa_notify(RTM_DELADDR, ifa);
			inet6addr_notifier_call_chain(NETDEV_DOWN, ifa);
		}
		in6_ifa_put(ifa);
		g.relock();
	}
	g.unlock();

	if (how) {
		ipv6_ac_destroy_dev(idev);
		ipv6_mc_destroy_dev(idev);
	} else {
		ipv6_mc_down(idev);
	}
	idev->tstamp = jiffies;

	if (how) {
		addrconf_sysctl_unregister(idev);
		neigh_parms_release(&nd_tbl, idev->nd_parms);
		idev->nd_parms = nullptr;
		neigh_ifdown(&nd_tbl, dev);
		in6_dev_put(idev);
	}
	return 0;
}

// ::1 on the loopback device, and host routes again for the addresses of
// every other device that lost theirs.
static void init_loopback(struct net_device *dev)
{
	ASSERT_RTNL();
	struct inet6_dev *idev = ipv6_find_idev(dev);
	if (!idev) {
		pr_debug("%s: add_dev failed\n", "init_loopback");
		return;
	}
	add_addr(idev, &in6addr_loopback, 128, IFSCOPE_HOST);

	struct net_device *sp_dev;
	for_each_netdev(dev_net(dev), sp_dev) {
		if (!strcmp(sp_dev->name, dev->name))
			continue;
		struct inet6_dev *sp_idev = __in6_dev_get_rtnl(sp_dev);
		if (!sp_idev)
			continue;
		ReadLockBhGuard g(sp_idev->lock);
		struct inet6_ifaddr *sp_ifa;
		list_for_each_entry(sp_ifa, &sp_idev->addr_list, if_list) {
			if (sp_ifa->flags & (ADDRF_DADFAILED | ADDRF_TENTATIVE))
				continue;
			if (sp_ifa->rt) {
				if (sp_ifa->rt->dst.obsolete <= 0)
					continue;
				ip6_rt_put(sp_ifa->rt);
				sp_ifa->rt = nullptr;
			}
			struct rt6_info *sp_rt = addrconf_dst_alloc(sp_idev, &sp_ifa->addr, false);
			if (!IS_ERR(sp_rt)) {
				sp_ifa->rt = sp_rt;
				ip6_ins_rt(sp_rt);
			}
		}
	}
}

static void addrconf_dev_config(struct net_device *dev)
{
	ASSERT_RTNL();
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
	case ARPHRD_ARCNET:
	case ARPHRD_INFINIBAND:
	case ARPHRD_IEEE802154:
	case ARPHRD_IEEE1394:
	case ARPHRD_TUNNEL6:
	case ARPHRD_6LOWPAN:
		break;
	default:
		return;
	}
	struct inet6_dev *idev = addrconf_add_dev(dev);
	if (IS_ERR(idev))
		return;
	addrconf_add_linklocal_from_dev(idev);
}

int addrconf_notify(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
	bool run_pending = false;

	switch (event) {
	case NETDEV_REGISTER:
		if (!idev && dev->mtu >= IPV6_MIN_MTU) {
			idev = ipv6_add_dev(dev);
			if (!idev)
				return notifier_from_errno(-ENOMEM);
		}
		break;

	case NETDEV_UP:
	case NETDEV_CHANGE:
		if (dev->flags & IFF_SLAVE)
			break;
		if (event == NETDEV_UP) {
			if (!addrconf_link_ready(dev)) {
				pr_info("IPv6: ADDRCONF(NETDEV_UP): %s: link is not ready\n", dev->name);
				break;
			}
			if (!idev && dev->mtu >= IPV6_MIN_MTU)
				idev = ipv6_add_dev(dev);
			if (idev) {
				idev->if_flags |= IDEV_READY;
				run_pending = true;
			}
		} else {
			if (!addrconf_link_ready(dev))
				break;
			if (idev) {
				if (idev->if_flags & IDEV_READY)
					break;
				idev->if_flags |= IDEV_READY;
			}
			pr_info("IPv6: ADDRCONF(NETDEV_CHANGE): %s: link becomes ready\n", dev->name);
			run_pending = true;
		}

		if (dev->type == ARPHRD_LOOPBACK)
			init_loopback(dev);
		else
			addrconf_dev_config(dev);

		if (idev) {
			if (run_pending)
				addrconf_dad_run(idev);
			if (idev->cnf.mtu6 != static_cast<s32>(dev->mtu) && dev->mtu >= IPV6_MIN_MTU) {
				rt6_mtu_change(dev, dev->mtu);
				idev->cnf.mtu6 = static_cast<s32>(dev->mtu);
			}
			idev->tstamp = jiffies;
			inet6_ifinfo_notify(RTM_NEWLINK, idev);
			if (dev->mtu < IPV6_MIN_MTU)
				addrconf_ifdown(dev, 1);
		}
		break;

	case NETDEV_CHANGEMTU:
		if (idev && dev->mtu >= IPV6_MIN_MTU) {
			rt6_mtu_change(dev, dev->mtu);
			idev->cnf.mtu6 = static_cast<s32>(dev->mtu);
			break;
		}
		if (!idev && dev->mtu >= IPV6_MIN_MTU) {
			idev = ipv6_add_dev(dev);
			if (idev)
				break;
		}
		addrconf_ifdown(dev, 1);
		break;

	case NETDEV_DOWN:
	case NETDEV_UNREGISTER:
		addrconf_ifdown(dev, event != NETDEV_DOWN);
		break;

	case NETDEV_CHANGENAME:
		if (idev) {
			snmp6_unregister_dev(idev);
			addrconf_sysctl_unregister(idev);
			addrconf_sysctl_register(idev);
			int err = snmp6_register_dev(idev);
			if (err)
				return notifier_from_errno(err);
		}
		break;

	}
	return NOTIFY_OK;
}

static struct notifier_block ipv6_dev_notf = {.notifier_call = addrconf_notify};

// ---------------------------------------------------------------- namespaces and start-up

static constinit struct ipv6_devconf init_devconf_all;
static constinit struct ipv6_devconf init_devconf_dflt;

static int addrconf_init_net(struct net *net)
{
	struct ipv6_devconf *all, *dflt;
	if (net_eq(net, &init_net)) {
		all = &init_devconf_all;
		dflt = &init_devconf_dflt;
	} else {
		all = static_cast<struct ipv6_devconf *>(kmalloc(sizeof(*all), GFP_KERNEL));
		dflt = static_cast<struct ipv6_devconf *>(kmalloc(sizeof(*dflt), GFP_KERNEL));
		if (!all || !dflt) {
			kfree(all);
			kfree(dflt);
			return -ENOMEM;
		}
	}
	*all = ipv6_devconf;
	*dflt = ipv6_devconf_dflt;
	dflt->autoconf = ipv6_defaults.autoconf;
	dflt->disable_ipv6 = ipv6_defaults.disable_ipv6;
	net->ipv6->devconf_all = all;
	net->ipv6->devconf_dflt = dflt;
	all->sysctl = dflt->sysctl = nullptr;
	int err = __addrconf_sysctl_register(net, "all", nullptr, all);
	if (!err) {
		err = __addrconf_sysctl_register(net, "default", nullptr, dflt);
		if (err)
			__addrconf_sysctl_unregister(all);
	}
	if (err && !net_eq(net, &init_net)) {
		kfree(all);
		kfree(dflt);
	}
	return err;
}

static void addrconf_exit_net(struct net *net)
{
	struct netns_ipv6 *ns = net->ipv6;
	__addrconf_sysctl_unregister(ns->devconf_dflt);
	__addrconf_sysctl_unregister(ns->devconf_all);
	if (net_eq(net, &init_net))
		return;
	kfree(ns->devconf_all);
	kfree(ns->devconf_dflt);
	ns->devconf_all = ns->devconf_dflt = nullptr;
}

static constinit struct pernet_operations addrconf_ops = pernet_ops(addrconf_init_net, addrconf_exit_net);

extern "C" int addrconf_init(void)
{
	int err = ipv6_addr_label_init();
	if (err < 0)
		return err;
	err = register_pernet_subsys(&addrconf_ops);
	if (err < 0) {
		ipv6_addr_label_cleanup();
		return err;
	}
	addrconf_wq = alloc_workqueue("%s", WQ_MEM_RECLAIM, 1, "ipv6_addrconf");
	if (!addrconf_wq) {
		unregister_pernet_subsys(&addrconf_ops);
		return -ENOMEM;
	}
	{
		RtnlGuard rtnl;
		if (!ipv6_add_dev(init_net.loopback_dev)) {
			destroy_workqueue(addrconf_wq);
			unregister_pernet_subsys(&addrconf_ops);
			return -ENOMEM;
		}
	}
	for (unsigned int i = 0; i < IN6_ADDR_HSIZE; i++)
		INIT_HLIST_HEAD(&inet6_addr_lst[i]);
	INIT_DELAYED_WORK(&addr_chk_work, addrconf_verify_work);
	register_netdevice_notifier(&ipv6_dev_notf);
	addrconf_register_netlink();
	ipv6_addr_label_rtnl_register();
	addrconf_verify();
	return 0;
}

// ---------------------------------------------------------------- interface identifiers and link-local addresses

extern "C" int __ipv6_isatap_ifid(u8 *eui, u32 addr)
{
	if (addr == 0)
		return -1;
	const u32 a = ntohl(addr);
	const auto in = [a](u32 net, int plen) { return (a >> (32 - plen)) == (net >> (32 - plen)); };
	const bool private_or_special = in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) ||
					in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000200, 24) ||
					in(0xC0586300, 24) || in(0xC0A80000, 16) || in(0xC6120000, 15) ||
					in(0xE0000000, 4) || a == 0xFFFFFFFF;
	eui[0] = private_or_special ? 0x00 : 0x02;
	eui[1] = 0;
	eui[2] = 0x5E;
	eui[3] = 0xFE;
	memcpy(eui + 4, &addr, 4);
	return 0;
}

extern "C" int ipv6_generate_eui64(u8 *eui, struct net_device *dev)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
		if (dev->addr_len != 6)
			return -1;
		memcpy(eui, dev->dev_addr, 3);
		memcpy(eui + 5, dev->dev_addr + 3, 3);
		if (dev->dev_id) {
			eui[3] = static_cast<u8>(dev->dev_id >> 8);
			eui[4] = static_cast<u8>(dev->dev_id & 0xFF);
		} else {
			eui[3] = 0xFF;
			eui[4] = 0xFE;
			eui[0] ^= 2;
		}
		return 0;
	case ARPHRD_ARCNET:
		if (dev->addr_len != 1)
			return -1;
		memset(eui, 0, 7);
		eui[7] = dev->dev_addr[0];
		return 0;
	case ARPHRD_IEEE1394:
		if (dev->addr_len != 16)
			return -1;
		memcpy(eui, dev->dev_addr, 8);
		eui[0] ^= 2;
		return 0;
	case ARPHRD_INFINIBAND:
		if (dev->addr_len != 20)
			return -1;
		memcpy(eui, dev->dev_addr + 12, 8);
		eui[0] |= 2;
		return 0;
	case ARPHRD_TUNNEL6:
		memcpy(eui, dev->perm_addr, 3);
		memcpy(eui + 5, dev->perm_addr + 3, 3);
		eui[3] = 0xFF;
		eui[4] = 0xFE;
		eui[0] ^= 2;
		return 0;
	case ARPHRD_SIT:
		// Only an ISATAP tunnel has an identifier of its own, and the
		// tunnel driver that would mark one does not exist yet.
		return -1;
	case ARPHRD_IPGRE: {
		u32 v4;
		memcpy(&v4, dev->dev_addr, 4);
		return __ipv6_isatap_ifid(eui, v4);
	}
	case ARPHRD_IEEE802154:
	case ARPHRD_6LOWPAN:
		if (dev->addr_len != 8)
			return -1;
		memcpy(eui, dev->dev_addr, 8);
		eui[0] ^= 2;
		return 0;
	default:
		return -1;
	}
}

extern "C" void addrconf_prefix_route(const struct in6_addr *pfx, int plen, struct net_device *dev,
				      unsigned long expires, u32 flags)
{
	struct fib6_config cfg{};
	cfg.fc_table = RT6_TABLE_MAIN;
	cfg.fc_metric = IP6_RT_PRIO_ADDRCONF;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_expires = expires;
	cfg.fc_dst_len = plen;
	cfg.fc_flags = RT6F_UP | flags;
	cfg.fc_nlinfo.nl_net = dev_net(dev);
	cfg.fc_protocol = RTPROT_KERNEL;
	cfg.fc_dst = *pfx;
	ip6_route_add(&cfg);
}

extern "C" struct rt6_info *addrconf_get_prefix_route(const struct in6_addr *pfx, int plen,
						      const struct net_device *dev, u32 flags, u32 noflags)
{
	struct fib6_table *table = fib6_get_table(dev_net(dev), RT6_TABLE_MAIN);
	if (!table)
		return nullptr;
	ReadLockBhGuard g(table->tb6_lock);
	struct fib6_node *fn = fib6_locate(&table->tb6_root, pfx, plen, nullptr, 0);
	if (!fn)
		return nullptr;
	for (struct rt6_info *rt = fn->leaf; rt; rt = rt6_next(rt)) {
		if (rt->dst.dev->ifindex != dev->ifindex)
			continue;
		if ((rt->rt6i_flags & flags) != flags || (rt->rt6i_flags & noflags))
			continue;
		dst_hold(&rt->dst);
		return rt;
	}
	return nullptr;
}

// Whether the first plen bits of a and b agree.
static bool prefix_equal(const struct in6_addr *a, const struct in6_addr *b, unsigned int plen)
{
	const unsigned int bytes = plen / 8, bits = plen % 8;
	if (memcmp(a->s6_addr, b->s6_addr, bytes))
		return false;
	if (!bits)
		return true;
	const u8 mask = static_cast<u8>(0xFF << (8 - bits));
	return ((a->s6_addr[bytes] ^ b->s6_addr[bytes]) & mask) == 0;
}

// Caller holds the device record's lock.
extern "C" enum cleanup_prefix_rt_t check_cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long *expires)
{
	enum cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_DEL;
	*expires = jiffies;
	struct inet6_ifaddr *ifa;
	list_for_each_entry(ifa, &ifp->idev->addr_list, if_list) {
		if (ifa == ifp || !prefix_equal(&ifa->addr, &ifp->addr, ifp->prefix_len))
			continue;
		if (ifa->flags & (ADDRF_PERMANENT | ADDRF_NOPREFIXROUTE))
			return CLEANUP_PREFIX_RT_NOP;
		action = CLEANUP_PREFIX_RT_EXPIRE;
		SpinLockGuard al(ifa->lock);
		if (ifa->valid_lft == INFINITY_LIFE_TIME6)
			return CLEANUP_PREFIX_RT_NOP;
		const unsigned long lval = ifa->tstamp + static_cast<unsigned long>(ifa->valid_lft) * HZ;
		if (time_before(*expires, lval))
			*expires = lval;
	}
	return action;
}

extern "C" void cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long expires, bool del_rt)
{
	struct rt6_info *rt = addrconf_get_prefix_route(&ifp->addr, static_cast<int>(ifp->prefix_len), ifp->idev->dev,
							0, RT6F_GATEWAY | RT6F_DEFAULT);
	if (!rt)
		return;
	if (del_rt) {
		ip6_del_rt(rt);
		return;
	}
	if (!(rt->rt6i_flags & RT6F_EXPIRES)) {
		rt->dst.expires = expires;
		rt->rt6i_flags |= RT6F_EXPIRES;
	}
	ip6_rt_put(rt);
}

extern "C" void addrconf_add_linklocal(struct inet6_dev *idev, const struct in6_addr *addr)
{
	u32 flags = ADDRF_PERMANENT;
	if (idev->cnf.optimistic_dad && !net_ipv6(dev_net(idev->dev))->devconf_all->forwarding)
		flags |= ADDRF_OPTIMISTIC;
	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, addr, nullptr, 64, IFSCOPE_LINK, flags, INFINITY_LIFE_TIME6,
						 INFINITY_LIFE_TIME6);
	if (IS_ERR(ifp))
		return;
	addrconf_prefix_route(&ifp->addr, static_cast<int>(ifp->prefix_len), idev->dev, 0, 0);
	addrconf_dad_start(ifp);
	in6_ifa_put(ifp);
}

static void addrconf_add_linklocal_from_dev(struct inet6_dev *idev)
{
	struct in6_addr addr{};
	ipv6_addr_set(&addr, htonl(0xFE800000), 0, 0, 0);
	if (ipv6_generate_eui64(addr.s6_addr + 8, idev->dev) == 0)
		addrconf_add_linklocal(idev, &addr);
}

// ---------------------------------------------------------------- prefixes from routers and temporary addresses


// The seconds between the address checks, the timer fuzz, the shortest
// interval and the rounding added to ages.
constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * HZ;
constexpr unsigned long ADDRCONF_TIMER_FUZZ = HZ / 4;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MAX = HZ;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MINUS = HZ / 50;
static_assert(ADDR_CHECK_FREQUENCY == 30000 && ADDRCONF_TIMER_FUZZ == 62 && ADDRCONF_TIMER_FUZZ_MINUS == 5);

// Caller holds the device record's lock or the public address's.
static unsigned long regen_advance_of(const struct inet6_dev *idev)
{
	return addrconf_rules::regen_advance(idev->cnf.regen_max_retry, idev->cnf.dad_transmits,
					     nd_retrans_jiffies(idev), HZ);
}

extern "C" int ipv6_create_tempaddr(struct inet6_ifaddr *ifp, struct inet6_ifaddr *ift)
{
	struct inet6_dev *idev = ifp->idev;
	struct in6_addr addr{};
	const struct in6_addr *tmpaddr = nullptr;
	WriteLockBhGuard g(idev->lock);
	if (ift) {
		SpinLockGuard tl(ift->lock);
		memcpy(addr.s6_addr + 8, ift->addr.s6_addr + 8, 8);
		tmpaddr = &addr;
	}
	for (;;) {
		in6_dev_hold(idev);
		if (idev->cnf.use_tempaddr <= 0) {
			g.unlock();
			pr_info("IPv6: %s: use_tempaddr is disabled\n", "ipv6_create_tempaddr");
			in6_dev_put(idev);
			return -1;
		}
		unsigned long age;
		addrconf_rules::temp_lifetimes lft;
		u32 tmp_plen;
		unsigned long tmp_tstamp;
		{
			SpinLockGuard pl(ifp->lock);
			if (ifp->regen_count++ >= idev->cnf.regen_max_retry) {
				idev->cnf.use_tempaddr = -1;
				pl.unlock();
				g.unlock();
				pr_warn("IPv6: %s: regeneration time exceeded - disabled temporary address support\n",
					"ipv6_create_tempaddr");
				in6_dev_put(idev);
				return -1;
			}
			in6_ifa_hold(ifp);
			memcpy(addr.s6_addr, ifp->addr.s6_addr, 8);
			if (tmpaddr && memcmp(idev->rndid, tmpaddr->s6_addr + 8, 8) == 0)
				__ipv6_regen_rndid(idev);
			memcpy(addr.s6_addr + 8, idev->rndid, 8);
			age = addrconf_rules::age_seconds(jiffies, ifp->tstamp, HZ);
			lft = addrconf_rules::temp_addr_lifetimes(
				ifp->valid_lft, ifp->prefered_lft, age, static_cast<u32>(idev->cnf.temp_valid_lft),
				static_cast<u32>(idev->cnf.temp_prefered_lft), static_cast<u32>(idev->cnf.max_desync_factor));
			tmp_plen = ifp->prefix_len;
			tmp_tstamp = ifp->tstamp;
		}
		const unsigned long advance = regen_advance_of(idev);
		g.unlock();

		// Too short a preferred lifetime to be worth an address.
		if (lft.prefered <= advance + addrconf_rules::age_seconds(jiffies, ifp->tstamp, HZ, ADDRCONF_TIMER_FUZZ_MINUS)) {
			in6_ifa_put(ifp);
			in6_dev_put(idev);
			return -1;
		}
		const u32 addr_flags = ADDRF_TEMPORARY | (ifp->flags & ADDRF_OPTIMISTIC);
		struct inet6_ifaddr *tmp = ipv6_add_addr(idev, &addr, nullptr, static_cast<int>(tmp_plen),
							 ipv6_addr_scope(&addr), addr_flags, lft.valid, lft.prefered);
		if (IS_ERR(tmp)) {
			in6_ifa_put(ifp);
			in6_dev_put(idev);
			pr_info("IPv6: %s: retry temporary address regeneration\n", "ipv6_create_tempaddr");
			// The failed identifier is drawn again on the next round.
			tmpaddr = &addr;
			g.relock();
			continue;
		}
		{
			SpinLockBhGuard tl(tmp->lock);
			tmp->ifpub = ifp; // takes the reference held above
			tmp->cstamp = jiffies;
			tmp->tstamp = tmp_tstamp;
		}
		addrconf_dad_start(tmp);
		in6_ifa_put(tmp);
		in6_dev_put(idev);
		return 0;
	}
}

extern "C" void manage_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp, u32 valid_lft,
				 u32 prefered_lft, bool create, unsigned long now)
{
	ReadLockBhGuard g(idev->lock);
	struct inet6_ifaddr *ift;
	list_for_each_entry(ift, &idev->tempaddr_list, tmp_list) {
		if (ift->ifpub != ifp)
			continue;
		// The bounds carry over to the next temporary address.
		const addrconf_rules::temp_lifetimes lft = addrconf_rules::temp_refresh_lifetimes(
			valid_lft, prefered_lft, addrconf_rules::age_seconds(now, ift->cstamp, HZ),
			static_cast<u32>(idev->cnf.temp_valid_lft), static_cast<u32>(idev->cnf.temp_prefered_lft),
			static_cast<u32>(idev->cnf.max_desync_factor));
		valid_lft = lft.valid;
		prefered_lft = lft.prefered;
		u32 flags;
		{
			SpinLockGuard al(ift->lock);
			flags = ift->flags;
			ift->valid_lft = valid_lft;
			ift->prefered_lft = prefered_lft;
			ift->tstamp = now;
			if (prefered_lft > 0)
				ift->flags &= ~ADDRF_DEPRECATED;
		}
		if (!(flags & ADDRF_TENTATIVE))
			ipv6_ifa_notify(0, ift);
	}
	if ((create || list_empty(&idev->tempaddr_list)) && idev->cnf.use_tempaddr > 0) {
		g.unlock();
		ipv6_create_tempaddr(ifp, nullptr);
	}
}

// The prefix message: header, PREFIX_ADDRESS, PREFIX_CACHEINFO.
static void inet6_prefix_notify(struct inet6_dev *idev, const u8 *pinfo)
{
	struct net *net = dev_net(idev->dev);
	// 12 + 20 + 12: the 60 bytes the message needs.
	const size_t payload = NLMSG_ALIGN(sizeof(struct prefixmsg)) + static_cast<size_t>(nla_total_size(16)) +
			       static_cast<size_t>(nla_total_size(sizeof(struct prefix_cacheinfo)));
	struct sk_buff *skb = nlmsg_new(payload, GFP_ATOMIC);
	if (!skb) {
		rtnl_set_sk_err(net, RTNLGRP_IPV6_PREFIX, -ENOBUFS);
		return;
	}
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWPREFIX, sizeof(struct prefixmsg), 0);
	int err = -EMSGSIZE;
	if (nlh) {
		auto *pmsg = static_cast<struct prefixmsg *>(nlmsg_data(nlh));
		memset(pmsg, 0, sizeof(*pmsg));
		pmsg->prefix_family = 10;
		pmsg->prefix_ifindex = idev->dev->ifindex;
		pmsg->prefix_type = pinfo[0];
		pmsg->prefix_len = pinfo[2];
		pmsg->prefix_flags = static_cast<u8>(((pinfo[3] & 0x80) ? IF_PREFIX_ONLINK : 0) |
						     ((pinfo[3] & 0x40) ? IF_PREFIX_AUTOCONF : 0));
		struct prefix_cacheinfo ci;
		u32 be;
		memcpy(&be, pinfo + 8, 4);
		ci.preferred_time = ntohl(be);
		memcpy(&be, pinfo + 4, 4);
		ci.valid_time = ntohl(be);
		if (!nla_put(skb, PREFIX_ADDRESS, 16, pinfo + 16) && !nla_put(skb, PREFIX_CACHEINFO, sizeof(ci), &ci)) {
			nlmsg_end(skb, nlh);
			rtnl_notify(skb, net, 0, RTNLGRP_IPV6_PREFIX, nullptr, GFP_ATOMIC);
			return;
		}
	}
	WARN_ON(err == -EMSGSIZE);
	kfree_skb(skb);
	rtnl_set_sk_err(net, RTNLGRP_IPV6_PREFIX, err);
}

// The low 64 bits of the device's newest usable link-local address.
static int ipv6_inherit_eui64(u8 *eui, struct inet6_dev *idev)
{
	ReadLockBhGuard g(idev->lock);
	struct inet6_ifaddr *ifp;
	list_for_each_entry_reverse(ifp, &idev->addr_list, if_list) {
		if (ifp->scope > IFSCOPE_LINK)
			break;
		if (ifp->scope == IFSCOPE_LINK && !(ifp->flags & ADDRF_TENTATIVE)) {
			memcpy(eui, ifp->addr.s6_addr + 8, 8);
			return 0;
		}
	}
	return -1;
}

static int ipv6_count_addresses(struct inet6_dev *idev)
{
	int cnt = 0;
	ReadLockBhGuard g(idev->lock);
	struct inet6_ifaddr *ifp;
	list_for_each_entry(ifp, &idev->addr_list, if_list)
		cnt++;
	return cnt;
}

// Prefix information option layout (offsets).
enum : int { PINFO_LEN = 32, PINFO_PLEN = 2, PINFO_FLAGS = 3, PINFO_VALID = 4, PINFO_PREFERED = 8, PINFO_PREFIX = 16 };
enum : u8 { PINFO_ONLINK = 0x80, PINFO_AUTOCONF = 0x40 };

static u32 pinfo_u32(const u8 *opt, int off)
{
	u32 be;
	memcpy(&be, opt + off, 4);
	return ntohl(be);
}

// The address part of a prefix option: an address from the prefix and the
// interface identifier, with its lifetimes kept or renewed. False when the
// option is dropped (no prefix message follows).
static bool addrconf_prefix_addr(struct net_device *dev, struct inet6_dev *in6_dev, const struct in6_addr *prefix,
				 int plen, u32 valid_lft, u32 prefered_lft, bool sllao)
{
	struct net *net = dev_net(dev);
	if (plen != 64) {
		if (net_ratelimit())
			pr_debug("IPv6: IPv6 addrconf: prefix with wrong length %d\n", plen);
		return false;
	}
	struct in6_addr addr;
	memcpy(addr.s6_addr, prefix->s6_addr, 8);
	bool tokenized = false;
	bool have_token;
	{
		ReadLockBhGuard g(in6_dev->lock);
		have_token = !ipv6_addr_any(&in6_dev->token);
		if (have_token)
			memcpy(addr.s6_addr + 8, in6_dev->token.s6_addr + 8, 8);
	}
	if (have_token)
		tokenized = true;
	else if (ipv6_generate_eui64(addr.s6_addr + 8, dev) && ipv6_inherit_eui64(addr.s6_addr + 8, in6_dev))
		return false;

	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &addr, dev, 1);
	bool create = false;
	if (!ifp && valid_lft) {
		u32 addr_flags = 0;
		if (in6_dev->cnf.optimistic_dad && !net_ipv6(net)->devconf_all->forwarding && sllao)
			addr_flags = ADDRF_OPTIMISTIC;
		if (in6_dev->cnf.max_addresses && ipv6_count_addresses(in6_dev) >= in6_dev->cnf.max_addresses)
			return false;
		ifp = ipv6_add_addr(in6_dev, &addr, nullptr, plen, ipv6_addr_scope(prefix), addr_flags, valid_lft,
				    prefered_lft);
		if (IS_ERR(ifp))
			return false;
		{
			SpinLockBhGuard al(ifp->lock);
			ifp->flags |= ADDRF_MANAGETEMPADDR;
			ifp->cstamp = jiffies;
			ifp->tokenized = tokenized;
		}
		addrconf_dad_start(ifp);
		create = true;
	}
	if (!ifp)
		return true;

	const unsigned long now = jiffies;
	bool update_lft = false;
	u32 flags;
	{
		SpinLockBhGuard al(ifp->lock);
		const u32 stored_lft =
			addrconf_rules::stored_lft(ifp->valid_lft, addrconf_rules::age_seconds(now, ifp->tstamp, HZ));
		if (!create && stored_lft) {
			valid_lft = addrconf_rules::update_valid_lft(valid_lft, stored_lft);
			ifp->valid_lft = valid_lft;
			ifp->prefered_lft = prefered_lft;
			ifp->tstamp = now;
			ifp->flags &= ~ADDRF_DEPRECATED;
			update_lft = true;
		}
		flags = ifp->flags;
	}
	if (update_lft && !(flags & ADDRF_TENTATIVE))
		ipv6_ifa_notify(0, ifp);
	manage_tempaddrs(in6_dev, ifp, valid_lft, prefered_lft, create, now);
	in6_ifa_put(ifp);
	addrconf_verify();
	return true;
}

extern "C" void addrconf_prefix_rcv(struct net_device *dev, u8 *opt, int len, bool sllao)
{
	if (len < PINFO_LEN)
		return;
	struct in6_addr prefix;
	memcpy(&prefix, opt + PINFO_PREFIX, sizeof(prefix));
	const u32 addr_type = ipv6_addr_type(&prefix);
	if (addr_type & (ADDRTYPE_MULTICAST | ADDRTYPE_LINKLOCAL))
		return;
	const u32 valid_lft = pinfo_u32(opt, PINFO_VALID);
	const u32 prefered_lft = pinfo_u32(opt, PINFO_PREFERED);
	if (prefered_lft > valid_lft) {
		if (net_ratelimit())
			pr_warn("IPv6: addrconf: prefix option has invalid lifetime\n");
		return;
	}
	struct inet6_dev *in6_dev = in6_dev_get(dev);
	if (!in6_dev) {
		if (net_ratelimit())
			pr_debug("IPv6: addrconf: device %s not configured\n", dev->name);
		return;
	}
	const int plen = opt[PINFO_PLEN];
	const u8 flags = opt[PINFO_FLAGS];

	if (flags & PINFO_ONLINK) {
		const bool finite = valid_lft != INFINITY_LIFE_TIME6;
		const unsigned long rt_expires = finite ? static_cast<unsigned long>(valid_lft) * HZ : 0;
		struct rt6_info *rt = addrconf_get_prefix_route(&prefix, plen, dev, RT6F_ADDRCONF | RT6F_PREFIX_RT,
								RT6F_GATEWAY | RT6F_DEFAULT);
		if (rt) {
			if (valid_lft == 0) {
				ip6_del_rt(rt);
				rt = nullptr;
			} else if (finite) {
				rt->dst.expires = jiffies + rt_expires;
				rt->rt6i_flags |= RT6F_EXPIRES;
			} else {
				rt->rt6i_flags &= ~RT6F_EXPIRES;
				rt->dst.expires = 0;
			}
		} else if (valid_lft) {
			addrconf_prefix_route(&prefix, plen, dev,
					      finite ? static_cast<unsigned long>(jiffies_to_clock_t(rt_expires)) : 0,
					      RT6F_ADDRCONF | RT6F_PREFIX_RT | (finite ? static_cast<u32>(RT6F_EXPIRES) : 0U));
		}
		if (rt)
			ip6_rt_put(rt);
	}

	if ((flags & PINFO_AUTOCONF) && in6_dev->cnf.autoconf &&
	    !addrconf_prefix_addr(dev, in6_dev, &prefix, plen, valid_lft, prefered_lft, sllao)) {
		in6_dev_put(in6_dev);
		return;
	}
	inet6_prefix_notify(in6_dev, opt);
	in6_dev_put(in6_dev);
}

// One check pass over every address: expiry, deprecation, renewal of
// temporary addresses; then the next pass is queued.
static void addrconf_verify_rtnl()
{
	ASSERT_RTNL();
	const unsigned long now = jiffies;
	unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);
	cancel_delayed_work(&addr_chk_work);
	const auto earlier = [&next](unsigned long t) {
		if (time_before(t, next))
			next = t;
	};

	RcuReadGuard rcu;
	BottomHalvesOff bh;
	for (unsigned int i = 0; i < IN6_ADDR_HSIZE; i++) {
	restart:
		struct inet6_ifaddr *ifp;
		hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[i], addr_lst) {
			if ((ifp->flags & ADDRF_PERMANENT) && ifp->prefered_lft == INFINITY_LIFE_TIME6)
				continue;
			SpinLockGuard al(ifp->lock);
			const unsigned long age = addrconf_rules::age_seconds(now, ifp->tstamp, HZ, ADDRCONF_TIMER_FUZZ_MINUS);
			if (ifp->valid_lft != INFINITY_LIFE_TIME6 && age >= ifp->valid_lft) {
				al.unlock();
				in6_ifa_hold(ifp);
				ipv6_del_addr(ifp);
				goto restart;
			}
			if (ifp->prefered_lft == INFINITY_LIFE_TIME6)
				continue;
			if (age >= ifp->prefered_lft) {
				const bool deprecate = !(ifp->flags & ADDRF_DEPRECATED);
				ifp->flags |= ADDRF_DEPRECATED;
				if (ifp->valid_lft != INFINITY_LIFE_TIME6)
					earlier(ifp->tstamp + static_cast<unsigned long>(ifp->valid_lft) * HZ);
				al.unlock();
				if (deprecate) {
					in6_ifa_hold(ifp);
					ipv6_ifa_notify(0, ifp);
					in6_ifa_put(ifp);
					goto restart;
				}
			} else if ((ifp->flags & ADDRF_TEMPORARY) && !(ifp->flags & ADDRF_TENTATIVE)) {
				const unsigned long advance = regen_advance_of(ifp->idev);
				const unsigned long pref_end = ifp->tstamp + static_cast<unsigned long>(ifp->prefered_lft) * HZ;
				if (age + advance >= ifp->prefered_lft) {
					struct inet6_ifaddr *ifpub = ifp->ifpub;
					earlier(pref_end);
					if (!ifp->regen_count && ifpub) {
						ifp->regen_count++;
						in6_ifa_hold(ifp);
						in6_ifa_hold(ifpub);
						al.unlock();
						{
							SpinLockGuard pl(ifpub->lock);
							ifpub->regen_count = 0;
						}
						ipv6_create_tempaddr(ifpub, ifp);
						in6_ifa_put(ifpub);
						in6_ifa_put(ifp);
						goto restart;
					}
				} else {
					earlier(pref_end - advance * HZ);
				}
			} else {
				earlier(ifp->tstamp + static_cast<unsigned long>(ifp->prefered_lft) * HZ);
			}
		}
	}
	const unsigned long delay = addrconf_rules::verify_delay(now, next, round_jiffies_up(next),
								 ADDRCONF_TIMER_FUZZ, ADDRCONF_TIMER_FUZZ_MAX);
	mod_delayed_work(addrconf_wq, &addr_chk_work, delay);
}

static void addrconf_verify_work(struct work_struct *)
{
	RtnlGuard rtnl;
	addrconf_verify_rtnl();
}

extern "C" void addrconf_verify(void) { mod_delayed_work(addrconf_wq, &addr_chk_work, 0); }
