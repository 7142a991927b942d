/* Pipes and FIFOs: the flags of pipe2, where writes land in the buffer
 * ring (seen through FIONREAD and resizing), packet mode, the PIPE_BUF
 * guarantee between concurrent writers, SIGPIPE, end of file and
 * non-blocking ends, the FIFO open rules, poll's view of both ends and the
 * times a write and a read stamp. */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

#define FIFO "/tmp/pipes-fifo"

static char page[8192];

static void fill(int fd, size_t n)
{
	CHECK_EQ(write(fd, page, n), (long)n);
}

static int fionread(int fd)
{
	int n = -1;
	CHECK_OK(ioctl(fd, FIONREAD, &n));
	return n;
}

/* Occupied buffers of a pipe, found as the fewest pages it can shrink to
 * (a resize below the occupied buffers is refused with EBUSY). Leaves the
 * pipe at its old size. */
static int occupied_buffers(int fd)
{
	int size = fcntl(fd, F_GETPIPE_SZ);
	int n = 1;
	while (n * 4096 <= size && fcntl(fd, F_SETPIPE_SZ, n * 4096) < 0) {
		CHECK_EQ(errno, EBUSY);
		n *= 2;
	}
	CHECK_EQ(fcntl(fd, F_SETPIPE_SZ, size), size);
	return n;
}

