// Calendar conversions for real-time clocks.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/rtc.h>
#include <varno/time.h>

namespace {

constexpr unsigned char rtc_days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr unsigned short rtc_ydays[2][13] = {
	{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
	{0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr bool is_leap_year(unsigned int year)
{
	return (!(year % 4) && (year % 100)) || !(year % 400);
}

// Leap days from 1 AD up to the end of `year`.
constexpr long leaps_thru_end_of(long year) { return year / 4 - year / 100 + year / 400; }

} // namespace

extern "C" int rtc_month_days(unsigned int month, unsigned int year)
{
	return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}
EXPORT_SYMBOL(rtc_month_days);

extern "C" int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
	return rtc_ydays[is_leap_year(year)][month] + static_cast<int>(day) - 1;
}
EXPORT_SYMBOL(rtc_year_days);

extern "C" void rtc_time64_to_tm(s64 time, struct rtc_time *tm)
{
	s64 days = time / 86400;
	s64 secs = time % 86400;
	if (secs < 0) {
		secs += 86400;
		days--;
	}

	// 1970-01-01 was a Thursday.
	tm->tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);

	long year = 1970 + days / 365;
	days -= (year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1970 - 1);
	while (days < 0) {
		year -= 1;
		days += 365 + is_leap_year(static_cast<unsigned int>(year));
	}
	tm->tm_year = static_cast<int>(year - 1900);
	tm->tm_yday = static_cast<int>(days + 1);

	int month;
	for (month = 0; month < 11; month++) {
		int newdays = static_cast<int>(days) - rtc_month_days(month, static_cast<unsigned int>(year));
		if (newdays < 0)
			break;
		days = newdays;
	}
	tm->tm_mon = month;
	tm->tm_mday = static_cast<int>(days + 1);

	tm->tm_hour = static_cast<int>(secs / 3600);
	secs -= tm->tm_hour * 3600;
	tm->tm_min = static_cast<int>(secs / 60);
	tm->tm_sec = static_cast<int>(secs - tm->tm_min * 60);
	tm->tm_isdst = 0;
}
EXPORT_SYMBOL(rtc_time64_to_tm);

extern "C" void rtc_time_to_tm(unsigned long time, struct rtc_time *tm)
{
	rtc_time64_to_tm(static_cast<s64>(time), tm);
}
EXPORT_SYMBOL(rtc_time_to_tm);

extern "C" int rtc_valid_tm(struct rtc_time *tm)
{
	if (tm->tm_year < 70 || static_cast<unsigned int>(tm->tm_mon) >= 12 || tm->tm_mday < 1 ||
	    tm->tm_mday > rtc_month_days(static_cast<unsigned int>(tm->tm_mon),
					 static_cast<unsigned int>(tm->tm_year + 1900)) ||
	    static_cast<unsigned int>(tm->tm_hour) >= 24 || static_cast<unsigned int>(tm->tm_min) >= 60 ||
	    static_cast<unsigned int>(tm->tm_sec) >= 60)
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL(rtc_valid_tm);

extern "C" int rtc_tm_to_time(struct rtc_time *tm, unsigned long *time)
{
	*time = static_cast<unsigned long>(
		mktime64(static_cast<unsigned int>(tm->tm_year + 1900), static_cast<unsigned int>(tm->tm_mon + 1),
			 static_cast<unsigned int>(tm->tm_mday), static_cast<unsigned int>(tm->tm_hour),
			 static_cast<unsigned int>(tm->tm_min), static_cast<unsigned int>(tm->tm_sec)));
	return 0;
}
EXPORT_SYMBOL(rtc_tm_to_time);

extern "C" struct rtc_time rtc_ktime_to_tm(s64 kt)
{
	s64 secs = kt / NSEC_PER_SEC;
	// An alarm programmed for the truncated second would go off before
	// its timer is due.
	if (kt % NSEC_PER_SEC > 0)
		secs++;
	struct rtc_time tm;
	rtc_time64_to_tm(secs, &tm);
	return tm;
}
EXPORT_SYMBOL_GPL(rtc_ktime_to_tm);

extern "C" s64 rtc_tm_to_ktime(struct rtc_time tm)
{
	unsigned long secs = 0;
	rtc_tm_to_time(&tm, &secs);
	return ktime_set(static_cast<s64>(secs), 0);
}
EXPORT_SYMBOL_GPL(rtc_tm_to_ktime);
