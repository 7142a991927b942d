// What a boot loader's archive left in the root file system. Run by name
// from boot tests that pass the archives the host tests' fixtures script
// makes: a small tree (etc/conf/hello.txt, big.bin, the symbolic link
// "link"), and one whose big file the start-up root cannot hold.
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/initrd.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>

namespace {

} // namespace

KTEST_MANUAL(initramfs, archive_tree)
{
	KernelAddrLimitGuard ds;
	struct stat st;

	// The area is given back once unpacked.
	KT_EXPECT_EQ(initrd_start, 0ul);

	KT_ASSERT(sys_newlstat("/etc/conf", &st) == 0);
	KT_EXPECT_EQ(st.st_mode & S_IFMT, static_cast<unsigned>(S_IFDIR));
	// Directory times are set last, after their entries were made.
	KT_EXPECT_EQ(st.st_mtime, 1000000000ul);

	char buf[64];
	memset(buf, 0, sizeof(buf));
	long fd = sys_open("/etc/conf/hello.txt", O_RDONLY, 0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(sys_read(static_cast<unsigned>(fd), buf, sizeof(buf) - 1), 23);
	KT_EXPECT_STREQ(buf, "hello from the archive\n");
	sys_close(static_cast<unsigned>(fd));

	KT_ASSERT(sys_newlstat("/big.bin", &st) == 0);
	KT_EXPECT_EQ(st.st_size, 49024l);
	KT_EXPECT_EQ(st.st_mtime, 1000000000ul);

	memset(buf, 0, sizeof(buf));
	KT_EXPECT_EQ(sys_readlink("/link", buf, sizeof(buf)), 18);
	KT_EXPECT_STREQ(buf, "etc/conf/hello.txt");
}

// first.txt, then fill.bin (64 MiB, more than the root of a 128 MiB machine
// holds), then last.txt: the file that did not fit is gone rather than
// left with zeros where its data should be, and unpacking stopped there.
KTEST_MANUAL(initramfs, full_root)
{
	KernelAddrLimitGuard ds;
	struct stat st;

	char buf[64];
	memset(buf, 0, sizeof(buf));
	long fd = sys_open("/first.txt", O_RDONLY, 0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(sys_read(static_cast<unsigned>(fd), buf, sizeof(buf) - 1), 20);
	KT_EXPECT_STREQ(buf, "before the big file\n");
	sys_close(static_cast<unsigned>(fd));

	KT_EXPECT_EQ(sys_newlstat("/fill.bin", &st), static_cast<long>(-ENOENT));
	KT_EXPECT_EQ(sys_newlstat("/last.txt", &st), static_cast<long>(-ENOENT));
}
