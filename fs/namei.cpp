// Path names: permission checks, the copy of user names, the path walk in
// its lock-free and reference-counting modes, and the checks and parent
// lookup of a name to create or remove. The open path is in namei_open.cpp;
// the system calls of each directory-changing family live in their own
// files (mknod.cpp, mkdir.cpp, rmdir.cpp, unlink.cpp, symlink.cpp,
// link.cpp, rename.cpp).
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
#include <varno/fsnotify.h>
#include <varno/fs_struct.h>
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

extern "C" {
int sysctl_protected_symlinks = 1;
int sysctl_protected_hardlinks = 1;
}

// ---------------------------------------------------------------------------
// Permission checks

// The access ACL's answer; -EAGAIN when the inode has none. A lock-free
// walk reads only the cache and walks again with references when the list
// has not been read yet.
static int check_acl(struct inode *inode, int mask)
{
	if (mask & MAY_NOT_BLOCK) {
		struct posix_acl *acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
		if (!acl)
			return -EAGAIN;
		if (acl == ACL_NOT_CACHED)
			return -ECHILD;
		return posix_acl_permission(inode, acl, mask & ~MAY_NOT_BLOCK);
	}
	struct posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
	if (IS_ERR(acl))
		return static_cast<int>(PTR_ERR(acl));
	if (!acl)
		return -EAGAIN;
	int error = posix_acl_permission(inode, acl, mask);
	posix_acl_release(acl);
	return error;
}

// The body of generic_permission, in line in the checks of every walk
// step as well as behind the exported entry.
static __always_inline int do_generic_permission(struct inode *inode, int mask)
{
	unsigned int mode = inode->i_mode;
	bool owner = uid_eq(current_fsuid(), inode->i_uid);
	// The checks capture the inode by value: the pointer then stays in a
	// register, with no stack slot for the checks to reach it through.
	// For others than the owner an access ACL decides in place of the
	// group bits (which then hold its mask); its refusal still yields to
	// the capability overrides.
	if (!owner && is_posixacl(inode) && (mode & S_IRWXG)) {
		int error = check_acl(inode, mask);
		if (error == 0 || (error != -EACCES && error != -EAGAIN))
			return error;
		if (error == -EACCES)
			return namei_rules::capability_override(
				mode, mask, [inode](int cap) { return capable_wrt_inode_uidgid(inode, cap); });
	}
	return namei_rules::mode_permission(
		mode, owner, [inode] { return in_group_p(inode->i_gid) != 0; }, mask,
		[inode](int cap) { return capable_wrt_inode_uidgid(inode, cap); });
}

extern "C" int generic_permission(struct inode *inode, int mask)
{
	return do_generic_permission(inode, mask);
}
EXPORT_SYMBOL(generic_permission);

static __always_inline int do_inode_permission(struct inode *inode, int mask)
{
	if (likely(inode->i_opflags & IOP_FASTPERM))
		return do_generic_permission(inode, mask);
	if (inode->i_op && inode->i_op->permission)
		return inode->i_op->permission(inode, mask);
	// No method: remember it for the inode's life.
	{
		SpinLockGuard guard(inode->i_lock);
		inode->i_opflags |= IOP_FASTPERM;
	}
	return do_generic_permission(inode, mask);
}

// The checks of __inode_permission, in line where a walk asks for search
// permission on every component.
static __always_inline int inode_permission_checks(struct inode *inode, int mask)
{
	if (unlikely(mask & MAY_WRITE) && is_immutable(inode))
		return -EACCES;
	int error = do_inode_permission(inode, mask);
	if (error)
		return error;
	error = devcgroup_inode_permission(inode, mask);
	if (error)
		return error;
	if (security_default_ops_in_force())
		return 0;
	return security_inode_permission(inode, mask);
}

extern "C" int __inode_permission(struct inode *inode, int mask)
{
	return inode_permission_checks(inode, mask);
}
EXPORT_SYMBOL(__inode_permission);

