// CPU-time clocks and timers: the processor time consumed by a thread or a
// whole process, as clocks 2 (process), 3 (thread) and the negative ids
// that name another thread or process; POSIX timers and sleeps on those
// clocks; and the CPU-time limits (RLIMIT_CPU, RLIMIT_RTTIME).
//
// Profiling and virtual samples count CPU-time ticks (one jiffy), the
// scheduler sample nanoseconds of run time. Armed timers sit on sorted
// per-thread or per-process lists; the earliest expiry of each list is
// cached, so the tick's check (run_posix_cpu_timers) costs a few
// comparisons unless something is due.
#include <trace/events/timer.h>
#include <asm/thread_info.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/pid.h>
#include <varno/posix-timers.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/rcupdate.h>
#include <varno/restart_block.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/uaccess.h>

#include "posix-cpu-timers_calc.h"
#include "posix-timers_internal.h"

namespace {

// Nanoseconds of one CPU-time tick; set at start-up.
constinit u32 onecputick;

constexpr int TIMER_RETRY = 1;
static_assert(CPUTIME_TICK_NSEC == TICK_NSEC);

// Moves an expired periodic timer past now, counting overruns.
void bump_cpu_timer(struct k_itimer *timer, u64 now)
{
	u64 n = cpu_timer_forward(&timer->it.cpu.expires, timer->it.cpu.incr, now);
	timer->it_overrun = overrun_add(timer->it_overrun, n);
}

inline struct k_itimer *timer_of(struct cpu_timer_list *t)
{
	return container_of(t, struct k_itimer, it.cpu);
}

// The cache slot of one sample kind: profiling in stime, virtual in utime,
// scheduler in sum_exec_runtime.
u64 *cache_slot(struct task_cputime *c, int which)
{
	switch (which) {
	case CPUCLOCK_PROF:
		return &c->stime;
	case CPUCLOCK_VIRT:
		return &c->utime;
	default:
		return reinterpret_cast<u64 *>(&c->sum_exec_runtime);
	}
}

bool task_cputime_zero(const struct task_cputime *c)
{
	return !c->utime && !c->stime && !c->sum_exec_runtime;
}

// Whether a sample reached any expiry set in the cache.
bool task_cputime_expired(const struct task_cputime *sample, const struct task_cputime *expires)
{
	if (expires->utime && sample->utime >= expires->utime)
		return true;
	if (expires->stime && sample->utime + sample->stime >= expires->stime)
		return true;
	if (expires->sum_exec_runtime && sample->sum_exec_runtime >= expires->sum_exec_runtime)
		return true;
	return false;
}

u64 timespec_to_sample(const clockid_t which_clock, const struct timespec *tp)
{
	if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
		return static_cast<u64>(timespec_to_ktime(*tp));
	return timespec_to_jiffies(tp);
}

void sample_to_timespec(const clockid_t which_clock, u64 sample, struct timespec *tp)
{
	if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
		*tp = ns_to_timespec(static_cast<s64>(sample > static_cast<u64>(KTIME_MAX) ? KTIME_MAX : sample));
	else
		jiffies_to_timespec(static_cast<unsigned long>(sample), tp);
}

// A thread's own sample.
u64 cpu_clock_sample(int which, struct task_struct *p)
{
	switch (which) {
	case CPUCLOCK_PROF:
		return p->utime + p->stime;
	case CPUCLOCK_VIRT:
		return p->utime;
	default:
		return task_sched_runtime(p);
	}
}

u64 select_sample(int which, const struct task_cputime *c)
{
	switch (which) {
	case CPUCLOCK_PROF:
		return c->utime + c->stime;
	case CPUCLOCK_VIRT:
		return c->utime;
	default:
		return c->sum_exec_runtime;
	}
}

// The whole group's sample, as clock reads see it.
u64 cpu_clock_sample_group(int which, struct task_struct *p)
{
	struct task_cputime c;
	thread_group_cputime(p, &c);
	return select_sample(which, &c);
}

void update_gt_cputime(struct task_cputime *a, const struct task_cputime *b)
{
	if (b->utime > a->utime)
		a->utime = b->utime;
	if (b->stime > a->stime)
		a->stime = b->stime;
	if (b->sum_exec_runtime > a->sum_exec_runtime)
		a->sum_exec_runtime = b->sum_exec_runtime;
}

// The group's run time as the scheduler has accounted it so far: without
// the pending part of the threads now running.
void thread_group_accounted_cputime(struct task_struct *tsk, struct task_cputime *times)
{
	struct signal_struct *sig = tsk->signal;
	times->utime = sig->utime;
	times->stime = sig->stime;
	times->sum_exec_runtime = sig->sum_sched_runtime;
	RcuReadGuard rcu;
	if (!pid_alive(tsk))
		return;
	struct task_struct *t;
	for_each_thread(tsk, t) {
		times->utime += t->utime;
		times->stime += t->stime;
		times->sum_exec_runtime += __atomic_load_n(&t->se.sum_exec_runtime, __ATOMIC_RELAXED);
	}
}

// The group's running totals; the first caller starts them from the
// group's current figures. Called with the group's siglock held.
//
// They start from the accounted figures only: the scheduler adds a running
// thread's pending run time to the totals when it accounts it, so starting
// from figures that already hold it would count it twice, and the totals
// would run ahead of the process clock (a CPU-time sleep would end before
// the clock shows its time used). So the totals never exceed the clock.
void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times)
{
	struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
	if (!__atomic_load_n(&cputimer->running, __ATOMIC_RELAXED)) {
		struct task_cputime sum;
		thread_group_accounted_cputime(tsk, &sum);
		RawSpinLockIrqSaveGuard guard(cputimer->lock);
		__atomic_store_n(&cputimer->running, 1, __ATOMIC_RELAXED);
		update_gt_cputime(&cputimer->cputime, &sum);
		*times = cputimer->cputime;
		return;
	}
	RawSpinLockIrqSaveGuard guard(cputimer->lock);
	*times = cputimer->cputime;
}

