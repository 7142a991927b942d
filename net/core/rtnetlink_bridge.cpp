// Routing netlink of the bridge family: forwarding-database entries and
// bridge-port settings, routed to a port's master, to the device itself or
// to both by flag bits of the request. A device without database
// operations of its own keeps its entries on its unicast and multicast
// address lists. Everything here runs with the RTNL held.
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>
#include <uapi/varno/if_bridge.h>
#include <uapi/varno/neighbour.h>

#include "rtnetlink_internal.h"

// Group addresses a bridge never forwards (01:80:c2:00:00:00 to 0f): the
// default database keeps them on the unicast list, apart from the
// multicast filters.
static bool is_link_local_ether_addr(const unsigned char *addr)
{
	static const unsigned char base[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
	return !memcmp(addr, base, sizeof(base)) && (addr[5] & 0xf0) == 0;
}

static bool fdb_uses_multicast_list(const unsigned char *addr)
{
	return is_multicast_ether_addr(addr) && !is_link_local_ether_addr(addr);
}

extern "C" int ndo_dflt_fdb_add(struct ndmsg *ndm, struct nlattr *[], struct net_device *dev,
				const unsigned char *addr, u16 flags)
{
	if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
		pr_info("%s: FDB only supports static addresses\n", dev->name);
		return -EINVAL;
	}
	int err = fdb_uses_multicast_list(addr) ? dev_mc_add_excl(dev, addr) : dev_uc_add_excl(dev, addr);
	// Adding what is there is success unless the request asked for a new
	// entry only.
	if (err == -EEXIST && !(flags & NLM_F_EXCL))
		err = 0;
	return err;
}
EXPORT_SYMBOL(ndo_dflt_fdb_add);

extern "C" int ndo_dflt_fdb_del(struct ndmsg *ndm, struct nlattr *[], struct net_device *dev,
				const unsigned char *addr)
{
	if (!(ndm->ndm_state & NUD_PERMANENT)) {
		pr_info("%s: FDB only supports static addresses\n", dev->name);
		return -EINVAL;
	}
	return fdb_uses_multicast_list(addr) ? dev_mc_del(dev, addr) : dev_uc_del(dev, addr);
}
EXPORT_SYMBOL(ndo_dflt_fdb_del);

// One forwarding-database message: family bridge, the device's index, a
// static entry of the device itself and its 6-byte address.
static int fdb_fill(struct sk_buff *skb, const struct net_device *dev, const unsigned char *addr, u32 portid,
		    u32 seq, int type, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct ndmsg), static_cast<int>(flags));
	if (!nlh)
		return -EMSGSIZE;
	auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
	ndm->ndm_family = AF_BRIDGE;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = NTF_SELF;
	ndm->ndm_type = 0;
	ndm->ndm_ifindex = dev->ifindex;
	ndm->ndm_state = NUD_PERMANENT;
	if (nla_put(skb, NDA_LLADDR, ETH_ALEN, addr)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

// Entries are numbered from idx on; those below the dump's saved position
// were sent in an earlier buffer. Returns the number after the last entry
// sent, or the first that did not fit.
static int fdb_dump_list(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev, int idx,
			 struct netdev_hw_addr_list *list, bool *full)
{
	struct netdev_hw_addr *ha;
	list_for_each_entry(ha, &list->list, list) {
		if (idx >= cb->args[0]) {
			if (fdb_fill(skb, dev, ha->addr, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
				     NLM_F_MULTI) < 0) {
				*full = true;
				return idx;
			}
		}
		idx++;
	}
	return idx;
}

extern "C" int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev, int idx)
{
	SpinLockBhGuard guard(dev->addr_list_lock);
	bool full = false;
	idx = fdb_dump_list(skb, cb, dev, idx, &dev->uc, &full);
	if (!full)
		idx = fdb_dump_list(skb, cb, dev, idx, &dev->mc, &full);
	return idx;
}
EXPORT_SYMBOL(ndo_dflt_fdb_dump);