extern "C" int inode_permission(struct inode *inode, int mask)
{
	if (unlikely(mask & MAY_WRITE)) {
		umode_t mode = inode->i_mode;
		// Devices, fifos and sockets stay writable on a read-only file
		// system.
		if (is_rdonly_sb(inode) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
			return -EROFS;
	}
	return inode_permission_checks(inode, mask);
}
EXPORT_SYMBOL(inode_permission);

// ---------------------------------------------------------------------------
// File names

static_assert(sizeof(struct filename) == 32, "a name embedded after its record may hold 4064 bytes");
static constexpr long EMBEDDED_NAME_MAX = PATH_MAX - static_cast<long>(sizeof(struct filename));

// The body of getname_flags, in line in getname and in the walk of a user
// name.
static __always_inline struct filename *do_getname_flags(const char __user *filename, int flags, int *empty)
{
	struct filename *result = nullptr;
	int err = namei_rules::copy_name<struct filename>(
		[&](char *dst, long limit) { return strncpy_from_user(dst, filename, limit); },
		[] { return kmem_cache_alloc(names_cachep, GFP_KERNEL); },
		[](void *p) { kmem_cache_free(names_cachep, p); },
		[] { return static_cast<struct filename *>(kzalloc(sizeof(struct filename), GFP_KERNEL)); },
		[](struct filename *r) { kfree(r); }, (flags & LOOKUP_EMPTY) != 0, empty, &result);
	if (err)
		return ERR_PTR<struct filename>(err);
	result->uptr = filename;
	result->aname = nullptr;
	audit_getname(result);
	return result;
}

extern "C" struct filename *getname_flags(const char __user *filename, int flags, int *empty)
{
	return do_getname_flags(filename, flags, empty);
}
EXPORT_SYMBOL(getname_flags);

extern "C" struct filename *getname(const char __user *filename)
{
	return do_getname_flags(filename, 0, nullptr);
}
EXPORT_SYMBOL(getname);

extern "C" struct filename *getname_kernel(const char *filename)
{
	size_t len = strlen(filename);
	if (len >= static_cast<size_t>(EMBEDDED_NAME_MAX))
		return ERR_PTR<struct filename>(-ENAMETOOLONG);
	void *buf = kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (!buf)
		return ERR_PTR<struct filename>(-ENOMEM);
	auto *result = static_cast<struct filename *>(buf);
	char *kname = static_cast<char *>(buf) + sizeof(struct filename);
	memcpy(kname, filename, len + 1);
	result->name = kname;
	result->uptr = nullptr;
	result->aname = nullptr;
	result->separate = false;
	return result;
}
EXPORT_SYMBOL(getname_kernel);

extern "C" void final_putname(struct filename *name)
{
	if (name->separate) {
		kmem_cache_free(names_cachep, const_cast<char *>(name->name));
		kfree(name);
	} else {
		kmem_cache_free(names_cachep, name);
	}
}
EXPORT_SYMBOL(final_putname);

extern "C" void putname(struct filename *name)
{
	// An audited call keeps its names until it ends.
	if (unlikely(audit_call_audited()))
		audit_putname(name);
	else
		final_putname(name);
}
EXPORT_SYMBOL(putname);

// ---------------------------------------------------------------------------
// Paths

extern "C" void path_get(const struct path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}
EXPORT_SYMBOL(path_get);

extern "C" void path_put(const struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}
EXPORT_SYMBOL(path_put);

extern "C" void path_put_conditional(struct path *path, struct nameidata *nd)
{
	dput(path->dentry);
	if (path->mnt != nd->path.mnt)
		mntput(path->mnt);
}

extern "C" void nd_jump_link(struct nameidata *nd, struct path *path)
{
	path_put(&nd->path);
	nd->path = *path;
	nd->inode = nd->path.dentry->d_inode;
	nd->flags |= LOOKUP_JUMPED;
}
EXPORT_SYMBOL(nd_jump_link);

static void set_root(struct nameidata *nd)
{
	get_fs_root(current->fs, &nd->root);
}

static __always_inline unsigned set_root_rcu(struct nameidata *nd)
{
	struct fs_struct *fs = current->fs;
	unsigned seq, res;
	do {
		seq = read_seqcount_begin(&fs->seq);
		nd->root = fs->root;
		res = __read_seqcount_begin(&nd->root.dentry->d_seq);
	} while (read_seqcount_retry(&fs->seq, seq));
	return res;
}

static void leave_rcu(struct nameidata *nd)
{
	nd->flags &= ~LOOKUP_RCU;
	if (!(nd->flags & LOOKUP_ROOT))
		nd->root.mnt = nullptr;
	rcu_read_unlock();
}

// Moves a lock-free walk to reference mode, keeping dentry (a child of
// nd->path, or NULL) with a reference. 0 or -ECHILD; on failure references
// already taken stay in nd->path for terminate_walk.
int unlazy_walk(struct nameidata *nd, struct dentry *dentry)
{
	BUG_ON(!(nd->flags & LOOKUP_RCU));
	if (!legitimize_mnt(nd->path.mnt, nd->m_seq))
		return -ECHILD;
	nd->flags &= ~LOOKUP_RCU;

	// Each failure below leaves the read section with no root taken and
	// drops the child if it got its reference (child non-NULL then).
	auto fail = [nd](struct dentry *child) {
		rcu_read_unlock();
		if (child)
			dput(child);
		if (!(nd->flags & LOOKUP_ROOT))
			nd->root.mnt = nullptr;
		return -ECHILD;
	};
	struct dentry *parent = nd->path.dentry;
	if (!lockref_get_not_dead(&parent->d_lockref)) {
		nd->path.dentry = nullptr;
		return fail(nullptr);
	}
	if (!dentry) {
		if (read_seqcount_retry(&parent->d_seq, nd->seq))
			return fail(nullptr);
	} else {
		if (!lockref_get_not_dead(&dentry->d_lockref))
			return fail(nullptr);
		if (read_seqcount_retry(&dentry->d_seq, nd->seq))
			return fail(dentry);
	}

	if (nd->root.mnt && !(nd->flags & LOOKUP_ROOT)) {
		struct fs_struct *fs = current->fs;
		bool same_root;
		{
			SpinLockGuard guard(fs->lock);
			same_root = nd->root.mnt == fs->root.mnt && nd->root.dentry == fs->root.dentry;
			if (same_root)
				path_get(&nd->root);
		}
		if (!same_root)
			return fail(dentry);
	}
	rcu_read_unlock();
	return 0;
}

int complete_walk(struct nameidata *nd)
{
	struct dentry *dentry = nd->path.dentry;

	if (nd->flags & LOOKUP_RCU) {
		nd->flags &= ~LOOKUP_RCU;
		if (!(nd->flags & LOOKUP_ROOT))
			nd->root.mnt = nullptr;
		if (unlikely(!legitimize_mnt(nd->path.mnt, nd->m_seq))) {
			rcu_read_unlock();
			return -ECHILD;
		}
		if (unlikely(!lockref_get_not_dead(&dentry->d_lockref))) {
			rcu_read_unlock();
			mntput(nd->path.mnt);
			return -ECHILD;
		}
		if (read_seqcount_retry(&dentry->d_seq, nd->seq)) {
			rcu_read_unlock();
			dput(dentry);
			mntput(nd->path.mnt);
			return -ECHILD;
		}
		rcu_read_unlock();
	}

	if (likely(!(nd->flags & LOOKUP_JUMPED)))
		return 0;
	if (likely(!(dentry->d_flags & DCACHE_OP_WEAK_REVALIDATE)))
		return 0;
	int status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
	if (status > 0)
		return 0;
	if (!status)
		status = -ESTALE;
	path_put(&nd->path);
	return status;
}

void terminate_walk(struct nameidata *nd)
{
	if (!(nd->flags & LOOKUP_RCU)) {
		path_put_maybe(&nd->path);
	} else {
		leave_rcu(nd);
	}
}

// The protected-symlink rule for a trailing link.
int may_follow_link(struct path *link, struct nameidata *nd)
{
	if (!sysctl_protected_symlinks)
		return 0;
	const struct inode *inode = link->dentry->d_inode;
	if (uid_eq(current_cred()->fsuid, inode->i_uid))
		return 0;
	const struct inode *parent = nd->path.dentry->d_inode;
	if ((parent->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
		return 0;
	if (uid_eq(parent->i_uid, inode->i_uid))
		return 0;
	audit_log_link_denied("follow_link", link);
	path_put_conditional(link, nd);
	path_put(&nd->path);
	return -EACCES;
}

void put_link(struct nameidata *nd, struct path *link, void *cookie)
{
	struct inode *inode = link->dentry->d_inode;
	if (inode->i_op->put_link)
		inode->i_op->put_link(link->dentry, nd, cookie);
	path_put(link);
}


int follow_link(struct path *link, struct nameidata *nd, void **p)
{
	struct dentry *dentry = link->dentry;
	int error;
	char *s;

	BUG_ON(nd->flags & LOOKUP_RCU);

	if (link->mnt == nd->path.mnt)
		mntget(link->mnt);

	// Until the file system has followed the link, a failure puts both
	// the walk's place and the link, and leaves no cookie.
	auto fail = [link, nd, p](int err) {
		*p = nullptr;
		path_put(&nd->path);
		path_put(link);
		return err;
	};
	if (unlikely(current->total_link_count >= MAXSYMLINKS))
		return fail(-ELOOP);

	cond_resched();
	current->total_link_count++;

	touch_atime(link);
	nd_set_link(nd, nullptr);

	if (const int err = security_inode_follow_link(dentry, nd))
		return fail(err);

	nd->last_type = LAST_BIND;
	if (!dentry->d_inode->i_op->follow_link)
		return fail(-EINVAL);
	*p = dentry->d_inode->i_op->follow_link(dentry, nd);
	if (IS_ERR(*p))
		return fail(static_cast<int>(PTR_ERR(*p)));

	error = 0;
	s = nd_get_link(nd);
	if (s) {
		if (unlikely(IS_ERR(s))) {
			path_put(&nd->path);
			put_link(nd, link, *p);
			return static_cast<int>(PTR_ERR(s));
		}
		if (*s == '/') {
			if (!nd->root.mnt)
				set_root(nd);
			path_put(&nd->path);
			nd->path = nd->root;
			path_get(&nd->root);
			nd->flags |= LOOKUP_JUMPED;
		}
		nd->inode = nd->path.dentry->d_inode;
		error = link_path_walk(s, nd);
		if (unlikely(error))
			put_link(nd, link, *p);
	}
	return error;
}

// ---------------------------------------------------------------------------
// Mount crossing

static bool follow_up_rcu(struct path *path)
{
	struct mount *mnt = real_mount(path->mnt);
	struct mount *parent = mnt->mnt_parent;
	if (&parent->mnt == path->mnt)
		return false;
	path->dentry = mnt->mnt_mountpoint;
	path->mnt = &parent->mnt;
	return true;
}

extern "C" int follow_up(struct path *path)
{
	struct mount *mnt = real_mount(path->mnt);
	read_seqlock_excl(&mount_lock);
	struct mount *parent = mnt->mnt_parent;
	if (parent == mnt) {
		read_sequnlock_excl(&mount_lock);
		return 0;
	}
	mntget(&parent->mnt);
	struct dentry *mountpoint = dget(mnt->mnt_mountpoint);
	read_sequnlock_excl(&mount_lock);
	dput(path->dentry);
	path->dentry = mountpoint;
	mntput(path->mnt);
	path->mnt = &parent->mnt;
	return 1;
}
EXPORT_SYMBOL(follow_up);

static int follow_automount(struct path *path, unsigned flags, bool *need_mntput)
{
	if (!path->dentry->d_op || !path->dentry->d_op->d_automount)
		return -EREMOTE;
	// A stat-like lookup of the point itself mounts nothing.
	if (!(flags & (LOOKUP_PARENT | LOOKUP_DIRECTORY | LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_AUTOMOUNT)) &&
	    path->dentry->d_inode)
		return -EISDIR;

	current->total_link_count++;
	if (current->total_link_count >= MAXSYMLINKS)
		return -ELOOP;

	struct vfsmount *mnt = path->dentry->d_op->d_automount(path);
	if (IS_ERR(mnt)) {
		if (PTR_ERR(mnt) == -EISDIR && (flags & LOOKUP_PARENT))
			return -EREMOTE;
		return static_cast<int>(PTR_ERR(mnt));
	}
	if (!mnt)
		return 0;

	if (!*need_mntput) {
		mntget(path->mnt);
		*need_mntput = true;
	}
	int err = finish_automount(mnt, path);
	switch (err) {
	case -EBUSY:
		return 0;
	case 0:
		path_put(path);
		path->mnt = mnt;
		path->dentry = dget(mnt->mnt_root);
		return 0;
	default:
		return err;
	}
}

// Moves path onto the root of mounted, which brings the reference
// lookup_mnt took, and drops its reference on the dentry it leaves (and on
// its mount when put_mnt says path holds one).
static void enter_mount(struct path *path, struct vfsmount *mounted, bool put_mnt)
{
	dput(path->dentry);
	if (put_mnt)
		mntput(path->mnt);
	path->mnt = mounted;
	path->dentry = dget(mounted->mnt_root);
}

// Crosses what is mounted or to be mounted on path: 0, 1 when it moved to
// another mount, or a negative error.
int follow_managed(struct path *path, unsigned flags)
{
	struct vfsmount *mnt = path->mnt;
	unsigned managed;
	bool need_mntput = false;
	int ret = 0;

	while (managed = READ_ONCE(path->dentry->d_flags), managed &= DCACHE_MANAGED_DENTRY, managed) {
		if (managed & DCACHE_MANAGE_TRANSIT) {
			BUG_ON(!path->dentry->d_op || !path->dentry->d_op->d_manage);
			ret = path->dentry->d_op->d_manage(path->dentry, false);
			if (ret < 0)
				break;
		}
		if (managed & DCACHE_MOUNTED) {
			struct vfsmount *mounted = lookup_mnt(path);
			if (mounted) {
				enter_mount(path, mounted, need_mntput);
				need_mntput = true;
				continue;
			}
			// Mounted in another namespace, or just unmounted.
		}
		if (managed & DCACHE_NEED_AUTOMOUNT) {
			ret = follow_automount(path, flags, &need_mntput);
			if (ret < 0)
				break;
			continue;
		}
		break;
	}

	if (need_mntput && path->mnt == mnt)
		mntput(path->mnt);
	if (ret == -EISDIR)
		ret = 0;
	return ret < 0 ? ret : need_mntput;
}

int follow_managed_jumped(struct path *path, struct nameidata *nd)
{
	int err = follow_managed(path, nd->flags);
	if (unlikely(err < 0)) {
		path_put_conditional(path, nd);
		return err;
	}
	if (err)
		nd->flags |= LOOKUP_JUMPED;
	return 0;
}

extern "C" int follow_down_one(struct path *path)
{
	struct vfsmount *mounted = lookup_mnt(path);
	if (mounted) {
		enter_mount(path, mounted, true);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(follow_down_one);

static inline int managed_dentry_rcu(struct dentry *dentry)
{
	return (dentry->d_flags & DCACHE_MANAGE_TRANSIT) ? dentry->d_op->d_manage(dentry, true) : 0;
}

bool __follow_mount_rcu(struct nameidata *nd, struct path *path, struct inode **inode)
{
	for (;;) {
		if (unlikely(managed_dentry_rcu(path->dentry) < 0))
			return false;
		if (!d_mountpoint(path->dentry))
			return !(path->dentry->d_flags & DCACHE_NEED_AUTOMOUNT);
		struct mount *mounted = __lookup_mnt(path->mnt, path->dentry);
		if (!mounted)
			break;
		path->mnt = &mounted->mnt;
		path->dentry = mounted->mnt.mnt_root;
		nd->flags |= LOOKUP_JUMPED;
		nd->seq = read_seqcount_begin(&path->dentry->d_seq);
		*inode = path->dentry->d_inode;
	}
	return !read_seqretry(&mount_lock, nd->m_seq) && !(path->dentry->d_flags & DCACHE_NEED_AUTOMOUNT);
}

static int follow_dotdot_rcu(struct nameidata *nd)
{
	// A change seen on the way ends the lock-free walk.
	auto failed = [nd] {
		leave_rcu(nd);
		return -ECHILD;
	};
	struct inode *inode = nd->inode;
	if (!nd->root.mnt)
		set_root_rcu(nd);

	for (;;) {
		if (nd->path.dentry == nd->root.dentry && nd->path.mnt == nd->root.mnt)
			break;
		if (nd->path.dentry != nd->path.mnt->mnt_root) {
			struct dentry *old = nd->path.dentry;
			struct dentry *parent = old->d_parent;
			unsigned seq = read_seqcount_begin(&parent->d_seq);
			inode = parent->d_inode;
			if (read_seqcount_retry(&old->d_seq, nd->seq))
				return failed();
			nd->path.dentry = parent;
			nd->seq = seq;
			break;
		}
		if (!follow_up_rcu(&nd->path))
			break;
		inode = nd->path.dentry->d_inode;
		nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
	}
	while (d_mountpoint(nd->path.dentry)) {
		struct mount *mounted = __lookup_mnt(nd->path.mnt, nd->path.dentry);
		if (!mounted)
			break;
		nd->path.mnt = &mounted->mnt;
		nd->path.dentry = mounted->mnt.mnt_root;
		inode = nd->path.dentry->d_inode;
		nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
		if (read_seqretry(&mount_lock, nd->m_seq))
			return failed();
	}
	nd->inode = inode;
	return 0;
}

extern "C" int follow_down(struct path *path)
{
	unsigned managed;
	int ret;

	while (managed = READ_ONCE(path->dentry->d_flags), (managed &= DCACHE_MANAGED_DENTRY)) {
		if (managed & DCACHE_MANAGE_TRANSIT) {
			BUG_ON(!path->dentry->d_op || !path->dentry->d_op->d_manage);
			ret = path->dentry->d_op->d_manage(path->dentry, false);
			if (ret < 0)
				return ret == -EISDIR ? 0 : ret;
		}
		if (managed & DCACHE_MOUNTED) {
			struct vfsmount *mounted = lookup_mnt(path);
			if (!mounted)
				break;
			enter_mount(path, mounted, true);
			continue;
		}
		// Never trigger an automount here.
		break;
	}
	return 0;
}
EXPORT_SYMBOL(follow_down);

extern "C" void follow_mount(struct path *path)
{
	while (d_mountpoint(path->dentry)) {
		struct vfsmount *mounted = lookup_mnt(path);
		if (!mounted)
			break;
		enter_mount(path, mounted, true);
	}
}
EXPORT_SYMBOL(follow_mount);

static void follow_dotdot(struct nameidata *nd)
{
	if (!nd->root.mnt)
		set_root(nd);

	for (;;) {
		struct dentry *old = nd->path.dentry;
		if (nd->path.dentry == nd->root.dentry && nd->path.mnt == nd->root.mnt)
			break;
		if (nd->path.dentry != nd->path.mnt->mnt_root) {
			nd->path.dentry = dget_parent(nd->path.dentry);
			dput(old);
			break;
		}
		if (!follow_up(&nd->path))
			break;
	}
	follow_mount(&nd->path);
	nd->inode = nd->path.dentry->d_inode;
}

int handle_dots(struct nameidata *nd, int type)
{
	if (type == LAST_DOTDOT) {
		if (nd->flags & LOOKUP_RCU) {
			if (follow_dotdot_rcu(nd))
				return -ECHILD;
		} else {
			follow_dotdot(nd);
		}
	}
	return 0;
}

// ---------------------------------------------------------------------------
// Component lookup

// A cached dentry for name in dir, revalidated, or a fresh one to be looked
// up (*need_lookup).
struct dentry *lookup_dcache(struct qstr *name, struct dentry *dir, unsigned int flags, bool *need_lookup)
{
	*need_lookup = false;
	struct dentry *dentry = d_lookup(dir, name);
	if (dentry && (dentry->d_flags & DCACHE_OP_REVALIDATE)) {
		int error = d_revalidate(dentry, flags);
		if (unlikely(error <= 0)) {
			if (error < 0) {
				dput(dentry);
				return ERR_PTR<struct dentry>(error);
			}
			if (!d_invalidate(dentry)) {
				dput(dentry);
				dentry = nullptr;
			}
		}
	}
	if (!dentry) {
		dentry = d_alloc(dir, name);
		if (unlikely(!dentry))
			return ERR_PTR<struct dentry>(-ENOMEM);
		*need_lookup = true;
	}
	return dentry;
}

// Asks the file system; the parent's i_mutex is held.
struct dentry *lookup_real(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	if (unlikely(is_deaddir(dir))) {
		dput(dentry);
		return ERR_PTR<struct dentry>(-ENOENT);
	}
	struct dentry *old = dir->i_op->lookup(dir, dentry, flags);
	if (unlikely(old)) {
		dput(dentry);
		dentry = old;
	}
	return dentry;
}

static struct dentry *__lookup_hash(struct qstr *name, struct dentry *base, unsigned int flags)
{
	bool need_lookup;
	struct dentry *dentry = lookup_dcache(name, base, flags, &need_lookup);
	if (!need_lookup)
		return dentry;
	return lookup_real(base->d_inode, dentry, flags);
}

extern "C" struct dentry *lookup_hash(struct nameidata *nd)
{
	return __lookup_hash(&nd->last, nd->path.dentry, nd->flags);
}

int lookup_fast(struct nameidata *nd, struct path *path, struct inode **inode)
{
	return do_lookup_fast(nd, path, inode);
}

static int lookup_slow(struct nameidata *nd, struct path *path)
{
	struct dentry *parent = nd->path.dentry;
	BUG_ON(nd->inode != parent->d_inode);

	struct dentry *dentry;
	{
		MutexGuard guard(parent->d_inode->i_mutex);
		dentry = __lookup_hash(&nd->last, parent, nd->flags);
	}
	if (IS_ERR(dentry))
		return static_cast<int>(PTR_ERR(dentry));
	path->mnt = nd->path.mnt;
	path->dentry = dentry;
	return follow_managed_jumped(path, nd);
}

static inline int may_lookup(struct nameidata *nd)
{
	// Search permission asks for no write: inode_permission's read-only
	// test has nothing to refuse.
	if (nd->flags & LOOKUP_RCU) {
		int err = inode_permission_checks(nd->inode, MAY_EXEC | MAY_NOT_BLOCK);
		if (err != -ECHILD)
			return err;
		if (unlazy_walk(nd, nullptr))
			return -ECHILD;
	}
	return inode_permission(nd->inode, MAY_EXEC);
}

// 0 moved onto the component, 1 a symbolic link to follow (in path), or a
// negative error after the walk was terminated.
static int walk_component(struct nameidata *nd, struct path *path, int follow)
{
	struct inode *inode;

	if (unlikely(nd->last_type != LAST_NORM))
		return handle_dots(nd, nd->last_type);
	// A failure ends the walk.
	auto fail = [nd](int err) {
		terminate_walk(nd);
		return err;
	};
	if (const int err = do_lookup_fast(nd, path, &inode); unlikely(err)) {
		if (err < 0)
			return fail(err);
		if (const int slow_err = lookup_slow(nd, path); slow_err < 0)
			return fail(slow_err);
		inode = path->dentry->d_inode;
	}
	if (!inode || d_is_negative(path->dentry)) {
		// The walk moves onto the negative dentry, so that its end puts it.
		path_to_nameidata(path, nd);
		return fail(-ENOENT);
	}

	if (should_follow_link(path->dentry, follow)) {
		if (nd->flags & LOOKUP_RCU) {
			if (unlikely(nd->path.mnt != path->mnt || unlazy_walk(nd, path->dentry)))
				return fail(-ECHILD);
		}
		BUG_ON(inode != path->dentry->d_inode);
		return 1;
	}
	path_to_nameidata(path, nd);
	nd->inode = inode;
	return 0;
}

static inline int nested_symlink(struct path *path, struct nameidata *nd)
{
	int res;

	if (unlikely(current->link_count >= MAX_NESTED_LINKS)) {
		path_put_conditional(path, nd);
		path_put(&nd->path);
		return -ELOOP;
	}
	BUG_ON(nd->depth >= MAX_NESTED_LINKS);

	nd->depth++;
	current->link_count++;
	do {
		struct path link = *path;
		void *cookie;
		res = follow_link(&link, nd, &cookie);
		if (res)
			break;
		res = walk_component(nd, path, LOOKUP_FOLLOW);
		put_link(nd, &link, cookie);
	} while (res > 0);
	current->link_count--;
	nd->depth--;
	return res;
}

// Walks every component but the last; leaves the last in nd->last.
int link_path_walk(const char *name, struct nameidata *nd)
{
	struct path next;
	int err;

	while (*name == '/')
		name++;
	if (!*name)
		return 0;

	for (;;) {
		err = may_lookup(nd);
		if (err)
			break;

		u64 hash_len = hash_name(name);
		int type = LAST_NORM;
		if (name[0] == '.') {
			switch (hashlen_len(hash_len)) {
			case 2:
				if (name[1] == '.') {
					type = LAST_DOTDOT;
					nd->flags |= LOOKUP_JUMPED;
				}
				break;
			case 1:
				type = LAST_DOT;
			}
		}
		if (likely(type == LAST_NORM)) {
			struct dentry *parent = nd->path.dentry;
			nd->flags &= ~LOOKUP_JUMPED;
			if (unlikely(parent->d_flags & DCACHE_OP_HASH)) {
				struct qstr qname;
				qname.hash_len = hash_len;
				qname.name = reinterpret_cast<const unsigned char *>(name);
				err = parent->d_op->d_hash(parent, &qname);
				if (err < 0)
					break;
				hash_len = qname.hash_len;
				name = reinterpret_cast<const char *>(qname.name);
			}
		}

		nd->last.hash_len = hash_len;
		nd->last.name = reinterpret_cast<const unsigned char *>(name);
		nd->last_type = type;

		name += hashlen_len(hash_len);
		if (!*name)
			return 0;
		// A trailing slash is left for the caller to see after last.
		do {
			name++;
		} while (unlikely(*name == '/'));
		if (!*name)
			return 0;

		err = walk_component(nd, &next, LOOKUP_FOLLOW);
		if (err < 0)
			return err;
		if (err) {
			err = nested_symlink(&next, nd);
			if (err)
				return err;
		}
		if (!d_can_lookup(nd->path.dentry)) {
			err = -ENOTDIR;
			break;
		}
	}
	terminate_walk(nd);
	return err;
}

int path_init(int dfd, const char *name, unsigned int flags, struct nameidata *nd, struct file **fp)
{
	int retval = 0;

	nd->last_type = LAST_ROOT;
	nd->flags = flags | LOOKUP_JUMPED;
	nd->depth = 0;
	if (flags & LOOKUP_ROOT) {
		struct dentry *root = nd->root.dentry;
		struct inode *inode = root->d_inode;
		if (*name) {
			if (!d_can_lookup(root))
				return -ENOTDIR;
			retval = inode_permission(inode, MAY_EXEC);
			if (retval)
				return retval;
		}
		nd->path = nd->root;
		nd->inode = inode;
		if (flags & LOOKUP_RCU) {
			rcu_read_lock();
			nd->seq = __read_seqcount_begin(&nd->path.dentry->d_seq);
			nd->m_seq = read_seqbegin(&mount_lock);
		} else {
			path_get(&nd->path);
		}
		return 0;
	}

	nd->root.mnt = nullptr;
	nd->m_seq = read_seqbegin(&mount_lock);
	if (*name == '/') {
		if (flags & LOOKUP_RCU) {
			rcu_read_lock();
			nd->seq = set_root_rcu(nd);
		} else {
			set_root(nd);
			path_get(&nd->root);
		}
		nd->path = nd->root;
	} else if (dfd == AT_FDCWD) {
		if (flags & LOOKUP_RCU) {
			struct fs_struct *fs = current->fs;
			unsigned seq;
			rcu_read_lock();
			do {
				seq = read_seqcount_begin(&fs->seq);
				nd->path = fs->pwd;
				nd->seq = __read_seqcount_begin(&nd->path.dentry->d_seq);
			} while (read_seqcount_retry(&fs->seq, seq));
		} else {
			get_fs_pwd(current->fs, &nd->path);
		}
	} else {
		struct fd f = fdget_raw(static_cast<unsigned int>(dfd));
		if (!f.file)
			return -EBADF;
		struct dentry *dentry = f.file->f_path.dentry;
		if (*name && !d_can_lookup(dentry)) {
			fdput(f);
			return -ENOTDIR;
		}
		nd->path = f.file->f_path;
		if (flags & LOOKUP_RCU) {
			if (f.flags & FDPUT_FPUT)
				*fp = f.file;
			nd->seq = __read_seqcount_begin(&nd->path.dentry->d_seq);
			rcu_read_lock();
		} else {
			path_get(&nd->path);
			fdput(f);
		}
	}

	nd->inode = nd->path.dentry->d_inode;
	if (!(flags & LOOKUP_RCU))
		return 0;
	if (likely(!read_seqcount_retry(&nd->path.dentry->d_seq, nd->seq)))
		return 0;
	if (!(nd->flags & LOOKUP_ROOT))
		nd->root.mnt = nullptr;
	rcu_read_unlock();
	return -ECHILD;
}

static inline int lookup_last(struct nameidata *nd, struct path *path)
{
	if (nd->last_type == LAST_NORM && nd->last.name[nd->last.len])
		nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
	nd->flags &= ~LOOKUP_PARENT;
	return walk_component(nd, path, nd->flags & LOOKUP_FOLLOW);
}

void put_walk_root(struct nameidata *nd, struct file *base)
{
	if (base)
		fput(base);
	if (nd->root.mnt && !(nd->flags & LOOKUP_ROOT)) {
		path_put(&nd->root);
		nd->root.mnt = nullptr;
	}
}


// One walk attempt; in line in the first, lock-free attempt of the retry
// driver.
static __always_inline int do_path_lookupat(int dfd, const char *name, unsigned int flags, struct nameidata *nd)
{
	WalkRootGuard walk_root(nd);
	struct path path;
	int err;

	err = path_init(dfd, name, flags | LOOKUP_PARENT, nd, &walk_root.base);
	if (unlikely(err))
		return err;

	current->total_link_count = 0;
	err = link_path_walk(name, nd);

	if (!err && !(flags & LOOKUP_PARENT)) {
		err = lookup_last(nd, &path);
		while (err > 0) {
			void *cookie;
			struct path link = path;
			err = may_follow_link(&link, nd);
			if (unlikely(err))
				break;
			nd->flags |= LOOKUP_PARENT;
			err = follow_link(&link, nd, &cookie);
			if (err)
				break;
			err = lookup_last(nd, &path);
			put_link(nd, &link, cookie);
		}
	}

	if (!err)
		err = complete_walk(nd);

	if (!err && (nd->flags & LOOKUP_DIRECTORY)) {
		if (!d_can_lookup(nd->path.dentry)) {
			path_put(&nd->path);
			err = -ENOTDIR;
		}
	}
	return err;
}

// The retry driver, in line in the walk of a user name.
int path_lookupat(int dfd, const char *name, unsigned int flags, struct nameidata *nd)
{
	return do_path_lookupat(dfd, name, flags, nd);
}

static __always_inline int do_filename_lookup(int dfd, struct filename *name, unsigned int flags,
					      struct nameidata *nd)
{
	int retval = do_path_lookupat(dfd, name->name, flags | LOOKUP_RCU, nd);
	if (unlikely(retval == -ECHILD))
		retval = path_lookupat(dfd, name->name, flags, nd);
	if (unlikely(retval == -ESTALE))
		retval = path_lookupat(dfd, name->name, flags | LOOKUP_REVAL, nd);
	if (likely(!retval))
		audit_inode(name, nd->path.dentry, flags & LOOKUP_PARENT);
	return retval;
}

extern "C" int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct nameidata *nd)
{
	return do_filename_lookup(dfd, name, flags, nd);
}

extern "C" int do_path_lookup(int dfd, const char *name, unsigned int flags, struct nameidata *nd)
{
	struct filename filename = {name, nullptr, nullptr, false};
	return filename_lookup(dfd, &filename, flags, nd);
}

extern "C" int kern_path(const char *name, unsigned int flags, struct path *path)
{
	struct nameidata nd;
	int res = do_path_lookup(AT_FDCWD, name, flags, &nd);
	if (!res)
		*path = nd.path;
	return res;
}
EXPORT_SYMBOL(kern_path);

extern "C" int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
			       struct path *path)
{
	struct nameidata nd;
	nd.root.dentry = dentry;
	nd.root.mnt = mnt;
	BUG_ON(flags & LOOKUP_PARENT);
	int err = do_path_lookup(AT_FDCWD, name, flags | LOOKUP_ROOT, &nd);
	if (!err)
		*path = nd.path;
	return err;
}
EXPORT_SYMBOL(vfs_path_lookup);

extern "C" int user_path_at_empty(int dfd, const char __user *name, unsigned int flags, struct path *path,
				  int *empty)
{
	struct nameidata nd;
	struct filename *tmp = do_getname_flags(name, static_cast<int>(flags), empty);
	if (IS_ERR(tmp))
		return static_cast<int>(PTR_ERR(tmp));
	BUG_ON(flags & LOOKUP_PARENT);
	int err = do_filename_lookup(dfd, tmp, flags, &nd);
	putname(tmp);
	if (!err)
		*path = nd.path;
	return err;
}

extern "C" int user_path_at(int dfd, const char __user *name, unsigned int flags, struct path *path)
{
	return user_path_at_empty(dfd, name, flags, path, nullptr);
}
EXPORT_SYMBOL(user_path_at);

struct filename *user_path_parent(int dfd, const char __user *path, struct nameidata *nd, unsigned int flags)
{
	struct filename *s = getname(path);
	if (IS_ERR(s))
		return s;
	int error = filename_lookup(dfd, s, flags | LOOKUP_PARENT, nd);
	if (error) {
		putname(s);
		return ERR_PTR<struct filename>(error);
	}
	return s;
}

extern "C" struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
	struct qstr qname;
	WARN_ON_ONCE(!mutex_is_locked(&base->d_inode->i_mutex));

	if (len <= 0)
		return ERR_PTR<struct dentry>(-EACCES);
	if (unlikely(name[0] == '.')) {
		if (len < 2 || (len == 2 && name[1] == '.'))
			return ERR_PTR<struct dentry>(-EACCES);
	}
	for (int i = 0; i < len; i++) {
		unsigned char c = static_cast<unsigned char>(name[i]);
		if (c == '/' || c == '\0')
			return ERR_PTR<struct dentry>(-EACCES);
	}
	qname.name = reinterpret_cast<const unsigned char *>(name);
	qname.len = static_cast<u32>(len);
	qname.hash = full_name_hash(name, static_cast<unsigned int>(len));
	if (base->d_flags & DCACHE_OP_HASH) {
		int err = base->d_op->d_hash(base, &qname);
		if (err < 0)
			return ERR_PTR<struct dentry>(err);
	}
	int err = inode_permission(base->d_inode, MAY_EXEC);
	if (err)
		return ERR_PTR<struct dentry>(err);
	return __lookup_hash(&qname, base, 0);
}
EXPORT_SYMBOL(lookup_one_len);

// Where a mount sits, for unmounting: the last component is neither
// revalidated nor automounted.
// The referenced dentry of the last component of a walk to a mount
// point, or an error pointer.
static struct dentry *mountpoint_last_dentry(struct nameidata *nd)
{
	if (unlikely(nd->last_type != LAST_NORM)) {
		if (const int error = handle_dots(nd, nd->last_type))
			return ERR_PTR<struct dentry>(error);
		return dget(nd->path.dentry);
	}

	struct dentry *dir = nd->path.dentry;
	MutexGuard guard(dir->d_inode->i_mutex);
	struct dentry *dentry = d_lookup(dir, &nd->last);
	if (dentry)
		return dentry;
	dentry = d_alloc(dir, &nd->last);
	if (!dentry)
		return ERR_PTR<struct dentry>(-ENOMEM);
	return lookup_real(dir->d_inode, dentry, nd->flags);
}

// mountpoint_last but for the end of the walk: 1 leaves it running.
static int mountpoint_last_step(struct nameidata *nd, struct path *path)
{
	if (nd->flags & LOOKUP_RCU) {
		if (unlazy_walk(nd, nullptr))
			return -ECHILD;
	}
	nd->flags &= ~LOOKUP_PARENT;

	struct dentry *dentry = mountpoint_last_dentry(nd);
	if (IS_ERR(dentry))
		return static_cast<int>(PTR_ERR(dentry));
	if (!dentry->d_inode || d_is_negative(dentry)) {
		dput(dentry);
		return -ENOENT;
	}
	path->dentry = dentry;
	path->mnt = nd->path.mnt;
	if (should_follow_link(dentry, nd->flags & LOOKUP_FOLLOW))
		return 1;
	mntget(path->mnt);
	follow_mount(path);
	return 0;
}

static int mountpoint_last(struct nameidata *nd, struct path *path)
{
	const int ret = mountpoint_last_step(nd, path);
	// A trailing link keeps the walk for follow_link.
	if (ret != 1)
		terminate_walk(nd);
	return ret;
}

static int path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags)
{
	struct nameidata nd;
	WalkRootGuard walk_root(&nd);
	int err = path_init(dfd, name, flags | LOOKUP_PARENT, &nd, &walk_root.base);
	if (unlikely(err))
		return err;

	current->total_link_count = 0;
	err = link_path_walk(name, &nd);
	if (err)
		return err;

	err = mountpoint_last(&nd, path);
	while (err > 0) {
		void *cookie;
		struct path link = *path;
		err = may_follow_link(&link, &nd);
		if (unlikely(err))
			break;
		nd.flags |= LOOKUP_PARENT;
		err = follow_link(&link, &nd, &cookie);
		if (err)
			break;
		err = mountpoint_last(&nd, path);
		put_link(&nd, &link, cookie);
	}
	return err;
}

static int filename_mountpoint(int dfd, struct filename *s, struct path *path, unsigned int flags)
{
	int error = path_mountpoint(dfd, s->name, path, flags | LOOKUP_RCU);
	if (unlikely(error == -ECHILD))
		error = path_mountpoint(dfd, s->name, path, flags);
	if (unlikely(error == -ESTALE))
		error = path_mountpoint(dfd, s->name, path, flags | LOOKUP_REVAL);
	return error;
}

extern "C" int user_path_mountpoint_at(int dfd, const char __user *name, unsigned int flags, struct path *path)
{
	struct filename *s = getname(name);
	if (IS_ERR(s))
		return static_cast<int>(PTR_ERR(s));
	int error = filename_mountpoint(dfd, s, path, flags);
	putname(s);
	return error;
}

extern "C" int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags)
{
	struct filename s = {name, nullptr, nullptr, false};
	return filename_mountpoint(dfd, &s, path, flags);
}
EXPORT_SYMBOL(kern_path_mountpoint);

