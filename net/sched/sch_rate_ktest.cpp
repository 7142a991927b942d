// Shared services of the discipline kinds: rate tables shared by content
// and refused when malformed, the class hash growing, the classification
// loop with its reclassification limit, and the watchdog.
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/pkt_cls.h>
#include <varno/pkt_sched.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timekeeping.h>

#include <uapi/varno/if_ether.h>

namespace {

// A rate-table attribute with a payload of len bytes, filled from data
// (zero beyond it).
struct RtabAttr {
	explicit RtabAttr(int len, const u32 *data = nullptr, int n = 0)
	{
		attr = static_cast<struct nlattr *>(kzalloc(static_cast<size_t>(nla_attr_size(len)), GFP_KERNEL));
		if (!attr)
			return;
		attr->nla_len = static_cast<u16>(nla_attr_size(len));
		if (data)
			memcpy(nla_data(attr), data, sizeof(u32) * static_cast<size_t>(n));
	}
	~RtabAttr() { kfree(attr); }
	RtabAttr(const RtabAttr &) = delete;
	RtabAttr &operator=(const RtabAttr &) = delete;
	struct nlattr *attr = nullptr;
};

} // namespace

KTEST(netdev, rate_tables_are_shared_by_content_and_refused_when_malformed)
{
	u32 times[256];
	for (int i = 0; i < 256; i++)
		times[i] = 1000U + static_cast<u32>(i);
	RtabAttr good(1024, times, 256);
	RtabAttr short_table(1020, times, 255);
	RtabAttr long_table(1028, times, 256);
	KT_ASSERT(good.attr && short_table.attr && long_table.attr);
	RtnlGuard rtnl;
	struct tc_ratespec r = {.cell_log = 3, .linklayer = TC_LINKLAYER_ETHERNET, .rate = 125000};
	struct qdisc_rate_table *a = qdisc_get_rtab(&r, good.attr);
	KT_ASSERT(a);
	struct qdisc_rate_table *b = qdisc_get_rtab(&r, good.attr);
	KT_EXPECT(a == b);
	KT_EXPECT_EQ(a->refcnt, 2);
	KT_EXPECT_EQ(a->data[7], 1007U);
	qdisc_put_rtab(b);
	qdisc_put_rtab(a);

	struct Case {
		const char *name;
		struct tc_ratespec r;
		struct nlattr *tab;
	};
	const Case refused[] = {
		{"no table", r, nullptr},
		{"1020 bytes", r, short_table.attr},
		{"1028 bytes", r, long_table.attr},
		{"rate 0", {.cell_log = 3}, good.attr},
		{"cell_log 0", {.rate = 125000}, good.attr},
		{"cell_log 32", {.cell_log = 32, .rate = 125000}, good.attr},
		{"cell_log 200", {.cell_log = 200, .rate = 125000}, good.attr},
	};
	for (const Case &c : refused) {
		struct tc_ratespec spec = c.r;
		KT_EXPECT(qdisc_get_rtab(&spec, c.tab) == nullptr);
	}

	// An unaware table whose slots 0 and 5 (mpu 0, cells of 8 bytes)
	// are equal was made for ATM; the answer goes back into the rate record.
	times[5] = times[0];
	RtabAttr atm(1024, times, 256);
	KT_ASSERT(atm.attr);
	struct tc_ratespec unaware = {.cell_log = 3, .linklayer = TC_LINKLAYER_UNAWARE, .rate = 125000};
	struct qdisc_rate_table *t = qdisc_get_rtab(&unaware, atm.attr);
	KT_ASSERT(t);
	KT_EXPECT_EQ(unaware.linklayer, TC_LINKLAYER_ATM);
	KT_EXPECT_EQ(t->rate.linklayer, TC_LINKLAYER_UNAWARE);
	qdisc_put_rtab(t);
	struct tc_ratespec fast = {.cell_log = 3, .linklayer = TC_LINKLAYER_UNAWARE, .rate = 12500001};
	t = qdisc_get_rtab(&fast, atm.attr);
	KT_ASSERT(t);
	KT_EXPECT_EQ(fast.linklayer, TC_LINKLAYER_ETHERNET);
	qdisc_put_rtab(t);
}

