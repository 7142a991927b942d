// Attribute copies for stacked file systems.
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fs_stack.h>
#include <varno/spinlock.h>

extern "C" void fsstack_copy_inode_size(struct inode *dst, struct inode *src)
{
	// The block count is guarded by i_lock on both inodes; the size is
	// read and written whole, so a reader never sees half of it.
	loff_t size = i_size_read(src);
	u64 blocks;
	{
		SpinLockGuard guard(src->i_lock);
		blocks = src->i_blocks;
	}
	i_size_write(dst, size);
	SpinLockGuard guard(dst->i_lock);
	dst->i_blocks = blocks;
}
EXPORT_SYMBOL_GPL(fsstack_copy_inode_size);

extern "C" void fsstack_copy_attr_all(struct inode *dest, const struct inode *src)
{
	dest->i_mode = src->i_mode;
	dest->i_uid = src->i_uid;
	dest->i_gid = src->i_gid;
	dest->i_rdev = src->i_rdev;
	dest->i_atime = src->i_atime;
	dest->i_mtime = src->i_mtime;
	dest->i_ctime = src->i_ctime;
	dest->i_blkbits = src->i_blkbits;
	dest->i_flags = src->i_flags;
	set_nlink(dest, src->i_nlink);
}
EXPORT_SYMBOL_GPL(fsstack_copy_attr_all);
