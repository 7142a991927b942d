// Tests of the file calls on the root file system: open flags, truncation,
// the access check, working directories, modes, reads and writes through
// the page cache, and directory listings.
#include <initializer_list>
#include <varno/completion.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/fsnotify_backend.h>
#include <varno/ktest.h>
#include <varno/ktest_security.h>
#include <varno/ktest_files.h>
#include <varno/kthread.h>
#include <varno/namei.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/task_work.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/user_namespace.h>
#include <uapi/varno/dirent.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>
#include <uapi/varno/inotify.h>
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

namespace {

// The events an inotify descriptor has queued so far, read without
// blocking: the events are queued by the call that causes them, so a
// test reads them once its call has returned.
struct event_log {
	struct {
		u32 mask;
		char name[16];
	} events[16];
	int count = 0;

	int seen(u32 mask, const char *name) const
	{
		int n = 0;
		for (int i = 0; i < count && i < 16; i++)
			if ((events[i].mask & mask) && !strcmp(events[i].name, name))
				n++;
		return n;
	}
};

class event_watch {
public:
	event_watch(const char *path, u32 mask) : fd_(sys_inotify_init1(INW_NONBLOCK))
	{
		if (fd_ >= 0)
			wd_ = sys_inotify_add_watch(static_cast<int>(fd_), path, mask);
	}
	~event_watch()
	{
		if (fd_ >= 0)
			sys_close(static_cast<unsigned int>(fd_));
	}
	event_watch(const event_watch &) = delete;
	event_watch &operator=(const event_watch &) = delete;
	bool ok() const { return fd_ >= 0 && wd_ >= 0; }

	event_log drain() const
	{
		event_log log;
		char buf[512];
		for (;;) {
			const long len = sys_read(static_cast<unsigned int>(fd_), buf, sizeof(buf));
			if (len <= 0)
				return log;
			for (long off = 0; off + static_cast<long>(sizeof(struct inotify_event)) <= len;) {
				struct inotify_event e;
				memcpy(&e, buf + off, sizeof(e));
				if (log.count < 16) {
					auto &out = log.events[log.count];
					out.mask = e.mask;
					out.name[0] = '\0';
					if (e.len)
						strlcpy(out.name, buf + off + sizeof(e), sizeof(out.name));
				}
				log.count++;
				off += static_cast<long>(sizeof(e) + e.len);
			}
		}
	}

private:
	long fd_;
	long wd_ = -1;
};

// The directory operations the one-step open below borrows from.
constinit const struct inode_operations *one_step_plain_ops;
struct {
	int calls;
	unsigned int last_flags;
} one_step;

// A one-step open in the manner of a network file system: the name is
// looked up, created when O_CREAT is still asked for, and a created file
// whose name starts with 'o' is opened here; any other is left to the
// walk to open.
int one_step_atomic_open(struct inode *dir, struct dentry *dentry, struct file *file, unsigned int open_flag,
			 umode_t mode, int *opened)
{
	one_step.calls++;
	one_step.last_flags = open_flag;
	if (d_unhashed(dentry)) {
		struct dentry *found = one_step_plain_ops->lookup(dir, dentry, 0);
		if (IS_ERR(found))
			return static_cast<int>(PTR_ERR(found));
		if (found)
			return finish_no_open(file, found);
	}
	if (dentry->d_inode || !(open_flag & O_CREAT))
		return finish_no_open(file, nullptr);
	if (const int error = one_step_plain_ops->create(dir, dentry, mode, (open_flag & O_EXCL) != 0))
		return error;
	*opened |= FILE_CREATED;
	if (dentry->d_name.name[0] == 'o')
		return finish_open(file, dentry, nullptr, opened);
	return finish_no_open(file, nullptr);
}

// A ramfs mounted at path (read-only with MS_RDONLY) whose root offers
// the one-step open for the object's life; the mount goes at the end.
class one_step_mount {
public:
	one_step_mount(const char *path, unsigned long flags) : path_(path)
	{
		char none[] = "none", ramfs[] = "ramfs";
		if (sys_mkdir(path, 0755) || sys_mount(none, const_cast<char *>(path), ramfs, flags, nullptr))
			return;
		mounted_ = true;
		struct path root;
		if (kern_path(path, LOOKUP_FOLLOW, &root))
			return;
		root_ = root.dentry->d_inode;
		path_put(&root);
		plain_ = root_->i_op;
		one_step_plain_ops = plain_;
		ops_ = *plain_;
		ops_.atomic_open = one_step_atomic_open;
		root_->i_op = &ops_;
	}
	~one_step_mount()
	{
		if (root_)
			root_->i_op = plain_;
		if (mounted_)
			sys_umount(const_cast<char *>(path_), 0);
		sys_rmdir(path_);
	}
	one_step_mount(const one_step_mount &) = delete;
	one_step_mount &operator=(const one_step_mount &) = delete;
	bool ok() const { return root_ != nullptr; }

private:
	const char *path_;
	bool mounted_ = false;
	struct inode *root_ = nullptr;
	const struct inode_operations *plain_ = nullptr;
	struct inode_operations ops_ = {};
};


bool named(const struct dentry *dentry, const char *prefix)
{
	return dentry && !strncmp(reinterpret_cast<const char *>(dentry->d_name.name), prefix, strlen(prefix));
}

int refuse_mknod_of_nomk(struct path *, struct dentry *dentry, umode_t, unsigned int)
{
	return named(dentry, "nomk") ? -EACCES : 0;
}

int refuse_create_of_nocr(struct inode *, struct dentry *dentry, umode_t)
{
	return named(dentry, "nocr") ? -EPERM : 0;
}

int refuse_writes_to_noal(struct file *file, int mask)
{
	return (mask & MAY_WRITE) && named(file->f_path.dentry, "noal") ? -EACCES : 0;
}

} // namespace

