// The block core: queue life cycle, request allocation, bio submission with
// plugging and the single-queue make-request path, running the queue,
// dispatch and completion (the completion softirq and time-outs are in
// blk-softirq.cpp).
//
// Lock order: sysfs_lock (mutex) before the queue lock (interrupts off).
// The queue lock guards the dispatch list, the request counts, the flag
// bits, in_flight, the scheduler's data and the time-out list.
#include <varno/scope_exit.h>
#include <varno/backing-dev.h>
#include <varno/writeback.h>
#include <varno/vmstat.h>
#include <varno/bio.h>
#include <varno/bio_integrity.h>
#include <varno/bio_map.h>
#include <varno/blk-cgroup.h>
#include <varno/blk-mq.h>
#include <varno/blkdev.h>
#include <varno/blktrace.h>
#include <trace/events/block.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/delay.h>
#include <varno/elevator.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/iocontext.h>
#include <varno/ioprio.h>
#include <varno/irqflags.h>
#include <varno/lockdep.h>
#include <varno/ratelimit.h>
#include <varno/jiffies.h>
#include <varno/list_sort.h>
#include <varno/mempool.h>
#include <varno/percpu.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/sprintf.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "blk-mq.h"
#include "blk-throttle.h"
#include "blk.h"

namespace {

struct kmem_cache *request_cachep;
struct kmem_cache *blk_requestq_cachep;
struct workqueue_struct *kblockd_workqueue;
DEFINE_IDA(blk_queue_ida);

void blk_delay_work(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, delay_work.work);
	QueueLockGuard guard(q);
	__blk_run_queue(q);
}

} // namespace

extern "C" int blk_init_rl(struct request_list *rl, struct request_queue *q, gfp_t gfp_mask)
{
	if (rl->rq_pool)
		return 0;
	rl->q = q;
	rl->count[0] = rl->count[1] = 0;
	rl->starved[0] = rl->starved[1] = 0;
	init_waitqueue_head(&rl->wait[0]);
	init_waitqueue_head(&rl->wait[1]);
	rl->rq_pool = mempool_create_node(4, mempool_alloc_slab, mempool_free_slab, request_cachep, gfp_mask, q->node);
	return rl->rq_pool ? 0 : -ENOMEM;
}

extern "C" void blk_exit_rl(struct request_list *rl)
{
	if (rl->rq_pool)
		mempool_destroy(rl->rq_pool);
	rl->rq_pool = nullptr;
}

namespace {

// ---- Request allocation ----
//
// A request list caps each direction (async 0, sync 1) at nr_requests. A
// task that finds the list full, or that has slept for a request, becomes
// a batcher: for nr_batching requests or BLK_BATCH_TIME it may allocate
// past the cap, but no one past one and a half times it. Sleepers wait
// exclusively and each freed request wakes one of them.

constexpr unsigned long BLK_BATCH_TIME = HZ / 50;

// Reads and synchronous writes are "sync" (1), other writes "async" (0).
constexpr int rw_sync_index(u64 rw_flags)
{
	return !(rw_flags & REQ_WRITE) || (rw_flags & REQ_SYNC) ? 1 : 0;
}

constexpr unsigned int rl_full_bit(int sync)
{
	return 1U << (sync ? RL_SYNC_FULL : RL_ASYNC_FULL);
}

// The I/O context an allocation is charged to: the bio's, else the task's.
struct io_context *rq_ioc(struct bio *bio)
{
	if (bio && bio->bi_ioc)
		return bio->bi_ioc;
	return current->io_context;
}

bool ioc_batching_locked(struct request_queue *q, struct io_context *ioc)
{
	lockdep_assert_held(q->queue_lock);
	if (!ioc)
		return false;
	// The first request of a batch; or more, while the batch lasts.
	return ioc->nr_batch_requests == static_cast<int>(q->nr_batching) ||
	       (ioc->nr_batch_requests > 0 && time_before(jiffies, ioc->last_waited + BLK_BATCH_TIME));
}

void ioc_set_batching_locked(struct request_queue *q, struct io_context *ioc)
{
	if (!ioc || ioc_batching_locked(q, ioc))
		return;
	ioc->nr_batch_requests = static_cast<int>(q->nr_batching);
	ioc->last_waited = jiffies;
}

// A request of direction `sync` left the list: congestion ends below the
// off-threshold; below the cap one sleeper may try again.
void __freed_request_locked(struct request_list *rl, int sync)
{
	struct request_queue *q = rl->q;
	lockdep_assert_held(q->queue_lock);
	if (rl == &q->root_rl && static_cast<unsigned long>(rl->count[sync]) < q->nr_congestion_off)
		clear_bdi_congested(&q->backing_dev_info, sync);
	if (static_cast<unsigned long>(rl->count[sync]) + 1 <= q->nr_requests) {
		if (waitqueue_active(&rl->wait[sync]))
			wake_up(&rl->wait[sync]);
		rl->flags &= ~rl_full_bit(sync);
	}
}

void freed_request_locked(struct request_list *rl, bool sync, bool elvpriv)
{
	struct request_queue *q = rl->q;
	lockdep_assert_held(q->queue_lock);
	q->nr_rqs[sync]--;
	rl->count[sync]--;
	if (elvpriv)
		q->nr_rqs_elvpriv--;
	__freed_request_locked(rl, sync);
	// The other direction failed with nothing of its own outstanding: no
	// free of its own would wake it.
	if (rl->starved[sync ^ 1])
		__freed_request_locked(rl, sync ^ 1);
}

enum class Attempt { reserved, refused, dying };

// One allocation attempt's bookkeeping, under the queue lock: counts the
// request in its list (reserved) or says why not. On refusal with nothing
// of that direction outstanding the direction is marked starved.
Attempt reserve_request_locked(struct request_list *rl, u64 rw_flags, struct bio *bio, struct io_context *ioc,
			       bool *elvpriv, struct io_cq **icq)
{
	struct request_queue *q = rl->q;
	lockdep_assert_held(q->queue_lock);
	const int sync = rw_sync_index(rw_flags);
	if (blk_queue_dying(q))
		return Attempt::dying;
	auto starved = [&] {
		if (!rl->count[sync])
			rl->starved[sync] = 1;
		return Attempt::refused;
	};
	int may_queue = elv_may_queue(q, static_cast<int>(rw_flags));
	if (may_queue == ELV_MQUEUE_NO)
		return starved();

	if (static_cast<unsigned long>(rl->count[sync]) + 1 >= q->nr_congestion_on) {
		if (static_cast<unsigned long>(rl->count[sync]) + 1 >= q->nr_requests) {
			// The first to fill the list may take a batch; after that
			// only batchers and the scheduler's must-queue get past.
			if (!(rl->flags & rl_full_bit(sync))) {
				ioc_set_batching_locked(q, ioc);
				rl->flags |= rl_full_bit(sync);
			} else if (may_queue != ELV_MQUEUE_MUST && !ioc_batching_locked(q, ioc)) {
				return Attempt::refused;
			}
		}
		if (rl == &q->root_rl)
			set_bdi_congested(&q->backing_dev_info, sync);
	}
	// Batchers included, no one gets past one and a half times the cap.
	if (static_cast<unsigned long>(rl->count[sync]) >= 3 * q->nr_requests / 2)
		return Attempt::refused;

	q->nr_rqs[sync]++;
	rl->count[sync]++;
	rl->starved[sync] = 0;
	*elvpriv = !(bio && (bio->bi_rw & (REQ_FLUSH | REQ_FUA))) && q->elevator && !blk_queue_bypass(q);
	if (*elvpriv) {
		q->nr_rqs_elvpriv++;
		// The link of a scheduler that keeps per-context data.
		if (q->elevator->type->icq_cache && ioc)
			*icq = ioc_lookup_icq(ioc, q);
	}
	if (ioc_batching_locked(q, ioc))
		ioc->nr_batch_requests--;
	return Attempt::reserved;
}

// The scheduler's data of a new request: its link to the I/O context
// (made here when the lookup under the lock found none), then the
// scheduler's own set-up. The request holds a reference on the context
// while it is linked. False when either fails.
bool set_elevator_data(struct request_queue *q, struct request *rq, struct bio *bio, struct io_context *ioc,
		       struct io_cq *icq, gfp_t gfp)
{
	if (q->elevator->type->icq_cache) {
		if (!icq && ioc)
			icq = ioc_create_icq(ioc, q, gfp);
		if (!icq)
			return false;
	}
	rq->elv.icq = icq;
	if (elv_set_request(q, rq, bio, gfp))
		return false;
	if (icq)
		get_io_context(icq->ioc);
	return true;
}

// Allocates a request for `rw_flags`; may sleep when `gfp` allows. The
// queue lock is not held on entry or exit. None when the queue is dying
// or, without sleeping, when the list refuses.
struct request *get_request(struct request_queue *q, u64 rw_flags, struct bio *bio, gfp_t gfp)
{
	// The list of the bio's group, referenced while a request of it lives.
	struct request_list *rl = blk_get_rl(q, bio);
	ScopeExit put_rl([rl] { blk_put_rl(rl); });
	const int sync = rw_sync_index(rw_flags);
	bool elvpriv = false;
	struct io_cq *icq = nullptr;
	struct io_context *ioc = nullptr;
	for (;;) {
		DEFINE_WAIT(wait);
		{
			QueueLockGuard guard(q);
			ioc = rq_ioc(bio);
			Attempt got = reserve_request_locked(rl, rw_flags, bio, ioc, &elvpriv, &icq);
			if (got == Attempt::reserved)
				break;
			if (got == Attempt::dying || !(gfp & GFP_WAIT))
				return nullptr;
			// Queued before the lock goes, so no free is missed.
			prepare_to_wait_exclusive(&rl->wait[sync], &wait, TASK_UNINTERRUPTIBLE);
		}
		trace_block_sleeprq(q, bio, static_cast<int>(rw_flags & REQ_WRITE));
		io_schedule();
		// Having waited, the task may take a batch.
		QueueLockGuard guard(q);
		ioc_set_batching_locked(q, current->io_context);
		finish_wait(&rl->wait[sync], &wait);
	}

