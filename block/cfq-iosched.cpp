// The CFQ I/O scheduler: a queue of requests per process (or per group of
// processes sharing an I/O context) for synchronous I/O and shared queues
// per priority for asynchronous I/O, served one at a time for a slice
// whose length follows the I/O priority. Queues wait in service trees by
// workload (class and type) inside a group; groups wait in the group
// service tree by virtual disk time: each block control group has a group
// on each disk, the CFQ data of its blkcg_gq, and groups share the disk by
// their weights, hierarchically.
//
// Everything here runs under the request queue's lock: the elevator calls
// us with it held, except for request set-up, which takes it itself, and
// the idle timer and the dispatch work, which take it themselves.
#include "cfq-internal.h"

#include <varno/bio.h>
#include <varno/blk-cgroup.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/cgroup.h>
#include <varno/err.h>
#include <varno/elevator.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/iocontext.h>
#include <varno/ioprio.h>
#include <varno/jiffies.h>
#include <varno/kernfs.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/rbtree.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/timer.h>
#include <varno/workqueue.h>

#include "blk.h"

using namespace cfq;

// ---- Trace notes ----

namespace cfq {

const char *cfqg_path(cfq_group *cfqg, char (&buf)[CFQ_NOTE_PATH_LEN])
{
	constexpr const char *unavailable = "<unavailable>";
	struct blkcg_gq *blkg = cfqg ? cfqg_to_blkg(cfqg) : nullptr;
	struct cgroup *cgrp = blkg && blkg->blkcg ? blkg->blkcg->css.cgroup : nullptr;
	if (!cgrp || !cgrp->kn)
		return unavailable;
	const char *path = kernfs_path(cgrp->kn, buf, sizeof(buf));
	return path ? path : unavailable;
}

int cfq_vformat_queue_note(char *buf, size_t size, cfq_queue *cfqq, const char *fmt, va_list args)
{
	char path[CFQ_NOTE_PATH_LEN];
	const bool sync = cfqq_sync(cfqq);
	const bool noidle = sync && !cfqq_test<CFQ_CFQQ_FLAG_idle_window>(cfqq);
	int n = scnprintf(buf, size, "cfq%d%c%c %s ", cfqq->pid, sync ? 'S' : 'A', noidle ? 'N' : ' ',
			  cfqg_path(cfqq->cfqg, path));
	return n + vscnprintf(buf + n, size - static_cast<size_t>(n), fmt, args);
}

int cfq_vformat_group_note(char *buf, size_t size, cfq_group *cfqg, const char *fmt, va_list args)
{
	char path[CFQ_NOTE_PATH_LEN];
	int n = scnprintf(buf, size, "%s ", cfqg_path(cfqg, path));
	return n + vscnprintf(buf + n, size - static_cast<size_t>(n), fmt, args);
}

// Writes a note that fill puts into a buffer, only for a trace that
// takes notes (nothing is formatted otherwise).
template <typename Fill>
void cfq_note(cfq_data *cfqd, Fill fill)
{
	struct blk_trace *bt = READ_ONCE(cfqd->queue->blk_trace);
	if (!bt || !blk_trace_takes_notes(bt))
		return;
	char text[BLK_TN_MAX_MSG];
	fill(text, sizeof(text));
	__trace_note_message(bt, "%s", text);
}

void cfq_log(cfq_data *cfqd, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	cfq_note(cfqd, [&](char *buf, size_t size) { vscnprintf(buf, size, fmt, args); });
	va_end(args);
}

void cfq_log_cfqq(cfq_data *cfqd, cfq_queue *cfqq, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	cfq_note(cfqd, [&](char *buf, size_t size) { cfq_vformat_queue_note(buf, size, cfqq, fmt, args); });
	va_end(args);
}

void cfq_log_cfqg(cfq_data *cfqd, cfq_group *cfqg, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	cfq_note(cfqd, [&](char *buf, size_t size) { cfq_vformat_group_note(buf, size, cfqg, fmt, args); });
	va_end(args);
}

} // namespace cfq

