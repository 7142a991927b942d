// netpoll's pieces that its in-kernel tests reach: the buffer pool, the
// completion-queue drain, the driver hand-off, and a count of atomic
// allocations to fail, with which a test stands for memory pressure.
#pragma once

#include <varno/atomic.h>
#include <varno/netdevice.h>

extern "C" {
void refill_skbs(void);
unsigned int netpoll_pool_length(void);
void zap_completion_queue(void);
int netpoll_start_xmit(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq);
void rcu_cleanup_netpoll_info(struct rcu_head *rcu);
}

// netpoll's next this many buffer allocations fail (tests only).
extern atomic_t netpoll_alloc_failures;
