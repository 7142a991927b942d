// Block I/O throttling: per control group and disk, limits on bytes and
// I/Os per second in each direction. A bio over its group's limits is held
// on the group's service queue, in submission order, and released by the
// queue's pending timer when its time comes, a bounded number at a time;
// released bios are issued again from the "kthrotld" work queue. Held bios
// are never failed.
//
// All throttling state of a queue is under the queue lock (interrupts
// off); the admission fast path of a group without rules reads only
// has_rules and the per-CPU statistics, under RCU. A qnode on a queued
// list holds a reference on its group, so a group with held bios outlives
// its cgroup until they have left.
#include <varno/bio.h>
#include <varno/blk-cgroup.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/cgroup.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/iocontext.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/rbtree.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/workqueue.h>

#include "blk-throttle-rules.h"
#include "blk-throttle.h"
#include "blk.h"

static_assert(HZ == throtl_rules::ticks_per_second, "the throttling constants count in scheduler ticks");

namespace {

using throtl_rules::no_bps_limit;
using throtl_rules::no_iops_limit;
using throtl_rules::tick_before;

// Per group and round: 8 bios, three quarters of them reads; 32 per round.
constexpr unsigned int throtl_grp_quantum = 8;
constexpr unsigned int throtl_quantum = 32;

constinit struct workqueue_struct *kthrotld_workqueue;

// Groups waiting for their statistics; under tg_stats_alloc_lock.
DEFINE_SPINLOCK(tg_stats_alloc_lock);
constinit struct list_head tg_stats_alloc_list = {&tg_stats_alloc_list, &tg_stats_alloc_list};
void tg_stats_alloc_fn(struct work_struct *work);
constinit struct delayed_work tg_stats_alloc_work = {};

struct blkcg_gq *tg_to_blkg(struct throtl_grp *tg)
{
	return pd_to_blkg(&tg->pd);
}

// The group owning a service queue, or none for the top queue.
struct throtl_grp *sq_to_tg(struct throtl_service_queue *sq)
{
	if (sq && sq->parent_sq)
		return container_of(sq, struct throtl_grp, service_queue);
	return nullptr;
}

struct throtl_data *sq_to_td(struct throtl_service_queue *sq)
{
	if (struct throtl_grp *tg = sq_to_tg(sq))
		return tg->td;
	return container_of(sq, struct throtl_data, service_queue);
}

void throtl_pending_timer_fn(unsigned long arg);

void throtl_qnode_init(struct throtl_qnode *qn, struct throtl_grp *tg)
{
	INIT_LIST_HEAD(&qn->node);
	bio_list_init(&qn->bios);
	qn->tg = tg;
}

void throtl_service_queue_init(struct throtl_service_queue *sq, struct throtl_service_queue *parent_sq)
{
	INIT_LIST_HEAD(&sq->queued[0]);
	INIT_LIST_HEAD(&sq->queued[1]);
	sq->nr_queued[0] = sq->nr_queued[1] = 0;
	sq->pending_tree = RB_ROOT;
	sq->first_pending = nullptr;
	sq->nr_pending = 0;
	sq->first_pending_disptime = 0;
	sq->parent_sq = parent_sq;
	setup_timer(&sq->pending_timer, throtl_pending_timer_fn, reinterpret_cast<unsigned long>(sq));
}

// ---- Queued bios ----

// Appends the bio to the qnode and the qnode, if new there, to the list;
// a qnode on a list holds a reference on its group.
void throtl_qnode_add_bio(struct bio *bio, struct throtl_qnode *qn, struct list_head *queued)
{
	bio_list_add(&qn->bios, bio);
	if (list_empty(&qn->node)) {
		list_add_tail(&qn->node, queued);
		blkg_get(tg_to_blkg(qn->tg));
	}
}

struct bio *throtl_peek_queued(struct list_head *queued)
{
	if (list_empty(queued))
		return nullptr;
	struct throtl_qnode *qn = list_first_entry(queued, struct throtl_qnode, node);
	struct bio *bio = qn->bios.head;
	WARN_ON_ONCE(!bio);
	return bio;
}

// Takes the first bio of the list. An emptied qnode leaves the list; its
// group reference goes to *tg_to_put when asked for, else is dropped. A
// qnode that still holds bios goes to the end, so groups take turns.
struct bio *throtl_pop_queued(struct list_head *queued, struct throtl_grp **tg_to_put)
{
	if (list_empty(queued))
		return nullptr;
	struct throtl_qnode *qn = list_first_entry(queued, struct throtl_qnode, node);
	struct bio *bio = bio_list_pop(&qn->bios);
	WARN_ON_ONCE(!bio);
	if (bio_list_empty(&qn->bios)) {
		list_del_init(&qn->node);
		if (tg_to_put)
			*tg_to_put = qn->tg;
		else
			blkg_put(tg_to_blkg(qn->tg));
	} else {
		list_move_tail(&qn->node, queued);
	}
	return bio;
}

// ---- The pending tree ----

struct throtl_grp *throtl_rb_first(struct throtl_service_queue *parent_sq)
{
	if (!parent_sq->nr_pending)
		return nullptr;
	if (!parent_sq->first_pending)
		parent_sq->first_pending = rb_first(&parent_sq->pending_tree);
	return parent_sq->first_pending ? rb_entry(parent_sq->first_pending, struct throtl_grp, rb_node) : nullptr;
}

void throtl_rb_erase(struct rb_node *n, struct throtl_service_queue *parent_sq)
{
	if (parent_sq->first_pending == n)
		parent_sq->first_pending = nullptr;
	rb_erase(n, &parent_sq->pending_tree);
	RB_CLEAR_NODE(n);
	parent_sq->nr_pending--;
}

void update_min_dispatch_time(struct throtl_service_queue *parent_sq)
{
	if (struct throtl_grp *tg = throtl_rb_first(parent_sq))
		parent_sq->first_pending_disptime = tg->disptime;
}

// Equal keys go right, so groups of one time keep their order.
void tg_service_queue_add(struct throtl_grp *tg)
{
	struct throtl_service_queue *parent_sq = tg->service_queue.parent_sq;
	if (rb_insert_ordered(&tg->rb_node, &parent_sq->pending_tree, [tg](struct rb_node *other) {
		    return tick_before(tg->disptime, rb_entry(other, struct throtl_grp, rb_node)->disptime);
	    }))
		parent_sq->first_pending = &tg->rb_node;
}

void throtl_enqueue_tg(struct throtl_grp *tg)
{
	if (tg->flags & THROTL_TG_PENDING)
		return;
	tg_service_queue_add(tg);
	tg->flags |= THROTL_TG_PENDING;
	tg->service_queue.parent_sq->nr_pending++;
}

void throtl_dequeue_tg(struct throtl_grp *tg)
{
	if (!(tg->flags & THROTL_TG_PENDING))
		return;
	throtl_rb_erase(&tg->rb_node, tg->service_queue.parent_sq);
	tg->flags &= ~THROTL_TG_PENDING;
}

void throtl_schedule_pending_timer(struct throtl_service_queue *sq, unsigned long expires)
{
	mod_timer(&sq->pending_timer, expires);
}

// Arms the timer for the earliest child; true when the caller may stop
// (nothing pending, or the time is still ahead), false when dispatch is
// due now.
bool throtl_schedule_next_dispatch(struct throtl_service_queue *sq, bool force)
{
	if (!sq->nr_pending)
		return true;
	update_min_dispatch_time(sq);
	if (force || time_after(sq->first_pending_disptime, jiffies)) {
		throtl_schedule_pending_timer(sq, sq->first_pending_disptime);
		return true;
	}
	return false;
}

// ---- Slices ----

void throtl_start_new_slice(struct throtl_grp *tg, int rw)
{
	tg->bytes_disp[rw] = 0;
	tg->io_disp[rw] = 0;
	tg->slice_start[rw] = jiffies;
	tg->slice_end[rw] = jiffies + throtl_rules::slice;
}

void throtl_start_new_slice_with_credit(struct throtl_grp *tg, int rw, unsigned long start)
{
	tg->bytes_disp[rw] = 0;
	tg->io_disp[rw] = 0;
	if (time_after_eq(start, tg->slice_start[rw]))
		tg->slice_start[rw] = start;
	tg->slice_end[rw] = jiffies + throtl_rules::slice;
}

// Trimming and extending both end the slice on a slice boundary.
void throtl_set_slice_end(struct throtl_grp *tg, int rw, unsigned long end)
{
	tg->slice_end[rw] = throtl_rules::round_up_to_slice(end);
}

bool throtl_slice_used(struct throtl_grp *tg, int rw)
{
	return !throtl_rules::tick_in_range(jiffies, tg->slice_start[rw], tg->slice_end[rw]);
}

// Gives back what the limits allowed over the whole slices that passed.
void throtl_trim_slice(struct throtl_grp *tg, int rw)
{
	BUG_ON(time_before(tg->slice_end[rw], tg->slice_start[rw]));
	if (throtl_slice_used(tg, rw))
		return;
	throtl_set_slice_end(tg, rw, jiffies + throtl_rules::slice);
	const unsigned long n = (jiffies - tg->slice_start[rw]) / throtl_rules::slice;
	if (!n)
		return;
	const throtl_rules::trim t = throtl_rules::trim_amount(tg->bps[rw], tg->iops[rw], n);
	if (!t.bytes && !t.io)
		return;
	tg->bytes_disp[rw] = tg->bytes_disp[rw] >= t.bytes ? tg->bytes_disp[rw] - t.bytes : 0;
	tg->io_disp[rw] = tg->io_disp[rw] >= t.io ? static_cast<u32>(tg->io_disp[rw] - t.io) : 0;
	tg->slice_start[rw] += n * throtl_rules::slice;
}

// Whether the bio may go now; its wait in ticks otherwise.
bool tg_may_dispatch(struct throtl_grp *tg, struct bio *bio, unsigned long *wait)
{
	const int rw = bio_data_dir(bio);
	// Only the first held bio of a direction is ever asked about.
	BUG_ON(tg->service_queue.nr_queued[rw] && bio != throtl_peek_queued(&tg->service_queue.queued[rw]));
	if (tg->bps[rw] == no_bps_limit && tg->iops[rw] == no_iops_limit) {
		if (wait)
			*wait = 0;
		return true;
	}
	if (throtl_slice_used(tg, rw))
		throtl_start_new_slice(tg, rw);
	else if (time_before(tg->slice_end[rw], jiffies + throtl_rules::slice))
		throtl_set_slice_end(tg, rw, jiffies + throtl_rules::slice);
	const unsigned long w = throtl_rules::dispatch_wait(tg->bps[rw], tg->iops[rw], tg->bytes_disp[rw],
							    tg->io_disp[rw], bio->bi_iter.bi_size,
							    jiffies - tg->slice_start[rw]);
	if (wait)
		*wait = w;
	if (!w)
		return true;
	if (time_before(tg->slice_end[rw], jiffies + w))
		throtl_set_slice_end(tg, rw, jiffies + w);
	return false;
}

// ---- Statistics ----

void throtl_update_dispatch_stats(struct blkcg_gq *blkg, u64 bytes, unsigned long rw)
{
	struct throtl_grp *tg = blkg_to_tg(blkg);
	struct tg_stats_cpu *stats = READ_ONCE(tg->stats_cpu);
	if (!stats)
		return;
	IrqSaveGuard irqs;
	struct tg_stats_cpu *mine = this_cpu_ptr(stats);
	blkg_rwstat_add(&mine->serviced, rw, 1);
	blkg_rwstat_add(&mine->service_bytes, rw, bytes);
}

void throtl_charge_bio(struct throtl_grp *tg, struct bio *bio)
{
	const int rw = bio_data_dir(bio);
	tg->bytes_disp[rw] += bio->bi_iter.bi_size;
	tg->io_disp[rw]++;
	// Counted once, in the first group it passes.
	if (!(bio->bi_rw & REQ_THROTTLED)) {
		bio->bi_rw |= REQ_THROTTLED;
		throtl_update_dispatch_stats(tg_to_blkg(tg), bio->bi_iter.bi_size, bio->bi_rw);
	}
}

void throtl_add_bio_tg(struct bio *bio, struct throtl_qnode *qn, struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	const int rw = bio_data_dir(bio);
	if (!qn)
		qn = &tg->qnode_on_self[rw];
	if (!sq->nr_queued[rw])
		tg->flags |= THROTL_TG_WAS_EMPTY;
	throtl_qnode_add_bio(bio, qn, &sq->queued[rw]);
	sq->nr_queued[rw]++;
	throtl_enqueue_tg(tg);
}

void tg_update_disptime(struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	unsigned long read_wait = ~0UL, write_wait = ~0UL;
	if (struct bio *bio = throtl_peek_queued(&sq->queued[READ]))
		tg_may_dispatch(tg, bio, &read_wait);
	if (struct bio *bio = throtl_peek_queued(&sq->queued[WRITE]))
		tg_may_dispatch(tg, bio, &write_wait);
	const unsigned long min_wait = read_wait < write_wait ? read_wait : write_wait;
	// Re-insert at the new time.
	throtl_dequeue_tg(tg);
	tg->disptime = jiffies + min_wait;
	throtl_enqueue_tg(tg);
	tg->flags &= ~THROTL_TG_WAS_EMPTY;
}

void tg_dispatch_one_bio(struct throtl_grp *tg, int rw)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	struct throtl_service_queue *parent_sq = sq->parent_sq;
	struct throtl_grp *parent_tg = sq_to_tg(parent_sq);
	struct throtl_grp *tg_to_put = nullptr;
	struct bio *bio = throtl_pop_queued(&sq->queued[rw], &tg_to_put);
	sq->nr_queued[rw]--;
	throtl_charge_bio(tg, bio);
	if (parent_tg) {
		throtl_add_bio_tg(bio, &tg->qnode_on_parent[rw], parent_tg);
		if (throtl_slice_used(parent_tg, rw))
			throtl_start_new_slice_with_credit(parent_tg, rw, tg->slice_start[rw]);
	} else {
		throtl_qnode_add_bio(bio, &tg->qnode_on_parent[rw], &parent_sq->queued[rw]);
		BUG_ON(tg->td->nr_queued[rw] <= 0);
		tg->td->nr_queued[rw]--;
	}
	throtl_trim_slice(tg, rw);
	if (tg_to_put)
		blkg_put(tg_to_blkg(tg_to_put));
}