namespace {

// Module-wide defaults (ticks) that initialisation raises to at least 1.
constinit unsigned int cfq_slice_async_default = 250 / 25;
constinit unsigned int cfq_slice_idle_default = 250 / 125;
constinit unsigned int cfq_group_idle_default = 250 / 125;

constexpr unsigned int cfq_quantum_default = 8;
constexpr unsigned int cfq_fifo_expire_default[2] = {250 / 4, 250 / 8};
constexpr unsigned int cfq_back_max_default = 16 * 1024;
constexpr unsigned int cfq_back_penalty_default = 2;
constexpr unsigned int cfq_slice_sync_default = 250 / 10;
constexpr unsigned int cfq_slice_async_rq_default = 2;
constexpr unsigned int cfq_target_latency_default = 250 * 3 / 10;
static_assert(cfq_fifo_expire_default[0] == 62 && cfq_fifo_expire_default[1] == 31 && cfq_target_latency_default == 75);

constinit struct kmem_cache *cfq_pool;

struct rb_node *cfq_rb_first_node(cfq_rb_root *root)
{
	if (!root->left)
		root->left = rb_first(&root->rb);
	return root->left;
}

cfq_queue *cfq_rb_first(cfq_rb_root *root)
{
	struct rb_node *n = cfq_rb_first_node(root);
	return n ? rb_entry(n, cfq_queue, rb_node) : nullptr;
}

void cfq_rb_erase(struct rb_node *n, cfq_rb_root *root)
{
	if (root->left == n)
		root->left = nullptr;
	rb_erase(n, &root->rb);
	RB_CLEAR_NODE(n);
	--root->count;
}

// ---- Groups ----

void cfqg_get(cfq_group *cfqg) { blkg_get(cfqg_to_blkg(cfqg)); }
void cfqg_put(cfq_group *cfqg) { blkg_put(cfqg_to_blkg(cfqg)); }

// The group above on the same disk; none for the root group.
cfq_group *cfqg_parent(cfq_group *cfqg)
{
	struct blkcg_gq *parent = cfqg_to_blkg(cfqg)->parent;
	return parent ? blkg_to_cfqg(parent) : nullptr;
}

// Takes away v by flags, as blkg_rwstat_add adds it.
void blkg_rwstat_sub(blkg_rwstat *rwstat, unsigned long rw, u64 v)
{
	rwstat->cnt[(rw & REQ_WRITE) ? BLKG_RWSTAT_WRITE : BLKG_RWSTAT_READ] -= v;
	rwstat->cnt[(rw & REQ_SYNC) ? BLKG_RWSTAT_SYNC : BLKG_RWSTAT_ASYNC] -= v;
}

void cfqg_stats_update_completion(cfq_group *cfqg, u64 start_time_ns, u64 io_start_time_ns, unsigned long rw)
{
	const u64 now = sched_clock();
	if (static_cast<s64>(now - io_start_time_ns) > 0)
		blkg_rwstat_add(&cfqg->stats.service_time, rw, now - io_start_time_ns);
	if (static_cast<s64>(io_start_time_ns - start_time_ns) > 0)
		blkg_rwstat_add(&cfqg->stats.wait_time, rw, io_start_time_ns - start_time_ns);
}

// ---- The group tree ----

s64 cfqg_key(cfq_rb_root *st, cfq_group *cfqg) { return cfq_rules::group_key(cfqg->vdisktime, st->min_vdisktime); }

cfq_group *cfq_rb_first_group(cfq_rb_root *root)
{
	struct rb_node *n = cfq_rb_first_node(root);
	return n ? rb_entry(n, cfq_group, rb_node) : nullptr;
}

void __cfq_group_service_tree_add(cfq_rb_root *st, cfq_group *cfqg)
{
	const s64 key = cfqg_key(st, cfqg);
	if (rb_insert_ordered(&cfqg->rb_node, &st->rb, [&](struct rb_node *other) {
		    return key < cfqg_key(st, rb_entry(other, cfq_group, rb_node));
	    }))
		st->left = &cfqg->rb_node;
	st->count++;
}

// Enters the group tree and recomputes the group's share of the disk.
void cfq_group_service_tree_add(cfq_rb_root *st, cfq_group *cfqg)
{
	BUG_ON(!RB_EMPTY_NODE(&cfqg->rb_node));
	if (cfqg->new_leaf_weight) {
		cfqg->leaf_weight = cfqg->new_leaf_weight;
		cfqg->new_leaf_weight = 0;
	}
	__cfq_group_service_tree_add(st, cfqg);

	bool propagate = !cfqg->nr_active++;
	cfqg->children_weight += cfqg->leaf_weight;
	unsigned long long vfr = cfq_rules::leaf_share(cfqg->leaf_weight, cfqg->children_weight);
	cfq_group *pos = cfqg;
	while (cfq_group *parent = cfqg_parent(pos)) {
		if (propagate) {
			if (pos->new_weight) {
				pos->weight = pos->new_weight;
				pos->new_weight = 0;
			}
			propagate = !parent->nr_active++;
			parent->children_weight += pos->weight;
		}
		vfr = cfq_rules::parent_share(vfr, pos->weight, parent->children_weight);
		pos = parent;
	}
	cfqg->vfraction = cfq_rules::vfraction_of(vfr);
}

void cfq_group_service_tree_del(cfq_rb_root *st, cfq_group *cfqg)
{
	cfqg->children_weight -= cfqg->leaf_weight;
	if (!--cfqg->nr_active) {
		cfq_group *pos = cfqg;
		for (;;) {
			WARN_ON_ONCE(pos->children_weight);
			pos->vfraction = 0;
			cfq_group *parent = cfqg_parent(pos);
			if (!parent)
				break;
			parent->children_weight -= pos->weight;
			if (--parent->nr_active)
				break;
			pos = parent;
		}
	}
	if (!RB_EMPTY_NODE(&cfqg->rb_node))
		cfq_rb_erase(&cfqg->rb_node, st);
}

// A group gets its first busy queue: behind every group already waiting.
void cfq_group_notify_queue_add(cfq_data *cfqd, cfq_group *cfqg)
{
	cfq_rb_root *st = &cfqd->grp_service_tree;
	cfqg->nr_cfqq++;
	if (!RB_EMPTY_NODE(&cfqg->rb_node))
		return;
	struct rb_node *n = rb_last(&st->rb);
	cfqg->vdisktime = cfq_rules::group_entry_vdisktime(n != nullptr, n ? rb_entry(n, cfq_group, rb_node)->vdisktime : 0,
							   st->min_vdisktime);
	cfq_group_service_tree_add(st, cfqg);
}

void cfq_group_notify_queue_del(cfq_data *cfqd, cfq_group *cfqg)
{
	BUG_ON(cfqg->nr_cfqq < 1);
	if (--cfqg->nr_cfqq)
		return;
	cfq_log_cfqg(cfqd, cfqg, "del_from_rr group");
	cfq_group_service_tree_del(&cfqd->grp_service_tree, cfqg);
	cfqg->saved_wl_slice = 0;
}

cfq_group *cfq_get_next_cfqg(cfq_data *cfqd)
{
	cfq_rb_root *st = &cfqd->grp_service_tree;
	cfq_group *cfqg = cfq_rb_first_group(st);
	if (!cfqg)
		return nullptr;
	st->min_vdisktime = cfq_rules::advance_min_vdisktime(st->min_vdisktime, cfqg->vdisktime);
	return cfqg;
}

unsigned int cfqg_busy_async_queues(cfq_group *cfqg)
{
	return cfqg->service_trees[RT_WORKLOAD][ASYNC_WORKLOAD].count +
	       cfqg->service_trees[BE_WORKLOAD][ASYNC_WORKLOAD].count;
}

unsigned int cfq_group_busy_queues_wl(enum wl_class_t wl_class, cfq_group *cfqg)
{
	if (wl_class == IDLE_WORKLOAD)
		return cfqg->service_tree_idle.count;
	unsigned int n = 0;
	for (auto &st : cfqg->service_trees[wl_class])
		n += st.count;
	return n;
}

// Time used by the queue in its slice, at least a tick.
unsigned int cfq_cfqq_slice_usage(cfq_queue *cfqq, unsigned int *unaccounted)
{
	unsigned int slice_used;
	*unaccounted = 0;
	if (!cfqq->slice_start || cfqq->slice_start == jiffies) {
		slice_used = static_cast<unsigned int>(jiffies - cfqq->dispatch_start);
		if (!slice_used)
			slice_used = 1;
	} else {
		slice_used = static_cast<unsigned int>(jiffies - cfqq->slice_start);
		if (slice_used > cfqq->allocated_slice) {
			*unaccounted = slice_used - cfqq->allocated_slice;
			slice_used = cfqq->allocated_slice;
		}
	}
	return slice_used;
}

// Charges the group for the slice that ended and moves it back in the
// group tree by the charge weighted with its share.
void cfq_group_served(cfq_data *cfqd, cfq_group *cfqg, cfq_queue *cfqq)
{
	cfq_rb_root *st = &cfqd->grp_service_tree;
	int nr_sync = cfqg->nr_cfqq - static_cast<int>(cfqg_busy_async_queues(cfqg)) -
		      static_cast<int>(cfqg->service_tree_idle.count);
	BUG_ON(nr_sync < 0);
	unsigned int unaccounted;
	unsigned int used_sl = cfq_cfqq_slice_usage(cfqq, &unaccounted);
	unsigned int charge;
	if (iops_mode(cfqd))
		charge = cfqq->slice_dispatch;
	else if (!cfqq_sync(cfqq) && !nr_sync)
		charge = cfqq->allocated_slice;
	else
		charge = used_sl;

	const unsigned int vfr = cfqg->vfraction;
	cfq_group_service_tree_del(st, cfqg);
	cfqg->vdisktime += cfq_rules::vdisktime_charge(charge, vfr);
	cfq_group_service_tree_add(st, cfqg);

	if (cfq_rules::before(jiffies, cfqd->workload_expires)) {
		cfqg->saved_wl_slice = cfqd->workload_expires - jiffies;
		cfqg->saved_wl_type = cfqd->serving_wl_type;
		cfqg->saved_wl_class = cfqd->serving_wl_class;
	} else {
		cfqg->saved_wl_slice = 0;
	}
	cfq_log_cfqg(cfqd, cfqg, "served: vt=%llu min_vt=%llu", static_cast<unsigned long long>(cfqg->vdisktime),
		     static_cast<unsigned long long>(st->min_vdisktime));
	cfq_log_cfqq(cfqd, cfqq, "sl_used=%u disp=%u charge=%u iops=%u sect=%lu", used_sl, cfqq->slice_dispatch, charge,
		     iops_mode(cfqd) ? 1U : 0U, cfqq->nr_sectors);
	cfqg->stats.time.cnt += used_sl;
}

// ---- Service trees and busy queues ----

void cfq_service_tree_add(cfq_data *cfqd, cfq_queue *cfqq, bool add_front)
{
	cfq_rb_root *st = st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
	const bool new_cfqq = RB_EMPTY_NODE(&cfqq->rb_node);
	const unsigned long now = jiffies;
	unsigned long rb_key;

	if (cfq_class_idle(cfqq)) {
		struct rb_node *last = rb_last(&st->rb);
		bool have_last = last && last != &cfqq->rb_node;
		rb_key = cfq_rules::idle_key(have_last, have_last ? rb_entry(last, cfq_queue, rb_node)->rb_key : 0, now);
	} else if (!add_front) {
		rb_key = cfq_rules::service_key(now, cfqq->cfqg->nr_cfqq, cfq_prio_slice(cfqd, true, 0),
						cfq_prio_to_slice(cfqd, cfqq), cfqq->slice_resid);
		cfqq->slice_resid = 0;
	} else {
		cfq_queue *first = cfq_rb_first(st);
		rb_key = cfq_rules::front_key(first != nullptr, first ? first->rb_key : 0, now);
	}

	if (!new_cfqq) {
		if (rb_key == cfqq->rb_key && cfqq->service_tree == st)
			return;
		cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
		cfqq->service_tree = nullptr;
	}

	// Equal keys go behind the queues already there.
	cfqq->rb_key = rb_key;
	if (rb_insert_ordered(&cfqq->rb_node, &st->rb, [&](struct rb_node *other) {
		    return cfq_rules::before(rb_key, rb_entry(other, cfq_queue, rb_node)->rb_key);
	    }))
		st->left = &cfqq->rb_node;
	cfqq->service_tree = st;
	st->count++;
	if (add_front || !new_cfqq)
		return;
	cfq_group_notify_queue_add(cfqd, cfqq->cfqg);
}

// The queue whose next request starts at `sector` in a priority tree, or
// none; the last node visited and the link to insert at.
cfq_queue *cfq_prio_tree_lookup(struct rb_root *root, sector_t sector, struct rb_node **ret_parent,
				struct rb_node ***rb_link)
{
	struct rb_node **p = &root->rb_node;
	struct rb_node *parent = nullptr;
	cfq_queue *cfqq = nullptr;
	while (*p) {
		parent = *p;
		cfqq = rb_entry(parent, cfq_queue, p_node);
		sector_t s = blk_rq_pos(cfqq->next_rq);
		if (sector > s)
			p = &parent->rb_right;
		else if (sector < s)
			p = &parent->rb_left;
		else
			break;
		cfqq = nullptr;
	}
	*ret_parent = parent;
	if (rb_link)
		*rb_link = p;
	return cfqq;
}

void cfq_prio_tree_add(cfq_data *cfqd, cfq_queue *cfqq)
{
	if (cfqq->p_root) {
		rb_erase(&cfqq->p_node, cfqq->p_root);
		cfqq->p_root = nullptr;
	}
	if (cfq_class_idle(cfqq) || !cfqq->next_rq)
		return;
	cfqq->p_root = &cfqd->prio_trees[level_index(cfqq->org_ioprio)];
	struct rb_node *parent, **p;
	if (!cfq_prio_tree_lookup(cfqq->p_root, blk_rq_pos(cfqq->next_rq), &parent, &p)) {
		rb_link_node(&cfqq->p_node, parent, p);
		rb_insert_color(&cfqq->p_node, cfqq->p_root);
	} else {
		cfqq->p_root = nullptr;
	}
}

void cfq_resort_rr_list(cfq_data *cfqd, cfq_queue *cfqq)
{
	if (cfqq_on_rr(cfqq)) {
		cfq_service_tree_add(cfqd, cfqq, false);
		cfq_prio_tree_add(cfqd, cfqq);
	}
}

void cfq_add_cfqq_rr(cfq_data *cfqd, cfq_queue *cfqq)
{
	cfq_log_cfqq(cfqd, cfqq, "add_to_rr");
	BUG_ON(cfqq_on_rr(cfqq));
	cfqq_mark<CFQ_CFQQ_FLAG_on_rr>(cfqq);
	cfqd->busy_queues++;
	if (cfqq_sync(cfqq))
		cfqd->busy_sync_queues++;
	cfq_resort_rr_list(cfqd, cfqq);
}

void cfq_del_cfqq_rr(cfq_data *cfqd, cfq_queue *cfqq)
{
	cfq_log_cfqq(cfqd, cfqq, "del_from_rr");
	BUG_ON(!cfqq_on_rr(cfqq));
	cfqq_clear<CFQ_CFQQ_FLAG_on_rr>(cfqq);
	if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
		cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
		cfqq->service_tree = nullptr;
	}
	if (cfqq->p_root) {
		rb_erase(&cfqq->p_node, cfqq->p_root);
		cfqq->p_root = nullptr;
	}
	cfq_group_notify_queue_del(cfqd, cfqq->cfqg);
	BUG_ON(!cfqd->busy_queues);
	cfqd->busy_queues--;
	if (cfqq_sync(cfqq))
		cfqd->busy_sync_queues--;
}

// ---- Request order ----

struct request *cfq_choose_req(cfq_data *cfqd, struct request *rq1, struct request *rq2, sector_t last)
{
	if (!rq1 || rq1 == rq2)
		return rq2;
	if (!rq2)
		return rq1;
	auto info = [](struct request *rq) {
		return cfq_rules::candidate{blk_rq_pos(rq), rq_is_sync(rq), (rq->cmd_flags & REQ_PRIO) != 0};
	};
	return cfq_rules::choose(info(rq1), info(rq2), last, cfqd->cfq_back_max, cfqd->cfq_back_penalty) == 1 ? rq1
														: rq2;
}

struct request *cfq_find_next_rq(cfq_data *cfqd, cfq_queue *cfqq, struct request *last)
{
	struct rb_node *rbnext = rb_next(&last->rb_node);
	struct rb_node *rbprev = rb_prev(&last->rb_node);
	struct request *next = nullptr, *prev = nullptr;
	if (rbprev)
		prev = rb_entry_rq(rbprev);
	if (rbnext) {
		next = rb_entry_rq(rbnext);
	} else {
		rbnext = rb_first(&cfqq->sort_list);
		if (rbnext && rbnext != &last->rb_node)
			next = rb_entry_rq(rbnext);
	}
	return cfq_choose_req(cfqd, next, prev, blk_rq_pos(last));
}

void cfq_add_rq_rb(struct request *rq)
{
	cfq_queue *cfqq = RQ_CFQQ(rq);
	cfq_data *cfqd = cfqq->cfqd;
	cfqq->queued[rq_is_sync(rq)]++;
	elv_rb_add(&cfqq->sort_list, rq);
	if (!cfqq_on_rr(cfqq))
		cfq_add_cfqq_rr(cfqd, cfqq);
	struct request *prev = cfqq->next_rq;
	cfqq->next_rq = cfq_choose_req(cfqd, cfqq->next_rq, rq, cfqd->last_position);
	if (prev != cfqq->next_rq)
		cfq_prio_tree_add(cfqd, cfqq);
	BUG_ON(!cfqq->next_rq);
}

