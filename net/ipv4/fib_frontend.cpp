// The forwarding information base's front end: the namespace's tables,
// route requests from routing netlink, the lookup entry, the routes that
// follow interface addresses, the FIB's reactions to address and device
// events, and the address-type query.
#include <varno/xfrm.h>
#include <varno/arp.h>
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/init.h>
#include <varno/inetdevice.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include <uapi/varno/in.h>
#include <uapi/varno/route.h>
#include <uapi/varno/sockios.h>

#include "fib_lookup.h"

// ---------------------------------------------------------------- tables

extern "C" struct fib_table *fib_get_table(struct net *net, u32 id)
{
	if (id == 0)
		id = RT_TABLE_MAIN;
	struct hlist_head *head = &net_ipv4(net)->fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)];
	struct fib_table *tb;
	hlist_for_each_entry_rcu(tb, head, tb_hlist)
		if (tb->tb_id == id)
			return tb;
	return nullptr;
}

extern "C" struct fib_table *fib_new_table(struct net *net, u32 id)
{
	if (id == 0)
		id = RT_TABLE_MAIN;
	if (struct fib_table *tb = fib_get_table(net, id))
		return tb;
	struct fib_table *tb = fib_trie_table(id);
	if (!tb)
		return nullptr;
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	switch (id) {
	case RT_TABLE_LOCAL:
		ipv4->fib_local = tb;
		break;
	case RT_TABLE_MAIN:
		ipv4->fib_main = tb;
		break;
	case RT_TABLE_DEFAULT:
		ipv4->fib_default = tb;
		break;
	}
	hlist_add_head_rcu(&tb->tb_hlist, &ipv4->fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)]);
	return tb;
}

extern "C" void fib_flush(struct net *net)
{
	int flushed = 0;
	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct fib_table *tb;
		hlist_for_each_entry(tb, &net_ipv4(net)->fib_table_hash[h], tb_hlist)
			flushed += fib_table_flush(tb);
	}
	if (flushed)
		rt_cache_flush(net);
}

extern "C" int fib_lookup(struct net *net, const struct flowi4 *flp, struct fib_result *res)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	// Until a rule is configured, the default rules' answer comes
	// straight from the three tables.
	if (ipv4->fib_has_custom_rules)
		return __fib_lookup(net, flp, res);
	res->tclassid = 0;
	struct fib_table *const order[] = {ipv4->fib_local, ipv4->fib_main, ipv4->fib_default};
	for (struct fib_table *tb : order)
		if (tb && !fib_table_lookup(tb, flp, res, FIB_LOOKUP_NOREF))
			return 0;
	return -ENETUNREACH;
}

// ---------------------------------------------------------------- address types

static unsigned int inet_addr_type_on(struct net *net, const struct net_device *dev, u32 addr)
{
	if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
		return RTN_BROADCAST;
	if (ipv4_is_multicast(addr))
		return RTN_MULTICAST;
	struct fib_table *local = fib_get_table(net, RT_TABLE_LOCAL);
	if (!local)
		return RTN_BROADCAST;
	unsigned int ret = RTN_UNICAST;
	struct flowi4 fl4 = {};
	fl4.daddr = addr;
	struct fib_result res;
	RcuReadGuard rcu;
	if (!fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF))
		if (!dev || dev == res.fi->fib_nh[0].nh_dev)
			ret = res.type;
	return ret;
}

extern "C" unsigned int inet_addr_type(struct net *net, u32 addr) { return inet_addr_type_on(net, nullptr, addr); }

extern "C" unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, u32 addr)
{
	return inet_addr_type_on(net, dev, addr);
}

// ---------------------------------------------------------------- answer address

