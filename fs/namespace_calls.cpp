// The mount, umount2 and pivot_root calls: new mounts, remounts, binds,
// moves and propagation changes; unmounting with its submount expiry;
// and the exchange of roots.
//
// Lock order: namespace_sem (through lock_mount), then mount_lock.
#include <varno/acct.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/nsproxy.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/proc_ns.h>
#include <varno/rculist.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <asm/page.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/sched.h>
#include <varno/kernfs.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include <asm/processor.h>
#include "mount.h"
#include "refs.h"
#include "mount_flags.h"
#include "pnode.h"
#include "namespace_internal.h"
#include <varno/mnt_namespace.h>

static bool may_mount()
{
	return ns_capable(current->nsproxy->mnt_ns->user_ns, CAP_SYS_ADMIN);
}

// Copies up to a page of options from the user, stopping at the first
// unreadable byte; the rest of the page is zeroed.
extern "C" int copy_mount_options(const void *data, unsigned long *where)
{
	*where = 0;
	if (!data)
		return 0;
	auto *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	auto src = reinterpret_cast<unsigned long>(data);
	unsigned long size = PAGE_SIZE;
	// Not past the end of the user address space.
	unsigned long limit = user_addr_max();
	if (src < limit && limit - src < size)
		size = limit - src;
	// Options mostly lie in readable memory to the end of the range: one
	// copy takes them all. Only when some byte faults is the range read
	// again byte by byte, to stop at the first unreadable one.
	unsigned long i = size;
	if (copy_from_user(page, reinterpret_cast<const void __user *>(src), size)) {
		for (i = 0; i < size; i++) {
			char c;
			if (get_user(c, reinterpret_cast<const char __user *>(src + i)))
				break;
			page[i] = c;
		}
	}
	if (!i) {
		kfree(page);
		return -EFAULT;
	}
	memset(page + i, 0, PAGE_SIZE - i);
	*where = reinterpret_cast<unsigned long>(page);
	return 0;
}

// A user string of at most a page including the terminator, or NULL.
static char *copy_mount_string(const void __user *data)
{
	if (!data)
		return nullptr;
	return strndup_user(static_cast<const char __user *>(data), PAGE_SIZE);
}

