/* The CPU-time clocks and the interval timers as programs use them: clock
 * ids built from pids, their resolutions and errors, a sleep on the process
 * clock while another thread runs, a profiling timer, and setitimer,
 * getitimer and alarm with their roundings and errors. Calls go through
 * syscall() so that the C library adds nothing of its own.
 * Waits for signals and for CPU time to be consumed, never for a time. */
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>

#include "check.h"

#define BAD_POINTER ((void *)16)

/* Takes any signal in set left pending by a timer that was stopped, so
 * that unblocking cannot deliver it. */
static void drain(const sigset_t *set)
{
	struct timespec now = {0, 0};
	while (sigtimedwait(set, NULL, &now) > 0)
		;
}

static clockid_t process_clock(pid_t pid, int which)
{
	return (clockid_t)((~(unsigned int)pid << 3) | (unsigned int)which);
}

static clockid_t thread_clock(pid_t pid, int which)
{
	return (clockid_t)(process_clock(pid, which) | 4);
}

enum { PROF = 0, VIRT = 1, SCHED = 2 };

static long long clock_ns(clockid_t id)
{
	struct timespec ts = {0, 0};
	if (syscall(SYS_clock_gettime, id, &ts) != 0)
		return -1;
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static atomic_int spinner_tid;
static atomic_int spinner_stop;

static void *spin(void *arg)
{
	(void)arg;
	atomic_store(&spinner_tid, (int)syscall(SYS_gettid));
	while (!atomic_load(&spinner_stop))
		;
	return NULL;
}

static void clock_ids_and_errors(void)
{
	struct timespec ts;
	/* Id 2 is the process's scheduler clock, the same as -6. */
	CHECK_EQ(process_clock(0, SCHED), -6);
	CHECK_EQ(thread_clock(0, SCHED), -2);
	/* Where the scheduler clock counts in ticks, a program this young
	 * may not have run a whole one: spin until it has. */
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	do
		clock_gettime(CLOCK_MONOTONIC, &now);
	while ((clock_ns(CLOCK_PROCESS_CPUTIME_ID) <= 0 || clock_ns(CLOCK_THREAD_CPUTIME_ID) <= 0) &&
	       now.tv_sec - start.tv_sec < 60);
	long long by_id = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
	long long by_pid = clock_ns(-6);
	long long by_own_pid = clock_ns(process_clock(getpid(), SCHED));
	CHECK(by_id > 0);
	CHECK(by_pid >= by_id);
	CHECK(by_own_pid >= by_pid);
	CHECK(clock_ns(CLOCK_THREAD_CPUTIME_ID) > 0);
	CHECK(clock_ns(thread_clock(0, PROF)) >= 0);
	CHECK(clock_ns(process_clock(0, VIRT)) >= 0);

	/* Resolutions: ticks for profiling and virtual, nanoseconds for the
	 * scheduler clock. */
	static const struct {
		clockid_t id;
		long nsec;
	} res[] = {
		{-8, 4000000}, {-7, 4000000}, {-6, 1}, {-4, 4000000}, {-2, 1},
		{CLOCK_PROCESS_CPUTIME_ID, 1}, {CLOCK_THREAD_CPUTIME_ID, 1},
	};
	for (unsigned int i = 0; i < sizeof(res) / sizeof(res[0]); i++) {
		CHECK_EQ(syscall(SYS_clock_getres, res[i].id, &ts), 0);
		CHECK_EQ(ts.tv_sec, 0);
		CHECK_EQ(ts.tv_nsec, res[i].nsec);
	}

	/* The fourth kind is no CPU clock; CPU clocks cannot be set. */
	CHECK_ERR(syscall(SYS_clock_gettime, -1, &ts), EINVAL);
	CHECK_ERR(syscall(SYS_clock_getres, -1, &ts), EINVAL);
	CHECK_ERR(syscall(SYS_clock_settime, -6, &ts), EPERM);
	CHECK_ERR(syscall(SYS_clock_settime, -1, &ts), EINVAL);
	CHECK_ERR(syscall(SYS_clock_settime, CLOCK_PROCESS_CPUTIME_ID, &ts), EINVAL);
	CHECK_ERR(syscall(SYS_clock_gettime, -6, BAD_POINTER), EFAULT);
	/* A pid that names nothing. */
	CHECK_ERR(syscall(SYS_clock_gettime, process_clock(0x0fffffff, SCHED), &ts), EINVAL);
	int id;
	CHECK_ERR(syscall(SYS_timer_create, -1, NULL, &id), EINVAL);

	/* Another process's clock, by its pid; its threads are not ours. */
	pid_t child = fork();
	if (child == 0) {
		for (;;)
			pause();
	}
	CHECK(clock_ns(process_clock(child, SCHED)) >= 0);
	CHECK_ERR(syscall(SYS_clock_gettime, thread_clock(child, SCHED), &ts), EINVAL);
	CHECK_ERR(syscall(SYS_clock_nanosleep, thread_clock(child, SCHED), 0, &ts, NULL), EINVAL);
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);
}