extern "C" int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u16 mode)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(struct ifinfomsg), NLM_F_MULTI);
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
	ifm->ifi_family = AF_BRIDGE;
	ifm->__ifi_pad = 0;
	ifm->ifi_type = dev->type;
	ifm->ifi_index = dev->ifindex;
	ifm->ifi_flags = dev_get_flags(dev);
	ifm->ifi_change = 0;

	const u8 operstate = netif_running(dev) ? dev->operstate : static_cast<u8>(IF_OPER_DOWN);
	struct net_device *master = netdev_master_upper_dev_get(dev);
	auto fill = [&]() -> bool {
		if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
		    nla_put_u8(skb, IFLA_OPERSTATE, operstate))
			return false;
		if (master && nla_put_u32(skb, IFLA_MASTER, static_cast<u32>(master->ifindex)))
			return false;
		if (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr))
			return false;
		if (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, static_cast<u32>(dev->iflink)))
			return false;
		struct nlattr *af = nla_nest_start(skb, IFLA_AF_SPEC);
		if (!af)
			return false;
		if (nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF) || nla_put_u16(skb, IFLA_BRIDGE_MODE, mode))
			return false;
		nla_nest_end(skb, af);
		return true;
	};
	if (!fill()) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}
EXPORT_SYMBOL(ndo_dflt_bridge_getlink);

// ---------------------------------------------------------------------------
// Forwarding-database requests.

static bool is_bridge_port(const struct net_device *dev) { return dev->priv_flags & IFF_BRIDGE_PORT; }

static void rtnl_fdb_notify(struct net_device *dev, const unsigned char *addr, int type)
{
	struct net *net = dev_net(dev);
	struct sk_buff *skb = nlmsg_new(NLMSG_ALIGN(sizeof(struct ndmsg)) + nla_total_size(ETH_ALEN), GFP_ATOMIC);
	int err = -ENOBUFS;
	if (skb) {
		err = fdb_fill(skb, dev, addr, 0, 0, type, NTF_SELF);
		if (err >= 0) {
			rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
			return;
		}
		kfree_skb(skb);
	}
	rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

namespace {

enum class FdbOp { add, del };

struct FdbRequest {
	struct ndmsg *ndm;
	struct nlattr *tb[NDA_MAX + 1];
	struct net_device *dev;
	const unsigned char *addr;
};

} // namespace

// Checks a forwarding-database request and finds its device and address.
static int fdb_request_parse(struct sk_buff *skb, struct nlmsghdr *nlh, const char *what, FdbRequest *rq)
{
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(sizeof(struct ndmsg))))
		return -EINVAL;
	if (const int err = nlmsg_parse(nlh, sizeof(struct ndmsg), rq->tb, NDA_MAX, nullptr); err < 0)
		return err;
	rq->ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
	if (rq->ndm->ndm_ifindex == 0) {
		pr_info("PF_BRIDGE: %s with invalid ifindex\n", what);
		return -EINVAL;
	}
	rq->dev = __dev_get_by_index(rtnl_request_net(skb), rq->ndm->ndm_ifindex);
	if (!rq->dev) {
		pr_info("PF_BRIDGE: %s with unknown ifindex\n", what);
		return -ENODEV;
	}
	if (!rq->tb[NDA_LLADDR] || nla_len(rq->tb[NDA_LLADDR]) != ETH_ALEN) {
		pr_info("PF_BRIDGE: %s with invalid address\n", what);
		return -EINVAL;
	}
	rq->addr = static_cast<const unsigned char *>(nla_data(rq->tb[NDA_LLADDR]));
	return 0;
}

