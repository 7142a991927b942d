// Routing netlink: the handler registry by (family, message type), the
// link-type and link-extension registries, and the link messages:
// creating, changing, deleting and listing links, and announcing their
// changes to the link group.
//
// Everything here runs under the RTNL unless said otherwise: handlers,
// both registries, the device notifier and the message builder.
#include <varno/capability.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/time.h>
#include <varno/mutex.h>
#include <varno/kallsyms.h>
#include <varno/kmod.h>
#include <varno/netdev_dump.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/panic.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/proc_ns.h>
#include <varno/ratelimit.h>
#include <varno/sch_generic.h>
#include <varno/rcupdate.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/bug.h>
#include <varno/wait.h>

#include "../netlink/af_netlink.h"
#include "rtnetlink_internal.h"

// ---------------------------------------------------------------------------
// The handler registry.

// One table of RTM_NR_MSGTYPES entries per family that registered
// something. Written at start-up and module load, read by the dispatcher.
static struct rtnl_link *rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

static int rtm_msgindex(int msgtype)
{
	const int index = msgtype - RTM_BASE;
	BUG_ON(index < 0 || index >= RTM_NR_MSGTYPES);
	return index;
}

extern "C" int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
			       rtnl_calcit_func calcit)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	const int index = rtm_msgindex(msgtype);
	struct rtnl_link *tab = rtnl_msg_handlers[protocol];
	if (!tab) {
		tab = static_cast<struct rtnl_link *>(kcalloc(RTM_NR_MSGTYPES, sizeof(*tab), GFP_KERNEL));
		if (!tab)
			return -ENOBUFS;
		rtnl_msg_handlers[protocol] = tab;
	}
	if (doit)
		tab[index].doit = doit;
	if (dumpit)
		tab[index].dumpit = dumpit;
	if (calcit)
		tab[index].calcit = calcit;
	return 0;
}
EXPORT_SYMBOL_GPL(__rtnl_register);

extern "C" void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
			      rtnl_calcit_func calcit)
{
	if (__rtnl_register(protocol, msgtype, doit, dumpit, calcit) < 0)
		panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n",
		      protocol, msgtype);
}
EXPORT_SYMBOL_GPL(rtnl_register);

extern "C" int rtnl_unregister(int protocol, int msgtype)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	const int index = rtm_msgindex(msgtype);
	struct rtnl_link *tab = rtnl_msg_handlers[protocol];
	if (!tab)
		return -ENOENT;
	// The size estimator stays: a later registration of only doit and
	// dumpit finds it again.
	tab[index].doit = nullptr;
	tab[index].dumpit = nullptr;
	return 0;
}
EXPORT_SYMBOL_GPL(rtnl_unregister);

extern "C" void rtnl_unregister_all(int protocol)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	kfree(rtnl_msg_handlers[protocol]);
	rtnl_msg_handlers[protocol] = nullptr;
}
EXPORT_SYMBOL_GPL(rtnl_unregister_all);

// The family's own entry when it has a handler of that kind, else the
// family-0 entry that serves every family.
template <typename Handler>
static Handler rtnl_handler(int family, int msgtype, Handler rtnl_link::*member)
{
	const int index = msgtype - RTM_BASE;
	if (family >= 0 && family <= RTNL_FAMILY_MAX && rtnl_msg_handlers[family] &&
	    rtnl_msg_handlers[family][index].*member)
		return rtnl_msg_handlers[family][index].*member;
	return rtnl_msg_handlers[0] ? rtnl_msg_handlers[0][index].*member : nullptr;
}

rtnl_doit_func rtnl_get_doit(int family, int msgtype)
{
	return rtnl_handler(family, msgtype, &rtnl_link::doit);
}

rtnl_dumpit_func rtnl_get_dumpit(int family, int msgtype)
{
	return rtnl_handler(family, msgtype, &rtnl_link::dumpit);
}

rtnl_calcit_func rtnl_get_calcit(int family, int msgtype)
{
	return rtnl_handler(family, msgtype, &rtnl_link::calcit);
}

// ---------------------------------------------------------------------------
// Link types and link extensions.

static LIST_HEAD(link_ops);
static LIST_HEAD(rtnl_af_ops);

extern "C" const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind)
{
	const struct rtnl_link_ops *ops;
	list_for_each_entry(ops, &link_ops, list)
		if (!strcmp(ops->kind, kind))
			return ops;
	return nullptr;
}
EXPORT_SYMBOL_GPL(rtnl_link_ops_get);

extern "C" int __rtnl_link_register(struct rtnl_link_ops *ops)
{
	ASSERT_RTNL();
	if (rtnl_link_ops_get(ops->kind))
		return -EEXIST;
	if (!ops->dellink)
		ops->dellink = unregister_netdevice_queue;
	list_add_tail(&ops->list, &link_ops);
	return 0;
}
EXPORT_SYMBOL_GPL(__rtnl_link_register);

extern "C" int rtnl_link_register(struct rtnl_link_ops *ops)
{
	RtnlGuard rtnl;
	return __rtnl_link_register(ops);
}
EXPORT_SYMBOL_GPL(rtnl_link_register);

// Deletes every device of the type in every namespace in one batch, then
// forgets the type.
extern "C" void __rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	ASSERT_RTNL();
	LIST_HEAD(list_kill);
	struct net *net;
	struct net_device *dev;
	for_each_net(net)
		for_each_netdev(net, dev)
			if (dev->rtnl_link_ops == ops)
				ops->dellink(dev, &list_kill);
	unregister_netdevice_many(&list_kill);
	list_del(&ops->list);
}
EXPORT_SYMBOL_GPL(__rtnl_link_unregister);

// Whether a device of any namespace is still finishing its
// unregistration. The namespace list changes only under the
// routing-netlink lock and net_mutex; a waiter reads it unlocked only to
// decide whether to look again under the lock.
static bool any_net_unregistering()
{
	RcuReadGuard rcu;
	struct net *net;
	list_for_each_entry_rcu(net, &net_namespace_list, list)
		if (__atomic_load_n(&net->dev_unreg_count, __ATOMIC_ACQUIRE))
			return true;
	return false;
}

extern "C" void rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	// Devices still finishing their unregistration may belong to this
	// type and call into its module: wait until none is left. The count
	// is read again under the lock before anything is decided.
	for (;;) {
		rtnl_lock();
		if (!any_net_unregistering())
			break;
		__rtnl_unlock();
		wait_event(netdev_unregistering_wq, !any_net_unregistering());
	}
	__rtnl_link_unregister(ops);
	rtnl_unlock();
}
EXPORT_SYMBOL_GPL(rtnl_link_unregister);

static const struct rtnl_af_ops *rtnl_af_lookup(int family)
{
	const struct rtnl_af_ops *ops;
	list_for_each_entry(ops, &rtnl_af_ops, list)
		if (ops->family == family)
			return ops;
	return nullptr;
}

