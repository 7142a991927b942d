// PnP drivers: id matching, the bus's probe, remove and shutdown, the
// power-management callbacks, and the attach/detach that hands a device
// to one user at a time.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/pnp.h>
#include <varno/printk.h>
#include <varno/spinlock.h>

extern "C" int compare_pnp_id(struct pnp_id *pos, const char *id)
{
	if (!pnp_rules::id_text_usable(id))
		return 0;
	if (pnp_rules::id_text_matches_any(id))
		return 1;
	for (; pos; pos = pos->next)
		if (pnp_rules::id_matches(pos->id, id))
			return 1;
	return 0;
}
EXPORT_SYMBOL(compare_pnp_id);

namespace {

// The first entry of the driver's table that matches the device.
const struct pnp_device_id *match_device(const struct pnp_driver *drv, struct pnp_dev *dev)
{
	const struct pnp_device_id *drv_id = drv->id_table;
	if (!drv_id)
		return nullptr;
	for (; drv_id->id[0]; drv_id++)
		if (compare_pnp_id(dev->id, drv_id->id))
			return drv_id;
	return nullptr;
}

int pnp_bus_match(struct device *dev, struct device_driver *drv)
{
	return match_device(to_pnp_driver(drv), to_pnp_dev(dev)) != nullptr;
}

// Hands the device back when the probe fails from the activation on.
class AttachUndo {
public:
	explicit AttachUndo(struct pnp_dev *dev) : dev_(dev) {}
	~AttachUndo()
	{
		if (dev_)
			pnp_device_detach(dev_);
	}
	void keep() { dev_ = nullptr; }
	AttachUndo(const AttachUndo &) = delete;
	AttachUndo &operator=(const AttachUndo &) = delete;

private:
	struct pnp_dev *dev_;
};

int pnp_device_probe(struct device *dev)
{
	struct pnp_driver *pnp_drv = to_pnp_driver(dev->driver);
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	if (int error = pnp_device_attach(pnp_dev))
		return error;
	AttachUndo undo(pnp_dev);
	if (pnp_dev->active == 0) {
		if (!(pnp_drv->flags & PNP_DRIVER_KEEP_RESOURCES))
			if (int error = pnp_activate_dev(pnp_dev); error < 0)
				return error;
	} else if ((pnp_drv->flags & PNP_DRIVER_DISABLE_FIRST) == PNP_DRIVER_DISABLE_FIRST) {
		if (int error = pnp_disable_dev(pnp_dev); error < 0)
			return error;
	}
	int error = 0;
	if (pnp_drv->probe)
		if (const struct pnp_device_id *dev_id = match_device(pnp_drv, pnp_dev))
			error = pnp_drv->probe(pnp_dev, dev_id);
	if (error < 0)
		return error;
	pnp_dev->driver = pnp_drv;
	undo.keep();
	return 0;
}

int pnp_device_remove(struct device *dev)
{
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	struct pnp_driver *drv = pnp_dev->driver;
	if (drv && drv->remove)
		drv->remove(pnp_dev);
	pnp_dev->driver = nullptr;
	pnp_device_detach(pnp_dev);
	return 0;
}

void pnp_device_shutdown(struct device *dev)
{
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	struct pnp_driver *drv = pnp_dev->driver;
	if (drv && drv->shutdown)
		drv->shutdown(pnp_dev);
}

int __pnp_bus_suspend(struct device *dev, pm_message_t state)
{
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	struct pnp_driver *pnp_drv = pnp_dev->driver;
	if (!pnp_drv)
		return 0;
	if (pnp_drv->driver.suspend)
		if (int error = pnp_drv->driver.suspend(dev, state)) {
			dev_err(dev, "driver suspend callback failed (%d)\n", error);
			return error;
		}
	if (pnp_drv->suspend)
		if (int error = pnp_drv->suspend(pnp_dev, state))
			return error;
	if (pnp_can_disable(pnp_dev))
		if (int error = pnp_stop_dev(pnp_dev))
			return error;
	if (pnp_dev->protocol->suspend)
		pnp_dev->protocol->suspend(pnp_dev, state);
	return 0;
}

int pnp_bus_suspend(struct device *dev) { return __pnp_bus_suspend(dev, pm_message_t{PMEV_SUSPEND}); }
int pnp_bus_freeze(struct device *dev) { return __pnp_bus_suspend(dev, pm_message_t{PMEV_FREEZE}); }
int pnp_bus_poweroff(struct device *dev) { return __pnp_bus_suspend(dev, pm_message_t{PMEV_HIBERNATE}); }

int pnp_bus_resume(struct device *dev)
{
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	struct pnp_driver *pnp_drv = pnp_dev->driver;
	if (!pnp_drv)
		return 0;
	if (pnp_dev->protocol->resume)
		if (int error = pnp_dev->protocol->resume(pnp_dev))
			return error;
	if (pnp_can_write(pnp_dev))
		if (int error = pnp_start_dev(pnp_dev))
			return error;
	if (pnp_drv->driver.resume)
		if (int error = pnp_drv->driver.resume(dev))
			return error;
	if (pnp_drv->resume)
		if (int error = pnp_drv->resume(pnp_dev))
			return error;
	return 0;
}

constinit const struct dev_pm_ops pnp_bus_dev_pm_ops = {
	.suspend = pnp_bus_suspend,
	.resume = pnp_bus_resume,
	.freeze = pnp_bus_freeze,
	.thaw = pnp_bus_resume,
	.poweroff = pnp_bus_poweroff,
	.restore = pnp_bus_resume,
};

} // namespace

extern "C" {
struct bus_type pnp_bus_type = {
	.name = "pnp",
	.dev_groups = pnp_dev_groups,
	.match = pnp_bus_match,
	.probe = pnp_device_probe,
	.remove = pnp_device_remove,
	.shutdown = pnp_device_shutdown,
	.pm = &pnp_bus_dev_pm_ops,
};
}

// Under pnp_res_mutex as well: a "resources" command holds it from its
// status check through its change, so a device is never attached in the
// middle of one.
extern "C" int pnp_device_attach(struct pnp_dev *pnp_dev)
{
	MutexGuard res_guard(pnp_res_mutex);
	SpinLockGuard guard(pnp_lock);
	if (pnp_dev->status != PNP_STATUS_READY)
		return -EBUSY;
	pnp_dev->status = PNP_STATUS_ATTACHED;
	return 0;
}
EXPORT_SYMBOL(pnp_device_attach);

extern "C" void pnp_device_detach(struct pnp_dev *pnp_dev)
{
	{
		SpinLockGuard guard(pnp_lock);
		if (pnp_dev->status == PNP_STATUS_ATTACHED)
			pnp_dev->status = PNP_STATUS_READY;
	}
	pnp_disable_dev(pnp_dev);
}
EXPORT_SYMBOL(pnp_device_detach);

extern "C" int pnp_register_driver(struct pnp_driver *drv)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pnp_bus_type;
	return driver_register(&drv->driver);
}
EXPORT_SYMBOL(pnp_register_driver);

extern "C" void pnp_unregister_driver(struct pnp_driver *drv)
{
	driver_unregister(&drv->driver);
}
EXPORT_SYMBOL(pnp_unregister_driver);
