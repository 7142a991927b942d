// The built-in disciplines (noop, noqueue), the default three-band
// pfifo_fast, the FIFO kinds, and the activation, running and transmit
// watchdog of a device's disciplines.
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/module.h>
#include <varno/net.h>
#include <varno/netlink.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/pkt_sched.h>
#include <varno/sch_generic.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/timer.h>
#include <varno/init.h>

#include <uapi/varno/rtnetlink.h>

#include "../core/dev_internal.h" // the per-processor collision count
#include "qdisc_pkt_len.h"

// ---------------------------------------------------------------------------
// noop and noqueue.

static int noop_enqueue(struct sk_buff *skb, struct Qdisc *)
{
	kfree_skb(skb);
	return NET_XMIT_CN;
}

static struct sk_buff *noop_dequeue(struct Qdisc *)
{
	return nullptr;
}

struct Qdisc_ops noop_qdisc_ops = {
	.id = "noop",
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.peek = noop_dequeue,
};

struct Qdisc_ops noqueue_qdisc_ops = {
	.id = "noqueue",
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.peek = noop_dequeue,
};

// The queue of the built-in no-op discipline: it belongs to no device.
static struct netdev_queue noop_netdev_queue = {
	.qdisc = &noop_qdisc,
	.qdisc_sleeping = &noop_qdisc,
};

struct Qdisc noop_qdisc = {
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.flags = TCQ_F_BUILTIN,
	.ops = &noop_qdisc_ops,
	.list = LIST_HEAD_INIT(noop_qdisc.list),
	.dev_queue = &noop_netdev_queue,
	.q = {reinterpret_cast<struct sk_buff *>(&noop_qdisc.q), reinterpret_cast<struct sk_buff *>(&noop_qdisc.q), 0,
	      __SPIN_LOCK_UNLOCKED(noop_qdisc.q.lock)},
	.busylock = __SPIN_LOCK_UNLOCKED(noop_qdisc.busylock),
	.lock = __SPIN_LOCK_UNLOCKED(noop_qdisc.lock),
};
EXPORT_SYMBOL(noop_qdisc);

// No enqueue operation: the transmit path calls the driver directly.
struct Qdisc noqueue_qdisc = {
	.enqueue = nullptr,
	.dequeue = noop_dequeue,
	.flags = TCQ_F_BUILTIN,
	.ops = &noqueue_qdisc_ops,
	.list = LIST_HEAD_INIT(noqueue_qdisc.list),
	.q = {reinterpret_cast<struct sk_buff *>(&noqueue_qdisc.q), reinterpret_cast<struct sk_buff *>(&noqueue_qdisc.q),
	      0, __SPIN_LOCK_UNLOCKED(noqueue_qdisc.q.lock)},
	.busylock = __SPIN_LOCK_UNLOCKED(noqueue_qdisc.busylock),
	.lock = __SPIN_LOCK_UNLOCKED(noqueue_qdisc.lock),
};

// ---------------------------------------------------------------------------
// FIFO helpers, under the root lock.

static int qdisc_enqueue_tail(struct sk_buff *skb, struct Qdisc *sch)
{
	__skb_queue_tail(&sch->q, skb);
	sch->qstats.backlog += qdisc_pkt_len(skb);
	return NET_XMIT_SUCCESS;
}

static int qdisc_drop(struct sk_buff *skb, struct Qdisc *sch)
{
	kfree_skb(skb);
	sch->qstats.drops++;
	return NET_XMIT_DROP;
}

extern "C" struct sk_buff *qdisc_dequeue_head(struct Qdisc *sch)
{
	struct sk_buff *skb = __skb_dequeue(&sch->q);
	if (skb) {
		sch->qstats.backlog -= qdisc_pkt_len(skb);
		qdisc_bstats_update(sch, skb);
	}
	return skb;
}

extern "C" struct sk_buff *qdisc_peek_head(struct Qdisc *sch)
{
	return skb_peek(&sch->q);
}

