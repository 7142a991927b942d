// The hook core on a hook point no stack uses (family 12, point 7), so
// that no other packet meets the test's hooks: priority order, every
// verdict and what the caller gets back, the threshold, and hooks
// unregistered while another processor keeps passing packets through.
#include <varno/atomic.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_skb.h>
#include <varno/netfilter.h>
#include <varno/printk.h>

namespace {

constexpr u8 test_pf = NFPROTO_DECNET;
constexpr unsigned int test_hook = 7;

// One test hook: what it answers (a list of verdicts taken in turn, the
// last one repeated) and where its calls are written down.
struct TestHook {
	struct nf_hook_ops ops;
	unsigned int verdicts[3];
	unsigned int nverdicts;
	unsigned int calls;
	int id;
};

int call_order[16];
unsigned int ncalls;

unsigned int test_hookfn(const struct nf_hook_ops *ops, struct sk_buff *, const struct net_device *,
			 const struct net_device *, nf_okfn)
{
	auto *h = static_cast<TestHook *>(ops->priv);
	if (ncalls < sizeof(call_order) / sizeof(call_order[0]))
		call_order[ncalls++] = h->id;
	const unsigned int i = h->calls < h->nverdicts ? h->calls : h->nverdicts - 1;
	h->calls++;
	return h->verdicts[i];
}

void init_hook(TestHook &h, int id, int priority, unsigned int verdict, unsigned int then = NF_ACCEPT)
{
	h = {};
	h.ops.hook = test_hookfn;
	h.ops.priv = &h;
	h.ops.pf = test_pf;
	h.ops.hooknum = test_hook;
	h.ops.priority = priority;
	h.verdicts[0] = verdict;
	h.verdicts[1] = then;
	h.nverdicts = verdict == NF_REPEAT ? 2 : 1;
	h.id = id;
}

int frees;
void count_free(struct sk_buff *) { frees++; }

struct sk_buff *test_skb()
{
	struct sk_buff *skb = ktest_ipv4_skb(17, 8);
	if (skb)
		skb->destructor = count_free;
	return skb;
}

} // namespace

KTEST(netfilter, hooks_run_in_priority_order_equal_ones_in_registration_order)
{
	TestHook h[4];
	init_hook(h[0], 100, 100, NF_ACCEPT);
	init_hook(h[1], -100, -100, NF_ACCEPT);
	init_hook(h[2], 1, 0, NF_ACCEPT);
	init_hook(h[3], 2, 0, NF_ACCEPT);
	struct nf_hook_ops *ops[4] = {&h[0].ops, &h[1].ops, &h[2].ops, &h[3].ops};
	for (auto *o : ops)
		KT_ASSERT_EQ(nf_register_hook(o), 0);
	struct sk_buff *skb = test_skb();
	KT_ASSERT(skb);
	ncalls = 0;
	KT_EXPECT_EQ(nf_hook(test_pf, test_hook, skb, nullptr, nullptr, nullptr), 1);
	KT_EXPECT_EQ(ncalls, 4u);
	const int want[4] = {-100, 1, 2, 100};
	for (unsigned int i = 0; i < 4; i++)
		KT_EXPECT_EQ(call_order[i], want[i]);
	// A threshold above a hook's priority skips it.
	ncalls = 0;
	KT_EXPECT_EQ(nf_hook_slow(test_pf, test_hook, skb, nullptr, nullptr, nullptr, 0), 1);
	KT_EXPECT_EQ(ncalls, 3u);
	KT_EXPECT_EQ(call_order[0], 1);
	kfree_skb(skb);
	for (auto *o : ops)
		nf_unregister_hook(o);
	KT_EXPECT(!nf_hooks_active(test_pf, test_hook));
}

KTEST(netfilter, verdicts_decide_what_the_caller_gets_and_who_frees)
{
	struct Case {
		const char *name;
		unsigned int verdict; // of the first hook; the second accepts
		int result;           // of nf_hook_slow
		unsigned int first_calls;
		bool second_runs;
		bool freed;
	};
	const Case cases[] = {
		{"accept", NF_ACCEPT, 1, 1, true, false},
		{"drop", NF_DROP, -EPERM, 1, false, true},
		{"drop with an error", nf_drop_verdict(-22), -22, 1, false, true},
		{"stop", NF_STOP, 1, 1, false, false},
		{"stolen", NF_STOLEN, 0, 1, false, false},
		{"repeat", NF_REPEAT, 1, 2, true, false},
		{"queue, no handler", nf_queue_verdict(3), 0, 1, false, true},
		{"queue, no handler, bypass", nf_queue_verdict(3) | NF_VERDICT_FLAG_QUEUE_BYPASS, 1, 1, true, false},
		{"unknown code", 9, 0, 1, false, false},
	};
	for (const Case &c : cases) {
		TestHook first, second;
		init_hook(first, 1, -10, c.verdict);
		init_hook(second, 2, 10, NF_ACCEPT);
		KT_ASSERT_EQ(nf_register_hook(&first.ops), 0);
		KT_ASSERT_EQ(nf_register_hook(&second.ops), 0);
		struct sk_buff *skb = test_skb();
		KT_ASSERT(skb);
		frees = 0;
		const int ret = nf_hook_slow(test_pf, test_hook, skb, nullptr, nullptr, nullptr, NF_IP_PRI_FIRST);
		if (ret != c.result || first.calls != c.first_calls || (second.calls != 0) != c.second_runs ||
		    (frees != 0) != c.freed)
			pr_err("netfilter: the case \"%s\" fails\n", c.name);
		KT_EXPECT_EQ(ret, c.result);
		KT_EXPECT_EQ(first.calls, c.first_calls);
		KT_EXPECT_EQ(second.calls != 0, c.second_runs);
		KT_EXPECT_EQ(frees != 0, c.freed);
		if (!frees)
			kfree_skb(skb);
		nf_unregister_hook(&second.ops);
		nf_unregister_hook(&first.ops);
	}
}

