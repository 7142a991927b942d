// File-system types and superblocks: registration, lookup and listing;
// anonymous device numbers; instances shared by mount_single and private
// to mount_nodev; write levels, freezing and read-only remount.
#include <varno/blkdev.h>
#include <varno/dcache.h>
#include <varno/genhd.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/mount.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <asm/page.h>


namespace {

int fill_calls, kill_calls, remount_calls;

int kt_remount(struct super_block *, int *, char *)
{
	remount_calls++;
	return 0;
}

const struct super_operations kt_sops = {
	.remount_fs = kt_remount,
};

int kt_fill_super(struct super_block *sb, void *, int)
{
	fill_calls++;
	sb->s_op = &kt_sops;
	struct inode *inode = new_inode(sb);
	if (!inode)
		return -ENOMEM;
	inode->i_mode = S_IFDIR | 0755;
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}

int kt_fail_fill_super(struct super_block *, void *, int)
{
	fill_calls++;
	return -EIO;
}

struct dentry *kt_single_mount(struct file_system_type *t, int flags, const char *, void *data)
{
	return mount_single(t, flags, data, kt_fill_super);
}

struct dentry *kt_nodev_mount(struct file_system_type *t, int flags, const char *, void *data)
{
	return mount_nodev(t, flags, data, kt_fill_super);
}

struct dentry *kt_failing_mount(struct file_system_type *t, int flags, const char *, void *data)
{
	return mount_nodev(t, flags, data, kt_fail_fill_super);
}

void kt_kill(struct super_block *sb)
{
	kill_calls++;
	kill_anon_super(sb);
}

struct file_system_type kt_single_type = {.name = "ktsingle", .mount = kt_single_mount, .kill_sb = kt_kill};
struct file_system_type kt_nodev_type = {.name = "ktnodev", .mount = kt_nodev_mount, .kill_sb = kt_kill};
struct file_system_type kt_dev_type = {.name = "ktdev", .fs_flags = FS_REQUIRES_DEV, .mount = kt_nodev_mount,
				       .kill_sb = kt_kill};
struct file_system_type kt_same_name = {.name = "ktsingle", .mount = kt_nodev_mount, .kill_sb = kt_kill};
struct file_system_type kt_failing_type = {.name = "ktfail", .mount = kt_failing_mount, .kill_sb = kt_kill};

} // namespace

