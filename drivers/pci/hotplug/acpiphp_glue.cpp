// ACPI PCI hot-plug: the slots the namespace marks as ejectable under
// each PCI bus. With no interpreter loading the tables there are no such
// objects, so no bus gets a hot-plug slot from here.
#include <varno/pci-acpi.h>

extern "C" {

void acpiphp_init(void) {}
void acpiphp_enumerate_slots(struct pci_bus *) {}
void acpiphp_remove_slots(struct pci_bus *) {}

} // extern "C"