unsigned int throtl_dispatch_tg(struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	constexpr unsigned int max_reads = throtl_grp_quantum * 3 / 4;
	constexpr unsigned int max_writes = throtl_grp_quantum - max_reads;
	unsigned int nr_reads = 0, nr_writes = 0;
	struct bio *bio;
	while ((bio = throtl_peek_queued(&sq->queued[READ])) && tg_may_dispatch(tg, bio, nullptr)) {
		tg_dispatch_one_bio(tg, READ);
		if (++nr_reads >= max_reads)
			break;
	}
	while ((bio = throtl_peek_queued(&sq->queued[WRITE])) && tg_may_dispatch(tg, bio, nullptr)) {
		tg_dispatch_one_bio(tg, WRITE);
		if (++nr_writes >= max_writes)
			break;
	}
	return nr_reads + nr_writes;
}

unsigned int throtl_select_dispatch(struct throtl_service_queue *parent_sq)
{
	unsigned int nr_disp = 0;
	for (;;) {
		struct throtl_grp *tg = throtl_rb_first(parent_sq);
		if (!tg || time_before(jiffies, tg->disptime))
			break;
		throtl_dequeue_tg(tg);
		nr_disp += throtl_dispatch_tg(tg);
		if (tg->service_queue.nr_queued[READ] || tg->service_queue.nr_queued[WRITE])
			tg_update_disptime(tg);
		if (nr_disp >= throtl_quantum)
			break;
	}
	return nr_disp;
}