KTEST(file_rootfs, one_step_open_announces_creation_and_keeps_its_errors)
{
	on_rootfs r;
	if (!r.ok())
		KT_SKIP("no root file system");
	KT_ASSERT_EQ(sys_mkdir("/ftest_1step", 0755), 0L);
	struct remove_dir {
		~remove_dir() { sys_rmdir("/ftest_1step"); }
	} remove;
	{
		one_step_mount rw("/ftest_1step/rw", 0);
		KT_ASSERT(rw.ok());
		event_watch watch("/ftest_1step/rw", FSN_CREATE);
		KT_ASSERT(watch.ok());
		one_step = {};

		// Created and left to the walk to open, and created and opened by
		// the file system: both announced once on the directory, both
		// open although their mode allows no writing.
		long left = sys_open("/ftest_1step/rw/left", O_CREAT | O_EXCL | O_WRONLY, 0444);
		KT_EXPECT(left >= 0);
		long opened = sys_open("/ftest_1step/rw/opened", O_CREAT | O_WRONLY, 0444);
		KT_EXPECT(opened >= 0);
		KT_EXPECT_EQ(one_step.calls, 2);
		event_log log = watch.drain();
		KT_EXPECT_EQ(log.seen(FSN_CREATE, "left"), 1);
		KT_EXPECT_EQ(log.seen(FSN_CREATE, "opened"), 1);
		// An existing name is not created again, nor announced.
		KT_EXPECT_EQ(sys_open("/ftest_1step/rw/left", O_CREAT | O_EXCL | O_RDONLY, 0644), err(EEXIST));
		long again = sys_open("/ftest_1step/rw/opened", O_CREAT | O_RDONLY, 0644);
		KT_EXPECT(again >= 0);
		log = watch.drain();
		KT_EXPECT_EQ(log.count, 0);
		for (long fd : {left, opened, again})
			if (fd >= 0)
				sys_close(static_cast<unsigned int>(fd));

		// The creation checks a file system's own creation passes first:
		// a refusal is the open's answer, and nothing is made.
		static struct security_operations ops = {.name = "ktopen"};
		ops.path_mknod = refuse_mknod_of_nomk;
		ops.inode_create = refuse_create_of_nocr;
		{
			registered_module module(&ops);
			KT_ASSERT_EQ(module.error(), 0);
			one_step = {};
			KT_EXPECT_EQ(sys_open("/ftest_1step/rw/nomk", O_CREAT | O_RDWR, 0644), err(EACCES));
			// Without O_EXCL the file system is still asked, without
			// O_CREAT; with it, it is not asked at all.
			KT_EXPECT_EQ(one_step.calls, 1);
			KT_EXPECT(!(one_step.last_flags & O_CREAT));
			KT_EXPECT_EQ(sys_open("/ftest_1step/rw/nocr", O_CREAT | O_EXCL | O_RDWR, 0644), err(EPERM));
			KT_EXPECT_EQ(one_step.calls, 1);
		}
		struct kstat st;
		KT_EXPECT_EQ(vfs_stat("/ftest_1step/rw/nomk", &st), -ENOENT);
		KT_EXPECT_EQ(vfs_stat("/ftest_1step/rw/nocr", &st), -ENOENT);
		KT_EXPECT_EQ(watch.drain().count, 0);
		sys_unlink("/ftest_1step/rw/left");
		sys_unlink("/ftest_1step/rw/opened");
	}
	{
		// A read-only mount: a creation that cannot be made reports
		// EROFS, also when the name's negative dentry is in the cache
		// (held here, so that it stays there).
		one_step_mount ro("/ftest_1step/ro", MS_RDONLY);
		KT_ASSERT(ro.ok());
		struct path dir;
		KT_ASSERT_EQ(kern_path("/ftest_1step/ro", LOOKUP_FOLLOW, &dir), 0);
		struct dentry *negative;
		{
			MutexGuard guard(dir.dentry->d_inode->i_mutex);
			negative = lookup_one_len("x", dir.dentry, 1);
		}
		path_put(&dir);
		KT_ASSERT(!IS_ERR(negative));
		KT_EXPECT(!negative->d_inode);
		KT_EXPECT_EQ(sys_open("/ftest_1step/ro/x", O_CREAT | O_EXCL | O_RDWR, 0644), err(EROFS));
		KT_EXPECT_EQ(sys_open("/ftest_1step/ro/x", O_CREAT | O_TRUNC | O_WRONLY, 0644), err(EROFS));
		KT_EXPECT_EQ(sys_open("/ftest_1step/ro/x", O_CREAT | O_RDWR, 0644), err(EROFS));
		KT_EXPECT_EQ(sys_open("/ftest_1step/ro/x", O_RDONLY, 0), err(ENOENT));
		// And the same for a name the cache does not know.
		KT_EXPECT_EQ(sys_open("/ftest_1step/ro/y", O_CREAT | O_EXCL | O_RDWR, 0644), err(EROFS));
		dput(negative);
	}
}