extern "C" void qdisc_reset_queue(struct Qdisc *sch)
{
	while (struct sk_buff *skb = __skb_dequeue(&sch->q))
		kfree_skb(skb);
	sch->qstats.backlog = 0;
}

// Frees the newest (Tail) or the oldest packet of the list; its queue
// length, or 0 when the list is empty.
template <bool Tail>
static unsigned int queue_drop_one(struct Qdisc *sch)
{
	struct sk_buff *skb = Tail ? skb_peek_tail(&sch->q) : skb_peek(&sch->q);
	if (!skb)
		return 0;
	__skb_unlink(skb, &sch->q);
	const unsigned int len = qdisc_pkt_len(skb);
	sch->qstats.backlog -= len;
	kfree_skb(skb);
	return len;
}

extern "C" unsigned int qdisc_queue_drop(struct Qdisc *sch)
{
	return queue_drop_one<true>(sch);
}

extern "C" unsigned int qdisc_queue_drop_head(struct Qdisc *sch)
{
	return queue_drop_one<false>(sch);
}

static int pfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
	if (sch->q.qlen < sch->limit)
		return qdisc_enqueue_tail(skb, sch);
	return qdisc_drop(skb, sch);
}

static int bfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
	if (sch->qstats.backlog + qdisc_pkt_len(skb) <= sch->limit)
		return qdisc_enqueue_tail(skb, sch);
	return qdisc_drop(skb, sch);
}

// The enqueue of "pfifo_head_drop": a full queue gives up its oldest
// packet for the new one, so what waits is always the newest.
extern "C" int pfifo_tail_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
	if (sch->q.qlen < sch->limit)
		return qdisc_enqueue_tail(skb, sch);
	queue_drop_one<false>(sch);
	sch->qstats.drops++;
	qdisc_enqueue_tail(skb, sch);
	return NET_XMIT_CN;
}
EXPORT_SYMBOL(pfifo_tail_enqueue);

extern "C" int qdisc_reshape_fail(struct sk_buff *skb, struct Qdisc *sch)
{
	sch->qstats.drops++;
	if (sch->reshape_fail && sch->reshape_fail(skb, sch) == 0)
		return NET_XMIT_SUCCESS;
	kfree_skb(skb);
	return NET_XMIT_DROP;
}
EXPORT_SYMBOL(qdisc_reshape_fail);

enum class FifoLimit { packets, bytes };

// Init and change of the FIFO kinds. Options, when given, are a
// tc_fifo_qopt; without them the limit follows the device's queue length.
template <FifoLimit Unit>
static int fifo_init(struct Qdisc *sch, struct nlattr *opt)
{
	struct net_device *dev = qdisc_dev(sch);
	const u32 frame = dev->mtu + dev->hard_header_len;
	u32 limit;
	if (!opt) {
		limit = dev->tx_queue_len ? static_cast<u32>(dev->tx_queue_len) : 1;
		if (Unit == FifoLimit::bytes)
			limit *= frame;
	} else {
		if (nla_len(opt) < static_cast<int>(sizeof(struct tc_fifo_qopt)))
			return -EINVAL;
		limit = nla_get_value<struct tc_fifo_qopt>(opt).limit;
	}
	sch->limit = limit;
	const bool bypass = Unit == FifoLimit::bytes ? limit >= frame : limit >= 1;
	if (bypass)
		sch->flags |= TCQ_F_CAN_BYPASS;
	else
		sch->flags &= ~TCQ_F_CAN_BYPASS;
	return 0;
}

// Writes the options attribute; the message length, or -1 when it does
// not fit (nothing is written then).
template <typename Options>
static int dump_options(struct sk_buff *skb, const Options &opt)
{
	if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt) < 0)
		return -1;
	return static_cast<int>(skb->len);
}

static int fifo_dump(struct Qdisc *sch, struct sk_buff *skb)
{
	return dump_options(skb, tc_fifo_qopt{.limit = sch->limit});
}

