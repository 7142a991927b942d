// IPv6 route entries: their allocation, copies and clones, the host routes
// of local addresses, router selection and the lookups of packets and
// sockets; the routes requests add and delete (from the address
// configuration here, from routing netlink and the route ioctls in
// route_netlink.cpp); and the routes learnt from router advertisements.
#include <varno/addrconf.h>
#include <varno/xfrm.h>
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

static struct kmem_cache *ip6_dst_cache;

static struct inet_peer *rt6_peer_ptr(const struct rt6_info *rt);

static void ip6_dst_destroy(struct dst_entry *dst)
{
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
	// A host route's writable metrics live in its peer.
	if (!(dst->flags & DST_HOST))
		dst_destroy_metrics_generic(dst);
	if (struct dst_entry *from = dst->from) {
		dst->from = nullptr;
		dst_release(from);
	}
	if (struct inet6_dev *idev = rt->rt6i_idev) {
		rt->rt6i_idev = nullptr;
		in6_dev_put(idev);
	}
	if (struct inet_peer *peer = rt6_peer_ptr(rt)) {
		rt->_rt6i_peer = 0;
		inet_putpeer(peer);
	}
}

// A route accounted to a device that goes moves to the loopback device's
// IPv6 state, so the device's record can be freed.
static void ip6_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int)
{
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
	struct inet6_dev *idev = rt->rt6i_idev;
	struct net_device *loopback_dev = dev_net(dev)->loopback_dev;
	if (dev == loopback_dev || !idev || idev->dev != dev)
		return;
	struct inet6_dev *loopback_idev = in6_dev_get(loopback_dev);
	if (loopback_idev) {
		rt->rt6i_idev = loopback_idev;
		in6_dev_put(idev);
	}
}

// The largest MTU a route has: a full payload length and its header.
constexpr unsigned int IP6_MAX_MTU = 0xFFFF + 40;

// The route's MTU metric when set, else the device's IPv6 MTU.
extern "C" unsigned int ip6_mtu(const struct dst_entry *dst)
{
	unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
	if (!mtu) {
		mtu = IPV6_MIN_MTU;
		RcuReadGuard rcu;
		if (struct inet6_dev *idev = __in6_dev_get(dst->dev))
			mtu = static_cast<unsigned int>(idev->cnf.mtu6);
	}
	return mtu < IP6_MAX_MTU ? mtu : IP6_MAX_MTU;
}

static void rt6_init_peer(struct rt6_info *rt, struct inet_peer_base *base);

extern "C" struct rt6_info *ip6_dst_alloc(struct net *net, struct net_device *dev, int flags,
					  struct fib6_table *table)
{
	auto *rt = static_cast<struct rt6_info *>(
		dst_alloc(&net->ipv6->ip6_dst_ops, dev, 0, DST_OBSOLETE_FORCE_CHK, static_cast<unsigned short>(flags)));
	if (!rt)
		return nullptr;
	auto *tail = reinterpret_cast<u8 *>(rt) + sizeof(rt->dst);
	memset(tail, 0, sizeof(*rt) - sizeof(rt->dst));
	rt6_init_peer(rt, table ? &table->tb6_peers : net->ipv6->peers);
	INIT_LIST_HEAD(&rt->rt6i_siblings);
	rt->rt6i_table = table;
	return rt;
}

extern "C" struct rt6_info *addrconf_dst_alloc(struct inet6_dev *idev, const struct in6_addr *addr, bool anycast)
{
	struct net *net = dev_net(idev->dev);
	struct rt6_info *rt = ip6_dst_alloc(net, net->loopback_dev, DST_NOCOUNT, nullptr);
	if (!rt)
		return static_cast<struct rt6_info *>(ERR_PTR(-ENOMEM));
	in6_dev_hold(idev);
	rt->dst.flags |= DST_HOST;
	rt->rt6i_idev = idev;
	rt->rt6i_flags = RT6F_UP | RT6F_NONEXTHOP | (anycast ? RT6F_ANYCAST : RT6F_LOCAL);
	rt->dst.input = ip6_input;
	rt->dst.output = ip6_output;
	rt->rt6i_gateway = *addr;
	rt->rt6i_dst.addr = *addr;
	rt->rt6i_dst.plen = 128;
	rt->rt6i_table = fib6_get_table(net, RT6_TABLE_LOCAL);
	atomic_set(&rt->dst.__refcnt, 1);
	return rt;
}

static int __ip6_ins_rt(struct rt6_info *rt, struct nl_info *info)
{
	struct fib6_table *table = rt->rt6i_table;
	if (!table)
		return -ENOENT;
	WriteLockBhGuard g(table->tb6_lock);
	return fib6_add(&table->tb6_root, rt, info, nullptr, 0);
}

extern "C" int ip6_ins_rt(struct rt6_info *rt)
{
	struct nl_info info = {.nlh = nullptr, .nl_net = dev_net(rt->dst.dev), .portid = 0};
	return __ip6_ins_rt(rt, &info);
}

// Consumes the caller's reference on rt.
static int __ip6_del_rt(struct rt6_info *rt, struct nl_info *info)
{
	struct net *net = info->nl_net;
	struct fib6_table *table = rt->rt6i_table;
	int err = -ENOENT;
	if (rt != net->ipv6->ip6_null_entry && table) {
		WriteLockBhGuard g(table->tb6_lock);
		err = fib6_del(rt, info);
	}
	ip6_rt_put(rt);
	return err;
}

extern "C" int ip6_del_rt(struct rt6_info *rt)
{
	struct nl_info info = {.nlh = nullptr, .nl_net = dev_net(rt->dst.dev), .portid = 0};
	return __ip6_del_rt(rt, &info);
}

// ---------------------------------------------------------------- route requests

// Adds the route a request describes: checks, then the route built and
// handed to the tree, which applies the duplicate, create and replace
// rules of the request.
// A route that refuses its packets, with the error of its type.
static void ip6_route_make_reject(struct rt6_info *rt, u8 type)
{
	rt->rt6i_flags = RT6F_REJECT | RT6F_NONEXTHOP;
	switch (type) {
	case RTN_BLACKHOLE:
		rt->dst.error = -EINVAL;
		rt->dst.output = dst_discard_sk;
		rt->dst.input = dst_discard;
		break;
	case RTN_PROHIBIT:
		rt->dst.error = -EACCES;
		rt->dst.output = ip6_pkt_prohibit_out;
		rt->dst.input = ip6_pkt_prohibit;
		break;
	case RTN_THROW:
	default:
		rt->dst.error = (type == RTN_THROW) ? -EAGAIN : -ENETUNREACH;
		rt->dst.output = ip6_pkt_discard_out;
		rt->dst.input = ip6_pkt_discard;
		break;
	}
}

// A global gateway must be on a link this host reaches directly: the
// device of the route to it, which becomes the route's device (with
// references taken) when none was given.
static int ip6_route_global_gateway(struct net *net, const struct in6_addr *gw_addr, int gwa_type, int ifindex,
				    struct net_device *&dev, struct inet6_dev *&idev)
{
	if (!(gwa_type & ADDRTYPE_UNICAST))
		return -EINVAL;
	struct rt6_info *grt = rt6_lookup(net, gw_addr, nullptr, ifindex, 1);
	if (!grt)
		return -EHOSTUNREACH;
	int err = 0;
	if (dev) {
		if (dev != grt->dst.dev)
			err = -EHOSTUNREACH;
	} else {
		dev = grt->dst.dev;
		idev = grt->rt6i_idev;
		dev_hold(dev);
		if (idev)
			in6_dev_hold(idev);
	}
	if (!err && (grt->rt6i_flags & RT6F_GATEWAY))
		err = -EHOSTUNREACH;
	ip6_rt_put(grt);
	return err;
}

