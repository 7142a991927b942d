// Request queues, requests, queue limits, plugging and the block device
// record: the block layer's shared header.
#pragma once

#include <varno/smp.h>
#include <varno/backing-dev.h>
#include <varno/bio.h>
#include <varno/blk_types.h>
#include <varno/blk-limits.h>
#include <varno/bsg.h>
#include <varno/fs.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rbtree.h>
#include <varno/spinlock_types.h>
#include <varno/timer.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

struct request;
struct request_queue;
struct elevator_queue;
struct blkcg_gq;
struct throtl_data;
struct gendisk;
struct hd_struct;
struct blk_mq_ops;
struct blk_mq_hw_ctx;
struct blk_mq_ctx;
struct blk_mq_tag_set;
struct blk_queue_tag;
struct mempool_s;
struct bsg_job;
struct blk_trace;
struct inode;
struct super_block;
struct file;
struct page;
struct scatterlist;

using request_fn_proc = void (*)(struct request_queue *q);
using make_request_proc = void (*)(struct request_queue *q, struct bio *bio);
using prep_rq_proc = int (*)(struct request_queue *, struct request *);
using unprep_rq_proc = void (*)(struct request_queue *, struct request *);
// Answers of prep_rq_fn: ready, fail the request (quietly, with -EIO),
// or try again later (the driver restarts the queue).
enum : int {
	PREP_OK = 0,
	PREP_KILL = 1,
	PREP_DEFER = 2,
};
using softirq_done_proc = void (*)(struct request *);
using rq_end_io_fn = void (*)(struct request *, int);
using lld_busy_proc = int (*)(struct request_queue *q);
// What a driver's veto on adding a page to a bio is told about the bio
// (its size before the vector in question); it answers how many bytes of
// that vector it accepts.
struct bvec_merge_data {
	struct block_device *bi_bdev;
	sector_t bi_sector;
	unsigned int bi_size;
	unsigned long bi_rw;
};
using merge_bvec_proc = int (*)(struct request_queue *q, struct bvec_merge_data *bvm, struct bio_vec *bv);
// Whether a request needs the queue's drain buffer behind its data.
using dma_drain_needed_fn = int (*)(struct request *);

// What a driver's time-out handler answers.
enum blk_eh_timer_return {
	BLK_EH_NOT_HANDLED,
	BLK_EH_HANDLED,
	BLK_EH_RESET_TIMER,
};
using rq_timed_out_proc = enum blk_eh_timer_return (*)(struct request *);

enum rq_cmd_type_bits {
	REQ_TYPE_FS = 1,
	REQ_TYPE_BLOCK_PC,
	REQ_TYPE_SENSE,
	REQ_TYPE_PM_SUSPEND,
	REQ_TYPE_PM_RESUME,
	REQ_TYPE_PM_SHUTDOWN,
	REQ_TYPE_SPECIAL,
	REQ_TYPE_ATA_TASKFILE,
	REQ_TYPE_ATA_PC,
};

// Bits of request::atomic_flags.
enum : unsigned int {
	REQ_ATOM_COMPLETE = 0,
	REQ_ATOM_STARTED = 1,
	// The queue's drain segment is counted in nr_phys_segments: set by a
	// multi-queue start that added it, cleared by the undo that takes it
	// back, by a recount from the bios (which leaves it out) and by freeing.
	REQ_ATOM_DRAIN_COUNTED = 2,
};

constexpr unsigned int BLK_MAX_CDB = 16;

