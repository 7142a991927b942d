// In-kernel tests of the name and inode caches under a real file system: a
// ramfs instance mounted, filled, emptied and unmounted through the system
// calls with a kernel address limit.
#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/fs_struct.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/task_work.h>
#include <varno/uaccess.h>

namespace {

bool have_root() { return current->fs && current->fs->root.mnt && current->fs->root.dentry; }

} // namespace

KTEST(dcache_ramfs, a_mounted_tree_is_cached_and_torn_down)
{
	if (!have_root())
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	const long mk = sys_mkdir("/dcr", 0755);
	KT_ASSERT(mk == 0 || mk == -EEXIST);

	task_work_run();
	flush_delayed_fput();
	const long dentries_before = get_nr_dentry();
	const long inodes_before = get_nr_inodes();
	if (sys_mount(const_cast<char *>("none"), const_cast<char *>("/dcr"), const_cast<char *>("ramfs"), 0, nullptr))
		KT_SKIP("no ramfs to mount");

	KT_EXPECT_EQ(sys_mkdir("/dcr/d", 0755), 0);
	KT_EXPECT_EQ(sys_mknod("/dcr/d/f", S_IFREG | 0644, 0), 0);
	KT_EXPECT_EQ(sys_mknod("/dcr/d/g", S_IFREG | 0644, 0), 0);
	const long fd = sys_open("/dcr/d/w", O_CREAT | O_WRONLY, 0600);
	KT_EXPECT(fd >= 0);
	if (fd >= 0) {
		static const char data[] = "some bytes for the page cache";
		KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(fd), data, sizeof(data)), static_cast<long>(sizeof(data)));
		KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(fd)), 0);
	}
	KT_EXPECT_EQ(sys_sync(), 0);

	// The names are cached: both lookups find the file's dentry under its
	// parent, the file system pinning it besides our reference.
	struct path path;
	KT_ASSERT(kern_path("/dcr/d/f", 0, &path) == 0);
	struct dentry *f = path.dentry;
	struct dentry *d = f->d_parent;
	KT_EXPECT(d_is_file(f));
	KT_EXPECT(!d_unhashed(f));
	KT_EXPECT(d_count(f) >= 2U);
	struct qstr q = ktest_name("f");
	struct dentry *found = d_lookup(d, &q);
	KT_EXPECT(found == f);
	dput(found);
	rcu_read_lock();
	unsigned seq;
	KT_EXPECT(__d_lookup_rcu(d, &q, &seq) == f);
	rcu_read_unlock();
	path_put(&path);

	// Unlinking ends the inode at once: nothing else holds it.
	const long inodes_with_files = get_nr_inodes();
	KT_EXPECT_EQ(sys_unlink("/dcr/d/f"), 0);
	KT_EXPECT_EQ(get_nr_inodes(), inodes_with_files - 1);
	// The name is gone or known not to exist.
	found = d_lookup(d, &q);
	if (found) {
		KT_EXPECT(d_is_negative(found));
		dput(found);
	}

	// A kernel caller's last fput is deferred: finish it, or the file
	// still holds the mount.
	task_work_run();
	flush_delayed_fput();

	// The rest goes with the instance, with nothing reported still in use.
	KT_EXPECT_EQ(sys_umount(const_cast<char *>("/dcr"), 0), 0);
	KT_EXPECT_EQ(get_nr_dentry(), dentries_before);
	KT_EXPECT_EQ(get_nr_inodes(), inodes_before);
	KT_EXPECT_EQ(sys_rmdir("/dcr"), 0);
}
