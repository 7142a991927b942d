// ioctl: the commands answered for every file, those of regular files, and
// the dispatch of the rest to the file's own operation; extent maps.
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/fiemap.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/security.h>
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
			// The bytes the inode uses: its 512-byte blocks and the
			// bytes of a partial block.
			const loff_t res = static_cast<loff_t>((inode->i_blocks << 9) + inode->i_bytes);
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
