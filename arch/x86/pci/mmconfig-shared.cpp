// Memory-mapped configuration (MMCONFIG): the windows in which PCI
// Express exposes every function's 4096-byte configuration space, found
// through the registers of known host bridges or the ACPI MCFG table,
// used only where firmware reserved them, and added or removed with host
// bridges at run time.
//
// pci_mmcfg_list is sorted by segment, then start bus. Readers (the raw
// operations, from any context) walk it under RCU; writers hold
// pci_mmcfg_lock and publish or retire entries with the RCU list
// operations. A window is unmapped only after a grace period.
#include <acpi/acpixf.h>
#include <asm/e820.h>
#include <asm/msr-index.h>
#include <asm/msr.h>
#include <asm/mmconfig_rules.h>
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <varno/acpi.h>
#include <varno/device.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sfi.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

using namespace mmconfig_rules;

// The MCFG table: the ACPI header, 8 reserved bytes, then one 16-byte
// entry per window.
struct __attribute__((packed)) pci_mcfg_entry {
	u64 address;
	u16 pci_segment;
	u8 start_bus_number;
	u8 end_bus_number;
	u32 reserved;
};
static_assert(sizeof(pci_mcfg_entry) == 16);
static_assert(__builtin_offsetof(pci_mcfg_entry, pci_segment) == 8);
static_assert(__builtin_offsetof(pci_mcfg_entry, start_bus_number) == 10);
static_assert(__builtin_offsetof(pci_mcfg_entry, end_bus_number) == 11);

struct __attribute__((packed)) pci_mcfg_table {
	struct acpi_table_header header;
	u8 reserved[8];
};
static_assert(sizeof(pci_mcfg_table) == 44);

extern "C" {
constinit LIST_HEAD(pci_mmcfg_list);
}

