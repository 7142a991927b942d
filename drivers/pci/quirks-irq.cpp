// Interrupt and MSI fix-ups: chipsets whose boot interrupts must be
// switched off or rerouted, IO-APICs that need care, devices whose
// interrupt enables the firmware left on, and bridges and devices whose MSI
// does not work, including the HyperTransport MSI mappings of NVIDIA and
// ALi chipsets.
#include "quirks_internal.h"

#include <asm/io_apic.h>
#include <varno/dmi.h>
#include <asm/io.h>
#include <varno/iomap.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/msi.h>
#include <varno/string.h>


// Boot interrupts and IO-APICs.
extern "C" {

void quirk_reroute_to_boot_interrupts_intel(struct pci_dev *dev)
{
	if (noioapicquirk || noioapicreroute)
		return;
	dev->irq_reroute_variant = INTEL_IRQ_REROUTE_VARIANT;
	dev_info(&dev->dev, "rerouting interrupts for [%04x:%04x]\n", dev->vendor, dev->device);
}

void quirk_disable_intel_boot_interrupt(struct pci_dev *dev)
{
	if (noioapicquirk)
		return;
	u16 pci_config_word = 0;
	pci_read_config_word(dev, 0x40, &pci_config_word);
	pci_config_word |= 1 << 14;
	pci_write_config_word(dev, 0x40, pci_config_word);
	dev_info(&dev->dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor, dev->device);
}

void quirk_disable_broadcom_boot_interrupt(struct pci_dev *dev)
{
	if (noioapicquirk)
		return;
	u32 pci_config_dword = 0;
	pci_read_config_dword(dev, 0x64, &pci_config_dword);
	pci_write_config_dword(dev, 0x64, pci_config_dword | 1);
	// The redirection entries of the legacy interrupt router, cleared one
	// by one through its index and data ports.
	for (u8 irq = 0x10; irq < 0x10 + 32; irq++) {
		outb(irq, 0xc00);
		outb(0, 0xc01);
	}
	pci_write_config_dword(dev, 0x64, pci_config_dword);
	dev_info(&dev->dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor, dev->device);
}

void quirk_disable_amd_813x_boot_interrupt(struct pci_dev *dev)
{
	if (noioapicquirk)
		return;
	// These revisions have no boot-interrupt switch.
	if (dev->revision == 0x12 || dev->revision == 0x13)
		return;
	u32 pci_config_dword = 0;
	pci_read_config_dword(dev, 0x40, &pci_config_dword);
	pci_config_dword &= ~1u;
	pci_write_config_dword(dev, 0x40, pci_config_dword);
	dev_info(&dev->dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor, dev->device);
}

void quirk_disable_amd_8111_boot_interrupt(struct pci_dev *dev)
{
	if (noioapicquirk)
		return;
	u16 pci_config_word = 0;
	pci_read_config_word(dev, 0x56, &pci_config_word);
	if (!pci_config_word) {
		dev_info(&dev->dev, "boot interrupts on device [%04x:%04x] already disabled\n", dev->vendor,
			 dev->device);
		return;
	}
	pci_write_config_word(dev, 0x56, 0);
	dev_info(&dev->dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor, dev->device);
}

void quirk_ioapic_rmw(struct pci_dev *dev)
{
	if (dev->devfn == 0 && dev->bus->number == 0)
		sis_apic_bug = 1;
}

void quirk_amd_ioapic(struct pci_dev *dev)
{
	if (dev->revision >= 0x02) {
		dev_warn(&dev->dev, "I/O APIC: AMD Erratum #22 may be present. In the event of instability try\n");
		dev_warn(&dev->dev, "        : booting with the \"noapic\" option\n");
	}
}

void quirk_via_ioapic(struct pci_dev *dev)
{
	const u8 tmp = nr_ioapics < 1 ? 0 : 0x1f;
	dev_info(&dev->dev, "%sbling VIA external APIC routing\n", tmp == 0 ? "Disa" : "Ena");
	pci_write_config_byte(dev, 0x58, tmp);
}

void quirk_via_vt8237_bypass_apic_deassert(struct pci_dev *dev)
{
	u8 misc_control2 = 0;
	pci_read_config_byte(dev, 0x5b, &misc_control2);
	if (!(misc_control2 & 0x08)) {
		dev_info(&dev->dev, "Bypassing VIA 8237 APIC De-Assert Message\n");
		pci_write_config_byte(dev, 0x5b, misc_control2 | 0x08);
	}
}

void quirk_via_acpi(struct pci_dev *d)
{
	u8 irq = 0;
	pci_read_config_byte(d, 0x42, &irq);
	irq &= 0xf;
	if (irq && irq != 2)
		d->irq = irq;
}

void quirk_cardbus_legacy(struct pci_dev *dev) { pci_write_config_dword(dev, 0x44, 0); }

} // extern "C"

DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0329, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x032a, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x032c, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0330, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0332, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0370, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0372, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2670, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x0329, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x032a, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x032c, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x0330, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x0332, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x0370, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x0372, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x2670, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25ac, quirk_disable_intel_boot_interrupt);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x25ac, quirk_disable_intel_boot_interrupt);
DECLARE_PCI_FIXUP_FINAL(0x1166, 0x0205, quirk_disable_broadcom_boot_interrupt);
DECLARE_PCI_FIXUP_RESUME(0x1166, 0x0205, quirk_disable_broadcom_boot_interrupt);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7450, quirk_disable_amd_813x_boot_interrupt);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7458, quirk_disable_amd_813x_boot_interrupt);
DECLARE_PCI_FIXUP_RESUME(0x1022, 0x7450, quirk_disable_amd_813x_boot_interrupt);
DECLARE_PCI_FIXUP_RESUME(0x1022, 0x7458, quirk_disable_amd_813x_boot_interrupt);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x746b, quirk_disable_amd_8111_boot_interrupt);
DECLARE_PCI_FIXUP_RESUME(0x1022, 0x746b, quirk_disable_amd_8111_boot_interrupt);
DECLARE_PCI_FIXUP_FINAL(0x1039, 0xffff, quirk_ioapic_rmw);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7410, quirk_amd_ioapic);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0686, quirk_via_ioapic);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1106, 0x0686, quirk_via_ioapic);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x3227, quirk_via_vt8237_bypass_apic_deassert);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1106, 0x3227, quirk_via_vt8237_bypass_apic_deassert);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3040, quirk_via_acpi);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3057, quirk_via_acpi);
DECLARE_PCI_FIXUP_CLASS_FINAL(0xffff, 0xffff, 0x0607, 8, quirk_cardbus_legacy);
DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(0xffff, 0xffff, 0x0607, 8, quirk_cardbus_legacy);

// Interrupt enables the firmware left on.
namespace {

// The e100 parts: the device ids the interrupt-mask fix applies to.
constexpr bool e100_device(u16 id)
{
	return id == 0x1029 || (id >= 0x1030 && id <= 0x1034) || (id >= 0x1038 && id <= 0x103e) ||
	       (id >= 0x1050 && id <= 0x1057) || id == 0x1059 || (id >= 0x1064 && id <= 0x106b) ||
	       (id >= 0x1091 && id <= 0x1095) || id == 0x1209 || id == 0x1229 || id == 0x2449 || id == 0x2459 ||
	       id == 0x245d || id == 0x27dc;
}

// The e100's System Control Block command byte: 1 masks its interrupt.
constexpr unsigned int E100_SCB_CMD_HI = 3;
constexpr u8 E100_SCB_CMD_MASK = 1;

} // namespace

extern "C" {

void quirk_e100_interrupt(struct pci_dev *dev)
{
	if (!e100_device(dev->device))
		return;
	// Nothing to do unless memory decoding is on, BAR 0 is set and the
	// device is powered up.
	u16 command = 0;
	pci_read_config_word(dev, PCI_COMMAND, &command);
	if (!(command & PCI_COMMAND_MEMORY) || !pci_resource_start(dev, 0))
		return;
	if (dev->pm_cap) {
		u16 pmcsr = 0;
		pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
		if ((pmcsr & PCI_PM_CTRL_STATE_MASK) != PCI_D0)
			return;
	}
	void __iomem *csr = ioremap_nocache(pci_resource_start(dev, 0), 8);
	if (!csr) {
		dev_warn(&dev->dev, "Can't map e100 registers\n");
		return;
	}
	void __iomem *cmd_hi = pci_quirks::io_at(csr, E100_SCB_CMD_HI);
	if (!ioread8(cmd_hi)) {
		dev_warn(&dev->dev, "Firmware left e100 interrupts enabled; disabling\n");
		iowrite8(E100_SCB_CMD_MASK, cmd_hi);
	}
	iounmap(csr);
}

void disable_igfx_irq(struct pci_dev *dev)
{
	void __iomem *regs = pci_ioremap_bar(dev, 0);
	if (!regs) {
		dev_warn(&dev->dev, "igfx quirk: Can't iomap PCI device\n");
		return;
	}
	// The display engine's interrupt enable register.
	void __iomem *ier = pci_quirks::io_at(regs, 0x4400c);
	if (ioread32(ier)) {
		dev_warn(&dev->dev, "BIOS left Intel GPU interrupts enabled; disabling\n");
		iowrite32(0, ier);
	}
	iounmap(regs);
}

void nvbridge_check_legacy_irq_routing(struct pci_dev *dev)
{
	if (!pci_find_capability(dev, PCI_CAP_ID_HT))
		return;
	u32 cfg = 0;
	pci_read_config_dword(dev, 0x74, &cfg);
	if (cfg & ((1 << 2) | (1 << 15))) {
		dev_info(&dev->dev, "Rewriting irq routing register on MCP55\n");
		cfg &= ~((1u << 2) | (1u << 15));
		pci_write_config_dword(dev, 0x74, cfg);
	}
}

} // extern "C"

