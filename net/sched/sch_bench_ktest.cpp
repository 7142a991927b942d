// The cost of one packet through a discipline that classifies it with a
// filter whose entry runs an action: enqueue (classification and the
// action included) and dequeue, asked for by name
// (ktest=tc_bench.classify_and_act) and printed, never judged: under
// QEMU's -icount the time-stamp counter advances one tick per guest
// instruction, so a delta counts instructions.
#include <asm/timex.h>
#include <varno/act_api.h>
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/netdevice.h>
#include <varno/pkt_cls.h>
#include <varno/pkt_sched.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/slab.h>

#include <uapi/varno/if_ether.h>

namespace {

constexpr unsigned int rounds = 1000;

// The bench's action: counts the packet and passes it.
int bench_act(struct sk_buff *skb, const struct tc_action *a, struct tcf_result *)
{
	struct tcf_common *p = tcf_common_of(a);
	SpinLockGuard guard(p->tcfc_lock);
	p->tcfc_bstats.bytes += skb->len;
	p->tcfc_bstats.packets++;
	return TC_ACT_OK;
}
int bench_dump(struct sk_buff *, struct tc_action *, int, int) { return 1; }
int bench_init(struct net *, struct nlattr *, struct nlattr *, struct tc_action *, int, int) { return 0; }

struct tc_action_ops bench_act_ops = {
	.kind = "ktbench", .type = 9100, .act = bench_act, .dump = bench_dump, .init = bench_init};

// The bench's classifier: every packet matches, and runs the actions.
struct tcf_exts bench_exts;

int bench_classify(struct sk_buff *skb, const struct tcf_proto *, struct tcf_result *res)
{
	res->classid = TC_H_MAKE(0x10000U, 1);
	return tcf_exts_exec(skb, &bench_exts, res);
}

// The discipline: a FIFO that classifies each packet first.
struct tcf_proto *bench_chain;

int bench_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
	struct tcf_result res;
	if (tc_classify(skb, bench_chain, &res) < 0) {
		kfree_skb(skb);
		return NET_XMIT_DROP;
	}
	__skb_queue_tail(&sch->q, skb);
	return NET_XMIT_SUCCESS;
}

} // namespace

KTEST_MANUAL(tc_bench, classify_and_act)
{
	KT_ASSERT_EQ(tcf_register_action(&bench_act_ops, 15), 0);
	struct tc_action *a = static_cast<struct tc_action *>(kzalloc(sizeof(struct tc_action), GFP_KERNEL));
	KT_ASSERT(a);
	a->ops = &bench_act_ops;
	a->order = 1;
	KT_ASSERT_EQ(tcf_hash_create(0, nullptr, a, sizeof(struct tcf_common), 1), 0);
	tcf_hash_insert(a);
	tcf_exts_init(&bench_exts, 1, 0);
	list_add_tail(&a->list, &bench_exts.actions);

	struct tcf_proto tp = {};
	tp.classify = bench_classify;
	tp.protocol = htons(ETH_P_ALL);
	tp.prio = 0x10000U;
	bench_chain = &tp;

	struct net_device *dev = alloc_netdev(0, "ktbn%d", ether_setup);
	KT_ASSERT(dev);
	struct Qdisc *sch = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &pfifo_qdisc_ops, TC_H_ROOT);
	KT_ASSERT(sch);
	tp.q = sch;
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_put(skb, 64);
	skb->protocol = htons(ETH_P_IP);

	u64 total = 0;
	unsigned int done = 0;
	for (; done < rounds; done++) {
		SpinLockBhGuard guard(*qdisc_lock(sch));
		const u64 start = get_cycles();
		if (bench_enqueue(skb, sch) != NET_XMIT_SUCCESS)
			break;
		skb = __skb_dequeue(&sch->q);
		total += get_cycles() - start;
	}
	kfree_skb(skb);
	qdisc_destroy(sch);
	free_netdev(dev);
	KT_EXPECT_EQ(tcf_common_of(a)->tcfc_bstats.packets, rounds);
	tcf_exts_destroy(nullptr, &bench_exts);
	KT_EXPECT_EQ(tcf_unregister_action(&bench_act_ops), 0);
	KT_ASSERT_EQ(done, rounds);
	printk("bench: one packet through a discipline with a classifier and an action: %llu instructions\n",
	       static_cast<unsigned long long>(total / rounds));
}