	if (blk_queue_flag(q, QUEUE_FLAG_IO_STAT))
		rw_flags |= REQ_IO_STAT;
	auto *rq = static_cast<struct request *>(mempool_alloc(rl->rq_pool, gfp));
	if (rq) {
		blk_rq_init(q, rq);
		rq->rl = rl;
		rq->cmd_flags = rw_flags | REQ_ALLOCED;
		put_rl.release();
		trace_block_getrq(q, bio, static_cast<int>(rw_flags & REQ_WRITE));
		if (elvpriv) {
			rq->cmd_flags |= REQ_ELVPRIV;
			if (set_elevator_data(q, rq, bio, ioc, icq, gfp))
				return rq;
			rq->cmd_flags &= ~REQ_ELVPRIV;
			rq->elv.icq = nullptr;
			printk_ratelimited(KERN_WARNING "%s: request aux data allocation failed, iosched may be disturbed\n",
					   bdi_dev_name(&q->backing_dev_info));
			QueueLockGuard guard(q);
			q->nr_rqs_elvpriv--;
		}
		return rq;
	}
	QueueLockGuard guard(q);
	freed_request_locked(rl, sync, elvpriv);
	if (!rl->count[sync])
		rl->starved[sync] = 1;
	return nullptr;
}

// ---- Plugging ----

int plug_rq_cmp(void *, struct list_head *a, struct list_head *b)
{
	struct request *rqa = container_of(a, struct request, queuelist);
	struct request *rqb = container_of(b, struct request, queuelist);
	if (rqa->q != rqb->q)
		return rqa->q < rqb->q ? -1 : 1;
	if (blk_rq_pos(rqa) != blk_rq_pos(rqb))
		return blk_rq_pos(rqa) < blk_rq_pos(rqb) ? -1 : 1;
	return 0;
}

void flush_plug_callbacks(struct blk_plug *plug, bool from_schedule)
{
	LIST_HEAD(callbacks);
	while (!list_empty(&plug->cb_list)) {
		list_splice_init(&plug->cb_list, &callbacks);
		while (!list_empty(&callbacks)) {
			struct blk_plug_cb *cb = list_first_entry(&callbacks, struct blk_plug_cb, list);
			list_del(&cb->list);
			cb->callback(cb, from_schedule);
		}
	}
}

void queue_unplugged_locked(struct request_queue *q, unsigned int depth, bool from_schedule)
{
	lockdep_assert_held(q->queue_lock);
	trace_block_unplug(q, depth, !from_schedule);
	if (from_schedule)
		blk_run_queue_async(q);
	else
		__blk_run_queue(q);
}

// ---- Completion ----

} // namespace

const char *end_request_error_kind(int error)
{
	switch (error) {
	case -EREMOTEIO:
		return "critical target";
	case -ETIMEDOUT:
		return "timeout";
	case -ENOSPC:
		return "critical space allocation";
	case -ENODATA:
		return "critical medium";
	default:
		return "I/O";
	}
}

namespace {

// Ten end-of-request reports each five seconds, shared by all queues.
DEFINE_RATELIMIT_STATE(end_request_ratelimit, 5 * HZ, 10);

void req_bio_endio(struct request *rq, struct bio *bio, unsigned int nbytes, int error)
{
	if (error)
		bio_clear_flag(bio, BIO_UPTODATE);
	else if (!bio_flagged(bio, BIO_UPTODATE))
		error = -EIO;
	if (rq->cmd_flags & REQ_QUIET)
		bio_set_flag(bio, BIO_QUIET);
	bio_advance(bio, nbytes);
	// Requests inside the flush machinery complete their bios themselves.
	if (bio->bi_iter.bi_size == 0 && !(rq->cmd_flags & REQ_FLUSH_SEQ))
		bio_endio(bio, error);
}

void blk_account_io_completion(struct request *req, unsigned int bytes)
{
	if (!blk_do_io_stat(req))
		return;
	struct hd_struct *part = req->part ? req->part : &req->rq_disk->part0;
	part_stat_add(part, [&](struct disk_stats &st) { st.sectors[rq_data_dir(req)] += bytes >> 9; });
}

// Bytes still owed by the second request of a bidirectional pair.
unsigned int bidi_bytes_left(const struct request *rq)
{
	return rq->next_rq ? blk_rq_bytes(rq->next_rq) : 0;
}

} // namespace

// ---- Queue flags ----

void queue_flag_set(unsigned int flag, struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	q->queue_flags |= 1UL << flag;
}

void queue_flag_clear(unsigned int flag, struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	q->queue_flags &= ~(1UL << flag);
}

extern "C" {

void blk_account_io_done(struct request *req)
{
	// A request of the flush machinery counts once, when its sequence
	// ends.
	// Only a request whose start was accounted has a partition.
	if (!blk_do_io_stat(req) || (req->cmd_flags & REQ_FLUSH_SEQ) || !req->part)
		return;
	struct hd_struct *part = req->part;
	int rw = rq_data_dir(req);
	unsigned long duration = jiffies - req->start_time;
	part_stat_add(part, [&](struct disk_stats &st) {
		st.ios[rw]++;
		st.ticks[rw] += duration;
	});
	part_round_stats(raw_smp_processor_id(), part);
	part_dec_in_flight(part, rw);
	if (part->partno)
		hd_struct_put(part);
	req->part = nullptr;
}

void part_round_stats(int, struct hd_struct *part)
{
	unsigned long now = jiffies;
	if (part->partno)
		part_round_stats_single(&part_to_disk(part)->part0, now);
	part_round_stats_single(part, now);
}
EXPORT_SYMBOL(part_round_stats);

// The queue object's release: the queue's final destruction.
void blk_release_queue(struct kobject *kobj)
{
	struct request_queue *q = container_of(kobj, struct request_queue, kobj);
	blk_trace_shutdown(q);
	if (q->elevator) {
		{
			QueueLockGuard guard(q);
			ioc_clear_queue(q);
		}
		elevator_exit(q->elevator);
		q->elevator = nullptr;
	}
	__blk_queue_free_tags(q);
	blkcg_exit_queue(q);
	blk_exit_rl(&q->root_rl);
	kfree(q->flush_rq);
	bdi_destroy(&q->backing_dev_info);
	ida_simple_remove(&blk_queue_ida, static_cast<unsigned int>(q->id));
	synchronize_sched();
	kmem_cache_free(blk_requestq_cachep, q);
}

int kblockd_schedule_work(struct work_struct *work)
{
	return queue_work(kblockd_workqueue, work);
}
EXPORT_SYMBOL(kblockd_schedule_work);

int kblockd_schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(kblockd_workqueue, dwork, delay);
}
EXPORT_SYMBOL(kblockd_schedule_delayed_work);

