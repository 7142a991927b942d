// Tests of open files, descriptor tables, the read/write/seek calls, fcntl,
// ioctl and directory reading, on a small in-memory file of their own.
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/fdtable.h>
#include <varno/fiemap.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <uapi/varno/dirent.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/uio.h>

#include "file_internal.h"

extern "C" {
long sys_old_readdir(unsigned int fd, void *dirent, unsigned int count);
}

namespace {

// ---- The fixture: a file of up to 4 KiB in kernel memory ----

constexpr size_t MEMFILE_MAX = 4096;

struct memfile {
	struct inode inode;
	char data[MEMFILE_MAX];
	loff_t size;
	int flushes;
	int releases;
	int fasync_calls;
	struct fasync_struct *fasync_list;
};

memfile *file_memfile(struct file *f) { return static_cast<memfile *>(f->private_data); }

ssize_t mf_read(struct file *f, char __user *buf, size_t count, loff_t *pos)
{
	memfile *m = file_memfile(f);
	if (*pos >= m->size)
		return 0;
	size_t n = static_cast<size_t>(m->size - *pos);
	if (n > count)
		n = count;
	if (copy_to_user(buf, m->data + *pos, n))
		return -EFAULT;
	*pos += static_cast<loff_t>(n);
	return static_cast<ssize_t>(n);
}

ssize_t mf_write(struct file *f, const char __user *buf, size_t count, loff_t *pos)
{
	memfile *m = file_memfile(f);
	if (f->f_flags & O_APPEND)
		*pos = m->size;
	if (*pos >= static_cast<loff_t>(MEMFILE_MAX))
		return -ENOSPC;
	size_t n = MEMFILE_MAX - static_cast<size_t>(*pos);
	if (n > count)
		n = count;
	if (copy_from_user(m->data + *pos, buf, n))
		return -EFAULT;
	*pos += static_cast<loff_t>(n);
	if (*pos > m->size)
		m->size = *pos;
	return static_cast<ssize_t>(n);
}

loff_t mf_llseek(struct file *f, loff_t off, int whence)
{
	return generic_file_llseek_size(f, off, whence, MEMFILE_MAX, file_memfile(f)->size);
}

// A directory of four entries: ".", "..", "a", "hello" at positions 0-3.
int mf_iterate(struct file *f, struct dir_context *ctx)
{
	static const char *const names[] = {".", "..", "a", "hello"};
	(void)f;
	while (ctx->pos < 4) {
		const char *n = names[ctx->pos];
		if (ctx->actor(ctx, n, static_cast<int>(strlen(n)), ctx->pos, 100 + static_cast<u64>(ctx->pos),
			       ctx->pos < 2 ? DT_DIR : DT_REG))
			return 0;
		ctx->pos++;
	}
	return 0;
}

long mf_ioctl(struct file *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }

int mf_flush(struct file *f, fl_owner_t)
{
	memfile *m = file_memfile(f);
	m->flushes++;
	return m->flushes == 100 ? -EIO : 0;
}

int mf_release(struct inode *, struct file *f)
{
	file_memfile(f)->releases++;
	return 0;
}

int mf_fasync(int fd, struct file *f, int on)
{
	memfile *m = file_memfile(f);
	m->fasync_calls++;
	return fasync_helper(fd, f, on, &m->fasync_list);
}

const struct file_operations memfile_fops = {
	.owner = nullptr,
	.llseek = mf_llseek,
	.read = mf_read,
	.write = mf_write,
	.iterate = mf_iterate,
	.unlocked_ioctl = mf_ioctl,
	.flush = mf_flush,
	.release = mf_release,
	.fasync = mf_fasync,
};

// Every memfile a test made, freed when the test's files are gone.
constinit memfile *pool[8];

class memfiles_guard {
public:
	~memfiles_guard()
	{
		flush_delayed_fput();
		for (auto &m : pool) {
			kfree(m);
			m = nullptr;
		}
	}
};

// Allocates a memfile and an open file on it (no path), mode as given.
struct file *memfile_open(memfile **out, umode_t imode, fmode_t mode, const struct file_operations *fops = &memfile_fops)
{
	memfile **slot = nullptr;
	for (auto &p : pool)
		if (!p) {
			slot = &p;
			break;
		}
	if (!slot)
		return nullptr;
	auto *m = static_cast<memfile *>(kzalloc(sizeof(memfile), GFP_KERNEL));
	if (!m)
		return nullptr;
	*slot = m;
	// Only the size limit of the superblock is read by these calls.
	static struct super_block test_sb;
	test_sb.s_maxbytes = 1L << 40;
	m->inode.i_sb = &test_sb;
	m->inode.i_mode = imode;
	mutex_init(&m->inode.i_mutex);
	m->inode.i_mapping = &m->inode.i_data;
	m->inode.i_data.host = &m->inode;
	struct file *f = get_empty_filp();
	if (IS_ERR(f)) {
		kfree(m);
		return nullptr;
	}
	f->f_inode = &m->inode;
	f->f_mapping = &m->inode.i_data;
	f->f_op = fops;
	f->private_data = m;
	if ((mode & FMODE_READ) && fops->read)
		mode |= FMODE_CAN_READ;
	if ((mode & FMODE_WRITE) && fops->write)
		mode |= FMODE_CAN_WRITE;
	f->f_mode = mode | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	*out = m;
	return f;
}

// Installs f at the lowest free descriptor; the table takes the reference.
int install(struct file *f, unsigned int flags = 0)
{
	int fd = get_unused_fd_flags(flags);
	if (fd >= 0)
		fd_install(static_cast<unsigned int>(fd), f);
	return fd;
}

// A descriptor table of the test's own; its memfiles are freed once the
// table is gone.
struct memfile_table {
	memfiles_guard mg;
	KtestPrivateFiles pf;
};

// A memfile open with mode and installed at the lowest free descriptor;
// f is nullptr when either failed.
struct installed_memfile {
	memfile *m;
	struct file *f;
	unsigned int fd;
};

installed_memfile memfile_install(umode_t imode, fmode_t mode)
{
	memfile *m = nullptr;
	struct file *f = memfile_open(&m, imode, mode);
	if (!f)
		return {m, nullptr, 0};
	const int fd = install(f);
	if (fd < 0) {
		fput(f);
		return {m, nullptr, 0};
	}
	return {m, f, static_cast<unsigned int>(fd)};
}

int dequeue_one(sigset_t *mask, struct siginfo *info)
{
	spin_lock_irq(&current->sighand->siglock);
	int sig = dequeue_signal(current, mask, info);
	spin_unlock_irq(&current->sighand->siglock);
	return sig;
}

} // namespace

