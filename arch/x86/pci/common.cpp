// The x86 PCI start-up: the choice of configuration mechanism at the
// "arch" level and the operations of every root bus; the platform's
// "pci=" keywords, the DMI tables of machines that need another device
// order or scan, and the hooks the core calls when it scans, adds,
// enables and disables.
#include <asm/pci_x86.h>
#include <asm/ioremap.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <varno/acpi.h>
#include <varno/dmi.h>
#include <varno/pci_setup_rules.h>
#include <varno/string.h>
#include <asm/pci-direct.h>
#include <asm/x86_init.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <asm/numa.h>
#include <varno/printk.h>
#include <varno/slab.h>

extern "C" {

constinit const struct pci_raw_ops *raw_pci_ops = nullptr;
constinit const struct pci_raw_ops *raw_pci_ext_ops = nullptr;

int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val)
{
	if (domain == 0 && reg < 256 && raw_pci_ops)
		return raw_pci_ops->read(domain, bus, devfn, reg, len, val);
	if (raw_pci_ext_ops)
		return raw_pci_ext_ops->read(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val)
{
	if (domain == 0 && reg < 256 && raw_pci_ops)
		return raw_pci_ops->write(domain, bus, devfn, reg, len, val);
	if (raw_pci_ext_ops)
		return raw_pci_ext_ops->write(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

bool pci_ext_cfg_avail(void) { return raw_pci_ext_ops != nullptr; }

} // extern "C"

namespace {

int pci_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
	return raw_pci_read(static_cast<unsigned int>(pci_domain_nr(bus)), bus->number, devfn, where, size, value);
}

int pci_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
	return raw_pci_write(static_cast<unsigned int>(pci_domain_nr(bus)), bus->number, devfn, where, size, value);
}

} // namespace

extern "C" {

constinit struct pci_ops pci_root_ops = {pci_read, pci_write};

} // extern "C"



extern "C" {
constinit enum pci_bf_sort_state pci_bf_sort = pci_bf_sort_default;
constinit int pcibios_last_bus = -1;
constinit int pci_routeirq;
constinit int smbios_type_b1_flag;
}

namespace {

// pcibios_setup takes one keyword; the rules change a copy of the
// settings, which is then written back in one place.
pci_setup_rules::PlatformSettings current_settings()
{
	return {pci_probe,
		static_cast<int>(pci_bf_sort),
		pcibios_irq_mask,
		pcibios_last_bus,
		acpi_noirq,
		pci_early_dump_regs,
		pci_routeirq,
		noioapicquirk,
		noioapicreroute};
}

void store_settings(const pci_setup_rules::PlatformSettings &s)
{
	pci_probe = s.probe;
	pci_bf_sort = static_cast<enum pci_bf_sort_state>(s.bf_sort);
	pcibios_irq_mask = s.irq_mask;
	pcibios_last_bus = s.last_bus;
	acpi_noirq = s.acpi_noirq;
	pci_early_dump_regs = s.early_dump;
	pci_routeirq = s.routeirq;
	noioapicquirk = s.noioapicquirk;
	noioapicreroute = s.noioapicreroute;
}

int __init set_bf_sort(const struct dmi_system_id *d)
{
	if (pci_bf_sort == pci_bf_sort_default) {
		pci_bf_sort = pci_dmi_bf;
		printk(KERN_INFO "PCI: %s detected, enabling pci=bfsort.\n", d->ident);
	}
	if (x86_init.pci.init_irq)
		x86_init.pci.init_irq();
	return 0;
}

void __init read_dmi_type_b1(const struct dmi_header *dm, void *)
{
	if (dm->type != 0xb1 || dm->length < 8)
		return;
	u32 word = 0;
	memcpy(&word, reinterpret_cast<const u8 *>(dm) + 4, sizeof(word));
	switch ((word >> 9) & 0x3) {
	case 0:
		printk(KERN_INFO "dmi type 0xB1 record - unknown flag\n");
		break;
	case 1:
		smbios_type_b1_flag = 1;
		break;
	case 2:
		smbios_type_b1_flag = 2;
		break;
	default:
		break;
	}
}

int __init find_sort_method(const struct dmi_system_id *d)
{
	dmi_walk(read_dmi_type_b1, nullptr);
	if (smbios_type_b1_flag == 1) {
		set_bf_sort(d);
		return 0;
	}
	return -1;
}

int __init set_scan_all(const struct dmi_system_id *d)
{
	printk(KERN_INFO "PCI: %s detected, enabling pci=pcie_scan_all\n", d->ident);
	pci_flags |= PCI_SCAN_ALL_PCIE_DEVS;
	return 0;
}

int __init can_skip_ioresource_align(const struct dmi_system_id *d)
{
	pci_probe |= PCI_CAN_SKIP_ISA_ALIGN_PROBE;
	printk(KERN_INFO "PCI: %s detected, can skip ISA alignment\n", d->ident);
	return 0;
}

constexpr struct dmi_system_id vendor_product(int (*cb)(const struct dmi_system_id *), const char *ident,
					      const char *vendor, const char *product)
{
	return {cb, ident, {dmi_match_entry(DMI_SYS_VENDOR, vendor), dmi_match_entry(DMI_PRODUCT_NAME, product)},
		nullptr};
}

constexpr struct dmi_system_id dmi_end() { return {nullptr, nullptr, {}, nullptr}; }

} // namespace

