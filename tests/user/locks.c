/* File locks and leases: POSIX record locks between processes (conflicts,
 * F_GETLK's report, blocking until released, deadlock refusal, a signal
 * while blocked), open-file-description locks against process locks at
 * close, flock, the lines of /proc/locks, leases and their break (signal,
 * wait, deadline, non-blocking opens, the sysctls), mandatory locking on
 * a file system mounted with it, and bad arguments.
 * Every wait is for a state seen in /proc/locks, a pipe or a signal. */
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

#define FILE_A "/tmp/locks-a"

static struct stat file_stat;

static int open_file(int flags)
{
	int fd = open(FILE_A, flags | O_CREAT, 0644);
	CHECK(fd >= 0);
	return fd;
}

static int set_lock(int fd, int cmd, short type, short whence, off_t start, off_t len)
{
	struct flock fl = {.l_type = type, .l_whence = whence, .l_start = start, .l_len = len};
	return fcntl(fd, cmd, &fl);
}

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The file's identity as /proc/locks prints it. */
static void file_id(char *buf, size_t size)
{
	snprintf(buf, size, "%02x:%02x:%ld", major(file_stat.st_dev), minor(file_stat.st_dev),
		 (long)file_stat.st_ino);
}

/* Whether /proc/locks has a line containing the text; with `want` 0, its
 * absence. Waits for that state (bounded, then fails). */
static int wait_locks_text(const char *text, int want)
{
	static char buf[16384];
	double limit = now() + 60;
	for (;;) {
		CHECK(slurp("/proc/locks", buf, sizeof(buf)) >= 0);
		if ((strstr(buf, text) != NULL) == want)
			return 1;
		if (now() > limit) {
			printf("/proc/locks never %s \"%s\":\n%s", want ? "showed" : "lost", text, buf);
			return 0;
		}
		usleep(1000);
	}
}

/* Runs fn in a child process; its checks count there, its verdict here. */
static pid_t start_child(void (*fn)(void *), void *arg)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0;
		fn(arg);
		_exit(check_result());
	}
	CHECK(pid > 0);
	return pid;
}

static void finish_child(pid_t pid)
{
	CHECK_CHILD_OK(pid);
}

static void run_child(void (*fn)(void *), void *arg)
{
	finish_child(start_child(fn, arg));
}

/* ---- POSIX locks across processes ---- */

struct probe {
	short type;
	off_t start, len;
	int expect_errno; /* 0: granted */
};

static void child_probes(void *arg)
{
	const struct probe *p = arg;
	int fd = open_file(O_RDWR);
	for (; p->type >= 0; p++) {
		errno = 0;
		int r = set_lock(fd, F_SETLK, p->type, SEEK_SET, p->start, p->len);
		if (p->expect_errno) {
			if (r != -1 || (errno != EAGAIN && errno != EACCES)) {
				printf("probe type %d %ld+%ld: %d errno %d, expected a conflict\n", p->type,
				       (long)p->start, (long)p->len, r, errno);
				check_failures++;
			}
		} else if (r != 0) {
			printf("probe type %d %ld+%ld: errno %d, expected success\n", p->type, (long)p->start,
			       (long)p->len, errno);
			check_failures++;
		} else {
			set_lock(fd, F_SETLK, F_UNLCK, SEEK_SET, p->start, p->len);
		}
	}
	close(fd);
}

static void setlk_conflicts(void)
{
	int fd = open_file(O_RDWR);
	/* Held here: write 10..19, read 30..39. */
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 10, 10));
	CHECK_OK(set_lock(fd, F_SETLK, F_RDLCK, SEEK_SET, 30, 10));
	static const struct probe probes[] = {
		{F_RDLCK, 0, 10, 0},	   {F_WRLCK, 0, 10, 0},	    {F_RDLCK, 9, 2, EAGAIN},
		{F_WRLCK, 19, 1, EAGAIN},  {F_RDLCK, 20, 10, 0},    {F_RDLCK, 30, 10, 0},
		{F_RDLCK, 35, 100, 0},	   {F_WRLCK, 39, 1, EAGAIN}, {F_WRLCK, 40, 0, 0},
		{F_WRLCK, 0, 0, EAGAIN},   {F_RDLCK, 15, -6, EAGAIN}, {F_WRLCK, 10, -1, 0},
		{-1, 0, 0, 0},
	};
	run_child(child_probes, (void *)probes);
	/* The holder's own requests never conflict with its locks. */
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 0));
	CHECK_OK(set_lock(fd, F_SETLK, F_UNLCK, SEEK_SET, 0, 0));
	/* Unlocking where nothing is held succeeds. */
	CHECK_OK(set_lock(fd, F_SETLK, F_UNLCK, SEEK_SET, 100, 5));
	close(fd);
}

struct getlk_case {
	short type;
	off_t start, len;
	short want_type;
	off_t want_start, want_len;
};

static void child_getlk(void *arg)
{
	const struct getlk_case *c = arg;
	int fd = open_file(O_RDWR);
	for (; c->type >= 0; c++) {
		struct flock fl = {.l_type = c->type, .l_whence = SEEK_SET, .l_start = c->start, .l_len = c->len,
				   .l_pid = 12345};
		CHECK_OK(fcntl(fd, F_GETLK, &fl));
		CHECK_EQ(fl.l_type, c->want_type);
		if (c->want_type == F_UNLCK) {
			/* Nothing in the way: only the type changes. */
			CHECK_EQ(fl.l_start, c->start);
			CHECK_EQ(fl.l_len, c->len);
			CHECK_EQ(fl.l_pid, 12345);
		} else {
			CHECK_EQ(fl.l_pid, getppid());
			CHECK_EQ(fl.l_whence, SEEK_SET);
			CHECK_EQ(fl.l_start, c->want_start);
			CHECK_EQ(fl.l_len, c->want_len);
		}
	}
	close(fd);
}

