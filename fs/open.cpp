// Opening and closing files, truncation and preallocation, the access
// check with the real identity, working and root directories, and changes
// of mode and owner.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/fs_struct.h>
#include <varno/module.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/printk.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/tty.h>
#include <varno/user_namespace.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>
#include <uapi/varno/stat.h>

#include "file_internal.h"
#include "namei_internal.h"
#include "notify/fsnotify_file.h"

constinit const struct file_operations empty_fops = {};

extern "C" int get_write_access(struct inode *inode)
{
	int count = atomic_read(&inode->i_writecount);
	for (;;) {
		if (count < 0)
			return -ETXTBSY;
		const int old = atomic_cmpxchg(&inode->i_writecount, count, count + 1);
		if (old == count)
			return 0;
		count = old;
	}
}

extern "C" void put_write_access(struct inode *inode)
{
	atomic_dec(&inode->i_writecount);
}

static bool special_file(umode_t mode)
{
	return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// In line in do_sys_open, which every open system call goes through.
static __always_inline int do_build_open_flags(int flags, umode_t mode, struct open_flags *op)
{
	int lookup_flags = 0;
	int acc_mode;

	if (flags & (O_CREAT | __O_TMPFILE))
		op->mode = static_cast<umode_t>((mode & S_IALLUGO) | S_IFREG);
	else
		op->mode = 0;

	flags &= ~(FMODE_NONOTIFY | O_CLOEXEC);
	// O_SYNC's own bit always brings O_DSYNC.
	if (flags & __O_SYNC)
		flags |= O_DSYNC;

	static constexpr int acc_table[4] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE};
	if (flags & __O_TMPFILE) {
		if ((flags & O_TMPFILE_MASK) != O_TMPFILE)
			return -EINVAL;
		acc_mode = MAY_OPEN | acc_table[flags & O_ACCMODE];
		if (!(acc_mode & MAY_WRITE))
			return -EINVAL;
	} else if (flags & O_PATH) {
		flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
		acc_mode = 0;
	} else {
		acc_mode = MAY_OPEN | acc_table[flags & O_ACCMODE];
	}

	op->open_flag = flags;
	if (flags & O_TRUNC)
		acc_mode |= MAY_WRITE;
	if (flags & O_APPEND)
		acc_mode |= MAY_APPEND;
	op->acc_mode = acc_mode;

	op->intent = (flags & O_PATH) ? 0 : LOOKUP_OPEN;
	if (flags & O_CREAT) {
		op->intent |= LOOKUP_CREATE;
		if (flags & O_EXCL)
			op->intent |= LOOKUP_EXCL;
	}
	if (flags & O_DIRECTORY)
		lookup_flags |= LOOKUP_DIRECTORY;
	if (!(flags & O_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	op->lookup_flags = lookup_flags;
	return 0;
}

extern "C" int build_open_flags(int flags, umode_t mode, struct open_flags *op)
{
	return do_build_open_flags(flags, mode, op);
}

// The open sequence. With path_held the caller hands over the references
// it holds on f_path instead of the sequence taking its own: on success the
// file owns them, on failure the caller still does.
static __always_inline int dentry_open_steps(struct file *f, int (*open)(struct inode *, struct file *),
					     const struct cred *cred, bool path_held)
{
	struct inode *inode;

	f->f_mode = static_cast<fmode_t>(((f->f_flags + 1) & O_ACCMODE) | (f->f_flags & FMODE_NONOTIFY)) |
		    FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;

	if (!path_held)
		path_get(&f->f_path);
	inode = f->f_inode = f->f_path.dentry->d_inode;
	f->f_mapping = inode->i_mapping;

	if (f->f_flags & O_PATH) {
		f->f_mode = FMODE_PATH;
		f->f_op = &empty_fops;
		return 0;
	}

	// A failed open lets go of what it took, last taken first, and
	// leaves the file without a path.
	auto put_path = [f, path_held](int error) {
		if (!path_held)
			path_put(&f->f_path);
		f->f_path.mnt = nullptr;
		f->f_path.dentry = nullptr;
		f->f_inode = nullptr;
		return error;
	};
	auto put_all = [f, inode, &put_path](int error) {
		if (f->f_op)
			module_put(f->f_op->owner);
		if (f->f_mode & FMODE_WRITER) {
			put_write_access(inode);
			__mnt_drop_write(f->f_path.mnt);
		}
		return put_path(error);
	};

	if ((f->f_mode & FMODE_WRITE) && !special_file(inode->i_mode)) {
		if (const int error = get_write_access(inode))
			return put_path(error);
		if (const int error = __mnt_want_write(f->f_path.mnt)) {
			put_write_access(inode);
			return put_path(error);
		}
		f->f_mode |= FMODE_WRITER;
	}

	if (S_ISREG(inode->i_mode))
		f->f_mode |= FMODE_ATOMIC_POS;

	f->f_op = inode->i_fop;
	// A table built into the kernel has no module to hold.
	if (!f->f_op || (f->f_op->owner && !try_module_get(f->f_op->owner))) {
		WARN_ON(true);
		f->f_op = nullptr;
		return put_all(-ENODEV);
	}

	if (const int error = security_file_open(f, cred))
		return put_all(error);
	// Lease holders are told of a conflicting open and waited for.
	if (const int error = break_lease(inode, f->f_flags))
		return put_all(error);
	if (!open)
		open = f->f_op->open;
	if (open) {
		if (const int error = open(inode, f))
			return put_all(error);
	}
	if ((f->f_mode & FMODE_READ) && (f->f_op->read || f->f_op->aio_read || f->f_op->read_iter))
		f->f_mode |= FMODE_CAN_READ;
	if ((f->f_mode & FMODE_WRITE) && (f->f_op->write || f->f_op->aio_write || f->f_op->write_iter))
		f->f_mode |= FMODE_CAN_WRITE;

	f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
	return 0;
}

extern "C" int do_dentry_open(struct file *f, int (*open)(struct inode *, struct file *),
			      const struct cred *cred)
{
	return dentry_open_steps(f, open, cred, false);
}

extern "C" int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *),
			   int *opened)
{
	BUG_ON(*opened & FILE_OPENED);
	file->f_path.dentry = dentry;
	int error = do_dentry_open(file, open, current_cred());
	if (!error)
		*opened |= FILE_OPENED;
	return error;
}

