// What the path-name files share: the inode tests of the permission
// checks, the checks of creating and removing a name, the walk to a
// parent, and the retry of a lookup the file system found stale.
#pragma once

#include "dcache_internal.h"

#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/path.h>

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

// The walk to the parent of a user path name, held for a scope: when it
// ends, the parent's path and the name are put. error() is the walk's
// errno, or 0 when nd holds the parent.
class ParentWalk {
public:
	[[nodiscard]] ParentWalk(int dfd, const char __user *path, unsigned int flags)
		: name_(user_path_parent(dfd, path, &nd, flags))
	{
	}
	~ParentWalk()
	{
		if (IS_ERR(name_))
			return;
		path_put(&nd.path);
		putname(name_);
	}
	ParentWalk(const ParentWalk &) = delete;
	ParentWalk &operator=(const ParentWalk &) = delete;

	long error() const { return IS_ERR(name_) ? PTR_ERR(name_) : 0; }

	struct nameidata nd;

private:
	struct filename *name_;
};

// Write access to a mount for a scope; error() is mnt_want_write's answer,
// and access is dropped at the end only when it was given.
class MntWriteGuard {
public:
	[[nodiscard]] explicit MntWriteGuard(struct vfsmount *mnt) : mnt_(mnt), error_(mnt_want_write(mnt)) {}
	~MntWriteGuard()
	{
		if (!error_)
			mnt_drop_write(mnt_);
	}
	MntWriteGuard(const MntWriteGuard &) = delete;
	MntWriteGuard &operator=(const MntWriteGuard &) = delete;

	int error() const { return error_; }

private:
	struct vfsmount *mnt_;
	int error_;
};

// A dentry reference held for a scope (a lookup's result); nothing is held
// for an error pointer.
class DentryRef {
public:
	[[nodiscard]] explicit DentryRef(struct dentry *dentry) : dentry_(dentry) {}
	~DentryRef()
	{
		if (!IS_ERR(dentry_))
			dput(dentry_);
	}
	DentryRef(const DentryRef &) = delete;
	DentryRef &operator=(const DentryRef &) = delete;

	struct dentry *get() const { return dentry_; }
	long error() const { return IS_ERR(dentry_) ? PTR_ERR(dentry_) : 0; }
	// The reference now belongs to the caller.
	[[nodiscard]] struct dentry *release()
	{
		struct dentry *dentry = dentry_;
		dentry_ = ERR_PTR<struct dentry>(-ENOENT);
		return dentry;
	}

private:
	struct dentry *dentry_;
};

// Runs op(delegated_inode) again for as long as it stopped at a delegation
// that could be broken; the answer is op's, or the wait's error.
template <typename Op>
int with_delegation_retry(Op &&op)
{
	for (;;) {
		struct inode *delegated_inode = nullptr;
		const int error = op(&delegated_inode);
		if (!delegated_inode)
			return error;
		if (const int wait_error = break_deleg_wait(&delegated_inode))
			return wait_error;
	}
}

// rmdir of a user name relative to dfd; also unlinkat's AT_REMOVEDIR.
long do_rmdir(int dfd, const char __user *pathname);