// The local address to answer a received packet from: its destination when
// that is one of ours, else the preferred source towards its sender.
extern "C" u32 fib_compute_spec_dst(struct sk_buff *skb)
{
	const struct rtable *rt = skb_rtable(skb);
	const struct iphdr *iph = ip_hdr(skb);
	if ((rt->rt_flags & RTCF_LOCAL) && !(rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
		return iph->daddr;

	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	// A device whose IPv4 state went while the packet was in flight has no
	// address left to answer from.
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		return 0;

	u8 scope = RT_SCOPE_LINK;
	if (!ipv4_is_zeronet(iph->saddr)) {
		struct flowi4 fl4 = {};
		fl4.daddr = iph->saddr;
		fl4.flowi4_iif = 1; // LOOPBACK_IFINDEX
		fl4.flowi4_tos = iph->tos & IPTOS_TOS_MASK;
		fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
		fl4.flowi4_mark = in_dev_conf_any(in_dev, IPV4_DEVCONF_SRC_VMARK) ? skb->mark : 0;
		struct fib_result res;
		if (fib_lookup(net, &fl4, &res) == 0)
			return fib_result_prefsrc(net, &res);
		scope = RT_SCOPE_UNIVERSE;
	}
	return inet_select_addr(dev, iph->saddr, scope);
}

// ---------------------------------------------------------------- source validation

static int fib_validate_source_slow(struct sk_buff *skb, u32 src, u32 dst, u8 tos, int oif, struct net_device *dev,
				    int rpf, struct in_device *idev, u32 *itag)
{
	struct net *net = dev_net(dev);
	struct flowi4 fl4 = {};
	fl4.flowi4_oif = 0;
	fl4.flowi4_iif = oif ? oif : 1; // LOOPBACK_IFINDEX
	fl4.daddr = src;
	fl4.saddr = dst;
	fl4.flowi4_tos = tos;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.flowi4_mark = in_dev_conf_any(idev, IPV4_DEVCONF_SRC_VMARK) ? skb->mark : 0;

	struct fib_result res;
	if (fib_lookup(net, &fl4, &res)) {
		if (rpf)
			return -EXDEV;
		*itag = 0;
		return 0;
	}
	if (res.type != RTN_UNICAST &&
	    (res.type != RTN_LOCAL || !in_dev_conf_any(idev, IPV4_DEVCONF_ACCEPT_LOCAL)))
		return -EINVAL;
	*itag = FIB_RES_NH(res).nh_tclassid << 16;
	if (!*itag)
		*itag = res.tclassid << 16;
	*itag |= res.tclassid >> 16;

	for (int i = 0; i < res.fi->fib_nhs; i++)
		if (res.fi->fib_nh[i].nh_dev == dev)
			return FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;

	if (!idev->ifa_list || rpf == 1) {
		if (rpf)
			return -EXDEV;
		*itag = 0;
		return 0;
	}
	// Loose mode: any unicast route back through the receiving device.
	fl4.flowi4_oif = dev->ifindex;
	if (fib_lookup(net, &fl4, &res) == 0 && res.type == RTN_UNICAST)
		return FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
	return 0;
}

extern "C" int fib_validate_source(struct sk_buff *skb, u32 src, u32 dst, u8 tos, int oif, struct net_device *dev,
				   struct in_device *idev, u32 *itag)
{
	// A packet that came out of an IPsec association skips the reverse
	// path filter: its outer addresses were checked by the association.
	const int rpf = skb && skb->sp ? 0 : in_dev_conf_max(idev, IPV4_DEVCONF_RP_FILTER);
	if (!rpf && !net_ipv4(dev_net(dev))->fib_num_tclassid_users &&
	    (dev->ifindex != oif || !in_dev_conf_any(idev, IPV4_DEVCONF_SEND_REDIRECTS))) {
		*itag = 0;
		return 0;
	}
	return fib_validate_source_slow(skb, src, dst, tos, oif, dev, rpf, idev, itag);
}

// ---------------------------------------------------------------- route messages

static constexpr struct nla_policy make_rtm_policy(int type)
{
	switch (type) {
	case RTA_DST:
	case RTA_SRC:
	case RTA_IIF:
	case RTA_OIF:
	case RTA_GATEWAY:
	case RTA_PRIORITY:
	case RTA_PREFSRC:
	case RTA_FLOW:
	case RTA_TABLE:
		return {NLA_U32, 0};
	case RTA_METRICS:
		return {NLA_NESTED, 0};
	case RTA_MULTIPATH:
		return {NLA_UNSPEC, sizeof(struct rtnexthop)};
	default:
		return {NLA_UNSPEC, 0};
	}
}
static constexpr auto rtm_ipv4_policy = nla_policy_table_of<RTA_MAX>(make_rtm_policy);
extern "C" const struct nla_policy *fib_rtm_ipv4_policy(void) { return rtm_ipv4_policy.p; }

static struct net *request_net(struct sk_buff *skb) { return netlink_sock_net(skb->sk); }

static int rtm_to_fib_config(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct fib_config *cfg)
{
	int err = nlmsg_validate(nlh, sizeof(struct rtmsg), RTA_MAX, rtm_ipv4_policy.p);
	if (err < 0)
		return err;
	memset(cfg, 0, sizeof(*cfg));
	auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
	cfg->fc_dst_len = rtm->rtm_dst_len;
	cfg->fc_tos = rtm->rtm_tos;
	cfg->fc_table = rtm->rtm_table;
	cfg->fc_protocol = rtm->rtm_protocol;
	cfg->fc_scope = rtm->rtm_scope;
	cfg->fc_type = rtm->rtm_type;
	cfg->fc_flags = rtm->rtm_flags;
	cfg->fc_nlflags = nlh->nlmsg_flags;
	cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
	cfg->fc_nlinfo.nlh = nlh;
	cfg->fc_nlinfo.nl_net = net;
	if (cfg->fc_type > RTN_MAX)
		return -EINVAL;

	int remaining;
	struct nlattr *attr;
	nla_for_each_attr(attr, nlmsg_attrdata(nlh, sizeof(struct rtmsg)), nlmsg_attrlen(nlh, sizeof(struct rtmsg)),
			  remaining) {
		switch (nla_type(attr)) {
		case RTA_DST:
			cfg->fc_dst = nla_get_u32(attr);
			break;
		case RTA_OIF:
			cfg->fc_oif = static_cast<int>(nla_get_u32(attr));
			break;
		case RTA_GATEWAY:
			cfg->fc_gw = nla_get_u32(attr);
			break;
		case RTA_PRIORITY:
			cfg->fc_priority = nla_get_u32(attr);
			break;
		case RTA_PREFSRC:
			cfg->fc_prefsrc = nla_get_u32(attr);
			break;
		case RTA_METRICS:
			cfg->fc_mx = static_cast<struct nlattr *>(nla_data(attr));
			cfg->fc_mx_len = nla_len(attr);
			break;
		case RTA_MULTIPATH:
			cfg->fc_mp = static_cast<struct rtnexthop *>(nla_data(attr));
			cfg->fc_mp_len = nla_len(attr);
			break;
		case RTA_FLOW:
			cfg->fc_flow = nla_get_u32(attr);
			break;
		case RTA_TABLE:
			cfg->fc_table = nla_get_u32(attr);
			break;
		}
	}
	return 0;
}

// A route request applied to its table: a deletion needs the table to
// exist (-ESRCH), an addition makes it (-ENOBUFS when it cannot).
template <bool Add> static int inet_rtm_route(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = request_net(skb);
	struct fib_config cfg;
	if (int err = rtm_to_fib_config(net, skb, nlh, &cfg))
		return err;
	struct fib_table *tb = Add ? fib_new_table(net, cfg.fc_table) : fib_get_table(net, cfg.fc_table);
	if (!tb)
		return Add ? -ENOBUFS : -ESRCH;
	return Add ? fib_table_insert(tb, &cfg) : fib_table_delete(tb, &cfg);
}

static int inet_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh) { return inet_rtm_route<false>(skb, nlh); }
static int inet_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh) { return inet_rtm_route<true>(skb, nlh); }

