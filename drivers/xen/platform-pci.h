// The Xen platform PCI device's driver, for its in-kernel tests.
#pragma once

#include <varno/types.h>

struct pci_dev;
struct pci_device_id;

extern "C" {
int platform_pci_init(struct pci_dev *pdev, const struct pci_device_id *ent);
int platform_pci_resume(struct pci_dev *pdev);
// The delivery route of pdev's interrupt.
u64 platform_pci_callback_via(const struct pci_dev *pdev);
// The window's start and length, and the bytes handed out so far.
extern u64 platform_mmio, platform_mmiolen, platform_mmio_alloc;
}
