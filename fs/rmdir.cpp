// Removing a directory: the checks and the inode lock of an rmdir, and the
// rmdir system call (unlinkat's AT_REMOVEDIR comes here too).
#include "namei_internal.h"

#include <uapi/varno/fcntl.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/security.h>
#include <varno/spinlock.h>

extern "C" void dentry_unhash(struct dentry *dentry)
{
	shrink_dcache_parent(dentry);
	SpinLockGuard guard(dentry->d_lock);
	if (dentry->d_lockref.count == 1)
		__d_drop(dentry);
}
EXPORT_SYMBOL(dentry_unhash);

extern "C" int vfs_rmdir(struct inode *dir, struct dentry *dentry)
{
	int error = may_delete(dir, dentry, true);
	if (error)
		return error;
	if (!dir->i_op->rmdir)
		return -EPERM;

	dget(dentry);
	error = [&] {
		MutexGuard guard(dentry->d_inode->i_mutex);
		if (d_mountpoint(dentry))
			return -EBUSY;
		int err = security_inode_rmdir(dir, dentry);
		if (err)
			return err;
		shrink_dcache_parent(dentry);
		err = dir->i_op->rmdir(dir, dentry);
		if (err)
			return err;
		dentry->d_inode->i_flags |= S_DEAD;
		dont_mount(dentry);
		return 0;
	}();
	dput(dentry);
	fsnotify_on_success(error, [&] { fsnotify_unlink(dir, dentry); });
	if (!error)
		d_delete(dentry);
	return error;
}
EXPORT_SYMBOL(vfs_rmdir);

long do_rmdir(int dfd, const char __user *pathname)
{
	return with_estale_retry(0, [&](unsigned int lookup_flags) -> long {
		ParentWalk walk(dfd, pathname, lookup_flags);
		if (const long error = walk.error())
			return error;
		struct nameidata &nd = walk.nd;
		switch (nd.last_type) {
		case LAST_DOTDOT:
			return -ENOTEMPTY;
		case LAST_DOT:
			return -EINVAL;
		case LAST_ROOT:
			return -EBUSY;
		default:
			break;
		}

		nd.flags &= ~LOOKUP_PARENT;
		MntWriteGuard write(nd.path.mnt);
		if (const int error = write.error())
			return error;
		MutexGuard guard(nd.path.dentry->d_inode->i_mutex);
		DentryRef dentry(lookup_hash(&nd));
		if (const long error = dentry.error())
			return error;
		if (!dentry.get()->d_inode)
			return -ENOENT;
		if (const int error = security_path_rmdir(&nd.path, dentry.get()))
			return error;
		return vfs_rmdir(nd.path.dentry->d_inode, dentry.get());
	});
}

extern "C" long sys_rmdir(const char __user *pathname)
{
	return do_rmdir(AT_FDCWD, pathname);
}