extern "C" void rtnl_af_register(struct rtnl_af_ops *ops)
{
	RtnlGuard rtnl;
	list_add_tail(&ops->list, &rtnl_af_ops);
}
EXPORT_SYMBOL_GPL(rtnl_af_register);

extern "C" void __rtnl_af_unregister(struct rtnl_af_ops *ops)
{
	ASSERT_RTNL();
	list_del(&ops->list);
}
EXPORT_SYMBOL_GPL(__rtnl_af_unregister);

extern "C" void rtnl_af_unregister(struct rtnl_af_ops *ops)
{
	RtnlGuard rtnl;
	__rtnl_af_unregister(ops);
}
EXPORT_SYMBOL_GPL(rtnl_af_unregister);

// ---------------------------------------------------------------------------
// Link attributes and the settings they carry.

extern "C" struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[])
{
	if (tb[IFLA_NET_NS_PID])
		return get_net_ns_by_pid(static_cast<pid_t>(nla_get_u32(tb[IFLA_NET_NS_PID])));
	if (tb[IFLA_NET_NS_FD])
		return get_net_ns_by_fd(static_cast<int>(nla_get_u32(tb[IFLA_NET_NS_FD])));
	return get_net(src_net);
}
EXPORT_SYMBOL(rtnl_link_get_net);

// The requester's network-administration right over a namespace. Requests
// run in the sender's context, so the sender is the current task; a socket
// request also needs the right through the socket's opener.
static bool link_request_capable(const struct link_request &rq, struct net *net)
{
	return rtnl_request_ns_capable(rq.skb, net->user_ns, CAP_NET_ADMIN);
}

static int validate_linkmsg(struct net_device *dev, struct nlattr *tb[])
{
	if (dev) {
		if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
			return -EINVAL;
		if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
			return -EINVAL;
	}
	if (tb[IFLA_AF_SPEC]) {
		struct nlattr *af;
		int rem;
		nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
			const struct rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));
			if (!af_ops)
				return -EAFNOSUPPORT;
			if (!af_ops->set_link_af)
				return -EOPNOTSUPP;
			if (af_ops->validate_link_af) {
				const int err = af_ops->validate_link_af(dev, af);
				if (err < 0)
					return err;
			}
		}
	}
	return 0;
}

static void set_operstate(struct net_device *dev, unsigned char transition)
{
	unsigned char operstate = dev->operstate;
	switch (transition) {
	case IF_OPER_UP:
		if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !netif_dormant(dev))
			operstate = IF_OPER_UP;
		break;
	case IF_OPER_DORMANT:
		if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
			operstate = IF_OPER_DORMANT;
		break;
	default:
		break;
	}
	if (dev->operstate != operstate) {
		{
			WriteLockBhGuard guard(dev_base_lock);
			dev->operstate = operstate;
		}
		netdev_state_change(dev);
	}
}

// The MTU a new device may start with: what its type's MTU check would
// accept when the MTU is later changed.
static bool link_mtu_acceptable(const struct net_device *dev, u32 mtu)
{
	if (dev->type == ARPHRD_ETHER)
		return mtu >= ETH_MIN_MTU && mtu <= ETH_DATA_LEN;
	return mtu <= static_cast<u32>(INT_MAX);
}

// Queue counts reach alloc_netdev_mqs, which allows 1 to 65535.
static int link_queue_count(const struct nlattr *attr, unsigned int (*type_default)(void),
			    unsigned int *count)
{
	if (attr) {
		const u32 n = nla_get_u32(attr);
		if (n < 1 || n > 65535)
			return -EINVAL;
		*count = n;
	} else {
		*count = type_default ? type_default() : 1;
	}
	return 0;
}

extern "C" struct net_device *rtnl_create_link(struct net *net, const char *ifname,
					       const struct rtnl_link_ops *ops, struct nlattr *tb[])
{
	unsigned int num_tx_queues, num_rx_queues;
	int err = link_queue_count(tb[IFLA_NUM_TX_QUEUES], ops->get_num_tx_queues, &num_tx_queues);
	if (!err)
		err = link_queue_count(tb[IFLA_NUM_RX_QUEUES], ops->get_num_rx_queues, &num_rx_queues);
	if (err)
		return ERR_PTR<struct net_device>(err);

	struct net_device *dev = alloc_netdev_mqs(static_cast<int>(ops->priv_size), ifname, ops->setup,
						  num_tx_queues, num_rx_queues);
	if (!dev)
		return ERR_PTR<struct net_device>(-ENOMEM);
	dev->nd_net = net;
	dev->rtnl_link_ops = ops;
	dev->rtnl_link_state = RTNL_LINK_INITIALIZING;

	if (tb[IFLA_MTU]) {
		const u32 mtu = nla_get_u32(tb[IFLA_MTU]);
		if (!link_mtu_acceptable(dev, mtu)) {
			free_netdev(dev);
			return ERR_PTR<struct net_device>(-EINVAL);
		}
		dev->mtu = mtu;
	}
	if (tb[IFLA_ADDRESS]) {
		memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), static_cast<size_t>(nla_len(tb[IFLA_ADDRESS])));
		dev->addr_assign_type = NET_ADDR_SET;
	}
	if (tb[IFLA_BROADCAST])
		memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), static_cast<size_t>(nla_len(tb[IFLA_BROADCAST])));
	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
	if (tb[IFLA_OPERSTATE])
		set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE])
		dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
	if (tb[IFLA_GROUP])
		dev_set_group(dev, static_cast<int>(nla_get_u32(tb[IFLA_GROUP])));
	return dev;
}
EXPORT_SYMBOL(rtnl_create_link);

extern "C" int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm)
{
	const unsigned int old_flags = dev->flags;
	if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
		const int err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev->flags, dev->gflags, ifm));
		if (err < 0)
			return err;
	}
	dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
	// Every bit counts as changed: this is the link's first announcement.
	__dev_notify_flags(dev, old_flags, ~0U);
	return 0;
}
EXPORT_SYMBOL(rtnl_configure_link);

// The virtual-function records and the operations that would take them: no
// device here has virtual functions, so a well-formed request is refused
// as unsupported and a malformed one as invalid.
static int check_vf_info(const struct nlattr *vf)
{
	static constexpr int vf_record_size[] = {
		0,  // IFLA_VF_MAC and on, in type order
		36, // IFLA_VF_MAC: vf, mac[32]
		12, // IFLA_VF_VLAN: vf, vlan, qos
		8,  // IFLA_VF_TX_RATE: vf, rate
		8,  // IFLA_VF_SPOOFCHK: vf, setting
		8,  // IFLA_VF_LINK_STATE: vf, link_state
		12, // IFLA_VF_RATE: vf, min_tx_rate, max_tx_rate
	};
	const struct nlattr *attr;
	int rem;
	nla_for_each_nested(attr, vf, rem) {
		const int type = nla_type(attr);
		if (type <= 0 || type >= static_cast<int>(ARRAY_SIZE(vf_record_size)))
			return -EINVAL;
		if (nla_len(attr) < vf_record_size[type])
			return -EINVAL;
		// The first attribute decides: the device has no operation for it.
		return -EOPNOTSUPP;
	}
	return -EINVAL;
}

