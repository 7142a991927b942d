// Calendar times of real-time clocks and their conversions.
#pragma once

#include <varno/types.h>

struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;  // 0..11
	int tm_year; // years since 1900
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};
static_assert(sizeof(struct rtc_time) == 36);
static_assert(__builtin_offsetof(struct rtc_time, tm_mon) == 16);
static_assert(__builtin_offsetof(struct rtc_time, tm_isdst) == 32);

// Kinds of RTC events, in the low byte of the word a reader gets (and the
// flags of the CMOS clock's register C).
inline constexpr unsigned long RTC_IRQF = 0x80; // an interrupt happened
inline constexpr unsigned long RTC_PF = 0x40;   // periodic
inline constexpr unsigned long RTC_AF = 0x20;   // alarm
inline constexpr unsigned long RTC_UF = 0x10;   // update

struct timespec;

extern "C" {
// Writes the time, rounded to the nearest second, to "rtc0" for the
// time-keeping core; -ENODEV when it has none that can be set.
int rtc_set_ntp_time(struct timespec now);
int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
void rtc_time64_to_tm(s64 time, struct rtc_time *tm);
void rtc_time_to_tm(unsigned long time, struct rtc_time *tm);
int rtc_tm_to_time(struct rtc_time *tm, unsigned long *time);
int rtc_valid_tm(struct rtc_time *tm);
// Nanoseconds since 1970 to a calendar time; a partial second counts as a
// whole one.
struct rtc_time rtc_ktime_to_tm(s64 kt);
// The other way, saturating at the largest nanosecond time.
s64 rtc_tm_to_ktime(struct rtc_time tm);
}
