// Block control groups: the "blkio" controller's per-cgroup record, the
// group of one cgroup on one request queue, the registry of the policies
// that keep data in groups (proportional weights and throttling), and the
// statistics records and printers those policies share.
//
// Lock order: a request queue's lock, then a cgroup's blkcg lock. Group
// look-ups run under RCU; groups are freed after an RCU-sched grace period
// once the last reference is gone.
#pragma once

#include <varno/atomic.h>
#include <varno/blkdev.h>
#include <varno/cgroup.h>
#include <varno/list.h>
#include <varno/radix-tree.h>
#include <varno/rcupdate.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct gendisk;
struct seq_file;
struct blkcg_gq;

inline constexpr int BLKCG_MAX_POLS = 2;

struct blkcg {
	struct cgroup_subsys_state css;
	spinlock_t lock;		 // blkg_tree, blkg_list and the weights
	struct radix_tree_root blkg_tree; // queue id -> group; under lock, read under RCU
	struct blkcg_gq *blkg_hint;	 // set under the queue lock, read under RCU
	struct list_head blkg_list;	 // blkcg_gq.blkcg_node, newest first; under lock
	u64 id;				 // 0 for the root
	unsigned int cfq_weight;	 // under lock
	unsigned int cfq_leaf_weight;
};

enum blkg_rwstat_type : int {
	BLKG_RWSTAT_READ = 0,
	BLKG_RWSTAT_WRITE = 1,
	BLKG_RWSTAT_SYNC = 2,
	BLKG_RWSTAT_ASYNC = 3,
	BLKG_RWSTAT_NR = 4,
	BLKG_RWSTAT_TOTAL = BLKG_RWSTAT_NR,
};

struct blkg_stat {
	u64 cnt;
};

struct blkg_rwstat {
	u64 cnt[BLKG_RWSTAT_NR];
};

// The head of every policy's data in a group.
struct blkg_policy_data {
	struct blkcg_gq *blkg;
	int plid;
	struct list_head alloc_node; // used while a policy is being activated
};

// One cgroup on one request queue.
struct blkcg_gq {
	struct request_queue *q;
	struct list_head q_node;     // in q->blkg_list, newest first; under the queue lock
	struct list_head blkcg_node; // in blkcg->blkg_list; under blkcg->lock
	struct blkcg *blkcg;	     // referenced
	struct blkcg_gq *parent;     // referenced; null for the root cgroup's group
	struct request_list rl;	     // unused for the root group (the queue's root_rl)
	atomic_t refcnt;	     // 1 for being created, dropped by destruction
	bool online;
	struct blkg_policy_data *pd[BLKCG_MAX_POLS];
	struct callback_head callback_head;
};

using blkcg_pol_init_pd_fn = void (*)(struct blkcg_gq *blkg);
using blkcg_pol_online_pd_fn = void (*)(struct blkcg_gq *blkg);
using blkcg_pol_offline_pd_fn = void (*)(struct blkcg_gq *blkg);
using blkcg_pol_exit_pd_fn = void (*)(struct blkcg_gq *blkg);
using blkcg_pol_reset_pd_stats_fn = void (*)(struct blkcg_gq *blkg);

struct blkcg_policy {
	int plid;	// slot, set at registration
	size_t pd_size; // at least sizeof(struct blkg_policy_data)
	struct cftype *cftypes;
	blkcg_pol_init_pd_fn pd_init_fn;
	blkcg_pol_online_pd_fn pd_online_fn;
	blkcg_pol_offline_pd_fn pd_offline_fn;
	blkcg_pol_exit_pd_fn pd_exit_fn;
	blkcg_pol_reset_pd_stats_fn pd_reset_stats_fn;
};

// What blkg_conf_prep found.
struct blkg_conf_ctx {
	struct gendisk *disk;
	struct blkcg_gq *blkg;
	u64 v;
};

