// The multi-queue block core: tag sets with their preallocated requests,
// queue creation and tear-down, the software-to-hardware queue mapping,
// queue entry with freezing, and the request flow from bio to driver and
// back.
//
// Locks: all_q_mutex (the list of queues, remaps) before a set's
// tag_list_lock; a software queue's lock guards its rq_list and a hardware
// context's lock its dispatch list, neither held across a driver call;
// requeue_lock is taken with interrupts off (requeues may come from
// interrupts). Completions go through the flush lock of the queue
// (mq_flush_lock) only for flush sequences.
#include <varno/scope_exit.h>
#include <varno/bio.h>
#include <varno/bio_integrity.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/delay.h>
#include <varno/elevator.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/list_sort.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timer.h>

#include <asm/numa.h>

#include <trace/events/block.h>

#include "blk-mq-rules.h"
#include "blk-mq-tag.h"
#include "blk-mq.h"
#include "blk.h"

namespace {

constinit DEFINE_MUTEX(all_q_mutex);
constinit LIST_HEAD(all_q_list); // every multi-queue queue, under all_q_mutex

constexpr size_t round_up_line(size_t n) { return (n + BLK_MQ_CACHE_LINE - 1) & ~size_t{BLK_MQ_CACHE_LINE - 1}; }

bool rw_is_sync(u64 rw) { return !(rw & REQ_WRITE) || (rw & REQ_SYNC); }

// ---- Pending bits of the software queues ----

struct blk_align_bitmap *get_bm(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
	return &hctx->ctx_map.map[ctx->index_hw / hctx->ctx_map.bits_per_word];
}

unsigned int ctx_bit(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
	return ctx->index_hw % hctx->ctx_map.bits_per_word;
}

void blk_mq_hctx_mark_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
	struct blk_align_bitmap *bm = get_bm(hctx, ctx);
	if (!test_bit(ctx_bit(hctx, ctx), &bm->word))
		set_bit(ctx_bit(hctx, ctx), &bm->word);
}

void blk_mq_hctx_clear_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
	clear_bit(ctx_bit(hctx, ctx), &get_bm(hctx, ctx)->word);
}

bool blk_mq_hctx_has_pending(struct blk_mq_hw_ctx *hctx)
{
	for (unsigned int i = 0; i < hctx->ctx_map.map_size; i++)
		if (hctx->ctx_map.map[i].word)
			return true;
	return false;
}

int blk_mq_alloc_bitmap(struct blk_mq_ctxmap *bitmap, int node)
{
	constexpr unsigned int bpw = 8;
	unsigned int total = static_cast<unsigned int>(nr_cpu_ids);
	unsigned int words = (total + bpw - 1) / bpw;
	bitmap->map = static_cast<struct blk_align_bitmap *>(
		kzalloc_node(words * sizeof(struct blk_align_bitmap), GFP_KERNEL, node));
	if (!bitmap->map)
		return -ENOMEM;
	bitmap->map_size = words;
	bitmap->bits_per_word = bpw;
	for (unsigned int i = 0; i < words; i++) {
		bitmap->map[i].depth = min(total, bpw);
		total -= static_cast<unsigned int>(bitmap->map[i].depth);
	}
	return 0;
}

// ---- Request maps ----

void free_page_runs(struct blk_mq_tags *tags)
{
	while (!list_empty(&tags->page_list)) {
		struct page *page = list_first_entry(&tags->page_list, struct page, lru);
		list_del_init(&page->lru);
		__free_pages(page, static_cast<unsigned int>(page->private_));
	}
}

unsigned int run_order(size_t left)
{
	if (left >= 32 * 1024)
		return 4;
	if (left >= 16 * 1024)
		return 3;
	if (left >= 8 * 1024)
		return 2;
	if (left >= 4 * 1024)
		return 1;
	return 0;
}

// ---- Queue entry ----

bool mq_queue_must_wait_locked(struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	return blk_queue_bypass(q) && blk_queue_flag(q, QUEUE_FLAG_INIT_DONE) && !blk_queue_dying(q);
}

void blk_mq_update_tag_set_depth(struct blk_mq_tag_set *set)
{
	WARN_ON_ONCE(!mutex_is_locked(&set->tag_list_lock));
	if (list_empty(&set->tag_list))
		return;
	bool shared = !list_is_singular(&set->tag_list);
	struct request_queue *q;
	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		blk_mq_freeze_queue(q);
		for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
			struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
			if (shared)
				hctx->flags |= BLK_MQ_F_TAG_SHARED;
			else
				hctx->flags &= ~static_cast<unsigned long>(BLK_MQ_F_TAG_SHARED);
		}
		blk_mq_unfreeze_queue(q);
	}
}

// ---- Requests ----

void blk_mq_rq_ctx_init(struct request_queue *q, struct blk_mq_ctx *ctx, struct request *rq, u64 rw)
{
	if (blk_queue_flag(q, QUEUE_FLAG_IO_STAT))
		rw |= REQ_IO_STAT;
	INIT_LIST_HEAD(&rq->queuelist);
	rq->q = q;
	rq->mq_ctx = ctx;
	rq->cmd_flags |= rw;
	// atomic_flags is left alone: a time-out scan may be looking at it.
	rq->cpu = -1;
	INIT_HLIST_NODE(&rq->hash);
	RB_CLEAR_NODE(&rq->rb_node);
	rq->rq_disk = nullptr;
	rq->part = nullptr;
	rq->start_time = jiffies;
	rq->rl = nullptr;
	rq->start_time_ns = sched_clock();
	rq->io_start_time_ns = 0;
	rq->nr_phys_segments = 0;
	rq->nr_integrity_segments = 0;
	rq->special = nullptr;
	rq->errors = 0;
	rq->cmd = rq->__cmd;
	rq->extra_len = 0;
	rq->sense_len = 0;
	rq->resid_len = 0;
	rq->sense = nullptr;
	INIT_LIST_HEAD(&rq->timeout_list);
	rq->timeout = 0;
	rq->end_io = nullptr;
	rq->end_io_data = nullptr;
	rq->next_rq = nullptr;
	ctx->rq_dispatched[rw_is_sync(rw)]++;
}

struct request *__blk_mq_alloc_request(struct blk_mq_alloc_data *data, u64 rw)
{
	unsigned int tag = blk_mq_get_tag(data);
	if (tag == BLK_MQ_TAG_FAIL)
		return nullptr;
	struct blk_mq_hw_ctx *hctx = data->hctx;
	struct request *rq = hctx->tags->rqs[tag];
	if (blk_mq_tag_busy(hctx)) {
		rq->cmd_flags = REQ_MQ_INFLIGHT;
		atomic_inc(&hctx->nr_active);
	}
	rq->tag = static_cast<int>(tag);
	blk_mq_rq_ctx_init(data->q, data->ctx, rq, rw);
	return rq;
}

void set_alloc_data(struct blk_mq_alloc_data *data, struct request_queue *q, gfp_t gfp, bool reserved)
{
	data->q = q;
	data->gfp = gfp;
	data->reserved = reserved;
	data->ctx = blk_mq_get_ctx(q);
	data->hctx = q->mq_ops->map_queue(q, static_cast<int>(data->ctx->cpu));
}