void cfq_del_rq_rb(struct request *rq)
{
	cfq_queue *cfqq = RQ_CFQQ(rq);
	const int sync = rq_is_sync(rq);
	BUG_ON(!cfqq->queued[sync]);
	cfqq->queued[sync]--;
	elv_rb_del(&cfqq->sort_list, rq);
	// A busy queue stays in its service tree until its slice ends.
	if (cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq->p_root) {
		rb_erase(&cfqq->p_node, cfqq->p_root);
		cfqq->p_root = nullptr;
	}
}

void cfq_reposition_rq_rb(cfq_queue *cfqq, struct request *rq)
{
	elv_rb_del(&cfqq->sort_list, rq);
	cfqq->queued[rq_is_sync(rq)]--;
	cfq_add_rq_rb(rq);
}

void cfq_remove_request(struct request *rq)
{
	cfq_queue *cfqq = RQ_CFQQ(rq);
	cfq_data *cfqd = cfqq->cfqd;
	if (cfqq->next_rq == rq)
		cfqq->next_rq = cfq_find_next_rq(cfqd, cfqq, rq);
	list_del_init(&rq->queuelist);
	cfq_del_rq_rb(rq);
	cfqd->rq_queued--;
	blkg_rwstat_sub(&RQ_CFQG(rq)->stats.queued, rq->cmd_flags, 1);
	if (rq->cmd_flags & REQ_PRIO) {
		WARN_ON(!cfqq->prio_pending);
		cfqq->prio_pending--;
	}
}

// ---- Dispatch side ----

void cfq_schedule_dispatch(cfq_data *cfqd)
{
	if (cfqd->busy_queues) {
		cfq_log(cfqd, "cfq schedule dispatch");
		kblockd_schedule_work(&cfqd->unplug_work);
	}
}

void cfq_kick_queue(struct work_struct *work)
{
	cfq_data *cfqd = container_of(work, cfq_data, unplug_work);
	struct request_queue *q = cfqd->queue;
	SpinLockIrqGuard guard(*q->queue_lock);
	__blk_run_queue(q);
}

void __cfq_set_active_queue(cfq_data *cfqd, cfq_queue *cfqq)
{
	if (cfqq) {
		cfq_log_cfqq(cfqd, cfqq, "set_active wl_class:%d wl_type:%d", cfqd->serving_wl_class,
			     cfqd->serving_wl_type);
		cfqq->slice_start = 0;
		cfqq->dispatch_start = jiffies;
		cfqq->allocated_slice = 0;
		cfqq->slice_end = 0;
		cfqq->slice_dispatch = 0;
		cfqq->nr_sectors = 0;
		cfqq_clear<CFQ_CFQQ_FLAG_wait_request>(cfqq);
		cfqq_clear<CFQ_CFQQ_FLAG_must_dispatch>(cfqq);
		cfqq_clear<CFQ_CFQQ_FLAG_must_alloc_slice>(cfqq);
		cfqq_clear<CFQ_CFQQ_FLAG_fifo_expire>(cfqq);
		cfqq_mark<CFQ_CFQQ_FLAG_slice_new>(cfqq);
		del_timer(&cfqd->idle_slice_timer);
	}
	cfqd->active_queue = cfqq;
}

unsigned int cfq_group_get_avg_queues(cfq_group *cfqg, bool rt)
{
	unsigned int busy = cfq_group_busy_queues_wl(rt ? RT_WORKLOAD : BE_WORKLOAD, cfqg);
	cfqg->busy_queues_avg[rt] = cfq_rules::busy_queues_average(cfqg->busy_queues_avg[rt], busy);
	return cfqg->busy_queues_avg[rt];
}

unsigned long cfq_group_slice(cfq_data *cfqd, cfq_group *cfqg)
{
	return cfq_rules::group_slice(cfqd->cfq_target_latency, cfqg->vfraction);
}

unsigned long cfq_scaled_cfqq_slice(cfq_data *cfqd, cfq_queue *cfqq)
{
	unsigned long slice = static_cast<unsigned long>(cfq_prio_to_slice(cfqd, cfqq));
	if (cfqd->cfq_latency) {
		unsigned int iq = cfq_group_get_avg_queues(cfqq->cfqg, cfq_class_rt(cfqq));
		slice = cfq_rules::scaled_slice(slice, cfq_group_slice(cfqd, cfqq->cfqg), cfqd->cfq_slice[1],
						cfqd->cfq_slice_idle, iq);
	}
	return slice;
}

void cfq_set_prio_slice(cfq_data *cfqd, cfq_queue *cfqq)
{
	unsigned long slice = cfq_scaled_cfqq_slice(cfqd, cfqq);
	cfqq->slice_start = jiffies;
	cfqq->slice_end = jiffies + slice;
	cfqq->allocated_slice = static_cast<unsigned int>(slice);
	cfq_log_cfqq(cfqd, cfqq, "set_slice=%lu", cfqq->slice_end - jiffies);
}

void cfq_put_queue(cfq_queue *cfqq);

void __cfq_slice_expired(cfq_data *cfqd, cfq_queue *cfqq, bool timed_out)
{
	cfq_log_cfqq(cfqd, cfqq, "slice expired t=%d", timed_out ? 1 : 0);
	if (cfqq_test<CFQ_CFQQ_FLAG_wait_request>(cfqq))
		del_timer(&cfqd->idle_slice_timer);
	cfqq_clear<CFQ_CFQQ_FLAG_wait_request>(cfqq);
	cfqq_clear<CFQ_CFQQ_FLAG_wait_busy>(cfqq);
	if (cfqq_test<CFQ_CFQQ_FLAG_coop>(cfqq) && cfqq_seeky(cfqq))
		cfqq_mark<CFQ_CFQQ_FLAG_split_coop>(cfqq);
	if (timed_out) {
		if (cfqq_test<CFQ_CFQQ_FLAG_slice_new>(cfqq))
			cfqq->slice_resid = static_cast<long>(cfq_scaled_cfqq_slice(cfqd, cfqq));
		else
			cfqq->slice_resid = static_cast<long>(cfqq->slice_end - jiffies);
		cfq_log_cfqq(cfqd, cfqq, "resid=%ld", cfqq->slice_resid);
	}
	cfq_group_served(cfqd, cfqq->cfqg, cfqq);
	if (cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list))
		cfq_del_cfqq_rr(cfqd, cfqq);
	cfq_resort_rr_list(cfqd, cfqq);
	// The active io_cq belongs to the active queue's slice.
	if (cfqq == cfqd->active_queue) {
		cfqd->active_queue = nullptr;
		if (cfqd->active_cic) {
			put_io_context(cfqd->active_cic->icq.ioc);
			cfqd->active_cic = nullptr;
		}
	}
}

void cfq_slice_expired(cfq_data *cfqd, bool timed_out)
{
	if (cfq_queue *cfqq = cfqd->active_queue)
		__cfq_slice_expired(cfqd, cfqq, timed_out);
}

cfq_queue *cfq_get_next_queue(cfq_data *cfqd)
{
	if (!cfqd->rq_queued || !cfqd->serving_group)
		return nullptr;
	cfq_rb_root *st = st_for(cfqd->serving_group, cfqd->serving_wl_class, cfqd->serving_wl_type);
	if (!st->count)
		return nullptr;
	return cfq_rb_first(st);
}

// The first queue of the first group in forced order: best-effort, then
// real-time, each async, sync-noidle, sync; then idle.
cfq_queue *cfq_get_next_queue_forced(cfq_data *cfqd)
{
	if (!cfqd->rq_queued)
		return nullptr;
	cfq_group *cfqg = cfq_get_next_cfqg(cfqd);
	if (!cfqg)
		return nullptr;
	for (auto &row : cfqg->service_trees)
		for (auto &st : row)
			if (cfq_queue *cfqq = cfq_rb_first(&st))
				return cfqq;
	return cfq_rb_first(&cfqg->service_tree_idle);
}

cfq_queue *cfq_set_active_queue(cfq_data *cfqd, cfq_queue *cfqq)
{
	if (!cfqq)
		cfqq = cfq_get_next_queue(cfqd);
	__cfq_set_active_queue(cfqd, cfqq);
	return cfqq;
}

bool cfq_rq_close(cfq_data *cfqd, struct request *rq)
{
	sector_t pos = blk_rq_pos(rq);
	sector_t dist = pos > cfqd->last_position ? pos - cfqd->last_position : cfqd->last_position - pos;
	return dist <= cfq_rules::close_threshold;
}

cfq_queue *cfqq_close(cfq_data *cfqd, cfq_queue *cur_cfqq)
{
	struct rb_root *root = &cfqd->prio_trees[level_index(cur_cfqq->org_ioprio)];
	const sector_t sector = cfqd->last_position;
	if (RB_EMPTY_ROOT(root))
		return nullptr;
	struct rb_node *parent;
	if (cfq_queue *found = cfq_prio_tree_lookup(root, sector, &parent, nullptr))
		return found;
	cfq_queue *__cfqq = rb_entry(parent, cfq_queue, p_node);
	if (cfq_rq_close(cfqd, __cfqq->next_rq))
		return __cfqq;
	struct rb_node *node =
		blk_rq_pos(__cfqq->next_rq) < sector ? rb_next(&__cfqq->p_node) : rb_prev(&__cfqq->p_node);
	if (!node)
		return nullptr;
	__cfqq = rb_entry(node, cfq_queue, p_node);
	return cfq_rq_close(cfqd, __cfqq->next_rq) ? __cfqq : nullptr;
}

// A queue whose next request lies close to where the disk head is, fit
// to be served in place of the active one.
cfq_queue *cfq_close_cooperator(cfq_data *cfqd, cfq_queue *cur_cfqq)
{
	if (cfq_class_idle(cur_cfqq) || !cfqq_sync(cur_cfqq) || cfqq_seeky(cur_cfqq))
		return nullptr;
	if (cur_cfqq->cfqg->nr_cfqq == 1)
		return nullptr;
	cfq_queue *cfqq = cfqq_close(cfqd, cur_cfqq);
	if (!cfqq || cfqq == cur_cfqq)
		return nullptr;
	if (cur_cfqq->cfqg != cfqq->cfqg || !cfqq_sync(cfqq) || cfqq_seeky(cfqq))
		return nullptr;
	if (cfq_class_rt(cfqq) != cfq_class_rt(cur_cfqq))
		return nullptr;
	return cfqq;
}

