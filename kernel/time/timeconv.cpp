// Conversions between the kernel's time units, and the calendar.
//
// They never fail: inputs too large for the result saturate as each
// function says.
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/time.h>

namespace {

constexpr u64 NSEC_PER_JIFFY = TICK_NSEC;
constexpr u64 USEC_PER_JIFFY = 1000000 / HZ;
constexpr u64 NSEC_PER_USER_TICK = NSEC_PER_SEC / USER_HZ;
static_assert(NSEC_PER_SEC % HZ == 0 && NSEC_PER_SEC % USER_HZ == 0);

// Seconds and a sub-second part (in units of `unit` nanoseconds) to
// jiffies, the sub-second part rounded up to whole ticks.
unsigned long to_jiffies(long sec, u64 subsec_ns)
{
	if (sec >= MAX_SEC_IN_JIFFIES)
		return static_cast<unsigned long>(MAX_SEC_IN_JIFFIES) * HZ;
	return static_cast<unsigned long>(sec) * HZ + (subsec_ns + NSEC_PER_JIFFY - 1) / NSEC_PER_JIFFY;
}

constexpr bool is_leap(long year)
{
	return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Floor division, rounding towards minus infinity.
constexpr long div_floor(long a, long b)
{
	return a / b - (a % b != 0 && ((a < 0) != (b < 0)));
}

// Leap days from year 1 to year n inclusive.
constexpr long leaps_thru_end_of(long n)
{
	return div_floor(n, 4) - div_floor(n, 100) + div_floor(n, 400);
}

// Day of the year at which each month starts, for ordinary and leap years.
constexpr unsigned short mon_yday[2][13] = {
	{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
	{0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

} // namespace

extern "C" {

struct timezone sys_tz;
EXPORT_SYMBOL(sys_tz);
// Set once a time zone warped the clock: the battery-backed clock keeps
// local time.
int persistent_clock_is_local;

void set_normalized_timespec(struct timespec *ts, time64_t sec, s64 nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = nsec;
}
EXPORT_SYMBOL(set_normalized_timespec);

// A sum whose seconds wrap saturates at the largest second count.
struct timespec timespec_add_safe(const struct timespec lhs, const struct timespec rhs)
{
	struct timespec res;
	time64_t sec = static_cast<time64_t>(static_cast<u64>(lhs.tv_sec) + static_cast<u64>(rhs.tv_sec));
	set_normalized_timespec(&res, sec, lhs.tv_nsec + rhs.tv_nsec);
	if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)
		res.tv_sec = LONG_MAX;
	return res;
}

// File times only advance by ticks, so granularities up to a tick change
// nothing.
struct timespec timespec_trunc(struct timespec t, unsigned gran)
{
	if (gran <= TICK_NSEC)
		return t;
	if (gran == NSEC_PER_SEC)
		t.tv_nsec = 0;
	else
		t.tv_nsec -= t.tv_nsec % gran;
	return t;
}
EXPORT_SYMBOL(timespec_trunc);

struct timespec ns_to_timespec(const s64 nsec)
{
	struct timespec ts = {0, 0};
	if (!nsec)
		return ts;
	ts.tv_sec = nsec / NSEC_PER_SEC;
	s64 rem = nsec % NSEC_PER_SEC;
	if (rem < 0) {
		ts.tv_sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_nsec = rem;
	return ts;
}
EXPORT_SYMBOL(ns_to_timespec);

struct timeval ns_to_timeval(const s64 nsec)
{
	struct timespec ts = ns_to_timespec(nsec);
	struct timeval tv;
	tv.tv_sec = ts.tv_sec;
	tv.tv_usec = ts.tv_nsec / NSEC_PER_USEC;
	return tv;
}
EXPORT_SYMBOL(ns_to_timeval);

unsigned int jiffies_to_msecs(const unsigned long j)
{
	return static_cast<unsigned int>(j * (MSEC_PER_SEC / HZ));
}
EXPORT_SYMBOL(jiffies_to_msecs);

unsigned int jiffies_to_usecs(const unsigned long j)
{
	return static_cast<unsigned int>(j * USEC_PER_JIFFY);
}
EXPORT_SYMBOL(jiffies_to_usecs);

unsigned long usecs_to_jiffies(const unsigned int u)
{
	// The largest timeout, in microseconds, as a 32-bit value.
	constexpr unsigned int limit = static_cast<unsigned int>(MAX_JIFFY_OFFSET * USEC_PER_JIFFY);
	static_assert(limit == 4294959296U);
	if (u > limit)
		return MAX_JIFFY_OFFSET;
	return (u + USEC_PER_JIFFY - 1) / USEC_PER_JIFFY;
}
EXPORT_SYMBOL(usecs_to_jiffies);

unsigned long timespec_to_jiffies(const struct timespec *value)
{
	return to_jiffies(value->tv_sec, static_cast<u64>(value->tv_nsec));
}
EXPORT_SYMBOL(timespec_to_jiffies);

void jiffies_to_timespec(const unsigned long jiffies, struct timespec *value)
{
	u64 ns = static_cast<u64>(jiffies) * NSEC_PER_JIFFY;
	value->tv_sec = static_cast<long>(ns / NSEC_PER_SEC);
	value->tv_nsec = static_cast<long>(ns % NSEC_PER_SEC);
}
EXPORT_SYMBOL(jiffies_to_timespec);

unsigned long timeval_to_jiffies(const struct timeval *value)
{
	return to_jiffies(value->tv_sec, static_cast<u64>(value->tv_usec) * NSEC_PER_USEC);
}
EXPORT_SYMBOL(timeval_to_jiffies);

void jiffies_to_timeval(const unsigned long jiffies, struct timeval *value)
{
	u64 ns = static_cast<u64>(jiffies) * NSEC_PER_JIFFY;
	value->tv_sec = static_cast<long>(ns / NSEC_PER_SEC);
	value->tv_usec = static_cast<long>(ns % NSEC_PER_SEC / NSEC_PER_USEC);
}
EXPORT_SYMBOL(jiffies_to_timeval);

// A jiffy is 2/5 of a user tick; whole groups of five jiffies and the rest
// apart, so that the product cannot wrap for large counts.
static_assert(NSEC_PER_JIFFY * 5 == NSEC_PER_USER_TICK * 2);

long jiffies_to_clock_t(unsigned long x)
{
	return static_cast<long>(jiffies_64_to_clock_t(x));
}
EXPORT_SYMBOL(jiffies_to_clock_t);

unsigned long clock_t_to_jiffies(unsigned long x)
{
	if (x >= ~0UL / HZ * USER_HZ)
		return ~0UL;
	// x * 250 / 100 without the product wrapping: whole user seconds
	// and the remainder apart.
	return x / USER_HZ * HZ + x % USER_HZ * HZ / USER_HZ;
}
EXPORT_SYMBOL(clock_t_to_jiffies);

u64 jiffies_64_to_clock_t(u64 x)
{
	return x / 5 * 2 + x % 5 * 2 / 5;
}
EXPORT_SYMBOL(jiffies_64_to_clock_t);

u64 nsec_to_clock_t(u64 x)
{
	return x / NSEC_PER_USER_TICK;
}

u64 nsecs_to_jiffies64(u64 n)
{
	return n / NSEC_PER_JIFFY;
}

unsigned long nsecs_to_jiffies(u64 n)
{
	return static_cast<unsigned long>(nsecs_to_jiffies64(n));
}
EXPORT_SYMBOL(nsecs_to_jiffies);

time64_t mktime64(const unsigned int year0, const unsigned int mon0, const unsigned int day,
		  const unsigned int hour, const unsigned int min, const unsigned int sec)
{
	// March is month 1 and February month 12, so the leap day comes last.
	long mon = static_cast<long>(mon0) - 2;
	long year = year0;
	if (mon <= 0) {
		mon += 12;
		year -= 1;
	}
	s64 days = year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day + year * 365 - 719499;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}
EXPORT_SYMBOL(mktime64);

void time_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	constexpr long SECS_PER_HOUR = 60 * 60;
	constexpr long SECS_PER_DAY = SECS_PER_HOUR * 24;

	long days = totalsecs / SECS_PER_DAY;
	long rem = totalsecs % SECS_PER_DAY + offset;
	while (rem < 0) {
		rem += SECS_PER_DAY;
		--days;
	}
	while (rem >= SECS_PER_DAY) {
		rem -= SECS_PER_DAY;
		++days;
	}
	result->tm_hour = static_cast<int>(rem / SECS_PER_HOUR);
	rem %= SECS_PER_HOUR;
	result->tm_min = static_cast<int>(rem / 60);
	result->tm_sec = static_cast<int>(rem % 60);

	// 1970-01-01 was a Thursday.
	result->tm_wday = static_cast<int>((4 + days) % 7);
	if (result->tm_wday < 0)
		result->tm_wday += 7;

	long y = 1970;
	while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
		long yg = y + div_floor(days, 365);
		days -= (yg - y) * 365 + leaps_thru_end_of(yg - 1) - leaps_thru_end_of(y - 1);
		y = yg;
	}
	result->tm_year = y - 1900;
	result->tm_yday = static_cast<int>(days);

	const unsigned short *ip = mon_yday[is_leap(y)];
	int mon = 11;
	while (days < ip[mon])
		--mon;
	result->tm_mon = mon;
	result->tm_mday = static_cast<int>(days - ip[mon] + 1);
}
EXPORT_SYMBOL(time_to_tm);

} // extern "C"
