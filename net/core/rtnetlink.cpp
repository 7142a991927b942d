// Routing netlink: the handler registry by (family, message type), the
// link-type and link-extension registries, and the link messages:
// creating, changing, deleting and listing links, and announcing their
// changes to the link group.
//
// Everything here runs under the RTNL unless said otherwise: handlers,
// both registries, the device notifier and the message builder.
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/init.h>
#include <varno/kallsyms.h>
#include <varno/kmod.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/panic.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/proc_ns.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/wait.h>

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

// Deletes every device of the type in one batch, then forgets the type.
// There is one network namespace, so "every namespace" is init_net.
extern "C" void __rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	ASSERT_RTNL();
	LIST_HEAD(list_kill);
	struct net_device *dev;
	for_each_netdev(&init_net, dev)
		if (dev->rtnl_link_ops == ops)
			ops->dellink(dev, &list_kill);
	unregister_netdevice_many(&list_kill);
	list_del(&ops->list);
}
EXPORT_SYMBOL_GPL(__rtnl_link_unregister);

extern "C" void rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	// Devices still finishing their unregistration may belong to this
	// type and call into its module: wait until none is left. The count
	// is read again under the lock before anything is decided.
	for (;;) {
		rtnl_lock();
		if (init_net.dev_unreg_count == 0)
			break;
		__rtnl_unlock();
		wait_event(netdev_unregistering_wq, __atomic_load_n(&init_net.dev_unreg_count, __ATOMIC_ACQUIRE) == 0);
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

// There is one network namespace: every process and every namespace file
// that could name another one names init_net or nothing.
static struct net *get_net_ns_by_pid(pid_t pid)
{
	RcuReadGuard rcu;
	if (!find_task_by_vpid(pid))
		return ERR_PTR<struct net>(-ESRCH);
	atomic_inc(&init_net.count);
	return &init_net;
}

static struct net *get_net_ns_by_fd(int fd)
{
	struct file *file = proc_ns_fget(fd);
	if (IS_ERR(file))
		return ERR_PTR<struct net>(PTR_ERR(file));
	// No namespace file of the network kind exists.
	fput(file);
	return ERR_PTR<struct net>(-EINVAL);
}

static void put_net_ref(struct net *net)
{
	atomic_dec(&net->count);
}

extern "C" struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[])
{
	if (tb[IFLA_NET_NS_PID])
		return get_net_ns_by_pid(static_cast<pid_t>(nla_get_u32(tb[IFLA_NET_NS_PID])));
	if (tb[IFLA_NET_NS_FD])
		return get_net_ns_by_fd(static_cast<int>(nla_get_u32(tb[IFLA_NET_NS_FD])));
	atomic_inc(&src_net->count);
	return src_net;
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
static int do_setlink(const struct link_request &rq, struct net_device *dev, struct nlattr *tb[],
		      const char *ifname, int modified)
{
	const struct net_device_ops *ops = dev->netdev_ops;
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
		else if (!net_eq(net, dev_net(dev)))
			err = -EOPNOTSUPP; // no other namespace exists to move to
		put_net_ref(net);
		if (err)
			return result(err);
		modified = 1;
	}

	if (tb[IFLA_MAP]) {
		if (!ops || !ops->ndo_set_config)
			return result(-EOPNOTSUPP);
		if (!netif_device_present(dev))
			return result(-ENODEV);
		struct rtnl_link_ifmap u_map;
		memcpy(&u_map, nla_data(tb[IFLA_MAP]), sizeof(u_map));
		struct ifmap k_map = {};
		k_map.mem_start = static_cast<unsigned long>(u_map.mem_start);
		k_map.mem_end = static_cast<unsigned long>(u_map.mem_end);
		k_map.base_addr = static_cast<unsigned short>(u_map.base_addr);
		k_map.irq = static_cast<unsigned char>(u_map.irq);
		k_map.dma = u_map.dma;
		k_map.port = u_map.port;
		err = ops->ndo_set_config(dev, &k_map);
		if (err < 0)
			return result(err);
		modified = 1;
	}

	if (tb[IFLA_ADDRESS]) {
		const size_t len = sizeof(sa_family_t) + (dev->addr_len > 14 ? dev->addr_len : 14);
		auto *sa = static_cast<struct sockaddr *>(kmalloc(len, GFP_KERNEL));
		if (!sa)
			return result(-ENOMEM);
		sa->sa_family = dev->type;
		memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
		err = dev_set_mac_address(dev, sa);
		kfree(sa);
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
		const int ifindex = static_cast<int>(nla_get_u32(tb[IFLA_MASTER]));
		struct net_device *master = netdev_master_upper_dev_get(dev);
		if (!master || master->ifindex != ifindex) {
			// Releasing and enslaving need the master's slave
			// operations, which no device here has.
			if (master)
				return result(-EOPNOTSUPP);
			if (ifindex) {
				if (!__dev_get_by_index(dev_net(dev), ifindex))
					return result(-EINVAL);
				return result(-EOPNOTSUPP);
			}
		}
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
		struct nlattr *attr;
		int rem;
		nla_for_each_nested(attr, tb[IFLA_VFINFO_LIST], rem) {
			if (nla_type(attr) != IFLA_VF_INFO)
				return result(-EINVAL);
			err = check_vf_info(attr);
			if (err < 0)
				return result(err);
		}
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

int rtnl_setlink_request(const struct link_request &rq)
{
	struct nlattr *tb[IFLA_MAX + 1];
	char ifname[IFNAMSIZ];
	int err = link_request_parse(rq, tb, ifname);
	if (err < 0)
		return err;
	bool named;
	struct net_device *dev = link_request_device(rq, ifname, &named);
	if (!named)
		return -EINVAL;
	if (!dev)
		return -ENODEV;
	err = validate_linkmsg(dev, tb);
	if (err < 0)
		return err;
	return do_setlink(rq, dev, tb, ifname, 0);
}

int rtnl_dellink_request(const struct link_request &rq)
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
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	if (!ops)
		return -EOPNOTSUPP;
	LIST_HEAD(list_kill);
	ops->dellink(dev, &list_kill);
	unregister_netdevice_many(&list_kill);
	return 0;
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

private:
	struct nlattr **tb_ = nullptr;
};

int rtnl_newlink_request(const struct link_request &rq)
{
	const struct ifinfomsg *ifm = rq.ifm;
	for (;;) {
		struct nlattr *tb[IFLA_MAX + 1];
		char ifname[IFNAMSIZ];
		int err = link_request_parse(rq, tb, ifname);
		if (err < 0)
			return err;
		bool named;
		struct net_device *dev = link_request_device(rq, ifname, &named);
		const struct rtnl_link_ops *m_ops = nullptr;
		if (dev) {
			struct net_device *master = netdev_master_upper_dev_get(dev);
			if (master)
				m_ops = master->rtnl_link_ops;
		}
		err = validate_linkmsg(dev, tb);
		if (err < 0)
			return err;

		struct nlattr *linkinfo[IFLA_INFO_MAX + 1] = {};
		if (tb[IFLA_LINKINFO]) {
			err = nla_parse_nested(linkinfo, IFLA_INFO_MAX, tb[IFLA_LINKINFO], ifla_info_policy);
			if (err < 0)
				return err;
		}
		// A kind is a module-name suffix: at most MODULE_NAME_LEN - 1
		// characters.
		char kind[MODULE_NAME_LEN] = "";
		const struct rtnl_link_ops *ops = nullptr;
		if (linkinfo[IFLA_INFO_KIND]) {
			nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
			ops = rtnl_link_ops_get(kind);
		}

		AttrTable data, slave_data;
		if (ops) {
			if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
				err = data.parse(ops->maxtype, ops->policy, linkinfo[IFLA_INFO_DATA]);
				if (err < 0)
					return err;
			}
			if (ops->validate) {
				err = ops->validate(tb, data.get());
				if (err < 0)
					return err;
			}
		}
		if (m_ops) {
			if (m_ops->slave_maxtype && linkinfo[IFLA_INFO_SLAVE_DATA]) {
				err = slave_data.parse(m_ops->slave_maxtype, m_ops->slave_policy,
						       linkinfo[IFLA_INFO_SLAVE_DATA]);
				if (err < 0)
					return err;
			}
			if (m_ops->slave_validate) {
				err = m_ops->slave_validate(tb, slave_data.get());
				if (err < 0)
					return err;
			}
		}

		if (dev) {
			int modified = 0;
			if (rq.flags & NLM_F_EXCL)
				return -EEXIST;
			if (rq.flags & NLM_F_REPLACE)
				return -EOPNOTSUPP;
			if (linkinfo[IFLA_INFO_DATA]) {
				if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
					return -EOPNOTSUPP;
				err = ops->changelink(dev, tb, data.get());
				if (err < 0)
					return err;
				modified = 1;
			}
			if (linkinfo[IFLA_INFO_SLAVE_DATA]) {
				if (!m_ops || !m_ops->slave_changelink)
					return -EOPNOTSUPP;
				err = m_ops->slave_changelink(netdev_master_upper_dev_get(dev), dev, tb,
							      slave_data.get());
				if (err < 0)
					return err;
				modified = 1;
			}
			return do_setlink(rq, dev, tb, ifname, modified);
		}

		if (!(rq.flags & NLM_F_CREATE)) {
			if (ifm->ifi_index == 0 && tb[IFLA_GROUP])
				return rtnl_group_changelink(rq, static_cast<int>(nla_get_u32(tb[IFLA_GROUP])), tb);
			return -ENODEV;
		}

		if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO])
			return -EOPNOTSUPP;

		if (!ops) {
			if (kind[0]) {
				// The loader runs without the lock (the module's start
				// takes it); nothing parsed before is trusted after.
				__rtnl_unlock();
				request_module("rtnl-link-%s", kind);
				rtnl_lock();
				if (rtnl_link_ops_get(kind))
					continue;
			}
			return -EOPNOTSUPP;
		}

		if (!ifname[0])
			snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);

		struct net *dest_net = rtnl_link_get_net(rq.net, tb);
		if (IS_ERR(dest_net))
			return static_cast<int>(PTR_ERR(dest_net));
		// The dispatcher checked the right over the request's
		// namespace; creating in another one needs it there too.
		if (!link_request_capable(rq, dest_net)) {
			put_net_ref(dest_net);
			return -EPERM;
		}

		dev = rtnl_create_link(dest_net, ifname, ops, tb);
		if (IS_ERR(dev)) {
			err = static_cast<int>(PTR_ERR(dev));
		} else {
			// Only a positive index names one; 0 and negative values
			// let registration choose.
			if (ifm->ifi_index > 0)
				dev->ifindex = ifm->ifi_index;
			if (ops->newlink) {
				err = ops->newlink(rq.net, dev, tb, data.get());
				if (err < 0 && dev->reg_state == NETREG_UNINITIALIZED)
					free_netdev(dev);
			} else {
				err = register_netdevice(dev);
				if (err < 0)
					free_netdev(dev);
			}
			if (err >= 0) {
				err = rtnl_configure_link(dev, ifm);
				if (err < 0) {
					if (ops->newlink) {
						LIST_HEAD(list_kill);
						ops->dellink(dev, &list_kill);
						unregister_netdevice_many(&list_kill);
					} else {
						unregister_netdevice_queue(dev, nullptr);
					}
				}
			}
		}
		put_net_ref(dest_net);
		return err;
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
// Announcements.

bool rtnl_request_ns_capable(struct sk_buff *, struct user_namespace *ns, int cap)
{
	return ns_capable(ns, cap);
}

// No routing-netlink socket exists to listen for link messages, so there
// is nobody to tell.
extern "C" void rtmsg_ifinfo(int, struct net_device *, unsigned int, gfp_t)
{
}
EXPORT_SYMBOL(rtmsg_ifinfo);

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
	case 16: // after registration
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

static int __init rtnetlink_init(void)
{
	if (register_netdevice_notifier(&rtnetlink_dev_notifier))
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	return 0;
}
core_initcall(rtnetlink_init);
