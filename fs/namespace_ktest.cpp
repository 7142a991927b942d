// The mount calls on ramfs through their system-call handlers: new mounts,
// bind, move, read-only remounts, busy and detached unmounts, expiry,
// mount crossing and "..", and pivot_root in a private namespace.
#include <varno/completion.h>
#include <varno/dcache.h>
#include <varno/delay.h>
#include <varno/syscalls.h>
#include <varno/timer.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/ramfs.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/sched.h>
#include "mount.h"

namespace {

char *u(const char *s)
{
	return const_cast<char *>(s);
}

long do_mount_call(const char *dev, const char *dir, const char *type, unsigned long flags)
{
	KernelAddrLimitGuard k;
	return sys_mount(u(dev), u(dir), u(type), flags, nullptr);
}

long do_umount_call(const char *dir, int flags)
{
	KernelAddrLimitGuard k;
	return sys_umount(u(dir), flags);
}

long mkdir_call(const char *dir)
{
	KernelAddrLimitGuard k;
	return sys_mkdir(dir, 0755);
}

long rmdir_call(const char *dir)
{
	KernelAddrLimitGuard k;
	return sys_rmdir(dir);
}

bool exists(const char *name)
{
	struct path p;
	if (kern_path(name, LOOKUP_FOLLOW, &p))
		return false;
	path_put(&p);
	return true;
}

bool have_ramfs()
{
	struct file_system_type *t = get_fs_type("ramfs");
	if (!t)
		return false;
	put_filesystem(t);
	return true;
}

} // namespace