// The group's sample, as process timers see it. The running totals lack
// the pending run time of every thread running now, not only p's; a
// relative expiry counted from them could come before the process clock
// has advanced by the requested time. So the scheduler sample is at least
// the clock itself: what the tick compares with the expiry never exceeds
// the clock, and what an expiry is counted from is never below it.
u64 cpu_timer_sample_group(int which, struct task_struct *p)
{
	struct task_cputime c;
	thread_group_cputimer(p, &c);
	u64 sample = select_sample(which, &c);
	if (which == CPUCLOCK_SCHED) {
		sample += task_delta_exec(p);
		u64 clock = cpu_clock_sample_group(which, p);
		if (clock > sample)
			sample = clock;
	}
	return sample;
}

void stop_process_timers(struct signal_struct *sig)
{
	RawSpinLockIrqSaveGuard guard(sig->cputimer.lock);
	__atomic_store_n(&sig->cputimer.running, 0, __ATOMIC_RELAXED);
}

struct task_struct *lookup_task(pid_t pid)
{
	return find_task_by_vpid(pid);
}

int check_clock(const clockid_t which_clock)
{
	if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	pid_t pid = CPUCLOCK_PID(which_clock);
	if (pid == 0)
		return 0;
	rcu_read_lock();
	struct task_struct *p = lookup_task(pid);
	int error = 0;
	if (!p || !(CPUCLOCK_PERTHREAD(which_clock) ? same_thread_group(p, current) : thread_group_leader(p)))
		error = -EINVAL;
	rcu_read_unlock();
	return error;
}

int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
	int error = check_clock(which_clock);
	if (!error) {
		tp->tv_sec = 0;
		tp->tv_nsec = static_cast<long>(TICK_NSEC);
		// The scheduler clock counts nanoseconds.
		if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
			tp->tv_nsec = 1;
	}
	return error;
}

// CPU clocks cannot be set.
int posix_cpu_clock_set(const clockid_t which_clock, const struct timespec *)
{
	int error = check_clock(which_clock);
	return error ? error : -EPERM;
}

int posix_cpu_clock_get_task(struct task_struct *tsk, const clockid_t which_clock, struct timespec *tp)
{
	int which = CPUCLOCK_WHICH(which_clock);
	u64 sample;
	if (CPUCLOCK_PERTHREAD(which_clock)) {
		if (!same_thread_group(tsk, current))
			return -EINVAL;
		sample = cpu_clock_sample(which, tsk);
	} else {
		unsigned long flags;
		// A reaped process has no clock any more.
		if (!lock_task_sighand(tsk, &flags))
			return -EINVAL;
		int error = 0;
		if (tsk == current || thread_group_leader(tsk))
			sample = cpu_clock_sample_group(which, tsk);
		else
			error = -EINVAL;
		unlock_task_sighand(tsk, &flags);
		if (error)
			return error;
	}
	sample_to_timespec(which_clock, sample, tp);
	return 0;
}

int posix_cpu_clock_get(const clockid_t which_clock, struct timespec *tp)
{
	if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	pid_t pid = CPUCLOCK_PID(which_clock);
	if (pid == 0)
		return posix_cpu_clock_get_task(current, which_clock, tp);
	rcu_read_lock();
	struct task_struct *p = lookup_task(pid);
	int error = p ? posix_cpu_clock_get_task(p, which_clock, tp) : -EINVAL;
	rcu_read_unlock();
	return error;
}

// ------------------------------------------------------------------ timers

