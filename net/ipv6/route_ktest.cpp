// IPv6 route lookup on a table of the test's own: device match and the
// interface rule, router preference, clones of on-link and gateway
// routes (and the anycast mark), a gateway host route serving itself, the
// multipath hash spreading flows over a sibling ring, and the plain
// lookup's answer for a destination without a route.
#include "ip6_ktest_fixtures.h"

#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/netns_ipv6.h>
#include <varno/rtnetlink.h>
#include <varno/timer.h>

using ip6_ktest::a6;
using ip6_ktest::Tree;

extern "C" u32 rt6_multipath_hash(const struct flowi6 *fl6);

namespace {

struct TestDevice : ktest_netdev::Registered {
	TestDevice() : Registered("r6t%d") {}
};

struct flowi6 flow_to(const struct in6_addr &d, int oif = 0)
{
	struct flowi6 fl6{};
	fl6.daddr = d;
	fl6.flowi6_oif = oif;
	return fl6;
}

constexpr u32 PREF_HIGH = 1U << 27;

} // namespace

KTEST(ipv6_route, device_match_respects_the_interface_rule)
{
	TestDevice a, b, c;
	KT_ASSERT(a.get() && b.get() && c.get());
	Tree t;
	KT_ASSERT(t.ok());
	const struct in6_addr pfx = a6(0x2001, 0xDB8, 0xD);
	struct rt6_info *on_a = t.make(pfx, 64, 1024, RT6F_UP, 0, a.get());
	struct rt6_info *on_b = t.make(pfx, 64, 1024, RT6F_UP, 0, b.get());
	KT_ASSERT(on_a && on_b);
	KT_ASSERT_EQ(t.add(on_a), 0);
	KT_ASSERT_EQ(t.add(on_b), 0);
	struct rt6_info *null_entry = init_net.ipv6->ip6_null_entry;

	struct {
		int oif;
		int flags;
		struct rt6_info *want;
	} cases[] = {
		{0, 0, on_a},
		{b.get()->ifindex, 0, on_b},
		{b.get()->ifindex, RT6_LKP_IFACE, on_b},
		{c.get()->ifindex, 0, on_a},
		{c.get()->ifindex, RT6_LKP_IFACE, null_entry},
	};
	for (const auto &k : cases) {
		struct flowi6 fl6 = flow_to(a6(0x2001, 0xDB8, 0xD, 7), k.oif);
		struct rt6_info *rt = ip6_pol_route_lookup(&init_net, t.table(), &fl6, k.flags);
		KT_EXPECT(rt == k.want);
		ip6_rt_put(rt);
	}
}

KTEST(ipv6_route, on_link_routes_are_cloned_per_destination)
{
	TestDevice a;
	KT_ASSERT(a.get());
	Tree t;
	KT_ASSERT(t.ok());
	const struct in6_addr pfx = a6(0x2001, 0xDB8, 0xC);
	struct rt6_info *onlink = t.make(pfx, 64, 1024, RT6F_UP, 0, a.get());
	KT_ASSERT(onlink);
	KT_ASSERT_EQ(t.add(onlink), 0);

	struct flowi6 fl6 = flow_to(a6(0x2001, 0xDB8, 0xC, 5));
	struct rt6_info *clone = ip6_pol_route_output(&init_net, t.table(), &fl6, 0);
	KT_ASSERT(clone != init_net.ipv6->ip6_null_entry);
	KT_EXPECT(clone != onlink);
	KT_EXPECT(clone->rt6i_flags & RT6F_CACHE);
	KT_EXPECT(!(clone->rt6i_flags & RT6F_ANYCAST));
	KT_EXPECT_EQ(clone->rt6i_dst.plen, 128);
	KT_EXPECT(ipv6_addr_equal(&clone->rt6i_gateway, &fl6.daddr));
	KT_EXPECT(clone->dst.from == &onlink->dst);
	KT_EXPECT(clone->rt6i_node != nullptr);
	KT_EXPECT_EQ(clone->rt6i_metric, 0u);

	// The next lookup finds the clone in the tree.
	struct rt6_info *again = ip6_pol_route_output(&init_net, t.table(), &fl6, 0);
	KT_EXPECT(again == clone);
	ip6_rt_put(again);

	// The prefix address itself gets an anycast clone.
	struct flowi6 any = flow_to(pfx);
	struct rt6_info *ac = ip6_pol_route_output(&init_net, t.table(), &any, 0);
	KT_EXPECT(ac->rt6i_flags & RT6F_ANYCAST);
	ip6_rt_put(ac);

	// Deleting the origin takes its clones along.
	KT_EXPECT_EQ(t.del(onlink), 0);
	KT_EXPECT(clone->rt6i_node == nullptr);
	ip6_rt_put(clone);
}

