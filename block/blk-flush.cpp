// Cache flush and FUA sequencing: a request carrying REQ_FLUSH or REQ_FUA
// is broken into up to three steps, a flush before its data, the data,
// and a flush after it when the device cannot write through, and the
// flushes of all waiting requests are shared.
#include <varno/bio.h>
#include <varno/blk-mq.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/elevator.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/string.h>

#include "blk-mq.h"
#include "blk.h"

namespace {

// The steps of a sequence; a request records those done in flush.seq.
enum : unsigned int {
	REQ_FSEQ_PREFLUSH = 1 << 0,
	REQ_FSEQ_DATA = 1 << 1,
	REQ_FSEQ_POSTFLUSH = 1 << 2,
	REQ_FSEQ_DONE = 1 << 3,
	REQ_FSEQ_ACTIONS = REQ_FSEQ_PREFLUSH | REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH,
};

// A flush held back while data of the same generation is in flight goes
// out after this long all the same.
constexpr unsigned long FLUSH_PENDING_TIMEOUT = 5 * 250;

unsigned int blk_flush_policy(unsigned int fflags, struct request *rq)
{
	unsigned int policy = 0;
	if (blk_rq_sectors(rq))
		policy |= REQ_FSEQ_DATA;
	if (fflags & REQ_FLUSH) {
		if (rq->cmd_flags & REQ_FLUSH)
			policy |= REQ_FSEQ_PREFLUSH;
		if (!(fflags & REQ_FUA) && (rq->cmd_flags & REQ_FUA))
			policy |= REQ_FSEQ_POSTFLUSH;
	}
	return policy;
}

unsigned int blk_flush_cur_seq(struct request *rq)
{
	return 1U << __builtin_ctz(~rq->flush.seq);
}

void blk_flush_restore_request(struct request *rq)
{
	// The data step advanced the bio to its end; put it back on the
	// request so that the final completion ends it.
	rq->bio = rq->biotail;
	rq->cmd_flags &= ~REQ_FLUSH_SEQ;
	rq->end_io = rq->flush.saved_end_io;
	clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
}

// Queues a step for the device at the head or the tail: on the dispatch
// list (true: the caller runs the queue), or for multi-queue queues on
// the requeue list, whose work runs the queue (false).
bool blk_flush_queue_rq(struct request *rq, bool add_front)
{
	if (rq->q->mq_ops) {
		blk_mq_add_to_requeue_list(rq, add_front);
		blk_mq_kick_requeue_list(rq->q);
		return false;
	}
	if (add_front)
		list_add(&rq->queuelist, &rq->q->queue_head);
	else
		list_add_tail(&rq->queuelist, &rq->q->queue_head);
	return true;
}

bool blk_kick_flush(struct request_queue *q);

// Records step `seq` of rq as done and moves it to its next step; true
// when a request was queued for the driver.
bool blk_flush_complete_seq(struct request *rq, unsigned int seq, int error)
{
	struct request_queue *q = rq->q;
	struct list_head *pending = &q->flush_queue[q->flush_pending_idx];
	bool queued = false;

	BUG_ON(rq->flush.seq & seq);
	rq->flush.seq |= seq;
	seq = error ? REQ_FSEQ_DONE : blk_flush_cur_seq(rq);

	switch (seq) {
	case REQ_FSEQ_PREFLUSH:
	case REQ_FSEQ_POSTFLUSH:
		if (list_empty(pending))
			q->flush_pending_since = jiffies;
		list_move_tail(&rq->flush.list, pending);
		break;
	case REQ_FSEQ_DATA:
		list_move_tail(&rq->flush.list, &q->flush_data_in_flight);
		queued = blk_flush_queue_rq(rq, true);
		break;
	case REQ_FSEQ_DONE:
		BUG_ON(!list_empty(&rq->queuelist));
		list_del_init(&rq->flush.list);
		blk_flush_restore_request(rq);
		if (q->mq_ops)
			blk_mq_end_io(rq, error);
		else
			__blk_end_request_all(rq, error);
		break;
	default:
		BUG();
	}
	return blk_kick_flush(q) || queued;
}

void flush_end_io_locked(struct request *flush_rq, int error)
{
	struct request_queue *q = flush_rq->q;
	struct list_head *running = &q->flush_queue[q->flush_running_idx];
	BUG_ON(q->flush_pending_idx == q->flush_running_idx);
	q->flush_running_idx ^= 1;
	if (q->mq_ops) {
		lockdep_assert_held(&q->mq_flush_lock);
		flush_rq->tag = -1;
	} else {
		lockdep_assert_held(q->queue_lock);
		elv_completed_request(q, flush_rq);
	}
	bool queued = false;
	struct request *rq, *n;
	list_for_each_entry_safe(rq, n, running, flush.list) {
		unsigned int seq = blk_flush_cur_seq(rq);
		BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
		queued |= blk_flush_complete_seq(rq, seq, error);
	}
	if (queued || q->flush_queue_delayed) {
		WARN_ON(q->mq_ops);
		blk_run_queue_async(q);
	}
	q->flush_queue_delayed = 0;
}

// Single-queue flushes complete under the queue lock; multi-queue ones
// take the flush lock here.
void flush_end_io(struct request *flush_rq, int error)
{
	struct request_queue *q = flush_rq->q;
	if (!q->mq_ops) {
		flush_end_io_locked(flush_rq, error);
		return;
	}
	SpinLockIrqSaveGuard guard(q->mq_flush_lock);
	flush_end_io_locked(flush_rq, error);
}

// Issues one flush for every request waiting on the pending list, unless
// a flush is already running or data of this generation is in flight.
bool blk_kick_flush(struct request_queue *q)
{
	struct list_head *pending = &q->flush_queue[q->flush_pending_idx];
	if (q->flush_pending_idx != q->flush_running_idx || list_empty(pending))
		return false;
	if (!list_empty(&q->flush_data_in_flight) &&
	    time_before(jiffies, q->flush_pending_since + FLUSH_PENDING_TIMEOUT))
		return false;
	struct request *first = list_first_entry(pending, struct request, flush.list);
	q->flush_pending_idx ^= 1;
	blk_rq_init(q, q->flush_rq);
	if (q->mq_ops)
		blk_mq_clone_flush_request(q->flush_rq, first);
	q->flush_rq->cmd_type = REQ_TYPE_FS;
	q->flush_rq->cmd_flags = WRITE_FLUSH | REQ_FLUSH_SEQ;
	q->flush_rq->rq_disk = first->rq_disk;
	q->flush_rq->end_io = flush_end_io;
	return blk_flush_queue_rq(q->flush_rq, false);
}

void flush_data_end_io(struct request *rq, int error)
{
	struct request_queue *q = rq->q;
	if (blk_flush_complete_seq(rq, REQ_FSEQ_DATA, error))
		blk_run_queue_async(q);
}

void mq_flush_data_end_io(struct request *rq, int error)
{
	struct request_queue *q = rq->q;
	struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, static_cast<int>(rq->mq_ctx->cpu));
	bool queued;
	{
		SpinLockIrqSaveGuard guard(q->mq_flush_lock);
		queued = blk_flush_complete_seq(rq, REQ_FSEQ_DATA, error);
	}
	if (queued)
		blk_mq_run_hw_queue(hctx, true);
}

} // namespace

