// The memory-mapped PCI configuration window of AMD family-10h processors:
// each processor carries its own setting in a model-specific register.
// Where the PCI layer asks for it, every processor gets the same enabled
// window of 256 buses, at the firmware's base when that is usable, else at
// a free place above the top of memory that the boot processor chooses.
#include <asm/amd_mmconf_rules.h>
#include <asm/mmconf_fam10h.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <varno/acpi.h>
#include <varno/dmi.h>
#include <varno/init.h>
#include <varno/printk.h>

using namespace amd_mmconf_rules;

extern "C" {
// Chosen on the boot processor and given to every other; 0 until chosen.
u64 fam10h_pci_mmconf_base;
}

namespace {

// MSR_K8_SYSCFG: TOP_MEM2 is in use.
constexpr u64 SYSCFG_TOM2_VALID = 1ULL << 21;

// The host bridges whose function 1 holds the high MMIO ranges.
struct pci_hostbridge_probe {
	u32 bus;
	u32 slot;
	u32 vendor;
	u32 device;
};
constexpr pci_hostbridge_probe pci_probes[] = {
	{0x00, 0x18, 0x1022, 0x1200},
	{0xff, 0x00, 0x1022, 0x1200},
};

// A free base for the window, once; false when none can be had.
bool get_fam10h_pci_mmconf_base()
{
	if (fam10h_pci_mmconf_base)
		return true;
	if (!early_pci_allowed())
		return false;
	const pci_hostbridge_probe *found = nullptr;
	for (const auto &p : pci_probes) {
		const u32 id = read_pci_config(static_cast<u8>(p.bus), static_cast<u8>(p.slot), 0, 0);
		if ((id & 0xffff) == p.vendor && (id >> 16) == p.device) {
			found = &p;
			break;
		}
	}
	if (!found)
		return false;

	u64 syscfg = 0, top_mem2 = 0;
	const bool tom2_valid = !rdmsrl_safe(MSR_K8_SYSCFG, &syscfg) && (syscfg & SYSCFG_TOM2_VALID) &&
				!rdmsrl_safe(MSR_K8_TOP_MEM2, &top_mem2);
	const u64 tom2 = top_of_memory(tom2_valid, top_mem2);

	mmio_range ranges[MAX_HIGH_RANGES] = {};
	unsigned int n = 0;
	for (unsigned int i = 0; i < MAX_HIGH_RANGES; i++) {
		const u8 reg = static_cast<u8>(0x80 + 8 * i);
		const u32 first = read_pci_config(static_cast<u8>(found->bus), static_cast<u8>(found->slot), 1, reg);
		const u32 second = read_pci_config(static_cast<u8>(found->bus), static_cast<u8>(found->slot), 1,
						   static_cast<u8>(reg + 4));
		mmio_range r{};
		if (range_from_registers(first, second, &r) && r.end >= tom2)
			ranges[n++] = r;
	}
	u64 base = 0;
	if (!choose_base(tom2, ranges, n, &base))
		return false;
	fam10h_pci_mmconf_base = base;
	return true;
}

int set_check_enable_amd_mmconf(const struct dmi_system_id *)
{
	pci_probe |= PCI_CHECK_ENABLE_AMD_MMCONF;
	return 0;
}

const struct dmi_system_id mmconf_dmi_table[] = {
	{set_check_enable_amd_mmconf, "Sun Microsystems Machine",
	 {dmi_match_entry(DMI_SYS_VENDOR, "Sun Microsystems")}, nullptr},
	{},
};

} // namespace

extern "C" void fam10h_check_enable_mmcfg(void)
{
	if (!(pci_probe & PCI_CHECK_ENABLE_AMD_MMCONF))
		return;
	u64 val;
	if (rdmsrl_safe(MSR_FAM10H_MMIO_CONF_BASE, &val))
		return;
	switch (mmconf_action(val, acpi_pci_disabled, fam10h_pci_mmconf_base)) {
	case MmconfAction::Adopt:
		fam10h_pci_mmconf_base = val & MMCONF_BASE_MASK;
		return;
	case MmconfAction::Keep:
		return;
	case MmconfAction::Rewrite:
		break;
	}
	if (!get_fam10h_pci_mmconf_base()) {
		pci_probe &= ~PCI_CHECK_ENABLE_AMD_MMCONF;
		return;
	}
	printk(KERN_INFO "Enable MMCONFIG on AMD Family 10h\n");
	wrmsrl(MSR_FAM10H_MMIO_CONF_BASE, mmconf_msr_value(val, fam10h_pci_mmconf_base));
}

extern "C" void check_enable_amd_mmconf_dmi(void)
{
	dmi_check_system(mmconf_dmi_table);
}
