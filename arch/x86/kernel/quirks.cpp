// Chipset fix-ups for PCI devices as they are found: they turn on an HPET
// the firmware left off (the ICH family always; the others only with
// "hpet=force"), switch off HPET MSI on the ATI SB600 and AMD memory
// scrubbing features, and keep what a forced HPET needs to be turned on
// again after a suspend. The HPET ones run in the header phase, as the
// device is added; the scrub, node and interrupt-balancing ones in the
// final phase, before drivers bind.
#include "quirks_internal.h"
#include <asm/ati_sb4x0.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/interrupt.h>
#include <varno/iomap.h>
#include <varno/mmzone.h>
#include <varno/pci.h>
#include <varno/printk.h>

namespace {

constexpr unsigned long HPET_DEFAULT_ADDRESS = 0xfed00000ul;

// The ICH root complex register block, and its HPET configuration
// register: enable bit 7, address select bits 0-1.
constexpr u32 RCBA_MASK = 0xffffc000u;
constexpr unsigned long RCBA_SIZE = 0x4000;
constexpr unsigned int RCBA_HPTC = 0x3404;
constexpr u32 HPTC_ENABLE = 0x80;

// The old ICH's general control dword: enable bit 17 and address select
// bits 15-16, taken as one three-bit field at bit 15.
constexpr int OLD_ICH_GEN_CNTL = 0xd0;
constexpr unsigned int OLD_ICH_FIELD_SHIFT = 15;
constexpr u32 OLD_ICH_FIELD_MASK = 0x7u << OLD_ICH_FIELD_SHIFT;
constexpr u32 OLD_ICH_FIELD_ENABLE = 0x4;

constexpr int VT8237_HPET = 0x68;
constexpr u32 VT8237_ENABLE = 0x80;
constexpr u32 VT8237_ADDRESS_MASK = 0xfffffc00u;
constexpr u32 VT8237_FORCED = 0xfed00080u;

constexpr int NVIDIA_HPET = 0x44;
constexpr u32 NVIDIA_FORCED = 0xfed00001u;

constexpr int ATI_HPET_BASE = 0x14;

// Persistent for suspend and resume: which chipset register turns the
// forced HPET back on, and the device (or, for the ICH, the mapping) it
// lives in.
constinit ForceHpetResume force_hpet_resume_type = ForceHpetResume::none;
constinit struct pci_dev *cached_dev;
constinit void __iomem *rcba_base;

bool hpet_known()
{
	return hpet_address || force_hpet_address;
}

// The chipsets whose forcing is a guess need the user's "hpet=force".
bool hpet_force_asked()
{
	if (boot_hpet_force)
		return true;
	printk(KERN_INFO "HPET not enabled in BIOS. You might try hpet=force boot option\n");
	return false;
}

void report_on_already(struct pci_dev *dev, unsigned long address)
{
	dev_printk(KERN_DEBUG, &dev->dev, "HPET at 0x%lx\n", address);
}

void report_forced(struct pci_dev *dev, ForceHpetResume type)
{
	force_hpet_resume_type = type;
	dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
}

void report_failed(struct pci_dev *dev)
{
	dev_printk(KERN_DEBUG, &dev->dev, "Failed to force enable HPET\n");
}

u32 config_read32(struct pci_dev *dev, int where)
{
	u32 val = 0;
	pci_read_config_dword(dev, where, &val);
	return val;
}

// A device's configuration space that keeps the first access error.
struct DeviceConfig {
	struct pci_dev *dev;
	int err = 0;
	u8 read8(int where)
	{
		u8 b = 0;
		err |= pci_read_config_byte(dev, where, &b);
		return b;
	}
	u32 read32(int where)
	{
		u32 d = 0;
		err |= pci_read_config_dword(dev, where, &d);
		return d;
	}
	void write8(int where, u8 val) { err |= pci_write_config_byte(dev, where, val); }
	void write32(int where, u32 val) { err |= pci_write_config_dword(dev, where, val); }
};

} // namespace

