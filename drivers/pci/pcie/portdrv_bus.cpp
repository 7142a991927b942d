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
