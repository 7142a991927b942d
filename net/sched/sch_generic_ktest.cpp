// The life of a discipline object and the hand-over of one packet to the
// driver: allocation on a 64-byte boundary with the distance recorded,
// destruction that spares built-in disciplines and drops one reference of
// a shared one, a packet the driver refuses kept first for the next run
// and counted, a driver that re-enters itself losing the packet, a busy
// driver lock counted as a collision, a queue stopped by a successful
// send ending the run, a reset freeing a requeued packet, and a refused
// packet handed to the parent's hook.
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/netdevice.h>
#include <varno/sch_generic.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>

#include "../core/dev_internal.h" // the per-processor collision count

namespace {

// What the test driver answers, and the packets it took, in order.
struct test_driver {
	int answer = NETDEV_TX_OK;
	bool stop_after_send = false;
	const struct sk_buff *taken[8] = {};
	int count = 0;
};
constinit test_driver driver;

netdev_tx_t test_xmit(struct sk_buff *skb, struct net_device *dev)
{
	if (driver.answer != NETDEV_TX_OK)
		return static_cast<netdev_tx_t>(driver.answer);
	if (driver.count < 8)
		driver.taken[driver.count++] = skb;
	kfree_skb(skb);
	if (driver.stop_after_send)
		netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
	return NETDEV_TX_OK;
}

struct sk_buff *test_packet(unsigned int len = 60)
{
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	memset(skb_put(skb, len), 0, len);
	qdisc_skb_cb(skb)->pkt_len = len;
	return skb;
}

// An unregistered device sending through the test driver, with a "pfifo"
// discipline on its queue. The discipline is marked scheduled for its
// whole life, so a requeue never hands it to the transmit softirq and
// only the test runs it.
struct direct_xmit_setup {
	struct net_device *dev = nullptr;
	struct netdev_queue *txq = nullptr;
	struct Qdisc *q = nullptr;
	direct_xmit_setup()
	{
		driver = test_driver{};
		dev = alloc_netdev(0, "ktsch%d", ktest_netdev::xmit_dev_setup<test_xmit>);
		if (!dev)
			return;
		txq = netdev_get_tx_queue(dev, 0);
		q = qdisc_create_dflt(txq, &pfifo_qdisc_ops, TC_H_ROOT);
		if (q)
			set_bit(__QDISC_STATE_SCHED, &q->state);
	}
	~direct_xmit_setup()
	{
		if (q) {
			{
				SpinLockBhGuard guard(*qdisc_lock(q));
				qdisc_reset(q);
			}
			clear_bit(__QDISC_STATE_SCHED, &q->state);
			qdisc_destroy(q);
		}
		if (dev)
			free_netdev(dev);
	}
	direct_xmit_setup(const direct_xmit_setup &) = delete;
	direct_xmit_setup &operator=(const direct_xmit_setup &) = delete;

	int send(struct sk_buff *skb)
	{
		skb->dev = dev;
		SpinLockBhGuard guard(*qdisc_lock(q));
		return sch_direct_xmit(skb, q, dev, txq, qdisc_lock(q));
	}
	int enqueue(struct sk_buff *skb)
	{
		skb->dev = dev;
		SpinLockBhGuard guard(*qdisc_lock(q));
		return q->enqueue(skb, q);
	}
	void run()
	{
		SpinLockBhGuard guard(*qdisc_lock(q));
		qdisc_run(q);
	}
	// Runs until the queue has handed everything on: a run stops early
	// when a reschedule is due, leaving the rest for a later one.
	void run_until_empty()
	{
		while (q->gso_skb || q->q.qlen)
			run();
	}
	// Sends skb to a driver that locks for itself and answers that its
	// lock is busy. around is handed the send and runs it with the
	// queue's lock held, one processor throughout.
	template <typename Around>
	int send_to_busy_self_locking_driver(struct sk_buff *skb, Around around)
	{
		dev->features |= NETIF_F_LLTX;
		skb->dev = dev;
		driver.answer = NETDEV_TX_LOCKED;
		SpinLockBhGuard guard(*qdisc_lock(q));
		return around([&] { return sch_direct_xmit(skb, q, dev, txq, qdisc_lock(q)); });
	}
	// Queues one packet, then hands the driver another that it refuses as
	// busy; false when a packet is missing or either step went otherwise.
	[[nodiscard]] bool queue_one_and_refuse_one(struct sk_buff *queued, struct sk_buff *refused)
	{
		if (!queued || !refused || enqueue(queued) != NET_XMIT_SUCCESS)
			return false;
		driver.answer = NETDEV_TX_BUSY;
		return send(refused) == 0;
	}
	// Checks the packet kept first for the next run (null: none), and the
	// queue's count and requeues after a send.
	void expect_kept(struct ktest *__kt, const struct sk_buff *kept, unsigned int qlen,
			 unsigned int requeues) const
	{
		KT_EXPECT(q->gso_skb == kept);
		KT_EXPECT_EQ(q->q.qlen, qlen);
		KT_EXPECT_EQ(q->qstats.requeues, requeues);
	}
};

} // namespace