KTEST(file_rootfs, creation_and_preallocation_ask_the_security_module)
{
	on_rootfs r;
	if (!r.ok())
		KT_SKIP("no root file system");
	KT_ASSERT_EQ(sys_mkdir("/ftest_secopen", 0755), 0L);
	long noal = sys_open("/ftest_secopen/noal", O_CREAT | O_RDWR, 0644);
	KT_ASSERT(noal >= 0);
	const long plain = sys_fallocate(static_cast<int>(noal), 0, 0, 10);
	static struct security_operations ops = {.name = "ktopen2"};
	ops.path_mknod = refuse_mknod_of_nomk;
	ops.file_permission = refuse_writes_to_noal;
	{
		registered_module module(&ops);
		KT_ASSERT_EQ(module.error(), 0);
		// The creation of an open asks the module about the new name
		// before the file system makes it.
		KT_EXPECT_EQ(sys_open("/ftest_secopen/nomk", O_CREAT | O_WRONLY, 0644), err(EACCES));
		// Preallocation is a write the module may refuse, after the
		// argument checks.
		KT_EXPECT_EQ(sys_fallocate(static_cast<int>(noal), 0, -1, 10), err(EINVAL));
		KT_EXPECT_EQ(sys_fallocate(static_cast<int>(noal), 0, 0, 10), err(EACCES));
	}
	KT_EXPECT_EQ(sys_fallocate(static_cast<int>(noal), 0, 0, 10), plain);
	struct kstat st;
	KT_EXPECT_EQ(vfs_stat("/ftest_secopen/nomk", &st), -ENOENT);
	sys_close(static_cast<unsigned int>(noal));
	sys_unlink("/ftest_secopen/noal");
	sys_rmdir("/ftest_secopen");
}

namespace {

// The directory whose search a test module refuses; set by the test.
struct inode *no_search_dir;

int refuse_search_of_dir(struct inode *inode, int mask)
{
	return inode == no_search_dir && (mask & MAY_EXEC) ? -EACCES : 0;
}

int refuse_getattr_of_nost(struct vfsmount *, struct dentry *dentry)
{
	return named(dentry, "nost") ? -EPERM : 0;
}

int refuse_reads_of_nost(struct file *file, int mask)
{
	return (mask & MAY_READ) && named(file->f_path.dentry, "nost") ? -EPERM : 0;
}

} // namespace

