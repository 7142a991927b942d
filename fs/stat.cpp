// Reading attributes: generic_fillattr and getattr, the stat family with
// its user records, readlink, and the byte counts behind i_blocks.
#include <uapi/varno/fcntl.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

// The body of generic_fillattr, in line where the stat calls read the
// attributes of an inode without a getattr method.
static __always_inline void do_generic_fillattr(struct inode *inode, struct kstat *stat)
{
	stat->dev = inode->i_sb->s_dev;
	stat->ino = inode->i_ino;
	stat->mode = inode->i_mode;
	stat->nlink = inode->i_nlink;
	stat->uid = inode->i_uid;
	stat->gid = inode->i_gid;
	stat->rdev = inode->i_rdev;
	stat->size = i_size_read(inode);
	stat->atime = inode->i_atime;
	stat->mtime = inode->i_mtime;
	stat->ctime = inode->i_ctime;
	stat->blksize = 1UL << inode->i_blkbits;
	stat->blocks = inode->i_blocks;
}

extern "C" void generic_fillattr(struct inode *inode, struct kstat *stat)
{
	do_generic_fillattr(inode, stat);
}
EXPORT_SYMBOL(generic_fillattr);

// The body of vfs_getattr_nosec, in line in the stat calls: for an inode
// without a getattr method the attributes are filled in the caller's frame.
static __always_inline int do_vfs_getattr_nosec(struct path *path, struct kstat *stat)
{
	struct inode *inode = path->dentry->d_inode;
	if (inode->i_op && inode->i_op->getattr)
		return inode->i_op->getattr(path->mnt, path->dentry, stat);
	do_generic_fillattr(inode, stat);
	return 0;
}

extern "C" int vfs_getattr_nosec(struct path *path, struct kstat *stat)
{
	return do_vfs_getattr_nosec(path, stat);
}
EXPORT_SYMBOL(vfs_getattr_nosec);

// The body of vfs_getattr, in line in the stat calls.
static __always_inline int do_vfs_getattr(struct path *path, struct kstat *stat)
{
	if (!security_default_ops_in_force())
		if (int retval = security_inode_getattr(path->mnt, path->dentry))
			return retval;
	return do_vfs_getattr_nosec(path, stat);
}

extern "C" int vfs_getattr(struct path *path, struct kstat *stat)
{
	return do_vfs_getattr(path, stat);
}
EXPORT_SYMBOL(vfs_getattr);

extern "C" int vfs_fstat(unsigned int fd, struct kstat *stat)
{
	// Descriptors opened for a path only are accepted.
	FdRawGuard f(fd);
	if (!f)
		return -EBADF;
	return do_vfs_getattr(&f.file()->f_path, stat);
}
EXPORT_SYMBOL(vfs_fstat);

// vfs_fstatat's steps, with use run on the path it looked up: check the
// flags, look up, use the path, put it, and once more with every component
// revalidated after a stale handle. In line in the stat calls, so that the
// whole call stays in one frame: the same steps as user_path_call, which
// the compiler does not build in line here (measured: 20 to 60 guest
// instructions more on each stat).
template <typename Use>
static __always_inline int fstatat_steps(int dfd, const char __user *filename, int flag, Use use)
{
	if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH)) != 0)
		return -EINVAL;
	unsigned int lookup_flags = 0;
	if (!(flag & AT_SYMLINK_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	for (;;) {
		struct path path;
		int error = user_path_at_empty(dfd, filename, lookup_flags, &path, nullptr);
		if (!error) {
			error = use(&path);
			path_put(&path);
		}
		if (!retry_estale(error, lookup_flags))
			return error;
		lookup_flags |= LOOKUP_REVAL;
	}
}

// The attributes of the path into a kstat.
struct GetattrInto {
	struct kstat *stat;
	__always_inline int operator()(struct path *path) const { return do_vfs_getattr(path, stat); }
};

static __always_inline int do_vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flag)
{
	return fstatat_steps(dfd, filename, flag, GetattrInto{stat});
}

extern "C" int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flag)
{
	return do_vfs_fstatat(dfd, filename, stat, flag);
}
EXPORT_SYMBOL(vfs_fstatat);

extern "C" int vfs_stat(const char __user *name, struct kstat *stat)
{
	return do_vfs_fstatat(AT_FDCWD, name, stat, 0);
}
EXPORT_SYMBOL(vfs_stat);

extern "C" int vfs_lstat(const char __user *name, struct kstat *stat)
{
	return do_vfs_fstatat(AT_FDCWD, name, stat, AT_SYMLINK_NOFOLLOW);
}
EXPORT_SYMBOL(vfs_lstat);

