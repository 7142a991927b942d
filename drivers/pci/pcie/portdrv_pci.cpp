// The "pcieport" PCI driver: it binds to every PCIe root port and switch
// port, creates the port's service devices, and forwards the port's
// sleep, run-time power and error-recovery events to its service drivers.
// Also the port options "pcie_ports=" and "pcie_hp=".
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/aer.h>
#include <varno/pcie_port.h>
#include <varno/pm_runtime.h>
#include <varno/printk.h>
#include <varno/string.h>

#include "portdrv.h"
#include "portdrv_rules.h"

extern "C" {
constinit bool pcie_ports_disabled = false;
constinit bool pcie_ports_auto = true;
constinit bool pciehp_msi_disabled = false;
}

namespace {

int __init pcie_port_setup(char *str)
{
	switch (portdrv_rules::pcie_ports_option(str)) {
	case portdrv_rules::PortsOption::compat:
		pcie_ports_disabled = true;
		break;
	case portdrv_rules::PortsOption::native:
		pcie_ports_disabled = false;
		pcie_ports_auto = false;
		break;
	case portdrv_rules::PortsOption::automatic:
		pcie_ports_disabled = false;
		pcie_ports_auto = true;
		break;
	case portdrv_rules::PortsOption::ignored:
		break;
	}
	return 1;
}

int __init pciehp_setup(char *str)
{
	if (!strncmp(str, "nomsi", 5))
		pciehp_msi_disabled = true;
	return 1;
}

// ---- Power management --------------------------------------------------------

int pcie_port_resume_noirq(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// A PME that arrived while the system slept must not keep the root
	// port's interrupt asserted.
	if (pdev->pcie_cap && pcie_port_type(pdev) == PCI_EXP_TYPE_ROOT_PORT)
		pcie_clear_root_pme_status(pdev);
	return 0;
}

struct d3cold_info {
	bool no_d3cold;
	unsigned int d3cold_delay;
};

int pci_dev_d3cold_info(struct pci_dev *pdev, void *data)
{
	auto *info = static_cast<struct d3cold_info *>(data);
	info->d3cold_delay = info->d3cold_delay > pdev->d3cold_delay ? info->d3cold_delay : pdev->d3cold_delay;
	if (pdev->no_d3cold)
		info->no_d3cold = true;
	return 0;
}

int pcie_port_runtime_suspend(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// The port may power off only as far as every device below allows.
	struct d3cold_info d3cold_info = {false, 10};
	if (pdev->subordinate)
		pcie_walk_bus(pdev->subordinate, pci_dev_d3cold_info, &d3cold_info);
	pdev->no_d3cold = d3cold_info.no_d3cold;
	pdev->d3cold_delay = d3cold_info.d3cold_delay;
	return 0;
}

int pcie_port_runtime_resume(struct device *) { return 0; }

int pci_dev_pme_poll(struct pci_dev *pdev, void *data)
{
	*static_cast<bool *>(data) |= pdev->pme_poll;
	return 0;
}

int pcie_port_runtime_idle(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	bool pme_poll = false;
	// A device below that is polled for PME needs the port awake.
	if (pdev->subordinate)
		pcie_walk_bus(pdev->subordinate, pci_dev_pme_poll, &pme_poll);
	if (!pme_poll)
		pm_schedule_suspend(dev, 10);
	return -EBUSY;
}

constexpr struct dev_pm_ops pcie_portdrv_pm_ops = {
	.suspend = pcie_port_device_suspend,
	.resume = pcie_port_device_resume,
	.freeze = pcie_port_device_suspend,
	.thaw = pcie_port_device_resume,
	.poweroff = pcie_port_device_suspend,
	.restore = pcie_port_device_resume,
	.resume_noirq = pcie_port_resume_noirq,
	.runtime_suspend = pcie_port_runtime_suspend,
	.runtime_resume = pcie_port_runtime_resume,
	.runtime_idle = pcie_port_runtime_idle,
};

// ---- Probe and remove -----------------------------------------------------------

int pcie_portdrv_probe(struct pci_dev *dev, const struct pci_device_id *)
{
	if (!dev->pcie_cap)
		return -ENODEV;
	const int type = pcie_port_type(dev);
	if (type != PCI_EXP_TYPE_ROOT_PORT && type != PCI_EXP_TYPE_UPSTREAM && type != PCI_EXP_TYPE_DOWNSTREAM)
		return -ENODEV;
	if (!dev->irq && dev->pin)
		dev_warn(&dev->dev, "device [%04x:%04x] has invalid IRQ; check vendor BIOS\n", dev->vendor, dev->device);
	if (const int status = pcie_port_device_register(dev))
		return status;
	pci_save_state(dev);
	// D3cold is not used for ports unless user space allows it.
	dev->d3cold_allowed = false;
	return 0;
}

void pcie_portdrv_remove(struct pci_dev *dev) { pcie_port_device_remove(dev); }

// ---- Error recovery -----------------------------------------------------------

// Calls one error handler of each service driver bound on the port and
// merges their answers into *result.
template <typename Call>
struct ServiceCall {
	struct pci_dev *port;
	pci_ers_result_t result;
	Call call;
};

template <typename Call>
int service_iter(struct device *device, void *data)
{
	auto *sc = static_cast<ServiceCall<Call> *>(data);
	if (device->bus != &pcie_port_bus_type || !device->driver)
		return 0;
	const struct pcie_port_service_driver *driver = to_service_driver(device->driver);
	if (driver->err_handler)
		sc->call(driver->err_handler, sc);
	return 0;
}

template <typename Call>
pci_ers_result_t for_each_service(struct pci_dev *dev, pci_ers_result_t start, Call call)
{
	ServiceCall<Call> sc{dev, start, call};
	device_for_each_child(&dev->dev, &sc, service_iter<Call>);
	return sc.result;
}


} // namespace