// ---------------------------------------------------------------------------
// Creating and removing names: the checks, and the parent of a new name

// Sticky directories: only the owner of the entry or of the directory, or
// a holder of CAP_FOWNER over the entry, may remove or replace it.
static inline int check_sticky(struct inode *dir, struct inode *inode)
{
	kuid_t fsuid = current_fsuid();
	if (!(dir->i_mode & S_ISVTX))
		return 0;
	if (uid_eq(inode->i_uid, fsuid))
		return 0;
	if (uid_eq(dir->i_uid, fsuid))
		return 0;
	return !capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}

int may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
	struct inode *inode = victim->d_inode;
	int error;

	if (d_is_negative(victim) || !inode)
		return -ENOENT;
	BUG_ON(victim->d_parent->d_inode != dir);
	// Collected before the checks: a refused deletion is audited too.
	audit_inode_child(dir, victim, AUDIT_TYPE_CHILD_DELETE);

	error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	if (is_append(dir))
		return -EPERM;
	if (check_sticky(dir, inode) || is_append(inode) || is_immutable(inode) || is_swapfile(inode))
		return -EPERM;
	if (isdir) {
		if (!d_is_dir(victim))
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (d_is_dir(victim)) {
		return -EISDIR;
	}
	if (is_deaddir(dir))
		return -ENOENT;
	if (victim->d_flags & DCACHE_NFSFS_RENAMED)
		return -EBUSY;
	return 0;
}

