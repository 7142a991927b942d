/* eventfd, signalfd and timerfd as programs use them: counters, semaphore
 * mode and overflow; signals read as records, with SIGKILL and SIGSTOP
 * never taken; periodic and absolute timers and the cancellation after a
 * clock set; their poll readiness, descriptor flags, fdinfo lines and the
 * errors for bad input. */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

static short revents(int fd, short events)
{
	struct pollfd p = {fd, events, 0};
	return poll(&p, 1, 0) < 0 ? -1 : p.revents;
}

static int fdinfo_has(int fd, const char *line)
{
	char path[64], text[2048];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	return slurp(path, text, sizeof(text)) >= 0 && strstr(text, line) != NULL;
}

static int link_is(int fd, const char *target)
{
	char path[64], link[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	ssize_t n = readlink(path, link, sizeof(link) - 1);
	if (n < 0)
		return 0;
	link[n] = '\0';
	return strcmp(link, target) == 0;
}

static int child_status(pid_t pid)
{
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static long long mono_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* ---- eventfd ---- */

static void test_eventfd_counter(void)
{
	uint64_t v;
	int fd = eventfd(3, EFD_NONBLOCK);
	CHECK(fd >= 0);
	CHECK_EQ(revents(fd, POLLIN | POLLOUT), POLLIN | POLLOUT);
	CHECK_EQ(read(fd, &v, 8), 8);
	CHECK_EQ(v, 3);
	CHECK_ERR(read(fd, &v, 8), EAGAIN);
	CHECK_EQ(revents(fd, POLLIN | POLLOUT), POLLOUT);
	/* Writing 0 changes nothing. */
	v = 0;
	CHECK_EQ(write(fd, &v, 8), 8);
	CHECK_ERR(read(fd, &v, 8), EAGAIN);
	/* Short buffers are refused; long ones use their first 8 bytes. */
	char buf[16] = {0};
	CHECK_ERR(read(fd, buf, 4), EINVAL);
	CHECK_ERR(write(fd, buf, 7), EINVAL);
	buf[0] = 5;
	CHECK_EQ(write(fd, buf, 16), 8);
	CHECK_EQ(read(fd, buf, 16), 8);
	CHECK_EQ(buf[0], 5);

	/* The largest value a write may reach, then nothing more fits. */
	v = 0xfffffffffffffffeULL;
	CHECK_EQ(write(fd, &v, 8), 8);
	CHECK_EQ(revents(fd, POLLIN | POLLOUT), POLLIN);
	v = 1;
	CHECK_ERR(write(fd, &v, 8), EAGAIN);
	v = 0xffffffffffffffffULL;
	CHECK_ERR(write(fd, &v, 8), EINVAL);

	/* A blocking writer waits until a read makes room. */
	int fl = fcntl(fd, F_GETFL);
	CHECK_OK(fcntl(fd, F_SETFL, fl & ~O_NONBLOCK));
	pid_t pid = fork();
	if (pid == 0) {
		uint64_t one = 1;
		_exit(write(fd, &one, 8) == 8 ? 0 : 1);
	}
	CHECK_EQ(read(fd, &v, 8), 8);
	CHECK_EQ(v, 0xfffffffffffffffeULL);
	CHECK_EQ(child_status(pid), 0);
	CHECK_EQ(read(fd, &v, 8), 8);
	CHECK_EQ(v, 1);
	close(fd);
}

static void test_eventfd_semaphore(void)
{
	uint64_t v;
	int fd = eventfd(3, EFD_SEMAPHORE);
	for (int i = 0; i < 3; i++) {
		CHECK_EQ(read(fd, &v, 8), 8);
		CHECK_EQ(v, 1);
	}
	/* Empty: a blocking reader waits for a write from another process. */
	pid_t pid = fork();
	if (pid == 0) {
		uint64_t two = 2;
		_exit(write(fd, &two, 8) == 8 ? 0 : 1);
	}
	CHECK_EQ(read(fd, &v, 8), 8);
	CHECK_EQ(v, 1);
	CHECK_EQ(child_status(pid), 0);
	CHECK_EQ(read(fd, &v, 8), 8);
	CHECK_EQ(v, 1);
	CHECK_EQ(revents(fd, POLLIN), 0);
	close(fd);
}

static void test_eventfd_files(void)
{
	int a = eventfd(0, EFD_CLOEXEC), b = eventfd(7, EFD_NONBLOCK);
	CHECK(a >= 0 && b >= 0);
	struct stat sa, sb;
	CHECK_OK(fstat(a, &sa));
	CHECK_OK(fstat(b, &sb));
	/* One shared inode under every such file. */
	CHECK_EQ(sa.st_ino, sb.st_ino);
	CHECK_EQ(sa.st_dev, sb.st_dev);
	CHECK_EQ(fcntl(a, F_GETFD), FD_CLOEXEC);
	CHECK_EQ(fcntl(a, F_GETFL), O_RDWR);
	CHECK_EQ(fcntl(b, F_GETFD), 0);
	CHECK_EQ(fcntl(b, F_GETFL), O_RDWR | O_NONBLOCK);
	CHECK(link_is(a, "anon_inode:[eventfd]"));
	CHECK(fdinfo_has(b, "eventfd-count:                7\n"));
	CHECK(fdinfo_has(a, "flags:\t02000002\n"));
	CHECK(fdinfo_has(b, "flags:\t04002\n"));

	/* epoll sees writes to an eventfd. */
	int ep = epoll_create1(0);
	struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 11};
	CHECK_OK(epoll_ctl(ep, EPOLL_CTL_ADD, a, &ev));
	CHECK_EQ(epoll_wait(ep, &ev, 1, 0), 0);
	pid_t pid = fork();
	if (pid == 0) {
		uint64_t one = 1;
		_exit(write(a, &one, 8) == 8 ? 0 : 1);
	}
	CHECK_EQ(epoll_wait(ep, &ev, 1, -1), 1);
	CHECK_EQ(ev.data.u64, 11);
	CHECK_EQ(child_status(pid), 0);
	close(ep);

	CHECK_ERR(eventfd(0, 2), EINVAL);
	CHECK_ERR(eventfd(0, O_APPEND), EINVAL);
	CHECK_ERR(syscall(SYS_eventfd2, 0, 0x10), EINVAL);
	/* The descriptor is reserved before the flags are judged: with the
	 * table full, bad flags are reported as the full table. */
	pid = fork();
	if (pid == 0) {
		int lowest = open("/", O_RDONLY);
		struct rlimit rl;
		if (lowest < 0 || close(lowest) || getrlimit(RLIMIT_NOFILE, &rl))
			_exit(2);
		rl.rlim_cur = (rlim_t)lowest;
		if (setrlimit(RLIMIT_NOFILE, &rl))
			_exit(3);
		if (syscall(SYS_eventfd2, 0, 2) != -1 || errno != EMFILE)
			_exit(4);
		_exit(syscall(SYS_eventfd2, 0, 0) == -1 && errno == EMFILE ? 0 : 5);
	}
	CHECK_EQ(child_status(pid), 0);
	/* The one-argument form takes no flags. */
	int c = syscall(SYS_eventfd, 4);
	CHECK(c >= 0);
	CHECK_EQ(fcntl(c, F_GETFL), O_RDWR);
	close(a);
	close(b);
	close(c);
}

/* ---- signalfd ---- */

static void test_signalfd_reads(void)
{
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGRTMIN);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, &old));
	int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
	CHECK(fd >= 0);
	CHECK(link_is(fd, "anon_inode:[signalfd]"));
	CHECK_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
	struct signalfd_siginfo si[3];
	CHECK_ERR(read(fd, si, sizeof(si[0])), EAGAIN);
	CHECK_EQ(revents(fd, POLLIN), 0);

	/* A standard signal sent twice is one record; with a 300-byte buffer
	 * at most two records come back. */
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_EQ(revents(fd, POLLIN), POLLIN);
	CHECK_ERR(read(fd, si, 100), EINVAL);
	CHECK_EQ(read(fd, si, 300), 128);
	CHECK_EQ(si[0].ssi_signo, SIGUSR1);
	CHECK_EQ(si[0].ssi_code, SI_USER);
	CHECK_EQ(si[0].ssi_pid, getpid());
	CHECK_EQ(si[0].ssi_uid, getuid());
	CHECK_ERR(read(fd, si, sizeof(si)), EAGAIN);

	/* Real-time signals queue: one record each, with their values. */
	union sigval val = {.sival_int = 41};
	CHECK_OK(sigqueue(getpid(), SIGRTMIN, val));
	val.sival_int = 42;
	CHECK_OK(sigqueue(getpid(), SIGRTMIN, val));
	val.sival_int = 43;
	CHECK_OK(sigqueue(getpid(), SIGRTMIN, val));
	CHECK_EQ(read(fd, si, 300), 256);
	CHECK_EQ(si[0].ssi_signo, SIGRTMIN);
	CHECK_EQ(si[0].ssi_code, SI_QUEUE);
	CHECK_EQ(si[0].ssi_int, 41);
	CHECK_EQ(si[1].ssi_int, 42);
	CHECK_EQ(read(fd, si, sizeof(si)), 128);
	CHECK_EQ(si[0].ssi_int, 43);

	/* epoll sees a signal of the set arrive. */
	int ep = epoll_create1(0);
	struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 3};
	CHECK_OK(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev));
	CHECK_EQ(epoll_wait(ep, &ev, 1, 0), 0);
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_EQ(epoll_wait(ep, &ev, 1, 0), 1);
	CHECK_EQ(ev.data.u64, 3);
	CHECK_EQ(read(fd, si, sizeof(si)), 128);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 0), 0);
	close(ep);

	/* A blocking read waits for a signal from another process. */
	CHECK_OK(fcntl(fd, F_SETFL, 0));
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0)
		_exit(kill(parent, SIGUSR1) == 0 ? 0 : 1);
	CHECK_EQ(read(fd, si, sizeof(si)), 128);
	CHECK_EQ(si[0].ssi_signo, SIGUSR1);
	CHECK_EQ(si[0].ssi_pid, pid);
	CHECK_EQ(child_status(pid), 0);
	/* Reaping the child left a SIGCHLD, which is not in the set. */
	close(fd);
	CHECK_OK(sigprocmask(SIG_SETMASK, &old, NULL));
}

