// IPv6 route requests on devices of the test's own: the checks and
// storing of route additions, deletion by key, reject routes and their
// message types, multipath requests and their roll-back, attributes that
// are too short (refused before anything past them is read), and the
// routes learnt from router advertisements.
#include <varno/addrconf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ip6_route.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/netns_ipv6.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/sockios.h>

#include "ip6_ktest_fixtures.h"

using ip6_ktest::a6;
using ip6_ktest::add_usable_address;
using ip6_ktest::find_route;
using ip6_ktest::Request;
using ip6_ktest::TestDevice;

namespace {

bool present(const struct in6_addr &dst, int plen, u32 table_id = RT6_TABLE_MAIN)
{
	struct rt6_info *rt = find_route(&init_net, dst, plen, table_id);
	if (rt)
		ip6_rt_put(rt);
	return rt != nullptr;
}

struct fib6_config config(const struct in6_addr &dst, int plen, int ifindex)
{
	return ip6_ktest::route_config(&init_net, dst, plen, ifindex);
}

// A multipath block of next hops on ifindex, each with a gateway of
// gw_len bytes taken from gws.
struct nlattr *multipath(Request &req, int ifindex, const struct in6_addr *gws, int n, int gw_len)
{
	struct nlattr *mp = req.attr(RTA_MULTIPATH, nullptr, 0);
	for (int i = 0; i < n; i++) {
		auto *rtnh = static_cast<struct rtnexthop *>(req.grow(mp, sizeof(struct rtnexthop)));
		rtnh->rtnh_len = static_cast<u16>(sizeof(*rtnh) + NLA_HDRLEN + gw_len);
		rtnh->rtnh_ifindex = ifindex;
		auto *gw = static_cast<struct nlattr *>(req.grow(mp, NLA_HDRLEN + NLA_ALIGN(gw_len)));
		gw->nla_type = RTA_GATEWAY;
		gw->nla_len = static_cast<u16>(NLA_HDRLEN + gw_len);
		memcpy(reinterpret_cast<u8 *>(gw) + NLA_HDRLEN, &gws[i], static_cast<size_t>(gw_len));
	}
	return mp;
}

} // namespace

