// Block control groups: the "blkio" controller, the group of a cgroup on a
// request queue, the policy registry and activation, the per-device
// setting parser and the statistics printers policies share.
//
// Lock order: the queue lock (interrupts off), then a blkcg's lock.
// blkcg_css_offline needs them the other way round and only tries the
// queue lock. blkcg_pol_mutex serialises registration and reset_stats.
// A group is found under RCU; it lives while referenced and is freed after
// an RCU-sched grace period.
#include <varno/blk-cgroup.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/iocontext.h>
#include <varno/kdev_t.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "blk-cgroup-conf.h"
#include "blk-throttle.h"
#include "blk.h"

extern "C" {
constinit struct blkcg blkcg_root = {};
EXPORT_SYMBOL_GPL(blkcg_root);
}

// Registered policies by id; written under blkcg_pol_mutex. (The name
// hides the record's tag here: the type is always spelt with `struct`.)
static constinit struct blkcg_policy *blkcg_policy[BLKCG_MAX_POLS] = {};

namespace {

DEFINE_MUTEX(blkcg_pol_mutex);
// Ids of non-root blkcgs; css_alloc runs under cgroup_mutex.
constinit u64 blkcg_next_id = 1;

// Has the write done again from the start, unseen by the caller.
int restart_write()
{
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

void blkcg_init_record(struct blkcg *blkcg)
{
	spin_lock_init(&blkcg->lock);
	INIT_RADIX_TREE(&blkcg->blkg_tree, GFP_ATOMIC);
	INIT_LIST_HEAD(&blkcg->blkg_list);
	blkcg->blkg_hint = nullptr;
}

template <typename Fn>
void for_each_pol_with_pd(struct blkcg_gq *blkg, Fn fn)
{
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];
		if (pol && blkg->pd[i])
			fn(pol);
	}
}

void blkg_free(struct blkcg_gq *blkg)
{
	if (!blkg)
		return;
	for (int i = 0; i < BLKCG_MAX_POLS; i++)
		kfree(blkg->pd[i]);
	if (blkg->rl.rq_pool)
		blk_exit_rl(&blkg->rl);
	kfree(blkg);
}

struct blkcg_gq *blkg_alloc(struct blkcg *blkcg, struct request_queue *q, gfp_t gfp)
{
	auto *blkg = static_cast<struct blkcg_gq *>(kzalloc_node(sizeof(struct blkcg_gq), gfp, q->node));
	if (!blkg)
		return nullptr;
	blkg->q = q;
	INIT_LIST_HEAD(&blkg->q_node);
	INIT_LIST_HEAD(&blkg->blkcg_node);
	blkg->blkcg = blkcg;
	atomic_set(&blkg->refcnt, 1);
	if (blkcg != &blkcg_root) {
		if (blk_init_rl(&blkg->rl, q, gfp)) {
			blkg_free(blkg);
			return nullptr;
		}
		blkg->rl.blkg = blkg;
	}
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];
		if (!pol || !blkcg_policy_enabled(q, pol))
			continue;
		auto *pd = static_cast<struct blkg_policy_data *>(kzalloc_node(pol->pd_size, gfp, q->node));
		if (!pd) {
			blkg_free(blkg);
			return nullptr;
		}
		pd->blkg = blkg;
		pd->plid = i;
		blkg->pd[i] = pd;
	}
	return blkg;
}

// After the last reference and a grace period.
void __blkg_release_rcu(struct callback_head *head)
{
	struct blkcg_gq *blkg = container_of(head, struct blkcg_gq, callback_head);
	for_each_pol_with_pd(blkg, [&](struct blkcg_policy *pol) {
		if (pol->pd_exit_fn)
			pol->pd_exit_fn(blkg);
	});
	if (blkg->blkcg != &blkcg_root)
		css_put(&blkg->blkcg->css);
	if (blkg->parent)
		blkg_put(blkg->parent);
	blkg_free(blkg);
}

