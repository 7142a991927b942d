// ramfs through the system calls, on the start-up root and on mounts of its
// own: the start-up archive's tree, files written and read back, renames,
// links and removals, directory listings, link counts, statfs, symbolic
// links and the mount options.
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/mmzone.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include <uapi/varno/dirent.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>
#include <uapi/varno/stat.h>
#include <varno/shmem_fs.h>

#include "internal.h"

namespace {


long stat_of(const char *name, struct stat *st)
{
	memset(st, 0, sizeof(*st));
	return sys_newlstat(name, st);
}

// The names a directory lists, as "name,name,..." in listing order.
long list_dir(const char *dir, char *out, size_t outsz, int *count)
{
	long fd = sys_open(dir, O_RDONLY | O_DIRECTORY, 0);
	if (fd < 0)
		return fd;
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	out[0] = '\0';
	*count = 0;
	long n;
	while ((n = sys_getdents64(static_cast<unsigned>(fd), reinterpret_cast<struct varno_dirent64 *>(buf), 4096)) > 0) {
		for (long off = 0; off < n;) {
			auto *d = reinterpret_cast<struct varno_dirent64 *>(buf + off);
			strlcat(out, d->d_name, outsz);
			strlcat(out, ",", outsz);
			++*count;
			off += d->d_reclen;
		}
	}
	kfree(buf);
	sys_close(static_cast<unsigned>(fd));
	return n;
}

// Whether this boot's options leave the start-up root on tmpfs: no root=,
// and no rootfstype= unless it names tmpfs.
bool boot_wants_tmpfs_root()
{
	bool tmpfs = true;
	const char *p = saved_command_line;
	while (p && *p) {
		while (*p == ' ')
			p++;
		const char *end = p;
		while (*end && *end != ' ')
			end++;
		const size_t n = static_cast<size_t>(end - p);
		if (n == 2 && !strncmp(p, "--", 2))
			break; // the rest is the first program's
		if (n >= 5 && !strncmp(p, "root=", 5))
			return false;
		if (n >= 11 && !strncmp(p, "rootfstype=", 11)) {
			tmpfs = false;
			for (const char *q = p + 11; q + 5 <= end; q++)
				if (!strncmp(q, "tmpfs", 5))
					tmpfs = true;
		}
		p = end;
	}
	return tmpfs;
}

} // namespace

KTEST(ramfs, startup_archive_tree)
{
	KernelAddrLimitGuard ds;
	struct stat st;
	KT_ASSERT(stat_of("/dev", &st) == 0);
	KT_EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
	KT_ASSERT(stat_of("/root", &st) == 0);
	KT_EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
	KT_ASSERT(stat_of("/dev/console", &st) == 0);
	KT_EXPECT_EQ(st.st_mode, S_IFCHR | 0600u);
	KT_EXPECT_EQ(st.st_rdev, 0x501ul); // 5:1
	KT_EXPECT_EQ(st.st_uid, 0u);

	struct statfs sf;
	memset(&sf, 0, sizeof(sf));
	KT_ASSERT(sys_statfs("/", &sf) == 0);
	// The start-up root is tmpfs, limited to half the RAM, unless the
	// boot options asked for ramfs.
	if (boot_wants_tmpfs_root()) {
		KT_EXPECT_EQ(sf.f_type, static_cast<long>(TMPFS_MAGIC));
		KT_EXPECT_EQ(sf.f_blocks, totalram_pages / 2);
	} else {
		KT_EXPECT_EQ(sf.f_type, static_cast<long>(RAMFS_MAGIC));
		KT_EXPECT_EQ(sf.f_blocks, 0ul);
	}
	KT_EXPECT_EQ(sf.f_bsize, 4096);
	KT_EXPECT_EQ(sf.f_namelen, 255);
}