// The walk's search checks, stat and reads skip the module's hooks only
// while the default table is in force: a module registered later is asked
// at once, and once it is gone its refusals stop.
KTEST(file_rootfs, walk_and_stat_ask_a_registered_module_only_while_it_is_in_force)
{
	on_rootfs r;
	if (!r.ok())
		KT_SKIP("no root file system");
	KT_ASSERT_EQ(sys_mkdir("/ftest_secwalk", 0755), 0L);
	long fd = sys_open("/ftest_secwalk/nost", O_CREAT | O_RDWR, 0644);
	KT_ASSERT(fd >= 0);
	sys_close(static_cast<unsigned int>(fd));
	struct path dir;
	KT_ASSERT_EQ(kern_path("/ftest_secwalk", LOOKUP_FOLLOW, &dir), 0);
	no_search_dir = dir.dentry->d_inode;
	path_put(&dir);

	struct kstat st;
	static struct security_operations ops = {.name = "ktwalk"};
	ops.inode_permission = refuse_search_of_dir;
	ops.inode_getattr = refuse_getattr_of_nost;
	ops.file_permission = refuse_reads_of_nost;
	char byte;
	for (int round = 0; round < 2; round++) {
		KT_EXPECT_EQ(vfs_stat("/ftest_secwalk/nost", &st), 0);
		KT_EXPECT_EQ(vfs_stat("/ftest_secwalk", &st), 0);
		fd = sys_open("/ftest_secwalk/nost", O_RDONLY, 0);
		KT_ASSERT(fd >= 0);
		KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), &byte, 1), 0L);
		sys_close(static_cast<unsigned int>(fd));
		registered_module module(&ops);
		KT_ASSERT_EQ(module.error(), 0);
		// Search of the directory is refused to the walk, whether it
		// stats or opens; the directory itself still stats.
		KT_EXPECT_EQ(vfs_stat("/ftest_secwalk/nost", &st), -EACCES);
		KT_EXPECT_EQ(sys_open("/ftest_secwalk/nost", O_RDONLY, 0), err(EACCES));
		KT_EXPECT_EQ(vfs_stat("/ftest_secwalk", &st), 0);
		// With search allowed, the attributes of the file are refused.
		no_search_dir = nullptr;
		KT_EXPECT_EQ(vfs_stat("/ftest_secwalk/nost", &st), -EPERM);
		fd = sys_open("/ftest_secwalk/nost", O_RDONLY, 0);
		KT_EXPECT(fd >= 0);
		if (fd >= 0) {
			KT_EXPECT_EQ(vfs_fstat(static_cast<unsigned int>(fd), &st), -EPERM);
			KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), &byte, 1), err(EPERM));
			sys_close(static_cast<unsigned int>(fd));
		}
		KT_ASSERT_EQ(kern_path("/ftest_secwalk", LOOKUP_FOLLOW, &dir), 0);
		no_search_dir = dir.dentry->d_inode;
		path_put(&dir);
	}
	KT_EXPECT_EQ(vfs_stat("/ftest_secwalk/nost", &st), 0);
	no_search_dir = nullptr;
	sys_unlink("/ftest_secwalk/nost");
	sys_rmdir("/ftest_secwalk");
}

namespace {

// A change of attributes by another task, which a delegation on the file
// holds up until it is broken.
struct delegated_change {
	int (*change)(const struct path *path);
	struct path path;
	int result;
	bool done;
	struct completion finished;
};

int change_thread(void *arg)
{
	auto *c = static_cast<delegated_change *>(arg);
	c->result = c->change(&c->path);
	WRITE_ONCE(c->done, true);
	complete(&c->finished);
	return 0;
}

int change_mode(const struct path *path) { return chmod_common(path, 0600); }
int change_owner(const struct path *path) { return chown_common(path, 12, 34); }

} // namespace