// ---- Open-file objects ----

KTEST(file, limit_rule)
{
	KT_EXPECT_EQ(files_max_for_pages(524288), 209715UL);
	KT_EXPECT_EQ(files_max_for_pages(20480), 8192UL);
	KT_EXPECT_EQ(files_max_for_pages(1), 8192UL);
	KT_EXPECT(get_max_files() >= 8192);
	KT_EXPECT_EQ(files_stat.nr_free_files, 0UL);
}

KTEST(file, alloc_file_modes)
{
	memfiles_guard mg;
	// FMODE_CAN_READ comes with any read operation, FMODE_CAN_WRITE with
	// any write operation.
	static const struct file_operations iter_only = {.read_iter = [](struct kiocb *, struct iov_iter *) -> ssize_t { return 0; }};
	static const struct file_operations none = {};
	memfile *m;
	struct file *f = memfile_open(&m, S_IFCHR | 0600, 0);
	KT_ASSERT(f);
	struct dentry d = {};
	d.d_inode = &m->inode;
	struct path p = {nullptr, &d};
	struct file *a = alloc_file(&p, FMODE_READ | FMODE_WRITE, &iter_only);
	KT_ASSERT(!IS_ERR(a));
	KT_EXPECT(a->f_mode & FMODE_CAN_READ);
	KT_EXPECT(!(a->f_mode & FMODE_CAN_WRITE));
	KT_EXPECT(a->f_inode == &m->inode);
	KT_EXPECT(a->f_mapping == m->inode.i_mapping);
	KT_EXPECT_EQ(file_count(a), 1L);
	put_filp(a);
	struct file *b = alloc_file(&p, FMODE_READ, &none);
	KT_ASSERT(!IS_ERR(b));
	KT_EXPECT(!(b->f_mode & FMODE_CAN_READ));
	put_filp(b);
	put_filp(f);
}

KTEST(file, release_order_and_delayed_fput)
{
	memfiles_guard mg;
	memfile *m;
	struct file *f = memfile_open(&m, S_IFCHR | 0600, FMODE_READ);
	KT_ASSERT(f);
	// FASYNC set: fasync(-1, file, 0) runs before release.
	KT_EXPECT_EQ(mf_fasync(3, f, 1), 1);
	KT_EXPECT(f->f_flags & FASYNC);
	get_file(f);
	fput(f);
	KT_EXPECT_EQ(m->releases, 0);
	// A kernel thread's last reference goes to the worker.
	fput(f);
	flush_delayed_fput();
	KT_EXPECT_EQ(m->fasync_calls, 2);
	KT_EXPECT(m->fasync_list == nullptr);
	KT_EXPECT_EQ(m->releases, 1);
}

// ---- Descriptor tables ----

KTEST(file, fdtable_sizes)
{
	KT_EXPECT_EQ(fdtable_size_for(64), 128u);
	KT_EXPECT_EQ(fdtable_size_for(128), 256u);
	KT_EXPECT_EQ(fdtable_size_for(300), 512u);
	KT_EXPECT_EQ(fdtable_size_for(1000), 1024u);
	KT_EXPECT_EQ(fdtable_size_for(1024), 2048u);
	const unsigned int saved = sysctl_nr_open;
	sysctl_nr_open = 1000;
	KT_EXPECT_EQ(fdtable_size_for(999), 1024u);
	sysctl_nr_open = 100;
	KT_EXPECT_EQ(fdtable_size_for(64), 128u);
	sysctl_nr_open = saved;
}

KTEST(file, lowest_free_and_growth)
{
	memfile_table files;
	const auto [m, f, fd] = memfile_install(S_IFCHR | 0600, FMODE_READ);
	KT_ASSERT(f);
	KT_ASSERT_EQ(fd, 0U);
	for (int i = 1; i < 70; i++)
		KT_ASSERT_EQ(sys_dup(0), static_cast<long>(i));
	// Descriptor 64 made the table grow to 128 slots.
	KT_EXPECT_EQ(files_fdtable(current->files)->max_fds, 128u);
	KT_EXPECT_EQ(sys_close(3), 0L);
	KT_EXPECT_EQ(sys_dup(0), 3L);
	KT_EXPECT_EQ(sys_close(200), -static_cast<long>(EBADF));
	KT_EXPECT_EQ(sys_close(69), 0L);
	KT_EXPECT_EQ(sys_close(69), -static_cast<long>(EBADF));
	// Descriptor 128 grows it to 256.
	KT_EXPECT_EQ(sys_dup2(0, 128), 128L);
	KT_EXPECT_EQ(files_fdtable(current->files)->max_fds, 256u);
	// RLIMIT_NOFILE: no descriptor at or above the soft limit.
	current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 69;
	KT_EXPECT_EQ(sys_dup(0), -static_cast<long>(EMFILE));
	KT_EXPECT_EQ(sys_dup2(0, 69), -static_cast<long>(EBADF));
	KT_EXPECT_EQ(sys_fcntl(0, F_DUPFD, 69), -static_cast<long>(EINVAL));
	current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 1024;
	(void)m;
}