int may_create(struct inode *dir, struct dentry *child)
{
	// Collected before the checks: a refused creation is audited too. A
	// creation that goes on finds this entry again when it announces the
	// new inode, and fills it in.
	audit_inode_child(dir, child, AUDIT_TYPE_CHILD_CREATE);
	if (child->d_inode)
		return -EEXIST;
	if (is_deaddir(dir))
		return -ENOENT;
	return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

extern "C" int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->create)
		return -EACCES;
	mode &= S_IALLUGO;
	mode |= S_IFREG;
	error = security_inode_create(dir, dentry, mode);
	if (error)
		return error;
	return fsnotify_on_success(dir->i_op->create(dir, dentry, mode, want_excl), [&] { fsnotify_create(dir, dentry); });
}
EXPORT_SYMBOL(vfs_create);

// The negative dentry of the name kern_path_create is to create, looked up
// under the parent's lock, or an error pointer with nothing held.
// write_error is the mount's write access, reported after the name's own
// errors.
static struct dentry *new_child_to_create(struct nameidata *nd, bool is_dir, int write_error)
{
	struct dentry *dentry = lookup_hash(nd);
	if (IS_ERR(dentry))
		return dentry;
	DentryRef hold(dentry);
	if (d_is_positive(dentry))
		return ERR_PTR<struct dentry>(-EEXIST);
	// A trailing slash names a directory: only mkdir may create it.
	if (unlikely(!is_dir && nd->last.name[nd->last.len]))
		return ERR_PTR<struct dentry>(-ENOENT);
	if (unlikely(write_error))
		return ERR_PTR<struct dentry>(write_error);
	return hold.release();
}

