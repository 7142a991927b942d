// The "mq" discipline: the root of a device with several transmit queues.
// It holds one default discipline per queue only until it is attached;
// from then on each queue's discipline is the queue's own, and the root
// only stands for them all.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/netdevice.h>
#include <varno/sch_generic.h>
#include <varno/slab.h>

namespace {

// The children made at init, one per transmit queue, until attach hands
// them to their queues.
struct mq_sched {
	struct Qdisc **qdiscs;
};

struct mq_sched *mq_priv(struct Qdisc *sch) { return static_cast<struct mq_sched *>(qdisc_priv(sch)); }

} // namespace

extern "C" void mq_destroy(struct Qdisc *sch)
{
	struct mq_sched *priv = mq_priv(sch);
	if (!priv->qdiscs)
		return;
	struct net_device *dev = qdisc_dev(sch);
	for (unsigned int ntx = 0; ntx < dev->num_tx_queues && priv->qdiscs[ntx]; ntx++)
		qdisc_destroy(priv->qdiscs[ntx]);
	kfree(priv->qdiscs);
	priv->qdiscs = nullptr;
}

extern "C" int mq_init(struct Qdisc *sch, struct nlattr *)
{
	struct net_device *dev = qdisc_dev(sch);
	struct mq_sched *priv = mq_priv(sch);
	if (sch->parent != TC_H_ROOT || dev->num_tx_queues <= 1)
		return -EOPNOTSUPP;
	priv->qdiscs = static_cast<struct Qdisc **>(kcalloc(dev->num_tx_queues, sizeof(struct Qdisc *), GFP_KERNEL));
	if (!priv->qdiscs)
		return -ENOMEM;
	// A failure leaves the children made so far for mq_destroy, which the
	// caller runs on a failed init.
	for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
		struct Qdisc *child = qdisc_create_dflt(netdev_get_tx_queue(dev, ntx), default_qdisc_ops,
						       (sch->handle & TC_H_MAJ_MASK) | (ntx + 1));
		if (!child)
			return -ENOMEM;
		child->flags |= TCQ_F_ONETXQUEUE;
		priv->qdiscs[ntx] = child;
	}
	sch->flags |= TCQ_F_MQROOT;
	return 0;
}

extern "C" void mq_attach(struct Qdisc *sch)
{
	struct net_device *dev = qdisc_dev(sch);
	struct mq_sched *priv = mq_priv(sch);
	for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
		struct Qdisc *old = dev_graft_qdisc(netdev_get_tx_queue(dev, ntx), priv->qdiscs[ntx]);
		if (old)
			qdisc_destroy(old);
	}
	kfree(priv->qdiscs);
	priv->qdiscs = nullptr;
}

// The root holds no packets of its own: its counters are refreshed from
// the disciplines configured on the queues, each read under its own lock.
extern "C" int mq_dump(struct Qdisc *sch, struct sk_buff *skb)
{
	struct net_device *dev = qdisc_dev(sch);
	sch->q.qlen = 0;
	sch->bstats = {};
	sch->qstats = {};
	for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
		struct Qdisc *child = netdev_get_tx_queue(dev, ntx)->qdisc_sleeping;
		SpinLockBhGuard guard(*qdisc_lock(child));
		sch->q.qlen += child->q.qlen;
		sch->bstats.bytes += child->bstats.bytes;
		sch->bstats.packets += child->bstats.packets;
		sch->qstats.qlen += child->qstats.qlen;
		sch->qstats.backlog += child->qstats.backlog;
		sch->qstats.drops += child->qstats.drops;
		sch->qstats.requeues += child->qstats.requeues;
		sch->qstats.overlimits += child->qstats.overlimits;
	}
	return static_cast<int>(skb->len);
}

struct Qdisc_ops mq_qdisc_ops = {
	.id = "mq",
	.priv_size = sizeof(struct mq_sched),
	.init = mq_init,
	.destroy = mq_destroy,
	.attach = mq_attach,
	.dump = mq_dump,
};
EXPORT_SYMBOL(mq_qdisc_ops);