int posix_cpu_timer_create(struct k_itimer *new_timer)
{
	const clockid_t clock = new_timer->it_clock;
	if (CPUCLOCK_WHICH(clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	INIT_LIST_HEAD(&new_timer->it.cpu.entry);

	pid_t pid = CPUCLOCK_PID(clock);
	struct task_struct *p;
	rcu_read_lock();
	if (CPUCLOCK_PERTHREAD(clock)) {
		p = pid == 0 ? current : lookup_task(pid);
		if (p && !same_thread_group(p, current))
			p = nullptr;
	} else {
		p = pid == 0 ? current->group_leader : lookup_task(pid);
		if (p && !thread_group_leader(p))
			p = nullptr;
	}
	new_timer->it.cpu.task = p;
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	return p ? 0 : -EINVAL;
}

// Inserts the timer in its sorted list (after equal expiries) and lowers
// the list's cached expiry when it became the first. Target's siglock.
void arm_timer(struct k_itimer *timer)
{
	struct task_struct *p = timer->it.cpu.task;
	int which = CPUCLOCK_WHICH(timer->it_clock);
	struct list_head *head;
	struct task_cputime *cache;
	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		head = &p->cpu_timers[which];
		cache = &p->cputime_expires;
	} else {
		head = &p->signal->cpu_timers[which];
		cache = &p->signal->cputime_expires;
	}
	struct cpu_timer_list *const nt = &timer->it.cpu;
	struct list_head *listpos = head;
	struct cpu_timer_list *next;
	list_for_each_entry(next, head, entry) {
		if (nt->expires < next->expires)
			break;
		listpos = &next->entry;
	}
	list_add(&nt->entry, listpos);
	if (listpos == head) {
		u64 *slot = cache_slot(cache, which);
		if (*slot == 0 || *slot > nt->expires)
			*slot = nt->expires;
	}
}

void posix_cpu_timer_schedule_locked(struct k_itimer *timer);

// The timer is due: signal, wake or just disarm. it_lock held.
void cpu_timer_fire(struct k_itimer *timer)
{
	if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		timer->it.cpu.expires = 0;
	} else if (unlikely(timer->sigq == nullptr)) {
		// The timer of a CPU-time sleep: wake the sleeper.
		wake_up_process(timer->it_process);
		timer->it.cpu.expires = 0;
	} else if (timer->it.cpu.incr == 0) {
		posix_timer_event(timer, 0);
		timer->it.cpu.expires = 0;
	} else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
		// Ignored: no delivery will re-arm it, so do it now.
		posix_cpu_timer_schedule_locked(timer);
	}
}

int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec *new_setting,
			struct itimerspec *old)
{
	struct task_struct *p = timer->it.cpu.task;
	WARN_ON_ONCE(p == nullptr);
	if (!p)
		return -ESRCH;
	const clockid_t clock = timer->it_clock;
	const int which = CPUCLOCK_WHICH(clock);
	u64 new_expires = timespec_to_sample(clock, &new_setting->it_value);

	unsigned long flags;
	if (!lock_task_sighand(p, &flags))
		return -ESRCH;
	u64 old_incr = timer->it.cpu.incr;
	u64 old_expires = timer->it.cpu.expires;
	int ret = 0;
	if (unlikely(timer->it.cpu.firing)) {
		timer->it.cpu.firing = -1;
		ret = TIMER_RETRY;
	} else {
		list_del_init(&timer->it.cpu.entry);
	}

	u64 val = CPUCLOCK_PERTHREAD(clock) ? cpu_clock_sample(which, p) : cpu_timer_sample_group(which, p);

	if (old) {
		if (old_expires == 0) {
			old->it_value.tv_sec = 0;
			old->it_value.tv_nsec = 0;
		} else {
			bump_cpu_timer(timer, val);
			if (val < timer->it.cpu.expires) {
				sample_to_timespec(clock, timer->it.cpu.expires - val, &old->it_value);
			} else {
				old->it_value.tv_sec = 0;
				old->it_value.tv_nsec = 1;
			}
		}
	}

	if (unlikely(ret)) {
		// The tick is firing it: leave it be, the caller retries.
		unlock_task_sighand(p, &flags);
	} else {
		if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
			new_expires += val;
		timer->it.cpu.expires = new_expires;
		if (new_expires != 0 && val < new_expires)
			arm_timer(timer);
		unlock_task_sighand(p, &flags);

		timer->it.cpu.incr = timespec_to_sample(clock, &new_setting->it_interval);
		timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~REQUEUE_PENDING;
		timer->it_overrun_last = 0;
		timer->it_overrun = -1;
		// Already due: fire now, it may never see the time advance.
		if (new_expires != 0 && !(val < new_expires))
			cpu_timer_fire(timer);
	}
	if (old)
		sample_to_timespec(clock, old_incr, &old->it_interval);
	return ret;
}

int posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec *itp)
{
	struct task_struct *p = timer->it.cpu.task;
	const clockid_t clock = timer->it_clock;
	sample_to_timespec(clock, timer->it.cpu.incr, &itp->it_interval);
	if (timer->it.cpu.expires == 0 || !p) {
		itp->it_value.tv_sec = 0;
		itp->it_value.tv_nsec = 0;
		return 0;
	}
	u64 now;
	if (CPUCLOCK_PERTHREAD(clock)) {
		now = cpu_clock_sample(CPUCLOCK_WHICH(clock), p);
	} else {
		unsigned long flags;
		if (!lock_task_sighand(p, &flags)) {
			// The process was reaped: the timer is dead.
			timer->it.cpu.expires = 0;
			itp->it_value.tv_sec = 0;
			itp->it_value.tv_nsec = 0;
			return 0;
		}
		now = cpu_timer_sample_group(CPUCLOCK_WHICH(clock), p);
		unlock_task_sighand(p, &flags);
	}
	if (now < timer->it.cpu.expires) {
		sample_to_timespec(clock, timer->it.cpu.expires - now, &itp->it_value);
	} else {
		// Due but not yet fired.
		itp->it_value.tv_sec = 0;
		itp->it_value.tv_nsec = 1;
	}
	return 0;
}

int posix_cpu_timer_del(struct k_itimer *timer)
{
	struct task_struct *p = timer->it.cpu.task;
	if (!p)
		return 0;
	int ret = 0;
	unsigned long flags;
	if (!lock_task_sighand(p, &flags)) {
		// Reaped: exit took the timer off its list.
		WARN_ON_ONCE(!list_empty(&timer->it.cpu.entry));
	} else {
		if (timer->it.cpu.firing)
			ret = TIMER_RETRY;
		else
			list_del_init(&timer->it.cpu.entry);
		unlock_task_sighand(p, &flags);
	}
	if (!ret) {
		put_task_struct(p);
		timer->it.cpu.task = nullptr;
	}
	return ret;
}

// Re-arms a periodic timer after its signal was delivered or ignored.
// it_lock held.
void posix_cpu_timer_schedule_locked(struct k_itimer *timer)
{
	lockdep_assert_held(&timer->it_lock);
	struct task_struct *p = timer->it.cpu.task;
	const clockid_t clock = timer->it_clock;
	const int which = CPUCLOCK_WHICH(clock);
	unsigned long flags;
	if (!p)
		goto out;
	if (CPUCLOCK_PERTHREAD(clock)) {
		bump_cpu_timer(timer, cpu_clock_sample(which, p));
		if (unlikely(p->exit_state))
			goto out;
		if (!lock_task_sighand(p, &flags))
			goto out;
	} else {
		if (!lock_task_sighand(p, &flags)) {
			timer->it.cpu.expires = 0;
			goto out;
		}
		if (unlikely(p->exit_state) && thread_group_empty(p)) {
			unlock_task_sighand(p, &flags);
			goto out;
		}
		bump_cpu_timer(timer, cpu_timer_sample_group(which, p));
	}
	WARN_ON_ONCE(!irqs_disabled());
	arm_timer(timer);
	unlock_task_sighand(p, &flags);
out:
	timer->it_overrun_last = timer->it_overrun;
	timer->it_overrun = -1;
	++timer->it_requeue_pending;
}

// ------------------------------------------------------------- tick check

// Moves the due timers of one list to the firing list, at most 19 a tick;
// returns the next expiry left on the list, or 0.
u64 check_timers_list(struct list_head *timers, struct list_head *firing, u64 curr)
{
	int maxfire = 20;
	while (!list_empty(timers)) {
		struct cpu_timer_list *t = list_first_entry(timers, struct cpu_timer_list, entry);
		if (!--maxfire || curr < t->expires)
			return t->expires;
		t->firing = 1;
		list_move_tail(&t->entry, firing);
	}
	return 0;
}

void check_thread_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct list_head *timers = tsk->cpu_timers;
	tsk->cputime_expires.stime = check_timers_list(&timers[CPUCLOCK_PROF], firing, tsk->utime + tsk->stime);
	tsk->cputime_expires.utime = check_timers_list(&timers[CPUCLOCK_VIRT], firing, tsk->utime);
	tsk->cputime_expires.sum_exec_runtime =
		check_timers_list(&timers[CPUCLOCK_SCHED], firing, tsk->se.sum_exec_runtime);

	// The real-time limit: time run as a real-time task without sleeping.
	struct signal_struct *sig = tsk->signal;
	unsigned long soft = __atomic_load_n(&sig->rlim[RLIMIT_RTTIME].rlim_cur, __ATOMIC_RELAXED);
	if (soft == RLIM_INFINITY)
		return;
	unsigned long hard = __atomic_load_n(&sig->rlim[RLIMIT_RTTIME].rlim_max, __ATOMIC_RELAXED);
	if (hard != RLIM_INFINITY && tsk->rt.timeout > rttime_limit_ticks(hard)) {
		__group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
		return;
	}
	if (tsk->rt.timeout > rttime_limit_ticks(soft)) {
		if (soft < hard)
			__atomic_store_n(&sig->rlim[RLIMIT_RTTIME].rlim_cur, soft + USEC_PER_SEC, __ATOMIC_RELAXED);
		printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->comm, task_pid_nr(tsk));
		__group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
	}
}