extern "C" {

pci_ers_result_t pcie_portdrv_error_detected(struct pci_dev *dev, pci_channel_state_t error)
{
	return for_each_service(dev, portdrv_rules::PCI_ERS_RESULT_CAN_RECOVER,
				[error](const struct pci_error_handlers *h, auto *sc) {
					if (h->error_detected)
						sc->result = portdrv_rules::merge_result(sc->result,
											 h->error_detected(sc->port, error));
				});
}

pci_ers_result_t pcie_portdrv_mmio_enabled(struct pci_dev *dev)
{
	return for_each_service(dev, portdrv_rules::PCI_ERS_RESULT_RECOVERED,
				[](const struct pci_error_handlers *h, auto *sc) {
					if (h->mmio_enabled)
						sc->result = portdrv_rules::merge_result(sc->result, h->mmio_enabled(sc->port));
				});
}

pci_ers_result_t pcie_portdrv_slot_reset(struct pci_dev *dev)
{
	// A frozen channel lost the port's configuration: put it back first.
	if (dev->error_state == pci_channel_io_frozen) {
		dev->state_saved = true;
		pci_restore_state(dev);
		if (!pci_enable_device(dev))
			pci_set_master(dev);
		pci_enable_pcie_error_reporting(dev);
	}
	return for_each_service(dev, portdrv_rules::PCI_ERS_RESULT_RECOVERED,
				[](const struct pci_error_handlers *h, auto *sc) {
					if (h->slot_reset)
						sc->result = portdrv_rules::merge_result(sc->result, h->slot_reset(sc->port));
				});
}

void pcie_portdrv_err_resume(struct pci_dev *dev)
{
	for_each_service(dev, portdrv_rules::PCI_ERS_RESULT_RECOVERED, [](const struct pci_error_handlers *h, auto *sc) {
		if (h->resume)
			h->resume(sc->port);
	});
}

} // extern "C"

namespace {

constexpr struct pci_error_handlers pcie_portdrv_err_handler = {
	.error_detected = pcie_portdrv_error_detected,
	.mmio_enabled = pcie_portdrv_mmio_enabled,
	.link_reset = nullptr,
	.slot_reset = pcie_portdrv_slot_reset,
	.reset_notify = nullptr,
	.resume = pcie_portdrv_err_resume,
};

// Every PCI-to-PCI bridge of normal decode; the probe keeps the PCIe
// ports among them.
constinit const struct pci_device_id port_pci_ids[] = {
	{PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, (PCI_CLASS_BRIDGE_PCI << 8) | 0x00, 0xffffffffu, 0},
	PCI_DEVICE_ID_END(),
};

constinit struct pci_driver pcie_portdriver = [] {
	struct pci_driver d{};
	d.name = "pcieport";
	d.id_table = port_pci_ids;
	d.probe = pcie_portdrv_probe;
	d.remove = pcie_portdrv_remove;
	d.err_handler = &pcie_portdrv_err_handler;
	d.driver.pm = &pcie_portdrv_pm_ops;
	return d;
}();

int dmi_pcie_pme_disable_msi(const struct dmi_system_id *d)
{
	pr_notice("%s detected: will not use MSI for PCIe PME signaling\n", d->ident);
	pcie_pme_msi_disabled = true;
	return 0;
}

const struct dmi_system_id pcie_portdrv_dmi_table[] = {
	// Its root ports' PME messages never arrive as MSI.
	{dmi_pcie_pme_disable_msi,
	 "MSI Wind U-100",
	 {dmi_match_entry(DMI_SYS_VENDOR, "MICRO-STAR INTERNATIONAL CO., LTD"),
	  dmi_match_entry(DMI_PRODUCT_NAME, "U-100")},
	 nullptr},
	{},
};

int __init pcie_portdrv_init()
{
	if (pcie_ports_disabled)
		return pci_register_driver(&pcie_portdriver);
	dmi_check_system(pcie_portdrv_dmi_table);
	if (const int retval = pcie_port_bus_register()) {
		pr_warn("PCIE: bus_register error: %d\n", retval);
		return retval;
	}
	const int retval = pci_register_driver(&pcie_portdriver);
	if (retval)
		pcie_port_bus_unregister();
	return retval;
}

} // namespace

device_initcall(pcie_portdrv_init);
__setup("pcie_ports=", pcie_port_setup);
__setup("pcie_hp=", pciehp_setup);