// The new 144-byte record. Every member is written, the padding ones as
// zero, so that no byte of the kernel stack reaches the user and no clearing
// of the whole record is needed first (the record has no implicit padding).
// The owner IDs of a record as the reader's namespace sees them. The
// initial namespace's maps are the identity over every ID but the invalid
// one, and a map once written is never written again, so a reader there
// needs no walk of the map: the ID stands as it is, and the invalid one
// reads as the overflow ID as the walk would give it.
static __always_inline uid_t stat_uid(struct user_namespace *ns, kuid_t kuid)
{
	if (likely(ns == &init_user_ns)) {
		const uid_t uid = __kuid_val(kuid);
		return uid == static_cast<uid_t>(-1) ? static_cast<uid_t>(overflowuid) : uid;
	}
	return from_kuid_munged(ns, kuid);
}

static __always_inline gid_t stat_gid(struct user_namespace *ns, kgid_t kgid)
{
	if (likely(ns == &init_user_ns)) {
		const gid_t gid = __kgid_val(kgid);
		return gid == static_cast<gid_t>(-1) ? static_cast<gid_t>(overflowgid) : gid;
	}
	return from_kgid_munged(ns, kgid);
}

// In line in each stat call: the record is built in the caller's frame,
// which then needs no second frame and stack guard of its own.
static __always_inline int cp_new_stat(struct kstat *stat, struct stat __user *statbuf)
{
	// The namespace is read first: its per-CPU read would otherwise keep
	// the attributes read before it waiting in registers.
	struct user_namespace *ns = current_user_ns();
	struct stat tmp;
	tmp.__pad0 = 0;
	tmp.__unused[0] = 0;
	tmp.__unused[1] = 0;
	tmp.__unused[2] = 0;
	tmp.st_dev = new_encode_dev(stat->dev);
	tmp.st_ino = stat->ino;
	tmp.st_nlink = stat->nlink;
	tmp.st_mode = stat->mode;
	tmp.st_uid = stat_uid(ns, stat->uid);
	tmp.st_gid = stat_gid(ns, stat->gid);
	tmp.st_rdev = new_encode_dev(stat->rdev);
	tmp.st_size = stat->size;
	tmp.st_atime = static_cast<unsigned long>(stat->atime.tv_sec);
	tmp.st_atime_nsec = static_cast<unsigned long>(stat->atime.tv_nsec);
	tmp.st_mtime = static_cast<unsigned long>(stat->mtime.tv_sec);
	tmp.st_mtime_nsec = static_cast<unsigned long>(stat->mtime.tv_nsec);
	tmp.st_ctime = static_cast<unsigned long>(stat->ctime.tv_sec);
	tmp.st_ctime_nsec = static_cast<unsigned long>(stat->ctime.tv_nsec);
	tmp.st_blocks = static_cast<long>(stat->blocks);
	tmp.st_blksize = static_cast<long>(stat->blksize);
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// vfs_getattr and cp_new_stat of a looked-up path, in line in the
// new-record stat calls.
static __always_inline int getattr_to_new_record(struct path *path, struct stat __user *statbuf)
{
	struct kstat stat;
	if (int error = do_vfs_getattr(path, &stat))
		return error;
	return cp_new_stat(&stat, statbuf);
}

// The attributes of the path copied out as the new record.
struct GetattrToNewRecord {
	struct stat __user *statbuf;
	__always_inline int operator()(struct path *path) const { return getattr_to_new_record(path, statbuf); }
};

// vfs_fstatat and cp_new_stat as the new-record stat calls run them. The
// record is copied before the path is put, so that for an inode without a
// getattr method the kstat lives only in this frame between
// generic_fillattr and cp_new_stat, both in line: the compiler then builds
// the record straight from the inode's fields. A lookup or attribute error
// still comes back before any copy.
static __always_inline long stat_to_new_record(int dfd, const char __user *filename, int flag,
					       struct stat __user *statbuf)
{
	return fstatat_steps(dfd, filename, flag, GetattrToNewRecord{statbuf});
}

// The old 16-bit record, with its overflow checks.
static int cp_old_stat(struct kstat *stat, struct __old_kernel_stat __user *statbuf)
{
	static int warncount = 5;
	struct __old_kernel_stat tmp;

	if (warncount > 0) {
		warncount--;
		printk(KERN_WARNING "VFS: Warning: %s using old stat() call. Recompile your binary.\n",
		       current->comm);
	}

	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = old_encode_dev(stat->dev);
	tmp.st_ino = static_cast<unsigned short>(stat->ino);
	if (tmp.st_ino != stat->ino)
		return -EOVERFLOW;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = static_cast<unsigned short>(stat->nlink);
	if (tmp.st_nlink != stat->nlink)
		return -EOVERFLOW;
	struct user_namespace *ns = current_user_ns();
	uid_t uid = stat_uid(ns, stat->uid);
	gid_t gid = stat_gid(ns, stat->gid);
	tmp.st_uid = static_cast<unsigned short>(uid > 0xffff ? static_cast<unsigned>(overflowuid) : uid);
	tmp.st_gid = static_cast<unsigned short>(gid > 0xffff ? static_cast<unsigned>(overflowgid) : gid);
	tmp.st_rdev = old_encode_dev(stat->rdev);
	tmp.st_size = static_cast<unsigned int>(stat->size);
	tmp.st_atime = static_cast<unsigned int>(stat->atime.tv_sec);
	tmp.st_mtime = static_cast<unsigned int>(stat->mtime.tv_sec);
	tmp.st_ctime = static_cast<unsigned int>(stat->ctime.tv_sec);
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

extern "C" long sys_newstat(const char __user *filename, struct stat __user *statbuf)
{
	return stat_to_new_record(AT_FDCWD, filename, 0, statbuf);
}

extern "C" long sys_newlstat(const char __user *filename, struct stat __user *statbuf)
{
	return stat_to_new_record(AT_FDCWD, filename, AT_SYMLINK_NOFOLLOW, statbuf);
}

extern "C" long sys_newfstatat(int dfd, const char __user *filename, struct stat __user *statbuf, int flag)
{
	return stat_to_new_record(dfd, filename, flag, statbuf);
}

extern "C" long sys_newfstat(unsigned int fd, struct stat __user *statbuf)
{
	struct kstat stat;
	int error = vfs_fstat(fd, &stat);
	if (!error)
		error = cp_new_stat(&stat, statbuf);
	return error;
}

// The old calls of the 32-bit table.
extern "C" long sys_stat(const char __user *filename, struct __old_kernel_stat __user *statbuf)
{
	struct kstat stat;
	int error = vfs_stat(filename, &stat);
	if (error)
		return error;
	return cp_old_stat(&stat, statbuf);
}

extern "C" long sys_lstat(const char __user *filename, struct __old_kernel_stat __user *statbuf)
{
	struct kstat stat;
	int error = vfs_lstat(filename, &stat);
	if (error)
		return error;
	return cp_old_stat(&stat, statbuf);
}

extern "C" long sys_fstat(unsigned int fd, struct __old_kernel_stat __user *statbuf)
{
	struct kstat stat;
	int error = vfs_fstat(fd, &stat);
	if (!error)
		error = cp_old_stat(&stat, statbuf);
	return error;
}

extern "C" long sys_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz)
{
	if (bufsiz <= 0)
		return -EINVAL;
	return with_estale_retry(LOOKUP_EMPTY, [&](unsigned int lookup_flags) -> long {
		struct path path;
		int empty = 0;
		if (const int error = user_path_at_empty(dfd, pathname, lookup_flags, &path, &empty))
			return error;
		PathGuard hold(path);
		struct inode *inode = path.dentry->d_inode;
		if (!inode->i_op || !inode->i_op->readlink)
			return empty ? -ENOENT : -EINVAL;
		if (const int error = security_inode_readlink(path.dentry))
			return error;
		touch_atime(&path);
		return inode->i_op->readlink(path.dentry, buf, bufsiz);
	});
}

extern "C" long sys_readlink(const char __user *path, char __user *buf, int bufsiz)
{
	return sys_readlinkat(AT_FDCWD, path, buf, bufsiz);
}

// Byte counts: i_blocks in 512-byte units plus the i_bytes remainder.
extern "C" void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks += static_cast<blkcnt_t>(bytes >> 9);
	bytes &= 511;
	inode->i_bytes = static_cast<unsigned short>(inode->i_bytes + bytes);
	if (inode->i_bytes >= 512) {
		inode->i_blocks++;
		inode->i_bytes -= 512;
	}
}
EXPORT_SYMBOL(__inode_add_bytes);

