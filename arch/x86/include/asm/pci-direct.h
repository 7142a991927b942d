// Early PCI configuration access (type 1, no lock), usable from the first
// moments of boot, before the PCI subsystem is set up.
#pragma once

#include <varno/types.h>

extern "C" {
// Configuration-access flags; 0x0002 tries type 1 access, 0x0010 forbids
// early access.
extern unsigned int pci_probe;
bool early_pci_allowed(void);
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset);
u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset);
void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val);
void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val);
}