KTEST(netdev, rate_configuration_turns_lengths_into_nanoseconds)
{
	struct tc_ratespec conf = {.linklayer = 0x12, .overhead = 24, .rate = 125000};
	struct psched_ratecfg r;
	psched_ratecfg_precompute(&r, &conf, 0);
	KT_EXPECT_EQ(r.rate_bytes_ps, 125000U);
	KT_EXPECT_EQ(r.linklayer, 2U);
	KT_EXPECT_EQ(r.overhead, 24U);
	// 1 Mbit/s: 1500 bytes take 12 ms.
	KT_EXPECT_EQ(psched_l2t_ns(&r, 1500), 12000000U);
	psched_ratecfg_precompute(&r, &conf, 250000);
	KT_EXPECT_EQ(r.rate_bytes_ps, 250000U);
	const struct tc_ratespec none = {};
	psched_ratecfg_precompute(&r, &none, 0);
	KT_EXPECT_EQ(r.mult, 1U);
	KT_EXPECT_EQ(r.shift, 0U);
}

namespace {
struct KtClass {
	struct Qdisc_class_common common;
};
} // namespace

KTEST(netdev, class_hash_grows_past_three_quarters_and_still_finds_every_class)
{
	struct net_device *dev = alloc_netdev(0, "ktch%d", ether_setup);
	KT_ASSERT(dev);
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	struct Qdisc *sch = qdisc_create_dflt(txq, &pfifo_qdisc_ops, TC_H_ROOT);
	KT_ASSERT(sch);
	// Growth rehashes under the lock of the queue's root.
	struct Qdisc *saved = txq->qdisc_sleeping;
	txq->qdisc_sleeping = sch;
	struct Qdisc_class_hash h;
	KT_ASSERT_EQ(qdisc_class_hash_init(&h), 0);
	KT_EXPECT_EQ(h.hashsize, 4U);
	KT_EXPECT_EQ(h.hashmask, 3U);
	static KtClass classes[600];
	{
		RtnlGuard rtnl;
		for (unsigned int i = 0; i < 600; i++) {
			classes[i].common.classid = TC_H_MAKE(0x10000U, i + 1);
			qdisc_class_hash_insert(&h, &classes[i].common);
			qdisc_class_hash_grow(sch, &h);
			if (i == 2)
				KT_EXPECT_EQ(h.hashsize, 4U);
			if (i == 3)
				KT_EXPECT_EQ(h.hashsize, 8U);
		}
	}
	// 600 classes need 1024 buckets: more than a page of heads.
	KT_EXPECT_EQ(h.hashsize, 1024U);
	KT_EXPECT_EQ(h.hashelems, 600U);
	for (unsigned int i = 0; i < 600; i++)
		KT_EXPECT(qdisc_class_find(&h, classes[i].common.classid) == &classes[i].common);
	KT_EXPECT(qdisc_class_find(&h, TC_H_MAKE(0x10000U, 601)) == nullptr);
	qdisc_class_hash_remove(&h, &classes[10].common);
	KT_EXPECT(qdisc_class_find(&h, classes[10].common.classid) == nullptr);
	KT_EXPECT_EQ(h.hashelems, 599U);
	qdisc_class_hash_destroy(&h);
	txq->qdisc_sleeping = saved;
	qdisc_destroy(sch);
	free_netdev(dev);
}

namespace {

// Filters whose answer is the value in their data word.
int kt_classify(struct sk_buff *, const struct tcf_proto *tp, struct tcf_result *res)
{
	res->classid = tp->classid;
	return static_cast<int>(reinterpret_cast<long>(tp->data));
}

} // namespace

