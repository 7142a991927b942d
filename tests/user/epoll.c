/* epoll: level- and edge-triggered and one-shot items on pipes, nesting
 * with its loop and depth refusals, items removed with the last reference
 * of their file, the watch limit, the wakeup flag without privilege, the
 * fdinfo lines, blocking waits woken by another process, and the errors
 * for bad input. */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "test_mounts.h"

static int add(int ep, int fd, uint32_t events, uint64_t data)
{
	struct epoll_event ev = {.events = events, .data.u64 = data};
	return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

static int mod(int ep, int fd, uint32_t events, uint64_t data)
{
	struct epoll_event ev = {.events = events, .data.u64 = data};
	return epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
}

/* Events reported now, without waiting; the first one in *out. */
static int ready(int ep, struct epoll_event *out)
{
	struct epoll_event evs[8];
	int n = epoll_wait(ep, evs, 8, 0);
	if (n > 0 && out)
		*out = evs[0];
	return n;
}

/* The lines of /proc/self/fdinfo/fd that start with prefix, in buf. */
static int fdinfo_lines(int fd, const char *prefix, char *buf, size_t size)
{
	static char text[65536];
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	int f = open(path, O_RDONLY);
	if (f < 0)
		return -1;
	size_t len = 0;
	for (;;) {
		ssize_t n = read(f, text + len, sizeof(text) - 1 - len);
		if (n < 0) {
			close(f);
			return -1;
		}
		if (n == 0)
			break;
		len += (size_t)n;
	}
	close(f);
	text[len] = '\0';
	int count = 0;
	buf[0] = '\0';
	for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
		if (strncmp(line, prefix, strlen(prefix)) == 0) {
			count++;
			strncat(buf, line, size - strlen(buf) - 2);
			strcat(buf, "\n");
		}
	}
	return count;
}

/* Level-triggered: unread data is reported by every wait; edge-triggered:
 * once per arrival; one-shot: once until MOD re-arms it. */
static void test_trigger_modes(void)
{
	static const struct {
		uint32_t flags;
		int second_wait; /* events at the second wait, data still unread */
		int after_new_data;
	} rows[] = {
		{0, 1, 1},
		{EPOLLET, 0, 1},
		{EPOLLONESHOT, 0, 0},
		{EPOLLONESHOT | EPOLLET, 0, 0},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int fds[2], ep = epoll_create1(0);
		CHECK(ep >= 0);
		CHECK_OK(pipe(fds));
		CHECK_OK(add(ep, fds[0], EPOLLIN | rows[i].flags, 0x1234 + i));
		CHECK_EQ(ready(ep, NULL), 0);
		CHECK_EQ(write(fds[1], "a", 1), 1);
		struct epoll_event ev;
		CHECK_EQ(ready(ep, &ev), 1);
		CHECK_EQ(ev.events, EPOLLIN);
		CHECK_EQ(ev.data.u64, 0x1234 + i);
		CHECK_EQ(ready(ep, NULL), rows[i].second_wait);
		CHECK_EQ(write(fds[1], "b", 1), 1);
		CHECK_EQ(ready(ep, NULL), rows[i].after_new_data);
		if (rows[i].flags & EPOLLONESHOT) {
			/* MOD re-arms it, and the unread data shows at once. */
			CHECK_OK(mod(ep, fds[0], EPOLLIN | rows[i].flags, 7));
			CHECK_EQ(ready(ep, &ev), 1);
			CHECK_EQ(ev.data.u64, 7);
			CHECK_EQ(ready(ep, NULL), 0);
		}
		/* Drained: level-triggered stops reporting. */
		char buf[8];
		CHECK_EQ(read(fds[0], buf, sizeof(buf)), 2);
		CHECK_EQ(ready(ep, NULL), 0);
		/* The writer gone: hang-up, though only EPOLLIN was asked for. */
		if (!(rows[i].flags & EPOLLONESHOT)) {
			close(fds[1]);
			CHECK_EQ(ready(ep, &ev), 1);
			CHECK_EQ(ev.events, EPOLLHUP);
		} else {
			close(fds[1]);
		}
		close(fds[0]);
		close(ep);
	}
}

/* A write end: writable at once; EPOLLOUT and EPOLLIN on one item; the
 * many-ready case returns maxevents at a time and the rest next time. */
