// The cost of one IPv4 output route lookup on a table of 1,000 routes,
// asked for by name (ktest=route_bench.output_lookup_1000_routes) and
// printed, never judged: under QEMU's -icount the time-stamp counter
// advances one tick per guest instruction, so a delta counts instructions.
// The first pass makes each route (the next hop's cache is empty); the
// second finds it in the next hop's cache.
#include <asm/timex.h>
#include <varno/err.h>
#include <varno/flow.h>
#include <varno/ktest.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/route.h>

#include "route_ktest.h"

using namespace route_ktest;

namespace {

constexpr int route_count = 1000;

// Destination of route i: 172.(16 + i / 250).(i % 250).0/24, host .9.
u32 prefix_of(int i) { return ip4(172, static_cast<u8>(16 + i / 250), static_cast<u8>(i % 250), 0); }

} // namespace

KTEST_MANUAL(route_bench, output_lookup_1000_routes)
{
	const u32 local = ip4(10, 99, 0, 1);
	struct net_device *dev = new_device(local);
	KT_ASSERT(dev);
	const u32 gw = ip4(10, 99, 0, 254);
	int added = 0;
	for (; added < route_count; added++)
		// A metric of its own gives each route its own next hop, and
		// so its own cached route.
		if (main_route(true, RTN_UNICAST, prefix_of(added), 24, dev, gw, static_cast<u32>(added)))
			break;
	KT_ASSERT_EQ(added, route_count);

	u64 totals[2] = {0, 0};
	int failures = 0;
	// One processor throughout: output routes are cached per processor.
	{
		PreemptDisableGuard on_one_cpu;
		for (u64 &total : totals) {
			for (int i = 0; i < route_count; i++) {
				// Spread over the table rather than walking it in order.
				const int k = (i * 7919) % route_count;
				struct flowi4 fl4 = {};
				fl4.daddr = prefix_of(k) | htonl(9);
				const u64 start = get_cycles();
				struct rtable *rt = ip_route_output_key(&init_net, &fl4);
				total += get_cycles() - start;
				if (IS_ERR(rt))
					failures++;
				else
					ip_rt_put(rt);
			}
		}
	}
	KT_EXPECT_EQ(failures, 0);
	for (int i = 0; i < route_count; i++)
		main_route(false, RTN_UNICAST, prefix_of(i), 24, dev, gw, static_cast<u32>(i));
	remove_device(dev);
	printk("bench: one output route lookup among 1000 routes: %llu instructions making the route, %llu from the "
	       "next hop's cache\n",
	       static_cast<unsigned long long>(totals[0] / route_count),
	       static_cast<unsigned long long>(totals[1] / route_count));
}