static void test_flags(void)
{
	int fds[2];
	CHECK_ERR(pipe2(fds, O_APPEND), EINVAL);
	CHECK_ERR(pipe2(fds, 0x1), EINVAL);
	CHECK_OK(pipe2(fds, O_CLOEXEC | O_NONBLOCK));
	CHECK_EQ(fcntl(fds[0], F_GETFD), FD_CLOEXEC);
	CHECK_EQ(fcntl(fds[1], F_GETFD), FD_CLOEXEC);
	CHECK_EQ(fcntl(fds[0], F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY | O_NONBLOCK);
	CHECK_EQ(fcntl(fds[1], F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_WRONLY | O_NONBLOCK);
	/* Both ends are one inode of the pipe file system. */
	struct stat a, b;
	CHECK_OK(fstat(fds[0], &a));
	CHECK_OK(fstat(fds[1], &b));
	CHECK(S_ISFIFO(a.st_mode));
	CHECK_EQ(a.st_ino, b.st_ino);
	CHECK_ERR(lseek(fds[0], 0, SEEK_SET), ESPIPE);
	/* A bad address for the pair leaves no descriptors behind. */
	int before = dup(1);
	close(before);
	CHECK_ERR(syscall(SYS_pipe, (int *)8), EFAULT);
	int after = dup(1);
	CHECK_EQ(after, before);
	close(after);
	close(fds[0]);
	close(fds[1]);
}

/* Where writes land: merged into the last buffer, or a new one. */
static void test_buffer_ring(void)
{
	static const struct {
		int first, second;
		int buffers;
	} rows[] = {
		{100, 100, 1},  /* merged */
		{100, 4096, 2}, /* a whole page never merges */
		{100, 5000, 2}, /* 904 merged, then one new page */
		{4000, 100, 2}, /* no room after the data */
		{4096, 0, 1},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int fds[2];
		CHECK_OK(pipe(fds));
		fill(fds[1], (size_t)rows[i].first);
		if (rows[i].second)
			fill(fds[1], (size_t)rows[i].second);
		CHECK_EQ(fionread(fds[0]), rows[i].first + rows[i].second);
		int got = occupied_buffers(fds[0]);
		if (got != rows[i].buffers)
			printf("row %u: %d buffers\n", i, got);
		CHECK_EQ(got, rows[i].buffers);
		close(fds[0]);
		close(fds[1]);
	}

	/* FIONREAD sums the buffers: 10, 4096 and 7 bytes. */
	int fds[2];
	CHECK_OK(pipe(fds));
	fill(fds[1], 10);
	fill(fds[1], 4096);
	fill(fds[1], 7);
	CHECK_EQ(fionread(fds[0]), 4113);
	CHECK_ERR(ioctl(fds[0], FIONREAD, (int *)8), EFAULT);
	close(fds[0]);
	close(fds[1]);
}

static void test_resize(void)
{
	static const struct {
		int ask, get, err;
	} rows[] = {
		{5000, 8192, 0}, {0, 4096, 0},     {1, 4096, 0},          {4096, 4096, 0},
		{65537, 131072, 0}, {-1, -1, EINVAL}, {(int)0x80000001u, -1, EINVAL},
	};
	int fds[2];
	CHECK_OK(pipe(fds));
	CHECK_EQ(fcntl(fds[0], F_GETPIPE_SZ), 65536);
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		errno = 0;
		int got = fcntl(fds[1], F_SETPIPE_SZ, rows[i].ask);
		if (got != rows[i].get || (got < 0 && errno != rows[i].err))
			printf("resize to %d: %d errno %d\n", rows[i].ask, got, errno);
		CHECK_EQ(got, rows[i].get);
		if (got > 0)
			CHECK_EQ(fcntl(fds[0], F_GETPIPE_SZ), got);
	}
	/* Shrinking below the occupied buffers. */
	CHECK_EQ(fcntl(fds[1], F_SETPIPE_SZ, 65536), 65536);
	fill(fds[1], 4096);
	fill(fds[1], 4096);
	fill(fds[1], 4096);
	CHECK_ERR(fcntl(fds[1], F_SETPIPE_SZ, 8192), EBUSY);
	/* The data keeps its order through a resize of a wrapped ring. */
	char buf[4096];
	CHECK_EQ(read(fds[0], buf, 4096), 4096);
	CHECK_EQ(fcntl(fds[1], F_SETPIPE_SZ, 16384), 16384);
	for (int i = 0; i < 2; i++) {
		memset(page, 'a' + i, 4096);
		fill(fds[1], 4096);
	}
	CHECK_EQ(fcntl(fds[1], F_SETPIPE_SZ, 32768), 32768);
	CHECK_EQ(fionread(fds[0]), 4 * 4096);
	CHECK_EQ(read(fds[0], buf, 4096), 4096);
	CHECK_EQ(read(fds[0], buf, 4096), 4096);
	CHECK_EQ(read(fds[0], buf, 4096), 4096);
	CHECK_EQ(buf[0], 'a');
	CHECK_EQ(read(fds[0], buf, 4096), 4096);
	CHECK_EQ(buf[4095], 'b');
	memset(page, 0, sizeof(page));

	/* Not a pipe. */
	int fd = open("/tmp", O_RDONLY);
	CHECK_ERR(fcntl(fd, F_GETPIPE_SZ), EBADF);
	close(fd);

	/* Above pipe-max-size without CAP_SYS_RESOURCE. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(65534) != 0)
			_exit(2);
		errno = 0;
		int r = fcntl(fds[1], F_SETPIPE_SZ, 2 * 1048576);
		_exit(r == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
	/* With it, the limit does not apply. */
	CHECK_EQ(fcntl(fds[1], F_SETPIPE_SZ, 2 * 1048576), 2 * 1048576);
	close(fds[0]);
	close(fds[1]);
}

static void test_packets(void)
{
	int fds[2];
	CHECK_OK(pipe2(fds, O_DIRECT));
	fill(fds[1], 100);
	fill(fds[1], 100);
	char buf[1000];
	CHECK_EQ(read(fds[0], buf, sizeof(buf)), 100);
	CHECK_EQ(read(fds[0], buf, sizeof(buf)), 100);
	/* A short read drops the rest of its packet. */
	fill(fds[1], 300);
	CHECK_EQ(read(fds[0], buf, 10), 10);
	CHECK_EQ(fionread(fds[0]), 0);
	/* A write above a page becomes one packet per page. */
	fill(fds[1], 5000);
	CHECK_EQ(read(fds[0], buf, sizeof(buf)), 1000);
	CHECK_EQ(read(fds[0], buf, sizeof(buf)), 904);
	close(fds[0]);
	close(fds[1]);
}

static volatile sig_atomic_t sigpipes;
static void on_sigpipe(int sig)
{
	(void)sig;
	sigpipes++;
}

static void test_ends(void)
{
	int fds[2];
	char buf[16];
	CHECK_OK(pipe(fds));
	CHECK_OK(fcntl(fds[0], F_SETFL, O_NONBLOCK));
	CHECK_ERR(read(fds[0], buf, sizeof(buf)), EAGAIN);
	CHECK_EQ(read(fds[0], buf, 0), 0);
	CHECK_EQ(write(fds[1], buf, 0), 0);
	close(fds[1]);
	/* No writer: end of file. */
	CHECK_EQ(read(fds[0], buf, sizeof(buf)), 0);
	close(fds[0]);

	/* No reader: SIGPIPE and EPIPE, non-blocking or not. */
	struct sigaction sa = {0};
	sa.sa_handler = on_sigpipe;
	CHECK_OK(sigaction(SIGPIPE, &sa, NULL));
	for (int nonblock = 0; nonblock < 2; nonblock++) {
		CHECK_OK(pipe2(fds, nonblock ? O_NONBLOCK : 0));
		close(fds[0]);
		sigpipes = 0;
		CHECK_ERR(write(fds[1], "x", 1), EPIPE);
		CHECK_EQ(sigpipes, 1);
		close(fds[1]);
	}

	/* A full non-blocking pipe: EAGAIN, or the part that fits. */
	CHECK_OK(pipe2(fds, O_NONBLOCK));
	CHECK_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
	CHECK_EQ(write(fds[1], page, 8192), 4096);
	CHECK_ERR(write(fds[1], page, 1), EAGAIN);
	struct pollfd p = {fds[1], POLLOUT, 0};
	CHECK_EQ(poll(&p, 1, 0), 0);
	CHECK_EQ(read(fds[0], page, 4096), 4096);
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLOUT);
	close(fds[0]);
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLOUT | POLLERR);
	close(fds[1]);

	/* A bad buffer with nothing transferred: EFAULT. */
	CHECK_OK(pipe(fds));
	CHECK_ERR(write(fds[1], (void *)8, 10), EFAULT);
	fill(fds[1], 10);
	CHECK_ERR(read(fds[0], (void *)8, 10), EFAULT);
	close(fds[0]);
	close(fds[1]);
	signal(SIGPIPE, SIG_DFL);
}

