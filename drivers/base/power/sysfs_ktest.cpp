// A device's "power" directory read and written as a program would: the
// state words, exact-word stores, autosuspend limits, the wakeup files
// following the capability, the latency tolerance words, and the QoS
// files a driver exposes and hides.
#include "../sysfs_mount_ktest.h"
#include "pm_device_ktest.h"

#include <varno/device.h>
#include <varno/time.h>
#include <varno/kstrtox.h>
#include <varno/ktest.h>
#include <varno/pm_qos.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

using ktest_sysfs::SysfsMount;

using namespace pm_ktest;

// A registered device with no parent and no bus: /sys/devices/NAME.
struct TestDevice {
	struct device dev;
	int added;
	explicit TestDevice(const char *name, void (*tolerance)(struct device *, s32) = nullptr, bool no_callbacks = false)
	{
		init_device(&dev, name);
		dev.power.set_latency_tolerance = tolerance;
		if (no_callbacks)
			pm_runtime_no_callbacks(&dev);
		added = device_add(&dev);
	}
	~TestDevice()
	{
		if (added == 0)
			device_del(&dev);
		put_device(&dev);
	}
	TestDevice(const TestDevice &) = delete;
	TestDevice &operator=(const TestDevice &) = delete;
};

// The path of the device's power file `file`.
struct PowerPath {
	char text[96];
	PowerPath(const TestDevice &t, const char *file) { snprintf(text, sizeof(text), "devices/%s/power/%s", dev_name(&t.dev), file); }
};

// Whether the file reads exactly `want`.
bool reads(const SysfsMount &sys, const TestDevice &t, const char *file, const char *want)
{
	char buf[64] = {};
	const long n = sys.read(PowerPath(t, file).text, buf, sizeof(buf) - 1);
	if (n < 0 || strcmp(buf, want) != 0) {
		printk(KERN_INFO "%s reads \"%s\" (%ld), not \"%s\"\n", file, n >= 0 ? buf : "", n, want);
		return false;
	}
	return true;
}

long read_result(const SysfsMount &sys, const TestDevice &t, const char *file)
{
	char buf[64];
	return sys.read(PowerPath(t, file).text, buf, sizeof(buf));
}

// Whether a time file reads the accounting it brought up to date, in
// milliseconds (nothing else changes this device's state meanwhile).
bool reads_time(const SysfsMount &sys, const TestDevice &t, const char *file, const unsigned long &jiffies_field)
{
	char buf[32] = {};
	if (sys.read(PowerPath(t, file).text, buf, sizeof(buf) - 1) <= 0)
		return false;
	unsigned long ms = 0;
	if (kstrtoul(buf, 10, &ms))
		return false;
	const unsigned long want = jiffies_to_msecs(READ_ONCE(jiffies_field));
	if (ms != want)
		printk(KERN_INFO "%s reads %lu, the accounting says %lu\n", file, ms, want);
	return ms == want;
}

long write(const SysfsMount &sys, const TestDevice &t, const char *file, const char *text)
{
	return sys.write(PowerPath(t, file).text, text);
}

bool has(const SysfsMount &sys, const TestDevice &t, const char *file) { return sys.exists(PowerPath(t, file).text); }

} // namespace