struct request {
	struct list_head queuelist;
	union {
		// Sending a completion to the submitting processor; the
		// scheduler's FIFO deadline is done with by then.
		struct call_single_data csd;
		unsigned long fifo_time;
	};
	struct request_queue *q;
	struct blk_mq_ctx *mq_ctx;
	u64 cmd_flags;
	enum rq_cmd_type_bits cmd_type;
	unsigned long atomic_flags;
	int cpu;
	unsigned int __data_len;
	sector_t __sector;
	struct bio *bio;
	struct bio *biotail;
	union {
		struct hlist_node hash;
		struct list_head ipi_list;
	};
	union {
		struct rb_node rb_node;
		void *completion_data;
	};
	union {
		struct {
			void *icq;
			void *priv[2];
		} elv;
		struct {
			unsigned int seq;
			struct list_head list;
			rq_end_io_fn saved_end_io;
		} flush;
	};
	struct gendisk *rq_disk;
	struct hd_struct *part;
	unsigned long start_time;
	struct request_list *rl;
	u64 start_time_ns;
	u64 io_start_time_ns;
	unsigned short nr_phys_segments;
	unsigned short nr_integrity_segments;
	unsigned short ioprio;
	void *special;
	int tag;
	int errors;
	unsigned char __cmd[BLK_MAX_CDB];
	unsigned char *cmd;
	unsigned short cmd_len;
	unsigned int extra_len;
	unsigned int sense_len;
	unsigned int resid_len;
	void *sense;
	unsigned long deadline;
	struct list_head timeout_list;
	unsigned int timeout;
	int retries;
	rq_end_io_fn end_io;
	void *end_io_data;
	struct request *next_rq;
};

// Bits of request_list::flags.
enum : unsigned int {
	RL_SYNC_FULL = 0,
	RL_ASYNC_FULL = 1,
};

struct request_list {
	struct request_queue *q;
	void *blkg;
	int count[2];	  // allocated, async/sync
	int starved[2];	  // an allocation failed while the count was 0
	struct mempool_s *rq_pool;
	wait_queue_head_t wait[2];
	unsigned int flags;
};

// Bits of request_queue::queue_flags.
enum : unsigned int {
	QUEUE_FLAG_QUEUED = 1,
	QUEUE_FLAG_STOPPED = 2,
	QUEUE_FLAG_DYING = 5,
	QUEUE_FLAG_BYPASS = 6,
	QUEUE_FLAG_BIDI = 7,
	QUEUE_FLAG_NOMERGES = 8,
	QUEUE_FLAG_SAME_COMP = 9,
	QUEUE_FLAG_STACKABLE = 11,
	QUEUE_FLAG_NONROT = 12,
	QUEUE_FLAG_IO_STAT = 13,
	QUEUE_FLAG_DISCARD = 14,
	QUEUE_FLAG_NOXMERGES = 15,
	QUEUE_FLAG_ADD_RANDOM = 16,
	QUEUE_FLAG_SECDISCARD = 17,
	QUEUE_FLAG_SAME_FORCE = 18,
	QUEUE_FLAG_DEAD = 19,
	QUEUE_FLAG_INIT_DONE = 20,
	QUEUE_FLAG_NO_SG_MERGE = 21,
	QUEUE_FLAG_SG_GAPS = 22,
};

