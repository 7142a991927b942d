// Queueing on a hook point no stack uses (family 12, point 7) with a test
// family table and a handler that parks the entry: every reinjected
// verdict, a second queue with and without bypass, and a reroute that
// fails.
#include <varno/ktest.h>
#include <varno/ktest_skb.h>
#include <varno/nf_queue.h>
#include <varno/printk.h>

namespace {

constexpr u8 test_pf = NFPROTO_DECNET;
constexpr unsigned int test_hook = 7;
constexpr int test_route_key_size = 16;

struct nf_queue_entry *parked;
unsigned int parked_queue;
int outfn_result;

int park(struct nf_queue_entry *entry, unsigned int queuenum)
{
	if (outfn_result < 0)
		return outfn_result;
	parked = entry;
	parked_queue = queuenum;
	return 0;
}
const struct nf_queue_handler parking_handler = {park};

int saved_routes, reroutes, reroute_result;
void test_saveroute(const struct sk_buff *, struct nf_queue_entry *) { saved_routes++; }
int test_reroute(struct sk_buff *, const struct nf_queue_entry *)
{
	reroutes++;
	return reroute_result;
}
const struct nf_afinfo test_afinfo = {
	.family = test_pf,
	.checksum = nullptr,
	.checksum_partial = nullptr,
	.route = nullptr,
	.saveroute = test_saveroute,
	.reroute = test_reroute,
	.route_key_size = test_route_key_size,
};

// The first hook queues (its verdict word is `verdict` on the first call,
// then `then`); the second accepts. Both count their calls.
unsigned int first_verdict, first_then, first_calls, second_calls;
unsigned int first_hook(const struct nf_hook_ops *, struct sk_buff *, const struct net_device *,
			const struct net_device *, nf_okfn)
{
	return first_calls++ ? first_then : first_verdict;
}
unsigned int second_hook(const struct nf_hook_ops *, struct sk_buff *, const struct net_device *,
			 const struct net_device *, nf_okfn)
{
	second_calls++;
	return NF_ACCEPT;
}

int continued, frees;
// Consumes the packet without counting it as freed by the queue code.
int count_okfn(struct sk_buff *skb)
{
	continued++;
	skb->destructor = nullptr;
	kfree_skb(skb);
	return 0;
}
void count_free(struct sk_buff *) { frees++; }

struct nf_hook_ops hook_ops(nf_hookfn fn, int priority)
{
	struct nf_hook_ops o = {};
	o.hook = fn;
	o.pf = test_pf;
	o.hooknum = test_hook;
	o.priority = priority;
	return o;
}

} // namespace