// An interval timer of the process: reload or disarm when due, signal,
// and offer its expiry as the list's next.
void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, u64 *expires, u64 cur_time, int signo)
{
	if (!it->expires)
		return;
	if (cur_time >= it->expires) {
		if (it->incr) {
			it->expires += it->incr;
			it->error += it->incr_error;
			// The rounding of every reload adds up to a tick: take
			// it back.
			if (it->error >= onecputick) {
				it->expires -= 1;
				it->error -= onecputick;
			}
		} else {
			it->expires = 0;
		}
		trace_itimer_expire(signo == SIGPROF ? ITIMER_PROF : ITIMER_VIRTUAL, tsk->signal->leader_pid, cur_time);
		__group_send_sig_info(signo, SEND_SIG_PRIV, tsk);
	}
	if (it->expires && (!*expires || it->expires < *expires))
		*expires = it->expires;
}

void check_process_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct signal_struct *const sig = tsk->signal;
	struct task_cputime cputime;
	thread_group_cputimer(tsk, &cputime);
	u64 utime = cputime.utime;
	u64 ptime = utime + cputime.stime;
	u64 sched_time = cputime.sum_exec_runtime;

	u64 prof_expires = check_timers_list(&sig->cpu_timers[CPUCLOCK_PROF], firing, ptime);
	u64 virt_expires = check_timers_list(&sig->cpu_timers[CPUCLOCK_VIRT], firing, utime);
	u64 sched_expires = check_timers_list(&sig->cpu_timers[CPUCLOCK_SCHED], firing, sched_time);

	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &prof_expires, ptime, SIGPROF);
	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &virt_expires, utime, SIGVTALRM);

	// The CPU-seconds limit: SIGXCPU every second from the soft limit
	// on, SIGKILL at the hard one.
	unsigned long soft = __atomic_load_n(&sig->rlim[RLIMIT_CPU].rlim_cur, __ATOMIC_RELAXED);
	if (soft != RLIM_INFINITY) {
		unsigned long psecs = static_cast<unsigned long>(ptime / HZ);
		unsigned long hard = __atomic_load_n(&sig->rlim[RLIMIT_CPU].rlim_max, __ATOMIC_RELAXED);
		if (psecs >= hard) {
			__group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
			return;
		}
		if (psecs >= soft) {
			__group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
			if (soft < hard) {
				soft++;
				__atomic_store_n(&sig->rlim[RLIMIT_CPU].rlim_cur, soft, __ATOMIC_RELAXED);
			}
		}
		u64 x = rlimit_cpu_ticks(soft);
		if (!prof_expires || x < prof_expires)
			prof_expires = x;
	}

	sig->cputime_expires.stime = prof_expires;
	sig->cputime_expires.utime = virt_expires;
	sig->cputime_expires.sum_exec_runtime = sched_expires;
	if (task_cputime_zero(&sig->cputime_expires))
		stop_process_timers(sig);
}

// Whether anything of the task or its process may be due.
bool fastpath_timer_check(struct task_struct *tsk)
{
	if (!task_cputime_zero(&tsk->cputime_expires)) {
		struct task_cputime sample = {tsk->utime, tsk->stime, tsk->se.sum_exec_runtime};
		if (task_cputime_expired(&sample, &tsk->cputime_expires))
			return true;
	}
	struct signal_struct *sig = tsk->signal;
	if (sig && __atomic_load_n(&sig->cputimer.running, __ATOMIC_RELAXED)) {
		struct task_cputime group_sample;
		{
			RawSpinLockGuard guard(sig->cputimer.lock);
			group_sample = sig->cputimer.cputime;
		}
		if (task_cputime_expired(&group_sample, &sig->cputime_expires))
			return true;
	}
	return false;
}

void cleanup_timers_list(struct list_head *head)
{
	struct cpu_timer_list *t, *n;
	list_for_each_entry_safe(t, n, head, entry)
		list_del_init(&t->entry);
}

void cleanup_timers(struct list_head *head)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++)
		cleanup_timers_list(&head[i]);
}

// ------------------------------------------------------------ CPU-time sleep

