// Inode writeback. Every backing device keeps its dirty inodes on three
// lists ordered by the time they were first dirtied, a queue of work items
// and a flusher (a delayed work item on bdi_wq) that writes them: queued
// requests first, then periodic writeback of expired data and background
// writeback above the dirty threshold.
#include <varno/backing-dev.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/completion.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/string.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/vmstat.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <varno/writeback.h>
#include <uapi/varno/stat.h>
#include <trace/events/writeback.h>

#include <asm/processor.h>

extern "C" {
int block_dump;
const char *const wb_reason_name[WB_REASON_MAX] = {
	"background", "try_to_free_pages", "sync", "periodic", "laptop_timer",
	"free_more_memory", "fs_free_space", "forker_thread",
};
}

// Pages written at most per chunk slice of background work; also the
// rescuer's budget.
constexpr long MIN_WRITEBACK_PAGES = 4096L >> (PAGE_SHIFT - 10);
static_assert(MIN_WRITEBACK_PAGES == 1024);
constexpr long LONG_MAX_ = 0x7fffffffffffffffL;
constexpr loff_t LLONG_MAX_ = 0x7fffffffffffffffL;

static inline struct inode *wb_inode(struct list_head *head)
{
	return list_entry(head, struct inode, i_wb_list);
}

// The device whose flusher writes the inode: a block device's inode is
// written through its own device (its mapping's, the disk's queue while
// it is open), every other inode through its superblock's.
extern "C" struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	if (sb_is_blkdev_sb(sb))
		return READ_ONCE(inode->i_mapping->backing_dev_info);
	return sb->s_bdi ? sb->s_bdi : &default_backing_dev_info;
}

extern "C" bool writeback_in_progress(struct backing_dev_info *bdi)
{
	return test_bit(BDI_writeback_running, &bdi->state);
}
EXPORT_SYMBOL(writeback_in_progress);

extern "C" unsigned long get_nr_dirty_pages(void)
{
	long dirty = static_cast<long>(global_page_state(NR_FILE_DIRTY));
	long unstable = static_cast<long>(global_page_state(NR_UNSTABLE_NFS));
	return static_cast<unsigned long>((dirty > 0 ? dirty : 0) + (unstable > 0 ? unstable : 0) +
					  get_nr_dirty_inodes());
}

static bool over_bground_thresh(struct backing_dev_info *bdi)
{
	unsigned long background_thresh, dirty_thresh;
	global_dirty_limits(&background_thresh, &dirty_thresh);
	if (global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) > background_thresh)
		return true;
	const long reclaimable = atomic_long_read(&bdi->bdi_stat[BDI_RECLAIMABLE]);
	return (reclaimable > 0 ? static_cast<unsigned long>(reclaimable) : 0) >
	       bdi_dirty_limit(bdi, background_thresh);
}

// ---- Queueing work ----

static void bdi_wakeup_thread(struct backing_dev_info *bdi)
{
	SpinLockBhGuard guard(bdi->wb_lock);
	if (test_bit(BDI_registered, &bdi->state))
		mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
}

static void finish_work_item(struct wb_writeback_work *work)
{
	if (work->done)
		complete(work->done);
	else
		kfree(work);
}

static void bdi_queue_work(struct backing_dev_info *bdi, struct wb_writeback_work *work)
{
	trace_writeback_queue(bdi, work);
	{
		SpinLockBhGuard guard(bdi->wb_lock);
		if (test_bit(BDI_registered, &bdi->state)) {
			list_add_tail(&work->list, &bdi->work_list);
			mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
			return;
		}
	}
	// Nobody would run it: it is finished, having written nothing.
	finish_work_item(work);
}

static void __bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, bool range_cyclic,
				  enum wb_reason reason)
{
	auto *work = static_cast<struct wb_writeback_work *>(kzalloc(sizeof(struct wb_writeback_work), GFP_ATOMIC));
	if (!work) {
		// The flusher still does periodic and background writeback.
		trace_writeback_nowork(bdi);
		bdi_wakeup_thread(bdi);
		return;
	}
	work->sync_mode = WB_SYNC_NONE;
	work->nr_pages = nr_pages;
	work->range_cyclic = range_cyclic;
	work->reason = reason;
	bdi_queue_work(bdi, work);
}

