// IPv6 address configuration: the per-device configuration files under
// /proc/sys/net/ipv6/conf, forwarding and disabling switched from them, and
// the netconf messages that announce those changes.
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

// ---------------------------------------------------------------- per-device files and link messages

// Link messages of the IPv6 block are not sent yet.
extern "C" void inet6_ifinfo_notify(int, struct inet6_dev *) {}

// The all-routers groups a forwarding device joins.
static const struct in6_addr in6addr_interfacelocal_allrouters = {{{0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
static const struct in6_addr in6addr_sitelocal_allrouters = {{{0xFF, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

static void dev_forward_change(struct inet6_dev *idev)
{
	struct net_device *dev = idev->dev;
	if (idev->cnf.forwarding)
		dev_disable_lro(dev);
	if (dev->flags & IFF_MULTICAST) {
		const struct in6_addr *groups[] = {&in6addr_linklocal_allrouters, &in6addr_interfacelocal_allrouters,
						   &in6addr_sitelocal_allrouters};
		for (const struct in6_addr *g : groups) {
			if (idev->cnf.forwarding)
				ipv6_dev_mc_inc(dev, g);
			else
				__ipv6_dev_mc_dec(idev, g);
		}
	}
	struct inet6_ifaddr *ifa;
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		if (ifa->flags & ADDRF_TENTATIVE)
			continue;
		if (idev->cnf.forwarding)
			addrconf_join_anycast(ifa);
		else
			addrconf_leave_anycast(ifa);
	}
}

// A change of "all" reaches "default" and every device of the namespace.
static void addrconf_forward_change(struct net *net, s32 newf)
{
	net_ipv6(net)->devconf_dflt->forwarding = newf;
	struct net_device *dev;
	for_each_netdev(net, dev) {
		struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
		if (!idev)
			continue;
		const bool changed = (!idev->cnf.forwarding) ^ (!newf);
		idev->cnf.forwarding = newf;
		if (changed)
			dev_forward_change(idev);
	}
}

// The handlers run with the setting tree's references held: waiting for
// RTNL there could wait on a holder that waits for them, so a busy RTNL
// restarts the system call instead (restart_syscall).

// Reads the new value into a copy; a change is applied under RTNL by
// apply(net, valp, old value, new value), whose result is the handler's.
template <typename Apply>
static int addrconf_sysctl_change(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos,
				  Apply apply)
{
	int *valp = static_cast<int *>(ctl->data);
	const int old_value = *valp;
	const loff_t pos = *ppos;
	struct ctl_table lctl = *ctl;
	int val = old_value;
	lctl.data = &val;
	const int ret = proc_dointvec(&lctl, write, buffer, lenp, ppos);
	if (!write || ret)
		return ret;
	auto *net = static_cast<struct net *>(ctl->extra2);
	if (!rtnl_trylock()) {
		*ppos = pos;
		return restart_syscall();
	}
	*valp = val;
	const int result = apply(net, valp, old_value, val);
	if (result == 1)
		*ppos = pos;
	rtnl_unlock();
	return result;
}

// ---- netconf messages ----

static int inet6_netconf_msgsize_devconf(int type)
{
	int size = static_cast<int>(NLMSG_ALIGN(sizeof(struct netconfmsg))) + nla_total_size(4);
	if (type == -1 || type == NETCONFA_FORWARDING)
		size += nla_total_size(4);
	if (type == -1 || type == NETCONFA_MC_FORWARDING)
		size += nla_total_size(4);
	return size;
}

static int inet6_netconf_fill_devconf(struct sk_buff *skb, int ifindex, const struct ipv6_devconf *devconf, u32 portid,
				      u32 seq, int event, unsigned int flags, int type)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), static_cast<int>(flags));
	if (!nlh)
		return -EMSGSIZE;
	static_cast<struct netconfmsg *>(nlmsg_data(nlh))->ncm_family = AF_INET6;
	if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) ||
	    ((type == -1 || type == NETCONFA_FORWARDING) && nla_put_s32(skb, NETCONFA_FORWARDING, devconf->forwarding)) ||
	    ((type == -1 || type == NETCONFA_MC_FORWARDING) &&
	     nla_put_s32(skb, NETCONFA_MC_FORWARDING, devconf->mc_forwarding))) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

extern "C" void inet6_netconf_notify_devconf(struct net *net, int type, int ifindex, struct ipv6_devconf *devconf)
{
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(static_cast<size_t>(inet6_netconf_msgsize_devconf(type)), GFP_ATOMIC);
	if (skb) {
		err = inet6_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, RTM_NEWNETCONF, 0, type);
		if (err >= 0) {
			rtnl_notify(skb, net, 0, RTNLGRP_IPV6_NETCONF, nullptr, GFP_ATOMIC);
			return;
		}
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
	}
	rtnl_set_sk_err(net, RTNLGRP_IPV6_NETCONF, err);
}