KTEST(ipv6_route_requests, short_attributes_are_refused_before_anything_past_them_is_read)
{
	TestDevice t;
	KT_ASSERT(t.get());
	// The address the preferred source names, usable on the device.
	const struct in6_addr src = a6(0x2001, 0xDB8, 0x7700, 1);
	struct inet6_ifaddr *ifp = add_usable_address(t.get(), src);
	KT_ASSERT(!IS_ERR(ifp));
	const struct in6_addr dst = a6(0x2001, 0xDB8, 0x7701);
	const u8 *src_bytes = src.s6_addr;

	// A preferred source of 4 bytes, followed (outside the message) by
	// the rest of the device's address: read whole, it would be valid.
	{
		Request r(RTM_NEWROUTE);
		KT_ASSERT(r.ok());
		r.u32_attr(RTA_OIF, static_cast<u32>(t.index()));
		r.attr(RTA_DST, &dst, 16);
		r.attr(RTA_PREFSRC, src_bytes, 4);
		r.trail(src_bytes + 4, 12);
		KT_EXPECT_EQ(r.send(inet6_rtm_newroute), -EINVAL);
		KT_EXPECT(!present(dst, 64));
	}
	{
		Request r(RTM_NEWROUTE);
		KT_ASSERT(r.ok());
		r.u32_attr(RTA_OIF, static_cast<u32>(t.index()));
		r.attr(RTA_DST, &dst, 16);
		r.attr(RTA_PREFSRC, src_bytes, 16);
		KT_EXPECT_EQ(r.send(inet6_rtm_newroute), 0);
		struct rt6_info *rt = find_route(&init_net, dst, 64);
		KT_ASSERT(rt);
		KT_EXPECT_EQ(rt->rt6i_prefsrc.plen, 128);
		KT_EXPECT(ipv6_addr_equal(&rt->rt6i_prefsrc.addr, &src));
		ip6_rt_put(rt);
	}
	{
		Request r(RTM_DELROUTE);
		KT_ASSERT(r.ok());
		r.attr(RTA_DST, &dst, 16);
		KT_EXPECT_EQ(r.send(inet6_rtm_delroute), 0);
		KT_EXPECT(!present(dst, 64));
	}

	// A table number of 2 bytes whose 2 following bytes would make table
	// 0x7f61 of it.
	{
		Request r(RTM_NEWROUTE);
		KT_ASSERT(r.ok());
		r.u32_attr(RTA_OIF, static_cast<u32>(t.index()));
		r.attr(RTA_DST, &dst, 16);
		const u16 low = 0x7F61, high = 0;
		r.attr(RTA_TABLE, &low, 2);
		r.trail(&high, 2);
		KT_EXPECT_EQ(r.send(inet6_rtm_newroute), -EINVAL);
		KT_EXPECT(fib6_get_table(&init_net, 0x7F61) == nullptr);
		KT_EXPECT(!present(dst, 64));
	}
	{
		Request r(RTM_NEWROUTE);
		KT_ASSERT(r.ok());
		r.u32_attr(RTA_OIF, static_cast<u32>(t.index()));
		r.attr(RTA_DST, &dst, 16);
		r.u32_attr(RTA_TABLE, 0x7F62);
		KT_EXPECT_EQ(r.send(inet6_rtm_newroute), 0);
		KT_EXPECT(present(dst, 64, 0x7F62));
	}

	// A mark of 2 bytes in a route query.
	{
		Request r(RTM_GETROUTE, 0);
		KT_ASSERT(r.ok());
		r.attr(RTA_DST, &dst, 16);
		const u16 mark = 7;
		r.attr(RTA_MARK, &mark, 2);
		r.trail("\xff\xff", 2);
		KT_EXPECT_EQ(r.send(inet6_rtm_getroute), -EINVAL);
	}

	// A next hop whose gateway has 4 bytes, the rest of a link-local
	// gateway following the message.
	const struct in6_addr gws[2] = {a6(0xFE80, 0, 0, 5), a6(0xFE80, 0, 0, 6)};
	{
		Request r(RTM_NEWROUTE);
		KT_ASSERT(r.ok());
		r.attr(RTA_DST, &dst, 16);
		multipath(r, t.index(), gws, 1, 4);
		r.trail(gws[0].s6_addr + 4, 12);
		KT_EXPECT_EQ(r.send(inet6_rtm_newroute), -EINVAL);
		KT_EXPECT(!present(dst, 64));
	}
	// Whole gateways: the two next hops become siblings, and are deleted
	// together.
	{
		Request r(RTM_NEWROUTE);
		KT_ASSERT(r.ok());
		r.attr(RTA_DST, &dst, 16);
		multipath(r, t.index(), gws, 2, 16);
		KT_EXPECT_EQ(r.send(inet6_rtm_newroute), 0);
		struct rt6_info *rt = find_route(&init_net, dst, 64);
		KT_ASSERT(rt);
		KT_EXPECT_EQ(rt->rt6i_nsiblings, 1U);
		ip6_rt_put(rt);
	}
	{
		Request r(RTM_DELROUTE);
		KT_ASSERT(r.ok());
		r.attr(RTA_DST, &dst, 16);
		multipath(r, t.index(), gws, 2, 16);
		KT_EXPECT_EQ(r.send(inet6_rtm_delroute), 0);
		KT_EXPECT(!present(dst, 64));
	}
	RtnlGuard rtnl;
	ipv6_del_addr(ifp);
}