static void threads_and_sleeps(void)
{
	struct timespec ts;
	atomic_store(&spinner_tid, 0);
	atomic_store(&spinner_stop, 0);
	pthread_t thread;
	CHECK_EQ(pthread_create(&thread, NULL, spin, NULL), 0);
	while (!atomic_load(&spinner_tid))
		;
	pid_t tid = atomic_load(&spinner_tid);
	/* A thread that leads no group has a thread clock, no process one. */
	CHECK(clock_ns(thread_clock(tid, SCHED)) >= 0);
	CHECK_ERR(syscall(SYS_clock_gettime, process_clock(tid, SCHED), &ts), EINVAL);

	/* Sleeping on one's own thread clock would never end. */
	struct timespec five_ms = {0, 5000000};
	CHECK_ERR(syscall(SYS_clock_nanosleep, thread_clock(0, SCHED), 0, &five_ms, NULL), EINVAL);
	CHECK_ERR(syscall(SYS_clock_nanosleep, thread_clock(getpid(), SCHED), 0, &five_ms, NULL), EINVAL);
	CHECK_ERR(syscall(SYS_clock_nanosleep, CLOCK_THREAD_CPUTIME_ID, 0, &five_ms, NULL), EOPNOTSUPP);
	static const struct timespec bad = {0, 1000000000};
	CHECK_ERR(syscall(SYS_clock_nanosleep, CLOCK_PROCESS_CPUTIME_ID, 0, &bad, NULL), EINVAL);

	/* The process clock sleep ends once the spinning thread has used
	 * the time; the sleeper's own thread clock hardly moves. */
	long long before = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
	CHECK_EQ(syscall(SYS_clock_nanosleep, CLOCK_PROCESS_CPUTIME_ID, 0, &five_ms, NULL), 0);
	CHECK(clock_ns(CLOCK_PROCESS_CPUTIME_ID) - before >= 5000000);
	/* The same on the pid-built id, in absolute time. */
	struct timespec until;
	CHECK_EQ(syscall(SYS_clock_gettime, -6, &until), 0);
	until.tv_nsec += 5000000;
	if (until.tv_nsec >= 1000000000) {
		until.tv_nsec -= 1000000000;
		until.tv_sec++;
	}
	CHECK_EQ(syscall(SYS_clock_nanosleep, -6, TIMER_ABSTIME, &until, NULL), 0);
	CHECK(clock_ns(-6) >= until.tv_sec * 1000000000LL + until.tv_nsec);

	atomic_store(&spinner_stop, 1);
	pthread_join(thread, NULL);
}