KTEST(nf_queue, reinjected_verdicts_resume_the_walk)
{
	struct Case {
		const char *name;
		unsigned int reinject; // the verdict given back
		bool handler_after;    // the handler stays for a second queue
		int reroute;           // what the family's reroute answers
		unsigned int first_calls, second_calls;
		int continued;
		bool freed;
		bool parked_again;
	};
	const Case cases[] = {
		{"accept", NF_ACCEPT, true, 0, 1, 1, 1, false, false},
		{"stop", NF_STOP, true, 0, 1, 0, 1, false, false},
		{"drop", NF_DROP, true, 0, 1, 0, 0, true, false},
		{"unknown code", 9, true, 0, 1, 0, 0, true, false},
		{"repeat", NF_REPEAT, true, 0, 2, 1, 1, false, false},
		{"accept, reroute fails", NF_ACCEPT, true, -22, 1, 0, 0, true, false},
		{"queue again", nf_queue_verdict(8), true, 0, 1, 0, 0, false, true},
		{"queue, no handler", nf_queue_verdict(8), false, 0, 1, 0, 0, true, false},
		{"queue, no handler, bypass", nf_queue_verdict(8) | NF_VERDICT_FLAG_QUEUE_BYPASS, false, 0, 1, 1, 1,
		 false, false},
	};
	KT_ASSERT_EQ(nf_register_afinfo(&test_afinfo), 0);
	struct nf_hook_ops first = hook_ops(first_hook, -10), second = hook_ops(second_hook, 10);
	KT_ASSERT_EQ(nf_register_hook(&first), 0);
	KT_ASSERT_EQ(nf_register_hook(&second), 0);
	for (const Case &c : cases) {
		nf_register_queue_handler(&parking_handler);
		first_verdict = nf_queue_verdict(5);
		first_then = NF_ACCEPT;
		first_calls = second_calls = 0;
		continued = frees = saved_routes = reroutes = 0;
		outfn_result = 0;
		reroute_result = c.reroute;
		parked = nullptr;
		struct sk_buff *skb = ktest_ipv4_skb(17, 8);
		KT_ASSERT(skb);
		skb->destructor = count_free;
		KT_EXPECT_EQ(NF_HOOK(test_pf, test_hook, skb, nullptr, nullptr, count_okfn), 0);
		KT_ASSERT(parked);
		KT_EXPECT_EQ(parked_queue, 5u);
		KT_EXPECT_EQ(parked->size, sizeof(struct nf_queue_entry) + test_route_key_size);
		KT_EXPECT_EQ(saved_routes, 1);
		struct nf_queue_entry *entry = parked;
		parked = nullptr;
		if (!c.handler_after)
			nf_unregister_queue_handler();
		nf_reinject(entry, c.reinject);
		const bool ok = first_calls == c.first_calls && second_calls == c.second_calls &&
				continued == c.continued && (frees != 0) == c.freed &&
				(parked != nullptr) == c.parked_again;
		if (!ok)
			pr_err("nf_queue: the case \"%s\" fails\n", c.name);
		KT_EXPECT(ok);
		if (parked) {
			KT_EXPECT_EQ(parked_queue, 8u);
			nf_reinject(parked, NF_DROP);
		}
		if (c.handler_after)
			nf_unregister_queue_handler();
	}
	nf_unregister_hook(&second);
	nf_unregister_hook(&first);
	nf_unregister_afinfo(&test_afinfo);
}

KTEST(nf_queue, a_handler_that_refuses_leaves_the_packet_to_the_hook_core)
{
	KT_ASSERT_EQ(nf_register_afinfo(&test_afinfo), 0);
	struct nf_hook_ops first = hook_ops(first_hook, -10), second = hook_ops(second_hook, 10);
	KT_ASSERT_EQ(nf_register_hook(&first), 0);
	KT_ASSERT_EQ(nf_register_hook(&second), 0);
	nf_register_queue_handler(&parking_handler);
	// A handler error drops the packet, bypass or not.
	outfn_result = -ENOSPC;
	first_verdict = nf_queue_verdict(1) | NF_VERDICT_FLAG_QUEUE_BYPASS;
	first_calls = second_calls = 0;
	frees = 0;
	struct sk_buff *skb = ktest_ipv4_skb(17, 8);
	KT_ASSERT(skb);
	skb->destructor = count_free;
	KT_EXPECT_EQ(nf_hook_slow(test_pf, test_hook, skb, nullptr, nullptr, count_okfn, NF_IP_PRI_FIRST), 0);
	KT_EXPECT_EQ(frees, 1);
	KT_EXPECT_EQ(second_calls, 0u);
	nf_unregister_queue_handler();
	// No family table: -ENOENT, a drop too.
	nf_unregister_afinfo(&test_afinfo);
	nf_register_queue_handler(&parking_handler);
	outfn_result = 0;
	first_calls = 0;
	skb = ktest_ipv4_skb(17, 8);
	KT_ASSERT(skb);
	skb->destructor = count_free;
	KT_EXPECT_EQ(nf_hook_slow(test_pf, test_hook, skb, nullptr, nullptr, count_okfn, NF_IP_PRI_FIRST), 0);
	KT_EXPECT_EQ(frees, 2);
	nf_unregister_queue_handler();
	nf_unregister_hook(&second);
	nf_unregister_hook(&first);
}