bool cfq_should_idle(cfq_data *cfqd, cfq_queue *cfqq)
{
	cfq_rb_root *st = cfqq->service_tree;
	BUG_ON(!st);
	BUG_ON(!st->count);
	if (!cfqd->cfq_slice_idle || cfqq_class(cfqq) == IDLE_WORKLOAD)
		return false;
	if (cfqq_test<CFQ_CFQQ_FLAG_idle_window>(cfqq) &&
	    !(blk_queue_flag(cfqd->queue, QUEUE_FLAG_NONROT) && cfqd->hw_tag))
		return true;
	if (st->count == 1 && cfqq_sync(cfqq) && !cfq_io_thinktime_big(cfqd, st->ttime, false))
		return true;
	cfq_log_cfqq(cfqd, cfqq, "Not idling. st->count:%d", static_cast<int>(st->count));
	return false;
}

void cfq_arm_slice_timer(cfq_data *cfqd)
{
	cfq_queue *cfqq = cfqd->active_queue;
	unsigned long group_idle = 0;
	if (blk_queue_flag(cfqd->queue, QUEUE_FLAG_NONROT) && cfqd->hw_tag)
		return;
	WARN_ON(!RB_EMPTY_ROOT(&cfqq->sort_list));
	WARN_ON(cfqq_test<CFQ_CFQQ_FLAG_slice_new>(cfqq));
	if (!cfq_should_idle(cfqd, cfqq)) {
		if (!cfqd->cfq_group_idle)
			return;
		group_idle = cfqd->cfq_group_idle;
	}
	if (cfqq->dispatched)
		return;
	cfq_io_cq *cic = cfqd->active_cic;
	if (!cic || !atomic_read(&cic->icq.ioc->active_ref))
		return;
	if (sample_valid(cic->ttime) && static_cast<long>(cfqq->slice_end - jiffies) < static_cast<long>(cic->ttime.ttime_mean)) {
		cfq_log_cfqq(cfqd, cfqq, "Not idling. think_time:%lu", cic->ttime.ttime_mean);
		return;
	}
	if (group_idle && cfqq->cfqg->nr_cfqq > 1)
		return;
	cfqq_mark<CFQ_CFQQ_FLAG_wait_request>(cfqq);
	const unsigned long sl = group_idle ? group_idle : cfqd->cfq_slice_idle;
	mod_timer(&cfqd->idle_slice_timer, jiffies + sl);
	cfq_log_cfqq(cfqd, cfqq, "arm_idle: %lu group_idle: %d", sl, group_idle ? 1 : 0);
}

// The slice will be used up before the requests in the driver complete.
bool cfq_slice_used_soon(cfq_data *cfqd, cfq_queue *cfqq)
{
	if (cfqq_test<CFQ_CFQQ_FLAG_slice_new>(cfqq))
		return true;
	return cfq_rules::before(cfqq->slice_end,
				 jiffies + static_cast<unsigned long>(cfqd->cfq_slice_idle) * cfqq->dispatched);
}

bool cfq_may_dispatch(cfq_data *cfqd, cfq_queue *cfqq)
{
	// Drain asynchronous I/O before idling for a synchronous queue, and
	// keep asynchronous I/O out while synchronous requests are out.
	if (cfq_should_idle(cfqd, cfqq) && cfqd->rq_in_flight[0])
		return false;
	if (cfqd->rq_in_flight[1] && !cfqq_sync(cfqq))
		return false;
	unsigned int max_dispatch = cfqd->cfq_quantum / 2 > 1 ? cfqd->cfq_quantum / 2 : 1;
	if (cfq_class_idle(cfqq))
		max_dispatch = 1;
	if (static_cast<unsigned int>(cfqq->dispatched) >= max_dispatch) {
		if (cfq_class_idle(cfqq))
			return false;
		const bool promote_sync = cfqq_sync(cfqq) && cfqd->busy_sync_queues == 1;
		if (cfqd->busy_queues > 1 && cfq_slice_used_soon(cfqd, cfqq) && !promote_sync)
			return false;
		if (cfqd->busy_queues == 1 || promote_sync)
			max_dispatch = ~0U;
		else
			max_dispatch = cfqd->cfq_quantum;
	}
	// Async depth grows with the time since a sync request was delayed.
	if (!cfqq_sync(cfqq) && cfqd->cfq_latency) {
		unsigned long last_sync = jiffies - cfqd->last_delayed_sync;
		unsigned int depth = static_cast<unsigned int>(last_sync / cfqd->cfq_slice[1]);
		if (!depth && !cfqq->dispatched)
			depth = 1;
		if (depth < max_dispatch)
			max_dispatch = depth;
	}
	return static_cast<unsigned int>(cfqq->dispatched) < max_dispatch;
}

struct request *cfq_check_fifo(cfq_queue *cfqq)
{
	if (cfqq_test<CFQ_CFQQ_FLAG_fifo_expire>(cfqq))
		return nullptr;
	cfqq_mark<CFQ_CFQQ_FLAG_fifo_expire>(cfqq);
	if (list_empty(&cfqq->fifo))
		return nullptr;
	struct request *rq = list_first_entry(&cfqq->fifo, struct request, queuelist);
	if (cfq_rules::before(jiffies, rq->fifo_time))
		rq = nullptr;
	cfq_log_cfqq(cfqq->cfqd, cfqq, "fifo=%p", static_cast<void *>(rq));
	return rq;
}

void cfq_dispatch_insert(struct request_queue *q, struct request *rq)
{
	cfq_data *cfqd = cfqd_of(q);
	cfq_queue *cfqq = RQ_CFQQ(rq);
	cfq_log_cfqq(cfqd, cfqq, "dispatch_insert");
	cfq_remove_request(rq);
	cfqq->dispatched++;
	cfqq->cfqg->dispatched++;
	elv_dispatch_sort(q, rq);
	cfqd->rq_in_flight[cfqq_sync(cfqq)]++;
	cfqq->nr_sectors += blk_rq_sectors(rq);
	cfq_group *cfqg = cfqq->cfqg;
	blkg_rwstat_add(&cfqg->stats.serviced, rq->cmd_flags, 1);
	blkg_rwstat_add(&cfqg->stats.service_bytes, rq->cmd_flags, blk_rq_bytes(rq));
	cfqg->stats.sectors.cnt += blk_rq_sectors(rq);
}

bool cfq_dispatch_request(cfq_data *cfqd, cfq_queue *cfqq)
{
	BUG_ON(RB_EMPTY_ROOT(&cfqq->sort_list));
	if (!cfq_may_dispatch(cfqd, cfqq))
		return false;
	struct request *rq = cfq_check_fifo(cfqq);
	if (!rq)
		rq = cfqq->next_rq;
	cfq_dispatch_insert(cfqd->queue, rq);
	if (!cfqd->active_cic) {
		cfq_io_cq *cic = RQ_CIC(rq);
		get_io_context(cic->icq.ioc);
		cfqd->active_cic = cic;
	}
	return true;
}

// The type of the class whose first queue waited longest.
enum wl_type_t cfq_choose_wl_type(cfq_group *cfqg, enum wl_class_t wl_class)
{
	enum wl_type_t cur_best = SYNC_NOIDLE_WORKLOAD;
	bool key_valid = false;
	unsigned long lowest_key = 0;
	for (int i = 0; i <= SYNC_WORKLOAD; i++) {
		cfq_queue *queue = cfq_rb_first(st_for(cfqg, wl_class, static_cast<enum wl_type_t>(i)));
		if (queue && (!key_valid || cfq_rules::before(queue->rb_key, lowest_key))) {
			lowest_key = queue->rb_key;
			cur_best = static_cast<enum wl_type_t>(i);
			key_valid = true;
		}
	}
	return cur_best;
}

void choose_wl_class_and_type(cfq_data *cfqd, cfq_group *cfqg)
{
	const enum wl_class_t original_class = cfqd->serving_wl_class;
	if (cfq_group_busy_queues_wl(RT_WORKLOAD, cfqg))
		cfqd->serving_wl_class = RT_WORKLOAD;
	else if (cfq_group_busy_queues_wl(BE_WORKLOAD, cfqg))
		cfqd->serving_wl_class = BE_WORKLOAD;
	else {
		cfqd->serving_wl_class = IDLE_WORKLOAD;
		cfqd->workload_expires = jiffies + 1;
		return;
	}
	if (original_class == cfqd->serving_wl_class &&
	    st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type)->count &&
	    cfq_rules::before(jiffies, cfqd->workload_expires))
		return;

	cfqd->serving_wl_type = cfq_choose_wl_type(cfqg, cfqd->serving_wl_class);
	cfq_rb_root *st = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type);
	const unsigned long count = st->count;
	const unsigned long group_slice = cfq_group_slice(cfqd, cfqg);
	unsigned long busy = cfq_group_busy_queues_wl(cfqd->serving_wl_class, cfqg);
	unsigned long avg = cfqg->busy_queues_avg[cfqd->serving_wl_class];
	unsigned long divisor = avg > busy ? avg : busy;
	unsigned long slice = group_slice * count / (divisor ? divisor : 1);
	if (cfqd->serving_wl_type == ASYNC_WORKLOAD) {
		unsigned long tmp = static_cast<unsigned long>(cfqd->cfq_target_latency) * cfqg_busy_async_queues(cfqg);
		tmp = tmp / cfqd->busy_queues;
		if (tmp < slice)
			slice = tmp;
		slice = slice * cfqd->cfq_slice[0] / cfqd->cfq_slice[1];
	} else {
		unsigned long low = 2UL * cfqd->cfq_slice_idle;
		if (slice < low)
			slice = low;
	}
	if (slice < 2)
		slice = 2;
	cfq_log(cfqd, "cfq workload slice:%d", static_cast<int>(slice));
	cfqd->workload_expires = jiffies + slice;
}

void cfq_choose_cfqg(cfq_data *cfqd)
{
	cfq_group *cfqg = cfq_get_next_cfqg(cfqd);
	if (!cfqg)
		return;
	cfqd->serving_group = cfqg;
	if (cfqg->saved_wl_slice) {
		cfqd->workload_expires = jiffies + cfqg->saved_wl_slice;
		cfqd->serving_wl_type = cfqg->saved_wl_type;
		cfqd->serving_wl_class = cfqg->saved_wl_class;
	} else {
		cfqd->workload_expires = jiffies - 1;
	}
	choose_wl_class_and_type(cfqd, cfqg);
}

int cfqq_process_refs(cfq_queue *cfqq)
{
	int process_refs = cfqq->ref - cfqq->allocated[READ] - cfqq->allocated[WRITE];
	BUG_ON(process_refs < 0);
	return process_refs;
}

// Arranges for the queue with fewer processes to be merged into the other
// at its next request set-up.
void cfq_setup_merge(cfq_queue *cfqq, cfq_queue *new_cfqq)
{
	if (!cfqq_process_refs(new_cfqq))
		return;
	while (cfq_queue *__cfqq = new_cfqq->new_cfqq) {
		if (__cfqq == cfqq)
			return;
		new_cfqq = __cfqq;
	}
	int process_refs = cfqq_process_refs(cfqq);
	int new_process_refs = cfqq_process_refs(new_cfqq);
	if (!process_refs || !new_process_refs)
		return;
	if (new_process_refs >= process_refs) {
		cfqq->new_cfqq = new_cfqq;
		new_cfqq->ref += process_refs;
	} else {
		new_cfqq->new_cfqq = cfqq;
		cfqq->ref += new_process_refs;
	}
}

