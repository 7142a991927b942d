// IPv6 policy rules in a network namespace of the test's own: the two
// rules it starts with, rules choosing a table by destination, a prohibit
// rule, a rule whose table has no route, a throw route, a suppressed
// result, and a rule whose source prefix is met by the chosen source.
#include <varno/addrconf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fib_rules.h>
#include <varno/ip6_route.h>
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/netns_ipv6.h>
#include <varno/nsproxy.h>
#include <varno/printk.h>
#include <varno/user_namespace.h>
#include <uapi/varno/fib_rules.h>
#include <uapi/varno/sched.h>

#include "../core/rtnetlink_internal.h"
#include "ip6_ktest_fixtures.h"

using ip6_ktest::a6;
using ip6_ktest::add_usable_address;
using ip6_ktest::Namespace;
using ip6_ktest::Request;
using ip6_ktest::route_config;
using ip6_ktest::TestDevice;

namespace {


// A route to dst/plen on dev in a table of the namespace.
int add_route(struct net *net, u32 table, const struct in6_addr &dst, int plen, struct net_device *dev,
	      u32 type = RTN_UNICAST)
{
	struct fib6_config cfg = route_config(net, dst, plen, dev->ifindex, table);
	cfg.fc_type = type;
	if (type != RTN_UNICAST)
		cfg.fc_flags |= RT6F_REJECT;
	RtnlGuard rtnl;
	return ip6_route_add(&cfg);
}

struct rule {
	u32 pref;
	u8 action;
	u32 table;
	struct in6_addr dst, src;
	u8 dst_len, src_len;
	u32 flags;
	int suppress_prefixlen; // -1: none
};

int add_rule(struct net *net, const struct rule &r)
{
	Request req(RTM_NEWRULE, r.dst_len, 0, r.action, net);
	if (!req.ok())
		return -ENOMEM;
	auto *frh = static_cast<struct fib_rule_hdr *>(req.payload());
	frh->src_len = r.src_len;
	frh->flags = r.flags;
	req.u32_attr(FRA_PRIORITY, r.pref);
	if (r.table)
		req.u32_attr(FRA_TABLE, r.table);
	if (r.dst_len)
		req.attr(FRA_DST, &r.dst, 16);
	if (r.src_len)
		req.attr(FRA_SRC, &r.src, 16);
	if (r.suppress_prefixlen >= 0)
		req.u32_attr(FRA_SUPPRESS_PREFIXLEN, static_cast<u32>(r.suppress_prefixlen));
	rtnl_doit_func newrule = rtnl_get_doit(10, RTM_NEWRULE);
	if (!newrule)
		return -EOPNOTSUPP;
	return req.send(newrule);
}

// The route an output lookup for d answers (held), with the flow it used.
struct rt6_info *lookup(struct net *net, const struct in6_addr &d, struct flowi6 *fl6_out = nullptr)
{
	struct flowi6 fl6{};
	fl6.daddr = d;
	struct rt6_info *rt = ip6_route_output(net, nullptr, &fl6);
	if (fl6_out)
		*fl6_out = fl6;
	return rt;
}

u32 table_of(const struct rt6_info *rt) { return rt->rt6i_table ? rt->rt6i_table->tb6_id : 0; }

} // namespace

KTEST(ipv6_rules, a_fresh_namespace_looks_in_local_then_main)
{
	Namespace ns;
	KT_ASSERT(ns.ok());
	struct net *net = ns.get();
	struct {
		u32 pref, table;
	} want[] = {{0, RT6_TABLE_LOCAL}, {0x7FFE, RT6_TABLE_MAIN}};
	int n = 0;
	{
		RtnlGuard rtnl;
		struct fib_rule *rule;
		list_for_each_entry(rule, &net->ipv6->fib6_rules_ops->rules_list, list) {
			KT_ASSERT(n < 2);
			KT_EXPECT_EQ(rule->pref, want[n].pref);
			KT_EXPECT_EQ(rule->table, want[n].table);
			KT_EXPECT_EQ(rule->action, FR_ACT_TO_TBL);
			n++;
		}
	}
	KT_EXPECT_EQ(n, 2);
	TestDevice a(net);
	KT_ASSERT(a.get());
	const struct in6_addr dst = a6(0x2001, 0xDB8, 0x7800);
	KT_ASSERT_EQ(add_route(net, RT6_TABLE_MAIN, dst, 48, a.get()), 0);
	// A miss in the local table falls through to the main table.
	struct rt6_info *rt = lookup(net, a6(0x2001, 0xDB8, 0x7800, 1));
	KT_EXPECT_EQ(table_of(rt), RT6_TABLE_MAIN);
	KT_EXPECT(rt->dst.dev == a.get());
	ip6_rt_put(rt);
	// Nothing anywhere: the null route.
	rt = lookup(net, a6(0x2001, 0xDB8, 0x7801, 1));
	KT_EXPECT(rt == net->ipv6->ip6_null_entry);
	ip6_rt_put(rt);
}