// The machine tables pci_arch_init applies once configuration access is
// chosen.
extern "C" {
extern const struct dmi_system_id pciprobe_dmi_table[];
extern const struct dmi_system_id can_skip_pciprobe_dmi_table[];
constinit const struct dmi_system_id pciprobe_dmi_table[] = {
	vendor_product(set_bf_sort, "Dell PowerEdge 1950", "Dell", "PowerEdge 1950"),
	vendor_product(set_bf_sort, "Dell PowerEdge 1955", "Dell", "PowerEdge 1955"),
	vendor_product(set_bf_sort, "Dell PowerEdge 2900", "Dell", "PowerEdge 2900"),
	vendor_product(set_bf_sort, "Dell PowerEdge 2950", "Dell", "PowerEdge 2950"),
	vendor_product(set_bf_sort, "Dell PowerEdge R900", "Dell", "PowerEdge R900"),
	{find_sort_method, "Dell System", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc")}, nullptr},
	vendor_product(set_bf_sort, "HP ProLiant BL20p G3", "HP", "ProLiant BL20p G3"),
	vendor_product(set_bf_sort, "HP ProLiant BL20p G4", "HP", "ProLiant BL20p G4"),
	vendor_product(set_bf_sort, "HP ProLiant BL30p G1", "HP", "ProLiant BL30p G1"),
	vendor_product(set_bf_sort, "HP ProLiant BL25p G1", "HP", "ProLiant BL25p G1"),
	vendor_product(set_bf_sort, "HP ProLiant BL35p G1", "HP", "ProLiant BL35p G1"),
	vendor_product(set_bf_sort, "HP ProLiant BL45p G1", "HP", "ProLiant BL45p G1"),
	vendor_product(set_bf_sort, "HP ProLiant BL45p G2", "HP", "ProLiant BL45p G2"),
	vendor_product(set_bf_sort, "HP ProLiant BL460c G1", "HP", "ProLiant BL460c G1"),
	vendor_product(set_bf_sort, "HP ProLiant BL465c G1", "HP", "ProLiant BL465c G1"),
	vendor_product(set_bf_sort, "HP ProLiant BL480c G1", "HP", "ProLiant BL480c G1"),
	vendor_product(set_bf_sort, "HP ProLiant BL685c G1", "HP", "ProLiant BL685c G1"),
	vendor_product(set_bf_sort, "HP ProLiant DL360", "HP", "ProLiant DL360"),
	vendor_product(set_bf_sort, "HP ProLiant DL380", "HP", "ProLiant DL380"),
	vendor_product(set_bf_sort, "HP ProLiant DL385 G2", "HP", "ProLiant DL385 G2"),
	vendor_product(set_bf_sort, "HP ProLiant DL585 G2", "HP", "ProLiant DL585 G2"),
	vendor_product(set_scan_all, "Stratus/NEC ftServer", "Stratus", "ftServer"),
	vendor_product(set_scan_all, "Stratus/NEC ftServer", "NEC", "Express5800/R32"),
	vendor_product(set_scan_all, "Stratus/NEC ftServer", "NEC", "Express5800/R31"),
	dmi_end(),
};
static_assert(sizeof(pciprobe_dmi_table) / sizeof(pciprobe_dmi_table[0]) == 25);

constinit const struct dmi_system_id can_skip_pciprobe_dmi_table[] = {
	vendor_product(can_skip_ioresource_align, "IBM System x3800", "IBM", "x3800"),
	vendor_product(can_skip_ioresource_align, "IBM System x3850", "IBM", "x3850"),
	vendor_product(can_skip_ioresource_align, "IBM System x3950", "IBM", "x3950"),
	dmi_end(),
};
} // extern "C"

namespace {

// The boot loader's copy of a function's ROM image, an entry of the
// setup_data chain.
struct pci_setup_rom {
	u64 next; // the setup_data header
	u32 type;
	u32 len;
	u16 vendor;
	u16 devid;
	u64 pcilen;
	u64 segment;
	u64 bus;
	u64 device;
	u64 function;
	u8 romdata[];
};
static_assert(sizeof(struct pci_setup_rom) == 64);
static_assert(offsetof(struct pci_setup_rom, vendor) == 16 && offsetof(struct pci_setup_rom, pcilen) == 24 &&
	      offsetof(struct pci_setup_rom, function) == 56);

} // namespace

extern "C" {

char *__init pcibios_setup(char *str)
{
	pci_setup_rules::PlatformSettings s = current_settings();
	if (!pci_setup_rules::platform_keyword(str, s))
		return str;
	store_settings(s);
	return nullptr;
}

int pcibios_assign_all_busses(void) { return (pci_probe & PCI_ASSIGN_ALL_BUSSES) ? 1 : 0; }

void pcibios_fixup_bus(struct pci_bus *b)
{
	pci_read_bridge_bases(b);
	struct pci_dev *dev;
	list_for_each_entry(dev, &b->devices, bus_list) {
		// Addresses firmware left at 0 stay unassigned when asked.
		if (pci_probe & PCI_NOASSIGN_BARS)
			for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
				struct resource *r = &dev->resource[i];
				if (r->start == 0 && r->end) {
					r->flags = 0;
					r->end = 0;
				}
			}
		if (pci_probe & PCI_NOASSIGN_ROMS) {
			struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
			if (!r->parent && r->start == 0) {
				r->flags = 0;
				r->end = 0;
			}
		}
	}
}

void pcibios_add_bus(struct pci_bus *bus)
{
	acpi_pci_add_bus(bus);
}

void pcibios_remove_bus(struct pci_bus *bus)
{
	acpi_pci_remove_bus(bus);
}

int pcibios_add_device(struct pci_dev *dev)
{
	u64 pa_data = boot_params.hdr.setup_data;
	while (pa_data) {
		void __iomem *mapped = ioremap_cache(pa_data, sizeof(struct pci_setup_rom));
		if (!mapped)
			return -ENOMEM;
		const auto *rom = static_cast<const struct pci_setup_rom *>(mapped);
		if (rom->type == SETUP_PCI && rom->len >= sizeof(*rom) - 16 &&
		    rom->segment == static_cast<u64>(pci_domain_nr(dev->bus)) && rom->bus == dev->bus->number &&
		    rom->device == PCI_SLOT(dev->devfn) && rom->function == PCI_FUNC(dev->devfn) &&
		    rom->vendor == dev->vendor && rom->devid == dev->device) {
			dev->rom = pa_data + offsetof(struct pci_setup_rom, romdata);
			dev->romlen = rom->pcilen;
		}
		pa_data = rom->next;
		iounmap(mapped);
	}
	return 0;
}

int pcibios_enable_device(struct pci_dev *dev, int mask)
{
	if (const int err = pci_enable_resources(dev, mask); err < 0)
		return err;
	if (!dev->msi_enabled && !dev->msix_enabled && pcibios_enable_irq)
		return pcibios_enable_irq(dev);
	return 0;
}

void pcibios_disable_device(struct pci_dev *dev)
{
	if (!dev->msi_enabled && !dev->msix_enabled && pcibios_disable_irq)
		pcibios_disable_irq(dev);
}

void __init pcibios_init(void)
{
	if (!raw_pci_ops) {
		printk(KERN_WARNING "PCI: System does not support PCI\n");
		return;
	}
	if (boot_cpu_data.x86_clflush_size > 0) {
		pci_dfl_cache_line_size = static_cast<u8>(boot_cpu_data.x86_clflush_size >> 2);
		printk(KERN_DEBUG "PCI: pci_cache_line_size set to %d bytes\n", pci_dfl_cache_line_size << 2);
	} else {
		pci_dfl_cache_line_size = 32 >> 2;
		printk(KERN_DEBUG "PCI: Unknown cacheline size. Setting to 32 bytes\n");
	}
	pcibios_resource_survey();
	if (pci_bf_sort >= pci_force_bf)
		pci_sort_breadthfirst();
}

} // extern "C"
