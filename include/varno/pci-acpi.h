// The PCI core's glue to ACPI: wake notifiers of functions and root
// buses, the MMCONFIG base of a root bridge, and the bus hooks that
// enumerate ACPI slots.
#pragma once

#include <acpi/acpi_bus.h>
#include <varno/pci.h>

extern "C" {
acpi_status pci_acpi_add_bus_pm_notifier(struct acpi_device *dev, struct pci_bus *pci_bus);
acpi_status pci_acpi_remove_bus_pm_notifier(struct acpi_device *dev);
acpi_status pci_acpi_add_pm_notifier(struct acpi_device *dev, struct pci_dev *pci_dev);
acpi_status pci_acpi_remove_pm_notifier(struct acpi_device *dev);
// The "_CBA" of a root bridge's node; 0 when it has none.
phys_addr_t acpi_pci_root_get_mcfg_addr(acpi_handle handle);
void acpi_pci_add_bus(struct pci_bus *bus);
void acpi_pci_remove_bus(struct pci_bus *bus);
int acpi_pci_init(void);

// Slots of ACPI PCI buses and their hot-plug driver (declared here with
// their owners' signatures).
void acpi_pci_slot_enumerate(struct pci_bus *bus);
void acpi_pci_slot_remove(struct pci_bus *bus);
void acpiphp_enumerate_slots(struct pci_bus *bus);
void acpiphp_remove_slots(struct pci_bus *bus);
void acpi_pci_slot_init(void);
void acpiphp_init(void);
// The root bridge's bus check: re-checks every slot of the root bus.
void acpiphp_check_host_bridge(struct acpi_device *adev);
}
