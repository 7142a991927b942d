// The RTC class: numbered devices "rtc%d" over hardware clock drivers,
// their registration and release, lookup by name, and the system-time
// bookkeeping across suspend and resume.
//
// A record lives from registration to the release of its last reference
// (the class device's, held also by an open character device through its
// cdev); unregistration clears ops under ops_lock, so every later call
// gives -ENODEV.
#include <varno/alarmtimer.h>
#include <varno/bug.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/rtc_device.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/workqueue.h>

extern "C" {
struct class_ *rtc_class;
EXPORT_SYMBOL_GPL(rtc_class);
}

namespace {

DEFINE_IDA(rtc_ida);

// Suspend's record of the RTC and system time, for the sleep length at
// resume; only "rtc0" and only without a platform persistent clock.
constinit struct timespec old_rtc, old_system, old_delta;

void rtc_device_release(struct device *dev)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	// Nothing may run on the record once it is gone.
	hrtimer_cancel(&rtc->pie_timer);
	cancel_work_sync(&rtc->irqwork);
	ida_simple_remove(&rtc_ida, static_cast<unsigned int>(rtc->id));
	kfree(rtc);
}

bool is_rtc0(struct device *dev) { return strcmp(dev_name(dev), "rtc0") == 0; }

int rtc_suspend(struct device *dev)
{
	if (persistent_clock_exist || !is_rtc0(dev))
		return 0;
	struct rtc_device *rtc = to_rtc_device(dev);
	struct rtc_time tm;
	if (rtc_read_time(rtc, &tm))
		return 0;
	getnstimeofday(&old_system);
	unsigned long secs = 0;
	rtc_tm_to_time(&tm, &secs);
	old_rtc = {static_cast<long>(secs), 0};

	// A delta that moved by less than two seconds is read jitter: the
	// old one is kept, so repeated cycles do not drift.
	struct timespec delta = timespec_sub(old_system, old_rtc);
	struct timespec delta_delta = timespec_sub(delta, old_delta);
	if (delta_delta.tv_sec < -2 || delta_delta.tv_sec >= 2)
		old_delta = delta;
	else
		old_system = timespec_sub(old_system, delta_delta);
	return 0;
}

// With a platform persistent clock the time-keeping core restores the
// time itself, and the boot's hctosys result stays as it was.
int rtc_resume(struct device *dev)
{
	if (persistent_clock_exist)
		return 0;
	rtc_hctosys_ret = -ENODEV;
	if (!is_rtc0(dev))
		return 0;
	struct rtc_device *rtc = to_rtc_device(dev);
	struct timespec new_system;
	getnstimeofday(&new_system);
	struct rtc_time tm;
	if (rtc_read_time(rtc, &tm))
		return 0;
	if (rtc_valid_tm(&tm) != 0) {
		pr_debug("rtc_core: %s:  bogus resume time\n", dev_name(dev));
		return 0;
	}
	unsigned long secs = 0;
	rtc_tm_to_time(&tm, &secs);
	struct timespec new_rtc = {static_cast<long>(secs), 0};
	if (new_rtc.tv_sec < old_rtc.tv_sec) {
		pr_debug("rtc_core: %s:  time travel!\n", dev_name(dev));
		return 0;
	}
	struct timespec sleep_time =
		timespec_sub(timespec_sub(new_rtc, old_rtc), timespec_sub(new_system, old_system));
	if (sleep_time.tv_sec >= 0)
		timekeeping_inject_sleeptime(&sleep_time);
	rtc_hctosys_ret = 0;
	return 0;
}

constinit const struct dev_pm_ops rtc_class_dev_pm_ops = {
	.suspend = rtc_suspend,
	.resume = rtc_resume,
	.freeze = rtc_suspend,
	.thaw = rtc_resume,
	.poweroff = rtc_suspend,
	.restore = rtc_resume,
};

void rtc_register_failed(const char *name, int err)
{
	pr_err("rtc core: unable to register %s, err = %d\n", name, err);
}

} // namespace

