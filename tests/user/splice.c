/* splice, tee and vmsplice as programs use them: file to pipe to file with
 * offsets, the one-pipe-per-call limit, non-blocking ends, tee's copies and
 * the pages tee and partial splices share, vmsplice both ways, sendfile
 * through the same machinery, and the errors of bad requests. */
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"

#define IN_FILE "/tmp/splice-in"
#define OUT_FILE "/tmp/splice-out"

static char pattern[100 * 1024];

static char pattern_at(long i)
{
	return (char)('a' + (i * 7 + i / 4096) % 26);
}

static int make_input(long size)
{
	for (long i = 0; i < size; i++)
		pattern[i] = pattern_at(i);
	int fd = open(IN_FILE, O_CREAT | O_TRUNC | O_RDWR, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, pattern, size), size);
	return fd;
}

static int same_as_pattern(const char *buf, long from, long n)
{
	for (long i = 0; i < n; i++)
		if (buf[i] != pattern_at(from + i))
			return 0;
	return 1;
}

/* Reads exactly n bytes (a pipe may hand them over in pieces). */
static long read_all(int fd, char *buf, long n)
{
	long got = 0;
	while (got < n) {
		long r = read(fd, buf + got, n - got);
		if (r <= 0)
			break;
		got += r;
	}
	return got;
}

static void file_pipe_file(void)
{
	const long size = 3 * 4096 + 100;
	int in = make_input(size);
	int out = open(OUT_FILE, O_CREAT | O_TRUNC | O_RDWR, 0644);
	CHECK(out >= 0);
	int p[2];
	CHECK_OK(pipe(p));

	/* Through offset pointers: the file positions stay. */
	loff_t off_in = 100, off_out = 7;
	CHECK_EQ(lseek(in, 0, SEEK_SET), 0);
	CHECK_EQ(splice(in, &off_in, p[1], NULL, 5000, 0), 5000);
	CHECK_EQ(off_in, 5100);
	CHECK_EQ(lseek(in, 0, SEEK_CUR), 0);
	CHECK_EQ(splice(p[0], NULL, out, &off_out, 5000, 0), 5000);
	CHECK_EQ(off_out, 5007);
	CHECK_EQ(lseek(out, 0, SEEK_CUR), 0);
	static char buf[sizeof(pattern)];
	CHECK_EQ(pread(out, buf, 5000, 7), 5000);
	CHECK(same_as_pattern(buf, 100, 5000));

	/* Through the file positions; the rest of the file, cut at its end. */
	CHECK_EQ(lseek(in, 5100, SEEK_SET), 5100);
	CHECK_EQ(lseek(out, 5007, SEEK_SET), 5007);
	CHECK_EQ(splice(in, NULL, p[1], NULL, 100000, 0), size - 5100);
	CHECK_EQ(lseek(in, 0, SEEK_CUR), size);
	CHECK_EQ(splice(p[0], NULL, out, NULL, 100000, SPLICE_F_NONBLOCK), size - 5100);
	CHECK_EQ(lseek(out, 0, SEEK_CUR), size - 100 + 7);
	CHECK_EQ(pread(out, buf, size - 100, 7), size - 100);
	CHECK(same_as_pattern(buf, 100, size - 100));

	/* At or past the end of the file: nothing, not an error. */
	loff_t past = size + 10;
	CHECK_EQ(splice(in, &past, p[1], NULL, 10, 0), 0);
	CHECK_EQ(past, size + 10);

	/* A 16-buffer pipe takes at most 16 pages in one call. */
	close(in);
	in = make_input(sizeof(pattern));
	off_in = 0;
	CHECK_EQ(splice(in, &off_in, p[1], NULL, sizeof(pattern), 0), 65536);
	CHECK_EQ(read_all(p[0], buf, 65536), 65536);
	CHECK(same_as_pattern(buf, 0, 65536));
	/* From an offset inside a page, 16 buffers hold less. */
	off_in = 1000;
	CHECK_EQ(splice(in, &off_in, p[1], NULL, sizeof(pattern), 0), 65536 - 1000);
	CHECK_EQ(read_all(p[0], buf, 65536 - 1000), 65536 - 1000);
	CHECK(same_as_pattern(buf, 1000, 65536 - 1000));

	/* A spliced page-cache page shows the file as it is when read. */
	off_in = 0;
	CHECK_EQ(splice(in, &off_in, p[1], NULL, 10, 0), 10);
	CHECK_EQ(pwrite(in, "0123456789", 10, 0), 10);
	CHECK_EQ(read(p[0], buf, 10), 10);
	CHECK(!memcmp(buf, "0123456789", 10));

	close(in);
	close(out);
	close(p[0]);
	close(p[1]);
	unlink(IN_FILE);
	unlink(OUT_FILE);
}

