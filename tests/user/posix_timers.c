/* The POSIX clock and timer calls as programs use them: timer ids, the
 * default and the refused sigevents, settings that are refused, disarming,
 * the overrun count of a periodic timer whose signal stays blocked, a fast
 * ignored timer, the clock calls' errors, and nanosleep's arguments and its
 * answer to a signal. Calls go through syscall() so that the C library
 * neither wraps timer ids nor reads a clock through the vDSO.
 * Waits for signals and for the clock to pass a point, never for a time. */
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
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

static long k_timer_create(clockid_t clock, struct sigevent *sev, int *id)
{
	return syscall(SYS_timer_create, clock, sev, id);
}

static long k_timer_settime(int id, int flags, const struct itimerspec *value, struct itimerspec *old)
{
	return syscall(SYS_timer_settime, id, flags, value, old);
}

static long k_timer_gettime(int id, struct itimerspec *cur)
{
	return syscall(SYS_timer_gettime, id, cur);
}

static long k_timer_getoverrun(int id)
{
	return syscall(SYS_timer_getoverrun, id);
}

static long k_timer_delete(int id)
{
	return syscall(SYS_timer_delete, id);
}

static long long monotonic_ns(void)
{
	struct timespec ts;
	syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Spins until the monotonic clock has passed `until`. */
static void run_until(long long until)
{
	while (monotonic_ns() < until)
		;
}

static struct itimerspec setting(long value_s, long value_ns, long interval_s, long interval_ns)
{
	struct itimerspec its = {{interval_s, interval_ns}, {value_s, value_ns}};
	return its;
}

/* Ids start at 0 in a new process and are not reused before a wrap. */
static void ids_count_up_and_are_not_reused(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		int a = -1, b = -1, c = -1;
		CHECK_EQ(k_timer_create(CLOCK_MONOTONIC, NULL, &a), 0);
		CHECK_EQ(k_timer_create(CLOCK_MONOTONIC, NULL, &b), 0);
		CHECK_EQ(a, 0);
		CHECK_EQ(b, 1);
		CHECK_EQ(k_timer_delete(a), 0);
		CHECK_EQ(k_timer_create(CLOCK_REALTIME, NULL, &c), 0);
		CHECK_EQ(c, 2);
		/* The deleted id no longer names a timer. */
		struct itimerspec cur;
		CHECK_ERR(k_timer_gettime(a, &cur), EINVAL);
		CHECK_ERR(k_timer_delete(a), EINVAL);
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

/* Without a sigevent a timer sends SIGALRM to the process with its id as
 * the value. */
static void default_sigevent_sends_sigalrm_with_the_id(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGALRM);
	sigprocmask(SIG_BLOCK, &set, NULL);

	int id = -1;
	CHECK_EQ(k_timer_create(CLOCK_MONOTONIC, NULL, &id), 0);
	struct itimerspec its = setting(0, 1000000, 0, 0);
	CHECK_EQ(k_timer_settime(id, 0, &its, NULL), 0);
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	CHECK_EQ(sigwaitinfo(&set, &info), SIGALRM);
	CHECK_EQ(info.si_code, SI_TIMER);
	CHECK_EQ(info.si_value.sival_int, id);
	CHECK_EQ(info.si_timerid, id);
	/* A fired one-shot signal timer reads as disarmed. The signal is
	 * queued from inside the expiry, so on another processor the timer
	 * may still be running its expiry when the signal is taken, and reads
	 * as due (1 ns) until that ends: wait for that state to pass, bounded
	 * in case it never does. */
	struct itimerspec cur;
	const long long give_up = monotonic_ns() + 10000000000LL;
	for (;;) {
		CHECK_EQ(k_timer_gettime(id, &cur), 0);
		if (cur.it_value.tv_sec != 0 || cur.it_value.tv_nsec != 1 || monotonic_ns() > give_up)
			break;
		sched_yield();
	}
	CHECK_EQ(cur.it_value.tv_sec, 0);
	CHECK_EQ(cur.it_value.tv_nsec, 0);
	CHECK_EQ(k_timer_delete(id), 0);
	drain(&set);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
}

static void creation_errors(void)
{
	int id;
	struct sigevent sev;

	/* A thread of another process. */
	memset(&sev, 0, sizeof(sev));
	sev.sigev_notify = SIGEV_THREAD_ID;
	sev.sigev_signo = SIGUSR1;
	sev.sigev_notify_thread_id = getppid();
	CHECK_ERR(k_timer_create(CLOCK_MONOTONIC, &sev, &id), EINVAL);
	/* The thread flag goes only with plain signal notification. */
	sev.sigev_notify = SIGEV_THREAD | SIGEV_THREAD_ID;
	sev.sigev_notify_thread_id = (pid_t)syscall(SYS_gettid);
	CHECK_ERR(k_timer_create(CLOCK_MONOTONIC, &sev, &id), EINVAL);
	/* The caller's own thread is accepted. */
	sev.sigev_notify = SIGEV_THREAD_ID;
	CHECK_EQ(k_timer_create(CLOCK_MONOTONIC, &sev, &id), 0);
	CHECK_EQ(k_timer_delete(id), 0);

	/* Signal numbers out of range, except for timers that signal nothing. */
	static const struct {
		int notify, signo, error;
	} signos[] = {
		{SIGEV_SIGNAL, 0, EINVAL},
		{SIGEV_SIGNAL, 65, EINVAL},
		{SIGEV_SIGNAL, -1, EINVAL},
		{SIGEV_SIGNAL, 64, 0},
		{SIGEV_NONE, 0, 0},
		{SIGEV_NONE, 65, 0},
	};
	for (unsigned int i = 0; i < sizeof(signos) / sizeof(signos[0]); i++) {
		memset(&sev, 0, sizeof(sev));
		sev.sigev_notify = signos[i].notify;
		sev.sigev_signo = signos[i].signo;
		if (signos[i].error) {
			CHECK_ERR(k_timer_create(CLOCK_MONOTONIC, &sev, &id), signos[i].error);
		} else {
			CHECK_EQ(k_timer_create(CLOCK_MONOTONIC, &sev, &id), 0);
			CHECK_EQ(k_timer_delete(id), 0);
		}
	}

	/* Clocks without timers, unknown clocks, bad pointers. */
	CHECK_ERR(k_timer_create(CLOCK_MONOTONIC_RAW, NULL, &id), EOPNOTSUPP);
	CHECK_ERR(k_timer_create(CLOCK_REALTIME_COARSE, NULL, &id), EOPNOTSUPP);
	CHECK_ERR(k_timer_create(16, NULL, &id), EINVAL);
	CHECK_ERR(k_timer_create(10, NULL, &id), EINVAL);
	CHECK_ERR(k_timer_create(CLOCK_MONOTONIC, BAD_POINTER, &id), EFAULT);
	CHECK_ERR(k_timer_create(CLOCK_MONOTONIC, NULL, BAD_POINTER), EFAULT);

	/* Failed creations leave no timer behind: the next id still works
	 * and no stray id answers. */
	CHECK_EQ(k_timer_create(CLOCK_MONOTONIC, NULL, &id), 0);
	CHECK_EQ(k_timer_delete(id), 0);
}

static void setting_errors_and_disarming(void)
{
	int id = -1;
	struct sigevent sev;
	memset(&sev, 0, sizeof(sev));
	sev.sigev_notify = SIGEV_NONE;
	CHECK_EQ(k_timer_create(CLOCK_MONOTONIC, &sev, &id), 0);

	static const struct itimerspec refused[] = {
		{{0, 0}, {0, 1000000000}},
		{{0, 1000000000}, {1, 0}},
		{{0, -1}, {1, 0}},
		{{0, 0}, {-1, 0}},
		{{-1, 0}, {1, 0}},
	};
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		CHECK_ERR(k_timer_settime(id, 0, &refused[i], NULL), EINVAL);
	CHECK_ERR(k_timer_settime(id, 0, NULL, NULL), EINVAL);
	CHECK_ERR(k_timer_settime(id, 0, BAD_POINTER, NULL), EFAULT);

	struct itimerspec its = setting(100, 0, 0, 0), old, cur;
	CHECK_EQ(k_timer_settime(id, 0, &its, NULL), 0);
	CHECK_ERR(k_timer_gettime(id, BAD_POINTER), EFAULT);
	/* A zero value disarms and hands back the old setting. */
	struct itimerspec zero = setting(0, 0, 0, 0);
	CHECK_EQ(k_timer_settime(id, 0, &zero, &old), 0);
	CHECK(old.it_value.tv_sec >= 99 && old.it_value.tv_sec <= 100);
	CHECK_EQ(old.it_interval.tv_sec, 0);
	CHECK_EQ(k_timer_gettime(id, &cur), 0);
	CHECK_EQ(cur.it_value.tv_sec, 0);
	CHECK_EQ(cur.it_value.tv_nsec, 0);
	/* An old-value pointer that cannot be written is reported after the
	 * setting took effect. */
	CHECK_ERR(k_timer_settime(id, 0, &its, BAD_POINTER), EFAULT);
	CHECK_EQ(k_timer_gettime(id, &cur), 0);
	CHECK(cur.it_value.tv_sec >= 99);

	/* A one-shot timer that signals nothing reads as zero once its
	 * expiry has passed; a periodic one is moved forward and never
	 * does. */
	long long start = monotonic_ns();
	its = setting(0, 1000, 0, 0);
	CHECK_EQ(k_timer_settime(id, 0, &its, NULL), 0);
	run_until(start + 2000000);
	CHECK_EQ(k_timer_gettime(id, &cur), 0);
	CHECK_EQ(cur.it_value.tv_sec, 0);
	CHECK_EQ(cur.it_value.tv_nsec, 0);
	its = setting(0, 1000, 0, 500000);
	start = monotonic_ns();
	CHECK_EQ(k_timer_settime(id, 0, &its, NULL), 0);
	run_until(start + 2000000);
	CHECK_EQ(k_timer_gettime(id, &cur), 0);
	CHECK(cur.it_value.tv_sec != 0 || cur.it_value.tv_nsec != 0);
	CHECK(cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec <= 500000);
	CHECK_EQ(cur.it_interval.tv_nsec, 500000);
	CHECK_EQ(k_timer_delete(id), 0);

	/* Negative ids never name a timer. */
	CHECK_ERR(k_timer_gettime(-1, &cur), EINVAL);
	CHECK_ERR(k_timer_settime(-1, 0, &its, NULL), EINVAL);
	CHECK_ERR(k_timer_getoverrun(-1), EINVAL);
	CHECK_ERR(k_timer_delete(-1), EINVAL);
	CHECK_ERR(k_timer_delete(-2147483647 - 1), EINVAL);
}

/* A periodic timer whose signal stays blocked queues one signal; its
 * delivery reports the expiries missed meanwhile, and the timer goes on. */
static void blocked_periodic_timer_counts_overruns(void)
{
	const int sig = SIGRTMIN + 1;
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	sigprocmask(SIG_BLOCK, &set, NULL);

	struct sigevent sev;
	memset(&sev, 0, sizeof(sev));
	sev.sigev_notify = SIGEV_SIGNAL;
	sev.sigev_signo = sig;
	sev.sigev_value.sival_int = 4242;
	int id = -1;
	CHECK_EQ(k_timer_create(CLOCK_MONOTONIC, &sev, &id), 0);
	const long interval_ns = 1000000;
	struct itimerspec its = setting(0, interval_ns, 0, interval_ns);
	CHECK_EQ(k_timer_settime(id, 0, &its, NULL), 0);
	/* Sampled after arming: the timer started no later than this, so the
	 * wait below spans at least twelve intervals of it however slowly the
	 * call returned. */
	const long long armed = monotonic_ns();

	/* The first expiry's signal, then ten more intervals. */
	sigset_t pending;
	do
		sigpending(&pending);
	while (!sigismember(&pending, sig));
	run_until(armed + 12 * interval_ns);

	siginfo_t info;
	memset(&info, 0, sizeof(info));
	CHECK_EQ(sigwaitinfo(&set, &info), sig);
	CHECK_EQ(info.si_value.sival_int, 4242);
	CHECK(info.si_overrun >= 9);
	CHECK_EQ(k_timer_getoverrun(id), info.si_overrun);
	/* Still armed and periodic. */
	memset(&info, 0, sizeof(info));
	CHECK_EQ(sigwaitinfo(&set, &info), sig);
	struct itimerspec cur;
	CHECK_EQ(k_timer_gettime(id, &cur), 0);
	CHECK_EQ(cur.it_interval.tv_nsec, interval_ns);

	/* A new setting opens a new generation: the overrun count restarts. */
	its = setting(100, 0, 0, 0);
	CHECK_EQ(k_timer_settime(id, 0, &its, NULL), 0);
	CHECK_EQ(k_timer_getoverrun(id), 0);
	CHECK_EQ(k_timer_delete(id), 0);
	drain(&set);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
}

/* A microsecond timer whose signal is ignored is re-armed at most once a
 * tick: the process keeps running. */
static void ignored_fast_timer_does_not_starve(void)
{
	signal(SIGUSR2, SIG_IGN);
	struct sigevent sev;
	memset(&sev, 0, sizeof(sev));
	sev.sigev_notify = SIGEV_SIGNAL;
	sev.sigev_signo = SIGUSR2;
	int id = -1;
	CHECK_EQ(k_timer_create(CLOCK_MONOTONIC, &sev, &id), 0);
	struct itimerspec its = setting(0, 1000, 0, 1000);
	long long start = monotonic_ns();
	CHECK_EQ(k_timer_settime(id, 0, &its, NULL), 0);
	run_until(start + 20000000);
	struct itimerspec cur;
	CHECK_EQ(k_timer_gettime(id, &cur), 0);
	CHECK_EQ(cur.it_interval.tv_nsec, 1000);
	CHECK_EQ(k_timer_delete(id), 0);
	signal(SIGUSR2, SIG_DFL);
}

static void clock_call_errors(void)
{
	struct timespec ts;
	struct timex tx;
	memset(&tx, 0, sizeof(tx));
	CHECK_ERR(syscall(SYS_clock_adjtime, CLOCK_MONOTONIC, &tx), EOPNOTSUPP);
	CHECK_ERR(syscall(SYS_clock_adjtime, 16, &tx), EINVAL);
	CHECK_ERR(syscall(SYS_clock_adjtime, CLOCK_REALTIME, BAD_POINTER), EFAULT);
	CHECK_OK(syscall(SYS_clock_adjtime, CLOCK_REALTIME, &tx));
	CHECK_EQ(syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts), 0);
	CHECK_ERR(syscall(SYS_clock_settime, CLOCK_MONOTONIC, &ts), EINVAL);
	CHECK_ERR(syscall(SYS_clock_settime, CLOCK_MONOTONIC_RAW, &ts), EINVAL);

	static const clockid_t readable[] = {CLOCK_REALTIME,	    CLOCK_MONOTONIC,	   CLOCK_MONOTONIC_RAW,
					     CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE, CLOCK_BOOTTIME,
					     CLOCK_TAI};
	for (unsigned int i = 0; i < sizeof(readable) / sizeof(readable[0]); i++) {
		CHECK_EQ(syscall(SYS_clock_gettime, readable[i], &ts), 0);
		CHECK_ERR(syscall(SYS_clock_gettime, readable[i], BAD_POINTER), EFAULT);
		CHECK_EQ(syscall(SYS_clock_getres, readable[i], NULL), 0);
		CHECK_EQ(syscall(SYS_clock_getres, readable[i], &ts), 0);
		CHECK_EQ(ts.tv_sec, 0);
		if (readable[i] == CLOCK_REALTIME_COARSE || readable[i] == CLOCK_MONOTONIC_COARSE)
			CHECK_EQ(ts.tv_nsec, 4000000);
		else
			CHECK(ts.tv_nsec == 1 || ts.tv_nsec == 4000000);
		CHECK_ERR(syscall(SYS_clock_getres, readable[i], BAD_POINTER), EFAULT);
	}
	static const clockid_t unknown[] = {10, 12, 15, 16, 1000, 0x7fffffff};
	for (unsigned int i = 0; i < sizeof(unknown) / sizeof(unknown[0]); i++) {
		CHECK_ERR(syscall(SYS_clock_gettime, unknown[i], &ts), EINVAL);
		CHECK_ERR(syscall(SYS_clock_getres, unknown[i], &ts), EINVAL);
		CHECK_ERR(syscall(SYS_clock_settime, unknown[i], &ts), EINVAL);
		CHECK_ERR(syscall(SYS_clock_nanosleep, unknown[i], 0, &ts, NULL), EINVAL);
	}

	struct timespec short_sleep = {0, 1000};
	CHECK_EQ(syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC_RAW, 0, &short_sleep, NULL), -1);
	CHECK_EQ(errno, EOPNOTSUPP);
	static const struct timespec bad_sleeps[] = {{0, 1000000000}, {0, -1}, {-1, 0}};
	for (unsigned int i = 0; i < sizeof(bad_sleeps) / sizeof(bad_sleeps[0]); i++) {
		CHECK_ERR(syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &bad_sleeps[i], NULL), EINVAL);
		CHECK_ERR(syscall(SYS_nanosleep, &bad_sleeps[i], NULL), EINVAL);
	}
	CHECK_ERR(syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, BAD_POINTER, NULL), EFAULT);
	CHECK_ERR(syscall(SYS_nanosleep, BAD_POINTER, NULL), EFAULT);
	struct timespec nothing = {0, 0};
	CHECK_EQ(syscall(SYS_nanosleep, &nothing, NULL), 0);
	CHECK_EQ(syscall(SYS_clock_nanosleep, CLOCK_BOOTTIME, 0, &short_sleep, NULL), 0);
	/* An absolute time already past returns at once. */
	CHECK_EQ(syscall(SYS_clock_nanosleep, CLOCK_REALTIME, TIMER_ABSTIME, &nothing, NULL), 0);
}

