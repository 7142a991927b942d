// Timer-wheel timers: low-resolution timers counted in jiffies.
//
// A timer is owned by its caller; it is pending while linked into a wheel.
// Callbacks run in the timer softirq of the wheel's processor, without the
// wheel lock, and must not sleep.
#pragma once

#include <varno/list.h>
#include <varno/types.h>

struct tvec_base;

struct timer_list {
	// Pending exactly while entry.next is non-null.
	struct list_head entry;
	unsigned long expires;
	// The owning wheel, with TIMER_DEFERRABLE and TIMER_IRQSAFE in its two
	// low bits; the pointer part is null while the timer moves.
	struct tvec_base *base;
	void (*function)(unsigned long);
	unsigned long data;
	int slack; // -1: the automatic rule
	int start_pid;
	void *start_site;
	char start_comm[16];
};

// Flags of init_timer_key, kept in the low bits of `base`.
constexpr unsigned int TIMER_DEFERRABLE = 0x1; // no reason to wake an idle processor
constexpr unsigned int TIMER_IRQSAFE = 0x2;    // the callback runs with interrupts off
constexpr unsigned long TIMER_FLAG_MASK = 0x3;

extern "C" {
void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name, void *key);
int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
int mod_timer_pinned(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
int del_timer(struct timer_list *timer);
int try_to_del_timer_sync(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);
void set_timer_slack(struct timer_list *timer, int slack_hz);

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// Per-tick work on every processor; user_tick is 1 when the tick
// interrupted user mode.
void update_process_times(int user_tick);
void run_local_timers(void);
unsigned long get_next_timer_interrupt(unsigned long now);

void init_timers(void);
void init_timer_stats(void);
void timer_stats_update_stats(void *timer, pid_t pid, void *startf, void *timerf,
			      char *comm, unsigned int timer_flag);

// Sleeps (process context). The plain form sleeps in the state the caller
// set; returns the jiffies left, 0 when the time ran out.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);
}

static inline void init_timer(struct timer_list *timer) { init_timer_key(timer, 0, nullptr, nullptr); }
static inline void init_timer_deferrable(struct timer_list *timer)
{
	init_timer_key(timer, TIMER_DEFERRABLE, nullptr, nullptr);
}

static inline void setup_timer(struct timer_list *timer, void (*function)(unsigned long), unsigned long data)
{
	init_timer(timer);
	timer->function = function;
	timer->data = data;
}

static inline void setup_deferrable_timer(struct timer_list *timer, void (*function)(unsigned long),
					  unsigned long data)
{
	init_timer_deferrable(timer);
	timer->function = function;
	timer->data = data;
}

static inline int timer_pending(const struct timer_list *timer)
{
	return timer->entry.next != nullptr;
}