namespace {

constinit DEFINE_MUTEX(pci_mmcfg_lock); // guards pci_mmcfg_list's changes
constinit bool known_bridge;		  // a chipset probe found the windows
constinit bool pci_mmcfg_arch_init_failed; // mapping failed at boot: MMCONFIG stays off
// Set by the late resource insertion: new windows then go into the
// resource tree at once, and the firmware memory map is not consulted.
constinit bool pci_mmcfg_running_state;
constinit bool mcp55_checked;

constexpr unsigned int PCI_PROBE_MASK = 0xf;

// The physical range of buses start_bus..end_bus, and its name.
void pci_mmconfig_set_range(struct pci_mmcfg_region *cfg)
{
	const unsigned int buses = cfg->end_bus - cfg->start_bus + 1u;
	cfg->res.start = cfg->address + PCI_MMCFG_BUS_OFFSET(cfg->start_bus);
	cfg->res.end = cfg->res.start + PCI_MMCFG_BUS_OFFSET(buses) - 1;
	cfg->res.flags = RESF_MEM | RESF_BUSY;
	cfg->res.name = cfg->name;
	snprintf(cfg->name, PCI_MMCFG_RESOURCE_NAME_LEN, "PCI MMCONFIG %04x [bus %02x-%02x]", cfg->segment,
		 cfg->start_bus, cfg->end_bus);
}

void mmcfg_forget_window(struct pci_mmcfg_region *cfg)
{
	if (cfg->res.parent)
		release_resource(&cfg->res);
	list_del(&cfg->list);
	kfree(cfg);
}

// Forgets every window: at boot, before any reader uses one.
void mmcfg_forget_all_windows()
{
	pci_mmcfg_arch_unmap_all();
	struct pci_mmcfg_region *cfg, *tmp;
	list_for_each_entry_safe(cfg, tmp, &pci_mmcfg_list, list) mmcfg_forget_window(cfg);
}

void mmcfg_link_sorted_locked(struct pci_mmcfg_region *fresh)
{
	lockdep_assert_held(&pci_mmcfg_lock);
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
	{
		if (mmcfg_sorts_before(fresh->segment, fresh->start_bus, cfg->segment, cfg->start_bus)) {
			list_add_tail_rcu(&fresh->list, &cfg->list);
			return;
		}
	}
	list_add_tail_rcu(&fresh->list, &pci_mmcfg_list);
}

struct pci_mmcfg_region *pci_mmconfig_alloc(int segment, int start, int end, u64 addr)
{
	if (addr == 0)
		return nullptr;
	auto *cfg = static_cast<struct pci_mmcfg_region *>(kzalloc(sizeof(struct pci_mmcfg_region), GFP_KERNEL));
	if (!cfg)
		return nullptr;
	INIT_LIST_HEAD(&cfg->list);
	cfg->address = addr;
	cfg->segment = static_cast<u16>(segment);
	cfg->start_bus = static_cast<u8>(start);
	cfg->end_bus = static_cast<u8>(end);
	pci_mmconfig_set_range(cfg);
	return cfg;
}

// A device's message when there is one, else the plain form.
template <typename... Args>
void mmcfg_info(struct device *dev, const char *dev_fmt, const char *fmt, Args... args)
{
	if (dev)
		dev_info(dev, dev_fmt, args...);
	else
		printk(fmt, args...);
}

u32 raw_read(unsigned int bus, unsigned int devfn, int reg, int len)
{
	u32 value = 0;
	raw_pci_ops->read(0, bus, devfn, reg, len, &value);
	return value;
}

const char *pci_mmcfg_e7520()
{
	const mmcfg_window w = e7520_window(static_cast<u16>(raw_read(0, PCI_DEVFN(0, 0), 0xce, 2)));
	if (!w.valid || !pci_mmconfig_add(0, static_cast<int>(w.start_bus), static_cast<int>(w.end_bus), w.base))
		return nullptr;
	return "Intel Corporation E7520 Memory Controller Hub";
}

const char *pci_mmcfg_intel_945()
{
	const mmcfg_window w = intel_945_window(raw_read(0, PCI_DEVFN(0, 0), 0x48, 4));
	if (!w.valid || !pci_mmconfig_add(0, static_cast<int>(w.start_bus), static_cast<int>(w.end_bus), w.base))
		return nullptr;
	return "Intel Corporation 945G/GZ/P/PL Express Memory Controller Hub";
}

const char *pci_mmcfg_amd_fam10h()
{
	if (!(pci_probe & PCI_CHECK_ENABLE_AMD_MMCONF))
		return nullptr;
	u64 msr = 0;
	if (rdmsrl_safe(MSR_FAM10H_MMIO_CONF_BASE, &msr))
		return nullptr;
	const fam10h_windows w = amd_fam10h_windows(msr);
	if (!w.valid)
		return nullptr;
	for (unsigned int i = 0; i < w.segments; i++) {
		if (!pci_mmconfig_add(static_cast<int>(i), 0, static_cast<int>(w.buses - 1),
				      w.base + (static_cast<u64>(i) << 28))) {
			mmcfg_forget_all_windows();
			return nullptr;
		}
	}
	return "AMD Family 10h NB";
}

const char *pci_mmcfg_nvidia_mcp55()
{
	// Only once, only without ACPI, and only when nothing else was found.
	if (mcp55_checked || !acpi_disabled || !list_empty(&pci_mmcfg_list))
		return nullptr;
	mcp55_checked = true;
	bool added = false;
	for (unsigned int bus = 0; bus < 256; bus++) {
		const u32 id = raw_read(bus, PCI_DEVFN(0, 0), 0, 4);
		if ((id & 0xffff) != 0x10de || (id >> 16) != 0x0369)
			continue;
		const mmcfg_window w = nvidia_mcp55_window(raw_read(bus, PCI_DEVFN(0, 0), 0x90, 4));
		if (!w.valid)
			continue;
		if (pci_mmconfig_add(0, static_cast<int>(w.start_bus), static_cast<int>(w.end_bus), w.base))
			added = true;
	}
	return added ? "nVidia MCP55" : nullptr;
}

constinit const struct pci_mmcfg_hostbridge_probe pci_mmcfg_probes[] = {
	{0x00, PCI_DEVFN(0, 0), 0x8086, 0x3590, pci_mmcfg_e7520},
	{0x00, PCI_DEVFN(0, 0), 0x8086, 0x2770, pci_mmcfg_intel_945},
	{0x00, PCI_DEVFN(0x18, 0), 0x1022, 0x1200, pci_mmcfg_amd_fam10h},
	{0xff, PCI_DEVFN(0, 0), 0x1022, 0x1200, pci_mmcfg_amd_fam10h},
	{0x00, PCI_DEVFN(0, 0), 0x10de, 0x0369, pci_mmcfg_nvidia_mcp55},
};

// Cuts windows that overlap the next one of their segment, and gives a
// window whose end lies below its start the rest of the segment.
void mmcfg_fix_end_buses()
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
	{
		const bool has_next = cfg->list.next != &pci_mmcfg_list;
		const struct pci_mmcfg_region *next =
			has_next ? list_entry(cfg->list.next, struct pci_mmcfg_region, list) : nullptr;
		const unsigned int end =
			mmcfg_fixed_end_bus(cfg->start_bus, cfg->end_bus, has_next,
					    next && next->segment == cfg->segment, next ? next->start_bus : 0);
		if (end != cfg->end_bus) {
			cfg->end_bus = static_cast<u8>(end);
			pci_mmconfig_set_range(cfg);
		}
	}
}

