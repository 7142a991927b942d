/* select, pselect6, poll and ppoll: what each reports for pipe ends,
 * closed descriptors and negative ones; their timeouts (zero, the time
 * left written back, a restarted poll keeping its first deadline); the
 * temporary signal masks; and their refusals of bad input. */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"

static long long now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Each call family on the same pipe states. */
static void test_pipe_states(void)
{
	int fds[2];
	CHECK_OK(pipe(fds));
	struct pollfd p[2] = {{fds[0], POLLIN | POLLOUT, 0}, {fds[1], POLLIN | POLLOUT, 0}};
	CHECK_EQ(poll(p, 2, 0), 1);
	CHECK_EQ(p[0].revents, 0);
	CHECK_EQ(p[1].revents, POLLOUT);

	CHECK_EQ(write(fds[1], "x", 1), 1);
	CHECK_EQ(poll(p, 2, 0), 2);
	CHECK_EQ(p[0].revents, POLLIN);

	fd_set rd, wr;
	FD_ZERO(&rd);
	FD_ZERO(&wr);
	FD_SET(fds[0], &rd);
	FD_SET(fds[1], &rd);
	FD_SET(fds[0], &wr);
	FD_SET(fds[1], &wr);
	struct timeval tv = {0, 0};
	/* Readable read end, writable write end: one count per class. */
	CHECK_EQ(select(fds[1] + 1, &rd, &wr, NULL, &tv), 2);
	CHECK(FD_ISSET(fds[0], &rd) && !FD_ISSET(fds[1], &rd));
	CHECK(FD_ISSET(fds[1], &wr) && !FD_ISSET(fds[0], &wr));

	/* The writer gone: hang-up, reported though not asked for. */
	close(fds[1]);
	struct pollfd q = {fds[0], 0, 0};
	CHECK_EQ(poll(&q, 1, 0), 1);
	CHECK_EQ(q.revents, POLLHUP);
	close(fds[0]);
}

/* Descriptors that are not open: POLLNVAL from poll, EBADF from select;
 * a negative one is skipped. */
static void test_bad_descriptors(void)
{
	int fds[2];
	CHECK_OK(pipe(fds));
	close(fds[1]);
	struct pollfd p[3] = {{fds[1], POLLIN, 0x55}, {-1, POLLIN, 0x55}, {fds[0], POLLIN, 0}};
	CHECK_EQ(poll(p, 3, 0), 2);
	CHECK_EQ(p[0].revents, POLLNVAL);
	CHECK_EQ(p[1].revents, 0);
	CHECK_EQ(p[2].revents, POLLHUP);

	fd_set rd;
	FD_ZERO(&rd);
	FD_SET(fds[1], &rd);
	struct timeval tv = {0, 0};
	CHECK_ERR(select(fds[1] + 1, &rd, NULL, NULL, &tv), EBADF);
	/* n beyond the table only examines the table. */
	FD_ZERO(&rd);
	FD_SET(fds[0], &rd);
	CHECK_EQ(select(FD_SETSIZE, &rd, NULL, NULL, &tv), 1);
	/* Nothing asked for: the call only waits. */
	CHECK_EQ(select(0, NULL, NULL, NULL, &tv), 0);
	close(fds[0]);
}

/* The C library reads and copies timeouts itself: these calls go to the
 * kernel directly, so that it sees (and writes back) the user's own. */
static long sys_select(int n, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *tv)
{
	return syscall(SYS_select, n, rd, wr, ex, tv);
}

static long sys_ppoll(struct pollfd *p, nfds_t n, struct timespec *ts, const sigset_t *set, size_t size)
{
	return syscall(SYS_ppoll, p, n, ts, set, size);
}

