// Device ioctls on a socket: the interface list, the get commands served
// under RCU and the state-changing commands under the routing-netlink
// lock, with the permission each command needs.
#include <uapi/varno/sockios.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/ethtool.h>
#include <varno/export.h>
#include <varno/iw_handler.h>
#include <varno/kmod.h>
#include <varno/printk.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

// Per-family interface-list formatters; IPv4 fills its slot.
using gifconf_func_t = int (*)(struct net_device *dev, char __user *bufptr, int len);
static gifconf_func_t gifconf_list[NPROTO]; // under the routing-netlink lock

extern "C" int register_gifconf(unsigned int family, gifconf_func_t gifconf)
{
	if (family >= NPROTO)
		return -EINVAL;
	gifconf_list[family] = gifconf;
	return 0;
}
EXPORT_SYMBOL(register_gifconf);

static int dev_ifconf(struct net *net, void __user *arg)
{
	struct ifconf ifc;
	if (copy_from_user(&ifc, arg, sizeof(ifc)))
		return -EFAULT;
	char __user *pos = ifc.ifc_ifcu.ifcu_buf;
	const int len = ifc.ifc_len;
	int total = 0;
	struct net_device *dev;
	for_each_netdev(net, dev) {
		for (int i = 0; i < NPROTO; i++) {
			if (!gifconf_list[i])
				continue;
			const int done = pos ? gifconf_list[i](dev, pos + total, len - total)
					     : gifconf_list[i](dev, nullptr, 0);
			if (done < 0)
				return -EFAULT;
			total += done;
		}
	}
	ifc.ifc_len = total;
	return copy_to_user(arg, &ifc, sizeof(ifc)) ? -EFAULT : 0;
}

// The reading commands: the caller holds nothing, the device is looked up
// and read under the RCU read lock taken here.
static int dev_ifsioc_locked(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	RcuReadGuard rcu;
	struct net_device *dev = dev_get_by_name_rcu(net, ifr->ifr_ifrn.ifrn_name);
	int err = 0;
	if (!dev) {
		err = -ENODEV;
	} else {
		switch (cmd) {
		case SIOCGIFFLAGS:
			ifr->ifr_ifru.ifru_flags = static_cast<short>(dev_get_flags(dev));
			break;
		case SIOCGIFMETRIC:
			ifr->ifr_ifru.ifru_ivalue = 0;
			break;
		case SIOCGIFMTU:
			ifr->ifr_ifru.ifru_mtu = static_cast<int>(dev->mtu);
			break;
		case SIOCGIFHWADDR: {
			struct sockaddr *sa = &ifr->ifr_ifru.ifru_hwaddr;
			if (!dev->addr_len)
				memset(sa->sa_data, 0, sizeof(sa->sa_data));
			else
				memcpy(sa->sa_data, dev->dev_addr,
				       dev->addr_len < sizeof(sa->sa_data) ? dev->addr_len : sizeof(sa->sa_data));
			sa->sa_family = dev->type;
			break;
		}
		case SIOCGIFSLAVE:
			err = -EINVAL;
			break;
		case SIOCGIFMAP: {
			struct ifmap *map = &ifr->ifr_ifru.ifru_map;
			map->mem_start = dev->mem_start;
			map->mem_end = dev->mem_end;
			map->base_addr = static_cast<unsigned short>(dev->base_addr);
			map->irq = static_cast<unsigned char>(dev->irq);
			map->dma = dev->dma;
			map->port = dev->if_port;
			break;
		}
		case SIOCGIFINDEX:
			ifr->ifr_ifru.ifru_ivalue = dev->ifindex;
			break;
		case SIOCGIFTXQLEN:
			ifr->ifr_ifru.ifru_ivalue = static_cast<int>(dev->tx_queue_len);
			break;
		default:
			err = -EINVAL;
			break;
		}
	}
	return err;
}

static bool is_driver_command(unsigned int cmd)
{
	return (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE_LAST) || cmd == SIOCBONDENSLAVE ||
	       cmd == SIOCBONDRELEASE || cmd == SIOCBONDSETHWADDR || cmd == SIOCBONDSLAVEINFOQUERY ||
	       cmd == SIOCBONDINFOQUERY || cmd == SIOCBONDCHANGEACTIVE || cmd == SIOCGMIIPHY ||
	       cmd == SIOCGMIIREG || cmd == SIOCSMIIREG || cmd == SIOCBRADDIF || cmd == SIOCBRDELIF ||
	       cmd == SIOCSHWTSTAMP || cmd == SIOCGHWTSTAMP || cmd == SIOCWANDEV || cmd == SIOCSIFSLAVE;
}