void __blk_mq_free_request(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct request *rq)
{
	struct request_queue *q = rq->q;
	if (rq->cmd_flags & REQ_MQ_INFLIGHT)
		atomic_dec(&hctx->nr_active);
	unsigned int tag = static_cast<unsigned int>(rq->tag);
	rq->cmd_flags = 0;
	clear_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
	clear_bit(REQ_ATOM_DRAIN_COUNTED, &rq->atomic_flags);
	blk_mq_put_tag(hctx, tag, &ctx->last_tag);
	blk_mq_queue_exit(q);
}

void __blk_mq_complete_request_remote(void *data)
{
	struct request *rq = static_cast<struct request *>(data);
	rq->q->softirq_done_fn(rq);
}

// Completes on the processor that submitted the request when the queue
// asks for it and the two do not share a cache (or the queue forces the
// exact processor).
void blk_mq_ipi_complete_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	if (!blk_queue_flag(q, QUEUE_FLAG_SAME_COMP)) {
		q->softirq_done_fn(rq);
		return;
	}
	int target = rq->mq_ctx->cpu;
	int cpu = get_cpu();
	bool shared = !blk_queue_flag(q, QUEUE_FLAG_SAME_FORCE) && cpus_share_cache(cpu, target);
	if (cpu != target && !shared && cpu_online(target)) {
		rq->csd.func = __blk_mq_complete_request_remote;
		rq->csd.info = rq;
		rq->csd.flags = 0;
		smp_call_function_single_async(target, &rq->csd);
	} else {
		q->softirq_done_fn(rq);
	}
	put_cpu();
}

void __blk_mq_complete_request(struct request *rq)
{
	if (!rq->q->softirq_done_fn)
		blk_mq_end_io(rq, rq->errors);
	else
		blk_mq_ipi_complete_request(rq);
}

void blk_mq_bio_to_request(struct request *rq, struct bio *bio)
{
	init_request_from_bio(rq, bio);
	if (rq->rq_disk && (rq->cmd_flags & REQ_IO_STAT) && blk_rq_is_fs(rq))
		blk_account_io_start(rq, true);
}

bool blk_mq_attempt_merge(struct request_queue *q, struct blk_mq_ctx *ctx, struct bio *bio)
{
	int checked = 8;
	struct request *rq;
	list_for_each_entry_reverse(rq, &ctx->rq_list, queuelist) {
		if (!checked--)
			break;
		if (!blk_rq_merge_ok(rq, bio))
			continue;
		int el_ret = blk_try_merge(rq, bio);
		if (el_ret == ELV_BACK_MERGE) {
			if (bio_attempt_back_merge(q, rq, bio)) {
				ctx->rq_merged++;
				return true;
			}
			break;
		}
		if (el_ret == ELV_FRONT_MERGE) {
			if (bio_attempt_front_merge(q, rq, bio)) {
				ctx->rq_merged++;
				return true;
			}
			break;
		}
	}
	return false;
}

// Puts the bio into rq and queues it, or merges the bio into a queued
// request and gives rq back; true when merged.
bool blk_mq_merge_queue_io(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct request *rq, struct bio *bio)
{
	struct request_queue *q = hctx->queue;
	if (!(hctx->flags & BLK_MQ_F_SHOULD_MERGE)) {
		blk_mq_bio_to_request(rq, bio);
		SpinLockGuard guard(ctx->lock);
		__blk_mq_insert_request(hctx, rq, false);
		return false;
	}
	{
		SpinLockGuard guard(ctx->lock);
		if (!blk_mq_attempt_merge(q, ctx, bio)) {
			blk_mq_bio_to_request(rq, bio);
			__blk_mq_insert_request(hctx, rq, false);
			return false;
		}
	}
	__blk_mq_free_request(hctx, ctx, rq);
	return true;
}

// Maps a bio to a new request; none (the bio ended with -EIO) when the
// queue cannot be entered. Sleeps for a tag when none is free.
struct request *blk_mq_map_request(struct request_queue *q, struct bio *bio, struct blk_mq_alloc_data *data)
{
	if (unlikely(blk_mq_queue_enter(q))) {
		bio_endio(bio, -EIO);
		return nullptr;
	}
	u64 rw = bio_data_dir(bio) ? REQ_WRITE : 0;
	if (rw_is_sync(bio->bi_rw))
		rw |= REQ_SYNC;
	set_alloc_data(data, q, GFP_ATOMIC, false);
	trace_block_getrq(q, bio, static_cast<int>(rw & REQ_WRITE));
	struct request *rq = __blk_mq_alloc_request(data, rw);
	if (unlikely(!rq)) {
		__blk_mq_run_hw_queue(data->hctx);
		trace_block_sleeprq(q, bio, static_cast<int>(rw & REQ_WRITE));
		set_alloc_data(data, q, static_cast<gfp_t>(GFP_ATOMIC) | GFP_WAIT, false);
		rq = __blk_mq_alloc_request(data, rw);
	}
	data->hctx->queued++;
	return rq;
}

int blk_mq_hctx_next_cpu(struct blk_mq_hw_ctx *hctx)
{
	int cpu = hctx->next_cpu;
	if (--hctx->next_cpu_batch <= 0) {
		unsigned int next = cpumask_next(hctx->next_cpu, &hctx->cpumask);
		if (next >= static_cast<unsigned int>(nr_cpu_ids))
			next = cpumask_first(&hctx->cpumask);
		hctx->next_cpu = static_cast<int>(next);
		hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
	}
	return cpu;
}

void blk_mq_run_work_fn(struct work_struct *work)
{
	auto *hctx = container_of(work, struct blk_mq_hw_ctx, run_work.work);
	__blk_mq_run_hw_queue(hctx);
}

void blk_mq_delay_work_fn(struct work_struct *work)
{
	auto *hctx = container_of(work, struct blk_mq_hw_ctx, delay_work.work);
	// A context restarted in the meantime is left alone.
	if (test_and_clear_bit(BLK_MQ_S_STOPPED, &hctx->state))
		__blk_mq_run_hw_queue(hctx);
}

void schedule_on_hctx(struct blk_mq_hw_ctx *hctx, struct delayed_work *work, unsigned long delay)
{
	if (hctx->queue->nr_hw_queues == 1 || cpumask_empty(&hctx->cpumask))
		kblockd_schedule_delayed_work(work, delay);
	else
		kblockd_schedule_delayed_work_on(blk_mq_hctx_next_cpu(hctx), work, delay);
}