int kblockd_schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}
EXPORT_SYMBOL(kblockd_schedule_delayed_work_on);

// ---- Queue life cycle ----

struct request_queue *blk_alloc_queue(gfp_t gfp_mask)
{
	return blk_alloc_queue_node(gfp_mask, -1);
}
EXPORT_SYMBOL(blk_alloc_queue);

struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id)
{
	auto *q = static_cast<struct request_queue *>(kmem_cache_zalloc(blk_requestq_cachep, gfp_mask));
	if (!q)
		return nullptr;
	int id = ida_simple_get(&blk_queue_ida, 0, 0, gfp_mask);
	if (id < 0) {
		kmem_cache_free(blk_requestq_cachep, q);
		return nullptr;
	}
	q->id = id;
	q->backing_dev_info.ra_pages = (128 * 1024) / PAGE_SIZE;
	q->backing_dev_info.state = 0;
	q->backing_dev_info.capabilities = BDI_CAP_MAP_COPY;
	q->backing_dev_info.name = "block";
	q->node = node_id;
	if (bdi_init(&q->backing_dev_info)) {
		ida_simple_remove(&blk_queue_ida, static_cast<unsigned int>(id));
		kmem_cache_free(blk_requestq_cachep, q);
		return nullptr;
	}
	setup_timer(&q->backing_dev_info.laptop_mode_wb_timer, laptop_mode_timer_fn, reinterpret_cast<unsigned long>(q));
	setup_timer(&q->timeout, blk_rq_timed_out_timer, reinterpret_cast<unsigned long>(q));
	INIT_LIST_HEAD(&q->timeout_list);
	INIT_LIST_HEAD(&q->queue_head);
	INIT_LIST_HEAD(&q->icq_list);
	INIT_LIST_HEAD(&q->blkg_list);
	INIT_LIST_HEAD(&q->tag_busy_list);
	INIT_LIST_HEAD(&q->flush_queue[0]);
	INIT_LIST_HEAD(&q->flush_queue[1]);
	INIT_LIST_HEAD(&q->flush_data_in_flight);
	INIT_LIST_HEAD(&q->requeue_list);
	INIT_LIST_HEAD(&q->all_q_node);
	INIT_LIST_HEAD(&q->tag_set_list);
	spin_lock_init(&q->requeue_lock);
	spin_lock_init(&q->mq_flush_lock);
	INIT_DELAYED_WORK(&q->delay_work, blk_delay_work);
	kobject_init(&q->kobj, &blk_queue_ktype);
	mutex_init(&q->sysfs_lock);
	spin_lock_init(&q->__queue_lock);
	q->queue_lock = &q->__queue_lock;
	// Registration ends the bypass a queue is born in.
	q->bypass_depth = 1;
	q->queue_flags |= 1UL << QUEUE_FLAG_BYPASS;
	init_waitqueue_head(&q->mq_freeze_wq);
	if (blkcg_init_queue(q)) {
		bdi_destroy(&q->backing_dev_info);
		ida_simple_remove(&blk_queue_ida, static_cast<unsigned int>(id));
		kmem_cache_free(blk_requestq_cachep, q);
		return nullptr;
	}
	return q;
}
EXPORT_SYMBOL(blk_alloc_queue_node);

struct request_queue *blk_init_queue(request_fn_proc rfn, spinlock_t *lock)
{
	return blk_init_queue_node(rfn, lock, -1);
}
EXPORT_SYMBOL(blk_init_queue);

struct request_queue *blk_init_queue_node(request_fn_proc rfn, spinlock_t *lock, int node_id)
{
	struct request_queue *uninit_q = blk_alloc_queue_node(GFP_KERNEL, node_id);
	if (!uninit_q)
		return nullptr;
	struct request_queue *q = blk_init_allocated_queue(uninit_q, rfn, lock);
	if (!q)
		blk_cleanup_queue(uninit_q);
	return q;
}
EXPORT_SYMBOL(blk_init_queue_node);

struct request_queue *blk_init_allocated_queue(struct request_queue *q, request_fn_proc rfn, spinlock_t *lock)
{
	if (!q)
		return nullptr;
	q->flush_rq = static_cast<struct request *>(kzalloc(sizeof(struct request), GFP_KERNEL));
	if (!q->flush_rq)
		return nullptr;
	ScopeExit free_flush_rq([q] {
		kfree(q->flush_rq);
		q->flush_rq = nullptr;
	});
	if (blk_init_rl(&q->root_rl, q, GFP_KERNEL))
		return nullptr;
	q->queue_flags |= (1UL << QUEUE_FLAG_SAME_COMP) | (1UL << QUEUE_FLAG_STACKABLE) |
			  (1UL << QUEUE_FLAG_IO_STAT) | (1UL << QUEUE_FLAG_ADD_RANDOM);
	q->request_fn = rfn;
	q->prep_rq_fn = nullptr;
	q->unprep_rq_fn = nullptr;
	if (lock)
		q->queue_lock = lock;
	blk_queue_make_request(q, blk_queue_bio);
	q->sg_reserved_size = INT_MAX;
	{
		MutexGuard guard(q->sysfs_lock);
		if (elevator_init(q, nullptr))
			return nullptr;
	}
	free_flush_rq.release();
	return q;
}
EXPORT_SYMBOL(blk_init_allocated_queue);

bool blk_get_queue(struct request_queue *q)
{
	if (likely(!blk_queue_dying(q))) {
		kobject_get(&q->kobj);
		return true;
	}
	return false;
}
EXPORT_SYMBOL(blk_get_queue);

void blk_put_queue(struct request_queue *q)
{
	kobject_put(&q->kobj);
}
EXPORT_SYMBOL(blk_put_queue);

void blk_queue_congestion_threshold(struct request_queue *q)
{
	unsigned long n = q->nr_requests;
	unsigned long on = n - n / 8 + 1;
	q->nr_congestion_on = static_cast<unsigned int>(on > n ? n : on);
	long off = static_cast<long>(n - n / 8 - n / 16) - 1;
	q->nr_congestion_off = static_cast<unsigned int>(off < 1 ? 1 : off);
}

int blk_update_nr_requests(struct request_queue *q, unsigned int nr)
{
	QueueLockGuard guard(q);
	q->nr_requests = nr;
	blk_queue_congestion_threshold(q);
	// Congestion follows the root list alone.
	for (int sync = 1; sync >= 0; sync--) {
		if (static_cast<unsigned long>(q->root_rl.count[sync]) >= q->nr_congestion_on)
			set_bdi_congested(&q->backing_dev_info, sync);
		else if (static_cast<unsigned long>(q->root_rl.count[sync]) < q->nr_congestion_off)
			clear_bdi_congested(&q->backing_dev_info, sync);
	}
	for (struct request_list *rl = &q->root_rl; rl; rl = __blk_queue_next_rl(rl, q)) {
		for (int sync = 1; sync >= 0; sync--) {
			if (static_cast<unsigned long>(rl->count[sync]) < q->nr_requests) {
				rl->flags &= ~rl_full_bit(sync);
				// Room for more than one: every sleeper tries again.
				wake_up_all(&rl->wait[sync]);
			} else {
				rl->flags |= rl_full_bit(sync);
			}
		}
	}
	return 0;
}

