// Tests of the file calls on the root file system: open flags, truncation,
// the access check, working directories, modes, reads and writes through
// the page cache, and directory listings.
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/namei.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/task_work.h>
#include <varno/uaccess.h>
#include <uapi/varno/dirent.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/stat.h>

namespace {

constexpr long err(int e) { return -static_cast<long>(e); }

// A private descriptor table and the kernel-wide address limit, with the
// working directory put back at the root at the end.
class on_rootfs : public KtestPrivateFiles {
public:
	on_rootfs() : ok_(sys_access("/", 0) == 0) {}
	~on_rootfs() { sys_chdir("/"); }
	bool ok() const { return ok_; }

private:
	bool ok_;
};

long file_size(unsigned int fd)
{
	struct file *f = fget(fd);
	if (!f)
		return -1;
	long size = i_size_read(file_inode(f));
	fput(f);
	return size;
}

unsigned int file_mode(unsigned int fd)
{
	struct file *f = fget_raw(fd);
	if (!f)
		return 0;
	unsigned int mode = file_inode(f)->i_mode;
	fput(f);
	return mode;
}

// Runs the final release of the files closed so far, whether it was left
// to the task's return or to the worker.
void release_closed_files()
{
	task_work_run();
	flush_delayed_fput();
}

} // namespace

KTEST(file_rootfs, open_flags)
{
	on_rootfs r;
	if (!r.ok())
		KT_SKIP("no root file system");
	KT_ASSERT_EQ(sys_mkdir("/ftest_open", 0755), 0L);
	// Creation, reading back, and the flags kept in the file.
	long fd = sys_open("/ftest_open/a", O_CREAT | O_EXCL | O_RDWR, 0644);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(fd), "hello world", 11), 11L);
	KT_EXPECT_EQ(sys_lseek(static_cast<unsigned int>(fd), 0, SEEK_SET), 0L);
	char buf[32] = {};
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), buf, sizeof(buf)), 11L);
	KT_EXPECT(memcmp(buf, "hello world", 11) == 0);
	KT_EXPECT_EQ(sys_fcntl(static_cast<unsigned int>(fd), F_GETFL, 0), static_cast<long>(O_RDWR | O_LARGEFILE));
	// The only hole is the one at the end.
	KT_EXPECT_EQ(sys_lseek(static_cast<unsigned int>(fd), 0, SEEK_HOLE), 11L);
	KT_EXPECT_EQ(sys_lseek(static_cast<unsigned int>(fd), 11, SEEK_DATA), err(ENXIO));
	int avail = 0;
	KT_EXPECT_EQ(sys_lseek(static_cast<unsigned int>(fd), 4, SEEK_SET), 4L);
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), FIONREAD, reinterpret_cast<unsigned long>(&avail)), 0L);
	KT_EXPECT_EQ(avail, 7);
	KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(fd)), 0L);
	KT_EXPECT_EQ(sys_open("/ftest_open/a", O_CREAT | O_EXCL | O_RDWR, 0644), err(EEXIST));

	// O_TMPFILE read-only, or with O_CREAT: EINVAL before any lookup.
	KT_EXPECT_EQ(sys_open("/ftest_open", O_TMPFILE | O_RDONLY, 0600), err(EINVAL));
	KT_EXPECT_EQ(sys_open("/ftest_open", O_TMPFILE | O_CREAT | O_RDWR, 0600), err(EINVAL));
	// O_PATH keeps only O_PATH of the flags asked for.
	fd = sys_open("/ftest_open/a", O_PATH | O_TRUNC | O_APPEND, 0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(sys_fcntl(static_cast<unsigned int>(fd), F_GETFL, 0), static_cast<long>(O_PATH));
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), buf, 1), err(EBADF));
	KT_EXPECT_EQ(file_size(static_cast<unsigned int>(fd)), -1L); // fget refuses path-only files
	sys_close(static_cast<unsigned int>(fd));
	// O_SYNC brings O_DSYNC.
	fd = sys_open("/ftest_open/a", O_RDONLY | O_SYNC, 0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(sys_fcntl(static_cast<unsigned int>(fd), F_GETFL, 0) & O_SYNC, static_cast<long>(O_SYNC));
	sys_close(static_cast<unsigned int>(fd));
	// Access mode 3: neither read nor write.
	fd = sys_open("/ftest_open/a", 3, 0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), buf, 1), err(EBADF));
	KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(fd), buf, 1), err(EBADF));
	sys_close(static_cast<unsigned int>(fd));
	// O_CLOEXEC goes to the descriptor, not the file.
	fd = sys_open("/ftest_open/a", O_RDONLY | O_CLOEXEC, 0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(sys_fcntl(static_cast<unsigned int>(fd), F_GETFD, 0), static_cast<long>(FD_CLOEXEC));
	KT_EXPECT_EQ(sys_fcntl(static_cast<unsigned int>(fd), F_GETFL, 0) & O_CLOEXEC, 0L);
	// O_DIRECTORY on a file, a file as a directory.
	KT_EXPECT_EQ(sys_open("/ftest_open/a", O_RDONLY | O_DIRECTORY, 0), err(ENOTDIR));
	KT_EXPECT_EQ(sys_open("/ftest_open/a/x", O_RDONLY, 0), err(ENOTDIR));
	KT_EXPECT_EQ(sys_open("/ftest_open/missing", O_RDONLY, 0), err(ENOENT));
	// Writing a directory is refused.
	KT_EXPECT_EQ(sys_open("/ftest_open", O_RDWR, 0), err(EISDIR));
	sys_close(static_cast<unsigned int>(fd));

	// creat truncates an existing file.
	fd = sys_creat("/ftest_open/a", 0644);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(file_size(static_cast<unsigned int>(fd)), 0L);
	KT_EXPECT_EQ(sys_fcntl(static_cast<unsigned int>(fd), F_GETFL, 0), static_cast<long>(O_WRONLY | O_LARGEFILE));
	sys_close(static_cast<unsigned int>(fd));
	KT_EXPECT_EQ(sys_unlink("/ftest_open/a"), 0L);
	KT_EXPECT_EQ(sys_rmdir("/ftest_open"), 0L);
}