// Applies a set-link or change-link request in a fixed order; the first
// failing step ends it, and earlier steps stay applied.
// The device's hardware settings (memory, port, interrupt) from IFLA_MAP.
static int set_link_map(struct net_device *dev, const struct nlattr *attr)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (!ops || !ops->ndo_set_config)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	struct rtnl_link_ifmap u_map;
	memcpy(&u_map, nla_data(attr), sizeof(u_map));
	struct ifmap k_map = {};
	k_map.mem_start = static_cast<unsigned long>(u_map.mem_start);
	k_map.mem_end = static_cast<unsigned long>(u_map.mem_end);
	k_map.base_addr = static_cast<unsigned short>(u_map.base_addr);
	k_map.irq = static_cast<unsigned char>(u_map.irq);
	k_map.dma = u_map.dma;
	k_map.port = u_map.port;
	return ops->ndo_set_config(dev, &k_map);
}

// The device's hardware address from IFLA_ADDRESS.
static int set_link_address(struct net_device *dev, const struct nlattr *attr)
{
	const size_t len = sizeof(sa_family_t) + (dev->addr_len > 14 ? dev->addr_len : 14);
	auto *sa = static_cast<struct sockaddr *>(kmalloc(len, GFP_KERNEL));
	if (!sa)
		return -ENOMEM;
	sa->sa_family = dev->type;
	memcpy(sa->sa_data, nla_data(attr), dev->addr_len);
	const int err = dev_set_mac_address(dev, sa);
	kfree(sa);
	return err;
}

// Moves the device under the master of index ifindex (none when 0),
// leaving its present master first.
static int set_link_master(struct net_device *dev, int ifindex)
{
	struct net_device *master = netdev_master_upper_dev_get(dev);
	if (master && master->ifindex == ifindex)
		return 0;
	if (master) {
		const struct net_device_ops *ops = master->netdev_ops;
		if (!ops || !ops->ndo_del_slave)
			return -EOPNOTSUPP;
		if (const int err = ops->ndo_del_slave(master, dev))
			return err;
	}
	if (!ifindex)
		return 0;
	struct net_device *new_master = __dev_get_by_index(dev_net(dev), ifindex);
	if (!new_master)
		return -EINVAL;
	const struct net_device_ops *ops = new_master->netdev_ops;
	if (!ops || !ops->ndo_add_slave)
		return -EOPNOTSUPP;
	return ops->ndo_add_slave(new_master, dev);
}

// Every entry of IFLA_VFINFO_LIST must be a well-formed IFLA_VF_INFO.
static int check_vf_info_list(const struct nlattr *list)
{
	const struct nlattr *attr;
	int rem;
	nla_for_each_nested(attr, list, rem) {
		if (nla_type(attr) != IFLA_VF_INFO)
			return -EINVAL;
		if (const int err = check_vf_info(attr); err < 0)
			return err;
	}
	return 0;
}

static int do_setlink(const struct link_request &rq, struct net_device *dev, struct nlattr *tb[],
		      const char *ifname, int modified)
{
	const struct ifinfomsg *ifm = rq.ifm;
	int err = 0;

	auto result = [&](int e) {
		if (e < 0 && modified)
			pr_warn_ratelimited("A link change request failed with some changes committed already. Interface %s may have been left with an inconsistent configuration, please check.\n",
					    dev->name);
		return e;
	};

	if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
		struct net *net = rtnl_link_get_net(dev_net(dev), tb);
		if (IS_ERR(net))
			return result(static_cast<int>(PTR_ERR(net)));
		if (!link_request_capable(rq, net))
			err = -EPERM;
		else
			err = dev_change_net_namespace(dev, net, ifname);
		put_net(net);
		if (err)
			return result(err);
		modified = 1;
	}

	if (tb[IFLA_MAP]) {
		err = set_link_map(dev, tb[IFLA_MAP]);
		if (err < 0)
			return result(err);
		modified = 1;
	}

	if (tb[IFLA_ADDRESS]) {
		err = set_link_address(dev, tb[IFLA_ADDRESS]);
		if (err)
			return result(err);
		modified = 1;
	}

	if (tb[IFLA_MTU]) {
		err = dev_set_mtu(dev, static_cast<int>(nla_get_u32(tb[IFLA_MTU])));
		if (err < 0)
			return result(err);
		modified = 1;
	}

	if (tb[IFLA_GROUP]) {
		dev_set_group(dev, static_cast<int>(nla_get_u32(tb[IFLA_GROUP])));
		modified = 1;
	}

	// A name renames only a device selected by index; otherwise the name
	// was what selected it.
	if (ifm->ifi_index > 0 && ifname[0]) {
		err = dev_change_name(dev, ifname);
		if (err < 0)
			return result(err);
		modified = 1;
	}

	if (tb[IFLA_IFALIAS]) {
		err = dev_set_alias(dev, static_cast<const char *>(nla_data(tb[IFLA_IFALIAS])),
				    static_cast<size_t>(nla_len(tb[IFLA_IFALIAS])));
		if (err < 0)
			return result(err);
		modified = 1;
	}

	if (tb[IFLA_BROADCAST]) {
		memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), dev->addr_len);
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	}

	if (ifm->ifi_flags || ifm->ifi_change) {
		err = dev_change_flags(dev, rtnl_dev_combine_flags(dev->flags, dev->gflags, ifm));
		if (err < 0)
			return result(err);
	}

	if (tb[IFLA_MASTER]) {
		err = set_link_master(dev, static_cast<int>(nla_get_u32(tb[IFLA_MASTER])));
		if (err)
			return result(err);
		modified = 1;
	}

	if (tb[IFLA_CARRIER]) {
		err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]) != 0);
		if (err)
			return result(err);
		modified = 1;
	}

	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);

	if (tb[IFLA_OPERSTATE])
		set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));

	if (tb[IFLA_LINKMODE]) {
		WriteLockBhGuard guard(dev_base_lock);
		dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
	}

	if (tb[IFLA_VFINFO_LIST]) {
		err = check_vf_info_list(tb[IFLA_VFINFO_LIST]);
		if (err < 0)
			return result(err);
	}

	if (tb[IFLA_VF_PORTS]) {
		// No device has ndo_set_vf_port.
		return result(-EOPNOTSUPP);
	}

	if (tb[IFLA_PORT_SELF]) {
		struct nlattr *port[IFLA_PORT_MAX + 1];
		err = nla_parse_nested(port, IFLA_PORT_MAX, tb[IFLA_PORT_SELF], ifla_port_policy);
		if (err < 0)
			return result(err);
		return result(-EOPNOTSUPP);
	}

	if (tb[IFLA_AF_SPEC]) {
		struct nlattr *af;
		int rem;
		nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
			// validate_linkmsg checked that each family exists and
			// can set.
			const struct rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));
			if (!af_ops)
				return result(-EAFNOSUPPORT);
			err = af_ops->set_link_af(dev, af);
			if (err < 0)
				return result(err);
			modified = 1;
		}
	}
	return 0;
}