extern "C" void bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, enum wb_reason reason)
{
	__bdi_start_writeback(bdi, nr_pages, true, reason);
}

extern "C" void bdi_start_background_writeback(struct backing_dev_info *bdi)
{
	trace_writeback_wake_background(bdi);
	bdi_wakeup_thread(bdi);
}

extern "C" void wakeup_flusher_threads(long nr_pages, enum wb_reason reason)
{
	if (!nr_pages)
		nr_pages = static_cast<long>(get_nr_dirty_pages());
	rcu_read_lock();
	struct backing_dev_info *bdi;
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
		if (!bdi_has_dirty_io(bdi))
			continue;
		__bdi_start_writeback(bdi, nr_pages, false, reason);
	}
	rcu_read_unlock();
}

// ---- Waiting ----

static int inode_wait_action(void *word)
{
	return inode_wait(word);
}

extern "C" void inode_wait_for_writeback(struct inode *inode)
{
	SpinLockGuard guard(inode->i_lock);
	while (inode->i_state & I_SYNC) {
		guard.call_unlocked(
			[inode] { wait_on_bit(&inode->i_state, __I_SYNC, inode_wait_action, TASK_UNINTERRUPTIBLE); });
	}
}

// Sleeps once while I_SYNC is set; inode_guard holds i_lock, which is let
// go once the sleeper is queued (so the writer's wake-up is not missed).
static void inode_sleep_on_writeback(struct inode *inode, SpinLockGuard &inode_guard)
{
	wait_queue_head_t *wqh = bit_waitqueue(&inode->i_state, __I_SYNC);
	DEFINE_WAIT(wait);
	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	const bool sleep = inode->i_state & I_SYNC;
	inode_guard.unlock();
	if (sleep)
		schedule();
	finish_wait(wqh, &wait);
}

static void inode_sync_complete(struct inode *inode)
{
	inode->i_state &= ~I_SYNC;
	inode_add_lru(inode);
	smp_mb();
	wake_up_bit(&inode->i_state, __I_SYNC);
}

extern "C" void inode_wb_list_del(struct inode *inode)
{
	struct backing_dev_info *bdi = inode_to_bdi(inode);
	SpinLockGuard guard(bdi->wb.list_lock);
	list_del_init(&inode->i_wb_list);
}

// ---- List moves (list_lock held) ----

static void redirty_tail(struct inode *inode, struct bdi_writeback *wb)
{
	lockdep_assert_held(&wb->list_lock);
	if (!list_empty(&wb->b_dirty)) {
		struct inode *tail = wb_inode(wb->b_dirty.next);
		if (time_before(inode->dirtied_when, tail->dirtied_when))
			inode->dirtied_when = jiffies;
	}
	list_move(&inode->i_wb_list, &wb->b_dirty);
}

static void requeue_io(struct inode *inode, struct bdi_writeback *wb)
{
	lockdep_assert_held(&wb->list_lock);
	list_move(&inode->i_wb_list, &wb->b_more_io);
}

static bool inode_dirtied_after(struct inode *inode, unsigned long t)
{
	bool ret = time_after(inode->dirtied_when, t);
	// A dirtied_when in the future (the jiffies clock wrapped past it)
	// counts as dirtied now.
	ret = ret && time_before_eq(inode->dirtied_when, jiffies);
	return ret;
}

// Moves expired inodes from b_dirty to dispatch_queue, grouped by
// superblock; the number moved.
static int move_expired_inodes(struct list_head *delaying_queue, struct list_head *dispatch_queue,
			       struct wb_writeback_work *work)
{
	LIST_HEAD(tmp);
	struct super_block *sb = nullptr;
	bool do_sb_sort = false;
	int moved = 0;