cfq_queue *cfq_select_queue(cfq_data *cfqd)
{
	cfq_queue *cfqq = cfqd->active_queue;
	cfq_queue *new_cfqq = nullptr;
	if (!cfqq)
		goto new_queue;
	if (!cfqd->rq_queued)
		return nullptr;
	if (cfqq_test<CFQ_CFQQ_FLAG_wait_busy>(cfqq) && !RB_EMPTY_ROOT(&cfqq->sort_list))
		goto expire;
	if (cfq_slice_used(cfqq) && !cfqq_test<CFQ_CFQQ_FLAG_must_dispatch>(cfqq)) {
		// Wait for the last requests of a group's only queue.
		if (cfqq->cfqg->nr_cfqq == 1 && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq->dispatched &&
		    cfq_should_idle(cfqd, cfqq))
			return nullptr;
		goto check_group_idle;
	}
	if (!RB_EMPTY_ROOT(&cfqq->sort_list))
		return cfqq;
	new_cfqq = cfq_close_cooperator(cfqd, cfqq);
	if (new_cfqq) {
		if (!cfqq->new_cfqq)
			cfq_setup_merge(cfqq, new_cfqq);
		goto expire;
	}
	if (timer_pending(&cfqd->idle_slice_timer))
		return nullptr;
	// A seeky queue early in its slice loses its idle window.
	if (cfqq_seeky(cfqq) && cfqq_test<CFQ_CFQQ_FLAG_idle_window>(cfqq) &&
	    (cfqq_test<CFQ_CFQQ_FLAG_slice_new>(cfqq) ||
	     static_cast<long>(cfqq->slice_end - jiffies) > static_cast<long>(jiffies - cfqq->slice_start))) {
		cfqq_clear<CFQ_CFQQ_FLAG_deep>(cfqq);
		cfqq_clear<CFQ_CFQQ_FLAG_idle_window>(cfqq);
	}
	if (cfqq->dispatched && cfq_should_idle(cfqd, cfqq))
		return nullptr;
check_group_idle:
	if (cfqd->cfq_group_idle && cfqq->cfqg->nr_cfqq == 1 && cfqq->cfqg->dispatched &&
	    !cfq_io_thinktime_big(cfqd, cfqq->cfqg->ttime, true))
		return nullptr;
expire:
	cfq_slice_expired(cfqd, false);
new_queue:
	if (!new_cfqq)
		cfq_choose_cfqg(cfqd);
	return cfq_set_active_queue(cfqd, new_cfqq);
}

int __cfq_forced_dispatch_cfqq(cfq_queue *cfqq)
{
	int dispatched = 0;
	while (cfqq->next_rq) {
		cfq_dispatch_insert(cfqq->cfqd->queue, cfqq->next_rq);
		dispatched++;
	}
	BUG_ON(!list_empty(&cfqq->fifo));
	__cfq_slice_expired(cfqq->cfqd, cfqq, false);
	return dispatched;
}

int cfq_forced_dispatch(cfq_data *cfqd)
{
	int dispatched = 0;
	cfq_slice_expired(cfqd, false);
	while (cfq_queue *cfqq = cfq_get_next_queue_forced(cfqd)) {
		__cfq_set_active_queue(cfqd, cfqq);
		dispatched += __cfq_forced_dispatch_cfqq(cfqq);
	}
	BUG_ON(cfqd->busy_queues);
	cfq_log(cfqd, "cfq forced_dispatch=%d", dispatched);
	return dispatched;
}

int cfq_dispatch_requests(struct request_queue *q, int force)
{
	cfq_data *cfqd = cfqd_of(q);
	if (!cfqd->busy_queues)
		return 0;
	if (force)
		return cfq_forced_dispatch(cfqd);
	cfq_queue *cfqq = cfq_select_queue(cfqd);
	if (!cfqq)
		return 0;
	if (!cfq_dispatch_request(cfqd, cfqq))
		return 0;
	cfqq->slice_dispatch++;
	cfqq_clear<CFQ_CFQQ_FLAG_must_dispatch>(cfqq);
	// An async queue that has sent its share, or an idle-class queue,
	// gives way at once to the others.
	if (cfqd->busy_queues > 1 &&
	    ((!cfqq_sync(cfqq) &&
	      cfqq->slice_dispatch >= cfq_rules::async_dispatch_limit(cfqd->cfq_slice_async_rq, level_index(cfqq->ioprio))) ||
	     cfq_class_idle(cfqq))) {
		cfqq->slice_end = jiffies + 1;
		cfq_slice_expired(cfqd, false);
	}
	cfq_log_cfqq(cfqd, cfqq, "dispatched a request");
	return 1;
}

void cfq_idle_slice_timer(unsigned long data)
{
	cfq_data *cfqd = reinterpret_cast<cfq_data *>(data);
	cfq_log(cfqd, "cfq idle timer fired");
	SpinLockIrqSaveGuard guard(*cfqd->queue->queue_lock);
	if (cfq_queue *cfqq = cfqd->active_queue) {
		if (cfqq_test<CFQ_CFQQ_FLAG_must_dispatch>(cfqq)) {
			cfq_schedule_dispatch(cfqd);
			return;
		}
		if (!cfq_slice_used(cfqq)) {
			if (!cfqd->busy_queues)
				return;
			if (!RB_EMPTY_ROOT(&cfqq->sort_list)) {
				cfq_schedule_dispatch(cfqd);
				return;
			}
			cfqq_clear<CFQ_CFQQ_FLAG_deep>(cfqq);
		}
	}
	cfq_slice_expired(cfqd, false);
	cfq_schedule_dispatch(cfqd);
}

void cfq_activate_request(struct request_queue *q, struct request *rq)
{
	cfq_data *cfqd = cfqd_of(q);
	cfqd->rq_in_driver++;
	cfq_log_cfqq(cfqd, RQ_CFQQ(rq), "activate rq, drv=%d", cfqd->rq_in_driver);
	cfqd->last_position = blk_rq_pos(rq) + blk_rq_sectors(rq);
}

void cfq_deactivate_request(struct request_queue *q, struct request *rq)
{
	cfq_data *cfqd = cfqd_of(q);
	WARN_ON(!cfqd->rq_in_driver);
	cfqd->rq_in_driver--;
	cfq_log_cfqq(cfqd, RQ_CFQQ(rq), "deactivate rq, drv=%d", cfqd->rq_in_driver);
}

void cfq_update_hw_tag(cfq_data *cfqd)
{
	cfq_queue *cfqq = cfqd->active_queue;
	if (cfqd->rq_in_driver > cfqd->hw_tag_est_depth)
		cfqd->hw_tag_est_depth = cfqd->rq_in_driver;
	if (cfqd->hw_tag == 1)
		return;
	if (cfqd->rq_in_driver <= CFQ_HW_QUEUE_MIN && cfqd->rq_queued <= CFQ_HW_QUEUE_MIN)
		return;
	// A queue that idles keeps the depth low on purpose: no sample.
	if (cfqq && cfqq_test<CFQ_CFQQ_FLAG_idle_window>(cfqq) &&
	    cfqq->dispatched + cfqq->queued[0] + cfqq->queued[1] < CFQ_HW_QUEUE_MIN && cfqd->rq_in_driver < CFQ_HW_QUEUE_MIN)
		return;
	if (cfqd->hw_tag_samples++ < 50)
		return;
	cfqd->hw_tag = cfqd->hw_tag_est_depth >= CFQ_HW_QUEUE_MIN ? 1 : 0;
}

bool cfq_should_wait_busy(cfq_data *cfqd, cfq_queue *cfqq)
{
	if (!RB_EMPTY_ROOT(&cfqq->sort_list) || cfqq->cfqg->nr_cfqq > 1)
		return false;
	if (cfq_io_thinktime_big(cfqd, cfqq->cfqg->ttime, true))
		return false;
	if (cfq_slice_used(cfqq))
		return true;
	cfq_io_cq *cic = cfqd->active_cic;
	if (cic && sample_valid(cic->ttime) &&
	    static_cast<long>(cfqq->slice_end - jiffies) < static_cast<long>(cic->ttime.ttime_mean))
		return true;
	return cfqq->slice_end - jiffies == 1;
}

void cfq_completed_request(struct request_queue *q, struct request *rq)
{
	cfq_queue *cfqq = RQ_CFQQ(rq);
	cfq_data *cfqd = cfqq->cfqd;
	const bool sync = rq_is_sync(rq);
	const unsigned long now = jiffies;

	cfq_log_cfqq(cfqd, cfqq, "complete rqnoidle %d", (rq->cmd_flags & REQ_NOIDLE) ? 1 : 0);
	cfq_update_hw_tag(cfqd);
	WARN_ON(!cfqd->rq_in_driver);
	WARN_ON(!cfqq->dispatched);
	cfqd->rq_in_driver--;
	cfqq->dispatched--;
	cfqq->cfqg->dispatched--;
	cfqd->rq_in_flight[cfqq_sync(cfqq)]--;
	cfqg_stats_update_completion(cfqq->cfqg, rq->start_time_ns, rq->io_start_time_ns, rq->cmd_flags);

	if (sync) {
		RQ_CIC(rq)->ttime.last_end_request = now;
		cfq_rb_root *st = cfqq_on_rr(cfqq) ? cfqq->service_tree
						   : st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
		st->ttime.last_end_request = now;
		if (!cfq_rules::before(now, rq->start_time + cfqd->cfq_fifo_expire[1]))
			cfqd->last_delayed_sync = now;
	}
	cfqq->cfqg->ttime.last_end_request = now;

	if (cfqd->active_queue == cfqq) {
		const bool cfqq_empty = RB_EMPTY_ROOT(&cfqq->sort_list);
		if (cfqq_test<CFQ_CFQQ_FLAG_slice_new>(cfqq)) {
			cfq_set_prio_slice(cfqd, cfqq);
			cfqq_clear<CFQ_CFQQ_FLAG_slice_new>(cfqq);
		}
		if (cfq_should_wait_busy(cfqd, cfqq)) {
			unsigned long extend_sl = cfqd->cfq_slice_idle ? cfqd->cfq_slice_idle : cfqd->cfq_group_idle;
			cfqq->slice_end = jiffies + extend_sl;
			cfqq_mark<CFQ_CFQQ_FLAG_wait_busy>(cfqq);
			cfq_log_cfqq(cfqd, cfqq, "will busy wait");
		}
		if (cfq_slice_used(cfqq) || cfq_class_idle(cfqq))
			cfq_slice_expired(cfqd, true);
		else if (sync && cfqq_empty && !cfq_close_cooperator(cfqd, cfqq))
			cfq_arm_slice_timer(cfqd);
	}
	if (!cfqd->rq_in_driver)
		cfq_schedule_dispatch(cfqd);
	(void)q;
}