static void test_signalfd_sets(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGKILL);
	sigaddset(&set, SIGSTOP);
	int fd = signalfd(-1, &set, 0);
	CHECK(fd >= 0);
	/* SIGKILL and SIGSTOP are dropped from the set. */
	CHECK(fdinfo_has(fd, "sigmask:\t0000000000000200\n"));

	/* Changing the set keeps the descriptor. */
	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	CHECK_EQ(signalfd(fd, &set, 0), fd);
	CHECK(fdinfo_has(fd, "sigmask:\t0000000000000800\n"));

	/* A SIGKILL sent to a process whose signalfd names it is never read:
	 * the process dies. */
	int ready[2];
	CHECK_OK(pipe(ready));
	pid_t pid = fork();
	if (pid == 0) {
		sigset_t k;
		sigemptyset(&k);
		sigaddset(&k, SIGKILL);
		sigaddset(&k, SIGSTOP);
		sigprocmask(SIG_BLOCK, &k, NULL);
		int s = signalfd(-1, &k, 0);
		struct signalfd_siginfo info;
		if (s < 0 || write(ready[1], "r", 1) != 1)
			_exit(1);
		/* Blocks: the set is empty. */
		read(s, &info, sizeof(info));
		_exit(2);
	}
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	CHECK_OK(kill(pid, SIGKILL));
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	close(ready[0]);
	close(ready[1]);

	int pfd[2];
	CHECK_OK(pipe(pfd));
	CHECK_ERR(signalfd(pfd[0], &set, 0), EINVAL);
	CHECK_ERR(signalfd(999, &set, 0), EBADF);
	CHECK_ERR(signalfd(-1, &set, O_APPEND), EINVAL);
	CHECK_ERR(syscall(SYS_signalfd4, -1, &set, 4, 0), EINVAL);
	CHECK_ERR(syscall(SYS_signalfd4, -1, &set, 16, 0), EINVAL);
	CHECK_ERR(syscall(SYS_signalfd, -1, &set, 4), EINVAL);
	/* A set that cannot be read is invalid, not a fault. */
	CHECK_ERR(syscall(SYS_signalfd4, -1, (void *)0xffff880000000000UL, 8, 0), EINVAL);
	CHECK_ERR(syscall(SYS_signalfd4, -1, NULL, 8, 0), EINVAL);
	close(pfd[0]);
	close(pfd[1]);
	close(fd);
}

