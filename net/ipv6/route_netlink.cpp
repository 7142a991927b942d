// IPv6 routes through routing netlink and the route ioctls: requests
// parsed into route configurations, route messages, dumps and change
// notifications.
#include <varno/addrconf.h>
#include <varno/capability.h>
#include <varno/inetpeer.h>
#include <varno/ndisc_options.h>
#include <varno/net.h>
#include <varno/netevent.h>
#include <varno/sysctl.h>
#include <varno/netlink.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/time.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <uapi/varno/ipv6_route.h>
#include <uapi/varno/sockios.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/icmpv6.h>
#include <varno/jiffies.h>
#include <varno/ndisc.h>
#include <varno/neighbour.h>
#include <varno/percpu.h>
#include <varno/proc_net_file.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/workqueue.h>
#include <uapi/varno/neighbour.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netns_ipv6.h>
#include <varno/slab.h>
#include <varno/string.h>

// ---------------------------------------------------------------- routing netlink

namespace {
using rtm_policy_table = nla_policy_table<RTA_MAX>;

// Gateways and preferred sources are whole addresses, table numbers and
// marks whole words; the attributes not named are taken as they come.
constexpr rtm_policy_table build_rtm_ipv6_policy()
{
	rtm_policy_table t{};
	t.p[RTA_GATEWAY] = {NLA_UNSPEC, sizeof(struct in6_addr)};
	t.p[RTA_OIF] = {NLA_U32, 0};
	t.p[RTA_IIF] = {NLA_U32, 0};
	t.p[RTA_PRIORITY] = {NLA_U32, 0};
	t.p[RTA_METRICS] = {NLA_NESTED, 0};
	t.p[RTA_MULTIPATH] = {NLA_UNSPEC, sizeof(struct rtnexthop)};
	t.p[RTA_PREFSRC] = {NLA_UNSPEC, sizeof(struct in6_addr)};
	t.p[RTA_TABLE] = {NLA_U32, 0};
	t.p[RTA_MARK] = {NLA_U32, 0};
	return t;
}
constexpr rtm_policy_table rtm_ipv6_policy = build_rtm_ipv6_policy();

// The preferred source, table and mark of a request, and the gateway of a
// next hop, are read whole: shorter ones are invalid requests.
constexpr int whole_attr_len(int type)
{
	return type == RTA_PREFSRC || type == RTA_GATEWAY ? static_cast<int>(sizeof(struct in6_addr))
							  : static_cast<int>(sizeof(u32));
}
static_assert(rtm_ipv6_policy.p[RTA_PREFSRC].len == whole_attr_len(RTA_PREFSRC));
static_assert(rtm_ipv6_policy.p[RTA_TABLE].type == NLA_U32 && rtm_ipv6_policy.p[RTA_MARK].type == NLA_U32);

int check_whole_attrs(const struct nlmsghdr *nlh)
{
	int remaining;
	const struct nlattr *nla;
	nla_for_each_attr(nla, nlmsg_attrdata(nlh, sizeof(struct rtmsg)), nlmsg_attrlen(nlh, sizeof(struct rtmsg)),
			  remaining) {
		const int type = nla_type(nla);
		if ((type == RTA_PREFSRC || type == RTA_TABLE || type == RTA_MARK) && nla_len(nla) < whole_attr_len(type))
			return -EINVAL;
	}
	return 0;
}

int check_multipath_gateways(struct rtnexthop *rtnh, int remaining)
{
	for (; rtnh_ok(rtnh, remaining); rtnh = rtnh_next(rtnh, &remaining)) {
		const int attrlen = rtnh->rtnh_len - static_cast<int>(sizeof(*rtnh));
		if (attrlen <= 0)
			continue;
		const struct nlattr *gw = nla_find(rtnh_attrs(rtnh), attrlen, RTA_GATEWAY);
		if (gw && nla_len(gw) < whole_attr_len(RTA_GATEWAY))
			return -EINVAL;
	}
	return 0;
}

// The attributes of a route request, into tb: -EINVAL for a message too
// short for its rtmsg or with a cut address attribute, else the parse's
// answer.
int parse_route_request(const struct nlmsghdr *nlh, struct nlattr *tb[RTA_MAX + 1])
{
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(sizeof(struct rtmsg))))
		return -EINVAL;
	if (int err = check_whole_attrs(nlh))
		return err;
	if (int err = nlmsg_parse(nlh, sizeof(struct rtmsg), tb, RTA_MAX, rtm_ipv6_policy.p); err < 0)
		return err;
	return 0;
}
} // namespace

