// Removing a directory: the checks and the inode lock of an rmdir, and the
// rmdir system call (unlinkat's AT_REMOVEDIR comes here too).
#include "namei_internal.h"

#include <uapi/varno/fcntl.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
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
	if (!error)
		d_delete(dentry);
	return error;
}
EXPORT_SYMBOL(vfs_rmdir);

long do_rmdir(int dfd, const char __user *pathname)
{
	int error = 0;
	struct filename *name;
	struct nameidata nd;
	unsigned int lookup_flags = 0;
retry:
	name = user_path_parent(dfd, pathname, &nd, lookup_flags);
	if (IS_ERR(name))
		return PTR_ERR(name);

	switch (nd.last_type) {
	case LAST_DOTDOT:
		error = -ENOTEMPTY;
		goto exit1;
	case LAST_DOT:
		error = -EINVAL;
		goto exit1;
	case LAST_ROOT:
		error = -EBUSY;
		goto exit1;
	}

	nd.flags &= ~LOOKUP_PARENT;
	error = mnt_want_write(nd.path.mnt);
	if (error)
		goto exit1;

	error = [&] {
		MutexGuard guard(nd.path.dentry->d_inode->i_mutex);
		struct dentry *dentry = lookup_hash(&nd);
		if (IS_ERR(dentry))
			return static_cast<int>(PTR_ERR(dentry));
		int err = dentry->d_inode ? security_path_rmdir(&nd.path, dentry) : -ENOENT;
		if (!err)
			err = vfs_rmdir(nd.path.dentry->d_inode, dentry);
		dput(dentry);
		return err;
	}();
	mnt_drop_write(nd.path.mnt);
exit1:
	path_put(&nd.path);
	putname(name);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

extern "C" long sys_rmdir(const char __user *pathname)
{
	return do_rmdir(AT_FDCWD, pathname);
}