KTEST(ipv6_route_requests, additions_are_checked_and_stored_as_their_prefix)
{
	TestDevice t;
	KT_ASSERT(t.get());
	const int ifindex = t.index();
	struct {
		const char *what;
		struct in6_addr dst;
		int plen, ifindex;
		u32 flags;
		struct in6_addr gw, prefsrc;
		int err;
	} cases[] = {
		{"prefix length 129", a6(0x2001, 0xDB8, 0x7710), 129, ifindex, RT6F_UP, {}, {}, -EINVAL},
		{"unknown device", a6(0x2001, 0xDB8, 0x7711), 64, 0x7FFFFFF0, RT6F_UP, {}, {}, -ENODEV},
		{"no device", a6(0x2001, 0xDB8, 0x7712), 64, 0, RT6F_UP, {}, {}, -ENODEV},
		{"global gateway off-link", a6(0x2001, 0xDB8, 0x7713), 64, ifindex, RT6F_UP | RT6F_GATEWAY,
		 a6(0x2001, 0xDB8, 0x7799, 1), {}, -EHOSTUNREACH},
		{"multicast gateway", a6(0x2001, 0xDB8, 0x7714), 64, ifindex, RT6F_UP | RT6F_GATEWAY,
		 a6(0xFF02, 0, 0, 1), {}, -EINVAL},
		{"link-local gateway without device", a6(0x2001, 0xDB8, 0x7715), 64, 0, RT6F_UP | RT6F_GATEWAY,
		 a6(0xFE80, 0, 0, 1), {}, -EINVAL},
		{"preferred source not on the device", a6(0x2001, 0xDB8, 0x7716), 64, ifindex, RT6F_UP, {},
		 a6(0x2001, 0xDB8, 0x7798, 1), -EINVAL},
	};
	RtnlGuard rtnl;
	for (const auto &c : cases) {
		struct fib6_config cfg = config(c.dst, c.plen, c.ifindex);
		cfg.fc_flags = c.flags;
		cfg.fc_gateway = c.gw;
		cfg.fc_prefsrc = c.prefsrc;
		const int got = ip6_route_add(&cfg);
		if (got != c.err)
			pr_info("case: %s\n", c.what);
		KT_EXPECT_EQ(got, c.err);
		KT_EXPECT(c.plen > 128 || !present(c.dst, c.plen));
	}

	// An address with host bits is stored as its prefix, with the
	// defaults of a request without metric and protocol.
	const struct in6_addr host_bits = a6(0x2001, 0xDB8, 0x7720, 1);
	const struct in6_addr prefix = a6(0x2001, 0xDB8, 0x7720);
	struct fib6_config cfg = config(host_bits, 64, ifindex);
	KT_ASSERT_EQ(ip6_route_add(&cfg), 0);
	struct rt6_info *rt = find_route(&init_net, prefix, 64);
	KT_ASSERT(rt);
	KT_EXPECT(ipv6_addr_equal(&rt->rt6i_dst.addr, &prefix));
	KT_EXPECT_EQ(rt->rt6i_metric, 1024U);
	KT_EXPECT_EQ(rt->rt6i_protocol, RTPROT_BOOT);
	KT_EXPECT(rt->dst.dev == t.get());
	ip6_rt_put(rt);
	// A global gateway is accepted once a route without one reaches it
	// on the device.
	struct fib6_config via = config(a6(0x2001, 0xDB8, 0x7721), 64, ifindex);
	via.fc_flags |= RT6F_GATEWAY;
	via.fc_gateway = a6(0x2001, 0xDB8, 0x7720, 9);
	KT_EXPECT_EQ(ip6_route_add(&via), 0);
	KT_EXPECT(present(via.fc_dst, 64));

	// Deleting by key: the gateway and metric must match; a table that
	// does not exist and a key without a route give -ESRCH.
	struct fib6_config del = config(via.fc_dst, 64, ifindex);
	del.fc_flags |= RT6F_GATEWAY;
	del.fc_gateway = a6(0x2001, 0xDB8, 0x7720, 8);
	KT_EXPECT_EQ(ip6_route_del(&del), -ESRCH);
	del.fc_gateway = via.fc_gateway;
	del.fc_metric = 7;
	KT_EXPECT_EQ(ip6_route_del(&del), -ESRCH);
	del.fc_metric = 0;
	KT_EXPECT_EQ(ip6_route_del(&del), 0);
	KT_EXPECT_EQ(ip6_route_del(&del), -ESRCH);
	del.fc_table = 0x7F63;
	KT_EXPECT_EQ(ip6_route_del(&del), -ESRCH);
	struct fib6_config gone = config(prefix, 64, 0);
	KT_EXPECT_EQ(ip6_route_del(&gone), 0);
	KT_EXPECT(!present(prefix, 64));
	// The ioctl knows two commands; others are refused first.
	KT_EXPECT_EQ(ipv6_route_ioctl(&init_net, SIOCADDRT + 7, nullptr), -EINVAL);
}

