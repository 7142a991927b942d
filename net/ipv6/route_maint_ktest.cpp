// The upkeep of IPv6 routes, in a network namespace of the test's own:
// path-MTU updates of host clones, validity by serial number, negative
// advice, device MTU changes, removal of a preferred source, routers that
// became hosts, and redirects accepted and refused.
#include <varno/addrconf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/netns_ipv6.h>
#include <varno/skbuff.h>
#include <varno/user_namespace.h>
#include <varno/printk.h>
#include <uapi/varno/sched.h>

#include "ip6_ktest_fixtures.h"

using ip6_ktest::a6;
using ip6_ktest::add_usable_address;
using ip6_ktest::find_route;
using ip6_ktest::Namespace;
using ip6_ktest::route_config;
using ip6_ktest::TestDevice;

namespace {


// Adds dst/plen through dev to the main table, through the router gw
// when given, with the preferred source prefsrc when given.
int add_route(struct net *net, const struct in6_addr &dst, int plen, struct net_device *dev,
	      const struct in6_addr *gw = nullptr, const struct in6_addr *prefsrc = nullptr)
{
	struct fib6_config cfg = route_config(net, dst, plen, dev->ifindex);
	if (gw) {
		cfg.fc_flags |= RT6F_GATEWAY;
		cfg.fc_gateway = *gw;
	}
	if (prefsrc)
		cfg.fc_prefsrc = *prefsrc;
	RtnlGuard rtnl;
	return ip6_route_add(&cfg);
}

struct rt6_info *output(struct net *net, const struct in6_addr &d)
{
	struct flowi6 fl6{};
	fl6.daddr = d;
	return ip6_route_output(net, nullptr, &fl6);
}

// A redirect received on dev from router `from`: destination dest is
// better reached through target.
struct sk_buff *redirect(struct net_device *dev, const struct in6_addr &from, const struct in6_addr &target,
			 const struct in6_addr &dest)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *ip6 = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
	memset(ip6, 0, sizeof(*ip6));
	ip6->version = 6;
	ip6->nexthdr = 58;
	ip6->hop_limit = 255;
	ip6->saddr = from;
	ip6->daddr = a6(0xFE80, 0, 0, 0x99);
	skb_set_transport_header(skb, static_cast<int>(sizeof(struct ipv6hdr)));
	u8 *msg = static_cast<u8 *>(skb_put(skb, 40));
	memset(msg, 0, 40);
	msg[0] = 137;
	memcpy(msg + 8, &target, 16);
	memcpy(msg + 24, &dest, 16);
	skb->dev = dev;
	return skb;
}

// Runs body in a network namespace of its own, with one test device there.
template <typename Body>
void in_namespace_with_device(struct ktest *__kt, Body body)
{
	Namespace ns;
	KT_ASSERT(ns.ok());
	struct net *net = ns.get();
	TestDevice a(net);
	KT_ASSERT(a.get());
	body(net, a);
}

} // namespace