KTEST(ipv6_route, gateway_routes_clone_unless_they_are_host_routes)
{
	TestDevice a;
	KT_ASSERT(a.get());
	Tree t;
	KT_ASSERT(t.ok());
	// Two routers on one metric: the high preference wins.
	const struct in6_addr pfx = a6(0x2001, 0xDB8, 0xE);
	struct rt6_info *medium = t.make(pfx, 48, 1024, RT6F_UP | RT6F_GATEWAY, 1, a.get());
	struct rt6_info *high = t.make(pfx, 48, 1024, RT6F_UP | RT6F_GATEWAY | RT6F_ADDRCONF | PREF_HIGH, 2, a.get());
	KT_ASSERT(medium && high);
	KT_ASSERT_EQ(t.add(medium), 0);
	KT_ASSERT_EQ(t.add(high), 0);
	struct flowi6 fl6 = flow_to(a6(0x2001, 0xDB8, 0xE, 9));
	struct rt6_info *rt = ip6_pol_route_output(&init_net, t.table(), &fl6, 0);
	KT_EXPECT(rt->rt6i_flags & RT6F_CACHE);
	KT_EXPECT(rt->dst.from == &high->dst);
	KT_EXPECT(ipv6_addr_equal(&rt->rt6i_gateway, &high->rt6i_gateway));
	ip6_rt_put(rt);

	// A host route through a gateway serves itself.
	const struct in6_addr host = a6(0x2001, 0xDB8, 0xF, 1);
	struct rt6_info *h = t.make(host, 128, 1024, RT6F_UP | RT6F_GATEWAY, 3, a.get());
	KT_ASSERT(h);
	h->dst.flags |= DST_HOST;
	KT_ASSERT_EQ(t.add(h), 0);
	struct flowi6 hf = flow_to(host);
	rt = ip6_pol_route_output(&init_net, t.table(), &hf, 0);
	KT_EXPECT(rt == h);
	ip6_rt_put(rt);
}

KTEST(ipv6_route, the_multipath_hash_spreads_flows_and_keeps_each_on_its_route)
{
	TestDevice a;
	KT_ASSERT(a.get());
	Tree t;
	KT_ASSERT(t.ok());
	const struct in6_addr pfx = a6(0x2001, 0xDB8, 0x10);
	struct rt6_info *r[3];
	for (int i = 0; i < 3; i++) {
		r[i] = t.make(pfx, 48, 1024, RT6F_UP | RT6F_GATEWAY, static_cast<u16>(30 + i), a.get());
		KT_ASSERT(r[i]);
		KT_ASSERT_EQ(t.add(r[i]), 0);
	}
	int used[3] = {};
	for (u16 port = 1; port <= 64; port++) {
		struct flowi6 fl6 = flow_to(a6(0x2001, 0xDB8, 0x10, 1));
		fl6.flowi6_proto = 17;
		fl6.uli.ports.sport = htons(port);
		fl6.uli.ports.dport = htons(53);
		struct rt6_info *first = ip6_pol_route_lookup(&init_net, t.table(), &fl6, 0);
		struct rt6_info *second = ip6_pol_route_lookup(&init_net, t.table(), &fl6, 0);
		KT_EXPECT(first == second);
		for (int i = 0; i < 3; i++)
			if (first == r[i])
				used[i]++;
		ip6_rt_put(first);
		ip6_rt_put(second);
	}
	for (int i = 0; i < 3; i++)
		KT_EXPECT(used[i] > 0);
	KT_EXPECT_EQ(used[0] + used[1] + used[2], 64);
}