// Queue lock and RCU held. Consumes new_blkg (may be null).
struct blkcg_gq *blkg_create(struct blkcg *blkcg, struct request_queue *q, struct blkcg_gq *new_blkg)
{
	lockdep_assert_held(q->queue_lock);
	if (blkcg != &blkcg_root && !css_tryget_online(&blkcg->css)) {
		blkg_free(new_blkg);
		return ERR_PTR<struct blkcg_gq>(-EINVAL);
	}
	struct blkcg_gq *blkg = new_blkg;
	if (!blkg) {
		blkg = blkg_alloc(blkcg, q, GFP_NOWAIT);
		if (!blkg) {
			if (blkcg != &blkcg_root)
				css_put(&blkcg->css);
			return ERR_PTR<struct blkcg_gq>(-ENOMEM);
		}
	}
	if (struct blkcg *parent = blkcg_parent(blkcg)) {
		blkg->parent = __blkg_lookup(parent, q, false);
		if (WARN_ON_ONCE(!blkg->parent)) {
			if (blkcg != &blkcg_root)
				css_put(&blkcg->css);
			blkg_free(blkg);
			return ERR_PTR<struct blkcg_gq>(-EINVAL);
		}
		blkg_get(blkg->parent);
	}
	// From here on the release undoes everything.
	for_each_pol_with_pd(blkg, [&](struct blkcg_policy *pol) { pol->pd_init_fn(blkg); });

	int ret;
	{
		SpinLockIrqsOffGuard guard(blkcg->lock);
		ret = radix_tree_insert(&blkcg->blkg_tree, static_cast<unsigned long>(q->id), blkg);
		if (!ret) {
			list_add_rcu(&blkg->blkcg_node, &blkcg->blkg_list);
			list_add(&blkg->q_node, &q->blkg_list);
			for_each_pol_with_pd(blkg, [&](struct blkcg_policy *pol) {
				if (pol->pd_online_fn)
					pol->pd_online_fn(blkg);
			});
		}
		blkg->online = true;
	}
	if (ret) {
		blkg_put(blkg);
		return ERR_PTR<struct blkcg_gq>(ret);
	}
	if (blkcg == &blkcg_root) {
		q->root_blkg = blkg;
		q->root_rl.blkg = blkg;
	}
	return blkg;
}

// Queue lock and the blkcg's lock held.
void blkg_destroy(struct blkcg_gq *blkg)
{
	struct blkcg *blkcg = blkg->blkcg;
	struct request_queue *q = blkg->q;
	lockdep_assert_held(q->queue_lock);
	lockdep_assert_held(&blkcg->lock);
	WARN_ON_ONCE(list_empty(&blkg->q_node));
	WARN_ON_ONCE(list_empty(&blkg->blkcg_node));
	for_each_pol_with_pd(blkg, [&](struct blkcg_policy *pol) {
		if (pol->pd_offline_fn)
			pol->pd_offline_fn(blkg);
	});
	blkg->online = false;
	radix_tree_delete(&blkcg->blkg_tree, static_cast<unsigned long>(q->id));
	list_del_init(&blkg->q_node);
	list_del_rcu(&blkg->blkcg_node);
	if (rcu_access_pointer(blkcg->blkg_hint) == blkg)
		rcu_assign_pointer(blkcg->blkg_hint, static_cast<struct blkcg_gq *>(nullptr));
	if (blkcg == &blkcg_root) {
		q->root_blkg = nullptr;
		q->root_rl.blkg = nullptr;
	}
	// The creation reference.
	blkg_put(blkg);
}

// Queue lock held.
void blkg_destroy_all(struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	struct blkcg_gq *blkg, *n;
	list_for_each_entry_safe(blkg, n, &q->blkg_list, q_node) {
		SpinLockIrqsOffGuard guard(blkg->blkcg->lock);
		blkg_destroy(blkg);
	}
}

// ---- The controller ----