// The path walk, defined in namei.cpp, as the open path (namei_open.cpp)
// takes it step by step.
// The small steps are in line here, as every walk and open takes them.
struct nameidata;
// A path that may hold nothing (both members NULL).
static inline void path_put_maybe(struct path *path)
{
	if (path->dentry)
		dput(path->dentry);
	if (path->mnt)
		mntput(path->mnt);
}
// The walk moves onto path; with references, the old place's are put.
static inline void path_to_nameidata(const struct path *path, struct nameidata *nd)
{
	if (!(nd->flags & LOOKUP_RCU)) {
		dput(nd->path.dentry);
		if (nd->path.mnt != path->mnt)
			mntput(nd->path.mnt);
	}
	nd->path.mnt = path->mnt;
	nd->path.dentry = path->dentry;
}
struct dentry *lookup_real(struct inode *dir, struct dentry *dentry, unsigned int flags);
int complete_walk(struct nameidata *nd);
int unlazy_walk(struct nameidata *nd, struct dentry *dentry);
void terminate_walk(struct nameidata *nd);
static inline bool should_follow_link(struct dentry *dentry, int follow)
{
	return unlikely(d_is_symlink(dentry)) ? follow != 0 : false;
}
void put_link(struct nameidata *nd, struct path *link, void *cookie);
int path_lookupat(int dfd, const char *name, unsigned int flags, struct nameidata *nd);
int path_init(int dfd, const char *name, unsigned int flags, struct nameidata *nd, struct file **fp);
int may_follow_link(struct path *link, struct nameidata *nd);
int lookup_fast(struct nameidata *nd, struct path *path, struct inode **inode);
bool __follow_mount_rcu(struct nameidata *nd, struct path *path, struct inode **inode);
struct dentry *lookup_dcache(struct qstr *name, struct dentry *dir, unsigned int flags, bool *need_lookup);
int link_path_walk(const char *name, struct nameidata *nd);
int handle_dots(struct nameidata *nd, int type);
int follow_managed(struct path *path, unsigned flags);
// follow_managed for a walk: a crossing marks nd jumped; on an error the
// path is put (as path_put_conditional does) and the error returned.
int follow_managed_jumped(struct path *path, struct nameidata *nd);
int follow_link(struct path *link, struct nameidata *nd, void **p);
void put_walk_root(struct nameidata *nd, struct file *base);
// finish_open of the file a walk ended on (in ref-walk mode), handing it
// the walk's references on its path when it opens.
int finish_open_from_walk(struct file *file, struct dentry *dentry, int *opened);

static inline int d_revalidate(struct dentry *dentry, unsigned int flags)
{
	return dentry->d_op->d_revalidate(dentry, flags);
}

// 0 found (path, *inode), 1 not in the cache, or a negative error. In
// line in walk_component and in the open of the last component, which run
// it for every component of a walk.
static __always_inline int do_lookup_fast(struct nameidata *nd, struct path *path, struct inode **inode)
{
	struct vfsmount *mnt = nd->path.mnt;
	struct dentry *dentry, *parent = nd->path.dentry;
	bool need_reval = true;
	int status = 1;
	int err;

	if (nd->flags & LOOKUP_RCU) {
		unsigned seq;
		dentry = d_lookup_rcu_steps(parent, &nd->last, &seq);
		if (!dentry)
			goto unlazy;
		*inode = dentry->d_inode;
		if (read_seqcount_retry(&dentry->d_seq, seq))
			return -ECHILD;
		if (__read_seqcount_retry(&parent->d_seq, nd->seq))
			return -ECHILD;
		nd->seq = seq;

		if (unlikely(dentry->d_flags & DCACHE_OP_REVALIDATE)) {
			status = d_revalidate(dentry, nd->flags);
			if (unlikely(status <= 0)) {
				if (status != -ECHILD)
					need_reval = false;
				goto unlazy;
			}
		}
		path->mnt = mnt;
		path->dentry = dentry;
		// A dentry that nothing manages or is mounted on ends the
		// crossing as it starts: tested here, in line.
		if (likely(!d_managed(dentry)) || likely(__follow_mount_rcu(nd, path, inode)))
			return 0;
unlazy:
		if (unlazy_walk(nd, dentry))
			return -ECHILD;
	} else {
		dentry = __d_lookup(parent, &nd->last);
	}

	if (unlikely(!dentry))
		return 1;

	if (unlikely(dentry->d_flags & DCACHE_OP_REVALIDATE) && need_reval)
		status = d_revalidate(dentry, nd->flags);
	if (unlikely(status <= 0)) {
		if (status < 0) {
			dput(dentry);
			return status;
		}
		if (!d_invalidate(dentry)) {
			dput(dentry);
			return 1;
		}
	}

	path->mnt = mnt;
	path->dentry = dentry;
	err = follow_managed_jumped(path, nd);
	if (err)
		return err;
	*inode = path->dentry->d_inode;
	return 0;
}


// The base file and the root a walk took in path_init (through &base),
// put on every way out of the walk.
class WalkRootGuard {
public:
	[[nodiscard]] explicit WalkRootGuard(struct nameidata *nd) : nd_(nd) {}
	~WalkRootGuard()
	{
		// A lock-free walk that completed holds neither.
		if (base || (nd_->root.mnt && !(nd_->flags & LOOKUP_ROOT)))
			put_walk_root(nd_, base);
	}
	WalkRootGuard(const WalkRootGuard &) = delete;
	WalkRootGuard &operator=(const WalkRootGuard &) = delete;

	struct file *base = nullptr;

private:
	struct nameidata *nd_;
};
