// What the quirk files share: the row functions of the device-specific
// tables, the helpers more than one family of hooks uses, and the hooks the
// tests call directly. Hooks have C names so that "calling %pF" names them
// as they are written.
#pragma once

#include <varno/iomap.h>
#include <varno/pci.h>

extern "C" {
// Device-specific resets (quirks-reset.cpp).
int reset_intel_82599_sfp_virtfn(struct pci_dev *dev, int probe);
int reset_ivb_igd(struct pci_dev *dev, int probe);
int reset_intel_generic_dev(struct pci_dev *dev, int probe);
int reset_chelsio_generic_dev(struct pci_dev *dev, int probe);
// DMA source and ACS rows (quirks-reset.cpp, quirks-acs.cpp).
struct pci_dev *pci_func_0_dma_source(struct pci_dev *dev);
int pci_quirk_amd_sb_acs(struct pci_dev *dev, u16 acs_flags);
int pci_quirk_intel_pch_acs(struct pci_dev *dev, u16 acs_flags);
int pci_quirk_enable_intel_pch_acs(struct pci_dev *dev);

// Claims a fixed I/O region a chipset decodes without a BAR as resource
// `nr` of the device (quirks-chipset.cpp).
void quirk_io_region(struct pci_dev *dev, int port, unsigned int size, int nr, const char *name);

// The ICH6 SMBus unhiding, suspend, early resume and resume in one.
void asus_hides_smbus_lpc_ich6(struct pci_dev *dev);

// The subordinate-MSI switch-off of a bridge (quirks-irq.cpp), which other
// MSI hooks apply to the devices they pick.
void quirk_disable_msi(struct pci_dev *dev);
}

namespace pci_quirks {

// The register `offset` bytes into a mapping.
inline void __iomem *io_at(void __iomem *base, unsigned long offset)
{
	return static_cast<u8 __iomem *>(base) + offset;
}

// Sets bits of pci_pci_problems, logging `message` on the device the first
// time any of them is set.
void set_pci_problems(struct pci_dev *dev, int bits, const char *message);

} // namespace pci_quirks