void blk_mq_requeue_work(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, requeue_work);
	LIST_HEAD(rq_list);
	{
		SpinLockIrqSaveGuard guard(q->requeue_lock);
		list_splice_init(&q->requeue_list, &rq_list);
	}
	struct request *rq, *next;
	list_for_each_entry_safe(rq, next, &rq_list, queuelist) {
		if (!(rq->cmd_flags & REQ_SOFTBARRIER))
			continue;
		rq->cmd_flags &= ~REQ_SOFTBARRIER;
		list_del_init(&rq->queuelist);
		blk_mq_queue_request(rq, true, false, false);
	}
	while (!list_empty(&rq_list)) {
		rq = list_first_entry(&rq_list, struct request, queuelist);
		list_del_init(&rq->queuelist);
		blk_mq_queue_request(rq, false, false, false);
	}
	blk_mq_run_queues(q, false);
}

int plug_ctx_cmp(void *, struct list_head *a, struct list_head *b)
{
	struct request *rqa = container_of(a, struct request, queuelist);
	struct request *rqb = container_of(b, struct request, queuelist);
	if (rqa->mq_ctx != rqb->mq_ctx)
		return rqa->mq_ctx < rqb->mq_ctx ? -1 : 1;
	if (blk_rq_pos(rqa) != blk_rq_pos(rqb))
		return blk_rq_pos(rqa) < blk_rq_pos(rqb) ? -1 : 1;
	return 0;
}

void blk_mq_insert_requests(struct request_queue *q, struct blk_mq_ctx *ctx, struct list_head *list, bool from_schedule)
{
	if (!cpu_online(ctx->cpu))
		ctx = blk_mq_get_ctx(q);
	struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, static_cast<int>(ctx->cpu));
	unsigned int depth = 0;
	struct list_head *pos;
	list_for_each(pos, list)
		depth++;
	trace_block_unplug(q, depth, !from_schedule);
	{
		SpinLockGuard guard(ctx->lock);
		while (!list_empty(list)) {
			struct request *rq = list_first_entry(list, struct request, queuelist);
			list_del_init(&rq->queuelist);
			rq->mq_ctx = ctx;
			__blk_mq_insert_request(hctx, rq, false);
		}
	}
	blk_mq_run_hw_queue(hctx, from_schedule);
}

// ---- Time-outs ----

struct blk_mq_timeout_data {
	struct blk_mq_hw_ctx *hctx;
	unsigned long next;
	bool next_set;
};

void blk_mq_timeout_check(void *data, unsigned long *free_map)
{
	auto *d = static_cast<struct blk_mq_timeout_data *>(data);
	struct blk_mq_hw_ctx *hctx = d->hctx;
	struct blk_mq_tags *tags = hctx->tags;
	for (unsigned int tag = 0; tag < tags->nr_tags; tag++) {
		if (test_bit(tag, free_map))
			continue;
		struct request *rq = blk_mq_tag_to_rq(tags, tag);
		if (rq->q != hctx->queue)
			continue;
		if (!test_bit(REQ_ATOM_STARTED, &rq->atomic_flags))
			continue;
		blk_rq_check_expired(rq, &d->next, &d->next_set);
	}
}

// ---- Hardware contexts ----

void blk_mq_exit_hw_queues(struct request_queue *q, struct blk_mq_tag_set *set, unsigned int nr_queue)
{
	for (unsigned int i = 0; i < q->nr_hw_queues && i < nr_queue; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
		if (hctx->tags)
			blk_mq_tag_idle(hctx);
		if (set->ops->exit_hctx)
			set->ops->exit_hctx(hctx, i);
		blk_mq_unregister_cpu_notifier(&hctx->cpu_notifier);
		kfree(hctx->ctxs);
		hctx->ctxs = nullptr;
		kfree(hctx->ctx_map.map);
		hctx->ctx_map.map = nullptr;
	}
}

int blk_mq_hctx_notify(void *data, unsigned long action, unsigned int cpu);

int blk_mq_init_hw_queues(struct request_queue *q, struct blk_mq_tag_set *set)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
		int node = static_cast<int>(hctx->numa_node);
		if (node == -1)
			node = hctx->numa_node = static_cast<unsigned int>(set->numa_node);
		INIT_DELAYED_WORK(&hctx->run_work, blk_mq_run_work_fn);
		INIT_DELAYED_WORK(&hctx->delay_work, blk_mq_delay_work_fn);
		spin_lock_init(&hctx->lock);
		INIT_LIST_HEAD(&hctx->dispatch);
		hctx->queue = q;
		hctx->queue_num = i;
		hctx->flags = set->flags;
		hctx->cmd_size = set->cmd_size;
		blk_mq_init_cpu_notifier(&hctx->cpu_notifier, blk_mq_hctx_notify, hctx);
		blk_mq_register_cpu_notifier(&hctx->cpu_notifier);
		hctx->tags = set->tags[i];
		hctx->ctxs = static_cast<struct blk_mq_ctx **>(
			kmalloc_node(static_cast<size_t>(nr_cpu_ids) * sizeof(void *), GFP_KERNEL, node));
		bool ok = hctx->ctxs && !blk_mq_alloc_bitmap(&hctx->ctx_map, node);
		hctx->nr_ctx = 0;
		if (ok && set->ops->init_hctx && set->ops->init_hctx(hctx, set->driver_data, i))
			ok = false;
		if (!ok) {
			blk_mq_unregister_cpu_notifier(&hctx->cpu_notifier);
			kfree(hctx->ctxs);
			hctx->ctxs = nullptr;
			kfree(hctx->ctx_map.map);
			hctx->ctx_map.map = nullptr;
			blk_mq_exit_hw_queues(q, set, i);
			return -ENOMEM;
		}
	}
	return 0;
}

void blk_mq_init_cpu_queues(struct request_queue *q, unsigned int nr_hw_queues)
{
	for (unsigned int i = 0; i < static_cast<unsigned int>(nr_cpu_ids); i++) {
		struct blk_mq_ctx *ctx = __blk_mq_get_ctx(q, i);
		memset(ctx, 0, sizeof(*ctx));
		ctx->cpu = i;
		spin_lock_init(&ctx->lock);
		INIT_LIST_HEAD(&ctx->rq_list);
		ctx->queue = q;
		if (!cpu_possible(i) || !cpu_online(i))
			continue;
		struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, static_cast<int>(i));
		cpumask_set_cpu(i, &hctx->cpumask);
		hctx->nr_ctx++;
		if (nr_hw_queues > 1 && static_cast<int>(hctx->numa_node) == -1)
			hctx->numa_node = static_cast<unsigned int>(cpu_to_node(static_cast<int>(i)));
	}
}

// Moves the requests of a dead processor's software queue to the current
// processor's and runs its context.
int blk_mq_hctx_cpu_offline(struct blk_mq_hw_ctx *hctx, unsigned int cpu)
{
	struct request_queue *q = hctx->queue;
	struct blk_mq_ctx *ctx = __blk_mq_get_ctx(q, cpu);
	LIST_HEAD(tmp);
	{
		SpinLockGuard guard(ctx->lock);
		if (!list_empty(&ctx->rq_list)) {
			list_splice_init(&ctx->rq_list, &tmp);
			blk_mq_hctx_clear_pending(hctx, ctx);
		}
	}
	if (list_empty(&tmp))
		return NOTIFY_OK;
	ctx = blk_mq_get_ctx(q);
	{
		SpinLockGuard guard(ctx->lock);
		while (!list_empty(&tmp)) {
			struct request *rq = list_first_entry(&tmp, struct request, queuelist);
			rq->mq_ctx = ctx;
			list_move_tail(&rq->queuelist, &ctx->rq_list);
		}
		hctx = q->mq_ops->map_queue(q, static_cast<int>(ctx->cpu));
		blk_mq_hctx_mark_pending(hctx, ctx);
	}
	blk_mq_run_hw_queue(hctx, true);
	return NOTIFY_OK;
}