static void getlk_reports_holder(void)
{
	int fd = open_file(O_RDWR);
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 100, 0));
	CHECK_OK(set_lock(fd, F_SETLK, F_RDLCK, SEEK_SET, 10, 5));
	static const struct getlk_case cases[] = {
		{F_RDLCK, 0, 10, F_UNLCK, 0, 0},   {F_RDLCK, 10, 1, F_UNLCK, 0, 0},
		{F_WRLCK, 12, 1, F_RDLCK, 10, 5},  {F_RDLCK, 150, 1, F_WRLCK, 100, 0},
		{F_WRLCK, 0, 0, F_RDLCK, 10, 5},   {F_RDLCK, 50, 0, F_WRLCK, 100, 0},
		{-1, 0, 0, 0, 0, 0},
	};
	run_child(child_getlk, (void *)cases);
	CHECK_OK(set_lock(fd, F_SETLK, F_UNLCK, SEEK_SET, 0, 0));
	close(fd);
}

/* Child to parent, and parent to child. */
static int sync_pipe[2], release_pipe[2];

/* Closes both ends of both pipes once a child that used them is gone. */
static void close_child_pipes(void)
{
	close(sync_pipe[0]);
	close(sync_pipe[1]);
	close(release_pipe[0]);
	close(release_pipe[1]);
}

static void child_setlkw(void *arg)
{
	off_t start = *(off_t *)arg;
	int fd = open_file(O_RDWR);
	CHECK_OK(set_lock(fd, F_SETLKW, F_WRLCK, SEEK_SET, start, 1));
	char c = 'g';
	CHECK_EQ(write(sync_pipe[1], &c, 1), 1);
	/* Hold the lock until told. */
	CHECK_EQ(read(release_pipe[0], &c, 1), 1);
	close(fd);
}

static void setlkw_blocks_until_released(void)
{
	char text[128], c;
	int fd = open_file(O_RDWR);
	CHECK_OK(pipe(sync_pipe));
	CHECK_OK(pipe(release_pipe));
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 10));
	static off_t start = 5;
	pid_t child = start_child(child_setlkw, &start);
	/* The child shows as a waiter on the lock held here. */
	snprintf(text, sizeof(text), "-> POSIX  ADVISORY  WRITE %d ", child);
	CHECK(wait_locks_text(text, 1));
	CHECK_OK(set_lock(fd, F_SETLK, F_UNLCK, SEEK_SET, 0, 10));
	CHECK_EQ(read(sync_pipe[0], &c, 1), 1);
	/* The child now holds byte 5. */
	struct flock fl = {.l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
	CHECK_OK(fcntl(fd, F_GETLK, &fl));
	CHECK_EQ(fl.l_type, F_WRLCK);
	CHECK_EQ(fl.l_pid, child);
	CHECK_EQ(fl.l_start, 5);
	CHECK_EQ(fl.l_len, 1);
	CHECK_EQ(write(release_pipe[1], &c, 1), 1);
	finish_child(child);
	close_child_pipes();
	close(fd);
}

static void child_deadlock(void *arg)
{
	(void)arg;
	int fd = open_file(O_RDWR);
	char c = 'r';
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 1, 1));
	CHECK_EQ(write(sync_pipe[1], &c, 1), 1);
	/* Waits for byte 0, which the parent holds. */
	CHECK_OK(set_lock(fd, F_SETLKW, F_WRLCK, SEEK_SET, 0, 1));
	close(fd);
}

static void setlkw_deadlock_refused(void)
{
	char text[128], c;
	int fd = open_file(O_RDWR);
	CHECK_OK(pipe(sync_pipe));
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 1));
	pid_t child = start_child(child_deadlock, NULL);
	CHECK_EQ(read(sync_pipe[0], &c, 1), 1);
	snprintf(text, sizeof(text), "-> POSIX  ADVISORY  WRITE %d ", child);
	CHECK(wait_locks_text(text, 1));
	/* Waiting for the child's byte would close the cycle. */
	CHECK_ERR(set_lock(fd, F_SETLKW, F_WRLCK, SEEK_SET, 1, 1), EDEADLK);
	/* A non-blocking request just conflicts. */
	CHECK_ERR(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 1, 1), EAGAIN);
	CHECK_OK(set_lock(fd, F_SETLK, F_UNLCK, SEEK_SET, 0, 1));
	finish_child(child);
	close(sync_pipe[0]);
	close(sync_pipe[1]);
	close(fd);
}

static volatile sig_atomic_t got_usr1;
static void on_usr1(int sig)
{
	(void)sig;
	got_usr1 = 1;
}

static void child_interrupted(void *arg)
{
	(void)arg;
	struct sigaction sa = {.sa_handler = on_usr1}; /* no SA_RESTART */
	sigaction(SIGUSR1, &sa, NULL);
	int fd = open_file(O_RDWR);
	CHECK_ERR(set_lock(fd, F_SETLKW, F_WRLCK, SEEK_SET, 0, 1), EINTR);
	CHECK(got_usr1);
	close(fd);
}

static void setlkw_interrupted_leaves_queue(void)
{
	char text[128];
	int fd = open_file(O_RDWR);
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 1));
	pid_t child = start_child(child_interrupted, NULL);
	snprintf(text, sizeof(text), "-> POSIX  ADVISORY  WRITE %d ", child);
	CHECK(wait_locks_text(text, 1));
	CHECK_OK(kill(child, SIGUSR1));
	finish_child(child);
	CHECK(wait_locks_text(text, 0));
	CHECK_OK(set_lock(fd, F_SETLK, F_UNLCK, SEEK_SET, 0, 0));
	close(fd);
}