	while (!list_empty(delaying_queue)) {
		struct inode *inode = wb_inode(delaying_queue->prev);
		if (work->older_than_this && inode_dirtied_after(inode, *work->older_than_this))
			break;
		list_move(&inode->i_wb_list, &tmp);
		moved++;
		if (sb_is_blkdev_sb(inode->i_sb))
			continue;
		if (sb && sb != inode->i_sb)
			do_sb_sort = true;
		sb = inode->i_sb;
	}

	if (!do_sb_sort) {
		list_splice(&tmp, dispatch_queue);
		return moved;
	}

	while (!list_empty(&tmp)) {
		sb = wb_inode(tmp.prev)->i_sb;
		struct list_head *pos, *node;
		for (pos = tmp.prev, node = pos->prev; pos != &tmp; pos = node, node = pos->prev) {
			struct inode *inode = wb_inode(pos);
			if (inode->i_sb == sb)
				list_move(&inode->i_wb_list, dispatch_queue);
		}
	}
	return moved;
}

static void queue_io(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	lockdep_assert_held(&wb->list_lock);
	list_splice_init(&wb->b_more_io, &wb->b_io);
	const int moved = move_expired_inodes(&wb->b_dirty, &wb->b_io, work);
	trace_writeback_queue_io(wb, work, moved);
}

// ---- Writing one inode ----

static int write_inode(struct inode *inode, struct writeback_control *wbc)
{
	const struct super_operations *op = inode->i_sb->s_op;
	if (op && op->write_inode && !is_bad_inode(inode)) {
		trace_writeback_write_inode_start(inode, wbc);
		const int ret = op->write_inode(inode, wbc);
		trace_writeback_write_inode(inode, wbc);
		return ret;
	}
	return 0;
}

static int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
	struct address_space *mapping = inode->i_mapping;
	const long nr_to_write = wbc->nr_to_write;

	WARN_ON(!(inode->i_state & I_SYNC));

	trace_writeback_single_inode_start(inode, wbc, static_cast<unsigned long>(nr_to_write));
	int ret = do_writepages(mapping, wbc);

	// A sync waits once for the whole superblock instead.
	if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
		const int err = filemap_fdatawait(mapping);
		if (ret == 0)
			ret = err;
	}

	// Clear the dirt before testing the mapping again: a page dirtied
	// meanwhile is either seen here or re-marks the inode.
	unsigned long dirty;
	{
		SpinLockGuard guard(inode->i_lock);
		dirty = inode->i_state & I_DIRTY;
		inode->i_state &= ~I_DIRTY;
		smp_mb();
		if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
			inode->i_state |= I_DIRTY_PAGES;
	}

	if (dirty & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) {
		const int err = write_inode(inode, wbc);
		if (ret == 0)
			ret = err;
	}
	trace_writeback_single_inode(inode, wbc, static_cast<unsigned long>(nr_to_write));
	return ret;
}

// Files an inode after writeback (list_lock and i_lock held).
static void requeue_inode(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc)
{
	if (inode->i_state & I_FREEING)
		return;

	// A sync must not pick up what was dirtied after it started.
	if ((inode->i_state & I_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
		inode->dirtied_when = jiffies;

	if (wbc->pages_skipped) {
		redirty_tail(inode, wb);
		return;
	}

	if (mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY)) {
		if (wbc->nr_to_write <= 0)
			requeue_io(inode, wb);
		else
			redirty_tail(inode, wb);
	} else if (inode->i_state & I_DIRTY) {
		redirty_tail(inode, wb);
	} else {
		list_del_init(&inode->i_wb_list);
	}
}

static int writeback_single_inode(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc)
{
	{
		SpinLockGuard guard(inode->i_lock);
		if (!atomic_read(&inode->i_count))
			WARN_ON(!(inode->i_state & (I_WILL_FREE | I_FREEING)));
		else
			WARN_ON(inode->i_state & I_WILL_FREE);

		if (inode->i_state & I_SYNC) {
			if (wbc->sync_mode != WB_SYNC_ALL)
				return 0;
			// Another writer has it: wait, since data integrity asks
			// for our own pass.
			while (inode->i_state & I_SYNC) {
				guard.call_unlocked([inode] {
					wait_on_bit(&inode->i_state, __I_SYNC, inode_wait_action, TASK_UNINTERRUPTIBLE);
				});
			}
			WARN_ON(inode->i_state & I_SYNC);
		}
		if (!(inode->i_state & I_DIRTY) &&
		    (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_WRITEBACK)))
			return 0;
		inode->i_state |= I_SYNC;
	}

	const int ret = __writeback_single_inode(inode, wbc);

	// The lists of the device that files the inode now: a device inode
	// cannot change devices while I_SYNC is set, but may have just before.
	wb = &inode_to_bdi(inode)->wb;
	SpinLockGuard list_guard(wb->list_lock);
	SpinLockGuard guard(inode->i_lock);
	// A dirty inode keeps its place: the flusher may be walking the list.
	if (!(inode->i_state & I_DIRTY))
		list_del_init(&inode->i_wb_list);
	list_guard.unlock();
	inode_sync_complete(inode);
	return ret;
}

