// The file calls of 32-bit programs on the running kernel: stat in both
// 32-bit forms, statfs64's size check, the directory records, 32-bit lock
// records, I/O vectors and the time calls' shortcuts.
#include <asm/ia32.h>
#include <varno/compat.h>
#include <varno/compat_calls.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/string.h>
#include <varno/uio.h>
#include <uapi/varno/dirent.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>

KTEST(compat_fs, stat_records_of_a_small_file)
{
	KtestPrivateFiles pf;
	KT_ASSERT(ktest_write_file("/compat_stat", "hello", 5, 0640));
	compat_stat c;
	memset(&c, 0xff, sizeof(c));
	KT_ASSERT_EQ(compat_sys_newstat("/compat_stat", &c), 0L);
	KT_EXPECT_EQ(c.st_size, 5u);
	KT_EXPECT_EQ(c.st_mode, static_cast<u16>(S_IFREG | 0640));
	KT_EXPECT_EQ(c.st_nlink, 1);
	KT_EXPECT_EQ(c.__unused4, 0u);

	// stat64 leaves its padding words as they were.
	unsigned char raw[96];
	memset(raw, 0xee, sizeof(raw));
	auto *s = reinterpret_cast<struct stat64 *>(raw);
	KT_ASSERT_EQ(sys32_stat64("/compat_stat", s), 0L);
	KT_EXPECT_EQ(s->st_size, 5LL);
	KT_EXPECT_EQ(s->st_ino, static_cast<u64>(c.st_ino));
	KT_EXPECT_EQ(s->__st_ino, c.st_ino);
	KT_EXPECT_EQ(raw[8], 0xee);
	KT_EXPECT_EQ(raw[43], 0xee);

	KT_EXPECT_EQ(compat_sys_newstat("/compat_stat", reinterpret_cast<compat_stat *>(0x1000UL)),
		     -static_cast<long>(EFAULT));
	KT_EXPECT_EQ(compat_sys_newstat("/compat_no_such_file", &c), -static_cast<long>(ENOENT));
	KT_EXPECT_EQ(sys_unlink("/compat_stat"), 0L);
}