// The metrics of a route ioctl: at most three 8-byte attributes.
struct rtentry_metrics {
	struct nlattr attr;
	u32 value;
};
static_assert(sizeof(struct rtentry_metrics) == 8);

// Converts a route ioctl record; the metrics go to mx (three slots). Called
// under RTNL.
static int rtentry_to_fib_config(struct net *net, unsigned int cmd, const struct rtentry *rt,
				 struct fib_config *cfg, struct rtentry_metrics *mx)
{
	memset(cfg, 0, sizeof(*cfg));
	cfg->fc_nlinfo.nl_net = net;
	const auto *dst = reinterpret_cast<const struct sockaddr_in *>(&rt->rt_dst);
	if (dst->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	const u32 addr = dst->sin_addr.s_addr;
	int plen = 32;
	if (!(rt->rt_flags & RTF_HOST)) {
		const auto *genmask = reinterpret_cast<const struct sockaddr_in *>(&rt->rt_genmask);
		const u32 mask = genmask->sin_addr.s_addr;
		if (genmask->sin_family != AF_INET && (mask || genmask->sin_family != AF_UNSPEC))
			return -EAFNOSUPPORT;
		if (bad_mask(mask, addr))
			return -EINVAL;
		plen = inet_mask_len(mask);
	}
	cfg->fc_dst_len = static_cast<u8>(plen);
	cfg->fc_dst = addr;
	if (cmd != SIOCDELRT) {
		cfg->fc_nlflags = NLM_F_CREATE;
		cfg->fc_protocol = RTPROT_BOOT;
	}
	if (rt->rt_metric)
		cfg->fc_priority = static_cast<u32>(rt->rt_metric - 1);
	if (rt->rt_flags & RTF_REJECT) {
		cfg->fc_scope = RT_SCOPE_HOST;
		cfg->fc_type = RTN_UNREACHABLE;
		return 0;
	}
	cfg->fc_scope = RT_SCOPE_NOWHERE;
	cfg->fc_type = RTN_UNICAST;
	if (rt->rt_dev) {
		char devname[IFNAMSIZ];
		if (copy_from_user(devname, rt->rt_dev, IFNAMSIZ - 1))
			return -EFAULT;
		devname[IFNAMSIZ - 1] = 0;
		char *colon = strchr(devname, ':');
		if (colon)
			*colon = 0;
		struct net_device *dev = __dev_get_by_name(net, devname);
		if (!dev)
			return -ENODEV;
		cfg->fc_oif = dev->ifindex;
		if (colon) {
			// An alias label names the address the route prefers.
			*colon = ':';
			struct in_device *in_dev = __in_dev_get_rtnl(dev);
			if (!in_dev)
				return -ENODEV;
			struct in_ifaddr *ifa = in_dev->ifa_list;
			while (ifa && strcmp(ifa->ifa_label, devname) != 0)
				ifa = ifa->ifa_next;
			if (!ifa)
				return -ENODEV;
			cfg->fc_prefsrc = ifa->ifa_local;
		}
	}
	const auto *gw = reinterpret_cast<const struct sockaddr_in *>(&rt->rt_gateway);
	if (gw->sin_family == AF_INET && gw->sin_addr.s_addr) {
		cfg->fc_gw = gw->sin_addr.s_addr;
		if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type(net, cfg->fc_gw) == RTN_UNICAST)
			cfg->fc_scope = RT_SCOPE_UNIVERSE;
	}
	if (cmd == SIOCDELRT)
		return 0;
	if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw)
		return -EINVAL;
	if (cfg->fc_scope == RT_SCOPE_NOWHERE)
		cfg->fc_scope = RT_SCOPE_LINK;
	int n = 0;
	auto put_metric = [&](u16 type, u32 value) {
		mx[n].attr.nla_len = sizeof(struct rtentry_metrics);
		mx[n].attr.nla_type = type;
		mx[n].value = value;
		n++;
	};
	if (rt->rt_flags & RTF_MTU)
		put_metric(RTAX_ADVMSS, static_cast<u32>(rt->rt_mtu - 40));
	if (rt->rt_flags & RTF_WINDOW)
		put_metric(RTAX_WINDOW, static_cast<u32>(rt->rt_window));
	if (rt->rt_flags & RTF_IRTT)
		put_metric(RTAX_RTT, static_cast<u32>(rt->rt_irtt) << 3);
	if (n) {
		cfg->fc_mx = &mx[0].attr;
		cfg->fc_mx_len = n * static_cast<int>(sizeof(struct rtentry_metrics));
	}
	return 0;
}

