// Attribute changes: the one path every change of mode, owner, size or
// times takes (notify_change), the checks file systems apply to such a
// change, and the generic copy into the inode.
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/libfs.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/signal.h>
#include <varno/stat.h>
#include <varno/time.h>
#include <uapi/varno/resource.h>


extern "C" int inode_newsize_ok(const struct inode *inode, loff_t offset)
{
	if (inode->i_size < offset) {
		unsigned long limit = rlimit(RLIMIT_FSIZE);
		if (limit != RLIM_INFINITY && static_cast<unsigned long>(offset) > limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if (offset > inode->i_sb->s_maxbytes)
			return -EFBIG;
	} else {
		// An active swap file must not shrink under the swap code.
		if (inode->i_flags & S_SWAPFILE)
			return -ETXTBSY;
	}
	return 0;
}
EXPORT_SYMBOL(inode_newsize_ok);

extern "C" int inode_change_ok(const struct inode *inode, struct iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;

	// The size is checked even for forced changes.
	if (ia_valid & ATTR_SIZE) {
		int error = inode_newsize_ok(inode, attr->ia_size);
		if (error)
			return error;
	}
	if (ia_valid & ATTR_FORCE)
		return 0;

	if ((ia_valid & ATTR_UID) &&
	    (!uid_eq(current_fsuid(), inode->i_uid) || !uid_eq(attr->ia_uid, inode->i_uid)) &&
	    !capable_wrt_inode_uidgid(inode, CAP_CHOWN))
		return -EPERM;

	if ((ia_valid & ATTR_GID) &&
	    (!uid_eq(current_fsuid(), inode->i_uid) ||
	     (!in_group_p(attr->ia_gid) && !gid_eq(attr->ia_gid, inode->i_gid))) &&
	    !capable_wrt_inode_uidgid(inode, CAP_CHOWN))
		return -EPERM;

	if (ia_valid & ATTR_MODE) {
		if (!inode_owner_or_capable(inode))
			return -EPERM;
		// Set-group-ID only for members of the file's (new) group.
		if (!in_group_p((ia_valid & ATTR_GID) ? attr->ia_gid : inode->i_gid) &&
		    !capable_wrt_inode_uidgid(inode, CAP_FSETID))
			attr->ia_mode &= static_cast<umode_t>(~S_ISGID);
	}

	if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) {
		if (!inode_owner_or_capable(inode))
			return -EPERM;
	}
	return 0;
}
EXPORT_SYMBOL(inode_change_ok);

extern "C" void setattr_copy(struct inode *inode, const struct iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;
	u32 gran = inode->i_sb ? inode->i_sb->s_time_gran : 1;

	if (ia_valid & ATTR_UID)
		inode->i_uid = attr->ia_uid;
	if (ia_valid & ATTR_GID)
		inode->i_gid = attr->ia_gid;
	if (ia_valid & ATTR_ATIME)
		inode->i_atime = timespec_trunc(attr->ia_atime, gran);
	if (ia_valid & ATTR_MTIME)
		inode->i_mtime = timespec_trunc(attr->ia_mtime, gran);
	if (ia_valid & ATTR_CTIME)
		inode->i_ctime = timespec_trunc(attr->ia_ctime, gran);
	if (ia_valid & ATTR_MODE) {
		umode_t mode = attr->ia_mode;
		if (!in_group_p(inode->i_gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID))
			mode &= static_cast<umode_t>(~S_ISGID);
		inode->i_mode = mode;
	}
}
EXPORT_SYMBOL(setattr_copy);

extern "C" int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	umode_t mode = inode->i_mode;
	int error;
	struct timespec now;
	unsigned int ia_valid = attr->ia_valid;

	WARN_ON_ONCE(!mutex_is_locked(&inode->i_mutex));

	if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
		if (inode->i_flags & (S_IMMUTABLE | S_APPEND))
			return -EPERM;
	}

	if ((ia_valid & ATTR_MODE)) {
		umode_t amode = attr->ia_mode;
		// A set-ID mode means privileges may have to be removed again.
		if ((amode & S_ISUID) || ((amode & S_ISGID) && (amode & S_IXGRP)))
			inode->i_flags &= ~S_NOSEC;
	}

	now = current_fs_time(inode->i_sb);
	attr->ia_ctime = now;
	if (!(ia_valid & ATTR_ATIME_SET))
		attr->ia_atime = now;
	if (!(ia_valid & ATTR_MTIME_SET))
		attr->ia_mtime = now;
	if (ia_valid & ATTR_KILL_PRIV) {
		attr->ia_valid &= ~ATTR_KILL_PRIV;
		ia_valid &= ~ATTR_KILL_PRIV;
		error = security_inode_need_killpriv(dentry);
		if (error > 0)
			error = security_inode_killpriv(dentry);
		if (error)
			return error;
	}

	// Callers never combine an explicit mode with the kill bits.
	BUG_ON((ia_valid & ATTR_MODE) && (ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)));

	if ((ia_valid & ATTR_KILL_SUID) && (mode & S_ISUID)) {
		ia_valid = attr->ia_valid |= ATTR_MODE;
		attr->ia_mode = static_cast<umode_t>(inode->i_mode & ~S_ISUID);
	}
	if ((ia_valid & ATTR_KILL_SGID) && (mode & S_ISGID) && (mode & S_IXGRP)) {
		if (!(ia_valid & ATTR_MODE)) {
			ia_valid = attr->ia_valid |= ATTR_MODE;
			attr->ia_mode = inode->i_mode;
		}
		attr->ia_mode &= static_cast<umode_t>(~S_ISGID);
	}
	if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
		return 0;

	error = security_inode_setattr(dentry, attr);
	if (error)
		return error;
	// A full barrier before the look at the inode's lock list: a
	// delegation handed out before this change must be seen and broken.
	smp_mb();
	error = try_break_deleg(inode, delegated_inode);
	if (error)
		return error;

	if (inode->i_op && inode->i_op->setattr)
		error = inode->i_op->setattr(dentry, attr);
	else
		error = simple_setattr(dentry, attr);
	return fsnotify_on_success(error, [&] { fsnotify_change(dentry, ia_valid); });
}
EXPORT_SYMBOL(notify_change);