extern "C" {

void blk_insert_flush(struct request *rq)
{
	struct request_queue *q = rq->q;
	if (!q->mq_ops)
		lockdep_assert_held(q->queue_lock);
	unsigned int fflags = q->flush_flags;
	unsigned int policy = blk_flush_policy(fflags, rq);

	rq->cmd_flags &= ~REQ_FLUSH;
	if (!(fflags & REQ_FUA))
		rq->cmd_flags &= ~REQ_FUA;

	// An empty flush to a device without a cache: nothing to do.
	if (!policy) {
		if (q->mq_ops)
			blk_mq_end_io(rq, 0);
		else
			__blk_end_request(rq, 0, 0);
		return;
	}
	BUG_ON(rq->bio != rq->biotail);

	// Data alone (FUA done by the device itself): no sequencing.
	if ((policy & REQ_FSEQ_DATA) && !(policy & (REQ_FSEQ_PREFLUSH | REQ_FSEQ_POSTFLUSH))) {
		// A FUA write the device takes itself: inserted as it is, not
		// routed back here by its FUA flag.
		if (q->mq_ops)
			blk_mq_queue_request(rq, false, false, true);
		else
			list_add_tail(&rq->queuelist, &q->queue_head);
		return;
	}

	memset(&rq->flush, 0, sizeof(rq->flush));
	INIT_LIST_HEAD(&rq->flush.list);
	rq->cmd_flags |= REQ_FLUSH_SEQ;
	rq->flush.saved_end_io = rq->end_io;
	if (!q->mq_ops) {
		rq->end_io = flush_data_end_io;
		blk_flush_complete_seq(rq, REQ_FSEQ_ACTIONS & ~policy, 0);
		return;
	}
	rq->end_io = mq_flush_data_end_io;
	SpinLockIrqSaveGuard guard(q->mq_flush_lock);
	blk_flush_complete_seq(rq, REQ_FSEQ_ACTIONS & ~policy, 0);
}

void blk_mq_init_flush(struct request_queue *q)
{
	spin_lock_init(&q->mq_flush_lock);
}

int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector)
{
	if (bdev->bd_disk == nullptr)
		return -ENXIO;
	// A queue without a make-request function is not set up yet: a bio
	// submitted to it would have nowhere to go.
	struct request_queue *q = bdev_get_queue(bdev);
	if (!q || !q->make_request_fn)
		return -ENXIO;
	struct bio *bio = bio_alloc(gfp_mask, 0);
	if (!bio)
		return -ENOMEM;
	bio->bi_bdev = bdev;
	int ret = submit_bio_wait(WRITE_FLUSH, bio);
	if (error_sector)
		*error_sector = bio->bi_iter.bi_sector;
	if (bio_flagged(bio, BIO_EOPNOTSUPP))
		ret = -EOPNOTSUPP;
	bio_put(bio);
	return ret;
}
EXPORT_SYMBOL(blkdev_issue_flush);

} // extern "C"
