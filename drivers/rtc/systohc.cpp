// Writing the system time back to "rtc0" for the time-keeping core.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/rtc_device.h>
#include <varno/time.h>

extern "C" int rtc_set_ntp_time(struct timespec now)
{
	// The nearest whole second: the clock cannot hold a fraction.
	const long secs = now.tv_sec + (now.tv_nsec >= NSEC_PER_SEC / 2 ? 1 : 0);
	struct rtc_time tm;
	rtc_time_to_tm(static_cast<unsigned long>(secs), &tm);

	struct rtc_device *rtc = rtc_class_open("rtc0");
	if (!rtc)
		return -ENODEV;
	int err = -ENODEV;
	if (rtc->ops && (rtc->ops->set_time || rtc->ops->set_mmss))
		err = rtc_set_time(rtc, &tm);
	rtc_class_close(rtc);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_set_ntp_time);
