// Chipset quirks applied before the PCI subsystem exists: bus 0 is walked
// through the early configuration accessors, and each function that
// matches an entry of early_qrk gets its fix-up: interrupt-override
// decisions for NVIDIA and ATI south bridges, HyperTransport broadcast on
// AMD hosts, the GART aperture on VIA boards, unreliable HPET and
// interrupt remapping on some Intel parts, and the memory Intel graphics
// devices take for themselves, which the firmware may have left out of
// the memory map.
#include "early_quirks_internal.h"
#include <asm/ati_sb4x0.h>
#include <asm/e820.h>
#include <asm/early_quirks_rules.h>
#include <asm/gart.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/iommu.h>
#include <asm/irq_remapping.h>
#include <asm/pci-direct.h>
#include <asm/setup.h>
#include <varno/acpi.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>

using namespace early_quirks_rules;

extern "C" {
extern int acpi_skip_timer_override;
extern int acpi_use_timer_override;
extern int acpi_fix_pin2_polarity;
}

namespace {

constinit const struct early_config_ops direct_config_ops = {
	read_pci_config,	 read_pci_config_16,  read_pci_config_byte,
	write_pci_config,	 write_pci_config_16, write_pci_config_byte,
};

// Every access of the quirks goes through here, so that a test can run
// them over a stand-in configuration space.
constinit const struct early_config_ops *config = &direct_config_ops;

u32 read32(int num, int slot, int func, u8 offset)
{
	return config->read32(static_cast<u8>(num), static_cast<u8>(slot), static_cast<u8>(func),
			      offset);
}

u16 read16(int num, int slot, int func, u8 offset)
{
	return config->read16(static_cast<u8>(num), static_cast<u8>(slot), static_cast<u8>(func),
			      offset);
}

u8 read8(int num, int slot, int func, u8 offset)
{
	return config->read8(static_cast<u8>(num), static_cast<u8>(slot), static_cast<u8>(func),
			     offset);
}

void write32(int num, int slot, int func, u8 offset, u32 val)
{
	config->write32(static_cast<u8>(num), static_cast<u8>(slot), static_cast<u8>(func), offset,
			val);
}

void write8(int num, int slot, int func, u8 offset, u8 val)
{
	config->write8(static_cast<u8>(num), static_cast<u8>(slot), static_cast<u8>(func), offset,
		       val);
}

// The accessor shape scan_bus0 takes.
struct ConfigAccess {
	u16 read16(u8 bus, u8 slot, u8 func, u8 offset) { return config->read16(bus, slot, func, offset); }
	u8 read8(u8 bus, u8 slot, u8 func, u8 offset) { return config->read8(bus, slot, func, offset); }
};

constexpr const char timer_override_hint[] = "If you got timer trouble try acpi_use_timer_override\n";

int __init hpet_table_seen(struct acpi_table_header *) { return 0; }

void __init nvidia_bugs(int, int, int)
{
	if (acpi_use_timer_override)
		return;
	if (acpi_table_parse("HPET", hpet_table_seen) == 0)
		return;
	acpi_skip_timer_override = 1;
	printk(KERN_INFO "Nvidia board detected. Ignoring ACPI timer override.\n");
	printk(KERN_INFO "%s", timer_override_hint);
}

void __init via_bugs(int, int, int)
{
	if ((max_pfn > 0x100000 || force_iommu) && !gart_iommu_aperture_allowed) {
		printk(KERN_INFO "Looks like a VIA chipset. Disabling IOMMU. Override with iommu=allowed\n");
		gart_iommu_aperture_disabled = 1;
	}
}

constexpr u8 HT_CONFIG = 0x68;
constexpr u32 HT_EXTENDED_APIC_IDS = 1u << 18;
constexpr u32 HT_EXTENDED_BROADCAST = 1u << 17;

void __init fix_hypertransport_config(int num, int slot, int func)
{
	const u32 htcfg = read32(num, slot, func, HT_CONFIG);
	if (!(htcfg & HT_EXTENDED_APIC_IDS))
		return;
	printk(KERN_INFO "Detected use of extended apic ids on hypertransport bus\n");
	if (htcfg & HT_EXTENDED_BROADCAST)
		return;
	printk(KERN_INFO "Enabling hypertransport extended apic interrupt broadcast\n");
	printk(KERN_INFO "Note this is a bios bug, please contact your hw vendor\n");
	write32(num, slot, func, HT_CONFIG, htcfg | HT_EXTENDED_BROADCAST);
}

// One function's configuration space over direct access.
struct DirectConfig {
	int num, slot, func;
	u8 read8(u8 offset) const { return ::read8(num, slot, func, offset); }
	u32 read32(u8 offset) const { return ::read32(num, slot, func, offset); }
	void write8(u8 offset, u8 val) const { ::write8(num, slot, func, offset, val); }
	void write32(u8 offset, u32 val) const { ::write32(num, slot, func, offset, val); }
};

void __init ati_bugs(int num, int slot, int func)
{
	if (acpi_use_timer_override)
		return;
	DirectConfig config{num, slot, func};
	const u8 rev = ati_ixp4x0_rev(config);
	if (rev < 0x82) {
		acpi_skip_timer_override = 1;
	} else if (!(ati_pm_read(ATI_PM_TIMER_CFG) & 0x02)) {
		acpi_skip_timer_override = 1;
	}
	if (acpi_skip_timer_override) {
		printk(KERN_INFO "SB4X0 revision 0x%x\n", rev);
		printk(KERN_INFO "Ignoring ACPI timer override.\n");
		printk(KERN_INFO "%s", timer_override_hint);
	}
}

void __init ati_bugs_contd(int num, int slot, int func)
{
	const u8 rev = static_cast<u8>(read32(num, slot, func, 0x08) & 0xff);
	if (rev >= 0x40) {
		acpi_fix_pin2_polarity = 1;
		return;
	}
	if (rev >= 0x39 || acpi_use_timer_override)
		return;
	if (!(read32(num, slot, func, 0x64) & (1u << 14)))
		acpi_skip_timer_override = 1;
	if (acpi_skip_timer_override) {
		printk(KERN_INFO "SB600 revision 0x%x\n", rev);
		printk(KERN_INFO "Ignoring ACPI timer override.\n");
		printk(KERN_INFO "%s", timer_override_hint);
	}
}

void __init intel_remapping_check(int num, int slot, int func)
{
	const u16 device = read16(num, slot, func, PCI_DEVICE_ID);
	const u8 revision = read8(num, slot, func, 0x08);
	if (revision <= 0x13 || (device == 0x3405 && revision == 0x22))
		set_irq_remapping_broken();
}

void __init force_disable_hpet(int, int, int)
{
	boot_hpet_disable = 1;
	printk(KERN_INFO "x86/hpet: Will disable the HPET for this platform because it's not reliable\n");
}

// Stolen memory: the size functions read the GMCH control word, the base
// functions place the range below the top of memory or read it from the
// device.
u64 __init i830_stolen_size(int, int, int)
{
	return i830_stolen_size_from(read16(0, 0, 0, 0x52));
}

u64 __init gen3_stolen_size(int, int, int)
{
	return gen3_stolen_size_from(read16(0, 0, 0, 0x52));
}

u64 __init gen6_stolen_size(int num, int slot, int func)
{
	return gen6_stolen_size_from(read16(num, slot, func, 0x50));
}

u64 __init gen8_stolen_size(int num, int slot, int func)
{
	return gen8_stolen_size_from(read16(num, slot, func, 0x50));
}

u64 __init chv_stolen_size(int num, int slot, int func)
{
	return chv_stolen_size_from(read16(num, slot, func, 0x50));
}

u64 __init intel_stolen_base(int num, int slot, int func, u64)
{
	return intel_stolen_base_from(read32(num, slot, func, 0x5c));
}

u64 __init i830_stolen_base(int, int, int, u64 stolen_size)
{
	const u64 tom = tom_from(read8(0, 0, 0, 0x63));
	return tom - i830_tseg_from(read8(0, 0, 0, 0x91)) - stolen_size;
}

u64 __init i845_stolen_base(int, int, int, u64 stolen_size)
{
	bool bad = false;
	const u8 esmramc = read8(0, 0, 0, 0x9e);
	const u64 tseg = i845_tseg_from(esmramc, &bad);
	WARN(bad, "Unknown ESMRAMC value: %x!\n", esmramc);
	return tom_from(read8(0, 0, 0, 0x63)) - tseg - stolen_size;
}

u64 __init i85x_stolen_base(int, int, int, u64 stolen_size)
{
	const u64 tom = tom_from(read8(0, 0, 1, 0x43));
	return tom - i85x_tseg_from(read8(0, 0, 0, 0x61)) - stolen_size;
}

u64 __init i865_stolen_base(int, int, int, u64)
{
	return i865_stolen_base_from(read16(0, 0, 0, 0xc4));
}

} // namespace