// Finding and locking the parent of a name to create.
extern "C" struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
					   unsigned int lookup_flags)
{
	struct nameidata nd;
	bool is_dir = (lookup_flags & LOOKUP_DIRECTORY) != 0;

	// Of the flags only the revalidation request reaches the walk.
	lookup_flags &= LOOKUP_REVAL;

	if (const int error = do_path_lookup(dfd, pathname, LOOKUP_PARENT | lookup_flags, &nd))
		return ERR_PTR<struct dentry>(error);

	// "." and "..", or a name of only slashes, name something that
	// exists.
	if (nd.last_type != LAST_NORM) {
		path_put(&nd.path);
		return ERR_PTR<struct dentry>(-EEXIST);
	}
	nd.flags &= ~LOOKUP_PARENT;
	nd.flags |= LOOKUP_CREATE | LOOKUP_EXCL;

	// The mount's write error is reported only after the other checks.
	const int write_error = mnt_want_write(nd.path.mnt);
	mutex_lock(&nd.path.dentry->d_inode->i_mutex);
	struct dentry *dentry = new_child_to_create(&nd, is_dir, write_error);
	if (!IS_ERR(dentry)) {
		// The parent stays locked and writable, and its path is the
		// caller's, until done_path_create.
		*path = nd.path;
		return dentry;
	}
	mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
	if (!write_error)
		mnt_drop_write(nd.path.mnt);
	path_put(&nd.path);
	return dentry;
}
EXPORT_SYMBOL(kern_path_create);

