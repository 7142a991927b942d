/*
 * A 32-bit program (built -m32 -static): the 32-bit file calls at their
 * edges, by their raw numbers. The old stat record overflows for what it
 * cannot hold and shows identifiers above 16 bits as the overflow ones;
 * the 32-bit lock record's start overflows while its length is cut; and
 * select with 32-bit descriptor sets serves descriptors past the stack
 * sets, a count past the table, the old one-record form and pselect6's
 * mask-size check.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"
#include "held_child.h"
#include "file_text.h"

#ifndef __i386__
#error "compat_files32 is a 32-bit program"
#endif

/* The 32-bit numbers. */
enum {
	NR_fcntl = 55,
	NR_old_select = 82,
	NR_newstat = 106,
	NR_select = 142,
	NR_fcntl64 = 221,
	NR_pselect6 = 308,
};

#define DIR_PATH "/tmp/compat_files32"

/* The old stat record: 64 bytes. */
struct stat32 {
	uint16_t st_dev, pad1;
	uint32_t st_ino;
	uint16_t st_mode, st_nlink, st_uid, st_gid, st_rdev, pad2;
	uint32_t st_size, st_blksize, st_blocks;
	uint32_t atime, atime_nsec, mtime, mtime_nsec, ctime, ctime_nsec;
	uint32_t unused4, unused5;
};
_Static_assert(sizeof(struct stat32) == 64, "the old stat record is 64 bytes");

/* The 32-bit lock record: 16 bytes. */
struct flock32 {
	int16_t l_type, l_whence;
	int32_t l_start, l_len, l_pid;
};
_Static_assert(sizeof(struct flock32) == 16, "the 32-bit lock record is 16 bytes");

static long setting(const char *path, long fallback)
{
	char text[32];
	return slurp_line(path, text, sizeof(text)) > 0 ? atol(text) : fallback;
}

static void old_stat_record(void)
{
	struct stat32 st;
	const char *file = DIR_PATH "/owned";
	int fd = open(file, O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0600);
	CHECK(fd >= 0);
	CHECK_OK(fchown(fd, 100000, 100001));
	memset(&st, 0xff, sizeof(st));
	CHECK_EQ(syscall(NR_newstat, file, &st), 0);
	CHECK_EQ(st.st_uid, setting("/proc/sys/kernel/overflowuid", 65534));
	CHECK_EQ(st.st_gid, setting("/proc/sys/kernel/overflowgid", 65534));
	CHECK_EQ(st.unused4, 0);

	/* The largest size it holds, then one it does not. */
	CHECK_OK(ftruncate64(fd, 0x7fffffffLL));
	CHECK_EQ(syscall(NR_newstat, file, &st), 0);
	CHECK_EQ(st.st_size, 0x7fffffffu);
	CHECK_OK(ftruncate64(fd, 3LL << 30));
	CHECK_ERR(syscall(NR_newstat, file, &st), EOVERFLOW);
	close(fd);

	/* Device numbers in the old 8+8 encoding, and one past it. */
	const char *node = DIR_PATH "/node";
	CHECK_OK(mknod(node, S_IFCHR | 0600, makedev(1, 3)));
	CHECK_EQ(syscall(NR_newstat, node, &st), 0);
	CHECK_EQ(st.st_rdev, 0x103);
	unlink(node);
	CHECK_OK(mknod(node, S_IFCHR | 0600, makedev(1, 300)));
	CHECK_ERR(syscall(NR_newstat, node, &st), EOVERFLOW);
	unlink(node);
	unlink(file);
}

/* A write lock of a range of fd, set through the 64-bit record. */
struct lock_request {
	int fd;
	long long start, len;
};

static int take_lock(void *arg)
{
	const struct lock_request *r = arg;
	struct flock64 fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = r->start, .l_len = r->len};
	return syscall(NR_fcntl64, r->fd, F_SETLK64, &fl) == 0;
}

/* A child holds a lock set through the 64-bit record; the parent asks
 * through the 32-bit one. */