void throtl_pending_timer_fn(unsigned long arg)
{
	auto *sq = reinterpret_cast<struct throtl_service_queue *>(arg);
	struct throtl_data *td = sq_to_td(sq);
	struct request_queue *q = td->queue;
	SpinLockIrqGuard guard(*q->queue_lock);
	for (;;) {
		struct throtl_service_queue *parent_sq = sq->parent_sq;
		bool dispatched = false;
		for (;;) {
			const unsigned int nr = throtl_select_dispatch(sq);
			if (nr)
				dispatched = true;
			if (throtl_schedule_next_dispatch(sq, false))
				break;
			// Give others the lock between rounds.
			SpinUnlockIrqScope relax(*q->queue_lock);
			cpu_relax();
		}
		if (!dispatched)
			return;
		if (!parent_sq) {
			queue_work(kthrotld_workqueue, &td->dispatch_work);
			return;
		}
		// The parent learns of this group's work only when the group
		// was empty before.
		struct throtl_grp *tg = sq_to_tg(sq);
		if (!(tg->flags & THROTL_TG_WAS_EMPTY))
			return;
		tg_update_disptime(tg);
		if (throtl_schedule_next_dispatch(parent_sq, false))
			return;
		sq = parent_sq;
	}
}

// Moves the top queue's ready bios, reads first, to `out`. Queue lock held.
void throtl_take_ready_locked(struct throtl_data *td, struct bio_list *out)
{
	lockdep_assert_held(td->queue->queue_lock);
	for (int rw = READ; rw <= WRITE; rw++) {
		while (struct bio *bio = throtl_pop_queued(&td->service_queue.queued[rw], nullptr))
			bio_list_add(out, bio);
	}
}