int blk_mq_hctx_cpu_online(struct blk_mq_hw_ctx *hctx, unsigned int)
{
	struct request_queue *q = hctx->queue;
	struct blk_mq_tag_set *set = q->tag_set;
	if (set->tags[hctx->queue_num])
		return NOTIFY_OK;
	set->tags[hctx->queue_num] = blk_mq_init_rq_map(set, hctx->queue_num);
	if (!set->tags[hctx->queue_num])
		return NOTIFY_STOP;
	hctx->tags = set->tags[hctx->queue_num];
	return NOTIFY_OK;
}

int blk_mq_hctx_notify(void *data, unsigned long action, unsigned int cpu)
{
	auto *hctx = static_cast<struct blk_mq_hw_ctx *>(data);
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_DEAD:
		return blk_mq_hctx_cpu_offline(hctx, cpu);
	case CPU_EV_ONLINE:
		return blk_mq_hctx_cpu_online(hctx, cpu);
	default:
		return NOTIFY_OK;
	}
}

void blk_mq_queue_reinit(struct request_queue *q)
{
	blk_mq_freeze_queue(q);
	blk_mq_sysfs_unregister(q);
	blk_mq_update_queue_map(q->mq_map, q->nr_hw_queues);
	blk_mq_map_swqueue(q);
	blk_mq_sysfs_register(q);
	blk_mq_unfreeze_queue(q);
}

int blk_mq_queue_reinit_notify(struct notifier_block *, unsigned long action, void *)
{
	unsigned long event = action & ~CPU_EV_FROZEN;
	if (event != CPU_EV_DEAD && event != CPU_EV_ONLINE)
		return NOTIFY_OK;
	MutexGuard guard(all_q_mutex);
	struct request_queue *q;
	list_for_each_entry(q, &all_q_list, all_q_node)
		blk_mq_queue_reinit(q);
	return NOTIFY_OK;
}

constinit struct notifier_block blk_mq_queue_reinit_nb = {
	.notifier_call = blk_mq_queue_reinit_notify,
	.next = nullptr,
	.priority = 0,
};

} // namespace

// Undoes a start: the request goes back to being queued.
void __blk_mq_requeue_request(struct request *rq)
{
	trace_block_rq_requeue(rq->q, rq);
	clear_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
	rq->cmd_flags &= ~REQ_END;
	// Only a segment that is still counted is taken back: a partial
	// completion recounts the segments of what is left without it.
	if (test_and_clear_bit(REQ_ATOM_DRAIN_COUNTED, &rq->atomic_flags))
		rq->nr_phys_segments--;
}

extern "C" {

// ---- Tag sets ----

struct blk_mq_tags *blk_mq_init_rq_map(struct blk_mq_tag_set *set, unsigned int hctx_idx)
{
	struct blk_mq_tags *tags = blk_mq_init_tags(set->queue_depth, set->reserved_tags, set->numa_node);
	if (!tags)
		return nullptr;
	tags->rqs = static_cast<struct request **>(
		kzalloc_node(set->queue_depth * sizeof(struct request *), GFP_KERNEL, set->numa_node));
	if (!tags->rqs) {
		blk_mq_free_tags(tags);
		return nullptr;
	}
	size_t rq_size = round_up_line(sizeof(struct request) + set->cmd_size);
	size_t left = rq_size * set->queue_depth;
	// A failure frees what the map has so far.
	ScopeExit free_map([&] {
		printk(KERN_WARNING "%s: failed to allocate requests\n", "blk_mq_init_rq_map");
		blk_mq_free_rq_map(set, tags, hctx_idx);
	});
	for (unsigned int i = 0; i < set->queue_depth;) {
		unsigned int this_order = run_order(left);
		struct page *page = nullptr;
		for (;;) {
			page = alloc_pages_node(set->numa_node, GFP_KERNEL, this_order);
			if (page || !this_order)
				break;
			this_order--;
			if ((PAGE_SIZE << this_order) < rq_size)
				break;
		}
		if (!page)
			return nullptr;
		page->private_ = this_order;
		list_add_tail(&page->lru, &tags->page_list);
		char *p = static_cast<char *>(page_address(page));
		unsigned int entries = static_cast<unsigned int>((PAGE_SIZE << this_order) / rq_size);
		unsigned int to_do = min(entries, set->queue_depth - i);
		left -= to_do * rq_size;
		for (unsigned int j = 0; j < to_do; j++, i++) {
			tags->rqs[i] = reinterpret_cast<struct request *>(p);
			tags->rqs[i]->atomic_flags = 0;
			tags->rqs[i]->cmd_flags = 0;
			if (set->ops->init_request &&
			    set->ops->init_request(set->driver_data, tags->rqs[i], hctx_idx, i,
						   static_cast<unsigned int>(set->numa_node))) {
				tags->rqs[i] = nullptr;
				return nullptr;
			}
			p += rq_size;
		}
	}
	free_map.release();
	return tags;
}

void blk_mq_free_rq_map(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx)
{
	if (tags->rqs && set->ops->exit_request) {
		for (unsigned int i = 0; i < tags->nr_tags; i++) {
			if (tags->rqs[i])
				set->ops->exit_request(set->driver_data, tags->rqs[i], hctx_idx, i);
		}
	}
	free_page_runs(tags);
	kfree(tags->rqs);
	blk_mq_free_tags(tags);
}

int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set)
{
	if (!set->nr_hw_queues || !set->queue_depth || set->queue_depth < set->reserved_tags + 1 || !set->ops ||
	    !set->ops->queue_rq || !set->ops->map_queue)
		return -EINVAL;
	if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
		printk(KERN_INFO "blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
		set->queue_depth = BLK_MQ_MAX_DEPTH;
	}
	set->tags = static_cast<struct blk_mq_tags **>(
		kzalloc_node(set->nr_hw_queues * sizeof(struct blk_mq_tags *), GFP_KERNEL, set->numa_node));
	if (!set->tags)
		return -ENOMEM;
	for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
		set->tags[i] = blk_mq_init_rq_map(set, i);
		if (!set->tags[i]) {
			while (i--)
				blk_mq_free_rq_map(set, set->tags[i], i);
			kfree(set->tags);
			set->tags = nullptr;
			return -ENOMEM;
		}
	}
	mutex_init(&set->tag_list_lock);
	INIT_LIST_HEAD(&set->tag_list);
	return 0;
}
EXPORT_SYMBOL(blk_mq_alloc_tag_set);