void blk_drain_queue(struct request_queue *q, bool drain_all)
{
	for (;;) {
		bool busy;
		// Held bios go on at once, whatever their limits.
		if (drain_all)
			blkcg_drain_queue(q);
		{
			QueueLockGuard guard(q);
			if (q->elevator)
				elv_drain_elevator(q);
			if (!list_empty(&q->queue_head) && q->request_fn)
				__blk_run_queue(q);
			busy = q->nr_rqs_elvpriv || q->request_fn_active;
			if (drain_all) {
				busy |= !list_empty(&q->queue_head) || q->nr_rqs[0] || q->nr_rqs[1] ||
					q->in_flight[0] || q->in_flight[1] || !list_empty(&q->flush_queue[0]) ||
					!list_empty(&q->flush_queue[1]);
			}
		}
		if (!busy)
			break;
		// Completions come from interrupts and the softirq.
		msleep(10);
	}
	if (q->request_fn) {
		QueueLockGuard guard(q);
		for (struct request_list *rl = &q->root_rl; rl; rl = __blk_queue_next_rl(rl, q)) {
			wake_up_all(&rl->wait[0]);
			wake_up_all(&rl->wait[1]);
		}
	}
}

void blk_queue_bypass_start(struct request_queue *q)
{
	bool drain;
	{
		QueueLockGuard guard(q);
		drain = !q->bypass_depth++;
		queue_flag_set(QUEUE_FLAG_BYPASS, q);
	}
	if (drain) {
		blk_drain_queue(q, false);
		synchronize_sched();
	}
}
EXPORT_SYMBOL(blk_queue_bypass_start);

void blk_queue_bypass_end(struct request_queue *q)
{
	QueueLockGuard guard(q);
	if (!--q->bypass_depth)
		queue_flag_clear(QUEUE_FLAG_BYPASS, q);
	WARN_ON_ONCE(q->bypass_depth < 0);
}
EXPORT_SYMBOL(blk_queue_bypass_end);

void blk_cleanup_queue(struct request_queue *q)
{
	{
		MutexGuard sysfs(q->sysfs_lock);
		queue_flag_set_unlocked(QUEUE_FLAG_DYING, q);
		QueueLockGuard guard(q);
		q->bypass_depth++;
		queue_flag_set(QUEUE_FLAG_BYPASS, q);
		queue_flag_set(QUEUE_FLAG_NOMERGES, q);
		queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
		queue_flag_set(QUEUE_FLAG_DYING, q);
	}
	if (q->mq_ops) {
		// Bios held by throttling go on at once, whatever their limits:
		// nothing else would issue them once the queue is gone.
		blkcg_drain_queue(q);
		blk_mq_drain_queue(q);
	} else {
		blk_drain_queue(q, true);
	}
	{
		QueueLockGuard guard(q);
		queue_flag_set(QUEUE_FLAG_DEAD, q);
	}
	del_timer_sync(&q->backing_dev_info.laptop_mode_wb_timer);
	blk_sync_queue(q);
	if (q->mq_ops)
		blk_mq_free_queue(q);
	{
		QueueLockGuard guard(q);
		if (q->queue_lock != &q->__queue_lock)
			q->queue_lock = &q->__queue_lock;
	}
	blk_put_queue(q);
}
EXPORT_SYMBOL(blk_cleanup_queue);

void blk_rq_init(struct request_queue *q, struct request *rq)
{
	memset(rq, 0, sizeof(*rq));
	INIT_LIST_HEAD(&rq->queuelist);
	INIT_LIST_HEAD(&rq->timeout_list);
	rq->cpu = -1;
	rq->q = q;
	rq->__sector = BLK_RQ_NO_POSITION;
	INIT_HLIST_NODE(&rq->hash);
	RB_CLEAR_NODE(&rq->rb_node);
	rq->cmd = rq->__cmd;
	rq->cmd_len = BLK_MAX_CDB;
	rq->tag = -1;
	rq->start_time = jiffies;
	rq->start_time_ns = sched_clock();
	rq->part = nullptr;
}
EXPORT_SYMBOL(blk_rq_init);

void blk_rq_set_block_pc(struct request *rq)
{
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	rq->__data_len = 0;
	rq->__sector = BLK_RQ_NO_POSITION;
	rq->bio = rq->biotail = nullptr;
	memset(rq->__cmd, 0, sizeof(rq->__cmd));
	rq->cmd = rq->__cmd;
}
EXPORT_SYMBOL(blk_rq_set_block_pc);

void blk_dump_rq_flags(struct request *rq, const char *msg)
{
	printk(KERN_INFO "%s: dev %s: type=%x, flags=%llx\n", msg, rq->rq_disk ? rq->rq_disk->disk_name : "?",
	       rq->cmd_type, static_cast<unsigned long long>(rq->cmd_flags));
	printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", static_cast<unsigned long long>(blk_rq_pos(rq)),
	       blk_rq_sectors(rq), blk_rq_cur_bytes(rq) >> 9);
	printk(KERN_INFO "  bio %p, biotail %p, len %u\n", rq->bio, rq->biotail, blk_rq_bytes(rq));
	if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
		// One line of "  cdb: " and three characters a byte.
		char line[8 + 3 * BLK_MAX_CDB + 1];
		size_t len = static_cast<size_t>(snprintf(line, sizeof(line), "  cdb: "));
		for (unsigned int i = 0; i < BLK_MAX_CDB; i++)
			len += static_cast<size_t>(snprintf(line + len, sizeof(line) - len, "%02x ", rq->cmd[i]));
		printk(KERN_INFO "%s\n", line);
	}
}
EXPORT_SYMBOL(blk_dump_rq_flags);

// ---- Request allocation entry points ----

struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp_mask)
{
	if (WARN_ON_ONCE(rw != 0 && rw != 1))
		return nullptr;
	if (q->mq_ops)
		return blk_mq_alloc_request(q, rw, gfp_mask, false);
	// The task's batching state lives in its I/O context.
	create_io_context(gfp_mask, q->node);
	return get_request(q, static_cast<u64>(rw) & REQ_WRITE, nullptr, gfp_mask);
}
EXPORT_SYMBOL(blk_get_request);

void __blk_put_request(struct request_queue *q, struct request *req)
{
	if (!q)
		return;
	lockdep_assert_held(q->queue_lock);
	BUG_ON(!list_empty(&req->queuelist));
	BUG_ON(req->cmd_flags & REQ_HASHED);
	elv_completed_request(q, req);
	// A request must give its bios back before it is freed.
	WARN_ON(req->bio != nullptr);
	if (req->cmd_flags & REQ_ALLOCED) {
		bool sync = rq_is_sync(req);
		bool elvpriv = req->cmd_flags & REQ_ELVPRIV;
		struct request_list *rl = req->rl;
		if (elvpriv) {
			elv_put_request(q, req);
			if (auto *icq = static_cast<struct io_cq *>(req->elv.icq))
				put_io_context(icq->ioc);
		}
		mempool_free(req, rl->rq_pool);
		freed_request_locked(rl, sync, elvpriv);
		blk_put_rl(rl);
	}
}
EXPORT_SYMBOL(__blk_put_request);

void blk_put_request(struct request *req)
{
	struct request_queue *q = req->q;
	if (q->mq_ops) {
		blk_mq_free_request(req);
		return;
	}
	QueueLockGuard guard(q);
	__blk_put_request(q, req);
}
EXPORT_SYMBOL(blk_put_request);

void blk_account_io_start(struct request *rq, bool new_io)
{
	if (!blk_do_io_stat(rq))
		return;
	int rw = rq_data_dir(rq);
	if (!new_io) {
		struct hd_struct *part = rq->part ? rq->part : &rq->rq_disk->part0;
		part_stat_add(part, [&](struct disk_stats &st) { st.merges[rw]++; });
		return;
	}
	// A partition on its way out (no references left) is not taken: the
	// request counts for the whole disk.
	struct hd_struct *part;
	{
		RcuReadGuard rcu;
		part = disk_map_sector_rcu(rq->rq_disk, blk_rq_pos(rq));
		if (part->partno && !hd_struct_try_get(part))
			part = &rq->rq_disk->part0;
	}
	part_round_stats(raw_smp_processor_id(), part);
	part_inc_in_flight(part, rw);
	rq->part = part;
}

// ---- Submission ----