KTEST(fs_types, register_lookup_list_and_unregister)
{
	KT_ASSERT(register_filesystem(&kt_single_type) == 0);
	KT_EXPECT_EQ(register_filesystem(&kt_single_type), -EBUSY);
	KT_EXPECT_EQ(register_filesystem(&kt_same_name), -EBUSY);
	KT_ASSERT(register_filesystem(&kt_dev_type) == 0);

	struct file_system_type *t = get_fs_type("ktsingle");
	KT_EXPECT(t == &kt_single_type);
	if (t)
		put_filesystem(t);
	// A dotted name needs a type that has subtypes.
	KT_EXPECT(get_fs_type("ktsingle.sub") == nullptr);

	auto *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(buf);
	int len = get_filesystem_list(buf);
	KT_EXPECT(len > 0 && len < static_cast<int>(PAGE_SIZE));
	KT_EXPECT(strstr(buf, "nodev\tktsingle\n") != nullptr);
	KT_EXPECT(strstr(buf, "\tktdev\n") != nullptr);
	KT_EXPECT(strstr(buf, "nodev\tktdev\n") == nullptr);

	// sysfs: the count, an index by name, a name by index.
	long count = sys_sysfs(3, 0, 0);
	KT_EXPECT(count >= 2);
	unsigned long old = get_fs();
	set_fs(KERNEL_ADDR_LIMIT);
	long index = sys_sysfs(1, reinterpret_cast<unsigned long>("ktdev"), 0);
	KT_EXPECT(index >= 0 && index < count);
	memset(buf, 0, PAGE_SIZE);
	KT_EXPECT_EQ(sys_sysfs(2, static_cast<unsigned long>(index), reinterpret_cast<unsigned long>(buf)), 0L);
	KT_EXPECT_STREQ(buf, "ktdev");
	KT_EXPECT_EQ(sys_sysfs(2, static_cast<unsigned long>(count), reinterpret_cast<unsigned long>(buf)),
		     static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(sys_sysfs(1, reinterpret_cast<unsigned long>("no-such-fs"), 0), static_cast<long>(-EINVAL));
	set_fs(old);
	KT_EXPECT_EQ(sys_sysfs(4, 0, 0), static_cast<long>(-EINVAL));
	kfree(buf);

	KT_EXPECT_EQ(unregister_filesystem(&kt_dev_type), 0);
	KT_EXPECT_EQ(unregister_filesystem(&kt_dev_type), -EINVAL);
	KT_EXPECT_EQ(sys_sysfs(3, 0, 0), count - 1);
	KT_EXPECT_EQ(unregister_filesystem(&kt_single_type), 0);
	KT_EXPECT(get_fs_type("ktsingle") == nullptr);
}

KTEST(fs_super, anonymous_device_numbers_start_at_minor_one_and_reuse_the_lowest)
{
	dev_t a, b, c;
	KT_ASSERT(get_anon_bdev(&a) == 0);
	KT_ASSERT(get_anon_bdev(&b) == 0);
	KT_EXPECT_EQ(MAJOR(a), 0u);
	KT_EXPECT(MINOR(a) >= 1);
	KT_EXPECT(MINOR(b) > MINOR(a));
	free_anon_bdev(a);
	KT_ASSERT(get_anon_bdev(&c) == 0);
	KT_EXPECT_EQ(c, a);
	free_anon_bdev(b);
	free_anon_bdev(c);
}

KTEST(fs_super, single_instances_are_shared_and_nodev_ones_are_not)
{
	KT_ASSERT(register_filesystem(&kt_single_type) == 0);
	KT_ASSERT(register_filesystem(&kt_nodev_type) == 0);
	fill_calls = kill_calls = remount_calls = 0;

	struct vfsmount *m1 = kern_mount(&kt_single_type);
	KT_ASSERT(!IS_ERR(m1));
	struct vfsmount *m2 = kern_mount(&kt_single_type);
	KT_ASSERT(!IS_ERR(m2));
	KT_EXPECT(m1->mnt_sb == m2->mnt_sb);
	KT_EXPECT(m1->mnt_root == m2->mnt_root);
	KT_EXPECT_EQ(fill_calls, 1);
	// The second mount remounted the existing instance.
	KT_EXPECT_EQ(remount_calls, 1);
	KT_EXPECT_EQ(atomic_read(&m1->mnt_sb->s_active), 2);
	KT_EXPECT((m1->mnt_sb->s_flags & (MS_BORN | MS_ACTIVE)) == (MS_BORN | MS_ACTIVE));
	KT_EXPECT_EQ(MAJOR(m1->mnt_sb->s_dev), 0u);
	KT_EXPECT_STREQ(m1->mnt_sb->s_id, "ktsingle");

	struct vfsmount *n1 = kern_mount(&kt_nodev_type);
	struct vfsmount *n2 = kern_mount(&kt_nodev_type);
	KT_ASSERT(!IS_ERR(n1) && !IS_ERR(n2));
	KT_EXPECT(n1->mnt_sb != n2->mnt_sb);
	KT_EXPECT(n1->mnt_sb->s_dev != n2->mnt_sb->s_dev);

	kern_unmount(m2);
	KT_EXPECT_EQ(kill_calls, 0);
	kern_unmount(m1);
	KT_EXPECT_EQ(kill_calls, 1);
	kern_unmount(n1);
	kern_unmount(n2);
	KT_EXPECT_EQ(kill_calls, 3);
	KT_EXPECT_EQ(unregister_filesystem(&kt_single_type), 0);
	KT_EXPECT_EQ(unregister_filesystem(&kt_nodev_type), 0);
}

KTEST(fs_super, a_failing_fill_leaves_nothing_behind)
{
	KT_ASSERT(register_filesystem(&kt_failing_type) == 0);
	fill_calls = kill_calls = 0;
	struct vfsmount *m = kern_mount(&kt_failing_type);
	KT_EXPECT(IS_ERR(m) && PTR_ERR(m) == -EIO);
	KT_EXPECT_EQ(fill_calls, 1);
	KT_EXPECT_EQ(kill_calls, 1);
	KT_EXPECT(hlist_empty(&kt_failing_type.fs_supers));
	KT_EXPECT_EQ(unregister_filesystem(&kt_failing_type), 0);
}

KTEST(fs_super, freezing_blocks_writers_and_thaw_lets_them_in)
{
	KT_ASSERT(register_filesystem(&kt_nodev_type) == 0);
	struct vfsmount *m = kern_mount(&kt_nodev_type);
	KT_ASSERT(!IS_ERR(m));
	struct super_block *sb = m->mnt_sb;

	KT_EXPECT_EQ(sb_start_write_trylock(sb), 1);
	sb_end_write(sb);
	KT_EXPECT_EQ(freeze_super(sb), 0);
	KT_EXPECT_EQ(sb->s_writers.frozen, static_cast<int>(SB_FREEZE_COMPLETE));
	KT_EXPECT_EQ(sb_start_write_trylock(sb), 0);
	KT_EXPECT_EQ(freeze_super(sb), -EBUSY);
	down_write(&sb->s_umount);
	KT_EXPECT_EQ(do_remount_sb(sb, static_cast<int>(MS_RDONLY), nullptr, 0), -EBUSY);
	up_write(&sb->s_umount);
	KT_EXPECT_EQ(thaw_super(sb), 0);
	KT_EXPECT_EQ(thaw_super(sb), -EINVAL);
	KT_EXPECT_EQ(sb_start_write_trylock(sb), 1);
	sb_end_write(sb);

	kern_unmount(m);
	KT_EXPECT_EQ(unregister_filesystem(&kt_nodev_type), 0);
}

KTEST(fs_super, read_only_remount_waits_for_writers_then_refuses_write_access)
{
	KT_ASSERT(register_filesystem(&kt_nodev_type) == 0);
	struct vfsmount *m = kern_mount(&kt_nodev_type);
	KT_ASSERT(!IS_ERR(m));
	struct super_block *sb = m->mnt_sb;

	KT_ASSERT(mnt_want_write(m) == 0);
	down_write(&sb->s_umount);
	KT_EXPECT_EQ(do_remount_sb(sb, static_cast<int>(MS_RDONLY), nullptr, 0), -EBUSY);
	up_write(&sb->s_umount);
	KT_EXPECT(!(sb->s_flags & MS_RDONLY));
	mnt_drop_write(m);

	down_write(&sb->s_umount);
	KT_EXPECT_EQ(do_remount_sb(sb, static_cast<int>(MS_RDONLY), nullptr, 0), 0);
	up_write(&sb->s_umount);
	KT_EXPECT(sb->s_flags & MS_RDONLY);
	KT_EXPECT_EQ(mnt_want_write(m), -EROFS);
	KT_EXPECT_EQ(__mnt_is_readonly(m), 1);
	// Freezing a read-only instance goes straight to complete.
	KT_EXPECT_EQ(freeze_super(sb), 0);
	KT_EXPECT_EQ(sb->s_writers.frozen, static_cast<int>(SB_FREEZE_COMPLETE));
	KT_EXPECT_EQ(thaw_super(sb), 0);

	down_write(&sb->s_umount);
	KT_EXPECT_EQ(do_remount_sb(sb, 0, nullptr, 0), 0);
	up_write(&sb->s_umount);
	KT_EXPECT_EQ(mnt_want_write(m), 0);
	mnt_drop_write(m);

	kern_unmount(m);
	KT_EXPECT_EQ(unregister_filesystem(&kt_nodev_type), 0);
}

namespace {

int kt_failing_remount(struct super_block *, int *, char *)
{
	return -EIO;
}

const struct super_operations kt_failing_remount_sops = {
	.remount_fs = kt_failing_remount,
};

} // namespace

KTEST(fs_super, a_forced_remount_changes_the_flags_although_the_file_system_refuses)
{
	KT_ASSERT(register_filesystem(&kt_nodev_type) == 0);
	struct vfsmount *m = kern_mount(&kt_nodev_type);
	KT_ASSERT(!IS_ERR(m));
	struct super_block *sb = m->mnt_sb;
	const struct super_operations *saved = sb->s_op;
	sb->s_op = &kt_failing_remount_sops;

	down_write(&sb->s_umount);
	KT_EXPECT_EQ(do_remount_sb(sb, static_cast<int>(MS_RDONLY), nullptr, 0), -EIO);
	KT_EXPECT(!(sb->s_flags & MS_RDONLY));
	KT_EXPECT_EQ(sb->s_readonly_remount, 0);
	KT_EXPECT_EQ(do_remount_sb(sb, static_cast<int>(MS_RDONLY), nullptr, 1), 0);
	KT_EXPECT(sb->s_flags & MS_RDONLY);
	up_write(&sb->s_umount);

	sb->s_op = saved;
	kern_unmount(m);
	KT_EXPECT_EQ(unregister_filesystem(&kt_nodev_type), 0);
}

KTEST(fs_super, the_shrinker_stops_for_allocations_that_may_not_enter_file_systems)
{
	KT_ASSERT(register_filesystem(&kt_nodev_type) == 0);
	struct vfsmount *m = kern_mount(&kt_nodev_type);
	KT_ASSERT(!IS_ERR(m));
	struct super_block *sb = m->mnt_sb;
	struct shrink_control sc = {};
	sc.gfp_mask = GFP_NOFS;
	sc.nr_to_scan = 128;
	KT_EXPECT_EQ(sb->s_shrink.scan_objects(&sb->s_shrink, &sc), SHRINK_STOP);
	sc.gfp_mask = GFP_KERNEL;
	KT_EXPECT(sb->s_shrink.scan_objects(&sb->s_shrink, &sc) != SHRINK_STOP);
	KT_EXPECT_EQ(sb->s_shrink.seeks, DEFAULT_SEEKS);
	KT_EXPECT_EQ(sb->s_shrink.batch, 1024L);
	kern_unmount(m);
	KT_EXPECT_EQ(unregister_filesystem(&kt_nodev_type), 0);
}

KTEST(fs_super, fsync_without_a_method_is_invalid)
{
	static const struct file_operations no_fsync = {};
	struct file f = {};
	f.f_op = &no_fsync;
	KT_EXPECT_EQ(vfs_fsync(&f, 0), -EINVAL);
	KT_EXPECT_EQ(vfs_fsync_range(&f, 0, 10, 1), -EINVAL);
}

KTEST(fs_super, a_read_only_device_refuses_a_writable_remount)
{
	KT_ASSERT(register_filesystem(&kt_nodev_type) == 0);
	struct vfsmount *m = kern_mount(&kt_nodev_type);
	KT_ASSERT(!IS_ERR(m));
	struct super_block *sb = m->mnt_sb;
	down_write(&sb->s_umount);
	KT_EXPECT_EQ(do_remount_sb(sb, static_cast<int>(MS_RDONLY), nullptr, 0), 0);
	KT_ASSERT(sb->s_flags & MS_RDONLY);

	// Only the device's read-only policy is read: a stand-in will do.
	struct hd_struct part = {};
	struct block_device device = {};
	device.bd_part = &part;
	sb->s_bdev = &device;
	const int calls = remount_calls;
	const struct {
		int policy;
		int err;
	} rows[] = {{1, -EACCES}, {0, 0}};
	for (const auto &row : rows) {
		part.policy = row.policy;
		KT_EXPECT_EQ(do_remount_sb(sb, 0, nullptr, 0), row.err);
		KT_EXPECT_EQ(!(sb->s_flags & MS_RDONLY), row.err == 0);
	}
	// The refused remount never reached the file system.
	KT_EXPECT_EQ(remount_calls, calls + 1);
	sb->s_bdev = nullptr;
	up_write(&sb->s_umount);
	kern_unmount(m);
	KT_EXPECT_EQ(unregister_filesystem(&kt_nodev_type), 0);
}