void blk_mq_free_tag_set(struct blk_mq_tag_set *set)
{
	for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
		if (set->tags[i])
			blk_mq_free_rq_map(set, set->tags[i], i);
	}
	kfree(set->tags);
	set->tags = nullptr;
}
EXPORT_SYMBOL(blk_mq_free_tag_set);

// ---- Queues ----

struct blk_mq_hw_ctx *blk_mq_map_queue(struct request_queue *q, const int cpu)
{
	return q->queue_hw_ctx[q->mq_map[cpu]];
}
EXPORT_SYMBOL(blk_mq_map_queue);

struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set)
{
	size_t nr_cpus = static_cast<size_t>(nr_cpu_ids);
	auto *ctx = static_cast<struct blk_mq_ctx *>(kzalloc(nr_cpus * sizeof(struct blk_mq_ctx), GFP_KERNEL));
	auto **hctxs = static_cast<struct blk_mq_hw_ctx **>(
		kzalloc_node(set->nr_hw_queues * sizeof(void *), GFP_KERNEL, set->numa_node));
	unsigned int *map = blk_mq_make_queue_map(set);
	struct request_queue *q = nullptr;
	const auto nomem = [] { return ERR_PTR<struct request_queue>(-ENOMEM); };
	// The contexts (the table starts zeroed), the map and the tables go on
	// failure.
	ScopeExit free_contexts([&] {
		if (hctxs) {
			for (unsigned int i = 0; i < set->nr_hw_queues; i++)
				kfree(hctxs[i]);
		}
		kfree(map);
		kfree(hctxs);
		kfree(ctx);
	});
	if (!ctx || !hctxs || !map)
		return nomem();
	for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
		int node = blk_mq_hw_queue_to_node(map, i);
		hctxs[i] = static_cast<struct blk_mq_hw_ctx *>(
			kzalloc_node(sizeof(struct blk_mq_hw_ctx), GFP_KERNEL, node));
		if (!hctxs[i])
			return nomem();
		cpumask_clear(&hctxs[i]->cpumask);
		atomic_set(&hctxs[i]->nr_active, 0);
		hctxs[i]->numa_node = static_cast<unsigned int>(node);
		hctxs[i]->queue_num = i;
	}
	q = blk_alloc_queue_node(GFP_KERNEL, set->numa_node);
	if (!q)
		return nomem();
	// The queue's release frees the flush request; the contexts are ours.
	ScopeExit cleanup_queue([&] {
		q->mq_ops = nullptr;
		q->queue_ctx = nullptr;
		q->queue_hw_ctx = nullptr;
		q->mq_map = nullptr;
		q->nr_hw_queues = 0;
		blk_cleanup_queue(q);
	});
	atomic_set(&q->mq_usage_counter, 0);
	setup_timer(&q->timeout, blk_mq_rq_timer, reinterpret_cast<unsigned long>(q));
	blk_queue_rq_timeout(q, 30000);
	q->nr_queues = static_cast<unsigned int>(nr_cpu_ids);
	q->nr_hw_queues = set->nr_hw_queues;
	q->mq_map = map;
	q->queue_ctx = ctx;
	q->queue_hw_ctx = hctxs;
	q->mq_ops = set->ops;
	q->queue_flags |= (1UL << QUEUE_FLAG_SAME_COMP) | (1UL << QUEUE_FLAG_IO_STAT);
	if (!(set->flags & BLK_MQ_F_SG_MERGE))
		q->queue_flags |= 1UL << QUEUE_FLAG_NO_SG_MERGE;
	q->sg_reserved_size = INT_MAX;
	INIT_WORK(&q->requeue_work, blk_mq_requeue_work);
	INIT_LIST_HEAD(&q->requeue_list);
	spin_lock_init(&q->requeue_lock);
	blk_queue_make_request(q, q->nr_hw_queues > 1 ? blk_mq_make_request : blk_sq_make_request);
	blk_queue_rq_timed_out(q, blk_mq_rq_timed_out);
	if (set->timeout)
		blk_queue_rq_timeout(q, set->timeout);
	q->nr_requests = set->queue_depth;
	if (set->ops->complete)
		blk_queue_softirq_done(q, set->ops->complete);
	blk_mq_init_flush(q);
	blk_mq_init_cpu_queues(q, set->nr_hw_queues);
	q->flush_rq = static_cast<struct request *>(
		kzalloc(round_up_line(sizeof(struct request) + set->cmd_size), GFP_KERNEL));
	if (!q->flush_rq)
		return nomem();
	if (blk_mq_init_hw_queues(q, set))
		return nomem();
	cleanup_queue.release();
	free_contexts.release();
	{
		MutexGuard guard(all_q_mutex);
		list_add_tail(&q->all_q_node, &all_q_list);
	}
	q->tag_set = set;
	{
		MutexGuard guard(set->tag_list_lock);
		list_add_tail(&q->tag_set_list, &set->tag_list);
		blk_mq_update_tag_set_depth(set);
	}
	blk_mq_map_swqueue(q);
	return q;
}
EXPORT_SYMBOL(blk_mq_init_queue);

void blk_mq_free_queue(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;
	blk_mq_freeze_queue(q);
	{
		MutexGuard guard(set->tag_list_lock);
		list_del_init(&q->tag_set_list);
		blk_mq_update_tag_set_depth(set);
	}
	blk_mq_unfreeze_queue(q);
	blk_mq_exit_hw_queues(q, set, set->nr_hw_queues);
	for (unsigned int i = 0; i < q->nr_hw_queues; i++)
		kfree(q->queue_hw_ctx[i]);
	kfree(q->queue_ctx);
	kfree(q->queue_hw_ctx);
	kfree(q->mq_map);
	q->queue_ctx = nullptr;
	q->queue_hw_ctx = nullptr;
	q->mq_map = nullptr;
	q->nr_hw_queues = 0;
	MutexGuard guard(all_q_mutex);
	list_del_init(&q->all_q_node);
}

void blk_mq_map_swqueue(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		cpumask_clear(&q->queue_hw_ctx[i]->cpumask);
		q->queue_hw_ctx[i]->nr_ctx = 0;
	}
	int cpu;
	for_each_possible_cpu(cpu) {
		if (!cpu_online(cpu))
			continue;
		struct blk_mq_ctx *ctx = __blk_mq_get_ctx(q, static_cast<unsigned int>(cpu));
		struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, cpu);
		cpumask_set_cpu(static_cast<unsigned int>(cpu), &hctx->cpumask);
		ctx->index_hw = hctx->nr_ctx;
		hctx->ctxs[hctx->nr_ctx++] = ctx;
	}
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
		if (!hctx->nr_ctx) {
			// Idle until a processor maps here again.
			if (set->tags[i]) {
				blk_mq_free_rq_map(set, set->tags[i], i);
				set->tags[i] = nullptr;
			}
			hctx->tags = nullptr;
			continue;
		}
		hctx->next_cpu = static_cast<int>(cpumask_first(&hctx->cpumask));
		hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
	}
}

// ---- Entry and freezing ----

