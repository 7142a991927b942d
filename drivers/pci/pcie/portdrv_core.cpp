// The services of one PCIe port: which it may run (its capabilities and,
// unless "pcie_ports=native", what the firmware granted), the interrupt
// of each, one device per service on the port bus, and the forwarding of
// sleep and removal to the service drivers.
//
// A port's service devices live from the port driver's probe to its
// removal; the interrupt of each is fixed when it is created.
#include <acpi/acpi_bus.h>
#include <varno/acpi.h>
#include <varno/aer.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/msi.h>
#include <varno/pcie_port.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "portdrv.h"
#include "portdrv_rules.h"

namespace {

// The virtual-channel extended capability: the core's virtual-channel
// state code names it PCI_EXT_CAP_ID_VC, which this file takes once both
// are in one tree.
constexpr int vc_extended_capability = 0x0002;

static_assert(portdrv_rules::PCIE_PORT_SERVICE_PME == PCIE_PORT_SERVICE_PME &&
	      portdrv_rules::PCIE_PORT_SERVICE_AER == PCIE_PORT_SERVICE_AER &&
	      portdrv_rules::PCIE_PORT_SERVICE_HP == PCIE_PORT_SERVICE_HP &&
	      portdrv_rules::PCIE_PORT_SERVICE_VC == PCIE_PORT_SERVICE_VC);

// The MSI-X entry the PCIe capabilities register names for PME and
// hot-plug, and the one the AER root error status names for AER.
unsigned int pme_hp_message_number(struct pci_dev *dev)
{
	u16 flags = 0;
	pcie_capability_read_word(dev, PCI_EXP_FLAGS, &flags);
	return (flags & PCI_EXP_FLAGS_IRQ) >> 9;
}

unsigned int aer_message_number(struct pci_dev *dev)
{
	const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	if (!pos)
		return 0;
	u32 status = 0;
	pci_read_config_dword(dev, pos + PCI_ERR_ROOT_STATUS, &status);
	return status >> 27;
}

// Frees the entry array on every path out of the MSI-X attempt.
struct EntryArray {
	struct msix_entry *entries;
	explicit EntryArray(int n) : entries(static_cast<struct msix_entry *>(kcalloc(n, sizeof(struct msix_entry), GFP_KERNEL))) {}
	~EntryArray() { kfree(entries); }
	EntryArray(const EntryArray &) = delete;
	EntryArray &operator=(const EntryArray &) = delete;
};

// MSI-X with one vector per distinct entry the services name; 0 with
// `irqs` filled, or an error (MSI-X left off).
int pcie_port_enable_msix(struct pci_dev *dev, int *irqs, u32 mask)
{
	const int table = pci_msix_vec_count(dev);
	if (table < 0)
		return table;
	const int nvec = portdrv_rules::pcie_port_msix_count(table);
	EntryArray array(nvec);
	if (!array.entries)
		return -ENOMEM;
	for (int i = 0; i < nvec; i++)
		array.entries[i].entry = static_cast<u16>(i);
	int status = pci_enable_msix(dev, array.entries, nvec);
	if (status)
		return status < 0 ? status : -ENOSPC;

	// The entry numbers are read with MSI-X on: the port reports the
	// numbers of the mode it is in.
	const portdrv_rules::msix_plan plan = portdrv_rules::pcie_port_msix_plan(
		nvec, mask & (PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP | PCIE_PORT_SERVICE_AER),
		pme_hp_message_number(dev), aer_message_number(dev));
	if (!plan.ok || plan.used == 0) {
		pci_disable_msix(dev);
		return -EINVAL;
	}
	if (plan.used != nvec) {
		pci_disable_msix(dev);
		for (int i = 0; i < plan.used; i++)
			array.entries[i].entry = plan.entry[i];
		status = pci_enable_msix(dev, array.entries, plan.used);
		if (status)
			return status < 0 ? status : -ENOSPC;
	}
	for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
		irqs[i] = plan.index[i] >= 0 ? static_cast<int>(array.entries[plan.index[i]].vector) : -1;
	return 0;
}

// The interrupt of each service: MSI-X, else MSI, else INTx; VC never
// gets one. 0, or -ENODEV when the port has no interrupt at all.
int pcie_init_service_irqs(struct pci_dev *dev, int *irqs, u32 mask)
{
	for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
		irqs[i] = -1;
	const bool no_msi = ((mask & PCIE_PORT_SERVICE_PME) && pcie_pme_msi_disabled) ||
			    ((mask & PCIE_PORT_SERVICE_HP) && pciehp_msi_disabled);
	if (!no_msi) {
		if (!pcie_port_enable_msix(dev, irqs, mask))
			return 0;
		for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
			irqs[i] = -1;
	}
	// MSI or INTx: one interrupt for PME, AER and hot-plug.
	if (!no_msi && pci_enable_msi_range(dev, 1, 1) < 0 && !dev->irq)
		return -ENODEV;
	if (!dev->irq)
		return -ENODEV;
	const int irq = static_cast<int>(dev->irq);
	irqs[PCIE_PORT_SERVICE_PME_SHIFT] = irq;
	irqs[PCIE_PORT_SERVICE_AER_SHIFT] = irq;
	irqs[PCIE_PORT_SERVICE_HP_SHIFT] = irq;
	return 0;
}

void cleanup_service_irqs(struct pci_dev *dev)
{
	if (dev->msix_enabled)
		pci_disable_msix(dev);
	else if (dev->msi_enabled)
		pci_disable_msi(dev);
}

// The services this port can run, out of those the firmware allows.
u32 get_port_device_capability(struct pci_dev *dev)
{
	u32 services = 0;
	int cap_mask = static_cast<int>(PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP | PCIE_PORT_SERVICE_VC);
	if (pci_aer_available())
		cap_mask |= static_cast<int>(PCIE_PORT_SERVICE_AER);
	if (pcie_ports_auto && pcie_port_acpi_setup(dev, &cap_mask))
		return 0;

	u16 flags = 0;
	pcie_capability_read_word(dev, PCI_EXP_FLAGS, &flags);
	if ((cap_mask & static_cast<int>(PCIE_PORT_SERVICE_HP)) && (flags & PCI_EXP_FLAGS_SLOT)) {
		u32 sltcap = 0;
		pcie_capability_read_dword(dev, PCI_EXP_SLTCAP, &sltcap);
		if (sltcap & PCI_EXP_SLTCAP_HPC) {
			services |= PCIE_PORT_SERVICE_HP;
			// The hot-plug service enables these when it starts.
			pcie_capability_clear_and_set_word(dev, PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_HPIE, 0);
		}
	}
	if ((cap_mask & static_cast<int>(PCIE_PORT_SERVICE_AER)) && pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR)) {
		services |= PCIE_PORT_SERVICE_AER;
		// The AER service enables reporting when it binds.
		pci_disable_pcie_error_reporting(dev);
	}
	if (pci_find_ext_capability(dev, vc_extended_capability))
		services |= PCIE_PORT_SERVICE_VC;
	if ((cap_mask & static_cast<int>(PCIE_PORT_SERVICE_PME)) && pcie_port_type(dev) == PCI_EXP_TYPE_ROOT_PORT) {
		services |= PCIE_PORT_SERVICE_PME;
		// The PME service enables it when it binds.
		pcie_pme_interrupt_enable(dev, false);
	}
	return services;
}

