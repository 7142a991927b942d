// Interval timers, POSIX timers and CPU-time clocks, driven through their
// system calls from kernel threads.
//
// Every case runs in a fresh kernel thread, which is a process of its own
// with its own actions, timers and CPU times; the signals a case expects
// are caught and blocked, so they stay pending where the case can look at
// them and take them the way delivery does (dequeue_signal, which also
// re-arms periodic timers). Waits count ticks or expiries and are bounded
// generously: emulated time is slow and uneven.
#include <asm/page.h>
#include <asm/user_runner.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/wait.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/pid.h>
#include <varno/posix-timers.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>
#include <varno/uaccess.h>

#include "../exit.h"
#include "../sched/sched.h"

extern "C" {
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim);
}

namespace {

constexpr unsigned long CAUGHT_ADDR = 0x1000;

// Runs fn in a new process, with the kernel's address limit, and reaps it.
void run_in_process(struct ktest *kt, void (*fn)(struct ktest *, void *))
{
	ktest_run_in_process(kt, fn, nullptr, true);
}

// Catches and blocks sig: it stays pending once sent.
void catch_blocked(int sig)
{
	struct k_sigaction ka = {};
	ka.sa.sa_handler = reinterpret_cast<__sighandler_t>(CAUGHT_ADDR);
	do_sigaction(sig, &ka, nullptr);
	sigset_t set;
	siginitset(&set, sigmask(sig));
	sigprocmask(SIG_BLOCK, &set, nullptr);
}

bool pending(int sig)
{
	SpinLockIrqGuard guard(current->sighand->siglock);
	return sigismember(&current->pending.signal, sig) ||
	       sigismember(&current->signal->shared_pending.signal, sig);
}

// How many entries of sig wait in the thread's and the process's queues.
int queued_entries(int sig)
{
	SpinLockIrqGuard guard(current->sighand->siglock);
	int n = 0;
	struct sigpending *queues[] = {&current->pending, &current->signal->shared_pending};
	for (struct sigpending *p : queues) {
		struct sigqueue *q;
		list_for_each_entry(q, &p->list, list)
			n += q->info.si_signo == sig;
	}
	return n;
}

// Takes sig as delivery would; 0 when it was not pending.
int take(int sig, siginfo_t *info)
{
	sigset_t mask;
	siginitsetinv(&mask, sigmask(sig));
	SpinLockIrqGuard guard(current->sighand->siglock);
	return dequeue_signal(current, &mask, info);
}

// Sleeps until sig is pending, at most about ten seconds.
bool sleep_until_pending(int sig)
{
	for (int i = 0; i < 1000; i++) {
		if (pending(sig))
			return true;
		msleep(10);
	}
	return pending(sig);
}

// Burns processor time until sig is pending or max_ticks of this
// thread's own CPU time have passed.
bool spin_until_pending(int sig, u64 max_ticks)
{
	u64 start = current->utime + current->stime;
	unsigned long wall = jiffies;
	while (!pending(sig)) {
		if (current->utime + current->stime - start > max_ticks)
			return false;
		// Bound the wall time as well, should no tick ever charge us.
		if (time_after(jiffies, wall + 60 * HZ))
			return false;
		cond_resched();
	}
	return true;
}

// Burns at least n ticks of this thread's CPU time (bounded in wall time).
void spin_ticks(u64 n)
{
	u64 start = current->utime + current->stime;
	unsigned long wall = jiffies;
	while (current->utime + current->stime - start < n && !time_after(jiffies, wall + 60 * HZ))
		cond_resched();
}

struct itimerval itv(long value_us, long interval_us)
{
	struct itimerval v = {};
	v.it_value.tv_sec = value_us / 1000000;
	v.it_value.tv_usec = value_us % 1000000;
	v.it_interval.tv_sec = interval_us / 1000000;
	v.it_interval.tv_usec = interval_us % 1000000;
	return v;
}

long tv_us(const struct timeval &tv)
{
	return tv.tv_sec * 1000000 + tv.tv_usec;
}

struct itimerspec its(long value_ns, long interval_ns)
{
	struct itimerspec v = {};
	v.it_value = ns_to_timespec(value_ns);
	v.it_interval = ns_to_timespec(interval_ns);
	return v;
}

s64 ts_ns(const struct timespec &ts)
{
	return timespec_to_ns(&ts);
}

sigevent_t sigev(int notify, int signo, int value, int tid = 0)
{
	sigevent_t ev;
	memset(&ev, 0, sizeof(ev));
	ev.sigev_notify = notify;
	ev.sigev_signo = signo;
	ev.sigev_value.sival_int = value;
	ev._sigev_un._tid = tid;
	return ev;
}

// A dead, reaped process's pid.
pid_t reaped_pid()
{
	auto nothing = [](void *) -> int { do_exit(0); };
	long pid = kernel_thread(nothing, nullptr, SIGCHLD);
	int status;
	kernel_wait4(static_cast<pid_t>(pid), &status, __WALL, nullptr);
	return static_cast<pid_t>(pid);
}

} // namespace

// ------------------------------------------------------------ ITIMER_REAL

