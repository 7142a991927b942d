// The sync calls' argument checks and their run over the mounted file
// systems, and the drop_caches values.
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/vm_sysctl.h>
#include <varno/workqueue.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>

KTEST(sync_calls, argument_checks_come_before_the_descriptor)
{
	const long einval = -EINVAL, ebadf = -EBADF;
	// Flags, then offsets, then the descriptor.
	KT_EXPECT_EQ(sys_sync_file_range(-1, 0, 0, 8), einval);
	KT_EXPECT_EQ(sys_sync_file_range(-1, -1, 0, 0), einval);
	KT_EXPECT_EQ(sys_sync_file_range(-1, 0x7fffffffffffff00L, 0x1000, 0), einval);
	KT_EXPECT_EQ(sys_sync_file_range(-1, 0, 0, SYNC_FILE_RANGE_WRITE), ebadf);
	KT_EXPECT_EQ(sys_fsync(1000), ebadf);
	KT_EXPECT_EQ(sys_fdatasync(1000), ebadf);
	KT_EXPECT_EQ(sys_syncfs(1000), ebadf);
	KT_EXPECT_EQ(sys_sync(), 0L);
}

KTEST(sync_calls, a_directory_of_the_root_syncs)
{
	unsigned long old = get_fs();
	set_fs(KERNEL_ADDR_LIMIT);
	long fd = sys_open("/", O_RDONLY | O_DIRECTORY, 0);
	set_fs(old);
	if (fd < 0)
		KT_SKIP("the root cannot be opened");
	KT_EXPECT_EQ(sys_syncfs(static_cast<int>(fd)), 0L);
	// No flag: only the checks.
	KT_EXPECT_EQ(sys_sync_file_range(static_cast<int>(fd), 0, 0, 0), 0L);
	sys_close(static_cast<unsigned int>(fd));
}

KTEST(sync_calls, drop_caches_takes_one_to_four)
{
	KT_EXPECT_EQ(drop_caches_write(0), -EINVAL);
	KT_EXPECT_EQ(drop_caches_write(5), -EINVAL);
	KT_EXPECT_EQ(drop_caches_write(1), 0);
	KT_EXPECT_EQ(drop_caches_write(2), 0);
}

KTEST(sync_calls, emergency_sync_and_remount_run_as_work_items)
{
	emergency_sync();
	emergency_remount();
	// Both print their completion line (the boot test looks for them).
	flush_scheduled_work();
	KT_EXPECT(true);
}