KTEST(ipv6_route_upkeep, packet_too_big_lowers_a_host_clone_for_ten_minutes)
{
	in_namespace_with_device(KT_CURRENT, [&](struct net *net, TestDevice &a) {
		const struct in6_addr pfx = a6(0x2001, 0xDB8, 0x7E00);
		KT_ASSERT_EQ(add_route(net, pfx, 48, a.get()), 0);
		struct rt6_info *clone = output(net, a6(0x2001, 0xDB8, 0x7E00, 5));
		KT_ASSERT(clone->rt6i_flags & RT6F_CACHE);
		KT_EXPECT_EQ(clone->rt6i_dst.plen, 128);
		KT_EXPECT_EQ(dst_mtu(&clone->dst), 1500U);
		// The cookie a socket would keep: valid until the node changes.
		const u32 cookie = clone->rt6i_node->fn_sernum;
		KT_EXPECT(clone->dst.ops->check(&clone->dst, cookie) == &clone->dst);
		KT_EXPECT(clone->dst.ops->check(&clone->dst, cookie + 1) == nullptr);

		const unsigned long before = jiffies;
		clone->dst.ops->update_pmtu(&clone->dst, nullptr, nullptr, 1000);
		KT_EXPECT_EQ(dst_mtu(&clone->dst), 1280U);
		KT_EXPECT_EQ(clone->rt6i_flags & (RT6F_MODIFIED | RT6F_EXPIRES), RT6F_MODIFIED | RT6F_EXPIRES);
		KT_EXPECT(!time_before(clone->dst.expires, before + 600 * HZ));
		KT_EXPECT(!time_after(clone->dst.expires, jiffies + 600 * HZ));
		// A larger value changes nothing.
		clone->dst.ops->update_pmtu(&clone->dst, nullptr, nullptr, 1300);
		KT_EXPECT_EQ(dst_mtu(&clone->dst), 1280U);
		// An expired route is no longer valid.
		clone->dst.expires = jiffies - 1;
		KT_EXPECT(clone->dst.ops->check(&clone->dst, clone->rt6i_node ? clone->rt6i_node->fn_sernum : 0) ==
			  nullptr);
		// Negative advice deletes the expired clone, taking the reference it
		// was given; the fixture keeps its own to look.
		dst_hold(&clone->dst);
		KT_EXPECT(clone->dst.ops->negative_advice(&clone->dst) == nullptr);
		KT_EXPECT(clone->rt6i_node == nullptr);
		ip6_rt_put(clone);

		// A prefix route is not a path: its MTU stays.
		struct rt6_info *rt = find_route(net, pfx, 48);
		KT_ASSERT(rt);
		rt->dst.ops->update_pmtu(&rt->dst, nullptr, nullptr, 1300);
		KT_EXPECT_EQ(dst_mtu(&rt->dst), 1500U);
		KT_EXPECT(!(rt->rt6i_flags & RT6F_MODIFIED));
		ip6_rt_put(rt);
	});
}

KTEST(ipv6_route_upkeep, device_mtu_changes_reach_the_routes_it_limited)
{
	in_namespace_with_device(KT_CURRENT, [&](struct net *net, TestDevice &a) {
		const struct in6_addr plain = a6(0x2001, 0xDB8, 0x7E10), learnt = a6(0x2001, 0xDB8, 0x7E11),
				      locked = a6(0x2001, 0xDB8, 0x7E12);
		const struct in6_addr all[] = {plain, learnt, locked};
		for (const auto &d : all)
			KT_ASSERT_EQ(add_route(net, d, 48, a.get()), 0);
		struct rt6_info *rl = find_route(net, learnt, 48), *rk = find_route(net, locked, 48),
				*rp = find_route(net, plain, 48);
		KT_ASSERT(rl && rk && rp);
		dst_metric_set(&rl->dst, RTAX_MTU, 1400);
		dst_metric_set(&rk->dst, RTAX_MTU, 1500);
		dst_metric_set(&rk->dst, RTAX_LOCK, 1U << RTAX_MTU);
		rt6_mtu_change(a.get(), 9000);
		KT_EXPECT_EQ(dst_mtu(&rp->dst), 9000U);
		KT_EXPECT_EQ(dst_mtu(&rl->dst), 1400U);
		KT_EXPECT_EQ(dst_mtu(&rk->dst), 1500U);
		// Lowering caps every unlocked route.
		rt6_mtu_change(a.get(), 1300);
		KT_EXPECT_EQ(dst_mtu(&rp->dst), 1300U);
		KT_EXPECT_EQ(dst_mtu(&rl->dst), 1300U);
		KT_EXPECT_EQ(dst_mtu(&rk->dst), 1500U);
		ip6_rt_put(rl);
		ip6_rt_put(rk);
		ip6_rt_put(rp);
	});
}