struct request_queue {
	struct list_head queue_head; // dispatch list, under queue_lock
	struct request *last_merge;
	struct elevator_queue *elevator;
	int nr_rqs[2];
	int nr_rqs_elvpriv;
	struct request_list root_rl;
	request_fn_proc request_fn;
	make_request_proc make_request_fn;
	prep_rq_proc prep_rq_fn;
	unprep_rq_proc unprep_rq_fn;
	softirq_done_proc softirq_done_fn;
	rq_timed_out_proc rq_timed_out_fn;
	lld_busy_proc lld_busy_fn;
	merge_bvec_proc merge_bvec_fn;
	struct blk_mq_ops *mq_ops;
	unsigned int *mq_map;
	struct blk_mq_ctx *queue_ctx; // per-CPU array
	unsigned int nr_queues;
	struct blk_mq_hw_ctx **queue_hw_ctx;
	unsigned int nr_hw_queues;
	sector_t end_sector;
	struct request *boundary_rq;
	struct delayed_work delay_work;
	struct backing_dev_info backing_dev_info;
	void *queuedata;
	unsigned long queue_flags;
	int id;
	gfp_t bounce_gfp;
	spinlock_t __queue_lock;
	spinlock_t *queue_lock; // the lock in force
	struct kobject kobj;	// the "queue" directory and the reference count
	struct kobject mq_kobj;
	unsigned int nr_pending;
	unsigned long nr_requests;
	unsigned int nr_congestion_on;
	unsigned int nr_congestion_off;
	unsigned int nr_batching;
	unsigned int dma_alignment;
	struct blk_queue_tag *queue_tags;
	struct list_head tag_busy_list; // requests holding a legacy tag
	struct list_head icq_list;	// links of I/O contexts to this queue
	unsigned int nr_sorted;
	unsigned int in_flight[2];
	unsigned int request_fn_active;
	unsigned int rq_timeout;
	struct timer_list timeout;
	struct list_head timeout_list;
	struct queue_limits limits;
	int node;
	unsigned int flush_flags;
	unsigned int flush_not_queueable : 1;
	unsigned int flush_queue_delayed : 1;
	unsigned int flush_pending_idx : 1;
	unsigned int flush_running_idx : 1;
	unsigned long flush_pending_since;
	struct list_head flush_queue[2];
	struct list_head flush_data_in_flight;
	struct request *flush_rq;
	spinlock_t mq_flush_lock;
	struct list_head requeue_list; // under requeue_lock
	spinlock_t requeue_lock;
	struct work_struct requeue_work;
	struct mutex sysfs_lock; // attributes, scheduler switches, tear-down
	int bypass_depth;
	wait_queue_head_t mq_freeze_wq;
	atomic_t mq_usage_counter; // multi-queue entries in flight
	int mq_freeze_depth;
	struct list_head all_q_node;
	struct blk_mq_tag_set *tag_set;
	struct list_head tag_set_list;
	// Command pass-through (SG_IO and bsg).
	unsigned int dma_pad_mask;
	// A buffer appended to the scatter list of the requests that
	// dma_drain_needed picks (dma_drain_size bytes; 0: none).
	dma_drain_needed_fn dma_drain_needed;
	unsigned int dma_drain_size;
	void *dma_drain_buffer;
	unsigned int sg_timeout;       // ticks; SG_IO's default time-out
	unsigned int sg_reserved_size; // bytes; only stored and reported
	struct bsg_class_device bsg_dev;
	int (*bsg_job_fn)(struct bsg_job *);
	int bsg_job_size;
	struct blk_trace *blk_trace; // block I/O tracing (kernel/trace/blktrace.cpp)
	// Block control groups (block/blk-cgroup.cpp) and throttling
	// (block/blk-throttle.cpp); under queue_lock.
	unsigned long blkcg_pols; // policies enabled on the queue, by id
	struct blkcg_gq *root_blkg;
	struct list_head blkg_list; // blkcg_gq.q_node, newest first
	struct throtl_data *td;
};

static inline bool blk_queue_flag(const struct request_queue *q, unsigned int bit)
{
	return (q->queue_flags >> bit) & 1;
}
// Flag changes on a shared queue are made under its lock; the unlocked
// form serves set-up and tear-down only.
void queue_flag_set(unsigned int flag, struct request_queue *q);
void queue_flag_clear(unsigned int flag, struct request_queue *q);
static inline void queue_flag_set_unlocked(unsigned int flag, struct request_queue *q)
{
	q->queue_flags |= 1UL << flag;
}
static inline void queue_flag_clear_unlocked(unsigned int flag, struct request_queue *q)
{
	q->queue_flags &= ~(1UL << flag);
}

static inline bool blk_queue_dying(const struct request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_DYING); }
static inline bool blk_queue_dead(const struct request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_DEAD); }
static inline bool blk_queue_bypass(const struct request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_BYPASS); }
static inline bool blk_queue_stopped(const struct request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_STOPPED); }
static inline bool blk_queue_nomerges(const struct request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_NOMERGES); }
static inline bool blk_queue_noxmerges(const struct request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_NOXMERGES); }

