// The timer trace events (system "timer"): wheel timers initialised,
// started, expired and cancelled; the same for high-resolution timers;
// interval timers set and expired; the tick stopped on idle. Records
// start with the tracing header; their layouts are seen by user space,
// hence the asserts.
#pragma once

#include <uapi/varno/time.h>
#include <varno/ftrace_event.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/pid.h>
#include <varno/timer.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_timer_init;
extern struct tracepoint __tracepoint_timer_start;
extern struct tracepoint __tracepoint_timer_expire_entry;
extern struct tracepoint __tracepoint_timer_expire_exit;
extern struct tracepoint __tracepoint_timer_cancel;
extern struct tracepoint __tracepoint_hrtimer_init;
extern struct tracepoint __tracepoint_hrtimer_start;
extern struct tracepoint __tracepoint_hrtimer_expire_entry;
extern struct tracepoint __tracepoint_hrtimer_expire_exit;
extern struct tracepoint __tracepoint_hrtimer_cancel;
extern struct tracepoint __tracepoint_itimer_state;
extern struct tracepoint __tracepoint_itimer_expire;
extern struct tracepoint __tracepoint_tick_stop;
}

// CPU time in ticks, as the interval timers count it.
using cputime_t = u64;

// (timer)
inline constexpr tracepoint_event<__tracepoint_timer_init, struct timer_list *> trace_timer_init;
// (timer, its new expiry), before it is queued.
inline constexpr tracepoint_event<__tracepoint_timer_start, struct timer_list *, unsigned long> trace_timer_start;
// (timer): before and after its callback.
inline constexpr tracepoint_event<__tracepoint_timer_expire_entry, struct timer_list *> trace_timer_expire_entry;
inline constexpr tracepoint_event<__tracepoint_timer_expire_exit, struct timer_list *> trace_timer_expire_exit;
// (timer), as it leaves its wheel.
inline constexpr tracepoint_event<__tracepoint_timer_cancel, struct timer_list *> trace_timer_cancel;

// (timer, clock, mode) as asked, before the clock is mapped.
inline constexpr tracepoint_event<__tracepoint_hrtimer_init, struct hrtimer *, clockid_t, enum hrtimer_mode>
	trace_hrtimer_init;
// (timer), as it is queued.
inline constexpr tracepoint_event<__tracepoint_hrtimer_start, struct hrtimer *> trace_hrtimer_start;
// (timer, the base's time): before and after its callback.
inline constexpr tracepoint_event<__tracepoint_hrtimer_expire_entry, struct hrtimer *, ktime_t *>
	trace_hrtimer_expire_entry;
inline constexpr tracepoint_event<__tracepoint_hrtimer_expire_exit, struct hrtimer *> trace_hrtimer_expire_exit;
// (timer), as a queued timer is removed for cancel, restart or migration.
inline constexpr tracepoint_event<__tracepoint_hrtimer_cancel, struct hrtimer *> trace_hrtimer_cancel;

// (ITIMER_REAL/VIRTUAL/PROF, the new value, the absolute expiry in ticks or 0)
inline constexpr tracepoint_event<__tracepoint_itimer_state, int, const struct itimerval *, cputime_t>
	trace_itimer_state;
// (which, the process's leader pid, the sample that reached the expiry)
inline constexpr tracepoint_event<__tracepoint_itimer_expire, int, struct pid *, cputime_t> trace_itimer_expire;

// (whether the tick stopped, why not)
inline constexpr tracepoint_event<__tracepoint_tick_stop, int, const char *> trace_tick_stop;

// timer_init, timer_expire_exit, timer_cancel
struct timer_class_record {
	struct trace_entry ent;
	void *timer;

	void assign(struct timer_list *t) { timer = t; }
};
static_assert(__builtin_offsetof(timer_class_record, timer) == 8);
static_assert(sizeof(timer_class_record) == 16);

struct timer_start_record {
	struct trace_entry ent;
	void *timer;
	void *function;
	unsigned long expires;
	unsigned long now;

	void assign(struct timer_list *t, unsigned long when)
	{
		timer = t;
		function = reinterpret_cast<void *>(t->function);
		expires = when;
		now = jiffies;
	}
};
static_assert(__builtin_offsetof(timer_start_record, function) == 16);
static_assert(__builtin_offsetof(timer_start_record, expires) == 24);
static_assert(__builtin_offsetof(timer_start_record, now) == 32);
static_assert(sizeof(timer_start_record) == 40);

struct timer_expire_entry_record {
	struct trace_entry ent;
	void *timer;
	unsigned long now;
	void *function;