extern "C" {
struct intel_stolen_funcs {
	u64 (*size)(int num, int slot, int func);
	u64 (*base)(int num, int slot, int func, u64 size);
};
}

namespace {

constinit const intel_stolen_funcs i830_stolen_funcs = {i830_stolen_size, i830_stolen_base};
constinit const intel_stolen_funcs i845_stolen_funcs = {i830_stolen_size, i845_stolen_base};
constinit const intel_stolen_funcs i85x_stolen_funcs = {gen3_stolen_size, i85x_stolen_base};
constinit const intel_stolen_funcs i865_stolen_funcs = {gen3_stolen_size, i865_stolen_base};
constinit const intel_stolen_funcs gen3_stolen_funcs = {gen3_stolen_size, intel_stolen_base};
constinit const intel_stolen_funcs gen6_stolen_funcs = {gen6_stolen_size, intel_stolen_base};
constinit const intel_stolen_funcs gen8_stolen_funcs = {gen8_stolen_size, intel_stolen_base};
constinit const intel_stolen_funcs chv_stolen_funcs = {chv_stolen_size, intel_stolen_base};

const intel_stolen_funcs &stolen_funcs_for(StolenPair pair)
{
	switch (pair) {
	case StolenPair::i830: return i830_stolen_funcs;
	case StolenPair::i845: return i845_stolen_funcs;
	case StolenPair::i85x: return i85x_stolen_funcs;
	case StolenPair::i865: return i865_stolen_funcs;
	case StolenPair::gen3: return gen3_stolen_funcs;
	case StolenPair::gen6: return gen6_stolen_funcs;
	case StolenPair::gen8: return gen8_stolen_funcs;
	case StolenPair::chv: break;
	}
	return chv_stolen_funcs;
}

void __init intel_graphics_stolen(int num, int slot, int func)
{
	u64 start = 0, size = 0;
	if (!early_quirks_stolen_range(num, slot, func, &start, &size))
		return;
	printk(KERN_INFO "Reserving Intel graphics stolen memory at 0x%llx-0x%llx\n",
	       static_cast<unsigned long long>(start), static_cast<unsigned long long>(start + size - 1));
	// A range the firmware reserved already is merged by the normalisation.
	e820_add_region(start, size, E820_RESERVED);
	sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
}

} // namespace