extern "C" void inode_add_bytes(struct inode *inode, loff_t bytes)
{
	SpinLockGuard guard(inode->i_lock);
	__inode_add_bytes(inode, bytes);
}
EXPORT_SYMBOL(inode_add_bytes);

extern "C" void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks -= static_cast<blkcnt_t>(bytes >> 9);
	bytes &= 511;
	if (inode->i_bytes < bytes) {
		inode->i_blocks--;
		inode->i_bytes += 512;
	}
	inode->i_bytes = static_cast<unsigned short>(inode->i_bytes - bytes);
}
EXPORT_SYMBOL(__inode_sub_bytes);

extern "C" void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	SpinLockGuard guard(inode->i_lock);
	__inode_sub_bytes(inode, bytes);
}
EXPORT_SYMBOL(inode_sub_bytes);

extern "C" loff_t inode_get_bytes(struct inode *inode)
{
	SpinLockGuard guard(inode->i_lock);
	loff_t ret = (static_cast<loff_t>(inode->i_blocks) << 9) + inode->i_bytes;
	return ret;
}
EXPORT_SYMBOL(inode_get_bytes);

extern "C" void inode_set_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks = static_cast<blkcnt_t>(bytes >> 9);
	inode->i_bytes = static_cast<unsigned short>(bytes & 511);
}
EXPORT_SYMBOL(inode_set_bytes);
