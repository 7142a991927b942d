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

// ---------------------------------------------------------------------------
// Classes: class n (1 to the number of queues) is transmit queue n - 1,
// its leaf the queue's configured discipline.

static struct netdev_queue *mq_queue_get(struct Qdisc *sch, unsigned long cl)
{
	struct net_device *dev = qdisc_dev(sch);
	const unsigned long ntx = cl - 1;
	if (ntx >= dev->num_tx_queues)
		return nullptr;
	return netdev_get_tx_queue(dev, static_cast<unsigned int>(ntx));
}

extern "C" struct netdev_queue *mq_select_queue(struct Qdisc *sch, struct tcmsg *tcm)
{
	struct netdev_queue *dev_queue = mq_queue_get(sch, TC_H_MIN(tcm->tcm_parent));
	return dev_queue ? dev_queue : netdev_get_tx_queue(qdisc_dev(sch), 0);
}

extern "C" int mq_graft(struct Qdisc *sch, unsigned long cl, struct Qdisc *new_q, struct Qdisc **old)
{
	struct netdev_queue *dev_queue = mq_queue_get(sch, cl);
	struct net_device *dev = qdisc_dev(sch);
	const bool up = dev->flags & IFF_UP;
	if (up)
		dev_deactivate(dev);
	*old = dev_graft_qdisc(dev_queue, new_q);
	if (new_q)
		new_q->flags |= TCQ_F_ONETXQUEUE;
	if (up)
		dev_activate(dev);
	return 0;
}

extern "C" struct Qdisc *mq_leaf(struct Qdisc *sch, unsigned long cl)
{
	struct netdev_queue *dev_queue = mq_queue_get(sch, cl);
	return dev_queue ? dev_queue->qdisc_sleeping : nullptr;
}

extern "C" unsigned long mq_get(struct Qdisc *sch, u32 classid)
{
	const unsigned int ntx = TC_H_MIN(classid);
	return ntx >= 1 && ntx <= qdisc_dev(sch)->num_tx_queues ? ntx : 0;
}

extern "C" void mq_put(struct Qdisc *, unsigned long) {}

extern "C" void mq_walk(struct Qdisc *sch, struct qdisc_walker *arg)
{
	struct net_device *dev = qdisc_dev(sch);
	if (arg->stop)
		return;
	arg->count = arg->skip;
	for (unsigned int ntx = static_cast<unsigned int>(arg->skip); ntx < dev->num_tx_queues; ntx++) {
		if (arg->fn(sch, ntx + 1, arg) < 0) {
			arg->stop = 1;
			break;
		}
		arg->count++;
	}
}

extern "C" int mq_dump_class(struct Qdisc *sch, unsigned long cl, struct sk_buff *skb, struct tcmsg *tcm)
{
	struct netdev_queue *dev_queue = mq_queue_get(sch, cl);
	tcm->tcm_parent = TC_H_ROOT;
	tcm->tcm_handle |= TC_H_MIN(static_cast<u32>(cl));
	tcm->tcm_info = dev_queue->qdisc_sleeping->handle;
	return static_cast<int>(skb->len);
}

extern "C" int mq_dump_class_stats(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d)
{
	struct Qdisc *child = mq_queue_get(sch, cl)->qdisc_sleeping;
	child->qstats.qlen = child->q.qlen;
	if (gnet_stats_copy_basic(d, &child->bstats) < 0 || gnet_stats_copy_queue(d, &child->qstats) < 0)
		return -1;
	return 0;
}

static const struct Qdisc_class_ops mq_class_ops = {
	.select_queue = mq_select_queue,
	.graft = mq_graft,
	.leaf = mq_leaf,
	.get = mq_get,
	.put = mq_put,
	.walk = mq_walk,
	.dump = mq_dump_class,
	.dump_stats = mq_dump_class_stats,
};

struct Qdisc_ops mq_qdisc_ops = {
	.cl_ops = &mq_class_ops,
	.id = "mq",
	.priv_size = sizeof(struct mq_sched),
	.init = mq_init,
	.destroy = mq_destroy,
	.attach = mq_attach,
	.dump = mq_dump,
};
EXPORT_SYMBOL(mq_qdisc_ops);
