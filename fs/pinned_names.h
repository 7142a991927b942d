// The namespace operations of a file system whose names live only in the
// name cache (ramfs, hugetlbfs): a new inode is attached to its dentry,
// and an extra dentry reference pins the entry there for the file's life,
// since nothing could look the name up again once it left the cache.
#pragma once

#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/namei.h>
#include <varno/string.h>

#include <uapi/varno/stat.h>

namespace pinned_names {

// GetInode(sb, dir, mode, dev) makes the inode, or nullptr.
template <auto GetInode>
int mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = GetInode(dir->i_sb, dir, mode, dev);
	if (!inode)
		return -ENOSPC;
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	return 0;
}

// The parent gains the link of the new directory's "..".
template <auto GetInode>
int mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	const int retval = mknod<GetInode>(dir, dentry, static_cast<umode_t>(mode | S_IFDIR), 0);
	if (!retval)
		inc_nlink(dir);
	return retval;
}

template <auto GetInode>
int create(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	return mknod<GetInode>(dir, dentry, static_cast<umode_t>(mode | S_IFREG), 0);
}

// Whether a symbolic link that could not be made still stamps its
// directory's times: the two file systems answer differently.
enum class FailedLinkTimes { untouched, updated };

// A link of mode 0120777 whose target, with its NUL, fills its first page.
template <auto GetInode, FailedLinkTimes Times>
int symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode = GetInode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
	int error = -ENOSPC;
	if (inode) {
		error = page_symlink(inode, symname, static_cast<int>(strlen(symname)) + 1);
		if (error) {
			iput(inode);
		} else {
			d_instantiate(dentry, inode);
			dget(dentry);
		}
	}
	if (!error || Times == FailedLinkTimes::updated)
		dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	return error;
}

} // namespace pinned_names
