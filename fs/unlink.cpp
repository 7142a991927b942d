// Removing a name that is not a directory: the checks and the inode lock
// of an unlink, and the unlink system calls.
#include "namei_internal.h"

#include <uapi/varno/fcntl.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/security.h>

extern "C" int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode)
{
	struct inode *target = dentry->d_inode;
	int error = may_delete(dir, dentry, false);
	if (error)
		return error;
	if (!dir->i_op->unlink)
		return -EPERM;

	error = [&] {
		MutexGuard guard(target->i_mutex);
		if (d_mountpoint(dentry))
			return -EBUSY;
		int err = security_inode_unlink(dir, dentry);
		if (err)
			return err;
		err = try_break_deleg(target, delegated_inode);
		if (err)
			return err;
		err = dir->i_op->unlink(dir, dentry);
		if (!err)
			dont_mount(dentry);
		return err;
	}();

	if (!error && !(dentry->d_flags & DCACHE_NFSFS_RENAMED))
		d_delete(dentry);
	return error;
}
EXPORT_SYMBOL(vfs_unlink);

static long do_unlinkat(int dfd, const char __user *pathname)
{
	int error;
	struct filename *name;
	struct nameidata nd;
	struct inode *inode = nullptr;
	struct inode *delegated_inode = nullptr;
	unsigned int lookup_flags = 0;
retry:
	name = user_path_parent(dfd, pathname, &nd, lookup_flags);
	if (IS_ERR(name))
		return PTR_ERR(name);

	error = -EISDIR;
	if (nd.last_type != LAST_NORM)
		goto exit1;

	nd.flags &= ~LOOKUP_PARENT;
	error = mnt_want_write(nd.path.mnt);
	if (error)
		goto exit1;
retry_deleg:
	error = [&] {
		MutexGuard guard(nd.path.dentry->d_inode->i_mutex);
		struct dentry *dentry = lookup_hash(&nd);
		if (IS_ERR(dentry))
			return static_cast<int>(PTR_ERR(dentry));
		int err;
		// A trailing slash, or nothing there.
		if (nd.last.name[nd.last.len] || !dentry->d_inode) {
			if (d_is_negative(dentry) || !dentry->d_inode)
				err = -ENOENT;
			else if (d_is_dir(dentry))
				err = -EISDIR;
			else
				err = -ENOTDIR;
		} else {
			inode = dentry->d_inode;
			ihold(inode);
			err = security_path_unlink(&nd.path, dentry);
			if (!err)
				err = vfs_unlink(nd.path.dentry->d_inode, dentry, &delegated_inode);
		}
		dput(dentry);
		return err;
	}();
	// The last reference of an unlinked inode goes outside the
	// directory lock.
	if (inode)
		iput(inode);
	inode = nullptr;
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(nd.path.mnt);
exit1:
	path_put(&nd.path);
	putname(name);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVAL;
		inode = nullptr;
		goto retry;
	}
	return error;
}

extern "C" long sys_unlinkat(int dfd, const char __user *pathname, int flag)
{
	if ((flag & ~AT_REMOVEDIR) != 0)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return do_rmdir(dfd, pathname);
	return do_unlinkat(dfd, pathname);
}

extern "C" long sys_unlink(const char __user *pathname)
{
	return do_unlinkat(AT_FDCWD, pathname);
}
