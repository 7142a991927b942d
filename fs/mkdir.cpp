// Making a directory: the checks of a mkdir and the mkdir system calls.
#include "namei_internal.h"

#include <uapi/varno/fcntl.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/fsnotify.h>
#include <varno/namei.h>
#include <varno/security.h>
#include <varno/stat.h>

extern "C" int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int error = may_create(dir, dentry);
	unsigned max_links = dir->i_sb->s_max_links;
	if (error)
		return error;
	if (!dir->i_op->mkdir)
		return -EPERM;
	mode &= (S_IRWXUGO | S_ISVTX);
	error = security_inode_mkdir(dir, dentry, mode);
	if (error)
		return error;
	if (max_links && dir->i_nlink >= max_links)
		return -EMLINK;
	return fsnotify_on_success(dir->i_op->mkdir(dir, dentry, mode), [&] { fsnotify_create(dir, dentry); });
}
EXPORT_SYMBOL(vfs_mkdir);

extern "C" long sys_mkdirat(int dfd, const char __user *pathname, umode_t mode)
{
	return with_estale_retry(LOOKUP_DIRECTORY, [&](unsigned int lookup_flags) -> long {
		struct path path;
		struct dentry *dentry = user_path_create(dfd, pathname, &path, lookup_flags);
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
		umode_t m = mode;
		if (!is_posixacl(path.dentry->d_inode))
			m &= static_cast<umode_t>(~current_umask());
		int error = security_path_mkdir(&path, dentry, m);
		if (!error)
			error = vfs_mkdir(path.dentry->d_inode, dentry, m);
		done_path_create(&path, dentry);
		return error;
	});
}

extern "C" long sys_mkdir(const char __user *pathname, umode_t mode)
{
	return sys_mkdirat(AT_FDCWD, pathname, mode);
}
