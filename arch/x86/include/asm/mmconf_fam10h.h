// The PCI configuration window of AMD family-10h processors.
#pragma once

#include <varno/types.h>

extern "C" {
// The window's base every processor gets (0 until chosen).
extern u64 fam10h_pci_mmconf_base;
// For each family-10h processor as it is identified.
void fam10h_check_enable_mmcfg(void);
// On the boot processor: the machines that ask for the window by name.
void check_enable_amd_mmconf_dmi(void);
}