// finish_open for the open of a walk's last component, whose references on
// (f_path.mnt, dentry) pass to the file when it opens: a reference taken
// for the file and the walk's dropped at once would leave the counts as
// they are. On failure the walk keeps them.
int finish_open_from_walk(struct file *file, struct dentry *dentry, int *opened)
{
	BUG_ON(*opened & FILE_OPENED);
	file->f_path.dentry = dentry;
	int error = dentry_open_steps(file, nullptr, current_cred(), true);
	if (!error)
		*opened |= FILE_OPENED;
	return error;
}

extern "C" int finish_no_open(struct file *file, struct dentry *dentry)
{
	file->f_path.dentry = dentry;
	return 1;
}

extern "C" int open_check_o_direct(struct file *f)
{
	if (f->f_flags & O_DIRECT) {
		if (!f->f_mapping->a_ops || (!f->f_mapping->a_ops->direct_IO && !f->f_mapping->a_ops->get_xip_mem))
			return -EINVAL;
	}
	return 0;
}

extern "C" struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
	BUG_ON(!path->mnt);
	struct file *f = get_empty_filp();
	if (IS_ERR(f))
		return f;
	f->f_flags = static_cast<unsigned int>(flags);
	f->f_path = *path;
	int error = do_dentry_open(f, nullptr, cred);
	if (error) {
		put_filp(f);
		return ERR_PTR<struct file>(error);
	}
	error = open_check_o_direct(f);
	if (error) {
		fput(f);
		return ERR_PTR<struct file>(-EINVAL);
	}
	return f;
}

extern "C" struct file *file_open_name(struct filename *name, int flags, umode_t mode)
{
	struct open_flags op;
	int err = build_open_flags(flags, mode, &op);
	return err ? ERR_PTR<struct file>(err) : do_filp_open(AT_FDCWD, name, &op);
}

extern "C" struct file *filp_open(const char *filename, int flags, umode_t mode)
{
	struct filename *name = getname_kernel(filename);
	if (IS_ERR(name))
		return ERR_CAST<struct file>(name);
	struct file *file = file_open_name(name, flags, mode);
	putname(name);
	return file;
}

extern "C" struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename,
				       int flags)
{
	struct open_flags op;
	int err = build_open_flags(flags, 0, &op);
	if (err)
		return ERR_PTR<struct file>(err);
	if (flags & O_CREAT)
		return ERR_PTR<struct file>(-EINVAL);
	if (!filename && (flags & O_DIRECTORY))
		if (!dentry->d_inode->i_op || !dentry->d_inode->i_op->lookup)
			return ERR_PTR<struct file>(-ENOTDIR);
	return do_file_open_root(dentry, mnt, filename, &op);
}