static void itimer_real_body(struct ktest *__kt, void *)
{
	catch_blocked(SIGALRM);
	struct itimerval v = itv(20000, 20000), old;
	KT_EXPECT_EQ(SyS_setitimer(ITIMER_REAL, &v, &old), 0L);
	KT_EXPECT_EQ(tv_us(old.it_value), 0L);

	struct itimerval cur;
	KT_EXPECT_EQ(SyS_getitimer(ITIMER_REAL, &cur), 0L);
	KT_EXPECT_EQ(tv_us(cur.it_interval), 20000L);
	KT_EXPECT(tv_us(cur.it_value) > 0 && tv_us(cur.it_value) <= 20000);

	// Fires, is taken, and fires again: taking it re-armed the timer. On
	// a loaded host the re-armed 20 ms may pass before the look, and the
	// timer has then fired again and waits for its next delivery.
	for (int round = 0; round < 3; round++) {
		KT_ASSERT(sleep_until_pending(SIGALRM));
		siginfo_t info;
		KT_EXPECT_EQ(take(SIGALRM, &info), SIGALRM);
		KT_EXPECT_EQ(info.si_code, SI_KERNEL);
		KT_EXPECT(hrtimer_active(&current->signal->real_timer) || pending(SIGALRM));
	}

	// Zero disarms and reports the interval it had.
	struct itimerval zero = {};
	KT_EXPECT_EQ(SyS_setitimer(ITIMER_REAL, &zero, &old), 0L);
	KT_EXPECT_EQ(tv_us(old.it_interval), 20000L);
	KT_EXPECT_EQ(SyS_getitimer(ITIMER_REAL, &cur), 0L);
	KT_EXPECT_EQ(tv_us(cur.it_value), 0L);
	KT_EXPECT_EQ(tv_us(cur.it_interval), 0L);
	KT_EXPECT(!hrtimer_active(&current->signal->real_timer));

	// Errors.
	struct itimerval bad = itv(0, 0);
	bad.it_value.tv_usec = 1000000;
	KT_EXPECT_EQ(SyS_setitimer(ITIMER_REAL, &bad, nullptr), static_cast<long>(-EINVAL));
	bad = itv(0, 0);
	bad.it_interval.tv_sec = -1;
	KT_EXPECT_EQ(SyS_setitimer(ITIMER_PROF, &bad, nullptr), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(SyS_setitimer(3, &zero, nullptr), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(SyS_getitimer(3, &cur), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(SyS_getitimer(ITIMER_REAL, nullptr), static_cast<long>(-EFAULT));
	// A null new value disarms.
	KT_EXPECT_EQ(SyS_setitimer(ITIMER_REAL, nullptr, &old), 0L);
}

KTEST(itimer, real_timer_fires_sigalrm_and_rearms_on_delivery)
{
	run_in_process(__kt, itimer_real_body);
}

static void alarm_body(struct ktest *__kt, void *)
{
	catch_blocked(SIGALRM);
	KT_EXPECT_EQ(SyS_alarm(100), 0L);
	// 99.something seconds left round to 100.
	KT_EXPECT_EQ(SyS_alarm(5), 100L);
	KT_EXPECT_EQ(SyS_alarm(0), 5L);
	KT_EXPECT_EQ(SyS_alarm(0), 0L);
	// Less than a second left still reports one.
	struct itimerval v = itv(300000, 0);
	KT_EXPECT_EQ(SyS_setitimer(ITIMER_REAL, &v, nullptr), 0L);
	KT_EXPECT_EQ(SyS_alarm(0), 1L);
	// An alarm fires once.
	KT_EXPECT_EQ(SyS_alarm(1), 0L);
	KT_ASSERT(sleep_until_pending(SIGALRM));
	siginfo_t info;
	KT_EXPECT_EQ(take(SIGALRM, &info), SIGALRM);
	KT_EXPECT(!hrtimer_active(&current->signal->real_timer));
	KT_EXPECT_EQ(SyS_alarm(0), 0L);
}

KTEST(itimer, alarm_returns_the_remaining_seconds)
{
	run_in_process(__kt, alarm_body);
}

// ------------------------------------------------- ITIMER_PROF / VIRTUAL

static void cpu_itimers_body(struct ktest *__kt, void *)
{
	catch_blocked(SIGPROF);
	catch_blocked(SIGVTALRM);

	// Sleeping uses no processor time: nothing fires.
	struct itimerval prof = itv(40000, 0), virt = itv(40000, 0), cur;
	KT_EXPECT_EQ(SyS_setitimer(ITIMER_PROF, &prof, nullptr), 0L);
	KT_EXPECT_EQ(SyS_setitimer(ITIMER_VIRTUAL, &virt, nullptr), 0L);
	msleep(200);
	KT_EXPECT(!pending(SIGPROF));
	KT_EXPECT_EQ(SyS_getitimer(ITIMER_PROF, &cur), 0L);
	KT_EXPECT(tv_us(cur.it_value) > 0);

	// Spinning in the kernel is system time: the profiling timer fires,
	// the virtual one (user time only) does not move.
	KT_EXPECT(spin_until_pending(SIGPROF, 100));
	KT_EXPECT(!pending(SIGVTALRM));
	KT_EXPECT_EQ(SyS_getitimer(ITIMER_PROF, &cur), 0L);
	KT_EXPECT_EQ(tv_us(cur.it_value), 0L);
	KT_EXPECT_EQ(SyS_getitimer(ITIMER_VIRTUAL, &cur), 0L);
	// The requested 40 ms (ten ticks) plus the tick that keeps it from
	// firing early, none of it used.
	KT_EXPECT_EQ(tv_us(cur.it_value), 44000L);

	// A periodic profiling timer keeps firing.
	siginfo_t info;
	KT_EXPECT_EQ(take(SIGPROF, &info), SIGPROF);
	prof = itv(8000, 8000);
	KT_EXPECT_EQ(SyS_setitimer(ITIMER_PROF, &prof, nullptr), 0L);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT(spin_until_pending(SIGPROF, 100));
		KT_EXPECT_EQ(take(SIGPROF, &info), SIGPROF);
	}
	KT_EXPECT_EQ(SyS_getitimer(ITIMER_PROF, &cur), 0L);
	KT_EXPECT_EQ(tv_us(cur.it_interval), 8000L);

	struct itimerval zero = {}, old;
	KT_EXPECT_EQ(SyS_setitimer(ITIMER_PROF, &zero, &old), 0L);
	KT_EXPECT_EQ(tv_us(old.it_interval), 8000L);
	KT_EXPECT_EQ(SyS_setitimer(ITIMER_VIRTUAL, &zero, &old), 0L);
	KT_EXPECT_EQ(tv_us(old.it_value), 44000L);
}

KTEST(itimer, prof_and_virtual_advance_only_with_their_cpu_time)
{
	run_in_process(__kt, cpu_itimers_body);
}

static void rlimit_cpu_body(struct ktest *__kt, void *)
{
	catch_blocked(SIGXCPU);
	struct rlimit lim = {1, 30};
	KT_ASSERT_EQ(do_prlimit(current, RLIMIT_CPU, &lim, nullptr), 0);
	// One second of processor time: SIGXCPU, and the soft limit moves on
	// by a second so that it repeats.
	KT_EXPECT(spin_until_pending(SIGXCPU, 2 * HZ));
	KT_EXPECT_EQ(current->signal->rlim[RLIMIT_CPU].rlim_cur, 2UL);
	struct rlimit inf = {RLIM_INFINITY, RLIM_INFINITY};
	KT_EXPECT_EQ(do_prlimit(current, RLIMIT_CPU, &inf, nullptr), 0);
}

KTEST(itimer, cpu_limit_sends_sigxcpu_and_moves_on)
{
	run_in_process(__kt, rlimit_cpu_body);
}

// A CPU-seconds limit whose product with the tick rate wraps set the
// process's profiling expiry to 134 ticks, so every later tick took the
// slow path; the expiry now saturates.
static void rlimit_cpu_huge_body(struct ktest *__kt, void *)
{
	constexpr unsigned long wraps_to_134 = ~0UL / HZ + 1;
	static_assert(static_cast<u64>(wraps_to_134) * HZ == 134);
	struct rlimit lim = {wraps_to_134, RLIM_INFINITY};
	KT_ASSERT_EQ(do_prlimit(current, RLIMIT_CPU, &lim, nullptr), 0);
	u64 expires;
	{
		SpinLockIrqGuard guard(current->sighand->siglock);
		expires = current->signal->cputime_expires.stime;
	}
	struct rlimit inf = {RLIM_INFINITY, RLIM_INFINITY};
	KT_EXPECT_EQ(do_prlimit(current, RLIMIT_CPU, &inf, nullptr), 0);
	KT_EXPECT_EQ(expires, ~0ULL);
	KT_EXPECT(!pending(SIGXCPU));
}

KTEST(itimer, cpu_limit_too_large_for_ticks_saturates)
{
	run_in_process(__kt, rlimit_cpu_huge_body);
}

static void rlimit_rttime_body(struct ktest *__kt, void *)
{
	catch_blocked(SIGXCPU);
	// Five ticks of real-time running without a sleep.
	struct rlimit lim = {20000, 10000000};
	KT_ASSERT_EQ(do_prlimit(current, RLIMIT_RTTIME, &lim, nullptr), 0);
	struct sched_param rt = {1};
	KT_ASSERT_EQ(sched_setscheduler_nocheck(current, SCHED_FIFO, &rt), 0);
	// The limit counts jiffies, which another processor may advance:
	// on a loaded host this task can be charged many ticks of its own
	// before they move, so the wait is for the signal, up to a minute.
	const u64 runtime_before = current->se.sum_exec_runtime;
	bool got = spin_until_pending(SIGXCPU, 60 * HZ);
	const bool runtime_moved = current->se.sum_exec_runtime != runtime_before;
	struct sched_param normal = {0};
	sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
	// The limit is enforced by the tick's check of the run time; with a
	// run-time clock that stood still (a starved host can leave the
	// guest's clock behind), that check never comes due.
	if (!got && !runtime_moved)
		KT_SKIP("the run-time clock did not advance");
	KT_EXPECT(got);
	// The soft limit moved on by a second.
	KT_EXPECT_EQ(current->signal->rlim[RLIMIT_RTTIME].rlim_cur, 1020000UL);
}

KTEST(itimer, realtime_limit_sends_sigxcpu)
{
	run_in_process(__kt, rlimit_rttime_body);
}

// Limits just below infinity are the user's to set; their rounding to
// ticks must not wrap round to a few ticks, which sent SIGKILL (hard) or
// SIGXCPU with a log line on every tick (soft) to any real-time task.
static void rlimit_rttime_huge_body(struct ktest *__kt, void *)
{
	catch_blocked(SIGXCPU);
	constexpr unsigned long huge = RLIM_INFINITY - 1;
	struct rlimit lim = {huge, huge};
	KT_ASSERT_EQ(do_prlimit(current, RLIMIT_RTTIME, &lim, nullptr), 0);
	struct sched_param rt = {1};
	KT_ASSERT_EQ(sched_setscheduler_nocheck(current, SCHED_FIFO, &rt), 0);
	// Run as a real-time task until the tick has charged several ticks
	// (or a signal came), bounded in wall time.
	const unsigned long wall = jiffies;
	while (current->rt.timeout <= 5 && !pending(SIGXCPU) && !pending(SIGKILL) &&
	       !time_after(jiffies, wall + 60 * HZ))
		cpu_relax();
	// The scheduler's watchdog, run as the tick runs it: while the limit is
	// far off it leaves the thread's expiry cache alone (no thread timer is
	// armed, so the cache is 0). A wrapped rounding set the cache on every
	// tick and sent each one through the slow path.
	bool rt_class = false;
	u64 cache_before = 0, cache_after = 0;
	{
		TaskRqGuard locked(current);
		rt_class = current->sched_class == &rt_sched_class;
		cache_before = current->cputime_expires.sum_exec_runtime;
		if (rt_class) {
			update_rq_clock(locked.rq());
			current->sched_class->task_tick(locked.rq(), current, 0);
		}
		cache_after = current->cputime_expires.sum_exec_runtime;
	}
	const unsigned long charged = current->rt.timeout;
	const bool got_xcpu = pending(SIGXCPU), got_kill = pending(SIGKILL);
	const unsigned long soft_after = current->signal->rlim[RLIMIT_RTTIME].rlim_cur;
	struct sched_param normal = {0};
	sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
	struct rlimit inf = {RLIM_INFINITY, RLIM_INFINITY};
	KT_EXPECT_EQ(do_prlimit(current, RLIMIT_RTTIME, &inf, nullptr), 0);
	if (!got_kill && !got_xcpu && charged <= 5)
		KT_SKIP("the tick charged no real-time running");
	KT_EXPECT(!got_kill);
	KT_EXPECT(!got_xcpu);
	KT_EXPECT_EQ(soft_after, huge);
	KT_EXPECT(rt_class);
	KT_EXPECT_EQ(cache_before, 0ULL);
	KT_EXPECT_EQ(cache_after, 0ULL);
}

KTEST(itimer, realtime_limits_near_infinity_do_not_wrap)
{
	run_in_process(__kt, rlimit_rttime_huge_body);
}

// A new process watches its CPU limit from the start. A limit whose
// product with the tick rate wrapped to 0 (2^63 seconds) left the group's
// totals running with no expiry, so the limit was never checked.
KTEST(itimer, new_group_cpu_limit_too_large_for_ticks_saturates)
{
	static constexpr struct {
		unsigned long limit;
		u64 expires;
	} cases[] = {
		{1UL << 63, ~0ULL},
		{~0UL / HZ + 1, ~0ULL},
		{3, 3 * HZ},
	};
	for (const auto &c : cases) {
		auto *sig = static_cast<struct signal_struct *>(kzalloc(sizeof(struct signal_struct), GFP_KERNEL));
		KT_ASSERT(sig);
		sig->rlim[RLIMIT_CPU].rlim_cur = c.limit;
		sig->rlim[RLIMIT_CPU].rlim_max = RLIM_INFINITY;
		posix_cpu_timers_init_group(sig);
		const u64 expires = sig->cputime_expires.stime;
		const int running = sig->cputimer.running;
		kfree(sig);
		KT_EXPECT_EQ(expires, c.expires);
		KT_EXPECT_EQ(running, 1);
	}
}

// ------------------------------------------------------- CPU-time clocks

struct ClockTarget {
	struct completion ready;
	struct completion release;
	struct completion gone; // done with this record
	pid_t tid;
};

static int sibling_thread(void *p)
{
	auto *t = static_cast<ClockTarget *>(p);
	t->tid = task_pid_vnr(current);
	complete(&t->ready);
	wait_for_completion(&t->release);
	complete(&t->gone);
	do_exit(0);
}

static void cpu_clocks_body(struct ktest *__kt, void *)
{
	struct timespec a, b;
	// Grows while spinning, by the scheduler's nanoseconds.
	KT_EXPECT_EQ(SyS_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a), 0L);
	spin_ticks(3);
	KT_EXPECT_EQ(SyS_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b), 0L);
	KT_EXPECT(ts_ns(b) > ts_ns(a));
	KT_EXPECT_EQ(SyS_clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a), 0L);
	spin_ticks(2);
	KT_EXPECT_EQ(SyS_clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b), 0L);
	KT_EXPECT(ts_ns(b) > ts_ns(a));
	// The profiling clock counts the ticks charged.
	KT_EXPECT_EQ(SyS_clock_gettime(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), &a), 0L);
	KT_EXPECT(ts_ns(a) >= 5 * TICK_NSEC);
	KT_EXPECT_EQ(ts_ns(a) % TICK_NSEC, 0);

	ClockTarget t;
	init_completion(&t.ready);
	init_completion(&t.release);
	init_completion(&t.gone);
	long tid = kernel_thread(sibling_thread, &t, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM);
	KT_ASSERT(tid > 0);
	wait_for_completion(&t.ready);
	pid_t self = task_pid_vnr(current);
	pid_t dead = reaped_pid();
	pid_t foreign = 1; // init's process: not ours

	static constexpr int OK = 0;
	const struct {
		const char *what;
		clockid_t id;
		int error;
	} cases[] = {
		{"own process by pid", MAKE_PROCESS_CPUCLOCK(self, CPUCLOCK_SCHED), OK},
		{"own thread by tid", MAKE_THREAD_CPUCLOCK(self, CPUCLOCK_VIRT), OK},
		{"another thread of the group", MAKE_THREAD_CPUCLOCK(t.tid, CPUCLOCK_SCHED), OK},
		{"a thread is no process", MAKE_PROCESS_CPUCLOCK(t.tid, CPUCLOCK_SCHED), -EINVAL},
		{"a foreign thread", MAKE_THREAD_CPUCLOCK(foreign, CPUCLOCK_SCHED), -EINVAL},
		{"a foreign process", MAKE_PROCESS_CPUCLOCK(foreign, CPUCLOCK_PROF), OK},
		{"a reaped process", MAKE_PROCESS_CPUCLOCK(dead, CPUCLOCK_SCHED), -EINVAL},
		{"a reaped thread", MAKE_THREAD_CPUCLOCK(dead, CPUCLOCK_SCHED), -EINVAL},
		{"sample kind 3 is a descriptor clock", MAKE_PROCESS_CPUCLOCK(0, 3), -EINVAL},
		{"clock id 10", 10, -EINVAL},
		{"clock id 16", 16, -EINVAL},
	};
	for (const auto &c : cases) {
		struct timespec ts;
		long got = SyS_clock_gettime(c.id, &ts);
		if (got != c.error)
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
	}

	// Resolutions; CPU clocks cannot be set.
	KT_EXPECT_EQ(SyS_clock_getres(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), &a), 0L);
	KT_EXPECT_EQ(ts_ns(a), TICK_NSEC);
	KT_EXPECT_EQ(SyS_clock_getres(CLOCK_THREAD_CPUTIME_ID, &a), 0L);
	KT_EXPECT_EQ(ts_ns(a), 1);
	KT_EXPECT_EQ(SyS_clock_getres(MAKE_PROCESS_CPUCLOCK(dead, CPUCLOCK_PROF), &a), static_cast<long>(-EINVAL));
	a = {1, 0};
	KT_EXPECT_EQ(SyS_clock_settime(CLOCK_PROCESS_CPUTIME_ID, &a), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(SyS_clock_settime(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), &a), static_cast<long>(-EPERM));
	// Sleeping on one's own thread clock could never end.
	KT_EXPECT_EQ(SyS_clock_nanosleep(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), 0, &a, nullptr),
		     static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(SyS_clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &a, nullptr), static_cast<long>(-EOPNOTSUPP));

	complete(&t.release);
	wait_for_completion(&t.gone);
}

