// The system's clocks: wall-clock (real), monotonic, raw monotonic, boot
// and TAI time, kept from the current clock source and steered by NTP.
//
// Readers are lock-free: they retry while a writer moves timekeeper_seq.
// Writers serialise on timekeeper_lock with interrupts saved.
#pragma once

#include <uapi/varno/time.h>
#include <varno/ktime.h>
#include <varno/seqlock.h>
#include <varno/types.h>

struct clocksource;
struct notifier_block;
struct timekeeper;
struct timex;

extern "C" {
// Publish the timekeeper's state and the time zone to the vDSO's data
// page (arch/x86/kernel/vdso.cpp); called with the timekeeper lock held.
void update_vsyscall(struct timekeeper *tk);
void update_vsyscall_tz(void);

// Guards jiffies against the tick's update; written by the processor
// holding the do_timer duty.
extern seqlock_t jiffies_lock;
extern int timekeeping_suspended;
extern bool persistent_clock_exist;
// Stop and restart the clocks around system sleep, with interrupts off
// (the suspend sequence, around the core hardware's callbacks).
void timekeeping_suspend(void);
void timekeeping_resume(void);

// Real time; -EAGAIN while timekeeping is suspended.
int __getnstimeofday(struct timespec *ts);
void getnstimeofday(struct timespec *ts);
void do_gettimeofday(struct timeval *tv);
ktime_t ktime_get(void);
ktime_t ktime_get_real(void);
ktime_t ktime_get_boottime(void);
ktime_t ktime_get_clocktai(void);
void ktime_get_ts(struct timespec *ts);
void get_monotonic_boottime(struct timespec *ts);
void timekeeping_clocktai(struct timespec *ts);
void getrawmonotonic(struct timespec *ts);
// Coarse reads: the time of the last tick, without a clock-source read.
struct timespec current_kernel_time(void);
struct timespec __current_kernel_time(void);
unsigned long get_seconds(void);
void get_monotonic_coarse(struct timespec *ts);
void getboottime(struct timespec *ts);
void monotonic_to_bootbased(struct timespec *ts);
ktime_t ktime_get_monotonic_offset(void);
void get_xtime_and_monotonic_and_sleep_offset(struct timespec *xtim, struct timespec *wtom,
					      struct timespec *sleep);
ktime_t ktime_get_update_offsets(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai);
s32 timekeeping_get_tai_offset(void);
int timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);

int do_settimeofday(const struct timespec *tv);
int timekeeping_inject_offset(struct timespec *ts);
void timekeeping_set_tai_offset(s32 tai_offset);
int do_adjtimex(struct timex *txc);
void timekeeping_inject_sleeptime(struct timespec *delta);
int timekeeping_notify(struct clocksource *clock);

// The tick: do_timer with jiffies_lock held for writing, then
// update_wall_time without it; xtime_update does both.
void do_timer(unsigned long ticks);
void update_wall_time(void);
void xtime_update(unsigned long ticks);

int pvclock_gtod_register_notifier(struct notifier_block *nb);
int pvclock_gtod_unregister_notifier(struct notifier_block *nb);

void timekeeping_init(void);
void read_boot_clock(struct timespec *ts);
// The platform's battery-backed clock.
void read_persistent_clock(struct timespec *ts);
int update_persistent_clock(struct timespec now);
}