// ---------------------------------------------------------------------------
// The link requests.

// The device a request names: by a positive index, else by IFLA_IFNAME.
// `named` tells whether the request named one at all.
static struct net_device *link_request_device(const struct link_request &rq, const char *ifname, bool *named)
{
	*named = true;
	if (rq.ifm->ifi_index > 0)
		return __dev_get_by_index(rq.net, rq.ifm->ifi_index);
	if (ifname[0])
		return __dev_get_by_name(rq.net, ifname);
	*named = false;
	return nullptr;
}

static int link_request_parse(const struct link_request &rq, struct nlattr *tb[], char *ifname)
{
	const int err = rtnl_nla_parse_ifla(tb, rq.attrs, rq.attrlen);
	if (err < 0)
		return err;
	ifname[0] = '\0';
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	return 0;
}

// A request that must name an existing device: act(dev, tb, ifname) on
// that device, else -EINVAL when it names none and -ENODEV when the one it
// names is not there.
template <typename Act>
static int on_link_request_target(const struct link_request &rq, Act act)
{
	struct nlattr *tb[IFLA_MAX + 1];
	char ifname[IFNAMSIZ];
	const int err = link_request_parse(rq, tb, ifname);
	if (err < 0)
		return err;
	bool named;
	struct net_device *dev = link_request_device(rq, ifname, &named);
	if (!named)
		return -EINVAL;
	if (!dev)
		return -ENODEV;
	return act(dev, tb, ifname);
}

int rtnl_setlink_request(const struct link_request &rq)
{
	return on_link_request_target(rq, [&](struct net_device *dev, struct nlattr *tb[], char *ifname) {
		const int err = validate_linkmsg(dev, tb);
		if (err < 0)
			return err;
		return do_setlink(rq, dev, tb, ifname, 0);
	});
}

int rtnl_dellink_request(const struct link_request &rq)
{
	return on_link_request_target(rq, [](struct net_device *dev, struct nlattr **, char *) {
		const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
		if (!ops)
			return -EOPNOTSUPP;
		LIST_HEAD(list_kill);
		ops->dellink(dev, &list_kill);
		unregister_netdevice_many(&list_kill);
		return 0;
	});
}

// Changes every device of a group (a request without index or name that
// carries IFLA_GROUP).
static int rtnl_group_changelink(const struct link_request &rq, int group, struct nlattr *tb[])
{
	struct net_device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, &rq.net->dev_base_head, dev_list) {
		if (dev->group != group)
			continue;
		const int err = do_setlink(rq, dev, tb, "", 0);
		if (err < 0)
			return err;
	}
	return 0;
}

// A table of nested attributes of a link type, sized by its maxtype.
class AttrTable {
public:
	AttrTable() = default;
	~AttrTable() { kfree(tb_); }
	AttrTable(const AttrTable &) = delete;
	AttrTable &operator=(const AttrTable &) = delete;

	// Parses `nest` into a table of maxtype + 1 entries.
	int parse(int maxtype, const struct nla_policy *policy, const struct nlattr *nest)
	{
		tb_ = static_cast<struct nlattr **>(kcalloc(static_cast<size_t>(maxtype) + 1, sizeof(*tb_), GFP_KERNEL));
		if (!tb_)
			return -ENOMEM;
		return nla_parse_nested(tb_, maxtype, nest, policy);
	}
	struct nlattr **get() const { return tb_; }

	// The attributes of a type that has some, parsed from `nest` when the
	// request carries it, then the request validated by the type, with
	// them when there are: negative when either refuses.
	int parse_and_validate(int maxtype, const struct nla_policy *policy, const struct nlattr *nest,
			       int (*validate)(struct nlattr *tb[], struct nlattr *data[]), struct nlattr *tb[])
	{
		if (maxtype && nest) {
			const int err = parse(maxtype, policy, nest);
			if (err < 0)
				return err;
		}
		return validate ? validate(tb, tb_) : 0;
	}

private:
	struct nlattr **tb_ = nullptr;
};

// What IFLA_LINKINFO says of a link: its kind and the attributes for its
// type and for its master's type, parsed and validated.
struct link_info {
	struct nlattr *attrs[IFLA_INFO_MAX + 1] = {};
	// A kind is a module-name suffix: at most MODULE_NAME_LEN - 1
	// characters.
	char kind[MODULE_NAME_LEN] = "";
	const struct rtnl_link_ops *ops = nullptr;   // the kind's, if registered
	const struct rtnl_link_ops *m_ops = nullptr; // the master's
	AttrTable data, slave_data;

	int parse(struct net_device *dev, struct nlattr *tb[])
	{
		if (dev) {
			struct net_device *master = netdev_master_upper_dev_get(dev);
			if (master)
				m_ops = master->rtnl_link_ops;
		}
		if (tb[IFLA_LINKINFO]) {
			const int err = nla_parse_nested(attrs, IFLA_INFO_MAX, tb[IFLA_LINKINFO], ifla_info_policy);
			if (err < 0)
				return err;
		}
		if (attrs[IFLA_INFO_KIND]) {
			nla_strlcpy(kind, attrs[IFLA_INFO_KIND], sizeof(kind));
			ops = rtnl_link_ops_get(kind);
		}
		if (ops) {
			const int err =
				data.parse_and_validate(ops->maxtype, ops->policy, attrs[IFLA_INFO_DATA], ops->validate, tb);
			if (err < 0)
				return err;
		}
		if (m_ops) {
			const int err = slave_data.parse_and_validate(m_ops->slave_maxtype, m_ops->slave_policy,
								      attrs[IFLA_INFO_SLAVE_DATA], m_ops->slave_validate, tb);
			if (err < 0)
				return err;
		}
		return 0;
	}
};

// A new-link request for a device that exists changes it.
static int rtnl_changelink_request(const struct link_request &rq, struct net_device *dev, struct nlattr *tb[],
				   const char *ifname, const link_info &info)
{
	int modified = 0;
	if (rq.flags & NLM_F_EXCL)
		return -EEXIST;
	if (rq.flags & NLM_F_REPLACE)
		return -EOPNOTSUPP;
	if (info.attrs[IFLA_INFO_DATA]) {
		if (!info.ops || info.ops != dev->rtnl_link_ops || !info.ops->changelink)
			return -EOPNOTSUPP;
		const int err = info.ops->changelink(dev, tb, info.data.get());
		if (err < 0)
			return err;
		modified = 1;
	}
	if (info.attrs[IFLA_INFO_SLAVE_DATA]) {
		if (!info.m_ops || !info.m_ops->slave_changelink)
			return -EOPNOTSUPP;
		const int err = info.m_ops->slave_changelink(netdev_master_upper_dev_get(dev), dev, tb,
							     info.slave_data.get());
		if (err < 0)
			return err;
		modified = 1;
	}
	return do_setlink(rq, dev, tb, ifname, modified);
}