extern "C" int ip6_route_add(struct fib6_config *cfg)
{
	struct net *net = cfg->fc_nlinfo.nl_net;
	struct net_device *dev = nullptr;
	struct inet6_dev *idev = nullptr;
	struct rt6_info *rt = nullptr;

	const auto fail = [&](int e) {
		if (dev)
			dev_put(dev);
		if (idev)
			in6_dev_put(idev);
		if (rt)
			dst_free(&rt->dst);
		return e;
	};

	if (cfg->fc_dst_len > 128 || cfg->fc_src_len > 128)
		return -EINVAL;
	if (cfg->fc_ifindex) {
		dev = dev_get_by_index(net, cfg->fc_ifindex);
		if (!dev)
			return -ENODEV;
		idev = in6_dev_get(dev);
		if (!idev)
			return fail(-ENODEV);
	}
	if (cfg->fc_metric == 0)
		cfg->fc_metric = IP6_RT_PRIO_USER;

	struct fib6_table *table;
	if (cfg->fc_nlinfo.nlh && !(cfg->fc_nlinfo.nlh->nlmsg_flags & NLM_F_CREATE)) {
		table = fib6_get_table(net, cfg->fc_table);
		if (!table) {
			pr_warn("IPv6: NLM_F_CREATE should be specified when creating new route\n");
			table = fib6_new_table(net, cfg->fc_table);
		}
	} else {
		table = fib6_new_table(net, cfg->fc_table);
	}
	if (!table)
		return fail(-ENOBUFS);

	rt = ip6_dst_alloc(net, nullptr, (cfg->fc_flags & RT6F_ADDRCONF) ? 0 : DST_NOCOUNT, table);
	if (!rt)
		return fail(-ENOMEM);

	if (cfg->fc_flags & RT6F_EXPIRES) {
		rt->dst.expires = jiffies + clock_t_to_jiffies(cfg->fc_expires);
		rt->rt6i_flags |= RT6F_EXPIRES;
	} else {
		rt->dst.expires = 0;
		rt->rt6i_flags &= ~RT6F_EXPIRES;
	}
	if (cfg->fc_protocol == RTPROT_UNSPEC)
		cfg->fc_protocol = RTPROT_BOOT;
	rt->rt6i_protocol = static_cast<u8>(cfg->fc_protocol);

	const int addr_type = ipv6_addr_type(&cfg->fc_dst);
	if (addr_type & ADDRTYPE_MULTICAST)
		rt->dst.input = ip6_mc_input;
	else if (cfg->fc_flags & RT6F_LOCAL)
		rt->dst.input = ip6_input;
	else
		rt->dst.input = ip6_forward;
	rt->dst.output = ip6_output;

	ipv6_addr_prefix(&rt->rt6i_dst.addr, &cfg->fc_dst, cfg->fc_dst_len);
	rt->rt6i_dst.plen = cfg->fc_dst_len;
	if (rt->rt6i_dst.plen == 128) {
		rt->dst.flags |= DST_HOST;
		rt->dst._metrics |= DST_METRICS_FORCE_OVERWRITE;
	}
	ipv6_addr_prefix(&rt->rt6i_src.addr, &cfg->fc_src, cfg->fc_src_len);
	rt->rt6i_src.plen = cfg->fc_src_len;
	rt->rt6i_metric = cfg->fc_metric;

	// Real routes through loopback would loop: they become unreachable
	// routes unless they are local.
	if ((cfg->fc_flags & RT6F_REJECT) ||
	    (dev && (dev->flags & IFF_LOOPBACK) && !(addr_type & ADDRTYPE_LOOPBACK) && !(cfg->fc_flags & RT6F_LOCAL))) {
		if (dev != net->loopback_dev) {
			if (dev) {
				dev_put(dev);
				in6_dev_put(idev);
			}
			dev = net->loopback_dev;
			dev_hold(dev);
			idev = in6_dev_get(dev);
			if (!idev)
				return fail(-ENODEV);
		}
		ip6_route_make_reject(rt, cfg->fc_type);
	} else {
		if (cfg->fc_flags & RT6F_GATEWAY) {
			const struct in6_addr *gw_addr = &cfg->fc_gateway;
			const int gwa_type = ipv6_addr_type(gw_addr);
			rt->rt6i_gateway = *gw_addr;
			if (gwa_type != (ADDRTYPE_LINKLOCAL | ADDRTYPE_UNICAST)) {
				if (const int gw_err = ip6_route_global_gateway(net, gw_addr, gwa_type, cfg->fc_ifindex, dev, idev))
					return fail(gw_err);
			}
			if (!dev || (dev->flags & IFF_LOOPBACK))
				return fail(-EINVAL);
		}
		if (!dev)
			return fail(-ENODEV);
		if (!ipv6_addr_any(&cfg->fc_prefsrc)) {
			if (!ipv6_chk_addr(net, &cfg->fc_prefsrc, dev, 0))
				return fail(-EINVAL);
			rt->rt6i_prefsrc.addr = cfg->fc_prefsrc;
			rt->rt6i_prefsrc.plen = 128;
		} else {
			rt->rt6i_prefsrc.plen = 0;
		}
		rt->rt6i_flags = cfg->fc_flags;
	}

	// The route takes over the device and state references.
	rt->dst.dev = dev;
	rt->rt6i_idev = idev;
	rt->rt6i_table = table;
	cfg->fc_nlinfo.nl_net = dev_net(dev);
	WriteLockBhGuard g(table->tb6_lock);
	return fib6_add(&table->tb6_root, rt, &cfg->fc_nlinfo, cfg->fc_mx, cfg->fc_mx_len);
}

extern "C" int ip6_route_del(struct fib6_config *cfg)
{
	struct fib6_table *table = fib6_get_table(cfg->fc_nlinfo.nl_net, cfg->fc_table);
	if (!table)
		return -ESRCH;
	struct rt6_info *found = nullptr;
	{
		ReadLockBhGuard g(table->tb6_lock);
		struct fib6_node *fn = fib6_locate(&table->tb6_root, &cfg->fc_dst, cfg->fc_dst_len, &cfg->fc_src,
						   cfg->fc_src_len);
		if (fn) {
			for (struct rt6_info *rt = fn->leaf; rt; rt = rt6_next(rt)) {
				if (cfg->fc_ifindex && (!rt->dst.dev || rt->dst.dev->ifindex != cfg->fc_ifindex))
					continue;
				if ((cfg->fc_flags & RT6F_GATEWAY) && !ipv6_addr_equal(&cfg->fc_gateway, &rt->rt6i_gateway))
					continue;
				if (cfg->fc_metric && cfg->fc_metric != rt->rt6i_metric)
					continue;
				dst_hold(&rt->dst);
				found = rt;
				break;
			}
		}
	}
	if (!found)
		return -ESRCH;
	return __ip6_del_rt(found, &cfg->fc_nlinfo);
}

// ---------------------------------------------------------------- routes learnt from router advertisements

namespace {
// A route information option of a router advertisement.
struct route_info {
	u8 type;
	u8 length; // in 8-byte units, 1 to 3
	u8 prefix_len;
	u8 flags;  // the preference in bits 3 and 4
	u32 lifetime; // network order
	u8 prefix[]; // length - 1 times 8 bytes
};
static_assert(sizeof(struct route_info) == 8);

constexpr unsigned int ROUTER_PREF_INVALID = 2;
constexpr u32 pref_flags(unsigned int pref) { return (pref << 27) & RT6F_PREF; }
} // namespace

static struct rt6_info *rt6_get_route_info(struct net *net, const struct in6_addr *prefix, int prefixlen,
					   const struct in6_addr *gwaddr, int ifindex)
{
	struct fib6_table *table = fib6_get_table(net, RT6_TABLE_MAIN);
	if (!table)
		return nullptr;
	ReadLockBhGuard g(table->tb6_lock);
	struct fib6_node *fn = fib6_locate(&table->tb6_root, prefix, prefixlen, nullptr, 0);
	if (!fn)
		return nullptr;
	for (struct rt6_info *rt = fn->leaf; rt; rt = rt6_next(rt)) {
		if (!rt->dst.dev || rt->dst.dev->ifindex != ifindex)
			continue;
		if ((rt->rt6i_flags & (RT6F_ROUTEINFO | RT6F_GATEWAY)) != (RT6F_ROUTEINFO | RT6F_GATEWAY))
			continue;
		if (!ipv6_addr_equal(&rt->rt6i_gateway, gwaddr))
			continue;
		dst_hold(&rt->dst);
		return rt;
	}
	return nullptr;
}

extern "C" struct rt6_info *rt6_add_route_info(struct net *net, const struct in6_addr *prefix, int prefixlen,
					       const struct in6_addr *gwaddr, int ifindex, unsigned int pref)
{
	struct fib6_config cfg{};
	cfg.fc_table = RT6_TABLE_MAIN;
	cfg.fc_metric = IP6_RT_PRIO_USER;
	cfg.fc_ifindex = ifindex;
	cfg.fc_dst_len = prefixlen;
	cfg.fc_flags = RT6F_ROUTEINFO | RT6F_ADDRCONF | RT6F_UP | RT6F_GATEWAY | pref_flags(pref);
	cfg.fc_nlinfo.nl_net = net;
	cfg.fc_dst = *prefix;
	cfg.fc_gateway = *gwaddr;
	if (!prefixlen)
		cfg.fc_flags |= RT6F_DEFAULT;
	ip6_route_add(&cfg);
	return rt6_get_route_info(net, prefix, prefixlen, gwaddr, ifindex);
}

extern "C" struct rt6_info *rt6_get_dflt_router(const struct in6_addr *addr, struct net_device *dev)
{
	struct fib6_table *table = fib6_get_table(dev_net(dev), RT6_TABLE_MAIN);
	if (!table)
		return nullptr;
	ReadLockBhGuard g(table->tb6_lock);
	for (struct rt6_info *rt = table->tb6_root.leaf; rt; rt = rt6_next(rt)) {
		if (rt->dst.dev == dev && (rt->rt6i_flags & (RT6F_ADDRCONF | RT6F_DEFAULT)) == (RT6F_ADDRCONF | RT6F_DEFAULT) &&
		    ipv6_addr_equal(&rt->rt6i_gateway, addr)) {
			dst_hold(&rt->dst);
			return rt;
		}
	}
	return nullptr;
}

extern "C" struct rt6_info *rt6_add_dflt_router(const struct in6_addr *gwaddr, struct net_device *dev,
						unsigned int pref)
{
	struct fib6_config cfg{};
	cfg.fc_table = RT6_TABLE_MAIN;
	cfg.fc_metric = IP6_RT_PRIO_USER;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_flags = RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_DEFAULT | RT6F_UP | RT6F_EXPIRES | pref_flags(pref);
	cfg.fc_nlinfo.nl_net = dev_net(dev);
	cfg.fc_gateway = *gwaddr;
	ip6_route_add(&cfg);
	return rt6_get_dflt_router(gwaddr, dev);
}

extern "C" void rt6_purge_dflt_routers(struct net *net)
{
	struct fib6_table *table = fib6_get_table(net, RT6_TABLE_MAIN);
	if (!table)
		return;
	for (;;) {
		struct rt6_info *found = nullptr;
		{
			ReadLockBhGuard g(table->tb6_lock);
			for (struct rt6_info *rt = table->tb6_root.leaf; rt; rt = rt6_next(rt)) {
				if ((rt->rt6i_flags & (RT6F_DEFAULT | RT6F_ADDRCONF)) &&
				    (!rt->rt6i_idev || rt->rt6i_idev->cnf.accept_ra != 2)) {
					dst_hold(&rt->dst);
					found = rt;
					break;
				}
			}
		}
		if (!found)
			return;
		ip6_del_rt(found);
	}
}