static int rtm_to_fib6_config(struct sk_buff *skb, struct nlmsghdr *nlh, struct fib6_config *cfg)
{
	struct nlattr *tb[RTA_MAX + 1];
	if (int err = parse_route_request(nlh, tb))
		return err;

	const auto *rtm = static_cast<const struct rtmsg *>(nlmsg_data(nlh));
	memset(cfg, 0, sizeof(*cfg));
	cfg->fc_table = rtm->rtm_table;
	cfg->fc_dst_len = rtm->rtm_dst_len;
	cfg->fc_src_len = rtm->rtm_src_len;
	cfg->fc_flags = RT6F_UP;
	cfg->fc_protocol = rtm->rtm_protocol;
	cfg->fc_type = rtm->rtm_type;
	if (rtm->rtm_type == RTN_UNREACHABLE || rtm->rtm_type == RTN_BLACKHOLE || rtm->rtm_type == RTN_PROHIBIT ||
	    rtm->rtm_type == RTN_THROW)
		cfg->fc_flags |= RT6F_REJECT;
	if (rtm->rtm_type == RTN_LOCAL)
		cfg->fc_flags |= RT6F_LOCAL;
	cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
	cfg->fc_nlinfo.nlh = nlh;
	cfg->fc_nlinfo.nl_net = netlink_sock_net(skb->sk);

	if (tb[RTA_GATEWAY]) {
		memcpy(&cfg->fc_gateway, nla_data(tb[RTA_GATEWAY]), 16);
		cfg->fc_flags |= RT6F_GATEWAY;
	}
	const auto copy_prefix = [](struct in6_addr *to, const struct nlattr *nla, int plen) {
		const int len = (plen + 7) >> 3;
		if (nla_len(nla) < len)
			return -EINVAL;
		memcpy(to, nla_data(nla), static_cast<size_t>(len));
		return 0;
	};
	if (tb[RTA_DST])
		if (int err = copy_prefix(&cfg->fc_dst, tb[RTA_DST], rtm->rtm_dst_len))
			return err;
	if (tb[RTA_SRC])
		if (int err = copy_prefix(&cfg->fc_src, tb[RTA_SRC], rtm->rtm_src_len))
			return err;
	if (tb[RTA_PREFSRC])
		memcpy(&cfg->fc_prefsrc, nla_data(tb[RTA_PREFSRC]), 16);
	if (tb[RTA_OIF])
		cfg->fc_ifindex = static_cast<int>(nla_get_u32(tb[RTA_OIF]));
	if (tb[RTA_PRIORITY])
		cfg->fc_metric = nla_get_u32(tb[RTA_PRIORITY]);
	if (tb[RTA_METRICS]) {
		cfg->fc_mx = static_cast<struct nlattr *>(nla_data(tb[RTA_METRICS]));
		cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
	}
	if (tb[RTA_TABLE])
		cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
	if (tb[RTA_MULTIPATH]) {
		cfg->fc_mp = static_cast<struct rtnexthop *>(nla_data(tb[RTA_MULTIPATH]));
		cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
		if (int err = check_multipath_gateways(cfg->fc_mp, cfg->fc_mp_len))
			return err;
	}
	return 0;
}

// The request for one next hop: its device when given, and the gateway
// among its attributes.
static struct fib6_config nexthop_config(const struct fib6_config *cfg, struct rtnexthop *rtnh)
{
	struct fib6_config r_cfg = *cfg;
	r_cfg.fc_mp = nullptr;
	r_cfg.fc_mp_len = 0;
	if (rtnh->rtnh_ifindex)
		r_cfg.fc_ifindex = rtnh->rtnh_ifindex;
	const int attrlen = rtnh->rtnh_len - static_cast<int>(sizeof(*rtnh));
	if (attrlen > 0) {
		if (struct nlattr *gw = nla_find(rtnh_attrs(rtnh), attrlen, RTA_GATEWAY)) {
			memcpy(&r_cfg.fc_gateway, nla_data(gw), 16);
			r_cfg.fc_flags |= RT6F_GATEWAY;
		}
	}
	return r_cfg;
}