struct cgroup_subsys_state *blkcg_css_alloc(struct cgroup_subsys_state *parent)
{
	struct blkcg *blkcg;
	if (!parent) {
		blkcg = &blkcg_root;
		blkcg->id = 0;
		blkcg->cfq_weight = 1000;
		blkcg->cfq_leaf_weight = 1000;
	} else {
		blkcg = static_cast<struct blkcg *>(kzalloc(sizeof(struct blkcg), GFP_KERNEL));
		if (!blkcg)
			return ERR_PTR<struct cgroup_subsys_state>(-ENOMEM);
		blkcg->id = blkcg_next_id++;
		blkcg->cfq_weight = 500;
		blkcg->cfq_leaf_weight = 500;
	}
	blkcg_init_record(blkcg);
	return &blkcg->css;
}

// Destroys the cgroup's groups, newest first. The queue lock comes first
// in the lock order, so it is only tried here; on failure both locks are
// let go for a moment and the walk starts again.
void blkcg_css_offline(struct cgroup_subsys_state *css)
{
	struct blkcg *blkcg = css_to_blkcg(css);
	for (;;) {
		{
			SpinLockIrqGuard guard(blkcg->lock);
			while (!list_empty(&blkcg->blkg_list)) {
				struct blkcg_gq *blkg = list_first_entry(&blkcg->blkg_list, struct blkcg_gq, blkcg_node);
				struct request_queue *q = blkg->q;
				SpinLockGuard queue(*q->queue_lock, try_to_lock);
				if (!queue.owns_lock())
					break;
				blkg_destroy(blkg);
			}
			if (list_empty(&blkcg->blkg_list))
				return;
		}
		cpu_relax();
	}
}

void blkcg_css_free(struct cgroup_subsys_state *css)
{
	struct blkcg *blkcg = css_to_blkcg(css);
	if (blkcg != &blkcg_root)
		kfree(blkcg);
}

// A task whose I/O context other tasks share cannot move alone: the
// context's queues would then serve two groups.
int blkcg_can_attach(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
	for (struct task_struct *task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset)) {
		task_lock(task);
		struct io_context *ioc = task->io_context;
		const bool shared = ioc && atomic_read(&ioc->nr_tasks) > 1;
		task_unlock(task);
		if (shared)
			return -EINVAL;
	}
	return 0;
}

int blkcg_reset_stats(struct cgroup_subsys_state *css, struct cftype *, u64)
{
	struct blkcg *blkcg = css_to_blkcg(css);
	MutexGuard policies(blkcg_pol_mutex, try_to_lock);
	if (!policies.owns_lock())
		return restart_write();
	SpinLockIrqGuard guard(blkcg->lock);
	struct blkcg_gq *blkg;
	list_for_each_entry(blkg, &blkcg->blkg_list, blkcg_node) {
		for (int i = 0; i < BLKCG_MAX_POLS; i++) {
			struct blkcg_policy *pol = blkcg_policy[i];
			if (pol && blkcg_policy_enabled(blkg->q, pol) && pol->pd_reset_stats_fn)
				pol->pd_reset_stats_fn(blkg);
		}
	}
	return 0;
}

constinit struct cftype blkcg_files[] = {
	{.name = "reset_stats", .write_u64 = blkcg_reset_stats},
	{},
};

// The queue's name as the statistics files print it: "MAJ:MIN" of its
// registered backing device, or none.
const char *blkg_dev_name(struct blkcg_gq *blkg)
{
	const struct backing_dev_info *bdi = &blkg->q->backing_dev_info;
	return bdi->dev ? dev_name(bdi->dev) : nullptr;
}

// Visits the groups on pd's queue of pd's cgroup and its descendants, in
// pre-order, that exist and are online. Queue lock and RCU held.
template <typename Fn>
void for_each_online_descendant_pd(struct blkg_policy_data *pd, Fn fn)
{
	struct blkcg_gq *blkg = pd->blkg;
	lockdep_assert_held(blkg->q->queue_lock);
	for (struct cgroup_subsys_state *pos = css_next_descendant_pre(nullptr, &blkg->blkcg->css); pos;
	     pos = css_next_descendant_pre(pos, &blkg->blkcg->css)) {
		struct blkcg_gq *pos_blkg = __blkg_lookup(css_to_blkcg(pos), blkg->q, false);
		if (!pos_blkg || !pos_blkg->online || !pos_blkg->pd[pd->plid])
			continue;
		fn(pos_blkg->pd[pd->plid]);
	}
}

} // namespace

