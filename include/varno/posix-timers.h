// POSIX clocks and timers: the per-clock operation tables, the timers of a
// thread group, and the CPU-time clocks.
#pragma once

#include <uapi/varno/time.h>
#include <varno/hrtimer.h>
#include <varno/ktime.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

#ifndef __user
#define __user
#endif

struct task_struct;
struct restart_block;
struct timex;
struct k_itimer;

// The operations of one clock id; any may be absent. All return 0 or a
// negative error; timer_set and timer_del may return 1 (retry: the
// timer's callback is running).
struct k_clock {
	int (*clock_getres)(const clockid_t which_clock, struct timespec *tp);
	int (*clock_set)(const clockid_t which_clock, const struct timespec *tp);
	int (*clock_get)(const clockid_t which_clock, struct timespec *tp);
	int (*clock_adj)(const clockid_t which_clock, struct timex *tx);
	int (*timer_create)(struct k_itimer *timer);
	int (*nsleep)(const clockid_t which_clock, int flags, struct timespec *rqtp,
		      struct timespec __user *rmtp);
	long (*nsleep_restart)(struct restart_block *restart_block);
	int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
			 struct itimerspec *old_setting);
	int (*timer_del)(struct k_itimer *timr);
	int (*timer_get)(struct k_itimer *timr, struct itimerspec *cur_setting);
};

// A CPU-time timer: armed while on one of its task's sorted lists.
struct cpu_timer_list {
	struct list_head entry;
	u64 expires; // absolute sample; 0 = disarmed
	u64 incr;    // reload interval; 0 = one-shot
	struct task_struct *task;
	int firing;  // 1 on a firing list, -1 when a reset collided with firing
};

// CPU-clock ids: negative; bits 0-1 the sample kind, bit 2 per-thread,
// the rest the complemented pid.
constexpr int CPUCLOCK_PROF = 0;
constexpr int CPUCLOCK_VIRT = 1;
constexpr int CPUCLOCK_SCHED = 2;
constexpr int CPUCLOCK_MAX = 3;
constexpr int CPUCLOCK_CLOCK_MASK = 3;
constexpr int CPUCLOCK_PERTHREAD_MASK = 4;
constexpr clockid_t CLOCKFD = CPUCLOCK_MAX;

static constexpr pid_t CPUCLOCK_PID(clockid_t clock) { return static_cast<pid_t>(~(clock >> 3)); }
static constexpr bool CPUCLOCK_PERTHREAD(clockid_t clock) { return (clock & CPUCLOCK_PERTHREAD_MASK) != 0; }
static constexpr int CPUCLOCK_WHICH(clockid_t clock) { return clock & CPUCLOCK_CLOCK_MASK; }
static constexpr clockid_t MAKE_PROCESS_CPUCLOCK(pid_t pid, int clock)
{
	return static_cast<clockid_t>((~static_cast<unsigned>(pid) << 3) | static_cast<unsigned>(clock));
}
static constexpr clockid_t MAKE_THREAD_CPUCLOCK(pid_t tid, int clock)
{
	return MAKE_PROCESS_CPUCLOCK(tid, clock) | CPUCLOCK_PERTHREAD_MASK;
}
static_assert(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED) == -6);
static_assert(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED) == -2);
static_assert(CPUCLOCK_PID(MAKE_PROCESS_CPUCLOCK(1234, CPUCLOCK_VIRT)) == 1234);

extern "C" {
// The tick's check of the current task's CPU-time timers and limits.
void run_posix_cpu_timers(struct task_struct *tsk);
void posix_timers_register_clock(const clockid_t clock_id, struct k_clock *new_clock);
// The table serving a clock id, or null for an id nothing serves.
struct k_clock *clockid_to_kclock(const clockid_t id);
long clock_nanosleep_restart(struct restart_block *restart_block);
}
