// Setting the system clock from "rtc0" at start-up.
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/rtc_device.h>
#include <varno/time.h>
#include <varno/timekeeping.h>

extern "C" {
int rtc_hctosys_ret = -ENODEV;
}

namespace {

// The RTC counts whole seconds: half a second is the best guess of where
// within the second it is.
constexpr long HCTOSYS_HALF_SECOND_NSEC = NSEC_PER_SEC / 2;

int rtc_hctosys_from(struct rtc_device *rtc)
{
	struct rtc_time tm;
	if (int err = rtc_read_time(rtc, &tm)) {
		dev_err(rtc->dev.parent, "hctosys: unable to read the hardware clock\n");
		return err;
	}
	if (int err = rtc_valid_tm(&tm)) {
		dev_err(rtc->dev.parent, "hctosys: invalid date/time\n");
		return err;
	}
	unsigned long secs = 0;
	rtc_tm_to_time(&tm, &secs);
	struct timespec tv = {static_cast<long>(secs), HCTOSYS_HALF_SECOND_NSEC};
	const int err = do_settimeofday(&tv);
	dev_info(rtc->dev.parent, "setting system clock to %d-%02d-%02d %02d:%02d:%02d UTC (%u)\n",
		 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
		 static_cast<unsigned int>(tv.tv_sec));
	return err;
}

} // namespace

extern "C" int rtc_hctosys(void)
{
	struct rtc_device *rtc = rtc_class_open("rtc0");
	if (!rtc) {
		pr_info("%s: unable to open rtc device (%s)\n", "rtc_hctosys", "rtc0");
		rtc_hctosys_ret = -ENODEV;
		return rtc_hctosys_ret;
	}
	rtc_hctosys_ret = rtc_hctosys_from(rtc);
	rtc_class_close(rtc);
	return rtc_hctosys_ret;
}

static int __init rtc_hctosys_init(void) { return rtc_hctosys(); }
late_initcall(rtc_hctosys_init);