KTEST(file, dup2_dup3_cloexec)
{
	memfile_table files;
	memfile *m1, *m2;
	struct file *f1 = memfile_open(&m1, S_IFCHR | 0600, FMODE_READ);
	struct file *f2 = memfile_open(&m2, S_IFCHR | 0600, FMODE_READ);
	KT_ASSERT(f1 && f2);
	const int a = install(f1);
	const int b = install(f2, O_CLOEXEC);
	KT_ASSERT_EQ(a, 0);
	KT_ASSERT_EQ(b, 1);
	KT_EXPECT_EQ(sys_fcntl(1, F_GETFD, 0), static_cast<long>(FD_CLOEXEC));
	KT_EXPECT_EQ(sys_dup2(0, 0), 0L);
	KT_EXPECT_EQ(sys_dup2(7, 7), -static_cast<long>(EBADF));
	KT_EXPECT_EQ(sys_dup3(0, 0, 0), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(sys_dup3(0, 2, 1), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(sys_dup3(9, 2, 0), -static_cast<long>(EBADF));
	// dup2 onto an open descriptor closes the old file silently and the
	// new descriptor has close-on-exec clear.
	KT_EXPECT_EQ(sys_dup2(0, 1), 1L);
	flush_delayed_fput();
	KT_EXPECT_EQ(m2->flushes, 1);
	KT_EXPECT_EQ(m2->releases, 1);
	KT_EXPECT_EQ(sys_fcntl(1, F_GETFD, 0), 0L);
	KT_EXPECT_EQ(sys_dup3(0, 5, O_CLOEXEC), 5L);
	KT_EXPECT_EQ(sys_fcntl(5, F_GETFD, 0), static_cast<long>(FD_CLOEXEC));
	// F_DUPFD(_CLOEXEC) from a lower bound.
	KT_EXPECT_EQ(sys_fcntl(0, F_DUPFD, 3), 3L);
	KT_EXPECT_EQ(sys_fcntl(0, F_DUPFD_CLOEXEC, 3), 4L);
	KT_EXPECT_EQ(sys_fcntl(4, F_GETFD, 0), static_cast<long>(FD_CLOEXEC));
	KT_EXPECT_EQ(sys_fcntl(4, F_SETFD, 0), 0L);
	KT_EXPECT_EQ(sys_fcntl(4, F_GETFD, 0), 0L);
	// FIOCLEX / FIONCLEX.
	KT_EXPECT_EQ(sys_ioctl(4, FIOCLEX, 0), 0L);
	KT_EXPECT_EQ(sys_fcntl(4, F_GETFD, 0), static_cast<long>(FD_CLOEXEC));
	KT_EXPECT_EQ(sys_ioctl(4, FIONCLEX, 0), 0L);
	KT_EXPECT_EQ(sys_fcntl(4, F_GETFD, 0), 0L);
	// Close-on-exec at exec closes exactly the marked ones.
	KT_EXPECT_EQ(sys_ioctl(3, FIOCLEX, 0), 0L);
	do_close_on_exec(current->files);
	KT_EXPECT(fcheck(0) && fcheck(1) && fcheck(4));
	KT_EXPECT(!fcheck(3) && !fcheck(5));
	// 2 was never used; 3 is free again.
	KT_EXPECT_EQ(sys_dup(0), 2L);
	KT_EXPECT_EQ(sys_dup(0), 3L);
	(void)m1;
}

KTEST(file, fork_share_or_copy)
{
	memfile_table files;
	const auto [m, f, fd] = memfile_install(S_IFCHR | 0600, FMODE_READ);
	KT_ASSERT(f);
	KT_ASSERT_EQ(fd, 0U);
	KT_ASSERT_EQ(sys_dup(0), 1L);
	// A descriptor reserved by an unfinished open is free in the copy.
	const int reserved = get_unused_fd_flags(0);
	KT_ASSERT_EQ(reserved, 2);
	auto *fake = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	KT_ASSERT(fake);
	KT_ASSERT_EQ(copy_files(CLONE_FILES, fake), 0);
	KT_EXPECT(fake->files == current->files);
	KT_EXPECT_EQ(atomic_read(&current->files->count), 2);
	put_files_struct(fake->files);
	int err = copy_files(0, fake);
	struct files_struct *copy = fake->files;
	kfree(fake);
	KT_ASSERT_EQ(err, 0);
	KT_EXPECT(copy != current->files);
	KT_EXPECT(fcheck_files(copy, 0) == f && fcheck_files(copy, 1) == f);
	KT_EXPECT(!test_bit(2, files_fdtable(copy)->open_fds));
	KT_EXPECT(test_bit(2, files_fdtable(current->files)->open_fds));
	KT_EXPECT_EQ(file_count(f), 4L);
	// Closing in the copy leaves the original alone.
	KT_EXPECT_EQ(__close_fd(copy, 0), 0);
	KT_EXPECT(fcheck(0) == f);
	put_files_struct(copy);
	KT_EXPECT_EQ(file_count(f), 2L);
	put_unused_fd(static_cast<unsigned int>(reserved));
	// dup2 onto a reserved descriptor gives EBUSY.
	const int r2 = get_unused_fd_flags(0);
	KT_EXPECT_EQ(sys_dup2(0, static_cast<unsigned int>(r2)), -static_cast<long>(EBUSY));
	put_unused_fd(static_cast<unsigned int>(r2));
	(void)m;
}

KTEST(file, close_reports_flush_error)
{
	memfile_table files;
	const auto [m, f, fd] = memfile_install(S_IFCHR | 0600, FMODE_READ);
	KT_ASSERT(f);
	KT_ASSERT_EQ(fd, 0U);
	m->flushes = 99;
	KT_EXPECT_EQ(sys_close(0), -static_cast<long>(EIO));
	KT_EXPECT(!fcheck(0));
	flush_delayed_fput();
	KT_EXPECT_EQ(m->releases, 1);
}

// ---- Read, write, seek, vectors ----

KTEST(file, read_write_seek)
{
	memfile_table files;
	const auto [m, f, fd] = memfile_install(S_IFCHR | 0600, FMODE_READ | FMODE_WRITE);
	KT_ASSERT(f);
	char buf[64] = {};
	KT_EXPECT_EQ(sys_write(fd, "hello world", 11), 11L);
	KT_EXPECT_EQ(f->f_pos, 11L);
	KT_EXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), 0L);
	KT_EXPECT_EQ(sys_read(fd, buf, 5), 5L);
	KT_EXPECT(memcmp(buf, "hello", 5) == 0);
	KT_EXPECT_EQ(sys_lseek(fd, 1, SEEK_CUR), 6L);
	KT_EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 5L);
	KT_EXPECT(memcmp(buf, "world", 5) == 0);
	KT_EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 0L);
	KT_EXPECT_EQ(sys_lseek(fd, -3, SEEK_END), 8L);
	KT_EXPECT_EQ(sys_lseek(fd, 0, SEEK_CUR), 8L);
	KT_EXPECT_EQ(sys_lseek(fd, -20, SEEK_CUR), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(sys_lseek(fd, -1, SEEK_SET), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(sys_lseek(fd, 0, 5), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(sys_lseek(fd, 0, SEEK_DATA), 0L);
	KT_EXPECT_EQ(sys_lseek(fd, 0, SEEK_HOLE), 11L);
	KT_EXPECT_EQ(sys_lseek(fd, 11, SEEK_DATA), -static_cast<long>(ENXIO));
	KT_EXPECT_EQ(sys_lseek(fd, 8, SEEK_SET), 8L);
	// Counts with the top bit set are refused, huge ones are cut; the
	// user-range check of a call comes first.
	loff_t pos0 = 0;
	KT_EXPECT_EQ(rw_verify_area(WRITE, f, &pos0, 0x8000000000000000UL), -EINVAL);
	KT_EXPECT_EQ(rw_verify_area(READ, f, &pos0, 0x80000000UL), 0x7ffff000);
	pos0 = -1;
	KT_EXPECT_EQ(rw_verify_area(READ, f, &pos0, 1), -EINVAL);
	f->f_mode |= FMODE_UNSIGNED_OFFSET;
	KT_EXPECT_EQ(rw_verify_area(READ, f, &pos0, 1), -EOVERFLOW);
	f->f_mode &= ~FMODE_UNSIGNED_OFFSET;
	KT_EXPECT_EQ(sys_write(fd, buf, 0x8000000000000000UL), -static_cast<long>(EFAULT));
	// Positioned calls leave f_pos alone.
	KT_EXPECT_EQ(sys_pread64(fd, buf, 5, 0), 5L);
	KT_EXPECT(memcmp(buf, "hello", 5) == 0);
	KT_EXPECT_EQ(sys_pwrite64(fd, "J", 1, 0), 1L);
	KT_EXPECT_EQ(f->f_pos, 8L);
	KT_EXPECT_EQ(m->data[0], 'J');
	KT_EXPECT_EQ(sys_pread64(fd, buf, 5, -1), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(sys_pread64(77, buf, 5, -1), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(sys_read(77, buf, 5), -static_cast<long>(EBADF));
	// A bad buffer under the user address limit.
	set_fs(USER_ADDR_LIMIT);
	KT_EXPECT_EQ(sys_read(fd, buf, 5), -static_cast<long>(EFAULT));
	set_fs(KERNEL_ADDR_LIMIT);
	// Without FMODE_LSEEK there is no seeking; without FMODE_PREAD no
	// positioned read.
	f->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD);
	KT_EXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), -static_cast<long>(ESPIPE));
	KT_EXPECT_EQ(sys_pread64(fd, buf, 1, 0), -static_cast<long>(ESPIPE));
	(void)m;
}

KTEST(file, read_write_modes)
{
	memfile_table files;
	const auto [m1, ro, rfd] = memfile_install(S_IFCHR | 0600, FMODE_READ);
	const auto [m2, wo, wfd] = memfile_install(S_IFCHR | 0600, FMODE_WRITE);
	KT_ASSERT(ro && wo);
	char buf[8];
	// The mode check comes before the buffer check.
	KT_EXPECT_EQ(sys_write(rfd, nullptr, 1), -static_cast<long>(EBADF));
	KT_EXPECT_EQ(sys_read(wfd, buf, 1), -static_cast<long>(EBADF));
	// Opened for reading but with no read operation.
	ro->f_mode &= ~FMODE_CAN_READ;
	KT_EXPECT_EQ(sys_read(rfd, buf, 1), -static_cast<long>(EINVAL));
	// sendfile from a write-only file.
	KT_EXPECT_EQ(sys_sendfile64(static_cast<int>(rfd), static_cast<int>(wfd), nullptr, 1),
		     -static_cast<long>(EBADF));
	(void)m1;
	(void)m2;
}

KTEST(file, vectors)
{
	memfile_table files;
	const auto [m, f, fd] = memfile_install(S_IFCHR | 0600, FMODE_READ | FMODE_WRITE);
	KT_ASSERT(f);
	char a[4] = {'a', 'b', 'c', 'd'}, b[3] = {'x', 'y', 'z'};
	struct iovec w[2] = {{a, 4}, {b, 3}};
	KT_EXPECT_EQ(sys_writev(fd, w, 2), 7L);
	KT_EXPECT_EQ(f->f_pos, 7L);
	KT_EXPECT(memcmp(m->data, "abcdxyz", 7) == 0);
	KT_EXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), 0L);
	char r1[2], r2[10];
	struct iovec r[2] = {{r1, 2}, {r2, 10}};
	KT_EXPECT_EQ(sys_readv(fd, r, 2), 7L);
	KT_EXPECT(memcmp(r1, "ab", 2) == 0 && memcmp(r2, "cdxyz", 5) == 0);
	KT_EXPECT_EQ(sys_readv(fd, r, 0), 0L);
	// 1024 segments are allowed, 1025 are not.
	auto *many = static_cast<struct iovec *>(kzalloc(1025 * sizeof(struct iovec), GFP_KERNEL));
	KT_ASSERT(many);
	for (int i = 0; i < 1025; i++)
		many[i] = {r2, 0};
	KT_EXPECT_EQ(sys_readv(fd, many, 1025), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(sys_readv(fd, many, 1024), 0L);
	// A negative length is refused; a sum past the cap is cut in the
	// segment that crosses it.
	struct iovec bad[1] = {{r2, static_cast<size_t>(-1)}};
	KT_EXPECT_EQ(sys_readv(fd, bad, 1), -static_cast<long>(EINVAL));
	struct iovec fast[3];
	struct iovec *out = nullptr;
	many[0] = {r2, 0x7ffff000UL - 10};
	many[1] = {r2, 100};
	many[2] = {r2, 100};
	KT_EXPECT_EQ(rw_copy_check_uvector(-1, many, 3, 3, fast, &out), 0x7ffff000L);
	KT_EXPECT(out == fast);
	KT_EXPECT_EQ(fast[1].iov_len, 10UL);
	KT_EXPECT_EQ(fast[2].iov_len, 0UL);
	kfree(many);
	(void)m;
}