KTEST(cpu_clocks, sample_ids_and_errors)
{
	run_in_process(__kt, cpu_clocks_body);
}

static void cpu_nanosleep_body(struct ktest *__kt, void *)
{
	// The process clock advances while a sibling thread spins: a sleep on
	// it ends. Here the sibling is the group's own second thread.
	struct Spinner {
		volatile bool stop;
		struct completion done;
	} s{false, {}};
	init_completion(&s.done);
	auto spinner = [](void *p) -> int {
		auto *sp = static_cast<Spinner *>(p);
		unsigned long wall = jiffies;
		while (!sp->stop && !time_after(jiffies, wall + 60 * HZ))
			cond_resched();
		complete(&sp->done);
		do_exit(0);
	};
	long tid = kernel_thread(spinner, &s, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM);
	KT_ASSERT(tid > 0);
	struct timespec before, after, req = {0, 40000000};
	KT_EXPECT_EQ(SyS_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before), 0L);
	KT_EXPECT_EQ(SyS_clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, 0, &req, nullptr), 0L);
	KT_EXPECT_EQ(SyS_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after), 0L);
	KT_EXPECT(ts_ns(after) - ts_ns(before) >= 40000000);
	s.stop = true;
	wait_for_completion(&s.done);
}

KTEST(cpu_clocks, sleep_on_the_process_clock_ends_after_its_cpu_time)
{
	run_in_process(__kt, cpu_nanosleep_body);
}