// ---- Insertion side ----

bool cfq_should_preempt(cfq_data *cfqd, cfq_queue *new_cfqq, struct request *rq)
{
	cfq_queue *cfqq = cfqd->active_queue;
	if (!cfqq || cfq_class_idle(new_cfqq))
		return false;
	if (cfq_class_idle(cfqq))
		return true;
	if (cfq_class_rt(cfqq) && !cfq_class_rt(new_cfqq))
		return false;
	if (rq_is_sync(rq) && !cfqq_sync(cfqq))
		return true;
	if (new_cfqq->cfqg != cfqq->cfqg)
		return false;
	if (cfq_slice_used(cfqq))
		return true;
	if (cfqd->serving_wl_type == SYNC_NOIDLE_WORKLOAD && cfqq_type(new_cfqq) == SYNC_NOIDLE_WORKLOAD &&
	    new_cfqq->service_tree->count == 2 && RB_EMPTY_ROOT(&cfqq->sort_list))
		return true;
	if ((rq->cmd_flags & REQ_PRIO) && !cfqq->prio_pending)
		return true;
	if (cfq_class_rt(new_cfqq) && !cfq_class_rt(cfqq))
		return true;
	if (RB_EMPTY_ROOT(&cfqq->sort_list) && !cfq_should_idle(cfqd, cfqq))
		return true;
	if (!cfqd->active_cic || !cfqq_test<CFQ_CFQQ_FLAG_wait_request>(cfqq))
		return false;
	return cfq_rq_close(cfqd, rq);
}

void cfq_preempt_queue(cfq_data *cfqd, cfq_queue *cfqq)
{
	const enum wl_type_t old_type = cfqq_type(cfqd->active_queue);
	cfq_log_cfqq(cfqd, cfqq, "preempt");
	cfq_slice_expired(cfqd, true);
	if (old_type != cfqq_type(cfqq))
		cfqq->cfqg->saved_wl_slice = 0;
	BUG_ON(!cfqq_on_rr(cfqq));
	cfq_service_tree_add(cfqd, cfqq, true);
	cfqq->slice_end = 0;
	cfqq_mark<CFQ_CFQQ_FLAG_slice_new>(cfqq);
}

void cfq_update_io_thinktime(cfq_data *cfqd, cfq_queue *cfqq, cfq_io_cq *cic)
{
	if (cfqq_sync(cfqq)) {
		cfq_rules::update_think_time(cic->ttime, jiffies, cfqd->cfq_slice_idle);
		cfq_rules::update_think_time(cfqq->service_tree->ttime, jiffies, cfqd->cfq_slice_idle);
	}
	cfq_rules::update_think_time(cfqq->cfqg->ttime, jiffies, cfqd->cfq_group_idle);
}

void cfq_update_io_seektime(cfq_data *cfqd, cfq_queue *cfqq, struct request *rq)
{
	sector_t sdist = 0;
	if (cfqq->last_request_pos) {
		sdist = cfqq->last_request_pos < blk_rq_pos(rq) ? blk_rq_pos(rq) - cfqq->last_request_pos
								 : cfqq->last_request_pos - blk_rq_pos(rq);
	}
	cfqq->seek_history <<= 1;
	if (blk_queue_flag(cfqd->queue, QUEUE_FLAG_NONROT))
		cfqq->seek_history |= blk_rq_bytes(rq) < 32 * 1024;
	else
		cfqq->seek_history |= sdist > cfq_rules::seek_threshold;
}

void cfq_update_idle_window(cfq_data *cfqd, cfq_queue *cfqq, cfq_io_cq *cic)
{
	if (!cfqq_sync(cfqq) || cfq_class_idle(cfqq))
		return;
	const bool old_idle = cfqq_test<CFQ_CFQQ_FLAG_idle_window>(cfqq);
	bool enable_idle = old_idle;
	if (cfqq->queued[0] + cfqq->queued[1] >= 4)
		cfqq_mark<CFQ_CFQQ_FLAG_deep>(cfqq);
	if (cfqq->next_rq && (cfqq->next_rq->cmd_flags & REQ_NOIDLE))
		enable_idle = false;
	else if (!atomic_read(&cic->icq.ioc->active_ref) || !cfqd->cfq_slice_idle ||
		 (!cfqq_test<CFQ_CFQQ_FLAG_deep>(cfqq) && cfqq_seeky(cfqq)))
		enable_idle = false;
	else if (sample_valid(cic->ttime))
		enable_idle = cic->ttime.ttime_mean <= cfqd->cfq_slice_idle;
	if (old_idle != enable_idle) {
		cfq_log_cfqq(cfqd, cfqq, "idle=%d", enable_idle ? 1 : 0);
		if (enable_idle)
			cfqq_mark<CFQ_CFQQ_FLAG_idle_window>(cfqq);
		else
			cfqq_clear<CFQ_CFQQ_FLAG_idle_window>(cfqq);
	}
}

void cfq_rq_enqueued(cfq_data *cfqd, cfq_queue *cfqq, struct request *rq)
{
	cfq_io_cq *cic = RQ_CIC(rq);
	cfqd->rq_queued++;
	if (rq->cmd_flags & REQ_PRIO)
		cfqq->prio_pending++;
	cfq_update_io_thinktime(cfqd, cfqq, cic);
	cfq_update_io_seektime(cfqd, cfqq, rq);
	cfq_update_idle_window(cfqd, cfqq, cic);
	cfqq->last_request_pos = blk_rq_pos(rq) + blk_rq_sectors(rq);

	if (cfqq == cfqd->active_queue) {
		// The queue the disk idles for has its request: run at once
		// when it is worth it, else when the timer fires.
		if (cfqq_test<CFQ_CFQQ_FLAG_wait_request>(cfqq)) {
			if (blk_rq_bytes(rq) > PAGE_SIZE || cfqd->busy_queues > 1) {
				del_timer(&cfqd->idle_slice_timer);
				cfqq_clear<CFQ_CFQQ_FLAG_wait_request>(cfqq);
				__blk_run_queue(cfqd->queue);
			} else {
				cfqq_mark<CFQ_CFQQ_FLAG_must_dispatch>(cfqq);
			}
		}
	} else if (cfq_should_preempt(cfqd, cfqq, rq)) {
		cfq_preempt_queue(cfqd, cfqq);
		__blk_run_queue(cfqd->queue);
	}
}

// The task's own level and class where its context sets none.
unsigned short task_nice_ioprio(struct task_struct *task)
{
	return static_cast<unsigned short>((task_nice(task) + 20) / 5);
}

unsigned short task_nice_ioclass(struct task_struct *task)
{
	if (task->policy == SCHED_IDLE)
		return IOPRIO_CLASS_IDLE;
	if (task->policy == SCHED_FIFO || task->policy == SCHED_RR)
		return IOPRIO_CLASS_RT;
	return IOPRIO_CLASS_BE;
}

void cfq_init_prio_data(cfq_queue *cfqq, cfq_io_cq *cic)
{
	if (!cfqq_test<CFQ_CFQQ_FLAG_prio_changed>(cfqq))
		return;
	const int ioprio_class = IOPRIO_PRIO_CLASS(cic->ioprio);
	switch (ioprio_class) {
	default:
		printk(KERN_ERR "cfq: bad prio %x\n", ioprio_class);
		[[fallthrough]];
	case IOPRIO_CLASS_NONE:
		cfqq->ioprio = task_nice_ioprio(current);
		cfqq->ioprio_class = task_nice_ioclass(current);
		break;
	case IOPRIO_CLASS_RT:
	case IOPRIO_CLASS_BE:
		// The call refuses levels of 8 and more; a context set another
		// way still gets a level the tables hold.
		cfqq->ioprio = level_index(static_cast<unsigned short>(IOPRIO_PRIO_DATA(cic->ioprio)));
		cfqq->ioprio_class = static_cast<unsigned short>(ioprio_class);
		break;
	case IOPRIO_CLASS_IDLE:
		cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
		cfqq->ioprio = 7;
		cfqq_clear<CFQ_CFQQ_FLAG_idle_window>(cfqq);
		break;
	}
	cfqq->org_ioprio = cfqq->ioprio;
	cfqq_clear<CFQ_CFQQ_FLAG_prio_changed>(cfqq);
}

void cfq_insert_request(struct request_queue *q, struct request *rq)
{
	cfq_data *cfqd = cfqd_of(q);
	cfq_queue *cfqq = RQ_CFQQ(rq);
	cfq_log_cfqq(cfqd, cfqq, "insert_request");
	cfq_init_prio_data(cfqq, RQ_CIC(rq));
	rq->fifo_time = jiffies + cfqd->cfq_fifo_expire[rq_is_sync(rq)];
	list_add_tail(&rq->queuelist, &cfqq->fifo);
	cfq_add_rq_rb(rq);
	blkg_rwstat_add(&RQ_CFQG(rq)->stats.queued, rq->cmd_flags, 1);
	cfq_rq_enqueued(cfqd, cfqq, rq);
}

// ---- Queues of processes and request binding ----

void cfq_init_cfqq(cfq_data *cfqd, cfq_queue *cfqq, pid_t pid, bool is_sync)
{
	RB_CLEAR_NODE(&cfqq->rb_node);
	RB_CLEAR_NODE(&cfqq->p_node);
	cfqq->sort_list = RB_ROOT;
	INIT_LIST_HEAD(&cfqq->fifo);
	cfqq->ref = 0;
	cfqq->cfqd = cfqd;
	cfqq_mark<CFQ_CFQQ_FLAG_prio_changed>(cfqq);
	if (is_sync) {
		cfqq_mark<CFQ_CFQQ_FLAG_idle_window>(cfqq);
		cfqq_mark<CFQ_CFQQ_FLAG_sync>(cfqq);
	}
	cfqq->pid = pid;
}

void cfq_link_cfqq_cfqg(cfq_queue *cfqq, cfq_group *cfqg)
{
	cfqq->cfqg = cfqg;
	cfqg_get(cfqg);
}

void cfq_put_queue(cfq_queue *cfqq)
{
	cfq_data *cfqd = cfqq->cfqd;
	BUG_ON(cfqq->ref <= 0);
	if (--cfqq->ref)
		return;
	cfq_log_cfqq(cfqd, cfqq, "put_queue");
	BUG_ON(rb_first(&cfqq->sort_list));
	BUG_ON(cfqq->allocated[READ] + cfqq->allocated[WRITE]);
	cfq_group *cfqg = cfqq->cfqg;
	if (cfqd->active_queue == cfqq) {
		__cfq_slice_expired(cfqd, cfqq, false);
		cfq_schedule_dispatch(cfqd);
	}
	BUG_ON(cfqq_on_rr(cfqq));
	BUG_ON(cfqq == &cfqd->oom_cfqq);
	kmem_cache_free(cfq_pool, cfqq);
	cfqg_put(cfqg);
}

