// Time values and the conversions between jiffies, milliseconds,
// microseconds, nanoseconds, timespecs, timevals and user clock ticks.
//
// The tick rate is HZ = 250 (a jiffy is 4 ms); user programs count clock
// ticks at USER_HZ = 100.
#pragma once

#include <uapi/varno/time.h>
#include <varno/jiffies.h>
#include <varno/ktime.h>
#include <varno/types.h>


constexpr long USER_HZ = 100;
constexpr s64 TICK_NSEC = NSEC_PER_SEC / HZ;
// The largest timeout in jiffies: the result for inputs too large to
// convert or meaning "no limit".
constexpr unsigned long MAX_JIFFY_OFFSET = ((~0UL >> 1) >> 1) - 1;
static_assert(MAX_JIFFY_OFFSET == 0x3ffffffffffffffeUL);
// Seconds at or above this would overflow a conversion to jiffies.
constexpr long MAX_SEC_IN_JIFFIES = 2199023255L;
// A timespec second count above this converts to the largest time value.
constexpr long KTIME_SEC_MAX_TS = 9223372035L;

// The system time zone, as set by settimeofday.
extern "C" struct timezone sys_tz;
extern "C" int persistent_clock_is_local;

// Seconds not negative and nanoseconds below a second.
static inline bool timespec_valid(const struct timespec *ts)
{
	return ts->tv_sec >= 0 && static_cast<unsigned long>(ts->tv_nsec) < static_cast<unsigned long>(NSEC_PER_SEC);
}
// Valid, and the seconds fit a time value.
static inline bool timespec_valid_strict(const struct timespec *ts)
{
	return timespec_valid(ts) && ts->tv_sec <= KTIME_SEC_MAX_TS;
}
static inline bool timeval_valid(const struct timeval *tv)
{
	return tv->tv_sec >= 0 && static_cast<unsigned long>(tv->tv_usec) < static_cast<unsigned long>(USEC_PER_SEC);
}

static inline int timespec_compare(const struct timespec *a, const struct timespec *b)
{
	if (a->tv_sec != b->tv_sec)
		return a->tv_sec < b->tv_sec ? -1 : 1;
	return a->tv_nsec < b->tv_nsec ? -1 : (a->tv_nsec > b->tv_nsec ? 1 : 0);
}
static inline bool timespec_equal(const struct timespec *a, const struct timespec *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

static inline s64 timespec_to_ns(const struct timespec *ts)
{
	return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}
static inline s64 timeval_to_ns(const struct timeval *tv)
{
	return tv->tv_sec * NSEC_PER_SEC + tv->tv_usec * NSEC_PER_USEC;
}

// Timespecs to time values saturate at KTIME_MAX.
static inline ktime_t timespec_to_ktime(struct timespec ts)
{
	return ktime_set(ts.tv_sec, static_cast<unsigned long>(ts.tv_nsec));
}
static inline ktime_t timeval_to_ktime(struct timeval tv)
{
	return ktime_set(tv.tv_sec, static_cast<unsigned long>(tv.tv_usec * NSEC_PER_USEC));
}

extern "C" {
void set_normalized_timespec(struct timespec *ts, time64_t sec, s64 nsec);
struct timespec timespec_add_safe(const struct timespec lhs, const struct timespec rhs);
struct timespec timespec_trunc(struct timespec t, unsigned gran);
struct timespec ns_to_timespec(const s64 nsec);
struct timeval ns_to_timeval(const s64 nsec);

unsigned int jiffies_to_msecs(const unsigned long j);
unsigned int jiffies_to_usecs(const unsigned long j);
unsigned long usecs_to_jiffies(const unsigned int u);
unsigned long timespec_to_jiffies(const struct timespec *value);
void jiffies_to_timespec(const unsigned long jiffies, struct timespec *value);
unsigned long timeval_to_jiffies(const struct timeval *value);
void jiffies_to_timeval(const unsigned long jiffies, struct timeval *value);
long jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 nsec_to_clock_t(u64 x);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);

// Seconds since 1970-01-01 00:00:00 for a Gregorian date (month 1-12).
// Fields out of range are not checked: hour 24 is the next midnight.
time64_t mktime64(const unsigned int year, const unsigned int mon, const unsigned int day,
		  const unsigned int hour, const unsigned int min, const unsigned int sec);
}

// The calendar breakdown of time_to_tm.
struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;   // 0-11
	long tm_year; // years since 1900
	int tm_wday;  // 0 is Sunday
	int tm_yday;  // 0-365
};

extern "C" void time_to_tm(time64_t totalsecs, int offset, struct tm *result);

// Sets the time, the time zone or both (either may be null): -EINVAL for
// an invalid time, the security check's refusal, else 0.
extern "C" int do_sys_settimeofday(const struct timespec *tv, const struct timezone *tz);

static inline struct timespec ktime_to_timespec(ktime_t kt) { return ns_to_timespec(kt); }
static inline struct timeval ktime_to_timeval(ktime_t kt) { return ns_to_timeval(kt); }

static inline struct timespec timespec_sub(struct timespec lhs, struct timespec rhs)
{
	struct timespec ts;
	set_normalized_timespec(&ts, lhs.tv_sec - rhs.tv_sec, lhs.tv_nsec - rhs.tv_nsec);
	return ts;
}
static inline struct timespec timespec_add(struct timespec lhs, struct timespec rhs)
{
	struct timespec ts;
	set_normalized_timespec(&ts, lhs.tv_sec + rhs.tv_sec, lhs.tv_nsec + rhs.tv_nsec);
	return ts;
}