// One route per next hop. The request's exclusive flag applies to the
// first; later next hops join it as siblings. A failed addition takes
// back the next hops added before it.
static int ip6_route_multipath(struct fib6_config *cfg, bool add)
{
	auto *nlh = const_cast<struct nlmsghdr *>(cfg->fc_nlinfo.nlh);
	int last_err = 0;
	int remaining = cfg->fc_mp_len;
	struct rtnexthop *rtnh = cfg->fc_mp;
	for (; rtnh_ok(rtnh, remaining); rtnh = rtnh_next(rtnh, &remaining)) {
		struct fib6_config r_cfg = nexthop_config(cfg, rtnh);
		if (const int err = add ? ip6_route_add(&r_cfg) : ip6_route_del(&r_cfg)) {
			last_err = err;
			if (add)
				break;
		}
		if (nlh)
			nlh->nlmsg_flags &= static_cast<u16>(~NLM_F_EXCL);
	}
	if (add && last_err) {
		struct rtnexthop *failed = rtnh;
		remaining = cfg->fc_mp_len;
		for (rtnh = cfg->fc_mp; rtnh != failed; rtnh = rtnh_next(rtnh, &remaining)) {
			struct fib6_config r_cfg = nexthop_config(cfg, rtnh);
			ip6_route_del(&r_cfg);
		}
	}
	return last_err;
}

extern "C" int inet6_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct fib6_config cfg;
	if (int err = rtm_to_fib6_config(skb, nlh, &cfg))
		return err;
	return cfg.fc_mp ? ip6_route_multipath(&cfg, true) : ip6_route_add(&cfg);
}

extern "C" int inet6_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct fib6_config cfg;
	if (int err = rtm_to_fib6_config(skb, nlh, &cfg))
		return err;
	return cfg.fc_mp ? ip6_route_multipath(&cfg, false) : ip6_route_del(&cfg);
}

// The destination or source attribute of a route message: the address
// asked about, which makes the prefix length 128, or else the route's own
// prefix when it has a length. 0, or -EMSGSIZE when it does not fit.
static int put_route_prefix(struct sk_buff *skb, int type, const struct in6_addr *asked,
			    const struct in6_addr *own, unsigned char *len)
{
	if (asked) {
		if (nla_put(skb, type, 16, asked))
			return -EMSGSIZE;
		*len = 128;
		return 0;
	}
	if (*len && nla_put(skb, type, 16, own))
		return -EMSGSIZE;
	return 0;
}