bool mmcfg_probe_chipsets()
{
	if (!raw_pci_ops)
		return false;
	mmcfg_forget_all_windows();
	for (const auto &probe : pci_mmcfg_probes) {
		const u32 id = raw_read(probe.bus, probe.devfn, 0, 4);
		if ((id & 0xffff) != probe.vendor || ((id >> 16) & 0xffff) != probe.device)
			continue;
		if (const char *name = probe.probe())
			printk(KERN_INFO "PCI: %s with MMCONFIG support\n", name);
	}
	mmcfg_fix_end_buses();
	return !list_empty(&pci_mmcfg_list);
}

int bios_year()
{
	int year = 0;
	dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr);
	return year;
}

int pci_parse_mcfg(struct acpi_table_header *header)
{
	mmcfg_forget_all_windows();
	if (!header || header->length < sizeof(pci_mcfg_table) + sizeof(pci_mcfg_entry)) {
		printk(KERN_ERR "PCI: MMCONFIG has no entries\n");
		return -ENODEV;
	}
	const unsigned int entries = (header->length - sizeof(pci_mcfg_table)) / sizeof(pci_mcfg_entry);
	const auto *entry = reinterpret_cast<const pci_mcfg_entry *>(reinterpret_cast<const u8 *>(header) +
								     sizeof(pci_mcfg_table));
	const int year = bios_year();
	for (unsigned int i = 0; i < entries; i++, entry++) {
		const pci_mcfg_entry e = *entry;
		if (!mcfg_entry_usable(e.address, header->oem_id, header->revision, year)) {
			printk(KERN_ERR "PCI: MCFG region for %04x [bus %02x-%02x] at %#llx is above 4GB, ignored\n",
			       e.pci_segment, e.start_bus_number, e.end_bus_number,
			       static_cast<unsigned long long>(e.address));
			mmcfg_forget_all_windows();
			return -ENODEV;
		}
		if (!pci_mmconfig_add(e.pci_segment, e.start_bus_number, e.end_bus_number, e.address)) {
			printk(KERN_WARNING "PCI: no memory for MCFG entries\n");
			mmcfg_forget_all_windows();
			return -ENOMEM;
		}
	}
	return 0;
}

// The MCFG table through ACPI, else through the SFI tables.
void parse_mcfg_table()
{
	if (acpi_table_parse("MCFG", pci_parse_mcfg) == 0)
		return;
	sfi_acpi_table_parse("MCFG", nullptr, nullptr, pci_parse_mcfg);
}

// The ACPI motherboard walk: whether some _CRS memory range of a device
// of the hardware id holds [start, end).
struct mboard_search {
	u64 start, end;
	bool found;
};

u32 crs_range_covers(struct acpi_resource *res, void *data)
{
	auto *search = static_cast<mboard_search *>(data);
	if (res->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32) {
		const auto &fixmem32 = res->data.fixed_memory32;
		if (search->start >= fixmem32.address &&
		    search->end <= static_cast<u64>(fixmem32.address) + fixmem32.address_length) {
			search->found = true;
			return AE_CTRL_TERMINATE;
		}
	}
	if (res->type != ACPI_RESOURCE_TYPE_ADDRESS32 && res->type != ACPI_RESOURCE_TYPE_ADDRESS64)
		return AE_OK;
	acpi_resource_address64 address{};
	if (ACPI_FAILURE(acpi_resource_to_address64(res, &address)) || address.address_length == 0 ||
	    address.resource_type != ACPI_MEMORY_RANGE)
		return AE_OK;
	if (search->start >= address.minimum && search->end <= address.minimum + address.address_length) {
		search->found = true;
		return AE_CTRL_TERMINATE;
	}
	return AE_OK;
}

acpi_status motherboard_device_covers(acpi_handle handle, u32, void *context, void **)
{
	auto *search = static_cast<mboard_search *>(context);
	acpi_walk_resources(handle, "_CRS", crs_range_covers, context);
	return search->found ? AE_CTRL_TERMINATE : AE_OK;
}

bool reserved_by_motherboard(u64 start, u64 end)
{
	mboard_search search = {start, end, false};
	acpi_get_devices("PNP0C01", motherboard_device_covers, &search, nullptr);
	if (!search.found)
		acpi_get_devices("PNP0C02", motherboard_device_covers, &search, nullptr);
	return search.found;
}

bool reserved_in_firmware_map(u64 start, u64 end) { return e820_all_mapped(start, end, E820_RESERVED); }

