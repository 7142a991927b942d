// ACPI PCI root bridges: host bridge windows from "_CRS" (or, when
// "_CRS" is not trusted, from the northbridge registers), the MMCONFIG
// window named by "_CBA", the root bus itself, and the choice of ACPI
// interrupt routing.
//
// pci_acpi_scan_root runs in process context from the ACPI root bridge
// driver, at boot or on hot-plug, under the callers' rescan lock.
#include <acpi/acpi_bus.h>
#include <asm/numa.h>
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <asm/x86_init.h>
#include <varno/acpi.h>
#include <varno/dmi.h>
#include <varno/init.h>
#include <varno/mmzone.h>
#include <varno/pci.h>
#include <varno/pci_setup_rules.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

extern "C" {
constinit bool pci_use_crs = true;
constinit bool pci_ignore_seg = false;
}

namespace {

// The caching type of a prefetchable memory range.
constexpr u8 ACPI_PREFETCHABLE_MEMORY = 3;

// The record kept for a root bridge as its host bridge's release data.
struct pci_root_info {
	struct acpi_device *bridge;
	char name[16];
	unsigned int res_num;
	unsigned int res_num_max; // room in res and res_offset
	struct resource *res;
	resource_size_t *res_offset;
	struct pci_sysdata sd;
	bool mcfg_added;
	u16 segment;
	u8 start_bus;
	u8 end_bus;
};

int __init set_use_crs(const struct dmi_system_id *)
{
	pci_use_crs = true;
	return 0;
}

int __init set_nouse_crs(const struct dmi_system_id *)
{
	pci_use_crs = false;
	return 0;
}

int __init set_ignore_seg(const struct dmi_system_id *id)
{
	printk(KERN_INFO "PCI: %s detected: ignoring ACPI _SEG\n", id->ident);
	pci_ignore_seg = true;
	return 0;
}

constinit const struct dmi_system_id pci_crs_quirks[] = {
	{set_use_crs,
	 "IBM System x3800",
	 {dmi_match_entry(DMI_SYS_VENDOR, "IBM"), dmi_match_entry(DMI_PRODUCT_NAME, "x3800")},
	 nullptr},
	{set_use_crs, "ASRock ALiveSATA2-GLAN", {dmi_match_entry(DMI_PRODUCT_NAME, "ALiveSATA2-GLAN")}, nullptr},
	{set_use_crs,
	 "ASUS M2V-MX SE",
	 {dmi_match_entry(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), dmi_match_entry(DMI_BOARD_NAME, "M2V-MX SE"),
	  dmi_match_entry(DMI_BIOS_VENDOR, "American Megatrends Inc.")},
	 nullptr},
	{set_use_crs,
	 "MSI MS-7253",
	 {dmi_match_entry(DMI_BOARD_VENDOR, "MICRO-STAR INTERNATIONAL CO., LTD"),
	  dmi_match_entry(DMI_BOARD_NAME, "MS-7253"), dmi_match_entry(DMI_BIOS_VENDOR, "Phoenix Technologies, LTD")},
	 nullptr},
	{set_nouse_crs,
	 "Dell Studio 1557",
	 {dmi_match_entry(DMI_BOARD_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "Studio 1557"),
	  dmi_match_entry(DMI_BIOS_VERSION, "A09")},
	 nullptr},
	{set_nouse_crs,
	 "Thinkpad SL510",
	 {dmi_match_entry(DMI_BOARD_VENDOR, "LENOVO"), dmi_match_entry(DMI_BOARD_NAME, "2847DFG"),
	  dmi_match_entry(DMI_BIOS_VERSION, "6JET85WW (1.43 )")},
	 nullptr},
	{set_ignore_seg,
	 "HP xw9300",
	 {dmi_match_entry(DMI_SYS_VENDOR, "Hewlett-Packard"), dmi_match_entry(DMI_PRODUCT_NAME, "HP xw9300 Workstation")},
	 nullptr},
	{nullptr, nullptr, {}, nullptr},
};

// A "_CRS" descriptor as a CPU-side memory or I/O range and its
// translation offset; false for descriptors that give none.
bool resource_to_addr(struct acpi_resource *resource, u64 &start, u64 &end, u64 &offset, unsigned long &flags)
{
	offset = 0;
	switch (resource->type) {
	case ACPI_RESOURCE_TYPE_MEMORY24:
		start = resource->data.memory24.minimum;
		end = start + resource->data.memory24.address_length - 1;
		flags = RESF_MEM;
		return resource->data.memory24.address_length != 0;
	case ACPI_RESOURCE_TYPE_MEMORY32:
		start = resource->data.memory32.minimum;
		end = start + resource->data.memory32.address_length - 1;
		flags = RESF_MEM;
		return resource->data.memory32.address_length != 0;
	case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
		start = resource->data.fixed_memory32.address;
		end = start + resource->data.fixed_memory32.address_length - 1;
		flags = RESF_MEM;
		return resource->data.fixed_memory32.address_length != 0;
	case ACPI_RESOURCE_TYPE_ADDRESS16:
	case ACPI_RESOURCE_TYPE_ADDRESS32:
	case ACPI_RESOURCE_TYPE_ADDRESS64: {
		acpi_resource_address64 addr{};
		if (acpi_resource_to_address64(resource, &addr) != AE_OK)
			return false;
		if (!addr.address_length)
			return false;
		if (addr.resource_type == ACPI_MEMORY_RANGE) {
			flags = RESF_MEM;
			if (addr.info.mem.caching == ACPI_PREFETCHABLE_MEMORY)
				flags |= RESF_PREFETCH;
		} else if (addr.resource_type == ACPI_IO_RANGE) {
			flags = RESF_IO;
		} else {
			return false;
		}
		start = addr.minimum + addr.translation_offset;
		end = addr.maximum + addr.translation_offset;
		offset = addr.translation_offset;
		return true;
	}
	default:
		return false;
	}
}

u32 count_resource(struct acpi_resource *acpi_res, void *data)
{
	u64 start, end, offset;
	unsigned long flags;
	if (resource_to_addr(acpi_res, start, end, offset, flags))
		(*static_cast<unsigned int *>(data))++;
	return AE_OK;
}

u32 setup_resource(struct acpi_resource *acpi_res, void *data)
{
	auto *info = static_cast<struct pci_root_info *>(data);
	u64 start, end, offset;
	unsigned long flags;
	if (!resource_to_addr(acpi_res, start, end, offset, flags))
		return AE_OK;
	const pci_setup_rules::CpuWindow w = pci_setup_rules::cpu_addressable(start, end, iomem_resource.end);
	if (!w.kept) {
		printk(KERN_INFO "host bridge window [%#llx-%#llx] (ignored, not CPU addressable)\n",
		       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
		return AE_OK;
	}
	if (w.cut)
		printk(KERN_INFO "host bridge window [%#llx-%#llx] ([%#llx-%#llx] ignored, not CPU addressable)\n",
		       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
		       static_cast<unsigned long long>(w.end + 1), static_cast<unsigned long long>(end));
	if (info->res_num >= info->res_num_max)
		return AE_OK;
	struct resource *res = &info->res[info->res_num];
	res->name = info->name;
	res->flags = flags;
	res->start = w.start;
	res->end = w.end;
	info->res_offset[info->res_num] = offset;
	if (!pci_use_crs)
		printk(KERN_DEBUG "host bridge window %pR (ignored)\n", res);
	info->res_num++;
	return AE_OK;
}

} // namespace

namespace {

void coalesce_windows(struct pci_root_info *info, unsigned long type)
{
	for (unsigned int i = 0; i < info->res_num; i++) {
		struct resource *res1 = &info->res[i];
		if (!(res1->flags & type))
			continue;
		for (unsigned int j = i + 1; j < info->res_num; j++) {
			struct resource *res2 = &info->res[j];
			if (!(res2->flags & type))
				continue;
			// Window j grows to cover both; window i is dropped.
			if (pci_setup_rules::windows_overlap(res1->start, res1->end, res2->start, res2->end)) {
				res2->start = res1->start < res2->start ? res1->start : res2->start;
				res2->end = res1->end > res2->end ? res1->end : res2->end;
				printk(KERN_INFO "host bridge window expanded to %pR; %pR ignored\n", res2, res1);
				res1->flags = 0;
				break;
			}
		}
	}
}

void add_resources(struct pci_root_info *info, struct list_head *resources)
{
	coalesce_windows(info, RESF_MEM);
	coalesce_windows(info, RESF_IO);
	for (unsigned int i = 0; i < info->res_num; i++) {
		struct resource *res = &info->res[i];
		if (!res->flags)
			continue;
		struct resource *root = (res->flags & RESF_MEM) ? &iomem_resource : &ioport_resource;
		struct resource *conflict = insert_resource_conflict(root, res);
		if (conflict)
			printk(KERN_INFO "ignoring host bridge window %pR (conflicts with %s %pR)\n", res,
			       conflict->name, conflict);
		else
			pci_add_resource_offset(resources, res, info->res_offset[i]);
	}
}

void free_pci_root_info_res(struct pci_root_info *info)
{
	kfree(info->res);
	info->res = nullptr;
	kfree(info->res_offset);
	info->res_offset = nullptr;
	info->res_num = 0;
	info->res_num_max = 0;
}

void __release_pci_root_info(struct pci_root_info *info)
{
	for (unsigned int i = 0; i < info->res_num; i++) {
		struct resource *res = &info->res[i];
		if (!res->parent)
			continue;
		if (!(res->flags & (RESF_MEM | RESF_IO)))
			continue;
		release_resource(res);
	}
	free_pci_root_info_res(info);
	if (info->mcfg_added)
		pci_mmconfig_delete(info->segment, info->start_bus, info->end_bus);
	kfree(info);
}

void release_pci_root_info(struct pci_host_bridge *bridge)
{
	__release_pci_root_info(static_cast<struct pci_root_info *>(bridge->release_data));
}

void probe_pci_root_info(struct pci_root_info *info, struct acpi_device *device, int busnum, int domain)
{
	info->bridge = device;
	snprintf(info->name, sizeof(info->name), "PCI Bus %04x:%02x", domain, busnum);
	unsigned int count = 0;
	acpi_walk_resources(device->handle, "_CRS", count_resource, &count);
	if (!count)
		return;
	info->res = static_cast<struct resource *>(kcalloc(count, sizeof(struct resource), GFP_KERNEL));
	info->res_offset = static_cast<resource_size_t *>(kcalloc(count, sizeof(resource_size_t), GFP_KERNEL));
	if (!info->res || !info->res_offset) {
		free_pci_root_info_res(info);
		return;
	}
	info->res_num_max = count;
	acpi_walk_resources(device->handle, "_CRS", setup_resource, info);
}

// The MMCONFIG window of the bridge; -ENODEV when configuration space
// under a bridge of another segment cannot be reached.
int setup_mcfg_map(struct pci_root_info *info, u16 seg, u8 start, u8 end, phys_addr_t addr)
{
	info->start_bus = start;
	info->end_bus = end;
	info->mcfg_added = false;
	// Another extended mechanism serves everything already.
	if (raw_pci_ext_ops && raw_pci_ext_ops != &pci_mmcfg)
		return 0;
	const char *text = nullptr;
	if (!(pci_probe & PCI_PROBE_MMCONF)) {
		text = "MMCONFIG is disabled,";
	} else {
		const int result = pci_mmconfig_insert(nullptr, seg, start, end, addr);
		if (result == 0) {
			if (!raw_pci_ext_ops)
				raw_pci_ext_ops = &pci_mmcfg;
			info->mcfg_added = true;
		} else if (result != -EEXIST) {
			text = "fail to add MMCONFIG information,";
		}
	}
	if (text) {
		if (seg) {
			printk(KERN_ERR "%s can't access PCI configuration space under this host bridge.\n", text);
			return -ENODEV;
		}
		printk(KERN_WARNING "%s can't access extended PCI configuration space under this bridge.\n", text);
	}
	return 0;
}

} // namespace

extern "C" {

void __init pci_acpi_crs_quirks(void)
{
	int year = 0;
	const bool dated = dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr);
	pci_use_crs = pci_setup_rules::crs_for_bios_date(dated, year, pci_use_crs);
	dmi_check_system(pci_crs_quirks);
	pci_use_crs = pci_setup_rules::crs_after_keywords(pci_probe, pci_use_crs);
	printk(KERN_INFO "PCI: %s host bridge windows from ACPI; if necessary, use \"pci=%s\" and report a bug\n",
	       pci_use_crs ? "Using" : "Ignoring", pci_use_crs ? "nocrs" : "use_crs");
}

struct pci_bus *pci_acpi_scan_root(struct acpi_pci_root *root)
{
	struct acpi_device *device = root->device;
	const int domain = pci_ignore_seg ? 0 : root->segment;
	const int busnum = static_cast<int>(root->secondary.start);
	// Without a configuration mechanism ("pci=off") there is no bus to
	// scan: the legacy start-up reports it.
	if (!raw_pci_ops && !raw_pci_ext_ops) {
		printk(KERN_INFO "pci_bus %04x:%02x: ignored (no configuration access)\n", domain, busnum);
		return nullptr;
	}
	if (domain && !pci_domains_supported) {
		printk(KERN_WARNING "pci_bus %04x:%02x: ignored (multiple domains not supported)\n", domain, busnum);
		return nullptr;
	}
	int node = acpi_get_node(device->handle);
	if (node == NUMA_NO_NODE) {
		node = x86_pci_root_bus_node(busnum);
		if (node != 0 && node != NUMA_NO_NODE)
			printk(KERN_INFO "[Firmware Bug]: no _PXM; falling back to node %d from hardware (may be "
					 "inconsistent with ACPI node numbers)\n",
			       node);
	}
	if (node != NUMA_NO_NODE && !node_online(node))
		node = NUMA_NO_NODE;
	auto *info = static_cast<struct pci_root_info *>(kzalloc(sizeof(struct pci_root_info), GFP_KERNEL));
	if (!info) {
		printk(KERN_WARNING "pci_bus %04x:%02x: ignored (out of memory)\n", domain, busnum);
		return nullptr;
	}
	info->segment = static_cast<u16>(domain);
	info->sd.domain = domain;
	info->sd.node = node;
	info->sd.companion = device;
	struct pci_bus *bus = pci_find_bus(domain, busnum);
	if (bus) {
		// Seen through another path, or scanned again: the new platform
		// data replaces the bus's.
		*static_cast<struct pci_sysdata *>(bus->sysdata) = info->sd;
		kfree(info);
	} else {
		probe_pci_root_info(info, device, busnum, domain);
		LIST_HEAD(resources);
		pci_add_resource(&resources, &root->secondary);
		if (pci_use_crs) {
			add_resources(info, &resources);
		} else {
			free_pci_root_info_res(info);
			x86_pci_root_bus_resources(busnum, &resources);
		}
		if (setup_mcfg_map(info, info->segment, static_cast<u8>(root->secondary.start),
				   static_cast<u8>(root->secondary.end), root->mcfg_addr)) {
			pci_free_resource_list(&resources);
			__release_pci_root_info(info);
			return nullptr;
		}
		bus = pci_create_root_bus(nullptr, busnum, &pci_root_ops, &info->sd, &resources);
		if (!bus) {
			pci_free_resource_list(&resources);
			__release_pci_root_info(info);
			return nullptr;
		}
		pci_scan_child_bus(bus);
		pci_set_host_bridge_release(pci_root_host_bridge(bus), release_pci_root_info, info);
	}
	// The payload policy applies below every port of the new hierarchy.
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node)
		pcie_bus_configure_settings(child);
	if (node != NUMA_NO_NODE)
		dev_dbg(&bus->dev, "on NUMA node %d\n", node);
	return bus;
}