/* A profiling timer of 10 ms fires once the process has used 10 ms. */
static void profiling_timer_fires_with_cpu_time(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigprocmask(SIG_BLOCK, &set, NULL);
	struct sigevent sev;
	memset(&sev, 0, sizeof(sev));
	sev.sigev_notify = SIGEV_SIGNAL;
	sev.sigev_signo = SIGUSR1;
	int id = -1;
	CHECK_EQ(syscall(SYS_timer_create, process_clock(0, PROF), &sev, &id), 0);
	struct itimerspec its = {{0, 0}, {0, 10000000}}, cur;
	long long start = clock_ns(process_clock(0, PROF));
	CHECK_EQ(syscall(SYS_timer_settime, id, 0, &its, NULL), 0);
	CHECK_EQ(syscall(SYS_timer_gettime, id, &cur), 0);
	CHECK(cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec > 0 && cur.it_value.tv_nsec <= 12000000);
	sigset_t pending;
	do
		sigpending(&pending);
	while (!sigismember(&pending, SIGUSR1));
	CHECK(clock_ns(process_clock(0, PROF)) - start >= 8000000);
	siginfo_t info;
	CHECK_EQ(sigwaitinfo(&set, &info), SIGUSR1);
	CHECK_EQ(info.si_code, SI_TIMER);
	CHECK_EQ(syscall(SYS_timer_gettime, id, &cur), 0);
	CHECK_EQ(cur.it_value.tv_sec, 0);
	CHECK_EQ(cur.it_value.tv_nsec, 0);
	CHECK_EQ(syscall(SYS_timer_delete, id), 0);

	/* A periodic one-tick timer whose signal stays blocked for ten more
	 * ticks of process time: one signal, whose delivery reports the
	 * missed expiries, and the timer goes on. */
	struct itimerspec tick = {{0, 4000000}, {0, 4000000}};
	CHECK_EQ(syscall(SYS_timer_create, process_clock(0, PROF), &sev, &id), 0);
	CHECK_EQ(syscall(SYS_timer_settime, id, 0, &tick, NULL), 0);
	do
		sigpending(&pending);
	while (!sigismember(&pending, SIGUSR1));
	long long first = clock_ns(process_clock(0, PROF));
	while (clock_ns(process_clock(0, PROF)) < first + 10 * 4000000LL)
		;
	memset(&info, 0, sizeof(info));
	CHECK_EQ(sigwaitinfo(&set, &info), SIGUSR1);
	CHECK(info.si_overrun >= 8);
	CHECK_EQ(syscall(SYS_timer_getoverrun, id), info.si_overrun);
	/* Re-armed on delivery: it fires again once more time is used (a
	 * sleeper uses none, hence the spin). */
	do
		sigpending(&pending);
	while (!sigismember(&pending, SIGUSR1));
	CHECK_EQ(sigwaitinfo(&set, &info), SIGUSR1);
	CHECK_EQ(syscall(SYS_timer_gettime, id, &cur), 0);
	CHECK_EQ(cur.it_interval.tv_nsec, 4000000);
	CHECK(cur.it_value.tv_sec != 0 || cur.it_value.tv_nsec != 0);
	CHECK_EQ(syscall(SYS_timer_delete, id), 0);

	/* Thread CPU clock timers, through id 3. */
	CHECK_EQ(syscall(SYS_timer_create, CLOCK_THREAD_CPUTIME_ID, &sev, &id), 0);
	struct itimerspec one_ms = {{0, 0}, {0, 1000000}};
	CHECK_EQ(syscall(SYS_timer_settime, id, 0, &one_ms, NULL), 0);
	do
		sigpending(&pending);
	while (!sigismember(&pending, SIGUSR1));
	CHECK_EQ(sigwaitinfo(&set, &info), SIGUSR1);
	CHECK_EQ(syscall(SYS_timer_delete, id), 0);
	drain(&set);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
}

static long k_setitimer(int which, const struct itimerval *value, struct itimerval *old)
{
	return syscall(SYS_setitimer, which, value, old);
}