static volatile sig_atomic_t woken;

static void on_wake(int sig)
{
	(void)sig;
	woken = 1;
}

/* A signal whose handler does not ask for restarts ends a sleep with
 * EINTR; a relative sleep reports what was left. */
static void signal_ends_a_sleep(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_wake;
	sigaction(SIGUSR1, &sa, NULL);

	struct sigevent sev;
	memset(&sev, 0, sizeof(sev));
	sev.sigev_notify = SIGEV_SIGNAL;
	sev.sigev_signo = SIGUSR1;
	int id = -1;
	CHECK_EQ(k_timer_create(CLOCK_MONOTONIC, &sev, &id), 0);

	struct itimerspec its = setting(0, 5000000, 0, 0);
	struct timespec request = {100, 0}, rem = {-1, -1};
	woken = 0;
	CHECK_EQ(k_timer_settime(id, 0, &its, NULL), 0);
	CHECK_ERR(syscall(SYS_nanosleep, &request, &rem), EINTR);
	CHECK_EQ(woken, 1);
	CHECK(rem.tv_sec >= 98 && rem.tv_sec <= 99);
	CHECK(rem.tv_nsec >= 0 && rem.tv_nsec < 1000000000);

	/* A remaining-time pointer that cannot be written. */
	woken = 0;
	CHECK_EQ(k_timer_settime(id, 0, &its, NULL), 0);
	CHECK_ERR(syscall(SYS_nanosleep, &request, BAD_POINTER), EFAULT);
	CHECK_EQ(woken, 1);

	/* An absolute sleep reports nothing left. */
	struct timespec until;
	syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &until);
	until.tv_sec += 100;
	woken = 0;
	CHECK_EQ(k_timer_settime(id, 0, &its, NULL), 0);
	CHECK_EQ(syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL), -1);
	CHECK_EQ(errno, EINTR);
	CHECK_EQ(woken, 1);

	CHECK_EQ(k_timer_delete(id), 0);
	signal(SIGUSR1, SIG_DFL);
}