// Issues bios under one plug; they carry REQ_THROTTLED and pass admission.
void throtl_issue(struct bio_list *bios)
{
	if (bio_list_empty(bios))
		return;
	struct blk_plug plug;
	blk_start_plug(&plug);
	while (struct bio *bio = bio_list_pop(bios))
		generic_make_request(bio);
	blk_finish_plug(&plug);
}

void blk_throtl_dispatch_work_fn(struct work_struct *work)
{
	struct throtl_data *td = container_of(work, struct throtl_data, dispatch_work);
	struct bio_list bios;
	bio_list_init(&bios);
	{
		QueueLockGuard guard(td->queue);
		throtl_take_ready_locked(td, &bios);
	}
	throtl_issue(&bios);
}

// Moves every held bio of the children pending on parent_sq up one level,
// whatever the limits.
void tg_drain_bios(struct throtl_service_queue *parent_sq)
{
	while (struct throtl_grp *tg = throtl_rb_first(parent_sq)) {
		struct throtl_service_queue *sq = &tg->service_queue;
		throtl_dequeue_tg(tg);
		while (throtl_peek_queued(&sq->queued[READ]))
			tg_dispatch_one_bio(tg, READ);
		while (throtl_peek_queued(&sq->queued[WRITE]))
			tg_dispatch_one_bio(tg, WRITE);
	}
}

