// A test device for the in-kernel tests with a queue that can be
// busy-polled: its busy-poll operation counts its calls and answers a set
// count or, on a chosen call, delivers a packet to a socket as a driver's
// would.
#pragma once

#include <varno/busy_poll.h>
#include <varno/ip_fib.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/sock.h>

// Each test file has its own copy: the bug-table entries of an inline copy
// that the linker folds would point into a discarded section.
namespace {

// The test queue's state, all zero when the fixture starts; the busy-poll
// operation runs with bottom halves off in the caller's context, a test's
// other threads may read it.
struct ktest_busy_queue {
	struct net_device *dev;
	struct napi_struct napi;
	// Where a delivered packet goes.
	struct sock *sk;
	int polls;
	// The call that delivers one packet to sk (0: none).
	int deliver_at;
	// What the operation answers when it delivers nothing.
	int answer;
	// The times of the first and the last call, in busy-poll microseconds.
	u64 first_us, last_us;
};

// Queues a one-byte packet on sk and tells its reader.
inline void ktest_deliver_one(struct sock *sk)
{
	struct sk_buff *skb = alloc_skb(16, GFP_ATOMIC);
	if (!skb)
		return;
	skb_put(skb, 1)[0] = 'b';
	skb_queue_tail(&sk->sk_receive_queue, skb);
	sk->sk_data_ready(sk);
}

// The packets busy polls have brought, as the statistics count them.
inline unsigned long ktest_busy_poll_packets()
{
	return snmp_fold_field(net_ipv4(&init_net)->net_statistics, VARNO_MIB_BUSYPOLLRXPACKETS);
}

// The test device with its queue in the identifier hash while this lives;
// one at a time, as the operation finds the queue through a static.
class KtestBusyQueue {
public:
	[[nodiscard]] KtestBusyQueue()
	{
		q_ = {};
		q_.dev = static_cast<struct net_device *>(kzalloc(sizeof(struct net_device), GFP_KERNEL));
		if (!q_.dev)
			return;
		init_dummy_netdev(q_.dev);
		q_.dev->netdev_ops = &ops;
		netif_napi_add(q_.dev, &q_.napi, no_napi_poll, 64);
		napi_hash_add(&q_.napi);
		hashed_ = true;
	}
	~KtestBusyQueue()
	{
		if (hashed_) {
			napi_hash_del(&q_.napi);
			// A busy poll may still be looking at the queue it found.
			synchronize_rcu();
			netif_napi_del(&q_.napi);
		}
		kfree(q_.dev);
	}
	KtestBusyQueue(const KtestBusyQueue &) = delete;
	KtestBusyQueue &operator=(const KtestBusyQueue &) = delete;

	bool ready() const { return hashed_; }
	ktest_busy_queue &queue() { return q_; }
	unsigned int napi_id() const { return q_.napi.napi_id; }

private:
	static int busy_poll_queue(void *)
	{
		const u64 now = busy_loop_us_clock();
		if (!q_.polls)
			q_.first_us = now;
		q_.last_us = now;
		WRITE_ONCE(q_.polls, q_.polls + 1);
		if (q_.polls == q_.deliver_at) {
			ktest_deliver_one(q_.sk);
			return 1;
		}
		return q_.answer;
	}
	static int no_napi_poll(struct napi_struct *, int) { return 0; }

	static constexpr struct net_device_ops ops = [] {
		struct net_device_ops o = {};
		o.ndo_busy_poll = busy_poll_queue;
		return o;
	}();
	static inline ktest_busy_queue q_;
	bool hashed_ = false;
};

} // namespace