// An open leaves the file with one reference on the dentry it opened, and
// an open that fails in the open sequence leaves the count as it was.
KTEST(file_rootfs, open_keeps_dentry_count)
{
	on_rootfs r;
	if (!r.ok())
		KT_SKIP("no root file system");
	long fd = sys_open("/ftest_open_refs", O_CREAT | O_EXCL | O_WRONLY, 0644);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(fd)), 0L);
	release_closed_files();
	struct path path;
	KT_ASSERT_EQ(kern_path("/ftest_open_refs", 0, &path), 0);
	const unsigned int base = d_count(path.dentry);

	fd = sys_open("/ftest_open_refs", O_RDONLY, 0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(d_count(path.dentry), base + 1);
	KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(fd)), 0L);
	release_closed_files();
	KT_EXPECT_EQ(d_count(path.dentry), base);

	// Writing denied, as for a running program: the open sequence fails
	// after the file was given the path.
	struct inode *inode = path.dentry->d_inode;
	atomic_dec(&inode->i_writecount);
	KT_EXPECT_EQ(sys_open("/ftest_open_refs", O_WRONLY, 0), err(ETXTBSY));
	atomic_inc(&inode->i_writecount);
	KT_EXPECT_EQ(d_count(path.dentry), base);

	path_put(&path);
	KT_EXPECT_EQ(sys_unlink("/ftest_open_refs"), 0L);
}

