// The steps of handing a packet to a driver that senders outside the
// device layer's queues share with it: the layout check, the queue's
// transmit lock and its start time.
#pragma once

#include <varno/jiffies.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/spinlock.h>

// Whether the device cannot take the buffer's layout (fragment lists or
// page fragments it does not support) and it must be made linear first.
static inline bool skb_needs_linearize(const struct sk_buff *skb, netdev_features_t features)
{
	return skb_is_nonlinear(skb) && ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
					 (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG)));
}

// A driver call on a locked queue succeeded: its transmit start time.
static inline void txq_trans_update(struct netdev_queue *txq)
{
	if (txq->xmit_lock_owner != -1)
		txq->trans_start = jiffies;
}

// Holds a queue's transmit lock, recording this processor as the sender
// so that a re-entry on the same processor is seen before it deadlocks.
// Devices that lock for themselves (NETIF_F_LLTX) are sent to unlocked.
class TxqLock {
public:
	[[nodiscard]] TxqLock(struct netdev_queue *txq, int cpu, bool take) : txq_(txq), guard_(txq->_xmit_lock, defer_lock)
	{
		if (take) {
			guard_.relock();
			txq->xmit_lock_owner = cpu;
		}
	}
	~TxqLock()
	{
		if (guard_.owns_lock())
			txq_->xmit_lock_owner = -1;
	}
	TxqLock(const TxqLock &) = delete;
	TxqLock &operator=(const TxqLock &) = delete;

private:
	struct netdev_queue *txq_;
	SpinLockGuard guard_;
};