void submit_bio(int rw, struct bio *bio)
{
	bio->bi_rw |= static_cast<unsigned long>(rw);
	if (bio_has_data(bio)) {
		// A write-same bio moves one logical block whatever its size.
		unsigned int count;
		if (bio->bi_rw & REQ_WRITE_SAME) {
			struct request_queue *q = bdev_get_queue(bio->bi_bdev);
			unsigned int lbs = q ? queue_logical_block_size(q) : 0;
			count = (lbs ? lbs : 512) >> 9;
		} else {
			count = bio_sectors(bio);
		}
		if (bio->bi_rw & REQ_WRITE) {
			count_vm_events(PGPGOUT, count);
		} else {
			current->ioac.read_bytes += bio->bi_iter.bi_size;
			count_vm_events(PGPGIN, count);
		}
		if (unlikely(block_dump)) {
			char b[DISK_NAME_LEN + 16];
			printk(KERN_DEBUG "%s(%d): %s block %llu on %s (%u sectors)\n", current->comm,
			       task_pid_nr(current), (bio->bi_rw & REQ_WRITE) ? "WRITE" : "READ",
			       static_cast<unsigned long long>(bio->bi_iter.bi_sector), bdevname(bio->bi_bdev, b), count);
		}
	}
	generic_make_request(bio);
}
EXPORT_SYMBOL(submit_bio);

static void handle_bad_sector(struct bio *bio)
{
	char b[DISK_NAME_LEN + 16];
	printk(KERN_INFO "attempt to access beyond end of device\n");
	printk(KERN_INFO "%s: rw=%ld, want=%llu, limit=%llu\n", bdevname(bio->bi_bdev, b),
	       static_cast<long>(bio->bi_rw), static_cast<unsigned long long>(bio_end_sector(bio)),
	       static_cast<unsigned long long>(i_size_read(bio->bi_bdev->bd_inode) >> 9));
	bio_set_flag(bio, BIO_EOF);
}

// The end-of-device test: n sectors from the bio's start must lie inside
// a device of non-zero size. The subtraction form cannot overflow.
static bool bio_beyond_end(struct bio *bio, unsigned int n)
{
	if (!n)
		return false;
	sector_t maxsector = static_cast<sector_t>(i_size_read(bio->bi_bdev->bd_inode) >> 9);
	if (!maxsector)
		return false;
	sector_t sector = bio->bi_iter.bi_sector;
	if (maxsector < n || maxsector - n < sector) {
		handle_bad_sector(bio);
		return true;
	}
	return false;
}

static bool generic_make_request_checks(struct bio *bio)
{
	might_sleep();
	unsigned int nr_sectors = bio_sectors(bio);
	if (bio_beyond_end(bio, nr_sectors)) {
		bio_endio(bio, -EIO);
		return false;
	}
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	if (unlikely(!q)) {
		char b[DISK_NAME_LEN + 16];
		printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
		       bdevname(bio->bi_bdev, b), static_cast<unsigned long long>(bio->bi_iter.bi_sector));
		bio_endio(bio, -EIO);
		return false;
	}
	if (likely(bio_is_rw(bio) && nr_sectors > queue_max_hw_sectors(q))) {
		char b[DISK_NAME_LEN + 16];
		printk(KERN_ERR "bio too big device %s (%u > %u)\n", bdevname(bio->bi_bdev, b), nr_sectors,
		       queue_max_hw_sectors(q));
		bio_endio(bio, -EIO);
		return false;
	}
	// Partition remap.
	struct block_device *bdev = bio->bi_bdev;
	if (nr_sectors && bdev != bdev->bd_contains && bdev->bd_part) {
		const sector_t old_sector = bio->bi_iter.bi_sector;
		bio->bi_iter.bi_sector += bdev->bd_part->start_sect;
		bio->bi_bdev = bdev->bd_contains;
		trace_block_bio_remap(q, bio, bdev->bd_dev, old_sector);
	}
	if (bio_beyond_end(bio, nr_sectors)) {
		bio_endio(bio, -EIO);
		return false;
	}
	if ((bio->bi_rw & (REQ_FLUSH | REQ_FUA)) && !q->flush_flags) {
		bio->bi_rw &= ~(REQ_FLUSH | REQ_FUA);
		if (!nr_sectors) {
			bio_endio(bio, 0);
			return false;
		}
	}
	if ((bio->bi_rw & REQ_DISCARD) &&
	    (!blk_queue_flag(q, QUEUE_FLAG_DISCARD) ||
	     ((bio->bi_rw & REQ_SECURE) && !blk_queue_flag(q, QUEUE_FLAG_SECDISCARD)))) {
		bio_endio(bio, -EOPNOTSUPP);
		return false;
	}
	if ((bio->bi_rw & REQ_WRITE_SAME) && !q->limits.max_write_same_sectors) {
		bio_endio(bio, -EOPNOTSUPP);
		return false;
	}
	// The scheduler finds the submitter's queue through its I/O context.
	create_io_context(GFP_ATOMIC, q->node);
	// Throttling may keep the bio and issue it later itself.
	if (blk_throtl_bio(q, bio))
		return false;
	trace_block_bio_queue(q, bio);
	return true;
}

void generic_make_request(struct bio *bio)
{
	if (!generic_make_request_checks(bio))
		return;
	// One make-request function at a time per task: bios submitted from
	// inside it wait on the task's list and run after it returns.
	if (current->bio_list) {
		bio_list_add(current->bio_list, bio);
		return;
	}
	BUG_ON(bio->bi_next);
	struct bio_list bio_list_on_stack;
	bio_list_init(&bio_list_on_stack);
	current->bio_list = &bio_list_on_stack;
	do {
		struct request_queue *q = bdev_get_queue(bio->bi_bdev);
		q->make_request_fn(q, bio);
		bio = bio_list_pop(current->bio_list);
	} while (bio);
	current->bio_list = nullptr;
}
EXPORT_SYMBOL(generic_make_request);

void blk_rq_bio_prep(struct request_queue *q, struct request *rq, struct bio *bio)
{
	rq->cmd_flags |= bio->bi_rw & REQ_WRITE;
	if (bio_has_data(bio))
		rq->nr_phys_segments = static_cast<unsigned short>(bio_phys_segments(q, bio));
	rq->__data_len = bio->bi_iter.bi_size;
	rq->bio = rq->biotail = bio;
	if (bio->bi_bdev)
		rq->rq_disk = bio->bi_bdev->bd_disk;
}
EXPORT_SYMBOL(blk_rq_bio_prep);

void init_request_from_bio(struct request *req, struct bio *bio)
{
	req->cmd_type = REQ_TYPE_FS;
	req->cmd_flags |= bio->bi_rw & REQ_COMMON_MASK;
	if (bio->bi_rw & REQ_RAHEAD)
		req->cmd_flags |= REQ_FAILFAST_MASK;
	req->errors = 0;
	req->__sector = bio->bi_iter.bi_sector;
	req->ioprio = bio_prio(bio);
	blk_rq_bio_prep(req->q, req, bio);
}

bool bio_attempt_back_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
	if (!ll_back_merge_fn(q, req, bio))
		return false;
	trace_block_bio_backmerge(q, req, bio);
	if ((req->cmd_flags & REQ_FAILFAST_MASK) != (bio->bi_rw & REQ_FAILFAST_MASK))
		blk_rq_set_mixed_merge(req);
	req->biotail->bi_next = bio;
	req->biotail = bio;
	req->__data_len += bio->bi_iter.bi_size;
	req->ioprio = static_cast<unsigned short>(ioprio_best(req->ioprio, bio_prio(bio)));
	blk_account_io_start(req, false);
	return true;
}

bool bio_attempt_front_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
	if (!ll_front_merge_fn(q, req, bio))
		return false;
	trace_block_bio_frontmerge(q, req, bio);
	if ((req->cmd_flags & REQ_FAILFAST_MASK) != (bio->bi_rw & REQ_FAILFAST_MASK))
		blk_rq_set_mixed_merge(req);
	bio->bi_next = req->bio;
	req->bio = bio;
	req->__sector = bio->bi_iter.bi_sector;
	req->__data_len += bio->bi_iter.bi_size;
	req->ioprio = static_cast<unsigned short>(ioprio_best(req->ioprio, bio_prio(bio)));
	blk_account_io_start(req, false);
	return true;
}

bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio, unsigned int *request_count)
{
	struct blk_plug *plug = current->plug;
	if (!plug)
		return false;
	*request_count = 0;
	struct list_head *plug_list = q->mq_ops ? &plug->mq_list : &plug->list;
	struct request *rq;
	list_for_each_entry_reverse(rq, plug_list, queuelist) {
		if (rq->q != q)
			continue;
		(*request_count)++;
		if (!blk_rq_merge_ok(rq, bio))
			continue;
		int el_ret = blk_try_merge(rq, bio);
		if (el_ret == ELV_BACK_MERGE) {
			if (bio_attempt_back_merge(q, rq, bio))
				return true;
		} else if (el_ret == ELV_FRONT_MERGE) {
			if (bio_attempt_front_merge(q, rq, bio))
				return true;
		}
	}
	return false;
}

void blk_queue_bio(struct request_queue *q, struct bio *bio)
{
	const bool sync = bio->bi_rw & REQ_SYNC;
	unsigned int request_count = 0;
	int where = ELV_INSERT_SORT;

	blk_queue_bounce(q, &bio);
	if (bio_integrity_enabled(bio) && bio_integrity_prep(bio)) {
		bio_endio(bio, -EIO);
		return;
	}

	if (bio->bi_rw & (REQ_FLUSH | REQ_FUA)) {
		where = ELV_INSERT_FLUSH;
	} else {
		if (!blk_queue_nomerges(q) && blk_attempt_plug_merge(q, bio, &request_count))
			return;
		QueueLockGuard guard(q);
		struct request *req = nullptr;
		int el_ret = elv_merge(q, &req, bio);
		if (el_ret == ELV_BACK_MERGE && bio_attempt_back_merge(q, req, bio)) {
			elv_bio_merged(q, req, bio);
			if (!attempt_back_merge(q, req))
				elv_merged_request(q, req, el_ret);
			return;
		}
		if (el_ret == ELV_FRONT_MERGE && bio_attempt_front_merge(q, req, bio)) {
			elv_bio_merged(q, req, bio);
			if (!attempt_front_merge(q, req))
				elv_merged_request(q, req, el_ret);
			return;
		}
	}

	u64 rw_flags = bio_data_dir(bio) ? REQ_WRITE : 0;
	if (sync)
		rw_flags |= REQ_SYNC;
	struct request *req = get_request(q, rw_flags, bio, GFP_NOIO);
	if (!req) {
		bio_endio(bio, -ENODEV);
		return;
	}
	init_request_from_bio(req, bio);
	if (blk_queue_flag(q, QUEUE_FLAG_SAME_COMP))
		req->cpu = raw_smp_processor_id();

	struct blk_plug *plug = current->plug;
	if (plug) {
		// A plug that already holds its share of this queue's requests
		// is handed over before it takes another.
		if (!request_count) {
			trace_block_plug(q);
		} else if (request_count >= BLK_MAX_REQUEST_COUNT) {
			blk_flush_plug_list(plug, false);
			trace_block_plug(q);
		}
		list_add_tail(&req->queuelist, &plug->list);
		blk_account_io_start(req, true);
		return;
	}
	QueueLockGuard guard(q);
	blk_account_io_start(req, true);
	__elv_add_request(q, req, where);
	__blk_run_queue(q);
}
EXPORT_SYMBOL(blk_queue_bio);

struct request *blk_make_request(struct request_queue *q, struct bio *bio, gfp_t gfp_mask)
{
	struct request *rq = blk_get_request(q, bio_data_dir(bio), gfp_mask);
	if (IS_ERR_OR_NULL(rq))
		return static_cast<struct request *>(ERR_PTR(-ENOMEM));
	blk_rq_set_block_pc(rq);
	while (bio) {
		// Appending links the bio (or its bounce copy) into the request,
		// so the chain's next bio is read first.
		struct bio *next = bio->bi_next;
		struct bio *bounce_bio = bio;
		blk_queue_bounce(q, &bounce_bio);
		int ret = blk_rq_append_bio(q, rq, bounce_bio);
		if (unlikely(ret)) {
			blk_put_request(rq);
			return static_cast<struct request *>(ERR_PTR(ret));
		}
		bio = next;
	}
	return rq;
}
EXPORT_SYMBOL(blk_make_request);

// ---- Request stacking ----