static void child_lock_and_exit(void *arg)
{
	(void)arg;
	int fd = open_file(O_RDWR);
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 10));
	int ofd = open_file(O_RDWR);
	CHECK_OK(set_lock(ofd, F_OFD_SETLK, F_WRLCK, SEEK_SET, 10, 0));
	int ffd = open_file(O_RDONLY);
	CHECK_OK(flock(ffd, LOCK_EX));
	/* Exits holding all three. */
}

static void exit_releases_locks(void)
{
	run_child(child_lock_and_exit, NULL);
	int fd = open_file(O_RDWR);
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 0));
	CHECK_OK(flock(fd, LOCK_EX | LOCK_NB));
	close(fd);
}

/* ---- Open-file-description locks and close ---- */

static short other_process_sees(off_t start)
{
	/* What a fresh process's F_GETLK reports for a write probe. */
	int p[2];
	CHECK_OK(pipe(p));
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(FILE_A, O_RDWR);
		struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = start, .l_len = 1};
		short result = fcntl(fd, F_GETLK, &fl) ? -1 : fl.l_type;
		int pid_ok = fl.l_type == F_UNLCK || fl.l_pid == -1 || fl.l_pid == getppid();
		short out[2] = {result, (short)pid_ok};
		if (write(p[1], out, sizeof(out)) != sizeof(out))
			_exit(1);
		_exit(0);
	}
	short in[2] = {-2, 0};
	CHECK_EQ(read(p[0], in, sizeof(in)), (long)sizeof(in));
	CHECK(in[1]);
	finish_child(pid);
	close(p[0]);
	close(p[1]);
	return in[0];
}

static void ofd_and_posix_at_close(void)
{
	int fd1 = open_file(O_RDWR);
	int fd2 = open_file(O_RDWR);

	/* A process lock goes with the close of any descriptor of the file. */
	CHECK_OK(set_lock(fd1, F_SETLK, F_WRLCK, SEEK_SET, 0, 10));
	CHECK_EQ(other_process_sees(0), F_WRLCK);
	CHECK_OK(close(fd2));
	CHECK_EQ(other_process_sees(0), F_UNLCK);

	/* An open-file-description lock conflicts with the same process's
	 * other descriptions and its process locks. */
	fd2 = open_file(O_RDWR);
	CHECK_OK(set_lock(fd1, F_OFD_SETLK, F_WRLCK, SEEK_SET, 0, 10));
	CHECK_ERR(set_lock(fd2, F_OFD_SETLK, F_WRLCK, SEEK_SET, 5, 1), EAGAIN);
	CHECK_ERR(set_lock(fd2, F_SETLK, F_RDLCK, SEEK_SET, 5, 1), EAGAIN);
	/* but not with its own description (a dup shares it). */
	int fd3 = dup(fd1);
	CHECK_OK(set_lock(fd3, F_OFD_SETLK, F_WRLCK, SEEK_SET, 5, 10));
	struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 7, .l_len = 1};
	CHECK_OK(fcntl(fd2, F_OFD_GETLK, &fl));
	CHECK_EQ(fl.l_type, F_WRLCK);
	CHECK_EQ(fl.l_pid, -1);
	CHECK_EQ(fl.l_start, 0);
	CHECK_EQ(fl.l_len, 15);
	fl = (struct flock){.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 7, .l_len = 1};
	CHECK_OK(fcntl(fd3, F_OFD_GETLK, &fl));
	CHECK_EQ(fl.l_type, F_UNLCK);

	/* Closing other descriptions, or one of two descriptors of this one,
	 * leaves it; the last close removes it. */
	CHECK_OK(close(fd2));
	CHECK_EQ(other_process_sees(3), F_WRLCK);
	CHECK_OK(close(fd1));
	CHECK_EQ(other_process_sees(3), F_WRLCK);
	CHECK_OK(close(fd3));
	CHECK_EQ(other_process_sees(3), F_UNLCK);
}

/* ---- flock ---- */

static void child_flock_ex(void *arg)
{
	(void)arg;
	int fd = open_file(O_RDONLY);
	CHECK_OK(flock(fd, LOCK_EX));
	char c = 'x';
	CHECK_EQ(write(sync_pipe[1], &c, 1), 1);
	close(fd);
}

