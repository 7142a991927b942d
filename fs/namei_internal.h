// What the path-name files share: the inode tests of the permission
// checks, the checks of creating and removing a name, the walk to a
// parent, and the retry of a lookup the file system found stale.
#pragma once

#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/namei.h>

struct filename;

static inline bool is_rdonly_sb(const struct inode *inode) { return inode->i_sb && sb_rdonly(inode->i_sb); }
static inline bool is_immutable(const struct inode *inode) { return inode->i_flags & S_IMMUTABLE; }
static inline bool is_append(const struct inode *inode) { return inode->i_flags & S_APPEND; }
static inline bool is_deaddir(const struct inode *inode) { return inode->i_flags & S_DEAD; }
static inline bool is_swapfile(const struct inode *inode) { return inode->i_flags & S_SWAPFILE; }
static inline bool is_posixacl(const struct inode *inode)
{
	return inode->i_sb && (inode->i_sb->s_flags & MS_POSIXACL);
}

// Whether the caller may remove victim from dir (isdir: with rmdir's
// rules): 0 or the errno.
int may_delete(struct inode *dir, struct dentry *victim, bool isdir);
// Whether the caller may create the negative child in dir: 0 or the errno.
int may_create(struct inode *dir, struct dentry *child);

// getname and a walk to the parent of the last component.
struct filename *user_path_parent(int dfd, const char __user *path, struct nameidata *nd, unsigned int flags);

// rmdir of a user name relative to dfd; also unlinkat's AT_REMOVEDIR.
long do_rmdir(int dfd, const char __user *pathname);

