// The per-processor tick timer and tickless idle: the record each
// processor keeps about its emulated tick, and the calls the idle loop and
// the interrupt entry make into it.
#pragma once

#include <varno/hrtimer.h>
#include <varno/ktime.h>
#include <varno/types.h>

enum tick_nohz_mode {
	NOHZ_MODE_INACTIVE = 0, // periodic: the device ticks by itself
	NOHZ_MODE_LOWRES = 1,   // the device is reprogrammed for every tick
	NOHZ_MODE_HIGHRES = 2,  // the tick is a high-resolution timer
};

// One per processor. Written by its own processor with interrupts off;
// other processors read the idle times without a lock.
struct tick_sched {
	struct hrtimer sched_timer;    // the emulated tick; expiry = next tick
	unsigned long check_clocks;    // bit 0: may switch to one-shot (atomic)
	enum tick_nohz_mode nohz_mode;
	ktime_t last_tick;             // the tick grid, saved when it stopped
	int inidle;                    // between idle entry and exit
	int tick_stopped;
	unsigned long idle_jiffies;    // jiffies idle ticks are counted from
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	int idle_active;               // idle time is being counted
	ktime_t idle_entrytime;
	ktime_t idle_waketime;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	ktime_t iowait_sleeptime;
	ktime_t sleep_length;
	unsigned long last_jiffies;
	unsigned long next_jiffies;
	ktime_t idle_expires;
	int do_timer_last;             // held the do_timer duty when it stopped
};

extern "C" {
extern int tick_nohz_enabled;
extern int tick_nohz_active;

struct tick_sched *tick_get_tick_sched(int cpu);
void tick_nohz_idle_enter(void);
void tick_nohz_idle_exit(void);
void tick_nohz_irq_exit(void);
void tick_irq_enter(void);
ktime_t tick_nohz_get_sleep_length(void);
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);
// Whether the broadcast device is about to wake this processor for an
// event that expired while it slept: the idle loop then polls.
int tick_check_broadcast_expired(void);
// For a broadcast that arrives as an ordinary interrupt: runs this
// processor's tick handler; -ENODEV without tick device, -EINVAL without
// handler.
int tick_receive_broadcast(void);
}
