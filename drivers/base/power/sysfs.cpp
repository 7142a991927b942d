// A device's "power" directory: the system-sleep and runtime-state files
// every registered device has, and the groups merged into it while the
// device qualifies (runtime callbacks, wakeup capability, a latency
// tolerance callback, user QoS requests its driver exposes). Every group
// is named "power", so all of them share the one directory that the
// always-present group makes.
//
// The QoS files read and change the user requests without
// dev_pm_qos_mtx: a request is freed only after its file is removed, and
// removal waits for the operations running on the file.
#include "power.h"
#include "sysfs_rules.h"

#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/mutex.h>
#include <varno/pm_qos.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/scope_exit.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>
#include <varno/time.h>

namespace {

namespace rules = power_sysfs_rules;

// The state words are indexed by the runtime status.
static_assert(RPM_ACTIVE == 0 && RPM_RESUMING == 1 && RPM_SUSPENDED == 2 && RPM_SUSPENDING == 3);

constexpr u16 mode_rw = 0644;
constexpr u16 mode_ro = 0444;

ssize_t show_word(char *buf, const char *word) { return sprintf(buf, "%s", word); }

// --- always present ---

ssize_t async_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", dev->power.async_suspend ? "enabled" : "disabled");
}

ssize_t async_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	bool enable;
	if (const int ret = rules::parse_enabled_word(buf, n, &enable))
		return ret;
	// A prepared device is in a transition that has already chosen how to
	// suspend it: the write is taken and changes nothing.
	MutexGuard guard(dev->mutex);
	if (!dev->power.is_prepared)
		dev->power.async_suspend = enable;
	return static_cast<ssize_t>(n);
}

ssize_t runtime_status_show(struct device *dev, struct device_attribute *, char *buf)
{
	SpinLockIrqSaveGuard guard(dev->power.lock);
	const char *word = rules::runtime_status_word(dev->power.runtime_error != 0, !pm_runtime_enabled(dev),
						      static_cast<unsigned int>(dev->power.runtime_status));
	return word ? show_word(buf, word) : -EIO;
}

ssize_t runtime_usage_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", atomic_read(&dev->power.usage_count));
}

ssize_t runtime_active_kids_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", dev->power.ignore_children ? 0 : atomic_read(&dev->power.child_count));
}

ssize_t runtime_enabled_show(struct device *dev, struct device_attribute *, char *buf)
{
	SpinLockIrqSaveGuard guard(dev->power.lock);
	return show_word(buf, rules::runtime_enabled_word(!pm_runtime_enabled(dev), dev->power.runtime_auto));
}

// --- runtime callbacks present ---

ssize_t control_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", dev->power.runtime_auto ? "auto" : "on");
}

ssize_t control_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	const bool allow = rules::word_is(buf, n, "auto");
	if (!allow && !rules::word_is(buf, n, "on"))
		return -EINVAL;
	MutexGuard guard(dev->mutex);
	if (allow)
		pm_runtime_allow(dev);
	else
		pm_runtime_forbid(dev);
	return static_cast<ssize_t>(n);
}

template <unsigned long dev_pm_info::*Field>
ssize_t runtime_time_show(struct device *dev, struct device_attribute *, char *buf)
{
	update_pm_runtime_accounting(dev);
	SpinLockIrqSaveGuard guard(dev->power.lock);
	return sprintf(buf, "%i\n", static_cast<int>(jiffies_to_msecs(dev->power.*Field)));
}

ssize_t autosuspend_delay_ms_show(struct device *dev, struct device_attribute *, char *buf)
{
	if (!dev->power.use_autosuspend)
		return -EIO;
	return sprintf(buf, "%d\n", dev->power.autosuspend_delay);
}

ssize_t autosuspend_delay_ms_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	if (!dev->power.use_autosuspend)
		return -EIO;
	int delay;
	if (const int ret = rules::parse_autosuspend_delay(buf, &delay))
		return ret;
	MutexGuard guard(dev->mutex);
	pm_runtime_set_autosuspend_delay(dev, delay);
	return static_cast<ssize_t>(n);
}

