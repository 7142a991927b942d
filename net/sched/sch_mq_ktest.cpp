// The mq root: only at the root of a device with several transmit queues,
// where opening the device gives each queue a default discipline of its
// own; closing and unregistering the device leaves no reference behind.
#include <varno/completion.h>
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/skbuff.h>
#include <varno/string.h>

namespace {

struct MqPriv {
	int sent;
	struct completion got;
};

netdev_tx_t mq_test_xmit(struct sk_buff *skb, struct net_device *dev)
{
	auto *priv = static_cast<MqPriv *>(netdev_priv(dev));
	const bool counted = !ktest_netdev::stack_sent(skb);
	kfree_skb(skb);
	if (counted) {
		priv->sent++;
		complete(&priv->got);
	}
	return NETDEV_TX_OK;
}

const struct net_device_ops mq_test_ops = {
	.ndo_start_xmit = mq_test_xmit,
};

void mq_test_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &mq_test_ops;
}

} // namespace

KTEST(netdev, mq_root_gives_each_queue_its_own_default_discipline)
{
	// Not on a single-queue device, and never below another discipline.
	struct net_device *single = alloc_netdev(sizeof(MqPriv), "ktmqs%d", mq_test_setup);
	KT_ASSERT(single);
	KT_EXPECT(!qdisc_create_dflt(netdev_get_tx_queue(single, 0), &mq_qdisc_ops, TC_H_ROOT));
	free_netdev(single);

	struct net_device *dev = alloc_netdev_mqs(sizeof(MqPriv), "ktmqr%d", mq_test_setup, 3, 1);
	KT_ASSERT(dev);
	KT_EXPECT(!qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, 0x10000U));
	auto *priv = static_cast<MqPriv *>(netdev_priv(dev));
	init_completion(&priv->got);
	const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0x6d, 0x71};
	memcpy(dev->dev_addr, addr, ETH_ALEN);
	KT_ASSERT(dev->tx_queue_len > 0);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_open(dev), 0);
	}
	KT_EXPECT(dev->qdisc->ops == &mq_qdisc_ops);
	KT_EXPECT(dev->qdisc->flags & TCQ_F_MQROOT);
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
		struct Qdisc *child = txq->qdisc_sleeping;
		KT_ASSERT(child);
		KT_EXPECT(child->ops == default_qdisc_ops);
		KT_EXPECT(child->flags & TCQ_F_ONETXQUEUE);
		// Each child sits in the class of its queue.
		KT_EXPECT_EQ(child->parent & 0xFFFFU, i + 1);
		KT_EXPECT(child->dev_queue == txq);
		KT_EXPECT(txq->qdisc == child);
	}

	struct sk_buff *skb = alloc_skb(ETH_HLEN + 64 + 16, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_reserve(skb, 16);
	memset(skb_put(skb, 64), 0x11, 64);
	skb->dev = dev;
	dev->header_ops->create(skb, dev, 0x88B5, dev->broadcast, nullptr, skb->len);
	KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
	wait_for_completion(&priv->got);
	KT_EXPECT_EQ(priv->sent, 1);

	unregister_netdev(dev);
	KT_EXPECT_EQ(netdev_refcnt_read(dev), 0);
	free_netdev(dev);
}