extern "C" long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode)
{
	struct open_flags op;
	int fd = do_build_open_flags(flags, mode, &op);
	if (fd)
		return fd;

	struct filename *tmp = getname(filename);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);

	fd = get_unused_fd_flags(static_cast<unsigned int>(flags));
	if (fd >= 0) {
		struct file *f = do_filp_open(dfd, tmp, &op);
		if (IS_ERR(f)) {
			put_unused_fd(static_cast<unsigned int>(fd));
			fd = static_cast<int>(PTR_ERR(f));
		} else {
			// The open event's tests in line: a file nobody may hear
			// costs no call.
			fsnotify_file_event_in_line(f, FSN_OPEN);
			fd_install(static_cast<unsigned int>(fd), f);
		}
	}
	putname(tmp);
	return fd;
}

extern "C" long sys_open(const char __user *filename, int flags, umode_t mode)
{
	return do_sys_open(AT_FDCWD, filename, flags | O_LARGEFILE, mode);
}

extern "C" long sys_openat(int dfd, const char __user *filename, int flags, umode_t mode)
{
	return do_sys_open(dfd, filename, flags | O_LARGEFILE, mode);
}

extern "C" long sys_creat(const char __user *pathname, umode_t mode)
{
	return sys_open(pathname, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

extern "C" int generic_file_open(struct inode *inode, struct file *filp)
{
	if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > 0x7fffffffL)
		return -EOVERFLOW;
	return 0;
}

extern "C" int nonseekable_open(struct inode *, struct file *filp)
{
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}

extern "C" int filp_close(struct file *filp, fl_owner_t id)
{
	int retval = 0;
	if (!file_count(filp)) {
		pr_err("VFS: Close: file count is 0\n");
		return 0;
	}
	if (filp->f_op && filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	if (!(filp->f_mode & FMODE_PATH)) {
		// The first tests of the two calls, made here: only a directory
		// carries directory-notify entries, and only an inode with locks
		// has POSIX locks to remove.
		struct inode *inode = file_inode(filp);
		if (S_ISDIR(inode->i_mode))
			dnotify_flush(filp, id);
		if (READ_ONCE(inode->i_flock))
			locks_remove_posix(filp, id);
	}
	fput(filp);
	return retval;
}

extern "C" long sys_close(unsigned int fd)
{
	int retval = __close_fd(current->files, fd);
	// The descriptor is gone already: a restart would hit another file.
	if (retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
	    retval == -ERESTART_RESTARTBLOCK)
		retval = -EINTR;
	return retval;
}

// ---- Truncation and preallocation ----

extern "C" int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp)
{
	if (length < 0)
		return -EINVAL;
	struct iattr newattrs = {};
	newattrs.ia_size = length;
	newattrs.ia_valid = ATTR_SIZE | time_attrs;
	if (filp) {
		newattrs.ia_file = filp;
		newattrs.ia_valid |= ATTR_FILE;
	}
	int ret = should_remove_suid(dentry);
	if (ret)
		newattrs.ia_valid |= static_cast<unsigned int>(ret) | ATTR_FORCE;

	struct inode *inode = dentry->d_inode;
	MutexGuard guard(inode->i_mutex);
	ret = notify_change(dentry, &newattrs, nullptr);
	return ret;
}

extern "C" long vfs_truncate(const struct path *path, loff_t length)
{
	struct inode *inode = path->dentry->d_inode;

	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;

	MntWriteGuard write(path->mnt);
	if (long error = write.error())
		return error;
	if (long error = inode_permission(inode, MAY_WRITE))
		return error;
	if (inode->i_flags & S_APPEND)
		return -EPERM;
	if (long error = get_write_access(inode))
		return error;
	struct WriteAccess {
		struct inode *inode;
		~WriteAccess() { put_write_access(inode); }
	} access{inode};
	// Lease holders are told and waited for before the size changes.
	if (long error = break_lease(inode, O_WRONLY))
		return error;
	if (long error = locks_verify_truncate(inode, nullptr, length))
		return error;
	if (long error = security_path_truncate(const_cast<struct path *>(path)))
		return error;
	return do_truncate(path->dentry, length, 0, nullptr);
}

extern "C" long sys_truncate(const char __user *pathname, long length)
{
	if (length < 0)
		return -EINVAL;
	return user_path_call(AT_FDCWD, pathname, LOOKUP_FOLLOW, [&](struct path &path) -> long {
		return vfs_truncate(&path, length);
	});
}

static long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
	if (length < 0)
		return -EINVAL;
	FdGuard f(fd);
	if (!f.file())
		return -EBADF;
	struct file *file = f.file();
	struct inode *inode = file_inode(file);
	if (!S_ISREG(inode->i_mode) || !(file->f_mode & FMODE_WRITE))
		return -EINVAL;
	// Only a file opened without O_LARGEFILE is held to 2^31 - 1.
	if (file->f_flags & O_LARGEFILE)
		small = 0;
	if (small && length > 0x7fffffffL)
		return -EINVAL;
	if (inode->i_flags & S_APPEND)
		return -EPERM;
	sb_start_write(inode->i_sb);
	long error = locks_verify_truncate(inode, file, length);
	if (!error)
		error = security_path_truncate(&file->f_path);
	if (!error)
		error = do_truncate(file->f_path.dentry, length, ATTR_MTIME | ATTR_CTIME, file);
	sb_end_write(inode->i_sb);
	return error;
}