// The route message of a route; see the header. An unfinished message is
// taken back on every failure.
extern "C" int rt6_fill_node(struct net *net, struct sk_buff *skb, struct rt6_info *rt, const struct in6_addr *dst,
			     const struct in6_addr *src, int iif, int type, u32 portid, u32 seq, int prefix, int nowait,
			     unsigned int flags)
{
	if (prefix && !(rt->rt6i_flags & RT6F_PREFIX_RT))
		return 1;
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct rtmsg), static_cast<int>(flags));
	if (!nlh)
		return -EMSGSIZE;
	const auto fail = [&] {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	};
	auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
	rtm->rtm_family = 10;
	rtm->rtm_dst_len = static_cast<u8>(rt->rt6i_dst.plen);
	rtm->rtm_src_len = static_cast<u8>(rt->rt6i_src.plen);
	rtm->rtm_tos = 0;
	const u32 table = rt->rt6i_table ? rt->rt6i_table->tb6_id : 0;
	rtm->rtm_table = static_cast<u8>(table);
	if (nla_put_u32(skb, RTA_TABLE, table))
		return fail();
	if (rt->rt6i_flags & RT6F_REJECT) {
		switch (rt->dst.error) {
		case -EINVAL:
			rtm->rtm_type = RTN_BLACKHOLE;
			break;
		case -EACCES:
			rtm->rtm_type = RTN_PROHIBIT;
			break;
		case -EAGAIN:
			rtm->rtm_type = RTN_THROW;
			break;
		default:
			rtm->rtm_type = RTN_UNREACHABLE;
			break;
		}
	} else if ((rt->rt6i_flags & RT6F_LOCAL) || (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK))) {
		rtm->rtm_type = RTN_LOCAL;
	} else {
		rtm->rtm_type = RTN_UNICAST;
	}
	rtm->rtm_flags = (rt->rt6i_flags & RT6F_CACHE) ? static_cast<unsigned int>(RTM_F_CLONED) : 0U;
	rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	rtm->rtm_protocol = rt->rt6i_protocol;
	if (rt->rt6i_flags & RT6F_DYNAMIC)
		rtm->rtm_protocol = RTPROT_REDIRECT;
	else if (rt->rt6i_flags & RT6F_ADDRCONF)
		rtm->rtm_protocol = (rt->rt6i_flags & (RT6F_DEFAULT | RT6F_ROUTEINFO)) ? RTPROT_RA : RTPROT_KERNEL;

	if (put_route_prefix(skb, RTA_DST, dst, &rt->rt6i_dst.addr, &rtm->rtm_dst_len) ||
	    put_route_prefix(skb, RTA_SRC, src, &rt->rt6i_src.addr, &rtm->rtm_src_len))
		return fail();
	if (iif) {
		if (dst && ipv6_addr_is_multicast(&rt->rt6i_dst.addr)) {
			const int err = ip6mr_get_route(net, skb, rtm, nowait);
			if (err <= 0) {
				if (err == 0)
					return 0;
				return fail();
			}
		} else if (nla_put_u32(skb, RTA_IIF, static_cast<u32>(iif))) {
			return fail();
		}
	} else if (dst) {
		struct in6_addr saddr_buf;
		if (ip6_route_get_saddr(net, rt, dst, 0, &saddr_buf) == 0 && nla_put(skb, RTA_PREFSRC, 16, &saddr_buf))
			return fail();
	}
	if (rt->rt6i_prefsrc.plen && nla_put(skb, RTA_PREFSRC, 16, &rt->rt6i_prefsrc.addr))
		return fail();
	if (rtnetlink_put_metrics(skb, dst_metrics_ptr(&rt->dst)) < 0)
		return fail();
	if ((rt->rt6i_flags & RT6F_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, &rt->rt6i_gateway))
		return fail();
	if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, static_cast<u32>(rt->dst.dev->ifindex)))
		return fail();
	if (nla_put_u32(skb, RTA_PRIORITY, rt->rt6i_metric))
		return fail();
	const long expires = (rt->rt6i_flags & RT6F_EXPIRES) ? static_cast<long>(rt->dst.expires - jiffies) : 0;
	if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, static_cast<u32>(rt->dst.error)) < 0)
		return fail();
	return nlmsg_end(skb, nlh);
}

extern "C" int rt6_dump_route(struct rt6_info *rt, void *p_arg)
{
	auto *arg = static_cast<struct rt6_rtnl_dump_arg *>(p_arg);
	const struct nlmsghdr *req = arg->cb->nlh;
	int prefix = 0;
	if (nlmsg_len(req) >= static_cast<int>(sizeof(struct rtmsg)))
		prefix = (static_cast<const struct rtmsg *>(nlmsg_data(req))->rtm_flags & RTM_F_PREFIX) != 0;
	return rt6_fill_node(arg->net, arg->skb, rt, nullptr, nullptr, 0, RTM_NEWROUTE,
			     NETLINK_CB(arg->cb->skb).portid, req->nlmsg_seq, prefix, 0, NLM_F_MULTI);
}