KTEST(mount_calls, new_bind_and_move_mounts_show_one_tree_in_several_places)
{
	if (!have_ramfs())
		KT_SKIP("no ramfs");
	KT_ASSERT_EQ(mkdir_call("/ktm_a"), 0L);
	KT_ASSERT_EQ(mkdir_call("/ktm_b"), 0L);
	KT_ASSERT_EQ(mkdir_call("/ktm_c"), 0L);
	KT_ASSERT_EQ(do_mount_call("none", "/ktm_a", "ramfs", 0), 0L);
	KT_EXPECT_EQ(mkdir_call("/ktm_a/d"), 0L);

	// Crossing into the mount and ".." back out of it.
	struct path a, up, root;
	KT_ASSERT(kern_path("/ktm_a", LOOKUP_FOLLOW, &a) == 0);
	KT_EXPECT(a.dentry == a.mnt->mnt_root);
	KT_EXPECT(strcmp(a.mnt->mnt_sb->s_type->name, "ramfs") == 0);
	KT_ASSERT(kern_path("/ktm_a/d/../..", LOOKUP_FOLLOW, &up) == 0);
	get_fs_root(current->fs, &root);
	KT_EXPECT(path_equal(&up, &root));
	path_put(&root);
	path_put(&up);

	// Bind: the same tree at a second place.
	KT_EXPECT_EQ(do_mount_call("/ktm_a", "/ktm_b", nullptr, MS_BIND), 0L);
	KT_EXPECT(exists("/ktm_b/d"));
	struct path b;
	KT_ASSERT(kern_path("/ktm_b", LOOKUP_FOLLOW, &b) == 0);
	KT_EXPECT(b.mnt != a.mnt && b.mnt->mnt_sb == a.mnt->mnt_sb);
	path_put(&b);

	// Move the bind mount to the third place.
	KT_EXPECT_EQ(do_mount_call("/ktm_b", "/ktm_c", nullptr, MS_MOVE), 0L);
	KT_EXPECT(exists("/ktm_c/d"));
	KT_EXPECT(!exists("/ktm_b/d"));
	// Moving a mount into its own subtree loops.
	KT_EXPECT_EQ(do_mount_call("/ktm_c", "/ktm_c/d", nullptr, MS_MOVE), static_cast<long>(-ELOOP));
	// Not the root of a mount.
	KT_EXPECT_EQ(do_mount_call("/ktm_c/d", "/ktm_b", nullptr, MS_MOVE), static_cast<long>(-EINVAL));
	// A type nobody registered.
	KT_EXPECT_EQ(do_mount_call("none", "/ktm_b", "no_such_fs", 0), static_cast<long>(-ENODEV));
	// Two propagation types at once.
	KT_EXPECT_EQ(do_mount_call(nullptr, "/ktm_c", nullptr, MS_SHARED | MS_PRIVATE), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(do_mount_call(nullptr, "/ktm_c", nullptr, MS_PRIVATE | MS_REC), 0L);

	path_put(&a);
	KT_EXPECT_EQ(do_umount_call("/ktm_c", 0), 0L);
	KT_EXPECT_EQ(do_umount_call("/ktm_a", 0), 0L);
	KT_EXPECT(!exists("/ktm_a/d"));
	KT_EXPECT_EQ(rmdir_call("/ktm_a"), 0L);
	KT_EXPECT_EQ(rmdir_call("/ktm_b"), 0L);
	KT_EXPECT_EQ(rmdir_call("/ktm_c"), 0L);
}

KTEST(mount_calls, read_only_remounts_refuse_writes)
{
	if (!have_ramfs())
		KT_SKIP("no ramfs");
	KT_ASSERT_EQ(mkdir_call("/ktm_ro"), 0L);
	KT_ASSERT_EQ(mkdir_call("/ktm_rb"), 0L);
	KT_ASSERT_EQ(do_mount_call("none", "/ktm_ro", "ramfs", 0), 0L);
	KT_ASSERT_EQ(do_mount_call("/ktm_ro", "/ktm_rb", nullptr, MS_BIND), 0L);

	// Only the bind mount read-only.
	KT_EXPECT_EQ(do_mount_call(nullptr, "/ktm_rb", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0L);
	KT_EXPECT_EQ(mkdir_call("/ktm_rb/x"), static_cast<long>(-EROFS));
	KT_EXPECT_EQ(mkdir_call("/ktm_ro/x"), 0L);

	// The whole instance read-only, then writable again.
	KT_EXPECT_EQ(do_mount_call(nullptr, "/ktm_ro", nullptr, MS_REMOUNT | MS_RDONLY), 0L);
	KT_EXPECT_EQ(mkdir_call("/ktm_ro/y"), static_cast<long>(-EROFS));
	KT_EXPECT_EQ(do_mount_call(nullptr, "/ktm_ro", nullptr, MS_REMOUNT), 0L);
	KT_EXPECT_EQ(mkdir_call("/ktm_ro/y"), 0L);
	// A remount of a place that is not a mount's root.
	KT_EXPECT_EQ(do_mount_call(nullptr, "/ktm_ro/y", nullptr, MS_REMOUNT), static_cast<long>(-EINVAL));
	// The old magic in the top bits is ignored.
	KT_EXPECT_EQ(do_mount_call(nullptr, "/ktm_ro", nullptr, MS_MGC_VAL | MS_REMOUNT), 0L);

	KT_EXPECT_EQ(do_umount_call("/ktm_rb", 0), 0L);
	KT_EXPECT_EQ(do_umount_call("/ktm_ro", 0), 0L);
	KT_EXPECT_EQ(rmdir_call("/ktm_ro"), 0L);
	KT_EXPECT_EQ(rmdir_call("/ktm_rb"), 0L);
}

KTEST(mount_calls, busy_detached_and_expired_unmounts)
{
	if (!have_ramfs())
		KT_SKIP("no ramfs");
	KT_ASSERT_EQ(mkdir_call("/ktm_u"), 0L);
	KT_ASSERT_EQ(do_mount_call("none", "/ktm_u", "ramfs", 0), 0L);
	KT_ASSERT_EQ(mkdir_call("/ktm_u/d"), 0L);

	KT_EXPECT_EQ(do_umount_call("/ktm_u", 0x10), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(do_umount_call("/ktm_u", MNT_EXPIRE | MNT_FORCE), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(do_umount_call("/ktm_u", MNT_EXPIRE | MNT_DETACH), static_cast<long>(-EINVAL));
	// Not the root of a mount.
	KT_EXPECT_EQ(do_umount_call("/ktm_u/d", 0), static_cast<long>(-EINVAL));

	// A held path keeps the mount busy.
	struct path held;
	KT_ASSERT(kern_path("/ktm_u/d", LOOKUP_FOLLOW, &held) == 0);
	KT_EXPECT_EQ(do_umount_call("/ktm_u", 0), static_cast<long>(-EBUSY));
	KT_EXPECT(exists("/ktm_u/d"));
	// Detached at once; the holder keeps its tree until it lets go.
	KT_EXPECT_EQ(do_umount_call("/ktm_u", MNT_DETACH), 0L);
	KT_EXPECT(!exists("/ktm_u/d"));
	KT_EXPECT(held.dentry->d_inode != nullptr);
	path_put(&held);

	// Expiry: the first call marks, the second unmounts.
	KT_ASSERT_EQ(do_mount_call("none", "/ktm_u", "ramfs", 0), 0L);
	KT_EXPECT_EQ(do_umount_call("/ktm_u", MNT_EXPIRE), static_cast<long>(-EAGAIN));
	// A reference dropped in between is a use: the mark goes and the
	// next call only marks again.
	struct path used;
	KT_ASSERT(kern_path("/ktm_u", LOOKUP_FOLLOW, &used) == 0);
	path_put(&used);
	KT_EXPECT_EQ(do_umount_call("/ktm_u", MNT_EXPIRE), static_cast<long>(-EAGAIN));
	KT_EXPECT_EQ(do_umount_call("/ktm_u", MNT_EXPIRE), 0L);
	KT_EXPECT_EQ(do_umount_call("/ktm_u", 0), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(rmdir_call("/ktm_u"), 0L);
}

namespace {

struct dentry *subtype_mount(struct file_system_type *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, ramfs_fill_super);
}

struct file_system_type subtype_fs = {
	.name = "ktm_sub",
	.fs_flags = FS_HAS_SUBTYPE,
	.mount = subtype_mount,
	.kill_sb = kill_litter_super,
};
bool subtype_registered;

// Whether the instance on dir has the subtype want.
bool subtype_is(const char *dir, const char *want)
{
	struct path p;
	if (kern_path(dir, LOOKUP_FOLLOW, &p))
		return false;
	const char *have = p.mnt->mnt_sb->s_subtype;
	bool same = have && strcmp(have, want) == 0;
	path_put(&p);
	return same;
}

} // namespace

KTEST(mount_calls, type_names_give_the_subtype_after_the_first_dot)
{
	if (!subtype_registered) {
		KT_ASSERT(register_filesystem(&subtype_fs) == 0);
		subtype_registered = true;
	}
	KT_ASSERT_EQ(mkdir_call("/ktm_st"), 0L);
	// A dot with nothing after it names no subtype.
	KT_EXPECT_EQ(do_mount_call("none", "/ktm_st", "ktm_sub.", 0), static_cast<long>(-EINVAL));
	KT_EXPECT(!subtype_is("/ktm_st", ""));
	KT_ASSERT_EQ(do_mount_call("none", "/ktm_st", "ktm_sub.inner.x", 0), 0L);
	KT_EXPECT(subtype_is("/ktm_st", "inner.x"));
	KT_EXPECT_EQ(do_umount_call("/ktm_st", 0), 0L);
	KT_ASSERT_EQ(do_mount_call("none", "/ktm_st", "ktm_sub", 0), 0L);
	KT_EXPECT(subtype_is("/ktm_st", ""));
	KT_EXPECT_EQ(do_umount_call("/ktm_st", 0), 0L);
	// A type without subtypes takes no dotted name.
	KT_EXPECT_EQ(do_mount_call("none", "/ktm_st", "ramfs.x", 0), static_cast<long>(-ENODEV));
	KT_EXPECT_EQ(rmdir_call("/ktm_st"), 0L);
}

namespace {

struct pivot_result {
	long unshare, chroot, pivot_not_root, pivot_not_under, pivot_ok, old_visible, new_root_is_root;
	struct completion done;
};

int pivot_thread(void *arg)
{
	auto *r = static_cast<struct pivot_result *>(arg);
	KernelAddrLimitGuard k;
	r->unshare = sys_unshare(CLONE_NEWNS | CLONE_FS);
	if (r->unshare == 0) {
		// A root that is a mount with a parent: chroot into a ramfs.
		sys_mount(u("none"), u("/ktm_pv"), u("ramfs"), 0, nullptr);
		r->chroot = sys_chroot("/ktm_pv");
		sys_chdir("/");
		sys_mkdir("/new", 0755);
		sys_mount(u("none"), u("/new"), u("ramfs"), 0, nullptr);
		sys_mkdir("/new/old", 0755);
		sys_mkdir("/new/sub", 0755);
		sys_mkdir("/other", 0755);
		sys_mount(u("none"), u("/other"), u("ramfs"), 0, nullptr);
		r->pivot_not_root = sys_pivot_root("/new/sub", "/new/old");
		// put_old on a third mount, not under new_root.
		r->pivot_not_under = sys_pivot_root("/new", "/other");
		r->pivot_ok = sys_pivot_root("/new", "/new/old");
		// The old root is now under /old.
		r->old_visible = exists("/old/new") ? 1 : 0;
		struct path root, here;
		get_fs_root(current->fs, &root);
		kern_path("/", 0, &here);
		r->new_root_is_root = (root.mnt == here.mnt && root.dentry == root.mnt->mnt_root) ? 1 : 0;
		path_put(&here);
		path_put(&root);
	}
	complete(&r->done);
	do_exit(0);
}

} // namespace

KTEST(mount_calls, pivot_root_in_a_private_namespace)
{
	if (!have_ramfs())
		KT_SKIP("no ramfs");
	KT_ASSERT_EQ(mkdir_call("/ktm_pv"), 0L);
	// The rules first, from here: the root's own mount.
	{
		KernelAddrLimitGuard k;
		KT_EXPECT_EQ(sys_pivot_root("/", "/ktm_pv"), static_cast<long>(-EBUSY));
	}
	struct pivot_result r = {};
	init_completion(&r.done);
	struct task_struct *t = kthread_run(pivot_thread, &r, "ktest_pivot");
	KT_ASSERT(!IS_ERR(t));
	wait_for_completion(&r.done);
	KT_EXPECT_EQ(r.unshare, 0L);
	KT_EXPECT_EQ(r.chroot, 0L);
	KT_EXPECT_EQ(r.pivot_not_root, static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(r.pivot_not_under, static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(r.pivot_ok, 0L);
	KT_EXPECT_EQ(r.old_visible, 1L);
	KT_EXPECT_EQ(r.new_root_is_root, 1L);
	// Nothing of it shows in this namespace.
	KT_EXPECT(!exists("/ktm_pv/new"));
	// The thread's namespace goes with its exit, which may still run.
	long rm = -EBUSY;
	for (int i = 0; i < 200 && rm; i++) {
		rm = rmdir_call("/ktm_pv");
		if (rm)
			msleep(20);
	}
	KT_EXPECT_EQ(rm, 0L);
}
