// The cost of the packet-filter hook path, asked for by name
// (ktest=nf_bench.hook_point_and_queue) and printed, never judged: under
// QEMU's -icount a time-stamp counter delta counts guest instructions.
// One packet passes a hook point no stack uses (family 12, point 6): with
// no hook there, with three hooks that accept, and queued by a hook to a
// handler that parks it and given back with accept at once.
#include <asm/timex.h>
#include <varno/ktest.h>
#include <varno/ktest_skb.h>
#include <varno/nf_queue.h>
#include <varno/preempt.h>
#include <varno/printk.h>

namespace {

constexpr u8 bench_pf = NFPROTO_DECNET;
constexpr unsigned int bench_hook = 6;
constexpr int rounds = 1000;

unsigned int accept_hook(const struct nf_hook_ops *, struct sk_buff *, const struct net_device *,
			 const struct net_device *, nf_okfn)
{
	return NF_ACCEPT;
}

unsigned int queue_hook(const struct nf_hook_ops *, struct sk_buff *, const struct net_device *,
			const struct net_device *, nf_okfn)
{
	return nf_queue_verdict(0);
}

struct nf_queue_entry *parked;
int park(struct nf_queue_entry *entry, unsigned int)
{
	parked = entry;
	return 0;
}
const struct nf_queue_handler bench_handler = {park};

const struct nf_afinfo bench_afinfo = {
	.family = bench_pf,
	.checksum = nullptr,
	.checksum_partial = nullptr,
	.route = nullptr,
	.saveroute = nullptr,
	.reroute = nullptr,
	.route_key_size = 0,
};

int passed;
// The packet stays the bench's: the continuation only counts it.
int count_okfn(struct sk_buff *)
{
	passed++;
	return 0;
}

struct nf_hook_ops ops_of(nf_hookfn fn, int priority)
{
	struct nf_hook_ops o = {};
	o.hook = fn;
	o.pf = bench_pf;
	o.hooknum = bench_hook;
	o.priority = priority;
	return o;
}

// Instructions per packet through the point as it is now set up.
u64 per_packet(struct sk_buff *skb, bool queued)
{
	passed = 0;
	u64 total = 0;
	PreemptDisableGuard on_one_cpu;
	for (int i = 0; i < rounds; i++) {
		const u64 start = get_cycles();
		NF_HOOK(bench_pf, bench_hook, skb, nullptr, nullptr, count_okfn);
		if (queued && parked) {
			struct nf_queue_entry *entry = parked;
			parked = nullptr;
			nf_reinject(entry, NF_ACCEPT);
		}
		total += get_cycles() - start;
	}
	return total / rounds;
}

} // namespace

KTEST_MANUAL(nf_bench, hook_point_and_queue)
{
	struct sk_buff *skb = ktest_ipv4_skb(17, 64);
	KT_ASSERT(skb);
	const u64 none = per_packet(skb, false);
	KT_EXPECT_EQ(passed, rounds);

	struct nf_hook_ops accepting[] = {ops_of(accept_hook, -10), ops_of(accept_hook, 0), ops_of(accept_hook, 10)};
	KT_ASSERT_EQ(nf_register_hooks(accepting, 3), 0);
	const u64 three = per_packet(skb, false);
	KT_EXPECT_EQ(passed, rounds);
	nf_unregister_hooks(accepting, 3);

	KT_ASSERT_EQ(nf_register_afinfo(&bench_afinfo), 0);
	nf_register_queue_handler(&bench_handler);
	struct nf_hook_ops queueing = ops_of(queue_hook, 0);
	KT_ASSERT_EQ(nf_register_hook(&queueing), 0);
	const u64 requeued = per_packet(skb, true);
	KT_EXPECT_EQ(passed, rounds);
	nf_unregister_hook(&queueing);
	nf_unregister_queue_handler();
	nf_unregister_afinfo(&bench_afinfo);
	kfree_skb(skb);

	printk("bench: one packet through a hook point: %llu instructions with no hook, %llu with three hooks "
	       "that accept, %llu queued and given back with accept\n",
	       static_cast<unsigned long long>(none), static_cast<unsigned long long>(three),
	       static_cast<unsigned long long>(requeued));
}