extern "C" int ip_rt_ioctl(struct net *net, unsigned int cmd, void *arg)
{
	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	struct rtentry rt;
	if (copy_from_user(&rt, arg, sizeof(rt)))
		return -EFAULT;
	// The metrics live on the stack for the length of the call: the
	// route keeps its own copy.
	struct rtentry_metrics mx[3];
	struct fib_config cfg;
	RtnlGuard rtnl;
	if (const int err = rtentry_to_fib_config(net, cmd, &rt, &cfg, mx))
		return err;
	if (cmd == SIOCDELRT) {
		struct fib_table *tb = fib_get_table(net, cfg.fc_table);
		if (!tb)
			return -ESRCH;
		return fib_table_delete(tb, &cfg);
	}
	struct fib_table *tb = fib_new_table(net, cfg.fc_table);
	if (!tb)
		return -ENOBUFS;
	return fib_table_insert(tb, &cfg);
}

static int inet_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = request_net(cb->skb);
	if (nlmsg_len(cb->nlh) >= static_cast<int>(sizeof(struct rtmsg)) &&
	    (static_cast<const struct rtmsg *>(nlmsg_data(cb->nlh))->rtm_flags & RTM_F_CLONED))
		return 0; // there is no route cache to list
	long s_h = cb->args[0], s_e = cb->args[1];
	long h, e = 0;
	RcuReadGuard rcu;
	for (h = s_h; h < static_cast<long>(FIB_TABLE_HASHSZ); h++, s_e = 0) {
		e = 0;
		struct fib_table *tb;
		hlist_for_each_entry_rcu(tb, &net_ipv4(net)->fib_table_hash[h], tb_hlist) {
			if (e < s_e)
				goto next;
			if (e > s_e || h > s_h)
				memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
			if (fib_table_dump(tb, skb, cb) < 0)
				goto out;
next:
			e++;
		}
	}
