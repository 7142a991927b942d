// Block device objects driven through tblk disks: special files bound to
// their device and unbound when their inode goes, path lookups and opens
// with their errors, a driver open that asks for the disk to be looked up
// again, stale partitions read again at an open, and the holder links of
// stacked disks.
#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>
#include <uapi/varno/stat.h>
#include <varno/blkdev.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/genhd.h>
#include <varno/kdev_t.h>
#include <varno/kernfs.h>
#include <varno/ktest.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/syscalls.h>
#include <varno/task_work.h>
#include <varno/tblk.h>
#include <varno/uaccess.h>

#include "../block/tblk_test_disk.h"

namespace {

bool have_root() { return current->fs && current->fs->root.mnt && current->fs->root.dentry; }

// A ramfs instance mounted on a fresh directory for one test, with the
// node "dev" naming a disk made in it; unmounted and removed at the end.
// The caller holds a KernelAddrLimitGuard.
class NodeMount {
public:
	NodeMount(const char *dir, unsigned long flags, dev_t devt) : dir_(dir)
	{
		snprintf(node_, sizeof(node_), "%s/dev", dir);
		snprintf(file_, sizeof(file_), "%s/file", dir);
		long mk = sys_mkdir(dir_, 0755);
		if (mk && mk != -EEXIST)
			return;
		if (sys_mount(const_cast<char *>("none"), const_cast<char *>(dir_), const_cast<char *>("ramfs"), flags,
			      nullptr))
			return;
		mounted_ = true;
		ok_ = sys_mknod(node_, S_IFBLK | 0600, new_encode_dev(devt)) == 0 &&
		      sys_mknod(file_, S_IFREG | 0600, 0) == 0;
	}
	~NodeMount()
	{
		task_work_run();
		flush_delayed_fput();
		if (mounted_)
			sys_umount(const_cast<char *>(dir_), 0);
		sys_rmdir(dir_);
	}
	NodeMount(const NodeMount &) = delete;
	NodeMount &operator=(const NodeMount &) = delete;

	bool ok() const { return ok_; }
	const char *node() const { return node_; }
	const char *file() const { return file_; }

private:
	const char *dir_;
	char node_[32];
	char file_[32];
	bool mounted_ = false;
	bool ok_ = false;
};

// A tblk disk that is made but not opened.
struct Disk : TblkTestDevice {
	Disk() : TblkTestDevice(tblk_basic_config(2048)) {}
};

// A driver open whose answers the test sets: first `restarts` times
// -ERESTARTSYS, then `answer`.
struct ScriptedOpen {
	int restarts;
	int answer;
	int calls;
};
ScriptedOpen script;

int scripted_open(struct block_device *, fmode_t)
{
	script.calls++;
	if (script.restarts > 0) {
		script.restarts--;
		return -ERESTARTSYS;
	}
	return script.answer;
}

// Gives the disk the scripted open for a scope, the rest of its
// operations as they were.
class ScriptedFops {
public:
	explicit ScriptedFops(struct gendisk *gd) : gd_(gd), saved_(gd->fops), fops_(*gd->fops)
	{
		fops_.open = scripted_open;
		gd_->fops = &fops_;
		script = {};
	}
	~ScriptedFops() { gd_->fops = saved_; }
	ScriptedFops(const ScriptedFops &) = delete;
	ScriptedFops &operator=(const ScriptedFops &) = delete;

private:
	struct gendisk *gd_;
	const struct block_device_operations *saved_;
	struct block_device_operations fops_;
};

} // namespace