struct Qdisc_ops pfifo_qdisc_ops = {
	.id = "pfifo",
	.enqueue = pfifo_enqueue,
	.dequeue = qdisc_dequeue_head,
	.peek = qdisc_peek_head,
	.drop = qdisc_queue_drop,
	.init = fifo_init<FifoLimit::packets>,
	.reset = qdisc_reset_queue,
	.change = fifo_init<FifoLimit::packets>,
	.dump = fifo_dump,
};
EXPORT_SYMBOL(pfifo_qdisc_ops);

struct Qdisc_ops bfifo_qdisc_ops = {
	.id = "bfifo",
	.enqueue = bfifo_enqueue,
	.dequeue = qdisc_dequeue_head,
	.peek = qdisc_peek_head,
	.drop = qdisc_queue_drop,
	.init = fifo_init<FifoLimit::bytes>,
	.reset = qdisc_reset_queue,
	.change = fifo_init<FifoLimit::bytes>,
	.dump = fifo_dump,
};

struct Qdisc_ops pfifo_head_drop_qdisc_ops = {
	.id = "pfifo_head_drop",
	.enqueue = pfifo_tail_enqueue,
	.dequeue = qdisc_dequeue_head,
	.peek = qdisc_peek_head,
	.drop = qdisc_queue_drop_head,
	.init = fifo_init<FifoLimit::packets>,
	.reset = qdisc_reset_queue,
	.change = fifo_init<FifoLimit::packets>,
	.dump = fifo_dump,
};

// Sets a FIFO's limit through its change operation, as a request from
// user space would. Disciplines that are not FIFO kinds are left alone.
extern "C" int fifo_set_limit(struct Qdisc *q, unsigned int limit)
{
	if (strncmp(q->ops->id + 1, "fifo", 4) != 0 || !q->ops->change)
		return 0;
	const int size = nla_attr_size(sizeof(struct tc_fifo_qopt));
	auto *nla = static_cast<struct nlattr *>(kmalloc(size, GFP_KERNEL));
	if (!nla)
		return -ENOMEM;
	nla->nla_type = RTM_NEWQDISC;
	nla->nla_len = static_cast<u16>(size);
	const struct tc_fifo_qopt opt = {.limit = limit};
	memcpy(nla_data(nla), &opt, sizeof(opt));
	const int ret = q->ops->change(q, nla);
	kfree(nla);
	return ret;
}
EXPORT_SYMBOL(fifo_set_limit);

// A FIFO of ops below sch (in its class 1) holding at most limit.
extern "C" struct Qdisc *fifo_create_dflt(struct Qdisc *sch, const struct Qdisc_ops *ops, unsigned int limit)
{
	struct Qdisc *q = qdisc_create_dflt(sch->dev_queue, ops, (sch->handle & TC_H_MAJ_MASK) | 1);
	if (!q)
		return static_cast<struct Qdisc *>(ERR_PTR(-ENOMEM));
	const int err = fifo_set_limit(q, limit);
	if (err < 0) {
		qdisc_destroy(q);
		return static_cast<struct Qdisc *>(ERR_PTR(err));
	}
	return q;
}
EXPORT_SYMBOL(fifo_create_dflt);

// ---------------------------------------------------------------------------
// pfifo_fast: three bands, band 0 first.