extern "C" struct rtc_device *rtc_device_register(const char *name, struct device *dev,
						  const struct rtc_class_ops *ops, struct module *owner)
{
	const int id = ida_simple_get(&rtc_ida, 0, 0, GFP_KERNEL);
	if (id < 0) {
		rtc_register_failed(name, id);
		return ERR_PTR<struct rtc_device>(id);
	}
	auto *rtc = static_cast<struct rtc_device *>(kzalloc(sizeof(struct rtc_device), GFP_KERNEL));
	if (!rtc) {
		ida_simple_remove(&rtc_ida, static_cast<unsigned int>(id));
		rtc_register_failed(name, -ENOMEM);
		return ERR_PTR<struct rtc_device>(-ENOMEM);
	}
	rtc_device_init(rtc);
	rtc->id = id;
	rtc->ops = ops;
	rtc->owner = owner;
	rtc->dev.parent = dev;
	rtc->dev.class_ = rtc_class;
	rtc->dev.release = rtc_device_release;

	// An alarm the hardware holds already is taken over; one that cannot
	// be read does not stop the registration.
	struct rtc_wkalrm alrmrtc;
	if (__rtc_read_alarm(rtc, &alrmrtc) == 0 && rtc_valid_tm(&alrmrtc.time) == 0)
		rtc_initialize_alarm(rtc, &alrmrtc);

	strlcpy(rtc->name, name, sizeof(rtc->name));
	dev_set_name(&rtc->dev, "rtc%d", id);
	rtc_dev_prepare(rtc);
	if (int err = device_register(&rtc->dev)) {
		// The release gives back the id and the record, once.
		put_device(&rtc->dev);
		rtc_register_failed(name, err);
		return ERR_PTR<struct rtc_device>(err);
	}
	rtc_dev_add_device(rtc);
	rtc_sysfs_add_device(rtc);
	rtc_proc_add_device(rtc);
	dev_info(dev, "rtc core: registered %s as %s\n", rtc->name, dev_name(&rtc->dev));
	return rtc;
}
EXPORT_SYMBOL_GPL(rtc_device_register);

extern "C" void rtc_device_unregister(struct rtc_device *rtc)
{
	if (!get_device(&rtc->dev))
		return;
	// The files go before ops_lock is taken: their removal waits for the
	// readers already inside them, and such a reader may be waiting for
	// that lock (a time or alarm read), so removing them under it could
	// wait for ever. The driver stays usable until ops is cleared under
	// the lock; from then on every caller, through a file still open
	// too, gets -ENODEV.
	rtc_sysfs_del_device(rtc);
	rtc_dev_del_device(rtc);
	rtc_proc_del_device(rtc);
	device_unregister(&rtc->dev);
	{
		MutexGuard guard(rtc->ops_lock);
		rtc->ops = nullptr;
	}
	put_device(&rtc->dev);
}
EXPORT_SYMBOL_GPL(rtc_device_unregister);

namespace {

void devm_rtc_device_release(struct device *, void *res)
{
	rtc_device_unregister(*static_cast<struct rtc_device **>(res));
}

int devm_rtc_device_match(struct device *, void *res, void *data)
{
	return *static_cast<struct rtc_device **>(res) == data;
}

} // namespace

extern "C" struct rtc_device *devm_rtc_device_register(struct device *dev, const char *name,
						       const struct rtc_class_ops *ops, struct module *owner)
{
	auto **ptr = static_cast<struct rtc_device **>(
		devres_alloc(devm_rtc_device_release, sizeof(struct rtc_device *), GFP_KERNEL));
	if (!ptr)
		return ERR_PTR<struct rtc_device>(-ENOMEM);
	struct rtc_device *rtc = rtc_device_register(name, dev, ops, owner);
	if (IS_ERR(rtc)) {
		devres_free(ptr);
		return rtc;
	}
	*ptr = rtc;
	devres_add(dev, ptr);
	return rtc;
}
EXPORT_SYMBOL_GPL(devm_rtc_device_register);

extern "C" void devm_rtc_device_unregister(struct device *dev, struct rtc_device *rtc)
{
	WARN_ON(devres_release(dev, devm_rtc_device_release, devm_rtc_device_match, rtc));
}
EXPORT_SYMBOL_GPL(devm_rtc_device_unregister);

namespace {

int rtc_name_match(struct device *dev, const void *data)
{
	return strcmp(dev_name(dev), static_cast<const char *>(data)) == 0;
}

} // namespace

extern "C" struct rtc_device *rtc_class_open(const char *name)
{
	struct device *dev = class_find_device(rtc_class, nullptr, name, rtc_name_match);
	if (!dev)
		return nullptr;
	struct rtc_device *rtc = to_rtc_device(dev);
	if (!try_module_get(rtc->owner)) {
		put_device(dev);
		return nullptr;
	}
	return rtc;
}
EXPORT_SYMBOL_GPL(rtc_class_open);

extern "C" void rtc_class_close(struct rtc_device *rtc)
{
	module_put(rtc->owner);
	put_device(&rtc->dev);
}
EXPORT_SYMBOL_GPL(rtc_class_close);

static int __init rtc_init(void)
{
	rtc_class = class_create(nullptr, "rtc");
	if (IS_ERR(rtc_class)) {
		pr_err("rtc_core: couldn't create class\n");
		int err = static_cast<int>(PTR_ERR(rtc_class));
		rtc_class = nullptr;
		return err;
	}
	rtc_class->pm = &rtc_class_dev_pm_ops;
	rtc_dev_init();
	rtc_sysfs_init(rtc_class);
	return 0;
}
subsys_initcall(rtc_init);