static void lock_seen_through_the_32_bit_record(long long start, long long len, int cmd, int err,
						 int32_t want_start, int32_t want_len)
{
	const char *file = DIR_PATH "/locked";
	int fd = open(file, O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0600);
	CHECK(fd >= 0);
	struct lock_request request = {fd, start, len};
	struct held_child holder;
	held_child_start(&holder, take_lock, &request);
	const pid_t child = holder.pid;
	struct flock32 probe = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
	if (err) {
		CHECK_ERR(syscall(cmd, fd, F_GETLK, &probe), err);
	} else {
		CHECK_EQ(syscall(cmd, fd, F_GETLK, &probe), 0);
		CHECK_EQ(probe.l_type, F_WRLCK);
		CHECK_EQ(probe.l_start, want_start);
		CHECK_EQ(probe.l_len, want_len);
		CHECK_EQ(probe.l_pid, child);
	}
	held_child_release(&holder);
	close(fd);
	unlink(file);
}

static void lock_records(void)
{
	/* The whole file: length 0, through both calls. */
	lock_seen_through_the_32_bit_record(0, 0, NR_fcntl, 0, 0, 0);
	lock_seen_through_the_32_bit_record(0, 0, NR_fcntl64, 0, 0, 0);
	/* A length past 31 bits is cut, never an overflow. */
	lock_seen_through_the_32_bit_record(16, 1LL << 32, NR_fcntl64, 0, 16, 0x7fffffff);
	/* A start past 31 bits cannot be told. */
	lock_seen_through_the_32_bit_record(0x80000000LL, 10, NR_fcntl64, EOVERFLOW, 0, 0);
}

/* The descriptor number of the pipe's read end moved up past the 320
 * descriptors the select call keeps on its stack. */
enum { HIGH_FD = 400 };

static void select_sets(void)
{
	int p[2];
	CHECK_OK(pipe(p));
	CHECK_EQ(dup2(p[0], HIGH_FD), HIGH_FD);
	CHECK_EQ(write(p[1], "r", 1), 1);
	struct { int32_t sec, usec; } zero = {0, 0};

	/* An odd number of 32-bit words (401 descriptors: 13 words), and a
	 * count past the table (the whole 1024-descriptor set). */
	static const int counts[] = {HIGH_FD + 1, FD_SETSIZE};
	for (unsigned i = 0; i < sizeof(counts) / sizeof(counts[0]); i++) {
		fd_set rd, wr;
		FD_ZERO(&rd);
		FD_ZERO(&wr);
		FD_SET(HIGH_FD, &rd);
		FD_SET(p[1], &wr);
		zero.sec = zero.usec = 0;
		CHECK_EQ(syscall(NR_select, counts[i], &rd, &wr, NULL, &zero), 2);
		CHECK(FD_ISSET(HIGH_FD, &rd) && FD_ISSET(p[1], &wr));
	}

	/* The old form: its five arguments in one 20-byte record. */
	fd_set rd;
	FD_ZERO(&rd);
	FD_SET(HIGH_FD, &rd);
	zero.sec = zero.usec = 0;
	uint32_t record[5] = {HIGH_FD + 1, (uint32_t)(uintptr_t)&rd, 0, 0, (uint32_t)(uintptr_t)&zero};
	CHECK_EQ(syscall(NR_old_select, record), 1);
	CHECK(FD_ISSET(HIGH_FD, &rd));
	CHECK_ERR(syscall(NR_old_select, (void *)0xfffff000UL), EFAULT);

	/* pselect6: its sixth argument points to a mask pointer and a mask
	 * size, which must be 8. */
	uint32_t mask[2] = {0, 0};
	struct { int32_t sec, nsec; } ts = {0, 0};
	uint32_t sig_arg[2] = {(uint32_t)(uintptr_t)mask, 16};
	FD_ZERO(&rd);
	FD_SET(HIGH_FD, &rd);
	CHECK_ERR(syscall(NR_pselect6, HIGH_FD + 1, &rd, NULL, NULL, &ts, sig_arg), EINVAL);
	sig_arg[1] = 8;
	FD_ZERO(&rd);
	FD_SET(HIGH_FD, &rd);
	CHECK_EQ(syscall(NR_pselect6, HIGH_FD + 1, &rd, NULL, NULL, &ts, sig_arg), 1);
	CHECK(FD_ISSET(HIGH_FD, &rd));

	/* A negative count. */
	CHECK_ERR(syscall(NR_select, -1, NULL, NULL, NULL, &zero), EINVAL);
	close(HIGH_FD);
	close(p[0]);
	close(p[1]);
}

int main(void)
{
	mkdir(DIR_PATH, 0755);
	old_stat_record();
	lock_records();
	select_sets();
	rmdir(DIR_PATH);
	printf("compat_files32: %s\n", check_failures ? "FAILED" : "ok");
	return check_result();
}