static constexpr u8 prio2band[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
static constexpr int bitmap2band[8] = {-1, 0, 1, 0, 2, 0, 1, 0};
constexpr int PFIFO_FAST_BANDS = 3;

struct pfifo_fast_priv {
	u32 bitmap; // bit b set while band b holds packets
	struct sk_buff_head q[PFIFO_FAST_BANDS];
};

static struct pfifo_fast_priv *pfifo_priv(struct Qdisc *q)
{
	return static_cast<struct pfifo_fast_priv *>(qdisc_priv(q));
}

static int pfifo_fast_enqueue(struct sk_buff *skb, struct Qdisc *qdisc)
{
	if (qdisc->q.qlen < qdisc_dev(qdisc)->tx_queue_len) {
		const int band = prio2band[skb->priority & 15];
		struct pfifo_fast_priv *priv = pfifo_priv(qdisc);
		priv->bitmap |= 1U << band;
		qdisc->q.qlen++;
		__skb_queue_tail(&priv->q[band], skb);
		qdisc->qstats.backlog += qdisc_pkt_len(skb);
		return NET_XMIT_SUCCESS;
	}
	return qdisc_drop(skb, qdisc);
}

static struct sk_buff *pfifo_fast_dequeue(struct Qdisc *qdisc)
{
	struct pfifo_fast_priv *priv = pfifo_priv(qdisc);
	const int band = bitmap2band[priv->bitmap];
	if (band < 0)
		return nullptr;
	struct sk_buff_head *list = &priv->q[band];
	struct sk_buff *skb = __skb_dequeue(list);
	qdisc->qstats.backlog -= qdisc_pkt_len(skb);
	qdisc_bstats_update(qdisc, skb);
	qdisc->q.qlen--;
	if (skb_queue_empty(list))
		priv->bitmap &= ~(1U << band);
	return skb;
}

static struct sk_buff *pfifo_fast_peek(struct Qdisc *qdisc)
{
	struct pfifo_fast_priv *priv = pfifo_priv(qdisc);
	const int band = bitmap2band[priv->bitmap];
	return band < 0 ? nullptr : skb_peek(&priv->q[band]);
}

static void pfifo_fast_reset(struct Qdisc *qdisc)
{
	struct pfifo_fast_priv *priv = pfifo_priv(qdisc);
	for (auto &band : priv->q)
		while (struct sk_buff *skb = __skb_dequeue(&band))
			kfree_skb(skb);
	priv->bitmap = 0;
	qdisc->qstats.backlog = 0;
	qdisc->q.qlen = 0;
}

static int pfifo_fast_init(struct Qdisc *qdisc, struct nlattr *)
{
	struct pfifo_fast_priv *priv = pfifo_priv(qdisc);
	for (auto &band : priv->q)
		skb_queue_head_init(&band);
	qdisc->flags |= TCQ_F_CAN_BYPASS;
	return 0;
}

static int pfifo_fast_dump(struct Qdisc *, struct sk_buff *skb)
{
	struct tc_prio_qopt opt = {.bands = PFIFO_FAST_BANDS};
	static_assert(sizeof(opt.priomap) == sizeof(prio2band));
	memcpy(opt.priomap, prio2band, sizeof(prio2band));
	return dump_options(skb, opt);
}

struct Qdisc_ops pfifo_fast_ops = {
	.id = "pfifo_fast",
	.priv_size = sizeof(struct pfifo_fast_priv),
	.enqueue = pfifo_fast_enqueue,
	.dequeue = pfifo_fast_dequeue,
	.peek = pfifo_fast_peek,
	.init = pfifo_fast_init,
	.reset = pfifo_fast_reset,
	.dump = pfifo_fast_dump,
};

const struct Qdisc_ops *default_qdisc_ops = &pfifo_fast_ops;

// ---------------------------------------------------------------------------
// Creation and destruction.

extern "C" struct Qdisc *qdisc_alloc(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops)
{
	const size_t size = QDISC_ALIGN(sizeof(struct Qdisc)) + static_cast<size_t>(ops->priv_size);
	const int node = dev_queue->numa_node;
	auto *p = static_cast<char *>(kzalloc_node(size, GFP_KERNEL, node));
	if (!p)
		return static_cast<struct Qdisc *>(ERR_PTR(-ENOBUFS));
	auto *sch = reinterpret_cast<struct Qdisc *>(p);
	// An unaligned block is traded for one large enough to hold the
	// object at its first 64-byte boundary; padded says how far in.
	if (reinterpret_cast<uintptr_t>(p) & (QDISC_ALIGNTO - 1)) {
		kfree(p);
		p = static_cast<char *>(kzalloc_node(size + QDISC_ALIGNTO - 1, GFP_KERNEL, node));
		if (!p)
			return static_cast<struct Qdisc *>(ERR_PTR(-ENOBUFS));
		sch = reinterpret_cast<struct Qdisc *>(QDISC_ALIGN(reinterpret_cast<uintptr_t>(p)));
		sch->padded = static_cast<int>(reinterpret_cast<char *>(sch) - p);
	}
	skb_queue_head_init(&sch->q);
	INIT_LIST_HEAD(&sch->list);
	spin_lock_init(&sch->busylock);
	spin_lock_init(&sch->lock);
	sch->ops = ops;
	sch->enqueue = ops->enqueue;
	sch->dequeue = ops->dequeue;
	sch->dev_queue = dev_queue;
	dev_hold(qdisc_dev(sch));
	sch->refcnt = 1;
	return sch;
}
EXPORT_SYMBOL(qdisc_alloc);

extern "C" void qdisc_free(struct Qdisc *qdisc)
{
	kfree(reinterpret_cast<char *>(qdisc) - qdisc->padded);
}

extern "C" void qdisc_rcu_free(struct rcu_head *head)
{
	qdisc_free(container_of(head, struct Qdisc, callback_head));
}

extern "C" struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops,
					   unsigned int parentid)
{
	if (!try_module_get(ops->owner))
		return nullptr;
	struct Qdisc *sch = qdisc_alloc(dev_queue, ops);
	if (IS_ERR(sch)) {
		module_put(ops->owner);
		return nullptr;
	}
	sch->parent = parentid;
	if (!ops->init || ops->init(sch, nullptr) == 0)
		return sch;
	// Gives back the module and the device with the memory.
	qdisc_destroy(sch);
	return nullptr;
}
EXPORT_SYMBOL(qdisc_create_dflt);