out:
	cb->args[1] = e;
	cb->args[0] = h;
	return static_cast<int>(skb->len);
}

// ---------------------------------------------------------------- the lookup socket

// Answers one raw table lookup in place: the table asked for (0: main),
// err -ENOENT when it does not exist, else the lookup's own result.
static void nl_fib_lookup(struct net *net, struct fib_result_nl *frn)
{
	frn->err = -ENOENT;
	BottomHalvesOff bh;
	RcuReadGuard rcu;
	struct fib_table *tb = fib_get_table(net, frn->tb_id_in);
	if (!tb)
		return;
	frn->tb_id = static_cast<unsigned char>(tb->tb_id);
	struct flowi4 fl4 = {};
	fl4.daddr = frn->fl_addr;
	fl4.flowi4_mark = frn->fl_mark;
	fl4.flowi4_tos = frn->fl_tos;
	fl4.flowi4_scope = frn->fl_scope;
	struct fib_result res;
	frn->err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
	if (!frn->err) {
		frn->prefixlen = res.prefixlen;
		frn->nh_sel = res.nh_sel;
		frn->type = res.type;
		frn->scope = res.scope;
	}
}

// Input of the lookup socket: a request too short for its record, or whose
// header claims more than was sent or less than the record, is ignored.
// The answer goes back to the sender in a clone of the request.
static void nl_fib_input(struct sk_buff *skb)
{
	constexpr unsigned int need = NLMSG_HDRLEN + sizeof(struct fib_result_nl);
	if (skb->len < need)
		return;
	const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(skb->data);
	if (nlh->nlmsg_len > skb->len || nlh->nlmsg_len < need)
		return;
	struct net *net = request_net(skb);
	const u32 portid = NETLINK_CB(skb).portid;
	struct sk_buff *reply = skb_clone(skb, GFP_KERNEL);
	if (!reply)
		return;
	auto *frn = static_cast<struct fib_result_nl *>(nlmsg_data(reinterpret_cast<struct nlmsghdr *>(reply->data)));
	nl_fib_lookup(net, frn);
	NETLINK_CB(reply).portid = 0; // from the kernel
	NETLINK_CB(reply).dst_group = 0;
	netlink_unicast(net_ipv4(net)->fibnl, reply, portid, 1 /* MSG_DONTWAIT */);
}

static int nl_fib_lookup_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.input = nl_fib_input;
	struct sock *sk = netlink_kernel_create(net, NETLINK_FIB_LOOKUP, &cfg);
	if (!sk)
		return -EAFNOSUPPORT;
	net_ipv4(net)->fibnl = sk;
	return 0;
}

static void nl_fib_lookup_exit(struct net *net)
{
	netlink_kernel_release(net_ipv4(net)->fibnl);
	net_ipv4(net)->fibnl = nullptr;
}

// ---------------------------------------------------------------- interface routes

// Adds or removes a route that follows an interface address.
static void fib_magic(int cmd, int type, u32 dst, int dst_len, struct in_ifaddr *ifa)
{
	struct net *net = dev_net(ifa->ifa_dev->dev);
	struct fib_config cfg = {};
	cfg.fc_protocol = RTPROT_KERNEL;
	cfg.fc_type = static_cast<u8>(type);
	cfg.fc_dst = dst;
	cfg.fc_dst_len = static_cast<u8>(dst_len);
	cfg.fc_prefsrc = ifa->ifa_local;
	cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
	cfg.fc_nlinfo.nl_net = net;
	cfg.fc_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
	struct fib_table *tb = fib_new_table(net, type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL);
	if (!tb)
		return;
	if (cmd == RTM_NEWROUTE)
		fib_table_insert(tb, &cfg);
	else
		fib_table_delete(tb, &cfg);
}

