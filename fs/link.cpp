// Hard links: the protected-link rule, the checks and the inode lock of a
// link, and the link system calls.
#include "namei_internal.h"

#include <uapi/varno/fcntl.h>
#include <varno/audit.h>
#include <varno/capability.h>
#include <varno/cred.h>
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
#include <varno/spinlock.h>

extern "C" int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
			struct inode **delegated_inode)
{
	struct inode *inode = old_dentry->d_inode;
	unsigned max_links = dir->i_sb->s_max_links;
	int error;

	if (!inode)
		return -ENOENT;
	error = may_create(dir, new_dentry);
	if (error)
		return error;
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	if (is_append(inode) || is_immutable(inode))
		return -EPERM;
	if (!dir->i_op->link)
		return -EPERM;
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	error = security_inode_link(old_dentry, dir, new_dentry);
	if (error)
		return error;

	error = [&] {
		MutexGuard guard(inode->i_mutex);
		// A file with no name left may only be linked if it was made
		// linkable (an O_TMPFILE file).
		if (inode->i_nlink == 0 && !(inode->i_state & I_LINKABLE))
			return -ENOENT;
		if (max_links && inode->i_nlink >= max_links)
			return -EMLINK;
		int err = try_break_deleg(inode, delegated_inode);
		if (err)
			return err;
		err = dir->i_op->link(old_dentry, dir, new_dentry);
		if (!err && (inode->i_state & I_LINKABLE)) {
			SpinLockGuard inode_guard(inode->i_lock);
			inode->i_state &= ~I_LINKABLE;
		}
		return err;
	}();
	// Watchers hear of the new name once the source is unlocked.
	return fsnotify_on_success(error, [&] { fsnotify_link(dir, inode, new_dentry); });
}
EXPORT_SYMBOL(vfs_link);

// Protected hard links: may the caller link to inode?
static bool safe_hardlink_source(struct inode *inode)
{
	umode_t mode = inode->i_mode;
	if (!S_ISREG(mode))
		return false;
	if (mode & S_ISUID)
		return false;
	if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
		return false;
	if (inode_permission(inode, MAY_READ | MAY_WRITE))
		return false;
	return true;
}

static int may_linkat(struct path *link)
{
	if (!sysctl_protected_hardlinks)
		return 0;
	struct inode *inode = link->dentry->d_inode;
	if (uid_eq(current_cred()->fsuid, inode->i_uid) || safe_hardlink_source(inode) ||
	    capable(CAP_FOWNER))
		return 0;
	audit_log_link_denied("linkat", link);
	return -EPERM;
}

// Gives old_path's inode the new name newdfd/newname (looked up with
// lookup_flags); both must be on one mount.
static int link_as(struct path *old_path, int newdfd, const char __user *newname, unsigned int lookup_flags,
		   struct inode **delegated_inode)
{
	struct path new_path;
	struct dentry *new_dentry = user_path_create(newdfd, newname, &new_path, lookup_flags);
	if (IS_ERR(new_dentry))
		return static_cast<int>(PTR_ERR(new_dentry));
	int error = -EXDEV;
	if (old_path->mnt == new_path.mnt) {
		error = may_linkat(old_path);
		if (likely(!error))
			error = security_path_link(old_path->dentry, &new_path, new_dentry);
		if (likely(!error))
			error = vfs_link(old_path->dentry, new_path.dentry->d_inode, new_dentry, delegated_inode);
	}
	done_path_create(&new_path, new_dentry);
	return error;
}

extern "C" long sys_linkat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
			   int flags)
{
	unsigned int how = 0;

	if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0)
		return -EINVAL;
	// Linking a descriptor's file by itself would let a program give a
	// name to a file it was only passed: it needs read-search rights.
	if (flags & AT_EMPTY_PATH) {
		if (!capable(CAP_DAC_READ_SEARCH))
			return -ENOENT;
		how = LOOKUP_EMPTY;
	}
	if (flags & AT_SYMLINK_FOLLOW)
		how |= LOOKUP_FOLLOW;
	return with_estale_retry(how, [&](unsigned int lookup_flags) -> long {
		// After a broken delegation the source is looked up again.
		return with_delegation_retry([&](struct inode **delegated_inode) {
			struct path old_path;
			if (const int error = user_path_at(olddfd, oldname, lookup_flags, &old_path))
				return error;
			PathGuard hold(old_path);
			return link_as(&old_path, newdfd, newname, lookup_flags & LOOKUP_REVAL, delegated_inode);
		});
	});
}

extern "C" long sys_link(const char __user *oldname, const char __user *newname)
{
	return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}
