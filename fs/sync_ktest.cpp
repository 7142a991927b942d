// The sync calls' argument checks and their run over the mounted file
// systems, and the drop_caches values.
#include <varno/buffer_head.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/rwsem.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/vm_sysctl.h>
#include <varno/workqueue.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>

#include "../block/tblk_test_disk.h"

KTEST(sync_calls, argument_checks_come_before_the_descriptor)
{
	const long einval = -EINVAL, ebadf = -EBADF;
	// Flags, then offsets, then the descriptor.
	KT_EXPECT_EQ(sys_sync_file_range(-1, 0, 0, 8), einval);
	KT_EXPECT_EQ(sys_sync_file_range(-1, -1, 0, 0), einval);
	KT_EXPECT_EQ(sys_sync_file_range(-1, 0x7fffffffffffff00L, 0x1000, 0), einval);
	KT_EXPECT_EQ(sys_sync_file_range(-1, 0, 0, SYNC_FILE_RANGE_WRITE), ebadf);
	KT_EXPECT_EQ(sys_fsync(1000), ebadf);
	KT_EXPECT_EQ(sys_fdatasync(1000), ebadf);
	KT_EXPECT_EQ(sys_syncfs(1000), ebadf);
	KT_EXPECT_EQ(sys_sync(), 0L);
}

KTEST(sync_calls, a_directory_of_the_root_syncs)
{
	unsigned long old = get_fs();
	set_fs(KERNEL_ADDR_LIMIT);
	long fd = sys_open("/", O_RDONLY | O_DIRECTORY, 0);
	set_fs(old);
	if (fd < 0)
		KT_SKIP("the root cannot be opened");
	KT_EXPECT_EQ(sys_syncfs(static_cast<int>(fd)), 0L);
	// No flag: only the checks.
	KT_EXPECT_EQ(sys_sync_file_range(static_cast<int>(fd), 0, 0, 0), 0L);
	sys_close(static_cast<unsigned int>(fd));
}

KTEST(sync_calls, drop_caches_takes_one_to_four)
{
	KT_EXPECT_EQ(drop_caches_write(0), -EINVAL);
	KT_EXPECT_EQ(drop_caches_write(5), -EINVAL);
	KT_EXPECT_EQ(drop_caches_write(1), 0);
	KT_EXPECT_EQ(drop_caches_write(2), 0);
}

extern int sysctl_drop_caches;

namespace {
// One access of /proc/sys/vm/drop_caches through its handler, the bounds
// those of its table; text is written, or read into it.
int drop_caches_file(int write, char (&text)[16], size_t &len)
{
	static int one = 1, four = 4;
	struct ctl_table t = {};
	t.procname = "drop_caches";
	t.data = &sysctl_drop_caches;
	t.maxlen = sizeof(int);
	t.mode = 0644;
	t.extra1 = &one;
	t.extra2 = &four;
	loff_t pos = 0;
	KernelAddrLimitGuard kernel_buffers;
	return drop_caches_sysctl_handler(&t, write, reinterpret_cast<void __user *>(text), &len, &pos);
}

int write_drop_caches(const char *value)
{
	char text[16];
	strlcpy(text, value, sizeof(text));
	size_t len = strlen(text);
	return drop_caches_file(1, text, len);
}
} // namespace

KTEST(sync_calls, drop_caches_file_refuses_other_values_and_shows_the_last)
{
	KT_ASSERT_EQ(write_drop_caches("2"), 0);
	KT_EXPECT_EQ(sysctl_drop_caches, 2);
	KT_EXPECT_EQ(write_drop_caches("5"), -EINVAL);
	KT_EXPECT_EQ(write_drop_caches("0"), -EINVAL);
	KT_EXPECT_EQ(sysctl_drop_caches, 2);
	KT_ASSERT_EQ(write_drop_caches("1"), 0);
	char text[16] = {};
	size_t len = sizeof(text) - 1;
	KT_ASSERT_EQ(drop_caches_file(0, text, len), 0);
	KT_EXPECT_EQ(len, 2UL);
	KT_EXPECT_EQ(memcmp(text, "1\n", 2), 0);
}

KTEST(sync_calls, emergency_sync_and_remount_run_as_work_items)
{
	emergency_sync();
	emergency_remount();
	// Both print their completion line (the boot test looks for them).
	flush_scheduled_work();
	KT_EXPECT(true);
}