static void test_many_ready(void)
{
	enum { N = 20 };
	int ep = epoll_create(1), pairs[N][2];
	CHECK(ep >= 0);
	for (int i = 0; i < N; i++) {
		CHECK_OK(pipe(pairs[i]));
		CHECK_OK(add(ep, pairs[i][1], EPOLLOUT | EPOLLET, (uint64_t)i));
	}
	struct epoll_event evs[N];
	/* 20 ready and edge-triggered, 8 at a time: 8, 8, 4, then none. */
	static const int counts[] = {8, 8, 4, 0};
	int seen = 0;
	for (int round = 0; round < 4; round++) {
		int n = epoll_wait(ep, evs, 8, 0);
		CHECK_EQ(n, counts[round]);
		for (int k = 0; k < n; k++)
			seen |= 1 << evs[k].data.u64;
	}
	CHECK_EQ(seen, (1 << N) - 1);
	for (int i = 0; i < N; i++) {
		close(pairs[i][0]);
		close(pairs[i][1]);
	}
	close(ep);
}

/* Edge-triggered items never lose an arrival, also one that comes while
 * the waiter is handing events over: a writer fills 64 pipes, one byte
 * each, round after round; the reader drains whatever is reported and
 * acknowledges each full round. A lost wake-up leaves the reader waiting
 * (bounded only generously). */
static void test_no_lost_edges(void)
{
	enum { PIPES = 64, ROUNDS = 40 };
	int p[PIPES][2], ack[2], ep = epoll_create1(0);
	CHECK_OK(pipe(ack));
	for (int i = 0; i < PIPES; i++) {
		CHECK_OK(pipe2(p[i], O_NONBLOCK));
		CHECK_OK(add(ep, p[i][0], EPOLLIN | EPOLLET, (uint64_t)i));
	}
	pid_t pid = fork();
	if (pid == 0) {
		for (int r = 0; r < ROUNDS; r++) {
			for (int i = 0; i < PIPES; i++)
				if (write(p[i][1], "e", 1) != 1)
					_exit(1);
			char c;
			if (read(ack[0], &c, 1) != 1)
				_exit(2);
		}
		_exit(0);
	}
	int total = 0, timeouts = 0;
	for (int r = 0; r < ROUNDS && !timeouts; r++) {
		int got = 0;
		while (got < PIPES) {
			struct epoll_event evs[16];
			int n = epoll_wait(ep, evs, 16, 10000);
			if (n <= 0) {
				timeouts++;
				break;
			}
			for (int k = 0; k < n; k++) {
				char buf[8];
				ssize_t len;
				while ((len = read(p[evs[k].data.u64][0], buf, sizeof(buf))) > 0)
					got += (int)len;
			}
		}
		total += got;
		CHECK_EQ(write(ack[1], "a", 1), 1);
	}
	CHECK_EQ(timeouts, 0);
	CHECK_EQ(total, PIPES * ROUNDS);
	CHECK_CHILD_OK(pid);
	for (int i = 0; i < PIPES; i++) {
		close(p[i][0]);
		close(p[i][1]);
	}
	close(ack[0]);
	close(ack[1]);
	close(ep);
}

