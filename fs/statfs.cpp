// File-system status: statfs, fstatfs, their 64-bit forms and ustat.
#include <uapi/varno/fcntl.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/security.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>

static int flags_by_mnt(int mnt_flags)
{
	int flags = 0;
	if (mnt_flags & MNT_READONLY)
		flags |= ST_RDONLY;
	if (mnt_flags & MNT_NOSUID)
		flags |= ST_NOSUID;
	if (mnt_flags & MNT_NODEV)
		flags |= ST_NODEV;
	if (mnt_flags & MNT_NOEXEC)
		flags |= ST_NOEXEC;
	if (mnt_flags & MNT_NOATIME)
		flags |= ST_NOATIME;
	if (mnt_flags & MNT_NODIRATIME)
		flags |= ST_NODIRATIME;
	if (mnt_flags & MNT_RELATIME)
		flags |= ST_RELATIME;
	return flags;
}

static int flags_by_sb(unsigned long s_flags)
{
	int flags = 0;
	if (s_flags & MS_SYNCHRONOUS)
		flags |= ST_SYNCHRONOUS;
	if (s_flags & MS_MANDLOCK)
		flags |= ST_MANDLOCK;
	return flags;
}

static int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
	if (!dentry->d_sb->s_op || !dentry->d_sb->s_op->statfs)
		return -ENOSYS;
	memset(buf, 0, sizeof(*buf));
	int retval = security_sb_statfs(dentry);
	if (retval)
		return retval;
	retval = dentry->d_sb->s_op->statfs(dentry, buf);
	if (retval == 0 && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return retval;
}

extern "C" int vfs_statfs(struct path *path, struct kstatfs *buf)
{
	int error = statfs_by_dentry(path->dentry, buf);
	if (!error)
		buf->f_flags = ST_VALID | flags_by_mnt(path->mnt->mnt_flags) | flags_by_sb(path->mnt->mnt_sb->s_flags);
	return error;
}
EXPORT_SYMBOL(vfs_statfs);

extern "C" int user_statfs(const char __user *pathname, struct kstatfs *st)
{
	return user_path_call(AT_FDCWD, pathname, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, [&](struct path &path) -> long {
		return vfs_statfs(&path, st);
	});
}

extern "C" int fd_statfs(int fd, struct kstatfs *st)
{
	struct fd f = fdget_raw(static_cast<unsigned int>(fd));
	int error = -EBADF;
	if (f.file) {
		error = vfs_statfs(&f.file->f_path, st);
		fdput(f);
	}
	return error;
}

// The native and 64-bit records are the kernel record unchanged.
static int do_statfs_native(struct kstatfs *st, struct statfs __user *p)
{
	struct statfs buf;
	static_assert(sizeof(buf) == sizeof(*st));
	memcpy(&buf, st, sizeof(*st));
	return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

extern "C" long sys_statfs(const char __user *pathname, struct statfs __user *buf)
{
	struct kstatfs st;
	int error = user_statfs(pathname, &st);
	if (!error)
		error = do_statfs_native(&st, buf);
	return error;
}

extern "C" long sys_statfs64(const char __user *pathname, size_t sz, struct statfs64 __user *buf)
{
	if (sz != sizeof(*buf))
		return -EINVAL;
	struct kstatfs st;
	int error = user_statfs(pathname, &st);
	if (!error)
		error = do_statfs_native(&st, buf);
	return error;
}

extern "C" long sys_fstatfs(unsigned int fd, struct statfs __user *buf)
{
	struct kstatfs st;
	int error = fd_statfs(static_cast<int>(fd), &st);
	if (!error)
		error = do_statfs_native(&st, buf);
	return error;
}

extern "C" long sys_fstatfs64(unsigned int fd, size_t sz, struct statfs64 __user *buf)
{
	if (sz != sizeof(*buf))
		return -EINVAL;
	struct kstatfs st;
	int error = fd_statfs(static_cast<int>(fd), &st);
	if (!error)
		error = do_statfs_native(&st, buf);
	return error;
}

extern "C" int vfs_ustat(dev_t dev, struct kstatfs *sbuf)
{
	struct super_block *s = user_get_super(dev);
	if (!s)
		return -EINVAL;
	int err = statfs_by_dentry(s->s_root, sbuf);
	drop_super(s);
	return err;
}

extern "C" long sys_ustat(unsigned int dev, struct ustat __user *ubuf)
{
	struct ustat tmp;
	struct kstatfs sbuf;
	int err = vfs_ustat(new_decode_dev(dev), &sbuf);
	if (err)
		return err;
	memset(&tmp, 0, sizeof(tmp));
	tmp.f_tfree = static_cast<int>(sbuf.f_bfree);
	tmp.f_tinode = sbuf.f_ffree;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}