static int do_remount(struct path *path, int flags, int mnt_flags, void *data)
{
	int err;
	struct super_block *sb = path->mnt->mnt_sb;
	struct mount *mnt = real_mount(path->mnt);

	if (!check_mnt(mnt))
		return -EINVAL;
	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	// Locked flags may not be cleared from a less privileged namespace.
	if ((mnt->mnt.mnt_flags & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
		return -EPERM;
	if ((mnt->mnt.mnt_flags & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV)) {
		if (mnt->mnt_ns->user_ns != &init_user_ns && !(sb->s_type->fs_flags & FS_USERNS_DEV_MOUNT))
			mnt_flags |= MNT_NODEV;
		else
			return -EPERM;
	}
	if ((mnt->mnt.mnt_flags & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
		return -EPERM;
	if ((mnt->mnt.mnt_flags & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
		return -EPERM;
	if ((mnt->mnt.mnt_flags & MNT_LOCK_ATIME) &&
	    ((mnt->mnt.mnt_flags & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK)))
		return -EPERM;

	err = security_sb_remount(sb, data);
	if (err)
		return err;

	down_write(&sb->s_umount);
	if (static_cast<unsigned long>(flags) & MS_BIND) {
		// Only this mount's read-only state changes.
		if (mnt_flags & MNT_READONLY)
			err = (mnt->mnt.mnt_flags & MNT_READONLY) ? 0 : mnt_make_readonly(mnt);
		else
			__mnt_unmake_readonly(mnt);
	} else if (!capable(CAP_SYS_ADMIN)) {
		err = -EPERM;
	} else {
		err = do_remount_sb(sb, flags, data, 0);
	}
	if (!err) {
		lock_mount_hash();
		mnt_flags |= mnt->mnt.mnt_flags & ~MNT_USER_SETTABLE_MASK;
		mnt->mnt.mnt_flags = mnt_flags;
		touch_mnt_namespace(mnt->mnt_ns);
		unlock_mount_hash();
	}
	up_write(&sb->s_umount);
	return err;
}

static bool has_locked_children(struct mount *mnt, struct dentry *dentry)
{
	struct mount *child;
	list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
		if (!is_subdir(child->mnt_mountpoint, dentry))
			continue;
		if (child->mnt.mnt_flags & MNT_LOCKED)
			return true;
	}
	return false;
}

static int do_loopback(struct path *path, const char *old_name, int recurse)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	struct path old_path;
	if (const int err = kern_path(old_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old_path))
		return err;
	PathGuard old_hold(old_path);
	if (mnt_ns_loop(old_path.dentry))
		return -EINVAL;

	MountpointLock mp(path);
	if (const int err = mp.error())
		return err;

	struct mount *old = real_mount(old_path.mnt);
	struct mount *parent = real_mount(path->mnt);
	if (IS_MNT_UNBINDABLE(old))
		return -EINVAL;
	if (!check_mnt(parent) || !check_mnt(old))
		return -EINVAL;
	if (!recurse && has_locked_children(old, old_path.dentry))
		return -EINVAL;

	struct mount *mnt = recurse ? copy_tree(old, old_path.dentry, CL_COPY_MNT_NS_FILE)
				    : clone_mnt(old, old_path.dentry, 0);
	if (IS_ERR(mnt))
		return static_cast<int>(PTR_ERR(mnt));
	mnt->mnt.mnt_flags &= ~MNT_LOCKED;
	const int err = graft_tree(mnt, parent, mp.get());
	if (err) {
		lock_mount_hash();
		umount_tree(mnt, UMOUNT_SYNC);
		unlock_mount_hash();
	}
	return err;
}

static int flags_to_propagation_type(int flags)
{
	return static_cast<int>(propagation_type(static_cast<unsigned long>(flags)));
}

static int do_change_type(struct path *path, int flag)
{
	struct mount *m;
	struct mount *mnt = real_mount(path->mnt);
	bool recurse = static_cast<unsigned long>(flag) & MS_REC;
	int type;

	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	type = flags_to_propagation_type(flag);
	if (!type)
		return -EINVAL;

	NamespaceLockGuard trees;
	if (static_cast<unsigned long>(type) == MS_SHARED) {
		if (const int err = invent_group_ids(mnt, recurse))
			return err;
	}
	lock_mount_hash();
	for (m = mnt; m; m = (recurse ? next_mnt(m, mnt) : nullptr))
		change_mnt_propagation(m, type);
	unlock_mount_hash();
	return 0;
}

static bool tree_contains_unbindable(struct mount *mnt)
{
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
		if (IS_MNT_UNBINDABLE(p))
			return true;
	return false;
}

// Moves the mount at old_path to path, under the lock of the place; on
// success parent_path holds the old place's references, for the caller to
// put once the place is unlocked.
static int move_mount_locked(struct path *path, const struct path &old_path, struct path *parent_path)
{
	MountpointLock mp(path);
	if (const int err = mp.error())
		return err;

	struct mount *old = real_mount(old_path.mnt);
	struct mount *p = real_mount(path->mnt);
	if (!check_mnt(p) || !check_mnt(old))
		return -EINVAL;
	if (old->mnt.mnt_flags & MNT_LOCKED)
		return -EINVAL;
	if (old_path.dentry != old_path.mnt->mnt_root)
		return -EINVAL;
	if (!mnt_has_parent(old))
		return -EINVAL;
	if (d_is_dir(path->dentry) != d_is_dir(old_path.dentry))
		return -EINVAL;
	// Moving a mount that sits under a shared mount is not supported.
	if (IS_MNT_SHARED(old->mnt_parent))
		return -EINVAL;
	if (IS_MNT_SHARED(p) && tree_contains_unbindable(old))
		return -EINVAL;
	for (; mnt_has_parent(p); p = p->mnt_parent)
		if (p == old)
			return -ELOOP;

	if (const int err = attach_recursive_mnt(old, real_mount(path->mnt), mp.get(), parent_path))
		return err;
	list_del_init(&old->mnt_expire);
	return 0;
}

static int do_move_mount(struct path *path, const char *old_name)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	struct path old_path;
	if (const int err = kern_path(old_name, LOOKUP_FOLLOW, &old_path))
		return err;
	PathGuard old_hold(old_path);
	struct path parent_path;
	if (const int err = move_mount_locked(path, old_path, &parent_path))
		return err;
	path_put(&parent_path);
	return 0;
}

// Sets the superblock's subtype from the part of the type name after the
// first dot.
// mnt's reference is the caller's on success and dropped on failure.
static struct vfsmount *fs_set_subtype(struct vfsmount *mnt, const char *fstype)
{
	MntRef hold(mnt);
	const char *subtype = strchr(fstype, '.');
	if (subtype) {
		subtype++;
		if (!subtype[0])
			return ERR_PTR<struct vfsmount>(-EINVAL);
	} else {
		subtype = "";
	}
	mnt->mnt_sb->s_subtype = kstrdup(subtype, GFP_KERNEL);
	if (!mnt->mnt_sb->s_subtype)
		return ERR_PTR<struct vfsmount>(-ENOMEM);
	return hold.release();
}

static int do_new_mount(struct path *path, const char *fstype, int flags, int mnt_flags, const char *name,
			void *data)
{
	struct file_system_type *type;
	struct user_namespace *user_ns = current->nsproxy->mnt_ns->user_ns;
	struct vfsmount *mnt;
	int err;
	if (!fstype)
		return -EINVAL;
	type = get_fs_type(fstype);
	if (!type)
		return -ENODEV;
	if (user_ns != &init_user_ns) {
		if (!(type->fs_flags & FS_USERNS_MOUNT)) {
			put_filesystem(type);
			return -EPERM;
		}
		if (!(type->fs_flags & FS_USERNS_DEV_MOUNT)) {
			flags |= static_cast<int>(MS_NODEV);
			mnt_flags |= MNT_NODEV | MNT_LOCK_NODEV;
		}
	}
	mnt = vfs_kern_mount(type, flags, name, data);
	if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype)
		mnt = fs_set_subtype(mnt, fstype);
	put_filesystem(type);
	if (IS_ERR(mnt))
		return static_cast<int>(PTR_ERR(mnt));
	err = do_add_mount(real_mount(mnt), path, mnt_flags);
	if (err)
		mntput(mnt);
	return err;
}

extern "C" long do_mount(const char *dev_name, const char *dir_name, const char *type_page,
			 unsigned long flags, void *data_page)
{
	struct path path;
	int retval = 0;
	int mnt_flags = 0;

	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	if (!dir_name || !*dir_name || !memchr(dir_name, 0, PAGE_SIZE))
		return -EINVAL;
	if (data_page)
		static_cast<char *>(data_page)[PAGE_SIZE - 1] = 0;

	retval = kern_path(dir_name, LOOKUP_FOLLOW, &path);
	if (retval)
		return retval;
	PathGuard hold(path);
	retval = security_sb_mount(dev_name, &path, type_page, flags, data_page);
	if (retval)
		return retval;
	if (!may_mount())
		return -EPERM;

	{
		struct mount_flag_split split = split_mount_flags(flags, path.mnt->mnt_flags);
		flags = split.sb_flags;
		mnt_flags = split.mnt_flags;
	}

	if (flags & MS_REMOUNT)
		retval = do_remount(&path, static_cast<int>(flags & ~MS_REMOUNT), mnt_flags, data_page);
	else if (flags & MS_BIND)
		retval = do_loopback(&path, dev_name, flags & MS_REC);
	else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		retval = do_change_type(&path, static_cast<int>(flags));
	else if (flags & MS_MOVE)
		retval = do_move_mount(&path, dev_name);
	else
		retval = do_new_mount(&path, type_page, static_cast<int>(flags), mnt_flags, dev_name, data_page);
	return retval;
}

long mount_from_user(const char __user *dev_name, const char __user *dir_name, const char __user *type,
		     unsigned long flags, const void __user *data, void (*fix_options)(const char *type, char *page))
{
	char *kernel_type = copy_mount_string(type);
	if (IS_ERR(kernel_type))
		return static_cast<int>(PTR_ERR(kernel_type));
	KmallocRef type_hold(kernel_type);
	char *kernel_dev = copy_mount_string(dev_name);
	if (IS_ERR(kernel_dev))
		return static_cast<int>(PTR_ERR(kernel_dev));
	KmallocRef dev_hold(kernel_dev);
	FilenameRef kernel_dir(getname(dir_name));
	if (kernel_dir.error())
		return static_cast<int>(kernel_dir.error());
	unsigned long data_page;
	if (const int ret = copy_mount_options(data, &data_page); ret < 0)
		return ret;
	KmallocRef data_hold(reinterpret_cast<void *>(data_page));
	if (fix_options && kernel_type && data_page)
		fix_options(kernel_type, reinterpret_cast<char *>(data_page));
	return static_cast<int>(do_mount(kernel_dev, kernel_dir.get()->name, kernel_type, flags,
					 reinterpret_cast<void *>(data_page)));
}

extern "C" long sys_mount(char __user *dev_name, char __user *dir_name, char __user *type,
			  unsigned long flags, void __user *data)
{
	return mount_from_user(dev_name, dir_name, type, flags, data, nullptr);
}

static void shrink_submounts(struct mount *mnt);

static int do_umount(struct mount *mnt, int flags)
{
	struct super_block *sb = mnt->mnt.mnt_sb;
	int retval = security_sb_umount(&mnt->mnt, flags);
	if (retval)
		return retval;

	if (flags & MNT_EXPIRE) {
		if (&mnt->mnt == current->fs->root.mnt || (flags & (MNT_FORCE | MNT_DETACH)))
			return -EINVAL;
		// Parent and caller hold the only references.
		lock_mount_hash();
		if (mnt_count_sum(mnt) != 2) {
			unlock_mount_hash();
			return -EBUSY;
		}
		unlock_mount_hash();
		if (!xchg(&mnt->mnt_expiry_mark, 1))
			return -EAGAIN;
	}

	if ((flags & MNT_FORCE) && sb->s_op->umount_begin)
		sb->s_op->umount_begin(sb);

	// The caller's root: remount it read-only instead.
	if (&mnt->mnt == current->fs->root.mnt && !(flags & MNT_DETACH)) {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		down_write(&sb->s_umount);
		if (!(sb->s_flags & MS_RDONLY))
			retval = do_remount_sb(sb, static_cast<int>(MS_RDONLY), nullptr, 0);
		up_write(&sb->s_umount);
		return retval;
	}

	namespace_lock();
	lock_mount_hash();
	event++;

	if (flags & MNT_DETACH) {
		if (!list_empty(&mnt->mnt_list))
			umount_tree(mnt, UMOUNT_PROPAGATE);
		retval = 0;
	} else {
		shrink_submounts(mnt);
		retval = -EBUSY;
		if (!propagate_mount_busy(mnt, 2)) {
			if (!list_empty(&mnt->mnt_list))
				umount_tree(mnt, static_cast<enum umount_tree_flags>(UMOUNT_PROPAGATE | UMOUNT_SYNC));
			retval = 0;
		}
	}
	unlock_mount_hash();
	namespace_unlock();
	return retval;
}

extern "C" long sys_umount(char __user *name, int flags)
{
	struct path path;
	struct mount *mnt;
	int retval;
	int lookup_flags = 0;

	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	if (!may_mount())
		return -EPERM;
	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;

	retval = user_path_mountpoint_at(AT_FDCWD, name, static_cast<unsigned>(lookup_flags), &path);
	if (retval)
		return retval;
	mnt = real_mount(path.mnt);
	// The looked-up path is released without clearing the expiry mark.
	struct PutKeepingExpiry {
		const struct path &path;
		~PutKeepingExpiry()
		{
			dput(path.dentry);
			mntput_no_expire(real_mount(path.mnt));
		}
	} hold{path};
	if (path.dentry != path.mnt->mnt_root)
		return -EINVAL;
	if (!check_mnt(mnt))
		return -EINVAL;
	if (mnt->mnt.mnt_flags & MNT_LOCKED)
		return -EINVAL;
	if ((flags & MNT_FORCE) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return do_umount(mnt, flags);
}

extern "C" long sys_oldumount(char __user *name)
{
	return sys_umount(name, 0);
}

// Selects, depth first, the shrinkable children that nobody uses.
static int select_submounts(struct mount *parent, struct list_head *graveyard)
{
	struct mount *this_parent = parent;
	struct list_head *next;
	int found = 0;
repeat:
	next = this_parent->mnt_mounts.next;
resume:
	while (next != &this_parent->mnt_mounts) {
		struct list_head *tmp = next;
		struct mount *mnt = list_entry(tmp, struct mount, mnt_child);
		next = tmp->next;
		if (!(mnt->mnt.mnt_flags & MNT_SHRINKABLE))
			continue;
		if (!list_empty(&mnt->mnt_mounts)) {
			this_parent = mnt;
			goto repeat;
		}
		if (!propagate_mount_busy(mnt, 1)) {
			list_move_tail(&mnt->mnt_expire, graveyard);
			found++;
		}
	}
	if (this_parent != parent) {
		next = this_parent->mnt_child.next;
		this_parent = this_parent->mnt_parent;
		goto resume;
	}
	return found;
}

// Caller holds namespace_sem and mount_lock.
static void shrink_submounts(struct mount *mnt)
{
	LIST_HEAD(graveyard);
	while (select_submounts(mnt, &graveyard)) {
		while (!list_empty(&graveyard)) {
			struct mount *m = list_first_entry(&graveyard, struct mount, mnt_expire);
			touch_mnt_namespace(m->mnt_ns);
			umount_tree(m, static_cast<enum umount_tree_flags>(UMOUNT_PROPAGATE | UMOUNT_SYNC));
		}
	}
}

extern "C" int may_umount_tree(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	int actual_refs = 0;
	int minimum_refs = 0;
	lock_mount_hash();
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
		actual_refs += mnt_count_sum(p);
		minimum_refs += 2;
	}
	unlock_mount_hash();
	return actual_refs <= minimum_refs;
}
EXPORT_SYMBOL(may_umount_tree);

extern "C" int may_umount(struct vfsmount *mnt)
{
	int ret = 1;
	down_read(&namespace_sem);
	lock_mount_hash();
	if (propagate_mount_busy(real_mount(mnt), 2))
		ret = 0;
	unlock_mount_hash();
	up_read(&namespace_sem);
	return ret;
}
EXPORT_SYMBOL(may_umount);

// Makes new_path the root and moves the old root to old_path, under the
// lock of old_path's place. On success parent_path and root_parent hold
// the references of the places new_path and the old root were detached
// from, for the caller to put once the place is unlocked.
static int pivot_root_locked(const struct path &new_path, struct path *old_path, const struct path &root,
			     struct path *parent_path, struct path *root_parent)
{
	MountpointLock old_mp(old_path);
	if (const int error = old_mp.error())
		return error;

	struct mount *new_mnt = real_mount(new_path.mnt);
	struct mount *root_mnt = real_mount(root.mnt);
	struct mount *old_mnt = real_mount(old_path->mnt);
	if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(new_mnt->mnt_parent) || IS_MNT_SHARED(root_mnt->mnt_parent))
		return -EINVAL;
	if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
		return -EINVAL;
	if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
		return -EINVAL;
	if (d_unlinked(new_path.dentry))
		return -ENOENT;
	if (new_mnt == root_mnt || old_mnt == root_mnt)
		return -EBUSY;
	if (root.mnt->mnt_root != root.dentry)
		return -EINVAL;
	if (!mnt_has_parent(root_mnt))
		return -EINVAL;
	if (new_path.mnt->mnt_root != new_path.dentry)
		return -EINVAL;
	if (!mnt_has_parent(new_mnt))
		return -EINVAL;
	// put_old must lie under new_root, and new_root under the root.
	if (!is_path_reachable(old_mnt, old_path->dentry, &new_path))
		return -EINVAL;
	if (!is_path_reachable(new_mnt, new_path.dentry, &root))
		return -EINVAL;

	struct mountpoint *root_mp = root_mnt->mnt_mp;
	root_mp->m_count++;
	lock_mount_hash();
	detach_mnt(new_mnt, parent_path);
	detach_mnt(root_mnt, root_parent);
	if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
		new_mnt->mnt.mnt_flags |= MNT_LOCKED;
		root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
	}
	// The old root goes to put_old, the new one where the old root was.
	attach_mnt(root_mnt, old_mnt, old_mp.get());
	attach_mnt(new_mnt, real_mount(root_parent->mnt), root_mp);
	touch_mnt_namespace(current->nsproxy->mnt_ns);
	unlock_mount_hash();
	chroot_fs_refs(&root, &new_path);
	put_mountpoint(root_mp);
	return 0;
}

extern "C" long sys_pivot_root(const char __user *new_root, const char __user *put_old)
{
	if (!may_mount())
		return -EPERM;
	struct path new_path;
	if (const int error = user_path_at(AT_FDCWD, new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &new_path))
		return error;
	PathGuard new_hold(new_path);
	struct path old_path;
	if (const int error = user_path_at(AT_FDCWD, put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old_path))
		return error;
	PathGuard old_hold(old_path);
	if (const int error = security_sb_pivotroot(&old_path, &new_path))
		return error;

	struct path root;
	get_fs_root(current->fs, &root);
	PathGuard root_hold(root);
	struct path parent_path, root_parent;
	if (const int error = pivot_root_locked(new_path, &old_path, root, &parent_path, &root_parent))
		return error;
	path_put(&root_parent);
	path_put(&parent_path);
	return 0;
}
