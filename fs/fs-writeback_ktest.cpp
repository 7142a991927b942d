// In-kernel tests of inode writeback through a test superblock whose
// write_inode counts its calls, and of a block device's own inode, written
// through the disk's backing device.
#include <varno/err.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_writeback.h>
#include <varno/pagemap.h>
#include <varno/timer.h>
#include <varno/writeback.h>

#include "../block/tblk_test_disk.h"
#include "../kernel/sched/sync_ktest.h"
#include "vfs_test_sb.h"

namespace {

// Fills the first page of the device's page cache with `byte` and leaves
// it dirty, as a write through the device file would.
int dirty_first_page(struct block_device *bdev, unsigned char byte)
{
	struct page *page = read_mapping_page(bdev->bd_inode->i_mapping, 0, nullptr);
	if (IS_ERR(page))
		return static_cast<int>(PTR_ERR(page));
	lock_page(page);
	memset(page_address(page), byte, PAGE_SIZE);
	set_page_dirty(page);
	unlock_page(page);
	page_cache_release(page);
	return 0;
}

// Whether the device logged a write of sector 0 from command `from` on.
bool wrote_sector_0(struct tblk_device *dev, unsigned int from)
{
	struct tblk_cmd cmds[32];
	const unsigned int n = tblk_read_log(dev, from, cmds, 32);
	for (unsigned int i = 0; i < n; i++)
		if ((cmds[i].flags & REQ_WRITE) && cmds[i].sector == 0)
			return true;
	return false;
}

tblk_config small_disk()
{
	return tblk_basic_config(2048);
}

bool on_b_dirty(struct inode *inode)
{
	struct bdi_writeback *wb = &default_backing_dev_info.wb;
	bool found = false;
	spin_lock(&wb->list_lock);
	for (struct list_head *p = wb->b_dirty.next; p != &wb->b_dirty; p = p->next)
		if (p == &inode->i_wb_list)
			found = true;
	spin_unlock(&wb->list_lock);
	return found;
}

} // namespace

KTEST(writeback, dirtying_files_the_inode_once)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct inode *inode = test_inode(sb, 1000, S_IFREG);
	KT_ASSERT(inode);

	mark_inode_dirty(inode);
	KT_EXPECT_EQ(inode->i_state & I_DIRTY, I_DIRTY);
	KT_EXPECT_EQ(test_counts(sb)->dirtied, 1);
	KT_EXPECT(on_b_dirty(inode));
	const unsigned long first = inode->dirtied_when;
	msleep(20);
	mark_inode_dirty_sync(inode);
	// Already dirty: the first dirtying time and the place stay.
	KT_EXPECT_EQ(inode->dirtied_when, first);

	// Written now, with data integrity: cleaned and off the lists.
	KT_EXPECT_EQ(write_inode_now(inode, 1), 0);
	KT_EXPECT_EQ(test_counts(sb)->written_sync, 1);
	KT_EXPECT_EQ(inode->i_state & I_DIRTY, 0UL);
	KT_EXPECT(list_empty(&inode->i_wb_list));
	// A clean inode is not written again.
	KT_EXPECT_EQ(write_inode_now(inode, 1), 0);
	KT_EXPECT_EQ(test_counts(sb)->written, 1);

	// Dirtying while writeback holds the inode only sets the bits.
	spin_lock(&inode->i_lock);
	inode->i_state |= I_SYNC;
	spin_unlock(&inode->i_lock);
	mark_inode_dirty_sync(inode);
	KT_EXPECT(inode->i_state & I_DIRTY_SYNC);
	KT_EXPECT(list_empty(&inode->i_wb_list));
	spin_lock(&inode->i_lock);
	inode->i_state &= ~I_SYNC;
	spin_unlock(&inode->i_lock);

	KT_EXPECT_EQ(sync_inode_metadata(inode, 1), 0);
	KT_EXPECT_EQ(test_counts(sb)->written, 2);
	KT_EXPECT_EQ(inode->i_state & I_DIRTY, 0UL);
	iput(inode);
}

KTEST(writeback, unhashed_and_bad_inodes)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	// An inode nobody can look up is not queued for writeback.
	struct inode *pseudo = new_inode(sb);
	KT_ASSERT(pseudo);
	mark_inode_dirty(pseudo);
	KT_EXPECT(list_empty(&pseudo->i_wb_list));
	clear_nlink(pseudo);
	iput(pseudo);

	// A bad inode's own write method is never called.
	struct inode *bad = test_inode(sb, 1100, S_IFREG);
	KT_ASSERT(bad);
	mark_inode_dirty_sync(bad);
	make_bad_inode(bad);
	KT_EXPECT_EQ(write_inode_now(bad, 1), 0);
	KT_EXPECT_EQ(test_counts(sb)->written, 0);
	iput(bad);
}