KTEST(ramfs, write_read_back_and_truncate)
{
	KernelAddrLimitGuard ds;
	KtestNoUmask um;
	KT_ASSERT(sys_mkdir("/rkt", 0755) == 0);
	long fd = sys_open("/rkt/data", O_CREAT | O_RDWR | O_EXCL, 0640);
	KT_ASSERT(fd >= 0);
	const size_t len = 3 * 4096 + 123;
	char *out = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	char *in = static_cast<char *>(kzalloc(len, GFP_KERNEL));
	KT_ASSERT(out && in);
	for (size_t i = 0; i < len; i++)
		out[i] = static_cast<char>(i * 7 + (i >> 9));
	KT_EXPECT_EQ(sys_write(static_cast<unsigned>(fd), out, len), static_cast<long>(len));
	KT_EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_SET), 0);
	KT_EXPECT_EQ(sys_read(static_cast<unsigned>(fd), in, len), static_cast<long>(len));
	KT_EXPECT(memcmp(in, out, len) == 0);
	// A write past the end leaves zeros in the hole.
	KT_EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), 5 * 4096, SEEK_SET), 5 * 4096);
	KT_EXPECT_EQ(sys_write(static_cast<unsigned>(fd), "end", 3), 3);
	KT_EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), static_cast<long>(len), SEEK_SET), static_cast<long>(len));
	memset(in, 0x55, 64);
	KT_EXPECT_EQ(sys_read(static_cast<unsigned>(fd), in, 64), 64);
	bool zeros = true;
	for (int i = 0; i < 64; i++)
		zeros = zeros && in[i] == 0;
	KT_EXPECT(zeros);

	struct stat st;
	KT_ASSERT(stat_of("/rkt/data", &st) == 0);
	KT_EXPECT_EQ(st.st_size, 5 * 4096 + 3);
	KT_EXPECT_EQ(st.st_mode, S_IFREG | 0640u);
	KT_EXPECT_EQ(st.st_nlink, 1ul);
	KT_EXPECT(st.st_blocks > 0);

	KT_EXPECT_EQ(sys_ftruncate(static_cast<unsigned>(fd), 10), 0);
	KT_ASSERT(stat_of("/rkt/data", &st) == 0);
	KT_EXPECT_EQ(st.st_size, 10);
	KT_EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
	kfree(out);
	kfree(in);
	KT_EXPECT_EQ(sys_unlink("/rkt/data"), 0);
	KT_EXPECT_EQ(sys_rmdir("/rkt"), 0);
}

KTEST(ramfs, names_links_and_counts)
{
	KernelAddrLimitGuard ds;
	KtestNoUmask um;
	struct stat st;
	KT_ASSERT(sys_mkdir("/rkn", 0755) == 0);
	KT_ASSERT(stat_of("/rkn", &st) == 0);
	KT_EXPECT_EQ(st.st_nlink, 2ul);
	KT_ASSERT(sys_mkdir("/rkn/sub", 0700) == 0);
	KT_ASSERT(stat_of("/rkn", &st) == 0);
	KT_EXPECT_EQ(st.st_nlink, 3ul); // a new directory raises its parent's count

	long fd = sys_open("/rkn/sub/f", O_CREAT | O_WRONLY, 0600);
	KT_ASSERT(fd >= 0);
	sys_close(static_cast<unsigned>(fd));
	KT_EXPECT_EQ(sys_rmdir("/rkn/sub"), -ENOTEMPTY);

	KT_EXPECT_EQ(sys_link("/rkn/sub/f", "/rkn/g"), 0);
	KT_ASSERT(stat_of("/rkn/g", &st) == 0);
	KT_EXPECT_EQ(st.st_nlink, 2ul);
	KT_EXPECT_EQ(sys_rename("/rkn/g", "/rkn/h"), 0);
	KT_EXPECT_EQ(stat_of("/rkn/g", &st), -ENOENT);
	KT_EXPECT_EQ(stat_of("/rkn/h", &st), 0);
	KT_EXPECT_EQ(sys_unlink("/rkn/h"), 0);
	KT_ASSERT(stat_of("/rkn/sub/f", &st) == 0);
	KT_EXPECT_EQ(st.st_nlink, 1ul);

	// A directory moved into another moves its ".." count along.
	KT_ASSERT(sys_mkdir("/rkn/other", 0755) == 0);
	KT_EXPECT_EQ(sys_rename("/rkn/sub", "/rkn/other/sub"), 0);
	KT_ASSERT(stat_of("/rkn/other", &st) == 0);
	KT_EXPECT_EQ(st.st_nlink, 3ul);
	KT_ASSERT(stat_of("/rkn", &st) == 0);
	KT_EXPECT_EQ(st.st_nlink, 3ul);

	// The target of a symbolic link is kept as given.
	KT_EXPECT_EQ(sys_symlink("other/sub/f", "/rkn/ln"), 0);
	char buf[32];
	memset(buf, 0, sizeof(buf));
	KT_EXPECT_EQ(sys_readlink("/rkn/ln", buf, sizeof(buf)), 11);
	KT_EXPECT_STREQ(buf, "other/sub/f");
	KT_ASSERT(stat_of("/rkn/ln", &st) == 0);
	KT_EXPECT_EQ(st.st_mode, S_IFLNK | 0777u);
	KT_EXPECT_EQ(sys_newstat("/rkn/ln", &st), 0);
	KT_EXPECT_EQ(st.st_mode & S_IFMT, static_cast<unsigned>(S_IFREG));

	KT_EXPECT_EQ(sys_unlink("/rkn/ln"), 0);
	KT_EXPECT_EQ(sys_unlink("/rkn/other/sub/f"), 0);
	KT_EXPECT_EQ(sys_rmdir("/rkn/other/sub"), 0);
	KT_EXPECT_EQ(sys_rmdir("/rkn/other"), 0);
	KT_ASSERT(stat_of("/rkn", &st) == 0);
	KT_EXPECT_EQ(st.st_nlink, 2ul);
	KT_EXPECT_EQ(sys_rmdir("/rkn"), 0);
}