static inline unsigned int queue_max_sectors(const struct request_queue *q) { return q->limits.max_sectors; }
static inline unsigned int queue_max_hw_sectors(const struct request_queue *q) { return q->limits.max_hw_sectors; }
static inline unsigned short queue_max_segments(const struct request_queue *q) { return q->limits.max_segments; }
static inline unsigned int queue_max_segment_size(const struct request_queue *q) { return q->limits.max_segment_size; }
static inline unsigned short queue_logical_block_size(const struct request_queue *q)
{
	return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
static inline unsigned int queue_physical_block_size(const struct request_queue *q)
{
	return q->limits.physical_block_size;
}
static inline unsigned long queue_segment_boundary(const struct request_queue *q)
{
	return q->limits.seg_boundary_mask;
}

// Request accessors.
static inline sector_t blk_rq_pos(const struct request *rq) { return rq->__sector; }
static inline unsigned int blk_rq_bytes(const struct request *rq) { return rq->__data_len; }
static inline unsigned int blk_rq_sectors(const struct request *rq) { return rq->__data_len >> 9; }
static inline unsigned int blk_rq_cur_bytes(const struct request *rq)
{
	if (!rq->bio)
		return 0;
	// A bio without data (a discard) has no vector to speak of.
	if (!bio_has_data(rq->bio))
		return rq->bio->bi_iter.bi_size;
	return bio_iovec(rq->bio).bv_len;
}
static inline int rq_data_dir(const struct request *rq) { return rq->cmd_flags & 1; }
static inline bool rq_is_sync(const struct request *rq) { return !(rq->cmd_flags & 1) || (rq->cmd_flags & REQ_SYNC); }
static inline bool blk_rq_is_fs(const struct request *rq) { return rq->cmd_type == REQ_TYPE_FS; }
static inline bool rq_mergeable(const struct request *rq)
{
	return rq->cmd_type == REQ_TYPE_FS && !(rq->cmd_flags & REQ_NOMERGE_FLAGS);
}
constexpr sector_t BLK_RQ_NO_POSITION = ~static_cast<sector_t>(0);

// Walks the bios of a request, and the segments of each.
#define __rq_for_each_bio(_bio, rq) for (_bio = (rq)->bio; _bio; _bio = _bio->bi_next)
#define rq_for_each_segment(bvl, _rq, _iter)                                          \
	__rq_for_each_bio(_iter.bio, _rq) bio_for_each_segment(bvl, _iter.bio, _iter.iter)
struct req_iterator {
	struct bvec_iter iter;
	struct bio *bio;
};

// A task's batch of requests, handed over sorted when it ends or sleeps.
struct blk_plug {
	struct list_head list;	  // single-queue requests
	struct list_head mq_list; // multi-queue requests
	struct list_head cb_list; // unplug callbacks
};
constexpr unsigned int BLK_MAX_REQUEST_COUNT = 16;

struct blk_plug_cb;
using blk_plug_cb_fn = void (*)(struct blk_plug_cb *, bool);
struct blk_plug_cb {
	struct list_head list;
	blk_plug_cb_fn callback;
	void *data;
};

// Block devices: one per whole disk and per partition (fs/block_dev.cpp).
struct block_device {
	dev_t bd_dev;
	int bd_openers;		// under bd_mutex
	struct inode *bd_inode; // the device's page-cache inode
	struct super_block *bd_super;
	struct mutex bd_mutex; // open, close, size
	struct list_head bd_inodes;
	void *bd_claiming;
	void *bd_holder;
	int bd_holders;
	bool bd_write_holder;
	struct list_head bd_holder_disks; // bd_holder_disk records, under bd_mutex
	struct block_device *bd_contains; // the whole-disk device
	unsigned int bd_block_size;
	struct hd_struct *bd_part;
	unsigned int bd_part_count;
	int bd_invalidated;
	struct gendisk *bd_disk;
	struct request_queue *bd_queue;
	struct list_head bd_list; // on all_bdevs, under bdev_lock
	unsigned long bd_private;
	int bd_fsfreeze_count;
	struct mutex bd_fsfreeze_mutex;
};

extern "C" {
// Queues (block/blk-core.cpp).
struct request_queue *blk_alloc_queue(gfp_t gfp_mask);
struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id);
struct request_queue *blk_init_queue(request_fn_proc rfn, spinlock_t *lock);
struct request_queue *blk_init_queue_node(request_fn_proc rfn, spinlock_t *lock, int node_id);
struct request_queue *blk_init_allocated_queue(struct request_queue *q, request_fn_proc rfn,
					       spinlock_t *lock);
void blk_cleanup_queue(struct request_queue *q);
bool blk_get_queue(struct request_queue *q);
void blk_put_queue(struct request_queue *q);
void blk_queue_bypass_start(struct request_queue *q);
void blk_queue_bypass_end(struct request_queue *q);
void blk_queue_congestion_threshold(struct request_queue *q);
int blk_update_nr_requests(struct request_queue *q, unsigned int nr);
void blk_rq_init(struct request_queue *q, struct request *rq);
void blk_rq_set_block_pc(struct request *rq);
void blk_dump_rq_flags(struct request *rq, const char *msg);

// Submission and plugging.
void generic_make_request(struct bio *bio);
void submit_bio(int rw, struct bio *bio);
void blk_queue_bio(struct request_queue *q, struct bio *bio);
void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);
void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule);
// The scheduler's hooks: a task's plug handed over before it sleeps (the
// queues then run from kblockd) or waits for I/O (run directly).
void blk_schedule_flush_plug(struct task_struct *tsk);
void blk_flush_plug(struct task_struct *tsk);
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size);
bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio, unsigned int *request_count);
bool bio_attempt_back_merge(struct request_queue *q, struct request *req, struct bio *bio);
bool bio_attempt_front_merge(struct request_queue *q, struct request *req, struct bio *bio);
void init_request_from_bio(struct request *req, struct bio *bio);
void blk_rq_bio_prep(struct request_queue *q, struct request *rq, struct bio *bio);

