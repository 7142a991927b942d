// Path names: permission checks, the copy of user names, the path walk in
// its lock-free and reference-counting modes, the open path, and the
// checks and parent lookup of a name to create or remove. The system calls
// of each directory-changing family live in their own files (mknod.cpp,
// mkdir.cpp, rmdir.cpp, unlink.cpp, symlink.cpp, link.cpp, rename.cpp).
#include "mount.h"
#include "namei_internal.h"
#include "namei_rules.h"

#include <uapi/varno/fcntl.h>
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

namespace {

// A path that may hold nothing (both members NULL).
void path_put_maybe(struct path *path)
{
	if (path->dentry)
		dput(path->dentry);
	if (path->mnt)
		mntput(path->mnt);
}

} // namespace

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

extern "C" int generic_permission(struct inode *inode, int mask)
{
	unsigned int mode = inode->i_mode;
	bool owner = uid_eq(current_fsuid(), inode->i_uid);
	// For others than the owner an access ACL decides in place of the
	// group bits (which then hold its mask); its refusal still yields to
	// the capability overrides.
	if (!owner && is_posixacl(inode) && (mode & S_IRWXG)) {
		int error = check_acl(inode, mask);
		if (error == 0 || (error != -EACCES && error != -EAGAIN))
			return error;
		if (error == -EACCES)
			return namei_rules::capability_override(
				mode, mask, [&](int cap) { return capable_wrt_inode_uidgid(inode, cap); });
	}
	return namei_rules::mode_permission(
		mode, owner, [&] { return in_group_p(inode->i_gid) != 0; }, mask,
		[&](int cap) { return capable_wrt_inode_uidgid(inode, cap); });
}
EXPORT_SYMBOL(generic_permission);

static int do_inode_permission(struct inode *inode, int mask)
{
	if (likely(inode->i_opflags & IOP_FASTPERM))
		return generic_permission(inode, mask);
	if (inode->i_op && inode->i_op->permission)
		return inode->i_op->permission(inode, mask);
	// No method: remember it for the inode's life.
	{
		SpinLockGuard guard(inode->i_lock);
		inode->i_opflags |= IOP_FASTPERM;
	}
	return generic_permission(inode, mask);
}

extern "C" int __inode_permission(struct inode *inode, int mask)
{
	if (unlikely(mask & MAY_WRITE) && is_immutable(inode))
		return -EACCES;
	int error = do_inode_permission(inode, mask);
	if (error)
		return error;
	error = devcgroup_inode_permission(inode, mask);
	if (error)
		return error;
	return security_inode_permission(inode, mask);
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
	return __inode_permission(inode, mask);
}
EXPORT_SYMBOL(inode_permission);

// ---------------------------------------------------------------------------
// File names

static_assert(sizeof(struct filename) == 32, "a name embedded after its record may hold 4064 bytes");
static constexpr long EMBEDDED_NAME_MAX = PATH_MAX - static_cast<long>(sizeof(struct filename));

extern "C" struct filename *getname_flags(const char __user *filename, int flags, int *empty)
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
	return result;
}
EXPORT_SYMBOL(getname_flags);

extern "C" struct filename *getname(const char __user *filename)
{
	return getname_flags(filename, 0, nullptr);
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
	// No audit context keeps names past the call here.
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

static unsigned set_root_rcu(struct nameidata *nd)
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
static int unlazy_walk(struct nameidata *nd, struct dentry *dentry)
{
	struct fs_struct *fs = current->fs;
	struct dentry *parent = nd->path.dentry;

	BUG_ON(!(nd->flags & LOOKUP_RCU));
	if (!legitimize_mnt(nd->path.mnt, nd->m_seq))
		return -ECHILD;
	nd->flags &= ~LOOKUP_RCU;

	if (!lockref_get_not_dead(&parent->d_lockref)) {
		nd->path.dentry = nullptr;
		goto out;
	}
	if (!dentry) {
		if (read_seqcount_retry(&parent->d_seq, nd->seq))
			goto out;
	} else {
		if (!lockref_get_not_dead(&dentry->d_lockref))
			goto out;
		if (read_seqcount_retry(&dentry->d_seq, nd->seq))
			goto drop_dentry;
	}

	if (nd->root.mnt && !(nd->flags & LOOKUP_ROOT)) {
		SpinLockGuard guard(fs->lock);
		if (nd->root.mnt != fs->root.mnt || nd->root.dentry != fs->root.dentry)
			goto drop_dentry;
		path_get(&nd->root);
	}
	rcu_read_unlock();
	return 0;

drop_dentry:
	rcu_read_unlock();
	if (dentry)
		dput(dentry);
	goto drop_root_mnt;
out:
	rcu_read_unlock();
drop_root_mnt:
	if (!(nd->flags & LOOKUP_ROOT))
		nd->root.mnt = nullptr;
	return -ECHILD;
}

static inline int d_revalidate(struct dentry *dentry, unsigned int flags)
{
	return dentry->d_op->d_revalidate(dentry, flags);
}

static int complete_walk(struct nameidata *nd)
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

static void terminate_walk(struct nameidata *nd)
{
	if (!(nd->flags & LOOKUP_RCU)) {
		path_put_maybe(&nd->path);
	} else {
		leave_rcu(nd);
	}
}

// The protected-symlink rule for a trailing link.
static int may_follow_link(struct path *link, struct nameidata *nd)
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
	path_put_conditional(link, nd);
	path_put(&nd->path);
	return -EACCES;
}

