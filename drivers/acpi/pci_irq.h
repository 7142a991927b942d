// ACPI PCI interrupt routing between its parts: the interrupt links that
// "_PRT" entries name, the routing table as the kit returns it, and the
// start-up of the root bridge and link scan handlers.
#pragma once

#include <acpi/acpi_bus.h>
#include <varno/types.h>

// One "_PRT" record: `length` bytes long (0 ends the list), the 0-based
// pin, the address (device number in bits 31-16, function bits 0xFFFF),
// the index of the interrupt within the link (or the GSI of a fixed
// entry) and the link's path name, empty for a fixed GSI.
struct acpi_pci_routing_table {
	u32 length;
	u32 pin;
	u64 address;
	u32 source_index;
	char source[4];
};
static_assert(__builtin_offsetof(acpi_pci_routing_table, source) == 20);

extern "C" {
// The routing table of a bridge's "_PRT": the records, ended by one of
// length 0, in ret_buffer->pointer, which the kit allocates and the
// caller frees with kfree (also after a failure). AE_NOT_FOUND without
// "_PRT", AE_BAD_DATA for a malformed table (drivers/acpi/acpica/rsprt.cpp).
acpi_status acpi_get_irq_routing_table(acpi_handle handle, struct acpi_buffer *ret_buffer);

// Interrupt links (drivers/acpi/pci_link.cpp).
extern int acpi_irq_balance;
int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity, char **name);
int acpi_pci_link_free_irq(acpi_handle handle);
void acpi_pci_link_init(void);
void acpi_irq_penalty_init(void);

// Root bridges (drivers/acpi/pci_root.cpp).
void acpi_pci_root_init(void);

// Routing of a PCI device's pin (drivers/acpi/pci_irq.cpp).
int acpi_pci_irq_enable(struct pci_dev *dev);
void acpi_pci_irq_disable(struct pci_dev *dev);
}