extern "C" {

constinit struct cgroup_subsys blkio_cgrp_subsys = {
	.css_alloc = blkcg_css_alloc,
	.css_offline = blkcg_css_offline,
	.css_free = blkcg_css_free,
	.can_attach = blkcg_can_attach,
	.base_cftypes = blkcg_files,
};
EXPORT_SYMBOL_GPL(blkio_cgrp_subsys);

// ---- Policies ----

int blkcg_policy_register(struct blkcg_policy *pol)
{
	if (WARN_ON(pol->pd_size < sizeof(struct blkg_policy_data)))
		return -EINVAL;
	MutexGuard guard(blkcg_pol_mutex);
	int i = 0;
	while (i < BLKCG_MAX_POLS && blkcg_policy[i])
		i++;
	if (i == BLKCG_MAX_POLS)
		return -ENOSPC;
	pol->plid = i;
	blkcg_policy[i] = pol;
	if (pol->cftypes)
		WARN_ON(cgroup_add_cftypes(&blkio_cgrp_subsys, pol->cftypes));
	return 0;
}
EXPORT_SYMBOL_GPL(blkcg_policy_register);

void blkcg_policy_unregister(struct blkcg_policy *pol)
{
	MutexGuard guard(blkcg_pol_mutex);
	if (WARN_ON(pol->plid < 0 || pol->plid >= BLKCG_MAX_POLS || blkcg_policy[pol->plid] != pol))
		return;
	if (pol->cftypes)
		cgroup_rm_cftypes(pol->cftypes);
	blkcg_policy[pol->plid] = nullptr;
}
EXPORT_SYMBOL_GPL(blkcg_policy_unregister);

bool blkcg_policy_enabled(struct request_queue *q, const struct blkcg_policy *pol)
{
	return pol && pol->plid >= 0 && pol->plid < BLKCG_MAX_POLS && blkcg_policy[pol->plid] == pol &&
	       (q->blkcg_pols >> pol->plid) & 1;
}
EXPORT_SYMBOL_GPL(blkcg_policy_enabled);

int blkcg_activate_policy(struct request_queue *q, const struct blkcg_policy *pol)
{
	if (blkcg_policy_enabled(q, pol))
		return 0;
	if (pol->plid < 0 || pol->plid >= BLKCG_MAX_POLS || blkcg_policy[pol->plid] != pol)
		return -EINVAL;
	struct blkcg_gq *candidate = blkg_alloc(&blkcg_root, q, GFP_KERNEL);
	if (!candidate)
		return -ENOMEM;
	blk_queue_bypass_start(q);
	ScopeExit bypass([q] { blk_queue_bypass_end(q); });
	const bool preloaded = !radix_tree_preload(GFP_KERNEL);

	// Prepared data, one per group; what is not used is freed at the end.
	LIST_HEAD(pds);
	ScopeExit free_pds([&pds] {
		struct blkg_policy_data *pd, *n;
		list_for_each_entry_safe(pd, n, &pds, alloc_node) {
			list_del(&pd->alloc_node);
			kfree(pd);
		}
	});
	int count = 0;
	{
		rcu_read_lock();
		QueueLockGuard guard(q);
		struct blkcg_gq *blkg = __blkg_lookup(&blkcg_root, q, false);
		if (blkg)
			blkg_free(candidate);
		else
			blkg = blkg_create(&blkcg_root, q, candidate);
		rcu_read_unlock();
		if (preloaded)
			radix_tree_preload_end();
		if (IS_ERR(blkg))
			return PTR_ERR(blkg);
		list_for_each_entry(blkg, &q->blkg_list, q_node)
			count++;
	}
	for (int i = 0; i < count; i++) {
		auto *pd = static_cast<struct blkg_policy_data *>(kzalloc_node(pol->pd_size, GFP_KERNEL, q->node));
		if (!pd)
			return -ENOMEM;
		list_add_tail(&pd->alloc_node, &pds);
	}
	QueueLockGuard guard(q);
	struct blkcg_gq *blkg;
	list_for_each_entry(blkg, &q->blkg_list, q_node) {
		// No group can appear while the queue bypasses.
		if (WARN_ON(list_empty(&pds)))
			return -ENOMEM;
		struct blkg_policy_data *pd = list_first_entry(&pds, struct blkg_policy_data, alloc_node);
		list_del_init(&pd->alloc_node);
		SpinLockIrqsOffGuard blkcg_guard(blkg->blkcg->lock);
		pd->blkg = blkg;
		pd->plid = pol->plid;
		blkg->pd[pol->plid] = pd;
		pol->pd_init_fn(blkg);
	}
	q->blkcg_pols |= 1UL << pol->plid;
	return 0;
}
EXPORT_SYMBOL_GPL(blkcg_activate_policy);

void blkcg_deactivate_policy(struct request_queue *q, const struct blkcg_policy *pol)
{
	if (!blkcg_policy_enabled(q, pol))
		return;
	blk_queue_bypass_start(q);
	{
		QueueLockGuard guard(q);
		q->blkcg_pols &= ~(1UL << pol->plid);
		if (!q->blkcg_pols)
			blkg_destroy_all(q);
		struct blkcg_gq *blkg;
		list_for_each_entry(blkg, &q->blkg_list, q_node) {
			SpinLockIrqsOffGuard blkcg_guard(blkg->blkcg->lock);
			if (pol->pd_offline_fn)
				pol->pd_offline_fn(blkg);
			if (pol->pd_exit_fn)
				pol->pd_exit_fn(blkg);
			kfree(blkg->pd[pol->plid]);
			blkg->pd[pol->plid] = nullptr;
		}
	}
	blk_queue_bypass_end(q);
}
EXPORT_SYMBOL_GPL(blkcg_deactivate_policy);

// ---- Groups ----

struct blkcg_gq *__blkg_lookup(struct blkcg *blkcg, struct request_queue *q, bool update_hint)
{
	struct blkcg_gq *blkg = rcu_dereference(blkcg->blkg_hint);
	if (blkg && blkg->q == q)
		return blkg;
	blkg = static_cast<struct blkcg_gq *>(radix_tree_lookup(&blkcg->blkg_tree, static_cast<unsigned long>(q->id)));
	if (blkg && blkg->q == q) {
		if (update_hint) {
			lockdep_assert_held(q->queue_lock);
			rcu_assign_pointer(blkcg->blkg_hint, blkg);
		}
		return blkg;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(__blkg_lookup);

struct blkcg_gq *blkg_lookup(struct blkcg *blkcg, struct request_queue *q)
{
	if (unlikely(blk_queue_bypass(q)))
		return nullptr;
	return __blkg_lookup(blkcg, q, false);
}
EXPORT_SYMBOL_GPL(blkg_lookup);

struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	if (unlikely(blk_queue_bypass(q)))
		return ERR_PTR<struct blkcg_gq>(blk_queue_dying(q) ? -EINVAL : -EBUSY);
	if (struct blkcg_gq *blkg = __blkg_lookup(blkcg, q, true))
		return blkg;
	// Top down: each new group needs its parent's.
	for (;;) {
		struct blkcg *pos = blkcg;
		struct blkcg *parent = blkcg_parent(blkcg);
		while (parent && !__blkg_lookup(parent, q, false)) {
			pos = parent;
			parent = blkcg_parent(parent);
		}
		struct blkcg_gq *blkg = blkg_create(pos, q, nullptr);
		if (pos == blkcg || IS_ERR(blkg))
			return blkg;
	}
}
EXPORT_SYMBOL_GPL(blkg_lookup_create);

void blkg_get(struct blkcg_gq *blkg)
{
	WARN_ON_ONCE(atomic_read(&blkg->refcnt) <= 0);
	atomic_inc(&blkg->refcnt);
}
EXPORT_SYMBOL_GPL(blkg_get);

void blkg_put(struct blkcg_gq *blkg)
{
	WARN_ON_ONCE(atomic_read(&blkg->refcnt) <= 0);
	if (atomic_dec_and_test(&blkg->refcnt))
		call_rcu_sched(&blkg->callback_head, __blkg_release_rcu);
}
EXPORT_SYMBOL_GPL(blkg_put);

struct request_list *__blk_queue_next_rl(struct request_list *rl, struct request_queue *q)
{
	if (list_empty(&q->blkg_list))
		return nullptr;
	struct list_head *ent;
	if (rl == &q->root_rl) {
		ent = &q->blkg_list;
	} else {
		struct blkcg_gq *blkg = static_cast<struct blkcg_gq *>(rl->blkg);
		ent = &blkg->q_node;
	}
	for (;;) {
		ent = ent->next;
		if (ent == &q->blkg_list)
			return nullptr;
		struct blkcg_gq *blkg = list_entry(ent, struct blkcg_gq, q_node);
		if (blkg != q->root_blkg)
			return &blkg->rl;
	}
}

struct request_list *blk_get_rl(struct request_queue *q, struct bio *bio)
{
	RcuReadGuard rcu;
	struct blkcg *blkcg = bio_blkcg(bio);
	if (blkcg == &blkcg_root)
		return &q->root_rl;
	QueueLockGuard guard(q);
	struct blkcg_gq *blkg = blkg_lookup_create(blkcg, q);
	if (IS_ERR(blkg) || blkg == q->root_blkg)
		return &q->root_rl;
	blkg_get(blkg);
	return &blkg->rl;
}
EXPORT_SYMBOL_GPL(blk_get_rl);

void blk_put_rl(struct request_list *rl)
{
	if (rl != &rl->q->root_rl)
		blkg_put(static_cast<struct blkcg_gq *>(rl->blkg));
}
EXPORT_SYMBOL_GPL(blk_put_rl);

// ---- Per-device settings ----

int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, const char *input,
		   struct blkg_conf_ctx *ctx)
{
	unsigned int major, minor;
	u64 v;
	if (blkg_conf_parse(input, &major, &minor, &v))
		return -EINVAL;
	int part = 0;
	struct gendisk *disk = get_gendisk(MKDEV(major, minor), &part);
	if (!disk)
		return -EINVAL;
	if (part) {
		put_disk(disk);
		return -EINVAL;
	}
	struct request_queue *q = disk->queue;
	// Taken by hand: on success both stay held for the setting's writer
	// and blkg_conf_finish lets them go (a hand-over, allow-listed).
	rcu_read_lock();
	spin_lock_irq(q->queue_lock);
	struct blkcg_gq *blkg =
		blkcg_policy_enabled(q, pol) ? blkg_lookup_create(blkcg, q) : ERR_PTR<struct blkcg_gq>(-EINVAL);
	if (IS_ERR(blkg)) {
		int ret = static_cast<int>(PTR_ERR(blkg));
		spin_unlock_irq(q->queue_lock);
		rcu_read_unlock();
		put_disk(disk);
		// The queue bypasses only for a moment: try again shortly.
		if (ret == -EBUSY) {
			msleep(10);
			ret = restart_write();
		}
		return ret;
	}
	ctx->disk = disk;
	ctx->blkg = blkg;
	ctx->v = v;
	return 0;
}
EXPORT_SYMBOL_GPL(blkg_conf_prep);

void blkg_conf_finish(struct blkg_conf_ctx *ctx)
{
	spin_unlock_irq(ctx->disk->queue->queue_lock);
	rcu_read_unlock();
	put_disk(ctx->disk);
}
EXPORT_SYMBOL_GPL(blkg_conf_finish);

// ---- Printing ----

void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
		       u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int), const struct blkcg_policy *pol,
		       int data, bool show_total)
{
	u64 total = 0;
	rcu_read_lock();
	struct blkcg_gq *blkg;
	list_for_each_entry_rcu(blkg, &blkcg->blkg_list, blkcg_node) {
		QueueLockGuard guard(blkg->q);
		if (blkcg_policy_enabled(blkg->q, pol) && blkg->pd[pol->plid])
			total += prfill(sf, blkg->pd[pol->plid], data);
	}
	rcu_read_unlock();
	if (show_total)
		seq_printf(sf, "Total %llu\n", static_cast<unsigned long long>(total));
}
EXPORT_SYMBOL_GPL(blkcg_print_blkgs);