static void put_link(struct nameidata *nd, struct path *link, void *cookie)
{
	struct inode *inode = link->dentry->d_inode;
	if (inode->i_op->put_link)
		inode->i_op->put_link(link->dentry, nd, cookie);
	path_put(link);
}

static int link_path_walk(const char *name, struct nameidata *nd);

static int follow_link(struct path *link, struct nameidata *nd, void **p)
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

// Crosses what is mounted or to be mounted on path: 0, 1 when it moved to
// another mount, or a negative error.
static int follow_managed(struct path *path, unsigned flags)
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
				dput(path->dentry);
				if (need_mntput)
					mntput(path->mnt);
				path->mnt = mounted;
				path->dentry = dget(mounted->mnt_root);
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

extern "C" int follow_down_one(struct path *path)
{
	struct vfsmount *mounted = lookup_mnt(path);
	if (mounted) {
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(follow_down_one);

static inline int managed_dentry_rcu(struct dentry *dentry)
{
	return (dentry->d_flags & DCACHE_MANAGE_TRANSIT) ? dentry->d_op->d_manage(dentry, true) : 0;
}

static bool __follow_mount_rcu(struct nameidata *nd, struct path *path, struct inode **inode)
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
				goto failed;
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
			goto failed;
	}
	nd->inode = inode;
	return 0;

failed:
	leave_rcu(nd);
	return -ECHILD;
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
			dput(path->dentry);
			mntput(path->mnt);
			path->mnt = mounted;
			path->dentry = dget(mounted->mnt_root);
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
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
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

static inline int handle_dots(struct nameidata *nd, int type)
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
static struct dentry *lookup_dcache(struct qstr *name, struct dentry *dir, unsigned int flags, bool *need_lookup)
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
static struct dentry *lookup_real(struct inode *dir, struct dentry *dentry, unsigned int flags)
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

// 0 found (path, *inode), 1 not in the cache, or a negative error.
static int lookup_fast(struct nameidata *nd, struct path *path, struct inode **inode)
{
	struct vfsmount *mnt = nd->path.mnt;
	struct dentry *dentry, *parent = nd->path.dentry;
	bool need_reval = true;
	int status = 1;
	int err;

	if (nd->flags & LOOKUP_RCU) {
		unsigned seq;
		dentry = __d_lookup_rcu(parent, &nd->last, &seq);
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
		if (likely(__follow_mount_rcu(nd, path, inode)))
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
	err = follow_managed(path, nd->flags);
	if (unlikely(err < 0)) {
		path_put_conditional(path, nd);
		return err;
	}
	if (err)
		nd->flags |= LOOKUP_JUMPED;
	*inode = path->dentry->d_inode;
	return 0;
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
	int err = follow_managed(path, nd->flags);
	if (unlikely(err < 0)) {
		path_put_conditional(path, nd);
		return err;
	}
	if (err)
		nd->flags |= LOOKUP_JUMPED;
	return 0;
}

static inline int may_lookup(struct nameidata *nd)
{
	if (nd->flags & LOOKUP_RCU) {
		int err = inode_permission(nd->inode, MAY_EXEC | MAY_NOT_BLOCK);
		if (err != -ECHILD)
			return err;
		if (unlazy_walk(nd, nullptr))
			return -ECHILD;
	}
	return inode_permission(nd->inode, MAY_EXEC);
}

static inline bool should_follow_link(struct dentry *dentry, int follow)
{
	return unlikely(d_is_symlink(dentry)) ? follow != 0 : false;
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
	if (const int err = lookup_fast(nd, path, &inode); unlikely(err)) {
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
static int link_path_walk(const char *name, struct nameidata *nd)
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

static int path_init(int dfd, const char *name, unsigned int flags, struct nameidata *nd, struct file **fp)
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

static void put_walk_root(struct nameidata *nd, struct file *base)
{
	if (base)
		fput(base);
	if (nd->root.mnt && !(nd->flags & LOOKUP_ROOT)) {
		path_put(&nd->root);
		nd->root.mnt = nullptr;
	}
}

// The base file and the root a walk took in path_init (through &base),
// put on every way out of the walk.
class WalkRootGuard {
public:
	[[nodiscard]] explicit WalkRootGuard(struct nameidata *nd) : nd_(nd) {}
	~WalkRootGuard() { put_walk_root(nd_, base); }
	WalkRootGuard(const WalkRootGuard &) = delete;
	WalkRootGuard &operator=(const WalkRootGuard &) = delete;

	struct file *base = nullptr;

private:
	struct nameidata *nd_;
};

// One walk attempt.
static int path_lookupat(int dfd, const char *name, unsigned int flags, struct nameidata *nd)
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

extern "C" int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct nameidata *nd)
{
	int retval = path_lookupat(dfd, name->name, flags | LOOKUP_RCU, nd);
	if (unlikely(retval == -ECHILD))
		retval = path_lookupat(dfd, name->name, flags, nd);
	if (unlikely(retval == -ESTALE))
		retval = path_lookupat(dfd, name->name, flags | LOOKUP_REVAL, nd);
	return retval;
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
	struct filename *tmp = getname_flags(name, static_cast<int>(flags), empty);
	if (IS_ERR(tmp))
		return static_cast<int>(PTR_ERR(tmp));
	BUG_ON(flags & LOOKUP_PARENT);
	int err = filename_lookup(dfd, tmp, flags, &nd);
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
// Open and create

extern "C" int may_open(struct path *path, int acc_mode, int flag)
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

static int may_o_create(struct path *dir, struct dentry *dentry, umode_t)
{
	(void)dentry;
	return inode_permission(dir->dentry->d_inode, MAY_WRITE | MAY_EXEC);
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
	// later step could not report it rightly.
	auto no_open = [&]() -> int {
		if (need_lookup) {
			dentry = lookup_real(dir, dentry, nd->flags);
			if (IS_ERR(dentry))
				return static_cast<int>(PTR_ERR(dentry));
			if (create_error) {
				int open_flag2 = op->open_flag;
				if ((open_flag2 & O_EXCL)) {
					if (!dentry->d_inode)
						return put_dentry(create_error);
				} else if (!dentry->d_inode) {
					return put_dentry(create_error);
				} else if ((open_flag2 & O_TRUNC) && S_ISREG(dentry->d_inode->i_mode)) {
					return put_dentry(create_error);
				}
				// Other cases fail later with the right error.
			}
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
	int found(struct inode *inode);
	int open_found();
	int open_created();
	int check_opened();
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
		error = lookup_fast(nd, path_, &inode);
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
	error = follow_managed(path_, nd->flags);
	if (error < 0) {
		path_put_conditional(path_, nd);
		return error;
	}
	if (error)
		nd->flags |= LOOKUP_JUMPED;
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
	int error = may_open(&nd_->path, acc_mode_, open_flag_);
	if (error)
		return error;
	file_->f_path.mnt = nd_->path.mnt;
	error = finish_open(file_, nd_->path.dentry, nullptr, opened_);
	if (error) {
		stale_ = error == -EOPENSTALE;
		return error;
	}
	return check_opened();
}

// The last checks of an opened file, and its truncation; a failure closes
// it again.
int LastOpen::check_opened()
{
	int error = open_check_o_direct(file_);
	if (!error && will_truncate_)
		error = handle_truncate(file_);
	if (error)
		fput(file_);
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
	}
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
	return dir->i_op->create(dir, dentry, mode, want_excl);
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