int do_cpu_nanosleep(const clockid_t which_clock, int flags, struct timespec *rqtp, struct itimerspec *it)
{
	struct k_itimer timer = {};
	spin_lock_init(&timer.it_lock);
	timer.it_clock = which_clock;
	timer.it_overrun = -1;
	int error = posix_cpu_timer_create(&timer);
	timer.it_process = current;
	if (error)
		return error;

	static const struct itimerspec zero_it = {};
	struct itimerspec it_new = {};
	it_new.it_value = *rqtp;
	SpinLockIrqGuard guard(timer.it_lock);
	error = posix_cpu_timer_set(&timer, flags, &it_new, nullptr);
	if (error) {
		guard.unlock();
		posix_cpu_timer_del(&timer);
		return error;
	}
	while (!signal_pending(current)) {
		if (timer.it.cpu.expires == 0) {
			// Fired.
			posix_cpu_timer_del(&timer);
			return 0;
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		guard.call_unlocked([] { schedule(); });
	}

	// Interrupted: note the absolute expiry, stop the timer and learn
	// what was left.
	sample_to_timespec(which_clock, timer.it.cpu.expires, rqtp);
	struct itimerspec zero = zero_it;
	error = posix_cpu_timer_set(&timer, 0, &zero, it);
	if (!error) {
		while (posix_cpu_timer_del(&timer) == TIMER_RETRY)
			guard.call_unlocked([] { cpu_relax(); });
	}
	guard.unlock();
	while (error == TIMER_RETRY) {
		// The tick is firing it right now, so it has expired.
		{
			SpinLockIrqGuard guard(timer.it_lock);
			error = posix_cpu_timer_del(&timer);
		}
		if (!error)
			return 0;
	}
	if (it->it_value.tv_sec == 0 && it->it_value.tv_nsec == 0)
		return 0;
	return -ERESTART_RESTARTBLOCK;
}

long posix_cpu_nsleep_restart(struct restart_block *restart_block);

int posix_cpu_nsleep(const clockid_t which_clock, int flags, struct timespec *rqtp, struct timespec __user *rmtp)
{
	// Sleeping on one's own thread clock would never end.
	if (CPUCLOCK_PERTHREAD(which_clock) &&
	    (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == task_pid_vnr(current)))
		return -EINVAL;
	struct itimerspec it;
	int error = do_cpu_nanosleep(which_clock, flags, rqtp, &it);
	if (error == -ERESTART_RESTARTBLOCK) {
		if (flags & TIMER_ABSTIME)
			return -ERESTARTNOHAND;
		if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
			return -EFAULT;
		struct restart_block *restart_block = &current_thread_info()->restart_block;
		restart_block->fn = posix_cpu_nsleep_restart;
		restart_block->nanosleep.clockid = which_clock;
		restart_block->nanosleep.rmtp = rmtp;
		restart_block->nanosleep.expires = static_cast<u64>(timespec_to_ns(rqtp));
	}
	return error;
}

long posix_cpu_nsleep_restart(struct restart_block *restart_block)
{
	clockid_t which_clock = restart_block->nanosleep.clockid;
	struct timespec t = ns_to_timespec(static_cast<s64>(restart_block->nanosleep.expires));
	struct itimerspec it;
	int error = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t, &it);
	if (error == -ERESTART_RESTARTBLOCK) {
		struct timespec __user *rmtp = restart_block->nanosleep.rmtp;
		if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
			return -EFAULT;
		restart_block->nanosleep.expires = static_cast<u64>(timespec_to_ns(&t));
	}
	return error;
}

// ------------------------------------------------------- clocks 2 and 3

constexpr clockid_t PROCESS_CLOCK = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED);
constexpr clockid_t THREAD_CLOCK = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);

int process_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_getres(PROCESS_CLOCK, tp);
}
int process_cpu_clock_get(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_get(PROCESS_CLOCK, tp);
}
int process_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = PROCESS_CLOCK;
	return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(const clockid_t, int flags, struct timespec *rqtp, struct timespec __user *rmtp)
{
	return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp, rmtp);
}
long process_cpu_nsleep_restart(struct restart_block *)
{
	return -EINVAL;
}
int thread_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_getres(THREAD_CLOCK, tp);
}
int thread_cpu_clock_get(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_get(THREAD_CLOCK, tp);
}
int thread_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = THREAD_CLOCK;
	return posix_cpu_timer_create(timer);
}

} // namespace

extern "C" {

struct k_clock clock_posix_cpu = {
	.clock_getres = posix_cpu_clock_getres,
	.clock_set = posix_cpu_clock_set,
	.clock_get = posix_cpu_clock_get,
	.clock_adj = nullptr,
	.timer_create = posix_cpu_timer_create,
	.nsleep = posix_cpu_nsleep,
	.nsleep_restart = posix_cpu_nsleep_restart,
	.timer_set = posix_cpu_timer_set,
	.timer_del = posix_cpu_timer_del,
	.timer_get = posix_cpu_timer_get,
};

void posix_cpu_timer_schedule(struct k_itimer *timer)
{
	posix_cpu_timer_schedule_locked(timer);
}

void posix_cpu_timers_init(struct task_struct *tsk)
{
	tsk->cputime_expires = {};
	for (auto &head : tsk->cpu_timers)
		INIT_LIST_HEAD(&head);
}

// A new group: its CPU limit (copied from the creator) is watched from the
// start, so its totals are kept from the start.
void posix_cpu_timers_init_group(struct signal_struct *sig)
{
	raw_spin_lock_init(&sig->cputimer.lock);
	unsigned long cpu_limit = __atomic_load_n(&sig->rlim[RLIMIT_CPU].rlim_cur, __ATOMIC_RELAXED);
	if (cpu_limit != RLIM_INFINITY) {
		sig->cputime_expires.stime = rlimit_cpu_ticks(cpu_limit);
		sig->cputimer.running = 1;
	}
	for (auto &head : sig->cpu_timers)
		INIT_LIST_HEAD(&head);
}

void posix_cpu_timers_exit(struct task_struct *tsk)
{
	// How long a thread ran is hard to predict from outside: worth a
	// little to the random pool.
	const u64 runtime = tsk->se.sum_exec_runtime;
	static_assert(sizeof(runtime) == 8);
	add_device_randomness(&runtime, sizeof(runtime));
	cleanup_timers(tsk->cpu_timers);
}

void posix_cpu_timers_exit_group(struct task_struct *tsk)
{
	cleanup_timers(tsk->signal->cpu_timers);
}

void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval)
{
	if (WARN_ON_ONCE(clock_idx == CPUCLOCK_SCHED))
		return;
	u64 now = cpu_timer_sample_group(static_cast<int>(clock_idx), tsk);
	if (oldval) {
		// Report the old value relative to now (a tick when due).
		if (*oldval) {
			if (*oldval <= now)
				*oldval = 1;
			else
				*oldval -= now;
		}
		if (!*newval)
			return;
		*newval += now;
	}
	u64 *slot = cache_slot(&tsk->signal->cputime_expires, static_cast<int>(clock_idx));
	if (*slot == 0 || *slot > *newval)
		*slot = *newval;
}