// Request allocation.
struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp_mask);
void blk_put_request(struct request *req);
void __blk_put_request(struct request_queue *q, struct request *req);
void blk_account_io_start(struct request *rq, bool new_io);

// Running the queue, dispatch and completion.
void __blk_run_queue(struct request_queue *q);
void blk_run_queue(struct request_queue *q);
void blk_run_queue_async(struct request_queue *q);
void blk_delay_queue(struct request_queue *q, unsigned long msecs);
// Legacy tags: a request-pointer slot and a bitmap bit per tag, for
// request-based drivers whose hardware needs a small number per command.
// A map may be shared by queues (each holds a reference).
struct blk_queue_tag {
	struct request **tag_index; // the request holding each tag
	unsigned long *tag_map;	    // busy tags
	int busy;		    // not kept
	int max_depth;		    // tags handed out
	int real_max_depth;	    // tags the arrays hold
	atomic_t refcnt;	    // queues sharing the map
};

static inline bool blk_queue_tagged(const struct request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_QUEUED); }
static inline bool blk_rq_tagged(const struct request *rq) { return rq->cmd_flags & REQ_QUEUED; }

// A map not tied to a queue (to share), or none.
struct blk_queue_tag *blk_init_tags(int depth);
// Gives q a map: its own new one, the shared `tags`, or its current one
// resized. 0, -ENOMEM or the resize's error.
int blk_queue_init_tags(struct request_queue *q, int depth, struct blk_queue_tag *tags);
// 0, -ENXIO without a map, -EBUSY to grow a shared map, -ENOMEM.
int blk_queue_resize_tags(struct request_queue *q, int new_depth);
void blk_queue_free_tags(struct request_queue *q);
void __blk_queue_free_tags(struct request_queue *q);
void blk_free_tags(struct blk_queue_tag *bqt);
struct request *blk_queue_find_tag(struct request_queue *q, int tag);
// Tags and starts rq: 0, or 1 when no tag is free (the request stays on
// the dispatch list). Queue lock held.
int blk_queue_start_tag(struct request_queue *q, struct request *rq);
void blk_queue_end_tag(struct request_queue *q, struct request *rq);
// Requeues every tagged request; queue lock held.
void blk_queue_invalidate_tags(struct request_queue *q);

// Clears the stopped state and runs the queue; interrupts off, queue
// lock held.
void blk_start_queue(struct request_queue *q);
// Runs the queue even when stopped (not when dead); queue lock held.
void __blk_run_queue_uncond(struct request_queue *q);
// Undoes a driver's preparation: clears REQ_DONTPREP, calls unprep_rq_fn.
void blk_unprep_request(struct request *req);
void blk_stop_queue(struct request_queue *q);
void blk_sync_queue(struct request_queue *q);
struct request *blk_peek_request(struct request_queue *q);
void blk_start_request(struct request *rq);
struct request *blk_fetch_request(struct request_queue *q);
void blk_dequeue_request(struct request *rq);
void blk_requeue_request(struct request_queue *q, struct request *rq);
bool blk_update_request(struct request *rq, int error, unsigned int nr_bytes);
bool blk_update_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes);
bool blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes);
bool __blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes);
bool blk_end_request(struct request *rq, int error, unsigned int nr_bytes);
void blk_end_request_all(struct request *rq, int error);
bool __blk_end_request(struct request *rq, int error, unsigned int nr_bytes);
void __blk_end_request_all(struct request *rq, int error);
bool __blk_end_request_cur(struct request *rq, int error);
bool blk_end_request_cur(struct request *rq, int error);
// Bytes that may be failed at once: all of them, or for a mixed merge the
// leading bios at least as fail-fast as the request.
unsigned int blk_rq_err_bytes(const struct request *rq);
bool blk_end_request_err(struct request *rq, int error);
bool __blk_end_request_err(struct request *rq, int error);
// The driver's answer to whether its device is busy; 0 without one.
int blk_lld_busy(struct request_queue *q);
// The backing device of the device's queue; none when its disk has none.
struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev);
// Gives a discard request's first bio a one-page payload of len bytes.
void blk_add_request_payload(struct request *rq, struct page *page, unsigned int len);
// Called for each cloned bio with its source; non-zero fails the clone.
using bio_clone_ctr_fn = int (*)(struct bio *bio, struct bio *bio_src, void *data);
// Makes rq a clone of rq_src with bios cloned from bs (the file-system
// set when none): 0, or -ENOMEM with no bios left on rq.
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
		      bio_clone_ctr_fn bio_ctr, void *data);