struct hwtstamp_config {
	int flags;
	int tx_type;
	int rx_filter;
};
static_assert(sizeof(struct hwtstamp_config) == 12);

static int net_hwtstamp_validate(struct ifreq *ifr)
{
	struct hwtstamp_config cfg;
	if (copy_from_user(&cfg, ifr->ifr_ifru.ifru_data, sizeof(cfg)))
		return -EFAULT;
	if (cfg.flags)
		return -EINVAL;
	if (static_cast<unsigned int>(cfg.tx_type) > 2 || static_cast<unsigned int>(cfg.rx_filter) > 14)
		return -ERANGE;
	return 0;
}

// Routing-netlink lock held.
static int dev_ifsioc(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_ifrn.ifrn_name);
	if (!dev)
		return -ENODEV;
	const struct net_device_ops *ops = dev->netdev_ops;
	switch (cmd) {
	case SIOCSIFFLAGS:
		return dev_change_flags(dev, static_cast<unsigned int>(static_cast<int>(ifr->ifr_ifru.ifru_flags)));
	case SIOCSIFMETRIC:
		return -EOPNOTSUPP;
	case SIOCSIFMTU:
		return dev_set_mtu(dev, ifr->ifr_ifru.ifru_mtu);
	case SIOCSIFHWADDR:
		return dev_set_mac_address(dev, &ifr->ifr_ifru.ifru_hwaddr);
	case SIOCSIFHWBROADCAST: {
		const struct sockaddr *sa = &ifr->ifr_ifru.ifru_hwaddr;
		if (sa->sa_family != dev->type)
			return -EINVAL;
		memcpy(dev->broadcast, sa->sa_data, dev->addr_len < 14 ? dev->addr_len : 14);
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
		return 0;
	}
	case SIOCSIFMAP:
		if (!ops || !ops->ndo_set_config)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return ops->ndo_set_config(dev, &ifr->ifr_ifru.ifru_map);
	case SIOCADDMULTI:
	case SIOCDELMULTI:
		if (!ops || !ops->ndo_set_rx_mode || ifr->ifr_ifru.ifru_hwaddr.sa_family != 0)
			return -EINVAL;
		if (!netif_device_present(dev))
			return -ENODEV;
		return cmd == SIOCADDMULTI
			       ? dev_mc_add_global(dev, reinterpret_cast<unsigned char *>(ifr->ifr_ifru.ifru_hwaddr.sa_data))
			       : dev_mc_del_global(dev, reinterpret_cast<unsigned char *>(ifr->ifr_ifru.ifru_hwaddr.sa_data));
	case SIOCSIFTXQLEN:
		if (ifr->ifr_ifru.ifru_ivalue < 0)
			return -EINVAL;
		dev->tx_queue_len = static_cast<unsigned long>(ifr->ifr_ifru.ifru_ivalue);
		return 0;
	case SIOCSIFNAME:
		ifr->ifr_ifru.ifru_newname[IFNAMSIZ - 1] = 0;
		return dev_change_name(dev, ifr->ifr_ifru.ifru_newname);
	default:
		break;
	}
	if (is_driver_command(cmd)) {
		if (cmd == SIOCSHWTSTAMP) {
			const int err = net_hwtstamp_validate(ifr);
			if (err)
				return err;
		}
		if (!ops || !ops->ndo_do_ioctl)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return ops->ndo_do_ioctl(dev, ifr, static_cast<int>(cmd));
	}
	return -EINVAL;
}

// Loads a driver for a name no device has yet.
extern "C" void dev_load(struct net *net, const char *name)
{
	rcu_read_lock();
	const bool found = dev_get_by_name_rcu(net, name) != nullptr;
	rcu_read_unlock();
	if (found)
		return;
	bool loaded = false;
	if (capable(CAP_NET_ADMIN))
		loaded = !request_module("netdev-%s", name);
	if (!loaded && capable(CAP_SYS_MODULE) && !request_module("%s", name))
		pr_warn("Loading kernel module for a network device with CAP_SYS_MODULE (deprecated).  Use CAP_NET_ADMIN and alias netdev-%s instead.\n",
			name);
}
EXPORT_SYMBOL(dev_load);

enum class Access { any, ns_admin, admin_ns_admin };
enum class Back { none, colon, plain };

struct IoctlRule {
	Access access;
	bool locked; // state-changing: dev_ifsioc under the lock
	Back back;
};