void cfq_put_cooperator(cfq_queue *cfqq)
{
	cfq_queue *__cfqq = cfqq->new_cfqq;
	while (__cfqq) {
		if (__cfqq == cfqq) {
			WARN(1, "cfqq->new_cfqq loop detected\n");
			break;
		}
		cfq_queue *next = __cfqq->new_cfqq;
		cfq_put_queue(__cfqq);
		__cfqq = next;
	}
}

void cfq_exit_cfqq(cfq_data *cfqd, cfq_queue *cfqq)
{
	if (cfqq == cfqd->active_queue) {
		__cfq_slice_expired(cfqd, cfqq, false);
		cfq_schedule_dispatch(cfqd);
	}
	cfq_put_cooperator(cfqq);
	cfq_put_queue(cfqq);
}

void cfq_init_icq(struct io_cq *icq) { icq_to_cic(icq)->ttime.last_end_request = jiffies; }

void cfq_exit_icq(struct io_cq *icq)
{
	cfq_io_cq *cic = icq_to_cic(icq);
	cfq_data *cfqd = cic_to_cfqd(cic);
	for (cfq_queue *&cfqq : cic->cfqq) {
		if (cfqq) {
			cfq_exit_cfqq(cfqd, cfqq);
			cfqq = nullptr;
		}
	}
}

// The group of the bio's (or the task's) block control group on this
// disk, created with its missing ancestors; none when it cannot be had.
// Queue lock held.
cfq_group *cfq_lookup_create_cfqg(cfq_data *cfqd, struct bio *bio)
{
	RcuReadGuard rcu;
	struct blkcg *blkcg = bio_blkcg(bio);
	if (blkcg == &blkcg_root)
		return cfqd->root_group;
	struct blkcg_gq *blkg = blkg_lookup_create(blkcg, cfqd->queue);
	if (IS_ERR(blkg))
		return nullptr;
	return blkg_to_cfqg(blkg);
}

// The queue for a new request of the context: its own one, or a new one
// for it. A sleeping allocation lets the queue lock go through `guard`
// (none: the caller may not sleep) and looks again afterwards. The oom
// queue stands in when memory is short or no group can be had.
cfq_queue *cfq_find_alloc_queue(cfq_data *cfqd, bool is_sync, cfq_io_cq *cic, struct bio *bio, gfp_t gfp_mask,
				SpinLockIrqGuard *guard)
{
	cfq_queue *cfqq, *new_cfqq = nullptr;
	for (;;) {
		cfq_group *cfqg = cfq_lookup_create_cfqg(cfqd, bio);
		if (!cfqg) {
			cfqq = &cfqd->oom_cfqq;
			break;
		}
		// Shared asynchronous queues serve every group: they belong
		// to the root group.
		if (!is_sync)
			cfqg = cfqd->root_group;
		// The context's own synchronous queue stands. Its asynchronous
		// one is of the priority being replaced: the slot of the new
		// priority had none, so a new queue is made for it.
		cfqq = is_sync ? cic->cfqq[1] : nullptr;
		if (cfqq && cfqq != &cfqd->oom_cfqq)
			break;
		cfqq = nullptr;
		if (new_cfqq) {
			cfqq = new_cfqq;
			new_cfqq = nullptr;
		} else if (guard && gfpflags_allow_blocking(gfp_mask)) {
			new_cfqq = static_cast<cfq_queue *>(guard->call_unlocked([&] {
				return kmem_cache_alloc_node(cfq_pool, gfp_mask | GFP_ZERO, cfqd->queue->node);
			}));
			if (new_cfqq)
				continue;
		} else {
			cfqq = static_cast<cfq_queue *>(
				kmem_cache_alloc_node(cfq_pool, (gfp_mask & ~GFP_WAIT) | GFP_ZERO, cfqd->queue->node));
		}
		if (cfqq) {
			cfq_init_cfqq(cfqd, cfqq, current->pid, is_sync);
			cfq_init_prio_data(cfqq, cic);
			cfq_link_cfqq_cfqg(cfqq, cfqg);
			cfq_log_cfqq(cfqd, cfqq, "alloced");
		} else {
			cfqq = &cfqd->oom_cfqq;
		}
		break;
	}
	if (new_cfqq)
		kmem_cache_free(cfq_pool, new_cfqq);
	return cfqq;
}

// The shared async queue slot of a class and level.
cfq_queue **cfq_async_queue_prio(cfq_data *cfqd, int ioprio_class, int ioprio)
{
	switch (ioprio_class) {
	case IOPRIO_CLASS_RT:
		return &cfqd->async_cfqq[0][level_index(static_cast<unsigned short>(ioprio))];
	case IOPRIO_CLASS_IDLE:
		return &cfqd->async_idle_cfqq;
	default:
		return &cfqd->async_cfqq[1][level_index(static_cast<unsigned short>(ioprio))];
	}
}

cfq_queue *cfq_get_queue(cfq_data *cfqd, bool is_sync, cfq_io_cq *cic, struct bio *bio, gfp_t gfp_mask,
			 SpinLockIrqGuard *guard)
{
	cfq_queue **async_cfqq = nullptr;
	cfq_queue *cfqq = nullptr;
	if (!is_sync) {
		int ioprio_class = IOPRIO_PRIO_CLASS(cic->ioprio);
		int ioprio = IOPRIO_PRIO_DATA(cic->ioprio);
		if (ioprio_class != IOPRIO_CLASS_RT && ioprio_class != IOPRIO_CLASS_BE &&
		    ioprio_class != IOPRIO_CLASS_IDLE) {
			ioprio = task_nice_ioprio(current);
			ioprio_class = task_nice_ioclass(current);
		}
		async_cfqq = cfq_async_queue_prio(cfqd, ioprio_class, ioprio);
		cfqq = *async_cfqq;
	}
	if (!cfqq)
		cfqq = cfq_find_alloc_queue(cfqd, is_sync, cic, bio, gfp_mask, guard);
	// The fallback queue never takes a slot: a slot once filled is kept
	// for the instance's life, and the fallback stands in only until an
	// allocation (or a group look-up) succeeds again.
	if (async_cfqq && !*async_cfqq && cfqq != &cfqd->oom_cfqq) {
		cfqq->ref++;
		*async_cfqq = cfqq;
	}
	cfqq->ref++;
	return cfqq;
}

void check_ioprio_changed(cfq_io_cq *cic, struct bio *bio)
{
	const int ioprio = cic->icq.ioc->ioprio;
	if (cic->ioprio == ioprio)
		return;
	// The new priority first: the async queue is that of the new one.
	cic->ioprio = ioprio;
	cfq_data *cfqd = cic_to_cfqd(cic);
	if (cfq_queue *cfqq = cic->cfqq[0]) {
		cfq_queue *new_cfqq = cfq_get_queue(cfqd, false, cic, bio, GFP_ATOMIC, nullptr);
		cic->cfqq[0] = new_cfqq;
		cfq_put_queue(cfqq);
	}
	if (cfq_queue *cfqq = cic->cfqq[1])
		cfqq_mark<CFQ_CFQQ_FLAG_prio_changed>(cfqq);
}

// The task (or bio) now belongs to another block control group: its
// synchronous queue stays with the old group, and the next synchronous
// request gets a queue in the new one.
void check_blkcg_changed(cfq_io_cq *cic, struct bio *bio)
{
	u64 id;
	{
		RcuReadGuard rcu;
		id = bio_blkcg(bio)->id;
	}
	if (cic->blkcg_id == id)
		return;
	if (cfq_queue *sync_cfqq = cic->cfqq[1]) {
		cfq_log_cfqq(cic_to_cfqd(cic), sync_cfqq, "changed cgroup");
		cic->cfqq[1] = nullptr;
		cfq_put_queue(sync_cfqq);
	}
	cic->blkcg_id = id;
}

cfq_queue *cfq_merge_cfqqs(cfq_io_cq *cic, cfq_queue *cfqq)
{
	cfq_log_cfqq(cfqq->cfqd, cfqq, "merging with queue %p", static_cast<void *>(cfqq->new_cfqq));
	cic->cfqq[1] = cfqq->new_cfqq;
	cfqq_mark<CFQ_CFQQ_FLAG_coop>(cfqq->new_cfqq);
	cfq_put_queue(cfqq);
	return cic->cfqq[1];
}

// A merged queue found seeky is split: the last process keeps it, any
// other leaves it (none: look again).
cfq_queue *split_cfqq(cfq_io_cq *cic, cfq_queue *cfqq)
{
	cfq_log_cfqq(cfqq->cfqd, cfqq, "breaking apart cfqq");
	if (cfqq_process_refs(cfqq) == 1) {
		cfqq->pid = current->pid;
		cfqq_clear<CFQ_CFQQ_FLAG_coop>(cfqq);
		cfqq_clear<CFQ_CFQQ_FLAG_split_coop>(cfqq);
		return cfqq;
	}
	cic->cfqq[1] = nullptr;
	cfq_put_cooperator(cfqq);
	cfq_put_queue(cfqq);
	return nullptr;
}

int cfq_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t gfp_mask)
{
	cfq_data *cfqd = cfqd_of(q);
	cfq_io_cq *cic = RQ_CIC(rq);
	const int rw = rq_data_dir(rq);
	const bool is_sync = rq_is_sync(rq);
	SpinLockIrqGuard guard(*q->queue_lock);
	check_ioprio_changed(cic, bio);
	check_blkcg_changed(cic, bio);
	cfq_queue *cfqq;
	for (;;) {
		cfqq = cic->cfqq[is_sync];
		if (!cfqq || cfqq == &cfqd->oom_cfqq) {
			cfqq = cfq_get_queue(cfqd, is_sync, cic, bio, gfp_mask, &guard);
			// The lookup may let the queue lock go to allocate: another
			// task of this context can have replaced or dropped the
			// pointer meanwhile. The context's reference goes with
			// what it holds now (the fallback's never the last: the
			// instance keeps it).
			cfq_queue *held = cic->cfqq[is_sync];
			cic->cfqq[is_sync] = cfqq;
			if (held)
				cfq_put_queue(held);
			break;
		}
		if (cfqq_test<CFQ_CFQQ_FLAG_coop>(cfqq) && cfqq_test<CFQ_CFQQ_FLAG_split_coop>(cfqq)) {
			cfqq = split_cfqq(cic, cfqq);
			if (!cfqq)
				continue;
		}
		if (cfqq->new_cfqq)
			cfqq = cfq_merge_cfqqs(cic, cfqq);
		break;
	}
	cfqq->allocated[rw]++;
	cfqq->ref++;
	cfqg_get(cfqq->cfqg);
	rq->elv.priv[0] = cfqq;
	rq->elv.priv[1] = cfqq->cfqg;
	return 0;
}