/* Writers of at most PIPE_BUF bytes never interleave, even through a
 * small pipe that keeps them all waiting. */
static void test_atomic_writers(void)
{
	enum { WRITERS = 4, RECORDS = 64, SIZE = 4096 };
	int fds[2];
	CHECK_OK(pipe(fds));
	CHECK_EQ(fcntl(fds[1], F_SETPIPE_SZ, 2 * 4096), 2 * 4096);
	pid_t pids[WRITERS];
	for (int w = 0; w < WRITERS; w++) {
		pids[w] = fork();
		if (pids[w] == 0) {
			close(fds[0]);
			static char rec[SIZE];
			memset(rec, 'A' + w, sizeof(rec));
			for (int r = 0; r < RECORDS; r++)
				if (write(fds[1], rec, SIZE) != SIZE)
					_exit(1);
			_exit(0);
		}
	}
	close(fds[1]);
	static char rec[SIZE];
	int counts[WRITERS] = {0}, torn = 0;
	for (;;) {
		size_t have = 0;
		ssize_t n = 0;
		while (have < SIZE && (n = read(fds[0], rec + have, SIZE - have)) > 0)
			have += (size_t)n;
		if (!have)
			break;
		CHECK_EQ(have, SIZE);
		int who = rec[0] - 'A';
		for (size_t i = 0; i < have; i++)
			if (rec[i] != rec[0]) {
				torn++;
				break;
			}
		if (who >= 0 && who < WRITERS)
			counts[who]++;
	}
	CHECK_EQ(torn, 0);
	for (int w = 0; w < WRITERS; w++) {
		CHECK_CHILD_OK(pids[w]);
		CHECK_EQ(counts[w], RECORDS);
	}
	close(fds[0]);
}

/* FIFO opens: O_RDWR never blocks; a non-blocking writer without readers
 * gets ENXIO; a non-blocking reader sees no hang-up before a writer has
 * come and gone; blocking opens wait for their partner. */
static void test_fifo(void)
{
	unlink(FIFO);
	CHECK_OK(mkfifo(FIFO, 0600));
	CHECK_ERR(open(FIFO, O_WRONLY | O_NONBLOCK), ENXIO);

	int rw = open(FIFO, O_RDWR);
	CHECK(rw >= 0);
	CHECK_EQ(write(rw, "abc", 3), 3);
	close(rw);
	/* The data went with the last close. */
	int rd = open(FIFO, O_RDONLY | O_NONBLOCK);
	CHECK(rd >= 0);
	char buf[8];
	struct pollfd p = {rd, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 0), 0);
	CHECK_EQ(read(rd, buf, sizeof(buf)), 0);

	int wr = open(FIFO, O_WRONLY | O_NONBLOCK);
	CHECK(wr >= 0);
	CHECK_EQ(write(wr, "hi", 2), 2);
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLIN);
	close(wr);
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLIN | POLLHUP);
	CHECK_EQ(read(rd, buf, sizeof(buf)), 2);
	close(rd);

	/* A blocking reader waits for a writer that opens after it. */
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(FIFO, O_WRONLY);
		if (fd < 0)
			_exit(1);
		_exit(write(fd, "fifo", 4) == 4 ? 0 : 2);
	}
	rd = open(FIFO, O_RDONLY);
	CHECK(rd >= 0);
	ssize_t n, got = 0;
	while ((n = read(rd, buf + got, sizeof(buf) - (size_t)got)) > 0)
		got += n;
	CHECK_EQ(got, 4);
	CHECK(!memcmp(buf, "fifo", 4));
	CHECK_CHILD_OK(pid);
	close(rd);
	unlink(FIFO);
}