static void flock_modes(void)
{
	char text[128], c;
	int fd1 = open_file(O_RDONLY);
	int fd2 = open_file(O_RDONLY);
	/* Shared locks share; an exclusive one waits for them. */
	CHECK_OK(flock(fd1, LOCK_SH));
	CHECK_OK(flock(fd2, LOCK_SH | LOCK_NB));
	CHECK_ERR(flock(fd2, LOCK_EX | LOCK_NB), EWOULDBLOCK);
	/* A repeated shared lock is a no-op. */
	CHECK_OK(flock(fd1, LOCK_SH | LOCK_NB));
	CHECK_OK(flock(fd1, LOCK_UN));
	/* Converting to exclusive once the other holder is gone. */
	CHECK_OK(flock(fd2, LOCK_EX | LOCK_NB));
	CHECK_ERR(flock(fd1, LOCK_SH | LOCK_NB), EWOULDBLOCK);
	/* A dup shares the lock: closing it leaves the lock. */
	int fd3 = dup(fd2);
	CHECK_OK(close(fd3));
	CHECK_ERR(flock(fd1, LOCK_SH | LOCK_NB), EWOULDBLOCK);

	/* A blocked exclusive request in another process is granted when the
	 * holder unlocks. */
	CHECK_OK(pipe(sync_pipe));
	pid_t child = start_child(child_flock_ex, NULL);
	snprintf(text, sizeof(text), "-> FLOCK  ADVISORY  WRITE %d ", child);
	CHECK(wait_locks_text(text, 1));
	CHECK_OK(flock(fd2, LOCK_UN));
	CHECK_EQ(read(sync_pipe[0], &c, 1), 1);
	finish_child(child);
	close(sync_pipe[0]);
	close(sync_pipe[1]);

	/* The last close of a description releases its lock. */
	CHECK_OK(flock(fd2, LOCK_EX | LOCK_NB));
	CHECK_OK(close(fd2));
	CHECK_OK(flock(fd1, LOCK_EX | LOCK_NB));
	CHECK_OK(flock(fd1, LOCK_UN));
	/* Unlocking with nothing held succeeds. */
	CHECK_OK(flock(fd1, LOCK_UN));

	/* Bad commands and descriptors. */
	static const int bad_cmds[] = {0, LOCK_SH | LOCK_EX, LOCK_NB, 16, LOCK_UN | LOCK_SH};
	for (size_t i = 0; i < sizeof(bad_cmds) / sizeof(bad_cmds[0]); i++)
		CHECK_ERR(flock(fd1, bad_cmds[i]), EINVAL);
	CHECK_ERR(flock(-1, LOCK_SH), EBADF);
	CHECK_ERR(flock(999, LOCK_SH), EBADF);
	int path_fd = open(FILE_A, O_PATH);
	CHECK(path_fd >= 0);
	CHECK_ERR(flock(path_fd, LOCK_SH), EBADF);
	close(path_fd);
	close(fd1);
}

/* ---- /proc/locks ---- */

static void proc_locks_lines(void)
{
	char id[64], text[256];
	file_id(id, sizeof(id));
	int fd = open_file(O_RDWR);
	int pid = getpid();

	/* Same-type neighbours merge; a different type inside splits. */
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 10));
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 10, 10));
	snprintf(text, sizeof(text), "POSIX  ADVISORY  WRITE %d %s 0 19\n", pid, id);
	CHECK(wait_locks_text(text, 1));
	CHECK_OK(set_lock(fd, F_SETLK, F_RDLCK, SEEK_SET, 5, 5));
	snprintf(text, sizeof(text), "POSIX  ADVISORY  WRITE %d %s 0 4\n", pid, id);
	CHECK(wait_locks_text(text, 1));
	snprintf(text, sizeof(text), "POSIX  ADVISORY  READ  %d %s 5 9\n", pid, id);
	CHECK(wait_locks_text(text, 1));
	snprintf(text, sizeof(text), "POSIX  ADVISORY  WRITE %d %s 10 19\n", pid, id);
	CHECK(wait_locks_text(text, 1));
	/* Unlocking the middle leaves the two ends. */
	CHECK_OK(set_lock(fd, F_SETLK, F_UNLCK, SEEK_SET, 2, 14));
	snprintf(text, sizeof(text), "POSIX  ADVISORY  WRITE %d %s 0 1\n", pid, id);
	CHECK(wait_locks_text(text, 1));
	snprintf(text, sizeof(text), "POSIX  ADVISORY  WRITE %d %s 16 19\n", pid, id);
	CHECK(wait_locks_text(text, 1));
	snprintf(text, sizeof(text), "POSIX  ADVISORY  READ  %d %s ", pid, id);
	CHECK(wait_locks_text(text, 0));
	/* A negative length names the bytes before the start; zero runs to
	 * the end of the file. */
	CHECK_OK(set_lock(fd, F_SETLK, F_RDLCK, SEEK_SET, 30, -5));
	snprintf(text, sizeof(text), "POSIX  ADVISORY  READ  %d %s 25 29\n", pid, id);
	CHECK(wait_locks_text(text, 1));
	CHECK_OK(set_lock(fd, F_SETLK, F_RDLCK, SEEK_SET, 100, 0));
	snprintf(text, sizeof(text), "POSIX  ADVISORY  READ  %d %s 100 EOF\n", pid, id);
	CHECK(wait_locks_text(text, 1));
	CHECK_OK(set_lock(fd, F_SETLK, F_UNLCK, SEEK_SET, 0, 0));

	CHECK_OK(set_lock(fd, F_OFD_SETLK, F_WRLCK, SEEK_SET, 0, 1));
	snprintf(text, sizeof(text), "OFDLCK ADVISORY  WRITE %d %s 0 0\n", pid, id);
	CHECK(wait_locks_text(text, 1));
	CHECK_OK(set_lock(fd, F_OFD_SETLK, F_UNLCK, SEEK_SET, 0, 0));
	CHECK(wait_locks_text(text, 0));

	CHECK_OK(flock(fd, LOCK_SH));
	snprintf(text, sizeof(text), "FLOCK  ADVISORY  READ  %d %s 0 EOF\n", pid, id);
	CHECK(wait_locks_text(text, 1));
	CHECK_OK(flock(fd, LOCK_UN));
	close(fd);

	/* A waiter's line follows its blocker's, with the same number. */
	CHECK_OK(pipe(sync_pipe));
	CHECK_OK(pipe(release_pipe));
	fd = open_file(O_RDWR);
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 10));
	static off_t start = 3;
	pid_t child = start_child(child_setlkw, &start);
	snprintf(text, sizeof(text), "-> POSIX  ADVISORY  WRITE %d %s 3 3\n", child, id);
	CHECK(wait_locks_text(text, 1));
	static char buf[16384];
	CHECK(slurp("/proc/locks", buf, sizeof(buf)) > 0);
	snprintf(text, sizeof(text), ": POSIX  ADVISORY  WRITE %d %s 0 9\n", pid, id);
	char *holder = strstr(buf, text);
	CHECK(holder != NULL);
	if (holder) {
		char *line = holder;
		while (line > buf && line[-1] != '\n')
			line--;
		long number = strtol(line, NULL, 10);
		char *next = strchr(holder, '\n') + 1;
		char want[256];
		snprintf(want, sizeof(want), "%ld: -> POSIX  ADVISORY  WRITE %d %s 3 3\n", number, child, id);
		CHECK(!strncmp(next, want, strlen(want)));
	}
	CHECK_OK(set_lock(fd, F_SETLK, F_UNLCK, SEEK_SET, 0, 0));
	char c;
	CHECK_EQ(read(sync_pipe[0], &c, 1), 1);
	CHECK_EQ(write(release_pipe[1], &c, 1), 1);
	finish_child(child);
	close_child_pipes();
	close(fd);
}