KTEST(power_sysfs, runtime_words_and_control_take_exact_words)
{
	SysfsMount sys;
	KT_ASSERT(sys.ready());
	TestDevice t("pwr-words");
	KT_ASSERT(t.added == 0);
	// A new device has runtime PM disabled and allowed.
	KT_EXPECT(reads(sys, t, "runtime_status", "unsupported\n"));
	KT_EXPECT(reads(sys, t, "runtime_enabled", "disabled\n"));
	KT_EXPECT(reads(sys, t, "runtime_usage", "0\n"));
	KT_EXPECT(reads(sys, t, "runtime_active_kids", "0\n"));
	KT_EXPECT(reads(sys, t, "control", "auto\n"));

	KT_EXPECT(write(sys, t, "control", "on\n") == 3);
	KT_EXPECT(reads(sys, t, "control", "on\n"));
	KT_EXPECT(reads(sys, t, "runtime_enabled", "disabled & forbidden\n"));
	KT_EXPECT(reads(sys, t, "runtime_usage", "1\n"));
	KT_EXPECT(write(sys, t, "control", "auto ") == -EINVAL);
	KT_EXPECT(write(sys, t, "control", "Auto") == -EINVAL);
	KT_EXPECT(reads(sys, t, "control", "on\n"));
	KT_EXPECT(write(sys, t, "control", "auto\n") == 5);
	KT_EXPECT(t.dev.power.runtime_auto);
	KT_EXPECT(reads(sys, t, "runtime_usage", "0\n"));

	pm_runtime_enable(&t.dev);
	KT_EXPECT(reads(sys, t, "runtime_enabled", "enabled\n"));
	KT_EXPECT(write(sys, t, "control", "on") == 2);
	KT_EXPECT(reads(sys, t, "runtime_enabled", "forbidden\n"));
	// Forbidding resumes the device; with no runtime callback anywhere the
	// resume fails and leaves its error, which the state word shows first.
	KT_EXPECT(reads(sys, t, "runtime_status", "error\n"));
	KT_EXPECT(write(sys, t, "control", "auto") == 4);
	pm_runtime_disable(&t.dev);

	KT_EXPECT(reads_time(sys, t, "runtime_active_time", t.dev.power.active_jiffies));
	KT_EXPECT(reads_time(sys, t, "runtime_suspended_time", t.dev.power.suspended_jiffies));
}

KTEST(power_sysfs, async_changes_only_while_not_prepared)
{
	SysfsMount sys;
	KT_ASSERT(sys.ready());
	TestDevice t("pwr-async");
	KT_ASSERT(t.added == 0);
	KT_EXPECT(reads(sys, t, "async", "disabled\n"));
	KT_EXPECT(write(sys, t, "async", "enabled\n") == 8);
	KT_EXPECT(reads(sys, t, "async", "enabled\n"));
	KT_EXPECT(write(sys, t, "async", "enable") == -EINVAL);
	KT_EXPECT(reads(sys, t, "async", "enabled\n"));
	t.dev.power.is_prepared = true;
	KT_EXPECT(write(sys, t, "async", "disabled") == 8);
	KT_EXPECT(reads(sys, t, "async", "enabled\n"));
	t.dev.power.is_prepared = false;
	KT_EXPECT(write(sys, t, "async", "disabled") == 8);
	KT_EXPECT(reads(sys, t, "async", "disabled\n"));
}

KTEST(power_sysfs, autosuspend_delay_needs_autosuspend_and_an_int)
{
	SysfsMount sys;
	KT_ASSERT(sys.ready());
	TestDevice t("pwr-autosuspend");
	KT_ASSERT(t.added == 0);
	KT_EXPECT(read_result(sys, t, "autosuspend_delay_ms") == -EIO);
	KT_EXPECT(write(sys, t, "autosuspend_delay_ms", "100") == -EIO);
	pm_runtime_use_autosuspend(&t.dev);
	KT_EXPECT(write(sys, t, "autosuspend_delay_ms", "4294967296") == -EINVAL);
	KT_EXPECT(write(sys, t, "autosuspend_delay_ms", "ten") == -EINVAL);
	KT_EXPECT(write(sys, t, "autosuspend_delay_ms", "250\n") == 4);
	KT_EXPECT(reads(sys, t, "autosuspend_delay_ms", "250\n"));
	KT_EXPECT(t.dev.power.autosuspend_delay == 250);
	pm_runtime_dont_use_autosuspend(&t.dev);
}

KTEST(power_sysfs, runtime_files_only_for_devices_with_callbacks)
{
	SysfsMount sys;
	KT_ASSERT(sys.ready());
	TestDevice bare("pwr-nocb", nullptr, true);
	KT_ASSERT(bare.added == 0);
	KT_EXPECT(has(sys, bare, "runtime_status"));
	KT_EXPECT(!has(sys, bare, "control"));
	KT_EXPECT(!has(sys, bare, "autosuspend_delay_ms"));

	TestDevice later("pwr-latecb");
	KT_ASSERT(later.added == 0);
	KT_EXPECT(has(sys, later, "control"));
	pm_runtime_no_callbacks(&later.dev);
	KT_EXPECT(!has(sys, later, "control"));
	KT_EXPECT(!has(sys, later, "runtime_active_time"));
	KT_EXPECT(has(sys, later, "runtime_usage"));
}