// Creates a link of a registered kind in dest_net, registers and
// configures it; a device that fails part way is undone.
static int rtnl_create_link_request(const struct link_request &rq, struct net *dest_net, const char *ifname,
				    struct nlattr *tb[], const link_info &info)
{
	const struct rtnl_link_ops *ops = info.ops;
	struct net_device *dev = rtnl_create_link(dest_net, ifname, ops, tb);
	if (IS_ERR(dev))
		return static_cast<int>(PTR_ERR(dev));
	// Only a positive index names one; 0 and negative values let
	// registration choose.
	if (rq.ifm->ifi_index > 0)
		dev->ifindex = rq.ifm->ifi_index;
	int err;
	if (ops->newlink) {
		err = ops->newlink(rq.net, dev, tb, info.data.get());
		if (err < 0 && dev->reg_state == NETREG_UNINITIALIZED)
			free_netdev(dev);
	} else {
		err = register_netdevice(dev);
		if (err < 0)
			free_netdev(dev);
	}
	if (err < 0)
		return err;
	err = rtnl_configure_link(dev, rq.ifm);
	if (err < 0) {
		if (ops->newlink) {
			LIST_HEAD(list_kill);
			ops->dellink(dev, &list_kill);
			unregister_netdevice_many(&list_kill);
		} else {
			unregister_netdevice_queue(dev, nullptr);
		}
	}
	return err;
}

// Creates the link a new-link request names, in the namespace it names.
static int rtnl_newlink_create(const struct link_request &rq, char *ifname, struct nlattr *tb[],
			       const link_info &info)
{
	if (!ifname[0])
		snprintf(ifname, IFNAMSIZ, "%s%%d", info.ops->kind);

	struct net *dest_net = rtnl_link_get_net(rq.net, tb);
	if (IS_ERR(dest_net))
		return static_cast<int>(PTR_ERR(dest_net));
	// The dispatcher checked the right over the request's namespace;
	// creating in another one needs it there too.
	int err = -EPERM;
	if (link_request_capable(rq, dest_net))
		err = rtnl_create_link_request(rq, dest_net, ifname, tb, info);
	put_net(dest_net);
	return err;
}

int rtnl_newlink_request(const struct link_request &rq)
{
	for (;;) {
		struct nlattr *tb[IFLA_MAX + 1];
		char ifname[IFNAMSIZ];
		int err = link_request_parse(rq, tb, ifname);
		if (err < 0)
			return err;
		bool named;
		struct net_device *dev = link_request_device(rq, ifname, &named);
		err = validate_linkmsg(dev, tb);
		if (err < 0)
			return err;
		link_info info;
		err = info.parse(dev, tb);
		if (err < 0)
			return err;

		if (dev)
			return rtnl_changelink_request(rq, dev, tb, ifname, info);

		if (!(rq.flags & NLM_F_CREATE)) {
			if (rq.ifm->ifi_index == 0 && tb[IFLA_GROUP])
				return rtnl_group_changelink(rq, static_cast<int>(nla_get_u32(tb[IFLA_GROUP])), tb);
			return -ENODEV;
		}
		if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO])
			return -EOPNOTSUPP;
		if (info.ops)
			return rtnl_newlink_create(rq, ifname, tb, info);
		if (!info.kind[0])
			return -EOPNOTSUPP;
		// The loader runs without the lock (the module's start takes
		// it); nothing parsed before is trusted after.
		__rtnl_unlock();
		request_module("rtnl-link-%s", info.kind);
		rtnl_lock();
		if (!rtnl_link_ops_get(info.kind))
			return -EOPNOTSUPP;
	}
}

int rtnl_link_request_from(int type, const struct link_request &rq)
{
	switch (type) {
	case RTM_NEWLINK:
		return rtnl_newlink_request(rq);
	case RTM_SETLINK:
		return rtnl_setlink_request(rq);
	case RTM_DELLINK:
		return rtnl_dellink_request(rq);
	default:
		return -EOPNOTSUPP;
	}
}

// A link request given as the bytes after the netlink header: an ifinfomsg
// and its attributes. Shorter than an ifinfomsg: -EINVAL.
int rtnl_link_request(int type, struct net *net, struct sk_buff *skb, const void *payload, int len,
		      u16 nlmsg_flags)
{
	ASSERT_RTNL();
	if (len < static_cast<int>(sizeof(struct ifinfomsg)))
		return -EINVAL;
	struct link_request rq = {};
	rq.net = net;
	rq.skb = skb;
	rq.ifm = static_cast<const struct ifinfomsg *>(payload);
	rq.attrs = reinterpret_cast<struct nlattr *>(const_cast<char *>(static_cast<const char *>(payload)) +
						     NLA_ALIGN(sizeof(struct ifinfomsg)));
	rq.attrlen = len - NLA_ALIGN(static_cast<int>(sizeof(struct ifinfomsg)));
	rq.flags = nlmsg_flags;
	return rtnl_link_request_from(type, rq);
}

// ---------------------------------------------------------------------------
// Message sizes.

// The header and every fixed-size attribute of a link message.
constexpr size_t IF_NLMSG_FIXED_SIZE = 844;
constexpr size_t IF_NLMSG_VF_FILTER_EXTRA = 4;

static size_t rtnl_link_get_size(const struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	if (!ops)
		return 0;
	size_t size = static_cast<size_t>(nla_total_size(sizeof(struct nlattr))) +  // IFLA_LINKINFO
		      static_cast<size_t>(nla_total_size(static_cast<int>(strlen(ops->kind)) + 1)); // IFLA_INFO_KIND
	if (ops->get_size)
		size += static_cast<size_t>(nla_total_size(sizeof(struct nlattr))) + ops->get_size(dev);
	if (ops->get_xstats_size)
		size += static_cast<size_t>(nla_total_size(static_cast<int>(ops->get_xstats_size(dev))));
	return size;
}

static size_t rtnl_link_get_af_size(const struct net_device *dev)
{
	size_t size = static_cast<size_t>(nla_total_size(sizeof(struct nlattr))); // IFLA_AF_SPEC
	const struct rtnl_af_ops *af_ops;
	list_for_each_entry(af_ops, &rtnl_af_ops, list)
		if (af_ops->get_link_af_size)
			size += af_ops->get_link_af_size(dev) + static_cast<size_t>(nla_total_size(sizeof(struct nlattr)));
	return size;
}

extern "C" size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask)
{
	size_t size = IF_NLMSG_FIXED_SIZE;
	if (ext_filter_mask & RTEXT_FILTER_VF)
		size += IF_NLMSG_VF_FILTER_EXTRA; // IFLA_NUM_VF's payload; no device has virtual functions
	size += rtnl_link_get_size(dev);
	size += rtnl_link_get_af_size(dev);
	return size;
}
EXPORT_SYMBOL(if_nlmsg_size);

// ---------------------------------------------------------------------------
// Building link messages.