/* ---- Leases ---- */

static volatile sig_atomic_t got_sigio;
static void on_sigio(int sig)
{
	(void)sig;
	got_sigio++;
}

static void child_open_nonblocking(void *arg)
{
	int flags = *(int *)arg;
	CHECK_ERR(open(FILE_A, flags | O_NONBLOCK), EWOULDBLOCK);
}

static void child_open(void *arg)
{
	int flags = *(int *)arg;
	int fd = open(FILE_A, flags);
	CHECK(fd >= 0);
	char c = 'o';
	CHECK_EQ(write(sync_pipe[1], &c, 1), 1);
	close(fd);
}

static void child_truncate(void *arg)
{
	(void)arg;
	CHECK_OK(truncate(FILE_A, 0));
	char c = 't';
	CHECK_EQ(write(sync_pipe[1], &c, 1), 1);
}

static void child_open_version_nonblocking(void *arg)
{
	(void)arg;
	CHECK_ERR(open("/proc/version", O_RDONLY | O_NONBLOCK), EWOULDBLOCK);
}

static void child_open_version(void *arg)
{
	(void)arg;
	int fd = open("/proc/version", O_RDONLY);
	CHECK(fd >= 0);
	char c = 'v';
	CHECK_EQ(write(sync_pipe[1], &c, 1), 1);
	close(fd);
}

static void wait_sigio(int before)
{
	double limit = now() + 60;
	while (got_sigio == before && now() < limit)
		usleep(1000);
	CHECK(got_sigio > before);
}

/* Bad lease types, a file that is not regular, opens that stand against a
 * lease, and "leases-enable" 0. */
static void lease_refusals(int fd)
{
	static const long bad_types[] = {3, -1, 4, 8, 1024, 0x100000002L};
	for (size_t i = 0; i < sizeof(bad_types) / sizeof(bad_types[0]); i++)
		CHECK_ERR(fcntl(fd, F_SETLEASE, bad_types[i]), EINVAL);
	CHECK_ERR(fcntl(fd, F_SETLEASE, F_UNLCK), EAGAIN);
	int p[2];
	CHECK_OK(pipe(p));
	CHECK_ERR(fcntl(p[0], F_SETLEASE, F_RDLCK), EINVAL);
	close(p[0]);
	close(p[1]);

	/* A writer open stands against a read lease. */
	int writer = open_file(O_WRONLY);
	CHECK_ERR(fcntl(fd, F_SETLEASE, F_RDLCK), EAGAIN);
	close(writer);
	/* A second open stands against a write lease. */
	int other = open_file(O_RDONLY);
	CHECK_ERR(fcntl(fd, F_SETLEASE, F_WRLCK), EAGAIN);
	close(other);

	/* "leases-enable" 0 refuses new leases. */
	CHECK_OK(write_text("/proc/sys/fs/leases-enable", "0"));
	CHECK_ERR(fcntl(fd, F_SETLEASE, F_RDLCK), EINVAL);
	CHECK_OK(write_text("/proc/sys/fs/leases-enable", "1"));
}

/* A read lease, set twice, shows as one line; readers break nothing. */
static void read_lease_held(int fd, int pid, const char *id)
{
	char text[256];
	CHECK_OK(fcntl(fd, F_SETLEASE, F_RDLCK));
	CHECK_EQ(fcntl(fd, F_GETLEASE), F_RDLCK);
	/* Setting it again changes the one lease. */
	CHECK_OK(fcntl(fd, F_SETLEASE, F_RDLCK));
	snprintf(text, sizeof(text), "LEASE  ACTIVE    READ  %d %s 0 EOF\n", pid, id);
	CHECK(wait_locks_text(text, 1));
	{
		static char buf[16384];
		CHECK(slurp("/proc/locks", buf, sizeof(buf)) > 0);
		char *first = strstr(buf, text);
		CHECK(first && !strstr(first + 1, text));
	}

	/* Readers break nothing. */
	int reader = open(FILE_A, O_RDONLY | O_NONBLOCK);
	CHECK(reader >= 0);
	close(reader);
	CHECK_EQ(fcntl(fd, F_GETLEASE), F_RDLCK);
}

/* Writers break a read lease: the holder's own open, a non-blocking one, a
 * blocking one until the holder gives up, after the deadline, and with no
 * deadline at all. */