/* ---- timerfd ---- */

static void test_timerfd_periodic(void)
{
	int fd = timerfd_create(CLOCK_MONOTONIC, 0);
	CHECK(fd >= 0);
	CHECK(link_is(fd, "anon_inode:[timerfd]"));
	/* 10 ms: above the timer resolution of a machine without
	 * high-resolution timers, where shorter intervals count as the
	 * resolution. */
	const long interval = 10000000;
	struct itimerspec its = {{0, interval}, {0, interval}};
	/* The timer starts somewhere between armed0 and armed1. */
	long long armed0 = mono_ns();
	CHECK_OK(timerfd_settime(fd, 0, &its, NULL));
	long long armed1 = mono_ns();
	/* Wait on the clock, then one read counts every expiry so far. */
	while (mono_ns() - armed1 < 10 * interval)
		;
	long long before = mono_ns();
	uint64_t ticks;
	CHECK_EQ(read(fd, &ticks, 8), 8);
	long long after = mono_ns();
	CHECK(ticks + 1 >= (uint64_t)((before - armed1) / interval));
	CHECK(ticks <= (uint64_t)((after - armed0) / interval + 1));
	/* Re-armed by the read: more expiries follow. */
	CHECK_EQ(read(fd, &ticks, 8), 8);
	CHECK(ticks >= 1);
	struct itimerspec cur;
	CHECK_OK(timerfd_gettime(fd, &cur));
	CHECK_EQ(cur.it_interval.tv_sec, 0);
	CHECK_EQ(cur.it_interval.tv_nsec, interval);
	CHECK(cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec <= interval);

	/* A zero value disarms; the old value comes back. */
	struct itimerspec zero = {{0, 0}, {0, 0}}, old;
	CHECK_OK(timerfd_settime(fd, 0, &zero, &old));
	CHECK_EQ(old.it_interval.tv_nsec, interval);
	CHECK_OK(timerfd_gettime(fd, &cur));
	CHECK(cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec == 0);
	CHECK(cur.it_interval.tv_sec == 0 && cur.it_interval.tv_nsec == 0);
	CHECK_EQ(revents(fd, POLLIN), 0);
	close(fd);
}