int blk_mq_queue_enter(struct request_queue *q)
{
	atomic_inc(&q->mq_usage_counter);
	smp_mb();
	if (likely(!blk_queue_dying(q) && !(blk_queue_bypass(q) && blk_queue_flag(q, QUEUE_FLAG_INIT_DONE))))
		return 0;
	atomic_dec(&q->mq_usage_counter);
	for (;;) {
		{
			QueueLockGuard guard(q);
			if (blk_queue_dying(q))
				return -ENODEV;
			if (!mq_queue_must_wait_locked(q)) {
				atomic_inc(&q->mq_usage_counter);
				return 0;
			}
		}
		int ret = wait_event_interruptible(q->mq_freeze_wq, ({
							   QueueLockGuard g(q);
							   !mq_queue_must_wait_locked(q);
						   }));
		if (ret)
			return ret;
	}
}

void blk_mq_queue_exit(struct request_queue *q)
{
	atomic_dec(&q->mq_usage_counter);
}

void blk_mq_drain_queue(struct request_queue *q)
{
	for (;;) {
		long count;
		{
			QueueLockGuard guard(q);
			count = atomic_read(&q->mq_usage_counter);
		}
		if (count == 0)
			break;
		blk_mq_start_hw_queues(q);
		// Requests end from interrupts, timers and kblockd.
		msleep(10);
	}
}

void blk_mq_freeze_queue(struct request_queue *q)
{
	bool drain;
	{
		QueueLockGuard guard(q);
		drain = !q->bypass_depth++;
		queue_flag_set(QUEUE_FLAG_BYPASS, q);
	}
	if (drain)
		blk_mq_drain_queue(q);
}

void blk_mq_unfreeze_queue(struct request_queue *q)
{
	bool wake = false;
	{
		QueueLockGuard guard(q);
		if (!--q->bypass_depth) {
			queue_flag_clear(QUEUE_FLAG_BYPASS, q);
			wake = true;
		}
		WARN_ON_ONCE(q->bypass_depth < 0);
	}
	if (wake)
		wake_up_all(&q->mq_freeze_wq);
}

// A pair by design: the processor map holds still from the first call to
// the second, across the hotplug notifier's events.
void blk_mq_disable_hotplug(void) { mutex_lock(&all_q_mutex); }
void blk_mq_enable_hotplug(void) { mutex_unlock(&all_q_mutex); }

// ---- Requests ----

struct request *blk_mq_alloc_request(struct request_queue *q, int rw, gfp_t gfp, bool reserved)
{
	if (blk_mq_queue_enter(q))
		return nullptr;
	struct blk_mq_alloc_data data;
	set_alloc_data(&data, q, gfp & ~static_cast<gfp_t>(GFP_WAIT), reserved);
	struct request *rq = __blk_mq_alloc_request(&data, static_cast<u64>(rw));
	if (!rq && (gfp & GFP_WAIT)) {
		__blk_mq_run_hw_queue(data.hctx);
		set_alloc_data(&data, q, gfp, reserved);
		rq = __blk_mq_alloc_request(&data, static_cast<u64>(rw));
	}
	if (!rq)
		blk_mq_queue_exit(q);
	return rq;
}
EXPORT_SYMBOL(blk_mq_alloc_request);

void blk_mq_free_request(struct request *rq)
{
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct request_queue *q = rq->q;
	struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, static_cast<int>(ctx->cpu));
	ctx->rq_completed[rq_is_sync(rq)]++;
	__blk_mq_free_request(hctx, ctx, rq);
}
EXPORT_SYMBOL(blk_mq_free_request);

void __blk_mq_end_io(struct request *rq, int error)
{
	blk_account_io_done(rq);
	if (rq->end_io) {
		rq->end_io(rq, error);
		return;
	}
	if (rq->next_rq)
		blk_mq_free_request(rq->next_rq);
	blk_mq_free_request(rq);
}
EXPORT_SYMBOL(__blk_mq_end_io);

void blk_mq_end_io(struct request *rq, int error)
{
	if (blk_update_request(rq, error, blk_rq_bytes(rq)))
		BUG();
	__blk_mq_end_io(rq, error);
}
EXPORT_SYMBOL(blk_mq_end_io);

void blk_mq_complete_request(struct request *rq)
{
	// The first to claim completion wins over a racing time-out.
	if (test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))
		return;
	__blk_mq_complete_request(rq);
}
EXPORT_SYMBOL(blk_mq_complete_request);

void blk_mq_start_request(struct request *rq, bool last)
{
	trace_block_rq_issue(rq->q, rq);
	rq->resid_len = blk_rq_bytes(rq);
	if (rq->next_rq)
		rq->next_rq->resid_len = blk_rq_bytes(rq->next_rq);
	blk_add_timer(rq);
	if (!test_bit(REQ_ATOM_STARTED, &rq->atomic_flags))
		set_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
	// A requeue may have raced with a time-out.
	if (test_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))
		clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
	// The queue's segment limit was lowered by one to leave the drain
	// buffer room; the mark lets the undo of this start take back exactly
	// what was added, so a request sent again is not counted one more or
	// one fewer segment each time.
	if (rq->q->dma_drain_size && blk_rq_bytes(rq) &&
	    !test_and_set_bit(REQ_ATOM_DRAIN_COUNTED, &rq->atomic_flags))
		rq->nr_phys_segments++;
	if (last)
		rq->cmd_flags |= REQ_END;
}

void __blk_mq_insert_request(struct blk_mq_hw_ctx *hctx, struct request *rq, bool at_head)
{
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	lockdep_assert_held(&ctx->lock);
	trace_block_rq_insert(hctx->queue, rq);
	if (at_head)
		list_add(&rq->queuelist, &ctx->rq_list);
	else
		list_add_tail(&rq->queuelist, &ctx->rq_list);
	blk_mq_hctx_mark_pending(hctx, ctx);
}

void blk_mq_queue_request(struct request *rq, bool at_head, bool run_queue, bool async)
{
	struct request_queue *q = rq->q;
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	if (!cpu_online(ctx->cpu))
		rq->mq_ctx = ctx = blk_mq_get_ctx(q);
	struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, static_cast<int>(ctx->cpu));
	{
		SpinLockGuard guard(ctx->lock);
		__blk_mq_insert_request(hctx, rq, at_head);
	}
	if (run_queue)
		blk_mq_run_hw_queue(hctx, async);
}

void blk_mq_insert_request(struct request *rq, bool at_head, bool run_queue, bool async)
{
	if ((rq->cmd_flags & (REQ_FLUSH | REQ_FUA)) && !(rq->cmd_flags & REQ_FLUSH_SEQ)) {
		struct request_queue *q = rq->q;
		struct blk_mq_ctx *ctx = rq->mq_ctx;
		if (!cpu_online(ctx->cpu))
			rq->mq_ctx = ctx = blk_mq_get_ctx(q);
		blk_insert_flush(rq);
		if (run_queue)
			blk_mq_run_hw_queue(q->mq_ops->map_queue(q, static_cast<int>(ctx->cpu)), async);
		return;
	}
	blk_mq_queue_request(rq, at_head, run_queue, async);
}
EXPORT_SYMBOL(blk_mq_insert_request);

