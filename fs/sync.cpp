// Forcing dirty data to storage: sync, syncfs, fsync, fdatasync and
// sync_file_range, the two-pass sync of one file system, and the
// emergency sync run from a work item.
#include <varno/backing-dev.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/workqueue.h>
#include <varno/writeback.h>
#include <uapi/varno/fs.h>

// The largest loff_t.
static constexpr loff_t LLONG_MAX_OFF = 0x7fffffffffffffffL;

// One pass: start (wait 0) or wait for (wait 1) the writeback of one
// file system, then of its device's own page cache (0 without a device).
// The file system's sync_fs answer is not what the pass reports.
static int __sync_filesystem(struct super_block *sb, int wait)
{
	if (wait)
		sync_inodes_sb(sb);
	else
		writeback_inodes_sb(sb, WB_REASON_SYNC);
	if (sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, wait);
	return __sync_blockdev(sb->s_bdev, wait);
}

extern "C" int sync_filesystem(struct super_block *sb)
{
	// The caller holds s_umount, which keeps the instance from changing
	// between read-only and read-write across the two passes.
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	if (sb->s_flags & MS_RDONLY)
		return 0;
	int ret = __sync_filesystem(sb, 0);
	if (ret < 0)
		return ret;
	return __sync_filesystem(sb, 1);
}
EXPORT_SYMBOL(sync_filesystem);

static void sync_inodes_one_sb(struct super_block *sb, void *)
{
	if (!(sb->s_flags & MS_RDONLY))
		sync_inodes_sb(sb);
}

static void sync_fs_one_sb(struct super_block *sb, void *arg)
{
	if (!(sb->s_flags & MS_RDONLY) && sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, *static_cast<int *>(arg));
}

static void fdatawrite_one_bdev(struct block_device *bdev, void *)
{
	filemap_fdatawrite(bdev->bd_inode->i_mapping);
}

static void fdatawait_one_bdev(struct block_device *bdev, void *)
{
	filemap_fdatawait(bdev->bd_inode->i_mapping);
}

extern "C" long sys_sync(void)
{
	int nowait = 0, wait = 1;
	wakeup_flusher_threads(0, WB_REASON_SYNC);
	iterate_supers(sync_inodes_one_sb, nullptr);
	iterate_supers(sync_fs_one_sb, &nowait);
	iterate_supers(sync_fs_one_sb, &wait);
	// Then every open block device's own page cache: written, then
	// waited for.
	iterate_bdevs(fdatawrite_one_bdev, nullptr);
	iterate_bdevs(fdatawait_one_bdev, nullptr);
	// Everything is written: no laptop-mode flush is due.
	if (unlikely(laptop_mode))
		laptop_sync_completion();
	return 0;
}

static void do_sync_work(struct work_struct *work)
{
	int nowait = 0;
	// Two passes, so that metadata written by the first is also written.
	// Nothing is waited for: the machine may be going down.
	for (int pass = 0; pass < 2; pass++) {
		iterate_supers(sync_inodes_one_sb, &nowait);
		iterate_supers(sync_fs_one_sb, &nowait);
		iterate_bdevs(fdatawrite_one_bdev, &nowait);
	}
	printk("Emergency Sync complete\n");
	kfree(work);
}

extern "C" void emergency_sync(void)
{
	auto *work = static_cast<struct work_struct *>(kmalloc(sizeof(struct work_struct), GFP_ATOMIC));
	if (work) {
		INIT_WORK(work, do_sync_work);
		schedule_work(work);
	}
}

extern "C" long sys_syncfs(int fd)
{
	FdGuard f(static_cast<unsigned int>(fd));
	if (!f)
		return -EBADF;
	struct super_block *sb = f.file()->f_path.dentry->d_sb;
	ReadSemGuard umount_guard(sb->s_umount);
	return sync_filesystem(sb);
}

extern "C" int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	if (!file->f_op->fsync)
		return -EINVAL;
	return file->f_op->fsync(file, start, end, datasync);
}
EXPORT_SYMBOL(vfs_fsync_range);

extern "C" int vfs_fsync(struct file *file, int datasync)
{
	return vfs_fsync_range(file, 0, LLONG_MAX_OFF, datasync);
}
EXPORT_SYMBOL(vfs_fsync);

static int do_fsync(unsigned int fd, int datasync)
{
	FdGuard f(fd);
	if (!f)
		return -EBADF;
	return vfs_fsync(f.file(), datasync);
}

extern "C" long sys_fsync(unsigned int fd)
{
	return do_fsync(fd, 0);
}

extern "C" long sys_fdatasync(unsigned int fd)
{
	return do_fsync(fd, 1);
}

extern "C" long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
	const unsigned int valid = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
	if (flags & ~valid)
		return -EINVAL;
	// Signed 64-bit checks, without relying on overflow.
	if (offset < 0 || nbytes < 0 || offset > LLONG_MAX_OFF - nbytes)
		return -EINVAL;
	loff_t endbyte = nbytes == 0 ? LLONG_MAX_OFF : offset + nbytes - 1;

	FdGuard f(static_cast<unsigned int>(fd));
	if (!f.file())
		return -EBADF;
	umode_t i_mode = file_inode(f.file())->i_mode;
	struct address_space *mapping = f.file()->f_mapping;
	if (!S_ISREG(i_mode) && !S_ISBLK(i_mode) && !S_ISDIR(i_mode) && !S_ISLNK(i_mode))
		return -ESPIPE;
	if (!mapping)
		return -EINVAL;
	if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
		if (int ret = filemap_fdatawait_range(mapping, offset, endbyte); ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WRITE) {
		if (int ret = filemap_fdatawrite_range(mapping, offset, endbyte); ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
		return filemap_fdatawait_range(mapping, offset, endbyte);
	return 0;
}

extern "C" long sys_sync_file_range2(int fd, unsigned int flags, loff_t offset, loff_t nbytes)
{
	return sys_sync_file_range(fd, offset, nbytes, flags);
}