KTEST(ipv6_rules, rules_choose_tables_refuse_and_pass_on)
{
	Namespace ns;
	KT_ASSERT(ns.ok());
	struct net *net = ns.get();
	TestDevice a(net), b(net);
	KT_ASSERT(a.get() && b.get());
	const struct in6_addr net78 = a6(0x2001, 0xDB8, 0x7800);
	// The same prefix in table 100 (through a) and in main (through b).
	KT_ASSERT_EQ(add_route(net, 100, net78, 48, a.get()), 0);
	KT_ASSERT_EQ(add_route(net, RT6_TABLE_MAIN, net78, 48, b.get()), 0);
	// 2001:db8:7800::/64 is thrown out of table 100.
	KT_ASSERT_EQ(add_route(net, 100, net78, 64, a.get(), RTN_THROW), 0);
	const struct rule rules[] = {
		{100, FR_ACT_TO_TBL, 100, a6(0x2001, 0xDB8, 0x7800), {}, 40, 0, 0, -1},
		{110, FR_ACT_PROHIBIT, 0, a6(0x2001, 0xDB8, 0x7A00), {}, 40, 0, 0, -1},
		{120, FR_ACT_TO_TBL, 101, a6(0x2001, 0xDB8, 0x7B00), {}, 40, 0, 0, -1},
	};
	for (const auto &r : rules)
		KT_ASSERT_EQ(add_rule(net, r), 0);
	// A to-table rule must name its table.
	const struct rule no_table = {130, FR_ACT_TO_TBL, 0, {}, {}, 0, 0, 0, -1};
	KT_EXPECT_EQ(add_rule(net, no_table), -EINVAL);

	struct in6_addr beside_throw = a6(0x2001, 0xDB8, 0x7800, 1);
	beside_throw.s6_addr16[3] = htons(1); // 2001:db8:7800:1::1
	const struct {
		const char *what;
		struct in6_addr d;
		struct rt6_info *special; // or NULL for a usable route of the table below
		u32 table;
		struct net_device *dev;
	} cases[] = {
		{"the rule's table", beside_throw, nullptr, 100, a.get()},
		{"thrown to the next rule", a6(0x2001, 0xDB8, 0x7800, 0x55), nullptr, RT6_TABLE_MAIN, b.get()},
		{"prohibited", a6(0x2001, 0xDB8, 0x7A00, 1), net->ipv6->ip6_prohibit_entry, 0, nullptr},
		{"a table without the route", a6(0x2001, 0xDB8, 0x7B00, 1), net->ipv6->ip6_null_entry, 0, nullptr},
	};
	for (const auto &c : cases) {
		struct rt6_info *rt = lookup(net, c.d);
		const bool right = c.special ? rt == c.special
					     : table_of(rt) == c.table && rt->dst.dev == c.dev && !rt->dst.error;
		if (!right)
			pr_info("case: %s (table %u, error %d)\n", c.what, table_of(rt), rt->dst.error);
		KT_EXPECT(right);
		ip6_rt_put(rt);
	}
	KT_EXPECT_EQ(net->ipv6->ip6_prohibit_entry->dst.error, -EACCES);
}

KTEST(ipv6_rules, suppressed_results_and_found_sources)
{
	Namespace ns;
	KT_ASSERT(ns.ok());
	struct net *net = ns.get();
	TestDevice a(net), b(net);
	KT_ASSERT(a.get() && b.get());
	// main holds only a default route; table 102 the specific one.
	KT_ASSERT_EQ(add_route(net, RT6_TABLE_MAIN, {}, 0, b.get()), 0);
	const struct in6_addr net7b = a6(0x2001, 0xDB8, 0x7B00);
	KT_ASSERT_EQ(add_route(net, 102, net7b, 48, a.get()), 0);
	const struct rule suppress = {50, FR_ACT_TO_TBL, RT6_TABLE_MAIN, {}, {}, 0, 0, 0, 0};
	const struct rule to102 = {60, FR_ACT_TO_TBL, 102, {}, {}, 0, 0, 0, -1};
	KT_ASSERT_EQ(add_rule(net, suppress), 0);
	KT_ASSERT_EQ(add_rule(net, to102), 0);
	// The plain lookup sees the default route itself (the output lookup
	// would answer with a host clone of it, which no prefix length
	// suppresses).
	const struct in6_addr d7b = a6(0x2001, 0xDB8, 0x7B00, 1);
	struct rt6_info *rt = rt6_lookup(net, &d7b, nullptr, 0, 0);
	KT_ASSERT(rt);
	KT_EXPECT_EQ(table_of(rt), 102U);
	ip6_rt_put(rt);

	// A rule for sources in 2001:db8:7c00::/40 to table 103, satisfied by
	// the source chosen on the found route's device.
	const struct in6_addr net7d = a6(0x2001, 0xDB8, 0x7D00);
	KT_ASSERT_EQ(add_route(net, 103, net7d, 48, a.get()), 0);
	const struct rule by_source = {40, FR_ACT_TO_TBL, 103, {}, a6(0x2001, 0xDB8, 0x7C00), 0, 40,
				       FIB6_RULE_FIND_SADDR, -1};
	KT_ASSERT_EQ(add_rule(net, by_source), 0);
	// Without such an address on a, the rule passes and main's default
	// route (b) answers.
	rt = lookup(net, a6(0x2001, 0xDB8, 0x7D00, 1));
	KT_EXPECT(rt->dst.dev == b.get());
	ip6_rt_put(rt);
	const struct in6_addr src = a6(0x2001, 0xDB8, 0x7C00, 1);
	struct inet6_ifaddr *ifp = add_usable_address(a.get(), src);
	KT_ASSERT(!IS_ERR(ifp));
	struct flowi6 fl6;
	rt = lookup(net, a6(0x2001, 0xDB8, 0x7D00, 1), &fl6);
	KT_EXPECT_EQ(table_of(rt), 103U);
	KT_EXPECT(ipv6_addr_equal(&fl6.saddr, &src));
	ip6_rt_put(rt);
	RtnlGuard rtnl;
	ipv6_del_addr(ifp);
}