DECLARE_PCI_FIXUP_CLASS_FINAL(0x8086, 0xffff, 0x0200, 8, quirk_e100_interrupt);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0102, disable_igfx_irq);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x010a, disable_igfx_irq);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0152, disable_igfx_irq);
DECLARE_PCI_FIXUP_EARLY(0x10de, 0x0360, nvbridge_check_legacy_irq_routing);
DECLARE_PCI_FIXUP_EARLY(0x10de, 0x0364, nvbridge_check_legacy_irq_routing);

// MSI.
namespace {


// The HyperTransport MSI mapping capabilities: the enable is bit 0 of the
// byte at capability + 2.
constexpr int HT_MSI_FLAGS = 0x02;
constexpr u8 HT_MSI_FLAGS_ENABLE = 0x1;

// Whether any MSI mapping of the device is on; logs what each one it
// looked at says.
bool msi_ht_cap_enabled(struct pci_dev *dev)
{
	int ttl = 48;
	for (int pos = pci_find_ht_capability(dev, HT_CAPTYPE_MSI_MAPPING); pos && ttl--;
	     pos = pci_find_next_ht_capability(dev, pos, HT_CAPTYPE_MSI_MAPPING)) {
		u8 flags = 0;
		if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) != 0)
			continue;
		dev_info(&dev->dev, "Found %s HT MSI Mapping\n", flags & HT_MSI_FLAGS_ENABLE ? "enabled" : "disabled");
		if (flags & HT_MSI_FLAGS_ENABLE)
			return true;
	}
	return false;
}

// Sets or clears the enable of every MSI mapping of the device.
void ht_set_msi_mapping(struct pci_dev *dev, bool enable)
{
	int ttl = 48;
	for (int pos = pci_find_ht_capability(dev, HT_CAPTYPE_MSI_MAPPING); pos && ttl--;
	     pos = pci_find_next_ht_capability(dev, pos, HT_CAPTYPE_MSI_MAPPING)) {
		u8 flags = 0;
		if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) != 0)
			continue;
		if (enable && !(flags & HT_MSI_FLAGS_ENABLE)) {
			dev_info(&dev->dev, "Enabling HT MSI Mapping\n");
			pci_write_config_byte(dev, pos + HT_MSI_FLAGS, flags | HT_MSI_FLAGS_ENABLE);
		} else if (!enable && (flags & HT_MSI_FLAGS_ENABLE)) {
			dev_info(&dev->dev, "Disabling HT MSI Mapping\n");
			pci_write_config_byte(dev, pos + HT_MSI_FLAGS, flags & ~HT_MSI_FLAGS_ENABLE);
		}
	}
}

// The subordinate-MSI switch-off for a bridge, the warning included.
void disable_subordinate_msi(struct pci_dev *dev)
{
	if (!dev->subordinate)
		return;
	dev_warn(&dev->dev, "MSI quirk detected; subordinate MSI disabled\n");
	dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
}

// The slave-control word of a HyperTransport slave capability: at +4 when
// bit 10 of its command word says the link is the one to the host, else
// at +8; bit 6 of it is end of chain.
bool ht_slave_end_of_chain(struct pci_dev *dev, int pos)
{
	u16 command = 0;
	pci_read_config_word(dev, pos + PCI_CAP_FLAGS, &command);
	const int ctrl_off = command & (1 << 10) ? 4 : 8;
	u16 ctrl = 0;
	pci_read_config_word(dev, pos + ctrl_off, &ctrl);
	return ctrl & (1 << 6);
}