extern "C" int rt6_route_rcv(struct net_device *dev, u8 *opt, int len, const struct in6_addr *gwaddr)
{
	struct net *net = dev_net(dev);
	if (len < static_cast<int>(sizeof(struct route_info)))
		return -EINVAL;
	const auto *rinfo = reinterpret_cast<const struct route_info *>(opt);
	if (rinfo->length > 3)
		return -EINVAL;
	if (rinfo->prefix_len > 128)
		return -EINVAL;
	if (rinfo->prefix_len > 64) {
		if (rinfo->length < 3)
			return -EINVAL;
	} else if (rinfo->prefix_len > 0) {
		if (rinfo->length < 2)
			return -EINVAL;
	}
	const unsigned int pref = (rinfo->flags >> 3) & 3;
	if (pref == ROUTER_PREF_INVALID)
		return -EINVAL;
	const u32 lifetime_s = ntohl(rinfo->lifetime);
	const bool infinite = lifetime_s == 0xFFFFFFFFU;

	// The prefix bytes the option carries, and never more than it holds.
	struct in6_addr carried{};
	const int have = min(rinfo->length > 0 ? (rinfo->length - 1) * 8 : 0, len - static_cast<int>(sizeof(*rinfo)));
	if (have > 0)
		memcpy(carried.s6_addr, rinfo->prefix, static_cast<size_t>(min(have, 16)));
	struct in6_addr prefix_buf;
	const struct in6_addr *prefix;
	if (rinfo->length == 3) {
		prefix = &carried;
	} else {
		ipv6_addr_prefix(&prefix_buf, &carried, rinfo->prefix_len);
		prefix = &prefix_buf;
	}

	struct rt6_info *rt = rinfo->prefix_len == 0 ? rt6_get_dflt_router(gwaddr, dev)
						     : rt6_get_route_info(net, prefix, rinfo->prefix_len, gwaddr,
									  dev->ifindex);
	if (rt && !lifetime_s) {
		ip6_del_rt(rt);
		rt = nullptr;
	}
	if (!rt && lifetime_s)
		rt = rt6_add_route_info(net, prefix, rinfo->prefix_len, gwaddr, dev->ifindex, pref);
	else if (rt)
		rt->rt6i_flags = RT6F_ROUTEINFO | (rt->rt6i_flags & ~RT6F_PREF) | pref_flags(pref);
	if (rt) {
		if (infinite) {
			rt->dst.expires = 0;
			rt->rt6i_flags &= ~RT6F_EXPIRES;
		} else {
			rt->dst.expires = jiffies + static_cast<unsigned long>(lifetime_s) * HZ;
			rt->rt6i_flags |= RT6F_EXPIRES;
		}
		ip6_rt_put(rt);
	}
	return 0;
}

// ---------------------------------------------------------------- drops of the special routes

// Counts the drop on the route's device and the namespace, and answers
// with destination unreachable. A received packet to the unspecified
// address is an address error rather than a missing route.
static int ip6_pkt_drop(struct sk_buff *skb, u8 code, int field)
{
	auto *rt = reinterpret_cast<struct rt6_info *>(skb_dst(skb));
	struct inet6_dev *idev = rt ? rt->rt6i_idev : nullptr;
	if (field == IPSTATS_MIB_INNOROUTES && ipv6_addr_any(&ipv6_hdr(skb)->daddr))
		field = IPSTATS_MIB_INADDRERRORS;
	ip6_inc_stats(skb->dev ? dev_net(skb->dev) : nullptr, idev, field);
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, code, 0);
	kfree_skb(skb);
	return 0;
}

static int ip6_pkt_drop_out(struct sk_buff *skb, u8 code)
{
	if (struct dst_entry *dst = skb_dst(skb))
		skb->dev = dst->dev;
	return ip6_pkt_drop(skb, code, IPSTATS_MIB_OUTNOROUTES);
}

extern "C" int ip6_pkt_discard(struct sk_buff *skb) { return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_INNOROUTES); }
extern "C" int ip6_pkt_discard_out(struct sock *, struct sk_buff *skb) { return ip6_pkt_drop_out(skb, ICMPV6_NOROUTE); }
extern "C" int ip6_pkt_prohibit(struct sk_buff *skb)
{
	return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED, IPSTATS_MIB_INNOROUTES);
}
extern "C" int ip6_pkt_prohibit_out(struct sock *, struct sk_buff *skb)
{
	return ip6_pkt_drop_out(skb, ICMPV6_ADM_PROHIBITED);
}

// ---------------------------------------------------------------- copies and clones

extern "C" struct rt6_info *ip6_rt_copy(struct rt6_info *ort, const struct in6_addr *dest)
{
	struct net *net = dev_net(ort->dst.dev);
	struct rt6_info *rt = ip6_dst_alloc(net, ort->dst.dev, 0, ort->rt6i_table);
	if (!rt)
		return nullptr;
	rt->dst.input = ort->dst.input;
	rt->dst.output = ort->dst.output;
	rt->dst.flags |= DST_HOST;
	rt->rt6i_dst.addr = *dest;
	rt->rt6i_dst.plen = 128;
	const u32 *src = dst_metrics_ptr(&ort->dst);
	if (src != dst_default_metrics) {
		if (u32 *to = dst_metrics_write_ptr(&rt->dst))
			memcpy(to, src, sizeof(u32) * RTAX_MAX);
	}
	rt->dst.error = ort->dst.error;
	rt->rt6i_idev = ort->rt6i_idev;
	if (rt->rt6i_idev)
		in6_dev_hold(rt->rt6i_idev);
	rt->dst.lastuse = jiffies;
	rt->rt6i_gateway = (ort->rt6i_flags & RT6F_GATEWAY) ? ort->rt6i_gateway : *dest;
	rt->rt6i_flags = ort->rt6i_flags & ~RT6F_EXPIRES;
	dst_hold(&ort->dst);
	rt->dst.from = &ort->dst;
	rt->rt6i_metric = 0;
	rt->rt6i_src = ort->rt6i_src;
	rt->rt6i_prefsrc = ort->rt6i_prefsrc;
	return rt;
}

// A clone for one destination of an on-link route.
static struct rt6_info *rt6_alloc_cow(struct rt6_info *ort, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	struct rt6_info *rt = ip6_rt_copy(ort, daddr);
	if (!rt)
		return nullptr;
	if (ort->rt6i_dst.plen != 128 && ipv6_addr_equal(&ort->rt6i_dst.addr, daddr))
		rt->rt6i_flags |= RT6F_ANYCAST;
	rt->rt6i_flags |= RT6F_CACHE;
	if (rt->rt6i_src.plen && saddr) {
		rt->rt6i_src.addr = *saddr;
		rt->rt6i_src.plen = 128;
	}
	return rt;
}

static struct rt6_info *rt6_alloc_clone(struct rt6_info *ort, const struct in6_addr *daddr)
{
	struct rt6_info *rt = ip6_rt_copy(ort, daddr);
	if (rt)
		rt->rt6i_flags |= RT6F_CACHE;
	return rt;
}

// ---------------------------------------------------------------- router selection

static struct rt6_info *next_route(const struct rt6_info *rt)
{
	return static_cast<struct rt6_info *>(rt->dst.protocol_next);
}

// The first of rt, rt's origin, ... that has an expiry decides.
static bool rt6_check_expired(const struct rt6_info *rt)
{
	for (const struct dst_entry *d = &rt->dst; d; d = d->from) {
		const auto *r = reinterpret_cast<const struct rt6_info *>(d);
		if (r->rt6i_flags & RT6F_EXPIRES)
			return time_after(jiffies, d->expires);
	}
	return false;
}

static int rt6_check_dev(const struct rt6_info *rt, int oif)
{
	const struct net_device *dev = rt->dst.dev;
	if (!oif || dev->ifindex == oif)
		return 2;
	if ((dev->flags & IFF_LOOPBACK) && rt->rt6i_idev && rt->rt6i_idev->dev->ifindex == oif)
		return 1;
	return 0;
}

static enum rt6_nud_state rt6_check_neigh(const struct rt6_info *rt)
{
	if ((rt->rt6i_flags & RT6F_NONEXTHOP) || !(rt->rt6i_flags & RT6F_GATEWAY))
		return RT6_NUD_SUCCEED;
	struct neighbour *n = neigh_lookup(&nd_tbl, &rt->rt6i_gateway, rt->dst.dev);
	if (!n)
		return RT6_NUD_SUCCEED;
	u8 state;
	{
		ReadLockBhGuard g(n->lock);
		state = n->nud_state;
	}
	neigh_release(n);
	if ((state & NUD_VALID) || !(state & NUD_FAILED))
		return RT6_NUD_SUCCEED;
	return RT6_NUD_FAIL_PROBE;
}

static int rt6_score_route(const struct rt6_info *rt, int oif, int strict)
{
	int m = rt6_check_dev(rt, oif);
	if (!m && (strict & RT6_LKP_IFACE))
		return RT6_NUD_FAIL_HARD;
	const int pref = static_cast<int>(((rt->rt6i_flags & RT6F_PREF) >> 27) ^ 2);
	m |= pref << 2;
	if (strict & RT6_LKP_REACHABLE) {
		const int n = rt6_check_neigh(rt);
		if (n < 0)
			return n;
	}
	return m;
}

namespace {
struct probe_work {
	struct work_struct work;
	struct in6_addr target;
	struct net_device *dev;
};
} // namespace

static void rt6_probe_deferred(struct work_struct *w)
{
	auto *work = container_of(w, struct probe_work, work);
	struct in6_addr mcaddr;
	addrconf_addr_solict_mult(&work->target, &mcaddr);
	ndisc_send_ns(work->dev, nullptr, &work->target, &mcaddr, nullptr);
	dev_put(work->dev);
	kfree(work);
}

// Asks a router whose reachability is in doubt, at most once per probe
// interval of its neighbour entry.
static void rt6_probe(struct rt6_info *rt)
{
	if (!(rt->rt6i_flags & RT6F_GATEWAY))
		return;
	struct probe_work *work = nullptr;
	struct neighbour *n = neigh_lookup(&nd_tbl, &rt->rt6i_gateway, rt->dst.dev);
	if (n) {
		{
			WriteLockBhGuard g(n->lock);
			const unsigned long interval =
				rt->rt6i_idev ? static_cast<unsigned long>(rt->rt6i_idev->cnf.rtr_probe_interval) : 0;
			if (!(n->nud_state & NUD_VALID) && time_after(jiffies, n->updated + interval)) {
				work = static_cast<struct probe_work *>(kmalloc(sizeof(*work), GFP_ATOMIC));
				if (work)
					__neigh_set_probe_once(n);
			}
		}
		neigh_release(n);
	} else {
		work = static_cast<struct probe_work *>(kmalloc(sizeof(*work), GFP_ATOMIC));
	}
	if (!work)
		return;
	INIT_WORK(&work->work, rt6_probe_deferred);
	work->target = rt->rt6i_gateway;
	dev_hold(rt->dst.dev);
	work->dev = rt->dst.dev;
	schedule_work(&work->work);
}

