// High-resolution timers: nanosecond expiries on one of four clocks.
//
// Each processor keeps one time-ordered queue per clock. Callbacks run with
// interrupts off (from the tick in low-resolution mode) and must not sleep;
// a callback must not hrtimer_cancel its own timer.
#pragma once

#include <varno/ktime.h>
#include <varno/percpu.h>
#include <varno/spinlock_types.h>
#include <varno/timerqueue.h>
#include <varno/types.h>

struct task_struct;
struct timespec;
struct restart_block;
struct hrtimer_clock_base;
struct hrtimer_cpu_base;
struct clock_event_device;

enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0,
	HRTIMER_MODE_REL = 1,
	HRTIMER_MODE_PINNED = 2,
	HRTIMER_MODE_ABS_PINNED = 2,
	HRTIMER_MODE_REL_PINNED = 3,
};

enum hrtimer_restart {
	HRTIMER_NORESTART = 0,
	HRTIMER_RESTART = 1,
};

// Bits of hrtimer::state; 0 is inactive.
constexpr unsigned long HRTIMER_STATE_INACTIVE = 0x00;
constexpr unsigned long HRTIMER_STATE_ENQUEUED = 0x01;
constexpr unsigned long HRTIMER_STATE_CALLBACK = 0x02;
constexpr unsigned long HRTIMER_STATE_MIGRATE = 0x04;

struct hrtimer {
	struct timerqueue_node node; // node.expires: the hard expiry
	ktime_t _softexpires;        // the earliest time the timer may run
	enum hrtimer_restart (*function)(struct hrtimer *);
	struct hrtimer_clock_base *base; // null while moving between processors
	unsigned long state;
	int start_pid;
	void *start_site;
	char start_comm[16];
};

struct hrtimer_sleeper {
	struct hrtimer timer;
	struct task_struct *task; // null once woken
};

enum hrtimer_base_type {
	HRTIMER_BASE_MONOTONIC = 0,
	HRTIMER_BASE_REALTIME = 1,
	HRTIMER_BASE_BOOTTIME = 2,
	HRTIMER_BASE_TAI = 3,
	HRTIMER_MAX_CLOCK_BASES = 4,
};

struct hrtimer_clock_base {
	struct hrtimer_cpu_base *cpu_base;
	int index;
	clockid_t clockid;
	struct timerqueue_head active;
	ktime_t resolution;
	ktime_t (*get_time)(void);
	ktime_t softirq_time;
	ktime_t offset; // this clock minus the monotonic clock
};

struct hrtimer_cpu_base {
	raw_spinlock_t lock; // guards everything below and the four queues
	unsigned int active_bases;
	unsigned int clock_was_set;
	ktime_t expires_next;
	int hres_active;
	int hang_detected;
	unsigned long nr_events;
	unsigned long nr_retries;
	unsigned long nr_hangs;
	ktime_t max_hang_time;
	struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

// Each processor's timer trees and high-resolution state
// (kernel/time/hrtimer.cpp).
DECLARE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

extern "C" {
extern int hrtimer_hres_enabled;

// The text of /proc/timer_list, printed to the kernel log.
void sysrq_timer_list_show(void);

void hrtimer_init(struct hrtimer *timer, clockid_t which_clock, enum hrtimer_mode mode);
int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode mode);
int hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long delta_ns,
			   const enum hrtimer_mode mode);
int __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long delta_ns,
			     const enum hrtimer_mode mode, int wakeup);
int hrtimer_try_to_cancel(struct hrtimer *timer);
int hrtimer_cancel(struct hrtimer *timer);
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
ktime_t hrtimer_get_remaining(const struct hrtimer *timer);
int hrtimer_get_res(const clockid_t which_clock, struct timespec *tp);
ktime_t hrtimer_get_next_event(void);
void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task);

void hrtimer_interrupt(struct clock_event_device *dev);
void hrtimer_run_queues(void);
void hrtimer_run_pending(void);
void hrtimer_peek_ahead_timers(void);
void clock_was_set(void);
// Marks the cancel-on-set timerfds after the realtime clock was set.
void timerfd_clock_was_set(void);
void clock_was_set_delayed(void);
void hrtimers_resume(void);
void hrtimers_init(void);

long hrtimer_nanosleep(struct timespec *rqtp, struct timespec *rmtp, const enum hrtimer_mode mode,
		       const clockid_t clockid);
long hrtimer_nanosleep_restart(struct restart_block *restart_block);
long SyS_nanosleep(struct timespec *rqtp, struct timespec *rmtp);

int schedule_hrtimeout_range_clock(ktime_t *expires, unsigned long delta, const enum hrtimer_mode mode,
				   int clock);
int schedule_hrtimeout_range(ktime_t *expires, unsigned long delta, const enum hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode);
}

static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
	timer->node.expires = time;
	timer->_softexpires = time;
}
static inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, unsigned long delta)
{
	timer->_softexpires = time;
	timer->node.expires = ktime_add_safe(time, static_cast<ktime_t>(delta));
}
static inline void hrtimer_add_expires_ns(struct hrtimer *timer, u64 ns)
{
	timer->node.expires = ktime_add_safe(timer->node.expires, static_cast<ktime_t>(ns));
	timer->_softexpires = ktime_add_safe(timer->_softexpires, static_cast<ktime_t>(ns));
}
static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer) { return timer->_softexpires; }
static inline s64 hrtimer_get_expires_ns(const struct hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_expires_remaining(const struct hrtimer *timer)
{
	return timer->node.expires - timer->base->get_time();
}

// Queued or running its callback.
static inline int hrtimer_active(const struct hrtimer *timer)
{
	return timer->state != HRTIMER_STATE_INACTIVE;
}
static inline int hrtimer_is_queued(const struct hrtimer *timer)
{
	return (timer->state & HRTIMER_STATE_ENQUEUED) != 0;
}
static inline int hrtimer_callback_running(const struct hrtimer *timer)
{
	return (timer->state & HRTIMER_STATE_CALLBACK) != 0;
}

// Restarts a running periodic timer `interval` after now.
static inline u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
	return hrtimer_forward(timer, timer->base->get_time(), interval);
}
static inline int hrtimer_start_expires(struct hrtimer *timer, enum hrtimer_mode mode)
{
	ktime_t soft = timer->_softexpires;
	return hrtimer_start_range_ns(timer, soft, static_cast<unsigned long>(timer->node.expires - soft), mode);
}
static inline int hrtimer_restart(struct hrtimer *timer)
{
	// Keeps the slack range: a restart at the soft expiry alone would
	// pin the timer to it.
	return hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}
