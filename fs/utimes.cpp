// Setting file times: utime, utimes, futimesat and utimensat.
#include <uapi/varno/fcntl.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/stat.h>
#include <varno/uaccess.h>

#include "namei_internal.h"

static bool nsec_valid(long nsec)
{
	if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
		return true;
	return static_cast<unsigned long>(nsec) <= 999999999UL;
}

static int utimes_common(struct path *path, struct timespec *times)
{
	struct iattr newattrs;
	struct inode *inode = path->dentry->d_inode;

	MntWriteGuard write(path->mnt);
	if (int error = write.error())
		return error;

	if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
		times = nullptr;

	newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
	if (times) {
		if (times[0].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~ATTR_ATIME;
		} else if (times[0].tv_nsec != UTIME_NOW) {
			newattrs.ia_atime.tv_sec = times[0].tv_sec;
			newattrs.ia_atime.tv_nsec = times[0].tv_nsec;
			newattrs.ia_valid |= ATTR_ATIME_SET;
		}
		if (times[1].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~ATTR_MTIME;
		} else if (times[1].tv_nsec != UTIME_NOW) {
			newattrs.ia_mtime.tv_sec = times[1].tv_sec;
			newattrs.ia_mtime.tv_nsec = times[1].tv_nsec;
			newattrs.ia_valid |= ATTR_MTIME_SET;
		}
		// Explicit times need ownership or CAP_FOWNER (inode_change_ok).
		newattrs.ia_valid |= ATTR_TIMES_SET;
	} else {
		// The current time needs ownership or write permission.
		if (inode->i_flags & S_IMMUTABLE)
			return -EACCES;
		if (!inode_owner_or_capable(inode)) {
			if (int error = inode_permission(inode, MAY_WRITE))
				return error;
		}
	}
	return with_delegation_retry([&](struct inode **delegated_inode) {
		MutexGuard guard(inode->i_mutex);
		return notify_change(path->dentry, &newattrs, delegated_inode);
	});
}

extern "C" long do_utimes(int dfd, const char __user *filename, struct timespec *times, int flags)
{
	if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
		return -EINVAL;
	if (flags & ~AT_SYMLINK_NOFOLLOW)
		return -EINVAL;

	if (filename == nullptr && dfd != AT_FDCWD) {
		if (flags & AT_SYMLINK_NOFOLLOW)
			return -EINVAL;
		FdGuard f(static_cast<unsigned int>(dfd));
		if (!f)
			return -EBADF;
		return utimes_common(&f.file()->f_path, times);
	}
	const unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
	return user_path_call(dfd, filename, lookup_flags, [&](struct path &path) -> long {
		return utimes_common(&path, times);
	});
}

extern "C" long sys_utimensat(int dfd, const char __user *filename, struct timespec __user *utimes, int flags)
{
	struct timespec tstimes[2];
	if (utimes) {
		if (copy_from_user(&tstimes, utimes, sizeof(tstimes)))
			return -EFAULT;
		// Nothing to change: not even the name is looked up.
		if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

extern "C" long sys_futimesat(int dfd, const char __user *filename, struct timeval __user *utimes)
{
	struct timeval times[2];
	struct timespec tstimes[2];

	if (utimes) {
		if (copy_from_user(&times, utimes, sizeof(times)))
			return -EFAULT;
		// Microseconds outside 0..999999 (the special values too).
		if (static_cast<unsigned long>(times[0].tv_usec) >= 1000000UL ||
		    static_cast<unsigned long>(times[1].tv_usec) >= 1000000UL)
			return -EINVAL;
		tstimes[0].tv_sec = times[0].tv_sec;
		tstimes[0].tv_nsec = 1000 * times[0].tv_usec;
		tstimes[1].tv_sec = times[1].tv_sec;
		tstimes[1].tv_nsec = 1000 * times[1].tv_usec;
	}
	return do_utimes(dfd, filename, utimes ? tstimes : nullptr, 0);
}

extern "C" long sys_utimes(const char __user *filename, struct timeval __user *utimes)
{
	return sys_futimesat(AT_FDCWD, filename, utimes);
}

extern "C" long sys_utime(const char __user *filename, struct utimbuf __user *times)
{
	struct timespec tv[2];
	if (times) {
		struct utimbuf ub;
		if (copy_from_user(&ub, times, sizeof(ub)))
			return -EFAULT;
		tv[0].tv_sec = ub.actime;
		tv[0].tv_nsec = 0;
		tv[1].tv_sec = ub.modtime;
		tv[1].tv_nsec = 0;
	}
	return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}
