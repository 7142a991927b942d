// The timekeeper record, shared by timekeeping and its tests.
#pragma once

#include <uapi/varno/time.h>
#include <varno/clocksource.h>
#include <varno/ktime.h>
#include <varno/types.h>

struct timekeeper {
	struct clocksource *clock;
	// The cycle-to-nanosecond factor in use (steered by NTP) and the
	// source's shift: nanoseconds are held multiplied by 2^shift.
	u32 mult;
	u32 shift;
	cycle_t cycle_interval;  // cycles in one NTP interval (one tick)
	cycle_t cycle_last;      // counter value accumulated up to
	u64 xtime_interval;      // shifted nanoseconds one cycle_interval adds
	s64 xtime_remainder;     // shifted nanoseconds of the ideal interval it misses
	u32 raw_interval;        // plain nanoseconds an interval adds to raw time
	u64 xtime_sec;           // real-time seconds
	u64 xtime_nsec;          // shifted nanoseconds within the second
	s64 ntp_error;           // NTP's elapsed time minus ours, ns * 2^32
	u32 ntp_error_shift;     // 32 - shift
	struct timespec wall_to_monotonic; // monotonic = real + this
	ktime_t offs_real;       // real - monotonic: -wall_to_monotonic
	struct timespec total_sleep_time;
	ktime_t offs_boot;       // boot - monotonic: total_sleep_time
	struct timespec raw_time; // raw monotonic time accumulated
	s32 tai_offset;          // TAI - real, seconds
	ktime_t offs_tai;        // TAI - monotonic
};

// Injected sleeps counted in bin `bin` (0 for under a second, else those of
// 2^(bin-1) to 2^bin seconds); 0 beyond the 32 bins.
unsigned int tk_debug_sleep_time_count(unsigned int bin);