static void interval_timers(void)
{
	struct itimerval value, old, cur;

	/* Errors. */
	CHECK_ERR(syscall(SYS_getitimer, ITIMER_REAL, NULL), EFAULT);
	CHECK_ERR(syscall(SYS_getitimer, ITIMER_REAL, BAD_POINTER), EFAULT);
	CHECK_ERR(syscall(SYS_getitimer, 3, &cur), EINVAL);
	memset(&value, 0, sizeof(value));
	CHECK_ERR(k_setitimer(3, &value, NULL), EINVAL);
	CHECK_ERR(k_setitimer(ITIMER_REAL, BAD_POINTER, NULL), EFAULT);
	static const struct itimerval refused[] = {
		{{0, 0}, {0, 1000000}}, {{0, 1000000}, {1, 0}}, {{0, 0}, {-1, 0}}, {{0, -1}, {1, 0}},
	};
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		for (int which = ITIMER_REAL; which <= ITIMER_PROF; which++)
			CHECK_ERR(k_setitimer(which, &refused[i], NULL), EINVAL);

	/* A virtual timer of 10 ms is 3 ticks and one more, so that it never
	 * fires early: 16 ms. */
	value = (struct itimerval){{0, 0}, {0, 10000}};
	CHECK_EQ(k_setitimer(ITIMER_VIRTUAL, &value, NULL), 0);
	CHECK_EQ(syscall(SYS_getitimer, ITIMER_VIRTUAL, &cur), 0);
	CHECK(cur.it_value.tv_sec == 0 && cur.it_value.tv_usec > 0 && cur.it_value.tv_usec <= 16000);
	memset(&value, 0, sizeof(value));
	CHECK_EQ(k_setitimer(ITIMER_VIRTUAL, &value, &old), 0);
	CHECK(old.it_value.tv_usec > 0 && old.it_value.tv_usec <= 16000);
	CHECK_EQ(syscall(SYS_getitimer, ITIMER_VIRTUAL, &cur), 0);
	CHECK_EQ(cur.it_value.tv_usec, 0);

	/* Profiling, periodic, fires with CPU time and goes on. */
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGPROF);
	sigprocmask(SIG_BLOCK, &set, NULL);
	value = (struct itimerval){{0, 4000}, {0, 4000}};
	CHECK_EQ(k_setitimer(ITIMER_PROF, &value, NULL), 0);
	sigset_t pending;
	do
		sigpending(&pending);
	while (!sigismember(&pending, SIGPROF));
	siginfo_t info;
	struct timespec none = {0, 0};
	CHECK_EQ(sigtimedwait(&set, &info, &none), SIGPROF);
	CHECK_EQ(syscall(SYS_getitimer, ITIMER_PROF, &cur), 0);
	CHECK_EQ(cur.it_interval.tv_usec, 4000);
	CHECK(cur.it_value.tv_usec > 0);
	memset(&value, 0, sizeof(value));
	CHECK_EQ(k_setitimer(ITIMER_PROF, &value, NULL), 0);
	drain(&set);
	sigprocmask(SIG_UNBLOCK, &set, NULL);

	/* The real timer and alarm: the old remaining seconds, rounded. The
	 * runner's own alarm is put back at the end. SIGALRM stays blocked
	 * meanwhile: a stall past one of the short timers set here must not
	 * kill the test. */
	sigemptyset(&set);
	sigaddset(&set, SIGALRM);
	sigprocmask(SIG_BLOCK, &set, NULL);
	long inherited = syscall(SYS_alarm, 0);
	CHECK_EQ(syscall(SYS_alarm, 0), 0);
	CHECK_EQ(syscall(SYS_alarm, 100), 0);
	CHECK_EQ(syscall(SYS_alarm, 50), 100);
	CHECK_EQ(syscall(SYS_getitimer, ITIMER_REAL, &cur), 0);
	CHECK(cur.it_value.tv_sec >= 49 && cur.it_value.tv_sec <= 50);
	value = (struct itimerval){{0, 0}, {0, 300000}};
	CHECK_EQ(k_setitimer(ITIMER_REAL, &value, &old), 0);
	CHECK(old.it_value.tv_sec >= 49 && old.it_value.tv_sec <= 50);
	/* Under a second but pending: never reported as none. */
	CHECK_EQ(syscall(SYS_alarm, 100), 1);
	value = (struct itimerval){{0, 0}, {2, 600000}};
	CHECK_EQ(k_setitimer(ITIMER_REAL, &value, NULL), 0);
	long left = syscall(SYS_alarm, 0);
	CHECK(left == 3 || left == 2);
	CHECK_EQ(syscall(SYS_alarm, 0), 0);

	/* A null new value is taken as zeros: the pending real timer stops. */
	value = (struct itimerval){{1, 0}, {100, 0}};
	CHECK_EQ(k_setitimer(ITIMER_REAL, &value, NULL), 0);
	CHECK_EQ(k_setitimer(ITIMER_REAL, NULL, &old), 0);
	CHECK(old.it_value.tv_sec >= 99);
	CHECK_EQ(old.it_interval.tv_sec, 1);
	CHECK_EQ(syscall(SYS_getitimer, ITIMER_REAL, &cur), 0);
	CHECK_EQ(cur.it_value.tv_sec, 0);
	CHECK_EQ(cur.it_value.tv_usec, 0);
	CHECK_EQ(cur.it_interval.tv_sec, 0);
	CHECK_ERR(k_setitimer(ITIMER_REAL, &value, BAD_POINTER), EFAULT);
	memset(&value, 0, sizeof(value));
	CHECK_EQ(k_setitimer(ITIMER_REAL, &value, NULL), 0);
	drain(&set);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
	syscall(SYS_alarm, inherited);
}

int main(void)
{
	clock_ids_and_errors();
	threads_and_sleeps();
	profiling_timer_fires_with_cpu_time();
	interval_timers();
	return check_result();
}
