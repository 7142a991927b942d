// The kernel side of NTP: the clock discipline that the timekeeping core
// follows. All of it runs under the timekeeper lock.
#pragma once

#include <uapi/varno/time.h>
#include <uapi/varno/timex.h>
#include <varno/init.h>
#include <varno/types.h>


// Scale of NTP's nanosecond values: nanoseconds times 2^32.
constexpr int NTP_SCALE_SHIFT = 32;
// One NTP interval is one tick.
constexpr long NTP_INTERVAL_FREQ = 250;
constexpr s64 NTP_INTERVAL_LENGTH = 1000000000LL / NTP_INTERVAL_FREQ;

extern "C" {
// Tick length as user programs see it (microseconds at 100 ticks a
// second), and in nanoseconds.
extern unsigned long tick_usec;
extern unsigned long tick_nsec;

void ntp_init(void);
void ntp_clear(void);
// The length of the current tick in NTP-scaled nanoseconds.
u64 ntp_tick_length(void);
// Called once per elapsed second; returns the leap to apply: -1 inserts a
// second (the clock steps back), +1 deletes one.
int second_overflow(unsigned long secs);
// Checks a request before the lock is taken: 0, -EINVAL or -EPERM.
int ntp_validate_timex(struct timex *txc);
// Applies a validated request; returns the clock state.
int __do_adjtimex(struct timex *txc, struct timespec *ts, s32 *time_tai);
void ntp_notify_cmos_timer(void);
// The "ntp_tick_adj=" boot option: a constant frequency correction in
// nanoseconds per second. Always returns 1 (the option is taken).
int __init ntp_tick_adj_setup(char *str);
// When to write the battery-backed clock next, after a write at `now`
// that returned `fail` (1 when none was tried).
struct timespec ntp_sync_cmos_next(struct timespec now, int fail);
}