static long writeback_chunk_size(struct backing_dev_info *bdi, struct wb_writeback_work *work)
{
	if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages)
		return LONG_MAX_;
	unsigned long bg, dirty;
	global_dirty_limits(&bg, &dirty);
	long pages = static_cast<long>(bdi->avg_write_bandwidth / 2);
	const long limit8 = static_cast<long>(dirty / 8);
	if (limit8 < pages)
		pages = limit8;
	if (work->nr_pages < pages)
		pages = work->nr_pages;
	if (pages < 0)
		pages = 0;
	return (pages + MIN_WRITEBACK_PAGES) / MIN_WRITEBACK_PAGES * MIN_WRITEBACK_PAGES;
}

// Whether a pass that has written something has had its tenth of a
// second or its budget of pages.
static bool pass_has_done_enough(long wrote, unsigned long start_time, const struct wb_writeback_work *work)
{
	return wrote && (time_after(jiffies, start_time + HZ / 10UL) || work->nr_pages <= 0);
}

// Writes inodes of sb from b_io; list_guard holds list_lock, let go around
// each inode's write. Pages and cleaned inodes written.
static long writeback_sb_inodes(struct super_block *sb, struct bdi_writeback *wb, struct wb_writeback_work *work,
				SpinLockGuard &list_guard)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = work->sync_mode;
	wbc.tagged_writepages = work->tagged_writepages;
	wbc.for_kupdate = work->for_kupdate;
	wbc.for_background = work->for_background;
	wbc.for_sync = work->for_sync;
	wbc.range_cyclic = work->range_cyclic;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX_;
	const unsigned long start_time = jiffies;
	long wrote = 0;

	while (!list_empty(&wb->b_io)) {
		struct inode *inode = wb_inode(wb->b_io.prev);

		if (inode->i_sb != sb) {
			if (work->sb) {
				// Not ours: out of the way.
				redirty_tail(inode, wb);
				continue;
			}
			// The caller goes on with that superblock.
			break;
		}

		{
			SpinLockGuard guard(inode->i_lock);
			if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
				guard.unlock();
				redirty_tail(inode, wb);
				continue;
			}
			if ((inode->i_state & I_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
				// Someone is writing it; retry it on a later pass.
				guard.unlock();
				requeue_io(inode, wb);
				trace_writeback_sb_inodes_requeue(inode);
				continue;
			}
			list_guard.unlock();

			if (inode->i_state & I_SYNC) {
				inode_sleep_on_writeback(inode, guard);
				list_guard.relock();
				continue;
			}
			inode->i_state |= I_SYNC;
		}

		const long write_chunk = writeback_chunk_size(wb->bdi, work);
		wbc.nr_to_write = write_chunk;
		wbc.pages_skipped = 0;

		__writeback_single_inode(inode, &wbc);

		const long written = write_chunk - wbc.nr_to_write;
		work->nr_pages -= written;
		wrote += written;
		list_guard.relock();
		{
			SpinLockGuard guard(inode->i_lock);
			if (!(inode->i_state & I_DIRTY))
				wrote++;
			requeue_inode(inode, wb, &wbc);
			inode_sync_complete(inode);
		}
		if (need_resched())
			list_guard.call_unlocked([] { cond_resched(); });

		if (pass_has_done_enough(wrote, start_time, work))
			break;
	}
	return wrote;
}

