// The costs of IPsec on the packet path, each asked for by name
// (ktest=xfrm_bench.NAME) and printed, never judged: under QEMU's -icount
// a time-stamp counter delta counts guest instructions.
// - replay_check_and_advance: one check and one advance of an in-order
//   sequence number, through the legacy 32-packet window, the bitmap form
//   with a 128-packet window and the extended-sequence-number form.
// - outbound_lookup_1000_policies: one outbound lookup of a flow among
//   1,000 inexact policies, the flow's own the last of them, answered by
//   the flow cache (hit) and resolved afresh for a new flow (miss).
#include <asm/timex.h>
#include <uapi/varno/in.h>
#include <varno/byteorder.h>
#include <varno/ktest.h>
#include <varno/ktest_skb.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/xfrm.h>
#include "xfrm_lookup_ktest.h"

namespace {

constexpr u32 rounds = 1000;
constexpr unsigned int bmp_words = 4;

// A state outside the tables with the window form asked for.
struct xfrm_state *bench_state(bool bitmap, bool esn)
{
	struct xfrm_state *x = xfrm_state_alloc(&init_net);
	if (!x)
		return nullptr;
	x->props.family = AF_INET;
	x->props.replay_window = 32;
	if (bitmap) {
		const size_t size = sizeof(struct xfrm_replay_state_esn) + bmp_words * sizeof(u32);
		x->replay_esn = static_cast<struct xfrm_replay_state_esn *>(kzalloc(size, GFP_KERNEL));
		x->preplay_esn = static_cast<struct xfrm_replay_state_esn *>(kzalloc(size, GFP_KERNEL));
		if (x->replay_esn && x->preplay_esn) {
			x->replay_esn->bmp_len = x->preplay_esn->bmp_len = bmp_words;
			x->replay_esn->replay_window = x->preplay_esn->replay_window = bmp_words * 32;
		}
		if (esn)
			x->props.flags |= XFRM_STATE_ESN;
	}
	if ((bitmap && (!x->replay_esn || !x->preplay_esn)) || xfrm_init_replay(x)) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_release(x);
		return nullptr;
	}
	return x;
}

// Instructions per packet: check, then advance, sequence numbers 1 on.
u64 per_packet(struct xfrm_state *x, struct sk_buff *skb, u32 *refused)
{
	u64 total = 0;
	*refused = 0;
	PreemptDisableGuard on_one_cpu;
	for (u32 seq = 1; seq <= rounds; seq++) {
		const u64 start = get_cycles();
		if (x->repl->check(x, skb, htonl(seq)))
			++*refused;
		else
			x->repl->advance(x, htonl(seq));
		total += get_cycles() - start;
	}
	return total / rounds;
}

} // namespace

KTEST_MANUAL(xfrm_bench, replay_check_and_advance)
{
	struct sk_buff *skb = ktest_ipv4_skb(IPPROTO_ESP, 64);
	KT_ASSERT(skb);
	const struct {
		const char *name;
		bool bitmap, esn;
	} forms[] = {{"legacy", false, false}, {"bitmap", true, false}, {"esn", true, true}};
	for (const auto &f : forms) {
		struct xfrm_state *x = bench_state(f.bitmap, f.esn);
		KT_ASSERT(x);
		u32 refused = 0;
		const u64 cost = per_packet(x, skb, &refused);
		KT_EXPECT_EQ(refused, 0u);
		pr_info("xfrm_bench: replay check and advance, %s window: %llu instructions per packet\n", f.name,
			static_cast<unsigned long long>(cost));
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_release(x);
	}
	kfree_skb(skb);
}

namespace {

constexpr u32 policy_count = 1000;
constexpr u32 flow_net = 0x0a4d0300; // 10.77.3.0, the fixture's network

// Inexact outbound policies (destination prefixes of 24 bits) letting
// their flows pass: 10.i.j.0/24 (i below 4) for the first 999, in
// priority order, then 10.77.3.0/24 for the measured flow: a fresh lookup
// walks them all.
bool insert_policies(struct net *net)
{
	for (u32 i = 0; i < policy_count; i++) {
		struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);
		if (!pol)
			return false;
		pol->family = AF_INET;
		pol->selector.family = AF_INET;
		pol->selector.daddr.a4 = htonl(i + 1 < policy_count ? 0x0a000000 | i << 8 : flow_net);
		pol->selector.prefixlen_d = 24;
		pol->action = XFRM_POLICY_ALLOW;
		pol->priority = i;
		const int err = xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1);
		xfrm_pol_put(pol);
		if (err)
			return false;
	}
	return true;
}

struct flowi udp_flow(u16 sport)
{
	struct flowi fl{};
	fl.u.ip4.daddr = htonl(flow_net | 2);
	fl.u.ip4.saddr = htonl(flow_net | 1);
	fl.u.ip4.flowi4_proto = IPPROTO_UDP;
	fl.u.ip4.fl4_dport = htons(9);
	fl.u.ip4.fl4_sport = htons(sport);
	return fl;
}

// Instructions per lookup of `rounds` flows, source ports first_port on
// (all the same port when same); false when one did not leave the route
// as it was.
bool per_lookup(struct net *net, struct dst_entry *route, u16 first_port, bool same, u64 *cost)
{
	u64 total = 0;
	for (u32 i = 0; i < rounds; i++) {
		const struct flowi fl = udp_flow(static_cast<u16>(same ? first_port : first_port + i));
		dst_hold(route);
		const u64 start = get_cycles();
		struct dst_entry *dst = xfrm_lookup(net, route, &fl, nullptr, 0);
		total += get_cycles() - start;
		if (dst != route)
			return false;
		dst_release(dst);
	}
	*cost = total / rounds;
	return true;
}

} // namespace

KTEST_MANUAL(xfrm_bench, outbound_lookup_1000_policies)
{
	LookupNet t;
	KT_ASSERT_EQ(t.err, 0);
	KT_ASSERT(insert_policies(t.net));
	// The lookup leaves the route alone when no transform applies.
	struct dst_entry *route = plain_route(t.net, udp_flow(1));
	KT_ASSERT(route);
	u64 hit = 0, miss = 0;
	// Port 1 is looked up once first, so that each measured lookup of it
	// is answered by the cache; ports 2 on are each new.
	KT_EXPECT(per_lookup(t.net, route, 1, true, &hit));
	KT_EXPECT(per_lookup(t.net, route, 1, true, &hit));
	KT_EXPECT(per_lookup(t.net, route, 2, false, &miss));
	pr_info("xfrm_bench: outbound flow lookup among %u inexact policies: %llu instructions from the flow cache, "
		"%llu for a new flow\n",
		policy_count, static_cast<unsigned long long>(hit), static_cast<unsigned long long>(miss));
	dst_release(route);
	KT_EXPECT_EQ(xfrm_policy_flush(t.net, XFRM_POLICY_TYPE_MAIN, true), 0);
}
