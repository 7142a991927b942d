// The FIFO kinds and the options dump of the default disciplines: the
// head-dropping FIFO keeps the newest packets, a limit set through the
// change operation takes effect at once, a FIFO made below another
// discipline has the limit asked for, each dump writes its options
// attribute (or nothing when it does not fit), and a change attribute too
// short for the options is refused.
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/sch_generic.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>

#include <uapi/varno/pkt_sched.h>

namespace {

// An Ethernet device that is never registered: disciplines only need its
// queue, MTU, header length and queue length.
struct net_device *fifo_test_device()
{
	return alloc_netdev(0, "ktfifo%d", ether_setup);
}

// A packet of len bytes counted as len, tagged with id in its priority.
struct sk_buff *tagged_packet(u32 id, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	memset(skb_put(skb, len), 0, len);
	skb->priority = id;
	qdisc_skb_cb(skb)->pkt_len = len;
	return skb;
}

int enqueue_under_lock(struct Qdisc *q, struct sk_buff *skb)
{
	SpinLockBhGuard guard(*qdisc_lock(q));
	return q->enqueue(skb, q);
}

struct sk_buff *dequeue_under_lock(struct Qdisc *q)
{
	SpinLockBhGuard guard(*qdisc_lock(q));
	return q->dequeue(q);
}

const struct Qdisc_ops *const fifo_kinds[] = {&pfifo_qdisc_ops, &bfifo_qdisc_ops, &pfifo_head_drop_qdisc_ops};

} // namespace

KTEST(netdev, head_drop_fifo_keeps_the_newest_packets)
{
	struct net_device *dev = fifo_test_device();
	KT_ASSERT(dev);
	struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &pfifo_head_drop_qdisc_ops, TC_H_ROOT);
	KT_ASSERT(q);
	KT_ASSERT_EQ(fifo_set_limit(q, 2), 0);
	// A and B fill it; C pushes A out and is queued behind B.
	static const struct {
		u32 id;
		unsigned int len;
		int result;
	} sends[] = {{1, 100, NET_XMIT_SUCCESS}, {2, 200, NET_XMIT_SUCCESS}, {3, 300, NET_XMIT_CN}};
	for (const auto &send : sends) {
		struct sk_buff *skb = tagged_packet(send.id, send.len);
		KT_ASSERT(skb);
		KT_EXPECT_EQ(enqueue_under_lock(q, skb), send.result);
	}
	KT_EXPECT_EQ(q->q.qlen, 2U);
	KT_EXPECT_EQ(q->qstats.drops, 1U);
	KT_EXPECT_EQ(q->qstats.backlog, 500U);
	static const u32 survivors[] = {2, 3};
	for (u32 want : survivors) {
		struct sk_buff *skb = dequeue_under_lock(q);
		KT_ASSERT(skb);
		KT_EXPECT_EQ(skb->priority, want);
		kfree_skb(skb);
	}
	KT_EXPECT(!dequeue_under_lock(q));
	KT_EXPECT_EQ(q->qstats.backlog, 0U);
	qdisc_destroy(q);
	free_netdev(dev);
}

KTEST(netdev, fifo_drops_remove_the_newest_or_the_oldest_and_give_its_length)
{
	struct net_device *dev = fifo_test_device();
	KT_ASSERT(dev);
	struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &pfifo_qdisc_ops, TC_H_ROOT);
	KT_ASSERT(q);
	for (u32 id = 1; id <= 3; id++) {
		struct sk_buff *skb = tagged_packet(id, 100 * id);
		KT_ASSERT(skb);
		KT_EXPECT_EQ(enqueue_under_lock(q, skb), NET_XMIT_SUCCESS);
	}
	{
		SpinLockBhGuard guard(*qdisc_lock(q));
		KT_EXPECT_EQ(qdisc_queue_drop(q), 300U);
		KT_EXPECT_EQ(qdisc_queue_drop_head(q), 100U);
	}
	KT_EXPECT_EQ(q->q.qlen, 1U);
	KT_EXPECT_EQ(q->qstats.backlog, 200U);
	struct sk_buff *skb = dequeue_under_lock(q);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(skb->priority, 2U);
	kfree_skb(skb);
	{
		SpinLockBhGuard guard(*qdisc_lock(q));
		KT_EXPECT_EQ(qdisc_queue_drop(q), 0U);
		KT_EXPECT_EQ(qdisc_queue_drop_head(q), 0U);
	}
	qdisc_destroy(q);
	free_netdev(dev);
}

KTEST(netdev, fifo_limit_set_through_change_takes_effect)
{
	struct net_device *dev = fifo_test_device();
	KT_ASSERT(dev);
	// The byte FIFO's 250 is below one full frame: it can no longer be
	// bypassed; the packet FIFOs can while their limit is at least 1.
	static const struct {
		const struct Qdisc_ops *ops;
		unsigned int limit;
		unsigned int len;
		unsigned int accepted;
		int full_result;
		bool bypass;
	} cases[] = {
		{&pfifo_qdisc_ops, 3, 100, 3, NET_XMIT_DROP, true},
		{&bfifo_qdisc_ops, 250, 100, 2, NET_XMIT_DROP, false},
		{&bfifo_qdisc_ops, 2000, 1000, 2, NET_XMIT_DROP, true},
		{&pfifo_head_drop_qdisc_ops, 1, 100, 1, NET_XMIT_CN, true},
	};
	for (const auto &c : cases) {
		struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), c.ops, TC_H_ROOT);
		KT_ASSERT(q);
		KT_EXPECT(q->limit > c.limit);
		KT_ASSERT_EQ(fifo_set_limit(q, c.limit), 0);
		KT_EXPECT_EQ(q->limit, c.limit);
		KT_EXPECT_EQ(!!(q->flags & TCQ_F_CAN_BYPASS), c.bypass);
		for (unsigned int i = 0; i <= c.accepted; i++) {
			struct sk_buff *skb = tagged_packet(i, c.len);
			KT_ASSERT(skb);
			KT_EXPECT_EQ(enqueue_under_lock(q, skb), i < c.accepted ? NET_XMIT_SUCCESS : c.full_result);
		}
		KT_EXPECT_EQ(q->q.qlen, c.accepted);
		KT_EXPECT_EQ(q->qstats.drops, 1U);
		qdisc_destroy(q);
	}

	// Not a FIFO kind: nothing to set, and no error.
	struct Qdisc *fast = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &pfifo_fast_ops, TC_H_ROOT);
	KT_ASSERT(fast);
	KT_EXPECT_EQ(fifo_set_limit(fast, 5), 0);
	KT_EXPECT_EQ(fast->limit, 0U);
	qdisc_destroy(fast);
	free_netdev(dev);
}