// Whether the window lies in memory the method reserves, shrinking it
// to the part that does when that is at least 16 MiB.
bool mmcfg_window_reserved(bool (*is_reserved)(u64, u64), struct pci_mmcfg_region *cfg, struct device *dev,
			const char *method)
{
	const u64 addr = cfg->res.start;
	const u64 old_size = cfg->res.end - cfg->res.start + 1;
	const u64 size = mmcfg_reserved_size(addr, old_size, is_reserved);
	if (!size)
		return false;
	mmcfg_info(dev, "MMCONFIG at %pR reserved in %s\n", KERN_INFO "PCI: MMCONFIG at %pR reserved in %s\n",
		   &cfg->res, method);
	if (size != old_size) {
		cfg->end_bus = static_cast<u8>(cfg->start_bus + size / MMCFG_BUS_SIZE - 1);
		pci_mmconfig_set_range(cfg);
		if (dev)
			dev_info(dev, "MMCONFIG at %pR (base %#lx) (size reduced!)\n", &cfg->res,
				 static_cast<unsigned long>(cfg->address));
		else
			printk(KERN_INFO "PCI: MMCONFIG for %04x [bus%02x-%02x] at %pR (base %#lx) (size reduced!)\n",
			       cfg->segment, cfg->start_bus, cfg->end_bus, &cfg->res,
			       static_cast<unsigned long>(cfg->address));
	}
	return true;
}

bool pci_mmcfg_check_reserved(struct device *dev, struct pci_mmcfg_region *cfg, bool early)
{
	if (!early && !acpi_disabled) {
		if (mmcfg_window_reserved(reserved_by_motherboard, cfg, dev, "ACPI motherboard resources"))
			return true;
		mmcfg_info(dev, "[Firmware Info]: MMCONFIG at %pR not reserved in ACPI motherboard resources\n",
			   KERN_INFO "[Firmware Info]: PCI: MMCONFIG at %pR not reserved in ACPI motherboard resources\n",
			   &cfg->res);
	}
	// Once the windows are in the resource tree, the tree itself refuses
	// a conflicting one; the firmware map is only read at boot.
	if (pci_mmcfg_running_state)
		return true;
	if (raw_pci_ops)
		return mmcfg_window_reserved(reserved_in_firmware_map, cfg, dev, "E820");
	return false;
}

void mmcfg_drop_unreserved(bool early)
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
	{
		if (!pci_mmcfg_check_reserved(nullptr, cfg, early)) {
			printk(KERN_INFO "PCI: not using MMCONFIG\n");
			mmcfg_forget_all_windows();
			return;
		}
	}
}

void __pci_mmcfg_init(bool early)
{
	mmcfg_drop_unreserved(early);
	if (list_empty(&pci_mmcfg_list))
		return;
	if (pcibios_last_bus < 0) {
		const struct pci_mmcfg_region *cfg;
		list_for_each_entry(cfg, &pci_mmcfg_list, list)
		{
			if (cfg->segment)
				break;
			pcibios_last_bus = cfg->end_bus;
		}
	}
	if (pci_mmcfg_arch_init()) {
		pci_probe = (pci_probe & ~PCI_PROBE_MASK) | PCI_PROBE_MMCONF;
	} else {
		mmcfg_forget_all_windows();
		pci_mmcfg_arch_init_failed = true;
	}
}

} // namespace

extern "C" {

struct pci_mmcfg_region *pci_mmconfig_add(int segment, int start, int end, u64 addr)
{
	struct pci_mmcfg_region *cfg = pci_mmconfig_alloc(segment, start, end, addr);
	if (!cfg)
		return nullptr;
	{
		MutexGuard guard(pci_mmcfg_lock);
		mmcfg_link_sorted_locked(cfg);
	}
	printk(KERN_INFO "PCI: MMCONFIG for domain %04x [bus %02x-%02x] at %pR (base %#lx)\n", segment, start, end,
	       &cfg->res, static_cast<unsigned long>(addr));
	return cfg;
}

struct pci_mmcfg_region *pci_mmconfig_lookup(int segment, int bus)
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry_rcu(cfg, &pci_mmcfg_list, list)
	{
		if (cfg->segment == segment && cfg->start_bus <= bus && bus <= cfg->end_bus)
			return cfg;
	}
	return nullptr;
}

void __init pci_mmcfg_early_init(void)
{
	if (!(pci_probe & PCI_PROBE_MMCONF))
		return;
	if (mmcfg_probe_chipsets())
		known_bridge = true;
	else
		parse_mcfg_table();
	__pci_mmcfg_init(true);
}

