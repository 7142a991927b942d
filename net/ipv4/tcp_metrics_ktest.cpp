// The metrics cache: the bucket of an address, the oldest entry of a long
// chain reused for a new destination, an entry older than an hour
// reloaded from its route, the route's locks kept, and what a closing
// connection stores.
#include <varno/dst.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/rcupdate.h>
#include <varno/string.h>
#include <uapi/varno/rtnetlink.h>

#include "tcp_metrics_internal.h"

namespace {

// A route with the given metrics (no operations: nothing copies them).
struct fake_route {
	u32 metrics[RTAX_MAX + 1] = {};
	struct dst_entry dst;
	fake_route()
	{
		memset(&dst, 0, sizeof(dst));
		dst._metrics = reinterpret_cast<unsigned long>(metrics);
	}
	void set(int metric, u32 value) { metrics[metric - 1] = value; }
};

inetpeer_addr v4(u32 address)
{
	inetpeer_addr a = {};
	a.a4[0] = address;
	a.family = AF_INET;
	return a;
}

// Addresses 10.99.x.y in a test range no other test uses.
u32 test_address(u32 n) { return 0x0000630a | (n << 16); }

} // namespace

KTEST(tcp_metrics, bucket_of_an_address)
{
	struct tcp_metrics_net mn = {nullptr, 13};
	struct Case {
		u32 h;
		unsigned int bucket;
	} cases[] = {{0, 0}, {1, 0x9e370001u >> 19}, {0x0100007f, (0x0100007fu * 0x9e370001u) >> 19}};
	for (const Case &c : cases) {
		const inetpeer_addr a = v4(c.h);
		KT_EXPECT_EQ(tcp_metrics_hash_index(&mn, &a), c.bucket);
	}
	// IPv6: the two 64-bit halves folded into 32 bits.
	inetpeer_addr six = {};
	six.family = AF_INET6;
	six.a4[0] = 0x11111111;
	six.a4[1] = 0x22222222;
	six.a4[2] = 0x33333333;
	six.a4[3] = 0x44444444;
	const u32 folded = (0x11111111u ^ 0x33333333u) ^ (0x22222222u ^ 0x44444444u);
	KT_EXPECT_EQ(tcp_metrics_hash_index(&mn, &six), (folded * 0x9e370001u) >> 19);
}

KTEST(tcp_metrics, long_chain_reuses_the_oldest_entry)
{
	struct net *net = &init_net;
	fake_route route;
	const u32 saddr = 0x0100000a;
	// Seven destinations of one bucket.
	u32 same[7];
	int found = 0;
	const inetpeer_addr first = v4(test_address(1));
	same[found++] = first.a4[0];
	// Addresses whose bucket equals the first's under every table size up
	// to 2^16 buckets: the top 16 bits of the product match. The product
	// adds the low half times 0x9e37 to the high half, so for each low
	// half one high half (give or take a carry) collides.
	const u32 key = (first.a4[0] * 0x9e370001u) >> 16;
	for (u32 low = 1; found < 7 && low < 0x10000; low++) {
		const u32 high = (key - low * 0x9e37u) & 0xffff;
		for (u32 carry = 0; carry < 3; carry++) {
			const u32 a = (((high + 0xffff + carry) & 0xffff) << 16) | low;
			if (a != first.a4[0] && ((a * 0x9e370001u) >> 16) == key) {
				same[found++] = a;
				break;
			}
		}
	}
	KT_ASSERT_EQ(found, 7);

	RcuReadGuard rcu;
	struct tcp_metrics_block *entries[7];
	for (int i = 0; i < 6; i++) {
		entries[i] = tcpm_lookup(net, &route.dst, saddr, same[i], true);
		KT_ASSERT(entries[i] != nullptr);
		// Stamps in order of age: entry 2 the oldest.
		entries[i]->tcpm_stamp = jiffies - 1000 + static_cast<unsigned long>(i == 2 ? 0 : 100 + i);
	}
	for (int i = 0; i < 6; i++)
		KT_EXPECT(tcpm_lookup(net, &route.dst, saddr, same[i], false) == entries[i]);
	entries[6] = tcpm_lookup(net, &route.dst, saddr, same[6], true);
	KT_ASSERT(entries[6] != nullptr);
	// The seventh took the oldest's place; the others stay.
	KT_EXPECT(entries[6] == entries[2]);
	KT_EXPECT(tcpm_lookup(net, &route.dst, saddr, same[2], false) == nullptr);
	for (int i = 0; i < 6; i++)
		if (i != 2)
			KT_EXPECT(tcpm_lookup(net, &route.dst, saddr, same[i], false) == entries[i]);
}

