// The cost of one IPv6 output route lookup in a tree of 1,000 prefixes,
// asked for by name (ktest=ipv6_route_bench.output_lookup_1000_prefixes)
// and printed, never judged: under QEMU's -icount the time-stamp counter
// advances one tick per guest instruction, so a delta counts instructions.
// The first pass clones each prefix's route for its destination; the
// second finds the clone in the tree.
#include <asm/timex.h>
#include <varno/ip6_route.h>
#include <varno/ktest.h>
#include <varno/netns_ipv6.h>
#include <varno/preempt.h>
#include <varno/printk.h>

#include "ip6_ktest_fixtures.h"

using ip6_ktest::a6;
using ip6_ktest::Namespace;
using ip6_ktest::TestDevice;

namespace {

constexpr int prefix_count = 1000;

// Prefix i: 2001:db8:i::/48; its destination: ::9 in it.
struct in6_addr prefix_of(int i) { return a6(0x2001, 0xDB8, static_cast<u16>(i)); }

} // namespace

KTEST_MANUAL(ipv6_route_bench, output_lookup_1000_prefixes)
{
	Namespace ns;
	KT_ASSERT(ns.ok());
	struct net *net = ns.get();
	TestDevice dev(net);
	KT_ASSERT(dev.get());
	const struct in6_addr gw = a6(0xFE80, 0, 0, 1);
	int added = 0;
	{
		RtnlGuard rtnl;
		for (; added < prefix_count; added++) {
			struct fib6_config cfg = ip6_ktest::route_config(net, prefix_of(added), 48, dev.get()->ifindex);
			cfg.fc_flags |= RT6F_GATEWAY;
			cfg.fc_gateway = gw;
			if (ip6_route_add(&cfg))
				break;
		}
	}
	KT_ASSERT_EQ(added, prefix_count);

	u64 totals[2] = {0, 0};
	int failures = 0;
	for (u64 &total : totals) {
		for (int i = 0; i < prefix_count; i++) {
			// Spread over the tree rather than walking it in order.
			const int k = (i * 7919) % prefix_count;
			struct flowi6 fl6{};
			fl6.daddr = prefix_of(k);
			fl6.daddr.s6_addr[15] = 9;
			u64 start, end;
			struct rt6_info *rt;
			{
				PreemptDisableGuard on_one_cpu;
				start = get_cycles();
				rt = ip6_route_output(net, nullptr, &fl6);
				end = get_cycles();
			}
			total += end - start;
			if (rt->dst.error || !(rt->rt6i_flags & RT6F_CACHE))
				failures++;
			ip6_rt_put(rt);
		}
	}
	KT_EXPECT_EQ(failures, 0);
	printk("bench: one IPv6 output route lookup among 1000 prefixes: %llu instructions making the clone, %llu "
	       "finding it\n",
	       static_cast<unsigned long long>(totals[0] / prefix_count),
	       static_cast<unsigned long long>(totals[1] / prefix_count));
}