KTEST(ipv6_route_upkeep, preferred_sources_and_former_routers_are_cleaned)
{
	in_namespace_with_device(KT_CURRENT, [&](struct net *net, TestDevice &a) {
		const struct in6_addr src = a6(0x2001, 0xDB8, 0x7E20, 1);
		struct inet6_ifaddr *ifp = add_usable_address(a.get(), src);
		KT_ASSERT(!IS_ERR(ifp));
		const struct in6_addr dst = a6(0x2001, 0xDB8, 0x7E21);
		KT_ASSERT_EQ(add_route(net, dst, 48, a.get(), nullptr, &src), 0);
		struct rt6_info *rt = find_route(net, dst, 48);
		KT_ASSERT(rt);
		KT_EXPECT_EQ(rt->rt6i_prefsrc.plen, 128);
		rt6_remove_prefsrc(ifp);
		KT_EXPECT_EQ(rt->rt6i_prefsrc.plen, 0);
		ip6_rt_put(rt);
		{
			RtnlGuard rtnl;
			ipv6_del_addr(ifp);
		}

		// A learnt default router and a gateway clone through it go when it
		// stops being a router; a configured route through it stays.
		const struct in6_addr router = a6(0xFE80, 0, 0, 0x21);
		struct rt6_info *dflt = rt6_add_dflt_router(&router, a.get(), 0);
		KT_ASSERT(dflt);
		ip6_rt_put(dflt);
		const struct in6_addr via = a6(0x2001, 0xDB8, 0x7E22);
		KT_ASSERT_EQ(add_route(net, via, 48, a.get(), &router), 0);
		struct rt6_info *clone = output(net, a6(0x2001, 0xDB8, 0x7E22, 7));
		KT_EXPECT((clone->rt6i_flags & (RT6F_CACHE | RT6F_GATEWAY)) == (RT6F_CACHE | RT6F_GATEWAY));
		struct in6_addr gw = router;
		rt6_clean_tohost(net, &gw);
		KT_EXPECT(rt6_get_dflt_router(&router, a.get()) == nullptr);
		KT_EXPECT(clone->rt6i_node == nullptr);
		ip6_rt_put(clone);
		rt = find_route(net, via, 48);
		KT_EXPECT(rt != nullptr);
		if (rt)
			ip6_rt_put(rt);
	});
}

KTEST(ipv6_route_upkeep, redirects_from_the_next_hop_install_a_clone)
{
	in_namespace_with_device(KT_CURRENT, [&](struct net *net, TestDevice &a) {
		const struct in6_addr router = a6(0xFE80, 0, 0, 1), better = a6(0xFE80, 0, 0, 9);
		KT_ASSERT_EQ(add_route(net, a6(0x2001, 0xDB8, 0x7E30), 48, a.get(), &router), 0);
		const struct in6_addr dest = a6(0x2001, 0xDB8, 0x7E30, 5), onlink = a6(0x2001, 0xDB8, 0x7E30, 6);

		struct {
			const char *what;
			struct in6_addr from, target, dest;
			bool forwarding;
			bool taken;
			u32 flags; // of the clone when taken
		} cases[] = {
			{"not from the next hop", a6(0xFE80, 0, 0, 2), better, dest, false, false, 0},
			{"while forwarding", router, better, dest, true, false, 0},
			{"a global target", router, a6(0x2001, 0xDB8, 0x7E31, 1), dest, false, false, 0},
			{"to a better router", router, better, dest, false, true, RT6F_GATEWAY},
			{"on the link", router, onlink, onlink, false, true, 0},
		};
		struct inet6_dev *idev = __in6_dev_get_rtnl(a.get());
		for (const auto &c : cases) {
			struct sk_buff *skb = redirect(a.get(), c.from, c.target, c.dest);
			KT_ASSERT(skb);
			idev->cnf.forwarding = c.forwarding;
			ip6_redirect_no_header(skb, net, a.get()->ifindex, 0);
			idev->cnf.forwarding = 0;
			kfree_skb(skb);
			struct rt6_info *rt = find_route(net, c.dest, 128);
			const bool taken = rt && (rt->rt6i_flags & RT6F_DYNAMIC);
			if (taken != c.taken)
				pr_info("case: %s\n", c.what);
			KT_EXPECT_EQ(taken, c.taken);
			if (taken) {
				KT_EXPECT_EQ(rt->rt6i_flags & (RT6F_CACHE | RT6F_GATEWAY), RT6F_CACHE | c.flags);
				KT_EXPECT(ipv6_addr_equal(&rt->rt6i_gateway, &c.target));
				dst_hold(&rt->dst);
				ip6_del_rt(rt);
			}
			if (rt)
				ip6_rt_put(rt);
		}
	});
}