KTEST(power_sysfs, wakeup_files_follow_the_capability)
{
	SysfsMount sys;
	KT_ASSERT(sys.ready());
	TestDevice t("pwr-wakeup");
	KT_ASSERT(t.added == 0);
	KT_EXPECT(!has(sys, t, "wakeup"));
	device_set_wakeup_capable(&t.dev, true);
	KT_ASSERT(has(sys, t, "wakeup"));
	KT_EXPECT(reads(sys, t, "wakeup", "disabled\n"));
	KT_EXPECT(reads(sys, t, "wakeup_count", "\n"));
	KT_EXPECT(write(sys, t, "wakeup", "enabled\n") == 8);
	KT_EXPECT(reads(sys, t, "wakeup", "enabled\n"));
	KT_EXPECT(reads(sys, t, "wakeup_count", "0\n"));
	KT_EXPECT(reads(sys, t, "wakeup_active", "0\n"));
	pm_wakeup_event(&t.dev, 0);
	KT_EXPECT(reads(sys, t, "wakeup_count", "1\n"));
	KT_EXPECT(reads(sys, t, "wakeup_active_count", "1\n"));
	KT_EXPECT(reads(sys, t, "wakeup_expire_count", "0\n"));
	KT_EXPECT(write(sys, t, "wakeup", "on") == -EINVAL);
	KT_EXPECT(write(sys, t, "wakeup", "disabled") == 8);
	KT_EXPECT(reads(sys, t, "wakeup", "disabled\n"));
	device_set_wakeup_capable(&t.dev, false);
	KT_EXPECT(!has(sys, t, "wakeup"));
	KT_EXPECT(!has(sys, t, "wakeup_last_time_ms"));
}

KTEST(power_sysfs, latency_tolerance_reads_auto_any_and_numbers)
{
	SysfsMount sys;
	KT_ASSERT(sys.ready());
	TestDevice plain("pwr-notol");
	KT_ASSERT(plain.added == 0);
	KT_EXPECT(!has(sys, plain, "pm_qos_latency_tolerance_us"));

	tolerance_calls = 0;
	TestDevice t("pwr-tol", record_tolerance);
	KT_ASSERT(t.added == 0);
	KT_EXPECT(reads(sys, t, "pm_qos_latency_tolerance_us", "auto\n"));
	KT_EXPECT(write(sys, t, "pm_qos_latency_tolerance_us", "50\n") == 3);
	KT_EXPECT(reads(sys, t, "pm_qos_latency_tolerance_us", "50\n"));
	KT_EXPECT(tolerance_told == 50);
	KT_EXPECT(write(sys, t, "pm_qos_latency_tolerance_us", "any") == 3);
	KT_EXPECT(reads(sys, t, "pm_qos_latency_tolerance_us", "any\n"));
	KT_EXPECT(write(sys, t, "pm_qos_latency_tolerance_us", "sometimes") == -EINVAL);
	KT_EXPECT(reads(sys, t, "pm_qos_latency_tolerance_us", "any\n"));
	KT_EXPECT(write(sys, t, "pm_qos_latency_tolerance_us", "auto") == 4);
	KT_EXPECT(reads(sys, t, "pm_qos_latency_tolerance_us", "auto\n"));
	KT_EXPECT(tolerance_told == -1);
	// With no user request left, "auto" has nothing to remove.
	KT_EXPECT(write(sys, t, "pm_qos_latency_tolerance_us", "auto") == -EINVAL);
}

KTEST(power_sysfs, exposed_latency_limit_has_a_file_until_hidden)
{
	SysfsMount sys;
	KT_ASSERT(sys.ready());
	TestDevice t("pwr-limit");
	KT_ASSERT(t.added == 0);
	KT_EXPECT(!has(sys, t, "pm_qos_resume_latency_us"));
	KT_ASSERT(dev_pm_qos_expose_latency_limit(&t.dev, 100) == 0);
	KT_EXPECT(reads(sys, t, "pm_qos_resume_latency_us", "100\n"));
	KT_EXPECT(dev_pm_qos_expose_latency_limit(&t.dev, 7) == -EEXIST);
	KT_EXPECT(reads(sys, t, "pm_qos_resume_latency_us", "100\n"));
	KT_EXPECT(write(sys, t, "pm_qos_resume_latency_us", "-1") == -EINVAL);
	KT_EXPECT(write(sys, t, "pm_qos_resume_latency_us", "soon") == -EINVAL);
	KT_EXPECT(write(sys, t, "pm_qos_resume_latency_us", "0x20\n") == 5);
	KT_EXPECT(reads(sys, t, "pm_qos_resume_latency_us", "32\n"));
	KT_EXPECT(dev_pm_qos_read_value(&t.dev) == 32);
	dev_pm_qos_hide_latency_limit(&t.dev);
	KT_EXPECT(!has(sys, t, "pm_qos_resume_latency_us"));
	KT_EXPECT(dev_pm_qos_read_value(&t.dev) == 0);
	// Exposed again after hiding, and gone with the device.
	KT_ASSERT(dev_pm_qos_expose_latency_limit(&t.dev, 5) == 0);
	KT_EXPECT(reads(sys, t, "pm_qos_resume_latency_us", "5\n"));
}