extern "C" {
// Start-up data: the applied flags are written as bus 0 is walked.
constinit struct chipset early_qrk[EARLY_QRK_ENTRIES] __initdata = {
	{0x10de, QUIRK_ANY, 0x0604, QUIRK_ANY, QFLAG_APPLY_ONCE, nvidia_bugs},
	{0x1106, QUIRK_ANY, 0x0604, QUIRK_ANY, QFLAG_APPLY_ONCE, via_bugs},
	{0x1022, 0x1100, 0x0600, QUIRK_ANY, 0, fix_hypertransport_config},
	{0x1002, 0x4372, 0x0c05, QUIRK_ANY, 0, ati_bugs},
	{0x1002, 0x4385, 0x0c05, QUIRK_ANY, 0, ati_bugs_contd},
	{0x8086, 0x3403, 0x0600, 0x0006, 0, intel_remapping_check},
	{0x8086, 0x3405, 0x0600, 0x0006, 0, intel_remapping_check},
	{0x8086, 0x3406, 0x0600, 0x0006, 0, intel_remapping_check},
	{0x8086, QUIRK_ANY, 0x0300, QUIRK_ANY, QFLAG_APPLY_ONCE, intel_graphics_stolen},
	{0x8086, 0x0f00, 0x0600, QUIRK_ANY, 0, force_disable_hpet},
	{},
};

bool __init early_quirks_stolen_range(int num, int slot, int func, u64 *start, u64 *size)
{
	StolenPair pair;
	if (!find_stolen_pair(read16(num, slot, func, PCI_DEVICE_ID), &pair))
		return false;
	const intel_stolen_funcs &funcs = stolen_funcs_for(pair);
	*size = funcs.size(num, slot, func);
	*start = *size ? funcs.base(num, slot, func, *size) : 0;
	return *size && *start;
}

void __init early_quirks_scan(struct chipset *table)
{
	ConfigAccess access;
	scan_bus0(access, table);
}

const struct early_config_ops *early_quirks_set_config_ops(const struct early_config_ops *ops)
{
	const early_config_ops *old = config;
	config = ops ? ops : &direct_config_ops;
	return old;
}

const struct early_config_ops *early_quirks_config(void) { return config; }

void __init early_quirks(void)
{
	if (!early_pci_allowed())
		return;
	early_quirks_scan(early_qrk);
}
}

