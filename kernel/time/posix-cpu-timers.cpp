// CPU-time clocks: the processor time consumed by a thread or a whole
// process, as clocks 2 (process), 3 (thread) and the negative ids that
// name another thread or process.
//
// Present form: tasks carry no CPU-time counters yet (the scheduler's
// accounting fills them), so every sample reads 0 and no CPU-time timer or
// limit can be armed; the tick has nothing to check. The clock ids, their
// checks and resolutions are final.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/pid.h>
#include <varno/posix-timers.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/time.h>

#include "posix-timers_internal.h"

namespace {

// The sample of one kind for a thread or its whole process: CPU-time
// ticks for the profiling and virtual clocks, nanoseconds for the
// scheduler clock.
u64 cpu_clock_sample(int, struct task_struct *, bool)
{
	return 0;
}

struct task_struct *lookup_task(pid_t pid)
{
	return find_task_by_pid_ns(pid, &init_pid_ns);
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

void sample_to_timespec(const clockid_t which_clock, u64 sample, struct timespec *tp)
{
	if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
		*tp = ns_to_timespec(static_cast<s64>(sample));
	else
		jiffies_to_timespec(static_cast<unsigned long>(sample), tp);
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

int posix_cpu_clock_get(const clockid_t which_clock, struct timespec *tp)
{
	if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	pid_t pid = CPUCLOCK_PID(which_clock);
	bool thread = CPUCLOCK_PERTHREAD(which_clock);
	u64 sample;
	if (pid == 0) {
		sample = cpu_clock_sample(CPUCLOCK_WHICH(which_clock), current, !thread);
	} else {
		rcu_read_lock();
		struct task_struct *p = lookup_task(pid);
		int error = 0;
		if (!p)
			error = -EINVAL;
		else if (thread && !same_thread_group(p, current))
			error = -EINVAL;
		else if (!thread && !(p == current || thread_group_leader(p)))
			error = -EINVAL;
		else
			sample = cpu_clock_sample(CPUCLOCK_WHICH(which_clock), p, !thread);
		rcu_read_unlock();
		if (error)
			return error;
	}
	sample_to_timespec(which_clock, sample, tp);
	return 0;
}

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
int thread_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_getres(THREAD_CLOCK, tp);
}
int thread_cpu_clock_get(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_get(THREAD_CLOCK, tp);
}

} // namespace

extern "C" {

struct k_clock clock_posix_cpu = {
	.clock_getres = posix_cpu_clock_getres,
	.clock_set = posix_cpu_clock_set,
	.clock_get = posix_cpu_clock_get,
};

void run_posix_cpu_timers(struct task_struct *)
{
}

} // extern "C"

static int __init init_posix_cpu_timers(void)
{
	struct k_clock process = {};
	process.clock_getres = process_cpu_clock_getres;
	process.clock_get = process_cpu_clock_get;
	struct k_clock thread = {};
	thread.clock_getres = thread_cpu_clock_getres;
	thread.clock_get = thread_cpu_clock_get;
	posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
	posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &thread);
	return 0;
}
device_initcall(init_posix_cpu_timers);