KTEST(ipv6_route_requests, reject_routes_keep_their_type_and_loopback_routes_become_unreachable)
{
	struct net_device *lo = init_net.loopback_dev;
	struct {
		u32 type;
		int error;
	} cases[] = {
		{RTN_UNREACHABLE, -ENETUNREACH},
		{RTN_BLACKHOLE, -EINVAL},
		{RTN_PROHIBIT, -EACCES},
		{RTN_THROW, -EAGAIN},
		{RTN_UNICAST, -ENETUNREACH}, // a plain route on loopback
	};
	RtnlGuard rtnl;
	for (const auto &c : cases) {
		const struct in6_addr dst = a6(0x2001, 0xDB8, static_cast<u16>(0x7730 + c.type));
		struct fib6_config cfg = config(dst, 64, lo->ifindex);
		cfg.fc_type = c.type;
		if (c.type != RTN_UNICAST)
			cfg.fc_flags |= RT6F_REJECT;
		KT_ASSERT_EQ(ip6_route_add(&cfg), 0);
		struct rt6_info *rt = find_route(&init_net, dst, 64);
		KT_ASSERT(rt);
		KT_EXPECT_EQ(rt->rt6i_flags, RT6F_REJECT | RT6F_NONEXTHOP);
		KT_EXPECT_EQ(rt->dst.error, c.error);
		KT_EXPECT(rt->dst.dev == lo);
		// Encoded back with the type its error stands for.
		struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
		KT_ASSERT(skb);
		KT_EXPECT(rt6_fill_node(&init_net, skb, rt, nullptr, nullptr, 0, RTM_NEWROUTE, 0, 0, 0, 0, 0) > 0);
		const auto *rtm = static_cast<const struct rtmsg *>(nlmsg_data(reinterpret_cast<struct nlmsghdr *>(skb->data)));
		KT_EXPECT_EQ(static_cast<u32>(rtm->rtm_type), c.type == RTN_UNICAST ? static_cast<u32>(RTN_UNREACHABLE) : c.type);
		KT_EXPECT_EQ(rtm->rtm_dst_len, 64);
		kfree_skb(skb);
		ip6_rt_put(rt);
		struct fib6_config del = config(dst, 64, 0);
		KT_EXPECT_EQ(ip6_route_del(&del), 0);
	}
}

KTEST(ipv6_route_requests, a_failed_next_hop_takes_back_the_ones_before_it)
{
	TestDevice t;
	KT_ASSERT(t.get());
	const struct in6_addr dst = a6(0x2001, 0xDB8, 0x7740);
	Request r(RTM_NEWROUTE);
	KT_ASSERT(r.ok());
	r.attr(RTA_DST, &dst, 16);
	const struct in6_addr gws[3] = {a6(0xFE80, 0, 0, 1), a6(0xFE80, 0, 0, 2), a6(0xFE80, 0, 0, 3)};
	struct nlattr *mp = multipath(r, t.index(), gws, 3, 16);
	// The third next hop names a device that does not exist.
	auto *third = reinterpret_cast<struct rtnexthop *>(reinterpret_cast<u8 *>(mp) + NLA_HDRLEN +
							   2 * (sizeof(struct rtnexthop) + NLA_HDRLEN + 16));
	third->rtnh_ifindex = 0x7FFFFFF0;
	KT_EXPECT_EQ(r.send(inet6_rtm_newroute), -ENODEV);
	KT_EXPECT(!present(dst, 64));
}

