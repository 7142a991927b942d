// The open path: the last component of an open looked up, created or
// opened in one step by the file system, the checks of what the walk
// found, and the open and truncation of the file.
#include "mount.h"
#include "namei_internal.h"
#include "namei_rules.h"
#include <uapi/varno/fcntl.h>
#include <varno/audit.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/device_cgroup.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/fsnotify.h>
#include <varno/kdev_t.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/posix_acl.h>

// ---------------------------------------------------------------------------
// Open and create

// The body of may_open, in line in the open of a walk's last component.
static __always_inline int do_may_open(struct path *path, int acc_mode, int flag)
{
	struct dentry *dentry = path->dentry;
	struct inode *inode = dentry->d_inode;

	if (!acc_mode)
		return 0;
	if (!inode)
		return -ENOENT;

	switch (inode->i_mode & S_IFMT) {
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (acc_mode & MAY_WRITE)
			return -EISDIR;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (path->mnt->mnt_flags & MNT_NODEV)
			return -EACCES;
		[[fallthrough]];
	case S_IFIFO:
	case S_IFSOCK:
		flag &= ~O_TRUNC;
		break;
	}

	int error = inode_permission(inode, acc_mode);
	if (error)
		return error;

	if (is_append(inode)) {
		if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}
	if ((flag & O_NOATIME) && !inode_owner_or_capable(inode))
		return -EPERM;
	// Leases are broken when the file is opened (do_dentry_open).
	return 0;
}

extern "C" int may_open(struct path *path, int acc_mode, int flag)
{
	return do_may_open(path, acc_mode, flag);
}