static int rtnl_fill_stats(struct sk_buff *skb, struct net_device *dev)
{
	struct rtnl_link_stats64 s64;
	dev_get_stats(dev, &s64);
	struct nlattr *attr = nla_reserve(skb, IFLA_STATS, sizeof(struct rtnl_link_stats));
	if (!attr)
		return -EMSGSIZE;
	// Same counters in the same order, each cut to 32 bits.
	static_assert(sizeof(struct rtnl_link_stats) / sizeof(u32) == sizeof(s64) / sizeof(u64));
	const auto *from = reinterpret_cast<const u64 *>(&s64);
	auto *to = static_cast<u32 *>(nla_data(attr));
	for (size_t i = 0; i < sizeof(struct rtnl_link_stats) / sizeof(u32); i++)
		to[i] = static_cast<u32>(from[i]);
	attr = nla_reserve(skb, IFLA_STATS64, sizeof(s64));
	if (!attr)
		return -EMSGSIZE;
	memcpy(nla_data(attr), &s64, sizeof(s64));
	return 0;
}

static int rtnl_link_fill(struct sk_buff *skb, const struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	struct net_device *master = netdev_master_upper_dev_get(const_cast<struct net_device *>(dev));
	const struct rtnl_link_ops *m_ops = master ? master->rtnl_link_ops : nullptr;
	if (!ops && !m_ops)
		return 0;
	struct nlattr *linkinfo = nla_nest_start(skb, IFLA_LINKINFO);
	if (!linkinfo)
		return -EMSGSIZE;
	if (ops) {
		if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind) < 0)
			return -EMSGSIZE;
		if (ops->fill_xstats) {
			const int err = ops->fill_xstats(skb, dev);
			if (err < 0)
				return err;
		}
		if (ops->fill_info) {
			struct nlattr *data = nla_nest_start(skb, IFLA_INFO_DATA);
			if (!data)
				return -EMSGSIZE;
			const int err = ops->fill_info(skb, dev);
			if (err < 0)
				return err;
			nla_nest_end(skb, data);
		}
	}
	if (m_ops) {
		if (nla_put_string(skb, IFLA_INFO_SLAVE_KIND, m_ops->kind) < 0)
			return -EMSGSIZE;
		if (m_ops->fill_slave_info) {
			struct nlattr *data = nla_nest_start(skb, IFLA_INFO_SLAVE_DATA);
			if (!data)
				return -EMSGSIZE;
			const int err = m_ops->fill_slave_info(skb, master, dev);
			if (err < 0)
				return err;
			nla_nest_end(skb, data);
		}
	}
	nla_nest_end(skb, linkinfo);
	return 0;
}

static int rtnl_fill_af_spec(struct sk_buff *skb, const struct net_device *dev)
{
	struct nlattr *af_spec = nla_nest_start(skb, IFLA_AF_SPEC);
	if (!af_spec)
		return -EMSGSIZE;
	const struct rtnl_af_ops *af_ops;
	list_for_each_entry(af_ops, &rtnl_af_ops, list) {
		if (!af_ops->fill_link_af)
			continue;
		struct nlattr *af = nla_nest_start(skb, af_ops->family);
		if (!af)
			return -EMSGSIZE;
		const int err = af_ops->fill_link_af(skb, dev);
		// Nothing to say for this family: leave it out.
		if (err == -ENODATA) {
			nla_nest_cancel(skb, af);
			continue;
		}
		if (err < 0)
			return err;
		nla_nest_end(skb, af);
	}
	nla_nest_end(skb, af_spec);
	return 0;
}

// Appends the attributes of one link message; a negative error leaves a
// partial message for the caller to cancel.
static int rtnl_fill_link_attrs(struct sk_buff *skb, struct net_device *dev, u32 ext_filter_mask)
{
	const unsigned char operstate = netif_running(dev) ? dev->operstate : static_cast<unsigned char>(IF_OPER_DOWN);
	if (nla_put_string(skb, IFLA_IFNAME, dev->name) ||
	    nla_put_u32(skb, IFLA_TXQLEN, static_cast<u32>(dev->tx_queue_len)) ||
	    nla_put_u8(skb, IFLA_OPERSTATE, operstate) || nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||
	    nla_put_u32(skb, IFLA_MTU, dev->mtu) || nla_put_u32(skb, IFLA_GROUP, static_cast<u32>(dev->group)) ||
	    nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
	    nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
	    nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues))
		return -EMSGSIZE;
	if (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, static_cast<u32>(dev->iflink)))
		return -EMSGSIZE;
	struct net_device *master = netdev_master_upper_dev_get(dev);
	if (master && nla_put_u32(skb, IFLA_MASTER, static_cast<u32>(master->ifindex)))
		return -EMSGSIZE;
	if (nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)))
		return -EMSGSIZE;
	if (dev->qdisc && nla_put_string(skb, IFLA_QDISC, dev->qdisc->ops->id))
		return -EMSGSIZE;
	if (dev->ifalias && nla_put_string(skb, IFLA_IFALIAS, dev->ifalias))
		return -EMSGSIZE;
	if (nla_put_u32(skb, IFLA_CARRIER_CHANGES, static_cast<u32>(atomic_read(&dev->carrier_changes))))
		return -EMSGSIZE;

	struct rtnl_link_ifmap map = {};
	map.mem_start = dev->mem_start;
	map.mem_end = dev->mem_end;
	map.base_addr = dev->base_addr;
	map.irq = static_cast<u16>(dev->irq);
	map.dma = dev->dma;
	map.port = dev->if_port;
	if (nla_put(skb, IFLA_MAP, sizeof(map), &map))
		return -EMSGSIZE;

	if (dev->addr_len && (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
			      nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast)))
		return -EMSGSIZE;

	struct netdev_phys_port_id ppid;
	int err = dev_get_phys_port_id(dev, &ppid);
	if (err != -EOPNOTSUPP) {
		if (err)
			return err;
		if (nla_put(skb, IFLA_PHYS_PORT_ID, ppid.id_len, ppid.id))
			return -EMSGSIZE;
	}

	err = rtnl_fill_stats(skb, dev);
	if (err)
		return err;

	// No device has virtual functions (there is no PCI), so the count is
	// all the filter adds.
	if (dev->dev.parent && (ext_filter_mask & RTEXT_FILTER_VF) && nla_put_u32(skb, IFLA_NUM_VF, 0))
		return -EMSGSIZE;

	err = rtnl_link_fill(skb, dev);
	if (err)
		return err;
	return rtnl_fill_af_spec(skb, dev);
}

extern "C" int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq,
				u32 change, unsigned int flags, u32 ext_filter_mask)
{
	ASSERT_RTNL();
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ifinfomsg), static_cast<int>(flags));
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
	ifm->ifi_family = 0;
	ifm->__ifi_pad = 0;
	ifm->ifi_type = dev->type;
	ifm->ifi_index = dev->ifindex;
	ifm->ifi_flags = dev_get_flags(dev);
	ifm->ifi_change = change;
	const int err = rtnl_fill_link_attrs(skb, dev, ext_filter_mask);
	if (err < 0) {
		nlmsg_cancel(skb, nlh);
		return err == -ENODATA || err == -ENOBUFS ? -EMSGSIZE : err;
	}
	return nlmsg_end(skb, nlh);
}
EXPORT_SYMBOL(rtnl_fill_ifinfo);