static void time_of_day_calls(void)
{
	long t = syscall(SYS_time, NULL);
	CHECK(t > 0);
	long stored = 0;
	CHECK(syscall(SYS_time, &stored) >= t);
	CHECK(stored >= t);
	CHECK_ERR(syscall(SYS_time, BAD_POINTER), EFAULT);

	CHECK_EQ(syscall(SYS_gettimeofday, NULL, NULL), 0);
	struct timeval tv;
	CHECK_EQ(syscall(SYS_gettimeofday, &tv, NULL), 0);
	CHECK(tv.tv_usec >= 0 && tv.tv_usec < 1000000);
	CHECK_ERR(syscall(SYS_gettimeofday, BAD_POINTER, NULL), EFAULT);
	CHECK_ERR(syscall(SYS_gettimeofday, NULL, BAD_POINTER), EFAULT);

	static const struct timeval refused[] = {{0, 1000000}, {0, -1}, {-1, 0}};
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		CHECK_ERR(syscall(SYS_settimeofday, &refused[i], NULL), EINVAL);
	CHECK_ERR(syscall(SYS_settimeofday, BAD_POINTER, NULL), EFAULT);
	CHECK_ERR(syscall(SYS_settimeofday, NULL, BAD_POINTER), EFAULT);
}

int main(void)
{
	ids_count_up_and_are_not_reused();
	default_sigevent_sends_sigalrm_with_the_id();
	creation_errors();
	setting_errors_and_disarming();
	blocked_periodic_timer_counts_overruns();
	ignored_fast_timer_does_not_starve();
	clock_call_errors();
	signal_ends_a_sleep();
	time_of_day_calls();
	return check_result();
}