extern "C" {

void e6xx_force_enable_hpet(struct pci_dev *dev)
{
	if (hpet_known())
		return;
	force_hpet_address = HPET_DEFAULT_ADDRESS;
	report_forced(dev, ForceHpetResume::none);
}

void old_ich_force_enable_hpet(struct pci_dev *dev)
{
	if (hpet_known())
		return;
	u32 gen_cntl = config_read32(dev, OLD_ICH_GEN_CNTL);
	u32 field = (gen_cntl & OLD_ICH_FIELD_MASK) >> OLD_ICH_FIELD_SHIFT;
	if (field & OLD_ICH_FIELD_ENABLE) {
		report_on_already(dev, HPET_DEFAULT_ADDRESS + ((field & 0x3) << 12));
		return;
	}
	gen_cntl = (gen_cntl & ~OLD_ICH_FIELD_MASK) | OLD_ICH_FIELD_ENABLE << OLD_ICH_FIELD_SHIFT;
	pci_write_config_dword(dev, OLD_ICH_GEN_CNTL, gen_cntl);
	field = (config_read32(dev, OLD_ICH_GEN_CNTL) & OLD_ICH_FIELD_MASK) >> OLD_ICH_FIELD_SHIFT;
	if (!(field & OLD_ICH_FIELD_ENABLE)) {
		report_failed(dev);
		return;
	}
	force_hpet_address = HPET_DEFAULT_ADDRESS + ((field & 0x3) << 12);
	cached_dev = dev;
	report_forced(dev, ForceHpetResume::old_ich);
}

void old_ich_force_enable_hpet_user(struct pci_dev *dev)
{
	if (hpet_known() || !hpet_force_asked())
		return;
	old_ich_force_enable_hpet(dev);
}

void ich_force_enable_hpet(struct pci_dev *dev)
{
	if (hpet_known())
		return;
	const u32 rcba = config_read32(dev, 0xf0) & RCBA_MASK;
	if (!rcba) {
		dev_printk(KERN_DEBUG, &dev->dev, "RCBA disabled; cannot force enable HPET\n");
		return;
	}
	rcba_base = ioremap_nocache(rcba, RCBA_SIZE);
	if (!rcba_base) {
		dev_printk(KERN_DEBUG, &dev->dev, "ioremap failed; cannot force enable HPET\n");
		return;
	}
	volatile u32 *hptc = reinterpret_cast<volatile u32 *>(static_cast<char *>(rcba_base) + RCBA_HPTC);
	u32 val = *hptc;
	if (val & HPTC_ENABLE) {
		// On already (the firmware did not report it): use it where it is.
		force_hpet_address = HPET_DEFAULT_ADDRESS + ((val & 0x3) << 12);
		report_on_already(dev, force_hpet_address);
		iounmap(rcba_base);
		rcba_base = nullptr;
		return;
	}
	*hptc = val | HPTC_ENABLE;
	val = *hptc;
	if (!(val & HPTC_ENABLE)) {
		iounmap(rcba_base);
		rcba_base = nullptr;
		report_failed(dev);
		return;
	}
	// The mapping stays: resume turns the enable bit on through it.
	force_hpet_address = HPET_DEFAULT_ADDRESS + ((val & 0x3) << 12);
	report_forced(dev, ForceHpetResume::ich);
}

void vt8237_force_enable_hpet(struct pci_dev *dev)
{
	if (hpet_known() || !hpet_force_asked())
		return;
	u32 val = config_read32(dev, VT8237_HPET);
	if (val & VT8237_ENABLE) {
		force_hpet_address = val & VT8237_ADDRESS_MASK;
		report_on_already(dev, force_hpet_address);
		return;
	}
	pci_write_config_dword(dev, VT8237_HPET, VT8237_FORCED);
	val = config_read32(dev, VT8237_HPET);
	if (!(val & VT8237_ENABLE)) {
		report_failed(dev);
		return;
	}
	force_hpet_address = val & VT8237_ADDRESS_MASK;
	cached_dev = dev;
	report_forced(dev, ForceHpetResume::vt8237);
}

void nvidia_force_enable_hpet(struct pci_dev *dev)
{
	if (hpet_known() || !hpet_force_asked())
		return;
	pci_write_config_dword(dev, NVIDIA_HPET, NVIDIA_FORCED);
	force_hpet_address = config_read32(dev, NVIDIA_HPET) & ~u32{1};
	cached_dev = dev;
	report_forced(dev, ForceHpetResume::nvidia);
}

void ati_force_enable_hpet(struct pci_dev *dev)
{
	if (hpet_known() || !hpet_force_asked())
		return;
	DeviceConfig config{dev};
	const u8 rev = ati_ixp4x0_rev(config);
	WARN_ON_ONCE(config.err);
	dev_printk(KERN_DEBUG, &dev->dev, "SB4X0 revision 0x%x\n", rev);
	if (rev < 0x82)
		return;
	pci_write_config_dword(dev, ATI_HPET_BASE, static_cast<u32>(HPET_DEFAULT_ADDRESS));
	const u32 address = config_read32(dev, ATI_HPET_BASE);
	ati_pm_write(ATI_PM_TIMER_CFG, static_cast<u8>(ati_pm_read(ATI_PM_TIMER_CFG) | 0x01));
	if (!(ati_pm_read(ATI_PM_TIMER_CFG) & 0x01)) {
		report_failed(dev);
		return;
	}
	pci_write_config_dword(dev, 0x64, config_read32(dev, 0x64) | 0x400);
	if (!(config_read32(dev, 0x64) & 0x400)) {
		report_failed(dev);
		return;
	}
	force_hpet_address = address;
	cached_dev = dev;
	report_forced(dev, ForceHpetResume::ati);
}

void force_disable_hpet_msi(struct pci_dev *)
{
	hpet_msi_disable = 1;
}

void amd_disable_seq_and_redirect_scrub(struct pci_dev *dev)
{
	const u32 scrub = config_read32(dev, 0x58);
	if (scrub & 0x1f)
		pci_write_config_dword(dev, 0x58, scrub & ~u32{0x1f});
	const u32 redirect = config_read32(dev, 0x5c);
	if (redirect & 0x1)
		pci_write_config_dword(dev, 0x5c, redirect & ~u32{0x1});
}

// The E7520, E7320 and E7525 up to revision 9 misroute interrupts moved
// between processors unless their device 8 says otherwise.
void quirk_intel_irqbalance(struct pci_dev *dev)
{
	if (dev->revision > 0x9)
		return;
	u8 config = 0;
	pci_read_config_byte(dev, 0xf4, &config);
	// Bit 1 makes device 8's configuration space visible.
	pci_write_config_byte(dev, 0xf4, static_cast<u8>(config | 0x2));
	u16 word = 0;
	pci_bus_read_config_word(dev->bus, PCI_DEVFN(8, 0), 0x4c, &word);
	if (!(word & (1u << 13))) {
		dev_printk(KERN_INFO, &dev->dev,
			   "Intel E7520/7320/7525 detected; disabling irq balancing and affinity\n");
		noirqdebug_setup(const_cast<char *>(""));
		no_irq_affinity = 1;
	}
	if (!(config & 0x2))
		pci_write_config_byte(dev, 0xf4, config);
}

// The AMD northbridge functions of one node share a slot: function 0
// holds the node identifier.
void quirk_amd_nb_node(struct pci_dev *dev)
{
	const unsigned int function0 = PCI_DEVFN(PCI_SLOT(dev->devfn), 0);
	u32 id = 0;
	if (pci_bus_read_config_dword(dev->bus, function0, 0x00, &id) || (id & 0xffff) == 0xffff)
		return;
	u32 node_id = 0;
	pci_bus_read_config_dword(dev->bus, function0, 0x60, &node_id);
	const struct pci_sysdata *sd = static_cast<const struct pci_sysdata *>(dev->bus->sysdata);
	const int bus_node = sd ? sd->node : -1;
	// A bus without a node keeps the OR at -1: no node, nothing assigned.
	const int node = bus_node | static_cast<int>(node_id & 0x7);
	if (node >= 0 && node_online(node))
		dev->dev.numa_node = node;
}

void force_hpet_resume(void)
{
	bool enabled = false;
	switch (force_hpet_resume_type) {
	case ForceHpetResume::none:
		return;
	case ForceHpetResume::ich: {
		if (!force_hpet_address || !rcba_base)
			return;
		volatile u32 *hptc =
			reinterpret_cast<volatile u32 *>(static_cast<char *>(rcba_base) + RCBA_HPTC);
		if (!(*hptc & HPTC_ENABLE))
			*hptc = *hptc | HPTC_ENABLE;
		enabled = *hptc & HPTC_ENABLE;
		break;
	}
	case ForceHpetResume::old_ich: {
		if (!force_hpet_address || !cached_dev)
			return;
		const u32 gen_cntl = config_read32(cached_dev, OLD_ICH_GEN_CNTL);
		pci_write_config_dword(cached_dev, OLD_ICH_GEN_CNTL,
				       (gen_cntl & ~OLD_ICH_FIELD_MASK) |
					       OLD_ICH_FIELD_ENABLE << OLD_ICH_FIELD_SHIFT);
		enabled = (config_read32(cached_dev, OLD_ICH_GEN_CNTL) >> OLD_ICH_FIELD_SHIFT) &
			  OLD_ICH_FIELD_ENABLE;
		break;
	}
	case ForceHpetResume::vt8237:
		if (!force_hpet_address || !cached_dev)
			return;
		pci_write_config_dword(cached_dev, VT8237_HPET, VT8237_FORCED);
		enabled = config_read32(cached_dev, VT8237_HPET) & VT8237_ENABLE;
		break;
	case ForceHpetResume::nvidia:
		if (!cached_dev)
			return;
		pci_write_config_dword(cached_dev, NVIDIA_HPET, NVIDIA_FORCED);
		enabled = true;
		break;
	case ForceHpetResume::ati:
		if (!cached_dev)
			return;
		pci_write_config_dword(cached_dev, ATI_HPET_BASE, static_cast<u32>(HPET_DEFAULT_ADDRESS));
		enabled = true;
		break;
	}
	// An enable bit that does not stick leaves the counter stopped: say
	// so, as the clock source cannot tell.
	if (enabled)
		printk(KERN_DEBUG "Force enabled HPET at resume\n");
	else
		printk(KERN_ERR "Failed to force enable HPET at resume\n");
}

ForceHpetResume force_hpet_resume_state(struct pci_dev **dev)
{
	*dev = cached_dev;
	return force_hpet_resume_type;
}

void force_hpet_forget(void)
{
	if (rcba_base)
		iounmap(rcba_base);
	rcba_base = nullptr;
	cached_dev = nullptr;
	force_hpet_resume_type = ForceHpetResume::none;
}
}

// The fix-up table entries, in the order each phase runs them.
DECLARE_PCI_FIXUP_HEADER(0x1002, 0x4385, force_disable_hpet_msi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x8183, e6xx_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0050, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0051, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0260, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0360, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0361, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0362, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0363, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0364, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0365, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0366, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0367, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x1002, 0x4372, ati_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3177, vt8237_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3227, vt8237_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x8324, vt8237_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24d0, old_ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24dc, old_ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2480, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x248c, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24c0, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24cc, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25a1, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2640, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2641, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2670, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27b8, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27b9, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27bd, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2811, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2815, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2916, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x3a16, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1533, amd_disable_seq_and_redirect_scrub);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1100, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1101, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1102, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1103, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1200, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1201, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1202, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1203, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1204, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1600, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1601, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1602, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1603, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1604, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1605, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3590, quirk_intel_irqbalance);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3592, quirk_intel_irqbalance);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x359e, quirk_intel_irqbalance);