static void read_lease_breaks(int fd, int pid, const char *id)
{
	char text[256], c;
	/* The holder opening for writing itself would wait for itself. */
	int before = got_sigio;
	CHECK_ERR(open(FILE_A, O_WRONLY), EWOULDBLOCK);
	wait_sigio(before);
	CHECK_EQ(fcntl(fd, F_GETLEASE), F_UNLCK);
	CHECK_OK(fcntl(fd, F_SETLEASE, F_UNLCK));
	CHECK_EQ(fcntl(fd, F_GETLEASE), F_UNLCK);

	/* A non-blocking writer gets EWOULDBLOCK, the holder the signal. */
	CHECK_OK(fcntl(fd, F_SETLEASE, F_RDLCK));
	before = got_sigio;
	int flags = O_WRONLY;
	run_child(child_open_nonblocking, &flags);
	wait_sigio(before);
	CHECK_EQ(fcntl(fd, F_GETLEASE), F_UNLCK);
	snprintf(text, sizeof(text), "LEASE  BREAKING  READ  %d %s 0 EOF\n", pid, id);
	CHECK(wait_locks_text(text, 1));

	/* A blocking writer waits until the holder gives the lease up. */
	CHECK_OK(pipe(sync_pipe));
	pid_t child = start_child(child_open, &flags);
	snprintf(text, sizeof(text), "-> LEASE  BREAKER   WRITE %d <none>:0 0 EOF\n", child);
	CHECK(wait_locks_text(text, 1));
	CHECK_OK(fcntl(fd, F_SETLEASE, F_UNLCK));
	CHECK_EQ(read(sync_pipe[0], &c, 1), 1);
	finish_child(child);
	CHECK(wait_locks_text(text, 0));

	/* With a deadline of one second, the breaker goes ahead once it
	 * passes and the lease is gone. */
	CHECK_OK(write_text("/proc/sys/fs/lease-break-time", "1"));
	CHECK_OK(fcntl(fd, F_SETLEASE, F_RDLCK));
	before = got_sigio;
	double started = now();
	child = start_child(child_open, &flags);
	CHECK_EQ(read(sync_pipe[0], &c, 1), 1);
	finish_child(child);
	CHECK(now() - started >= 0.5);
	CHECK(got_sigio > before);
	CHECK_EQ(fcntl(fd, F_GETLEASE), F_UNLCK);
	CHECK(wait_locks_text("LEASE  ", 0));
	CHECK_OK(write_text("/proc/sys/fs/lease-break-time", "45"));

	/* With "lease-break-time" 0 there is no deadline: a truncation by
	 * name waits until the holder gives the lease up. */
	CHECK_OK(write_text("/proc/sys/fs/lease-break-time", "0"));
	CHECK_OK(fcntl(fd, F_SETLEASE, F_RDLCK));
	before = got_sigio;
	child = start_child(child_truncate, NULL);
	snprintf(text, sizeof(text), "-> LEASE  BREAKER   WRITE %d <none>:0 0 EOF\n", child);
	CHECK(wait_locks_text(text, 1));
	wait_sigio(before);
	CHECK_EQ(fcntl(fd, F_GETLEASE), F_UNLCK);
	CHECK_OK(fcntl(fd, F_SETLEASE, F_UNLCK));
	CHECK_EQ(read(sync_pipe[0], &c, 1), 1);
	finish_child(child);
	CHECK_OK(write_text("/proc/sys/fs/lease-break-time", "45"));
}

/* A write lease wants no other reference to the file: ramfs pins its
 * names, so it is refused there (fd) and shown on a proc file instead. A
 * reader's break only asks for a downgrade. Writes the line of the read
 * lease it leaves on the proc file into text; closes the proc file. */
static void write_lease_downgrades(int fd, int pid, char *text, size_t size)
{
	char c;
	CHECK_ERR(fcntl(fd, F_SETLEASE, F_WRLCK), EAGAIN);
	int wfd = open("/proc/version", O_RDONLY);
	CHECK(wfd >= 0);
	struct stat vst;
	CHECK_OK(fstat(wfd, &vst));
	char vid[64];
	snprintf(vid, sizeof(vid), "%02x:%02x:%ld", major(vst.st_dev), minor(vst.st_dev), (long)vst.st_ino);
	CHECK_OK(fcntl(wfd, F_SETLEASE, F_WRLCK));
	CHECK_EQ(fcntl(wfd, F_GETLEASE), F_WRLCK);
	snprintf(text, size, "LEASE  ACTIVE    WRITE %d %s 0 EOF\n", pid, vid);
	CHECK(wait_locks_text(text, 1));
	int before = got_sigio;
	run_child(child_open_version_nonblocking, NULL);
	wait_sigio(before);
	CHECK_EQ(fcntl(wfd, F_GETLEASE), F_RDLCK);
	/* A blocking reader waits for the downgrade, then opens. */
	pid_t child = start_child(child_open_version, NULL);
	snprintf(text, size, "-> LEASE  BREAKER   READ  %d <none>:0 0 EOF\n", child);
	CHECK(wait_locks_text(text, 1));
	CHECK_OK(fcntl(wfd, F_SETLEASE, F_RDLCK));
	CHECK_EQ(read(sync_pipe[0], &c, 1), 1);
	finish_child(child);
	CHECK_EQ(fcntl(wfd, F_GETLEASE), F_RDLCK);
	snprintf(text, size, "LEASE  ACTIVE    READ  %d %s 0 EOF\n", pid, vid);
	CHECK(wait_locks_text(text, 1));
	/* When the holder does not answer, the deadline downgrades the write
	 * lease to a read lease and the reader goes ahead. */
	CHECK_OK(fcntl(wfd, F_SETLEASE, F_WRLCK));
	CHECK_OK(write_text("/proc/sys/fs/lease-break-time", "1"));
	before = got_sigio;
	child = start_child(child_open_version, NULL);
	CHECK_EQ(read(sync_pipe[0], &c, 1), 1);
	finish_child(child);
	CHECK(got_sigio > before);
	CHECK_EQ(fcntl(wfd, F_GETLEASE), F_RDLCK);
	CHECK(wait_locks_text(text, 1));
	CHECK_OK(write_text("/proc/sys/fs/lease-break-time", "45"));

	/* A second lease on another open of the file is refused while a write
	 * lease is asked for, and a read lease beside a read lease stands. */
	int wfd2 = open("/proc/version", O_RDONLY);
	CHECK(wfd2 >= 0);
	CHECK_ERR(fcntl(wfd2, F_SETLEASE, F_WRLCK), EAGAIN);
	CHECK_OK(fcntl(wfd2, F_SETLEASE, F_RDLCK));
	close(wfd2);
	close(wfd);
}

