// What the port services call of parts of the core built beside them,
// referenced weakly so that a service finding one missing skips that step
// rather than leaving the image unlinked. Their owners define them with
// these signatures; once every one is in, this header goes.
#pragma once

#include <varno/pci.h>

extern "C" {
void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata) __attribute__((weak));
void pci_reset_bridge_secondary_bus(struct pci_dev *dev) __attribute__((weak));
bool pci_check_pme_status(struct pci_dev *dev) __attribute__((weak));
}

// A walk over every device below `top`, skipped while the walk is missing.
static inline void pcie_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata)
{
	if (pci_walk_bus)
		pci_walk_bus(top, cb, userdata);
}