static long __writeback_inodes_wb(struct bdi_writeback *wb, struct wb_writeback_work *work, SpinLockGuard &list_guard)
{
	const unsigned long start_time = jiffies;
	long wrote = 0;

	while (!list_empty(&wb->b_io)) {
		struct inode *inode = wb_inode(wb->b_io.prev);
		struct super_block *sb = inode->i_sb;

		if (!grab_super_passive(sb)) {
			// Being unmounted or busy: not on this pass.
			redirty_tail(inode, wb);
			continue;
		}
		wrote += writeback_sb_inodes(sb, wb, work, list_guard);
		drop_super(sb);

		if (pass_has_done_enough(wrote, start_time, work))
			break;
	}
	return wrote;
}

// A pass of up to nr_pages over every dirty inode in turn, waiting on no
// page: the flusher's own kinds of work.
static struct wb_writeback_work cyclic_work(long nr_pages, enum wb_reason reason)
{
	struct wb_writeback_work work = {};
	work.nr_pages = nr_pages;
	work.sync_mode = WB_SYNC_NONE;
	work.range_cyclic = 1;
	work.reason = reason;
	return work;
}

static long writeback_inodes_wb(struct bdi_writeback *wb, long nr_pages, enum wb_reason reason)
{
	struct wb_writeback_work work = cyclic_work(nr_pages, reason);

	SpinLockGuard list_guard(wb->list_lock);
	if (list_empty(&wb->b_io))
		queue_io(wb, &work);
	__writeback_inodes_wb(wb, &work, list_guard);
	return nr_pages - work.nr_pages;
}

static long wb_writeback(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	const unsigned long wb_start = jiffies;
	const long nr_pages = work->nr_pages;
	unsigned long oldest_jif = jiffies;
	struct inode *inode;
	long progress;

	work->older_than_this = &oldest_jif;

	SpinLockGuard list_guard(wb->list_lock);
	for (;;) {
		if (work->nr_pages <= 0)
			break;
		// Queued items go first: background and periodic work yield.
		if ((work->for_background || work->for_kupdate) && !list_empty(&wb->bdi->work_list))
			break;
		if (work->for_background && !over_bground_thresh(wb->bdi))
			break;

		if (work->for_kupdate)
			oldest_jif = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
		else if (work->for_background)
			oldest_jif = jiffies;

		trace_writeback_start(wb->bdi, work);
		if (list_empty(&wb->b_io))
			queue_io(wb, work);
		if (work->sb)
			progress = writeback_sb_inodes(work->sb, wb, work, list_guard);
		else
			progress = __writeback_inodes_wb(wb, work, list_guard);
		trace_writeback_written(wb->bdi, work);

		// Only the write bandwidth: no thresholds from here.
		__bdi_update_bandwidth(wb->bdi, 0, 0, 0, 0, 0, wb_start);

		if (progress)
			continue;
		if (list_empty(&wb->b_more_io))
			break;
		// Nothing written but inodes busy: wait for one of them.
		trace_writeback_wait(wb->bdi, work);
		inode = wb_inode(wb->b_more_io.prev);
		SpinLockGuard guard(inode->i_lock);
		list_guard.unlock();
		inode_sleep_on_writeback(inode, guard);
		list_guard.relock();
	}
	return nr_pages - work->nr_pages;
}

static struct wb_writeback_work *get_next_work_item(struct backing_dev_info *bdi)
{
	SpinLockBhGuard guard(bdi->wb_lock);
	if (list_empty(&bdi->work_list))
		return nullptr;
	struct wb_writeback_work *work = list_entry(bdi->work_list.next, struct wb_writeback_work, list);
	list_del_init(&work->list);
	return work;
}