KTEST(qdisc, object_starts_on_a_64_byte_boundary_and_frees_from_its_allocation_start)
{
	struct net_device *dev = alloc_netdev(0, "ktsch%d", ether_setup);
	KT_ASSERT(dev);
	const int refs = netdev_refcnt_read(dev);
	static constexpr int priv_sizes[] = {0, 8, 100, 1000, 5000};
	for (int priv_size : priv_sizes) {
		struct Qdisc_ops ops = {};
		strcpy(ops.id, "ktalign");
		ops.priv_size = priv_size;
		ops.enqueue = pfifo_qdisc_ops.enqueue;
		ops.dequeue = pfifo_qdisc_ops.dequeue;
		struct Qdisc *q = qdisc_alloc(netdev_get_tx_queue(dev, 0), &ops);
		KT_ASSERT(!IS_ERR(q));
		KT_EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % QDISC_ALIGNTO, 0UL);
		KT_EXPECT(q->padded >= 0 && q->padded < static_cast<int>(QDISC_ALIGNTO));
		// The block the allocator handed out starts padded bytes before.
		KT_EXPECT(ksize(reinterpret_cast<char *>(q) - q->padded) >=
			  QDISC_ALIGN(sizeof(struct Qdisc)) + static_cast<size_t>(priv_size) + q->padded);
		KT_EXPECT_EQ(q->refcnt, 1);
		KT_EXPECT(q->enqueue == ops.enqueue && q->dequeue == ops.dequeue && q->ops == &ops);
		KT_EXPECT_EQ(netdev_refcnt_read(dev), refs + 1);
		// The private area is zeroed and inside the block.
		const auto *priv = static_cast<const unsigned char *>(qdisc_priv(q));
		for (int i = 0; i < priv_size; i++)
			KT_ASSERT_EQ(priv[i], 0);
		qdisc_destroy(q);
		KT_EXPECT_EQ(netdev_refcnt_read(dev), refs);
	}
	free_netdev(dev);
}

KTEST(qdisc, destroy_spares_built_in_disciplines_and_drops_one_reference_of_a_shared_one)
{
	const int noop_refs = noop_qdisc.refcnt;
	qdisc_destroy(&noop_qdisc);
	KT_EXPECT_EQ(noop_qdisc.refcnt, noop_refs);

	direct_xmit_setup s;
	KT_ASSERT(s.q);
	s.q->refcnt = 2;
	qdisc_destroy(s.q);
	KT_EXPECT_EQ(s.q->refcnt, 1);
	// Still whole: it queues and sends.
	struct sk_buff *skb = test_packet();
	KT_ASSERT(skb);
	KT_EXPECT_EQ(s.enqueue(skb), NET_XMIT_SUCCESS);
	s.run();
	KT_EXPECT_EQ(driver.count, 1);
	KT_EXPECT(driver.taken[0] == skb);
}

KTEST(qdisc, packet_the_driver_refuses_goes_first_at_the_next_run_and_counts_in_the_queue)
{
	direct_xmit_setup s;
	KT_ASSERT(s.q);
	struct sk_buff *refused = test_packet();
	struct sk_buff *behind = test_packet();
	KT_ASSERT(s.queue_one_and_refuse_one(behind, refused));
	s.expect_kept(KT_CURRENT, refused, 2, 1);
	KT_EXPECT_EQ(driver.count, 0);

	driver.answer = NETDEV_TX_OK;
	s.run_until_empty();
	KT_ASSERT_EQ(driver.count, 2);
	KT_EXPECT(driver.taken[0] == refused);
	KT_EXPECT(driver.taken[1] == behind);
	KT_EXPECT(!s.q->gso_skb);
	KT_EXPECT_EQ(s.q->q.qlen, 0U);
}

KTEST(qdisc, unknown_driver_answer_is_reported_and_treated_as_busy)
{
	direct_xmit_setup s;
	KT_ASSERT(s.q);
	struct sk_buff *skb = test_packet();
	KT_ASSERT(skb);
	driver.answer = 0x40;
	KT_EXPECT_EQ(s.send(skb), 0);
	s.expect_kept(KT_CURRENT, skb, 1, 1);
}

KTEST(qdisc, driver_reentering_itself_loses_the_packet_and_the_run_goes_on)
{
	direct_xmit_setup s;
	KT_ASSERT(s.q);
	struct sk_buff *queued = test_packet();
	struct sk_buff *skb = test_packet();
	KT_ASSERT(queued && skb);
	KT_ASSERT_EQ(s.enqueue(queued), NET_XMIT_SUCCESS);
	// An outer send on this processor holds the queue's lock (the
	// driver locks for itself, so this one takes none) and the driver,
	// called again, finds its own lock busy.
	const int ret = s.send_to_busy_self_locking_driver(skb, [&](auto send) {
		s.txq->xmit_lock_owner = smp_processor_id();
		const int sent = send();
		s.txq->xmit_lock_owner = -1;
		return sent;
	});
	KT_EXPECT_EQ(ret, 1);
	s.expect_kept(KT_CURRENT, nullptr, 1, 0);
}

