// The transmit side of the network device core: queue choice, the
// queueing discipline's root lock and the device's transmit lock, and
// the software interrupt that runs queues and frees sent buffers.
//
// Lock order: a discipline's busylock, then its root lock, then a queue's
// _xmit_lock.
#include <trace/events/net.h>
#include <trace/events/skb.h>
#include <varno/netprio_cgroup.h>
#include <varno/bottom_half.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/if_vlan.h>
#include <varno/checksum.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/mutex.h>
#include <varno/dst.h>
#include <varno/netdevice.h>
#include <varno/netdev_xmit.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/vmalloc.h>
#include <varno/dcache.h>
#include <varno/dump_stack.h>
#include <varno/ctype.h>
#include <varno/wait.h>
#include <varno/byteorder.h>
#include <varno/cpu.h>
#include <varno/smp.h>
#include <varno/irqflags.h>
#include <varno/ratelimit.h>
#include <varno/init.h>
#include <varno/panic.h>
#include <varno/kobject.h>
#include <varno/net.h>
#include <varno/tcp.h>
#include <varno/timekeeping.h>
#include <varno/udp.h>
#include "dev_internal.h"
#include "dev_names.h"
#include "../sched/qdisc_pkt_len.h"

// ---------------------------------------------------------------------------
// Transmit.

DEFINE_PER_CPU(int, xmit_recursion);
constexpr int XMIT_RECURSION_LIMIT = 10;

// A segmented buffer keeps its own destructor here while its segments
// hang on next; the segmentation state lies further on in cb.
struct dev_gso_cb {
	void (*destructor)(struct sk_buff *skb);
};
static_assert(sizeof(struct dev_gso_cb) <= SKB_GSO_CB_OFFSET);

static struct dev_gso_cb *DEV_GSO_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct dev_gso_cb *>(skb->cb);
}

// Runs when a segmented buffer is released before all its segments were
// sent (a reset discipline, a failed send): the rest go with it.
extern "C" void dev_gso_skb_destructor(struct sk_buff *skb)
{
	kfree_skb_list(skb->next);
	skb->next = nullptr;
	if (DEV_GSO_CB(skb)->destructor)
		DEV_GSO_CB(skb)->destructor(skb);
}
EXPORT_SYMBOL(dev_gso_skb_destructor);

// Cuts skb in software and hangs the segments on its next; the buffer
// itself stays the one the caller holds (and may put back in its
// discipline) until the last segment is sent.
static int dev_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = skb_gso_segment(skb, features);
	if (IS_ERR(segs))
		return static_cast<int>(PTR_ERR(segs));
	if (!segs)
		return 0;
	skb->next = segs;
	DEV_GSO_CB(skb)->destructor = skb->destructor;
	skb->destructor = dev_gso_skb_destructor;
	return 0;
}

// Puts the buffer's out-of-band VLAN tag into the frame after its two
// addresses, for a device that cannot insert it. A shared or short head
// is first made private with room to spare (whole padding steps, so that
// further pushes find room). None when that fails: the buffer is freed.
extern "C" struct sk_buff *dev_vlan_insert_tag(struct sk_buff *skb)
{
	if (skb_cow(skb, VLAN_HLEN)) {
		__dev_kfree_skb_any(skb, SKB_REASON_DROPPED);
		return nullptr;
	}
	u8 *head = skb_push(skb, VLAN_HLEN);
	memmove(head, head + VLAN_HLEN, 2 * ETH_ALEN);
	skb->mac_header -= VLAN_HLEN;
	const u16 proto = skb->vlan_proto, tci = skb_vlan_tag(skb);
	memcpy(head + 2 * ETH_ALEN, &proto, 2);
	head[2 * ETH_ALEN + 2] = static_cast<u8>(tci >> 8);
	head[2 * ETH_ALEN + 3] = static_cast<u8>(tci);
	skb->protocol = proto;
	skb->vlan_tci = 0;
	return skb;
}
EXPORT_SYMBOL(dev_vlan_insert_tag);

// Whether the device inserts a tag of this protocol itself.
static bool vlan_insert_offloaded(netdev_features_t features, u16 vlan_proto)
{
	return vlan_proto == htons(ETH_P_8021AD) ? (features & NETIF_F_HW_VLAN_STAG_TX) != 0
						 : (features & NETIF_F_HW_VLAN_CTAG_TX) != 0;
}

// Driver results above this mask's bits ask for the packet to be offered
// again later; any other non-zero result means the driver dealt with it.
constexpr int NETDEV_TX_MASK = 0xF0;