	void assign(struct timer_list *t)
	{
		timer = t;
		now = jiffies;
		function = reinterpret_cast<void *>(t->function);
	}
};
static_assert(__builtin_offsetof(timer_expire_entry_record, now) == 16);
static_assert(__builtin_offsetof(timer_expire_entry_record, function) == 24);
static_assert(sizeof(timer_expire_entry_record) == 32);

struct hrtimer_init_record {
	struct trace_entry ent;
	void *hrtimer;
	clockid_t clockid;
	enum hrtimer_mode mode;

	void assign(struct hrtimer *t, clockid_t id, enum hrtimer_mode m)
	{
		hrtimer = t;
		clockid = id;
		mode = m;
	}
};
static_assert(__builtin_offsetof(hrtimer_init_record, clockid) == 16);
static_assert(__builtin_offsetof(hrtimer_init_record, mode) == 20);
static_assert(sizeof(hrtimer_init_record) == 24);

struct hrtimer_start_record {
	struct trace_entry ent;
	void *hrtimer;
	void *function;
	s64 expires;
	s64 softexpires;

	void assign(struct hrtimer *t)
	{
		hrtimer = t;
		function = reinterpret_cast<void *>(t->function);
		expires = hrtimer_get_expires(t);
		softexpires = hrtimer_get_softexpires(t);
	}
};
static_assert(__builtin_offsetof(hrtimer_start_record, function) == 16);
static_assert(__builtin_offsetof(hrtimer_start_record, expires) == 24);
static_assert(__builtin_offsetof(hrtimer_start_record, softexpires) == 32);
static_assert(sizeof(hrtimer_start_record) == 40);

struct hrtimer_expire_entry_record {
	struct trace_entry ent;
	void *hrtimer;
	s64 now;
	void *function;

	void assign(struct hrtimer *t, ktime_t *when)
	{
		hrtimer = t;
		now = *when;
		function = reinterpret_cast<void *>(t->function);
	}
};
static_assert(__builtin_offsetof(hrtimer_expire_entry_record, now) == 16);
static_assert(__builtin_offsetof(hrtimer_expire_entry_record, function) == 24);
static_assert(sizeof(hrtimer_expire_entry_record) == 32);

// hrtimer_expire_exit, hrtimer_cancel
struct hrtimer_class_record {
	struct trace_entry ent;
	void *hrtimer;

	void assign(struct hrtimer *t) { hrtimer = t; }
};
static_assert(__builtin_offsetof(hrtimer_class_record, hrtimer) == 8);
static_assert(sizeof(hrtimer_class_record) == 16);

struct itimer_state_record {
	struct trace_entry ent;
	int which;
	cputime_t expires;
	long value_sec;
	long value_usec;
	long interval_sec;
	long interval_usec;

	void assign(int w, const struct itimerval *v, cputime_t when)
	{
		which = w;
		expires = when;
		value_sec = v->it_value.tv_sec;
		value_usec = v->it_value.tv_usec;
		interval_sec = v->it_interval.tv_sec;
		interval_usec = v->it_interval.tv_usec;
	}
};
static_assert(__builtin_offsetof(itimer_state_record, which) == 8);
static_assert(__builtin_offsetof(itimer_state_record, expires) == 16);
static_assert(__builtin_offsetof(itimer_state_record, value_sec) == 24);
static_assert(__builtin_offsetof(itimer_state_record, value_usec) == 32);
static_assert(__builtin_offsetof(itimer_state_record, interval_sec) == 40);
static_assert(__builtin_offsetof(itimer_state_record, interval_usec) == 48);
static_assert(sizeof(itimer_state_record) == 56);

struct itimer_expire_record {
	struct trace_entry ent;
	int which;
	pid_t pid;
	cputime_t now;

	void assign(int w, struct pid *p, cputime_t sample)
	{
		which = w;
		pid = pid_nr(p);
		now = sample;
	}
};
static_assert(__builtin_offsetof(itimer_expire_record, pid) == 12);
static_assert(__builtin_offsetof(itimer_expire_record, now) == 16);
static_assert(sizeof(itimer_expire_record) == 24);

// The reason follows the fixed part.
struct tick_stop_record {
	struct trace_entry ent;
	int success;
	u32 msg;

	static size_t dynamic_size(int, const char *why) { return ftrace_str_size(why); }
	void assign(int ok, const char *why)
	{
		success = ok;
		ftrace_str_packer(this, sizeof(*this)).assign(&msg, why);
	}
};
static_assert(__builtin_offsetof(tick_stop_record, success) == 8);
static_assert(__builtin_offsetof(tick_stop_record, msg) == 12);
static_assert(sizeof(tick_stop_record) == 16);