extern "C" long sys_ftruncate(unsigned int fd, unsigned long length)
{
	return do_sys_ftruncate(fd, static_cast<loff_t>(length), 1);
}

extern "C" int do_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	long ret;

	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_ZERO_RANGE))
		return -EOPNOTSUPP;
	if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
		return -EOPNOTSUPP;
	if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
		return -EOPNOTSUPP;
	if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
		return -EINVAL;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if ((mode & ~FALLOC_FL_KEEP_SIZE) && (inode->i_flags & S_APPEND))
		return -EPERM;
	if (inode->i_flags & S_IMMUTABLE)
		return -EPERM;
	if (inode->i_flags & S_SWAPFILE)
		return -ETXTBSY;
	if (const int error = security_file_permission(file, MAY_WRITE))
		return error;
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
		return -ENODEV;
	{
		const loff_t maxbytes = inode->i_sb->s_maxbytes;
		const unsigned long long end = static_cast<unsigned long long>(offset) + static_cast<unsigned long long>(len);
		if (end > static_cast<unsigned long long>(maxbytes) || end < static_cast<unsigned long long>(offset))
			return -EFBIG;
	}
	if (!file->f_op->fallocate)
		return -EOPNOTSUPP;
	sb_start_write(inode->i_sb);
	ret = file->f_op->fallocate(file, mode, offset, len);
	sb_end_write(inode->i_sb);
	return static_cast<int>(ret);
}

extern "C" long sys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (!f.file)
		return -EBADF;
	long error = do_fallocate(f.file, mode, offset, len);
	fdput(f);
	return error;
}

// ---- The access check ----

extern "C" long sys_faccessat(int dfd, const char __user *filename, int mode)
{
	if (mode & ~7) // read 4, write 2, execute 1
		return -EINVAL;

	struct cred *override_cred = prepare_creds();
	if (!override_cred)
		return -ENOMEM;
	override_cred->fsuid = override_cred->uid;
	override_cred->fsgid = override_cred->gid;
	if (!(override_cred->securebits & issecure_mask(SECURE_NO_SETUID_FIXUP))) {
		kuid_t root_uid = make_kuid(override_cred->user_ns, 0);
		if (!uid_eq(override_cred->uid, root_uid))
			override_cred->cap_effective = {};
		else
			override_cred->cap_effective = override_cred->cap_permitted;
	}
	const struct cred *old_cred = override_creds(override_cred);

	const long res = user_path_call(dfd, filename, LOOKUP_FOLLOW, [&](struct path &path) -> long {
		struct inode *inode = path.dentry->d_inode;
		if ((mode & 1) && S_ISREG(inode->i_mode) && (path.mnt->mnt_flags & MNT_NOEXEC))
			return -EACCES;
		const long error = inode_permission(inode, mode | MAY_ACCESS);
		if (error || !(mode & 2) || special_file(inode->i_mode))
			return error;
		return __mnt_is_readonly(path.mnt) ? -EROFS : 0;
	});
	revert_creds(old_cred);
	put_cred(override_cred);
	return res;
}

extern "C" long sys_access(const char __user *filename, int mode)
{
	return sys_faccessat(AT_FDCWD, filename, mode);
}

// ---- Working and root directories ----

// The directory chdir and chroot change to: looked up, checked that the
// caller may enter it, and handed to change.
template <typename Change>
long change_directory(const char __user *filename, Change change)
{
	const unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
	return user_path_call(AT_FDCWD, filename, lookup_flags, [&](struct path &path) -> long {
		if (const long error = inode_permission(path.dentry->d_inode, MAY_EXEC | MAY_CHDIR))
			return error;
		return change(path);
	});
}

extern "C" long sys_chdir(const char __user *filename)
{
	return change_directory(filename, [](struct path &path) -> long {
		set_fs_pwd(current->fs, &path);
		return 0;
	});
}