KTEST(file, sendfile_between_files)
{
	memfile_table files;
	memfile *mi, *mo;
	// The input is read through the private splice pipe, which only
	// regular files and block devices feed. No mount: no access times.
	struct file *in = memfile_open(&mi, S_IFREG | 0600, FMODE_READ);
	struct file *out = memfile_open(&mo, S_IFCHR | 0600, FMODE_WRITE);
	KT_ASSERT(in && out);
	in->f_flags |= O_NOATIME;
	memcpy(mi->data, "0123456789", 10);
	mi->size = 10;
	const int ifd = install(in), ofd = install(out);
	loff_t off = 2;
	// Through an offset pointer: the input's f_pos stays.
	KT_EXPECT_EQ(sys_sendfile64(ofd, ifd, &off, 5), 5L);
	KT_EXPECT_EQ(off, 7L);
	KT_EXPECT_EQ(in->f_pos, 0L);
	KT_EXPECT_EQ(out->f_pos, 5L);
	KT_EXPECT(memcmp(mo->data, "23456", 5) == 0);
	KT_EXPECT_EQ(sys_sendfile64(ofd, ifd, nullptr, 100), 10L);
	KT_EXPECT_EQ(in->f_pos, 10L);
	KT_EXPECT_EQ(mo->size, 15L);
	in->f_mode &= ~FMODE_PREAD;
	KT_EXPECT_EQ(sys_sendfile64(ofd, ifd, &off, 5), -static_cast<long>(ESPIPE));
	in->f_mode |= FMODE_PREAD;
	// Neither a character device as the input nor an append-only output.
	mi->inode.i_mode = S_IFCHR | 0600;
	KT_EXPECT_EQ(sys_sendfile64(ofd, ifd, &off, 5), -static_cast<long>(EINVAL));
	mi->inode.i_mode = S_IFREG | 0600;
	out->f_flags |= O_APPEND;
	KT_EXPECT_EQ(sys_sendfile64(ofd, ifd, &off, 5), -static_cast<long>(EINVAL));
	out->f_flags &= ~O_APPEND;
	KT_EXPECT_EQ(mo->size, 15L);
}