KTEST(netdev, fifo_made_below_a_discipline_has_the_limit_asked_for)
{
	struct net_device *dev = fifo_test_device();
	KT_ASSERT(dev);
	struct Qdisc *parent = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &pfifo_fast_ops, TC_H_ROOT);
	KT_ASSERT(parent);
	parent->handle = 0x70000;
	for (const struct Qdisc_ops *ops : fifo_kinds) {
		struct Qdisc *q = fifo_create_dflt(parent, ops, 4321);
		KT_ASSERT(!IS_ERR(q));
		KT_EXPECT(q->ops == ops);
		KT_EXPECT_EQ(q->limit, 4321U);
		KT_EXPECT_EQ(q->parent, 0x70001U);
		KT_EXPECT(q->dev_queue == parent->dev_queue);
		qdisc_destroy(q);
	}
	qdisc_destroy(parent);
	free_netdev(dev);
}

KTEST(netdev, discipline_dumps_write_their_options_attribute)
{
	struct net_device *dev = fifo_test_device();
	KT_ASSERT(dev);
	static const u8 priomap[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
	static const struct {
		const struct Qdisc_ops *ops;
		unsigned int limit; // 0: pfifo_fast, which has none
	} cases[] = {
		{&pfifo_qdisc_ops, 17},
		{&bfifo_qdisc_ops, 3000},
		{&pfifo_head_drop_qdisc_ops, 9},
		{&pfifo_fast_ops, 0},
	};
	for (const auto &c : cases) {
		struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), c.ops, TC_H_ROOT);
		KT_ASSERT(q);
		if (c.limit)
			KT_ASSERT_EQ(fifo_set_limit(q, c.limit), 0);
		const int payload = c.limit ? sizeof(struct tc_fifo_qopt) : sizeof(struct tc_prio_qopt);

		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KT_ASSERT(skb);
		KT_EXPECT_EQ(q->ops->dump(q, skb), nla_total_size(payload));
		KT_EXPECT_EQ(static_cast<int>(skb->len), nla_total_size(payload));
		struct nlattr *tb[TCA_OPTIONS + 1];
		KT_ASSERT_EQ(nla_parse(tb, TCA_OPTIONS, reinterpret_cast<struct nlattr *>(skb->data),
				       static_cast<int>(skb->len), nullptr),
			     0);
		KT_ASSERT(tb[TCA_OPTIONS]);
		KT_EXPECT(!tb[TCA_KIND]);
		KT_ASSERT_EQ(nla_len(tb[TCA_OPTIONS]), payload);
		if (c.limit) {
			KT_EXPECT_EQ(nla_get_value<struct tc_fifo_qopt>(tb[TCA_OPTIONS]).limit, c.limit);
		} else {
			const auto opt = nla_get_value<struct tc_prio_qopt>(tb[TCA_OPTIONS]);
			KT_EXPECT_EQ(opt.bands, 3);
			KT_EXPECT_EQ(memcmp(opt.priomap, priomap, sizeof(priomap)), 0);
		}
		kfree_skb(skb);

		// One byte short of the attribute: -1 and nothing written.
		skb = alloc_skb(64, GFP_KERNEL);
		KT_ASSERT(skb);
		skb_put(skb, skb_tailroom(skb) - (nla_total_size(payload) - 1));
		const unsigned int before = skb->len;
		KT_EXPECT_EQ(q->ops->dump(q, skb), -1);
		KT_EXPECT_EQ(skb->len, before);
		kfree_skb(skb);
		qdisc_destroy(q);
	}
	free_netdev(dev);
}

KTEST(netdev, fifo_change_with_too_short_options_is_invalid)
{
	struct net_device *dev = fifo_test_device();
	KT_ASSERT(dev);
	auto *nla = static_cast<struct nlattr *>(kzalloc(nla_attr_size(sizeof(struct tc_fifo_qopt)), GFP_KERNEL));
	KT_ASSERT(nla);
	for (const struct Qdisc_ops *ops : fifo_kinds) {
		struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), ops, TC_H_ROOT);
		KT_ASSERT(q);
		const u32 limit = q->limit;
		const unsigned int flags = q->flags;
		static const int short_payloads[] = {0, 2, 3};
		for (int payload : short_payloads) {
			nla->nla_len = static_cast<u16>(nla_attr_size(payload));
			memset(nla_data(nla), 0, sizeof(struct tc_fifo_qopt));
			KT_EXPECT_EQ(q->ops->change(q, nla), -EINVAL);
			KT_EXPECT_EQ(q->limit, limit);
			KT_EXPECT_EQ(q->flags, flags);
		}
		qdisc_destroy(q);
	}
	kfree(nla);
	free_netdev(dev);
}
