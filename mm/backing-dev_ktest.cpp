// Backing devices: one registration per device, what unregistering undoes
// (the list entry, the debugfs entry, the guaranteed share, superblocks
// pointing at it), the limits on the dirty-limit shares, congestion
// waits that sleep until a device leaves congestion, and laptop mode.
#include <varno/backing-dev.h>
#include <varno/completion.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_writeback.h>
#include <varno/ktest_block.h>
#include <varno/mmzone.h>
#include <varno/mount.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/pagemap.h>
#include <varno/scope_exit.h>
#include <varno/timer.h>
#include <varno/writeback.h>

#include "../block/tblk_test_disk.h"
#include "../kernel/sched/sync_ktest.h"

namespace {

// How many times the device stands on the list of registered devices.
int times_listed(struct backing_dev_info *bdi)
{
	int n = 0;
	SpinLockBhGuard guard(bdi_lock);
	struct backing_dev_info *b;
	list_for_each_entry(b, &bdi_list, bdi_list) n += b == bdi;
	return n;
}

// A registered test device, destroyed at the end of the scope.
struct TestBdi {
	struct backing_dev_info bdi = {};
	int err;
	explicit TestBdi(const char *name) { err = bdi_setup_and_register(&bdi, name, 0); }
	~TestBdi()
	{
		if (!err)
			bdi_destroy(&bdi);
	}
	TestBdi(const TestBdi &) = delete;
	TestBdi &operator=(const TestBdi &) = delete;
};

// A waiter on congestion in the sync direction, run as its own thread.
struct CongestionWaiter {
	struct zone *zone; // null: congestion_wait; else wait_iff_congested
	long timeout;
	long left;
	struct completion done;
};

int congestion_waiter_fn(void *data)
{
	auto *w = static_cast<CongestionWaiter *>(data);
	w->left = w->zone ? wait_iff_congested(w->zone, 1, w->timeout) : congestion_wait(1, w->timeout);
	complete(&w->done);
	return 0;
}

// Starts the waiter as a thread of its own, holding a reference to it.
struct task_struct *start_waiter(CongestionWaiter *w)
{
	init_completion(&w->done);
	struct task_struct *t = kthread_create(congestion_waiter_fn, w, "ktest-congwait");
	if (IS_ERR(t))
		return nullptr;
	get_task_struct(t);
	wake_up_process(t);
	return t;
}

// Waits until the waiter sleeps (uninterruptibly, in its congestion
// wait) or has returned, then clears the device's congestion until the
// waiter ends; whether it was still waiting when first seen asleep.
// Clearing wakes the waiters whether or not the bit was set, so a clear
// before the waiter has queued itself is repeated rather than lost.
bool clear_until_done(struct task_struct *t, CongestionWaiter *w, struct backing_dev_info *bdi)
{
	while (READ_ONCE(t->state) != TASK_UNINTERRUPTIBLE && !completion_done(&w->done))
		schedule_timeout_uninterruptible(1);
	bool waited = !completion_done(&w->done);
	while (!completion_done(&w->done)) {
		clear_bdi_congested(bdi, 1);
		schedule_timeout_uninterruptible(1);
	}
	put_task_struct(t);
	return waited;
}

struct zone congested_zone;

} // namespace

KTEST(backing_dev, a_second_registration_changes_nothing)
{
	TestBdi t("ktest");
	KT_ASSERT_EQ(t.err, 0);
	struct device *dev = t.bdi.dev;
	KT_ASSERT(dev);
	KT_EXPECT(test_bit(BDI_registered, &t.bdi.state));
	KT_EXPECT_EQ(times_listed(&t.bdi), 1);
	KT_EXPECT(t.bdi.debug_dir && t.bdi.debug_stats);

	KT_EXPECT_EQ(bdi_register(&t.bdi, nullptr, "ktest-again"), 0);
	KT_EXPECT(t.bdi.dev == dev);
	KT_EXPECT_EQ(times_listed(&t.bdi), 1);

	bdi_unregister(&t.bdi);
	KT_EXPECT(!t.bdi.dev);
	KT_EXPECT(!test_bit(BDI_registered, &t.bdi.state));
	KT_EXPECT_EQ(times_listed(&t.bdi), 0);
	KT_EXPECT(!t.bdi.debug_dir && !t.bdi.debug_stats);
	// A second unregistration finds nothing to undo.
	bdi_unregister(&t.bdi);
	KT_EXPECT_EQ(times_listed(&t.bdi), 0);
}

