// ACPI PCI interrupt routing between its parts: the interrupt links that
// "_PRT" entries name, and the start-up of the root bridge and link scan
// handlers.
#pragma once

#include <acpi/acpi_bus.h>
#include <varno/types.h>

struct syscore_ops;

extern "C" {
// Interrupt links (drivers/acpi/pci_link.cpp).
extern int acpi_irq_balance;
int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity, char **name);
int acpi_pci_link_free_irq(acpi_handle handle);
void acpi_pci_link_init(void);
void acpi_irq_penalty_init(void);
}

// The links' system-core callbacks, registered at start-up. A test runs
// their resume alone: the whole system-core resume without the suspend
// before it would resume the clocks and interrupt controllers from states
// never saved.
extern struct syscore_ops irqrouter_syscore_ops;

extern "C" {

// Root bridges (drivers/acpi/pci_root.cpp): the PCI function a namespace
// node describes, with a reference the caller drops, or null.
void acpi_pci_root_init(void);
struct pci_dev *acpi_get_pci_dev(acpi_handle handle);

// Routing of a PCI device's pin (drivers/acpi/pci_irq.cpp).
int acpi_pci_irq_enable(struct pci_dev *dev);
void acpi_pci_irq_disable(struct pci_dev *dev);
}