extern "C" long sys_fchdir(unsigned int fd)
{
	struct fd f = fdget_raw(fd);
	if (!f.file)
		return -EBADF;
	long error = -ENOTDIR;
	struct inode *inode = file_inode(f.file);
	if (S_ISDIR(inode->i_mode)) {
		error = inode_permission(inode, MAY_EXEC | MAY_CHDIR);
		if (!error)
			set_fs_pwd(current->fs, &f.file->f_path);
	}
	fdput(f);
	return error;
}

extern "C" long sys_chroot(const char __user *filename)
{
	return change_directory(filename, [](struct path &path) -> long {
		if (!ns_capable(current_user_ns(), CAP_SYS_CHROOT))
			return -EPERM;
		if (const int error = security_path_chroot(&path))
			return error;
		set_fs_root(current->fs, &path);
		return 0;
	});
}

// ---- Mode and owner ----

extern "C" int chmod_common(const struct path *path, umode_t mode)
{
	struct inode *inode = path->dentry->d_inode;
	MntWriteGuard write(path->mnt);
	if (const int error = write.error())
		return error;
	// A change stopped by a delegation that another holder keeps is made
	// again once the delegation is broken, waited for outside i_mutex.
	return with_delegation_retry([&](struct inode **delegated_inode) {
		MutexGuard guard(inode->i_mutex);
		struct iattr newattrs = {};
		newattrs.ia_mode = static_cast<umode_t>((mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO));
		newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
		// The hooks take the path as modules keep it; they do not change it.
		if (const int error = security_path_chmod(const_cast<struct path *>(path), mode))
			return error;
		return notify_change(path->dentry, &newattrs, delegated_inode);
	});
}

extern "C" long sys_fchmod(unsigned int fd, umode_t mode)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	int err = chmod_common(&f.file->f_path, mode);
	fdput(f);
	return err;
}

extern "C" long sys_fchmodat(int dfd, const char __user *filename, umode_t mode)
{
	return user_path_call(dfd, filename, LOOKUP_FOLLOW, [&](struct path &path) -> long {
		return chmod_common(&path, mode);
	});
}

extern "C" long sys_chmod(const char __user *filename, umode_t mode)
{
	return sys_fchmodat(AT_FDCWD, filename, mode);
}

extern "C" int chown_common(const struct path *path, uid_t user, gid_t group)
{
	struct inode *inode = path->dentry->d_inode;
	struct iattr newattrs = {};
	kuid_t uid = make_kuid(current_user_ns(), user);
	kgid_t gid = make_kgid(current_user_ns(), group);

	newattrs.ia_valid = ATTR_CTIME;
	if (user != static_cast<uid_t>(-1)) {
		if (!uid_valid(uid))
			return -EINVAL;
		newattrs.ia_valid |= ATTR_UID;
		newattrs.ia_uid = uid;
	}
	if (group != static_cast<gid_t>(-1)) {
		if (!gid_valid(gid))
			return -EINVAL;
		newattrs.ia_valid |= ATTR_GID;
		newattrs.ia_gid = gid;
	}
	if (!S_ISDIR(inode->i_mode))
		newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
	// As chmod_common: made again after a delegation is broken. Each
	// attempt starts from the same attributes, as notify_change may
	// rewrite its record.
	return with_delegation_retry([&](struct inode **delegated_inode) {
		MutexGuard guard(inode->i_mutex);
		struct iattr attempt = newattrs;
		if (const int error = security_path_chown(const_cast<struct path *>(path), uid, gid))
			return error;
		return notify_change(path->dentry, &attempt, delegated_inode);
	});
}

extern "C" long sys_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group, int flag)
{
	if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
		return -EINVAL;
	unsigned int lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	return user_path_call(dfd, filename, lookup_flags, [&](struct path &path) -> long {
		if (const long error = mnt_want_write(path.mnt))
			return error;
		const long error = chown_common(&path, user, group);
		mnt_drop_write(path.mnt);
		return error;
	});
}

extern "C" long sys_chown(const char __user *filename, uid_t user, gid_t group)
{
	return sys_fchownat(AT_FDCWD, filename, user, group, 0);
}

extern "C" long sys_lchown(const char __user *filename, uid_t user, gid_t group)
{
	return sys_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

extern "C" long sys_fchown(unsigned int fd, uid_t user, gid_t group)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long error = mnt_want_write_file(f.file);
	if (!error) {
		error = chown_common(&f.file->f_path, user, group);
		mnt_drop_write_file(f.file);
	}
	fdput(f);
	return error;
}

extern "C" long sys_vhangup(void)
{
	if (capable(CAP_SYS_TTY_CONFIG)) {
		tty_vhangup_self();
		return 0;
	}
	return -EPERM;
}
