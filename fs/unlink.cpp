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
#include <varno/fsnotify.h>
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

	// A name the file system kept under another name stays positive, and
	// its watchers hear nothing yet.
	if (!error && !(dentry->d_flags & DCACHE_NFSFS_RENAMED)) {
		fsnotify_unlink(dir, dentry);
		d_delete(dentry);
	}
	return error;
}
EXPORT_SYMBOL(vfs_unlink);

// Unlinks the last component of nd's path with the parent's inode locked.
// The victim's inode comes back referenced in *victim, so that its last
// reference goes after the directory lock is dropped.
static int unlink_in_parent(struct nameidata &nd, struct inode **victim, struct inode **delegated_inode)
{
	MutexGuard guard(nd.path.dentry->d_inode->i_mutex);
	DentryRef dentry(lookup_hash(&nd));
	if (const long error = dentry.error())
		return static_cast<int>(error);
	struct dentry *d = dentry.get();
	// A trailing slash, or nothing there.
	if (nd.last.name[nd.last.len] || !d->d_inode) {
		if (d_is_negative(d) || !d->d_inode)
			return -ENOENT;
		return d_is_dir(d) ? -EISDIR : -ENOTDIR;
	}
	*victim = d->d_inode;
	ihold(*victim);
	if (const int error = security_path_unlink(&nd.path, d))
		return error;
	return vfs_unlink(nd.path.dentry->d_inode, d, delegated_inode);
}

static long do_unlinkat(int dfd, const char __user *pathname)
{
	return with_estale_retry(0, [&](unsigned int lookup_flags) -> long {
		ParentWalk walk(dfd, pathname, lookup_flags);
		if (const long error = walk.error())
			return error;
		struct nameidata &nd = walk.nd;
		if (nd.last_type != LAST_NORM)
			return -EISDIR;

		nd.flags &= ~LOOKUP_PARENT;
		MntWriteGuard write(nd.path.mnt);
		if (const int error = write.error())
			return error;
		return with_delegation_retry([&](struct inode **delegated_inode) {
			struct inode *victim = nullptr;
			const int error = unlink_in_parent(nd, &victim, delegated_inode);
			if (victim)
				iput(victim);
			return error;
		});
	});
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
