// POSIX clocks and timers: the per-clock operation tables, the timers of a
// thread group, and the CPU-time clocks.
#pragma once

#include <varno/compiler.h>

#include <uapi/varno/sigevent.h>
#include <uapi/varno/time.h>
#include <varno/alarmtimer.h>
#include <varno/hrtimer.h>
#include <varno/ktime.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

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

// The lowest bit of it_requeue_pending: a periodic timer's signal is
// queued and the timer waits to be re-armed on delivery.
constexpr int REQUEUE_PENDING = 1;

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

struct signal_struct;
struct siginfo;
struct itimerval;

// A POSIX timer; one per timer_create, owned by its thread group.
struct k_itimer {
	struct list_head list;    // in the group's posix_timers
	struct hlist_node t_hash; // in the id hash
	spinlock_t it_lock;
	clockid_t it_clock;
	__kernel_timer_t it_id;
	// Overruns since the last signal was queued (-1 after a delivery),
	// and the count timer_getoverrun reports.
	int it_overrun;
	int it_overrun_last;
	// Generation count; the lowest bit is set while the signal of a
	// periodic timer is queued and the timer waits to be re-armed.
	int it_requeue_pending;
	int it_sigev_notify;
	// The owning group (null once deleted) and the thread or group to
	// signal.
	struct signal_struct *it_signal;
	union {
		struct pid *it_pid;
		struct task_struct *it_process;
	};
	struct sigqueue *sigq;
	union {
		struct {
			struct hrtimer timer;
			ktime_t interval;
		} real;
		struct cpu_timer_list cpu;
		struct {
			struct alarm alarmtimer;
			ktime_t interval;
		} alarm;
		struct {
			unsigned int clock;
			unsigned int node;
			unsigned long incr;
			unsigned long expires;
		} mmtimer;
		struct callback_head rcu;
	} it;
};

extern "C" {
// The tick's check of the current task's CPU-time timers and limits.
void run_posix_cpu_timers(struct task_struct *tsk);
// Start-up state of a new task's and a new group's CPU-time timers.
void posix_cpu_timers_init(struct task_struct *tsk);
void posix_cpu_timers_init_group(struct signal_struct *sig);
// At exit: detach a thread's (and a dead group's) CPU-time timer lists.
void posix_cpu_timers_exit(struct task_struct *tsk);
void posix_cpu_timers_exit_group(struct task_struct *tsk);
// A new RLIMIT_CPU soft limit, in seconds.
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);
void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval);
// ITIMER_REAL's expiry: SIGALRM to the process.
enum hrtimer_restart it_real_fn(struct hrtimer *timer);
int do_getitimer(int which, struct itimerval *value);
int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue);
unsigned int alarm_setitimer(unsigned int seconds);
// Signal delivery's re-arm of a periodic timer whose signal was taken.
void do_schedule_next_timer(struct siginfo *info);
// Re-arms a periodic CPU-time timer; it_lock held.
void posix_cpu_timer_schedule(struct k_itimer *timer);
// Deletes every POSIX timer of a dying group.
void exit_itimers(struct signal_struct *sig);
// Queues the timer's signal; 1 when it is ignored, else 0.
int posix_timer_event(struct k_itimer *timr, int si_private);
void posix_timers_register_clock(const clockid_t clock_id, struct k_clock *new_clock);
// The table serving a clock id, or null for an id nothing serves.
struct k_clock *clockid_to_kclock(const clockid_t id);
long clock_nanosleep_restart(struct restart_block *restart_block);
}
