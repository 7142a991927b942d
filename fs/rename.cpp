// Renaming: the lock order of two parents, the checks and the inode locks
// of a rename or an exchange, and the rename system calls.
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

// Takes both parents' locks (and the rename mutex for two directories) in
// ancestor order and returns holding them: unlock_rename lets them go. The
// locks are handed over to the caller, so they are taken by hand here;
// callers hold them through RenameLockGuard (varno/namei.h).
extern "C" struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
	struct dentry *p;

	if (p1 == p2) {
		mutex_lock(&p1->d_inode->i_mutex);
		return nullptr;
	}

	mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);

	p = d_ancestor(p2, p1);
	if (p) {
		mutex_lock(&p2->d_inode->i_mutex);
		mutex_lock(&p1->d_inode->i_mutex);
		return p;
	}

	p = d_ancestor(p1, p2);
	if (p) {
		mutex_lock(&p1->d_inode->i_mutex);
		mutex_lock(&p2->d_inode->i_mutex);
		return p;
	}

	mutex_lock(&p1->d_inode->i_mutex);
	mutex_lock(&p2->d_inode->i_mutex);
	return nullptr;
}
EXPORT_SYMBOL(lock_rename);

extern "C" void unlock_rename(struct dentry *p1, struct dentry *p2)
{
	mutex_unlock(&p1->d_inode->i_mutex);
	if (p1 != p2) {
		mutex_unlock(&p2->d_inode->i_mutex);
		mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
	}
}
EXPORT_SYMBOL(unlock_rename);

// The permission checks of a rename of a directory (is_dir) or not, over a
// directory (new_is_dir) or not: 0 or the errno.
static int may_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		      struct dentry *new_dentry, unsigned int flags, bool is_dir, bool new_is_dir)
{
	struct inode *source = old_dentry->d_inode;
	struct inode *target = new_dentry->d_inode;
	int error = may_delete(old_dir, old_dentry, is_dir);
	if (error)
		return error;

	if (!target)
		error = may_create(new_dir, new_dentry);
	else if (!(flags & RENAME_EXCHANGE))
		error = may_delete(new_dir, new_dentry, is_dir);
	else
		error = may_delete(new_dir, new_dentry, new_is_dir);
	if (error)
		return error;

	if (!old_dir->i_op->rename)
		return -EPERM;
	if (flags && !old_dir->i_op->rename2)
		return -EINVAL;

	// A directory moving to another parent has its ".." rewritten.
	if (new_dir != old_dir) {
		if (is_dir) {
			error = inode_permission(source, MAY_WRITE);
			if (error)
				return error;
		}
		if ((flags & RENAME_EXCHANGE) && new_is_dir)
			return inode_permission(target, MAY_WRITE);
	}
	return 0;
}

extern "C" int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, struct inode **delegated_inode, unsigned int flags)
{
	bool is_dir = d_is_dir(old_dentry);
	struct inode *source = old_dentry->d_inode;
	struct inode *target = new_dentry->d_inode;
	bool new_is_dir = target && d_is_dir(new_dentry);
	unsigned max_links = new_dir->i_sb->s_max_links;

	// Two names of one inode: nothing to do.
	if (source == target)
		return 0;

	int error = may_rename(old_dir, old_dentry, new_dir, new_dentry, flags, is_dir, new_is_dir);
	if (error)
		return error;
	error = security_inode_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
	if (error)
		return error;
	FsnotifyRename notify(old_dir, old_dentry, new_dir, new_dentry, flags, error);

	// The rename itself, run with the inodes locked.
	auto rename_locked = [&]() -> int {
		if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
			return -EBUSY;
		if (max_links && new_dir != old_dir) {
			if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
				return -EMLINK;
			if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links)
				return -EMLINK;
		}
		if (is_dir && !(flags & RENAME_EXCHANGE) && target)
			shrink_dcache_parent(new_dentry);
		int err;
		if (!is_dir) {
			err = try_break_deleg(source, delegated_inode);
			if (err)
				return err;
		}
		if (target && !new_is_dir) {
			err = try_break_deleg(target, delegated_inode);
			if (err)
				return err;
		}
		if (!flags)
			err = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
		else
			err = old_dir->i_op->rename2(old_dir, old_dentry, new_dir, new_dentry, flags);
		if (err)
			return err;

		if (!(flags & RENAME_EXCHANGE) && target) {
			if (is_dir)
				target->i_flags |= S_DEAD;
			dont_mount(new_dentry);
		}
		if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
			if (!(flags & RENAME_EXCHANGE))
				d_move(old_dentry, new_dentry);
			else
				d_exchange(old_dentry, new_dentry);
		}
		return 0;
	};

	// Non-directories (and both sides of an exchange) lock both inodes in
	// their order; a directory moving over another locks the target alone.
	dget(new_dentry);
	if (!is_dir || (flags & RENAME_EXCHANGE)) {
		lock_two_nondirectories(source, target);
		error = rename_locked();
		unlock_two_nondirectories(source, target);
	} else if (target) {
		MutexGuard guard(target->i_mutex);
		error = rename_locked();
	} else {
		error = rename_locked();
	}
	dput(new_dentry);
	if (!error) {
		// The moved entries under their new names, for the audited call.
		audit_inode_child(new_dir, old_dentry, AUDIT_TYPE_CHILD_CREATE);
		if (flags & RENAME_EXCHANGE)
			audit_inode_child(old_dir, new_dentry, AUDIT_TYPE_CHILD_CREATE);
	}
	return error;
}
EXPORT_SYMBOL(vfs_rename);