/* Self-add, loops and nesting depth. */
static void test_nesting(void)
{
	int a = epoll_create1(0), b = epoll_create1(0);
	CHECK_ERR(add(a, a, EPOLLIN, 0), EINVAL);
	CHECK_OK(add(a, b, EPOLLIN, 0));
	CHECK_ERR(add(b, a, EPOLLIN, 0), ELOOP);
	close(a);
	close(b);

	/* chain[0] -> chain[1] -> ...: the adder x then adds chain[0]. */
	for (int depth = 4; depth <= 5; depth++) {
		int chain[7], x = epoll_create1(0);
		for (int i = 0; i <= depth; i++)
			chain[i] = epoll_create1(0);
		/* Bottom up, so that each add sees the whole chain below it. */
		for (int i = depth - 1; i >= 0; i--)
			CHECK_OK(add(chain[i], chain[i + 1], EPOLLIN, 0));
		if (depth == 4)
			CHECK_OK(add(x, chain[0], EPOLLIN, 0));
		else
			CHECK_ERR(add(x, chain[0], EPOLLIN, 0), ELOOP);
		for (int i = 0; i <= depth; i++)
			close(chain[i]);
		close(x);
	}

	/* Readiness travels up through nested instances and to poll. */
	int fds[2], inner = epoll_create1(0), outer = epoll_create1(0);
	CHECK_OK(pipe(fds));
	CHECK_OK(add(inner, fds[0], EPOLLIN, 1));
	CHECK_OK(add(outer, inner, EPOLLIN, 2));
	struct pollfd p = {outer, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 0), 0);
	CHECK_EQ(ready(outer, NULL), 0);
	pid_t pid = fork();
	if (pid == 0) {
		/* The parent may or may not be asleep yet: either way it wakes. */
		_exit(write(fds[1], "x", 1) == 1 ? 0 : 1);
	}
	struct epoll_event ev;
	CHECK_EQ(epoll_wait(outer, &ev, 1, -1), 1);
	CHECK_EQ(ev.data.u64, 2);
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLIN);
	CHECK_CHILD_OK(pid);
	close(inner);
	/* The inner instance gone: its item in the outer one went with it. */
	char lines[256];
	CHECK_EQ(fdinfo_lines(outer, "tfd:", lines, sizeof(lines)), 0);
	close(outer);
	close(fds[0]);
	close(fds[1]);
}

/* Wake-up paths through nested instances are bounded: one file may be
 * reached through at most 500 instances that one unwatched instance
 * watches. */
static void test_wakeup_path_limit(void)
{
	enum { N = 501 };
	int fds[2], outer = epoll_create1(0), inner[N];
	CHECK_OK(pipe(fds));
	for (int i = 0; i < N; i++) {
		inner[i] = epoll_create1(0);
		CHECK(inner[i] >= 0);
		CHECK_OK(add(outer, inner[i], EPOLLIN, (uint64_t)i));
		if (i < N - 1)
			CHECK_OK(add(inner[i], fds[0], EPOLLIN, 0));
		else
			CHECK_ERR(add(inner[i], fds[0], EPOLLIN, 0), EINVAL);
	}
	/* The refused item left nothing behind. */
	char lines[64];
	CHECK_EQ(fdinfo_lines(inner[N - 1], "tfd:", lines, sizeof(lines)), 0);
	/* The 500 paths all work: data wakes the outer instance. */
	CHECK_EQ(write(fds[1], "p", 1), 1);
	struct epoll_event ev[4];
	CHECK_EQ(epoll_wait(outer, ev, 4, 0), 4);
	for (int i = 0; i < N; i++)
		close(inner[i]);
	close(outer);
	close(fds[0]);
	close(fds[1]);
}

/* A positive timeout with nothing ready returns 0 once it has passed. */
static void test_timeout(void)
{
	int ep = epoll_create1(0);
	struct timespec a, b;
	struct epoll_event ev;
	clock_gettime(CLOCK_MONOTONIC, &a);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 20), 0);
	clock_gettime(CLOCK_MONOTONIC, &b);
	long long ms = (b.tv_sec - a.tv_sec) * 1000LL + (b.tv_nsec - a.tv_nsec) / 1000000;
	CHECK(ms >= 19);
	close(ep);
}

/* Items are keyed by (file, descriptor): the last close of the file
 * removes the item; closing one of two duplicates does not. */
static void test_close_removes_item(void)
{
	int ep = epoll_create1(0), fds[2];
	char lines[512];
	CHECK_OK(pipe(fds));
	int rd = fds[0];
	CHECK_OK(add(ep, rd, EPOLLIN, 9));
	CHECK_EQ(fdinfo_lines(ep, "tfd:", lines, sizeof(lines)), 1);
	int dup_rd = dup(rd);
	close(rd);
	/* The file lives on through the duplicate: still registered, still
	 * reporting under the old number. */
	CHECK_EQ(fdinfo_lines(ep, "tfd:", lines, sizeof(lines)), 1);
	CHECK_EQ(write(fds[1], "z", 1), 1);
	struct epoll_event ev;
	CHECK_EQ(ready(ep, &ev), 1);
	CHECK_EQ(ev.data.u64, 9);
	/* The old number no longer names an open file. */
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_DEL, rd, NULL), EBADF);
	close(dup_rd);
	CHECK_EQ(fdinfo_lines(ep, "tfd:", lines, sizeof(lines)), 0);
	CHECK_EQ(ready(ep, NULL), 0);
	/* A new file at the same number is a new item. */
	int again[2];
	CHECK_OK(pipe(again));
	CHECK_OK(add(ep, again[0], EPOLLIN, 10));
	CHECK_EQ(fdinfo_lines(ep, "tfd:", lines, sizeof(lines)), 1);
	close(again[0]);
	close(again[1]);
	close(fds[1]);
	close(ep);
}