static int addrconf_sysctl_forward(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	return addrconf_sysctl_change(ctl, write, buffer, lenp, ppos, [&](struct net *net, int *valp, int old_value, int val) {
		if (valp == &net_ipv6(net)->devconf_dflt->forwarding)
			return 0;
		if (valp == &net_ipv6(net)->devconf_all->forwarding)
			addrconf_forward_change(net, val);
		else if ((!old_value) ^ (!val))
			dev_forward_change(static_cast<struct inet6_dev *>(ctl->extra1));
		return 1;
	});
}

static void dev_disable_change(struct inet6_dev *idev)
{
	struct netdev_notifier_info info = {};
	info.dev = idev->dev;
	addrconf_notify(nullptr, idev->cnf.disable_ipv6 ? NETDEV_DOWN : NETDEV_UP, &info);
}

static int addrconf_sysctl_disable(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	return addrconf_sysctl_change(ctl, write, buffer, lenp, ppos, [&](struct net *net, int *valp, int old_value, int val) {
		if (valp == &net_ipv6(net)->devconf_all->disable_ipv6) {
			net_ipv6(net)->devconf_dflt->disable_ipv6 = val;
			struct net_device *dev;
			for_each_netdev(net, dev) {
				struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
				if (!idev)
					continue;
				const bool changed = (!idev->cnf.disable_ipv6) ^ (!val);
				idev->cnf.disable_ipv6 = val;
				if (changed)
					dev_disable_change(idev);
			}
		} else if (valp != &net_ipv6(net)->devconf_dflt->disable_ipv6 && ((!old_value) ^ (!val))) {
			dev_disable_change(static_cast<struct inet6_dev *>(ctl->extra1));
		}
		return 0;
	});
}

namespace {
struct addrconf_file {
	const char *name;
	s32 ipv6_devconf::*member;
	proc_handler_fn *handler;
	umode_t mode;
};
} // namespace

// The files of one configuration record, in their order.
static constexpr addrconf_file addrconf_files[] = {
	{"forwarding", &ipv6_devconf::forwarding, addrconf_sysctl_forward, 0644},
	{"hop_limit", &ipv6_devconf::hop_limit, proc_dointvec, 0644},
	{"mtu", &ipv6_devconf::mtu6, proc_dointvec, 0644},
	{"accept_ra", &ipv6_devconf::accept_ra, proc_dointvec, 0644},
	{"accept_redirects", &ipv6_devconf::accept_redirects, proc_dointvec, 0644},
	{"autoconf", &ipv6_devconf::autoconf, proc_dointvec, 0644},
	{"dad_transmits", &ipv6_devconf::dad_transmits, proc_dointvec, 0644},
	{"router_solicitations", &ipv6_devconf::rtr_solicits, proc_dointvec, 0644},
	{"router_solicitation_interval", &ipv6_devconf::rtr_solicit_interval, proc_dointvec_jiffies, 0644},
	{"router_solicitation_delay", &ipv6_devconf::rtr_solicit_delay, proc_dointvec_jiffies, 0644},
	{"force_mld_version", &ipv6_devconf::force_mld_version, proc_dointvec, 0644},
	{"mldv1_unsolicited_report_interval", &ipv6_devconf::mldv1_unsolicited_report_interval,
	 proc_dointvec_ms_jiffies, 0644},
	{"mldv2_unsolicited_report_interval", &ipv6_devconf::mldv2_unsolicited_report_interval,
	 proc_dointvec_ms_jiffies, 0644},
	{"use_tempaddr", &ipv6_devconf::use_tempaddr, proc_dointvec, 0644},
	{"temp_valid_lft", &ipv6_devconf::temp_valid_lft, proc_dointvec, 0644},
	{"temp_prefered_lft", &ipv6_devconf::temp_prefered_lft, proc_dointvec, 0644},
	{"regen_max_retry", &ipv6_devconf::regen_max_retry, proc_dointvec, 0644},
	{"max_desync_factor", &ipv6_devconf::max_desync_factor, proc_dointvec, 0644},
	{"max_addresses", &ipv6_devconf::max_addresses, proc_dointvec, 0644},
	{"accept_ra_defrtr", &ipv6_devconf::accept_ra_defrtr, proc_dointvec, 0644},
	{"accept_ra_pinfo", &ipv6_devconf::accept_ra_pinfo, proc_dointvec, 0644},
	{"accept_ra_rtr_pref", &ipv6_devconf::accept_ra_rtr_pref, proc_dointvec, 0644},
	{"router_probe_interval", &ipv6_devconf::rtr_probe_interval, proc_dointvec_jiffies, 0644},
	{"accept_ra_rt_info_max_plen", &ipv6_devconf::accept_ra_rt_info_max_plen, proc_dointvec, 0644},
	{"proxy_ndp", &ipv6_devconf::proxy_ndp, proc_dointvec, 0644},
	{"accept_source_route", &ipv6_devconf::accept_source_route, proc_dointvec, 0644},
	{"optimistic_dad", &ipv6_devconf::optimistic_dad, proc_dointvec, 0644},
	{"mc_forwarding", &ipv6_devconf::mc_forwarding, proc_dointvec, 0444},
	{"disable_ipv6", &ipv6_devconf::disable_ipv6, addrconf_sysctl_disable, 0644},
	{"accept_dad", &ipv6_devconf::accept_dad, proc_dointvec, 0644},
	{"force_tllao", &ipv6_devconf::force_tllao, proc_dointvec, 0644},
	{"ndisc_notify", &ipv6_devconf::ndisc_notify, proc_dointvec, 0644},
	{"suppress_frag_ndisc", &ipv6_devconf::suppress_frag_ndisc, proc_dointvec, 0644},
};
constexpr int ADDRCONF_FILES = sizeof(addrconf_files) / sizeof(addrconf_files[0]);
static_assert(ADDRCONF_FILES == 33);