KTEST(ramfs, directory_listing)
{
	KernelAddrLimitGuard ds;
	KtestNoUmask um;
	KT_ASSERT(sys_mkdir("/rkd", 0755) == 0);
	static const char *const files[] = {"/rkd/alpha", "/rkd/beta", "/rkd/gamma"};
	for (const char *n : files) {
		long fd = sys_open(n, O_CREAT | O_WRONLY, 0644);
		KT_ASSERT(fd >= 0);
		sys_close(static_cast<unsigned>(fd));
	}
	KT_ASSERT(sys_mkdir("/rkd/delta", 0755) == 0);
	KT_EXPECT_EQ(sys_unlink("/rkd/beta"), 0);

	char names[256];
	int count = 0;
	KT_EXPECT_EQ(list_dir("/rkd", names, sizeof(names), &count), 0);
	KT_EXPECT_EQ(count, 5);
	KT_EXPECT(strncmp(names, ".,..,", 5) == 0);
	KT_EXPECT(strstr(names, ",alpha,") != nullptr);
	KT_EXPECT(strstr(names, ",gamma,") != nullptr);
	KT_EXPECT(strstr(names, ",delta,") != nullptr);
	KT_EXPECT(strstr(names, "beta") == nullptr);

	KT_EXPECT_EQ(sys_unlink("/rkd/alpha"), 0);
	KT_EXPECT_EQ(sys_unlink("/rkd/gamma"), 0);
	KT_EXPECT_EQ(sys_rmdir("/rkd/delta"), 0);
	KT_EXPECT_EQ(list_dir("/rkd", names, sizeof(names), &count), 0);
	KT_EXPECT_EQ(count, 2);
	KT_EXPECT_EQ(sys_rmdir("/rkd"), 0);
}

KTEST(ramfs, mount_options)
{
	KernelAddrLimitGuard ds;
	KtestNoUmask um;
	struct stat st;
	KT_ASSERT(sys_mkdir("/rkm", 0755) == 0);
	KT_ASSERT(sys_mount(const_cast<char *>("none"), const_cast<char *>("/rkm"), const_cast<char *>("ramfs"), 0,
			    const_cast<char *>("mode=1777,size=10M")) == 0);
	KT_ASSERT(stat_of("/rkm", &st) == 0);
	KT_EXPECT_EQ(st.st_mode, S_IFDIR | 01777u);
	long fd = sys_open("/rkm/f", O_CREAT | O_WRONLY, 0644);
	KT_EXPECT(fd >= 0);
	if (fd >= 0) {
		KT_EXPECT_EQ(sys_write(static_cast<unsigned>(fd), "x", 1), 1);
		sys_close(static_cast<unsigned>(fd));
	}
	// Unmounting drops everything the instance held (the last file
	// reference goes through the delayed release first).
	flush_delayed_fput();
	KT_EXPECT_EQ(sys_umount(const_cast<char *>("/rkm"), 0), 0);
	KT_EXPECT_EQ(stat_of("/rkm/f", &st), -ENOENT);

	KT_EXPECT_EQ(sys_mount(const_cast<char *>("none"), const_cast<char *>("/rkm"), const_cast<char *>("ramfs"), 0,
			       const_cast<char *>("mode=9")),
		     -EINVAL);
	KT_EXPECT_EQ(sys_mount(const_cast<char *>("none"), const_cast<char *>("/rkm"), const_cast<char *>("rootfs"), 0,
			       nullptr),
		     -ENODEV);
	KT_EXPECT_EQ(sys_rmdir("/rkm"), 0);
}