static void test_timerfd_oneshot_abstime(void)
{
	int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
	uint64_t ticks;
	CHECK_ERR(read(fd, &ticks, 8), EAGAIN);
	/* Absolute: 5 ms from now on the monotonic clock. */
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	struct itimerspec its = {{0, 0}, now};
	its.it_value.tv_nsec += 5000000;
	if (its.it_value.tv_nsec >= 1000000000) {
		its.it_value.tv_sec++;
		its.it_value.tv_nsec -= 1000000000;
	}
	CHECK_OK(timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, NULL));
	/* Waited for with poll, bounded only generously. */
	struct pollfd p = {fd, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 10000), 1);
	/* Not before the time asked for (give or take the difference between
	 * the user's and the kernel's reading of the clock). */
	long long target = its.it_value.tv_sec * 1000000000LL + its.it_value.tv_nsec;
	CHECK(mono_ns() >= target - 1000000);
	CHECK_EQ(read(fd, &ticks, 8), 8);
	CHECK_EQ(ticks, 1);
	/* One-shot: nothing more. */
	CHECK_ERR(read(fd, &ticks, 8), EAGAIN);
	/* An absolute time in the past fires at once. */
	its.it_value.tv_sec = 0;
	its.it_value.tv_nsec = 1;
	CHECK_OK(timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, NULL));
	CHECK_EQ(poll(&p, 1, 10000), 1);
	CHECK_EQ(read(fd, &ticks, 8), 8);
	CHECK_EQ(ticks, 1);
	char small[4];
	CHECK_ERR(read(fd, small, 4), EINVAL);
	close(fd);

	/* A blocking read of a relative timer, through epoll. */
	fd = timerfd_create(CLOCK_REALTIME, 0);
	int ep = epoll_create1(0);
	struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 1};
	CHECK_OK(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev));
	struct itimerspec rel = {{0, 0}, {0, 2000000}};
	CHECK_OK(timerfd_settime(fd, 0, &rel, NULL));
	CHECK_EQ(epoll_wait(ep, &ev, 1, 10000), 1);
	CHECK_EQ(read(fd, &ticks, 8), 8);
	CHECK_EQ(ticks, 1);
	close(ep);
	close(fd);
}