KTEST(file_rootfs, mode_and_owner_changes_wait_for_a_delegation_to_be_broken)
{
	on_rootfs r;
	if (!r.ok())
		KT_SKIP("no root file system");
	KtestHeldFile held(__kt, "/ftest_deleg", O_RDONLY);
	KT_ASSERT(held.ok());
	const unsigned int fd = held.fd();
	struct file *filp = held.file();
	struct inode *inode = held.inode();
	for (auto change : {change_mode, change_owner}) {
		// A read lease made a delegation: a change of the inode's
		// attributes must break it, where an open need not.
		KT_ASSERT_EQ(fcntl_setlease(fd, filp, F_RDLCK), 0);
		f_delown(filp); // nobody to signal of the break
		struct file_lock *delegation;
		{
			SpinLockGuard guard(inode->i_lock);
			delegation = inode->i_flock;
			if (delegation && (delegation->fl_flags & FL_LEASE))
				delegation->fl_flags = (delegation->fl_flags & ~FL_LEASE) | FL_DELEG;
		}
		KT_ASSERT(delegation && (delegation->fl_flags & FL_DELEG));

		static delegated_change c;
		c = {};
		c.change = change;
		c.path = filp->f_path;
		init_completion(&c.finished);
		struct task_struct *t = kthread_run(change_thread, &c, "ktest_deleg");
		KT_ASSERT(!IS_ERR(t));
		// The change stops at the delegation, which it marks as being
		// broken; the holder then gives it up.
		for (;;) {
			bool breaking;
			{
				SpinLockGuard guard(inode->i_lock);
				breaking = inode->i_flock == delegation &&
					   (delegation->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING));
			}
			if (breaking || READ_ONCE(c.done))
				break;
			schedule_timeout_uninterruptible(1);
		}
		KT_EXPECT_EQ(fcntl_setlease(fd, filp, F_UNLCK), 0);
		wait_for_completion(&c.finished);
		// Made once the delegation was gone, not refused because of it.
		KT_EXPECT_EQ(c.result, 0);
	}
	KT_EXPECT_EQ(inode->i_mode & 07777u, 0600u);
	KT_EXPECT(uid_eq(inode->i_uid, make_kuid(&init_user_ns, 12)));
	KT_EXPECT(gid_eq(inode->i_gid, make_kgid(&init_user_ns, 34)));
}

KTEST(file_rootfs, transfers_notify_watchers)
{
	on_rootfs r;
	if (!r.ok())
		KT_SKIP("no root file system");
	KT_ASSERT_EQ(sys_mkdir("/ftest_notify", 0755), 0L);
	long in = sys_open("/ftest_notify/in", O_CREAT | O_RDWR, 0644);
	long out = sys_open("/ftest_notify/out", O_CREAT | O_RDWR, 0644);
	KT_ASSERT(in >= 0 && out >= 0);
	const unsigned int uin = static_cast<unsigned int>(in), uout = static_cast<unsigned int>(out);
	KT_ASSERT_EQ(sys_write(uin, "0123456789", 10), 10L);
	event_watch watch("/ftest_notify", FSN_ACCESS | FSN_MODIFY);
	KT_ASSERT(watch.ok());

	// A vector read of nothing is still a read; a vector write of
	// nothing changes nothing.
	char buf[4];
	struct iovec empty = {buf, 0};
	// (Each is read before the next call: a repeat of the newest queued
	// event would be merged into it.)
	KT_EXPECT_EQ(sys_readv(uin, &empty, 0), 0L);
	event_log log = watch.drain();
	KT_EXPECT_EQ(log.seen(FSN_ACCESS, "in"), 1);
	KT_EXPECT_EQ(log.count, 1);
	KT_EXPECT_EQ(sys_readv(uin, &empty, 1), 0L);
	KT_EXPECT_EQ(watch.drain().seen(FSN_ACCESS, "in"), 1);
	KT_EXPECT_EQ(sys_writev(uout, &empty, 1), 0L);
	KT_EXPECT_EQ(watch.drain().count, 0);
	// A vector that cannot be read is no read.
	KT_EXPECT_EQ(sys_readv(uin, &empty, 1025), err(EINVAL));
	KT_EXPECT_EQ(watch.drain().count, 0);

	// sendfile reads the one and writes the other.
	loff_t off = 2;
	KT_EXPECT_EQ(sys_sendfile64(static_cast<int>(out), static_cast<int>(in), &off, 5), 5L);
	KT_EXPECT_EQ(off, 7);
	log = watch.drain();
	KT_EXPECT_EQ(log.seen(FSN_ACCESS, "in"), 1);
	KT_EXPECT_EQ(log.seen(FSN_MODIFY, "out"), 1);

	// A write from kernel memory is a change like any other.
	struct file *f = fget(uout);
	KT_ASSERT(f);
	loff_t pos = 0;
	KT_EXPECT_EQ(__kernel_write(f, "kw", 2, &pos), 2L);
	fput(f);
	log = watch.drain();
	KT_EXPECT_EQ(log.seen(FSN_MODIFY, "out"), 1);
	KT_EXPECT_EQ(log.count, 1);

	sys_close(uin);
	sys_close(uout);
	sys_unlink("/ftest_notify/in");
	sys_unlink("/ftest_notify/out");
	sys_rmdir("/ftest_notify");
}