static struct rt6_info *find_match(struct rt6_info *rt, int oif, int strict, int *mpri, struct rt6_info *match,
				   bool *do_rr)
{
	if (rt6_check_expired(rt))
		return match;
	bool match_do_rr = false;
	int m = rt6_score_route(rt, oif, strict);
	if (m == RT6_NUD_FAIL_DO_RR) {
		match_do_rr = true;
		m = 0;
	} else if (m == RT6_NUD_FAIL_HARD) {
		return match;
	}
	if (strict & RT6_LKP_REACHABLE)
		rt6_probe(rt);
	if (m > *mpri) {
		*do_rr = match_do_rr;
		*mpri = m;
		match = rt;
	}
	return match;
}

static struct rt6_info *find_rr_leaf(struct fib6_node *fn, struct rt6_info *rr_head, u32 metric, int oif, int strict,
				     bool *do_rr)
{
	struct rt6_info *match = nullptr;
	int mpri = -1;
	for (struct rt6_info *rt = rr_head; rt && rt->rt6i_metric == metric; rt = next_route(rt))
		match = find_match(rt, oif, strict, &mpri, match, do_rr);
	for (struct rt6_info *rt = fn->leaf; rt && rt != rr_head && rt->rt6i_metric == metric; rt = next_route(rt))
		match = find_match(rt, oif, strict, &mpri, match, do_rr);
	return match;
}

static struct rt6_info *rt6_select(struct net *net, struct fib6_node *fn, int oif, int strict)
{
	struct rt6_info *rt0 = fn->rr_ptr;
	if (!rt0)
		fn->rr_ptr = rt0 = fn->leaf;
	bool do_rr = false;
	struct rt6_info *match = find_rr_leaf(fn, rt0, rt0->rt6i_metric, oif, strict, &do_rr);
	if (do_rr) {
		struct rt6_info *next = next_route(rt0);
		if (!next || next->rt6i_metric != rt0->rt6i_metric)
			next = fn->leaf;
		if (next != rt0)
			fn->rr_ptr = next;
	}
	return match ? match : net->ipv6->ip6_null_entry;
}

static u32 fold_addr(const struct in6_addr *a)
{
	u64 w0, w1;
	memcpy(&w0, &a->s6_addr[0], 8);
	memcpy(&w1, &a->s6_addr[8], 8);
	const u64 x = w0 ^ w1;
	return static_cast<u32>(x) ^ static_cast<u32>(x >> 32);
}

extern "C" u32 rt6_multipath_hash(const struct flowi6 *fl6)
{
	u32 h = fl6->flowi6_proto ^ fold_addr(&fl6->daddr) ^ fold_addr(&fl6->saddr);
	switch (fl6->flowi6_proto) {
	case 6:
	case 17:
	case 132:
		h ^= fl6->uli.ports.sport;
		h ^= fl6->uli.ports.dport;
		break;
	case 58:
		h ^= fl6->uli.icmpt.type;
		h ^= fl6->uli.icmpt.code;
		break;
	}
	h ^= fl6->flowlabel;
	return h ^ (h >> 7) ^ (h >> 12);
}

static struct rt6_info *rt6_multipath_select(struct rt6_info *match, const struct flowi6 *fl6, int oif, int strict)
{
	unsigned int chosen = rt6_multipath_hash(fl6) % (match->rt6i_nsiblings + 1);
	if (!chosen)
		return match;
	struct rt6_info *sibling;
	list_for_each_entry(sibling, &match->rt6i_siblings, rt6i_siblings) {
		if (chosen == 1) {
			if (rt6_score_route(sibling, oif, strict) < 0)
				break;
			return sibling;
		}
		chosen--;
	}
	return match;
}

// Climbs from fn after a miss; the node to try again, or NULL at the top.
static struct fib6_node *fib6_backtrack(struct fib6_node *fn, const struct in6_addr *saddr)
{
	for (;;) {
		if (fn->fn_flags & FN_TOP_ROOT)
			return nullptr;
		struct fib6_node *pn = fn->parent;
		if (pn->subtree && pn->subtree != fn)
			fn = fib6_lookup(pn->subtree, nullptr, saddr);
		else
			fn = pn;
		if (fn->fn_flags & FN_HAS_ROUTES)
			return fn;
	}
}

static struct rt6_info *rt6_device_match(struct net *net, struct rt6_info *rt, const struct in6_addr *saddr, int oif,
					 int flags)
{
	if (!oif && ipv6_addr_any(saddr))
		return rt;
	struct rt6_info *local = nullptr;
	for (struct rt6_info *sprt = rt; sprt; sprt = next_route(sprt)) {
		struct net_device *dev = sprt->dst.dev;
		if (oif) {
			if (dev->ifindex == oif)
				return sprt;
			if (dev->flags & IFF_LOOPBACK) {
				if (!sprt->rt6i_idev || sprt->rt6i_idev->dev->ifindex != oif) {
					if (flags & RT6_LKP_IFACE)
						continue;
					if (local && local->rt6i_idev && local->rt6i_idev->dev->ifindex == oif)
						continue;
				}
				local = sprt;
			}
		} else if (ipv6_chk_addr(net, saddr, dev, flags & RT6_LKP_IFACE)) {
			return sprt;
		}
	}
	if (oif) {
		if (local)
			return local;
		if (flags & RT6_LKP_IFACE)
			return net->ipv6->ip6_null_entry;
	}
	return rt;
}

extern "C" struct rt6_info *ip6_pol_route_lookup(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
						 int flags)
{
	struct rt6_info *rt;
	ReadLockBhGuard g(table->tb6_lock);
	struct fib6_node *fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
	for (;;) {
		rt = rt6_device_match(net, fn->leaf, &fl6->saddr, fl6->flowi6_oif, flags);
		if (rt->rt6i_nsiblings && fl6->flowi6_oif == 0)
			rt = rt6_multipath_select(rt, fl6, fl6->flowi6_oif, flags);
		if (rt != net->ipv6->ip6_null_entry)
			break;
		fn = fib6_backtrack(fn, &fl6->saddr);
		if (!fn)
			break;
	}
	dst_use(&rt->dst, jiffies);
	return rt;
}

static struct rt6_info *ip6_pol_route(struct net *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
				      int flags)
{
	struct rt6_info *null_entry = net->ipv6->ip6_null_entry;
	const int strict = flags & RT6_LKP_IFACE;
	int reachable = net->ipv6->devconf_all->forwarding ? 0 : RT6_LKP_REACHABLE;
	int attempts = 3;
	struct rt6_info *rt;

	for (;;) {
		{
			ReadLockBhGuard g(table->tb6_lock);
			struct fib6_node *fn;
			for (;;) {
				fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
				for (;;) {
					rt = rt6_select(net, fn, oif, strict | reachable);
					if (rt->rt6i_nsiblings)
						rt = rt6_multipath_select(rt, fl6, oif, strict | reachable);
					if (rt != null_entry)
						break;
					fn = fib6_backtrack(fn, &fl6->saddr);
					if (!fn)
						break;
				}
				if ((rt == null_entry || (rt->rt6i_flags & RT6F_CACHE)) && reachable) {
					// A second pass that does not ask for reachability.
					reachable = 0;
					continue;
				}
				break;
			}
			dst_hold(&rt->dst);
		}
		if (rt == null_entry || (rt->rt6i_flags & RT6F_CACHE))
			break;

		struct rt6_info *nrt;
		if (!(rt->rt6i_flags & (RT6F_NONEXTHOP | RT6F_GATEWAY)))
			nrt = rt6_alloc_cow(rt, &fl6->daddr, &fl6->saddr);
		else if (!(rt->dst.flags & DST_HOST))
			nrt = rt6_alloc_clone(rt, &fl6->daddr);
		else
			break; // a host route through a gateway serves itself

		ip6_rt_put(rt);
		rt = nrt ? nrt : null_entry;
		dst_hold(&rt->dst);
		if (nrt && ip6_ins_rt(nrt) == 0)
			break;
		// Another processor may have inserted the same clone meanwhile.
		if (--attempts <= 0)
			break;
		ip6_rt_put(rt);
	}
	rt->dst.lastuse = jiffies;
	rt->dst.__use++;
	return rt;
}

extern "C" struct rt6_info *ip6_pol_route_input(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
						int flags)
{
	return ip6_pol_route(net, table, fl6->flowi6_iif, fl6, flags);
}

extern "C" struct rt6_info *ip6_pol_route_output(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
						 int flags)
{
	return ip6_pol_route(net, table, fl6->flowi6_oif, fl6, flags);
}

extern "C" struct rt6_info *ip6_route_lookup(struct net *net, struct flowi6 *fl6, int flags)
{
	return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_lookup);
}

// Destinations that only make sense on a given interface.
static bool rt6_need_strict(const struct in6_addr *daddr)
{
	return ipv6_addr_type(daddr) & (ADDRTYPE_MULTICAST | ADDRTYPE_LINKLOCAL | ADDRTYPE_LOOPBACK);
}


extern "C" struct rt6_info *ip6_route_input_lookup(struct net *net, struct net_device *dev, struct flowi6 *fl6,
						   int flags)
{
	if (rt6_need_strict(&fl6->daddr) && dev->type != ARPHRD_PIMREG)
		flags |= RT6_LKP_IFACE;
	return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_input);
}