namespace {
struct addrconf_sysctl_table {
	struct ctl_table_header *sysctl_header;
	struct ctl_table addrconf_vars[ADDRCONF_FILES + 1]; // ends with an empty entry
};
} // namespace

int __addrconf_sysctl_register(struct net *net, const char *dev_name, struct inet6_dev *idev,
				      struct ipv6_devconf *p)
{
	auto *t = static_cast<struct addrconf_sysctl_table *>(kzalloc(sizeof(struct addrconf_sysctl_table), GFP_KERNEL));
	if (!t)
		return -ENOBUFS;
	for (int i = 0; i < ADDRCONF_FILES; i++) {
		struct ctl_table &c = t->addrconf_vars[i];
		c.procname = addrconf_files[i].name;
		c.data = &(p->*(addrconf_files[i].member));
		c.maxlen = sizeof(int);
		c.mode = addrconf_files[i].mode;
		c.proc_handler = addrconf_files[i].handler;
		c.extra1 = idev;
		c.extra2 = net;
	}
	char path[31];
	snprintf(path, sizeof(path), "net/ipv6/conf/%s", dev_name);
	t->sysctl_header = register_net_sysctl(net, path, t->addrconf_vars);
	if (!t->sysctl_header) {
		kfree(t);
		return -ENOBUFS;
	}
	p->sysctl = t;
	return 0;
}

void __addrconf_sysctl_unregister(struct ipv6_devconf *p)
{
	auto *t = static_cast<struct addrconf_sysctl_table *>(p->sysctl);
	if (!t)
		return;
	p->sysctl = nullptr;
	unregister_net_sysctl_table(t->sysctl_header);
	kfree(t);
}

extern "C" int addrconf_sysctl_register(struct inet6_dev *idev)
{
	if (idev->nd_parms) {
		if (const int err = neigh_sysctl_register(idev->dev, idev->nd_parms, ndisc_ifinfo_sysctl_change))
			return err;
	}
	const int err = __addrconf_sysctl_register(dev_net(idev->dev), idev->dev->name, idev, &idev->cnf);
	if (err && idev->nd_parms)
		neigh_sysctl_unregister(idev->nd_parms);
	return err;
}

extern "C" void addrconf_sysctl_unregister(struct inet6_dev *idev)
{
	__addrconf_sysctl_unregister(&idev->cnf);
	if (idev->nd_parms)
		neigh_sysctl_unregister(idev->nd_parms);
}