extern "C" int dev_hard_start_xmit(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	int rc = NETDEV_TX_OK;

	if (!skb->next) {
		if (dev->priv_flags & IFF_XMIT_DST_RELEASE)
			skb_dst_drop(skb);
		netdev_features_t features = netif_skb_features(skb);
		// A tag the device cannot insert goes into the data; a buffer
		// that cannot take it is freed and reported sent.
		if (skb_has_vlan_tag(skb) && !vlan_insert_offloaded(features, skb->vlan_proto)) {
			skb = dev_vlan_insert_tag(skb);
			if (!skb) [[unlikely]]
				return NETDEV_TX_OK;
		}
		if (skb->encapsulation)
			features &= dev->hw_enc_features;
		if (netif_needs_gso(skb, features)) {
			// What cannot be segmented is dropped, and the sender is
			// told it went: retrying would fail the same way.
			if (dev_gso_segment(skb, features)) [[unlikely]]
				goto out_kfree_skb;
			if (skb->next)
				goto gso;
		} else {
			if (skb_needs_linearize(skb, features) && skb_linearize(skb))
				goto out_kfree_skb;
			if (skb->ip_summed == CHECKSUM_PARTIAL) {
				const int start = skb->csum_start - static_cast<int>(skb_headroom(skb));
				if (skb->encapsulation)
					skb->inner_transport_header = static_cast<u16>(skb->data - skb->head + start);
				else
					skb_set_transport_header(skb, start);
				if (!(features & NETIF_F_ALL_CSUM) && skb_checksum_help(skb))
					goto out_kfree_skb;
			}
		}
		if (!list_empty(&ptype_all))
			dev_queue_xmit_nit(skb, dev);
		const unsigned int len = skb->len;
		trace_net_dev_start_xmit(skb, dev);
		rc = ops->ndo_start_xmit(skb, dev);
		trace_net_dev_xmit(skb, rc, dev, len);
		if (rc == NETDEV_TX_OK)
			txq_trans_update(txq);
		return rc;
	}

gso:
	do {
		struct sk_buff *nskb = skb->next;
		skb->next = nskb->next;
		nskb->next = nullptr;
		if (!list_empty(&ptype_all))
			dev_queue_xmit_nit(nskb, dev);
		const unsigned int len = nskb->len;
		trace_net_dev_start_xmit(nskb, dev);
		rc = ops->ndo_start_xmit(nskb, dev);
		trace_net_dev_xmit(nskb, rc, dev, len);
		if (rc != NETDEV_TX_OK) [[unlikely]] {
			if (rc & ~NETDEV_TX_MASK)
				goto out_kfree_gso_skb;
			// Busy: this segment and the rest wait for the retry.
			nskb->next = skb->next;
			skb->next = nskb;
			return rc;
		}
		txq_trans_update(txq);
		if (netif_xmit_stopped(txq) && skb->next) [[unlikely]]
			return NETDEV_TX_BUSY;
	} while (skb->next);

out_kfree_gso_skb:
	if (!skb->next) [[likely]] {
		skb->destructor = DEV_GSO_CB(skb)->destructor;
		consume_skb(skb);
		return rc;
	}
out_kfree_skb:
	kfree_skb(skb);
	return rc;
}
EXPORT_SYMBOL(dev_hard_start_xmit);

// The length the discipline counts: a segmentation buffer as the packets
// it will be cut into, each with its link, network and transport headers.
static void qdisc_pkt_len_init(struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	qdisc_skb_cb(skb)->pkt_len = skb->len;
	if (!shinfo->gso_size)
		return;
	unsigned int hdr_len = static_cast<unsigned int>(skb_transport_header(skb) - skb_mac_header(skb));
	if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
		hdr_len += tcp_hdrlen(skb);
	else
		hdr_len += sizeof(struct udphdr);
	unsigned int segs = shinfo->gso_segs;
	if (shinfo->gso_type & SKB_GSO_DODGY)
		segs = qdisc_len::gso_dodgy_segs(skb->len, hdr_len, shinfo->gso_size);
	qdisc_skb_cb(skb)->pkt_len = qdisc_len::gso_len(skb->len, hdr_len, segs);
}