// ---------------------------------------------------------------------------
// Packet-size tables.

extern "C" void __qdisc_calculate_pkt_len(struct sk_buff *skb, const struct qdisc_size_table *stab)
{
	qdisc_skb_cb(skb)->pkt_len = qdisc_len::size_table_len(stab->szopts, stab->data, qdisc_skb_cb(skb)->pkt_len);
}
EXPORT_SYMBOL(__qdisc_calculate_pkt_len);

extern "C" void qdisc_reset(struct Qdisc *qdisc)
{
	if (qdisc->ops->reset)
		qdisc->ops->reset(qdisc);
	if (qdisc->gso_skb) {
		kfree_skb(qdisc->gso_skb);
		qdisc->gso_skb = nullptr;
		qdisc->q.qlen = 0;
	}
}
EXPORT_SYMBOL(qdisc_reset);

extern "C" void qdisc_destroy(struct Qdisc *qdisc)
{
	if (qdisc->flags & TCQ_F_BUILTIN || --qdisc->refcnt)
		return;
	const struct Qdisc_ops *ops = qdisc->ops;
	qdisc_list_del(qdisc);
	qdisc_put_stab(qdisc->stab);
	gen_kill_estimator(&qdisc->bstats, &qdisc->rate_est);
	if (ops->reset)
		ops->reset(qdisc);
	if (ops->destroy)
		ops->destroy(qdisc);
	module_put(ops->owner);
	dev_put(qdisc_dev(qdisc));
	kfree_skb(qdisc->gso_skb);
	// Senders may still hold it from an RCU-sched read side (the
	// transmit softirq, a dequeue with bottom halves off).
	call_rcu_sched(&qdisc->callback_head, qdisc_rcu_free);
}
EXPORT_SYMBOL(qdisc_destroy);

// ---------------------------------------------------------------------------
// Running.

// Puts a packet the driver did not take back as the first to go, and
// asks the transmit softirq to try again.
static int dev_requeue_skb(struct sk_buff *skb, struct Qdisc *q)
{
	// It waits beyond the sender's read side: a borrowed route must be
	// counted.
	skb_dst_force(skb);
	q->gso_skb = skb;
	q->qstats.requeues++;
	q->q.qlen++;
	__netif_schedule(q);
	return 0;
}