// Whether a later slot of the bus, before the next HyperTransport slave,
// has an MSI mapping: the device at `host_slot` leads a leaf.
bool ht_check_msi_mapping_below(struct pci_dev *dev, int host_slot)
{
	for (int slot = host_slot + 1; slot < 0x20; slot++) {
		struct pci_dev *d = pci_get_slot(dev->bus, PCI_DEVFN(slot, 0));
		if (!d)
			continue;
		const bool slave = pci_find_ht_capability(d, HT_CAPTYPE_SLAVE);
		const bool mapping = !slave && pci_find_ht_capability(d, HT_CAPTYPE_MSI_MAPPING);
		pci_dev_put(d);
		if (slave)
			return false;
		if (mapping)
			return true;
	}
	return false;
}

// The leaf rule: the nearest HyperTransport slave at or below the device's
// slot decides whether the device's mappings are turned on.
void nv_ht_enable_msi_mapping_leaf(struct pci_dev *dev)
{
	struct pci_dev *host_bridge = nullptr;
	int pos = 0;
	for (int slot = static_cast<int>(PCI_SLOT(dev->devfn)); slot >= 0; slot--) {
		host_bridge = pci_get_slot(dev->bus, PCI_DEVFN(slot, 0));
		if (!host_bridge)
			continue;
		pos = pci_find_ht_capability(host_bridge, HT_CAPTYPE_SLAVE);
		if (pos)
			break;
		pci_dev_put(host_bridge);
		host_bridge = nullptr;
	}
	if (!host_bridge)
		return;
	const bool leads_leaf = host_bridge == dev && ht_slave_end_of_chain(host_bridge, pos) &&
				ht_check_msi_mapping_below(dev, static_cast<int>(PCI_SLOT(dev->devfn)));
	if (!leads_leaf && !msi_ht_cap_enabled(host_bridge))
		ht_set_msi_mapping(dev, true);
	pci_dev_put(host_bridge);
}

void nv_msi_ht_cap_quirk(struct pci_dev *dev, bool all)
{
	if (!pci_msi_enabled())
		return;
	if (!pci_find_ht_capability(dev, HT_CAPTYPE_MSI_MAPPING))
		return;
	const bool found = msi_ht_cap_enabled(dev);
	struct pci_dev *host_bridge = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0, 0));
	if (!host_bridge) {
		dev_warn(&dev->dev, "nv_msi_ht_cap_quirk didn't locate host bridge\n");
		return;
	}
	if (pci_find_capability(host_bridge, PCI_CAP_ID_HT)) {
		// A HyperTransport host: the device's mappings go on as the rule
		// says, once none of them is on.
		if (!found) {
			if (all)
				ht_set_msi_mapping(dev, true);
			else
				nv_ht_enable_msi_mapping_leaf(dev);
		}
	} else if (found) {
		// No HyperTransport host: a mapping that is on can only misroute.
		ht_set_msi_mapping(dev, false);
	}
	pci_dev_put(host_bridge);
}

} // namespace