// A special file's inode bound by a lookup holds the device and sits on its
// list; when the inode goes it is unbound and its reference dropped, so the
// device never keeps a freed inode.
KTEST(bdev, a_bound_special_file_is_unbound_when_its_inode_goes)
{
	if (!have_root())
		KT_SKIP("no root file system");
	Disk disk;
	KT_ASSERT(disk.ok());
	KernelAddrLimitGuard kds;
	NodeMount m("/bdkt", 0, disk_devt(disk.disk()));
	KT_ASSERT(m.ok());

	struct block_device *bdev = bdget_disk(disk.disk(), 0);
	KT_ASSERT(bdev);
	const int refs_before = atomic_read(&bdev->bd_inode->i_count);

	struct block_device *found = lookup_bdev(m.node());
	KT_ASSERT(!IS_ERR(found));
	KT_EXPECT(found == bdev);
	KT_EXPECT(!list_empty(&bdev->bd_inodes));
	struct path path;
	KT_ASSERT_EQ(kern_path(m.node(), 0, &path), 0);
	struct inode *special = path.dentry->d_inode;
	KT_EXPECT(special->i_bdev == bdev);
	KT_EXPECT(special->i_mapping == bdev->bd_inode->i_mapping);
	path_put(&path);
	bdput(found);
	// The binding keeps one reference of its own.
	KT_EXPECT_EQ(atomic_read(&bdev->bd_inode->i_count), refs_before + 1);

	// A second lookup finds the binding in place.
	found = lookup_bdev(m.node());
	KT_ASSERT(!IS_ERR(found));
	bdput(found);
	KT_EXPECT_EQ(atomic_read(&bdev->bd_inode->i_count), refs_before + 1);

	KT_ASSERT_EQ(sys_unlink(m.node()), 0);
	KT_EXPECT(list_empty(&bdev->bd_inodes));
	KT_EXPECT_EQ(atomic_read(&bdev->bd_inode->i_count), refs_before);
	bdput(bdev);
}

KTEST(bdev, path_lookups_and_opens_report_their_errors)
{
	if (!have_root())
		KT_SKIP("no root file system");
	Disk disk;
	KT_ASSERT(disk.ok());
	KernelAddrLimitGuard kds;
	NodeMount m("/bdkt", 0, disk_devt(disk.disk()));
	KT_ASSERT(m.ok());
	NodeMount nodev("/bdkt-nodev", MS_NODEV, disk_devt(disk.disk()));
	KT_ASSERT(nodev.ok());
	int holder;

	struct {
		const char *path;
		fmode_t mode;
		long err;
	} cases[] = {
		{"", FMODE_READ, -EINVAL},
		{nullptr, FMODE_READ, -EINVAL},
		{"/bdkt/missing", FMODE_READ, -ENOENT},
		{m.file(), FMODE_READ, -ENOTBLK},
		{nodev.node(), FMODE_READ, -EACCES},
	};
	for (auto &c : cases) {
		KT_EXPECT_EQ(PTR_ERR(lookup_bdev(c.path)), c.err);
		KT_EXPECT_EQ(PTR_ERR(blkdev_get_by_path(c.path, c.mode, nullptr)), c.err);
	}

	struct block_device *bdev = blkdev_get_by_path(m.node(), FMODE_READ | FMODE_WRITE | FMODE_EXCL, &holder);
	KT_ASSERT(!IS_ERR(bdev));
	KT_EXPECT(bdev->bd_holder == &holder);
	blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);

	// A write open of a read-only disk is closed again, its claim with it.
	set_disk_ro(disk.disk(), 1);
	KT_EXPECT_EQ(PTR_ERR(blkdev_get_by_path(m.node(), FMODE_READ | FMODE_WRITE | FMODE_EXCL, &holder)), -EACCES);
	bdev = blkdev_get_by_path(m.node(), FMODE_READ, nullptr);
	KT_ASSERT(!IS_ERR(bdev));
	KT_EXPECT_EQ(bdev->bd_openers, 1);
	KT_EXPECT(bdev->bd_holder == nullptr);
	KT_EXPECT_EQ(bdev->bd_holders, 0);
	blkdev_put(bdev, FMODE_READ);
	set_disk_ro(disk.disk(), 0);
	sys_unlink(m.node());
	sys_unlink(nodev.node());
}

// A driver that answers -ERESTARTSYS has its disk looked up again and asked
// once more; the open then takes the driver's final answer.
KTEST(bdev, a_restarted_driver_open_looks_the_disk_up_again)
{
	Disk disk;
	KT_ASSERT(disk.ok());
	ScriptedFops fops(disk.disk());
	script.restarts = 2;
	script.answer = 0;
	struct block_device *bdev = bdget_disk(disk.disk(), 0);
	KT_ASSERT(bdev);
	KT_ASSERT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), 0);
	KT_EXPECT_EQ(script.calls, 3);
	KT_EXPECT_EQ(bdev->bd_openers, 1);
	KT_EXPECT_EQ(i_size_read(bdev->bd_inode), static_cast<loff_t>(2048 * 512));
	blkdev_put(bdev, FMODE_READ);

	// Any other error fails the open and leaves the device closed.
	script = {0, -EIO, 0};
	bdev = bdget_disk(disk.disk(), 0);
	KT_ASSERT(bdev);
	const int refs = atomic_read(&bdev->bd_inode->i_count);
	KT_EXPECT_EQ(blkdev_get(bdgrab(bdev), FMODE_READ, nullptr), -EIO);
	KT_EXPECT_EQ(script.calls, 1);
	KT_EXPECT_EQ(bdev->bd_openers, 0);
	KT_EXPECT(bdev->bd_disk == nullptr && bdev->bd_part == nullptr && bdev->bd_contains == nullptr);
	KT_EXPECT_EQ(atomic_read(&bdev->bd_inode->i_count), refs);
	bdput(bdev);
}