extern "C" void ip6_route_input(struct sk_buff *skb)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct net *net = dev_net(skb->dev);
	struct flowi6 fl6{};
	fl6.flowi6_iif = skb->dev->ifindex;
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;
	u32 first_word;
	memcpy(&first_word, iph, sizeof(first_word));
	fl6.flowlabel = first_word & htonl(0x0FFFFFFF);
	fl6.flowi6_mark = skb->mark;
	fl6.flowi6_proto = iph->nexthdr;
	skb_dst_drop(skb);
	skb_dst_set(skb, &ip6_route_input_lookup(net, skb->dev, &fl6, RT6_LKP_HAS_SADDR)->dst);
}

// The socket's source-address preferences are not kept yet, so an output
// lookup without a source asks for none.
extern "C" struct rt6_info *ip6_route_output(struct net *net, const struct sock *sk, struct flowi6 *fl6)
{
	int flags = 0;
	fl6->flowi6_iif = 1; // the loopback device's index
	if ((sk && sk->skc_bound_dev_if) || rt6_need_strict(&fl6->daddr))
		flags |= RT6_LKP_IFACE;
	if (!ipv6_addr_any(&fl6->saddr))
		flags |= RT6_LKP_HAS_SADDR;
	return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_output);
}

extern "C" struct rt6_info *rt6_lookup(struct net *net, const struct in6_addr *daddr, const struct in6_addr *saddr,
				       int oif, int strict)
{
	struct flowi6 fl6{};
	fl6.flowi6_oif = oif;
	fl6.daddr = *daddr;
	int flags = strict ? RT6_LKP_IFACE : 0;
	if (saddr) {
		fl6.saddr = *saddr;
		flags |= RT6_LKP_HAS_SADDR;
	}
	struct rt6_info *rt = fib6_rule_lookup(net, &fl6, flags, ip6_pol_route_lookup);
	if (rt->dst.error == 0)
		return rt;
	ip6_rt_put(rt);
	return nullptr;
}

// ---------------------------------------------------------------- routes of ICMPv6 and neighbour discovery replies

// Reply routes, chained through the dst's next link.
static struct dst_entry *icmp6_dst_gc_list;
static DEFINE_SPINLOCK(icmp6_dst_lock);

extern "C" struct rt6_info *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6)
{
	struct inet6_dev *idev = in6_dev_get(dev);
	if (!idev)
		return static_cast<struct rt6_info *>(ERR_PTR(-ENODEV));
	struct net *net = dev_net(dev);
	struct rt6_info *rt = ip6_dst_alloc(net, dev, 0, nullptr);
	if (!rt) {
		in6_dev_put(idev);
		return static_cast<struct rt6_info *>(ERR_PTR(-ENOMEM));
	}
	rt->dst.flags |= DST_HOST;
	rt->dst.output = ip6_output;
	atomic_set(&rt->dst.__refcnt, 1);
	rt->rt6i_gateway = fl6->daddr;
	rt->rt6i_dst.addr = fl6->daddr;
	rt->rt6i_dst.plen = 128;
	rt->rt6i_idev = idev;
	dst_metric_set(&rt->dst, RTAX_HOPLIMIT, 0);
	{
		SpinLockBhGuard g(icmp6_dst_lock);
		rt->dst.next = icmp6_dst_gc_list;
		icmp6_dst_gc_list = &rt->dst;
	}
	fib6_force_start_gc(net);
	return rt;
}

extern "C" int icmp6_dst_gc(void)
{
	int more = 0;
	SpinLockBhGuard g(icmp6_dst_lock);
	struct dst_entry **pprev = &icmp6_dst_gc_list;
	while (struct dst_entry *dst = *pprev) {
		if (!atomic_read(&dst->__refcnt)) {
			*pprev = dst->next;
			dst_free(dst);
		} else {
			pprev = &dst->next;
			++more;
		}
	}
	return more;
}


namespace {
struct ifdown_arg {
	struct net_device *dev;
	struct net *net;
};
} // namespace

static int fib6_ifdown(struct rt6_info *rt, void *p_arg)
{
	const auto *arg = static_cast<const struct ifdown_arg *>(p_arg);
	if ((rt->dst.dev == arg->dev || !arg->dev) && rt != arg->net->ipv6->ip6_null_entry)
		return -1;
	return 0;
}

// Frees the unreferenced reply routes through dev (every one for NULL).
static void icmp6_clean_dev(struct net_device *dev)
{
	SpinLockBhGuard g(icmp6_dst_lock);
	struct dst_entry **pprev = &icmp6_dst_gc_list;
	while (struct dst_entry *dst = *pprev) {
		if ((!dev || dst->dev == dev) && !atomic_read(&dst->__refcnt)) {
			*pprev = dst->next;
			dst_free(dst);
		} else {
			pprev = &dst->next;
		}
	}
}

extern "C" void rt6_ifdown(struct net *net, struct net_device *dev)
{
	struct ifdown_arg arg = {dev, net};
	fib6_clean_all(net, fib6_ifdown, &arg);
	icmp6_clean_dev(dev);
}


// ---------------------------------------------------------------- peers of host routes

// _rt6i_peer holds the peer base (low bit set) until a peer is bound.
static struct inet_peer_base *rt6_peer_base(const struct rt6_info *rt)
{
	return (rt->_rt6i_peer & 1) ? reinterpret_cast<struct inet_peer_base *>(rt->_rt6i_peer & ~1UL) : nullptr;
}

static struct inet_peer *rt6_peer_ptr(const struct rt6_info *rt)
{
	return (rt->_rt6i_peer & 1) ? nullptr : reinterpret_cast<struct inet_peer *>(rt->_rt6i_peer);
}

static void rt6_init_peer(struct rt6_info *rt, struct inet_peer_base *base)
{
	rt->_rt6i_peer = base ? (reinterpret_cast<unsigned long>(base) | 1) : 0;
}

// The route's peer, looked up or made for its destination and bound once.
static struct inet_peer *rt6_get_peer_create(struct rt6_info *rt)
{
	if (struct inet_peer *peer = rt6_peer_ptr(rt))
		return peer;
	struct inet_peer_base *base = rt6_peer_base(rt);
	if (!base)
		return nullptr;
	struct inetpeer_addr key{};
	memcpy(key.a4, &rt->rt6i_dst.addr, sizeof(key.a4));
	key.family = 10;
	struct inet_peer *peer = inet_getpeer(base, &key, 1);
	if (!peer)
		return nullptr;
	const unsigned long expected = reinterpret_cast<unsigned long>(base) | 1;
	if (cmpxchg(&rt->_rt6i_peer, expected, reinterpret_cast<unsigned long>(peer)) != expected) {
		inet_putpeer(peer);
		return rt6_peer_ptr(rt);
	}
	return peer;
}

// A host route writes its metrics in its peer record, shared by every
// route to the same destination.
static u32 *ipv6_cow_metrics(struct dst_entry *dst, unsigned long old)
{
	if (!(dst->flags & DST_HOST))
		return dst_cow_metrics_generic(dst, old);
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
	struct inet_peer *peer = rt6_get_peer_create(rt);
	if (!peer)
		return nullptr;
	u32 *p = peer->metrics;
	if (p[INETPEER_METRICS_NEW] == 0xFFFFFFFFU || (old & DST_METRICS_FORCE_OVERWRITE)) {
		const u32 *old_p = reinterpret_cast<const u32 *>(old & ~DST_METRICS_FLAGS);
		for (int i = 0; i < RTAX_MAX; i++)
			p[i] = old_p[i];
	}
	const unsigned long prev = cmpxchg(&dst->_metrics, old, reinterpret_cast<unsigned long>(p));
	if (prev != old) {
		p = reinterpret_cast<u32 *>(prev & ~DST_METRICS_FLAGS);
		if (prev & DST_METRICS_READ_ONLY)
			p = nullptr;
	}
	return p;
}

// ---------------------------------------------------------------- dst operations


// A route cached by a user stays valid while its node keeps the serial
// number the user saw and it has not expired.
static struct dst_entry *ip6_dst_check(struct dst_entry *dst, u32 cookie)
{
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
	if (!rt->rt6i_node || rt->rt6i_node->fn_sernum != cookie)
		return nullptr;
	if (rt6_check_expired(rt))
		return nullptr;
	return dst;
}

static unsigned int ip6_default_advmss(const struct dst_entry *dst)
{
	const struct net *net = dev_net(dst->dev);
	unsigned int mtu = dst_mtu(dst) - 60;
	if (mtu < static_cast<unsigned int>(net->ipv6->ip6_rt_min_advmss))
		mtu = static_cast<unsigned int>(net->ipv6->ip6_rt_min_advmss);
	// Above the largest payload without jumbograms: "any".
	if (mtu > 65535 - 20)
		mtu = 65535;
	return mtu;
}

static struct dst_entry *ip6_negative_advice(struct dst_entry *dst)
{
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
	if (!rt)
		return nullptr;
	if (rt->rt6i_flags & RT6F_CACHE) {
		if (rt6_check_expired(rt)) {
			ip6_del_rt(rt);
			return nullptr;
		}
		return dst;
	}
	dst_release(dst);
	return nullptr;
}

static void ip6_link_failure(struct sk_buff *skb)
{
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0);
	auto *rt = reinterpret_cast<struct rt6_info *>(skb_dst(skb));
	if (!rt)
		return;
	if (rt->rt6i_flags & RT6F_CACHE) {
		dst_hold(&rt->dst);
		if (ip6_del_rt(rt))
			dst_free(&rt->dst);
	} else if (rt->rt6i_node && (rt->rt6i_flags & RT6F_DEFAULT)) {
		// Every cached copy of the default route goes stale.
		rt->rt6i_node->fn_sernum = 0xFFFFFFFFU;
	}
}

