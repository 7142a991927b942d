// Request time-outs: the queue's timer is never parked further than 5 s
// ahead, however long a request's own time-out (when a request is armed
// and when the multi-queue scan re-arms it), and a request timed out
// on a queue without a handler is left for the driver to complete.
#include <varno/bitops.h>
#include <varno/blkdev.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/tblk.h>
#include <varno/timer.h>

#include "blk-mq.h"
#include "blk.h"
#include "tblk_test_disk.h"

KTEST(blk_timeout, long_timeout_arms_the_timer_at_most_5s_ahead)
{
	TblkTestDisk disk(tblk_basic_config(2048));
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	struct request *rq = blk_get_request(q, READ, GFP_KERNEL);
	KT_ASSERT(rq);
	// Before the request is armed, so that a pending timer of the queue
	// cannot hide the result.
	{
		QueueLockGuard guard(q);
		del_timer(&q->timeout);
		rq->timeout = 30 * HZ;
		unsigned long before = jiffies;
		blk_add_timer(rq);
		KT_EXPECT(time_after_eq(rq->deadline, before + 30 * HZ));
		KT_EXPECT(timer_pending(&q->timeout));
		// 5 s, rounded up to a whole second, with a tick to spare, and
		// the timer's slack on top (a 256th of the delay, which mod_timer
		// may add to gather expiries).
		KT_EXPECT(time_before_eq(q->timeout.expires, jiffies + 6 * HZ + 6 * HZ / 256 + 1));
		blk_delete_timer(rq);
	}
	unsigned long now = jiffies;
	KT_EXPECT(time_before_eq(blk_rq_timeout(now + 30 * HZ), now + 6 * HZ + 1));
	KT_EXPECT_EQ(blk_rq_timeout(now + HZ), now + HZ);
	blk_put_request(rq);
}

KTEST(blk_timeout, abort_without_handler_releases_the_completion_claim)
{
	TblkTestDisk disk(tblk_basic_config(2048));
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	struct request *rq = blk_get_request(q, READ, GFP_KERNEL);
	KT_ASSERT(rq);
	bool claimed;
	{
		QueueLockGuard guard(q);
		rq_timed_out_proc saved = q->rq_timed_out_fn;
		q->rq_timed_out_fn = nullptr;
		blk_abort_request(rq);
		claimed = test_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
		q->rq_timed_out_fn = saved;
	}
	// Left claimed, the driver's completion would be ignored for ever.
	KT_EXPECT(!claimed);
	blk_put_request(rq);
}

// The multi-queue scan re-arms the timer as the single-queue path arms
// it: a started request with a 30 s time-out parks it at most 5 s ahead.
KTEST(blk_timeout, multi_queue_scan_rearms_the_timer_at_most_5s_ahead)
{
	TblkTestDisk disk(tblk_single_hw_queue_config());
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	KT_ASSERT(q->mq_ops != nullptr);
	struct request *rq = blk_mq_alloc_request(q, READ, GFP_KERNEL, false);
	KT_ASSERT(rq);
	rq->timeout = 30 * HZ;
	blk_mq_start_request(rq, true);
	KT_EXPECT(time_after_eq(rq->deadline, jiffies + 29 * HZ));
	blk_mq_rq_timer(reinterpret_cast<unsigned long>(q));
	KT_EXPECT(timer_pending(&q->timeout));
	// The same bound as when the request was armed: 5 s rounded up to a
	// whole second, a tick to spare, and the timer's slack on top.
	KT_EXPECT(time_before_eq(q->timeout.expires, jiffies + 6 * HZ + 6 * HZ / 256 + 1));
	// Not started any more, the request is nobody's to time out.
	clear_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
	del_timer_sync(&q->timeout);
	blk_mq_free_request(rq);
}