void __blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	WARN_ON(!cpumask_empty(&hctx->cpumask) &&
		!cpumask_test_cpu(static_cast<unsigned int>(raw_smp_processor_id()), &hctx->cpumask));
	if (unlikely(test_bit(BLK_MQ_S_STOPPED, &hctx->state)))
		return;
	hctx->run++;

	LIST_HEAD(rq_list);
	for (unsigned int i = 0; i < hctx->ctx_map.map_size; i++) {
		struct blk_align_bitmap *bm = &hctx->ctx_map.map[i];
		for (unsigned int bit = 0; bit < bm->depth; bit++) {
			if (!test_and_clear_bit(bit, &bm->word))
				continue;
			struct blk_mq_ctx *ctx = hctx->ctxs[i * hctx->ctx_map.bits_per_word + bit];
			SpinLockGuard guard(ctx->lock);
			list_splice_tail_init(&ctx->rq_list, &rq_list);
		}
	}
	if (!list_empty_careful(&hctx->dispatch)) {
		SpinLockGuard guard(hctx->lock);
		list_splice_init(&hctx->dispatch, &rq_list);
	}

	unsigned long queued = 0;
	while (!list_empty(&rq_list)) {
		struct request *rq = list_first_entry(&rq_list, struct request, queuelist);
		list_del_init(&rq->queuelist);
		blk_mq_start_request(rq, list_empty(&rq_list));
		int ret = q->mq_ops->queue_rq(hctx, rq);
		if (ret == BLK_MQ_RQ_QUEUE_OK) {
			queued++;
			continue;
		}
		if (ret == BLK_MQ_RQ_QUEUE_BUSY) {
			list_add(&rq->queuelist, &rq_list);
			__blk_mq_requeue_request(rq);
			break;
		}
		if (ret != BLK_MQ_RQ_QUEUE_ERROR)
			printk(KERN_ERR "blk-mq: bad return on queue: %d\n", ret);
		rq->errors = -EIO;
		blk_mq_end_io(rq, rq->errors);
	}
	int bucket = blk_mq_rules::dispatched_bucket(queued);
	if (bucket >= 0)
		hctx->dispatched[bucket]++;
	if (!list_empty(&rq_list)) {
		SpinLockGuard guard(hctx->lock);
		list_splice(&rq_list, &hctx->dispatch);
	}
}

void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
	if (unlikely(test_bit(BLK_MQ_S_STOPPED, &hctx->state)))
		return;
	if (!async && cpumask_test_cpu(static_cast<unsigned int>(raw_smp_processor_id()), &hctx->cpumask)) {
		__blk_mq_run_hw_queue(hctx);
		return;
	}
	schedule_on_hctx(hctx, &hctx->run_work, 0);
}

void blk_mq_run_queues(struct request_queue *q, bool async)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
		if ((!blk_mq_hctx_has_pending(hctx) && list_empty_careful(&hctx->dispatch)) ||
		    test_bit(BLK_MQ_S_STOPPED, &hctx->state))
			continue;
		blk_mq_run_hw_queue(hctx, async);
	}
}
EXPORT_SYMBOL(blk_mq_run_queues);

void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	cancel_delayed_work(&hctx->run_work);
	cancel_delayed_work(&hctx->delay_work);
	set_bit(BLK_MQ_S_STOPPED, &hctx->state);
}
EXPORT_SYMBOL(blk_mq_stop_hw_queue);

void blk_mq_stop_hw_queues(struct request_queue *q)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++)
		blk_mq_stop_hw_queue(q->queue_hw_ctx[i]);
}
EXPORT_SYMBOL(blk_mq_stop_hw_queues);

void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
	blk_mq_run_hw_queue(hctx, false);
}
EXPORT_SYMBOL(blk_mq_start_hw_queue);

void blk_mq_start_hw_queues(struct request_queue *q)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++)
		blk_mq_start_hw_queue(q->queue_hw_ctx[i]);
}
EXPORT_SYMBOL(blk_mq_start_hw_queues);

void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
		if (!test_bit(BLK_MQ_S_STOPPED, &hctx->state))
			continue;
		clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
		blk_mq_run_hw_queue(hctx, async);
	}
}
EXPORT_SYMBOL(blk_mq_start_stopped_hw_queues);

void blk_mq_delay_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs)
{
	schedule_on_hctx(hctx, &hctx->delay_work, msecs_to_jiffies(msecs));
}
EXPORT_SYMBOL(blk_mq_delay_queue);

void blk_mq_requeue_request(struct request *rq)
{
	__blk_mq_requeue_request(rq);
	clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
	BUG_ON(!list_empty(&rq->queuelist));
	blk_mq_add_to_requeue_list(rq, true);
}
EXPORT_SYMBOL(blk_mq_requeue_request);

void blk_mq_add_to_requeue_list(struct request *rq, bool at_head)
{
	struct request_queue *q = rq->q;
	// A request marked already would be inserted at the head twice.
	BUG_ON(rq->cmd_flags & REQ_SOFTBARRIER);
	SpinLockIrqSaveGuard guard(q->requeue_lock);
	if (at_head) {
		rq->cmd_flags |= REQ_SOFTBARRIER;
		list_add(&rq->queuelist, &q->requeue_list);
	} else {
		list_add_tail(&rq->queuelist, &q->requeue_list);
	}
}
EXPORT_SYMBOL(blk_mq_add_to_requeue_list);

void blk_mq_kick_requeue_list(struct request_queue *q)
{
	kblockd_schedule_work(&q->requeue_work);
}
EXPORT_SYMBOL(blk_mq_kick_requeue_list);

bool blk_mq_can_queue(struct blk_mq_hw_ctx *hctx)
{
	return blk_mq_has_free_tags(hctx->tags);
}
EXPORT_SYMBOL(blk_mq_can_queue);

struct request *blk_mq_tag_to_rq(struct blk_mq_tags *tags, unsigned int tag)
{
	struct request *rq = tags->rqs[tag];
	struct request *flush_rq = rq->q ? rq->q->flush_rq : nullptr;
	if (flush_rq && (rq->cmd_flags & REQ_FLUSH_SEQ) && flush_rq->tag == static_cast<int>(tag))
		return flush_rq;
	return rq;
}
EXPORT_SYMBOL(blk_mq_tag_to_rq);

void blk_mq_clone_flush_request(struct request *flush_rq, struct request *orig_rq)
{
	struct blk_mq_hw_ctx *hctx = orig_rq->q->mq_ops->map_queue(orig_rq->q, static_cast<int>(orig_rq->mq_ctx->cpu));
	flush_rq->mq_ctx = orig_rq->mq_ctx;
	flush_rq->tag = orig_rq->tag;
	memcpy(blk_mq_rq_to_pdu(flush_rq), blk_mq_rq_to_pdu(orig_rq), hctx->cmd_size);
}