extern "C" {
extern struct blkcg blkcg_root;

int blkcg_policy_register(struct blkcg_policy *pol);
void blkcg_policy_unregister(struct blkcg_policy *pol);
bool blkcg_policy_enabled(struct request_queue *q, const struct blkcg_policy *pol);
int blkcg_activate_policy(struct request_queue *q, const struct blkcg_policy *pol);
void blkcg_deactivate_policy(struct request_queue *q, const struct blkcg_policy *pol);

// RCU read section and the queue lock held, unless said otherwise.
struct blkcg_gq *__blkg_lookup(struct blkcg *blkcg, struct request_queue *q, bool update_hint);
struct blkcg_gq *blkg_lookup(struct blkcg *blkcg, struct request_queue *q);
// The group, created with its missing ancestors; -EINVAL on a dying queue
// or a cgroup going away, -EBUSY while the queue bypasses, -ENOMEM.
struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct request_queue *q);
void blkg_get(struct blkcg_gq *blkg);
void blkg_put(struct blkcg_gq *blkg);
// After root_rl, the request lists of the queue's groups; none at the
// end. Queue lock held.
struct request_list *__blk_queue_next_rl(struct request_list *rl, struct request_queue *q);
// The request list a request for the bio comes from: its group's
// (referenced, created if need be) or the queue's root list. Queue lock
// not held. blk_put_rl lets go of it.
struct request_list *blk_get_rl(struct request_queue *q, struct bio *bio);
void blk_put_rl(struct request_list *rl);

// The per-device setting parser of policies' write handlers: 0 with the
// queue lock held and an RCU read section open (blkg_conf_finish ends
// both), or an error with neither.
int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, const char *input,
		   struct blkg_conf_ctx *ctx);
void blkg_conf_finish(struct blkg_conf_ctx *ctx);

// Printers for policies' read handlers.
void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
		       u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int), const struct blkcg_policy *pol,
		       int data, bool show_total);
u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v);
u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, const struct blkg_rwstat *rwstat);
u64 blkg_prfill_stat(struct seq_file *sf, struct blkg_policy_data *pd, int off);
u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off);
u64 blkg_stat_recursive_sum(struct blkg_policy_data *pd, int off);
struct blkg_rwstat blkg_rwstat_recursive_sum(struct blkg_policy_data *pd, int off);

// Queue life, from the block core.
int blkcg_init_queue(struct request_queue *q);
void blkcg_drain_queue(struct request_queue *q);
void blkcg_exit_queue(struct request_queue *q);

// The block control group a bio is charged to (its own, else the
// task's); RCU read section held.
struct blkcg *bio_blkcg(struct bio *bio);
}

inline constexpr auto css_to_blkcg = css_container<struct blkcg>;
inline constexpr auto task_blkcg = task_css_container<struct blkcg, blkio_cgrp_id>;
inline constexpr auto blkcg_parent = css_parent_container<struct blkcg>;

static inline struct blkg_policy_data *blkg_to_pd(struct blkcg_gq *blkg, const struct blkcg_policy *pol)
{
	return blkg ? blkg->pd[pol->plid] : nullptr;
}

static inline struct blkcg_gq *pd_to_blkg(struct blkg_policy_data *pd)
{
	return pd ? pd->blkg : nullptr;
}

// Adds v to READ or WRITE by the write bit and to SYNC or ASYNC by the
// sync bit of rw.
static inline void blkg_rwstat_add(struct blkg_rwstat *rwstat, unsigned long rw, u64 v)
{
	rwstat->cnt[(rw & REQ_WRITE) ? BLKG_RWSTAT_WRITE : BLKG_RWSTAT_READ] += v;
	rwstat->cnt[(rw & REQ_SYNC) ? BLKG_RWSTAT_SYNC : BLKG_RWSTAT_ASYNC] += v;
}

static inline u64 blkg_rwstat_total(const struct blkg_rwstat *rwstat)
{
	return rwstat->cnt[BLKG_RWSTAT_READ] + rwstat->cnt[BLKG_RWSTAT_WRITE];
}
