// Set-up of O2Micro SD host controllers, called by the PCI SD host
// driver for their chips: their configuration registers sit behind a
// write-protect lock, and clocks, capabilities, tuning and power are
// programmed through configuration space before the standard driver can
// use them.
#pragma once

#include <varno/sdhci-pci.h>

// O2Micro device ids and the set-up each gets.
inline constexpr u16 PCI_DEVICE_ID_O2_8220 = 0x8220;
inline constexpr u16 PCI_DEVICE_ID_O2_8221 = 0x8221;
inline constexpr u16 PCI_DEVICE_ID_O2_8320 = 0x8320;
inline constexpr u16 PCI_DEVICE_ID_O2_8321 = 0x8321;
inline constexpr u16 PCI_DEVICE_ID_O2_8420 = 0x8420;
inline constexpr u16 PCI_DEVICE_ID_O2_8421 = 0x8421;
inline constexpr u16 PCI_DEVICE_ID_O2_8520 = 0x8520;
inline constexpr u16 PCI_DEVICE_ID_O2_8620 = 0x8620;
inline constexpr u16 PCI_DEVICE_ID_O2_8621 = 0x8621;

// The write-protect lock: bit 7 of the byte at 0xD3 (set = locked).
inline constexpr int O2_CONFIG_LOCK = 0xd3;
inline constexpr u8 O2_CONFIG_LOCK_BIT = 0x80;

// The host quirk an O2Micro slot takes when its vendor register says so.
inline constexpr unsigned int SDHCI_O2_SLOT_QUIRK = 1u << 28;

extern "C" {
// 0, or the error of the configuration read that failed (which ends the
// set-up there).
int sdhci_pci_o2_probe(struct sdhci_pci_chip *chip);
int sdhci_pci_o2_probe_slot(struct sdhci_pci_slot *slot);
// Runs the chip set-up again; 0.
int sdhci_pci_o2_resume(struct sdhci_pci_chip *chip);
// The further set-up of the 0x8520; a failed read ends it.
void sdhci_pci_o2_fujin2_pci_init(struct sdhci_pci_chip *chip);
}