void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new)
{
	u64 cputime = rlimit_cpu_ticks(rlim_new);
	unsigned long flags;
	if (!lock_task_sighand(task, &flags))
		return;
	set_process_cpu_timer(task, CPUCLOCK_PROF, &cputime, nullptr);
	unlock_task_sighand(task, &flags);
}

// Called last by every tick, interrupts off, for the current task.
void run_posix_cpu_timers(struct task_struct *tsk)
{
	WARN_ON_ONCE(!irqs_disabled());
	if (!fastpath_timer_check(tsk))
		return;
	unsigned long flags;
	if (!lock_task_sighand(tsk, &flags))
		return;
	LIST_HEAD(firing);
	check_thread_timers(tsk, &firing);
	if (__atomic_load_n(&tsk->signal->cputimer.running, __ATOMIC_RELAXED))
		check_process_timers(tsk, &firing);
	unlock_task_sighand(tsk, &flags);

	// Fire outside the siglock: the timer locks come first elsewhere.
	// firing keeps deleters and resetters off meanwhile.
	struct k_itimer *timer, *next;
	list_for_each_entry_safe(timer, next, &firing, it.cpu.entry) {
		SpinLockGuard guard(timer->it_lock);
		list_del_init(&timer->it.cpu.entry);
		int cpu_firing = timer->it.cpu.firing;
		timer->it.cpu.firing = 0;
		// -1: a reset raced with this expiry and already counted it.
		if (likely(cpu_firing >= 0))
			cpu_timer_fire(timer);
	}
}

} // extern "C"

// ------------------------------------------------------- interval timers

namespace {

void get_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct itimerval *const value)
{
	struct cpu_itimer *it = &tsk->signal->it[clock_id];
	u64 cval, cinterval;
	{
		SpinLockIrqGuard guard(tsk->sighand->siglock);
		cval = it->expires;
		cinterval = it->incr;
		if (cval) {
			struct task_cputime cputime;
			thread_group_cputimer(tsk, &cputime);
			u64 t = clock_id == CPUCLOCK_PROF ? cputime.utime + cputime.stime : cputime.utime;
			cval = cval < t ? 1 : cval - t;
		}
	}
	jiffies_to_timeval(static_cast<unsigned long>(cval), &value->it_value);
	jiffies_to_timeval(static_cast<unsigned long>(cinterval), &value->it_interval);
}

struct timeval itimer_get_remtime(struct hrtimer *timer)
{
	ktime_t rem = hrtimer_get_remaining(timer);
	// Racing with expiry: report a microsecond rather than nothing.
	if (hrtimer_active(timer)) {
		if (rem <= 0)
			rem = NSEC_PER_USEC;
	} else {
		rem = 0;
	}
	return ktime_to_timeval(rem);
}

void set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, const struct itimerval *const value,
		    struct itimerval *const ovalue);

} // namespace

extern "C" {

int do_getitimer(int which, struct itimerval *value)
{
	struct task_struct *tsk = current;
	switch (which) {
	case ITIMER_REAL: {
		SpinLockIrqGuard guard(tsk->sighand->siglock);
		value->it_value = itimer_get_remtime(&tsk->signal->real_timer);
		value->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
		return 0;
	}
	case ITIMER_VIRTUAL:
		get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
		return 0;
	case ITIMER_PROF:
		get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
		return 0;
	default:
		return -EINVAL;
	}
}

long SyS_getitimer(int which, struct itimerval __user *value)
{
	if (!value)
		return -EFAULT;
	struct itimerval get_buffer;
	int error = do_getitimer(which, &get_buffer);
	if (!error && copy_to_user(value, &get_buffer, sizeof(get_buffer)))
		error = -EFAULT;
	return error;
}

enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
	struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);
	trace_itimer_expire(ITIMER_REAL, sig->leader_pid, 0);
	kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->leader_pid);
	// Re-armed when the signal is taken.
	return HRTIMER_NORESTART;
}

} // extern "C"