KTEST(power_sysfs, exposed_flags_take_zero_or_one)
{
	SysfsMount sys;
	KT_ASSERT(sys.ready());
	TestDevice t("pwr-flags");
	KT_ASSERT(t.added == 0);
	KT_ASSERT(dev_pm_qos_expose_flags(&t.dev, 0) == 0);
	KT_EXPECT(reads(sys, t, "pm_qos_no_power_off", "0\n"));
	KT_EXPECT(reads(sys, t, "pm_qos_remote_wakeup", "0\n"));
	KT_EXPECT(write(sys, t, "pm_qos_no_power_off", "2") == -EINVAL);
	KT_EXPECT(write(sys, t, "pm_qos_no_power_off", "yes") == -EINVAL);
	KT_EXPECT(reads(sys, t, "pm_qos_no_power_off", "0\n"));
	KT_EXPECT(write(sys, t, "pm_qos_no_power_off", "1\n") == 2);
	KT_EXPECT(reads(sys, t, "pm_qos_no_power_off", "1\n"));
	KT_EXPECT(reads(sys, t, "pm_qos_remote_wakeup", "0\n"));
	KT_EXPECT(dev_pm_qos_flags(&t.dev, DEVQOS_FLAG_NO_POWER_OFF) == PM_QOS_FLAGS_ALL);
	KT_EXPECT(write(sys, t, "pm_qos_remote_wakeup", "1") == 1);
	KT_EXPECT(dev_pm_qos_flags(&t.dev, DEVQOS_FLAG_NO_POWER_OFF | DEVQOS_FLAG_REMOTE_WAKEUP) == PM_QOS_FLAGS_ALL);
	KT_EXPECT(write(sys, t, "pm_qos_no_power_off", "0") == 1);
	KT_EXPECT(dev_pm_qos_flags(&t.dev, DEVQOS_FLAG_NO_POWER_OFF | DEVQOS_FLAG_REMOTE_WAKEUP) == PM_QOS_FLAGS_SOME);
	dev_pm_qos_hide_flags(&t.dev);
	KT_EXPECT(!has(sys, t, "pm_qos_no_power_off"));
	KT_EXPECT(!has(sys, t, "pm_qos_remote_wakeup"));
	KT_EXPECT(dev_pm_qos_flags(&t.dev, DEVQOS_FLAG_NO_POWER_OFF) == PM_QOS_FLAGS_UNDEFINED);
}

KTEST(power_sysfs, removal_takes_the_directory_and_the_requests)
{
	SysfsMount sys;
	KT_ASSERT(sys.ready());
	TestDevice t("pwr-gone", record_tolerance);
	KT_ASSERT(t.added == 0);
	KT_ASSERT(dev_pm_qos_expose_latency_limit(&t.dev, 10) == 0);
	KT_ASSERT(dev_pm_qos_expose_flags(&t.dev, DEVQOS_FLAG_NO_POWER_OFF) == 0);
	KT_EXPECT(write(sys, t, "pm_qos_latency_tolerance_us", "20") == 2);
	KT_EXPECT(sys.exists("devices/pwr-gone/power"));
	device_del(&t.dev);
	t.added = -1; // deleted: the destructor only drops the reference
	KT_EXPECT(!sys.exists("devices/pwr-gone/power"));
	KT_EXPECT(!sys.exists("devices/pwr-gone"));
	struct dev_pm_qos_request req = {};
	KT_EXPECT(dev_pm_qos_add_request(&t.dev, &req, DEV_PM_QOS_RESUME_LATENCY, 1) == -ENODEV);
	KT_EXPECT(tolerance_told == -1);
}