static void ip6_rt_update_pmtu(struct dst_entry *dst, struct sock *, struct sk_buff *, u32 mtu)
{
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
	dst_confirm(dst);
	if (mtu >= dst_mtu(dst) || rt->rt6i_dst.plen != 128)
		return;
	struct net *net = dev_net(dst->dev);
	rt->rt6i_flags |= RT6F_MODIFIED;
	if (mtu < IPV6_MIN_MTU)
		mtu = IPV6_MIN_MTU;
	dst_metric_set(dst, RTAX_MTU, mtu);
	// The learnt value lives for mtu_expires, or less when the route
	// (or what it was cloned from) expires sooner.
	for (struct dst_entry *d = dst; d; d = d->from) {
		const auto *r = reinterpret_cast<const struct rt6_info *>(d);
		if (r->rt6i_flags & RT6F_EXPIRES) {
			if (d != dst)
				dst->expires = d->expires;
			break;
		}
	}
	unsigned long expires = jiffies + static_cast<unsigned long>(net->ipv6->ip6_rt_mtu_expires);
	if (!expires)
		expires = 1;
	if (!(rt->rt6i_flags & RT6F_EXPIRES) || !dst->expires || time_before(expires, dst->expires))
		dst->expires = expires;
	rt->rt6i_flags |= RT6F_EXPIRES;
}

extern "C" void ip6_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u32 mark)
{
	const struct ipv6hdr *iph = reinterpret_cast<const struct ipv6hdr *>(skb->data);
	struct flowi6 fl6{};
	fl6.flowi6_oif = oif;
	fl6.flowi6_mark = mark ? mark : (net->ipv6->fwmark_reflect ? skb->mark : 0);
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;
	u32 first_word;
	memcpy(&first_word, iph, sizeof(first_word));
	fl6.flowlabel = first_word & htonl(0x0FFFFFFF);
	struct rt6_info *rt = ip6_route_output(net, nullptr, &fl6);
	if (!rt->dst.error)
		ip6_rt_update_pmtu(&rt->dst, nullptr, skb, ntohl(mtu));
	ip6_rt_put(rt);
}

extern "C" void ip6_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
	ip6_update_pmtu(skb, sock_net(sk), mtu, sk->skc_bound_dev_if, sk->sk_mark);
}

// ---------------------------------------------------------------- redirects

// Why a redirect was not taken: rate-limited, at debug level, and only
// with the network-warnings setting.
static void redirect_dbg(const char *why)
{
	if (net_msg_warn && net_ratelimit())
		printk(KERN_DEBUG "%s", why);
}

namespace {
// The flow of a redirect lookup, with the router the redirect came from.
struct ip6rd_flowi {
	struct flowi6 fl6;
	struct in6_addr gateway;
};
} // namespace

static void rt6_do_redirect(struct dst_entry *dst, struct sock *, struct sk_buff *skb)
{
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
	const int optlen = static_cast<int>(skb_tail_pointer(skb) - skb_transport_header(skb)) -
			   static_cast<int>(sizeof(struct rd_msg));
	if (optlen < 0) {
		redirect_dbg("IPv6: rt6_do_redirect: packet too short\n");
		return;
	}
	auto *msg = reinterpret_cast<struct rd_msg *>(skb_transport_header(skb));
	if (ipv6_addr_is_multicast(&msg->dest)) {
		redirect_dbg("IPv6: rt6_do_redirect: destination address is multicast\n");
		return;
	}
	bool on_link = false;
	if (ipv6_addr_equal(&msg->dest, &msg->target)) {
		on_link = true;
	} else if (ipv6_addr_type(&msg->target) != (ADDRTYPE_UNICAST | ADDRTYPE_LINKLOCAL)) {
		redirect_dbg("IPv6: rt6_do_redirect: target address is not link-local unicast\n");
		return;
	}
	struct inet6_dev *in6_dev = __in6_dev_get(skb->dev);
	if (!in6_dev || in6_dev->cnf.forwarding || !in6_dev->cnf.accept_redirects)
		return;
	struct ndisc_options ndopts;
	if (!ndisc_parse_options(msg->opt, optlen, &ndopts)) {
		redirect_dbg("IPv6: rt6_redirect: invalid ND options\n");
		return;
	}
	u8 *lladdr = nullptr;
	if (struct nd_opt_hdr *tll = ndopts.nd_opt_array[ND_OPT_TARGET_LL_ADDR]) {
		if (tll->nd_opt_len << 3 != ndisc_opt_addr_space(skb->dev)) {
			redirect_dbg("IPv6: rt6_redirect: invalid link-layer address length\n");
			return;
		}
		lladdr = reinterpret_cast<u8 *>(tll) + 2 + ndisc_addr_option_pad(skb->dev->type);
	}
	if (rt == dev_net(skb->dev)->ipv6->ip6_null_entry) {
		redirect_dbg("IPv6: rt6_redirect: source isn't a valid nexthop for redirect target\n");
		return;
	}

	// The router said so: remember the target as a neighbour (a router
	// unless the destination is on the link), and clone the route.
	dst_confirm(&rt->dst);
	struct neighbour *neigh = neigh_lookup(&nd_tbl, &msg->target, skb->dev);
	if (!neigh)
		neigh = neigh_create(&nd_tbl, &msg->target, skb->dev);
	if (IS_ERR_OR_NULL(neigh))
		return;
	neigh_update(neigh, lladdr, NUD_STALE,
		     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
			     (on_link ? 0 : (NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER)));
	struct rt6_info *nrt = ip6_rt_copy(rt, &msg->dest);
	if (nrt) {
		nrt->rt6i_flags = RT6F_GATEWAY | RT6F_UP | RT6F_DYNAMIC | RT6F_CACHE;
		if (on_link)
			nrt->rt6i_flags &= ~RT6F_GATEWAY;
		memcpy(&nrt->rt6i_gateway, neigh->primary_key, sizeof(nrt->rt6i_gateway));
		if (ip6_ins_rt(nrt) == 0) {
			struct netevent_redirect netevent = {};
			netevent.old = &rt->dst;
			netevent.new_dst = &nrt->dst;
			netevent.new_neigh = neigh;
			netevent.daddr = &msg->dest;
			call_netevent_notifiers(NETEVENT_REDIRECT, &netevent);
			if (rt->rt6i_flags & RT6F_CACHE) {
				dst_hold(&rt->dst);
				ip6_del_rt(rt);
			}
		}
	}
	neigh_release(neigh);
}

static struct rt6_info *__ip6_route_redirect(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int)
{
	auto *rdfl = reinterpret_cast<struct ip6rd_flowi *>(fl6);
	struct rt6_info *null_entry = net->ipv6->ip6_null_entry;
	struct rt6_info *rt;
	ReadLockBhGuard g(table->tb6_lock);
	struct fib6_node *fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
	for (;;) {
		for (rt = fn->leaf; rt; rt = rt6_next(rt)) {
			if (rt6_check_expired(rt))
				continue;
			if (rt->dst.error)
				break;
			if (!(rt->rt6i_flags & RT6F_GATEWAY))
				continue;
			if (fl6->flowi6_oif != rt->dst.dev->ifindex)
				continue;
			if (!ipv6_addr_equal(&rdfl->gateway, &rt->rt6i_gateway))
				continue;
			break;
		}
		if (!rt)
			rt = null_entry;
		else if (rt->dst.error)
			rt = null_entry;
		if (rt != null_entry)
			break;
		fn = fib6_backtrack(fn, &fl6->saddr);
		if (!fn)
			break;
	}
	dst_hold(&rt->dst);
	return rt;
}

static struct rt6_info *ip6_route_redirect(struct net *net, const struct flowi6 *fl6,
					   const struct in6_addr *gateway)
{
	struct ip6rd_flowi rdfl;
	rdfl.fl6 = *fl6;
	rdfl.gateway = *gateway;
	return fib6_rule_lookup(net, &rdfl.fl6, RT6_LKP_HAS_SADDR, __ip6_route_redirect);
}

extern "C" void ip6_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark)
{
	const struct ipv6hdr *iph = reinterpret_cast<const struct ipv6hdr *>(skb->data);
	struct flowi6 fl6{};
	fl6.flowi6_iif = 1; // the loopback device
	fl6.flowi6_oif = oif;
	fl6.flowi6_mark = mark;
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;
	u32 first_word;
	memcpy(&first_word, iph, sizeof(first_word));
	fl6.flowlabel = first_word & htonl(0x0FFFFFFF);
	struct rt6_info *rt = ip6_route_redirect(net, &fl6, &ipv6_hdr(skb)->saddr);
	rt6_do_redirect(&rt->dst, nullptr, skb);
	ip6_rt_put(rt);
}

extern "C" void ip6_redirect_no_header(struct sk_buff *skb, struct net *net, int oif, u32 mark)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	const auto *msg = reinterpret_cast<const struct rd_msg *>(skb_transport_header(skb));
	struct flowi6 fl6{};
	fl6.flowi6_iif = 1;
	fl6.flowi6_oif = oif;
	fl6.flowi6_mark = mark;
	fl6.daddr = msg->dest;
	fl6.saddr = iph->daddr;
	struct rt6_info *rt = ip6_route_redirect(net, &fl6, &iph->saddr);
	rt6_do_redirect(&rt->dst, nullptr, skb);
	ip6_rt_put(rt);
}

extern "C" void ip6_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
	ip6_redirect(skb, sock_net(sk), sk->skc_bound_dev_if, sk->sk_mark);
}

// The neighbour a packet on the route goes to: the gateway, else the
// packet's (or the given) destination; made when absent.
static struct neighbour *ip6_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
	const auto *rt = reinterpret_cast<const struct rt6_info *>(dst);
	const struct in6_addr *key = &rt->rt6i_gateway;
	if (ipv6_addr_any(key))
		key = skb ? &ipv6_hdr(skb)->daddr : static_cast<const struct in6_addr *>(daddr);
	struct neighbour *n = neigh_lookup(&nd_tbl, key, dst->dev);
	if (n)
		return n;
	return neigh_create(&nd_tbl, key, dst->dev);
}