KTEST(file_rootfs, truncate_access_fallocate)
{
	on_rootfs r;
	if (!r.ok())
		KT_SKIP("no root file system");
	KT_ASSERT_EQ(sys_mkdir("/ftest_trunc", 0755), 0L);
	long fd = sys_open("/ftest_trunc/f", O_CREAT | O_RDWR, 0644);
	KT_ASSERT(fd >= 0);
	const unsigned int ufd = static_cast<unsigned int>(fd);
	KT_EXPECT_EQ(sys_ftruncate(ufd, 5000), 0L);
	KT_EXPECT_EQ(file_size(ufd), 5000L);
	char buf[16];
	KT_EXPECT_EQ(sys_lseek(ufd, 4990, SEEK_SET), 4990L);
	KT_EXPECT_EQ(sys_read(ufd, buf, sizeof(buf)), 10L);
	KT_EXPECT_EQ(buf[0], 0);
	KT_EXPECT_EQ(sys_truncate("/ftest_trunc/f", 100), 0L);
	KT_EXPECT_EQ(file_size(ufd), 100L);
	KT_EXPECT_EQ(sys_ftruncate(ufd, static_cast<unsigned long>(-1L)), err(EINVAL));
	KT_EXPECT_EQ(sys_truncate("/ftest_trunc/f", -1), err(EINVAL));
	KT_EXPECT_EQ(sys_truncate("/ftest_trunc", 0), err(EISDIR));
	KT_EXPECT_EQ(sys_ftruncate(77, 0), err(EBADF));
	long ro = sys_open("/ftest_trunc/f", O_RDONLY, 0);
	KT_ASSERT(ro >= 0);
	KT_EXPECT_EQ(sys_ftruncate(static_cast<unsigned int>(ro), 0), err(EINVAL));
	long dir = sys_open("/ftest_trunc", O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(dir >= 0);
	KT_EXPECT_EQ(sys_ftruncate(static_cast<unsigned int>(dir), 0), err(EINVAL));

	// Preallocation: the argument checks in their order.
	KT_EXPECT_EQ(sys_fallocate(static_cast<int>(fd), 0, -1, 10), err(EINVAL));
	KT_EXPECT_EQ(sys_fallocate(static_cast<int>(fd), 0, 0, 0), err(EINVAL));
	KT_EXPECT_EQ(sys_fallocate(static_cast<int>(fd), 0x40, 0, 10), err(EOPNOTSUPP));
	KT_EXPECT_EQ(sys_fallocate(static_cast<int>(fd), FALLOC_FL_PUNCH_HOLE, 0, 10), err(EOPNOTSUPP));
	KT_EXPECT_EQ(sys_fallocate(static_cast<int>(fd), FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_KEEP_SIZE, 0, 10),
		     err(EINVAL));
	KT_EXPECT_EQ(sys_fallocate(static_cast<int>(ro), 0, 0, 10), err(EBADF));
	KT_EXPECT_EQ(sys_fallocate(static_cast<int>(fd), 0, 0x7fffffffffffff00L, 0x1000), err(EFBIG));

	// The access check.
	KT_EXPECT_EQ(sys_access("/ftest_trunc/f", 8), err(EINVAL));
	KT_EXPECT_EQ(sys_access("/ftest_trunc/f", 0), 0L);
	KT_EXPECT_EQ(sys_access("/ftest_trunc/f", 4 | 2), 0L);
	KT_EXPECT_EQ(sys_access("/ftest_trunc/nothing", 0), err(ENOENT));

	// Modes.
	KT_EXPECT_EQ(sys_chmod("/ftest_trunc/f", 0600), 0L);
	KT_EXPECT_EQ(file_mode(ufd), static_cast<unsigned int>(S_IFREG | 0600));
	KT_EXPECT_EQ(sys_fchmod(ufd, 07644), 0L);
	KT_EXPECT_EQ(file_mode(ufd) & 07777, 07644u);
	KT_EXPECT_EQ(sys_fchmod(99, 0600), err(EBADF));

	sys_close(static_cast<unsigned int>(dir));
	sys_close(static_cast<unsigned int>(ro));
	sys_close(ufd);
	KT_EXPECT_EQ(sys_unlink("/ftest_trunc/f"), 0L);
	KT_EXPECT_EQ(sys_rmdir("/ftest_trunc"), 0L);
}

KTEST(file_rootfs, chdir_and_relative_open)
{
	on_rootfs r;
	if (!r.ok())
		KT_SKIP("no root file system");
	KT_ASSERT_EQ(sys_mkdir("/ftest_cd", 0755), 0L);
	KT_ASSERT_EQ(sys_mkdir("/ftest_cd/sub", 0755), 0L);
	long root = sys_open("/", O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(root >= 0);
	KT_EXPECT_EQ(sys_chdir("/ftest_cd"), 0L);
	long fd = sys_open("sub/x", O_CREAT | O_WRONLY, 0644);
	KT_EXPECT(fd >= 0);
	if (fd >= 0)
		sys_close(static_cast<unsigned int>(fd));
	KT_EXPECT_EQ(sys_access("/ftest_cd/sub/x", 0), 0L);
	// openat relative to a directory descriptor.
	long sub = sys_open("sub", O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(sub >= 0);
	fd = sys_openat(static_cast<int>(sub), "x", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_chdir("sub/x"), err(ENOTDIR));
	KT_EXPECT_EQ(sys_fchdir(static_cast<unsigned int>(fd)), err(ENOTDIR));
	KT_EXPECT_EQ(sys_fchdir(static_cast<unsigned int>(root)), 0L);
	KT_EXPECT_EQ(sys_access("ftest_cd/sub/x", 0), 0L);
	KT_EXPECT_EQ(sys_fchdir(77), err(EBADF));
	sys_close(static_cast<unsigned int>(fd));
	sys_close(static_cast<unsigned int>(sub));
	sys_close(static_cast<unsigned int>(root));
	KT_EXPECT_EQ(sys_unlink("/ftest_cd/sub/x"), 0L);
	KT_EXPECT_EQ(sys_rmdir("/ftest_cd/sub"), 0L);
	KT_EXPECT_EQ(sys_rmdir("/ftest_cd"), 0L);
}

KTEST(file_rootfs, getdents_listing)
{
	on_rootfs r;
	if (!r.ok())
		KT_SKIP("no root file system");
	KT_ASSERT_EQ(sys_mkdir("/ftest_ls", 0755), 0L);
	const char *names[] = {"one", "hello"};
	for (const char *n : names) {
		char path[32] = "/ftest_ls/";
		strcat(path, n);
		long fd = sys_open(path, O_CREAT | O_WRONLY, 0644);
		KT_ASSERT(fd >= 0);
		sys_close(static_cast<unsigned int>(fd));
	}
	long dfd = sys_open("/ftest_ls", O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(dfd >= 0);
	const unsigned int ud = static_cast<unsigned int>(dfd);
	alignas(8) char buf[512];
	KT_EXPECT_EQ(sys_getdents64(ud, reinterpret_cast<struct varno_dirent64 *>(buf), 20), err(EINVAL));
	const long n = sys_getdents64(ud, reinterpret_cast<struct varno_dirent64 *>(buf), sizeof(buf));
	KT_EXPECT(n > 0);
	bool seen_dot = false, seen_dotdot = false, seen_one = false, seen_hello = false;
	s64 last_off = 0;
	for (long off = 0; off < n;) {
		auto *d = reinterpret_cast<struct varno_dirent64 *>(buf + off);
		if (!strcmp(d->d_name, "."))
			seen_dot = d->d_type == DT_DIR;
		else if (!strcmp(d->d_name, ".."))
			seen_dotdot = d->d_type == DT_DIR;
		else if (!strcmp(d->d_name, "one"))
			seen_one = d->d_type == DT_REG && d->d_reclen == 24;
		else if (!strcmp(d->d_name, "hello"))
			seen_hello = d->d_type == DT_REG && d->d_reclen == 32;
		last_off = d->d_off;
		KT_ASSERT(d->d_reclen > 0);
		off += d->d_reclen;
	}
	KT_EXPECT(seen_dot && seen_dotdot && seen_one && seen_hello);
	// The last d_off is the directory's position; reading again ends.
	KT_EXPECT_EQ(sys_lseek(ud, 0, SEEK_CUR), static_cast<long>(last_off));
	KT_EXPECT_EQ(sys_getdents64(ud, reinterpret_cast<struct varno_dirent64 *>(buf), sizeof(buf)), 0L);
	// Back to the start; getdents gives the same entries.
	KT_EXPECT_EQ(sys_lseek(ud, 0, SEEK_SET), 0L);
	KT_EXPECT(sys_getdents(ud, reinterpret_cast<struct varno_dirent *>(buf), sizeof(buf)) > 0);
	// A regular file is no directory.
	long fd = sys_open("/ftest_ls/one", O_RDONLY, 0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(sys_getdents64(static_cast<unsigned int>(fd), reinterpret_cast<struct varno_dirent64 *>(buf), sizeof(buf)), err(ENOTDIR));
	sys_close(static_cast<unsigned int>(fd));
	// A directory removed while open lists nothing: ENOENT.
	KT_ASSERT_EQ(sys_mkdir("/ftest_ls/gone", 0755), 0L);
	long gone = sys_open("/ftest_ls/gone", O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(gone >= 0);
	KT_EXPECT_EQ(sys_rmdir("/ftest_ls/gone"), 0L);
	KT_EXPECT_EQ(sys_getdents64(static_cast<unsigned int>(gone), reinterpret_cast<struct varno_dirent64 *>(buf), sizeof(buf)), err(ENOENT));
	sys_close(static_cast<unsigned int>(gone));
	sys_close(ud);
	for (const char *n : names) {
		char path[32] = "/ftest_ls/";
		strcat(path, n);
		KT_EXPECT_EQ(sys_unlink(path), 0L);
	}
	KT_EXPECT_EQ(sys_rmdir("/ftest_ls"), 0L);
}

KTEST(file_rootfs, sendfile_regular_files)
{
	on_rootfs r;
	if (!r.ok())
		KT_SKIP("no root file system");
	long in = sys_open("/ftest_sf_in", O_CREAT | O_RDWR, 0644);
	long out = sys_open("/ftest_sf_out", O_CREAT | O_RDWR, 0644);
	KT_ASSERT(in >= 0 && out >= 0);
	static char big[3 * 4096 + 100];
	for (size_t i = 0; i < sizeof(big); i++)
		big[i] = static_cast<char>('a' + i % 26);
	KT_ASSERT_EQ(sys_write(static_cast<unsigned int>(in), big, sizeof(big)), static_cast<long>(sizeof(big)));
	loff_t off = 0;
	KT_EXPECT_EQ(sys_sendfile64(static_cast<int>(out), static_cast<int>(in), &off, sizeof(big)),
		     static_cast<long>(sizeof(big)));
	KT_EXPECT_EQ(off, static_cast<loff_t>(sizeof(big)));
	KT_EXPECT_EQ(file_size(static_cast<unsigned int>(out)), static_cast<long>(sizeof(big)));
	static char back[sizeof(big)];
	KT_EXPECT_EQ(sys_lseek(static_cast<unsigned int>(out), 0, SEEK_SET), 0L);
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(out), back, sizeof(back)), static_cast<long>(sizeof(back)));
	KT_EXPECT(memcmp(big, back, sizeof(big)) == 0);
	sys_close(static_cast<unsigned int>(in));
	sys_close(static_cast<unsigned int>(out));
	KT_EXPECT_EQ(sys_unlink("/ftest_sf_in"), 0L);
	KT_EXPECT_EQ(sys_unlink("/ftest_sf_out"), 0L);
}

KTEST(file_rootfs, position_lock_of_shared_files)
{
	on_rootfs r;
	if (!r.ok())
		KT_SKIP("no root file system");
	long fd = sys_open("/ftest_pos", O_CREAT | O_RDWR, 0644);
	KT_ASSERT(fd >= 0);
	const unsigned int ufd = static_cast<unsigned int>(fd);
	// Alone, a regular file's position is not locked.
	struct fd f = fdget_pos(static_cast<int>(ufd));
	KT_ASSERT(f.file);
	KT_EXPECT(f.file->f_mode & FMODE_ATOMIC_POS);
	KT_EXPECT_EQ(f.flags, 0u);
	fdput_pos(f);
	// Shared by a second descriptor, it is.
	long dup = sys_fcntl(ufd, F_DUPFD, 0);
	KT_ASSERT(dup >= 0);
	f = fdget_pos(static_cast<int>(ufd));
	KT_ASSERT(f.file);
	KT_EXPECT(f.flags & FDPUT_POS_UNLOCK);
	KT_EXPECT(mutex_is_locked(&f.file->f_pos_lock));
	fdput_pos(f);
	KT_EXPECT(!mutex_is_locked(&f.file->f_pos_lock));
	// A directory has no position lock.
	long dfd = sys_open("/", O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(dfd >= 0);
	struct file *d = fget(static_cast<unsigned int>(dfd));
	KT_ASSERT(d);
	KT_EXPECT(!(d->f_mode & FMODE_ATOMIC_POS));
	fput(d);
	sys_close(static_cast<unsigned int>(dfd));
	sys_close(static_cast<unsigned int>(dup));
	sys_close(ufd);
	KT_EXPECT_EQ(sys_unlink("/ftest_pos"), 0L);
}

// The stale-handle retry shared by the path calls: a lookup or an action
// that fails with -ESTALE runs once more with every component revalidated,
// never a third time, and a walk that already revalidated is not retried.
KTEST(file_rootfs, estale_retry_runs_once_more_with_revalidation)
{
	static constexpr struct {
		unsigned int flags;
		long first, second; // what the first and second run return
		long expect;
		int runs;
	} cases[] = {
		{LOOKUP_FOLLOW, 0, 0, 0, 1},
		{LOOKUP_FOLLOW, err(ENOENT), 0, err(ENOENT), 1},
		{LOOKUP_FOLLOW, err(ESTALE), 0, 0, 2},
		{LOOKUP_FOLLOW, err(ESTALE), err(ESTALE), err(ESTALE), 2},
		{LOOKUP_FOLLOW | LOOKUP_REVAL, err(ESTALE), 0, err(ESTALE), 1},
	};
	for (const auto &c : cases) {
		int runs = 0;
		unsigned int second_flags = 0;
		const long got = with_estale_retry(c.flags, [&](unsigned int flags) -> long {
			if (++runs == 1)
				return c.first;
			second_flags = flags;
			return c.second;
		});
		KT_EXPECT_EQ(got, c.expect);
		KT_EXPECT_EQ(runs, c.runs);
		if (runs == 2)
			KT_EXPECT_EQ(second_flags, c.flags | LOOKUP_REVAL);
	}
}