void cfq_put_request(struct request *rq)
{
	cfq_queue *cfqq = RQ_CFQQ(rq);
	if (!cfqq)
		return;
	const int rw = rq_data_dir(rq);
	BUG_ON(!cfqq->allocated[rw]);
	cfqq->allocated[rw]--;
	cfqg_put(RQ_CFQG(rq));
	rq->elv.priv[0] = nullptr;
	rq->elv.priv[1] = nullptr;
	cfq_put_queue(cfqq);
}

int cfq_may_queue(struct request_queue *q, int rw)
{
	cfq_data *cfqd = cfqd_of(q);
	cfq_io_cq *cic = cfq_cic_lookup(cfqd, current->io_context);
	if (!cic)
		return ELV_MQUEUE_MAY;
	const bool is_sync = !(rw & REQ_WRITE) || (rw & REQ_SYNC);
	cfq_queue *cfqq = cic->cfqq[is_sync];
	if (!cfqq)
		return ELV_MQUEUE_MAY;
	cfq_init_prio_data(cfqq, cic);
	// The queue the disk idles for may always have its request.
	if (cfqq_test<CFQ_CFQQ_FLAG_wait_request>(cfqq) && !cfqq_test<CFQ_CFQQ_FLAG_must_alloc_slice>(cfqq)) {
		cfqq_mark<CFQ_CFQQ_FLAG_must_alloc_slice>(cfqq);
		return ELV_MQUEUE_MUST;
	}
	return ELV_MQUEUE_MAY;
}

// ---- Merging ----

int cfq_allow_merge(struct request_queue *q, struct request *rq, struct bio *bio)
{
	if (cfq_bio_sync(bio) && !rq_is_sync(rq))
		return false;
	cfq_io_cq *cic = cfq_cic_lookup(cfqd_of(q), current->io_context);
	if (!cic)
		return false;
	return cic->cfqq[cfq_bio_sync(bio)] == RQ_CFQQ(rq);
}

int cfq_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	cfq_io_cq *cic = cfq_cic_lookup(cfqd_of(q), current->io_context);
	if (!cic)
		return ELV_NO_MERGE;
	cfq_queue *cfqq = cic->cfqq[cfq_bio_sync(bio)];
	if (!cfqq)
		return ELV_NO_MERGE;
	struct request *__rq = elv_rb_find(&cfqq->sort_list, bio_end_sector(bio));
	if (__rq && elv_rq_merge_ok(__rq, bio)) {
		*req = __rq;
		return ELV_FRONT_MERGE;
	}
	return ELV_NO_MERGE;
}

void cfq_merged_request(struct request_queue *, struct request *req, int type)
{
	if (type == ELV_FRONT_MERGE) {
		// Counted again as it re-enters its queue's order.
		cfq_group *cfqg = RQ_CFQG(req);
		blkg_rwstat_sub(&cfqg->stats.queued, req->cmd_flags, 1);
		cfq_reposition_rq_rb(RQ_CFQQ(req), req);
		blkg_rwstat_add(&cfqg->stats.queued, req->cmd_flags, 1);
	}
}

void cfq_bio_merged(struct request_queue *, struct request *req, struct bio *bio)
{
	blkg_rwstat_add(&RQ_CFQG(req)->stats.merged, bio->bi_rw, 1);
}

void cfq_merged_requests(struct request_queue *q, struct request *rq, struct request *next)
{
	cfq_data *cfqd = cfqd_of(q);
	cfq_queue *cfqq = RQ_CFQQ(rq);
	if (!list_empty(&rq->queuelist) && !list_empty(&next->queuelist) &&
	    cfq_rules::before(next->fifo_time, rq->fifo_time) && cfqq == RQ_CFQQ(next)) {
		list_move(&rq->queuelist, &next->queuelist);
		rq->fifo_time = next->fifo_time;
	}
	if (cfqq->next_rq == next)
		cfqq->next_rq = rq;
	cfq_remove_request(next);
	blkg_rwstat_add(&RQ_CFQG(rq)->stats.merged, next->cmd_flags, 1);
	cfqq = RQ_CFQQ(next);
	if (cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq != cfqd->active_queue)
		cfq_del_cfqq_rr(cfqd, cfqq);
}

// ---- Instance life ----

void cfq_shutdown_timer_wq(cfq_data *cfqd)
{
	del_timer_sync(&cfqd->idle_slice_timer);
	cancel_work_sync(&cfqd->unplug_work);
}

void cfq_put_async_queues(cfq_data *cfqd)
{
	for (auto &row : cfqd->async_cfqq) {
		for (auto &slot : row) {
			if (slot) {
				cfq_put_queue(slot);
				slot = nullptr;
			}
		}
	}
	if (cfqd->async_idle_cfqq) {
		cfq_put_queue(cfqd->async_idle_cfqq);
		cfqd->async_idle_cfqq = nullptr;
	}
}

void cfq_exit_queue(struct elevator_queue *e)
{
	auto *cfqd = static_cast<cfq_data *>(e->elevator_data);
	struct request_queue *q = cfqd->queue;
	cfq_shutdown_timer_wq(cfqd);
	{
		SpinLockIrqGuard guard(*q->queue_lock);
		if (cfqd->active_queue)
			__cfq_slice_expired(cfqd, cfqd->active_queue, false);
		cfq_put_async_queues(cfqd);
	}
	cfq_shutdown_timer_wq(cfqd);
	// The groups' CFQ data goes with the policy; their statistics go
	// to their parents as each goes offline.
	blkcg_deactivate_policy(q, &blkcg_policy_cfq);
	kfree(cfqd);
}

int cfq_init_queue(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	auto *cfqd = static_cast<cfq_data *>(kzalloc_node(sizeof(cfq_data), GFP_KERNEL, q->node));
	if (!cfqd) {
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	eq->elevator_data = cfqd;
	cfqd->queue = q;
	cfq_rb_root_init(&cfqd->grp_service_tree);

	// Every group of the disk gets its CFQ data, the root group first.
	int ret = blkcg_activate_policy(q, &blkcg_policy_cfq);
	if (ret) {
		kfree(cfqd);
		kobject_put(&eq->kobj);
		return ret;
	}

	for (auto &t : cfqd->prio_trees)
		t = RB_ROOT;
	// The fallback queue for requests that find no memory for their own.
	cfq_init_cfqq(cfqd, &cfqd->oom_cfqq, 1, false);
	cfqd->oom_cfqq.ref++;
	{
		QueueLockGuard guard(q);
		cfq_group *root = blkg_to_cfqg(q->root_blkg);
		root->weight = CFQ_WEIGHT_ROOT;
		root->leaf_weight = CFQ_WEIGHT_ROOT;
		cfqd->root_group = root;
		// The root group lives as long as the policy is active on the
		// queue: the fallback queue holds no reference of its own.
		cfq_link_cfqq_cfqg(&cfqd->oom_cfqq, root);
		cfqg_put(root);
	}

	setup_timer(&cfqd->idle_slice_timer, cfq_idle_slice_timer, reinterpret_cast<unsigned long>(cfqd));
	INIT_WORK(&cfqd->unplug_work, cfq_kick_queue);

	cfqd->cfq_quantum = cfq_quantum_default;
	cfqd->cfq_fifo_expire[0] = cfq_fifo_expire_default[0];
	cfqd->cfq_fifo_expire[1] = cfq_fifo_expire_default[1];
	cfqd->cfq_back_max = cfq_back_max_default;
	cfqd->cfq_back_penalty = cfq_back_penalty_default;
	cfqd->cfq_slice[0] = cfq_slice_async_default;
	cfqd->cfq_slice[1] = cfq_slice_sync_default;
	cfqd->cfq_target_latency = cfq_target_latency_default;
	cfqd->cfq_slice_async_rq = cfq_slice_async_rq_default;
	cfqd->cfq_slice_idle = cfq_slice_idle_default;
	cfqd->cfq_group_idle = cfq_group_idle_default;
	cfqd->cfq_latency = 1;
	cfqd->hw_tag = -1;
	cfqd->last_delayed_sync = jiffies - cfq_rules::ticks_per_second;

	QueueLockGuard guard(q);
	q->elevator = eq;
	return 0;
}

constinit struct elevator_type iosched_cfq = {
	.ops =
		{
			.elevator_merge_fn = cfq_merge,
			.elevator_merged_fn = cfq_merged_request,
			.elevator_merge_req_fn = cfq_merged_requests,
			.elevator_allow_merge_fn = cfq_allow_merge,
			.elevator_bio_merged_fn = cfq_bio_merged,
			.elevator_dispatch_fn = cfq_dispatch_requests,
			.elevator_add_req_fn = cfq_insert_request,
			.elevator_activate_req_fn = cfq_activate_request,
			.elevator_deactivate_req_fn = cfq_deactivate_request,
			.elevator_completed_req_fn = cfq_completed_request,
			.elevator_former_req_fn = elv_rb_former_request,
			.elevator_latter_req_fn = elv_rb_latter_request,
			.elevator_init_icq_fn = cfq_init_icq,
			.elevator_exit_icq_fn = cfq_exit_icq,
			.elevator_set_req_fn = cfq_set_request,
			.elevator_put_req_fn = cfq_put_request,
			.elevator_may_queue_fn = cfq_may_queue,
			.elevator_init_fn = cfq_init_queue,
			.elevator_exit_fn = cfq_exit_queue,
		},
	.icq_size = sizeof(cfq_io_cq),
	.icq_align = alignof(cfq_io_cq),
	.elevator_attrs = cfq_attrs,
	.elevator_name = "cfq",
	.elevator_owner = THIS_MODULE,
};
static_assert(alignof(cfq_io_cq) >= 8);

} // namespace

extern "C" int cfq_init(void)
{
	if (!cfq_slice_async_default)
		cfq_slice_async_default = 1;
	if (!cfq_slice_idle_default)
		cfq_slice_idle_default = 1;
	if (!cfq_group_idle_default)
		cfq_group_idle_default = 1;
	if (int ret = blkcg_policy_register(&blkcg_policy_cfq))
		return ret;
	cfq_pool = kmem_cache_create("cfq_queue", sizeof(cfq_queue), alignof(cfq_queue), 0, nullptr);
	if (!cfq_pool) {
		blkcg_policy_unregister(&blkcg_policy_cfq);
		return -ENOMEM;
	}
	if (int ret = elv_register(&iosched_cfq)) {
		kmem_cache_destroy(cfq_pool);
		cfq_pool = nullptr;
		blkcg_policy_unregister(&blkcg_policy_cfq);
		return ret;
	}
	return 0;
}

extern "C" void cfq_exit(void)
{
	blkcg_policy_unregister(&blkcg_policy_cfq);
	elv_unregister(&iosched_cfq);
	kmem_cache_destroy(cfq_pool);
	cfq_pool = nullptr;
}