/* One line per item in tree order: descriptor, mask (with POLLERR and
 * POLLHUP added) and data, right-aligned. */
static void test_fdinfo(void)
{
	int ep = epoll_create1(EPOLL_CLOEXEC), fds[2];
	CHECK_OK(pipe(fds));
	CHECK_OK(add(ep, fds[0], EPOLLIN, 0x1234));
	char lines[256], expected[128];
	snprintf(expected, sizeof(expected), "tfd: %8d events: %8x data: %16llx\n", fds[0], 0x19, 0x1234ULL);
	CHECK_EQ(fdinfo_lines(ep, "tfd:", lines, sizeof(lines)), 1);
	CHECK(strcmp(lines, expected) == 0);
	/* Close-on-exec shows in the flags line, not in the file's flags. */
	CHECK_EQ(fdinfo_lines(ep, "flags:", lines, sizeof(lines)), 1);
	CHECK(strcmp(lines, "flags:\t02000002\n") == 0);
	CHECK_EQ(fcntl(ep, F_GETFL) & O_ACCMODE, O_RDWR);
	CHECK_EQ(fcntl(ep, F_GETFD), FD_CLOEXEC);
	char path[64], link[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", ep);
	ssize_t n = readlink(path, link, sizeof(link) - 1);
	CHECK(n > 0);
	link[n > 0 ? n : 0] = '\0';
	CHECK(strcmp(link, "anon_inode:[eventpoll]") == 0);
	close(fds[0]);
	close(fds[1]);
	close(ep);
}

/* An fdinfo text larger than a page: every item is listed. */
static void test_fdinfo_many_items(void)
{
	enum { N = 300 };
	int ep = epoll_create1(0), fds[N];
	for (int i = 0; i < N; i++) {
		fds[i] = eventfd(0, 0);
		CHECK_OK(add(ep, fds[i], EPOLLIN, (uint64_t)i));
	}
	static char lines[65536];
	CHECK_EQ(fdinfo_lines(ep, "tfd:", lines, sizeof(lines)), N);
	for (int i = 0; i < N; i++)
		close(fds[i]);
	close(ep);
}

/* EPOLLWAKEUP needs CAP_BLOCK_SUSPEND: kept for root, silently dropped
 * for others. */
static void test_wakeup_flag(void)
{
	for (int unprivileged = 0; unprivileged <= 1; unprivileged++) {
		pid_t pid = fork();
		if (pid == 0) {
			/* Dumpable again, so that /proc/self stays this user's. */
			if (unprivileged && (setuid(1000) || prctl(PR_SET_DUMPABLE, 1)))
				_exit(2);
			int ep = epoll_create1(0), fds[2];
			if (ep < 0 || pipe(fds) || add(ep, fds[0], EPOLLIN | EPOLLWAKEUP, 1))
				_exit(3);
			char lines[256], expected[128];
			snprintf(expected, sizeof(expected), "tfd: %8d events: %8x data: %16llx\n", fds[0],
				 unprivileged ? 0x19 : 0x20000019, 1ULL);
			if (fdinfo_lines(ep, "tfd:", lines, sizeof(lines)) != 1 || strcmp(lines, expected) != 0) {
				printf("wakeup flag (unprivileged %d): got %s", unprivileged, lines);
				fflush(stdout);
				_exit(4);
			}
			/* Events still arrive with the flag on. */
			struct epoll_event ev;
			if (write(fds[1], "w", 1) != 1 || ready(ep, &ev) != 1 || ev.events != EPOLLIN)
				_exit(5);
			/* MOD without the flag drops the item's source. */
			if (mod(ep, fds[0], EPOLLIN, 2) || ready(ep, &ev) != 1 || ev.data.u64 != 2)
				_exit(6);
			_exit(0);
		}
		int status;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK(WIFEXITED(status));
		CHECK_EQ(WEXITSTATUS(status), 0);
	}
}

/* The per-user watch limit. */
static void test_watch_limit(void)
{
	const char *path = "/proc/sys/fs/epoll/max_user_watches";
	char old[32] = {0};
	int f = open(path, O_RDWR);
	CHECK(f >= 0);
	if (f < 0)
		return;
	CHECK(read(f, old, sizeof(old) - 1) > 0);
	CHECK(strtoul(old, NULL, 10) > 1000);
	struct stat st;
	CHECK_OK(stat("/proc/sys/fs/epoll", &st));
	CHECK_EQ(st.st_mode & 07777, 0555);

	int ep = epoll_create1(0), fds[2];
	CHECK_OK(pipe(fds));
	/* A limit of 1: this test's is the user's only watch. */
	CHECK_EQ(pwrite(f, "1\n", 2, 0), 2);
	CHECK_OK(add(ep, fds[0], EPOLLIN, 0));
	CHECK_ERR(add(ep, fds[1], EPOLLOUT, 0), ENOSPC);
	/* Removing one frees its place. */
	CHECK_OK(epoll_ctl(ep, EPOLL_CTL_DEL, fds[0], NULL));
	CHECK_OK(add(ep, fds[1], EPOLLOUT, 0));
	CHECK_EQ(pwrite(f, old, strlen(old), 0), (ssize_t)strlen(old));
	CHECK_OK(add(ep, fds[0], EPOLLIN, 0));
	/* Negative values are refused. */
	CHECK_ERR(pwrite(f, "-1\n", 3, 0), EINVAL);
	close(f);
	close(fds[0]);
	close(fds[1]);
	close(ep);
}

/* A signalfd polled through epoll by a process that then exits: the
 * process's signal record goes, and the hook on its queue lets go. */
static void test_queue_freed_under_item(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	int ep = epoll_create1(0), sfd = signalfd(-1, &set, SFD_NONBLOCK);
	CHECK(sfd >= 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(add(ep, sfd, EPOLLIN, 5) == 0 ? 0 : 1);
	CHECK_CHILD_OK(pid);
	/* The item stays (the file is open here) but hooked on nothing. */
	char lines[256];
	CHECK_EQ(fdinfo_lines(ep, "tfd:", lines, sizeof(lines)), 1);
	CHECK_EQ(ready(ep, NULL), 0);
	close(sfd);
	CHECK_EQ(fdinfo_lines(ep, "tfd:", lines, sizeof(lines)), 0);
	close(ep);
}

/* epoll_pwait's mask is in force while it waits: a blocked signal that
 * the mask lets through interrupts it with EINTR, and the old mask is
 * back afterwards. */
static volatile sig_atomic_t got_usr1;
static void on_usr1(int sig)
{
	(void)sig;
	got_usr1 = 1;
}

static void test_pwait_mask(void)
{
	struct sigaction sa = {0};
	sa.sa_handler = on_usr1;
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	sigset_t block, old, none;
	sigemptyset(&block);
	sigaddset(&block, SIGUSR1);
	sigemptyset(&none);
	CHECK_OK(sigprocmask(SIG_BLOCK, &block, &old));
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_EQ(got_usr1, 0);
	int ep = epoll_create1(0);
	struct epoll_event ev;
	CHECK_ERR(epoll_pwait(ep, &ev, 1, -1, &none), EINTR);
	CHECK_EQ(got_usr1, 1);
	sigset_t now;
	CHECK_OK(sigprocmask(SIG_BLOCK, NULL, &now));
	CHECK(sigismember(&now, SIGUSR1));
	CHECK_OK(sigprocmask(SIG_SETMASK, &old, NULL));
	sa.sa_handler = SIG_DFL;
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	close(ep);
}

static void test_bad_input(void)
{
	int ep = epoll_create1(0), fds[2];
	CHECK_OK(pipe(fds));
	struct epoll_event ev = {.events = EPOLLIN};
	void *kernel_address = (void *)0xffff880000000000UL;

	CHECK_ERR(syscall(SYS_epoll_create, 0), EINVAL);
	CHECK_ERR(syscall(SYS_epoll_create, -1), EINVAL);
	CHECK_ERR(epoll_create1(1), EINVAL);
	CHECK_ERR(epoll_create1(O_NONBLOCK), EINVAL);

	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_ADD, fds[0], kernel_address), EFAULT);
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_ADD, fds[0], NULL), EFAULT);
	CHECK_ERR(epoll_ctl(ep, 99, fds[0], &ev), EINVAL);
	CHECK_ERR(epoll_ctl(ep, 0, fds[0], &ev), EINVAL);
	CHECK_ERR(epoll_ctl(-1, EPOLL_CTL_ADD, fds[0], &ev), EBADF);
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_ADD, 999, &ev), EBADF);
	/* Not an epoll file. */
	CHECK_ERR(epoll_ctl(fds[0], EPOLL_CTL_ADD, fds[1], &ev), EINVAL);
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_MOD, fds[0], &ev), ENOENT);
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_DEL, fds[0], NULL), ENOENT);
	CHECK_OK(epoll_ctl(ep, EPOLL_CTL_ADD, fds[0], &ev));
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_ADD, fds[0], &ev), EEXIST);
	/* DEL ignores the event pointer. */
	CHECK_OK(epoll_ctl(ep, EPOLL_CTL_DEL, fds[0], kernel_address));
	/* A file without a poll operation cannot be watched. */
	int reg = open("/tmp/epoll-regular", O_CREAT | O_RDWR, 0600);
	CHECK(reg >= 0);
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_ADD, reg, &ev), EPERM);
	close(reg);
	unlink("/tmp/epoll-regular");

	struct epoll_event out[4];
	CHECK_ERR(epoll_wait(ep, out, 0, 0), EINVAL);
	CHECK_ERR(epoll_wait(ep, out, -1, 0), EINVAL);
	CHECK_ERR(epoll_wait(ep, out, 178956971, 0), EINVAL);
	CHECK_ERR(epoll_wait(ep, kernel_address, 1, 0), EFAULT);
	CHECK_ERR(epoll_wait(ep, (void *)0x7ffffffff000UL, 178956970, 0), EFAULT);
	CHECK_ERR(epoll_wait(-1, out, 1, 0), EBADF);
	CHECK_ERR(epoll_wait(fds[0], out, 1, 0), EINVAL);
	/* The largest count is accepted; nothing ready gives 0 at once. */
	static struct epoll_event big[8];
	CHECK_EQ(syscall(SYS_epoll_wait, ep, big, 8, 0), 0);

	sigset_t set;
	sigemptyset(&set);
	CHECK_ERR(syscall(SYS_epoll_pwait, ep, out, 1, 0, &set, 4), EINVAL);
	CHECK_ERR(syscall(SYS_epoll_pwait, ep, out, 1, 0, &set, 16), EINVAL);
	CHECK_ERR(syscall(SYS_epoll_pwait, ep, out, 1, 0, kernel_address, 8), EFAULT);
	CHECK_EQ(syscall(SYS_epoll_pwait, ep, out, 1, 0, &set, 8), 0);

	/* A ready item whose copy faults stays ready for the next wait. */
	CHECK_OK(epoll_ctl(ep, EPOLL_CTL_ADD, fds[1], &(struct epoll_event){.events = EPOLLOUT, .data.u64 = 3}));
	void *guard = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(guard != MAP_FAILED);
	CHECK_ERR(epoll_wait(ep, guard, 1, 0), EFAULT);
	CHECK_EQ(epoll_wait(ep, out, 4, 0), 1);
	CHECK_EQ(out[0].data.u64, 3);
	munmap(guard, 4096);
	close(fds[0]);
	close(fds[1]);
	close(ep);
}

int main(void)
{
	/* fdinfo and the descriptor links are read through /proc. */
	test_mount_kept("/proc", 0555, "proc");
	test_trigger_modes();
	test_many_ready();
	test_no_lost_edges();
	test_nesting();
	test_wakeup_path_limit();
	test_timeout();
	test_close_removes_item();
	test_fdinfo();
	test_fdinfo_many_items();
	test_wakeup_flag();
	test_watch_limit();
	test_queue_freed_under_item();
	test_pwait_mask();
	test_bad_input();
	return check_result();
}
