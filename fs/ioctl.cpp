// ioctl: the commands answered for every file, those of regular files, and
// the dispatch of the rest to the file's own operation; extent maps.
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fiemap.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/security.h>
#include <varno/stat.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/fiemap.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/stat.h>

static long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	if (!filp->f_op->unlocked_ioctl)
		return -ENOTTY;
	long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
	if (error == -ENOIOCTLCMD)
		error = -ENOTTY;
	return error;
}

static int ioctl_fibmap(struct file *filp, int __user *p)
{
	struct address_space *mapping = filp->f_mapping;
	if (!mapping->a_ops || !mapping->a_ops->bmap)
		return -EINVAL;
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	int block;
	if (get_user(block, p))
		return -EFAULT;
	int res = static_cast<int>(mapping->a_ops->bmap(mapping, static_cast<sector_t>(block)));
	return put_user(res, p);
}

extern "C" int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len,
				       u32 flags)
{
	if (fieinfo->fi_extents_max == 0) {
		fieinfo->fi_extents_mapped++;
		return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
	}
	if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
		return 1;
	if (flags & FIEMAP_EXTENT_DELALLOC)
		flags |= FIEMAP_EXTENT_UNKNOWN;
	if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
		flags |= FIEMAP_EXTENT_ENCODED;
	if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
		flags |= FIEMAP_EXTENT_NOT_ALIGNED;

	struct fiemap_extent extent = {};
	extent.fe_logical = logical;
	extent.fe_physical = phys;
	extent.fe_length = len;
	extent.fe_flags = flags;
	struct fiemap_extent __user *dest = fieinfo->fi_extents_start + fieinfo->fi_extents_mapped;
	if (copy_to_user(dest, &extent, sizeof(extent)))
		return -EFAULT;
	fieinfo->fi_extents_mapped++;
	if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
		return 1;
	return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

extern "C" int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags)
{
	const u32 incompat = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
	if (incompat) {
		fieinfo->fi_flags = incompat;
		return -EBADR;
	}
	return 0;
}

// Walks the blocks of [start, start + len) through get_block, merging
// each run of contiguous blocks into one extent. An extent is held back
// until what follows it is known, so that the last one before the end of
// the file can carry FIEMAP_EXTENT_LAST. The loop stops at the first
// hole past the last block asked for, at the end of the file, or when
// fiemap_fill_next_extent says the array is full (1) or fails.
extern "C" int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
				      get_block_t get_block)
{
	int ret = fiemap_check_flags(fieinfo, FIEMAP_FLAG_SYNC);
	if (ret)
		return ret;
	const unsigned int blkbits = inode->i_blkbits;
	const u64 isize = static_cast<u64>(i_size_read(inode));
	bool whole_file = false;
	if (len >= isize) {
		whole_file = true;
		len = isize;
	}
	// At least one block is looked at, so that a file of size 0 or a
	// request shorter than a block still asks for its first block.
	if (len < (u64{1} << blkbits))
		len = u64{1} << blkbits;
	sector_t start_blk = start >> blkbits;
	const sector_t last_blk = (start + len - 1) >> blkbits;

	// The extent held back: its size is 0 when there is none.
	u64 logical = 0, phys = 0, size = 0;
	bool past_eof = false;
	for (;;) {
		struct buffer_head map_bh = {};
		map_bh.b_size = static_cast<size_t>(len);
		ret = get_block(inode, start_blk, &map_bh, 0);
		if (ret)
			break;
		if (!buffer_mapped(&map_bh)) {
			start_blk++;
			if (!past_eof && (static_cast<u64>(start_blk) << blkbits) >= isize)
				past_eof = true;
			if (past_eof && size) {
				ret = fiemap_fill_next_extent(fieinfo, logical, phys, size,
							      FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST);
			} else if (size) {
				ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, FIEMAP_EXTENT_MERGED);
				size = 0;
			}
			if (start_blk > last_blk || past_eof || ret)
				break;
		} else {
			// A block mapped beyond the range proves the extent held
			// back is not the file's last.
			if (start_blk > last_blk && !whole_file) {
				ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, FIEMAP_EXTENT_MERGED);
				break;
			}
			if (size) {
				ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, FIEMAP_EXTENT_MERGED);
				if (ret)
					break;
			}
			logical = static_cast<u64>(start_blk) << blkbits;
			phys = static_cast<u64>(map_bh.b_blocknr) << blkbits;
			size = map_bh.b_size;
			start_blk += static_cast<sector_t>(size >> blkbits);
			if (!past_eof && logical + size >= isize)
				past_eof = true;
		}
		cond_resched();
	}
	// 1 only says the walk ended early on purpose.
	return ret == 1 ? 0 : ret;
}
EXPORT_SYMBOL(__generic_block_fiemap);

extern "C" int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
				    get_block_t get_block)
{
	MutexGuard guard(inode->i_mutex);
	return __generic_block_fiemap(inode, fieinfo, start, len, get_block);
}
EXPORT_SYMBOL(generic_block_fiemap);

static int fiemap_check_ranges(struct super_block *sb, u64 start, u64 len, u64 *new_len)
{
	const u64 maxbytes = static_cast<u64>(sb->s_maxbytes);
	*new_len = len;
	if (len == 0)
		return -EINVAL;
	if (start > maxbytes)
		return -EFBIG;
	// Shrink the request to the file system's limit.
	if (len > maxbytes || (maxbytes - len) < start)
		*new_len = maxbytes - start;
	return 0;
}