KTEST(writeback, the_flusher_writes_a_superblock_on_request)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	KT_ASSERT(test_bit(BDI_registered, &default_backing_dev_info.state));
	struct inode *inodes[3];
	for (int i = 0; i < 3; i++) {
		inodes[i] = test_inode(sb, 1200 + i, S_IFREG);
		KT_ASSERT(inodes[i]);
		mark_inode_dirty(inodes[i]);
	}
	down_read(&sb->s_umount);
	sync_inodes_sb(sb);
	up_read(&sb->s_umount);
	KT_EXPECT_EQ(test_counts(sb)->written, 3);
	KT_EXPECT_EQ(test_counts(sb)->written_sync, 3);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(inodes[i]->i_state & I_DIRTY, 0UL);
		KT_EXPECT(list_empty(&inodes[i]->i_wb_list));
	}

	mark_inode_dirty_sync(inodes[1]);
	down_read(&sb->s_umount);
	writeback_inodes_sb(sb, WB_REASON_SYNC);
	up_read(&sb->s_umount);
	KT_EXPECT_EQ(test_counts(sb)->written, 4);
	KT_EXPECT_EQ(test_counts(sb)->written_sync, 3);

	// With s_umount held for writing elsewhere the try form gives up.
	// It also returns at once, reporting success, while the device's
	// flusher is busy, which on another processor may still be finishing
	// the pass above: the try is made once the flusher is idle, and made
	// again should the flusher have started a pass in between.
	int tried = 1;
	for (int tries = 0; tries < 10 && tried; tries++) {
		KT_EXPECT(sync_ktest::yield_until([&sb] { return !writeback_in_progress(sb->s_bdi); }));
		down_write(&sb->s_umount);
		tried = try_to_writeback_inodes_sb(sb, WB_REASON_SYNC);
		up_write(&sb->s_umount);
	}
	KT_EXPECT_EQ(tried, 0);

	for (int i = 0; i < 3; i++)
		iput(inodes[i]);
}

KTEST(writeback, work_on_an_unregistered_device_finishes_at_once)
{
	struct backing_dev_info bdi = {};
	KT_ASSERT(bdi_init(&bdi) == 0);
	{
		test_sb_scope sb;
		KT_ASSERT(sb);
		sb->s_bdi = &bdi;
		down_read(&sb->s_umount);
		sync_inodes_sb(sb); // must not wait forever
		up_read(&sb->s_umount);
		KT_EXPECT(!writeback_in_progress(&bdi));
	}
	bdi_destroy(&bdi);
}

KTEST(writeback, a_block_device_inode_is_written_through_its_own_device)
{
	tblk_config cfg = small_disk();
	struct tblk_device *dev = tblk_create(&cfg);
	KT_ASSERT(dev);
	struct backing_dev_info *disk_bdi = &dev->q->backing_dev_info;
	struct bdi_writeback *default_wb = &default_backing_dev_info.wb;
	KT_EXPECT(test_bit(BDI_registered, &disk_bdi->state));
	struct block_device *bdev = bdget_disk(dev->disk, 0);
	KT_ASSERT(bdev);
	struct inode *inode = bdev->bd_inode;
	ihold(inode); // looked at after the last close
	if (blkdev_get(bdev, FMODE_READ | FMODE_WRITE, nullptr)) {
		iput(inode);
		tblk_destroy(dev);
		KT_ASSERT(false);
	}
	KT_EXPECT(sb_is_blkdev_sb(inode->i_sb));
	KT_EXPECT(inode->i_mapping->backing_dev_info == disk_bdi);

	// Dirtied while open: on the disk's own lists.
	KT_ASSERT_EQ(dirty_first_page(bdev, 0x5a), 0);
	KT_EXPECT(ktest_inode_listed(&disk_bdi->wb, inode));
	KT_EXPECT(!ktest_inode_listed(default_wb, inode));

	// The disk's flusher writes it: the page reaches the disk and the
	// cleaned inode leaves the lists.
	const unsigned int from = dev->log_count;
	bdi_start_writeback(disk_bdi, 1024, WB_REASON_SYNC);
	KT_EXPECT(sync_ktest::yield_until(
		[&] { return !ktest_inode_listed(&disk_bdi->wb, inode) && !(READ_ONCE(inode->i_state) & I_DIRTY); }));
	KT_EXPECT_EQ(filemap_fdatawait(inode->i_mapping), 0);
	KT_EXPECT(wrote_sector_0(dev, from));

	// Dirty at the last close: the inode goes back to the default device,
	// and, if it is still listed, onto the default device's lists.
	KT_ASSERT_EQ(dirty_first_page(bdev, 0xa5), 0);
	KT_EXPECT(ktest_inode_listed(&disk_bdi->wb, inode));
	blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
	KT_EXPECT(inode->i_mapping->backing_dev_info == &default_backing_dev_info);
	KT_EXPECT(!ktest_inode_listed(&disk_bdi->wb, inode));
	{
		SpinLockGuard guard(inode->i_lock);
		const bool dirty = inode->i_state & I_DIRTY;
		guard.unlock();
		KT_EXPECT_EQ(ktest_inode_listed(default_wb, inode), dirty);
	}
	iput(inode);
	tblk_destroy(dev);
}

KTEST(writeback, a_destroyed_device_hands_its_dirty_inodes_to_the_default_one)
{
	// No flusher: the inode stays dirty until the device goes.
	struct backing_dev_info bdi = {};
	KT_ASSERT_EQ(bdi_setup_and_register(&bdi, "ktest-gone", BDI_CAP_NO_WRITEBACK), 0);
	test_sb_scope sb;
	KT_ASSERT(sb);
	sb->s_bdi = &bdi;
	struct inode *inode = test_inode(sb, 1300, S_IFREG);
	KT_ASSERT(inode);
	mark_inode_dirty(inode);
	KT_EXPECT(ktest_inode_listed(&bdi.wb, inode));

	bdi_destroy(&bdi);
	// What unregistering does for mounted superblocks (this one is not on
	// the superblock list).
	sb->s_bdi = &default_backing_dev_info;
	KT_EXPECT(!ktest_inode_listed(&bdi.wb, inode));
	KT_EXPECT(ktest_inode_listed(&default_backing_dev_info.wb, inode));
	KT_EXPECT(inode->i_state & I_DIRTY);

	// The default device's lists now file it: written and taken off.
	KT_EXPECT_EQ(write_inode_now(inode, 1), 0);
	KT_EXPECT(!ktest_inode_listed(&default_backing_dev_info.wb, inode));
	iput(inode);
}