static void test_bad_input(void)
{
	struct timeval tv = {0, 0};
	CHECK_ERR(sys_select(-1, NULL, NULL, NULL, &tv), EINVAL);
	static const struct timeval bad[] = {{0, -1}, {-1, 0}, {0x7fffffffffffffffL, 1000000}};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		struct timeval t = bad[i];
		CHECK_ERR(sys_select(0, NULL, NULL, NULL, &t), EINVAL);
	}
	CHECK_ERR(sys_select(1, (fd_set *)8, NULL, NULL, &tv), EFAULT);
	CHECK_ERR(sys_select(0, NULL, NULL, NULL, (struct timeval *)8), EFAULT);

	/* More records than the process may have descriptors. */
	pid_t pid = fork();
	if (pid == 0) {
		struct rlimit small = {64, 64};
		if (setrlimit(RLIMIT_NOFILE, &small) != 0)
			_exit(2);
		static struct pollfd none[65];
		for (int i = 0; i < 65; i++)
			none[i].fd = -1;
		_exit(poll(none, 64, 0) == 0 && poll(none, 65, 0) == -1 && errno == EINVAL ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
	CHECK_ERR(poll((struct pollfd *)8, 1, 0), EFAULT);

	struct timespec ts = {0, 1000000000};
	CHECK_ERR(sys_ppoll(NULL, 0, &ts, NULL, 8), EINVAL);
	struct timespec zero = {0, 0};
	sigset_t set;
	sigemptyset(&set);
	CHECK_ERR(sys_ppoll(NULL, 0, &zero, &set, 4), EINVAL);
	CHECK_ERR(sys_ppoll(NULL, 0, &zero, (sigset_t *)8, 8), EFAULT);
	CHECK_ERR(sys_ppoll(NULL, 0, (struct timespec *)8, NULL, 8), EFAULT);
	struct {
		const sigset_t *set;
		size_t size;
	} pair = {&set, 16};
	CHECK_ERR(syscall(SYS_pselect6, 0, NULL, NULL, NULL, &zero, &pair), EINVAL);
	CHECK_ERR(syscall(SYS_pselect6, 0, NULL, NULL, NULL, &zero, (void *)8), EFAULT);
	pair.size = 8;
	CHECK_EQ(syscall(SYS_pselect6, 0, NULL, NULL, NULL, &zero, &pair), 0);
}

/* The time left is written back; sticky timeouts keep the user's value. */
static void test_remaining_time(void)
{
	struct timeval tv = {0, 200000};
	CHECK_EQ(sys_select(0, NULL, NULL, NULL, &tv), 0);
	CHECK_EQ(tv.tv_sec, 0);
	CHECK_EQ(tv.tv_usec, 0);

	/* Woken early by data: most of the time is left. */
	int fds[2];
	CHECK_OK(pipe(fds));
	CHECK_EQ(write(fds[1], "x", 1), 1);
	fd_set rd;
	FD_ZERO(&rd);
	FD_SET(fds[0], &rd);
	tv.tv_sec = 100;
	tv.tv_usec = 0;
	CHECK_EQ(sys_select(fds[0] + 1, &rd, NULL, NULL, &tv), 1);
	CHECK(tv.tv_sec >= 90 && tv.tv_sec <= 100);

	int old = personality(0xffffffff);
	CHECK_OK(personality(old | STICKY_TIMEOUTS));
	tv.tv_sec = 100;
	tv.tv_usec = 0;
	CHECK_EQ(sys_select(fds[0] + 1, &rd, NULL, NULL, &tv), 1);
	CHECK_EQ(tv.tv_sec, 100);
	CHECK_EQ(tv.tv_usec, 0);
	CHECK_OK(personality(old));

	struct timespec ts = {100, 0};
	struct pollfd p = {fds[0], POLLIN, 0};
	CHECK_EQ(sys_ppoll(&p, 1, &ts, NULL, 8), 1);
	CHECK(ts.tv_sec >= 90 && ts.tv_sec <= 100);
	close(fds[0]);
	close(fds[1]);

	/* A zero timeout polls once; no descriptors and a timeout sleeps. */
	long long t0 = now_ns();
	CHECK_EQ(poll(NULL, 0, 50), 0);
	CHECK(now_ns() - t0 >= 50000000LL);
}

static volatile sig_atomic_t ticks, usr1;
static void on_alarm(int sig)
{
	(void)sig;
	ticks++;
}
static void on_usr1(int sig)
{
	(void)sig;
	usr1++;
}

/* A poll interrupted by a handled signal fails with EINTR; one stopped
 * and continued restarts with its first deadline: stopped every few
 * milliseconds, a 300 ms poll still ends (with a fresh timeout at each
 * restart it never would). */
static void test_restart_keeps_deadline(void)
{
	int fds[2];
	CHECK_OK(pipe(fds));
	struct sigaction sa = {0};
	sa.sa_handler = on_alarm;
	sa.sa_flags = SA_RESTART;
	CHECK_OK(sigaction(SIGALRM, &sa, NULL));
	struct itimerval it = {{0, 0}, {0, 20000}};
	CHECK_OK(setitimer(ITIMER_REAL, &it, NULL));
	struct pollfd p = {fds[0], POLLIN, 0};
	ticks = 0;
	CHECK_ERR(poll(&p, 1, 10000), EINTR);
	CHECK_EQ(ticks, 1);
	signal(SIGALRM, SIG_DFL);

	pid_t pid = fork();
	if (pid == 0) {
		long long t0 = now_ns();
		int n = poll(&p, 1, 300);
		_exit(n == 0 && now_ns() - t0 >= 300000000LL ? 0 : 1);
	}
	int status = 0, cycles = 0;
	for (; cycles < 2000; cycles++) {
		if (waitpid(pid, &status, WNOHANG) == pid)
			break;
		kill(pid, SIGSTOP);
		pid_t got = waitpid(pid, &status, WUNTRACED);
		if (got == pid && WIFEXITED(status))
			break;
		kill(pid, SIGCONT);
		usleep(5000);
	}
	if (cycles == 2000) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
	}
	CHECK(cycles < 2000);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fds[0]);
	close(fds[1]);
}