// Why the move of old_dentry onto new_dentry must not go ahead (0 when it
// may); trap is what lock_rename gave: the common ancestor's child.
static int rename_refusal(const struct nameidata &oldnd, const struct nameidata &newnd, struct dentry *old_dentry,
			  struct dentry *new_dentry, struct dentry *trap, unsigned int flags)
{
	const bool old_slash = oldnd.last.name[oldnd.last.len];
	const bool new_slash = newnd.last.name[newnd.last.len];
	if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry))
		return -EEXIST;
	if (flags & RENAME_EXCHANGE) {
		if (d_is_negative(new_dentry))
			return -ENOENT;
		if (!d_is_dir(new_dentry) && new_slash)
			return -ENOTDIR;
	}
	// A trailing slash names a directory.
	if (!d_is_dir(old_dentry) && (old_slash || (!(flags & RENAME_EXCHANGE) && new_slash)))
		return -ENOTDIR;
	// The source is an ancestor of the target.
	if (old_dentry == trap)
		return -EINVAL;
	// The target is an ancestor of the source.
	if (new_dentry == trap)
		return (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
	return 0;
}

// Looks both last components up under lock_rename and renames.
static int rename_in_parents(struct nameidata &oldnd, struct nameidata &newnd, unsigned int flags,
			     struct inode **delegated_inode)
{
	struct dentry *old_dir = oldnd.path.dentry;
	struct dentry *new_dir = newnd.path.dentry;
	// The lookups' references go before the parents are unlocked.
	RenameLockGuard locked(new_dir, old_dir);
	DentryRef old_dentry(lookup_hash(&oldnd));
	if (const long err = old_dentry.error())
		return static_cast<int>(err);
	if (d_is_negative(old_dentry.get()) || !old_dentry.get()->d_inode)
		return -ENOENT;
	DentryRef new_dentry(lookup_hash(&newnd));
	if (const long err = new_dentry.error())
		return static_cast<int>(err);
	if (const int err = rename_refusal(oldnd, newnd, old_dentry.get(), new_dentry.get(), locked.trap(), flags))
		return err;
	if (const int err =
		    security_path_rename(&oldnd.path, old_dentry.get(), &newnd.path, new_dentry.get(), flags))
		return err;
	return vfs_rename(old_dir->d_inode, old_dentry.get(), new_dir->d_inode, new_dentry.get(), delegated_inode,
			  flags);
}

extern "C" long sys_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
			      unsigned int flags)
{
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
		return -EINVAL;
	if ((flags & RENAME_NOREPLACE) && (flags & RENAME_EXCHANGE))
		return -EINVAL;
	return with_estale_retry(0, [&](unsigned int lookup_flags) -> long {
		ParentWalk from(olddfd, oldname, lookup_flags);
		if (const long error = from.error())
			return error;
		ParentWalk to(newdfd, newname, lookup_flags);
		if (const long error = to.error())
			return error;
		struct nameidata &oldnd = from.nd;
		struct nameidata &newnd = to.nd;
		if (oldnd.path.mnt != newnd.path.mnt)
			return -EXDEV;
		if (oldnd.last_type != LAST_NORM)
			return -EBUSY;
		if (newnd.last_type != LAST_NORM)
			return (flags & RENAME_NOREPLACE) ? -EEXIST : -EBUSY;

		MntWriteGuard write(oldnd.path.mnt);
		if (const int error = write.error())
			return error;
		oldnd.flags &= ~LOOKUP_PARENT;
		newnd.flags &= ~LOOKUP_PARENT;
		if (!(flags & RENAME_EXCHANGE))
			newnd.flags |= LOOKUP_RENAME_TARGET;
		return with_delegation_retry([&](struct inode **delegated_inode) {
			return rename_in_parents(oldnd, newnd, flags, delegated_inode);
		});
	});
}

extern "C" long sys_renameat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname)
{
	return sys_renameat2(olddfd, oldname, newdfd, newname, 0);
}

extern "C" long sys_rename(const char __user *oldname, const char __user *newname)
{
	return sys_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}