u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v)
{
	const char *dname = blkg_dev_name(pd->blkg);
	if (!dname)
		return 0;
	seq_printf(sf, "%s %llu\n", dname, static_cast<unsigned long long>(v));
	return v;
}
EXPORT_SYMBOL_GPL(__blkg_prfill_u64);

u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, const struct blkg_rwstat *rwstat)
{
	static constexpr const char *rwstr[BLKG_RWSTAT_NR] = {"Read", "Write", "Sync", "Async"};
	const char *dname = blkg_dev_name(pd->blkg);
	if (!dname)
		return 0;
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		seq_printf(sf, "%s %s %llu\n", dname, rwstr[i], static_cast<unsigned long long>(rwstat->cnt[i]));
	const u64 v = blkg_rwstat_total(rwstat);
	seq_printf(sf, "%s Total %llu\n", dname, static_cast<unsigned long long>(v));
	return v;
}
EXPORT_SYMBOL_GPL(__blkg_prfill_rwstat);

u64 blkg_prfill_stat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	const auto *stat = reinterpret_cast<const struct blkg_stat *>(reinterpret_cast<const char *>(pd) + off);
	return __blkg_prfill_u64(sf, pd, stat->cnt);
}
EXPORT_SYMBOL_GPL(blkg_prfill_stat);