static int later(const struct timespec *a, const struct timespec *b)
{
	return a->tv_sec != b->tv_sec ? a->tv_sec > b->tv_sec : a->tv_nsec > b->tv_nsec;
}

/* A write stamps the pipe's modification and change times when the clock
 * has moved past them, and a write while they still stand leaves them. */
static void test_write_times(void)
{
	int fds[2];
	CHECK_OK(pipe(fds));
	struct stat before, after;
	CHECK_OK(fstat(fds[1], &before));
	/* The times are stamped from the kernel's tick-grained clock: wait
	 * until it has passed them. */
	struct timespec now;
	do {
		usleep(1000);
		CHECK_OK(clock_gettime(CLOCK_REALTIME_COARSE, &now));
	} while (!later(&now, &before.st_mtim) || !later(&now, &before.st_ctim));
	fill(fds[1], 1);
	CHECK_OK(fstat(fds[1], &after));
	CHECK(later(&after.st_mtim, &before.st_mtim));
	CHECK(later(&after.st_ctim, &before.st_ctim));
	CHECK(!later(&now, &after.st_mtim));
	/* A write that the clock had not yet passed the times by finds them
	 * standing: judged only when the clock still reads the stamp after
	 * the write. */
	struct timespec stamp = after.st_mtim;
	for (int i = 0; i < 16; i++) {
		fill(fds[1], 1);
		CHECK_OK(fstat(fds[1], &after));
		CHECK_OK(clock_gettime(CLOCK_REALTIME_COARSE, &now));
		if (later(&now, &stamp))
			break;
		CHECK_EQ(after.st_mtim.tv_sec, stamp.tv_sec);
		CHECK_EQ(after.st_mtim.tv_nsec, stamp.tv_nsec);
		CHECK_EQ(after.st_ctim.tv_nsec, stamp.tv_nsec);
	}
	close(fds[0]);
	close(fds[1]);
}

/* A read stamps the pipe's access time when it is older than the clock,
 * an old one set by futimens included, and a read while it stands leaves
 * it. */
static void test_read_times(void)
{
	int fds[2];
	CHECK_OK(pipe(fds));
	const struct timespec old[2] = {{1000, 0}, {0, UTIME_OMIT}};
	CHECK_OK(futimens(fds[0], old));
	struct stat after;
	CHECK_OK(fstat(fds[0], &after));
	CHECK_EQ(after.st_atim.tv_sec, 1000);
	struct timespec now;
	CHECK_OK(clock_gettime(CLOCK_REALTIME_COARSE, &now));
	char c;
	fill(fds[1], 1);
	CHECK_EQ(read(fds[0], &c, 1), 1);
	CHECK_OK(fstat(fds[0], &after));
	CHECK(!later(&now, &after.st_atim));
	/* A read within the clock tick of the stamp finds it standing: judged
	 * only when the clock still reads the stamp after the read. */
	struct timespec stamp = after.st_atim;
	for (int i = 0; i < 16; i++) {
		fill(fds[1], 1);
		CHECK_EQ(read(fds[0], &c, 1), 1);
		CHECK_OK(fstat(fds[0], &after));
		CHECK_OK(clock_gettime(CLOCK_REALTIME_COARSE, &now));
		if (later(&now, &stamp))
			break;
		CHECK_EQ(after.st_atim.tv_sec, stamp.tv_sec);
		CHECK_EQ(after.st_atim.tv_nsec, stamp.tv_nsec);
	}
	close(fds[0]);
	close(fds[1]);
}

int main(void)
{
	test_flags();
	test_buffer_ring();
	test_resize();
	test_packets();
	test_ends();
	test_atomic_writers();
	test_fifo();
	test_write_times();
	test_read_times();
	return check_result();
}
