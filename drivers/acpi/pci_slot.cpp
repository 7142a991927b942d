// ACPI PCI slots: the physical slots the namespace describes under each
// PCI bus ("_SUN" of the bus's device objects). With no interpreter
// loading the tables there are no such objects, so a bus gets no slots
// from here.
#include <varno/pci-acpi.h>

extern "C" {

void acpi_pci_slot_init(void) {}
void acpi_pci_slot_enumerate(struct pci_bus *) {}
void acpi_pci_slot_remove(struct pci_bus *) {}

} // extern "C"