// ---- Group set-up ----

void throtl_pd_init(struct blkcg_gq *blkg)
{
	struct throtl_grp *tg = blkg_to_tg(blkg);
	struct throtl_data *td = blkg->q->td;
	// Flat by default: every group is a child of the device. Nested
	// semantics make it a child of its parent's group.
	struct throtl_service_queue *parent_sq = &td->service_queue;
	if (cgroup_sane_behavior(blkg->blkcg->css.cgroup) && blkg->parent)
		parent_sq = &blkg_to_tg(blkg->parent)->service_queue;
	throtl_service_queue_init(&tg->service_queue, parent_sq);
	for (int rw = READ; rw <= WRITE; rw++) {
		throtl_qnode_init(&tg->qnode_on_self[rw], tg);
		throtl_qnode_init(&tg->qnode_on_parent[rw], tg);
		tg->bps[rw] = no_bps_limit;
		tg->iops[rw] = no_iops_limit;
	}
	RB_CLEAR_NODE(&tg->rb_node);
	tg->td = td;
	INIT_LIST_HEAD(&tg->stats_alloc_node);
	{
		SpinLockIrqSaveGuard guard(tg_stats_alloc_lock);
		list_add(&tg->stats_alloc_node, &tg_stats_alloc_list);
	}
	mod_delayed_work(system_wq, &tg_stats_alloc_work, 0);
}

void tg_update_has_rules(struct throtl_grp *tg)
{
	struct throtl_grp *parent_tg = sq_to_tg(tg->service_queue.parent_sq);
	for (int rw = READ; rw <= WRITE; rw++)
		tg->has_rules[rw] = (parent_tg && parent_tg->has_rules[rw]) || tg->bps[rw] != no_bps_limit ||
				    tg->iops[rw] != no_iops_limit;
}