static volatile sig_atomic_t sigpipes;
static void on_sigpipe(int sig)
{
	(void)sig;
	sigpipes++;
}

static void nonblocking(void)
{
	int p[2], q[2];
	CHECK_OK(pipe(p));
	CHECK_OK(pipe(q));
	int out = open(OUT_FILE, O_CREAT | O_TRUNC | O_RDWR, 0644);
	CHECK(out >= 0);
	/* Nothing in the pipe, a writer still open. */
	CHECK_ERR(splice(p[0], NULL, out, NULL, 10, SPLICE_F_NONBLOCK), EAGAIN);
	CHECK_ERR(splice(p[0], NULL, q[1], NULL, 10, SPLICE_F_NONBLOCK), EAGAIN);
	/* The output pipe full. */
	CHECK_EQ(fcntl(q[1], F_SETPIPE_SZ, 4096), 4096);
	CHECK_EQ(write(q[1], "x", 1), 1);
	CHECK_EQ(write(p[1], "abc", 3), 3);
	CHECK_ERR(splice(p[0], NULL, q[1], NULL, 3, SPLICE_F_NONBLOCK), EAGAIN);
	int in = make_input(4096);
	loff_t off = 0;
	CHECK_ERR(splice(in, &off, q[1], NULL, 10, SPLICE_F_NONBLOCK), EAGAIN);
	struct iovec v = {pattern, 10};
	CHECK_ERR(vmsplice(q[1], &v, 1, SPLICE_F_NONBLOCK), EAGAIN);
	/* No writer left: end of data. */
	close(p[1]);
	char buf[4];
	CHECK_EQ(read(p[0], buf, 3), 3);
	CHECK_EQ(splice(p[0], NULL, out, NULL, 10, 0), 0);
	/* No reader left: EPIPE and SIGPIPE, from a file and from a pipe. */
	signal(SIGPIPE, on_sigpipe);
	close(q[0]);
	CHECK_ERR(splice(in, &off, q[1], NULL, 10, 0), EPIPE);
	CHECK_EQ(sigpipes, 1);
	int r[2];
	CHECK_OK(pipe(r));
	CHECK_EQ(write(r[1], "z", 1), 1);
	CHECK_ERR(splice(r[0], NULL, q[1], NULL, 1, 0), EPIPE);
	CHECK_ERR(tee(r[0], q[1], 1, 0), EPIPE);
	CHECK_EQ(sigpipes, 3);
	close(r[0]);
	close(r[1]);
	signal(SIGPIPE, SIG_DFL);
	close(in);
	close(out);
	close(p[0]);
	close(q[1]);
	unlink(IN_FILE);
	unlink(OUT_FILE);
}

/* A spliced buffer in a slot that held a packet is not a packet: it can
 * be read a byte at a time. */
