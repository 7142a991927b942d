// Multi-queue internals shared by the files of block/.
#pragma once

#include <varno/blk-mq.h>
#include <varno/smp.h>

struct blk_mq_tags;

// The software queue of a processor.
static inline struct blk_mq_ctx *__blk_mq_get_ctx(struct request_queue *q, unsigned int cpu)
{
	return &q->queue_ctx[cpu];
}

// The current processor's software queue. A task that moves afterwards
// still queues correctly (every list has its own lock); it only loses
// locality.
static inline struct blk_mq_ctx *blk_mq_get_ctx(struct request_queue *q)
{
	return __blk_mq_get_ctx(q, raw_smp_processor_id());
}

extern "C" {
void __blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_start_request(struct request *rq, bool last);
// Undoes a start, leaving the request on no list.
void __blk_mq_requeue_request(struct request *rq);
// Inserts under the software queue's lock, without the flush routing.
void __blk_mq_insert_request(struct blk_mq_hw_ctx *hctx, struct request *rq, bool at_head);
// blk_mq_insert_request without sending flush and FUA requests to the
// flush machinery: for requests the machinery itself hands on.
void blk_mq_queue_request(struct request *rq, bool at_head, bool run_queue, bool async);
void blk_mq_init_flush(struct request_queue *q);
void blk_mq_make_request(struct request_queue *q, struct bio *bio);
void blk_sq_make_request(struct request_queue *q, struct bio *bio);
// A time-out answered "handled": the request completes now.
void blk_mq_complete_timed_out(struct request *rq);
void blk_mq_cpu_init(void);
}