void release_pcie_device(struct device *dev) { kfree(to_pcie_device(dev)); }

int pcie_device_init(struct pci_dev *pdev, u32 service, int irq)
{
	auto *pcie = static_cast<struct pcie_device *>(kzalloc(sizeof(struct pcie_device), GFP_KERNEL));
	if (!pcie)
		return -ENOMEM;
	pcie->port = pdev;
	pcie->irq = irq;
	pcie->service = service;
	struct device *device = &pcie->device;
	device->bus = &pcie_port_bus_type;
	device->release = release_pcie_device;
	device->parent = &pdev->dev;
	device->power.async_suspend = true;
	if (const int err = dev_set_name(device, "%s:pcie%02x", dev_name(&pdev->dev),
					 portdrv_rules::pcie_port_service_id(pcie_port_type(pdev), service))) {
		kfree(pcie);
		return err;
	}
	if (const int err = device_register(device)) {
		put_device(device);
		return err;
	}
	return 0;
}

int remove_iter(struct device *dev, void *)
{
	if (dev->bus == &pcie_port_bus_type)
		device_unregister(dev);
	return 0;
}

// Calls `op` of the service driver bound to each of the port's service
// devices; results are ignored.
template <int (*pcie_port_service_driver::*Op)(struct pcie_device *)>
int call_service(struct device *dev, void *)
{
	if (dev->bus != &pcie_port_bus_type || !dev->driver)
		return 0;
	struct pcie_port_service_driver *service = to_service_driver(dev->driver);
	if (service->*Op)
		(service->*Op)(to_pcie_device(dev));
	return 0;
}

} // namespace