static int __dev_xmit_skb(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev, struct netdev_queue *txq)
{
	spinlock_t *root_lock = qdisc_lock(q);
	int rc;
	qdisc_pkt_len_init(skb);
	// Senders hold the RCU read section in which the discipline was found.
	if (const struct qdisc_size_table *stab = rcu_dereference(q->stab))
		__qdisc_calculate_pkt_len(skb, stab);
	// Contended senders queue on busylock so that the running owner gets
	// the root lock more often.
	SpinLockGuard busy(q->busylock, defer_lock);
	if (qdisc_is_running(q))
		busy.relock();
	{
		SpinLockGuard guard(*root_lock);
		if (test_bit(__QDISC_STATE_DEACTIVATED, &q->state)) {
			kfree_skb(skb);
			rc = NET_XMIT_DROP;
		} else if ((q->flags & TCQ_F_CAN_BYPASS) && !qdisc_qlen(q) && !q->gso_skb && qdisc_run_begin(q)) {
			// A driver may keep the packet past this read section
			// unless the core drops the route before handing it over.
			if (!(dev->priv_flags & IFF_XMIT_DST_RELEASE))
				skb_dst_force(skb);
			qdisc_bstats_update(q, skb);
			if (sch_direct_xmit(skb, q, dev, txq, root_lock)) {
				if (busy.owns_lock())
					busy.unlock();
				__qdisc_run(q);
			} else {
				qdisc_run_end(q);
			}
			rc = NET_XMIT_SUCCESS;
		} else {
			// Queued packets outlive this read section: their route
			// must hold a reference of its own.
			skb_dst_force(skb);
			rc = q->enqueue(skb, q) & NET_XMIT_MASK;
			if (qdisc_run_begin(q)) {
				if (busy.owns_lock())
					busy.unlock();
				__qdisc_run(q);
			}
		}
	}
	return rc;
}

// accel_priv is a forwarding-offload context for the queue choice, or
// none.
extern "C" int __dev_queue_xmit(struct sk_buff *skb, void *accel_priv)
{
	struct net_device *dev = skb->dev;
	skb_reset_mac_header(skb);
	local_bh_disable();
	rcu_read_lock();
	skb_update_prio(skb);
	struct netdev_queue *txq = netdev_pick_tx(dev, skb, accel_priv);
	struct Qdisc *q = rcu_dereference(txq->qdisc);
	skb->tc_verd = tc_verd::with_at(skb->tc_verd, tc_verd::at_egress);
	trace_net_dev_queue(skb);
	int rc;
	if (q->enqueue) {
		rc = __dev_xmit_skb(skb, q, dev, txq);
		goto out;
	}
	// A device without a queue: call the driver directly, guarding
	// against a device that re-enters its own transmit.
	if (dev->flags & IFF_UP) {
		const int cpu = smp_processor_id();
		int *recursion = this_cpu_ptr(&xmit_recursion);
		if (txq->xmit_lock_owner != cpu && *recursion <= XMIT_RECURSION_LIMIT) {
			{
				TxqLock lock(txq, cpu, !(dev->features & NETIF_F_LLTX));
				if (!netif_xmit_stopped(txq)) {
					(*recursion)++;
					rc = dev_hard_start_xmit(skb, dev, txq);
					(*recursion)--;
					if (rc < 15)
						goto out;
				}
			}
			pr_crit_ratelimited("Virtual device %s asks to queue packet!\n", dev->name);
		} else {
			pr_crit_ratelimited("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
		}
	}
	rc = -ENETDOWN;
	atomic_long_inc(&dev->tx_dropped);
	kfree_skb(skb);
out:
	rcu_read_unlock();
	local_bh_enable();
	return rc;
}

extern "C" int dev_queue_xmit(struct sk_buff *skb) { return __dev_queue_xmit(skb, nullptr); }
EXPORT_SYMBOL(dev_queue_xmit);

extern "C" int dev_queue_xmit_accel(struct sk_buff *skb, void *accel_priv)
{
	return __dev_queue_xmit(skb, accel_priv);
}
EXPORT_SYMBOL(dev_queue_xmit_accel);

extern "C" void __netif_schedule(struct Qdisc *q)
{
	if (test_and_set_bit(__QDISC_STATE_SCHED, &q->state))
		return;
	IrqSaveGuard irq;
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	q->next_sched = nullptr;
	*sd->output_queue_tailp = q;
	sd->output_queue_tailp = &q->next_sched;
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
}
EXPORT_SYMBOL(__netif_schedule);

// A buffer waiting on a processor's completion queue keeps why it goes in
// its control block, for the free's trace.
struct dev_kfree_skb_cb {
	enum skb_free_reason reason;
};
static_assert(sizeof(struct dev_kfree_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

static struct dev_kfree_skb_cb *get_kfree_skb_cb(const struct sk_buff *skb)
{
	return reinterpret_cast<struct dev_kfree_skb_cb *>(const_cast<char *>(skb->cb));
}

// Interrupt handlers cannot free a buffer (its destructor may take locks
// that are not interrupt-safe): the last reference parks it on this
// processor's completion queue, and the transmit softirq frees it.
extern "C" void __dev_kfree_skb_irq(struct sk_buff *skb, enum skb_free_reason reason)
{
	if (atomic_read(&skb->users) == 1) {
		smp_rmb();
		atomic_set(&skb->users, 0);
	} else if (!atomic_dec_and_test(&skb->users)) {
		return;
	}
	get_kfree_skb_cb(skb)->reason = reason;
	IrqSaveGuard irq;
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	skb->next = sd->completion_queue;
	sd->completion_queue = skb;
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
}
EXPORT_SYMBOL(__dev_kfree_skb_irq);

extern "C" void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason)
{
	if (in_irq() || irqs_disabled())
		__dev_kfree_skb_irq(skb, reason);
	else
		consume_skb(skb);
}
EXPORT_SYMBOL(__dev_kfree_skb_any);

extern "C" void netif_tx_wake_queue(struct netdev_queue *dev_queue)
{
	if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &dev_queue->state)) {
		rcu_read_lock();
		struct Qdisc *q = rcu_dereference(dev_queue->qdisc);
		__netif_schedule(q);
		rcu_read_unlock();
	}
}
EXPORT_SYMBOL(netif_tx_wake_queue);