KTEST(tcp_metrics, old_entry_reloaded_from_the_route)
{
	struct net *net = &init_net;
	fake_route route;
	route.set(RTAX_RTT, 40); // milliseconds << 3
	route.set(RTAX_LOCK, 1u << RTAX_RTT);
	const u32 saddr = 0x0100000a, daddr = test_address(0x7001);
	RcuReadGuard rcu;
	struct tcp_metrics_block *tm = tcpm_lookup(net, &route.dst, saddr, daddr, true);
	KT_ASSERT(tm != nullptr);
	KT_EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 40u * 1000);
	KT_EXPECT_EQ(tm->tcpm_lock, 1u << TCP_METRIC_RTT);

	// Learnt values stay while the entry is fresh ...
	tm->tcpm_vals[TCP_METRIC_SSTHRESH] = 77;
	tm->tcpm_ts_stamp = 5;
	KT_EXPECT(tcpm_lookup(net, &route.dst, saddr, daddr, false) == tm);
	KT_EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_SSTHRESH], 77u);
	// ... and go when it is more than an hour old.
	tm->tcpm_stamp = jiffies - 60 * 60 * HZ - 1;
	KT_EXPECT(tcpm_lookup(net, &route.dst, saddr, daddr, false) == tm);
	KT_EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_SSTHRESH], 0u);
	KT_EXPECT_EQ(tm->tcpm_ts_stamp, 0u);
	KT_EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 40u * 1000);
}

KTEST(tcp_metrics, closing_connection_stores_what_it_learnt)
{
	struct tcp_metrics_block tm;
	memset(&tm, 0, sizeof(tm));
	struct tcp_sock tp;
	memset(&tp, 0, sizeof(tp));

	// A larger RTT replaces the stored one; a smaller one is averaged in.
	tp.srtt_us = 8000;
	tp.mdev_us = 400;
	tp.snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tp.snd_cwnd = 20;
	tcp_metrics_learn(&tm, &tp, TCP_CA_Open, 3);
	KT_EXPECT_EQ(tm.tcpm_vals[TCP_METRIC_RTT], 8000u);
	KT_EXPECT_EQ(tm.tcpm_vals[TCP_METRIC_RTTVAR], 4000u);
	KT_EXPECT_EQ(tm.tcpm_vals[TCP_METRIC_CWND], 20u);
	KT_EXPECT_EQ(tm.tcpm_vals[TCP_METRIC_SSTHRESH], 0u); // never set in initial slow start
	tp.srtt_us = 4000;
	tcp_metrics_learn(&tm, &tp, TCP_CA_Open, 3);
	KT_EXPECT_EQ(tm.tcpm_vals[TCP_METRIC_RTT], 8000u - 4000 / 8);

	// Congestion avoidance: half the window or the threshold.
	tp.snd_ssthresh = 10;
	tp.snd_cwnd = 30;
	tcp_metrics_learn(&tm, &tp, TCP_CA_Open, 3);
	KT_EXPECT_EQ(tm.tcpm_vals[TCP_METRIC_SSTHRESH], 15u);
	KT_EXPECT_EQ(tm.tcpm_vals[TCP_METRIC_CWND], (20u + 30) / 2);

	// A locked RTT stays.
	tm.tcpm_lock = 1u << TCP_METRIC_RTT;
	tp.srtt_us = 99999;
	const u32 before = tm.tcpm_vals[TCP_METRIC_RTT];
	tcp_metrics_learn(&tm, &tp, TCP_CA_Open, 3);
	KT_EXPECT_EQ(tm.tcpm_vals[TCP_METRIC_RTT], before);
}