int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge)
{
	auto *sd = static_cast<struct pci_sysdata *>(bridge->bus->sysdata);
	// The host bridge's ACPI companion is the root bridge's device.
	if (sd && sd->companion)
		bridge->dev.acpi_node = sd->companion;
	return 0;
}

int __init pci_acpi_init(void)
{
	// With "acpi=noirq" or "pci=noacpi" the BIOS table's routing stays and
	// the legacy scan runs. So it does when no host bridge came through
	// the namespace: then there is no "_PRT" to route by.
	if (acpi_noirq)
		return -ENODEV;
	if (!acpi_pci_roots_attached()) {
		printk(KERN_INFO "PCI: No ACPI host bridge; not using ACPI for IRQ routing\n");
		return -ENODEV;
	}
	printk(KERN_INFO "PCI: Using ACPI for IRQ routing\n");
	acpi_irq_penalty_init();
	pcibios_enable_irq = acpi_pci_irq_enable;
	pcibios_disable_irq = acpi_pci_irq_disable;
	x86_init.pci.init_irq = x86_init_noop;
	if (pci_routeirq) {
		printk(KERN_INFO "PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" specified\n");
		for (struct pci_dev *dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr); dev;
		     dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))
			acpi_pci_irq_enable(dev);
	}
	return 0;
}

} // extern "C"