KTEST(netdev, classification_follows_the_chain_and_breaks_reclassify_loops)
{
	static struct Qdisc_ops kt_ops = {.id = "ktcls"};
	struct Qdisc q = {};
	q.ops = &kt_ops;
	auto filter = [&](u16 proto, long verdict, u32 classid) {
		struct tcf_proto tp = {};
		tp.classify = kt_classify;
		tp.protocol = htons(proto);
		tp.prio = 0x10000U;
		tp.classid = classid;
		tp.q = &q;
		tp.data = reinterpret_cast<void *>(verdict);
		return tp;
	};
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	skb->protocol = htons(ETH_P_IP);
	struct tcf_result res = {};

	// No match anywhere: -1. A filter for another protocol is passed over.
	struct tcf_proto miss2 = filter(ETH_P_IP, -1, 2);
	struct tcf_proto other = filter(ETH_P_ARP, TC_ACT_OK, 9);
	other.next = &miss2;
	struct tcf_proto miss1 = filter(ETH_P_ALL, -1, 1);
	miss1.next = &other;
	KT_EXPECT_EQ(tc_classify(skb, &miss1, &res), -1);

	// All protocols match IPv4 and ARP alike.
	struct tcf_proto all = filter(ETH_P_ALL, TC_ACT_OK, 7);
	static constexpr u16 protos[] = {ETH_P_IP, ETH_P_ARP};
	for (u16 proto : protos) {
		skb->protocol = htons(proto);
		res = {};
		KT_EXPECT_EQ(tc_classify(skb, &all, &res), TC_ACT_OK);
		KT_EXPECT_EQ(res.classid, 7U);
	}

	// Always reclassify: four times followed, the fifth is a drop.
	struct tcf_proto loop = filter(ETH_P_ALL, TC_ACT_RECLASSIFY, 3);
	skb->tc_verd = 0;
	KT_EXPECT_EQ(tc_classify(skb, &loop, &res), TC_ACT_SHOT);
	KT_EXPECT_EQ(tc_verd::reclassified(skb->tc_verd), 4U);
	// The compatible form does not follow reclassification.
	KT_EXPECT_EQ(tc_classify_compat(skb, &loop, &res), TC_ACT_RECLASSIFY);
	// A later match clears the count.
	KT_EXPECT_EQ(tc_classify(skb, &all, &res), TC_ACT_OK);
	KT_EXPECT_EQ(tc_verd::reclassified(skb->tc_verd), 0U);
	kfree_skb(skb);
}

KTEST(netdev, qdisc_watchdog_throttles_until_it_fires_and_never_arms_on_a_deactivated_root)
{
	struct net_device *dev = alloc_netdev(0, "ktwd%d", ether_setup);
	KT_ASSERT(dev);
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	struct Qdisc *sch = qdisc_create_dflt(txq, &pfifo_qdisc_ops, TC_H_ROOT);
	KT_ASSERT(sch);
	struct Qdisc *saved_sleeping = txq->qdisc_sleeping;
	struct Qdisc *saved_active = txq->qdisc;
	txq->qdisc_sleeping = sch;
	rcu_assign_pointer(txq->qdisc, sch);
	struct qdisc_watchdog wd;
	qdisc_watchdog_init(&wd, sch);

	set_bit(__QDISC_STATE_DEACTIVATED, &sch->state);
	qdisc_watchdog_schedule_ns(&wd, static_cast<u64>(ktime_get()) + 1000000);
	KT_EXPECT(!test_bit(__QDISC_STATE_THROTTLED, &sch->state));
	clear_bit(__QDISC_STATE_DEACTIVATED, &sch->state);

	// Far away: throttled until cancelled.
	qdisc_watchdog_schedule_ns(&wd, static_cast<u64>(ktime_get()) + 3600ULL * NSEC_PER_SEC);
	KT_EXPECT(test_bit(__QDISC_STATE_THROTTLED, &sch->state));
	qdisc_watchdog_cancel(&wd);
	KT_EXPECT(!test_bit(__QDISC_STATE_THROTTLED, &sch->state));

	// Soon: the expiry clears the bit and asks for a transmit run.
	qdisc_watchdog_schedule_ns(&wd, static_cast<u64>(ktime_get()) + 1000000);
	while (test_bit(__QDISC_STATE_THROTTLED, &sch->state))
		schedule_timeout_uninterruptible(1);
	qdisc_watchdog_cancel(&wd);
	// The transmit run it asked for may still be pending; the device is
	// not running, so it only takes the discipline off the list.
	while (test_bit(__QDISC_STATE_SCHED, &sch->state))
		schedule_timeout_uninterruptible(1);
	txq->qdisc_sleeping = saved_sleeping;
	rcu_assign_pointer(txq->qdisc, saved_active);
	synchronize_net();
	qdisc_destroy(sch);
	free_netdev(dev);
}
