// Block I/O throttling's records and the entry points the block core and
// the control-group code call (block/blk-throttle.cpp). All of a queue's
// throttling state is under its queue lock.
#pragma once

#include <varno/bio.h>
#include <varno/blk-cgroup.h>
#include <varno/list.h>
#include <varno/rbtree.h>
#include <varno/timer.h>
#include <varno/workqueue.h>

struct throtl_grp;
struct throtl_data;

struct throtl_qnode {
	struct list_head node; // in a service queue's queued list
	struct bio_list bios;
	struct throtl_grp *tg;
};

struct throtl_service_queue {
	struct throtl_service_queue *parent_sq; // none for the top queue
	struct list_head queued[2];		// qnodes, read and write
	unsigned int nr_queued[2];
	struct rb_root pending_tree; // child groups by disptime
	struct rb_node *first_pending;
	unsigned int nr_pending;
	unsigned long first_pending_disptime;
	struct timer_list pending_timer;
};

enum : unsigned int {
	THROTL_TG_PENDING = 1,	 // on the parent's pending tree
	THROTL_TG_WAS_EMPTY = 2, // a bio was just queued on an empty direction
};

struct tg_stats_cpu {
	struct blkg_rwstat service_bytes;
	struct blkg_rwstat serviced;
};

struct throtl_grp {
	struct blkg_policy_data pd;
	struct rb_node rb_node;
	struct throtl_data *td;
	struct throtl_service_queue service_queue;
	struct throtl_qnode qnode_on_self[2];
	struct throtl_qnode qnode_on_parent[2];
	unsigned long disptime;
	unsigned int flags;
	bool has_rules[2];
	u64 bps[2];
	u32 iops[2];
	u64 bytes_disp[2];
	u32 io_disp[2];
	unsigned long slice_start[2];
	unsigned long slice_end[2];
	struct tg_stats_cpu *stats_cpu; // set once, under tg_stats_alloc_lock
	struct list_head stats_alloc_node;
};

struct throtl_data {
	struct throtl_service_queue service_queue; // its queued lists: bios ready to issue
	struct request_queue *queue;
	unsigned int nr_queued[2]; // held anywhere on this queue
	struct work_struct dispatch_work;
};

extern "C" {
extern struct blkcg_policy blkcg_policy_throtl;
}

static inline struct throtl_grp *pd_to_tg(struct blkg_policy_data *pd)
{
	return pd ? container_of(pd, struct throtl_grp, pd) : nullptr;
}

static inline struct throtl_grp *blkg_to_tg(struct blkcg_gq *blkg)
{
	return pd_to_tg(blkg_to_pd(blkg, &blkcg_policy_throtl));
}

extern "C" {
// Sets up the queue's throttle data and activates the policy on it; 0 or
// -ENOMEM.
int blk_throtl_init(struct request_queue *q);
// Stops the queue's dispatching, deactivates the policy and frees the
// data; no bio is held any more.
void blk_throtl_exit(struct request_queue *q);
// Offers a bio on its way to the queue: true when throttling holds it (and
// issues it later), false when the caller goes on with it.
bool blk_throtl_bio(struct request_queue *q, struct bio *bio);
// Issues every held bio of the queue at once, whatever the limits. Called
// without the queue lock (it is taken and let go inside).
void blk_throtl_drain(struct request_queue *q);
}