// --- wakeup-capable ---

ssize_t wakeup_show(struct device *dev, struct device_attribute *, char *buf)
{
	if (!dev->power.can_wakeup)
		return sprintf(buf, "\n");
	SpinLockIrqSaveGuard guard(dev->power.lock);
	return sprintf(buf, "%s\n", dev->power.wakeup ? "enabled" : "disabled");
}

ssize_t wakeup_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	if (!dev->power.can_wakeup)
		return -EINVAL;
	bool enable;
	if (const int ret = rules::parse_enabled_word(buf, n, &enable))
		return ret;
	// Enabling twice or disabling a device without a source is no error
	// to the writer: the state asked for is the state it gets.
	(void)device_set_wakeup_enable(dev, enable);
	return static_cast<ssize_t>(n);
}

// One count of the device's wakeup source; a device without one shows
// an empty line.
template <unsigned long wakeup_source::*Field>
ssize_t wakeup_count_show(struct device *dev, struct device_attribute *, char *buf)
{
	SpinLockIrqSaveGuard guard(dev->power.lock);
	const struct wakeup_source *ws = dev->power.wakeup;
	return ws ? sprintf(buf, "%lu\n", ws->*Field) : sprintf(buf, "\n");
}

ssize_t wakeup_active_show(struct device *dev, struct device_attribute *, char *buf)
{
	SpinLockIrqSaveGuard guard(dev->power.lock);
	const struct wakeup_source *ws = dev->power.wakeup;
	return ws ? sprintf(buf, "%u\n", ws->active ? 1U : 0U) : sprintf(buf, "\n");
}

template <ktime_t wakeup_source::*Field>
ssize_t wakeup_time_show(struct device *dev, struct device_attribute *, char *buf)
{
	SpinLockIrqSaveGuard guard(dev->power.lock);
	const struct wakeup_source *ws = dev->power.wakeup;
	return ws ? sprintf(buf, "%lld\n", static_cast<long long>(rules::time_ms(ws->*Field))) : sprintf(buf, "\n");
}

// --- QoS ---

ssize_t pm_qos_latency_tolerance_us_show(struct device *dev, struct device_attribute *, char *buf)
{
	const s32 value = dev_pm_qos_get_user_latency_tolerance(dev);
	if (const char *word = rules::latency_tolerance_word(value))
		return show_word(buf, word);
	return sprintf(buf, "%d\n", value);
}

ssize_t pm_qos_latency_tolerance_us_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	s32 value;
	if (const int ret = rules::parse_latency_tolerance(buf, &value))
		return ret;
	const int ret = dev_pm_qos_update_user_latency_tolerance(dev, value);
	return ret < 0 ? ret : static_cast<ssize_t>(n);
}

ssize_t pm_qos_resume_latency_us_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", dev->power.qos->resume_latency_req->data.pnode.prio);
}

ssize_t pm_qos_resume_latency_us_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	s32 value;
	if (const int ret = rules::parse_resume_latency(buf, &value))
		return ret;
	const int ret = dev_pm_qos_update_request(dev->power.qos->resume_latency_req, value);
	return ret < 0 ? ret : static_cast<ssize_t>(n);
}

template <s32 Mask>
ssize_t pm_qos_flag_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", (dev->power.qos->flags_req->data.flr.flags & Mask) ? 1 : 0);
}

template <s32 Mask>
ssize_t pm_qos_flag_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	bool set;
	if (const int ret = rules::parse_flag(buf, &set))
		return ret;
	const int ret = dev_pm_qos_update_flags(dev, Mask, set);
	return ret < 0 ? ret : static_cast<ssize_t>(n);
}

