// Access Control Services provided by other means than the capability:
// the AMD south bridges isolate their functions when the IOMMU is there,
// and the Intel PCH root ports once their chipset registers are set up.
// These are the rows of the ACS tables in quirks.cpp.
#include "quirks_internal.h"

#include <acpi/acpixf.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/iomap.h>
#include <varno/pci.h>
#include <varno/pci_quirks_rules.h>
#include <varno/printk.h>

namespace {

// The PCH root ports the Intel rows answer for.
bool intel_pch_root_port(const struct pci_dev *dev)
{
	return pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT &&
	       pci_intel_pch_acs_id(dev->device);
}

// The LPC function's root-complex register block, and the registers of it
// the ACS workaround changes.
constexpr int INTEL_LPC_RCBA_REG = 0xf0;
constexpr u32 INTEL_LPC_RCBA_MASK = 0xffffc000u;
constexpr u32 INTEL_LPC_RCBA_ENABLE = 1u << 0;
constexpr unsigned int INTEL_RCBA_SIZE = 0x2000;
constexpr unsigned int INTEL_BSPR_REG = 0x1104;
constexpr u32 INTEL_BSPR_REG_BPNPD = 1u << 8;
constexpr u32 INTEL_BSPR_REG_BPPD = 1u << 9;
constexpr unsigned int INTEL_UPDCR_REG = 0x1114;
constexpr u32 INTEL_UPDCR_REG_MASK = 0x3f;
// The root port's miscellaneous port configuration and its bit that makes
// it check the requester of upstream requests.
constexpr int INTEL_MPC_REG = 0xd8;
constexpr u32 INTEL_MPC_REG_IRBNCE = 1u << 26;

void __iomem *rcba_reg(void __iomem *base, unsigned int offset) { return pci_quirks::io_at(base, offset); }

// Turns off the peer decodes of the PCH's root ports, unless the chipset
// already blocks peer traffic; 0, or -EINVAL when the block is unreachable.
int intel_pch_disable_updcr(struct pci_dev *dev)
{
	u32 rcba = 0;
	// The LPC function may not be enumerated yet: ask its bus directly.
	pci_bus_read_config_dword(dev->bus, PCI_DEVFN(31, 0), INTEL_LPC_RCBA_REG, &rcba);
	if (!(rcba & INTEL_LPC_RCBA_ENABLE))
		return -EINVAL;
	void __iomem *base = ioremap_nocache(rcba & INTEL_LPC_RCBA_MASK, INTEL_RCBA_SIZE);
	if (!base)
		return -ENOMEM;
	const u32 blocked = INTEL_BSPR_REG_BPNPD | INTEL_BSPR_REG_BPPD;
	if ((ioread32(rcba_reg(base, INTEL_BSPR_REG)) & blocked) != blocked) {
		const u32 updcr = ioread32(rcba_reg(base, INTEL_UPDCR_REG));
		if (updcr & INTEL_UPDCR_REG_MASK) {
			dev_info(&dev->dev, "Disabling UPDCR peer decodes\n");
			iowrite32(updcr & ~INTEL_UPDCR_REG_MASK, rcba_reg(base, INTEL_UPDCR_REG));
		}
	}
	iounmap(base);
	return 0;
}

void intel_pch_enable_irbnce(struct pci_dev *dev)
{
	u32 mpc = 0;
	pci_read_config_dword(dev, INTEL_MPC_REG, &mpc);
	if (!(mpc & INTEL_MPC_REG_IRBNCE)) {
		dev_info(&dev->dev, "Enabling MPC IRBNCE\n");
		pci_write_config_dword(dev, INTEL_MPC_REG, mpc | INTEL_MPC_REG_IRBNCE);
	}
}

} // namespace

extern "C" {

int pci_quirk_amd_sb_acs(struct pci_dev *dev, u16 acs_flags)
{
	if (!dev->multifunction || dev->bus->parent)
		return -ENODEV;
	// Without the IOMMU the bridge isolates nothing.
	struct acpi_table_header *header = nullptr;
	acpi_size size = 0;
	if (ACPI_FAILURE(acpi_get_table_with_size("IVRS", 0, &header, &size)))
		return -ENODEV;
	early_acpi_os_unmap_memory(header, size);
	return pci_amd_sb_acs_answer(acs_flags);
}

int pci_quirk_intel_pch_acs(struct pci_dev *dev, u16 acs_flags)
{
	if (!intel_pch_root_port(dev))
		return -ENOTTY;
	return pci_intel_pch_acs_answer(acs_flags, dev->dev_flags & PCI_DEV_FLAGS_ACS_ENABLED_QUIRK);
}

int pci_quirk_enable_intel_pch_acs(struct pci_dev *dev)
{
	if (!intel_pch_root_port(dev))
		return -ENOTTY;
	if (intel_pch_disable_updcr(dev)) {
		dev_warn(&dev->dev, "Failed to enable Intel PCH ACS quirk\n");
		return 0;
	}
	intel_pch_enable_irbnce(dev);
	dev->dev_flags |= PCI_DEV_FLAGS_ACS_ENABLED_QUIRK;
	dev_info(&dev->dev, "Intel PCH root port ACS workaround enabled\n");
	return 0;
}

} // extern "C"