// Starting the process's running CPU totals while this thread has run time
// the scheduler has not yet accounted: the scheduler adds that time to the
// totals when it accounts it, so it must not be in their starting figures
// too. Counted twice, the totals would run ahead of the process clock for
// good and a CPU-time sleep or timer would end early.
static void cputimer_start_body(struct ktest *__kt, void *)
{
	struct signal_struct *sig = current->signal;
	KT_ASSERT(!__atomic_load_n(&sig->cputimer.running, __ATOMIC_RELAXED));
	struct itimerval prof = itv(1000L * 1000000, 0);
	// With interrupts off nothing accounts this thread's run time: look
	// with them off until some is pending, then start the totals before
	// they come on again (arming a process timer starts them). Between
	// looks they are on, so the tick moves the clock and nothing stalls.
	bool pending_time = false;
	long armed = -1;
	for (long i = 0; i < (1L << 26) && !pending_time; i++) {
		IrqSaveGuard irqs_off;
		pending_time = task_delta_exec(current) > 0;
		if (pending_time)
			armed = do_setitimer(ITIMER_PROF, &prof, nullptr); // enables interrupts
		else
			cpu_relax();
	}
	if (!pending_time)
		KT_SKIP("the run-time clock did not advance");
	KT_ASSERT_EQ(armed, 0L);

	// From here on the scheduler adds the same amounts to both figures.
	u64 totals, accounted;
	{
		RawSpinLockIrqSaveGuard guard(sig->cputimer.lock);
		KT_EXPECT(__atomic_load_n(&sig->cputimer.running, __ATOMIC_RELAXED));
		totals = sig->cputimer.cputime.sum_exec_runtime;
		accounted = sig->sum_sched_runtime + current->se.sum_exec_runtime;
	}
	KT_EXPECT(totals <= accounted);
	struct timespec now;
	KT_EXPECT_EQ(SyS_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now), 0L);
	KT_EXPECT(totals <= static_cast<u64>(ts_ns(now)));
	struct itimerval zero = itv(0, 0);
	KT_EXPECT_EQ(do_setitimer(ITIMER_PROF, &zero, nullptr), 0);
}

