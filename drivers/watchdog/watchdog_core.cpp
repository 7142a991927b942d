// The watchdog framework's registry: identifiers 0 ... 31, the class
// "watchdog" with a device "watchdogN" per timer, and the limits a
// driver's timeouts are checked against.
#include "watchdog_dev.h"
#include "watchdog_rules.h"

#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/watchdog.h>

struct class_ *watchdog_class;

namespace {

DEFINE_IDA(watchdog_ida);

// A pair of limits whose maximum lies below its minimum means none at all.
void watchdog_check_min_max_timeout(struct watchdog_device *wdd)
{
	if (!watchdog_rules::limits_valid(wdd->min_timeout, wdd->max_timeout)) {
		printk(KERN_INFO "watchdog: Invalid min and max timeout values, resetting to 0!\n");
		wdd->min_timeout = 0;
		wdd->max_timeout = 0;
	}
}

// Takes the lowest free identifier from `first` on and registers the
// device files under it: 0, or the error with the identifier given back.
int register_files_from(struct watchdog_device *wdd, unsigned int first)
{
	const int id = ida_simple_get(&watchdog_ida, first, watchdog_rules::max_devices, GFP_KERNEL);
	if (id < 0)
		return id;
	wdd->id = id;
	if (int err = watchdog_dev_register(wdd)) {
		ida_simple_remove(&watchdog_ida, static_cast<unsigned int>(id));
		return err;
	}
	return 0;
}

} // namespace

extern "C" int watchdog_register_device(struct watchdog_device *wdd)
{
	if (!wdd || !wdd->info || !wdd->ops || !wdd->ops->start || !wdd->ops->stop)
		return -EINVAL;

	watchdog_check_min_max_timeout(wdd);
	mutex_init(&wdd->lock);

	int err = register_files_from(wdd, 0);
	// Identifier 0 found minor 130 taken by a legacy driver: this timer
	// gets only its own /dev/watchdogN.
	if (err == -EBUSY && wdd->id == 0)
		err = register_files_from(wdd, 1);
	if (err)
		return err;

	const dev_t devt = MKDEV(MAJOR(watchdog_devt), wdd->id);
	struct device *dev = device_create(watchdog_class, wdd->parent, devt, nullptr, "watchdog%d", wdd->id);
	if (IS_ERR(dev)) {
		watchdog_dev_unregister(wdd);
		ida_simple_remove(&watchdog_ida, static_cast<unsigned int>(wdd->id));
		return static_cast<int>(PTR_ERR(dev));
	}
	wdd->dev = dev;
	return 0;
}
EXPORT_SYMBOL_GPL(watchdog_register_device);

extern "C" void watchdog_unregister_device(struct watchdog_device *wdd)
{
	if (!wdd)
		return;
	watchdog_dev_unregister(wdd);
	device_destroy(watchdog_class, MKDEV(MAJOR(watchdog_devt), wdd->id));
	ida_simple_remove(&watchdog_ida, static_cast<unsigned int>(wdd->id));
	wdd->dev = nullptr;
}
EXPORT_SYMBOL_GPL(watchdog_unregister_device);

extern "C" int watchdog_init_timeout(struct watchdog_device *wdd, unsigned int timeout_parm, struct device *)
{
	watchdog_check_min_max_timeout(wdd);
	const auto choice = watchdog_rules::init_timeout(timeout_parm, wdd->min_timeout, wdd->max_timeout);
	if (choice.take)
		wdd->timeout = timeout_parm;
	return choice.result;
}
EXPORT_SYMBOL_GPL(watchdog_init_timeout);

static int __init watchdog_init(void)
{
	watchdog_class = class_create(THIS_MODULE, "watchdog");
	if (IS_ERR(watchdog_class)) {
		printk(KERN_ERR "watchdog: couldn't create class\n");
		const int err = static_cast<int>(PTR_ERR(watchdog_class));
		watchdog_class = nullptr;
		return err;
	}
	if (int err = watchdog_dev_init()) {
		class_destroy(watchdog_class);
		watchdog_class = nullptr;
		return err;
	}
	return 0;
}
subsys_initcall(watchdog_init);