// Cache pressure: collect clones idle for ever shorter times while the
// cache stays full; 1 refuses the new entry.
static int ip6_dst_gc(struct dst_ops *ops)
{
	struct net *net = container_of(ops, struct netns_ipv6, ip6_dst_ops)->net;
	struct netns_ipv6 *ns = net->ipv6;
	const unsigned long now = jiffies;
	int entries = dst_entries_get_fast(ops);
	if (!(time_after(ns->ip6_rt_last_gc + static_cast<unsigned long>(ns->ip6_rt_gc_min_interval), now) &&
	      entries <= ns->ip6_rt_max_size)) {
		ns->ip6_rt_gc_expire++;
		fib6_run_gc(ns->ip6_rt_gc_expire, net, true);
		entries = dst_entries_get_slow(ops);
		if (entries < static_cast<int>(ops->gc_thresh))
			ns->ip6_rt_gc_expire = static_cast<unsigned int>(ns->ip6_rt_gc_timeout) >> 1;
	}
	ns->ip6_rt_gc_expire -= ns->ip6_rt_gc_expire >> ns->ip6_rt_gc_elasticity;
	return entries > ns->ip6_rt_max_size;
}

// ---------------------------------------------------------------- maintenance over all routes

namespace {
struct rt6_mtu_change_arg {
	struct net_device *dev;
	unsigned int mtu;
};
} // namespace

static int rt6_mtu_change_route(struct rt6_info *rt, void *p_arg)
{
	const auto *arg = static_cast<const struct rt6_mtu_change_arg *>(p_arg);
	struct inet6_dev *idev = __in6_dev_get(arg->dev);
	if (!idev || rt->dst.dev != arg->dev || dst_metric_locked(&rt->dst, RTAX_MTU))
		return 0;
	// A smaller device MTU caps every route; a larger one is taken by
	// the routes the device limited.
	const unsigned int mtu = dst_mtu(&rt->dst);
	if (mtu >= arg->mtu || (mtu < arg->mtu && mtu == static_cast<unsigned int>(idev->cnf.mtu6)))
		dst_metric_set(&rt->dst, RTAX_MTU, arg->mtu);
	return 0;
}

extern "C" void rt6_mtu_change(struct net_device *dev, unsigned int mtu)
{
	struct rt6_mtu_change_arg arg = {dev, mtu};
	fib6_clean_all(dev_net(dev), rt6_mtu_change_route, &arg);
}

namespace {
struct prefsrc_arg {
	struct inet6_dev *idev;
	struct net *net;
	struct in6_addr *addr;
};
} // namespace

static int fib6_remove_prefsrc(struct rt6_info *rt, void *p_arg)
{
	const auto *arg = static_cast<const struct prefsrc_arg *>(p_arg);
	if ((!arg->idev || rt->rt6i_idev == arg->idev) && rt != arg->net->ipv6->ip6_null_entry &&
	    ipv6_addr_equal(arg->addr, &rt->rt6i_prefsrc.addr))
		rt->rt6i_prefsrc.plen = 0;
	return 0;
}

extern "C" void rt6_remove_prefsrc(struct inet6_ifaddr *ifp)
{
	struct net *net = dev_net(ifp->idev->dev);
	struct prefsrc_arg arg = {ifp->idev, net, &ifp->addr};
	fib6_clean_all(net, fib6_remove_prefsrc, &arg);
}

static int fib6_clean_tohost(struct rt6_info *rt, void *arg)
{
	const auto *gateway = static_cast<const struct in6_addr *>(arg);
	constexpr u32 ra_route = RT6F_ADDRCONF | RT6F_DEFAULT | RT6F_GATEWAY;
	constexpr u32 gateway_clone = RT6F_CACHE | RT6F_GATEWAY;
	if (((rt->rt6i_flags & ra_route) == ra_route || (rt->rt6i_flags & gateway_clone) == gateway_clone) &&
	    ipv6_addr_equal(gateway, &rt->rt6i_gateway))
		return -1;
	return 0;
}

extern "C" void rt6_clean_tohost(struct net *net, struct in6_addr *gateway)
{
	fib6_clean_all(net, fib6_clean_tohost, gateway);
}

// ---------------------------------------------------------------- blackhole copies

static unsigned int ip6_blackhole_mtu(const struct dst_entry *dst)
{
	const unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
	return mtu ? mtu : dst->dev->mtu;
}

static u32 *ip6_rt_blackhole_cow_metrics(struct dst_entry *, unsigned long) { return nullptr; }
static void ip6_rt_blackhole_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *, u32) {}
static void ip6_rt_blackhole_redirect(struct dst_entry *, struct sock *, struct sk_buff *) {}

static constinit struct dst_ops ip6_dst_blackhole_ops = [] {
	struct dst_ops ops{};
	ops.family = 10;
	ops.protocol = 0xDD86;
	ops.check = ip6_dst_check;
	ops.default_advmss = ip6_default_advmss;
	ops.mtu = ip6_blackhole_mtu;
	ops.cow_metrics = ip6_rt_blackhole_cow_metrics;
	ops.destroy = ip6_dst_destroy;
	ops.update_pmtu = ip6_rt_blackhole_update_pmtu;
	ops.redirect = ip6_rt_blackhole_redirect;
	ops.neigh_lookup = ip6_neigh_lookup;
	return ops;
}();

extern "C" struct dst_entry *ip6_blackhole_route(struct net *net, struct dst_entry *dst_orig)
{
	auto *ort = reinterpret_cast<struct rt6_info *>(dst_orig);
	auto *rt = static_cast<struct rt6_info *>(
		dst_alloc(&ip6_dst_blackhole_ops, ort->dst.dev, 1, DST_OBSOLETE_NONE, 0));
	struct dst_entry *new_dst = nullptr;
	if (rt) {
		new_dst = &rt->dst;
		memset(reinterpret_cast<u8 *>(rt) + sizeof(rt->dst), 0, sizeof(*rt) - sizeof(rt->dst));
		INIT_LIST_HEAD(&rt->rt6i_siblings);
		rt6_init_peer(rt, net->ipv6->peers);
		new_dst->__use = 1;
		new_dst->input = dst_discard;
		new_dst->output = dst_discard_sk;
		if (dst_metrics_read_only(&ort->dst)) {
			new_dst->_metrics = ort->dst._metrics;
		} else if (u32 *to = dst_metrics_write_ptr(new_dst)) {
			memcpy(to, dst_metrics_ptr(&ort->dst), sizeof(u32) * RTAX_MAX);
		}
		rt->rt6i_idev = ort->rt6i_idev;
		if (rt->rt6i_idev)
			in6_dev_hold(rt->rt6i_idev);
		rt->rt6i_gateway = ort->rt6i_gateway;
		rt->rt6i_flags = ort->rt6i_flags;
		rt->rt6i_metric = 0;
		rt->rt6i_dst = ort->rt6i_dst;
		rt->rt6i_src = ort->rt6i_src;
		// Lives only as long as its reference.
		dst_free(new_dst);
	}
	dst_release(dst_orig);
	return new_dst ? new_dst : static_cast<struct dst_entry *>(ERR_PTR(-ENOMEM));
}

// ---------------------------------------------------------------- the route tunables

static int ipv6_sysctl_rtcache_flush(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				     loff_t *ppos)
{
	if (!write)
		return -EINVAL;
	auto *net = static_cast<struct net *>(ctl->extra1);
	const int delay = net->ipv6->flush_delay;
	proc_dointvec(ctl, write, buffer, lenp, ppos);
	fib6_run_gc(delay <= 0 ? 0 : static_cast<unsigned long>(delay), net, delay > 0);
	return 0;
}

namespace {
constexpr struct ctl_table int_entry(const char *name, proc_handler_fn *handler, umode_t mode = 0644)
{
	return {name, nullptr, sizeof(int), mode, nullptr, handler, nullptr, nullptr, nullptr};
}

// The order of the entries is the order the namespace's variables are
// bound in ipv6_route_sysctl_init.
const struct ctl_table ipv6_route_table_template[] = {
	int_entry("flush", ipv6_sysctl_rtcache_flush, 0200),
	int_entry("gc_thresh", proc_dointvec),
	int_entry("max_size", proc_dointvec),
	int_entry("gc_min_interval", proc_dointvec_jiffies),
	int_entry("gc_timeout", proc_dointvec_jiffies),
	int_entry("gc_interval", proc_dointvec_jiffies),
	int_entry("gc_elasticity", proc_dointvec),
	int_entry("mtu_expires", proc_dointvec_jiffies),
	int_entry("min_adv_mss", proc_dointvec),
	int_entry("gc_min_interval_ms", proc_dointvec_ms_jiffies),
	{},
};
} // namespace

extern "C" struct ctl_table *ipv6_route_sysctl_init(struct net *net)
{
	auto *table = static_cast<struct ctl_table *>(
		kmemdup(ipv6_route_table_template, sizeof(ipv6_route_table_template), GFP_KERNEL));
	if (!table)
		return nullptr;
	struct netns_ipv6 *ns = net->ipv6;
	void *const data[] = {&ns->flush_delay,
			      &ns->ip6_dst_ops.gc_thresh,
			      &ns->ip6_rt_max_size,
			      &ns->ip6_rt_gc_min_interval,
			      &ns->ip6_rt_gc_timeout,
			      &ns->ip6_rt_gc_interval,
			      &ns->ip6_rt_gc_elasticity,
			      &ns->ip6_rt_mtu_expires,
			      &ns->ip6_rt_min_advmss,
			      &ns->ip6_rt_gc_min_interval};
	static_assert(sizeof(data) / sizeof(data[0]) + 1 ==
		      sizeof(ipv6_route_table_template) / sizeof(ipv6_route_table_template[0]));
	for (size_t i = 0; i < sizeof(data) / sizeof(data[0]); i++)
		table[i].data = data[i];
	table[0].extra1 = net;
	// Namespaces of other user namespaces see no route files.
	if (net->user_ns != &init_user_ns)
		table[0].procname = nullptr;
	return table;
}

// ---------------------------------------------------------------- the operations of IPv6 routes