KTEST(qdisc, busy_driver_lock_of_another_processor_counts_a_collision_and_requeues)
{
	direct_xmit_setup s;
	KT_ASSERT(s.q);
	struct sk_buff *skb = test_packet();
	KT_ASSERT(skb);
	// The driver locks for itself: the queue's lock is not taken, so no
	// processor is recorded as its owner.
	unsigned int before = 0, after = 0;
	const int ret = s.send_to_busy_self_locking_driver(skb, [&](auto send) {
		before = this_cpu_ptr(&softnet_data)->cpu_collision;
		const int sent = send();
		after = this_cpu_ptr(&softnet_data)->cpu_collision;
		return sent;
	});
	KT_EXPECT_EQ(ret, 0);
	KT_EXPECT_EQ(after, before + 1);
	s.expect_kept(KT_CURRENT, skb, 1, 1);
}

KTEST(qdisc, queue_stopped_by_a_successful_send_ends_the_run_though_packets_remain)
{
	direct_xmit_setup s;
	KT_ASSERT(s.q);
	struct sk_buff *queued = test_packet();
	struct sk_buff *first = test_packet();
	struct sk_buff *second = test_packet();
	KT_ASSERT(queued && first && second);
	KT_ASSERT_EQ(s.enqueue(queued), NET_XMIT_SUCCESS);
	// Running queue: the packet count says more may go.
	KT_EXPECT_EQ(s.send(first), 1);
	driver.stop_after_send = true;
	KT_EXPECT_EQ(s.send(second), 0);
	KT_EXPECT_EQ(driver.count, 2);
	KT_EXPECT_EQ(s.q->q.qlen, 1U);
	// A stopped queue is not handed anything: the packet waits.
	struct sk_buff *held = test_packet();
	KT_ASSERT(held);
	driver.stop_after_send = false;
	KT_EXPECT_EQ(s.send(held), 0);
	KT_EXPECT_EQ(driver.count, 2);
	KT_EXPECT(s.q->gso_skb == held);
	netif_tx_start_queue(s.txq);
}

KTEST(qdisc, reset_frees_a_requeued_packet_and_empties_the_count)
{
	direct_xmit_setup s;
	KT_ASSERT(s.q);
	struct sk_buff *queued = test_packet();
	struct sk_buff *skb = test_packet();
	KT_ASSERT(s.queue_one_and_refuse_one(queued, skb));
	KT_ASSERT_EQ(s.q->q.qlen, 2U);
	{
		SpinLockBhGuard guard(*qdisc_lock(s.q));
		qdisc_reset(s.q);
	}
	KT_EXPECT(!s.q->gso_skb);
	KT_EXPECT_EQ(s.q->q.qlen, 0U);
	KT_EXPECT_EQ(s.q->qstats.backlog, 0U);
	driver.answer = NETDEV_TX_OK;
	s.run();
	KT_EXPECT_EQ(driver.count, 0);
}

namespace {

struct sk_buff *reshaped;
int take_reshaped(struct sk_buff *skb, struct Qdisc *)
{
	reshaped = skb;
	return 0;
}
int refuse_reshaped(struct sk_buff *, struct Qdisc *) { return 1; }

} // namespace

KTEST(qdisc, packet_refused_for_its_size_goes_to_the_parent_hook_or_is_dropped)
{
	direct_xmit_setup s;
	KT_ASSERT(s.q);
	static const struct {
		int (*hook)(struct sk_buff *, struct Qdisc *);
		int result;
		bool taken;
	} cases[] = {{take_reshaped, NET_XMIT_SUCCESS, true}, {refuse_reshaped, NET_XMIT_DROP, false},
		     {nullptr, NET_XMIT_DROP, false}};
	unsigned int drops = 0;
	for (const auto &c : cases) {
		struct sk_buff *skb = test_packet();
		KT_ASSERT(skb);
		reshaped = nullptr;
		s.q->reshape_fail = c.hook;
		int ret;
		{
			SpinLockBhGuard guard(*qdisc_lock(s.q));
			ret = qdisc_reshape_fail(skb, s.q);
		}
		KT_EXPECT_EQ(ret, c.result);
		KT_EXPECT_EQ(s.q->qstats.drops, ++drops);
		KT_EXPECT_EQ(reshaped == skb, c.taken);
		if (c.taken)
			kfree_skb(skb);
	}
	s.q->reshape_fail = nullptr;
}
