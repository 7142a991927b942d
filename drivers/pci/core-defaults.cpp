// Smallest forms of services that other parts of the PCI core own and
// that enabling, power management and resets call: each is weak, so the
// owner's full definition replaces it when it is linked in. What each
// does is the least its callers here rely on.
#include <varno/errno.h>
#include <varno/msi.h>
#include <varno/pci-acpi.h>
#include <varno/pci.h>

#define PCI_CORE_DEFAULT __attribute__((weak))

extern "C" {

PCI_CORE_DEFAULT void pci_restore_ats_state(struct pci_dev *) {}
PCI_CORE_DEFAULT void pci_restore_msi_state(struct pci_dev *) {}
PCI_CORE_DEFAULT void pci_disable_msi(struct pci_dev *) {}
PCI_CORE_DEFAULT void pci_disable_msix(struct pci_dev *) {}
PCI_CORE_DEFAULT void pci_no_msi(void) {}

// No ACPI PCI slot or ACPI hot-plug driver yet: buses have no ACPI slots.
PCI_CORE_DEFAULT void acpi_pci_slot_enumerate(struct pci_bus *) {}
PCI_CORE_DEFAULT void acpi_pci_slot_remove(struct pci_bus *) {}
PCI_CORE_DEFAULT void acpiphp_enumerate_slots(struct pci_bus *) {}
PCI_CORE_DEFAULT void acpiphp_remove_slots(struct pci_bus *) {}
PCI_CORE_DEFAULT void acpi_pci_slot_init(void) {}
PCI_CORE_DEFAULT void acpiphp_init(void) {}

} // extern "C"
