// The blackhole discipline swallows every packet and reports it sent.
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/netdevice.h>
#include <varno/sch_generic.h>
#include <varno/skbuff.h>

KTEST(netdev, blackhole_drops_everything_and_reports_success)
{
	KT_EXPECT(qdisc_lookup_ops_by_name("blackhole") == &blackhole_qdisc_ops);
	struct net_device *dev = alloc_netdev(0, "ktbh%d", ether_setup);
	KT_ASSERT(dev);
	struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &blackhole_qdisc_ops, 0xFFFFFFFFU);
	KT_ASSERT(q);
	for (int i = 0; i < 3; i++) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KT_ASSERT(skb);
		skb_put(skb, 64);
		SpinLockBhGuard guard(*qdisc_lock(q));
		KT_EXPECT_EQ(q->enqueue(skb, q), NET_XMIT_SUCCESS);
	}
	KT_EXPECT_EQ(q->qstats.drops, 3U);
	KT_EXPECT_EQ(q->q.qlen, 0U);
	{
		SpinLockBhGuard guard(*qdisc_lock(q));
		KT_EXPECT(!q->dequeue(q));
		KT_EXPECT(!q->ops->peek(q));
	}
	qdisc_destroy(q);
	free_netdev(dev);
}
