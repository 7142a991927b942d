// PCIe link power management (ASPM and clock power management): what the
// scan, removal, power-state and enabling paths call, what drivers and
// quirks call to forbid states on a link, and what the ACPI code calls
// when it decides who controls ASPM.
#pragma once

#include <varno/types.h>

struct pci_dev;
struct pci_bus;

// States pci_disable_link_state takes.
inline constexpr int PCIE_LINK_STATE_L0S = 1;
inline constexpr int PCIE_LINK_STATE_L1 = 2;
inline constexpr int PCIE_LINK_STATE_CLKPM = 4;

extern "C" {
void pcie_aspm_init_link_state(struct pci_dev *pdev);
void pcie_aspm_exit_link_state(struct pci_dev *pdev);
void pcie_aspm_pm_state_change(struct pci_dev *pdev);
void pcie_aspm_powersave_config_link(struct pci_dev *pdev);
void pci_disable_link_state(struct pci_dev *pdev, int state);
// For callers that already hold pci_bus_sem.
void pci_disable_link_state_locked(struct pci_dev *pdev, int state);
// Forbids every state on the devices of a bus, even without OS control
// (unless "pcie_aspm=force"); called with pci_bus_sem held.
void pcie_clear_aspm(struct pci_bus *bus);
// The OS has no ASPM control (unless forced).
void pcie_no_aspm(void);
bool pcie_aspm_support_enabled(void);
}
