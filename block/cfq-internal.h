// What the parts of the CFQ scheduler share: its records and their small
// accessors. The scheduler itself is cfq-iosched.cpp; the group policy, its
// statistics and its files are cfq-group.cpp. All of it runs under the
// request queue's lock.
#pragma once

#include "cfq-rules.h"

#include <varno/bio.h>
#include <varno/blk-cgroup.h>
#include <varno/blkdev.h>
#include <varno/blktrace.h>
#include <varno/bug.h>
#include <varno/elevator.h>
#include <varno/iocontext.h>
#include <varno/ioprio.h>
#include <varno/jiffies.h>
#include <varno/rbtree.h>
#include <varno/stdarg.h>
#include <varno/timer.h>
#include <varno/workqueue.h>

extern "C" struct blkcg_policy blkcg_policy_cfq;

namespace cfq {

using cfq_ttime = cfq_rules::think_time;

constexpr unsigned int CFQ_PRIO_LISTS = IOPRIO_BE_NR;
constexpr int CFQ_HW_QUEUE_MIN = 5;
constexpr unsigned int CFQ_WEIGHT_ROOT = cfq_rules::weight_root;

enum cfqq_state_flags : unsigned int {
	CFQ_CFQQ_FLAG_on_rr = 0,
	CFQ_CFQQ_FLAG_wait_request = 1,
	CFQ_CFQQ_FLAG_must_dispatch = 2,
	CFQ_CFQQ_FLAG_must_alloc_slice = 3,
	CFQ_CFQQ_FLAG_fifo_expire = 4,
	CFQ_CFQQ_FLAG_idle_window = 5,
	CFQ_CFQQ_FLAG_prio_changed = 6,
	CFQ_CFQQ_FLAG_slice_new = 7,
	CFQ_CFQQ_FLAG_sync = 8,
	CFQ_CFQQ_FLAG_coop = 9,
	CFQ_CFQQ_FLAG_split_coop = 10,
	CFQ_CFQQ_FLAG_deep = 11,
	CFQ_CFQQ_FLAG_wait_busy = 12,
};

enum wl_class_t { BE_WORKLOAD = 0, RT_WORKLOAD = 1, IDLE_WORKLOAD = 2 };
enum wl_type_t { ASYNC_WORKLOAD = 0, SYNC_NOIDLE_WORKLOAD = 1, SYNC_WORKLOAD = 2 };
constexpr int CFQ_PRIO_NR = 2;	// classes with their own trees of three types
constexpr int CFQ_TYPES_NR = 3;

// A service tree: queues (or groups) by key, the leftmost cached.
struct cfq_rb_root {
	struct rb_root rb;
	struct rb_node *left;
	unsigned int count;
	u64 min_vdisktime; // the group tree only
	cfq_ttime ttime;
};

struct cfq_data;
struct cfq_group;

struct cfq_queue {
	int ref;
	unsigned int flags;
	struct cfq_data *cfqd;
	struct rb_node rb_node;
	unsigned long rb_key;
	struct rb_node p_node;
	struct rb_root *p_root;
	struct rb_root sort_list;
	struct request *next_rq;
	int queued[2];
	int allocated[2];
	struct list_head fifo;
	unsigned long dispatch_start;
	unsigned int allocated_slice;
	unsigned int slice_dispatch;
	unsigned long slice_start;
	unsigned long slice_end;
	long slice_resid;
	int prio_pending;
	int dispatched;
	unsigned short ioprio, org_ioprio, ioprio_class;
	pid_t pid;
	u32 seek_history;
	sector_t last_request_pos;
	struct cfq_rb_root *service_tree;
	struct cfq_queue *new_cfqq;
	struct cfq_group *cfqg;
	unsigned long nr_sectors;
};

// A group's statistics, counted under the queue lock.
struct cfqg_stats {
	struct blkg_rwstat service_bytes;
	struct blkg_rwstat serviced;
	struct blkg_rwstat merged;
	struct blkg_rwstat service_time;
	struct blkg_rwstat wait_time;
	struct blkg_rwstat queued;
	struct blkg_stat sectors;
	struct blkg_stat time;
};

// The CFQ data of a group (of one block control group on this disk).
// Its life is that of the blkcg_gq: references on the group are
// references on the blkcg_gq.
struct cfq_group {
	struct blkg_policy_data pd; // first: the policy data is the group
	struct rb_node rb_node;
	u64 vdisktime;
	int nr_active;
	unsigned int children_weight;
	unsigned int vfraction;
	unsigned int weight, new_weight, dev_weight;
	unsigned int leaf_weight, new_leaf_weight, dev_leaf_weight;
	int nr_cfqq;
	unsigned int busy_queues_avg[CFQ_PRIO_NR + 1];
	struct cfq_rb_root service_trees[CFQ_PRIO_NR][CFQ_TYPES_NR];
	struct cfq_rb_root service_tree_idle;
	unsigned long saved_wl_slice;
	enum wl_type_t saved_wl_type;
	enum wl_class_t saved_wl_class;
	int dispatched;
	cfq_ttime ttime;
	struct cfqg_stats stats;
	struct cfqg_stats dead_stats; // of removed child groups
};
static_assert(__builtin_offsetof(cfq_group, pd) == 0);

struct cfq_io_cq {
	struct io_cq icq; // first: the elevator allocates the record by it
	struct cfq_queue *cfqq[2];
	cfq_ttime ttime;
	int ioprio;
	u64 blkcg_id;
};
static_assert(__builtin_offsetof(cfq_io_cq, icq) == 0);

struct cfq_data {
	struct request_queue *queue;
	struct cfq_rb_root grp_service_tree;
	struct cfq_group *root_group;
	enum wl_class_t serving_wl_class;
	enum wl_type_t serving_wl_type;
	unsigned long workload_expires;
	struct cfq_group *serving_group;
	struct rb_root prio_trees[CFQ_PRIO_LISTS];
	unsigned int busy_queues;
	unsigned int busy_sync_queues;
	int rq_in_driver;
	int rq_in_flight[2];
	int rq_queued;
	int hw_tag;
	int hw_tag_est_depth;
	unsigned int hw_tag_samples;
	struct timer_list idle_slice_timer;
	struct work_struct unplug_work;
	struct cfq_queue *active_queue;
	struct cfq_io_cq *active_cic;
	struct cfq_queue *async_cfqq[2][IOPRIO_BE_NR];
	struct cfq_queue *async_idle_cfqq;
	sector_t last_position;
	unsigned int cfq_quantum;
	unsigned int cfq_fifo_expire[2];
	unsigned int cfq_back_penalty;
	unsigned int cfq_back_max;
	unsigned int cfq_slice[2];
	unsigned int cfq_slice_async_rq;
	unsigned int cfq_slice_idle;
	unsigned int cfq_group_idle;
	unsigned int cfq_latency;
	unsigned int cfq_target_latency;
	struct cfq_queue oom_cfqq;
	unsigned long last_delayed_sync;
};

// ---- Small accessors ----

template <cfqq_state_flags F> inline bool cfqq_test(const cfq_queue *cfqq) { return cfqq->flags & (1U << F); }
template <cfqq_state_flags F> inline void cfqq_mark(cfq_queue *cfqq) { cfqq->flags |= 1U << F; }
template <cfqq_state_flags F> inline void cfqq_clear(cfq_queue *cfqq) { cfqq->flags &= ~(1U << F); }

inline bool cfqq_sync(const cfq_queue *cfqq) { return cfqq_test<CFQ_CFQQ_FLAG_sync>(cfqq); }
inline bool cfqq_on_rr(const cfq_queue *cfqq) { return cfqq_test<CFQ_CFQQ_FLAG_on_rr>(cfqq); }
inline bool cfq_class_idle(const cfq_queue *cfqq) { return cfqq->ioprio_class == IOPRIO_CLASS_IDLE; }
inline bool cfq_class_rt(const cfq_queue *cfqq) { return cfqq->ioprio_class == IOPRIO_CLASS_RT; }
inline bool cfqq_seeky(const cfq_queue *cfqq) { return cfq_rules::seeky(cfqq->seek_history); }

inline enum wl_class_t cfqq_class(const cfq_queue *cfqq)
{
	if (cfq_class_idle(cfqq))
		return IDLE_WORKLOAD;
	return cfq_class_rt(cfqq) ? RT_WORKLOAD : BE_WORKLOAD;
}

inline enum wl_type_t cfqq_type(const cfq_queue *cfqq)
{
	if (!cfqq_sync(cfqq))
		return ASYNC_WORKLOAD;
	return cfqq_test<CFQ_CFQQ_FLAG_idle_window>(cfqq) ? SYNC_WORKLOAD : SYNC_NOIDLE_WORKLOAD;
}

inline struct cfq_rb_root *st_for(cfq_group *cfqg, enum wl_class_t wl_class, enum wl_type_t wl_type)
{
	if (wl_class == IDLE_WORKLOAD)
		return &cfqg->service_tree_idle;
	return &cfqg->service_trees[wl_class][wl_type];
}

inline cfq_data *cfqd_of(struct request_queue *q) { return static_cast<cfq_data *>(q->elevator->elevator_data); }
inline cfq_queue *RQ_CFQQ(struct request *rq) { return static_cast<cfq_queue *>(rq->elv.priv[0]); }
inline cfq_group *RQ_CFQG(struct request *rq) { return static_cast<cfq_group *>(rq->elv.priv[1]); }
inline cfq_io_cq *icq_to_cic(struct io_cq *icq) { return reinterpret_cast<cfq_io_cq *>(icq); }
inline cfq_io_cq *RQ_CIC(struct request *rq) { return icq_to_cic(static_cast<struct io_cq *>(rq->elv.icq)); }
inline cfq_data *cic_to_cfqd(cfq_io_cq *cic) { return cfqd_of(cic->icq.q); }

inline cfq_io_cq *cfq_cic_lookup(cfq_data *cfqd, struct io_context *ioc)
{
	if (!ioc)
		return nullptr;
	return icq_to_cic(ioc_lookup_icq(ioc, cfqd->queue));
}

inline bool cfq_bio_sync(struct bio *bio) { return bio_data_dir(bio) == READ || (bio->bi_rw & REQ_SYNC); }

inline bool sample_valid(const cfq_ttime &t) { return cfq_rules::think_time_valid(t); }

// A level fit to index the per-level tables, whatever the context held.
inline unsigned short level_index(unsigned short level) { return level < IOPRIO_BE_NR ? level : IOPRIO_BE_NR - 1; }

inline long cfq_prio_slice(cfq_data *cfqd, bool sync, unsigned short prio)
{
	WARN_ON(prio >= IOPRIO_BE_NR);
	return cfq_rules::prio_slice(cfqd->cfq_slice[sync], level_index(prio));
}

inline long cfq_prio_to_slice(cfq_data *cfqd, cfq_queue *cfqq)
{
	return cfq_prio_slice(cfqd, cfqq_sync(cfqq), cfqq->ioprio);
}

inline bool cfq_slice_used(const cfq_queue *cfqq)
{
	if (cfqq_test<CFQ_CFQQ_FLAG_slice_new>(cfqq))
		return false;
	return !cfq_rules::before(jiffies, cfqq->slice_end);
}

inline bool iops_mode(cfq_data *cfqd) { return !cfqd->cfq_slice_idle && cfqd->hw_tag; }

inline bool cfq_io_thinktime_big(cfq_data *cfqd, const cfq_ttime &ttime, bool group_idle)
{
	if (!sample_valid(ttime))
		return false;
	unsigned long slice = group_idle ? cfqd->cfq_group_idle : cfqd->cfq_slice_idle;
	return ttime.ttime_mean > slice;
}

inline void cfq_rb_root_init(cfq_rb_root *st)
{
	st->rb = RB_ROOT;
	st->left = nullptr;
	st->count = 0;
	st->min_vdisktime = 0;
	st->ttime = {};
	st->ttime.last_end_request = jiffies;
}

inline cfq_group *pd_to_cfqg(struct blkg_policy_data *pd) { return reinterpret_cast<cfq_group *>(pd); }
inline cfq_group *blkg_to_cfqg(struct blkcg_gq *blkg) { return pd_to_cfqg(blkg_to_pd(blkg, &blkcg_policy_cfq)); }
inline struct blkcg_gq *cfqg_to_blkg(cfq_group *cfqg) { return pd_to_blkg(&cfqg->pd); }

// ---- Trace notes ----

// While the queue is traced, CFQ writes its choices into the trace as text
// notes. A note about a queue starts with "cfq", its pid, 'S' (sync) or
// 'A' (async), 'N' for a sync queue without the idle window (else a blank)
// and its group's path; a note about a group with the group's path.
// Nothing is formatted while the queue is not traced.
constexpr size_t CFQ_NOTE_PATH_LEN = 128;

// The control-group path of the group, "<unavailable>" when it cannot be
// produced into the buffer.
const char *cfqg_path(cfq_group *cfqg, char (&buf)[CFQ_NOTE_PATH_LEN]);

// The text of a note about a queue or a group, as it goes into the trace.
__printf(4, 0) int cfq_vformat_queue_note(char *buf, size_t size, cfq_queue *cfqq, const char *fmt, va_list args);
__printf(4, 0) int cfq_vformat_group_note(char *buf, size_t size, cfq_group *cfqg, const char *fmt, va_list args);

__printf(2, 3) void cfq_log(cfq_data *cfqd, const char *fmt, ...);
__printf(3, 4) void cfq_log_cfqq(cfq_data *cfqd, cfq_queue *cfqq, const char *fmt, ...);
__printf(3, 4) void cfq_log_cfqg(cfq_data *cfqd, cfq_group *cfqg, const char *fmt, ...);

// The elevator's sysfs files (cfq-tunables.cpp).
extern struct elv_fs_entry cfq_attrs[];

} // namespace cfq