KTEST(ipv6_route_requests, router_advertisements_add_refresh_and_remove_their_routes)
{
	TestDevice t;
	KT_ASSERT(t.get());
	const struct in6_addr router = a6(0xFE80, 0, 0, 0x77);

	// Default router: added with its preference, found again, purged.
	struct rt6_info *dflt = rt6_add_dflt_router(&router, t.get(), 1);
	KT_ASSERT(dflt);
	KT_EXPECT_EQ(dflt->rt6i_flags & (RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_DEFAULT | RT6F_PREF),
		     RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_DEFAULT | (1U << 27));
	KT_EXPECT_EQ(dflt->rt6i_dst.plen, 0);
	ip6_rt_put(dflt);
	struct rt6_info *again = rt6_get_dflt_router(&router, t.get());
	KT_EXPECT(again == dflt);
	if (again)
		ip6_rt_put(again);
	rt6_purge_dflt_routers(&init_net);
	KT_EXPECT(rt6_get_dflt_router(&router, t.get()) == nullptr);

	// Route information options.
	struct option {
		u8 type, length, prefix_len, flags;
		u32 lifetime;
		u8 prefix[16];
	};
	const auto opt = [](u8 length, u8 plen, u8 pref, u32 lifetime) {
		struct option o{};
		o.type = 24;
		o.length = length;
		o.prefix_len = plen;
		o.flags = static_cast<u8>(pref << 3);
		o.lifetime = htonl(lifetime);
		const u8 bytes[16] = {0x20, 0x01, 0x0D, 0xB8, 0x77, 0x50, 0xAA, 0xBB, 1, 2, 3, 4, 5, 6, 7, 8};
		memcpy(o.prefix, bytes, sizeof(bytes));
		return o;
	};
	struct {
		const char *what;
		struct option o;
		int len, err;
	} refused[] = {
		{"shorter than 8", opt(1, 0, 0, 60), 7, -EINVAL},
		{"length 4", opt(4, 48, 0, 60), 24, -EINVAL},
		{"prefix length 129", opt(3, 129, 0, 60), 24, -EINVAL},
		{"prefix length 48 in length 1", opt(1, 48, 0, 60), 8, -EINVAL},
		{"prefix length 65 in length 2", opt(2, 65, 0, 60), 16, -EINVAL},
		{"preference 2", opt(2, 48, 2, 60), 16, -EINVAL},
	};
	for (auto &c : refused) {
		const int got = rt6_route_rcv(t.get(), reinterpret_cast<u8 *>(&c.o), c.len, &router);
		if (got != c.err)
			pr_info("case: %s\n", c.what);
		KT_EXPECT_EQ(got, c.err);
	}
	const struct in6_addr p48 = a6(0x2001, 0xDB8, 0x7750);
	KT_EXPECT(!present(p48, 48));
	// Lifetime 0 for an unknown prefix does nothing.
	struct option o = opt(2, 48, 3, 0);
	KT_EXPECT_EQ(rt6_route_rcv(t.get(), reinterpret_cast<u8 *>(&o), 16, &router), 0);
	KT_EXPECT(!present(p48, 48));
	// Length 2 with prefix length 48: the first 6 bytes make the prefix.
	o = opt(2, 48, 3, 60);
	KT_EXPECT_EQ(rt6_route_rcv(t.get(), reinterpret_cast<u8 *>(&o), 16, &router), 0);
	struct rt6_info *rt = find_route(&init_net, p48, 48);
	KT_ASSERT(rt);
	KT_EXPECT_EQ(rt->rt6i_flags & (RT6F_ROUTEINFO | RT6F_EXPIRES | RT6F_PREF),
		     RT6F_ROUTEINFO | RT6F_EXPIRES | (3U << 27));
	KT_EXPECT(ipv6_addr_equal(&rt->rt6i_gateway, &router));
	ip6_rt_put(rt);
	// Refreshed with an infinite lifetime and a new preference.
	o = opt(2, 48, 1, 0xFFFFFFFF);
	KT_EXPECT_EQ(rt6_route_rcv(t.get(), reinterpret_cast<u8 *>(&o), 16, &router), 0);
	rt = find_route(&init_net, p48, 48);
	KT_ASSERT(rt);
	KT_EXPECT_EQ(rt->rt6i_flags & (RT6F_EXPIRES | RT6F_PREF), 1U << 27);
	ip6_rt_put(rt);
	// Lifetime 0 removes it.
	o = opt(2, 48, 1, 0);
	KT_EXPECT_EQ(rt6_route_rcv(t.get(), reinterpret_cast<u8 *>(&o), 16, &router), 0);
	KT_EXPECT(!present(p48, 48));
	// A default route by option, taken away again by a zero lifetime.
	o = opt(1, 0, 0, 60);
	KT_EXPECT_EQ(rt6_route_rcv(t.get(), reinterpret_cast<u8 *>(&o), 8, &router), 0);
	rt = rt6_get_dflt_router(&router, t.get());
	KT_ASSERT(rt);
	KT_EXPECT(rt->rt6i_flags & RT6F_ROUTEINFO);
	ip6_rt_put(rt);
	o = opt(1, 0, 0, 0);
	KT_EXPECT_EQ(rt6_route_rcv(t.get(), reinterpret_cast<u8 *>(&o), 8, &router), 0);
	KT_EXPECT(rt6_get_dflt_router(&router, t.get()) == nullptr);
}