// The driver answered NETDEV_TX_LOCKED: its own lock is taken. When this
// processor holds the queue's lock, the driver has called itself.
static int handle_dev_cpu_collision(struct sk_buff *skb, struct netdev_queue *txq, struct Qdisc *q)
{
	if (txq->xmit_lock_owner == smp_processor_id()) {
		kfree_skb(skb);
		if (net_ratelimit())
			pr_warn("Dead loop on netdevice %s, fix it urgently!\n", txq->dev->name);
		return static_cast<int>(q->q.qlen);
	}
	this_cpu_ptr(&softnet_data)->cpu_collision++;
	return dev_requeue_skb(skb, q);
}

// Sends one packet with the root lock dropped; the root lock is held on
// entry and return, and never together with the queue's transmit lock.
// Non-zero: more may be sent.
extern "C" int sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev,
			       struct netdev_queue *txq, spinlock_t *root_lock)
{
	int ret = NETDEV_TX_BUSY;
	{
		SpinUnlockScope unlocked(*root_lock);
		SpinLockGuard xmit(txq->_xmit_lock, defer_lock);
		if (!(dev->features & NETIF_F_LLTX)) {
			xmit.relock();
			txq->xmit_lock_owner = smp_processor_id();
		}
		if (!netif_xmit_frozen_or_stopped(txq))
			ret = dev_hard_start_xmit(skb, dev, txq);
		if (xmit.owns_lock())
			txq->xmit_lock_owner = -1;
	}
	if (ret < NET_XMIT_MASK) {
		// Sent or dropped by the driver: the packet is gone.
		ret = static_cast<int>(q->q.qlen);
	} else if (ret == NETDEV_TX_LOCKED) {
		ret = handle_dev_cpu_collision(skb, txq, q);
	} else {
		if (ret != NETDEV_TX_BUSY && net_ratelimit())
			pr_warn("BUG %s code %d qlen %d\n", dev->name, ret, q->q.qlen);
		ret = dev_requeue_skb(skb, q);
	}
	if (ret && netif_xmit_frozen_or_stopped(txq))
		ret = 0;
	return ret;
}

static struct sk_buff *dequeue_skb(struct Qdisc *q)
{
	struct sk_buff *skb = q->gso_skb;
	const struct netdev_queue *txq = q->dev_queue;
	if (skb) {
		if (netif_xmit_frozen_or_stopped(txq))
			return nullptr;
		q->gso_skb = nullptr;
		q->q.qlen--;
		return skb;
	}
	if ((q->flags & TCQ_F_ONETXQUEUE) && netif_xmit_frozen_or_stopped(txq))
		return nullptr;
	return q->dequeue(q);
}

// Called with the root lock held and the running bit won.
extern "C" void __qdisc_run(struct Qdisc *q)
{
	int quota = weight_p;
	while (struct sk_buff *skb = dequeue_skb(q)) {
		struct net_device *dev = qdisc_dev(q);
		struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
		if (!sch_direct_xmit(skb, q, dev, txq, qdisc_lock(q)))
			break;
		if (--quota <= 0 || need_resched()) {
			__netif_schedule(q);
			break;
		}
	}
	qdisc_run_end(q);
}

// ---------------------------------------------------------------------------
// Activation and the watchdog.

extern "C" void __netdev_watchdog_up(struct net_device *dev)
{
	if (!dev->netdev_ops || !dev->netdev_ops->ndo_tx_timeout)
		return;
	if (dev->watchdog_timeo <= 0)
		dev->watchdog_timeo = 5 * HZ;
	if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + static_cast<unsigned long>(dev->watchdog_timeo))))
		dev_hold(dev);
}

extern "C" void dev_watchdog_up(struct net_device *dev)
{
	__netdev_watchdog_up(dev);
}