// The permission, path and copy-back of each command other than the
// interface list and the name lookup; nullopt-like `known` false for
// unknown commands.
static bool ioctl_rule(unsigned int cmd, IoctlRule *rule)
{
	switch (cmd) {
	case SIOCGIFFLAGS:
	case SIOCGIFMETRIC:
	case SIOCGIFMTU:
	case SIOCGIFHWADDR:
	case SIOCGIFSLAVE:
	case SIOCGIFMAP:
	case SIOCGIFINDEX:
	case SIOCGIFTXQLEN:
		*rule = {Access::any, false, Back::colon};
		return true;
	case SIOCSIFNAME:
		*rule = {Access::ns_admin, true, Back::colon};
		return true;
	case SIOCETHTOOL: // the device tool checks each of its commands
		*rule = {Access::any, true, Back::colon};
		return true;
	case SIOCSIFFLAGS:
	case SIOCSIFMETRIC:
	case SIOCSIFMTU:
	case SIOCSIFHWADDR:
	case SIOCSIFSLAVE:
	case SIOCADDMULTI:
	case SIOCDELMULTI:
	case SIOCSIFHWBROADCAST:
	case SIOCSMIIREG:
	case SIOCBONDENSLAVE:
	case SIOCBONDRELEASE:
	case SIOCBONDSETHWADDR:
	case SIOCBONDCHANGEACTIVE:
	case SIOCBRADDIF:
	case SIOCBRDELIF:
	case SIOCSHWTSTAMP:
		*rule = {Access::ns_admin, true, Back::none};
		return true;
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
		*rule = {Access::ns_admin, true, Back::colon};
		return true;
	case SIOCSIFMAP:
	case SIOCSIFTXQLEN:
		*rule = {Access::admin_ns_admin, true, Back::none};
		return true;
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
		*rule = {Access::any, true, Back::none};
		return true;
	case SIOCWANDEV:
	case SIOCGHWTSTAMP:
		*rule = {Access::any, true, Back::plain};
		return true;
	default:
		if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE_LAST) {
			*rule = {Access::any, true, Back::plain};
			return true;
		}
		return false;
	}
}

static bool ioctl_permitted(struct net *net, Access access)
{
	switch (access) {
	case Access::any:
		return true;
	case Access::ns_admin:
		return ns_capable(net->user_ns, CAP_NET_ADMIN);
	case Access::admin_ns_admin:
		return capable(CAP_NET_ADMIN) && ns_capable(net->user_ns, CAP_NET_ADMIN);
	}
	return false;
}

extern "C" int dev_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	if (cmd == SIOCGIFCONF) {
		RtnlGuard rtnl;
		return dev_ifconf(net, arg);
	}
	struct ifreq ifr;
	if (cmd == SIOCGIFNAME) {
		if (copy_from_user(&ifr, arg, sizeof(ifr)))
			return -EFAULT;
		const int err = netdev_get_name(net, ifr.ifr_ifrn.ifrn_name, ifr.ifr_ifru.ifru_ivalue);
		if (err)
			return err;
		return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
	}
	if (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST) {
		// The wireless request is 32 bytes: no more is read.
		struct iwreq iwr;
		if (copy_from_user(&iwr, arg, sizeof(iwr)))
			return -EFAULT;
		iwr.ifr_ifrn.ifrn_name[IFNAMSIZ - 1] = 0;
		if (char *colon = strchr(iwr.ifr_ifrn.ifrn_name, ':'))
			*colon = 0;
		return wext_handle_ioctl(net, &iwr, cmd, arg);
	}
	IoctlRule rule;
	if (!ioctl_rule(cmd, &rule))
		return -ENOTTY;
	if (copy_from_user(&ifr, arg, sizeof(ifr)))
		return -EFAULT;
	ifr.ifr_ifrn.ifrn_name[IFNAMSIZ - 1] = 0;
	char *colon = strchr(ifr.ifr_ifrn.ifrn_name, ':');
	if (colon)
		*colon = 0;
	if (!ioctl_permitted(net, rule.access))
		return -EPERM;
	dev_load(net, ifr.ifr_ifrn.ifrn_name);
	int ret;
	if (rule.locked) {
		RtnlGuard rtnl;
		ret = cmd == SIOCETHTOOL ? dev_ethtool(net, &ifr) : dev_ifsioc(net, &ifr, cmd);
	} else {
		ret = dev_ifsioc_locked(net, &ifr, cmd);
	}
	if (ret || rule.back == Back::none)
		return ret;
	if (colon && rule.back == Back::colon)
		*colon = ':';
	return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(dev_ioctl);