KTEST(netdev, mq_dump_sums_the_counters_of_its_queues)
{
	// Registered but never opened: nothing sends, so the queues' counters
	// are exactly what the test puts there.
	struct net_device *dev = alloc_netdev_mqs(sizeof(MqPriv), "ktmqd%d", mq_test_setup, 3, 1);
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	struct Qdisc *root = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, TC_H_ROOT);
	KT_ASSERT(root);
	root->ops->attach(root);
	// Stale counters of the root itself are replaced, not added to.
	root->qstats.drops = 1000;
	root->bstats.packets = 1000;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct Qdisc *child = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
		KT_ASSERT(child->ops == default_qdisc_ops);
		SpinLockBhGuard guard(*qdisc_lock(child));
		// Queue i holds i + 1 packets of 100 bytes.
		for (unsigned int n = 0; n <= i; n++) {
			struct sk_buff *skb = alloc_skb(100, GFP_ATOMIC);
			KT_ASSERT(skb);
			skb_put(skb, 100);
			qdisc_skb_cb(skb)->pkt_len = 100;
			KT_ASSERT_EQ(child->enqueue(skb, child), NET_XMIT_SUCCESS);
		}
		child->bstats.bytes = 1000 * (i + 1);
		child->bstats.packets = 10 * (i + 1);
		child->qstats.drops = i + 1;
		child->qstats.requeues = 2 * (i + 1);
		child->qstats.overlimits = 3 * (i + 1);
		child->qstats.qlen = 4 * (i + 1);
	}
	struct sk_buff *msg = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(msg);
	KT_EXPECT_EQ(root->ops->dump(root, msg), 0);
	kfree_skb(msg);
	// Sums over queues 1, 2 and 3 (i + 1): 6 times each factor.
	KT_EXPECT_EQ(root->q.qlen, 6U);
	KT_EXPECT_EQ(root->qstats.backlog, 600U);
	KT_EXPECT_EQ(root->bstats.bytes, 6000ULL);
	KT_EXPECT_EQ(root->bstats.packets, 60U);
	KT_EXPECT_EQ(root->qstats.drops, 6U);
	KT_EXPECT_EQ(root->qstats.requeues, 12U);
	KT_EXPECT_EQ(root->qstats.overlimits, 18U);
	KT_EXPECT_EQ(root->qstats.qlen, 24U);

	// The root holds no children after attach; the queues' disciplines,
	// packets and all, go with the device.
	qdisc_destroy(root);
	unregister_netdev(dev);
	KT_EXPECT_EQ(netdev_refcnt_read(dev), 0);
	free_netdev(dev);
}

namespace {
int mq_kt_collect(struct Qdisc *, unsigned long cl, struct qdisc_walker *w)
{
	// The walker is the first member of a record of class ids seen.
	auto *seen = reinterpret_cast<unsigned long *>(w + 1);
	seen[w->count] = cl;
	return cl == 3 ? -1 : 0;
}
} // namespace

KTEST(netdev, mq_classes_are_its_queues_and_take_grafts)
{
	struct net_device *dev = alloc_netdev_mqs(sizeof(MqPriv), "ktmqc%d", mq_test_setup, 4, 1);
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_open(dev), 0);
	}
	struct Qdisc *root = dev->qdisc;
	KT_ASSERT(root->ops == &mq_qdisc_ops);
	const struct Qdisc_class_ops *cops = root->ops->cl_ops;
	KT_ASSERT(cops);
	KT_EXPECT_EQ(cops->get(root, 0), 0UL);
	KT_EXPECT_EQ(cops->get(root, 4), 4UL);
	KT_EXPECT_EQ(cops->get(root, 5), 0UL);
	KT_EXPECT(cops->leaf(root, 2) == netdev_get_tx_queue(dev, 1)->qdisc_sleeping);
	struct tcmsg tcm = {};
	tcm.tcm_parent = 3;
	KT_EXPECT(cops->select_queue(root, &tcm) == netdev_get_tx_queue(dev, 2));
	tcm.tcm_parent = 9;
	KT_EXPECT(cops->select_queue(root, &tcm) == netdev_get_tx_queue(dev, 0));

	// A walk from the second class, stopped by the third.
	struct {
		struct qdisc_walker w;
		unsigned long seen[8];
	} walk = {};
	walk.w.fn = mq_kt_collect;
	walk.w.skip = 1;
	cops->walk(root, &walk.w);
	KT_EXPECT_EQ(walk.w.stop, 1);
	KT_EXPECT_EQ(walk.seen[1], 2UL);
	KT_EXPECT_EQ(walk.seen[2], 3UL);
	KT_EXPECT_EQ(walk.w.count, 2);

	// A pfifo grafted into class 2 sits on queue 1 alone.
	{
		RtnlGuard rtnl;
		struct Qdisc *fifo = qdisc_create_dflt(netdev_get_tx_queue(dev, 1), &pfifo_qdisc_ops, 2);
		KT_ASSERT(fifo);
		struct Qdisc *old = nullptr;
		KT_EXPECT_EQ(cops->graft(root, 2, fifo, &old), 0);
		KT_EXPECT(old && old->ops == default_qdisc_ops);
		qdisc_destroy(old);
		KT_EXPECT(netdev_get_tx_queue(dev, 1)->qdisc_sleeping == fifo);
		KT_EXPECT(fifo->flags & TCQ_F_ONETXQUEUE);
		KT_EXPECT(netdev_get_tx_queue(dev, 1)->qdisc == fifo);
	}
	unregister_netdev(dev);
	KT_EXPECT_EQ(netdev_refcnt_read(dev), 0);
	free_netdev(dev);
}
