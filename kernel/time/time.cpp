// The time-of-day system calls: time, stime, gettimeofday, settimeofday
// and adjtimex, and the system time zone.
//
// Each call copies what it takes from the user first, checks it, and only
// then acts; a failing copy changes nothing.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/security.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/timex.h>
#include <varno/uaccess.h>

#include "time_calls.h"

namespace {

// No time zone has been set since boot.
constinit bool first_zone_unset = true;

// The first time zone set without a time: the battery-backed clock kept
// local time, so the clock read from it is moved to universal time.
void warp_clock()
{
	if (sys_tz.tz_minuteswest != 0) {
		persistent_clock_is_local = 1;
		struct timespec adjust = {sys_tz.tz_minuteswest * 60L, 0};
		timekeeping_inject_offset(&adjust);
	}
}

} // namespace

extern "C" {

long sys_time(time64_t __user *tloc)
{
	return time_calls::time(tloc);
}

long sys_stime(time64_t __user *tptr)
{
	return time_calls::stime(tptr);
}

long SyS_gettimeofday(struct timeval __user *tv, struct timezone __user *tz)
{
	if (tv) {
		struct timeval ktv;
		do_gettimeofday(&ktv);
		if (copy_to_user(tv, &ktv, sizeof(ktv)))
			return -EFAULT;
	}
	if (tz) {
		if (copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
			return -EFAULT;
	}
	return 0;
}

int do_sys_settimeofday(const struct timespec *tv, const struct timezone *tz)
{
	if (tv && !timespec_valid(tv))
		return -EINVAL;

	int error = security_settime(tv, tz);
	if (error)
		return error;

	if (tz) {
		sys_tz = *tz;
		update_vsyscall_tz();
		if (first_zone_unset) {
			first_zone_unset = false;
			if (!tv)
				warp_clock();
		}
	}
	if (tv)
		return do_settimeofday(tv);
	return 0;
}

long SyS_settimeofday(struct timeval __user *tv, struct timezone __user *tz)
{
	struct timeval user_tv;
	struct timespec new_ts;
	struct timezone new_tz;

	if (tv) {
		if (copy_from_user(&user_tv, tv, sizeof(user_tv)))
			return -EFAULT;
		if (user_tv.tv_sec < 0 || static_cast<unsigned long>(user_tv.tv_usec) >= static_cast<unsigned long>(USEC_PER_SEC))
			return -EINVAL;
		new_ts.tv_sec = user_tv.tv_sec;
		new_ts.tv_nsec = user_tv.tv_usec * NSEC_PER_USEC;
	}
	if (tz) {
		if (copy_from_user(&new_tz, tz, sizeof(new_tz)))
			return -EFAULT;
	}
	return do_sys_settimeofday(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long SyS_adjtimex(struct timex __user *txc_p)
{
	struct timex txc;
	if (copy_from_user(&txc, txc_p, sizeof(txc)))
		return -EFAULT;
	int ret = do_adjtimex(&txc);
	return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}

} // extern "C"