int blk_rq_check_limits(struct request_queue *q, struct request *rq)
{
	if (!rq_mergeable(rq))
		return 0;
	const unsigned int max = blk_kind_max_sectors(q, rq->cmd_flags);
	if (blk_rq_sectors(rq) > max) {
		printk(KERN_ERR "%s: over max size limit.\n", __func__);
		return -EIO;
	}
	// The request was built against the upper queue's limits; its
	// segments are counted again under this queue's.
	blk_recalc_rq_segments(rq);
	if (rq->nr_phys_segments > queue_max_segments(q)) {
		printk(KERN_ERR "%s: over max segments limit.\n", __func__);
		return -EIO;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(blk_rq_check_limits);

int blk_insert_cloned_request(struct request_queue *q, struct request *rq)
{
	if (blk_rq_check_limits(q, rq))
		return -EIO;
	QueueLockGuard guard(q);
	if (unlikely(blk_queue_dying(q)))
		return -ENODEV;
	BUG_ON(!list_empty(&rq->queuelist));
	blk_account_io_start(rq, true);
	if (rq->cmd_flags & (REQ_FLUSH | REQ_FUA)) {
		__elv_add_request(q, rq, ELV_INSERT_FLUSH);
		__blk_run_queue(q);
	} else {
		// Insertion at the back runs the queue itself.
		__elv_add_request(q, rq, ELV_INSERT_BACK);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(blk_insert_cloned_request);

// ---- Plugs ----

void blk_start_plug(struct blk_plug *plug)
{
	INIT_LIST_HEAD(&plug->list);
	INIT_LIST_HEAD(&plug->mq_list);
	INIT_LIST_HEAD(&plug->cb_list);
	if (!current->plug)
		current->plug = plug;
}
EXPORT_SYMBOL(blk_start_plug);

void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
	flush_plug_callbacks(plug, from_schedule);
	if (!list_empty(&plug->mq_list))
		blk_mq_flush_plug_list(plug, from_schedule);
	if (list_empty(&plug->list))
		return;
	LIST_HEAD(list);
	list_splice_init(&plug->list, &list);
	list_sort(nullptr, &list, plug_rq_cmp);

	// One taking of each queue's lock, in queue-address order.
	while (!list_empty(&list)) {
		struct request_queue *q = list_first_entry(&list, struct request, queuelist)->q;
		BUG_ON(!q);
		QueueLockGuard guard(q);
		unsigned int depth = 0;
		while (!list_empty(&list)) {
			struct request *rq = list_first_entry(&list, struct request, queuelist);
			if (rq->q != q)
				break;
			list_del_init(&rq->queuelist);
			// A dying queue takes nothing more: its requests end here
			// and do not count in the depth handed over.
			if (unlikely(blk_queue_dying(q))) {
				__blk_end_request_all(rq, -ENODEV);
				continue;
			}
			depth++;
			if (rq->cmd_flags & (REQ_FLUSH | REQ_FUA))
				__elv_add_request(q, rq, ELV_INSERT_FLUSH);
			else
				__elv_add_request(q, rq, ELV_INSERT_SORT_MERGE);
		}
		queue_unplugged_locked(q, depth, from_schedule);
	}
}
EXPORT_SYMBOL(blk_flush_plug_list);

void blk_finish_plug(struct blk_plug *plug)
{
	blk_flush_plug_list(plug, false);
	if (plug == current->plug)
		current->plug = nullptr;
}
EXPORT_SYMBOL(blk_finish_plug);

struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size)
{
	struct blk_plug *plug = current->plug;
	if (!plug)
		return nullptr;
	struct blk_plug_cb *cb;
	list_for_each_entry(cb, &plug->cb_list, list) {
		if (cb->callback == unplug && cb->data == data)
			return cb;
	}
	BUG_ON(size < static_cast<int>(sizeof(*cb)));
	cb = static_cast<struct blk_plug_cb *>(kzalloc(static_cast<size_t>(size), GFP_ATOMIC));
	if (cb) {
		cb->data = data;
		cb->callback = unplug;
		list_add(&cb->list, &plug->cb_list);
	}
	return cb;
}
EXPORT_SYMBOL(blk_check_plugged);

// ---- Running the queue ----

void __blk_run_queue(struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	if (unlikely(blk_queue_stopped(q) || blk_queue_dead(q) || !q->request_fn))
		return;
	q->request_fn_active++;
	q->request_fn(q);
	q->request_fn_active--;
}
EXPORT_SYMBOL(__blk_run_queue);

void __blk_run_queue_uncond(struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	if (unlikely(blk_queue_dead(q) || !q->request_fn))
		return;
	q->request_fn_active++;
	q->request_fn(q);
	q->request_fn_active--;
}
EXPORT_SYMBOL(__blk_run_queue_uncond);

void blk_run_queue(struct request_queue *q)
{
	QueueLockGuard guard(q);
	__blk_run_queue(q);
}
EXPORT_SYMBOL(blk_run_queue);

void blk_run_queue_async(struct request_queue *q)
{
	if (likely(!blk_queue_stopped(q) && !blk_queue_dead(q)))
		mod_delayed_work(kblockd_workqueue, &q->delay_work, 0);
}
EXPORT_SYMBOL(blk_run_queue_async);

void blk_delay_queue(struct request_queue *q, unsigned long msecs)
{
	if (likely(!blk_queue_dead(q)))
		queue_delayed_work(kblockd_workqueue, &q->delay_work, msecs_to_jiffies(msecs));
}
EXPORT_SYMBOL(blk_delay_queue);

void blk_start_queue(struct request_queue *q)
{
	WARN_ON(!irqs_disabled());
	queue_flag_clear(QUEUE_FLAG_STOPPED, q);
	__blk_run_queue(q);
}
EXPORT_SYMBOL(blk_start_queue);

void blk_stop_queue(struct request_queue *q)
{
	cancel_delayed_work(&q->delay_work);
	queue_flag_set(QUEUE_FLAG_STOPPED, q);
}
EXPORT_SYMBOL(blk_stop_queue);

void blk_sync_queue(struct request_queue *q)
{
	del_timer_sync(&q->timeout);
	if (q->mq_ops) {
		cancel_work_sync(&q->requeue_work);
		for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
			cancel_delayed_work_sync(&q->queue_hw_ctx[i]->run_work);
			cancel_delayed_work_sync(&q->queue_hw_ctx[i]->delay_work);
		}
	} else {
		cancel_delayed_work_sync(&q->delay_work);
	}
}
EXPORT_SYMBOL(blk_sync_queue);

struct request *blk_peek_request(struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	for (;;) {
		struct request *rq = nullptr;
		if (!list_empty(&q->queue_head)) {
			rq = list_first_entry(&q->queue_head, struct request, queuelist);
		} else if (q->flush_pending_idx != q->flush_running_idx && q->flush_not_queueable) {
			// The device takes nothing beside a running flush; its
			// completion runs the queue again.
			q->flush_queue_delayed = 1;
			return nullptr;
		} else if (blk_queue_bypass(q) || !q->elevator ||
			   !q->elevator->type->ops.elevator_dispatch_fn(q, 0)) {
			// A bypassed scheduler may be on its way out: only the
			// forced dispatch of draining empties it.
			return nullptr;
		} else {
			continue;
		}
		if (!(rq->cmd_flags & REQ_STARTED)) {
			if (rq->cmd_flags & REQ_SORTED)
				elv_activate_rq(q, rq);
			rq->cmd_flags |= REQ_STARTED;
			trace_block_rq_issue(q, rq);
		}
		if (!q->boundary_rq || q->boundary_rq == rq) {
			q->end_sector = rq_end_sector(rq);
			q->boundary_rq = nullptr;
		}
		if (rq->cmd_flags & REQ_DONTPREP)
			return rq;
		// Room in the scatter list for the drain entry.
		bool drain = q->dma_drain_size && blk_rq_bytes(rq);
		if (drain)
			rq->nr_phys_segments++;
		if (!q->prep_rq_fn)
			return rq;
		int ret = q->prep_rq_fn(q, rq);
		if (ret == PREP_OK)
			return rq;
		if (ret == PREP_DEFER) {
			if (drain && !(rq->cmd_flags & REQ_DONTPREP))
				rq->nr_phys_segments--;
			return nullptr; // the driver restarts the queue when it can
		}
		if (ret == PREP_KILL) {
			// Failed quietly as a whole; look at the next one.
			rq->cmd_flags |= REQ_QUIET;
			blk_start_request(rq);
			__blk_end_request_all(rq, -EIO);
			continue;
		}
		printk(KERN_ERR "%s: bad return=%d\n", "blk_peek_request", ret);
		return rq;
	}
}
EXPORT_SYMBOL(blk_peek_request);

void blk_dequeue_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	BUG_ON(list_empty(&rq->queuelist));
	BUG_ON(ELV_ON_HASH(rq));
	list_del_init(&rq->queuelist);
	// Only a started request leaves in_flight again at completion: one
	// counted unstarted would keep tear-down's drain waiting for good.
	if ((rq->cmd_flags & REQ_STARTED) && blk_rq_is_fs(rq)) {
		q->in_flight[rq_is_sync(rq)]++;
		rq->io_start_time_ns = sched_clock();
	}
}

void blk_start_request(struct request *req)
{
	blk_dequeue_request(req);
	req->resid_len = blk_rq_bytes(req);
	if (req->next_rq)
		req->next_rq->resid_len = blk_rq_bytes(req->next_rq);
	BUG_ON(test_bit(REQ_ATOM_COMPLETE, &req->atomic_flags));
	blk_add_timer(req);
}
EXPORT_SYMBOL(blk_start_request);

struct request *blk_fetch_request(struct request_queue *q)
{
	struct request *rq = blk_peek_request(q);
	if (rq)
		blk_start_request(rq);
	return rq;
}
EXPORT_SYMBOL(blk_fetch_request);

void blk_unprep_request(struct request *req)
{
	struct request_queue *q = req->q;
	req->cmd_flags &= ~REQ_DONTPREP;
	if (q->unprep_rq_fn)
		q->unprep_rq_fn(q, req);
}
EXPORT_SYMBOL(blk_unprep_request);

void blk_requeue_request(struct request_queue *q, struct request *rq)
{
	lockdep_assert_held(q->queue_lock);
	blk_delete_timer(rq);
	clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
	if (rq->cmd_flags & REQ_QUEUED)
		blk_queue_end_tag(q, rq);
	BUG_ON(!list_empty(&rq->queuelist));
	trace_block_rq_requeue(q, rq);
	elv_requeue_request(q, rq);
}
EXPORT_SYMBOL(blk_requeue_request);

bool blk_update_request(struct request *req, int error, unsigned int nr_bytes)
{
	if (!req->bio)
		return false;
	trace_block_rq_complete(req->q, req, nr_bytes);
	if (blk_rq_is_fs(req)) {
		// Each partial completion stands alone.
		req->errors = 0;
		if (error && !(req->cmd_flags & REQ_QUIET) && __ratelimit(&end_request_ratelimit))
			printk(KERN_ERR "end_request: %s error, dev %s, sector %llu\n", end_request_error_kind(error),
			       req->rq_disk ? req->rq_disk->disk_name : "?",
			       static_cast<unsigned long long>(blk_rq_pos(req)));
	}
	blk_account_io_completion(req, nr_bytes);
	unsigned int total_bytes = 0;
	while (req->bio) {
		struct bio *bio = req->bio;
		unsigned int bio_bytes = min(bio->bi_iter.bi_size, nr_bytes);
		if (bio_bytes == bio->bi_iter.bi_size)
			req->bio = bio->bi_next;
		req_bio_endio(req, bio, bio_bytes, error);
		total_bytes += bio_bytes;
		nr_bytes -= bio_bytes;
		if (!nr_bytes)
			break;
	}
	if (!req->bio) {
		req->__data_len = 0;
		return false;
	}
	req->__data_len -= total_bytes;
	if (blk_rq_is_fs(req))
		req->__sector += total_bytes >> 9;
	if (req->cmd_flags & REQ_MIXED_MERGE) {
		req->cmd_flags &= ~REQ_FAILFAST_MASK;
		req->cmd_flags |= req->bio->bi_rw & REQ_FAILFAST_MASK;
	}
	if (blk_rq_bytes(req) < blk_rq_cur_bytes(req)) {
		blk_dump_rq_flags(req, "request botched");
		req->__data_len = blk_rq_cur_bytes(req);
	}
	blk_recalc_rq_segments(req);
	return true;
}
EXPORT_SYMBOL(blk_update_request);