extern "C" void fib_add_ifaddr(struct in_ifaddr *ifa)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct net_device *dev = in_dev->dev;
	struct in_ifaddr *prim = ifa;
	u32 mask = ifa->ifa_mask;
	u32 addr = ifa->ifa_local;
	u32 prefix = ifa->ifa_address & mask;

	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = inet_ifa_byprefix(in_dev, prefix, mask);
		if (!prim) {
			pr_warn("%s: bug: prim == NULL\n", __func__);
			return;
		}
	}
	fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);
	if (!(dev->flags & IFF_UP))
		return;
	if (ifa->ifa_broadcast && ifa->ifa_broadcast != htonl(0xFFFFFFFF))
		fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
	    (prefix != addr || ifa->ifa_prefixlen < 32)) {
		fib_magic(RTM_NEWROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, prefix,
			  ifa->ifa_prefixlen, prim);
		if (ifa->ifa_prefixlen < 31) {
			fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
			fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
		}
	}
}

extern "C" void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct net_device *dev = in_dev->dev;
	struct in_ifaddr *prim = ifa, *prim1 = nullptr;
	u32 brd = ifa->ifa_address | ~ifa->ifa_mask;
	u32 any = ifa->ifa_address & ifa->ifa_mask;
	enum : unsigned int { LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8 };
	unsigned int ok = 0;
	bool subnet = false, gone = true, same_prefsrc = false;

	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = inet_ifa_byprefix(in_dev, any, ifa->ifa_mask);
		if (!prim) {
			pr_warn("%s: bug: prim == NULL\n", __func__);
			return;
		}
		if (iprim && iprim != prim) {
			pr_warn("%s: bug: iprim != prim\n", __func__);
			return;
		}
	} else if (!ipv4_is_zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
		fib_magic(RTM_DELROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, any,
			  ifa->ifa_prefixlen, prim);
		subnet = true;
	}

	// Which of these routes do the remaining addresses still need?
	for (struct in_ifaddr *ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
		if (ifa1 == ifa) {
			gone = false; // promotion: the address stays
			continue;
		}
		if (iprim && ifa1->ifa_mask == iprim->ifa_mask && inet_ifa_match(ifa1->ifa_address, iprim))
			continue;
		if (ifa1->ifa_flags & IFA_F_SECONDARY) {
			if (ifa1->ifa_mask == prim->ifa_mask && inet_ifa_match(ifa1->ifa_address, prim)) {
				prim1 = prim;
			} else {
				if (!same_prefsrc)
					continue;
				if (!prim1 || ifa1->ifa_mask != prim1->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim1))
					prim1 = inet_ifa_byprefix(in_dev, ifa1->ifa_address, ifa1->ifa_mask);
				if (!prim1 || prim1->ifa_local != prim->ifa_local)
					continue;
			}
		} else {
			if (prim->ifa_local != ifa1->ifa_local)
				continue;
			prim1 = ifa1;
			if (prim != prim1)
				same_prefsrc = true;
		}
		if (ifa->ifa_local == ifa1->ifa_local)
			ok |= LOCAL_OK;
		if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
			ok |= BRD_OK;
		if (brd == ifa1->ifa_broadcast)
			ok |= BRD1_OK;
		if (any == ifa1->ifa_broadcast)
			ok |= BRD0_OK;
		if (prim1 == ifa1 && ifa1->ifa_prefixlen < 31) {
			u32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
			u32 any1 = ifa1->ifa_address & ifa1->ifa_mask;
			if (!ipv4_is_zeronet(any1)) {
				if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1)
					ok |= BRD_OK;
				if (brd == brd1 || brd == any1)
					ok |= BRD1_OK;
				if (any == brd1 || any == any1)
					ok |= BRD0_OK;
			}
		}
	}

	if (!(ok & BRD_OK))
		fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	if (subnet && ifa->ifa_prefixlen < 31) {
		if (!(ok & BRD1_OK))
			fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
		if (!(ok & BRD0_OK))
			fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
	}
	if (!(ok & LOCAL_OK)) {
		fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
		struct net *net = dev_net(dev);
		if (gone && inet_addr_type(net, ifa->ifa_local) != RTN_LOCAL)
			if (fib_sync_down_addr(net, ifa->ifa_local))
				fib_flush(net);
	}
}

