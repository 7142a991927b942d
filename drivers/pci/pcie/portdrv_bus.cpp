// The "pci_express" bus: a port's service devices and the service drivers
// that bind to them, matched by service bit and port type.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/pcie_port.h>

extern "C" {

namespace {

int pcie_port_bus_match(struct device *dev, struct device_driver *drv)
{
	if (drv->bus != &pcie_port_bus_type || dev->bus != &pcie_port_bus_type)
		return 0;
	const struct pcie_device *pciedev = to_pcie_device(dev);
	const struct pcie_port_service_driver *driver = to_service_driver(drv);
	if (driver->service != pciedev->service)
		return 0;
	return driver->port_type == PCIE_ANY_PORT || driver->port_type == pcie_port_type(pciedev->port);
}

} // namespace

constinit struct bus_type pcie_port_bus_type = {
	.name = "pci_express",
	.match = pcie_port_bus_match,
};
EXPORT_SYMBOL_GPL(pcie_port_bus_type);

int pcie_port_bus_register(void) { return bus_register(&pcie_port_bus_type); }

void pcie_port_bus_unregister(void) { bus_unregister(&pcie_port_bus_type); }

} // extern "C"

namespace {

int pcie_port_probe_service(struct device *dev)
{
	if (!dev || !dev->driver)
		return -ENODEV;
	struct pcie_port_service_driver *driver = to_service_driver(dev->driver);
	if (!driver->probe)
		return -ENODEV;
	struct pcie_device *pciedev = to_pcie_device(dev);
	const int status = driver->probe(pciedev);
	if (status)
		return status;
	dev_dbg(dev, "service driver %s loaded\n", driver->name);
	// Held while the service is bound; dropped at its removal.
	get_device(dev);
	return 0;
}

int pcie_port_remove_service(struct device *dev)
{
	if (!dev || !dev->driver)
		return 0;
	struct pcie_port_service_driver *driver = to_service_driver(dev->driver);
	if (driver->remove) {
		dev_dbg(dev, "unloading service driver %s\n", driver->name);
		driver->remove(to_pcie_device(dev));
		put_device(dev);
	}
	return 0;
}

// Service devices need nothing at shutdown: the port is shut down as a
// PCI device.
void pcie_port_shutdown_service(struct device *) {}

} // namespace

extern "C" {

int pcie_port_service_register(struct pcie_port_service_driver *new_service)
{
	if (pcie_ports_disabled)
		return -ENODEV;
	new_service->driver.name = new_service->name;
	new_service->driver.bus = &pcie_port_bus_type;
	new_service->driver.probe = pcie_port_probe_service;
	new_service->driver.remove = pcie_port_remove_service;
	new_service->driver.shutdown = pcie_port_shutdown_service;
	return driver_register(&new_service->driver);
}
EXPORT_SYMBOL(pcie_port_service_register);

void pcie_port_service_unregister(struct pcie_port_service_driver *drv) { driver_unregister(&drv->driver); }
EXPORT_SYMBOL(pcie_port_service_unregister);

} // extern "C"