static long wb_check_background_flush(struct bdi_writeback *wb)
{
	if (over_bground_thresh(wb->bdi)) {
		struct wb_writeback_work work = cyclic_work(LONG_MAX_, WB_REASON_BACKGROUND);
		work.for_background = 1;
		return wb_writeback(wb, &work);
	}
	return 0;
}

static long wb_check_old_data_flush(struct bdi_writeback *wb)
{
	if (!dirty_writeback_interval)
		return 0;
	const unsigned long expired = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
	if (time_before(jiffies, expired))
		return 0;
	wb->last_old_flush = jiffies;
	const long nr_pages = static_cast<long>(get_nr_dirty_pages());
	if (nr_pages) {
		struct wb_writeback_work work = cyclic_work(nr_pages, WB_REASON_PERIODIC);
		work.for_kupdate = 1;
		return wb_writeback(wb, &work);
	}
	return 0;
}

extern "C" long wb_do_writeback(struct bdi_writeback *wb)
{
	struct backing_dev_info *bdi = wb->bdi;
	struct wb_writeback_work *work;
	long wrote = 0;

	set_bit(BDI_writeback_running, &bdi->state);
	while ((work = get_next_work_item(bdi)) != nullptr) {
		trace_writeback_exec(bdi, work);
		wrote += wb_writeback(wb, work);
		finish_work_item(work);
	}
	wrote += wb_check_old_data_flush(wb);
	wrote += wb_check_background_flush(wb);
	clear_bit(BDI_writeback_running, &bdi->state);
	return wrote;
}

extern "C" void bdi_writeback_workfn(struct work_struct *work)
{
	struct bdi_writeback *wb = container_of(to_delayed_work(work), struct bdi_writeback, dwork);
	struct backing_dev_info *bdi = wb->bdi;

	set_worker_desc("flush-%s", bdi_dev_name(bdi));

	if (likely(!current_is_workqueue_rescuer() || !test_bit(BDI_registered, &bdi->state))) {
		do {
			const long pages_written = wb_do_writeback(wb);
			trace_writeback_pages_written(pages_written);
		} while (!list_empty(&bdi->work_list));
	} else {
		// The rescuer keeps itself free for others: a bounded pass.
		const long pages_written = writeback_inodes_wb(&bdi->wb, MIN_WRITEBACK_PAGES, WB_REASON_FORKER_THREAD);
		trace_writeback_pages_written(pages_written);
	}

	if (!list_empty(&bdi->work_list))
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
	else if (bdi_has_dirty_io(bdi) && dirty_writeback_interval)
		bdi_wakeup_thread_delayed(bdi);
}

// ---- Dirtying ----