// Drops the bios of a clone, first to last.
void blk_rq_unprep_clone(struct request *rq);
void blk_finish_request(struct request *rq, int error);
void blk_complete_request(struct request *rq);
void __blk_complete_request(struct request *rq);
void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *disk, struct request *rq,
			   int at_head, rq_end_io_fn done);
int blk_execute_rq(struct request_queue *q, struct gendisk *disk, struct request *rq, int at_head);
// An expiry for the queue's time-out timer, no further than 5 s (rounded
// up to a second) ahead.
unsigned long blk_rq_timeout(unsigned long timeout);
void blk_add_timer(struct request *rq);
void blk_delete_timer(struct request *rq);
void blk_abort_request(struct request *rq);
void blk_rq_timed_out_timer(unsigned long data);
int kblockd_schedule_work(struct work_struct *work);
int kblockd_schedule_delayed_work(struct delayed_work *dwork, unsigned long delay);
int kblockd_schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay);

// Segment counting and merging (block/blk-merge.cpp).
void blk_recount_segments(struct request_queue *q, struct bio *bio);
// Fills sglist with the physical segments of a request's data (or of one
// bio) and marks the last entry; the number of entries used.
int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist);
int blk_bio_map_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist);
void blk_recalc_rq_segments(struct request *rq);
int ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio);
int ll_front_merge_fn(struct request_queue *q, struct request *req, struct bio *bio);
int attempt_back_merge(struct request_queue *q, struct request *rq);
int attempt_front_merge(struct request_queue *q, struct request *rq);
int blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next);
bool blk_rq_merge_ok(struct request *rq, struct bio *bio);
struct request *blk_make_request(struct request_queue *q, struct bio *bio, gfp_t gfp_mask);
int blk_rq_check_limits(struct request_queue *q, struct request *rq);
int blk_insert_cloned_request(struct request_queue *q, struct request *rq);
int blk_try_merge(struct request *rq, struct bio *bio);
void blk_rq_set_mixed_merge(struct request *rq);

// Queue limits and settings (block/blk-settings.cpp).
void blk_set_default_limits(struct queue_limits *lim);
void blk_set_stacking_limits(struct queue_limits *lim);
void blk_queue_make_request(struct request_queue *q, make_request_proc mfn);
void blk_limits_max_hw_sectors(struct queue_limits *limits, unsigned int max_hw_sectors);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_write_same_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset);
void blk_limits_io_min(struct queue_limits *limits, unsigned int min);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt);
void blk_queue_io_opt(struct request_queue *q, unsigned int opt);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_update_dma_alignment(struct request_queue *q, int mask);
void blk_queue_dma_pad(struct request_queue *q, unsigned int mask);
void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask);
int blk_queue_dma_drain(struct request_queue *q, dma_drain_needed_fn dma_drain_needed, void *buf,
			unsigned int size);
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr);
// Replaces *bio by a copy whose pages the queue can reach, when some of
// its pages lie above the queue's bounce limit.
void blk_queue_bounce(struct request_queue *q, struct bio **bio);
int init_emergency_isa_pool(void);
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout);
void blk_queue_prep_rq(struct request_queue *q, prep_rq_proc pfn);
void blk_queue_unprep_rq(struct request_queue *q, unprep_rq_proc ufn);
void blk_queue_softirq_done(struct request_queue *q, softirq_done_proc fn);
void blk_queue_rq_timed_out(struct request_queue *q, rq_timed_out_proc fn);
void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_proc mbfn);
void blk_queue_lld_busy(struct request_queue *q, lld_busy_proc fn);
void blk_queue_flush(struct request_queue *q, unsigned int flush);
void blk_queue_flush_queueable(struct request_queue *q, bool queueable);
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start);
void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b);
// Stacks a member device (its partition's start added) onto limits, or onto
// a disk's queue, where a misaligned member is logged; offset in bytes.
int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, sector_t start);
void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset);