u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	const auto *rwstat = reinterpret_cast<const struct blkg_rwstat *>(reinterpret_cast<const char *>(pd) + off);
	return __blkg_prfill_rwstat(sf, pd, rwstat);
}
EXPORT_SYMBOL_GPL(blkg_prfill_rwstat);

u64 blkg_stat_recursive_sum(struct blkg_policy_data *pd, int off)
{
	u64 sum = 0;
	for_each_online_descendant_pd(pd, [&](struct blkg_policy_data *p) {
		sum += reinterpret_cast<const struct blkg_stat *>(reinterpret_cast<const char *>(p) + off)->cnt;
	});
	return sum;
}
EXPORT_SYMBOL_GPL(blkg_stat_recursive_sum);

struct blkg_rwstat blkg_rwstat_recursive_sum(struct blkg_policy_data *pd, int off)
{
	struct blkg_rwstat sum = {};
	for_each_online_descendant_pd(pd, [&](struct blkg_policy_data *p) {
		const auto *r = reinterpret_cast<const struct blkg_rwstat *>(reinterpret_cast<const char *>(p) + off);
		for (int i = 0; i < BLKG_RWSTAT_NR; i++)
			sum.cnt[i] += r->cnt[i];
	});
	return sum;
}
EXPORT_SYMBOL_GPL(blkg_rwstat_recursive_sum);

// ---- Queue life ----

int blkcg_init_queue(struct request_queue *q)
{
	might_sleep();
	return blk_throtl_init(q);
}

void blkcg_drain_queue(struct request_queue *q)
{
	{
		QueueLockGuard guard(q);
		if (!q->root_blkg)
			return;
	}
	blk_throtl_drain(q);
}

void blkcg_exit_queue(struct request_queue *q)
{
	{
		QueueLockGuard guard(q);
		blkg_destroy_all(q);
	}
	blk_throtl_exit(q);
}

struct blkcg *bio_blkcg(struct bio *bio)
{
	if (bio && bio->bi_css)
		return css_to_blkcg(static_cast<struct cgroup_subsys_state *>(bio->bi_css));
	struct blkcg *blkcg = task_blkcg(current);
	return blkcg ? blkcg : &blkcg_root;
}
EXPORT_SYMBOL_GPL(bio_blkcg);

} // extern "C"
