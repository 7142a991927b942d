// Device-level fix-ups: DMA aliases of functions that issue DMA with
// another function's id, class codes and header types the hardware gets
// wrong, storage controllers switched into a usable mode, power-management
// and PCIe parameters, VPD limits, card readers whose proprietary MMC
// function hides the standard one, and Thunderbolt on Apple machines.
#include "quirks_internal.h"

#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <varno/dmi.h>
#include <varno/pci.h>
#include <varno/pci_aspm.h>
#include <varno/pci_quirks_rules.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/timer.h>


// DMA aliases.
extern "C" {

void quirk_dma_func0_alias(struct pci_dev *dev)
{
	if (PCI_FUNC(dev->devfn) != 0) {
		dev->dma_alias_devfn = static_cast<u8>(PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
		dev->dev_flags |= PCI_DEV_FLAGS_DMA_ALIAS_DEVFN;
	}
}

void quirk_dma_func1_alias(struct pci_dev *dev)
{
	if (PCI_FUNC(dev->devfn) != 1) {
		dev->dma_alias_devfn = static_cast<u8>(PCI_DEVFN(PCI_SLOT(dev->devfn), 1));
		dev->dev_flags |= PCI_DEV_FLAGS_DMA_ALIAS_DEVFN;
	}
}

void quirk_use_pcie_bridge_dma_alias(struct pci_dev *pdev)
{
	// A conventional bridge behind a PCIe port other than a PCIe-to-PCI
	// bridge: its DMA carries the port-side bridge's id.
	if (pdev->bus->parent && pdev->hdr_type == PCI_HEADER_TYPE_BRIDGE && !pci_is_pcie(pdev) &&
	    pdev->bus->self && pci_is_pcie(pdev->bus->self) &&
	    pci_pcie_type(pdev->bus->self) != PCI_EXP_TYPE_PCI_BRIDGE)
		pdev->dev_flags |= PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS;
}

} // extern "C"

DECLARE_PCI_FIXUP_HEADER(0x1180, 0xe832, quirk_dma_func0_alias);
DECLARE_PCI_FIXUP_HEADER(0x1180, 0xe476, quirk_dma_func0_alias);
DECLARE_PCI_FIXUP_HEADER(0x1b4b, 0x9123, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP_HEADER(0x1b4b, 0x9130, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP_HEADER(0x1b4b, 0x9172, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP_HEADER(0x1b4b, 0x917a, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP_HEADER(0x1b4b, 0x91a0, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP_HEADER(0x1b4b, 0x9230, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP_HEADER(0x1103, 0x0642, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP_HEADER(0x197b, 0x2392, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP_HEADER(0x10e3, 0x8113, quirk_use_pcie_bridge_dma_alias);
DECLARE_PCI_FIXUP_HEADER(0x1283, 0x8892, quirk_use_pcie_bridge_dma_alias);
DECLARE_PCI_FIXUP_HEADER(0x1b21, 0x1080, quirk_use_pcie_bridge_dma_alias);

// Class codes, header types and storage modes.
extern "C" {

void quirk_eisa_bridge(struct pci_dev *dev) { dev->class_ = PCI_CLASS_BRIDGE_EISA << 8; }

void fixup_rev1_53c810(struct pci_dev *dev)
{
	// The first revision reports no class at all. The class set is the
	// full code of a SCSI controller (base class and subclass above the
	// programming interface).
	if (dev->class_ == PCI_CLASS_NOT_DEFINED) {
		dev_info(&dev->dev, "NCR 53c810 rev 1 detected; setting PCI class\n");
		dev->class_ = PCI_CLASS_STORAGE_SCSI << 8;
	}
}

void fixup_ti816x_class(struct pci_dev *dev)
{
	dev_info(&dev->dev, "Setting PCI class for 816x PCIe device\n");
	// A video controller's full class code, interface 0.
	dev->class_ = PCI_CLASS_MULTIMEDIA_VIDEO << 8;
}

void quirk_netmos(struct pci_dev *dev)
{
	const pci_netmos_ports ports = pci_netmos_decode(dev->device, dev->subsystem_vendor, dev->subsystem_device);
	if (!ports.reclassify)
		return;
	dev_info(&dev->dev,
		 "Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER (use parport_serial)\n",
		 dev->device, ports.parallel, ports.serial);
	dev->class_ = (PCI_CLASS_COMMUNICATION_OTHER << 8) | (dev->class_ & 0xff);
}

void quirk_transparent_bridge(struct pci_dev *dev) { dev->transparent = 1; }
void quirk_hotplug_bridge(struct pci_dev *dev) { dev->is_hotplug_bridge = 1; }
// The Citrine's configuration space past 0xa0 hangs the bus when read.
void quirk_citrine(struct pci_dev *dev) { dev->cfg_size = 0xa0; }

void quirk_jmicron_ata(struct pci_dev *pdev)
{
	// Only function 0 holds the mode registers of both functions.
	if (PCI_FUNC(pdev->devfn))
		return;
	u32 conf1 = 0, conf5 = 0;
	pci_read_config_dword(pdev, 0x40, &conf1);
	pci_read_config_dword(pdev, 0x80, &conf5);
	const pci_jmicron_mode mode = pci_jmicron_ata_mode(pdev->device, conf1, conf5);
	pci_write_config_dword(pdev, 0x40, mode.conf1);
	pci_write_config_dword(pdev, 0x80, mode.conf5);
	// The function's identity follows the mode just set.
	u8 hdr = 0;
	pci_read_config_byte(pdev, PCI_HEADER_TYPE, &hdr);
	pdev->hdr_type = hdr & 0x7f;
	pdev->multifunction = !!(hdr & 0x80);
	u32 class_ = 0;
	pci_read_config_dword(pdev, PCI_CLASS_REVISION, &class_);
	pdev->class_ = class_ >> 8;
}

void quirk_amd_ide_mode(struct pci_dev *pdev)
{
	u8 subclass = 0;
	pci_read_config_byte(pdev, PCI_CLASS_DEVICE, &subclass);
	if (subclass != 0x01)
		return;
	// The class registers are writable only while bit 0 of 0x40 is set.
	u8 tmp = 0;
	pci_read_config_byte(pdev, 0x40, &tmp);
	pci_write_config_byte(pdev, 0x40, tmp | 1);
	pci_write_config_byte(pdev, 0x9, 1);
	pci_write_config_byte(pdev, 0xa, 6);
	pci_write_config_byte(pdev, 0x40, tmp);
	pdev->class_ = PCI_CLASS_STORAGE_SATA_AHCI;
	dev_info(&pdev->dev, "set SATA to AHCI mode\n");
}

void quirk_ide_samemode(struct pci_dev *pdev)
{
	u8 prog = 0;
	pci_read_config_byte(pdev, PCI_CLASS_PROG, &prog);
	const pci_ide_mode mode = pci_ide_samemode(prog);
	if (mode.changed) {
		dev_info(&pdev->dev, "IDE mode mismatch; forcing legacy mode\n");
		pdev->class_ &= ~5u;
		pci_write_config_byte(pdev, PCI_CLASS_PROG, mode.prog_if);
	}
}

void quirk_svwks_csb5ide(struct pci_dev *pdev)
{
	u8 prog = 0;
	pci_read_config_byte(pdev, PCI_CLASS_PROG, &prog);
	if (prog & 5) {
		prog &= ~5;
		pdev->class_ &= ~5u;
		pci_write_config_byte(pdev, PCI_CLASS_PROG, prog);
	}
}

void quirk_no_ata_d3(struct pci_dev *pdev) { pdev->dev_flags |= PCI_DEV_FLAGS_NO_D3; }

} // extern "C"

DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0482, quirk_eisa_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1000, 0x0001, fixup_rev1_53c810);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x104c, 0xb800, PCI_CLASS_NOT_DEFINED, 0, fixup_ti816x_class);
DECLARE_PCI_FIXUP_CLASS_HEADER(0x9710, 0xffff, PCI_CLASS_COMMUNICATION_SERIAL, 8, quirk_netmos);
DECLARE_PCI_FIXUP_HEADER(0x1179, 0x0605, quirk_transparent_bridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x124b, quirk_transparent_bridge);
DECLARE_PCI_FIXUP_HEADER(0x3388, 0x0020, quirk_hotplug_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1014, 0x028c, quirk_citrine);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2360, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2361, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2362, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2363, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2364, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2365, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2366, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2368, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2369, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2360, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2361, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2362, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2363, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2364, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2365, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2366, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2368, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2369, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_HEADER(0x1002, 0x4380, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_HEADER(0x1002, 0x4390, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_HEADER(0x1022, 0x7800, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_HEADER(0x1022, 0x7900, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1002, 0x4380, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1002, 0x4390, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1022, 0x7800, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1022, 0x7900, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x248a, quirk_ide_samemode);
DECLARE_PCI_FIXUP_EARLY(0x1166, 0x0212, quirk_svwks_csb5ide);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1106, 0xffff, PCI_CLASS_STORAGE_IDE, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x10b9, 0xffff, PCI_CLASS_STORAGE_IDE, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1002, 0xffff, PCI_CLASS_STORAGE_IDE, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1166, 0xffff, PCI_CLASS_STORAGE_IDE, 8, quirk_no_ata_d3);

// Power management, PCIe and bus parameters.
extern "C" {

void quirk_mmio_always_on(struct pci_dev *dev) { dev->mmio_always_on = 1; }
void quirk_remove_d3_delay(struct pci_dev *dev) { dev->d3_delay = 0; }

void quirk_intel_pcie_pm(struct pci_dev *dev)
{
	pci_pm_d3_delay = 120;
	dev->no_d1d2 = 1;
}

void quirk_no_bus_reset(struct pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET; }
// 256 bytes: 128 << 1.
void fixup_mpss_256(struct pci_dev *dev) { dev->pcie_mpss = 1; }

void quirk_disable_aspm_l0s(struct pci_dev *dev)
{
	dev_info(&dev->dev, "Disabling L0s\n");
	pci_disable_link_state(dev, PCIE_LINK_STATE_L0S);
}

void quirk_brcm_5719_limit_mrrs(struct pci_dev *dev)
{
	u32 rev = 0;
	pci_read_config_dword(dev, 0xf4, &rev);
	// Only the A0 stepping of the 5719 corrupts reads above 2048 bytes.
	if (rev == 0x05719000 && pcie_get_readrq(dev) > 2048)
		pcie_set_readrq(dev, 2048);
}

void quirk_amd_8131_mmrbc(struct pci_dev *dev)
{
	if (dev->subordinate && dev->revision <= 0x12) {
		dev_info(&dev->dev, "AMD8131 rev %x detected; disabling PCI-X MMRBC\n", dev->revision);
		dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
	}
}

void quirk_p64h2_1k_io(struct pci_dev *dev)
{
	u16 en1k = 0;
	pci_read_config_word(dev, 0x40, &en1k);
	if (en1k & 0x200) {
		dev_info(&dev->dev, "Enable I/O Space to 1KB granularity\n");
		dev->io_window_1k = 1;
	}
}

void quirk_xio2000a(struct pci_dev *dev)
{
	dev_warn(&dev->dev, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled\n");
	if (!dev->subordinate)
		return;
	struct pci_dev *pdev = nullptr;
	list_for_each_entry(pdev, &dev->subordinate->devices, bus_list) {
		u16 command = 0;
		pci_read_config_word(pdev, PCI_COMMAND, &command);
		if (command & PCI_COMMAND_FAST_BACK)
			pci_write_config_word(pdev, PCI_COMMAND, command & ~PCI_COMMAND_FAST_BACK);
	}
}

void quirk_nvidia_ck804_pcie_aer_ext_cap(struct pci_dev *dev)
{
	u8 b = 0;
	if (pci_read_config_byte(dev, 0xf41, &b) == 0 && !(b & 0x20)) {
		pci_write_config_byte(dev, 0xf41, b | 0x20);
		dev_info(&dev->dev, "Linking AER extended capability\n");
	}
}

void quirk_mellanox_tavor(struct pci_dev *dev) { dev->broken_parity_status = 1; }

void quirk_brcm_570x_limit_vpd(struct pci_dev *dev)
{
	// Reading past the first 128 bytes of VPD hangs these chips.
	if (dev->device == 0x1639 && (dev->revision & 0xf0) != 0)
		return;
	if (dev->vpd)
		dev->vpd->len = 0x80;
}

} // extern "C"

DECLARE_PCI_FIXUP_CLASS_EARLY(0xffff, 0xffff, PCI_CLASS_BRIDGE_HOST, 8, quirk_mmio_always_on);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0412, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0c00, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0c0c, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c02, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c18, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c1c, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c20, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c22, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c26, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c2d, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c31, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c3a, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c3d, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c4e, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25e2, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25e3, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25e4, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25e5, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25e6, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25e7, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25f7, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25f8, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25f9, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25fa, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2601, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2602, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2603, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2604, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2605, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2606, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2607, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2608, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2609, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x260a, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x260b, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_HEADER(0x168c, 0x0030, quirk_no_bus_reset);
DECLARE_PCI_FIXUP_HEADER(0x1924, 0x0703, fixup_mpss_256);
DECLARE_PCI_FIXUP_HEADER(0x1924, 0x0710, fixup_mpss_256);
DECLARE_PCI_FIXUP_HEADER(0x1924, 0x6703, fixup_mpss_256);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10a7, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10a9, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10b6, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10c6, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10c7, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10c8, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10d6, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10db, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10dd, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10e1, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10ec, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10f1, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10f4, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1508, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_ENABLE(0x14e4, 0x1657, quirk_brcm_5719_limit_mrrs);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7450, quirk_amd_8131_mmrbc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x1460, quirk_p64h2_1k_io);
DECLARE_PCI_FIXUP_FINAL(0x104c, 0x8231, quirk_xio2000a);
DECLARE_PCI_FIXUP_FINAL(0x10de, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x10de, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap);
DECLARE_PCI_FIXUP_FINAL(0x15b3, 0x5a44, quirk_mellanox_tavor);
DECLARE_PCI_FIXUP_FINAL(0x15b3, 0x5a46, quirk_mellanox_tavor);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x164a, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x164c, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x16aa, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x16ac, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x1639, quirk_brcm_570x_limit_vpd);

// Card readers whose proprietary MMC function keeps the standard SDHCI
// function from working.
extern "C" {

void ricoh_mmc_fixup_rl5c476(struct pci_dev *dev)
{
	if (PCI_FUNC(dev->devfn))
		return;
	u8 disable = 0;
	pci_read_config_byte(dev, 0xb7, &disable);
	if (disable & 0x02)
		return;
	// The disable bit is writable only after the unlock sequence.
	u8 write_enable = 0, write_target = 0;
	pci_read_config_byte(dev, 0x8e, &write_enable);
	pci_write_config_byte(dev, 0x8e, 0xaa);
	pci_read_config_byte(dev, 0x8d, &write_target);
	pci_write_config_byte(dev, 0x8d, 0xb7);
	pci_write_config_byte(dev, 0xb7, disable | 0x02);
	pci_write_config_byte(dev, 0x8e, write_enable);
	pci_write_config_byte(dev, 0x8d, write_target);
	dev_notice(&dev->dev, "proprietary Ricoh MMC controller disabled (via cardbus function)\n");
	dev_notice(&dev->dev, "MMC cards are now supported by standard SDHCI controller\n");
}

void ricoh_mmc_fixup_r5c832(struct pci_dev *dev)
{
	if (PCI_FUNC(dev->devfn))
		return;
	if (dev->device == 0xe822 || dev->device == 0xe823) {
		// The SD host's base clock, 50 MHz, behind its own unlock.
		pci_write_config_byte(dev, 0xf9, 0xfc);
		pci_write_config_byte(dev, 0x150, 0x10);
		pci_write_config_byte(dev, 0xf9, 0x00);
		pci_write_config_byte(dev, 0xfc, 0x01);
		pci_write_config_byte(dev, 0xe1, 0x32);
		pci_write_config_byte(dev, 0xfc, 0x00);
		dev_notice(&dev->dev, "MMC controller base frequency changed to 50Mhz.\n");
	}
	u8 disable = 0;
	pci_read_config_byte(dev, 0xcb, &disable);
	if (disable & 0x02)
		return;
	u8 write_enable = 0;
	pci_read_config_byte(dev, 0xca, &write_enable);
	pci_write_config_byte(dev, 0xca, 0x57);
	pci_write_config_byte(dev, 0xcb, disable | 0x02);
	pci_write_config_byte(dev, 0xca, write_enable);
	dev_notice(&dev->dev, "proprietary Ricoh MMC controller disabled (via firewire function)\n");
	dev_notice(&dev->dev, "MMC cards are now supported by standard SDHCI controller\n");
}

} // extern "C"

DECLARE_PCI_FIXUP_EARLY(0x1180, 0x0476, ricoh_mmc_fixup_rl5c476);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1180, 0x0476, ricoh_mmc_fixup_rl5c476);
DECLARE_PCI_FIXUP_EARLY(0x1180, 0x0832, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1180, 0x0832, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_EARLY(0x1180, 0xe822, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1180, 0xe822, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_EARLY(0x1180, 0xe823, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1180, 0xe823, ricoh_mmc_fixup_r5c832);

// Thunderbolt on Apple machines: the firmware's methods cut the
// controller's power on the way down, and its ports wait for the tunnels
// on the way up.
namespace {

bool apple_machine() { return dmi_match(DMI_BOARD_VENDOR, "Apple Inc."); }

} // namespace

extern "C" {

void quirk_apple_poweroff_thunderbolt(struct pci_dev *dev)
{
	if (!apple_machine() || !pci_is_pcie(dev) || pci_pcie_type(dev) != PCI_EXP_TYPE_UPSTREAM)
		return;
	struct acpi_device *companion = ACPI_COMPANION(&dev->dev);
	if (!companion)
		return;
	// The controller's methods live on DSB0.NHI0 below the bridge's node.
	char path[128];
	struct acpi_buffer name = {sizeof(path), path};
	if (ACPI_FAILURE(acpi_get_name(companion->handle, ACPI_FULL_PATHNAME, &name)) ||
	    strlcat(path, ".DSB0.NHI0", sizeof(path)) >= sizeof(path))
		return;
	acpi_handle nhi = nullptr;
	if (ACPI_FAILURE(acpi_get_handle(nullptr, path, &nhi)) || !acpi_has_method(nhi, "SXIO") ||
	    !acpi_has_method(nhi, "SXFP") || !acpi_has_method(nhi, "SXLV"))
		return;
	dev_info(&dev->dev, "quirk: cutting power to thunderbolt controller...\n");
	// The controller's power sequence, as the firmware's own sleep path
	// runs it.
	acpi_execute_simple_method(nhi, "SXIO", 1);
	acpi_execute_simple_method(nhi, "SXFP", 0);
	msleep(300);
	acpi_execute_simple_method(nhi, "SXLV", 0);
	acpi_execute_simple_method(nhi, "SXIO", 0);
	acpi_execute_simple_method(nhi, "SXLV", 0);
}

void quirk_apple_wait_for_thunderbolt(struct pci_dev *dev)
{
	if (!apple_machine() || !pci_is_pcie(dev) || pci_pcie_type(dev) != PCI_EXP_TYPE_DOWNSTREAM)
		return;
	// Slot 0 is the port toward the controller itself.
	if (PCI_SLOT(dev->devfn) == 0)
		return;
	struct pci_dev *sibling = pci_get_slot(dev->bus, 0);
	if (!sibling)
		return;
	struct pci_dev *nhi = sibling->subordinate ? pci_get_slot(sibling->subordinate, 0) : nullptr;
	if (nhi) {
		if (nhi->vendor == PCI_VENDOR_ID_INTEL && (nhi->device == 0x156c || nhi->device == 0x1547) &&
		    nhi->subsystem_vendor == 0x2222 && nhi->subsystem_device == 0x1111) {
			dev_info(&dev->dev, "quirk: wating for thunderbolt to reestablish pci tunnels...\n");
			device_pm_wait_for_dev(&dev->dev, &nhi->dev);
		}
		pci_dev_put(nhi);
	}
	pci_dev_put(sibling);
}

} // extern "C"

DECLARE_PCI_FIXUP_SUSPEND_LATE(0x8086, 0x1547, quirk_apple_poweroff_thunderbolt);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x1547, quirk_apple_wait_for_thunderbolt);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x156d, quirk_apple_wait_for_thunderbolt);