extern "C" void done_path_create(struct path *path, struct dentry *dentry)
{
	dput(dentry);
	mutex_unlock(&path->dentry->d_inode->i_mutex);
	mnt_drop_write(path->mnt);
	path_put(path);
}
EXPORT_SYMBOL(done_path_create);

extern "C" struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path,
					   unsigned int lookup_flags)
{
	struct filename *tmp = getname(pathname);
	if (IS_ERR(tmp))
		return ERR_CAST<struct dentry>(tmp);
	struct dentry *res = kern_path_create(dfd, tmp->name, path, lookup_flags);
	putname(tmp);
	return res;
}
EXPORT_SYMBOL(user_path_create);

extern "C" struct dentry *kern_path_locked(const char *name, struct path *path)
{
	struct nameidata nd;
	int err = do_path_lookup(AT_FDCWD, name, LOOKUP_PARENT, &nd);
	if (err)
		return ERR_PTR<struct dentry>(err);
	if (nd.last_type != LAST_NORM) {
		path_put(&nd.path);
		return ERR_PTR<struct dentry>(-EINVAL);
	}
	mutex_lock(&nd.path.dentry->d_inode->i_mutex);
	struct dentry *d = __lookup_hash(&nd.last, nd.path.dentry, 0);
	if (IS_ERR(d)) {
		mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
		path_put(&nd.path);
		return d;
	}
	*path = nd.path;
	return d;
}

// One walk attempt of a kernel name from the working directory, in the mode
// flags ask for (LOOKUP_RCU or not), without the retries: lets the in-kernel
// tests run one path table in both walk modes. An attempt that has to leave
// the lock-free mode entirely gives -ECHILD.
extern "C" int path_lookup_once(const char *name, unsigned int flags, struct path *path)
{
	struct nameidata nd;
	int err = path_lookupat(AT_FDCWD, name, flags, &nd);
	if (!err)
		*path = nd.path;
	return err;
}