// Partitions marked stale are read again when an open of the whole disk
// works, the first open and later ones alike, and stay marked when the
// driver refuses the open.
KTEST(bdev, stale_partitions_are_read_again_at_an_open_that_works)
{
	Disk disk;
	KT_ASSERT(disk.ok());
	struct gendisk *gd = disk.disk();
	gd->flags |= GENHD_FL_EXT_DEVT; // room for partitions on a one-minor disk
	ScriptedFops fops(gd);
	struct block_device *whole = bdget_disk(gd, 0);
	KT_ASSERT(whole);

	static const bool first_opens[] = {true, false};
	for (bool first_open : first_opens) {
		KT_ASSERT(!IS_ERR(add_partition(gd, 1, 64, 128, 0, nullptr)));
		script = {0, 0, 0};
		if (!first_open)
			KT_ASSERT_EQ(blkdev_get(bdgrab(whole), FMODE_READ, nullptr), 0);
		whole->bd_invalidated = 1;
		// A refused open leaves the table and the mark alone.
		script.answer = -EIO;
		KT_EXPECT_EQ(blkdev_get(bdgrab(whole), FMODE_READ, nullptr), -EIO);
		KT_EXPECT_EQ(whole->bd_invalidated, 1);
		struct hd_struct *p1 = disk_get_part(gd, 1);
		KT_EXPECT(p1 != nullptr);
		disk_put_part(p1);
		// No reader knows the empty disk: the rescan leaves it whole.
		script.answer = 0;
		KT_EXPECT_EQ(blkdev_get(bdgrab(whole), FMODE_READ, nullptr), 0);
		KT_EXPECT_EQ(whole->bd_invalidated, 0);
		p1 = disk_get_part(gd, 1);
		KT_EXPECT(p1 == nullptr);
		disk_put_part(p1);
		blkdev_put(whole, FMODE_READ);
		if (!first_open)
			blkdev_put(whole, FMODE_READ);
		KT_EXPECT_EQ(whole->bd_openers, 0);
	}
	bdput(whole);
}

// A disk stacked on a claimed device shows in the device's "holders"
// directory and the device in the disk's "slaves" directory; asking twice
// counts, and the links go with the last withdrawal.
KTEST(bdev, holder_links_are_counted_and_withdrawn_with_the_last_unlink)
{
	Disk lower, upper;
	KT_ASSERT(lower.ok() && upper.ok());
	int holder;
	struct block_device *bdev = bdget_disk(lower.disk(), 0);
	KT_ASSERT(bdev);
	KT_ASSERT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_EXCL, &holder), 0);
	struct kobject *holders = lower.disk()->part0.holder_dir;
	struct kobject *slaves = upper.disk()->slave_dir;
	KT_ASSERT(holders && slaves && holders->sd && slaves->sd);
	const char *lower_name = dev_name(disk_to_dev(lower.disk()));
	const char *upper_name = dev_name(disk_to_dev(upper.disk()));
	auto linked = [&] {
		struct kernfs_node *a = kernfs_find_and_get(slaves->sd, lower_name);
		struct kernfs_node *b = kernfs_find_and_get(holders->sd, upper_name);
		bool both = a && b, either = a || b;
		kernfs_put(a);
		kernfs_put(b);
		return both ? 2 : either ? 1 : 0;
	};

	KT_EXPECT_EQ(linked(), 0);
	KT_ASSERT_EQ(bd_link_disk_holder(bdev, upper.disk()), 0);
	KT_EXPECT_EQ(linked(), 2);
	KT_EXPECT_EQ(bd_link_disk_holder(bdev, upper.disk()), 0);
	bd_unlink_disk_holder(bdev, upper.disk());
	KT_EXPECT_EQ(linked(), 2);
	bd_unlink_disk_holder(bdev, upper.disk());
	KT_EXPECT_EQ(linked(), 0);
	KT_EXPECT(list_empty(&bdev->bd_holder_disks));
	blkdev_put(bdev, FMODE_READ | FMODE_EXCL);
}