void blk_finish_request(struct request *req, int error)
{
	lockdep_assert_held(req->q->queue_lock);
	if (req->cmd_flags & REQ_QUEUED)
		blk_queue_end_tag(req->q, req);
	BUG_ON(!list_empty(&req->queuelist));
	// File-system I/O keeps a laptop's disk spinning: write everything
	// that is dirty a while after the last of it.
	if (laptop_mode && req->cmd_type == REQ_TYPE_FS)
		laptop_io_completion(&req->q->backing_dev_info);
	blk_delete_timer(req);
	if (req->cmd_flags & REQ_DONTPREP)
		blk_unprep_request(req);
	blk_account_io_done(req);
	if (req->end_io) {
		req->end_io(req, error);
	} else {
		if (req->next_rq)
			__blk_put_request(req->next_rq->q, req->next_rq);
		__blk_put_request(req->q, req);
	}
}
EXPORT_SYMBOL(blk_finish_request);

bool blk_update_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
	// Both parts are updated even when the first is still pending.
	bool pending = blk_update_request(rq, error, nr_bytes);
	if (rq->next_rq && blk_update_request(rq->next_rq, error, bidi_bytes))
		pending = true;
	if (pending)
		return true;
	if (test_bit(QUEUE_FLAG_ADD_RANDOM, &rq->q->queue_flags))
		add_disk_randomness(rq->rq_disk);
	return false;
}
EXPORT_SYMBOL(blk_update_bidi_request);

bool __blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
	if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
		return true;
	blk_finish_request(rq, error);
	return false;
}
EXPORT_SYMBOL(__blk_end_bidi_request);

bool blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
	// The bios are ended outside the queue lock: their end routines may
	// take other locks or submit more I/O.
	if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
		return true;
	QueueLockGuard guard(rq->q);
	blk_finish_request(rq, error);
	return false;
}
EXPORT_SYMBOL(blk_end_bidi_request);

bool __blk_end_request(struct request *rq, int error, unsigned int nr_bytes)
{
	return __blk_end_bidi_request(rq, error, nr_bytes, 0);
}
EXPORT_SYMBOL(__blk_end_request);

void __blk_end_request_all(struct request *rq, int error)
{
	bool pending = __blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes_left(rq));
	BUG_ON(pending);
}
EXPORT_SYMBOL(__blk_end_request_all);

bool __blk_end_request_cur(struct request *rq, int error)
{
	return __blk_end_request(rq, error, blk_rq_cur_bytes(rq));
}
EXPORT_SYMBOL(__blk_end_request_cur);

bool blk_end_request(struct request *rq, int error, unsigned int nr_bytes)
{
	return blk_end_bidi_request(rq, error, nr_bytes, 0);
}
EXPORT_SYMBOL(blk_end_request);

void blk_end_request_all(struct request *rq, int error)
{
	bool pending = blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes_left(rq));
	BUG_ON(pending);
}
EXPORT_SYMBOL(blk_end_request_all);

bool blk_end_request_cur(struct request *rq, int error)
{
	return blk_end_request(rq, error, blk_rq_cur_bytes(rq));
}
EXPORT_SYMBOL(blk_end_request_cur);

unsigned int blk_rq_err_bytes(const struct request *rq)
{
	if (!(rq->cmd_flags & REQ_MIXED_MERGE))
		return blk_rq_bytes(rq);
	// A mixed merge fails at once only its leading bios that give up at
	// least as readily as the request does.
	const u64 ff = rq->cmd_flags & REQ_FAILFAST_MASK;
	unsigned int bytes = 0;
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		if ((bio->bi_rw & ff) != ff)
			break;
		bytes += bio->bi_iter.bi_size;
	}
	BUG_ON(blk_rq_bytes(rq) && !bytes);
	return bytes;
}
EXPORT_SYMBOL_GPL(blk_rq_err_bytes);

bool blk_end_request_err(struct request *rq, int error)
{
	WARN_ON(error >= 0);
	return blk_end_request(rq, error, blk_rq_err_bytes(rq));
}
EXPORT_SYMBOL_GPL(blk_end_request_err);

bool __blk_end_request_err(struct request *rq, int error)
{
	WARN_ON(error >= 0);
	return __blk_end_request(rq, error, blk_rq_err_bytes(rq));
}
EXPORT_SYMBOL_GPL(__blk_end_request_err);

int blk_lld_busy(struct request_queue *q)
{
	return q->lld_busy_fn ? q->lld_busy_fn(q) : 0;
}
EXPORT_SYMBOL_GPL(blk_lld_busy);

struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev)
{
	struct request_queue *q = bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
	return q ? &q->backing_dev_info : nullptr;
}
EXPORT_SYMBOL(blk_get_backing_dev_info);

void blk_add_request_payload(struct request *rq, struct page *page, unsigned int len)
{
	struct bio *bio = rq->bio;
	bio->bi_io_vec->bv_page = page;
	bio->bi_io_vec->bv_offset = 0;
	bio->bi_io_vec->bv_len = len;
	bio->bi_iter.bi_size = len;
	bio->bi_vcnt = 1;
	bio->bi_phys_segments = 1;
	rq->__data_len = rq->resid_len = len;
	rq->nr_phys_segments = 1;
}
EXPORT_SYMBOL_GPL(blk_add_request_payload);

void blk_rq_unprep_clone(struct request *rq)
{
	while (struct bio *bio = rq->bio) {
		rq->bio = bio->bi_next;
		bio_put(bio);
	}
	rq->biotail = nullptr;
}
EXPORT_SYMBOL_GPL(blk_rq_unprep_clone);

int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
		      bio_clone_ctr_fn bio_ctr, void *data)
{
	if (!bs)
		bs = fs_bio_set;
	blk_rq_init(nullptr, rq);
	// Until every clone is made, the clone owns what it has so far.
	ScopeExit undo([rq] { blk_rq_unprep_clone(rq); });
	for (struct bio *bio_src = rq_src->bio; bio_src; bio_src = bio_src->bi_next) {
		struct bio *bio = bio_clone_bioset(bio_src, gfp_mask, bs);
		if (!bio)
			return -ENOMEM;
		if (bio_ctr && bio_ctr(bio, bio_src, data)) {
			bio_put(bio);
			return -ENOMEM;
		}
		if (rq->bio) {
			rq->biotail->bi_next = bio;
			rq->biotail = bio;
		} else {
			rq->bio = rq->biotail = bio;
		}
	}
	undo.release();
	rq->cpu = rq_src->cpu;
	rq->cmd_type = rq_src->cmd_type;
	rq->__sector = blk_rq_pos(rq_src);
	rq->__data_len = blk_rq_bytes(rq_src);
	rq->nr_phys_segments = rq_src->nr_phys_segments;
	rq->ioprio = rq_src->ioprio;
	rq->extra_len = rq_src->extra_len;
	rq->cmd_flags = (rq_src->cmd_flags & REQ_COMMON_MASK) | REQ_NOMERGE;
	return 0;
}
EXPORT_SYMBOL_GPL(blk_rq_prep_clone);

static bool plug_has_work(struct blk_plug *plug)
{
	return plug && (!list_empty(&plug->list) || !list_empty(&plug->mq_list) || !list_empty(&plug->cb_list));
}

void blk_schedule_flush_plug(struct task_struct *tsk)
{
	if (plug_has_work(tsk->plug))
		blk_flush_plug_list(tsk->plug, true);
}

void blk_flush_plug(struct task_struct *tsk)
{
	if (plug_has_work(tsk->plug))
		blk_flush_plug_list(tsk->plug, false);
}

int blk_dev_init(void)
{
	kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
	if (!kblockd_workqueue)
		panic("Failed to create kblockd\n");
	request_cachep = kmem_cache_create("blkdev_requests", sizeof(struct request), 0, SLAB_PANIC, nullptr);
	blk_requestq_cachep =
		kmem_cache_create("blkdev_queue", sizeof(struct request_queue), 0, SLAB_PANIC, nullptr);
	return 0;
}

} // extern "C"