// ---- fcntl and owners ----

KTEST(file, fcntl_flags_and_owner)
{
	memfile_table files;
	const auto [m, f, fd] = memfile_install(S_IFCHR | 0600, FMODE_READ | FMODE_WRITE);
	KT_ASSERT(f);
	f->f_flags = O_RDWR;
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETFL, 0), static_cast<long>(O_RDWR));
	// Only the settable bits change.
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETFL, O_NONBLOCK | O_APPEND | O_CREAT | O_WRONLY), 0L);
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETFL, 0), static_cast<long>(O_RDWR | O_NONBLOCK | O_APPEND));
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETFL, 0), 0L);
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETFL, 0), static_cast<long>(O_RDWR));
	// Append-only files keep O_APPEND.
	m->inode.i_flags |= S_APPEND;
	f->f_flags |= O_APPEND;
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETFL, 0), -static_cast<long>(EPERM));
	m->inode.i_flags &= ~S_APPEND;
	// O_DIRECT needs direct I/O of the mapping.
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETFL, O_DIRECT), -static_cast<long>(EINVAL));
	// FASYNC through F_SETFL calls fasync, which sets the flag.
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETFL, FASYNC), 0L);
	KT_EXPECT(f->f_flags & FASYNC);
	KT_EXPECT(m->fasync_list != nullptr);
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETFL, 0), 0L);
	KT_EXPECT(!(f->f_flags & FASYNC));
	// FIONBIO, and FIOASYNC on a file that has fasync.
	int on = 1;
	KT_EXPECT_EQ(sys_ioctl(fd, FIONBIO, reinterpret_cast<unsigned long>(&on)), 0L);
	KT_EXPECT(f->f_flags & O_NONBLOCK);
	on = 0;
	KT_EXPECT_EQ(sys_ioctl(fd, FIONBIO, reinterpret_cast<unsigned long>(&on)), 0L);
	KT_EXPECT(!(f->f_flags & O_NONBLOCK));
	// Signals.
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETSIG, 65), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETSIG, 64), 0L);
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETSIG, 0), 64L);
	// Owners: a process, a process group, a nonexistent one.
	const long me = task_tgid_vnr(current);
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETOWN, static_cast<unsigned long>(me)), 0L);
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETOWN, 0), me);
	struct f_owner_ex ex = {};
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETOWN_EX, reinterpret_cast<unsigned long>(&ex)), 0L);
	KT_EXPECT_EQ(ex.type, F_OWNER_PID);
	KT_EXPECT_EQ(static_cast<long>(ex.pid), me);
	const long pgrp = task_pgrp_vnr(current);
	if (pgrp > 0) {
		KT_EXPECT_EQ(sys_fcntl(fd, F_SETOWN, static_cast<unsigned long>(-pgrp)), 0L);
		KT_EXPECT_EQ(sys_fcntl(fd, F_GETOWN, 0), -pgrp);
		KT_EXPECT_EQ(sys_fcntl(fd, F_GETOWN_EX, reinterpret_cast<unsigned long>(&ex)), 0L);
		KT_EXPECT_EQ(ex.type, F_OWNER_PGRP);
	}
	ex = {3, static_cast<int>(me)};
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETOWN_EX, reinterpret_cast<unsigned long>(&ex)), -static_cast<long>(EINVAL));
	ex = {F_OWNER_TID, 0x3ffffff0};
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETOWN_EX, reinterpret_cast<unsigned long>(&ex)), -static_cast<long>(ESRCH));
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETOWN, 0x3ffffff0), 0L);
	KT_EXPECT(f->f_owner.pid == nullptr);
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETOWN, 0), 0L);
	// The most negative group number has no positive twin.
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETOWN, me), 0L);
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETOWN, static_cast<unsigned long>(static_cast<unsigned int>(INT_MIN))), 0L);
	KT_EXPECT(f->f_owner.pid == nullptr);
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETOWN, 0), 0L);
	u32 uids[2] = {1, 1};
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETOWNER_UIDS, reinterpret_cast<unsigned long>(uids)), 0L);
	// An unknown command, and a descriptor that is not open (the record
	// locks and leases are tried from user space).
	KT_EXPECT_EQ(sys_fcntl(fd, 999, 0), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(sys_fcntl(99, F_GETFL, 0), -static_cast<long>(EBADF));
	// A path-only file takes only the descriptor commands and F_GETFL.
	f->f_mode |= FMODE_PATH;
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETFL, 0), static_cast<long>(O_RDWR));
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETFL, 0), -static_cast<long>(EBADF));
	KT_EXPECT_EQ(sys_fcntl(fd, F_DUPFD, 0), static_cast<long>(fd + 1));
	// ...and no plain lookup finds it.
	KT_EXPECT(fget(fd) == nullptr);
	struct file *raw = fget_raw(fd);
	KT_EXPECT(raw == f);
	if (raw)
		fput(raw);
	f->f_mode &= ~FMODE_PATH;
	(void)m;
}

