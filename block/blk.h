// Block-layer internals shared by the files of block/.
#pragma once

#include <varno/blkdev.h>
#include <varno/spinlock.h>

// Holds a queue's lock in force, interrupts saved and disabled.
class QueueLockGuard {
public:
	[[nodiscard]] explicit QueueLockGuard(struct request_queue *q) : guard_(*q->queue_lock) {}

private:
	SpinLockIrqSaveGuard guard_;
};

static inline bool ELV_ON_HASH(const struct request *rq) { return rq->cmd_flags & REQ_HASHED; }

struct kobject;

extern "C" {
// Waits, without the queue lock, until the queue is idle (see
// __blk_drain_queue's contract in the header).
void blk_drain_queue(struct request_queue *q, bool drain_all);
void blk_account_io_done(struct request *req);
// The expiry check shared by both time-out scans: times out an expired
// request whose completion it claims, or notes the earliest deadline.
void blk_rq_check_expired(struct request *rq, unsigned long *next, bool *next_set);
// The release of a queue's kobject (blk-core.cpp), for the queue's kobject
// type (blk-sysfs.cpp).
void blk_release_queue(struct kobject *kobj);
}