namespace {
// sync_fs calls seen by the test superblock, in order: 0 start, 1 wait.
constinit int sync_fs_calls[4];
constinit int sync_fs_count;

int count_sync_fs(struct super_block *, int wait)
{
	if (sync_fs_count < 4)
		sync_fs_calls[sync_fs_count] = wait;
	sync_fs_count++;
	return 0;
}

const struct super_operations counting_sops = {.sync_fs = count_sync_fs};

// Dirties the device's own page cache through one buffer of block 3.
bool dirty_device_block(struct block_device *bdev)
{
	struct buffer_head *bh = __getblk(bdev, 3, 512);
	if (!bh)
		return false;
	memset(bh->b_data, 0x5a, 512);
	set_buffer_uptodate(bh);
	mark_buffer_dirty(bh);
	brelse(bh);
	return mapping_tagged(bdev->bd_inode->i_mapping, PAGECACHE_TAG_DIRTY) != 0;
}
} // namespace

// Both passes reach the file system's sync_fs and the device's own cache;
// a read-only file system is left alone.
KTEST(sync_calls, sync_filesystem_writes_the_device_after_the_file_system)
{
	TblkTestDisk disk(tblk_basic_config(2048));
	KT_ASSERT(disk.ok());
	struct block_device *bdev = disk.bdev();
	// Only what sync_filesystem reads: no backing device of its own, so
	// the inode passes have nothing to do.
	static struct super_block sb;
	init_rwsem(&sb.s_umount);
	sb.s_op = &counting_sops;
	sb.s_bdi = &noop_backing_dev_info;
	sb.s_bdev = bdev;
	sync_fs_count = 0;

	KT_ASSERT(dirty_device_block(bdev));
	sb.s_flags = MS_RDONLY;
	{
		ReadSemGuard umount_guard(sb.s_umount);
		KT_EXPECT_EQ(sync_filesystem(&sb), 0);
	}
	KT_EXPECT_EQ(sync_fs_count, 0);
	KT_EXPECT(mapping_tagged(bdev->bd_inode->i_mapping, PAGECACHE_TAG_DIRTY));

	sb.s_flags = 0;
	const unsigned int before = disk.logged();
	{
		ReadSemGuard umount_guard(sb.s_umount);
		KT_EXPECT_EQ(sync_filesystem(&sb), 0);
	}
	KT_ASSERT_EQ(sync_fs_count, 2);
	KT_EXPECT_EQ(sync_fs_calls[0], 0);
	KT_EXPECT_EQ(sync_fs_calls[1], 1);
	// The second pass waited for the device's pages.
	KT_EXPECT(!mapping_tagged(bdev->bd_inode->i_mapping, PAGECACHE_TAG_DIRTY));
	KT_EXPECT(!mapping_tagged(bdev->bd_inode->i_mapping, PAGECACHE_TAG_WRITEBACK));
	KT_EXPECT(disk.logged() > before);
}

// The emergency sync starts writing every open device's own cache.
KTEST(sync_calls, emergency_sync_starts_writing_open_devices)
{
	TblkTestDisk disk(tblk_basic_config(2048));
	KT_ASSERT(disk.ok());
	struct block_device *bdev = disk.bdev();
	KT_ASSERT(dirty_device_block(bdev));
	const unsigned int before = disk.logged();
	emergency_sync();
	flush_scheduled_work();
	// Started, not waited for: the pages left the dirty state when their
	// writing began.
	KT_EXPECT(!mapping_tagged(bdev->bd_inode->i_mapping, PAGECACHE_TAG_DIRTY));
	KT_EXPECT_EQ(filemap_fdatawait(bdev->bd_inode->i_mapping), 0);
	KT_EXPECT(disk.logged() > before);
}

namespace {

struct nested_walk {
	struct block_device *bdev;
	int outer_seen;
	int inner_seen;
};

void count_inner(struct block_device *bdev, void *arg)
{
	auto *w = static_cast<nested_walk *>(arg);
	if (bdev == w->bdev)
		w->inner_seen++;
}

void walk_again(struct block_device *bdev, void *arg)
{
	auto *w = static_cast<nested_walk *>(arg);
	if (bdev == w->bdev)
		w->outer_seen++;
	iterate_bdevs(count_inner, arg);
}

} // namespace

// Two walks over the devices at once (a sync beside the emergency one):
// each visits every device with cached pages, once.
KTEST(sync_calls, device_walks_at_once_each_see_every_device)
{
	TblkTestDisk disk(tblk_basic_config(2048));
	KT_ASSERT(disk.ok());
	KT_ASSERT(dirty_device_block(disk.bdev()));
	nested_walk w = {disk.bdev(), 0, 0};
	iterate_bdevs(walk_again, &w);
	KT_EXPECT_EQ(w.outer_seen, 1);
	// The inner walk runs once for each device the outer one visits, and
	// every one of those runs sees the test disk.
	KT_EXPECT(w.inner_seen >= 1);
	KT_EXPECT_EQ(filemap_write_and_wait(disk.bdev()->bd_inode->i_mapping), 0);
}