KTEST(file, sigio_delivery)
{
	memfile_table files;
	const auto [m, f, fd] = memfile_install(S_IFCHR | 0600, FMODE_READ);
	KT_ASSERT(f);
	KT_ASSERT_EQ(sys_fcntl(fd, F_SETFL, FASYNC), 0L);
	KT_ASSERT_EQ(sys_fcntl(fd, F_SETOWN, static_cast<unsigned long>(task_tgid_vnr(current))), 0L);
	// A real-time signal is queued with the descriptor and the band.
	KT_ASSERT_EQ(sys_fcntl(fd, F_SETSIG, 40), 0L);
	sigset_t mask, old;
	sigemptyset(&mask);
	sigaddset(&mask, 40);
	sigaddset(&mask, SIGIO);
	sigaddset(&mask, SIGURG);
	sigprocmask(SIG_BLOCK, &mask, &old);
	// dequeue_signal takes the signals it must leave alone.
	sigset_t others;
	sigfillset(&others);
	sigdelset(&others, 40);
	sigdelset(&others, SIGIO);
	sigdelset(&others, SIGURG);
	kill_fasync(&m->fasync_list, SIGIO, POLL_IN);
	struct siginfo info = {};
	int sig = dequeue_one(&others, &info);
	KT_EXPECT_EQ(sig, 40);
	KT_EXPECT_EQ(info.si_fd, static_cast<int>(fd));
	KT_EXPECT_EQ(info.si_band, 0x41L);
	KT_EXPECT_EQ(info.si_code, POLL_IN);
	// Without a chosen signal, plain SIGIO.
	KT_ASSERT_EQ(sys_fcntl(fd, F_SETSIG, 0), 0L);
	kill_fasync(&m->fasync_list, SIGIO, POLL_OUT);
	sig = dequeue_one(&others, &info);
	KT_EXPECT_EQ(sig, SIGIO);
	// SIGURG is not passed on to owners without a chosen signal.
	kill_fasync(&m->fasync_list, SIGURG, POLL_PRI);
	KT_EXPECT_EQ(dequeue_one(&others, &info), 0);
	sigprocmask(SIG_SETMASK, &old, nullptr);
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETFL, 0), 0L);
	(void)m;
}

// ---- ioctl ----

KTEST(file, ioctl_generic)
{
	memfile_table files;
	const auto [m, f, fd] = memfile_install(S_IFCHR | 0600, FMODE_READ);
	KT_ASSERT(f);
	// Unknown commands: the file's answer -ENOIOCTLCMD becomes ENOTTY.
	KT_EXPECT_EQ(sys_ioctl(fd, 0x1234, 0), -static_cast<long>(ENOTTY));
	KT_EXPECT_EQ(sys_ioctl(99, FIOCLEX, 0), -static_cast<long>(EBADF));
	long long qsize = 0;
	KT_EXPECT_EQ(sys_ioctl(fd, FIOQSIZE, reinterpret_cast<unsigned long>(&qsize)), -static_cast<long>(ENOTTY));
	// FIONREAD and FIOQSIZE on a regular file.
	m->inode.i_mode = S_IFREG | 0600;
	m->inode.i_size = 100;
	m->inode.i_blocks = 2;
	m->inode.i_bytes = 0;
	f->f_pos = 30;
	int avail = 0;
	KT_EXPECT_EQ(sys_ioctl(fd, FIONREAD, reinterpret_cast<unsigned long>(&avail)), 0L);
	KT_EXPECT_EQ(avail, 70);
	KT_EXPECT_EQ(sys_ioctl(fd, FIOQSIZE, reinterpret_cast<unsigned long>(&qsize)), 0L);
	KT_EXPECT_EQ(qsize, 1024LL);
	KT_EXPECT_EQ(sys_ioctl(fd, 0x1234, 0), -static_cast<long>(ENOTTY));
	// FIOASYNC: ENOTTY only when the state would change on a file
	// without fasync.
	static const struct file_operations no_fasync = {.read = mf_read};
	f->f_op = &no_fasync;
	int on = 0;
	KT_EXPECT_EQ(sys_ioctl(fd, FIOASYNC, reinterpret_cast<unsigned long>(&on)), 0L);
	on = 1;
	KT_EXPECT_EQ(sys_ioctl(fd, FIOASYNC, reinterpret_cast<unsigned long>(&on)), -static_cast<long>(ENOTTY));
	// No unlocked_ioctl at all: ENOTTY.
	KT_EXPECT_EQ(sys_ioctl(fd, 0x1234, 0), -static_cast<long>(ENOTTY));
	f->f_op = &memfile_fops;
	m->inode.i_mode = S_IFCHR | 0600;
}

// ---- Extent maps ----

// A block-mapped file of 4 KiB blocks: blocks 0-1 lie at device blocks
// 100-101, block 5 at device block 300, the rest are holes.
struct test_extent {
	sector_t first, count, device;
};
constexpr test_extent test_extents[] = {{0, 2, 100}, {5, 1, 300}};

int test_get_block(struct inode *, sector_t block, struct buffer_head *bh, int create)
{
	if (create)
		return -EIO;
	for (const auto &e : test_extents) {
		if (block < e.first || block >= e.first + e.count)
			continue;
		size_t run = static_cast<size_t>(e.first + e.count - block) << 12;
		if (bh->b_size > run)
			bh->b_size = run;
		bh->b_blocknr = e.device + (block - e.first);
		set_buffer_mapped(bh);
		return 0;
	}
	return 0;
}

int test_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len)
{
	return generic_block_fiemap(inode, fieinfo, start, len, test_get_block);
}