/* Sends itself SIGUSR1, blocked until now, and waits in pselect6 or ppoll
 * with a mask that lets it in: the call fails with EINTR once the handler
 * has run, and the old mask is back on return. */
static void wait_interrupted_by_usr1(int use_pselect, struct timespec *ts, const sigset_t *mask)
{
	usr1 = 0;
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_EQ(usr1, 0);
	if (use_pselect)
		CHECK_ERR(pselect(0, NULL, NULL, NULL, ts, mask), EINTR);
	else
		CHECK_ERR(ppoll(NULL, 0, ts, mask), EINTR);
	CHECK_EQ(usr1, 1);
	sigset_t cur;
	CHECK_OK(sigprocmask(SIG_BLOCK, NULL, &cur));
	CHECK(sigismember(&cur, SIGUSR1));
}

/* ppoll and pselect6 wait with their own mask and give the old one back
 * after the signal has been handled. */
static void test_signal_masks(void)
{
	struct sigaction sa = {0};
	sa.sa_handler = on_usr1;
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	sigset_t block, old, empty;
	sigemptyset(&block);
	sigaddset(&block, SIGUSR1);
	sigemptyset(&empty);
	CHECK_OK(sigprocmask(SIG_BLOCK, &block, &old));

	for (int use_pselect = 0; use_pselect < 2; use_pselect++) {
		struct timespec ts = {10, 0};
		wait_interrupted_by_usr1(use_pselect, &ts, &empty);
	}
	/* With sticky timeouts an interrupted call fails with EINTR instead
	 * of restarting; the signal is still handled under the call's mask. */
	int persona = personality(0xffffffff);
	CHECK_OK(personality(persona | STICKY_TIMEOUTS));
	for (int use_pselect = 0; use_pselect < 2; use_pselect++) {
		struct timespec ts = {10, 0};
		wait_interrupted_by_usr1(use_pselect, &ts, &empty);
		CHECK_EQ(ts.tv_sec, 10);
		/* Nothing left pending either way. */
		sigset_t cur;
		CHECK_OK(sigpending(&cur));
		CHECK(!sigismember(&cur, SIGUSR1));
	}
	CHECK_OK(personality(persona));
	/* SIGKILL in the set is dropped: the call cannot block it. */
	sigset_t all;
	sigfillset(&all);
	struct timespec zero = {0, 0};
	CHECK_EQ(ppoll(NULL, 0, &zero, &all), 0);
	CHECK_OK(sigprocmask(SIG_SETMASK, &old, NULL));
	signal(SIGUSR1, SIG_DFL);
}

/* A sleeping poll is woken by a write from another process. */
static void test_wakeup(void)
{
	int fds[2];
	CHECK_OK(pipe(fds));
	pid_t pid = fork();
	if (pid == 0) {
		struct pollfd p = {fds[0], POLLIN, 0};
		_exit(poll(&p, 1, -1) == 1 && p.revents == POLLIN ? 0 : 1);
	}
	/* Whether the child sleeps yet or not, the write must reach it. */
	CHECK_EQ(write(fds[1], "x", 1), 1);
	CHECK_CHILD_OK(pid);

	/* Many descriptors: more wait entries than fit inline. */
	enum { N = 80 };
	int pairs[N][2];
	struct pollfd p[N];
	for (int i = 0; i < N; i++) {
		CHECK_OK(pipe(pairs[i]));
		p[i].fd = pairs[i][0];
		p[i].events = POLLIN;
	}
	pid = fork();
	if (pid == 0) {
		int n = poll(p, N, -1);
		_exit(n == 1 && p[N - 1].revents == POLLIN ? 0 : 1);
	}
	CHECK_EQ(write(pairs[N - 1][1], "x", 1), 1);
	CHECK_CHILD_OK(pid);
	for (int i = 0; i < N; i++) {
		close(pairs[i][0]);
		close(pairs[i][1]);
	}
	close(fds[0]);
	close(fds[1]);
}

int main(void)
{
	test_pipe_states();
	test_bad_descriptors();
	test_bad_input();
	test_remaining_time();
	test_restart_keeps_deadline();
	test_signal_masks();
	test_wakeup();
	return check_result();
}
