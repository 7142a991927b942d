// Subsystem data of a device: one record per device, shared by the
// subsystems that need it (the clock list of a bus or power domain) and
// counted, so that the first user attaches it and the last detaches it.
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/list.h>
#include <varno/pm.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

extern "C" int dev_pm_get_subsys_data(struct device *dev)
{
	// Allocated before the lock is taken: the power lock is held with
	// interrupts off and allows no sleeping allocation.
	auto *psd = static_cast<struct pm_subsys_data *>(kzalloc(sizeof(struct pm_subsys_data), GFP_KERNEL));
	if (!psd)
		return -ENOMEM;
	{
		SpinLockIrqSaveGuard guard(dev->power.lock);
		if (dev->power.subsys_data) {
			dev->power.subsys_data->refcount++;
		} else {
			spin_lock_init(&psd->lock);
			psd->refcount = 1;
			INIT_LIST_HEAD(&psd->clock_list);
			dev->power.subsys_data = psd;
			psd = nullptr;
		}
	}
	// Another user attached one first: ours is not needed.
	kfree(psd);
	return 0;
}
EXPORT_SYMBOL_GPL(dev_pm_get_subsys_data);

extern "C" int dev_pm_put_subsys_data(struct device *dev)
{
	struct pm_subsys_data *psd;
	{
		SpinLockIrqSaveGuard guard(dev->power.lock);
		psd = dev->power.subsys_data;
		if (!psd)
			return 1;
		if (--psd->refcount)
			return 0;
		dev->power.subsys_data = nullptr;
	}
	// Freed outside the power lock, which is held with interrupts off.
	kfree(psd);
	return 1;
}
EXPORT_SYMBOL_GPL(dev_pm_put_subsys_data);