const struct inode_operations test_fiemap_iops = {.fiemap = test_fiemap};

// A request with room for four extents, as user programs lay it out.
struct fiemap_request {
	alignas(8) unsigned char bytes[sizeof(struct fiemap) + 4 * sizeof(struct fiemap_extent)];
	struct fiemap *head() { return reinterpret_cast<struct fiemap *>(bytes); }
	struct fiemap_extent *extents() { return head()->fm_extents; }
};

long map_extents(unsigned int fd, fiemap_request &req, u64 start, u64 length, u32 flags, u32 count)
{
	memset(req.bytes, 0xa5, sizeof(req.bytes));
	req.head()->fm_start = start;
	req.head()->fm_length = length;
	req.head()->fm_flags = flags;
	req.head()->fm_extent_count = count;
	return sys_ioctl(fd, FS_IOC_FIEMAP, reinterpret_cast<unsigned long>(req.bytes));
}

KTEST(file, fiemap_request_checks)
{
	memfile_table files;
	const auto [m, f, fd] = memfile_install(S_IFREG | 0600, FMODE_READ);
	KT_ASSERT(f);
	fiemap_request req;
	// No fiemap operation.
	KT_EXPECT_EQ(map_extents(fd, req, 0, ~0ULL, 0, 4), -static_cast<long>(EOPNOTSUPP));
	m->inode.i_op = &test_fiemap_iops;
	m->inode.i_blkbits = 12;
	m->inode.i_size = 8192;
	KT_EXPECT_EQ(map_extents(fd, req, 0, 0, 0, 4), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(map_extents(fd, req, 0, ~0ULL, 0, FIEMAP_MAX_EXTENTS + 1), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(map_extents(fd, req, (1ULL << 40) + 1, 4096, 0, 4), -static_cast<long>(EFBIG));
	// The generic map takes only the sync flag and says which it refused.
	KT_EXPECT_EQ(map_extents(fd, req, 0, ~0ULL, FIEMAP_FLAG_XATTR, 4), -static_cast<long>(EBADR));
	KT_EXPECT_EQ(req.head()->fm_flags, static_cast<u32>(FIEMAP_FLAG_XATTR));
	KT_EXPECT_EQ(req.head()->fm_mapped_extents, 0u);
	// A count of 0 only counts.
	m->inode.i_size = 6 * 4096;
	KT_EXPECT_EQ(map_extents(fd, req, 0, ~0ULL, FIEMAP_FLAG_SYNC, 0), 0L);
	KT_EXPECT_EQ(req.head()->fm_mapped_extents, 2u);
	KT_EXPECT_EQ(req.extents()[0].fe_flags, 0xa5a5a5a5u);
	m->inode.i_op = nullptr;
}

KTEST(file, fiemap_of_a_block_mapped_file)
{
	memfile_table files;
	const auto [m, f, fd] = memfile_install(S_IFREG | 0600, FMODE_READ);
	KT_ASSERT(f);
	m->inode.i_op = &test_fiemap_iops;
	m->inode.i_blkbits = 12;
	fiemap_request req;
	// One 8 KiB extent and the end of the file within the hole after it.
	m->inode.i_size = 8192 + 100;
	KT_ASSERT_EQ(map_extents(fd, req, 0, ~0ULL, 0, 4), 0L);
	KT_ASSERT_EQ(req.head()->fm_mapped_extents, 1u);
	KT_EXPECT_EQ(req.extents()[0].fe_logical, 0ULL);
	KT_EXPECT_EQ(req.extents()[0].fe_physical, 100ULL << 12);
	KT_EXPECT_EQ(req.extents()[0].fe_length, 8192ULL);
	KT_EXPECT_EQ(req.extents()[0].fe_flags, static_cast<u32>(FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST));
	KT_EXPECT_EQ(req.extents()[0].fe_reserved64[0], 0ULL);
	KT_EXPECT_EQ(req.extents()[0].fe_reserved[2], 0u);
	// The whole file of six blocks: both extents, the second the last.
	m->inode.i_size = 6 * 4096;
	KT_ASSERT_EQ(map_extents(fd, req, 0, ~0ULL, 0, 4), 0L);
	KT_ASSERT_EQ(req.head()->fm_mapped_extents, 2u);
	KT_EXPECT_EQ(req.extents()[0].fe_flags, static_cast<u32>(FIEMAP_EXTENT_MERGED));
	KT_EXPECT_EQ(req.extents()[1].fe_logical, 5ULL << 12);
	KT_EXPECT_EQ(req.extents()[1].fe_physical, 300ULL << 12);
	KT_EXPECT_EQ(req.extents()[1].fe_length, 4096ULL);
	KT_EXPECT_EQ(req.extents()[1].fe_flags, static_cast<u32>(FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST));
	// Room for one: the walk stops when the array is full.
	KT_ASSERT_EQ(map_extents(fd, req, 0, ~0ULL, 0, 1), 0L);
	KT_EXPECT_EQ(req.head()->fm_mapped_extents, 1u);
	KT_EXPECT_EQ(req.extents()[1].fe_flags, 0xa5a5a5a5u);
	// The first block alone: the file system is asked for one block's
	// worth, and the block mapped after it proves the extent is not the
	// last.
	KT_ASSERT_EQ(map_extents(fd, req, 0, 100, 0, 4), 0L);
	KT_ASSERT_EQ(req.head()->fm_mapped_extents, 1u);
	KT_EXPECT_EQ(req.extents()[0].fe_length, 4096ULL);
	KT_EXPECT_EQ(req.extents()[0].fe_flags, static_cast<u32>(FIEMAP_EXTENT_MERGED));
	m->inode.i_op = nullptr;
}

// ---- Directory reading ----

KTEST(file, getdents_records)
{
	memfile_table files;
	const auto [m, f, fd] = memfile_install(S_IFDIR | 0700, FMODE_READ);
	KT_ASSERT(f);
	// No path to update the access time of.
	f->f_flags = O_NOATIME;
	alignas(8) char buf[256];
	// The first record ("." needs 24 bytes) does not fit in 20.
	KT_EXPECT_EQ(sys_getdents64(fd, reinterpret_cast<struct varno_dirent64 *>(buf), 20), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(sys_getdents(fd, reinterpret_cast<struct varno_dirent *>(buf), 20), -static_cast<long>(EINVAL));
	memset(buf, 0x55, sizeof(buf));
	// ".", "..", "a" take 24 each, "hello" 32.
	const long n = sys_getdents64(fd, reinterpret_cast<struct varno_dirent64 *>(buf), sizeof(buf));
	KT_EXPECT_EQ(n, 24L * 3 + 32);
	const char *names[] = {".", "..", "a", "hello"};
	long off = 0;
	for (int i = 0; i < 4 && off < n; i++) {
		auto *d = reinterpret_cast<struct varno_dirent64 *>(buf + off);
		KT_EXPECT_STREQ(d->d_name, names[i]);
		KT_EXPECT_EQ(d->d_ino, 100ULL + static_cast<unsigned>(i));
		KT_EXPECT_EQ(d->d_off, static_cast<s64>(i + 1));
		KT_EXPECT_EQ(d->d_type, static_cast<unsigned char>(i < 2 ? DT_DIR : DT_REG));
		off += d->d_reclen;
	}
	KT_EXPECT_EQ(f->f_pos, 4L);
	KT_EXPECT_EQ(sys_getdents64(fd, reinterpret_cast<struct varno_dirent64 *>(buf), sizeof(buf)), 0L);
	// getdents: the type code in the last byte of each record.
	f->f_pos = 0;
	KT_EXPECT_EQ(sys_getdents(fd, reinterpret_cast<struct varno_dirent *>(buf), 48), 48L);
	auto *d0 = reinterpret_cast<struct varno_dirent *>(buf);
	KT_EXPECT_STREQ(d0->d_name, ".");
	KT_EXPECT_EQ(d0->d_reclen, 24);
	KT_EXPECT_EQ(buf[23], static_cast<char>(DT_DIR));
	KT_EXPECT_EQ(d0->d_off, 1L);
	KT_EXPECT_EQ(f->f_pos, 2L);
	// A small buffer continues where the last call stopped.
	KT_EXPECT_EQ(sys_getdents(fd, reinterpret_cast<struct varno_dirent *>(buf), 30), 24L);
	KT_EXPECT_STREQ(reinterpret_cast<struct varno_dirent *>(buf)->d_name, "a");
	// old_readdir: one entry per call, 1 each time, 0 at the end.
	struct old_varno_dirent *od = reinterpret_cast<struct old_varno_dirent *>(buf);
	KT_EXPECT_EQ(sys_old_readdir(fd, buf, 0), 1L);
	KT_EXPECT_STREQ(od->d_name, "hello");
	KT_EXPECT_EQ(od->d_namlen, 5);
	KT_EXPECT_EQ(od->d_offset, 3ULL);
	KT_EXPECT_EQ(sys_old_readdir(fd, buf, 0), 0L);
	// A removed directory, and a file without iterate.
	f->f_pos = 0;
	m->inode.i_flags |= S_DEAD;
	KT_EXPECT_EQ(sys_getdents64(fd, reinterpret_cast<struct varno_dirent64 *>(buf), sizeof(buf)), -static_cast<long>(ENOENT));
	m->inode.i_flags &= ~S_DEAD;
	static const struct file_operations not_dir = {.read = mf_read};
	f->f_op = &not_dir;
	KT_EXPECT_EQ(sys_getdents64(fd, reinterpret_cast<struct varno_dirent64 *>(buf), sizeof(buf)), -static_cast<long>(ENOTDIR));
	f->f_op = &memfile_fops;
}

KTEST(file, file_limit_enfile)
{
	// Without CAP_SYS_ADMIN the limit holds; with it, never.
	struct cred *nc = prepare_creds();
	KT_ASSERT(nc);
	nc->cap_effective = {};
	const unsigned long saved = files_stat.max_files;
	struct file *f = get_empty_filp();
	KT_ASSERT(!IS_ERR(f));
	files_stat.max_files = 0;
	const struct cred *old = override_creds(nc);
	struct file *g = get_empty_filp();
	KT_EXPECT(IS_ERR(g) && PTR_ERR(g) == -ENFILE);
	if (!IS_ERR(g))
		put_filp(g);
	revert_creds(old);
	g = get_empty_filp();
	KT_EXPECT(!IS_ERR(g));
	if (!IS_ERR(g))
		put_filp(g);
	files_stat.max_files = saved;
	put_filp(f);
	put_cred(nc);
	// "file-nr" shows the count, 0 and the maximum.
	// (The count is the counter's approximate value: per-processor
	// deltas below the batch size are not in it.)
	KT_EXPECT_EQ(files_stat_refresh(), files_stat.nr_files);
	KT_EXPECT_EQ(files_stat.nr_free_files, 0UL);
	KT_EXPECT_EQ(files_stat.max_files, get_max_files());
}

KTEST(file, faulting_user_buffers)
{
	memfile_table files;
	const auto [m, f, fd] = memfile_install(S_IFDIR | 0600, FMODE_READ | FMODE_WRITE);
	KT_ASSERT(f);
	f->f_flags = O_NOATIME;
	memcpy(m->data, "abc", 3);
	m->size = 3;
	// Addresses in the user range with nothing mapped there.
	auto *hole = reinterpret_cast<char *>(0x10000UL);
	KT_EXPECT_EQ(sys_read(fd, hole, 3), -static_cast<long>(EFAULT));
	KT_EXPECT_EQ(f->f_pos, 0L);
	KT_EXPECT_EQ(sys_write(fd, hole, 3), -static_cast<long>(EFAULT));
	struct iovec v[1] = {{hole, 3}};
	KT_EXPECT_EQ(sys_readv(fd, reinterpret_cast<struct iovec *>(hole), 1), -static_cast<long>(EFAULT));
	KT_EXPECT_EQ(sys_readv(fd, v, 1), -static_cast<long>(EFAULT));
	KT_EXPECT_EQ(sys_getdents64(fd, reinterpret_cast<struct varno_dirent64 *>(hole), 64), -static_cast<long>(EFAULT));
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETOWN_EX, 0x10000UL), -static_cast<long>(EFAULT));
	KT_EXPECT_EQ(sys_ioctl(fd, FIONBIO, 0x10000UL), -static_cast<long>(EFAULT));
	(void)m;
}