template <FdbOp Op>
static int rtnl_fdb_change(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	constexpr bool adding = Op == FdbOp::add;
	// Removing entries takes the administrator of the whole system, not
	// only of the requester's namespace.
	if (!adding && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	FdbRequest rq = {};
	if (const int err = fdb_request_parse(skb, nlh, adding ? "RTM_NEWNEIGH" : "RTM_DELNEIGH", &rq))
		return err;
	struct ndmsg *ndm = rq.ndm;
	struct net_device *dev = rq.dev;
	int err = -EOPNOTSUPP;

	if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && is_bridge_port(dev)) {
		struct net_device *master = netdev_master_upper_dev_get(dev);
		const struct net_device_ops *ops = master ? master->netdev_ops : nullptr;
		if constexpr (adding)
			err = ops && ops->ndo_fdb_add ? ops->ndo_fdb_add(ndm, rq.tb, dev, rq.addr, nlh->nlmsg_flags)
						      : -EOPNOTSUPP;
		else
			err = ops && ops->ndo_fdb_del ? ops->ndo_fdb_del(ndm, rq.tb, dev, rq.addr) : -EOPNOTSUPP;
		if (err)
			return err;
		ndm->ndm_flags &= static_cast<u8>(~NTF_MASTER);
	}

	if (ndm->ndm_flags & NTF_SELF) {
		const struct net_device_ops *ops = dev->netdev_ops;
		if constexpr (adding)
			err = ops && ops->ndo_fdb_add ? ops->ndo_fdb_add(ndm, rq.tb, dev, rq.addr, nlh->nlmsg_flags)
						      : ndo_dflt_fdb_add(ndm, rq.tb, dev, rq.addr, nlh->nlmsg_flags);
		else
			err = ops && ops->ndo_fdb_del ? ops->ndo_fdb_del(ndm, rq.tb, dev, rq.addr)
						      : ndo_dflt_fdb_del(ndm, rq.tb, dev, rq.addr);
		if (!err) {
			rtnl_fdb_notify(dev, rq.addr, adding ? RTM_NEWNEIGH : RTM_DELNEIGH);
			ndm->ndm_flags &= static_cast<u8>(~NTF_SELF);
		}
	}
	return err;
}

static int rtnl_fdb_add(struct sk_buff *skb, struct nlmsghdr *nlh) { return rtnl_fdb_change<FdbOp::add>(skb, nlh); }
static int rtnl_fdb_del(struct sk_buff *skb, struct nlmsghdr *nlh) { return rtnl_fdb_change<FdbOp::del>(skb, nlh); }

static int rtnl_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = rtnl_request_net(cb->skb);
	int idx = 0;
	struct net_device *dev;
	for_each_netdev(net, dev) {
		if (is_bridge_port(dev)) {
			struct net_device *master = netdev_master_upper_dev_get(dev);
			if (master && master->netdev_ops && master->netdev_ops->ndo_fdb_dump)
				idx = master->netdev_ops->ndo_fdb_dump(skb, cb, dev, idx);
		}
		const struct net_device_ops *ops = dev->netdev_ops;
		idx = ops && ops->ndo_fdb_dump ? ops->ndo_fdb_dump(skb, cb, dev, idx)
					       : ndo_dflt_fdb_dump(skb, cb, dev, idx);
	}
	cb->args[0] = idx;
	return static_cast<int>(skb->len);
}

// ---------------------------------------------------------------------------
// Bridge-port requests.

static int rtnl_bridge_notify(struct net_device *dev, u16 flags)
{
	struct net *net = dev_net(dev);
	struct net_device *master = netdev_master_upper_dev_get(dev);
	struct sk_buff *skb = nlmsg_new(NLMSG_ALIGN(sizeof(struct ifinfomsg)) + 128, GFP_ATOMIC);
	if (!skb) {
		rtnl_set_sk_err(net, RTNLGRP_LINK, -ENOMEM);
		return -ENOMEM;
	}
	int err = -EOPNOTSUPP;
	if ((!flags || (flags & BRIDGE_FLAGS_MASTER)) && master && master->netdev_ops &&
	    master->netdev_ops->ndo_bridge_getlink) {
		err = master->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0);
		if (err < 0)
			goto errout;
	}
	if ((flags & BRIDGE_FLAGS_SELF) && dev->netdev_ops && dev->netdev_ops->ndo_bridge_getlink) {
		err = dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0);
		if (err < 0)
			goto errout;
	}
	if (skb->len) {
		rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
		return 0;
	}
errout:
	kfree_skb(skb);
	WARN_ON(err == -EMSGSIZE);
	if (err)
		rtnl_set_sk_err(net, RTNLGRP_LINK, err);
	return err;
}

enum class BridgeOp { set, del };