// ---------------------------------------------------------------------------
// Sending on a namespace's routing-netlink socket.

extern "C" int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo)
{
	struct sock *rtnl = net->rtnl;
	int err = 0;
	NETLINK_CB(skb).dst_group = group;
	if (echo)
		atomic_inc(&skb->users);
	netlink_broadcast(rtnl, skb, pid, group, GFP_KERNEL);
	if (echo)
		err = netlink_unicast(rtnl, skb, pid, 1);
	return err;
}
EXPORT_SYMBOL(rtnetlink_send);

extern "C" int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid)
{
	return nlmsg_unicast(net->rtnl, skb, pid);
}
EXPORT_SYMBOL(rtnl_unicast);

extern "C" void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh,
			    gfp_t flags)
{
	nlmsg_notify(net->rtnl, skb, pid, group, nlmsg_report(nlh), flags);
}
EXPORT_SYMBOL(rtnl_notify);

extern "C" void rtnl_set_sk_err(struct net *net, u32 group, int error)
{
	netlink_set_err(net->rtnl, 0, group, error);
}
EXPORT_SYMBOL(rtnl_set_sk_err);

// RTA_METRICS nested around the non-zero values of a metrics array
// (RTAX_MAX values, index = type - 1); nothing when all are zero.
extern "C" int rtnetlink_put_metrics(struct sk_buff *skb, const u32 *metrics)
{
	struct nlattr *mx = nla_nest_start(skb, RTA_METRICS);
	if (!mx)
		return -ENOBUFS;
	for (int i = 0; i < RTAX_MAX; i++)
		if (metrics[i] && nla_put_u32(skb, i + 1, metrics[i])) {
			nla_nest_cancel(skb, mx);
			return -EMSGSIZE;
		}
	if (!nla_len(mx)) {
		nla_nest_cancel(skb, mx);
		return 0;
	}
	return nla_nest_end(skb, mx);
}
EXPORT_SYMBOL(rtnetlink_put_metrics);

// RTA_CACHEINFO of a route answer: the cached route's users and age, and
// the time left until it expires (negative once past), in clock ticks.
extern "C" int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error)
{
	struct rta_cacheinfo ci = {};
	ci.rta_clntref = static_cast<u32>(atomic_read(&dst->__refcnt));
	const long age = static_cast<long>(jiffies - dst->lastuse);
	ci.rta_lastuse = static_cast<u32>(jiffies_to_clock_t(static_cast<unsigned long>(age > 0 ? age : 0)));
	if (expires) {
		const unsigned long magnitude = expires > 0 ? static_cast<unsigned long>(expires)
							    : 0UL - static_cast<unsigned long>(expires);
		long ticks = jiffies_to_clock_t(magnitude);
		if (ticks > 0x7FFFFFFF || ticks < 0)
			ticks = 0x7FFFFFFF;
		ci.rta_expires = static_cast<s32>(expires > 0 ? ticks : -ticks);
	}
	ci.rta_error = error;
	ci.rta_used = static_cast<u32>(dst->__use);
	ci.rta_id = id;
	return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}
EXPORT_SYMBOL(rtnl_put_cacheinfo);

extern "C" void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags)
{
	struct net *net = dev_net(dev);
	// Devices made before the namespace's socket exists have no listener
	// to tell.
	if (!net->rtnl)
		return;
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(if_nlmsg_size(dev, 0), flags);
	if (skb) {
		err = rtnl_fill_ifinfo(skb, dev, type, 0, 0, change, 0, 0);
		if (err < 0) {
			// The size estimate was too small.
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		} else {
			rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, flags);
			return;
		}
	}
	rtnl_set_sk_err(net, RTNLGRP_LINK, err);
}
EXPORT_SYMBOL(rtmsg_ifinfo);

// ---------------------------------------------------------------------------
// Link requests from sockets.

// The namespace of a request: that of the kernel socket it was sent to.
struct net *rtnl_request_net(const struct sk_buff *skb)
{
	return sock_net(skb->sk);
}

bool rtnl_request_ns_capable(struct sk_buff *skb, struct user_namespace *ns, int cap)
{
	if (skb && skb->sk)
		return netlink_ns_capable(skb, ns, cap);
	return ns_capable(ns, cap);
}

template <int Type>
static int rtnl_link_doit(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	return rtnl_link_request(Type, rtnl_request_net(skb), skb, nlmsg_data(nlh), nlmsg_len(nlh), nlh->nlmsg_flags);
}

static int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	return rtnl_link_doit<RTM_NEWLINK>(skb, nlh);
}

static int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	return rtnl_link_doit<RTM_SETLINK>(skb, nlh);
}

static int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	return rtnl_link_doit<RTM_DELLINK>(skb, nlh);
}

static int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = rtnl_request_net(skb);
	if (nlmsg_len(nlh) < static_cast<int>(sizeof(struct ifinfomsg)))
		return -EINVAL;
	struct nlattr *tb[IFLA_MAX + 1];
	int err = nlmsg_parse(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy);
	if (err < 0)
		return err;
	const auto *ifm = static_cast<const struct ifinfomsg *>(nlmsg_data(nlh));
	char ifname[IFNAMSIZ] = "";
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	const u32 ext_filter_mask = tb[IFLA_EXT_MASK] ? nla_get_u32(tb[IFLA_EXT_MASK]) : 0;

	struct net_device *dev;
	if (ifm->ifi_index > 0)
		dev = __dev_get_by_index(net, ifm->ifi_index);
	else if (ifname[0])
		dev = __dev_get_by_name(net, ifname);
	else
		return -EINVAL;
	if (!dev)
		return -ENODEV;

	struct sk_buff *nskb = nlmsg_new(if_nlmsg_size(dev, ext_filter_mask), GFP_KERNEL);
	if (!nskb)
		return -ENOBUFS;
	err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0,
			       ext_filter_mask);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(nskb);
		return err;
	}
	return rtnl_unicast(nskb, net, NETLINK_CB(skb).portid);
}

// The filter mask of a link dump request, whose family header is either a
// one-byte rtgenmsg or a whole ifinfomsg; 0 when it cannot be read.
u32 rtnl_dump_ext_filter_mask(const struct nlmsghdr *nlh)
{
	const int hdrlen = nlmsg_len(nlh) < static_cast<int>(sizeof(struct ifinfomsg))
				   ? static_cast<int>(sizeof(struct rtgenmsg))
				   : static_cast<int>(sizeof(struct ifinfomsg));
	struct nlattr *tb[IFLA_MAX + 1];
	if (nlmsg_parse(nlh, hdrlen, tb, IFLA_MAX, ifla_policy) < 0 || !tb[IFLA_EXT_MASK])
		return 0;
	return nla_get_u32(tb[IFLA_EXT_MASK]);
}