static constinit struct dst_ops ip6_dst_ops_template = [] {
	struct dst_ops ops{};
	ops.family = 10;
	ops.protocol = 0xDD86; // 0x86DD in network order
	ops.gc_thresh = 1024;
	ops.gc = ip6_dst_gc;
	ops.check = ip6_dst_check;
	ops.default_advmss = ip6_default_advmss;
	ops.mtu = ip6_mtu;
	ops.cow_metrics = ipv6_cow_metrics;
	ops.destroy = ip6_dst_destroy;
	ops.ifdown = ip6_dst_ifdown;
	ops.negative_advice = ip6_negative_advice;
	ops.link_failure = ip6_link_failure;
	ops.update_pmtu = ip6_rt_update_pmtu;
	ops.redirect = rt6_do_redirect;
	ops.local_out = __ip6_local_out;
	ops.neigh_lookup = ip6_neigh_lookup;
	return ops;
}();

// The namespace's special routes: the null route every failed lookup ends
// on, and the routes prohibit and blackhole rules answer with.
static struct rt6_info *ip6_special_entry_alloc(struct net *net, int error, int (*input)(struct sk_buff *),
						int (*output)(struct sock *, struct sk_buff *))
{
	auto *rt = static_cast<struct rt6_info *>(kzalloc(sizeof(struct rt6_info), GFP_KERNEL));
	if (!rt)
		return nullptr;
	atomic_set(&rt->dst.__refcnt, 1);
	rt->dst.__use = 1;
	rt->dst.obsolete = DST_OBSOLETE_FORCE_CHK;
	rt->dst.error = error;
	rt->dst.input = input;
	rt->dst.output = output;
	rt->dst.path = &rt->dst;
	rt->dst.ops = &net->ipv6->ip6_dst_ops;
	dst_init_metrics(&rt->dst, dst_default_metrics, true);
	rt->rt6i_flags = RT6F_REJECT | RT6F_NONEXTHOP;
	rt->rt6i_protocol = RTPROT_KERNEL;
	rt->rt6i_metric = ~0U;
	atomic_set(&rt->rt6i_ref, 1);
	INIT_LIST_HEAD(&rt->rt6i_siblings);
	return rt;
}

static void ip6_special_entries_free(struct net *net)
{
	kfree(net->ipv6->ip6_null_entry);
	kfree(net->ipv6->ip6_prohibit_entry);
	kfree(net->ipv6->ip6_blk_hole_entry);
}

static int ip6_route_net_init(struct net *net)
{
	struct netns_ipv6 *ns = net->ipv6;
	ns->net = net;
	ns->ip6_dst_ops = ip6_dst_ops_template;
	if (dst_entries_init(&ns->ip6_dst_ops) < 0)
		return -ENOMEM;
	ns->flush_delay = 0;
	ns->ip6_rt_max_size = 4096;
	ns->ip6_rt_gc_min_interval = HZ / 2;
	ns->ip6_rt_gc_timeout = 60 * HZ;
	ns->ip6_rt_gc_interval = 30 * HZ;
	ns->ip6_rt_gc_elasticity = 9;
	ns->ip6_rt_mtu_expires = 10 * 60 * HZ;
	ns->ip6_rt_min_advmss = IPV6_MIN_MTU - 20 - 40;
	ns->ip6_rt_gc_expire = 30 * HZ;
	net->ipv6->ip6_null_entry = ip6_special_entry_alloc(net, -ENETUNREACH, ip6_pkt_discard, ip6_pkt_discard_out);
	net->ipv6->ip6_prohibit_entry = ip6_special_entry_alloc(net, -EACCES, ip6_pkt_prohibit, ip6_pkt_prohibit_out);
	net->ipv6->ip6_blk_hole_entry = ip6_special_entry_alloc(net, -EINVAL, dst_discard, dst_discard_sk);
	if (!net->ipv6->ip6_null_entry || !net->ipv6->ip6_prohibit_entry || !net->ipv6->ip6_blk_hole_entry) {
		ip6_special_entries_free(net);
		dst_entries_destroy(&net->ipv6->ip6_dst_ops);
		return -ENOMEM;
	}
	return 0;
}

static void ip6_route_net_exit(struct net *net)
{
	ip6_special_entries_free(net);
	dst_entries_destroy(&net->ipv6->ip6_dst_ops);
}

// /proc/net/rt6_stats: the tree counters and the live route entries.
static int rt6_stats_seq_show(struct seq_file *seq, void *)
{
	auto *net = static_cast<struct net *>(seq->private_);
	const struct rt6_statistics *st = net->ipv6->rt6_stats;
	seq_printf(seq, "%04x %04x %04x %04x %04x %04x %04x\n", st->fib_nodes, st->fib_route_nodes, st->fib_rt_alloc,
		   st->fib_rt_entries, st->fib_rt_cache, dst_entries_get_slow(&net->ipv6->ip6_dst_ops),
		   st->fib_discarded_routes);
	return 0;
}

static const struct file_operations rt6_stats_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = [](struct inode *inode, struct file *file) { return single_open_net(inode, file, rt6_stats_seq_show); },
	.release = single_release_net,
};
static constexpr char rt6_stats_proc_name[] = "rt6_stats";
static constinit struct pernet_operations rt6_stats_proc_ops =
	proc_net_file_ops<rt6_stats_proc_name, &rt6_stats_seq_fops>();

// The special routes go out through the namespace's loopback device once
// it exists. They hold no reference on it: the namespace's lookups end
// before its loopback device goes, when the link is cleared.
static int ip6_route_dev_notify(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	if (!(dev->flags & IFF_LOOPBACK))
		return NOTIFY_OK;
	struct netns_ipv6 *ns = dev_net(dev)->ipv6;
	struct rt6_info *const specials[] = {ns->ip6_null_entry, ns->ip6_prohibit_entry, ns->ip6_blk_hole_entry};
	for (struct rt6_info *special : specials) {
		if (event == NETDEV_REGISTER) {
			special->dst.dev = dev;
			special->rt6i_idev = __in6_dev_get_rtnl(dev);
		} else if (event == NETDEV_UNREGISTER && special->dst.dev == dev) {
			special->dst.dev = nullptr;
			special->rt6i_idev = nullptr;
		}
	}
	return NOTIFY_OK;
}

static struct notifier_block ip6_route_dev_notifier = {.notifier_call = ip6_route_dev_notify};

// After the address configuration's notifier, so that the loopback device
// has its IPv6 record when the null route takes it.
extern "C" int ip6_route_init_late(void) { return register_netdevice_notifier(&ip6_route_dev_notifier); }

static constinit struct pernet_operations ip6_route_net_ops = pernet_ops(ip6_route_net_init, ip6_route_net_exit);

// The namespace's peer records of host routes made without a table.
static int ipv6_inetpeer_init(struct net *net)
{
	auto *base = static_cast<struct inet_peer_base *>(kmalloc(sizeof(struct inet_peer_base), GFP_KERNEL));
	if (!base)
		return -ENOMEM;
	inet_peer_base_init(base);
	net->ipv6->peers = base;
	return 0;
}

static void ipv6_inetpeer_exit(struct net *net)
{
	struct inet_peer_base *base = net->ipv6->peers;
	net->ipv6->peers = nullptr;
	inetpeer_invalidate_tree(base);
	kfree(base);
}

static constinit struct pernet_operations ipv6_inetpeer_ops = pernet_ops(ipv6_inetpeer_init, ipv6_inetpeer_exit);

// Start-up of IPv6 routing; each failure undoes the steps before it.
extern "C" int ip6_route_init(void)
{
	ip6_dst_cache = kmem_cache_create("ip6_dst_cache", sizeof(struct rt6_info), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!ip6_dst_cache)
		return -ENOMEM;
	ip6_dst_ops_template.kmem_cachep = ip6_dst_cache;
	ip6_dst_blackhole_ops.kmem_cachep = ip6_dst_cache;
	int err = -ENOMEM;
	if (dst_entries_init(&ip6_dst_blackhole_ops) < 0)
		goto out_cache;
	err = register_pernet_subsys(&ipv6_inetpeer_ops);
	if (err)
		goto out_blackhole;
	err = register_pernet_subsys(&ip6_route_net_ops);
	if (err)
		goto out_peers;
	err = fib6_init();
	if (err)
		goto out_route;
	err = fib6_rules_init();
	if (err)
		goto out_route;
	err = ipv6_route_proc_init();
	if (err)
		goto out_rules;
	err = register_pernet_subsys(&rt6_stats_proc_ops);
	if (err)
		goto out_rules;
	if (__rtnl_register(10, RTM_NEWROUTE, inet6_rtm_newroute, nullptr, nullptr) ||
	    __rtnl_register(10, RTM_DELROUTE, inet6_rtm_delroute, nullptr, nullptr) ||
	    __rtnl_register(10, RTM_GETROUTE, inet6_rtm_getroute, inet6_dump_fib, nullptr)) {
		unregister_pernet_subsys(&rt6_stats_proc_ops);
		err = -ENOBUFS;
		goto out_rules;
	}
	err = xfrm6_init();
	if (err) {
		unregister_pernet_subsys(&rt6_stats_proc_ops);
		goto out_rules;
	}
	return 0;

out_rules:
	fib6_rules_cleanup();
out_route:
	unregister_pernet_subsys(&ip6_route_net_ops);
out_peers:
	unregister_pernet_subsys(&ipv6_inetpeer_ops);
out_blackhole:
	dst_entries_destroy(&ip6_dst_blackhole_ops);
out_cache:
	kmem_cache_destroy(ip6_dst_cache);
	return err;
}

// Tear-down; the netlink handlers stay registered.
extern "C" void ip6_route_cleanup(void)
{
	xfrm6_fini();
	unregister_netdevice_notifier(&ip6_route_dev_notifier);
	unregister_pernet_subsys(&rt6_stats_proc_ops);
	fib6_rules_cleanup();
	unregister_pernet_subsys(&ipv6_inetpeer_ops);
	unregister_pernet_subsys(&ip6_route_net_ops);
	dst_entries_destroy(&ip6_dst_blackhole_ops);
	kmem_cache_destroy(ip6_dst_cache);
}