KTEST(backing_dev, shares_of_the_dirty_limit_are_checked_and_given_back)
{
	TestBdi a("ktest-a"), b("ktest-b");
	KT_ASSERT_EQ(a.err, 0);
	KT_ASSERT_EQ(b.err, 0);
	struct {
		struct backing_dev_info *bdi;
		bool max; // max_ratio, else min_ratio
		unsigned int value;
		int want;
	} steps[] = {
		{&a.bdi, true, 101, -EINVAL}, // over 100
		{&a.bdi, true, 50, 0},
		{&a.bdi, false, 51, -EINVAL}, // over the device's maximum
		{&a.bdi, false, 50, 0},
		{&a.bdi, true, 49, -EINVAL},  // under the device's minimum
		{&b.bdi, false, 50, -EINVAL}, // the minimums would reach 100
		{&b.bdi, false, 49, 0},
		{&b.bdi, false, 49, 0},	      // the same again: its old share is not counted twice
		{&a.bdi, true, 100, 0},
		{&a.bdi, false, 51, -EINVAL}, // 51 + 49 reaches 100
	};
	for (unsigned int i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		auto &s = steps[i];
		int got = s.max ? bdi_set_max_ratio(s.bdi, s.value) : bdi_set_min_ratio(s.bdi, s.value);
		if (got != s.want)
			printk("step %u: %d, want %d\n", i, got, s.want);
		KT_EXPECT_EQ(got, s.want);
	}
	KT_EXPECT_EQ(a.bdi.min_ratio, 50u);
	KT_EXPECT_EQ(a.bdi.max_ratio, 100u);
	KT_EXPECT_EQ(a.bdi.max_prop_frac, 1024u);
	KT_EXPECT_EQ(b.bdi.min_ratio, 49u);

	// Unregistering a gives its share back: b may now take 99.
	bdi_unregister(&a.bdi);
	KT_EXPECT_EQ(a.bdi.min_ratio, 0u);
	KT_EXPECT_EQ(bdi_set_min_ratio(&b.bdi, 99), 0);
	KT_EXPECT_EQ(bdi_set_min_ratio(&b.bdi, 0), 0);
}

KTEST(backing_dev, superblocks_fall_back_to_the_default_device)
{
	struct file_system_type *type = get_fs_type("ramfs");
	KT_ASSERT(type);
	struct vfsmount *mnt = kern_mount(type);
	KT_ASSERT(!IS_ERR(mnt));
	TestBdi t("ktest-sb");
	KT_ASSERT_EQ(t.err, 0);
	struct backing_dev_info *was = mnt->mnt_sb->s_bdi;
	mnt->mnt_sb->s_bdi = &t.bdi;
	bdi_unregister(&t.bdi);
	KT_EXPECT(mnt->mnt_sb->s_bdi == &default_backing_dev_info);
	mnt->mnt_sb->s_bdi = was;
	kern_unmount(mnt);
}

KTEST(backing_dev, congestion_waits_end_when_the_device_leaves_congestion)
{
	TestBdi t("ktest-congested");
	KT_ASSERT_EQ(t.err, 0);
	constexpr long long_wait = 600 * HZ; // never reached: the clear ends it

	// congestion_wait sleeps until a device is cleared.
	set_bdi_congested(&t.bdi, 1);
	set_bdi_congested(&t.bdi, 1); // counted once
	KT_EXPECT(test_bit(BDI_sync_congested, &t.bdi.state));
	KT_EXPECT(!test_bit(BDI_async_congested, &t.bdi.state));
	CongestionWaiter w = {nullptr, long_wait, -1, {}};
	struct task_struct *task = start_waiter(&w);
	KT_ASSERT(task);
	KT_EXPECT(clear_until_done(task, &w, &t.bdi));
	KT_EXPECT(w.left > 0); // woken, not timed out
	KT_EXPECT(!test_bit(BDI_sync_congested, &t.bdi.state));

	// wait_iff_congested sleeps only with a congested device and a
	// congested zone; otherwise it returns with the time left.
	memset(&congested_zone, 0, sizeof(congested_zone));
	KT_EXPECT(wait_iff_congested(&congested_zone, 1, long_wait) > long_wait / 2);
	set_bit(ZONE_CONGESTED, &congested_zone.flags);
	KT_EXPECT(wait_iff_congested(&congested_zone, 1, long_wait) > long_wait / 2); // no device congested
	set_bdi_congested(&t.bdi, 1);
	KT_EXPECT(wait_iff_congested(&congested_zone, 0, long_wait) > long_wait / 2); // the other direction

	CongestionWaiter z = {&congested_zone, long_wait, -1, {}};
	task = start_waiter(&z);
	KT_ASSERT(task);
	KT_EXPECT(clear_until_done(task, &z, &t.bdi));
	KT_EXPECT(z.left > 0);
	// Set twice, cleared: no device is congested any more, so the zone's
	// mark alone does not make it wait.
	KT_EXPECT(wait_iff_congested(&congested_zone, 1, 10 * HZ) > 5 * HZ);
}