static void leases(void)
{
	char id[64], text[256];
	file_id(id, sizeof(id));
	int pid = getpid();
	struct sigaction sa = {.sa_handler = on_sigio, .sa_flags = SA_RESTART};
	CHECK_OK(sigaction(SIGIO, &sa, NULL));
	CHECK_OK(write_text("/proc/sys/fs/lease-break-time", "45"));

	int fd = open_file(O_RDONLY);
	lease_refusals(fd);
	read_lease_held(fd, pid, id);
	read_lease_breaks(fd, pid, id);
	write_lease_downgrades(fd, pid, text, sizeof(text));

	/* The last close removes a lease. */
	CHECK_OK(fcntl(fd, F_SETLEASE, F_RDLCK));
	close(fd);
	CHECK(wait_locks_text(text, 0));

	close(sync_pipe[0]);
	close(sync_pipe[1]);
	signal(SIGIO, SIG_DFL);
}

/* ---- Mandatory locking ---- */

#define MAND_DIR "/tmp/locks-mand"
#define MAND_FILE MAND_DIR "/f"

static void child_hold_mandatory(void *arg)
{
	(void)arg;
	int fd = open(MAND_FILE, O_RDWR);
	CHECK(fd >= 0);
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 10));
	char c = 'h';
	CHECK_EQ(write(sync_pipe[1], &c, 1), 1);
	CHECK_EQ(read(release_pipe[0], &c, 1), 1);
	close(fd);
}

/* Tells the holder to let go once the parent waits in a read. */
static void child_release_on_access_waiter(void *arg)
{
	char text[128], c = 'r';
	snprintf(text, sizeof(text), "-> ACCESS MANDATORY READ  %d ", *(int *)arg);
	CHECK(wait_locks_text(text, 1));
	CHECK_EQ(write(release_pipe[1], &c, 1), 1);
}

static void mandatory_locking(void)
{
	char buf[128], text[128], c;
	mkdir(MAND_DIR, 0755);
	CHECK_OK(mount("none", MAND_DIR, "ramfs", MS_MANDLOCK, NULL));
	int fd = open(MAND_FILE, O_CREAT | O_RDWR, 0644);
	CHECK(fd >= 0);
	memset(buf, 'm', sizeof(buf));
	CHECK_EQ(write(fd, buf, 100), 100);
	/* Set-group-id without group-execute marks the file. */
	CHECK_OK(fchmod(fd, 02644));
	close(fd);

	CHECK_OK(pipe(sync_pipe));
	CHECK_OK(pipe(release_pipe));
	pid_t holder = start_child(child_hold_mandatory, NULL);
	CHECK_EQ(read(sync_pipe[0], &c, 1), 1);
	snprintf(text, sizeof(text), "POSIX  MANDATORY WRITE %d ", holder);
	CHECK(wait_locks_text(text, 1));

	/* Without blocking, reads, writes and truncation across the locked
	 * bytes fail; elsewhere they pass. */
	int nb = open(MAND_FILE, O_RDWR | O_NONBLOCK);
	CHECK(nb >= 0);
	CHECK_ERR(pread(nb, buf, 4, 0), EAGAIN);
	CHECK_ERR(pread(nb, buf, 4, 8), EAGAIN);
	CHECK_EQ(pread(nb, buf, 4, 10), 4);
	CHECK_ERR(pwrite(nb, "x", 1, 9), EAGAIN);
	CHECK_EQ(pwrite(nb, "x", 1, 10), 1);
	CHECK_ERR(ftruncate(nb, 5), EAGAIN);
	CHECK_OK(ftruncate(nb, 200));
	CHECK_ERR(truncate(MAND_FILE, 5), EAGAIN);
	errno = 0;
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, nb, 0) == MAP_FAILED && errno == EAGAIN);
	/* The caller's own locks never stand in its way. */
	CHECK_OK(set_lock(nb, F_SETLK, F_WRLCK, SEEK_SET, 20, 10));
	CHECK_EQ(pwrite(nb, "y", 1, 25), 1);
	CHECK_OK(set_lock(nb, F_SETLK, F_UNLCK, SEEK_SET, 0, 0));

	/* A blocking read waits until the holder lets go. */
	int bl = open(MAND_FILE, O_RDWR);
	CHECK(bl >= 0);
	static int me;
	me = getpid();
	pid_t releaser = start_child(child_release_on_access_waiter, &me);
	CHECK_EQ(pread(bl, buf, 4, 0), 4);
	finish_child(releaser);
	finish_child(holder);

	/* No mandatory lock on a file with writable shared mappings. */
	void *map = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, bl, 0);
	CHECK(map != MAP_FAILED);
	CHECK_ERR(set_lock(bl, F_SETLK, F_RDLCK, SEEK_SET, 0, 1), EAGAIN);
	munmap(map, 4096);
	CHECK_OK(set_lock(bl, F_SETLK, F_RDLCK, SEEK_SET, 0, 1));
	close(bl);
	close(nb);
	close_child_pipes();
	CHECK_OK(unlink(MAND_FILE));
	CHECK_OK(umount(MAND_DIR));
	rmdir(MAND_DIR);
}

