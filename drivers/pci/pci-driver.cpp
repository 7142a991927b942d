// The PCI bus type: functions matched against drivers by their id tables,
// the driver's probe called with the matching row, and its remove and
// shutdown when the function is unbound.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/pci_rules.h>

namespace {

const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev)
{
	return pci_match_id(drv->id_table, dev);
}

int pci_bus_match(struct device *dev, struct device_driver *drv)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (!pci_dev->match_driver)
		return 0;
	return pci_match_device(to_pci_driver(drv), pci_dev) != nullptr;
}

int pci_device_probe(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = to_pci_driver(dev->driver);
	if (pci_dev->driver || !drv->probe)
		return 0;
	const struct pci_device_id *id = pci_match_device(drv, pci_dev);
	if (!id)
		return -ENODEV;
	pci_dev_get(pci_dev);
	const int error = drv->probe(pci_dev, id);
	if (error) {
		pci_dev_put(pci_dev);
		return error;
	}
	pci_dev->driver = drv;
	return 0;
}

int pci_device_remove(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	if (drv) {
		if (drv->remove)
			drv->remove(pci_dev);
		pci_dev->driver = nullptr;
		pci_dev_put(pci_dev); // the probe's reference
	}
	return 0;
}

void pci_device_shutdown(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (pci_dev->driver && pci_dev->driver->shutdown)
		pci_dev->driver->shutdown(pci_dev);
}

// Legacy system sleep: the driver's own suspend, then the suspend
// fix-ups; on the way back the resume fix-ups, then the driver's resume.
int pci_device_suspend(struct device *dev, pm_message_t state)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	if (drv && drv->suspend)
		if (const int error = drv->suspend(pci_dev, state))
			return error;
	pci_fixup_device(pci_fixup_suspend, pci_dev);
	return 0;
}

int pci_device_resume(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	pci_fixup_device(pci_fixup_resume, pci_dev);
	return drv && drv->resume ? drv->resume(pci_dev) : 0;
}

} // namespace

extern "C" {

constinit struct bus_type pci_bus_type = {
	.name = "pci",
	.dev_name = nullptr,
	.dev_root = nullptr,
	.dev_attrs = nullptr,
	.bus_groups = nullptr,
	.dev_groups = nullptr,
	.drv_groups = nullptr,
	.match = pci_bus_match,
	.uevent = nullptr,
	.probe = pci_device_probe,
	.remove = pci_device_remove,
	.shutdown = pci_device_shutdown,
	.online = nullptr,
	.offline = nullptr,
	.suspend = pci_device_suspend,
	.resume = pci_device_resume,
	.pm = nullptr,
	.iommu_ops = nullptr,
	.p = nullptr,
};
EXPORT_SYMBOL(pci_bus_type);

const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
	if (!ids)
		return nullptr;
	const pci_function_ids f{dev->vendor, dev->device, dev->subsystem_vendor, dev->subsystem_device, dev->class_};
	for (; ids->vendor || ids->subvendor || ids->class_mask; ids++)
		if (pci_id_row_matches(ids->vendor, ids->device, ids->subvendor, ids->subdevice, ids->class_,
				       ids->class_mask, f))
			return ids;
	return nullptr;
}
EXPORT_SYMBOL(pci_match_id);

struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
	if (dev)
		get_device(&dev->dev);
	return dev;
}
EXPORT_SYMBOL(pci_dev_get);

void pci_dev_put(struct pci_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}
EXPORT_SYMBOL(pci_dev_put);

int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pci_bus_type;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	return driver_register(&drv->driver);
}
EXPORT_SYMBOL(__pci_register_driver);

void pci_unregister_driver(struct pci_driver *drv) { driver_unregister(&drv->driver); }
EXPORT_SYMBOL(pci_unregister_driver);

} // extern "C"

static int __init pci_driver_init(void) { return bus_register(&pci_bus_type); }
postcore_initcall(pci_driver_init);