static void slot_of_a_packet(void)
{
	int p[2];
	CHECK_OK(pipe2(p, O_DIRECT));
	CHECK_EQ(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
	char buf[8];
	CHECK_EQ(write(p[1], "pk", 2), 2);
	CHECK_EQ(read(p[0], buf, 1), 1);
	int in = make_input(100);
	loff_t off = 0;
	CHECK_EQ(splice(in, &off, p[1], NULL, 3, 0), 3);
	CHECK_EQ(read(p[0], buf, 1), 1);
	CHECK_EQ(read(p[0], buf + 1, 2), 2);
	CHECK(same_as_pattern(buf, 0, 3));
	close(in);
	close(p[0]);
	close(p[1]);
	unlink(IN_FILE);
}

/* A reader blocked in splice is woken by the writer. */
static void blocking_reader(void)
{
	int p[2], q[2];
	CHECK_OK(pipe(p));
	CHECK_OK(pipe(q));
	pid_t pid = fork();
	if (pid == 0) {
		close(p[1]);
		long n = splice(p[0], NULL, q[1], NULL, 100, 0);
		_exit(n == 5 ? 0 : 1);
	}
	close(p[0]);
	CHECK_EQ(write(p[1], "hello", 5), 5);
	CHECK_CHILD_OK(pid);
	char buf[8] = {0};
	CHECK_EQ(read(q[0], buf, sizeof(buf)), 5);
	CHECK(!strcmp(buf, "hello"));
	close(p[1]);
	close(q[0]);
	close(q[1]);
}

static void tee_copies(void)
{
	int a[2], b[2];
	CHECK_OK(pipe(a));
	CHECK_OK(pipe(b));
	CHECK_EQ(write(a[1], "hello", 5), 5);
	CHECK_EQ(write(a[1], pattern, 4096), 4096);
	CHECK_EQ(tee(a[0], b[1], 100000, 0), 4101);
	CHECK_EQ(tee(a[0], b[1], 3, 0), 3);
	static char buf[8192];
	CHECK_EQ(read_all(b[0], buf, 4104), 4104);
	CHECK(!memcmp(buf, "hello", 5) && !memcmp(buf + 5, pattern, 4096) && !memcmp(buf + 4101, "hel", 3));
	/* The input still holds everything. */
	CHECK_EQ(read_all(a[0], buf, 4101), 4101);
	CHECK(!memcmp(buf, "hello", 5) && !memcmp(buf + 5, pattern, 4096));
	/* tee stops when the output is full. */
	CHECK_EQ(fcntl(b[1], F_SETPIPE_SZ, 4096), 4096);
	CHECK_EQ(write(a[1], "12", 2), 2);
	CHECK_EQ(write(a[1], pattern, 4096), 4096);
	CHECK_EQ(tee(a[0], b[1], 100000, 0), 2);
	CHECK_ERR(tee(a[0], b[1], 100000, SPLICE_F_NONBLOCK), EAGAIN);
	CHECK_ERR(tee(b[0], b[1], 1, 0), EINVAL);
	close(a[0]);
	close(a[1]);
	close(b[0]);
	close(b[1]);
}

/* After tee or a splice of part of a buffer, both pipes hold one page:
 * a later small write to either must not land where the other's reader
 * looks. */
static void shared_pages_stay_apart(void)
{
	static const struct {
		const char *name;
		int use_tee;
		const char *data;
		long moved;
		const char *a_after, *b_after;
	} rows[] = {
		{"tee", 1, "abc", 3, "abcX", "abcY"},
		{"partial splice", 0, "abcdef", 3, "defX", "abcY"},
	};
	for (unsigned int r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
		int a[2], b[2];
		CHECK_OK(pipe(a));
		CHECK_OK(pipe(b));
		long n = strlen(rows[r].data);
		CHECK_EQ(write(a[1], rows[r].data, n), n);
		if (rows[r].use_tee)
			CHECK_EQ(tee(a[0], b[1], rows[r].moved, 0), rows[r].moved);
		else
			CHECK_EQ(splice(a[0], NULL, b[1], NULL, rows[r].moved, 0), rows[r].moved);
		CHECK_EQ(write(a[1], "X", 1), 1);
		CHECK_EQ(write(b[1], "Y", 1), 1);
		char buf[16] = {0};
		CHECK_EQ(read(a[0], buf, sizeof(buf)), (long)strlen(rows[r].a_after));
		if (strcmp(buf, rows[r].a_after))
			printf("%s: first pipe reads %s\n", rows[r].name, buf);
		CHECK(!strcmp(buf, rows[r].a_after));
		memset(buf, 0, sizeof(buf));
		CHECK_EQ(read(b[0], buf, sizeof(buf)), (long)strlen(rows[r].b_after));
		if (strcmp(buf, rows[r].b_after))
			printf("%s: second pipe reads %s\n", rows[r].name, buf);
		CHECK(!strcmp(buf, rows[r].b_after));
		close(a[0]);
		close(a[1]);
		close(b[0]);
		close(b[1]);
	}
}

static void vmsplice_both_ways(void)
{
	int p[2];
	CHECK_OK(pipe(p));
	static char user[3 * 4096];
	for (unsigned int i = 0; i < sizeof(user); i++)
		user[i] = pattern_at(i);
	/* Two segments, the first across a page boundary. */
	struct iovec v[2] = {{user + 4000, 200}, {user + 8192, 300}};
	CHECK_EQ(vmsplice(p[1], v, 2, 0), 500);
	char buf[600];
	CHECK_EQ(read_all(p[0], buf, 500), 500);
	CHECK(same_as_pattern(buf, 4000, 200) && same_as_pattern(buf + 200, 8192, 300));
	/* A zero-length segment ends the list. */
	struct iovec z[2] = {{user, 0}, {user, 10}};
	CHECK_EQ(vmsplice(p[1], z, 2, 0), 0);
	/* The pages are referenced, not copied: the pipe sees later stores
	 * until it is read. */
	struct iovec g = {user, 10};
	CHECK_EQ(vmsplice(p[1], &g, 1, SPLICE_F_GIFT), 10);
	user[0] = '#';
	CHECK_EQ(read(p[0], buf, 10), 10);
	CHECK_EQ(buf[0], '#');
	/* On the read end it copies the pipe out like readv. */
	CHECK_EQ(write(p[1], "abcdefgh", 8), 8);
	char x[3], y[8] = {0};
	struct iovec r[2] = {{x, 3}, {y, sizeof(y)}};
	CHECK_EQ(vmsplice(p[0], r, 2, 0), 8);
	CHECK(!memcmp(x, "abc", 3) && !memcmp(y, "defgh", 5));
	CHECK_ERR(vmsplice(p[0], r, 2, SPLICE_F_NONBLOCK), EAGAIN);
	/* Bad vectors. */
	static struct iovec many[1025];
	for (int i = 0; i < 1025; i++)
		many[i] = (struct iovec){user, 1};
	CHECK_ERR(vmsplice(p[1], many, 1025, 0), EINVAL);
	CHECK_EQ(vmsplice(p[1], many, 1024, 0), 16);
	CHECK_EQ(read_all(p[0], buf, 16), 16);
	CHECK_EQ(vmsplice(p[1], many, 0, 0), 0);
	CHECK_ERR(vmsplice(p[1], (struct iovec *)8, 1, 0), EFAULT);
	struct iovec kernel = {(void *)0xffff800000000000UL, 10};
	CHECK_ERR(vmsplice(p[1], &kernel, 1, 0), EFAULT);
	close(p[0]);
	close(p[1]);
}

static void sendfile_through_splice(void)
{
	const long size = 5 * 4096 + 17;
	int in = make_input(size);
	int out = open(OUT_FILE, O_CREAT | O_TRUNC | O_RDWR, 0644);
	CHECK(out >= 0);
	off_t off = 10;
	CHECK_EQ(sendfile(out, in, &off, size), size - 10);
	CHECK_EQ(off, size);
	static char buf[sizeof(pattern)];
	CHECK_EQ(pread(out, buf, size, 0), size - 10);
	CHECK(same_as_pattern(buf, 10, size - 10));
	/* Into a pipe, more than one private pipe's worth in one call is
	 * cut by the pipe's room. */
	int p[2];
	CHECK_OK(pipe(p));
	off = 0;
	CHECK_EQ(sendfile(p[1], in, &off, 100), 100);
	CHECK_EQ(read(p[0], buf, 200), 100);
	CHECK(same_as_pattern(buf, 0, 100));
	/* From a pipe or to an append-only file: refused. */
	CHECK_ERR(sendfile(out, p[0], NULL, 10), EINVAL);
	int app = open(OUT_FILE, O_WRONLY | O_APPEND);
	off = 0;
	CHECK_ERR(sendfile(app, in, &off, 10), EINVAL);
	close(app);
	close(p[0]);
	close(p[1]);
	close(in);
	close(out);
	unlink(IN_FILE);
	unlink(OUT_FILE);
}

static void bad_requests(void)
{
	int p[2], q[2];
	CHECK_OK(pipe(p));
	CHECK_OK(pipe(q));
	int in = make_input(100);
	int out = open(OUT_FILE, O_CREAT | O_TRUNC | O_RDWR, 0644);
	CHECK(out >= 0);
	int ro = open(IN_FILE, O_RDONLY);
	int app = open(OUT_FILE, O_WRONLY | O_APPEND);
	loff_t off = 0;
	CHECK_EQ(write(p[1], "data", 4), 4);

	/* Length 0 is done before the descriptors are looked at. */
	CHECK_EQ(splice(-1, NULL, -1, NULL, 0, 0), 0);
	CHECK_EQ(tee(-1, -1, 0, 0), 0);
	CHECK_ERR(splice(-1, NULL, p[1], NULL, 1, 0), EBADF);
	CHECK_ERR(splice(p[0], NULL, 999, NULL, 1, 0), EBADF);
	/* Wrong ends: the input must be readable, the output writable. */
	CHECK_ERR(splice(p[1], NULL, q[1], NULL, 1, 0), EBADF);
	CHECK_ERR(splice(p[0], NULL, ro, NULL, 1, 0), EBADF);
	CHECK_ERR(tee(p[1], q[1], 1, 0), EBADF);
	CHECK_ERR(tee(p[0], q[0], 1, 0), EBADF);
	CHECK_ERR(vmsplice(-1, (struct iovec[]){{&off, 1}}, 1, 0), EBADF);
	CHECK_ERR(vmsplice(in, (struct iovec[]){{&off, 1}}, 1, 0), EBADF);
	/* Offsets on pipe sides. */
	CHECK_ERR(splice(p[0], &off, q[1], &off, 1, 0), ESPIPE);
	CHECK_ERR(splice(p[0], &off, q[1], NULL, 1, 0), ESPIPE);
	CHECK_ERR(splice(p[0], &off, out, NULL, 1, 0), ESPIPE);
	CHECK_ERR(splice(in, NULL, q[1], &off, 1, 0), ESPIPE);
	/* No pipe, the same pipe, an append-only output. */
	CHECK_ERR(splice(in, NULL, out, NULL, 1, 0), EINVAL);
	CHECK_ERR(splice(p[0], NULL, p[1], NULL, 1, 0), EINVAL);
	CHECK_ERR(tee(p[0], p[1], 1, 0), EINVAL);
	CHECK_ERR(tee(in, q[1], 1, 0), EINVAL);
	CHECK_ERR(splice(p[0], NULL, app, NULL, 1, 0), EINVAL);
	/* Flags outside the four known ones. */
	CHECK_ERR(splice(p[0], NULL, q[1], NULL, 1, 0x10), EINVAL);
	CHECK_ERR(tee(p[0], q[1], 1, 0x80000000u), EINVAL);
	CHECK_ERR(vmsplice(p[1], (struct iovec[]){{&off, 1}}, 1, 0x100), EINVAL);
	/* Nothing to move comes before descriptors and flags. */
	CHECK_EQ(splice(-1, NULL, -1, NULL, 0, 0x10), 0);
	CHECK_EQ(tee(-1, -1, 0, 0x80000000u), 0);
	CHECK_EQ(vmsplice(-1, NULL, 0, 0x100), 0);
	/* Bad offset pointers. */
	CHECK_ERR(splice(in, (loff_t *)8, q[1], NULL, 1, 0), EFAULT);
	CHECK_ERR(splice(p[0], NULL, out, (loff_t *)8, 1, 0), EFAULT);
	off = -1;
	CHECK_ERR(splice(in, &off, q[1], NULL, 1, 0), EINVAL);
	/* None of that consumed anything. */
	char buf[8];
	CHECK_EQ(read(p[0], buf, sizeof(buf)), 4);
	close(ro);
	close(app);
	close(in);
	close(out);
	close(p[0]);
	close(p[1]);
	close(q[0]);
	close(q[1]);
	unlink(IN_FILE);
	unlink(OUT_FILE);
}

/* "pipe-max-size" takes no value whose page rounding wraps 32 bits. */
static void pipe_max_size_limit(void)
{
	static const char *const refused[] = {"2147483649", "4294967295", "4294967296", "18446744073709551615"};
	if (!test_mount_kept("/proc", 0555, "proc"))
		return;
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		int fd = open("/proc/sys/fs/pipe-max-size", O_WRONLY);
		CHECK(fd >= 0);
		CHECK_ERR(write(fd, refused[i], strlen(refused[i])), EINVAL);
		close(fd);
	}
	char buf[32] = {0};
	int fd = open("/proc/sys/fs/pipe-max-size", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, buf, sizeof(buf) - 1) > 0);
	CHECK(!strcmp(buf, "1048576\n"));
	close(fd);
}

int main(void)
{
	file_pipe_file();
	nonblocking();
	slot_of_a_packet();
	blocking_reader();
	tee_copies();
	shared_pages_stay_apart();
	vmsplice_both_ways();
	sendfile_through_splice();
	bad_requests();
	pipe_max_size_limit();
	return check_result();
}