/* Setting the realtime clock cancels absolute realtime timers armed with
 * TFD_TIMER_CANCEL_ON_SET: their next read (or settime) gives ECANCELED,
 * once. */
static int set_clock_forward(void)
{
	struct timeval tv;
	gettimeofday(&tv, NULL);
	tv.tv_sec += 1;
	return settimeofday(&tv, NULL);
}

static void test_timerfd_cancel_on_set(void)
{
	static const int clocks[] = {CLOCK_REALTIME, CLOCK_REALTIME_ALARM};
	for (size_t i = 0; i < 2; i++) {
		int fd = timerfd_create(clocks[i], TFD_NONBLOCK);
		CHECK(fd >= 0);
		struct timespec now;
		clock_gettime(CLOCK_REALTIME, &now);
		struct itimerspec far = {{0, 0}, {now.tv_sec + 3600, 0}};
		CHECK_OK(timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, NULL));
		uint64_t ticks;
		CHECK_ERR(read(fd, &ticks, 8), EAGAIN);
		CHECK_OK(set_clock_forward());
		CHECK_EQ(revents(fd, POLLIN), POLLIN);
		CHECK_ERR(read(fd, &ticks, 8), ECANCELED);
		CHECK_ERR(read(fd, &ticks, 8), EAGAIN);
		/* A settime after a clock set reports it too (the timer is armed
		 * all the same). */
		CHECK_OK(set_clock_forward());
		CHECK_ERR(timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, NULL), ECANCELED);
		struct itimerspec cur;
		CHECK_OK(timerfd_gettime(fd, &cur));
		CHECK(cur.it_value.tv_sec > 3000);
		/* Without the flag, a clock set is not reported. */
		CHECK_OK(timerfd_settime(fd, TFD_TIMER_ABSTIME, &far, NULL));
		CHECK_OK(set_clock_forward());
		CHECK_ERR(read(fd, &ticks, 8), EAGAIN);
		close(fd);
	}

	/* A blocked reader is woken with ECANCELED. */
	int ready[2];
	CHECK_OK(pipe(ready));
	pid_t pid = fork();
	if (pid == 0) {
		int fd = timerfd_create(CLOCK_REALTIME, 0);
		struct timespec now;
		clock_gettime(CLOCK_REALTIME, &now);
		struct itimerspec far = {{0, 0}, {now.tv_sec + 3600, 0}};
		uint64_t ticks;
		if (fd < 0 || timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, NULL) ||
		    write(ready[1], "r", 1) != 1)
			_exit(1);
		_exit(read(fd, &ticks, 8) == -1 && errno == ECANCELED ? 0 : 2);
	}
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	CHECK_OK(set_clock_forward());
	CHECK_EQ(child_status(pid), 0);
	close(ready[0]);
	close(ready[1]);
}

