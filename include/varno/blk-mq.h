// The multi-queue block core: a driver describes its hardware queues in a
// tag set and gets a request queue whose bios become preallocated,
// tag-numbered requests in per-processor software queues, dispatched
// through one context per hardware queue.
#pragma once

#include <varno/atomic.h>
#include <varno/blkdev.h>
#include <varno/cpumask.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock_types.h>
#include <varno/workqueue.h>

struct blk_mq_tags;

// Hot fields of the per-processor records sit on lines of their own.
constexpr unsigned int BLK_MQ_CACHE_LINE = 64;

// What queue_rq answers.
enum : int {
	BLK_MQ_RQ_QUEUE_OK = 0,	   // accepted
	BLK_MQ_RQ_QUEUE_BUSY = 1,  // retry later
	BLK_MQ_RQ_QUEUE_ERROR = 2, // fail it with -EIO
};

// Flags of a tag set, copied into every hardware context.
enum : unsigned int {
	BLK_MQ_F_SHOULD_MERGE = 1,
	BLK_MQ_F_SHOULD_SORT = 2,
	BLK_MQ_F_TAG_SHARED = 4, // more than one queue uses the set's tags
	BLK_MQ_F_SG_MERGE = 8,
	BLK_MQ_F_SYSFS_UP = 16,
};

// Bits of blk_mq_hw_ctx::state.
enum : unsigned int {
	BLK_MQ_S_STOPPED = 0,
	BLK_MQ_S_TAG_ACTIVE = 1,
};

constexpr unsigned int BLK_MQ_MAX_DEPTH = 10240;
constexpr unsigned int BLK_MQ_CPU_WORK_BATCH = 8;

struct blk_mq_hw_ctx;
using queue_rq_fn = int (*)(struct blk_mq_hw_ctx *, struct request *);
using map_queue_fn = struct blk_mq_hw_ctx *(*)(struct request_queue *, const int);
using init_hctx_fn = int (*)(struct blk_mq_hw_ctx *, void *, unsigned int);
using exit_hctx_fn = void (*)(struct blk_mq_hw_ctx *, unsigned int);
using init_request_fn = int (*)(void *, struct request *, unsigned int, unsigned int, unsigned int);
using exit_request_fn = void (*)(void *, struct request *, unsigned int, unsigned int);

struct blk_mq_ops {
	queue_rq_fn queue_rq;	// mandatory
	map_queue_fn map_queue; // mandatory; blk_mq_map_queue is the standard one
	rq_timed_out_proc timeout;
	softirq_done_proc complete;
	init_hctx_fn init_hctx;
	exit_hctx_fn exit_hctx;
	init_request_fn init_request;
	exit_request_fn exit_request;
};

struct blk_mq_tag_set {
	struct blk_mq_ops *ops;
	unsigned int nr_hw_queues;
	unsigned int queue_depth; // reserved tags included
	unsigned int reserved_tags;
	unsigned int cmd_size; // driver payload after each request
	int numa_node;
	unsigned int timeout; // jiffies; 0: the queue's default
	unsigned int flags;
	void *driver_data;
	struct blk_mq_tags **tags; // one per hardware queue
	struct mutex tag_list_lock;
	struct list_head tag_list; // the queues on this set, under tag_list_lock
};

// One word of bits with the number of them in use, on its own line.
struct alignas(BLK_MQ_CACHE_LINE) blk_align_bitmap {
	unsigned long word;
	unsigned long depth;
};

// One pending bit per software queue mapped to a hardware context.
struct blk_mq_ctxmap {
	unsigned int map_size;
	unsigned int bits_per_word;
	struct blk_align_bitmap *map;
};

struct blk_mq_cpu_notifier {
	struct list_head list;
	void *data;
	int (*notify)(void *data, unsigned long action, unsigned int cpu);
};

struct blk_mq_hw_ctx {
	// lock and dispatch share a line of their own.
	alignas(BLK_MQ_CACHE_LINE) spinlock_t lock;
	struct list_head dispatch; // refused requests, sent first next run; lock
	alignas(BLK_MQ_CACHE_LINE) unsigned long state; // BLK_MQ_S_*, atomic bit operations
	struct delayed_work run_work;
	struct delayed_work delay_work;
	struct cpumask cpumask; // processors whose software queues feed this one
	int next_cpu;
	int next_cpu_batch;
	unsigned long flags; // the set's flags plus BLK_MQ_F_TAG_SHARED
	struct request_queue *queue;
	unsigned int queue_num;
	void *driver_data;
	struct blk_mq_ctxmap ctx_map;
	unsigned int nr_ctx;
	struct blk_mq_ctx **ctxs; // indexed by a software queue's index_hw
	atomic_t wait_index;
	struct blk_mq_tags *tags; // none while no processor maps here
	unsigned long queued;
	unsigned long run;
	unsigned long dispatched[10];
	unsigned int numa_node;
	unsigned int cmd_size;
	atomic_t nr_active; // requests in flight holding a shared tag
	struct blk_mq_cpu_notifier cpu_notifier;
	struct kobject kobj;
};