KTEST(compat_fs, statfs64_wants_its_own_size)
{
	KtestPrivateFiles pf;
	compat_statfs64 s64;
	KT_EXPECT_EQ(compat_sys_statfs64("/", 88, &s64), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(compat_sys_statfs64("/", sizeof(s64), &s64), 0L);
	compat_statfs s;
	KT_EXPECT_EQ(compat_sys_statfs("/", &s), 0L);
	KT_EXPECT_EQ(static_cast<u32>(s.f_type), s64.f_type);
	KT_EXPECT_EQ(s.f_spare[0], 0);
}

KTEST(compat_fs, getdents_writes_32_bit_records)
{
	KtestPrivateFiles pf;
	KT_ASSERT_EQ(sys_mkdir("/compat_dir", 0755), 0L);
	KT_ASSERT(ktest_write_file("/compat_dir/abcde", "", 0, 0644));
	const long fd = sys_open("/compat_dir", O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(fd >= 0);
	alignas(4) char buf[256];
	const long n = compat_sys_getdents(static_cast<unsigned int>(fd), reinterpret_cast<compat_varno_dirent *>(buf),
					   sizeof(buf));
	KT_ASSERT(n > 0);
	bool found = false;
	for (long off = 0; off < n;) {
		const auto *d = reinterpret_cast<const compat_varno_dirent *>(buf + off);
		KT_ASSERT(d->d_reclen >= 12 && d->d_reclen % 4 == 0);
		if (!strcmp(d->d_name, "abcde")) {
			found = true;
			KT_EXPECT_EQ(d->d_reclen, 20); // 10 + 5 + 2, rounded up to 4
			KT_EXPECT_EQ(buf[off + d->d_reclen - 1], static_cast<char>(DT_REG));
		}
		off += d->d_reclen;
	}
	KT_EXPECT(found);
	// A buffer too small for one record.
	KT_EXPECT_EQ(sys_lseek(static_cast<unsigned int>(fd), 0, SEEK_SET), 0L);
	KT_EXPECT_EQ(compat_sys_getdents(static_cast<unsigned int>(fd), reinterpret_cast<compat_varno_dirent *>(buf), 8),
		     -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(fd)), 0L);
	KT_EXPECT_EQ(sys_unlink("/compat_dir/abcde"), 0L);
	KT_EXPECT_EQ(sys_rmdir("/compat_dir"), 0L);
}

// The records themselves need 32-bit addresses, which kernel memory does
// not have: the 32-bit program tests them. Here: what is refused before
// any record is read.
KTEST(compat_fs, lock_commands_of_the_older_call)
{
	KtestPrivateFiles pf;
	KT_ASSERT(ktest_write_file("/compat_lock", "0123456789", 10, 0644));
	const long fd = sys_open("/compat_lock", O_RDWR, 0);
	KT_ASSERT(fd >= 0);
	const auto ufd = static_cast<unsigned int>(fd);
	// The older call knows no 64-bit records.
	const unsigned int wide_commands[] = {12, 13, 14, 36, 37, 38};
	for (unsigned int cmd : wide_commands)
		KT_EXPECT_EQ(compat_sys_fcntl(ufd, cmd, 0x1000), -static_cast<long>(EINVAL));
	// Unmapped records fault; other commands pass through.
	KT_EXPECT_EQ(compat_sys_fcntl64(ufd, F_GETLK, 0x1000), -static_cast<long>(EFAULT));
	KT_EXPECT_EQ(compat_sys_fcntl64(ufd, 12, 0x1000), -static_cast<long>(EFAULT));
	KT_EXPECT_EQ(compat_sys_fcntl(ufd, F_GETFL, 0) & 3, static_cast<long>(O_RDWR));
	KT_EXPECT_EQ(sys_close(ufd), 0L);
	KT_EXPECT_EQ(sys_unlink("/compat_lock"), 0L);
}

KTEST(compat_fs, io_vectors)
{
	KtestPrivateFiles pf;
	KT_ASSERT(ktest_write_file("/compat_vec", "abcdefgh", 8, 0644));
	const long fd = sys_open("/compat_vec", O_RDWR, 0);
	KT_ASSERT(fd >= 0);
	const auto ufd = static_cast<compat_ulong_t>(fd);
	// Kernel buffers below 4 GiB do not exist here: the vector's pointers
	// are checked through the copy-in alone.
	struct iovec fast[UIO_FASTIOV], *iov;
	compat_iovec bad_len[1] = {{0x1000, 0x80000000u}};
	KT_EXPECT_EQ(compat_rw_copy_check_uvector(-1, bad_len, 1, UIO_FASTIOV, fast, &iov), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(compat_rw_copy_check_uvector(-1, bad_len, UIO_MAXIOV + 1, UIO_FASTIOV, fast, &iov),
		     -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(compat_rw_copy_check_uvector(-1, bad_len, 0, UIO_FASTIOV, fast, &iov), 0L);
	compat_iovec cut[2] = {{0x1000, 0x7ffff000u}, {0x2000, 100}};
	KT_EXPECT_EQ(compat_rw_copy_check_uvector(-1, cut, 2, UIO_FASTIOV, fast, &iov), 0x7ffff000L);
	KT_EXPECT_EQ(iov, fast);
	KT_EXPECT_EQ(fast[1].iov_len, 0UL);
	KT_EXPECT_EQ(reinterpret_cast<unsigned long>(fast[1].iov_base), 0x2000UL);
	// Vectors for real transfers: a 32-bit program's buffers cannot be
	// kernel ones, so an empty vector and a refused count stand in.
	KT_EXPECT_EQ(compat_sys_readv(ufd, cut, 0), 0L);
	KT_EXPECT_EQ(compat_sys_writev(ufd, cut, UIO_MAXIOV + 1), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(compat_sys_preadv(ufd, cut, 0, 0, 0x80000000u), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(fd)), 0L);
	KT_EXPECT_EQ(sys_unlink("/compat_vec"), 0L);
}

KTEST(compat_fs, utimensat_omitting_both_times_touches_nothing)
{
	KtestPrivateFiles pf;
	compat_timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
	KT_EXPECT_EQ(compat_sys_utimensat(static_cast<unsigned int>(AT_FDCWD), "/compat_missing", omit, 0), 0L);
	compat_timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
	KT_EXPECT_EQ(compat_sys_utimensat(static_cast<unsigned int>(AT_FDCWD), "/compat_missing", now, 0),
		     -static_cast<long>(ENOENT));
	compat_timeval bad[2] = {{0, 1000000}, {0, 0}};
	KT_EXPECT_EQ(compat_sys_utimes("/compat_missing", bad), -static_cast<long>(EINVAL));
}
