// Making a device, pipe, socket or regular file node: the checks of a
// mknod and the mknod system calls.
#include "namei_internal.h"

#include <uapi/varno/fcntl.h>
#include <varno/device_cgroup.h>
#include <varno/capability.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/kdev_t.h>
#include <varno/namei.h>
#include <varno/fsnotify.h>
#include <varno/security.h>
#include <varno/stat.h>

extern "C" int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op->mknod)
		return -EPERM;
	error = devcgroup_inode_mknod(mode, dev);
	if (error)
		return error;
	error = security_inode_mknod(dir, dentry, mode, dev);
	if (error)
		return error;
	return fsnotify_on_success(dir->i_op->mknod(dir, dentry, mode, dev), [&] { fsnotify_create(dir, dentry); });
}
EXPORT_SYMBOL(vfs_mknod);

static int may_mknod(umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
	case 0: // a zero type means a regular file
		return 0;
	case S_IFDIR:
		return -EPERM;
	default:
		return -EINVAL;
	}
}

extern "C" long sys_mknodat(int dfd, const char __user *filename, umode_t mode, unsigned int dev)
{
	if (int error = may_mknod(mode))
		return error;
	return with_estale_retry(0, [&](unsigned int lookup_flags) -> long {
		struct path path;
		struct dentry *dentry = user_path_create(dfd, filename, &path, lookup_flags);
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
		umode_t m = mode;
		if (!is_posixacl(path.dentry->d_inode))
			m &= static_cast<umode_t>(~current_umask());
		int error = security_path_mknod(&path, dentry, m, dev);
		if (!error) {
			switch (m & S_IFMT) {
			case 0:
			case S_IFREG:
				error = vfs_create(path.dentry->d_inode, dentry, m, true);
				break;
			case S_IFCHR:
			case S_IFBLK:
				error = vfs_mknod(path.dentry->d_inode, dentry, m, new_decode_dev(dev));
				break;
			case S_IFIFO:
			case S_IFSOCK:
				error = vfs_mknod(path.dentry->d_inode, dentry, m, 0);
				break;
			}
		}
		done_path_create(&path, dentry);
		return error;
	});
}

extern "C" long sys_mknod(const char __user *filename, umode_t mode, unsigned int dev)
{
	return sys_mknodat(AT_FDCWD, filename, mode, dev);
}