KTEST(ipv6_route, a_plain_lookup_without_a_route_answers_none)
{
	const struct in6_addr nowhere = a6(0x2001, 0xDB8, 0xFFFF, 0xFFFF);
	KT_EXPECT(rt6_lookup(&init_net, &nowhere, nullptr, 0, 0) == nullptr);
	struct flowi6 fl6 = flow_to(nowhere);
	struct rt6_info *rt = ip6_route_output(&init_net, nullptr, &fl6);
	KT_EXPECT(rt == init_net.ipv6->ip6_null_entry);
	KT_EXPECT_EQ(rt->dst.error, -ENETUNREACH);
	ip6_rt_put(rt);
}

namespace {
// Whether the main table holds a node carrying routes for addr/plen.
bool main_table_has(const struct in6_addr &addr, int plen)
{
	struct fib6_table *main = fib6_get_table(&init_net, RT6_TABLE_MAIN);
	ReadLockBhGuard g(main->tb6_lock);
	return fib6_locate(&main->tb6_root, &addr, plen, nullptr, 0) != nullptr;
}

int main_table_add(struct rt6_info *rt)
{
	struct nl_info info = {.nlh = nullptr, .nl_net = &init_net, .portid = 0};
	WriteLockBhGuard g(rt->rt6i_table->tb6_lock);
	return fib6_add(&rt->rt6i_table->tb6_root, rt, &info, nullptr, 0);
}

// Waits for the clock to pass when, as an idle clone must.
void wait_past(unsigned long when)
{
	while (!time_after(jiffies, when))
		schedule_timeout_uninterruptible(1);
}
} // namespace

KTEST(ipv6_route, the_collector_removes_idle_clones_and_expired_routes)
{
	TestDevice a;
	KT_ASSERT(a.get());
	struct fib6_table *main = fib6_get_table(&init_net, RT6_TABLE_MAIN);
	KT_ASSERT(main != nullptr);
	const struct in6_addr pfx = a6(0x2001, 0xDB8, 0x47);
	const struct in6_addr dest = a6(0x2001, 0xDB8, 0x47, 9);
	struct rt6_info *onlink = ip6_dst_alloc(&init_net, a.get(), 0, main);
	KT_ASSERT(onlink);
	onlink->rt6i_dst.addr = pfx;
	onlink->rt6i_dst.plen = 64;
	onlink->rt6i_metric = 1024;
	onlink->rt6i_flags = RT6F_UP;
	KT_ASSERT_EQ(main_table_add(onlink), 0);

	// A clone still referenced stays, however idle.
	struct flowi6 fl6 = flow_to(dest);
	struct rt6_info *clone = ip6_pol_route_output(&init_net, main, &fl6, 0);
	KT_ASSERT(clone->rt6i_flags & RT6F_CACHE);
	KT_EXPECT(main_table_has(dest, 128));
	wait_past(clone->dst.lastuse + 1);
	fib6_run_gc(1, &init_net, true);
	KT_EXPECT(main_table_has(dest, 128));
	// Released and idle, it goes.
	const unsigned long lastuse = clone->dst.lastuse;
	ip6_rt_put(clone);
	wait_past(lastuse + 1);
	fib6_run_gc(1, &init_net, true);
	KT_EXPECT(!main_table_has(dest, 128));

	// A route whose expiry passed goes at the next collection.
	struct rt6_info *expiring = ip6_dst_alloc(&init_net, a.get(), 0, main);
	KT_ASSERT(expiring);
	expiring->rt6i_dst.addr = a6(0x2001, 0xDB8, 0x48);
	expiring->rt6i_dst.plen = 64;
	expiring->rt6i_metric = 1024;
	expiring->rt6i_flags = RT6F_UP | RT6F_EXPIRES;
	expiring->dst.expires = jiffies;
	KT_ASSERT_EQ(main_table_add(expiring), 0);
	KT_EXPECT(main_table_has(a6(0x2001, 0xDB8, 0x48), 64));
	wait_past(expiring->dst.expires);
	fib6_run_gc(0, &init_net, true);
	KT_EXPECT(!main_table_has(a6(0x2001, 0xDB8, 0x48), 64));

	struct nl_info info = {.nlh = nullptr, .nl_net = &init_net, .portid = 0};
	WriteLockBhGuard g(main->tb6_lock);
	KT_EXPECT_EQ(fib6_del(onlink, &info), 0);
}