extern "C" int inet6_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	struct net *net = netlink_sock_net(in_skb->sk);
	struct nlattr *tb[RTA_MAX + 1];
	if (int err = parse_route_request(nlh, tb))
		return err;

	struct flowi6 fl6{};
	if (tb[RTA_SRC]) {
		if (nla_len(tb[RTA_SRC]) < static_cast<int>(sizeof(struct in6_addr)))
			return -EINVAL;
		memcpy(&fl6.saddr, nla_data(tb[RTA_SRC]), sizeof(fl6.saddr));
	}
	if (tb[RTA_DST]) {
		if (nla_len(tb[RTA_DST]) < static_cast<int>(sizeof(struct in6_addr)))
			return -EINVAL;
		memcpy(&fl6.daddr, nla_data(tb[RTA_DST]), sizeof(fl6.daddr));
	}
	const int iif = tb[RTA_IIF] ? static_cast<int>(nla_get_u32(tb[RTA_IIF])) : 0;
	const int oif = tb[RTA_OIF] ? static_cast<int>(nla_get_u32(tb[RTA_OIF])) : 0;
	if (tb[RTA_MARK])
		fl6.flowi6_mark = nla_get_u32(tb[RTA_MARK]);

	struct rt6_info *rt;
	if (iif) {
		struct net_device *dev = __dev_get_by_index(net, iif);
		if (!dev)
			return -ENODEV;
		fl6.flowi6_iif = iif;
		rt = ip6_route_input_lookup(net, dev, &fl6, ipv6_addr_any(&fl6.saddr) ? 0 : RT6_LKP_HAS_SADDR);
	} else {
		fl6.flowi6_oif = oif;
		rt = ip6_route_output(net, nullptr, &fl6);
	}

	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb) {
		ip6_rt_put(rt);
		return -ENOBUFS;
	}
	skb_reset_mac_header(skb);
	skb_reserve(skb, 216);
	skb_dst_set(skb, &rt->dst);
	const int err = rt6_fill_node(net, skb, rt, &fl6.daddr, &fl6.saddr, iif, RTM_NEWROUTE,
				      NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, 0, 0, 0);
	if (err < 0) {
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// Payload of a route change: the message, four addresses, four words,
// the metrics and the cache information.
static size_t rt6_nlmsg_size()
{
	return NLMSG_ALIGN(sizeof(struct rtmsg)) + 4 * nla_total_size(16) + 4 * nla_total_size(4) +
	       nla_total_size(RTAX_MAX * nla_total_size(4)) + nla_total_size(sizeof(struct rta_cacheinfo));
}

extern "C" void inet6_rt_notify(int event, struct rt6_info *rt, struct nl_info *info)
{
	struct net *net = info->nl_net;
	const u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(rt6_nlmsg_size(), (in_interrupt() || in_softirq()) ? GFP_ATOMIC : GFP_KERNEL);
	if (skb) {
		err = rt6_fill_node(net, skb, rt, nullptr, nullptr, 0, event, info->portid, seq, 0, 0, 0);
		if (err < 0) {
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		} else {
			rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, const_cast<struct nlmsghdr *>(info->nlh),
				    gfp_any());
			return;
		}
	}
	rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, err);
}

// ---------------------------------------------------------------- route ioctls

extern "C" int ipv6_route_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	struct in6_rtmsg rtmsg;
	if (copy_from_user(&rtmsg, arg, sizeof(rtmsg)))
		return -EFAULT;
	struct fib6_config cfg{};
	cfg.fc_table = RT6_TABLE_MAIN;
	cfg.fc_ifindex = rtmsg.rtmsg_ifindex;
	cfg.fc_metric = rtmsg.rtmsg_metric;
	cfg.fc_expires = rtmsg.rtmsg_info;
	cfg.fc_dst_len = rtmsg.rtmsg_dst_len;
	cfg.fc_src_len = rtmsg.rtmsg_src_len;
	cfg.fc_flags = rtmsg.rtmsg_flags;
	cfg.fc_nlinfo.nl_net = net;
	cfg.fc_dst = rtmsg.rtmsg_dst;
	cfg.fc_src = rtmsg.rtmsg_src;
	cfg.fc_gateway = rtmsg.rtmsg_gateway;
	RtnlGuard rtnl;
	return cmd == SIOCADDRT ? ip6_route_add(&cfg) : ip6_route_del(&cfg);
}
