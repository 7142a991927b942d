// Generic power-management callbacks: a bus or power domain that has no
// work of its own in a phase points its table here, and each phase is
// passed on to the bound driver's table.
#include <varno/device.h>
#include <varno/export.h>
#include <varno/pm.h>
#include <varno/pm_runtime.h>

namespace {

using pm_callback_t = int (*)(struct device *);

// The driver's callback of one phase, or 0 when the device has no driver,
// the driver no table or the table no such callback. The driver is read
// once: the caller keeps it bound for the length of the call.
template <pm_callback_t dev_pm_ops::*Callback>
int driver_callback(struct device *dev)
{
	const struct device_driver *drv = dev->driver;
	const struct dev_pm_ops *pm = drv ? drv->pm : nullptr;
	pm_callback_t callback = pm ? pm->*Callback : nullptr;
	return callback ? callback(dev) : 0;
}

} // namespace

extern "C" {

int pm_generic_prepare(struct device *dev) { return driver_callback<&dev_pm_ops::prepare>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_prepare);
int pm_generic_suspend(struct device *dev) { return driver_callback<&dev_pm_ops::suspend>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_suspend);
int pm_generic_suspend_late(struct device *dev) { return driver_callback<&dev_pm_ops::suspend_late>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_suspend_late);
int pm_generic_suspend_noirq(struct device *dev) { return driver_callback<&dev_pm_ops::suspend_noirq>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_suspend_noirq);
int pm_generic_freeze(struct device *dev) { return driver_callback<&dev_pm_ops::freeze>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_freeze);
int pm_generic_freeze_late(struct device *dev) { return driver_callback<&dev_pm_ops::freeze_late>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_freeze_late);
int pm_generic_freeze_noirq(struct device *dev) { return driver_callback<&dev_pm_ops::freeze_noirq>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_freeze_noirq);
int pm_generic_poweroff(struct device *dev) { return driver_callback<&dev_pm_ops::poweroff>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_poweroff);
int pm_generic_poweroff_late(struct device *dev) { return driver_callback<&dev_pm_ops::poweroff_late>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_poweroff_late);
int pm_generic_poweroff_noirq(struct device *dev) { return driver_callback<&dev_pm_ops::poweroff_noirq>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_poweroff_noirq);
int pm_generic_thaw(struct device *dev) { return driver_callback<&dev_pm_ops::thaw>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_thaw);
int pm_generic_thaw_early(struct device *dev) { return driver_callback<&dev_pm_ops::thaw_early>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_thaw_early);
int pm_generic_thaw_noirq(struct device *dev) { return driver_callback<&dev_pm_ops::thaw_noirq>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_thaw_noirq);
int pm_generic_resume(struct device *dev) { return driver_callback<&dev_pm_ops::resume>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_resume);
int pm_generic_resume_early(struct device *dev) { return driver_callback<&dev_pm_ops::resume_early>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_resume_early);
int pm_generic_resume_noirq(struct device *dev) { return driver_callback<&dev_pm_ops::resume_noirq>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_resume_noirq);
int pm_generic_restore(struct device *dev) { return driver_callback<&dev_pm_ops::restore>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_restore);
int pm_generic_restore_early(struct device *dev) { return driver_callback<&dev_pm_ops::restore_early>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_restore_early);
int pm_generic_restore_noirq(struct device *dev) { return driver_callback<&dev_pm_ops::restore_noirq>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_restore_noirq);
int pm_generic_runtime_suspend(struct device *dev) { return driver_callback<&dev_pm_ops::runtime_suspend>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_runtime_suspend);
int pm_generic_runtime_resume(struct device *dev) { return driver_callback<&dev_pm_ops::runtime_resume>(dev); }
EXPORT_SYMBOL_GPL(pm_generic_runtime_resume);

} // extern "C"

extern "C" void pm_generic_complete(struct device *dev)
{
	const struct device_driver *drv = dev->driver;
	if (drv && drv->pm && drv->pm->complete)
		drv->pm->complete(dev);
	// The device may have become idle while the transition kept it busy;
	// the check runs whether or not the driver had anything to finish.
	pm_request_idle(dev);
}
EXPORT_SYMBOL_GPL(pm_generic_complete);