static void fib_disable_ip(struct net_device *dev, int force)
{
	if (fib_sync_down_dev(dev, force))
		fib_flush(dev_net(dev));
	rt_cache_flush(dev_net(dev));
	arp_ifdown(dev);
}

static int fib_inetaddr_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *ifa = static_cast<struct in_ifaddr *>(ptr);
	struct net_device *dev = ifa->ifa_dev->dev;
	struct net *net = dev_net(dev);
	switch (event) {
	case INETADDR_UP:
		fib_add_ifaddr(ifa);
		fib_sync_up(dev);
		atomic_inc(&net_ipv4(net)->dev_addr_genid);
		rt_cache_flush(net);
		break;
	case INETADDR_DOWN:
		fib_del_ifaddr(ifa, nullptr);
		atomic_inc(&net_ipv4(net)->dev_addr_genid);
		if (!ifa->ifa_dev->ifa_list)
			fib_disable_ip(dev, 1);
		else
			rt_cache_flush(net);
		break;
	}
	return NOTIFY_DONE;
}

static int fib_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net *net = dev_net(dev);
	if (event == NETDEV_UNREGISTER) {
		fib_disable_ip(dev, 2);
		rt_flush_dev(dev);
		return NOTIFY_DONE;
	}
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return NOTIFY_DONE;
	switch (event) {
	case NETDEV_UP:
		for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
			fib_add_ifaddr(ifa);
		fib_sync_up(dev);
		atomic_inc(&net_ipv4(net)->dev_addr_genid);
		rt_cache_flush(net);
		break;
	case NETDEV_DOWN:
		fib_disable_ip(dev, 0);
		break;
	case NETDEV_CHANGEMTU:
	case NETDEV_CHANGE:
		rt_cache_flush(net);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block fib_inetaddr_notifier = {.notifier_call = fib_inetaddr_event};
static struct notifier_block fib_netdev_notifier = {.notifier_call = fib_netdev_event};

// ---------------------------------------------------------------- start-up

// Unregisters the rules, then flushes and frees every table and the hash.
static void ip_fib_net_exit(struct net *net)
{
	fib4_rules_exit(net);
	RtnlGuard rtnl;
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct fib_table *tb;
		struct hlist_node *tmp;
		hlist_for_each_entry_safe(tb, tmp, &ipv4->fib_table_hash[h], tb_hlist) {
			hlist_del(&tb->tb_hlist);
			fib_table_flush(tb);
			fib_free_table(tb);
		}
	}
	kfree(ipv4->fib_table_hash);
	ipv4->fib_table_hash = nullptr;
}

static int fib_net_init(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	ipv4->fib_num_tclassid_users = 0;
	ipv4->fib_table_hash =
		static_cast<struct hlist_head *>(kzalloc(sizeof(struct hlist_head) * FIB_TABLE_HASHSZ, GFP_KERNEL));
	if (!ipv4->fib_table_hash)
		return -ENOMEM;
	if (int err = fib4_rules_init(net)) {
		kfree(ipv4->fib_table_hash);
		ipv4->fib_table_hash = nullptr;
		return err;
	}
	int err = nl_fib_lookup_init(net);
	if (!err) {
		err = fib_proc_init(net);
		if (!err)
			return 0;
		nl_fib_lookup_exit(net);
	}
	ip_fib_net_exit(net);
	return err;
}

static void fib_net_exit(struct net *net)
{
	fib_proc_exit(net);
	nl_fib_lookup_exit(net);
	ip_fib_net_exit(net);
}

static constinit struct pernet_operations fib_net_ops = pernet_ops(fib_net_init, fib_net_exit);

extern "C" void __init ip_fib_init(void)
{
	rtnl_register(2, RTM_NEWROUTE, inet_rtm_newroute, nullptr, nullptr);
	rtnl_register(2, RTM_DELROUTE, inet_rtm_delroute, nullptr, nullptr);
	rtnl_register(2, RTM_GETROUTE, nullptr, inet_dump_fib, nullptr);
	register_pernet_subsys(&fib_net_ops);
	register_netdevice_notifier(&fib_netdev_notifier);
	register_inetaddr_notifier(&fib_inetaddr_notifier);
	fib_trie_init();
}