// Freezes every transmit queue of dev for the scope, so that no driver
// transmit runs while the watchdog looks at them.
class FrozenTxQueues {
public:
	[[nodiscard]] explicit FrozenTxQueues(struct net_device *dev) : dev_(dev), global_(dev->tx_global_lock)
	{
		for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
			struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
			SpinLockGuard guard(txq->_xmit_lock);
			set_bit(__QUEUE_STATE_FROZEN, &txq->state);
		}
	}
	~FrozenTxQueues()
	{
		for (unsigned int i = 0; i < dev_->num_tx_queues; i++) {
			struct netdev_queue *txq = netdev_get_tx_queue(dev_, i);
			clear_bit(__QUEUE_STATE_FROZEN, &txq->state);
			if (!netif_xmit_stopped(txq))
				__netif_schedule(txq->qdisc);
		}
	}
	FrozenTxQueues(const FrozenTxQueues &) = delete;
	FrozenTxQueues &operator=(const FrozenTxQueues &) = delete;

private:
	struct net_device *dev_;
	SpinLockBhGuard global_;
};

static void dev_watchdog(unsigned long data)
{
	auto *dev = reinterpret_cast<struct net_device *>(data);
	{
		FrozenTxQueues frozen(dev);
		bool all_noop = true;
		for (unsigned int i = 0; i < dev->num_tx_queues; i++)
			if (netdev_get_tx_queue(dev, i)->qdisc != &noop_qdisc)
				all_noop = false;
		if (!all_noop && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
			for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
				struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
				const unsigned long last = txq->trans_start ? txq->trans_start : dev->trans_start;
				if (netif_xmit_stopped(txq) &&
				    time_after(jiffies, last + static_cast<unsigned long>(dev->watchdog_timeo))) {
					txq->trans_timeout++;
					static bool warned;
					if (!warned) {
						warned = true;
						WARN(1, "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n", dev->name,
						     "", i);
					}
					dev->netdev_ops->ndo_tx_timeout(dev);
					break;
				}
			}
			if (!mod_timer(&dev->watchdog_timer,
				       round_jiffies(jiffies + static_cast<unsigned long>(dev->watchdog_timeo))))
				dev_hold(dev);
		}
	}
	dev_put(dev);
}

// The ingress queue, where it exists, goes through activation,
// deactivation and shut-down like a transmit queue.
template <typename Fn>
static void for_each_queue_and_ingress(struct net_device *dev, Fn fn)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		fn(netdev_get_tx_queue(dev, i));
	if (dev->ingress_queue)
		fn(dev->ingress_queue);
}

extern "C" void dev_init_scheduler(struct net_device *dev)
{
	dev->qdisc = &noop_qdisc;
	for_each_queue_and_ingress(dev, [](struct netdev_queue *queue) {
		rcu_assign_pointer(queue->qdisc, &noop_qdisc);
		queue->qdisc_sleeping = &noop_qdisc;
	});
	init_timer(&dev->watchdog_timer);
	dev->watchdog_timer.function = dev_watchdog;
	dev->watchdog_timer.data = reinterpret_cast<unsigned long>(dev);
}

extern "C" void dev_shutdown(struct net_device *dev)
{
	for_each_queue_and_ingress(dev, [](struct netdev_queue *queue) {
		struct Qdisc *q = queue->qdisc_sleeping;
		if (q) {
			rcu_assign_pointer(queue->qdisc, &noop_qdisc);
			queue->qdisc_sleeping = &noop_qdisc;
			qdisc_destroy(q);
		}
	});
	qdisc_destroy(dev->qdisc);
	dev->qdisc = &noop_qdisc;
	WARN_ON(timer_pending(&dev->watchdog_timer));
}

extern "C" struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc)
{
	struct Qdisc *old = dev_queue->qdisc_sleeping;
	{
		SpinLockBhGuard guard(*qdisc_lock(old));
		// A discipline shared with others keeps its packets for them.
		if (old->refcnt <= 1)
			qdisc_reset(old);
		dev_queue->qdisc_sleeping = qdisc ? qdisc : &noop_qdisc;
		rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
	}
	return old;
}
EXPORT_SYMBOL(dev_graft_qdisc);