constinit DEVICE_ATTR(async, mode_rw, async_show, async_store);
constinit DEVICE_ATTR(runtime_status, mode_ro, runtime_status_show, nullptr);
constinit DEVICE_ATTR(runtime_usage, mode_ro, runtime_usage_show, nullptr);
constinit DEVICE_ATTR(runtime_active_kids, mode_ro, runtime_active_kids_show, nullptr);
constinit DEVICE_ATTR(runtime_enabled, mode_ro, runtime_enabled_show, nullptr);
constinit struct attribute *power_attrs[] = {
	&dev_attr_async.attr,		    &dev_attr_runtime_status.attr,  &dev_attr_runtime_usage.attr,
	&dev_attr_runtime_active_kids.attr, &dev_attr_runtime_enabled.attr, nullptr,
};

constinit DEVICE_ATTR(control, mode_rw, control_show, control_store);
constinit DEVICE_ATTR(runtime_suspended_time, mode_ro, runtime_time_show<&dev_pm_info::suspended_jiffies>, nullptr);
constinit DEVICE_ATTR(runtime_active_time, mode_ro, runtime_time_show<&dev_pm_info::active_jiffies>, nullptr);
constinit DEVICE_ATTR(autosuspend_delay_ms, mode_rw, autosuspend_delay_ms_show, autosuspend_delay_ms_store);
constinit struct attribute *runtime_attrs[] = {
	&dev_attr_control.attr,		    &dev_attr_runtime_suspended_time.attr, &dev_attr_runtime_active_time.attr,
	&dev_attr_autosuspend_delay_ms.attr, nullptr,
};

constinit DEVICE_ATTR(wakeup, mode_rw, wakeup_show, wakeup_store);
constinit DEVICE_ATTR(wakeup_count, mode_ro, wakeup_count_show<&wakeup_source::event_count>, nullptr);
constinit DEVICE_ATTR(wakeup_active_count, mode_ro, wakeup_count_show<&wakeup_source::active_count>, nullptr);
constinit DEVICE_ATTR(wakeup_abort_count, mode_ro, wakeup_count_show<&wakeup_source::wakeup_count>, nullptr);
constinit DEVICE_ATTR(wakeup_expire_count, mode_ro, wakeup_count_show<&wakeup_source::expire_count>, nullptr);
constinit DEVICE_ATTR(wakeup_active, mode_ro, wakeup_active_show, nullptr);
constinit DEVICE_ATTR(wakeup_total_time_ms, mode_ro, wakeup_time_show<&wakeup_source::total_time>, nullptr);
constinit DEVICE_ATTR(wakeup_max_time_ms, mode_ro, wakeup_time_show<&wakeup_source::max_time>, nullptr);
constinit DEVICE_ATTR(wakeup_last_time_ms, mode_ro, wakeup_time_show<&wakeup_source::last_time>, nullptr);
constinit struct attribute *wakeup_attrs[] = {
	&dev_attr_wakeup.attr,
	&dev_attr_wakeup_count.attr,
	&dev_attr_wakeup_active_count.attr,
	&dev_attr_wakeup_abort_count.attr,
	&dev_attr_wakeup_expire_count.attr,
	&dev_attr_wakeup_active.attr,
	&dev_attr_wakeup_total_time_ms.attr,
	&dev_attr_wakeup_max_time_ms.attr,
	&dev_attr_wakeup_last_time_ms.attr,
	nullptr,
};

constinit DEVICE_ATTR(pm_qos_latency_tolerance_us, mode_rw, pm_qos_latency_tolerance_us_show,
		      pm_qos_latency_tolerance_us_store);
constinit struct attribute *latency_tolerance_attrs[] = {&dev_attr_pm_qos_latency_tolerance_us.attr, nullptr};

constinit DEVICE_ATTR(pm_qos_resume_latency_us, mode_rw, pm_qos_resume_latency_us_show,
		      pm_qos_resume_latency_us_store);
constinit struct attribute *resume_latency_attrs[] = {&dev_attr_pm_qos_resume_latency_us.attr, nullptr};

constinit DEVICE_ATTR(pm_qos_no_power_off, mode_rw, pm_qos_flag_show<DEVQOS_FLAG_NO_POWER_OFF>,
		      pm_qos_flag_store<DEVQOS_FLAG_NO_POWER_OFF>);