extern "C" {

void quirk_disable_all_msi(struct pci_dev *dev)
{
	pci_no_msi();
	dev_warn(&dev->dev, "MSI quirk detected; MSI disabled\n");
}

void quirk_disable_msi(struct pci_dev *dev) { disable_subordinate_msi(dev); }

void quirk_amd_780_apc_msi(struct pci_dev *host_bridge)
{
	struct pci_dev *apc_bridge = pci_get_slot(host_bridge->bus, PCI_DEVFN(1, 0));
	if (apc_bridge) {
		if (apc_bridge->device == 0x9602)
			quirk_disable_msi(apc_bridge);
		pci_dev_put(apc_bridge);
	}
}

void quirk_msi_ht_cap(struct pci_dev *dev)
{
	if (dev->subordinate && !msi_ht_cap_enabled(dev))
		disable_subordinate_msi(dev);
}

void quirk_nvidia_ck804_msi_ht_cap(struct pci_dev *dev)
{
	if (!dev->subordinate)
		return;
	// The CK804's mapping may sit on its slot 0 instead.
	if (msi_ht_cap_enabled(dev))
		return;
	struct pci_dev *pdev = pci_get_slot(dev->bus, 0);
	if (!pdev)
		return;
	if (!msi_ht_cap_enabled(pdev))
		disable_subordinate_msi(dev);
	pci_dev_put(pdev);
}

void nvenet_msi_disable(struct pci_dev *dev)
{
	const char *board_name = dmi_get_system_info(DMI_BOARD_NAME);
	if (board_name && (strstr(board_name, "P5N32-SLI PREMIUM") || strstr(board_name, "P5N32-E SLI"))) {
		dev_info(&dev->dev, "Disabling msi for MCP55 NIC on P5N32-SLI\n");
		dev->no_msi = 1;
	}
}

void quirk_pcie_pxh(struct pci_dev *dev)
{
	pci_msi_off(dev);
	dev->no_msi = 1;
	dev_warn(&dev->dev, "PXH quirk detected; SHPC device MSI disabled\n");
}

void quirk_pcie_mch(struct pci_dev *dev)
{
	pci_msi_off(dev);
	dev->no_msi = 1;
}

void quirk_msi_intx_disable_bug(struct pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG; }

void quirk_msi_intx_disable_ati_bug(struct pci_dev *dev)
{
	// Only the SB700/SB800 revisions of the SMBus controller carry the bug.
	struct pci_dev *p = pci_get_device(0x1002, 0x4385, nullptr);
	if (!p)
		return;
	if (p->revision >= 0x30 && p->revision <= 0x3a)
		dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
	pci_dev_put(p);
}

void quirk_msi_intx_disable_qca_bug(struct pci_dev *dev)
{
	if (dev->revision < 0x18) {
		dev_info(&dev->dev, "set MSI_INTX_DISABLE_BUG flag\n");
		dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
	}
}

void quirk_broken_intx_masking(struct pci_dev *dev) { dev->broken_intx_masking = 1; }

void ht_enable_msi_mapping(struct pci_dev *dev) { ht_set_msi_mapping(dev, true); }

void nv_msi_ht_cap_quirk_all(struct pci_dev *dev) { nv_msi_ht_cap_quirk(dev, true); }
void nv_msi_ht_cap_quirk_leaf(struct pci_dev *dev) { nv_msi_ht_cap_quirk(dev, false); }

} // extern "C"

DECLARE_PCI_FIXUP_FINAL(0x1166, 0x0017, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x5a33, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x5950, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0336, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0351, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0364, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0204, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7450, quirk_disable_msi);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x5a3f, quirk_disable_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0xa238, quirk_disable_msi);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x9600, quirk_amd_780_apc_msi);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x9601, quirk_amd_780_apc_msi);
DECLARE_PCI_FIXUP_FINAL(0x1166, 0x0132, quirk_msi_ht_cap);
DECLARE_PCI_FIXUP_FINAL(0x10de, 0x005d, quirk_nvidia_ck804_msi_ht_cap);
DECLARE_PCI_FIXUP_EARLY(0x10de, 0x0373, nvenet_msi_disable);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x0320, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x0321, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x0329, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x032a, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x032c, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3590, quirk_pcie_mch);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3592, quirk_pcie_mch);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x359e, quirk_pcie_mch);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x1668, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x1669, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x166a, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x166b, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x1678, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x1679, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4373, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4374, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4375, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x1062, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x1063, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x1073, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x1083, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x2060, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x2062, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4390, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4391, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4392, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4393, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4394, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x1090, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x1091, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x10a0, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x10a1, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0xe091, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP_HEADER(0x10ec, 0x8169, quirk_broken_intx_masking);
DECLARE_PCI_FIXUP_HEADER(0x1814, 0x0601, quirk_broken_intx_masking);
DECLARE_PCI_FIXUP_HEADER(0x1425, 0x0030, quirk_broken_intx_masking);
DECLARE_PCI_FIXUP_HEADER(0x1166, 0x0036, ht_enable_msi_mapping);
DECLARE_PCI_FIXUP_HEADER(0x1022, 0x7458, ht_enable_msi_mapping);
DECLARE_PCI_FIXUP_FINAL(0x10b9, 0xffff, nv_msi_ht_cap_quirk_all);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x10b9, 0xffff, nv_msi_ht_cap_quirk_all);
DECLARE_PCI_FIXUP_FINAL(0x10de, 0xffff, nv_msi_ht_cap_quirk_leaf);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x10de, 0xffff, nv_msi_ht_cap_quirk_leaf);
