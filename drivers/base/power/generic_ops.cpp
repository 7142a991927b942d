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

#define PM_GENERIC_CALLBACK(name, member)                                                    \
	extern "C" int name(struct device *dev) { return driver_callback<&dev_pm_ops::member>(dev); } \
	EXPORT_SYMBOL_GPL(name)

PM_GENERIC_CALLBACK(pm_generic_prepare, prepare);
PM_GENERIC_CALLBACK(pm_generic_suspend, suspend);
PM_GENERIC_CALLBACK(pm_generic_suspend_late, suspend_late);
PM_GENERIC_CALLBACK(pm_generic_suspend_noirq, suspend_noirq);
PM_GENERIC_CALLBACK(pm_generic_freeze, freeze);
PM_GENERIC_CALLBACK(pm_generic_freeze_late, freeze_late);
PM_GENERIC_CALLBACK(pm_generic_freeze_noirq, freeze_noirq);
PM_GENERIC_CALLBACK(pm_generic_poweroff, poweroff);
PM_GENERIC_CALLBACK(pm_generic_poweroff_late, poweroff_late);
PM_GENERIC_CALLBACK(pm_generic_poweroff_noirq, poweroff_noirq);
PM_GENERIC_CALLBACK(pm_generic_thaw, thaw);
PM_GENERIC_CALLBACK(pm_generic_thaw_early, thaw_early);
PM_GENERIC_CALLBACK(pm_generic_thaw_noirq, thaw_noirq);
PM_GENERIC_CALLBACK(pm_generic_resume, resume);
PM_GENERIC_CALLBACK(pm_generic_resume_early, resume_early);
PM_GENERIC_CALLBACK(pm_generic_resume_noirq, resume_noirq);
PM_GENERIC_CALLBACK(pm_generic_restore, restore);
PM_GENERIC_CALLBACK(pm_generic_restore_early, restore_early);
PM_GENERIC_CALLBACK(pm_generic_restore_noirq, restore_noirq);
PM_GENERIC_CALLBACK(pm_generic_runtime_suspend, runtime_suspend);
PM_GENERIC_CALLBACK(pm_generic_runtime_resume, runtime_resume);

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