KTEST(cpu_clocks, running_totals_never_start_ahead_of_the_process_clock)
{
	run_in_process(__kt, cputimer_start_body);
}

// ----------------------------------------------------------- POSIX timers

static void timer_ids_and_errors_body(struct ktest *__kt, void *)
{
	__kernel_timer_t id0 = -1, id1 = -1, id2 = -1, id;
	KT_EXPECT_EQ(sys_timer_create(CLOCK_MONOTONIC, nullptr, &id0), 0L);
	KT_EXPECT_EQ(sys_timer_create(CLOCK_REALTIME, nullptr, &id1), 0L);
	KT_EXPECT_EQ(id0, 0);
	KT_EXPECT_EQ(id1, 1);
	KT_EXPECT_EQ(sys_timer_delete(id0), 0L);
	// Ids are not reused before the counter wraps.
	KT_EXPECT_EQ(sys_timer_create(CLOCK_BOOTTIME, nullptr, &id2), 0L);
	KT_EXPECT_EQ(id2, 2);

	// Use after delete, and ids nobody has.
	struct itimerspec v = its(1000000, 0), cur;
	const __kernel_timer_t bad_ids[] = {id0, -1, 12345};
	for (__kernel_timer_t bad : bad_ids) {
		KT_EXPECT_EQ(sys_timer_gettime(bad, &cur), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(sys_timer_settime(bad, 0, &v, nullptr), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(sys_timer_getoverrun(bad), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(sys_timer_delete(bad), static_cast<long>(-EINVAL));
	}

	// Bad settings.
	KT_EXPECT_EQ(sys_timer_settime(id1, 0, nullptr, nullptr), static_cast<long>(-EINVAL));
	struct itimerspec bad = its(0, 0);
	bad.it_value.tv_nsec = 1000000000;
	KT_EXPECT_EQ(sys_timer_settime(id1, 0, &bad, nullptr), static_cast<long>(-EINVAL));
	bad = its(1000, 0);
	bad.it_interval.tv_nsec = 1000000000;
	KT_EXPECT_EQ(sys_timer_settime(id1, 0, &bad, nullptr), static_cast<long>(-EINVAL));

	// Bad clocks and sigevents.
	pid_t other = reaped_pid();
	pid_t self = task_pid_vnr(current);
	const struct {
		const char *what;
		clockid_t clock;
		sigevent_t ev;
		long error;
	} cases[] = {
		{"clock 10", 10, sigev(SIGEV_SIGNAL, SIGUSR1, 0), -EINVAL},
		{"clock 16", 16, sigev(SIGEV_SIGNAL, SIGUSR1, 0), -EINVAL},
		{"clock -1 is a descriptor clock", -1, sigev(SIGEV_SIGNAL, SIGUSR1, 0), -EINVAL},
		{"raw monotonic has no timers", CLOCK_MONOTONIC_RAW, sigev(SIGEV_SIGNAL, SIGUSR1, 0), -EOPNOTSUPP},
		{"coarse clocks have no timers", CLOCK_REALTIME_COARSE, sigev(SIGEV_SIGNAL, SIGUSR1, 0), -EOPNOTSUPP},
		{"signal 0", CLOCK_MONOTONIC, sigev(SIGEV_SIGNAL, 0, 0), -EINVAL},
		{"signal 65", CLOCK_MONOTONIC, sigev(SIGEV_SIGNAL, 65, 0), -EINVAL},
		{"thread of another process", CLOCK_MONOTONIC,
		 sigev(SIGEV_SIGNAL | SIGEV_THREAD_ID, SIGUSR1, 0, other), -EINVAL},
		{"thread id with SIGEV_THREAD", CLOCK_MONOTONIC,
		 sigev(SIGEV_THREAD | SIGEV_THREAD_ID, SIGUSR1, 0, self), -EINVAL},
		{"SIGEV_NONE takes any signal", CLOCK_MONOTONIC, sigev(SIGEV_NONE, 0, 0), 0},
		{"own thread", CLOCK_MONOTONIC, sigev(SIGEV_SIGNAL | SIGEV_THREAD_ID, SIGUSR1, 0, self), 0},
		{"process CPU clock", CLOCK_PROCESS_CPUTIME_ID, sigev(SIGEV_SIGNAL, SIGUSR1, 0), 0},
		{"CPU clock of a reaped process", MAKE_PROCESS_CPUCLOCK(other, CPUCLOCK_PROF),
		 sigev(SIGEV_SIGNAL, SIGUSR1, 0), -EINVAL},
	};
	for (const auto &c : cases) {
		sigevent_t ev = c.ev;
		long got = sys_timer_create(c.clock, &ev, &id);
		if (got != c.error)
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
	}
	// A faulting sigevent.
	KT_EXPECT_EQ(sys_timer_create(CLOCK_MONOTONIC, reinterpret_cast<sigevent_t *>(8), &id),
		     static_cast<long>(-EFAULT));
	// The timers left over go with the process.
}

KTEST(posix_timers, ids_and_errors)
{
	run_in_process(__kt, timer_ids_and_errors_body);
}

static void timer_signal_body(struct ktest *__kt, void *)
{
	catch_blocked(SIGUSR1);
	catch_blocked(SIGALRM);
	__kernel_timer_t id, alrm;
	sigevent_t ev = sigev(SIGEV_SIGNAL, SIGUSR1, 0x5a17);
	KT_ASSERT_EQ(sys_timer_create(CLOCK_MONOTONIC, &ev, &id), 0L);

	// A one-shot timer: its value, then zeros once it fired.
	struct itimerspec v = its(20000000, 0), cur, old;
	KT_EXPECT_EQ(sys_timer_settime(id, 0, &v, &old), 0L);
	KT_EXPECT_EQ(ts_ns(old.it_value), 0);
	KT_EXPECT_EQ(sys_timer_gettime(id, &cur), 0L);
	// What is left, or nothing when a busy host kept this processor away
	// past the expiry: the signal below is due either way.
	KT_EXPECT(ts_ns(cur.it_value) >= 0 && ts_ns(cur.it_value) <= 20000000);
	KT_ASSERT(sleep_until_pending(SIGUSR1));
	siginfo_t info;
	KT_EXPECT_EQ(take(SIGUSR1, &info), SIGUSR1);
	KT_EXPECT_EQ(info.si_code, SI_TIMER_KERNEL);
	KT_EXPECT_EQ(info.si_value.sival_int, 0x5a17);
	KT_EXPECT_EQ(info.si_tid, id);
	KT_EXPECT_EQ(info.si_overrun, 0);
	KT_EXPECT_EQ(sys_timer_gettime(id, &cur), 0L);
	KT_EXPECT_EQ(ts_ns(cur.it_value), 0);

	// Periodic, with the signal left pending: one signal, the missed
	// expiries counted as overruns when it is taken, and the timer
	// going on.
	v = its(2000000, 2000000);
	KT_EXPECT_EQ(sys_timer_settime(id, 0, &v, nullptr), 0L);
	KT_ASSERT(sleep_until_pending(SIGUSR1));
	msleep(100);
	KT_EXPECT_EQ(sys_timer_gettime(id, &cur), 0L);
	KT_EXPECT_EQ(ts_ns(cur.it_interval), 2000000);
	KT_EXPECT(ts_ns(cur.it_value) > 0);
	// Taking the signal re-arms the timer, whose next expiry may come at
	// once on a loaded host: count the queue before the take.
	KT_EXPECT_EQ(queued_entries(SIGUSR1), 1);
	KT_EXPECT_EQ(take(SIGUSR1, &info), SIGUSR1);
	KT_EXPECT(info.si_overrun >= 10);
	KT_EXPECT_EQ(sys_timer_getoverrun(id), static_cast<long>(info.si_overrun));
	KT_ASSERT(sleep_until_pending(SIGUSR1));
	KT_EXPECT_EQ(take(SIGUSR1, &info), SIGUSR1);
	KT_EXPECT_EQ(info.si_value.sival_int, 0x5a17);

	// A new setting opens a new generation: disarmed, the old value
	// reported, and a signal of the old setting re-arms nothing.
	KT_ASSERT(sleep_until_pending(SIGUSR1));
	struct itimerspec zero = its(0, 0);
	KT_EXPECT_EQ(sys_timer_settime(id, 0, &zero, &old), 0L);
	KT_EXPECT_EQ(ts_ns(old.it_interval), 2000000);
	KT_EXPECT_EQ(take(SIGUSR1, &info), SIGUSR1);
	KT_EXPECT_EQ(sys_timer_getoverrun(id), 0L);
	msleep(20);
	KT_EXPECT(!pending(SIGUSR1));
	KT_EXPECT_EQ(sys_timer_gettime(id, &cur), 0L);
	KT_EXPECT_EQ(ts_ns(cur.it_value), 0);

	// Without a sigevent: SIGALRM carrying the timer's id.
	KT_ASSERT_EQ(sys_timer_create(CLOCK_MONOTONIC, nullptr, &alrm), 0L);
	v = its(1000000, 0);
	KT_EXPECT_EQ(sys_timer_settime(alrm, 0, &v, nullptr), 0L);
	KT_ASSERT(sleep_until_pending(SIGALRM));
	KT_EXPECT_EQ(take(SIGALRM, &info), SIGALRM);
	KT_EXPECT_EQ(info.si_value.sival_int, alrm);
	KT_EXPECT_EQ(info.si_tid, alrm);

	// An absolute expiry in the past fires at once.
	struct timespec now;
	ktime_get_ts(&now);
	v = its(0, 0);
	v.it_value = now;
	KT_EXPECT_EQ(sys_timer_settime(alrm, TIMER_ABSTIME, &v, nullptr), 0L);
	KT_ASSERT(sleep_until_pending(SIGALRM));
	KT_EXPECT_EQ(take(SIGALRM, &info), SIGALRM);

	// Deleted with its signal still queued: the signal stays, the timer
	// is gone.
	v = its(1000000, 0);
	KT_EXPECT_EQ(sys_timer_settime(id, 0, &v, nullptr), 0L);
	KT_ASSERT(sleep_until_pending(SIGUSR1));
	KT_EXPECT_EQ(sys_timer_delete(id), 0L);
	KT_EXPECT_EQ(take(SIGUSR1, &info), SIGUSR1);
	KT_EXPECT_EQ(sys_timer_gettime(id, &cur), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(sys_timer_delete(alrm), 0L);
}

KTEST(posix_timers, signal_timer_delivers_its_value_and_counts_overruns)
{
	run_in_process(__kt, timer_signal_body);
}

static void timer_none_body(struct ktest *__kt, void *)
{
	__kernel_timer_t id;
	sigevent_t ev = sigev(SIGEV_NONE, 0, 0);
	KT_ASSERT_EQ(sys_timer_create(CLOCK_MONOTONIC, &ev, &id), 0L);
	struct itimerspec v = its(30000000, 0), cur;
	// What is left is the 30 ms less the time between setting and asking,
	// which the monotonic clock brackets: a host that stops the processor
	// in between may rightly leave nothing.
	struct timespec before, after;
	ktime_get_ts(&before);
	KT_EXPECT_EQ(sys_timer_settime(id, 0, &v, nullptr), 0L);
	KT_EXPECT_EQ(sys_timer_gettime(id, &cur), 0L);
	ktime_get_ts(&after);
	const s64 between = ts_ns(after) - ts_ns(before);
	const s64 left = ts_ns(cur.it_value);
	KT_EXPECT(left <= 30000000 && left >= 30000000 - between);
	KT_EXPECT(left > 0 || between >= 30000000);
	msleep(60);
	// Expired one-shot of kind none: all zero.
	KT_EXPECT_EQ(sys_timer_gettime(id, &cur), 0L);
	KT_EXPECT_EQ(ts_ns(cur.it_value), 0);
	// Periodic: moved forward, never zero (by at least the clock's
	// resolution, a tick before high-resolution mode).
	v = its(1000000, 1000000);
	KT_EXPECT_EQ(sys_timer_settime(id, 0, &v, nullptr), 0L);
	msleep(20);
	KT_EXPECT_EQ(sys_timer_gettime(id, &cur), 0L);
	KT_EXPECT(ts_ns(cur.it_value) > 0 && ts_ns(cur.it_value) <= TICK_NSEC);
	KT_EXPECT_EQ(ts_ns(cur.it_interval), 1000000);
	KT_EXPECT_EQ(sys_timer_delete(id), 0L);
}

KTEST(posix_timers, sigev_none_timer_reports_from_its_expiry)
{
	run_in_process(__kt, timer_none_body);
}

static void cpu_timer_body(struct ktest *__kt, void *)
{
	catch_blocked(SIGUSR2);
	__kernel_timer_t id;
	sigevent_t ev = sigev(SIGEV_SIGNAL, SIGUSR2, 77);
	KT_ASSERT_EQ(sys_timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &id), 0L);
	// Asleep, the process uses no processor time and the timer waits.
	// A host that stalls this virtual processor while the task runs
	// charges the task for the stall: a try in which the process clock
	// itself reached the expiry proves nothing, and is made again.
	struct itimerspec v = its(20000000, 0), cur;
	siginfo_t info;
	bool judged = false;
	for (int tries = 0; tries < 10 && !judged; tries++) {
		struct timespec start, end;
		KT_EXPECT_EQ(SyS_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start), 0L);
		KT_EXPECT_EQ(sys_timer_settime(id, 0, &v, nullptr), 0L);
		msleep(100);
		const bool fired = pending(SIGUSR2);
		KT_EXPECT_EQ(sys_timer_gettime(id, &cur), 0L);
		KT_EXPECT_EQ(SyS_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end), 0L);
		if (ts_ns(end) - ts_ns(start) >= 20000000) {
			pr_info("ktest: the process clock moved %lld ns during the sleep; trying again\n",
				static_cast<long long>(ts_ns(end) - ts_ns(start)));
			struct itimerspec off = its(0, 0);
			KT_EXPECT_EQ(sys_timer_settime(id, 0, &off, nullptr), 0L);
			if (pending(SIGUSR2))
				take(SIGUSR2, &info);
			continue;
		}
		KT_EXPECT(!fired);
		KT_EXPECT(ts_ns(cur.it_value) > 0 && ts_ns(cur.it_value) <= 20000000);
		judged = true;
	}
	KT_EXPECT(judged);
	KT_EXPECT(spin_until_pending(SIGUSR2, 100));
	KT_EXPECT_EQ(take(SIGUSR2, &info), SIGUSR2);
	KT_EXPECT_EQ(info.si_value.sival_int, 77);
	KT_EXPECT_EQ(sys_timer_gettime(id, &cur), 0L);
	KT_EXPECT_EQ(ts_ns(cur.it_value), 0);

	// A periodic thread CPU-time timer re-arms on delivery.
	__kernel_timer_t tid_timer;
	KT_ASSERT_EQ(sys_timer_create(CLOCK_THREAD_CPUTIME_ID, &ev, &tid_timer), 0L);
	v = its(8000000, 8000000);
	KT_EXPECT_EQ(sys_timer_settime(tid_timer, 0, &v, nullptr), 0L);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT(spin_until_pending(SIGUSR2, 100));
		KT_EXPECT_EQ(take(SIGUSR2, &info), SIGUSR2);
	}
	KT_EXPECT_EQ(sys_timer_gettime(tid_timer, &cur), 0L);
	KT_EXPECT_EQ(ts_ns(cur.it_interval), 8000000);
	KT_EXPECT(ts_ns(cur.it_value) > 0);
	// Left armed: exit deletes both.
}