void throtl_pd_online(struct blkcg_gq *blkg)
{
	tg_update_has_rules(blkg_to_tg(blkg));
}

void throtl_pd_exit(struct blkcg_gq *blkg)
{
	struct throtl_grp *tg = blkg_to_tg(blkg);
	{
		SpinLockIrqSaveGuard guard(tg_stats_alloc_lock);
		list_del_init(&tg->stats_alloc_node);
	}
	free_percpu(tg->stats_cpu);
	tg->stats_cpu = nullptr;
	del_timer_sync(&tg->service_queue.pending_timer);
}

void throtl_pd_reset_stats(struct blkcg_gq *blkg)
{
	struct throtl_grp *tg = blkg_to_tg(blkg);
	struct tg_stats_cpu *stats = READ_ONCE(tg->stats_cpu);
	if (!stats)
		return;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct tg_stats_cpu *sc = per_cpu_ptr(stats, cpu);
		sc->service_bytes = {};
		sc->serviced = {};
	}
}

// Statistics are per-CPU memory, which cannot be had under the queue
// lock: a work item hands them out, one spare kept ready.
void tg_stats_alloc_fn(struct work_struct *work)
{
	static constinit struct tg_stats_cpu *stats_cpu; // the spare; this work only
	struct delayed_work *dwork = to_delayed_work(work);
	for (;;) {
		if (!stats_cpu) {
			stats_cpu = alloc_percpu(struct tg_stats_cpu);
			if (!stats_cpu) {
				queue_delayed_work(system_wq, dwork, msecs_to_jiffies(10));
				return;
			}
		}
		SpinLockIrqSaveGuard guard(tg_stats_alloc_lock);
		if (list_empty(&tg_stats_alloc_list))
			return;
		struct throtl_grp *tg = list_first_entry(&tg_stats_alloc_list, struct throtl_grp, stats_alloc_node);
		WRITE_ONCE(tg->stats_cpu, stats_cpu);
		stats_cpu = nullptr;
		list_del_init(&tg->stats_alloc_node);
		if (list_empty(&tg_stats_alloc_list))
			return;
	}
}

// ---- Files ----

constexpr int file_bps = 0, file_iops = 1;
constexpr int conf_private(int kind, int rw) { return kind * 2 + rw; }

u64 tg_prfill_conf(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct throtl_grp *tg = pd_to_tg(pd);
	const int kind = off / 2, rw = off % 2;
	if (kind == file_bps) {
		if (tg->bps[rw] == no_bps_limit)
			return 0;
		return __blkg_prfill_u64(sf, pd, tg->bps[rw]);
	}
	if (tg->iops[rw] == no_iops_limit)
		return 0;
	return __blkg_prfill_u64(sf, pd, tg->iops[rw]);
}

int tg_print_conf(struct seq_file *sf, void *)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_);
	blkcg_print_blkgs(sf, css_to_blkcg(of_css(of)), tg_prfill_conf, &blkcg_policy_throtl, of_cft(of)->private_,
			  false);
	return 0;
}

ssize_t tg_set_conf(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	struct blkcg *blkcg = css_to_blkcg(of_css(of));
	struct blkg_conf_ctx ctx;
	const int ret = blkg_conf_prep(blkcg, &blkcg_policy_throtl, buf, &ctx);
	if (ret)
		return ret;
	struct throtl_grp *tg = blkg_to_tg(ctx.blkg);
	const int kind = of_cft(of)->private_ / 2, rw = of_cft(of)->private_ % 2;
	if (kind == file_bps)
		tg->bps[rw] = ctx.v ? ctx.v : no_bps_limit;
	else
		tg->iops[rw] = ctx.v ? static_cast<u32>(ctx.v) : no_iops_limit;

	// The group and every group below it on this queue, parents first.
	struct request_queue *q = ctx.blkg->q;
	for (struct cgroup_subsys_state *pos = css_next_descendant_pre(nullptr, &blkcg->css); pos;
	     pos = css_next_descendant_pre(pos, &blkcg->css)) {
		if (struct blkcg_gq *blkg = __blkg_lookup(css_to_blkcg(pos), q, false))
			if (struct throtl_grp *d = blkg_to_tg(blkg))
				tg_update_has_rules(d);
	}
	// The new limits count from now.
	throtl_start_new_slice(tg, READ);
	throtl_start_new_slice(tg, WRITE);
	if (tg->flags & THROTL_TG_PENDING) {
		tg_update_disptime(tg);
		throtl_schedule_next_dispatch(tg->service_queue.parent_sq, true);
	}
	blkg_conf_finish(&ctx);
	return static_cast<ssize_t>(nbytes);
}