static int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = rtnl_request_net(cb->skb);
	const u32 ext_filter_mask = rtnl_dump_ext_filter_mask(cb->nlh);
	long h = cb->args[0];
	long s_idx = cb->args[1];
	long idx = 0;
	cb->seq = net->dev_base_seq;
	for (; h < static_cast<long>(NETDEV_HASHENTRIES); h++, s_idx = 0) {
		idx = 0;
		struct net_device *dev;
		hlist_for_each_entry(dev, &net->dev_index_head[h], index_hlist) {
			if (idx >= s_idx) {
				const int err = rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb).portid,
								 cb->nlh->nlmsg_seq, 0, NLM_F_MULTI, ext_filter_mask);
				// A message too big for an empty buffer: the size
				// estimate was wrong.
				WARN_ON(err == -EMSGSIZE && skb->len == 0);
				if (err <= 0)
					goto out;
				dump_check_consistent(cb, skb);
			}
			idx++;
		}
	}
out:
	cb->args[1] = idx;
	cb->args[0] = h;
	return static_cast<int>(skb->len);
}

static u16 rtnl_calcit(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = rtnl_request_net(skb);
	const u32 ext_filter_mask = rtnl_dump_ext_filter_mask(nlh);
	if (!ext_filter_mask)
		return NLMSG_GOODSIZE;
	u16 min_ifinfo_dump_size = 0;
	struct net_device *dev;
	for_each_netdev(net, dev) {
		const u16 size = static_cast<u16>(if_nlmsg_size(dev, ext_filter_mask));
		if (size > min_ifinfo_dump_size)
			min_ifinfo_dump_size = size;
	}
	return min_ifinfo_dump_size;
}

// The dump of one message type across every family that has one.
static int rtnl_dump_all(struct sk_buff *skb, struct netlink_callback *cb)
{
	const int type = cb->nlh->nlmsg_type - RTM_BASE;
	int s_idx = cb->family ? cb->family : 1;
	int idx = 1;
	for (; idx <= RTNL_FAMILY_MAX; idx++) {
		if (idx < s_idx || idx == AF_PACKET)
			continue;
		const struct rtnl_link *tab = rtnl_msg_handlers[idx];
		if (!tab || !tab[type].dumpit)
			continue;
		// Each family starts afresh; the one that was cut off resumes.
		if (idx > s_idx) {
			memset(cb->args, 0, sizeof(cb->args));
			cb->prev_seq = 0;
			cb->seq = 0;
		}
		if (tab[type].dumpit(skb, cb))
			break;
	}
	cb->family = static_cast<u16>(idx);
	return static_cast<int>(skb->len);
}

// The dispatcher: one request message, RTNL held.
static int rtnetlink_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = rtnl_request_net(skb);
	const int type = nlh->nlmsg_type;
	if (type > RTM_MAX)
		return -EOPNOTSUPP;
	// A header without even a family byte asks for nothing.
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(sizeof(struct rtgenmsg))))
		return 0;
	const int family = static_cast<const struct rtgenmsg *>(nlmsg_data(nlh))->rtgen_family;
	const int kind = (type - RTM_BASE) & 3;
	if (kind != 2 && !netlink_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;

	if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
		rtnl_dumpit_func dumpit = rtnl_get_dumpit(family, type);
		if (!dumpit)
			return -EOPNOTSUPP;
		rtnl_calcit_func calcit = rtnl_get_calcit(family, type);
		struct netlink_dump_control control = {};
		control.dump = dumpit;
		control.min_dump_alloc = calcit ? calcit(skb, nlh) : 0;
		// Starting the dump takes the socket's callback mutex, which is
		// the RTNL.
		__rtnl_unlock();
		const int err = netlink_dump_start(net->rtnl, skb, nlh, &control);
		rtnl_lock();
		return err;
	}

	rtnl_doit_func doit = rtnl_get_doit(family, type);
	if (!doit)
		return -EOPNOTSUPP;
	return doit(skb, nlh);
}

static void rtnetlink_rcv(struct sk_buff *skb)
{
	rtnl_lock();
	netlink_rcv_skb(skb, rtnetlink_rcv_msg);
	rtnl_unlock();
}

static int rtnetlink_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = RTNLGRP_MAX;
	cfg.flags = NL_CFG_F_NONROOT_RECV;
	cfg.input = rtnetlink_rcv;
	cfg.cb_mutex = &rtnl_mutex;
	struct sock *sk = netlink_kernel_create(net, NETLINK_ROUTE, &cfg);
	if (!sk)
		return -ENOMEM;
	net->rtnl = sk;
	return 0;
}

static void rtnetlink_net_exit(struct net *net)
{
	netlink_kernel_release(net->rtnl);
	net->rtnl = nullptr;
}

static constinit struct pernet_operations rtnetlink_net_ops = pernet_ops(rtnetlink_net_init, rtnetlink_net_exit);

// Device events that are announced here; the others are announced by the
// code that raises them (open, close, flag and state changes) or not at
// all (registration steps).
static bool rtnetlink_event_announced(unsigned long event)
{
	switch (event) {
	case NETDEV_UP:
	case NETDEV_DOWN:
	case NETDEV_CHANGE:
	case NETDEV_REGISTER:
	case NETDEV_UNREGISTER:
	case NETDEV_GOING_DOWN:
	case NETDEV_PRE_UP:
	case 14: // before a type change
	case NETDEV_POST_INIT:
	case NETDEV_UNREGISTER_FINAL:
	case 18: // release
	case 20: // joining a group
		return false;
	default:
		return true;
	}
}

static int rtnetlink_event(struct notifier_block *, unsigned long event, void *ptr)
{
	if (rtnetlink_event_announced(event))
		rtmsg_ifinfo(RTM_NEWLINK, netdev_notifier_info_to_dev(ptr), 0, GFP_KERNEL);
	return NOTIFY_DONE;
}

static struct notifier_block rtnetlink_dev_notifier = {
	.notifier_call = rtnetlink_event,
	.next = nullptr,
	.priority = 0,
};

// Runs right after the netlink protocol's start-up (same level, which
// registers the per-namespace socket machinery) and before the device core.
static const rtnl_table_entry rtnetlink_handlers[] __initconst = {
	{RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo, rtnl_calcit},
	{RTM_SETLINK, rtnl_setlink, nullptr, nullptr},
	{RTM_NEWLINK, rtnl_newlink, nullptr, nullptr},
	{RTM_DELLINK, rtnl_dellink, nullptr, nullptr},
	{RTM_GETADDR, nullptr, rtnl_dump_all, nullptr},
	{RTM_GETROUTE, nullptr, rtnl_dump_all, nullptr},
};

static int __init rtnetlink_init(void)
{
	if (register_pernet_subsys(&rtnetlink_net_ops))
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	register_netdevice_notifier(&rtnetlink_dev_notifier);
	rtnl_register_table(PF_UNSPEC, rtnetlink_handlers);
	return 0;
}
postcore_initcall(rtnetlink_init);