extern "C" void __mark_inode_dirty(struct inode *inode, int flags)
{
	struct super_block *sb = inode->i_sb;
	struct backing_dev_info *bdi = nullptr;
	const unsigned long uflags = static_cast<unsigned long>(flags);

	if (uflags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) {
		trace_writeback_dirty_inode_start(inode, flags);
		if (sb->s_op && sb->s_op->dirty_inode)
			sb->s_op->dirty_inode(inode, flags);
		trace_writeback_dirty_inode(inode, flags);
	}

	// Pairs with the barrier after clearing the bits in writeback.
	smp_mb();
	if ((inode->i_state & uflags) == uflags)
		return;

	if (unlikely(block_dump) && (inode->i_ino || strcmp(sb->s_id, "bdev"))) {
		struct dentry *dentry = d_find_alias(inode);
		printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, task_pid_nr(current),
		       inode->i_ino, dentry ? reinterpret_cast<const char *>(dentry->d_name.name) : "?", sb->s_id);
		dput(dentry);
	}

	{
		SpinLockGuard guard(inode->i_lock);
		if ((inode->i_state & uflags) == uflags)
			return;
		const unsigned long was_dirty = inode->i_state & I_DIRTY;
		inode->i_state |= uflags;

		// The writer files it when it finishes.
		if (inode->i_state & I_SYNC)
			return;
		if (!S_ISBLK(inode->i_mode) && inode_unhashed(inode))
			return;
		if (inode->i_state & I_FREEING)
			return;
		// Already listed: it keeps its place in dirtying order.
		if (was_dirty)
			return;
	}

	bool wakeup_bdi = false;
	for (;;) {
		bdi = inode_to_bdi(inode);
		SpinLockGuard list_guard(bdi->wb.list_lock);
		// A device inode that changed devices meanwhile goes on the new
		// one's list: it changes only under that list's lock.
		if (inode_to_bdi(inode) != bdi)
			continue;
		// The inode's lock was dropped above: an eviction that began
		// meanwhile has looked at the lists already and must not find the
		// inode put back on them after it left.
		SpinLockGuard guard(inode->i_lock);
		if (inode->i_state & I_FREEING)
			return;
		if (bdi_cap_writeback_dirty(bdi)) {
			WARN(!test_bit(BDI_registered, &bdi->state), "bdi-%s not registered\n", bdi_dev_name(bdi));
			if (!bdi_has_dirty_io(bdi))
				wakeup_bdi = true;
		}
		inode->dirtied_when = jiffies;
		list_move(&inode->i_wb_list, &bdi->wb.b_dirty);
		break;
	}

	if (wakeup_bdi)
		bdi_wakeup_thread_delayed(bdi);
}
EXPORT_SYMBOL(__mark_inode_dirty);

// ---- Single-inode and superblock calls ----

extern "C" int write_inode_now(struct inode *inode, int sync)
{
	struct backing_dev_info *bdi = inode->i_mapping->backing_dev_info;
	struct writeback_control wbc = {};
	wbc.nr_to_write = LONG_MAX_;
	wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX_;

	if (bdi && !bdi_cap_writeback_dirty(bdi))
		wbc.nr_to_write = 0;

	might_sleep();
	return writeback_single_inode(inode, &inode_to_bdi(inode)->wb, &wbc);
}
EXPORT_SYMBOL(write_inode_now);

extern "C" int sync_inode(struct inode *inode, struct writeback_control *wbc)
{
	return writeback_single_inode(inode, &inode_to_bdi(inode)->wb, wbc);
}
EXPORT_SYMBOL(sync_inode);

extern "C" int sync_inode_metadata(struct inode *inode, int wait)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.nr_to_write = 0;
	return sync_inode(inode, &wbc);
}
EXPORT_SYMBOL(sync_inode_metadata);

extern "C" void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
	DECLARE_COMPLETION_ONSTACK(done);
	struct wb_writeback_work work = {};
	work.sb = sb;
	work.sync_mode = WB_SYNC_NONE;
	work.tagged_writepages = 1;
	work.done = &done;
	work.nr_pages = static_cast<long>(nr);
	work.reason = reason;

	if (sb->s_bdi == &noop_backing_dev_info || !sb->s_bdi)
		return;
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	bdi_queue_work(sb->s_bdi, &work);
	wait_for_completion(&done);
}
EXPORT_SYMBOL(writeback_inodes_sb_nr);

extern "C" void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason);
}
EXPORT_SYMBOL(writeback_inodes_sb);

extern "C" int try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
	if (sb->s_bdi && writeback_in_progress(sb->s_bdi))
		return 1;
	if (!down_read_trylock(&sb->s_umount))
		return 0;
	writeback_inodes_sb_nr(sb, nr, reason);
	up_read(&sb->s_umount);
	return 1;
}
EXPORT_SYMBOL(try_to_writeback_inodes_sb_nr);

extern "C" int try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	return try_to_writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason);
}
EXPORT_SYMBOL(try_to_writeback_inodes_sb);