struct alignas(BLK_MQ_CACHE_LINE) blk_mq_ctx {
	spinlock_t lock;
	struct list_head rq_list; // queued here, not yet taken by a run; lock
	alignas(BLK_MQ_CACHE_LINE) unsigned int cpu;
	unsigned int index_hw;
	alignas(BLK_MQ_CACHE_LINE) unsigned int last_tag; // tag search hint
	unsigned long rq_dispatched[2]; // allocations: [0] async, [1] sync
	unsigned long rq_merged;
	alignas(BLK_MQ_CACHE_LINE) unsigned long rq_completed[2];
	struct request_queue *queue;
	struct kobject kobj;
};

// One allocation attempt; a sleeping tag wait may move it to another
// processor's queues.
struct blk_mq_alloc_data {
	struct request_queue *q;
	gfp_t gfp;
	bool reserved;
	struct blk_mq_ctx *ctx;
	struct blk_mq_hw_ctx *hctx;
};

extern "C" {
// Tag sets and queues (block/blk-mq.cpp).
int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set);
void blk_mq_free_tag_set(struct blk_mq_tag_set *set);
struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set);
void blk_mq_free_queue(struct request_queue *q);
struct blk_mq_hw_ctx *blk_mq_map_queue(struct request_queue *q, const int cpu);
struct blk_mq_tags *blk_mq_init_rq_map(struct blk_mq_tag_set *set, unsigned int hctx_idx);
void blk_mq_free_rq_map(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx);
void blk_mq_map_swqueue(struct request_queue *q);
int blk_mq_queue_enter(struct request_queue *q);
void blk_mq_queue_exit(struct request_queue *q);
void blk_mq_freeze_queue(struct request_queue *q);
void blk_mq_unfreeze_queue(struct request_queue *q);
void blk_mq_drain_queue(struct request_queue *q);
void blk_mq_disable_hotplug(void);
void blk_mq_enable_hotplug(void);

// Requests.
struct request *blk_mq_alloc_request(struct request_queue *q, int rw, gfp_t gfp, bool reserved);
void blk_mq_free_request(struct request *rq);
void blk_mq_insert_request(struct request *rq, bool at_head, bool run_queue, bool async);
void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async);
void blk_mq_run_queues(struct request_queue *q, bool async);
void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_stop_hw_queues(struct request_queue *q);
void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_start_hw_queues(struct request_queue *q);
void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async);
void blk_mq_delay_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs);
void blk_mq_requeue_request(struct request *rq);
void blk_mq_add_to_requeue_list(struct request *rq, bool at_head);
void blk_mq_kick_requeue_list(struct request_queue *q);
void blk_mq_complete_request(struct request *rq);
void blk_mq_end_io(struct request *rq, int error);
void __blk_mq_end_io(struct request *rq, int error);
bool blk_mq_can_queue(struct blk_mq_hw_ctx *hctx);
struct request *blk_mq_tag_to_rq(struct blk_mq_tags *tags, unsigned int tag);
void blk_mq_clone_flush_request(struct request *flush_rq, struct request *orig_rq);
int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr);
void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule);
void blk_mq_rq_timer(unsigned long data);
enum blk_eh_timer_return blk_mq_rq_timed_out(struct request *rq);

// Processor hotplug fan-out and the queue map (block/blk-mq-cpumap.cpp).
void blk_mq_init_cpu_notifier(struct blk_mq_cpu_notifier *notifier,
			      int (*fn)(void *, unsigned long, unsigned int), void *data);
void blk_mq_register_cpu_notifier(struct blk_mq_cpu_notifier *notifier);
void blk_mq_unregister_cpu_notifier(struct blk_mq_cpu_notifier *notifier);
int blk_mq_update_queue_map(unsigned int *map, unsigned int nr_queues);
unsigned int *blk_mq_make_queue_map(struct blk_mq_tag_set *set);
int blk_mq_hw_queue_to_node(unsigned int *mq_map, unsigned int index);

// The "mq" directory of a disk (block/blk-mq-sysfs.cpp).
int blk_mq_register_disk(struct gendisk *disk);
void blk_mq_unregister_disk(struct gendisk *disk);
int blk_mq_sysfs_register(struct request_queue *q);
void blk_mq_sysfs_unregister(struct request_queue *q);
}

// The driver's payload right after the request record.
static inline void *blk_mq_rq_to_pdu(struct request *rq) { return rq + 1; }
static inline struct request *blk_mq_rq_from_pdu(void *pdu) { return static_cast<struct request *>(pdu) - 1; }

