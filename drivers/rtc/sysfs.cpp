// The sysfs attributes of every RTC class device, and "wakealarm" for
// those that can wake the system.
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/rtc_device.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

#include "rtc_rules.h"

namespace {

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_rtc_device(dev)->name);
}

ssize_t date_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_time tm;
	if (int err = rtc_read_time(to_rtc_device(dev), &tm))
		return err;
	return sprintf(buf, "%04d-%02d-%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

ssize_t time_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_time tm;
	if (int err = rtc_read_time(to_rtc_device(dev), &tm))
		return err;
	return sprintf(buf, "%02d:%02d:%02d\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

ssize_t since_epoch_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_time tm;
	if (int err = rtc_read_time(to_rtc_device(dev), &tm))
		return err;
	unsigned long secs = 0;
	rtc_tm_to_time(&tm, &secs);
	return sprintf(buf, "%lu\n", secs);
}

ssize_t max_user_freq_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_rtc_device(dev)->max_user_freq);
}

ssize_t max_user_freq_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	unsigned long value = 0;
	if (!rtc_rules::parse_number(buf, n, value) || !rtc_rules::max_user_freq_valid(value))
		return -EINVAL;
	to_rtc_device(dev)->max_user_freq = static_cast<int>(value);
	return static_cast<ssize_t>(n);
}

ssize_t hctosys_show(struct device *dev, struct device_attribute *, char *buf)
{
	const bool from_this = rtc_hctosys_ret == 0 && strcmp(dev_name(dev), "rtc0") == 0;
	return sprintf(buf, "%d\n", from_this ? 1 : 0);
}

DEVICE_ATTR(name, 0444, name_show, nullptr);
DEVICE_ATTR(date, 0444, date_show, nullptr);
DEVICE_ATTR(time, 0444, time_show, nullptr);
DEVICE_ATTR(since_epoch, 0444, since_epoch_show, nullptr);
DEVICE_ATTR(max_user_freq, 0644, max_user_freq_show, max_user_freq_store);
DEVICE_ATTR(hctosys, 0444, hctosys_show, nullptr);

struct attribute *rtc_attrs[] = {
	&dev_attr_name.attr,
	&dev_attr_date.attr,
	&dev_attr_time.attr,
	&dev_attr_since_epoch.attr,
	&dev_attr_max_user_freq.attr,
	&dev_attr_hctosys.attr,
	nullptr,
};

struct attribute_group rtc_group = {.name = nullptr, .is_visible = nullptr, .attrs = rtc_attrs, .bin_attrs = nullptr};
const struct attribute_group *rtc_groups[] = {&rtc_group, nullptr};

ssize_t wakealarm_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_wkalrm alm;
	if (int err = rtc_read_alarm(to_rtc_device(dev), &alm))
		return err;
	if (!alm.enabled)
		return 0;
	unsigned long alarm = 0;
	rtc_tm_to_time(&alm.time, &alarm);
	return sprintf(buf, "%lu\n", alarm);
}

ssize_t wakealarm_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	struct rtc_time now_tm;
	if (int err = rtc_read_time(rtc, &now_tm))
		return err;
	unsigned long now = 0;
	rtc_tm_to_time(&now_tm, &now);

	rtc_rules::WakealarmRequest req{};
	if (int err = rtc_rules::parse_wakealarm(buf, n, req))
		return err;
	// The alarm set matters only to an extension and to a time in the
	// future (which must not overwrite an active alarm).
	struct rtc_wkalrm alm = {};
	unsigned long alarm_at = 0;
	if (req.form == rtc_rules::WakealarmForm::extend || rtc_rules::wakealarm_plan(now, req, false, 0).enabled) {
		if (int err = rtc_read_alarm(rtc, &alm))
			return err;
		rtc_tm_to_time(&alm.time, &alarm_at);
	}
	const rtc_rules::WakealarmPlan plan = rtc_rules::wakealarm_plan(now, req, alm.enabled != 0, alarm_at);
	if (plan.error)
		return plan.error;
	alm.enabled = plan.enabled ? 1 : 0;
	rtc_time_to_tm(plan.time, &alm.time);
	if (int err = rtc_set_alarm(rtc, &alm))
		return err;
	return static_cast<ssize_t>(n);
}

DEVICE_ATTR(wakealarm, 0644, wakealarm_show, wakealarm_store);

bool rtc_does_wakealarm(struct rtc_device *rtc)
{
	return rtc->dev.parent && device_may_wakeup(rtc->dev.parent) && rtc->ops && rtc->ops->set_alarm;
}

} // namespace

extern "C" void rtc_sysfs_init(struct class_ *rtc) { rtc->dev_groups = rtc_groups; }

extern "C" void rtc_sysfs_add_device(struct rtc_device *rtc)
{
	if (!rtc_does_wakealarm(rtc))
		return;
	if (int err = device_create_file(&rtc->dev, &dev_attr_wakealarm))
		dev_err(rtc->dev.parent, "failed to create alarm attribute, %d\n", err);
}

extern "C" void rtc_sysfs_del_device(struct rtc_device *rtc)
{
	if (rtc_does_wakealarm(rtc))
		device_remove_file(&rtc->dev, &dev_attr_wakealarm);
}
