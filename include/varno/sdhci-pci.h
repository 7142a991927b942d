// The records the PCI SD host-controller driver shares with the chip
// set-up hooks it calls: a chip (one PCI function), its slots, and each
// slot's host with its register window and quirk mask.
#pragma once

#include <varno/iomap.h>
#include <varno/types.h>

struct pci_dev;

struct sdhci_host {
	void __iomem *ioaddr; // the slot's memory-mapped registers
	unsigned int quirks;  // behaviours the host driver must work around
};

struct sdhci_pci_chip {
	struct pci_dev *pdev;
};

struct sdhci_pci_slot {
	struct sdhci_pci_chip *chip;
	struct sdhci_host *host;
};
