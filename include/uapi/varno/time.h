// Time records and clock ids as user programs see them (x86-64).
#pragma once

typedef long __kernel_time_t;
typedef long __kernel_suseconds_t;
typedef int __kernel_clockid_t;
typedef int __kernel_timer_t;

struct timespec {
	__kernel_time_t tv_sec;
	long tv_nsec;
};
static_assert(sizeof(struct timespec) == 16 && __builtin_offsetof(struct timespec, tv_nsec) == 8);

struct timeval {
	__kernel_time_t tv_sec;
	__kernel_suseconds_t tv_usec;
};
static_assert(sizeof(struct timeval) == 16 && __builtin_offsetof(struct timeval, tv_usec) == 8);

struct timezone {
	int tz_minuteswest; // minutes west of Greenwich
	int tz_dsttime;     // kind of daylight-saving correction
};
static_assert(sizeof(struct timezone) == 8 && __builtin_offsetof(struct timezone, tz_dsttime) == 4);

struct itimerspec {
	struct timespec it_interval; // reload value
	struct timespec it_value;    // time to the next expiry
};
static_assert(sizeof(struct itimerspec) == 32 && __builtin_offsetof(struct itimerspec, it_value) == 16);

struct itimerval {
	struct timeval it_interval;
	struct timeval it_value;
};
static_assert(sizeof(struct itimerval) == 32 && __builtin_offsetof(struct itimerval, it_value) == 16);

// Interval timer kinds. The names are guarded so that host tests can read
// this header after the C library's.
#ifndef ITIMER_REAL
#define ITIMER_REAL 0
#endif
#ifndef ITIMER_VIRTUAL
#define ITIMER_VIRTUAL 1
#endif
#ifndef ITIMER_PROF
#define ITIMER_PROF 2
#endif

// Clock ids of the clock table; negative ids name CPU-time and
// file-descriptor clocks.
#ifndef CLOCK_REALTIME
#define CLOCK_REALTIME 0
#endif
#ifndef CLOCK_MONOTONIC
#define CLOCK_MONOTONIC 1
#endif
#ifndef CLOCK_PROCESS_CPUTIME_ID
#define CLOCK_PROCESS_CPUTIME_ID 2
#endif
#ifndef CLOCK_THREAD_CPUTIME_ID
#define CLOCK_THREAD_CPUTIME_ID 3
#endif
#ifndef CLOCK_MONOTONIC_RAW
#define CLOCK_MONOTONIC_RAW 4
#endif
#ifndef CLOCK_REALTIME_COARSE
#define CLOCK_REALTIME_COARSE 5
#endif
#ifndef CLOCK_MONOTONIC_COARSE
#define CLOCK_MONOTONIC_COARSE 6
#endif
#ifndef CLOCK_BOOTTIME
#define CLOCK_BOOTTIME 7
#endif
#ifndef CLOCK_REALTIME_ALARM
#define CLOCK_REALTIME_ALARM 8
#endif
#ifndef CLOCK_BOOTTIME_ALARM
#define CLOCK_BOOTTIME_ALARM 9
#endif
#ifndef CLOCK_SGI_CYCLE
#define CLOCK_SGI_CYCLE 10
#endif
#ifndef CLOCK_TAI
#define CLOCK_TAI 11
#endif
#ifndef MAX_CLOCKS
#define MAX_CLOCKS 16
#endif

// Timer and sleep flag: the time given is absolute.
#ifndef TIMER_ABSTIME
#define TIMER_ABSTIME 1
#endif