KTEST(posix_timers, cpu_time_timers_fire_with_cpu_time)
{
	run_in_process(__kt, cpu_timer_body);
}

// --------------------------------------------------------- from user mode

extern "C" const char blob_cputime[], blob_cputime_end[];

KTEST(itimer, virtual_timer_advances_with_user_time)
{
	auto *data = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	struct user_run run = user_run_blob(blob_cputime, blob_cputime_end, data);
	KT_EXPECT_EQ(run_user_blob(&run), 0);
	auto at = [data](unsigned int off) { return *reinterpret_cast<const long *>(data + off); };
	KT_EXPECT_EQ(at(56), 1L); // reached the end
	KT_EXPECT_EQ(at(0), 0L);
	KT_EXPECT_EQ(at(8), 0L);
	KT_EXPECT_EQ(at(16), 0L);
	// The virtual timer fired while the blob ran in user mode.
	KT_EXPECT(at(32) & (1L << (SIGVTALRM - 1)));
	KT_EXPECT(at(24) < 100000);
	// The process clock moved by about the timer's 20 ms. The timer counts
	// whole ticks found in user mode, and the first of them (or the first
	// after a move to another processor, whose tick comes at another
	// moment) may find the blob there for less than a tick: allow two.
	KT_EXPECT_EQ(at(40), 0L);
	auto ns = [&](unsigned int off) { return at(off) * 1000000000L + at(off + 8); };
	KT_EXPECT(ns(0x810) - ns(0x800) >= 20000000L - 2 * static_cast<long>(TICK_NSEC));
	// One-shot: disarmed once fired.
	KT_EXPECT_EQ(at(48), 0L);
	KT_EXPECT_EQ(at(0x860 + 16), 0L);
	KT_EXPECT_EQ(at(0x860 + 24), 0L);
	kfree(data);
}
