// Byte queue limits on a transmit queue: more bytes in flight than the
// limit stop the queue for the stack, and completions that make room
// start it again.
#include <varno/etherdevice.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/netdevice.h>
#include <varno/sch_generic.h>

KTEST(netdev, byte_queue_limit_stops_the_queue_until_completions_make_room)
{
	struct net_device *dev = alloc_netdev(0, "ktbql%d", ether_setup);
	KT_ASSERT(dev);
	// A wake-up schedules the queue's discipline: give it the built-in one.
	dev_init_scheduler(dev);
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	// Fresh queues start at the smallest limit, bounded by the largest one
	// the counters allow, and let a second of slack pass before shrinking.
	KT_EXPECT_EQ(txq->dql.limit, 0U);
	KT_EXPECT_EQ(txq->dql.max_limit, 0x70000000U);
	KT_EXPECT_EQ(txq->dql.slack_hold_time, static_cast<unsigned int>(HZ));
	txq->dql.min_limit = 3000;
	netdev_tx_reset_queue(txq);
	KT_EXPECT_EQ(txq->dql.limit, 3000U);

	struct Step {
		bool sent;         // sent, else completed
		unsigned int bytes;
		bool stopped;      // stopped by the limits afterwards
	};
	static constexpr Step steps[] = {
		{true, 1500, false},  {true, 1500, false}, // at the limit, not over it
		{true, 1500, true},                        // over it
		{false, 1500, false},                      // back at the limit
		{true, 1500, true},   {false, 0, true},    // nothing completed: still stopped
		{false, 3000, false},
	};
	for (const Step &s : steps) {
		if (s.sent)
			netdev_tx_sent_queue(txq, s.bytes);
		else
			netdev_tx_completed_queue(txq, 1, s.bytes);
		KT_EXPECT_EQ(test_bit(__QUEUE_STATE_STACK_XOFF, &txq->state), s.stopped);
		KT_EXPECT_EQ(netif_xmit_stopped(txq), s.stopped);
	}
	KT_EXPECT_EQ(txq->dql.num_queued - txq->dql.num_completed, 1500U);
	netdev_tx_reset_queue(txq);
	KT_EXPECT_EQ(txq->dql.num_queued, 0U);
	KT_EXPECT(!netif_xmit_stopped(txq));
	free_netdev(dev);
}