u64 tg_prfill_cpu_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct throtl_grp *tg = pd_to_tg(pd);
	struct tg_stats_cpu *stats = READ_ONCE(tg->stats_cpu);
	if (!stats)
		return 0;
	struct blkg_rwstat sum = {};
	int cpu;
	for_each_possible_cpu(cpu) {
		const auto *r = reinterpret_cast<const struct blkg_rwstat *>(
			reinterpret_cast<const char *>(per_cpu_ptr(stats, cpu)) + off);
		for (int i = 0; i < BLKG_RWSTAT_NR; i++)
			sum.cnt[i] += r->cnt[i];
	}
	return __blkg_prfill_rwstat(sf, pd, &sum);
}

int tg_print_cpu_rwstat(struct seq_file *sf, void *)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_);
	blkcg_print_blkgs(sf, css_to_blkcg(of_css(of)), tg_prfill_cpu_rwstat, &blkcg_policy_throtl,
			  of_cft(of)->private_, true);
	return 0;
}

constinit struct cftype throtl_files[] = {
	{.name = "throttle.read_bps_device", .private_ = conf_private(file_bps, READ), .seq_show = tg_print_conf,
	 .write = tg_set_conf},
	{.name = "throttle.write_bps_device", .private_ = conf_private(file_bps, WRITE), .seq_show = tg_print_conf,
	 .write = tg_set_conf},
	{.name = "throttle.read_iops_device", .private_ = conf_private(file_iops, READ), .seq_show = tg_print_conf,
	 .write = tg_set_conf},
	{.name = "throttle.write_iops_device", .private_ = conf_private(file_iops, WRITE), .seq_show = tg_print_conf,
	 .write = tg_set_conf},
	{.name = "throttle.io_service_bytes", .private_ = offsetof(struct tg_stats_cpu, service_bytes),
	 .seq_show = tg_print_cpu_rwstat},
	{.name = "throttle.io_serviced", .private_ = offsetof(struct tg_stats_cpu, serviced),
	 .seq_show = tg_print_cpu_rwstat},
	{},
};

} // namespace