// Waits for every page of sb under writeback at the call.
static void wait_sb_inodes(struct super_block *sb)
{
	struct inode *inode, *old_inode = nullptr;

	WARN_ON(!rwsem_is_locked(&sb->s_umount));

	{
		SpinLockGuard list_guard(inode_sb_list_lock);
		list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
			struct address_space *mapping = inode->i_mapping;
			{
				SpinLockGuard guard(inode->i_lock);
				if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || mapping->nrpages == 0)
					continue;
				__iget(inode);
			}
			// The last reference may evict, which takes the list lock:
			// drop the previous one here, outside it. Our reference
			// keeps this inode on the list, so the walk can go on from it.
			list_guard.call_unlocked([&] {
				iput(old_inode);
				old_inode = inode;
				filemap_fdatawait(mapping);
				cond_resched();
			});
		}
	}
	iput(old_inode);
}

extern "C" void sync_inodes_sb(struct super_block *sb)
{
	DECLARE_COMPLETION_ONSTACK(done);
	struct wb_writeback_work work = {};
	work.sb = sb;
	work.sync_mode = WB_SYNC_ALL;
	work.nr_pages = LONG_MAX_;
	work.range_cyclic = 0;
	work.done = &done;
	work.reason = WB_REASON_SYNC;
	work.for_sync = 1;

	if (sb->s_bdi == &noop_backing_dev_info || !sb->s_bdi)
		return;
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	bdi_queue_work(sb->s_bdi, &work);
	wait_for_completion(&done);
	wait_sb_inodes(sb);
}
EXPORT_SYMBOL(sync_inodes_sb);

// The writeback events this file emits.
extern "C" {
constinit struct tracepoint __tracepoint_writeback_dirty_inode_start = tracepoint_init("writeback_dirty_inode_start");
constinit struct tracepoint __tracepoint_writeback_dirty_inode = tracepoint_init("writeback_dirty_inode");
constinit struct tracepoint __tracepoint_writeback_write_inode_start = tracepoint_init("writeback_write_inode_start");
constinit struct tracepoint __tracepoint_writeback_write_inode = tracepoint_init("writeback_write_inode");
constinit struct tracepoint __tracepoint_writeback_queue = tracepoint_init("writeback_queue");
constinit struct tracepoint __tracepoint_writeback_exec = tracepoint_init("writeback_exec");
constinit struct tracepoint __tracepoint_writeback_start = tracepoint_init("writeback_start");
constinit struct tracepoint __tracepoint_writeback_written = tracepoint_init("writeback_written");
constinit struct tracepoint __tracepoint_writeback_wait = tracepoint_init("writeback_wait");
constinit struct tracepoint __tracepoint_writeback_pages_written = tracepoint_init("writeback_pages_written");
constinit struct tracepoint __tracepoint_writeback_nowork = tracepoint_init("writeback_nowork");
constinit struct tracepoint __tracepoint_writeback_wake_background = tracepoint_init("writeback_wake_background");
constinit struct tracepoint __tracepoint_writeback_queue_io = tracepoint_init("writeback_queue_io");
constinit struct tracepoint __tracepoint_writeback_sb_inodes_requeue = tracepoint_init("writeback_sb_inodes_requeue");
constinit struct tracepoint __tracepoint_writeback_single_inode_start = tracepoint_init("writeback_single_inode_start");
constinit struct tracepoint __tracepoint_writeback_single_inode = tracepoint_init("writeback_single_inode");
}

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_writeback_dirty_inode_start,
	&__tracepoint_writeback_dirty_inode,
	&__tracepoint_writeback_write_inode_start,
	&__tracepoint_writeback_write_inode,
	&__tracepoint_writeback_queue,
	&__tracepoint_writeback_exec,
	&__tracepoint_writeback_start,
	&__tracepoint_writeback_written,
	&__tracepoint_writeback_wait,
	&__tracepoint_writeback_pages_written,
	&__tracepoint_writeback_nowork,
	&__tracepoint_writeback_wake_background,
	&__tracepoint_writeback_queue_io,
	&__tracepoint_writeback_sb_inodes_requeue,
	&__tracepoint_writeback_single_inode_start,
	&__tracepoint_writeback_single_inode,
};