void __init pci_mmcfg_late_init(void)
{
	// Nothing to redo when MMCONFIG is off, when a chipset gave the
	// windows, when mapping failed at boot (MMCONFIG then stays off), or
	// when the early set-up already took over (only the MMCONFIG bit is
	// left of the mechanism bits).
	if (!(pci_probe & PCI_PROBE_MMCONF) || known_bridge || pci_mmcfg_arch_init_failed)
		return;
	if (!(pci_probe & PCI_PROBE_MASK & ~PCI_PROBE_MMCONF))
		return;
	parse_mcfg_table();
	__pci_mmcfg_init(false);
}

int pci_mmconfig_insert(struct device *dev, u16 seg, u8 start, u8 end, phys_addr_t addr)
{
	if (!(pci_probe & PCI_PROBE_MMCONF) || pci_mmcfg_arch_init_failed)
		return -ENODEV;
	if (start > end)
		return -EINVAL;
	MutexGuard guard(pci_mmcfg_lock);
	if (const struct pci_mmcfg_region *cfg = pci_mmconfig_lookup(seg, start)) {
		if (cfg->end_bus < end)
			mmcfg_info(dev,
				   "[Firmware Info]: MMCONFIG for domain %04x [bus %02x-%02x] only partially covers this bridge\n",
				   KERN_INFO "[Firmware Info]: MMCONFIG for domain %04x [bus %02x-%02x] only partially covers this bridge\n",
				   cfg->segment, cfg->start_bus, cfg->end_bus);
		return -EEXIST;
	}
	if (!addr)
		return -EINVAL;
	struct pci_mmcfg_region *cfg = pci_mmconfig_alloc(seg, start, end, addr);
	if (!cfg) {
		mmcfg_info(dev, "fail to add MMCONFIG (out of memory)\n", KERN_WARNING "fail to add MMCONFIG (out of memory)\n");
		return -ENOMEM;
	}
	int rc = -EBUSY;
	if (!pci_mmcfg_check_reserved(dev, cfg, false)) {
		mmcfg_info(dev, "[Firmware Bug]: MMCONFIG %pR isn't reserved\n",
			   KERN_WARNING "[Firmware Bug]: MMCONFIG %pR isn't reserved\n", &cfg->res);
	} else {
		struct resource *conflict =
			pci_mmcfg_running_state ? insert_resource_conflict(&iomem_resource, &cfg->res) : nullptr;
		if (conflict) {
			mmcfg_info(dev, "MMCONFIG %pR conflicts with %s %pR\n",
				   KERN_WARNING "MMCONFIG %pR conflicts with %s %pR\n", &cfg->res, conflict->name,
				   conflict);
		} else if (pci_mmcfg_arch_map(cfg)) {
			mmcfg_info(dev, "fail to map MMCONFIG %pR.\n", KERN_WARNING "fail to map MMCONFIG %pR.\n",
				   &cfg->res);
		} else {
			mmcfg_link_sorted_locked(cfg);
			mmcfg_info(dev, "MMCONFIG at %pR (base %#lx)\n", KERN_INFO "MMCONFIG at %pR (base %#lx)\n",
				   &cfg->res, static_cast<unsigned long>(addr));
			return 0;
		}
	}
	if (cfg->res.parent)
		release_resource(&cfg->res);
	kfree(cfg);
	return rc;
}

int pci_mmconfig_delete(u16 seg, u8 start, u8 end)
{
	struct pci_mmcfg_region *found = nullptr;
	{
		MutexGuard guard(pci_mmcfg_lock);
		struct pci_mmcfg_region *cfg;
		list_for_each_entry(cfg, &pci_mmcfg_list, list)
		{
			if (cfg->segment == seg && cfg->start_bus == start && cfg->end_bus == end) {
				found = cfg;
				break;
			}
		}
		if (!found)
			return -ENOENT;
		list_del_rcu(&found->list);
		// No reader can still be inside the window once this returns.
		synchronize_rcu();
		pci_mmcfg_arch_unmap(found);
		if (found->res.parent)
			release_resource(&found->res);
	}
	kfree(found);
	return 0;
}

} // extern "C"

// After enumeration and assignment: the windows go into the resource tree
// so that nothing else is placed over them.
static int __init pci_mmcfg_late_insert_resources(void)
{
	pci_mmcfg_running_state = true;
	if (!(pci_probe & PCI_PROBE_MMCONF) || list_empty(&pci_mmcfg_list))
		return 1;
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
	{
		if (!cfg->res.parent)
			insert_resource(&iomem_resource, &cfg->res);
	}
	return 0;
}
late_initcall(pci_mmcfg_late_insert_resources);