int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr)
{
	struct blk_mq_tag_set *set = q->tag_set;
	if (!set || nr > set->queue_depth)
		return -EINVAL;
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
		// A context no processor maps to has no tags to resize.
		if (!hctx->tags)
			continue;
		int ret = blk_mq_tag_update_depth(hctx->tags, nr);
		if (ret)
			return ret;
	}
	q->nr_requests = nr;
	return 0;
}

// ---- Submission ----

namespace {

// Bounces the bio's pages where the device needs it and attaches its
// integrity data; a bio that fails here is ended with -EIO and false returned.
bool blk_mq_prepare_bio(struct request_queue *q, struct bio **bio)
{
	blk_queue_bounce(q, bio);
	if (bio_integrity_enabled(*bio) && bio_integrity_prep(*bio)) {
		bio_endio(*bio, -EIO);
		return false;
	}
	return true;
}

// Maps the bio to a request. A flush or FUA bio goes to the flush sequence
// at once; then, as when no request could be had, nullptr is returned and
// the bio needs nothing more from the caller.
struct request *blk_mq_map_or_flush(struct request_queue *q, struct bio *bio, struct blk_mq_alloc_data *data,
				    bool is_flush_fua)
{
	struct request *rq = blk_mq_map_request(q, bio, data);
	if (unlikely(!rq))
		return nullptr;
	if (unlikely(is_flush_fua)) {
		blk_mq_bio_to_request(rq, bio);
		blk_insert_flush(rq);
		blk_mq_run_hw_queue(data->hctx, true);
		return nullptr;
	}
	return rq;
}

} // namespace

void blk_mq_make_request(struct request_queue *q, struct bio *bio)
{
	if (!blk_mq_prepare_bio(q, &bio))
		return;
	const bool is_sync = rw_is_sync(bio->bi_rw);
	const bool is_flush_fua = bio->bi_rw & (REQ_FLUSH | REQ_FUA);
	struct blk_mq_alloc_data data;
	struct request *rq = blk_mq_map_or_flush(q, bio, &data, is_flush_fua);
	if (!rq)
		return;
	if (is_sync) {
		blk_mq_bio_to_request(rq, bio);
		blk_mq_start_request(rq, true);
		int ret = q->mq_ops->queue_rq(data.hctx, rq);
		if (ret == BLK_MQ_RQ_QUEUE_OK)
			return;
		__blk_mq_requeue_request(rq);
		if (ret == BLK_MQ_RQ_QUEUE_ERROR) {
			rq->errors = -EIO;
			blk_mq_end_io(rq, rq->errors);
			return;
		}
		// Busy: the request holds its bio already; it waits on its
		// software queue for the next run, unmerged.
		{
			SpinLockGuard guard(data.ctx->lock);
			__blk_mq_insert_request(data.hctx, rq, false);
		}
		blk_mq_run_hw_queue(data.hctx, false);
		return;
	}
	if (!blk_mq_merge_queue_io(data.hctx, data.ctx, rq, bio))
		blk_mq_run_hw_queue(data.hctx, !is_sync);
}

void blk_sq_make_request(struct request_queue *q, struct bio *bio)
{
	if (!blk_mq_prepare_bio(q, &bio))
		return;
	const bool is_sync = rw_is_sync(bio->bi_rw);
	const bool is_flush_fua = bio->bi_rw & (REQ_FLUSH | REQ_FUA);
	const bool use_plug = !is_flush_fua && !is_sync;
	unsigned int request_count = 0;
	if (use_plug && !blk_queue_nomerges(q) && blk_attempt_plug_merge(q, bio, &request_count))
		return;
	struct blk_mq_alloc_data data;
	struct request *rq = blk_mq_map_or_flush(q, bio, &data, is_flush_fua);
	if (!rq)
		return;
	if (use_plug) {
		struct blk_plug *plug = current->plug;
		if (plug) {
			blk_mq_bio_to_request(rq, bio);
			// A plug that already holds its share of requests is
			// handed over before it takes another. Whether this is
			// the plug's first request is read from the list itself:
			// the count stays 0 when merging is off for the queue.
			if (list_empty(&plug->mq_list)) {
				trace_block_plug(q);
			} else if (request_count >= BLK_MAX_REQUEST_COUNT) {
				blk_flush_plug_list(plug, false);
				trace_block_plug(q);
			}
			list_add_tail(&rq->queuelist, &plug->mq_list);
			return;
		}
	}
	if (!blk_mq_merge_queue_io(data.hctx, data.ctx, rq, bio))
		blk_mq_run_hw_queue(data.hctx, !is_sync || is_flush_fua);
}

void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
	LIST_HEAD(list);
	list_splice_init(&plug->mq_list, &list);
	list_sort(nullptr, &list, plug_ctx_cmp);
	LIST_HEAD(ctx_list);
	struct blk_mq_ctx *this_ctx = nullptr;
	struct request_queue *this_q = nullptr;
	while (!list_empty(&list)) {
		struct request *rq = list_first_entry(&list, struct request, queuelist);
		BUG_ON(!rq->q);
		list_del_init(&rq->queuelist);
		if (rq->mq_ctx != this_ctx) {
			if (this_ctx)
				blk_mq_insert_requests(this_q, this_ctx, &ctx_list, from_schedule);
			this_ctx = rq->mq_ctx;
			this_q = rq->q;
		}
		list_add_tail(&rq->queuelist, &ctx_list);
	}
	if (this_ctx)
		blk_mq_insert_requests(this_q, this_ctx, &ctx_list, from_schedule);
}

// ---- Time-outs ----

void blk_mq_rq_timer(unsigned long data)
{
	auto *q = reinterpret_cast<struct request_queue *>(data);
	struct blk_mq_timeout_data d = {nullptr, 0, false};
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
		if (!hctx->nr_ctx || !hctx->tags)
			continue;
		d.hctx = hctx;
		blk_mq_tag_busy_iter(hctx->tags, blk_mq_timeout_check, &d);
	}
	if (d.next_set) {
		// Never parked further ahead than the block core parks it, as
		// when the request was armed: a request started later with a
		// shorter time-out would otherwise wait for this one's deadline.
		mod_timer(&q->timeout, blk_rq_timeout(round_jiffies_up(d.next)));
		return;
	}
	// Nothing in flight: the contexts' share of shared tags ends.
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
		if (hctx->tags)
			blk_mq_tag_idle(hctx);
	}
}

enum blk_eh_timer_return blk_mq_rq_timed_out(struct request *rq)
{
	struct request_queue *q = rq->q;
	if (!test_bit(REQ_ATOM_STARTED, &rq->atomic_flags))
		return BLK_EH_NOT_HANDLED;
	if (!q->mq_ops->timeout)
		return BLK_EH_RESET_TIMER;
	return q->mq_ops->timeout(rq);
}

void blk_mq_complete_timed_out(struct request *rq)
{
	__blk_mq_complete_request(rq);
}

} // extern "C"

static int __init blk_mq_init(void)
{
	blk_mq_cpu_init();
	register_cpu_notifier(&blk_mq_queue_reinit_nb);
	return 0;
}
subsys_initcall(blk_mq_init);