static int handle_truncate(struct file *filp)
{
	struct path *path = &filp->f_path;
	struct inode *inode = path->dentry->d_inode;
	int error = get_write_access(inode);
	if (error)
		return error;
	error = locks_verify_locked(filp);
	if (!error)
		error = security_path_truncate(path);
	if (!error)
		error = do_truncate(path->dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
	put_write_access(inode);
	return error;
}

static inline int open_to_namei_flags(int flag)
{
	if ((flag & O_ACCMODE) == 3)
		flag--;
	return flag;
}

// The checks of a creation the file system will make itself in its
// one-step open: those vfs_create makes before it calls create.
static int may_o_create(struct path *dir, struct dentry *dentry, umode_t mode)
{
	if (const int error = security_path_mknod(dir, dentry, mode, 0))
		return error;
	struct inode *dir_inode = dir->dentry->d_inode;
	if (const int error = inode_permission(dir_inode, MAY_WRITE | MAY_EXEC))
		return error;
	return security_inode_create(dir_inode, dentry, mode);
}

// One-step lookup, create and open by a file system that offers it.
static int atomic_open(struct nameidata *nd, struct dentry *dentry, struct path *path, struct file *file,
		       const struct open_flags *op, bool got_write, bool need_lookup, int *opened)
{
	struct inode *dir = nd->path.dentry->d_inode;
	unsigned open_flag = static_cast<unsigned>(open_to_namei_flags(op->open_flag));
	umode_t mode;
	int acc_mode;
	int create_error = 0;
	struct dentry *const DENTRY_NOT_SET = reinterpret_cast<struct dentry *>(-1L);
	bool excl;

	BUG_ON(dentry->d_inode);

	// Every way out but a dentry handed on in path puts the dentry held
	// (which the file system may have replaced).
	auto put_dentry = [&dentry](int error) {
		dput(dentry);
		return error;
	};
	auto looked_up = [&dentry, path, nd]() {
		path->dentry = dentry;
		path->mnt = nd->path.mnt;
		return 1;
	};
	// The file system is not asked to open: the name is looked up if it
	// still must be, and the creation's error is reported now where a
	// later step could not report it rightly. A negative dentry found in
	// the cache needs it as much as a fresh one: the later steps would
	// call the name missing (or, with O_EXCL, present).
	auto no_open = [&]() -> int {
		if (need_lookup) {
			dentry = lookup_real(dir, dentry, nd->flags);
			if (IS_ERR(dentry))
				return static_cast<int>(PTR_ERR(dentry));
		}
		if (create_error) {
			if (!dentry->d_inode)
				return put_dentry(create_error);
			if (!(op->open_flag & O_EXCL) && (op->open_flag & O_TRUNC) && S_ISREG(dentry->d_inode->i_mode))
				return put_dentry(create_error);
			// Other cases fail later with the right error.
		}
		return looked_up();
	};

	if (unlikely(is_deaddir(dir)))
		return put_dentry(-ENOENT);

	mode = op->mode;
	if ((open_flag & O_CREAT) && !is_posixacl(dir))
		mode &= static_cast<umode_t>(~current_umask());

	excl = (open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT);
	if (excl)
		open_flag &= ~O_TRUNC;

	if (((open_flag & (O_CREAT | O_TRUNC)) || (open_flag & O_ACCMODE) != O_RDONLY) && unlikely(!got_write)) {
		if (!(open_flag & O_CREAT))
			return no_open();
		create_error = -EROFS;
		if (open_flag & (O_EXCL | O_TRUNC))
			return no_open();
		open_flag &= ~O_CREAT;
	}

	if (open_flag & O_CREAT) {
		if (const int error = may_o_create(&nd->path, dentry, mode)) {
			create_error = error;
			if (open_flag & O_EXCL)
				return no_open();
			open_flag &= ~O_CREAT;
		}
	}

	if (nd->flags & LOOKUP_DIRECTORY)
		open_flag |= O_DIRECTORY;

	file->f_path.dentry = DENTRY_NOT_SET;
	file->f_path.mnt = nd->path.mnt;
	int error = dir->i_op->atomic_open(dir, dentry, file, open_flag, mode, opened);
	if (error < 0)
		return put_dentry(create_error && error == -ENOENT ? create_error : error);

	if (error) { // 1: looked up, not opened
		if (WARN_ON(file->f_path.dentry == DENTRY_NOT_SET))
			return put_dentry(-EIO);
		if (file->f_path.dentry) {
			dput(dentry);
			dentry = file->f_path.dentry;
		}
		if (*opened & FILE_CREATED)
			fsnotify_create(dir, dentry);
		if (!dentry->d_inode) {
			WARN_ON(*opened & FILE_CREATED);
			if (create_error)
				return put_dentry(create_error);
		} else if (excl && !(*opened & FILE_CREATED)) {
			return put_dentry(-EEXIST);
		}
		return looked_up();
	}

	// Opened.
	acc_mode = op->acc_mode;
	if (*opened & FILE_CREATED) {
		WARN_ON(!(open_flag & O_CREAT));
		fsnotify_create(dir, file->f_path.dentry);
		acc_mode = MAY_OPEN;
	}
	error = may_open(&file->f_path, acc_mode, static_cast<int>(open_flag));
	if (error)
		fput(file);
	return put_dentry(error);
}

// Under the directory's i_mutex: 0 opened by the file system, 1 with the
// dentry in path, or a negative error.
static int lookup_open(struct nameidata *nd, struct path *path, struct file *file, const struct open_flags *op,
		       bool got_write, int *opened)
{
	struct dentry *dir = nd->path.dentry;
	struct inode *dir_inode = dir->d_inode;
	struct dentry *dentry;
	bool need_lookup;

	*opened &= ~FILE_CREATED;
	dentry = lookup_dcache(&nd->last, dir, nd->flags, &need_lookup);
	if (IS_ERR(dentry))
		return static_cast<int>(PTR_ERR(dentry));

	// A positive dentry from the cache is handed on as it is.
	if (need_lookup || !dentry->d_inode) {
		if ((nd->flags & LOOKUP_OPEN) && dir_inode->i_op->atomic_open)
			return atomic_open(nd, dentry, path, file, op, got_write, need_lookup, opened);

		if (need_lookup) {
			BUG_ON(dentry->d_inode);
			dentry = lookup_real(dir_inode, dentry, nd->flags);
			if (IS_ERR(dentry))
				return static_cast<int>(PTR_ERR(dentry));
		}

		if (!dentry->d_inode && (op->open_flag & O_CREAT)) {
			DentryRef hold(dentry);
			umode_t mode = op->mode;
			if (!is_posixacl(dir->d_inode))
				mode &= static_cast<umode_t>(~current_umask());
			if (!got_write)
				return -EROFS;
			*opened |= FILE_CREATED;
			if (const int error = security_path_mknod(&nd->path, dentry, mode, 0))
				return error;
			if (const int error = vfs_create(dir->d_inode, dentry, mode, (nd->flags & LOOKUP_EXCL) != 0))
				return error;
			dentry = hold.release();
		}
	}
	path->dentry = dentry;
	path->mnt = nd->path.mnt;
	return 1;
}

namespace {

// One open of the last component, in the steps do_last takes: what the
// steps share, and what the way out lets go of: the write access to the
// mount, the parent kept for a retry of a stale open, and the walk itself
// (kept when a trailing link is to be followed, or when a step already
// ended it).
class LastOpen {
public:
	LastOpen(struct nameidata *nd, struct path *path, struct file *file, const struct open_flags *op,
		 int *opened)
		: nd_(nd), path_(path), file_(file), op_(op), opened_(opened), dir_(nd->path.dentry),
		  open_flag_(op->open_flag), will_truncate_((op->open_flag & O_TRUNC) != 0),
		  acc_mode_(op->acc_mode)
	{
	}
	~LastOpen()
	{
		drop_write();
		path_put_maybe(&save_parent_);
		if (!walk_ended_)
			terminate_walk(nd_);
	}
	LastOpen(const LastOpen &) = delete;
	LastOpen &operator=(const LastOpen &) = delete;

	int run();

private:
	// The result of a step that ended the walk itself, or left it for a
	// trailing link to be followed.
	int without_ending_walk(int result)
	{
		walk_ended_ = true;
		return result;
	}
	void drop_write()
	{
		if (got_write_) {
			mnt_drop_write(nd_->path.mnt);
			got_write_ = false;
		}
	}
	int lookup_and_open();
	// The steps every open of an existing file takes run in line in
	// run() and lookup_and_open(), not as a call each.
	__always_inline int found(struct inode *inode);
	__always_inline int open_found();
	__always_inline int open_created();
	__always_inline int check_opened();
	void retry_from_parent();

	struct nameidata *nd_;
	struct path *path_;
	struct file *file_;
	const struct open_flags *op_;
	int *opened_;
	struct dentry *dir_;
	int open_flag_;
	bool will_truncate_;
	int acc_mode_;
	bool symlink_ok_ = false;
	bool got_write_ = false;
	struct path save_parent_ = {nullptr, nullptr};
	bool walk_ended_ = false;
	// finish_open found the file stale: the open may be retried.
	bool stale_ = false;
};

int LastOpen::run()
{
	struct nameidata *nd = nd_;
	nd->flags &= ~LOOKUP_PARENT;
	nd->flags |= static_cast<unsigned>(op_->intent);

	int error;
	if (nd->last_type != LAST_NORM) {
		error = handle_dots(nd, nd->last_type);
		if (error)
			return without_ending_walk(error);
		error = open_found();
	} else if (!(open_flag_ & O_CREAT)) {
		if (nd->last.name[nd->last.len])
			nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
		if ((open_flag_ & O_PATH) && !(nd->flags & LOOKUP_FOLLOW))
			symlink_ok_ = true;
		struct inode *inode = nullptr;
		error = do_lookup_fast(nd, path_, &inode);
		if (error < 0)
			return error;
		if (!error) {
			error = found(inode);
		} else {
			BUG_ON(nd->inode != dir_->d_inode);
			error = lookup_and_open();
		}
	} else {
		error = complete_walk(nd);
		if (error)
			return without_ending_walk(error);
		// A trailing slash names a directory, which open does not create.
		if (nd->last.name[nd->last.len])
			return -EISDIR;
		error = lookup_and_open();
	}
	// A stale open is retried once, with a lookup from the parent kept for
	// it.
	if (stale_ && save_parent_.dentry) {
		retry_from_parent();
		error = lookup_and_open();
	}
	return error;
}

// The last component looked up, or created, under the parent's lock.
int LastOpen::lookup_and_open()
{
	struct nameidata *nd = nd_;
	if (op_->open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) {
		// A failure is reported only by what needed the write access.
		got_write_ = mnt_want_write(nd->path.mnt) == 0;
	}
	int error;
	{
		MutexGuard guard(dir_->d_inode->i_mutex);
		error = lookup_open(nd, path_, file_, op_, got_write_, opened_);
	}
	if (error < 0)
		return error;
	if (error == 0) {
		if ((*opened_ & FILE_CREATED) || !S_ISREG(file_inode(file_)->i_mode))
			will_truncate_ = false;
		return check_opened();
	}

	if (*opened_ & FILE_CREATED) {
		// Nothing to truncate, and no permission check against the new
		// file's own mode.
		open_flag_ &= ~O_TRUNC;
		will_truncate_ = false;
		acc_mode_ = MAY_OPEN;
		path_to_nameidata(path_, nd);
		return open_created();
	}

	drop_write();
	if ((open_flag_ & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT)) {
		path_put_conditional(path_, nd);
		return -EEXIST;
	}
	error = follow_managed_jumped(path_, nd);
	if (error)
		return error;
	BUG_ON(nd->flags & LOOKUP_RCU);
	return found(path_->dentry->d_inode);
}

// The last component found (inode, in path): a trailing link to follow,
// or the file to open.
int LastOpen::found(struct inode *inode)
{
	struct nameidata *nd = nd_;
	if (!inode || d_is_negative(path_->dentry)) {
		path_to_nameidata(path_, nd);
		return -ENOENT;
	}

	if (should_follow_link(path_->dentry, !symlink_ok_)) {
		if ((nd->flags & LOOKUP_RCU) && unlikely(nd->path.mnt != path_->mnt || unlazy_walk(nd, path_->dentry)))
			return -ECHILD;
		BUG_ON(inode != path_->dentry->d_inode);
		return without_ending_walk(1);
	}

	if ((nd->flags & LOOKUP_RCU) || nd->path.mnt != path_->mnt) {
		path_to_nameidata(path_, nd);
	} else {
		// Keep the parent for one more lookup if the open turns out
		// stale.
		save_parent_.dentry = nd->path.dentry;
		save_parent_.mnt = mntget(path_->mnt);
		nd->path.dentry = path_->dentry;
	}
	nd->inode = inode;
	return open_found();
}

// The walk completed on an existing file: the checks of its type, and the
// write access a truncation needs.
int LastOpen::open_found()
{
	struct nameidata *nd = nd_;
	int error = complete_walk(nd);
	if (error)
		return without_ending_walk(error);
	if ((open_flag_ & O_CREAT) && d_is_dir(nd->path.dentry))
		return -EISDIR;
	if ((nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->path.dentry))
		return -ENOTDIR;
	if (!S_ISREG(nd->inode->i_mode))
		will_truncate_ = false;
	if (will_truncate_) {
		error = mnt_want_write(nd->path.mnt);
		if (error)
			return error;
		got_write_ = true;
	}
	return open_created();
}

// The permission check and the open of the file the walk ended on.
int LastOpen::open_created()
{
	int error = do_may_open(&nd_->path, acc_mode_, open_flag_);
	if (error)
		return error;
	BUG_ON(nd_->flags & LOOKUP_RCU);
	file_->f_path.mnt = nd_->path.mnt;
	error = finish_open_from_walk(file_, nd_->path.dentry, opened_);
	if (error) {
		stale_ = error == -EOPENSTALE;
		return error;
	}
	// The file holds the walk's references now: the walk ends without
	// putting them (nd->path still names the mount for drop_write).
	walk_ended_ = true;
	return check_opened();
}

// The last checks of an opened file, and its truncation; a failure closes
// it again.
int LastOpen::check_opened()
{
	int error = open_check_o_direct(file_);
	if (!error && will_truncate_)
		error = handle_truncate(file_);
	if (error) {
		// The file holds the only reference on the mount: the write
		// count goes back before the file (and with it the mount) may.
		drop_write();
		fput(file_);
	}
	return error;
}

// Back to the parent kept by found(), for one more lookup.
void LastOpen::retry_from_parent()
{
	BUG_ON(save_parent_.dentry != dir_);
	path_put(&nd_->path);
	nd_->path = save_parent_;
	nd_->inode = dir_->d_inode;
	save_parent_.mnt = nullptr;
	save_parent_.dentry = nullptr;
	drop_write();
	stale_ = false;
}

} // namespace

// The last component of an open: 0 opened, 1 a trailing symbolic link to
// follow (in path), or a negative error; the walk is over in every case
// but 1.
static int do_last(struct nameidata *nd, struct path *path, struct file *file, const struct open_flags *op,
		   int *opened)
{
	LastOpen last(nd, path, file, op, opened);
	return last.run();
}

static int do_tmpfile(int dfd, struct filename *pathname, struct nameidata *nd, unsigned int flags,
		      const struct open_flags *op, struct file *file, int *opened)
{
	static const unsigned char slash[] = "/";
	struct qstr name;
	name.hash_len = hashlen_create(0, 1);
	name.name = slash;
	int error = path_lookupat(dfd, pathname->name, flags | LOOKUP_DIRECTORY, nd);
	if (unlikely(error))
		return error;
	// The walk's path, and the write access to its mount once taken, are
	// let go on every way out.
	struct Release {
		struct nameidata *nd;
		bool write = false;
		~Release()
		{
			if (write)
				mnt_drop_write(nd->path.mnt);
			path_put(&nd->path);
		}
	} release{nd};
	error = mnt_want_write(nd->path.mnt);
	if (unlikely(error))
		return error;
	release.write = true;

	struct dentry *dentry = nd->path.dentry;
	struct inode *dir = dentry->d_inode;
	error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	if (!dir->i_op->tmpfile)
		return -EOPNOTSUPP;
	struct dentry *child = d_alloc(dentry, &name);
	if (unlikely(!child))
		return -ENOMEM;
	nd->flags &= ~LOOKUP_DIRECTORY;
	nd->flags |= static_cast<unsigned>(op->intent);
	dput(nd->path.dentry);
	nd->path.dentry = child;
	error = dir->i_op->tmpfile(dir, nd->path.dentry, op->mode);
	if (error)
		return error;
	error = may_open(&nd->path, MAY_OPEN, op->open_flag);
	if (error)
		return error;
	file->f_path.mnt = nd->path.mnt;
	error = finish_open(file, nd->path.dentry, nullptr, opened);
	if (error)
		return error;
	error = open_check_o_direct(file);
	if (error) {
		fput(file);
		return error;
	}
	if (!(op->open_flag & O_EXCL)) {
		// linkat may give it a name later.
		struct inode *inode = file_inode(file);
		SpinLockGuard guard(inode->i_lock);
		inode->i_state |= I_LINKABLE;
	}
	return 0;
}

// The walk and open of path_openat, up to the check of what was opened:
// 0 or the errno. The walk's root and base file are put before it returns.
static int path_openat_walk(int dfd, struct filename *pathname, struct nameidata *nd, const struct open_flags *op,
			    unsigned int flags, struct file *file, int *opened_flags)
{
	WalkRootGuard walk_root(nd);
	int &opened = *opened_flags;
	struct path path;
	int error;

	if (unlikely(file->f_flags & __O_TMPFILE)) {
		if (!(flags & LOOKUP_ROOT))
			nd->root.mnt = nullptr;
		nd->flags = flags;
		return do_tmpfile(dfd, pathname, nd, flags, op, file, &opened);
	}

	error = path_init(dfd, pathname->name, flags | LOOKUP_PARENT, nd, &walk_root.base);
	if (unlikely(error))
		return error;

	current->total_link_count = 0;
	error = link_path_walk(pathname->name, nd);
	if (unlikely(error))
		return error;

	error = do_last(nd, &path, file, op, &opened);
	while (unlikely(error > 0)) { // trailing symbolic link
		struct path link = path;
		void *cookie;
		if (!(nd->flags & LOOKUP_FOLLOW)) {
			path_put_conditional(&path, nd);
			path_put(&nd->path);
			error = -ELOOP;
			break;
		}
		error = may_follow_link(&link, nd);
		if (unlikely(error))
			break;
		nd->flags |= LOOKUP_PARENT;
		nd->flags &= ~(LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL);
		error = follow_link(&link, nd, &cookie);
		if (unlikely(error))
			break;
		error = do_last(nd, &path, file, op, &opened);
		put_link(nd, &link, cookie);
	}
	return error;
}

static struct file *path_openat(int dfd, struct filename *pathname, struct nameidata *nd,
				const struct open_flags *op, unsigned int flags)
{
	int opened = 0;

	struct file *file = get_empty_filp();
	if (IS_ERR(file))
		return file;

	file->f_flags = static_cast<unsigned int>(op->open_flag);
	int error = path_openat_walk(dfd, pathname, nd, op, flags, file, &opened);
	if (!(opened & FILE_OPENED)) {
		WARN_ON(!error);
		put_filp(file);
		if (!error)
			error = -EIO;
	}
	if (unlikely(error)) {
		if (error == -EOPENSTALE)
			error = (flags & LOOKUP_RCU) ? -ECHILD : -ESTALE;
		file = ERR_PTR<struct file>(error);
		return file;
	}
	audit_inode(pathname, file->f_path.dentry, 0);
	return file;
}

extern "C" struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op)
{
	struct nameidata nd;
	unsigned int flags = static_cast<unsigned int>(op->lookup_flags);
	struct file *filp = path_openat(dfd, pathname, &nd, op, flags | LOOKUP_RCU);
	if (unlikely(filp == ERR_PTR<struct file>(-ECHILD)))
		filp = path_openat(dfd, pathname, &nd, op, flags);
	if (unlikely(filp == ERR_PTR<struct file>(-ESTALE)))
		filp = path_openat(dfd, pathname, &nd, op, flags | LOOKUP_REVAL);
	return filp;
}

extern "C" struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
					  const struct open_flags *op)
{
	struct nameidata nd;
	struct filename filename = {name, nullptr, nullptr, false};
	unsigned int flags = static_cast<unsigned int>(op->lookup_flags) | LOOKUP_ROOT;

	nd.root.mnt = mnt;
	nd.root.dentry = dentry;

	if (d_is_symlink(dentry) && (op->intent & LOOKUP_OPEN))
		return ERR_PTR<struct file>(-ELOOP);

	struct file *file = path_openat(-1, &filename, &nd, op, flags | LOOKUP_RCU);
	if (unlikely(file == ERR_PTR<struct file>(-ECHILD)))
		file = path_openat(-1, &filename, &nd, op, flags);
	if (unlikely(file == ERR_PTR<struct file>(-ESTALE)))
		file = path_openat(-1, &filename, &nd, op, flags | LOOKUP_REVAL);
	return file;
}