extern "C" {

constinit struct blkcg_policy blkcg_policy_throtl = {
	.plid = -1,
	.pd_size = sizeof(struct throtl_grp),
	.cftypes = throtl_files,
	.pd_init_fn = throtl_pd_init,
	.pd_online_fn = throtl_pd_online,
	.pd_offline_fn = nullptr,
	.pd_exit_fn = throtl_pd_exit,
	.pd_reset_stats_fn = throtl_pd_reset_stats,
};

bool blk_throtl_bio(struct request_queue *q, struct bio *bio)
{
	struct throtl_data *td = q->td;
	const int rw = bio_data_dir(bio);
	// Charged on an earlier pass (issued from kthrotld).
	if (bio->bi_rw & REQ_THROTTLED) {
		bio->bi_rw &= ~REQ_THROTTLED;
		return false;
	}
	if (!td || !blkcg_policy_enabled(q, &blkcg_policy_throtl))
		return false;

	rcu_read_lock();
	struct blkcg *blkcg = bio_blkcg(bio);
	// The fast path: a group without rules in this direction.
	if (struct blkcg_gq *blkg = blkg_lookup(blkcg, q)) {
		struct throtl_grp *tg = blkg_to_tg(blkg);
		if (tg && !tg->has_rules[rw]) {
			throtl_update_dispatch_stats(blkg, bio->bi_iter.bi_size, bio->bi_rw);
			rcu_read_unlock();
			return false;
		}
	}

	bool throttled = false;
	{
		QueueLockGuard guard(q);
		struct blkcg_gq *blkg = blkg_lookup_create(blkcg, q);
		if (IS_ERR(blkg)) {
			blkg = blk_queue_dying(q) ? nullptr : q->root_blkg;
		}
		struct throtl_grp *tg = blkg ? blkg_to_tg(blkg) : nullptr;
		struct throtl_qnode *qn = nullptr;
		while (tg) {
			struct throtl_service_queue *sq = &tg->service_queue;
			// First in, first out: nothing overtakes a held bio.
			if (sq->nr_queued[rw])
				break;
			if (!tg_may_dispatch(tg, bio, nullptr))
				break;
			throtl_charge_bio(tg, bio);
			throtl_trim_slice(tg, rw);
			qn = &tg->qnode_on_parent[rw];
			sq = sq->parent_sq;
			tg = sq_to_tg(sq);
		}
		if (tg) {
			// Held: the bio's I/O context and group go with it.
			bio_associate_current(bio);
			td->nr_queued[rw]++;
			throtl_add_bio_tg(bio, qn, tg);
			throttled = true;
			if (tg->flags & THROTL_TG_WAS_EMPTY) {
				tg_update_disptime(tg);
				throtl_schedule_next_dispatch(tg->service_queue.parent_sq, true);
			}
		}
	}
	rcu_read_unlock();
	// A bio let through is throttled again by a device it is remapped to.
	if (!throttled)
		bio->bi_rw &= ~REQ_THROTTLED;
	return throttled;
}

void blk_throtl_drain(struct request_queue *q)
{
	struct throtl_data *td = q->td;
	if (!td)
		return;
	struct bio_list bios;
	bio_list_init(&bios);
	{
		rcu_read_lock();
		QueueLockGuard guard(q);
		// Children before parents, so every bio climbs to the top.
		if (struct blkcg_gq *root = q->root_blkg) {
			struct cgroup_subsys_state *top = &root->blkcg->css;
			for (struct cgroup_subsys_state *pos = css_next_descendant_post(nullptr, top); pos;
			     pos = css_next_descendant_post(pos, top)) {
				struct blkcg_gq *blkg = __blkg_lookup(css_to_blkcg(pos), q, false);
				if (struct throtl_grp *tg = blkg ? blkg_to_tg(blkg) : nullptr)
					tg_drain_bios(&tg->service_queue);
			}
		}
		tg_drain_bios(&td->service_queue);
		throtl_take_ready_locked(td, &bios);
		rcu_read_unlock();
	}
	throtl_issue(&bios);
}

int blk_throtl_init(struct request_queue *q)
{
	auto *td = static_cast<struct throtl_data *>(kzalloc_node(sizeof(struct throtl_data), GFP_KERNEL, q->node));
	if (!td)
		return -ENOMEM;
	INIT_WORK(&td->dispatch_work, blk_throtl_dispatch_work_fn);
	throtl_service_queue_init(&td->service_queue, nullptr);
	q->td = td;
	td->queue = q;
	// Queues made before the policy is registered at start-up go
	// unthrottled.
	if (blkcg_policy_throtl.plid < 0)
		return 0;
	const int ret = blkcg_activate_policy(q, &blkcg_policy_throtl);
	if (ret) {
		q->td = nullptr;
		kfree(td);
	}
	return ret;
}

void blk_throtl_exit(struct request_queue *q)
{
	struct throtl_data *td = q->td;
	if (!td)
		return;
	del_timer_sync(&td->service_queue.pending_timer);
	cancel_work_sync(&td->dispatch_work);
	blkcg_deactivate_policy(q, &blkcg_policy_throtl);
	q->td = nullptr;
	kfree(td);
}

} // extern "C"

namespace {

int __init throtl_init(void)
{
	INIT_DELAYED_WORK(&tg_stats_alloc_work, tg_stats_alloc_fn);
	kthrotld_workqueue = alloc_workqueue("kthrotld", WQ_MEM_RECLAIM, 0);
	if (!kthrotld_workqueue)
		panic("Failed to create kthrotld\n");
	return blkcg_policy_register(&blkcg_policy_throtl);
}

} // namespace

device_initcall(throtl_init);