extern "C" {

void pcie_clear_root_pme_status(struct pci_dev *dev)
{
	pcie_capability_clear_and_set_dword(dev, PCI_EXP_RTSTA, 0, PCI_EXP_RTSTA_PME);
}

int pcie_port_device_register(struct pci_dev *dev)
{
	if (const int err = pci_enable_device(dev))
		return err;
	if (pcie_ports_disabled)
		return 0;
	const u32 capabilities = get_port_device_capability(dev);
	if (!capabilities)
		return 0;

	pci_set_master(dev);
	int irqs[PCIE_PORT_DEVICE_MAXSERVICES];
	u32 services = capabilities;
	if (pcie_init_service_irqs(dev, irqs, services)) {
		// Without an interrupt only the services that can poll remain.
		services &= PCIE_PORT_SERVICE_VC | PCIE_PORT_SERVICE_HP;
		if (!services) {
			pci_disable_device(dev);
			return -ENODEV;
		}
	}

	int nr_service = 0;
	for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++) {
		const u32 service = 1u << i;
		if (!(services & service))
			continue;
		if (!pcie_device_init(dev, service, irqs[i]))
			nr_service++;
	}
	if (!nr_service) {
		cleanup_service_irqs(dev);
		pci_disable_device(dev);
		return -ENODEV;
	}
	return 0;
}

int pcie_port_device_suspend(struct device *dev)
{
	return device_for_each_child(dev, nullptr, call_service<&pcie_port_service_driver::suspend>);
}

int pcie_port_device_resume(struct device *dev)
{
	return device_for_each_child(dev, nullptr, call_service<&pcie_port_service_driver::resume>);
}

void pcie_port_device_remove(struct pci_dev *dev)
{
	device_for_each_child(&dev->dev, nullptr, remove_iter);
	cleanup_service_irqs(dev);
	pci_disable_device(dev);
}

} // extern "C"

extern "C" int pcie_port_acpi_setup(struct pci_dev *port, int *srv_mask)
{
	if (acpi_pci_disabled)
		return 0;
	// The grant is the root bridge's: find the namespace device of the
	// host bridge at the top of the port's hierarchy.
	struct pci_bus *bus = port->bus;
	while (bus->parent)
		bus = bus->parent;
	struct acpi_device *companion = bus->bridge ? ACPI_COMPANION(bus->bridge) : nullptr;
	if (!companion || !companion->handle)
		return -EINVAL;
	struct acpi_pci_root *root = acpi_pci_find_root(companion->handle);
	if (!root)
		return -ENODEV;
	*srv_mask = static_cast<int>(portdrv_rules::pcie_port_services_granted(root->osc_control_set));
	return 0;
}
