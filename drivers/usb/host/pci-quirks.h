// What the hand-off's own tests reach of it beyond the exported names.
#pragma once

#include <varno/iomap.h>
#include <varno/spinlock_types.h>
#include <varno/usb-pci-quirks.h>

struct pci_dev;
struct dmi_system_id;

extern "C" {
// The chipset record and its lock (interrupts saved).
extern struct amd_chipset_info amd_chipset;
extern spinlock_t amd_lock;
}

// The boards on whose Intel EHCI controllers no hand-off is attempted.
extern const struct dmi_system_id ehci_no_handoff_boards[];

// The xHCI hand-off over a window already mapped, len bytes long.
void xhci_handoff_mapped(struct pci_dev *pdev, void __iomem *base, unsigned long len);