/* ---- Bad arguments ---- */

static void bad_arguments(void)
{
	int fd = open_file(O_RDWR);
	CHECK_OK(ftruncate(fd, 100));
	static const struct {
		short type, whence;
		off_t start, len;
		int err;
	} rows[] = {
		{F_WRLCK, SEEK_SET, -1, 1, EINVAL},
		{F_WRLCK, SEEK_SET, 10, -11, EINVAL},
		{F_WRLCK, SEEK_SET, LLONG_MAX, 2, EOVERFLOW},
		{F_WRLCK, SEEK_SET, 2, LLONG_MAX, EOVERFLOW},
		{F_WRLCK, SEEK_END, LLONG_MAX, 1, EOVERFLOW},
		{F_WRLCK, SEEK_END, -101, 1, EINVAL},
		{F_WRLCK, SEEK_CUR, -1, 1, EINVAL},
		{F_WRLCK, 3, 0, 1, EINVAL},
		{F_WRLCK, -1, 0, 1, EINVAL},
		{3, SEEK_SET, 0, 1, EINVAL},
		{-1, SEEK_SET, 0, 1, EINVAL},
		{F_WRLCK, SEEK_SET, 0, LLONG_MIN, EINVAL},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		errno = 0;
		int r = set_lock(fd, F_SETLK, rows[i].type, rows[i].whence, rows[i].start, rows[i].len);
		if (r != -1 || errno != rows[i].err) {
			printf("row %zu: F_SETLK gave %d errno %d, expected %d\n", i, r, errno, rows[i].err);
			check_failures++;
		}
		errno = 0;
		struct flock fl = {.l_type = rows[i].type, .l_whence = rows[i].whence, .l_start = rows[i].start,
				   .l_len = rows[i].len};
		r = fcntl(fd, F_GETLK, &fl);
		if (r != -1 || errno != rows[i].err) {
			printf("row %zu: F_GETLK gave %d errno %d, expected %d\n", i, r, errno, rows[i].err);
			check_failures++;
		}
	}
	/* The largest ranges that fit. */
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 1, LLONG_MAX));
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, LLONG_MAX, 1));
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_END, LLONG_MAX - 100, 0));
	CHECK_OK(set_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 10, -10));
	CHECK_OK(set_lock(fd, F_SETLK, F_UNLCK, SEEK_SET, 0, 0));

	/* F_GETLK asks about a lock type, not an unlock. */
	struct flock fl = {.l_type = F_UNLCK, .l_whence = SEEK_SET};
	CHECK_ERR(fcntl(fd, F_GETLK, &fl), EINVAL);
	/* The open-file-description commands want l_pid 0. */
	fl = (struct flock){.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_pid = 1};
	CHECK_ERR(fcntl(fd, F_OFD_SETLK, &fl), EINVAL);
	CHECK_ERR(fcntl(fd, F_OFD_SETLKW, &fl), EINVAL);
	CHECK_ERR(fcntl(fd, F_OFD_GETLK, &fl), EINVAL);

	/* Bad record pointers. */
	static const int cmds[] = {F_GETLK, F_SETLK, F_SETLKW, F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW};
	void *unmapped = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(unmapped != MAP_FAILED);
	for (size_t i = 0; i < sizeof(cmds) / sizeof(cmds[0]); i++) {
		CHECK_ERR(fcntl(fd, cmds[i], (void *)8), EFAULT);
		CHECK_ERR(fcntl(fd, cmds[i], unmapped), EFAULT);
		CHECK_ERR(fcntl(fd, cmds[i], (void *)0xffff800000000000UL), EFAULT);
	}
	/* F_GETLK's answer to a read-only page fails too. */
	void *ro = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(ro != MAP_FAILED);
	struct flock *rofl = ro;
	*rofl = (struct flock){.l_type = F_WRLCK, .l_whence = SEEK_SET};
	CHECK_OK(mprotect(ro, 4096, PROT_READ));
	CHECK_ERR(fcntl(fd, F_GETLK, rofl), EFAULT);
	munmap(ro, 4096);
	munmap(unmapped, 4096);
	close(fd);

	/* The lock type must match the open mode. */
	int rd = open_file(O_RDONLY);
	CHECK_ERR(set_lock(rd, F_SETLK, F_WRLCK, SEEK_SET, 0, 1), EBADF);
	CHECK_OK(set_lock(rd, F_SETLK, F_RDLCK, SEEK_SET, 0, 1));
	close(rd);
	int wr = open_file(O_WRONLY);
	CHECK_ERR(set_lock(wr, F_SETLK, F_RDLCK, SEEK_SET, 0, 1), EBADF);
	CHECK_OK(set_lock(wr, F_SETLK, F_WRLCK, SEEK_SET, 0, 1));
	close(wr);
	CHECK_ERR(set_lock(-1, F_SETLK, F_RDLCK, SEEK_SET, 0, 1), EBADF);
}

int main(void)
{
	if (!test_mount_kept("/proc", 0555, "proc"))
		return check_result();
	int fd = open_file(O_RDWR);
	CHECK_OK(fstat(fd, &file_stat));
	close(fd);
	setlk_conflicts();
	getlk_reports_holder();
	setlkw_blocks_until_released();
	setlkw_deadlock_refused();
	setlkw_interrupted_leaves_queue();
	exit_releases_locks();
	ofd_and_posix_at_close();
	flock_modes();
	proc_locks_lines();
	leases();
	mandatory_locking();
	bad_arguments();
	unlink(FILE_A);
	return check_result();
}