namespace {

// Reads the disk's first sector through a bio: one file-system request.
int read_sector_0(TblkTestDisk &disk)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	const int err = ktest_page_io(disk.bdev(), READ, 0, page, 512);
	__free_page(page);
	return err;
}

// Whether every request of the disk has been finished and freed. A bio's
// waiter is woken as its data ends, before the request itself is finished
// (which is where laptop mode re-arms the timer), and the two may run on
// different processors: what the timer holds is only settled once the
// request is gone.
bool requests_finished(TblkTestDisk &disk)
{
	const struct request_list &rl = disk.q()->root_rl;
	return READ_ONCE(rl.count[0]) == 0 && READ_ONCE(rl.count[1]) == 0;
}

} // namespace

KTEST(backing_dev, laptop_mode_writes_everything_a_while_after_disk_io)
{
	tblk_config cfg = tblk_basic_config(2048);
	TblkTestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	struct backing_dev_info *bdi = &disk.q()->backing_dev_info;
	struct timer_list *timer = &bdi->laptop_mode_wb_timer;
	const int was = laptop_mode;
	ScopeExit restore([was] { laptop_mode = was; });

	// Off: disk I/O leaves the timer alone.
	laptop_mode = 0;
	KT_ASSERT_EQ(read_sector_0(disk), 0);
	KT_ASSERT(sync_ktest::yield_until([&] { return requests_finished(disk); }));
	KT_EXPECT(!timer_pending(timer));

	// On: each file-system request re-arms it; a sync that wrote
	// everything stops every device's timer.
	laptop_mode = 600 * HZ;
	KT_ASSERT_EQ(read_sector_0(disk), 0);
	KT_ASSERT(sync_ktest::yield_until([&] { return requests_finished(disk); }));
	KT_EXPECT(timer_pending(timer));
	laptop_sync_completion();
	KT_EXPECT(!timer_pending(timer));

	// When it fires, everything dirty on the device is written, well
	// before periodic writeback would take it.
	struct inode *inode = disk.bdev()->bd_inode;
	struct page *page = read_mapping_page(inode->i_mapping, 0, nullptr);
	KT_ASSERT(!IS_ERR(page));
	lock_page(page);
	memset(page_address(page), 0x3c, PAGE_SIZE);
	set_page_dirty(page);
	unlock_page(page);
	page_cache_release(page);
	// The read that brought the page in must not re-arm the timer with the
	// long delay after the short one below.
	KT_ASSERT(sync_ktest::yield_until([&] { return requests_finished(disk); }));
	KT_EXPECT(ktest_inode_listed(&bdi->wb, inode));
	const unsigned int from = disk.logged();
	laptop_mode = 1;
	laptop_io_completion(bdi);
	// Bounded only so that a lost write-out fails rather than hangs; a
	// loaded machine may take long to run the flusher.
	KT_EXPECT(sync_ktest::yield_until(
		[&] { return !ktest_inode_listed(&bdi->wb, inode) && !(READ_ONCE(inode->i_state) & I_DIRTY); },
		120 * HZ));
	KT_EXPECT_EQ(filemap_fdatawait(inode->i_mapping), 0);
	struct tblk_cmd cmds[32];
	const unsigned int n = disk.since(from, cmds, 32);
	bool wrote = false;
	for (unsigned int i = 0; i < n; i++)
		wrote |= (cmds[i].flags & REQ_WRITE) && cmds[i].sector == 0;
	KT_EXPECT(wrote);
	// The write's own end re-arms the timer: stop it once that is done.
	KT_EXPECT(sync_ktest::yield_until([&] { return requests_finished(disk); }));
	laptop_mode = 0;
	del_timer_sync(timer);
}