template <BridgeOp Op>
static int rtnl_bridge_change(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	if (nlmsg_len(nlh) < static_cast<int>(sizeof(struct ifinfomsg)))
		return -EINVAL;
	auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
	if (ifm->ifi_family != AF_BRIDGE)
		return -EPFNOSUPPORT;
	struct net_device *dev = __dev_get_by_index(rtnl_request_net(skb), ifm->ifi_index);
	if (!dev) {
		if constexpr (Op == BridgeOp::set)
			pr_info("PF_BRIDGE: RTM_SETLINK with unknown ifindex\n");
		return -ENODEV;
	}

	struct nlattr *flags_attr = nullptr;
	u16 flags = 0;
	if (struct nlattr *af_spec = nlmsg_find_attr(nlh, sizeof(struct ifinfomsg), IFLA_AF_SPEC)) {
		struct nlattr *attr;
		int rem;
		nla_for_each_nested(attr, af_spec, rem) {
			// A flags attribute too short for its value is skipped
			// rather than read past.
			if (nla_type(attr) == IFLA_BRIDGE_FLAGS && nla_len(attr) >= static_cast<int>(sizeof(u16))) {
				flags_attr = attr;
				flags = nla_get_u16(attr);
				break;
			}
		}
	}
	const u16 requested = flags;
	auto op_of = [](struct net_device *d) {
		const struct net_device_ops *ops = d->netdev_ops;
		if (!ops)
			return static_cast<int (*)(struct net_device *, struct nlmsghdr *)>(nullptr);
		return Op == BridgeOp::set ? ops->ndo_bridge_setlink : ops->ndo_bridge_dellink;
	};

	int err = -EOPNOTSUPP;
	if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
		struct net_device *master = netdev_master_upper_dev_get(dev);
		auto op = master ? op_of(master) : nullptr;
		if (!op)
			return -EOPNOTSUPP;
		err = op(dev, nlh);
		if (err)
			return err;
		flags &= static_cast<u16>(~BRIDGE_FLAGS_MASTER);
	}
	if (flags & BRIDGE_FLAGS_SELF) {
		auto op = op_of(dev);
		err = op ? op(dev, nlh) : -EOPNOTSUPP;
		if (!err)
			flags &= static_cast<u16>(~BRIDGE_FLAGS_SELF);
	}
	// What was not served is written back for the caller to see.
	if (flags_attr)
		memcpy(nla_data(flags_attr), &flags, sizeof(flags));
	if (!err)
		err = rtnl_bridge_notify(dev, requested);
	return err;
}

static int rtnl_bridge_setlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	return rtnl_bridge_change<BridgeOp::set>(skb, nlh);
}

static int rtnl_bridge_dellink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	return rtnl_bridge_change<BridgeOp::del>(skb, nlh);
}

static int rtnl_bridge_getlink(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = rtnl_request_net(cb->skb);
	const u32 portid = NETLINK_CB(cb->skb).portid;
	const u32 seq = cb->nlh->nlmsg_seq;
	u32 filter_mask = 0;
	if (nlmsg_len(cb->nlh) >= static_cast<int>(sizeof(struct ifinfomsg))) {
		if (struct nlattr *mask = nlmsg_find_attr(cb->nlh, sizeof(struct ifinfomsg), IFLA_EXT_MASK);
		    mask && nla_len(mask) >= static_cast<int>(sizeof(u32)))
			filter_mask = nla_get_u32(mask);
	}
	long idx = 0;
	struct net_device *dev;
	for_each_netdev(net, dev) {
		struct net_device *master = netdev_master_upper_dev_get(dev);
		if (master && master->netdev_ops && master->netdev_ops->ndo_bridge_getlink) {
			if (idx >= cb->args[0] && master->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask) < 0)
				break;
			idx++;
		}
		if (dev->netdev_ops && dev->netdev_ops->ndo_bridge_getlink) {
			if (idx >= cb->args[0] && dev->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask) < 0)
				break;
			idx++;
		}
	}
	cb->args[0] = idx;
	return static_cast<int>(skb->len);
}

// After the routing-netlink core has its table (same level, later file).
static const rtnl_table_entry rtnetlink_bridge_handlers[] __initconst = {
	{RTM_NEWNEIGH, rtnl_fdb_add, nullptr, nullptr},
	{RTM_DELNEIGH, rtnl_fdb_del, nullptr, nullptr},
	{RTM_GETNEIGH, nullptr, rtnl_fdb_dump, nullptr},
	{RTM_GETLINK, nullptr, rtnl_bridge_getlink, nullptr},
	{RTM_DELLINK, rtnl_bridge_dellink, nullptr, nullptr},
	{RTM_SETLINK, rtnl_bridge_setlink, nullptr, nullptr},
};

static int __init rtnetlink_bridge_init(void)
{
	rtnl_register_table(PF_BRIDGE, rtnetlink_bridge_handlers);
	return 0;
}
device_initcall(rtnetlink_bridge_init);