namespace {

void set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, const struct itimerval *const value,
		    struct itimerval *const ovalue)
{
	struct cpu_itimer *it = &tsk->signal->it[clock_id];
	u32 error, incr_error;
	u64 nval = timeval_to_cputime_ticks(&value->it_value, &error);
	u64 ninterval = timeval_to_cputime_ticks(&value->it_interval, &incr_error);
	u64 oval, ointerval;
	{
		SpinLockIrqGuard guard(tsk->sighand->siglock);
		oval = it->expires;
		ointerval = it->incr;
		if (oval || nval) {
			// A tick more, so that it never fires early.
			if (nval > 0)
				nval += 1;
			set_process_cpu_timer(tsk, clock_id, &nval, &oval);
		}
		it->expires = nval;
		it->incr = ninterval;
		it->error = error;
		it->incr_error = incr_error;
		trace_itimer_state(clock_id == CPUCLOCK_VIRT ? ITIMER_VIRTUAL : ITIMER_PROF, value, nval);
	}
	if (ovalue) {
		jiffies_to_timeval(static_cast<unsigned long>(oval), &ovalue->it_value);
		jiffies_to_timeval(static_cast<unsigned long>(ointerval), &ovalue->it_interval);
	}
}

} // namespace

extern "C" {

int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue)
{
	struct task_struct *tsk = current;
	if (!timeval_valid(&value->it_value) || !timeval_valid(&value->it_interval))
		return -EINVAL;
	switch (which) {
	case ITIMER_REAL:
		for (;;) {
			SpinLockIrqGuard siglock(tsk->sighand->siglock);
			struct hrtimer *timer = &tsk->signal->real_timer;
			if (ovalue) {
				ovalue->it_value = itimer_get_remtime(timer);
				ovalue->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
			}
			// The callback runs elsewhere: let it finish.
			if (hrtimer_try_to_cancel(timer) < 0) {
				siglock.unlock();
				cpu_relax();
				continue;
			}
			ktime_t expires = timeval_to_ktime(value->it_value);
			if (expires != 0) {
				tsk->signal->it_real_incr = timeval_to_ktime(value->it_interval);
				hrtimer_start(timer, expires, HRTIMER_MODE_REL);
			} else {
				tsk->signal->it_real_incr = 0;
			}
			trace_itimer_state(ITIMER_REAL, value, 0);
			return 0;
		}
	case ITIMER_VIRTUAL:
		set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
		return 0;
	case ITIMER_PROF:
		set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
		return 0;
	default:
		return -EINVAL;
	}
}

unsigned int alarm_setitimer(unsigned int seconds)
{
	struct itimerval it_new = {}, it_old = {};
	it_new.it_value.tv_sec = seconds;
	do_setitimer(ITIMER_REAL, &it_new, &it_old);
	// Never report 0 for a pending alarm; round to the nearest second.
	if ((!it_old.it_value.tv_sec && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000)
		it_old.it_value.tv_sec++;
	return static_cast<unsigned int>(it_old.it_value.tv_sec);
}

long SyS_alarm(unsigned int seconds)
{
	return alarm_setitimer(seconds);
}

long SyS_setitimer(int which, struct itimerval __user *value, struct itimerval __user *ovalue)
{
	static bool warned;
	struct itimerval set_buffer, get_buffer;
	if (value) {
		if (copy_from_user(&set_buffer, value, sizeof(set_buffer)))
			return -EFAULT;
	} else {
		memset(&set_buffer, 0, sizeof(set_buffer));
		if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
			printk(KERN_WARNING "%s calls setitimer() with new_value NULL pointer."
					    " Misfeature support will be removed\n",
			       current->comm);
	}
	int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
	if (error || !ovalue)
		return error;
	if (copy_to_user(ovalue, &get_buffer, sizeof(get_buffer)))
		return -EFAULT;
	return 0;
}

} // extern "C"

static int __init init_posix_cpu_timers(void)
{
	struct k_clock process = {};
	process.clock_getres = process_cpu_clock_getres;
	process.clock_get = process_cpu_clock_get;
	process.timer_create = process_cpu_timer_create;
	process.nsleep = process_cpu_nsleep;
	process.nsleep_restart = process_cpu_nsleep_restart;
	struct k_clock thread = {};
	thread.clock_getres = thread_cpu_clock_getres;
	thread.clock_get = thread_cpu_clock_get;
	thread.timer_create = thread_cpu_timer_create;
	posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
	posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &thread);

	struct timespec ts;
	jiffies_to_timespec(1, &ts);
	onecputick = static_cast<u32>(ts.tv_nsec);
	WARN_ON(ts.tv_sec != 0);
	return 0;
}
device_initcall(init_posix_cpu_timers);