KTEST(netfilter, nf_hook_runs_the_continuation_only_when_the_hooks_accept)
{
	static int continued;
	continued = 0;
	auto okfn = [](struct sk_buff *skb) {
		continued++;
		kfree_skb(skb);
		return 7;
	};
	TestHook h;
	init_hook(h, 1, 0, NF_ACCEPT);
	KT_ASSERT_EQ(nf_register_hook(&h.ops), 0);
	// NF_HOOK passes a constant point, so its test is the patched jump.
	struct sk_buff *skb = test_skb();
	KT_ASSERT(skb);
	KT_EXPECT_EQ(NF_HOOK(test_pf, test_hook, skb, nullptr, nullptr, okfn), 7);
	KT_EXPECT_EQ(continued, 1);
	h.verdicts[0] = nf_drop_verdict(-ENOBUFS);
	skb = test_skb();
	KT_ASSERT(skb);
	KT_EXPECT_EQ(NF_HOOK(test_pf, test_hook, skb, nullptr, nullptr, okfn), -ENOBUFS);
	KT_EXPECT_EQ(continued, 1);
	skb = test_skb();
	KT_ASSERT(skb);
	KT_EXPECT_EQ(NF_HOOK_COND(test_pf, test_hook, skb, nullptr, nullptr, okfn, false), 7);
	KT_EXPECT_EQ(continued, 2);
	nf_unregister_hook(&h.ops);
	// No hook: the continuation runs at once.
	skb = test_skb();
	KT_ASSERT(skb);
	KT_EXPECT_EQ(NF_HOOK(test_pf, test_hook, skb, nullptr, nullptr, okfn), 7);
	KT_EXPECT_EQ(continued, 3);
}

namespace {

// A thread that keeps passing one packet through the test point until it
// is stopped, counting its passes.
struct Flow {
	struct sk_buff *skb;
	atomic_t passes;
};

// Set while the hook is registered; a call seen while it is clear is a
// call after nf_unregister_hook returned.
struct LiveHook {
	struct nf_hook_ops ops;
	atomic_t live;
	atomic_t calls;
	atomic_t late_calls;
};

unsigned int live_hookfn(const struct nf_hook_ops *ops, struct sk_buff *, const struct net_device *,
			 const struct net_device *, nf_okfn)
{
	auto *h = static_cast<LiveHook *>(ops->priv);
	atomic_inc(&h->calls);
	if (!atomic_read(&h->live))
		atomic_inc(&h->late_calls);
	return NF_ACCEPT;
}

int flow_thread(void *arg)
{
	auto *flow = static_cast<Flow *>(arg);
	while (!kthread_should_stop()) {
		nf_hook_slow(test_pf, test_hook, flow->skb, nullptr, nullptr, nullptr, NF_IP_PRI_FIRST);
		atomic_inc(&flow->passes);
		cond_resched();
	}
	return 0;
}

} // namespace

KTEST(netfilter, a_hook_unregistered_while_packets_flow_is_never_called_after)
{
	Flow flow{};
	flow.skb = test_skb();
	KT_ASSERT(flow.skb);
	// A second hook that stays keeps the walk going past the one that
	// comes and goes.
	TestHook stay;
	init_hook(stay, 1, 5, NF_ACCEPT);
	KT_ASSERT_EQ(nf_register_hook(&stay.ops), 0);
	struct task_struct *task = kthread_run(flow_thread, &flow, "nf-flow");
	KT_ASSERT(!IS_ERR(task));
	LiveHook h{};
	h.ops.hook = live_hookfn;
	h.ops.priv = &h;
	h.ops.pf = test_pf;
	h.ops.hooknum = test_hook;
	for (int round = 0; round < 20; round++) {
		h.ops.priority = round % 2 ? -5 : 10;
		atomic_set(&h.live, 1);
		const int calls = atomic_read(&h.calls);
		KT_ASSERT_EQ(nf_register_hook(&h.ops), 0);
		ktest_wait_until([&] { return atomic_read(&h.calls) != calls; });
		nf_unregister_hook(&h.ops);
		atomic_set(&h.live, 0);
		// Packets still pass once it is gone.
		const int passes = atomic_read(&flow.passes);
		ktest_wait_until([&] { return atomic_read(&flow.passes) > passes + 1; });
	}
	kthread_stop(task);
	nf_unregister_hook(&stay.ops);
	KT_EXPECT_EQ(atomic_read(&h.late_calls), 0);
	kfree_skb(flow.skb);
}

KTEST(netfilter, skb_make_writable_unshares_and_pulls_only_within_the_packet)
{
	struct sk_buff *skb = ktest_ipv4_skb(17, 8);
	KT_ASSERT(skb);
	skb_put(skb, 8);
	const unsigned int len = skb->len;
	// Longer than the packet: refused, nothing changed.
	KT_EXPECT_EQ(skb_make_writable(skb, len + 1), 0);
	KT_EXPECT_EQ(skb->len, len);
	KT_EXPECT_EQ(skb_make_writable(skb, len), 1);
	// A clone shares the data: writing asks for a private copy.
	struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	KT_ASSERT(clone);
	KT_EXPECT(skb_cloned(skb));
	KT_EXPECT_EQ(skb_make_writable(skb, 20), 1);
	KT_EXPECT(!skb_cloned(skb));
	KT_EXPECT(!skb_cloned(clone));
	KT_EXPECT_EQ(skb->len, len);
	kfree_skb(clone);
	kfree_skb(skb);
}