constinit DEVICE_ATTR(pm_qos_remote_wakeup, mode_rw, pm_qos_flag_show<DEVQOS_FLAG_REMOTE_WAKEUP>,
		      pm_qos_flag_store<DEVQOS_FLAG_REMOTE_WAKEUP>);
constinit struct attribute *flags_attrs[] = {&dev_attr_pm_qos_no_power_off.attr, &dev_attr_pm_qos_remote_wakeup.attr,
					     nullptr};

} // namespace

extern "C" {

const char power_group_name[] = "power";
EXPORT_SYMBOL_GPL(power_group_name);

} // extern "C"

namespace {

constinit const struct attribute_group pm_attr_group = {power_group_name, nullptr, power_attrs, nullptr};
constinit const struct attribute_group pm_runtime_attr_group = {power_group_name, nullptr, runtime_attrs, nullptr};
constinit const struct attribute_group pm_wakeup_attr_group = {power_group_name, nullptr, wakeup_attrs, nullptr};
constinit const struct attribute_group pm_qos_latency_tolerance_attr_group = {power_group_name, nullptr,
									      latency_tolerance_attrs, nullptr};
constinit const struct attribute_group pm_qos_resume_latency_attr_group = {power_group_name, nullptr,
									   resume_latency_attrs, nullptr};
constinit const struct attribute_group pm_qos_flags_attr_group = {power_group_name, nullptr, flags_attrs, nullptr};

// A device that never had a directory (or whose removal took it) has no
// files to take away.
void unmerge(struct device *dev, const struct attribute_group *grp)
{
	if (dev->kobj.sd)
		sysfs_unmerge_group(&dev->kobj, grp);
}

} // namespace

extern "C" {

int dpm_sysfs_add(struct device *dev)
{
	if (const int ret = sysfs_create_group(&dev->kobj, &pm_attr_group))
		return ret;
	ScopeExit remove_power([&] { sysfs_remove_group(&dev->kobj, &pm_attr_group); });
	if (!dev->power.no_callbacks)
		if (const int ret = sysfs_merge_group(&dev->kobj, &pm_runtime_attr_group))
			return ret;
	ScopeExit remove_runtime([&] { sysfs_unmerge_group(&dev->kobj, &pm_runtime_attr_group); });
	if (dev->power.can_wakeup)
		if (const int ret = sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group))
			return ret;
	ScopeExit remove_wakeup([&] { sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group); });
	if (dev->power.set_latency_tolerance)
		if (const int ret = sysfs_merge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group))
			return ret;
	remove_wakeup.release();
	remove_runtime.release();
	remove_power.release();
	return 0;
}

void dpm_sysfs_remove(struct device *dev)
{
	unmerge(dev, &pm_qos_latency_tolerance_attr_group);
	dev_pm_qos_constraints_destroy(dev);
	rpm_sysfs_remove(dev);
	unmerge(dev, &pm_wakeup_attr_group);
	if (dev->kobj.sd)
		sysfs_remove_group(&dev->kobj, &pm_attr_group);
}

int wakeup_sysfs_add(struct device *dev) { return sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group); }
void wakeup_sysfs_remove(struct device *dev) { unmerge(dev, &pm_wakeup_attr_group); }

int pm_qos_sysfs_add_resume_latency(struct device *dev)
{
	return sysfs_merge_group(&dev->kobj, &pm_qos_resume_latency_attr_group);
}
void pm_qos_sysfs_remove_resume_latency(struct device *dev)
{
	unmerge(dev, &pm_qos_resume_latency_attr_group);
}

int pm_qos_sysfs_add_flags(struct device *dev) { return sysfs_merge_group(&dev->kobj, &pm_qos_flags_attr_group); }
void pm_qos_sysfs_remove_flags(struct device *dev) { unmerge(dev, &pm_qos_flags_attr_group); }

void rpm_sysfs_remove(struct device *dev) { unmerge(dev, &pm_runtime_attr_group); }

} // extern "C"