static int ioctl_fiemap(struct file *filp, unsigned long arg)
{
	struct fiemap fiemap;
	auto __user *ufiemap = reinterpret_cast<struct fiemap __user *>(arg);
	struct fiemap_extent_info fieinfo = {};
	struct inode *inode = file_inode(filp);
	struct super_block *sb = inode->i_sb;
	u64 len;
	int error;

	if (!inode->i_op || !inode->i_op->fiemap)
		return -EOPNOTSUPP;
	if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap)))
		return -EFAULT;
	if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS)
		return -EINVAL;
	error = fiemap_check_ranges(sb, fiemap.fm_start, fiemap.fm_length, &len);
	if (error)
		return error;

	fieinfo.fi_flags = fiemap.fm_flags;
	fieinfo.fi_extents_max = fiemap.fm_extent_count;
	fieinfo.fi_extents_start = ufiemap->fm_extents;
	if (fiemap.fm_extent_count != 0 &&
	    !access_ok(fieinfo.fi_extents_start, static_cast<unsigned long>(fieinfo.fi_extents_max) *
							 sizeof(struct fiemap_extent)))
		return -EFAULT;
	if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC)
		filemap_write_and_wait(inode->i_mapping);

	error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, len);
	fiemap.fm_flags = fieinfo.fi_flags;
	fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
	if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap)))
		error = -EFAULT;
	return error;
}

extern "C" int ioctl_preallocate(struct file *filp, void __user *argp)
{
	struct inode *inode = file_inode(filp);
	struct space_resv sr;
	if (copy_from_user(&sr, argp, sizeof(sr)))
		return -EFAULT;
	switch (sr.l_whence) {
	case SEEK_SET:
		break;
	case SEEK_CUR:
		sr.l_start += filp->f_pos;
		break;
	case SEEK_END:
		sr.l_start += i_size_read(inode);
		break;
	default:
		return -EINVAL;
	}
	return do_fallocate(filp, FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

static int file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	auto __user *p = reinterpret_cast<int __user *>(arg);

	switch (cmd) {
	case FIBMAP:
		return ioctl_fibmap(filp, p);
	case FIONREAD:
		return put_user(static_cast<int>(i_size_read(inode) - filp->f_pos), p);
	case FS_IOC_RESVSP:
	case FS_IOC_RESVSP64:
		return ioctl_preallocate(filp, p);
	}
	return static_cast<int>(vfs_ioctl(filp, cmd, arg));
}

static int ioctl_fionbio(struct file *filp, int __user *argp)
{
	int on;
	int error = get_user(on, argp);
	if (error)
		return error;
	SpinLockGuard guard(filp->f_lock);
	if (on)
		filp->f_flags |= O_NONBLOCK;
	else
		filp->f_flags &= ~O_NONBLOCK;
	return 0;
}

static int ioctl_fioasync(unsigned int fd, struct file *filp, int __user *argp)
{
	int on;
	int error = get_user(on, argp);
	if (error)
		return error;
	const unsigned int flag = on ? FASYNC : 0;
	// Nothing to do when the state stays.
	if ((flag ^ filp->f_flags) & FASYNC) {
		if (filp->f_op->fasync)
			error = filp->f_op->fasync(static_cast<int>(fd), filp, on);
		else
			error = -ENOTTY;
	}
	return error < 0 ? error : 0;
}

static int ioctl_fsfreeze(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!sb->s_op || !sb->s_op->freeze_fs)
		return -EOPNOTSUPP;
	return freeze_super(sb);
}

static int ioctl_fsthaw(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return thaw_super(sb);
}

extern "C" int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	int error = 0;
	auto __user *argp = reinterpret_cast<int __user *>(arg);
	struct inode *inode = file_inode(filp);

	switch (cmd) {
	case FIOCLEX:
		set_close_on_exec(fd, 1);
		break;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		break;
	case FIONBIO:
		error = ioctl_fionbio(filp, argp);
		break;
	case FIOASYNC:
		error = ioctl_fioasync(fd, filp, argp);
		break;
	case FIOQSIZE:
		if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
			const loff_t res = inode_get_bytes(inode);
			error = copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
		} else {
			error = -ENOTTY;
		}
		break;
	case FIFREEZE:
		error = ioctl_fsfreeze(filp);
		break;
	case FITHAW:
		error = ioctl_fsthaw(filp);
		break;
	case FS_IOC_FIEMAP:
		return ioctl_fiemap(filp, arg);
	case FIGETBSZ:
		return put_user(static_cast<int>(inode->i_sb->s_blocksize), argp);
	default:
		if (S_ISREG(inode->i_mode))
			error = file_ioctl(filp, cmd, arg);
		else
			error = static_cast<int>(vfs_ioctl(filp, cmd, arg));
		break;
	}
	return error;
}

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	FdGuard f(fd);
	if (!f)
		return -EBADF;
	int error = security_file_ioctl(f.file(), cmd, arg);
	if (error)
		return error;
	return do_vfs_ioctl(f.file(), fd, cmd, arg);
}