static void test_timerfd_bad_input(void)
{
	CHECK_ERR(timerfd_create(CLOCK_BOOTTIME, 0), EINVAL);
	CHECK_ERR(timerfd_create(CLOCK_PROCESS_CPUTIME_ID, 0), EINVAL);
	CHECK_ERR(timerfd_create(CLOCK_MONOTONIC, O_APPEND), EINVAL);
	/* The alarm clocks run on alarm timers: a periodic one counts its
	 * expirations, and gettime reports the time left and the interval. */
	for (int clock = CLOCK_REALTIME_ALARM; clock <= CLOCK_BOOTTIME_ALARM; clock++) {
		int alarm = timerfd_create(clock, 0);
		CHECK(alarm >= 0);
		struct itimerspec every = {{0, 10000000}, {0, 10000000}};
		CHECK_OK(timerfd_settime(alarm, 0, &every, NULL));
		uint64_t expirations = 0;
		CHECK_EQ(read(alarm, &expirations, sizeof(expirations)), 8);
		CHECK(expirations >= 1);
		struct itimerspec left;
		CHECK_OK(timerfd_gettime(alarm, &left));
		CHECK(left.it_interval.tv_nsec == 10000000 && left.it_value.tv_sec == 0);
		close(alarm);
	}

	int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
	CHECK_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
	static const struct {
		int flags;
		struct itimerspec its;
	} rows[] = {
		{0, {{0, 0}, {0, 1000000000}}},
		{0, {{0, 0}, {0, -1}}},
		{0, {{-1, 0}, {1, 0}}},
		{0, {{0, 1000000000}, {1, 0}}},
		{4, {{0, 0}, {1, 0}}},
		{TFD_TIMER_ABSTIME | 8, {{0, 0}, {1, 0}}},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		CHECK_ERR(timerfd_settime(fd, rows[i].flags, &rows[i].its, NULL), EINVAL);
	struct itimerspec ok = {{0, 0}, {100, 0}}, cur;
	CHECK_ERR(timerfd_settime(fd, 0, (void *)0xffff880000000000UL, NULL), EFAULT);
	CHECK_ERR(timerfd_settime(fd, 0, &ok, (void *)0xffff880000000000UL), EFAULT);
	CHECK_ERR(timerfd_gettime(fd, (void *)0xffff880000000000UL), EFAULT);
	int efd = eventfd(0, 0);
	CHECK_ERR(timerfd_settime(efd, 0, &ok, NULL), EINVAL);
	CHECK_ERR(timerfd_gettime(efd, &cur), EINVAL);
	CHECK_ERR(timerfd_settime(999, 0, &ok, NULL), EBADF);
	/* A huge value saturates instead of wrapping. */
	struct itimerspec huge = {{0, 0}, {0x7fffffffffffffffLL, 999999999}};
	CHECK_OK(timerfd_settime(fd, 0, &huge, NULL));
	CHECK_OK(timerfd_gettime(fd, &cur));
	CHECK(cur.it_value.tv_sec > 9000000000LL);
	close(efd);
	close(fd);
}

int main(void)
{
	/* fdinfo and the descriptor links are read through /proc. */
	test_mount_kept("/proc", 0555, "proc");
	test_eventfd_counter();
	test_eventfd_semaphore();
	test_eventfd_files();
	test_signalfd_reads();
	test_signalfd_sets();
	test_timerfd_periodic();
	test_timerfd_oneshot_abstime();
	test_timerfd_cancel_on_set();
	test_timerfd_bad_input();
	return check_result();
}