static void attach_default_qdiscs(struct net_device *dev)
{
	// Several queues: an mq root hands each queue a default discipline of
	// its own. If it cannot be made, the root stays the no-op discipline
	// and so do the queues.
	if (dev->num_tx_queues > 1 && dev->tx_queue_len) {
		struct Qdisc *root = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, TC_H_ROOT);
		if (!root) {
			pr_info("%s: activation failed\n", dev->name);
			return;
		}
		root->ops->attach(root);
		dev->qdisc = root;
		return;
	}
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
		struct Qdisc *q = &noqueue_qdisc;
		if (dev->tx_queue_len) {
			q = qdisc_create_dflt(txq, default_qdisc_ops, 0xFFFFFFFFU);
			if (!q) {
				pr_info("%s: activation failed\n", dev->name);
				continue;
			}
			if (dev->num_tx_queues == 1)
				q->flags |= TCQ_F_ONETXQUEUE;
		}
		txq->qdisc_sleeping = q;
	}
	dev->qdisc = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
	if (!(dev->qdisc->flags & TCQ_F_BUILTIN))
		dev->qdisc->refcnt++;
}

extern "C" void dev_activate(struct net_device *dev)
{
	if (dev->qdisc == &noop_qdisc)
		attach_default_qdiscs(dev);
	if (!netif_carrier_ok(dev))
		return;
	bool need_watchdog = false;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
		struct Qdisc *q = txq->qdisc_sleeping;
		if (!(q->flags & TCQ_F_BUILTIN))
			clear_bit(__QDISC_STATE_DEACTIVATED, &q->state);
		rcu_assign_pointer(txq->qdisc, q);
		if (q != &noqueue_qdisc) {
			txq->trans_start = 0;
			need_watchdog = true;
		}
	}
	if (struct netdev_queue *ingress = dev->ingress_queue) {
		struct Qdisc *q = ingress->qdisc_sleeping;
		if (!(q->flags & TCQ_F_BUILTIN))
			clear_bit(__QDISC_STATE_DEACTIVATED, &q->state);
		rcu_assign_pointer(ingress->qdisc, q);
	}
	if (need_watchdog) {
		dev->trans_start = jiffies;
		dev_watchdog_up(dev);
	}
}
EXPORT_SYMBOL(dev_activate);

static void dev_watchdog_down(struct net_device *dev)
{
	{
		FrozenTxQueues frozen(dev);
		if (del_timer(&dev->watchdog_timer))
			dev_put(dev);
	}
}

static bool some_qdisc_is_busy(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct Qdisc *q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
		SpinLockBhGuard guard(*qdisc_lock(q));
		if (qdisc_is_running(q) || test_bit(__QDISC_STATE_SCHED, &q->state))
			return true;
	}
	return false;
}

extern "C" void dev_deactivate_many(struct list_head *head)
{
	struct net_device *dev;
	bool sync_needed = false;
	list_for_each_entry(dev, head, close_list) {
		for_each_queue_and_ingress(dev, [](struct netdev_queue *queue) {
			struct Qdisc *q = queue->qdisc;
			SpinLockBhGuard guard(*qdisc_lock(q));
			if (!(q->flags & TCQ_F_BUILTIN))
				set_bit(__QDISC_STATE_DEACTIVATED, &q->state);
			rcu_assign_pointer(queue->qdisc, &noop_qdisc);
			qdisc_reset(q);
		});
		dev_watchdog_down(dev);
		if (!dev->dismantle)
			sync_needed = true;
	}
	if (sync_needed)
		synchronize_net();
	list_for_each_entry(dev, head, close_list)
		while (some_qdisc_is_busy(dev))
			yield();
}

extern "C" void dev_deactivate(struct net_device *dev)
{
	LIST_HEAD(single);
	list_add(&dev->close_list, &single);
	dev_deactivate_many(&single);
	list_del(&single);
}
EXPORT_SYMBOL(dev_deactivate);