// Cache flush sequencing (block/blk-flush.cpp).
void blk_insert_flush(struct request *rq);
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector);
bool blk_init_flush(struct request_queue *q);

// Discard, write-same and zero-out of a sector range (block/blk-lib.cpp).
inline constexpr unsigned long BLKDEV_DISCARD_SECURE = 1UL << 0;
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			 unsigned long flags);
int blkdev_issue_write_same(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			    struct page *page);
int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask);

// Queue sysfs (block/blk-sysfs.cpp).
int blk_register_queue(struct gendisk *disk);
void blk_unregister_queue(struct gendisk *disk);
extern const struct kobj_type blk_queue_ktype;

// Block devices (fs/block_dev.cpp).
struct block_device *bdget(dev_t dev);
// The block device a path names, with a reference (bdput), or an error.
struct block_device *lookup_bdev(const char *pathname);
long nr_blockdev_pages(void);
void bdput(struct block_device *bdev);
// Unbinds a block special file's inode from its device (eviction).
void bd_forget(struct inode *inode);
struct block_device *bdgrab(struct block_device *bdev);
struct block_device *bdget_disk(struct gendisk *disk, int partno);
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder);
struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder);
void blkdev_put(struct block_device *bdev, fmode_t mode);
// Opens the block device a path names: the device, referenced by the
// open, or an error (-EACCES for a write open of a read-only device).
struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder);
// Publishes that `disk` is stacked on the claimed bdev: a link in the
// disk's "slaves" directory and one in the device's "holders" directory.
int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk);
void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk);
int set_blocksize(struct block_device *bdev, int size);
struct writeback_control;
int bdev_read_page(struct block_device *bdev, sector_t sector, struct page *page);
int bdev_write_page(struct block_device *bdev, sector_t sector, struct page *page, struct writeback_control *wbc);
int sb_set_blocksize(struct super_block *sb, int size);
// Writes the device cache back: started only, or waited for too.
int __sync_blockdev(struct block_device *bdev, int wait);
int sync_blockdev(struct block_device *bdev);
// Syncs the file system mounted on the device, or else its cache.
int fsync_bdev(struct block_device *bdev);
void kill_bdev(struct block_device *bdev);
void invalidate_bdev(struct block_device *bdev);
int __invalidate_device(struct block_device *bdev, bool kill_dirty);
// Clears the disk's pending media events; 1 (with the cache dropped) when
// the medium changed.
int check_disk_change(struct block_device *bdev);
// Asks the driver to revalidate the disk and adopts a changed capacity.
int revalidate_disk(struct gendisk *disk);
void check_disk_size_change(struct gendisk *disk, struct block_device *bdev);
void bd_set_size(struct block_device *bdev, loff_t size);
void bdev_cache_init(void);
struct block_device *I_BDEV(struct inode *inode);
// The internal superblock that holds every block device's inode.
bool sb_is_blkdev_sb(struct super_block *sb);
void iterate_bdevs(void (*func)(struct block_device *, void *), void *arg);
int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
unsigned int bdev_logical_block_size(struct block_device *bdev);
const char *bdevname(struct block_device *bdev, char *buffer);
int sb_min_blocksize(struct super_block *sb, int size);
int ioctl_by_bdev(struct block_device *bdev, unsigned int cmd, unsigned long arg);
long compat_blkdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
struct super_block *freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev, struct super_block *sb);
void emergency_thaw_all(void);
}

static inline struct request_queue *bdev_get_queue(struct block_device *bdev) { return bdev->bd_queue; }