extern "C" const char *netdev_drivername(const struct net_device *dev)
{
	const struct device *parent = dev->dev.parent;
	if (!parent || !parent->driver || !parent->driver->name)
		return "";
	return parent->driver->name;
}
EXPORT_SYMBOL(netdev_drivername);

// "driver parent device: message" for a device on a bus, "device:
// message" for one without a parent (a virtual device).
extern "C" void __netdev_printk(const char *level, const struct net_device *dev, struct va_format *vaf)
{
	if (!dev)
		printk("%s(NULL net_device): %pV", level, vaf);
	else if (dev->dev.parent)
		printk("%s%s %s %s: %pV", level, dev_driver_string(dev->dev.parent), dev_name(dev->dev.parent),
		       netdev_reg_name(dev), vaf);
	else
		printk("%s%s: %pV", level, netdev_reg_name(dev), vaf);
}
EXPORT_SYMBOL(__netdev_printk);

extern "C" void netdev_printk(const char *level, const struct net_device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	struct va_format vaf{fmt, &args};
	__netdev_printk(level, dev, &vaf);
	va_end(args);
}
EXPORT_SYMBOL(netdev_printk);

// One function per level, each a varargs shell around __netdev_printk. A
// macro, as for the device levels, because each is a C-named symbol.
#define DEFINE_NETDEV_LEVEL(func, level)                                                           \
	extern "C" void func(const struct net_device *dev, const char *fmt, ...)                   \
	{                                                                                          \
		va_list args;                                                                      \
		va_start(args, fmt);                                                               \
		struct va_format vaf{fmt, &args};                                                  \
		__netdev_printk(level, dev, &vaf);                                                 \
		va_end(args);                                                                      \
	}                                                                                          \
	EXPORT_SYMBOL(func);

DEFINE_NETDEV_LEVEL(netdev_emerg, KERN_EMERG)
DEFINE_NETDEV_LEVEL(netdev_alert, KERN_ALERT)
DEFINE_NETDEV_LEVEL(netdev_crit, KERN_CRIT)
DEFINE_NETDEV_LEVEL(netdev_err, KERN_ERR)
DEFINE_NETDEV_LEVEL(netdev_warn, KERN_WARNING)
DEFINE_NETDEV_LEVEL(netdev_notice, KERN_NOTICE)
DEFINE_NETDEV_LEVEL(netdev_info, KERN_INFO)

void net_tx_action(struct softirq_action *)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	if (sd->completion_queue) {
		struct sk_buff *clist;
		{
			IrqSaveGuard irq;
			clist = sd->completion_queue;
			sd->completion_queue = nullptr;
		}
		while (clist) {
			struct sk_buff *skb = clist;
			clist = clist->next;
			// Only buffers whose last reference went are parked here.
			WARN_ON(atomic_read(&skb->users));
			if (get_kfree_skb_cb(skb)->reason == SKB_REASON_CONSUMED)
				trace_consume_skb(skb);
			else
				trace_kfree_skb(skb, reinterpret_cast<void *>(net_tx_action));
			__kfree_skb(skb);
		}
	}
	if (!sd->output_queue)
		return;
	struct Qdisc *head;
	{
		IrqSaveGuard irq;
		head = sd->output_queue;
		sd->output_queue = nullptr;
		sd->output_queue_tailp = &sd->output_queue;
	}
	while (head) {
		struct Qdisc *q = head;
		head = head->next_sched;
		spinlock_t *root_lock = qdisc_lock(q);
		if (SpinLockGuard root(*root_lock, try_to_lock); root.owns_lock()) {
			smp_mb__before_atomic();
			clear_bit(__QDISC_STATE_SCHED, &q->state);
			qdisc_run(q);
		} else if (!test_bit(__QDISC_STATE_DEACTIVATED, &q->state)) {
			// Its owner is busy with it: it stays scheduled, here.
			IrqSaveGuard irq;
			q->next_sched = nullptr;
			*sd->output_queue_tailp = q;
			sd->output_queue_tailp = &q->next_sched;
			__raise_softirq_irqoff(NET_TX_SOFTIRQ);
		} else {
			smp_mb__before_atomic();
			clear_bit(__QDISC_STATE_SCHED, &q->state);
		}
	}
}
