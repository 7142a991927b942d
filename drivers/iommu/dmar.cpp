// The VT-d remapping units the firmware's DMAR table describes: finding
// and parsing the table, mapping each unit's registers, the device scopes
// kept in step with PCI hot-plug, and the lookups that answer which unit
// serves a device. Then each unit's register commands with their bounded
// wait, its fault interrupt and fault-record decoding, and the two ways of
// invalidating its caches (register commands and the queued-invalidation
// ring).
//
// Lock order: dmar_global_lock (a semaphore, writers may sleep), then a
// unit's register_lock or its q_inval's q_lock (raw, interrupts off; never
// both at once). Lookups that may run in atomic context walk the unit
// list and the scope arrays under RCU; a scope slot is cleared, a grace
// period waited for, and only then is its device reference dropped.
#define pr_fmt(fmt) "dmar: " fmt

#include "dmar_internal.h"

#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <asm/cacheflush.h>
#include <asm/iommu.h>
#include <asm/irq_remapping.h>
#include <asm/early_ioremap.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/timex.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <varno/acpi.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dmar.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/intel-iommu.h>
#include <varno/interrupt.h>
#include <varno/ioport.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/msi.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
LIST_HEAD(dmar_drhd_units);
LIST_HEAD(dmar_rmrr_units);
LIST_HEAD(dmar_atsr_units);
struct acpi_table_header *dmar_tbl;
DECLARE_RWSEM(dmar_global_lock);

// DMA remapping's switches: off until "intel_iommu=on"; on once its
// start-up has put translation in force.
int dmar_disabled = 1;
int intel_iommu_enabled;
int rwbf_quirk;
}

namespace {

constinit acpi_size dmar_tbl_size;
// 1 while the scopes are not built yet; then 0 or the first error.
constinit int dmar_dev_scope_status = 1;
// Units allocated so far: the next seq_id.
constinit int dmar_seq_ids;
// 0 until the first dmar_table_init; then 1 or its error.
constinit int dmar_table_initialized;

// Looks the table up through an early mapping, which the caller gives
// back with early_acpi_os_unmap_memory.
bool dmar_table_detect(struct acpi_table_header **tbl, acpi_size *size)
{
	*tbl = nullptr;
	*size = 0;
	acpi_status status = acpi_get_table_with_size("DMAR", 0, tbl, size);
	if (ACPI_SUCCESS(status) && !*tbl) {
		pr_warn("Unable to map DMAR\n");
		status = AE_NOT_FOUND;
	}
	return ACPI_SUCCESS(status);
}

// The table for good: the units keep pointers into it for the system's
// lifetime, and an early mapping may not outlive the boot, so it is
// copied.
int dmar_table_keep()
{
	struct acpi_table_header *tbl;
	acpi_size size;
	if (!dmar_table_detect(&tbl, &size))
		return -ENODEV;
	// Nothing past the ACPI header of a table shorter than the DMAR
	// fixed part may be read: it is not kept.
	const u8 *start, *end;
	if (!dmar_rules::table_structures(tbl, tbl->length, &start, &end) || tbl->length > size) {
		early_acpi_os_unmap_memory(tbl, size);
		return -EINVAL;
	}
	void *copy = kmemdup(tbl, size, GFP_KERNEL);
	early_acpi_os_unmap_memory(tbl, size);
	if (!copy)
		return -ENOMEM;
	dmar_tbl = static_cast<struct acpi_table_header *>(copy);
	dmar_tbl_size = size;
	return 0;
}

const char *dmi_or_empty(int field)
{
	const char *s = dmi_get_system_info(field);
	return s ? s : "";
}

// Walks the structures of the table t, calling fn(header) for each;
// a zero-length structure logs and fails with -EINVAL; a table shorter
// than its fixed part, or a structure running past the table's end or
// shorter than its type's fixed part, fails with -EINVAL unread.
template <typename Fn>
int walk_dmar_table(const struct acpi_table_dmar *t, Fn &&fn)
{
	const u8 *start, *end;
	if (!dmar_rules::table_structures(t, t->header.length, &start, &end))
		return -EINVAL;
	bool malformed = false;
	int ret = dmar_rules::walk_structures(
		start, end,
		[&](const acpi_dmar_header *h) {
			return fn(const_cast<struct acpi_dmar_header *>(h));
		},
		[] {
			pr_warn("Invalid 0-length structure\n");
			return -EINVAL;
		},
		&malformed);
	if (ret == 0 && malformed)
		ret = -EINVAL;
	return ret;
}

template <typename T>
T *as(struct acpi_dmar_header *h)
{
	return reinterpret_cast<T *>(h);
}

void *after(struct acpi_dmar_header *h, size_t fixed) { return reinterpret_cast<u8 *>(h) + fixed; }
void *end_of(struct acpi_dmar_header *h) { return reinterpret_cast<u8 *>(h) + h->length; }

} // namespace

// ---------------------------------------------------------------------
// Detection, once at boot from the IOMMU detection table.

extern "C" void warn_invalid_dmar(u64 addr, const char *message)
{
	WARN_TAINT_ONCE(1, TAINT_FIRMWARE_WORKAROUND,
			"Your BIOS is broken; DMAR reported at address %llx%s!\n"
			"BIOS vendor: %s; Ver: %s; Product Version: %s\n",
			static_cast<unsigned long long>(addr), message, dmi_or_empty(DMI_BIOS_VENDOR), dmi_or_empty(DMI_BIOS_VERSION),
			dmi_or_empty(DMI_PRODUCT_VERSION));
}

namespace {

// Before any unit is allocated: every DRHD has a register base whose
// capability registers read as something.
int dmar_validate_one_drhd(struct acpi_dmar_header *h)
{
	if (h->type != ACPI_DMAR_TYPE_HARDWARE_UNIT)
		return 0;
	auto *drhd = as<struct acpi_dmar_hardware_unit>(h);
	if (!drhd->address) {
		warn_invalid_dmar(0, "");
		return -EINVAL;
	}
	void *regs = early_ioremap(drhd->address, 4096);
	if (!regs) {
		printk("IOMMU: can't validate: %llx\n", static_cast<unsigned long long>(drhd->address));
		return -EINVAL;
	}
	u64 cap = *reinterpret_cast<volatile u64 *>(static_cast<u8 *>(regs) + dmar_reg::cap);
	u64 ecap = *reinterpret_cast<volatile u64 *>(static_cast<u8 *>(regs) + dmar_reg::ecap);
	early_iounmap(regs, 4096);
	if (cap == ~0ull && ecap == ~0ull) {
		warn_invalid_dmar(drhd->address, " returns all ones");
		return -EINVAL;
	}
	return 0;
}

} // namespace

extern "C" int detect_intel_iommu(void)
{
	WriteSemGuard guard(dmar_global_lock);
	int ret = -ENODEV;
	struct acpi_table_header *tbl;
	acpi_size size;
	if (dmar_table_detect(&tbl, &size)) {
		dmar_tbl = tbl;
		ret = walk_dmar_table(reinterpret_cast<struct acpi_table_dmar *>(dmar_tbl), dmar_validate_one_drhd);
		if (ret == 0) {
			if (!no_iommu && !iommu_detected && !dmar_disabled) {
				iommu_detected = 1;
				// The PCI core isolates functions from each other.
				pci_request_acs();
			}
			x86_init.iommu.iommu_init = intel_iommu_init;
		}
		early_acpi_os_unmap_memory(tbl, size);
		dmar_tbl = nullptr;
	}
	return ret ? -ENODEV : 1;
}

// After the software TLB's 4 GiB check; no early or late hook.
IOMMU_INIT(detect_intel_iommu, pci_swiotlb_detect_4gb, nullptr, nullptr);

// ---------------------------------------------------------------------
// Device scopes.

extern "C" void *dmar_alloc_dev_scope(void *start, void *end, int *cnt)
{
	int unsupported = 0;
	*cnt = dmar_rules::count_scope_slots(static_cast<const u8 *>(start), static_cast<const u8 *>(end),
					     &unsupported);
	for (int i = 0; i < unsupported; i++)
		pr_warn("Unsupported device scope\n");
	if (*cnt == 0)
		return nullptr;
	return kcalloc(static_cast<size_t>(*cnt), sizeof(struct dmar_dev_scope), GFP_KERNEL);
}

extern "C" void dmar_free_dev_scope(struct dmar_dev_scope **devices, int *cnt)
{
	if (*devices && *cnt) {
		for (int i = 0; i < *cnt; i++)
			if (struct device *dev = (*devices)[i].dev)
				put_device(dev);
		kfree(*devices);
	}
	*devices = nullptr;
	*cnt = 0;
}

namespace {

void publish_scope_dev(struct dmar_dev_scope *slot, struct device *dev)
{
	__atomic_store_n(&slot->dev, dev, __ATOMIC_RELEASE);
}

// The shared record of PCI events whose path has at most
// DMAR_NOTIFY_STATIC_LEVELS hops: notifications are not delivered
// concurrently.
alignas(struct dmar_pci_notify_info) constinit u8
	dmar_pci_notify_info_buf[sizeof(struct dmar_pci_notify_info) +
				 DMAR_NOTIFY_STATIC_LEVELS * sizeof(struct acpi_dmar_pci_path)];

struct dmar_pci_notify_info *static_notify_info()
{
	return reinterpret_cast<struct dmar_pci_notify_info *>(dmar_pci_notify_info_buf);
}

} // namespace

extern "C" struct dmar_pci_notify_info *dmar_alloc_pci_notify_info(struct pci_dev *dev, unsigned long event)
{
	int level = 0;
	if (event == BUS_EVENT_DEVICE_ADDED)
		for (struct pci_dev *tmp = dev; tmp; tmp = tmp->bus->self)
			level++;

	size_t size = sizeof(struct dmar_pci_notify_info) + size_t(level) * sizeof(struct acpi_dmar_pci_path);
	struct dmar_pci_notify_info *info;
	if (level <= DMAR_NOTIFY_STATIC_LEVELS) {
		info = static_notify_info();
		memset(info, 0, size);
	} else {
		info = static_cast<struct dmar_pci_notify_info *>(kzalloc(size, GFP_KERNEL));
		if (!info) {
			pr_warn("Out of memory when allocating notify_info for %s.\n", dev_name(&dev->dev));
			if (dmar_dev_scope_status == 0)
				dmar_dev_scope_status = -ENOMEM;
			return nullptr;
		}
	}

	info->event = event;
	info->dev = dev;
	info->seg = static_cast<u16>(pci_domain_nr(dev->bus));
	info->level = static_cast<u16>(level);
	if (event == BUS_EVENT_DEVICE_ADDED) {
		for (struct pci_dev *tmp = dev; tmp; tmp = tmp->bus->self) {
			level--;
			info->bus = tmp->bus->number;
			info->path[level].device = static_cast<u8>(PCI_SLOT(tmp->devfn));
			info->path[level].function = static_cast<u8>(PCI_FUNC(tmp->devfn));
		}
	}
	return info;
}

extern "C" void dmar_free_pci_notify_info(struct dmar_pci_notify_info *info)
{
	if (info != static_notify_info())
		kfree(info);
}

extern "C" int dmar_insert_dev_scope(struct dmar_pci_notify_info *info, void *start, void *end, u16 segment,
				     struct dmar_dev_scope *devices, int devices_cnt)
{
	if (segment != info->seg || info->event != BUS_EVENT_DEVICE_ADDED)
		return 0;
	const dmar_rules::scope_path_view view = {info->seg, static_cast<u8>(info->bus), info->level, info->path};
	const acpi_dmar_device_scope *found = nullptr;
	dmar_rules::for_each_scope(static_cast<const u8 *>(start), static_cast<const u8 *>(end),
				   [&](const acpi_dmar_device_scope *s) {
					   if (!dmar_rules::scope_matches(s, segment, view))
						   return false;
					   found = s;
					   return true;
				   });
	if (!found)
		return 0;

	struct pci_dev *dev = info->dev;
	const bool bridge = pci_dev_is_bridge(dev);
	if ((found->entry_type == ACPI_DMAR_SCOPE_TYPE_ENDPOINT && dev->hdr_type != PCI_HEADER_TYPE_NORMAL) ||
	    (found->entry_type == ACPI_DMAR_SCOPE_TYPE_BRIDGE && !bridge)) {
		pr_warn("Device scope type does not match for %s\n", dev_name(&dev->dev));
		return -EINVAL;
	}
	for (int i = 0; i < devices_cnt; i++) {
		if (devices[i].dev)
			continue;
		devices[i].bus = dev->bus->number;
		devices[i].devfn = static_cast<u8>(dev->devfn);
		publish_scope_dev(&devices[i], get_device(&dev->dev));
		return 1;
	}
	// Every slot taken: only duplicated entries can do this.
	WARN_ONCE(1, "dmar: no free scope slot for %s\n", dev_name(&dev->dev));
	return 0;
}

extern "C" int dmar_remove_dev_scope(struct dmar_pci_notify_info *info, u16 segment,
				     struct dmar_dev_scope *devices, int count)
{
	if (info->seg != segment)
		return 0;
	for (int i = 0; i < count; i++) {
		if (devices[i].dev != &info->dev->dev)
			continue;
		publish_scope_dev(&devices[i], nullptr);
		// Lookups walk the arrays without the lock.
		synchronize_rcu();
		put_device(&info->dev->dev);
		return 1;
	}
	return 0;
}

// ---------------------------------------------------------------------
// RMRR and ATSR units.

extern "C" int dmar_parse_one_rmrr(struct acpi_dmar_header *header)
{
	auto *rmrr = as<struct acpi_dmar_reserved_memory>(header);
	auto *rmrru = static_cast<struct dmar_rmrr_unit *>(kzalloc(sizeof(struct dmar_rmrr_unit), GFP_KERNEL));
	if (!rmrru)
		return -ENOMEM;
	rmrru->hdr = header;
	rmrru->base_address = rmrr->base_address;
	rmrru->end_address = rmrr->end_address;
	rmrru->devices = static_cast<struct dmar_dev_scope *>(
		dmar_alloc_dev_scope(after(header, sizeof(*rmrr)), end_of(header), &rmrru->devices_cnt));
	if (rmrru->devices_cnt && !rmrru->devices) {
		kfree(rmrru);
		return -ENOMEM;
	}
	list_add_rcu(&rmrru->list, &dmar_rmrr_units);
	return 0;
}

extern "C" int dmar_parse_one_atsr(struct acpi_dmar_header *header)
{
	auto *atsr = as<struct acpi_dmar_atsr>(header);
	auto *atsru = static_cast<struct dmar_atsr_unit *>(kzalloc(sizeof(struct dmar_atsr_unit), GFP_KERNEL));
	if (!atsru)
		return -ENOMEM;
	atsru->hdr = header;
	atsru->include_all = atsr->flags & ACPI_DMAR_ALL_PORTS;
	if (!atsru->include_all) {
		atsru->devices = static_cast<struct dmar_dev_scope *>(
			dmar_alloc_dev_scope(after(header, sizeof(*atsr)), end_of(header), &atsru->devices_cnt));
		if (atsru->devices_cnt && !atsru->devices) {
			kfree(atsru);
			return -ENOMEM;
		}
	}
	list_add_rcu(&atsru->list, &dmar_atsr_units);
	return 0;
}

namespace {

struct pci_dev *physfn_of(struct pci_dev *dev) { return dev->is_virtfn ? dev->physfn : dev; }

bool scope_holds(const struct dmar_dev_scope *devices, int cnt, const struct device *dev)
{
	for (int i = 0; i < cnt; i++)
		if (dmar_scope_dev(&devices[i]) == dev)
			return true;
	return false;
}

} // namespace

extern "C" int dmar_find_matched_atsr_unit(struct pci_dev *dev)
{
	dev = physfn_of(dev);
	struct pci_dev *bridge = nullptr;
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		bridge = bus->self;
		if (!bridge || !pci_is_pcie(bridge) || pci_pcie_type(bridge) == PCI_EXP_TYPE_PCI_BRIDGE)
			return 0;
		if (pci_pcie_type(bridge) == PCI_EXP_TYPE_ROOT_PORT)
			break;
	}
	if (!bridge || pci_pcie_type(bridge) != PCI_EXP_TYPE_ROOT_PORT)
		return 0;

	RcuReadGuard rcu;
	struct dmar_atsr_unit *atsru;
	list_for_each_entry_rcu(atsru, &dmar_atsr_units, list)
	{
		auto *atsr = as<struct acpi_dmar_atsr>(atsru->hdr);
		if (atsr->segment != pci_domain_nr(dev->bus))
			continue;
		if (scope_holds(atsru->devices, atsru->devices_cnt, &bridge->dev))
			return 1;
		if (atsru->include_all)
			return 1;
	}
	return 0;
}

extern "C" int dmar_iommu_notify_scope_dev(struct dmar_pci_notify_info *info)
{
	if (!intel_iommu_enabled && system_state != SYSTEM_BOOTING)
		return 0;

	struct dmar_rmrr_unit *rmrru;
	struct dmar_atsr_unit *atsru;
	if (info->event == BUS_EVENT_DEVICE_ADDED) {
		list_for_each_entry(rmrru, &dmar_rmrr_units, list)
		{
			int ret = dmar_insert_dev_scope(info, after(rmrru->hdr, sizeof(struct acpi_dmar_reserved_memory)),
							end_of(rmrru->hdr), as<struct acpi_dmar_reserved_memory>(rmrru->hdr)->segment,
							rmrru->devices, rmrru->devices_cnt);
			if (ret < 0)
				return ret;
		}
		list_for_each_entry(atsru, &dmar_atsr_units, list)
		{
			if (atsru->include_all)
				continue;
			auto *atsr = as<struct acpi_dmar_atsr>(atsru->hdr);
			int ret = dmar_insert_dev_scope(info, after(atsru->hdr, sizeof(*atsr)), end_of(atsru->hdr),
							atsr->segment, atsru->devices, atsru->devices_cnt);
			if (ret > 0)
				break;
			if (ret < 0)
				return ret;
		}
	} else if (info->event == BUS_EVENT_DEVICE_REMOVED) {
		list_for_each_entry(rmrru, &dmar_rmrr_units, list)
		{
			dmar_remove_dev_scope(info, as<struct acpi_dmar_reserved_memory>(rmrru->hdr)->segment,
					      rmrru->devices, rmrru->devices_cnt);
		}
		list_for_each_entry(atsru, &dmar_atsr_units, list)
		{
			if (dmar_remove_dev_scope(info, as<struct acpi_dmar_atsr>(atsru->hdr)->segment, atsru->devices,
						  atsru->devices_cnt))
				break;
		}
	}
	return 0;
}

// ---------------------------------------------------------------------
// Which unit serves a device.

namespace {

// The scope holds the device or a bridge above it.
bool dmar_pci_device_match(const struct dmar_dev_scope *devices, int cnt, struct pci_dev *dev)
{
	for (; dev; dev = dev->bus->self)
		if (scope_holds(devices, cnt, &dev->dev))
			return true;
	return false;
}

u8 bus_last(const struct pci_bus *bus) { return static_cast<u8>(bus->busn_res.end); }

} // namespace

extern "C" struct dmar_drhd_unit *dmar_find_matched_drhd_unit(struct pci_dev *dev)
{
	dev = physfn_of(dev);
	RcuReadGuard rcu;
	struct dmar_drhd_unit *dmaru;
	for_each_drhd_unit(dmaru)
	{
		if (dmaru->include_all && dmaru->segment == pci_domain_nr(dev->bus))
			return dmaru;
		if (dmar_pci_device_match(dmaru->devices, dmaru->devices_cnt, dev))
			return dmaru;
	}
	return nullptr;
}

extern "C" struct intel_iommu *device_to_iommu(struct device *dev, u8 *bus, u8 *devfn)
{
	struct pci_dev *pdev = nullptr;
	int segment = 0;
	if (dev->bus == &pci_bus_type) {
		pdev = to_pci_dev(dev);
		segment = pci_domain_nr(pdev->bus);
	} else if (struct acpi_device *adev = ACPI_COMPANION(dev)) {
		dev = &adev->dev;
	}

	RcuReadGuard rcu;
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	for_each_active_iommu(iommu, drhd)
	{
		if (pdev && segment != drhd->segment)
			continue;
		for (int i = 0; i < drhd->devices_cnt; i++) {
			struct device *tmp = dmar_scope_dev(&drhd->devices[i]);
			if (!tmp)
				continue;
			if (tmp == dev) {
				*bus = drhd->devices[i].bus;
				*devfn = drhd->devices[i].devfn;
				return iommu;
			}
			if (!pdev || tmp->bus != &pci_bus_type)
				continue;
			struct pci_dev *ptmp = to_pci_dev(tmp);
			if (ptmp->subordinate && ptmp->subordinate->number <= pdev->bus->number &&
			    bus_last(ptmp->subordinate) >= pdev->bus->number) {
				*bus = pdev->bus->number;
				*devfn = static_cast<u8>(pdev->devfn);
				return iommu;
			}
		}
		if (pdev && drhd->include_all) {
			*bus = pdev->bus->number;
			*devfn = static_cast<u8>(pdev->devfn);
			return iommu;
		}
	}
	return nullptr;
}

// ---------------------------------------------------------------------
// Units: registers and set-up.

extern "C" int iommu_calculate_agaw(struct intel_iommu *iommu)
{
	return dmar_rules::agaw_for_width(iommu->cap, DEFAULT_DOMAIN_ADDRESS_WIDTH);
}

extern "C" int iommu_calculate_max_sagaw(struct intel_iommu *iommu)
{
	return dmar_rules::agaw_for_width(iommu->cap, MAX_AGAW_WIDTH);
}

namespace {

void unmap_iommu(struct intel_iommu *iommu)
{
	iounmap(iommu->reg);
	release_mem_region(iommu->reg_phys, iommu->reg_size);
	iommu->reg = nullptr;
}

// Reserves and maps size bytes of the unit's registers.
int reserve_and_map(struct intel_iommu *iommu, u64 size)
{
	iommu->reg_size = size;
	if (!request_mem_region(iommu->reg_phys, size, iommu->name)) {
		pr_err("IOMMU: can't reserve memory\n");
		return -EBUSY;
	}
	iommu->reg = ioremap_nocache(iommu->reg_phys, size);
	if (!iommu->reg) {
		pr_err("IOMMU: can't map the region\n");
		release_mem_region(iommu->reg_phys, size);
		return -ENOMEM;
	}
	return 0;
}

int map_iommu(struct intel_iommu *iommu, u64 phys_addr)
{
	iommu->reg_phys = phys_addr;
	if (int err = reserve_and_map(iommu, VTD_PAGE_SIZE))
		return err;
	iommu->cap = dmar_readq(iommu, dmar_reg::cap);
	iommu->ecap = dmar_readq(iommu, dmar_reg::ecap);
	if (iommu->cap == ~0ull && iommu->ecap == ~0ull) {
		warn_invalid_dmar(phys_addr, " returns all ones");
		unmap_iommu(iommu);
		return -EINVAL;
	}
	// The IOTLB or fault-recording registers may lie beyond the first page.
	u64 map_size = dmar_rules::register_block_size(iommu->cap, iommu->ecap);
	if (map_size > iommu->reg_size) {
		unmap_iommu(iommu);
		if (int err = reserve_and_map(iommu, map_size))
			return err;
	}
	return 0;
}

} // namespace

extern "C" int alloc_iommu(struct dmar_drhd_unit *drhd)
{
	if (!drhd->reg_base_addr) {
		warn_invalid_dmar(0, "");
		return -EINVAL;
	}
	auto *iommu = static_cast<struct intel_iommu *>(kzalloc(sizeof(struct intel_iommu), GFP_KERNEL));
	if (!iommu)
		return -ENOMEM;
	// The number is taken even if the unit is refused below.
	iommu->seq_id = dmar_seq_ids++;
	snprintf(iommu->name, sizeof(iommu->name), "dmar%d", iommu->seq_id);
	raw_spin_lock_init(&iommu->register_lock);
	spin_lock_init(&iommu->lock);

	if (int err = map_iommu(iommu, drhd->reg_base_addr)) {
		pr_err("IOMMU: failed to map %s\n", iommu->name);
		kfree(iommu);
		return err;
	}
	int agaw = iommu_calculate_agaw(iommu);
	if (agaw < 0) {
		pr_err("Cannot get a valid agaw for iommu (seq_id = %d)\n", iommu->seq_id);
		unmap_iommu(iommu);
		kfree(iommu);
		return -EINVAL;
	}
	int msagaw = iommu_calculate_max_sagaw(iommu);
	if (msagaw < 0) {
		pr_err("Cannot get a valid max agaw for iommu (seq_id = %d)\n", iommu->seq_id);
		unmap_iommu(iommu);
		kfree(iommu);
		return -EINVAL;
	}
	iommu->agaw = agaw;
	iommu->msagaw = msagaw;
	iommu->segment = drhd->segment;
	iommu->node = -1;

	u32 ver = dmar_readl(iommu, dmar_reg::version);
	pr_info("IOMMU %d: reg_base_addr %llx ver %d:%d cap %llx ecap %llx\n", iommu->seq_id,
		static_cast<unsigned long long>(drhd->reg_base_addr), int((ver >> 4) & 0xF), int(ver & 0xF),
		static_cast<unsigned long long>(iommu->cap), static_cast<unsigned long long>(iommu->ecap));

	// What the firmware left on stays on in every later command.
	iommu->gcmd |= dmar_rules::gcmd_from_status(dmar_readl(iommu, dmar_reg::gsts));
	drhd->iommu = iommu;
	return 0;
}

extern "C" void free_iommu(struct intel_iommu *iommu)
{
	if (!iommu)
		return;
	if (iommu->irq) {
		free_irq(iommu->irq, iommu);
		irq_set_handler_data(iommu->irq, nullptr);
		irq_free_hwirqs(iommu->irq, 1);
	}
	if (struct q_inval *qi = iommu->qi) {
		free_pages(reinterpret_cast<unsigned long>(qi->desc), 0);
		kfree(qi->desc_status);
		kfree(qi);
	}
	if (iommu->reg)
		unmap_iommu(iommu);
	kfree(iommu);
}

// ---------------------------------------------------------------------
// Parsing, once.

namespace {

void dmar_register_drhd_unit(struct dmar_drhd_unit *drhd)
{
	// Searches meet INCLUDE_ALL units last.
	if (drhd->include_all)
		list_add_tail_rcu(&drhd->list, &dmar_drhd_units);
	else
		list_add_rcu(&drhd->list, &dmar_drhd_units);
}

int dmar_parse_one_drhd(struct acpi_dmar_header *header)
{
	auto *drhd = as<struct acpi_dmar_hardware_unit>(header);
	auto *dmaru = static_cast<struct dmar_drhd_unit *>(kzalloc(sizeof(struct dmar_drhd_unit), GFP_KERNEL));
	if (!dmaru)
		return -ENOMEM;
	dmaru->hdr = header;
	dmaru->reg_base_addr = drhd->address;
	dmaru->segment = drhd->segment;
	dmaru->include_all = drhd->flags & ACPI_DMAR_INCLUDE_ALL;
	dmaru->devices = static_cast<struct dmar_dev_scope *>(
		dmar_alloc_dev_scope(after(header, sizeof(*drhd)), end_of(header), &dmaru->devices_cnt));
	if (dmaru->devices_cnt && !dmaru->devices) {
		kfree(dmaru);
		return -ENOMEM;
	}
	if (int ret = alloc_iommu(dmaru)) {
		dmar_free_dev_scope(&dmaru->devices, &dmaru->devices_cnt);
		kfree(dmaru);
		return ret;
	}
	dmar_register_drhd_unit(dmaru);
	return 0;
}

int dmar_parse_one_rhsa(struct acpi_dmar_header *header)
{
	auto *rhsa = as<struct acpi_dmar_rhsa>(header);
	struct dmar_drhd_unit *drhd;
	for_each_drhd_unit(drhd)
	{
		if (drhd->reg_base_addr != rhsa->base_address)
			continue;
		int node = acpi_map_pxm_to_node(static_cast<int>(rhsa->proximity_domain));
		drhd->iommu->node = node >= 0 && node_online(node) ? node : -1;
		return 0;
	}
	WARN_TAINT(1, TAINT_FIRMWARE_WORKAROUND,
		   "Your BIOS is broken; RHSA refers to non-existent DMAR unit at %llx\n"
		   "BIOS vendor: %s; Ver: %s; Product Version: %s\n",
		   static_cast<unsigned long long>(rhsa->base_address), dmi_or_empty(DMI_BIOS_VENDOR),
		   dmi_or_empty(DMI_BIOS_VERSION), dmi_or_empty(DMI_PRODUCT_VERSION));
	return 0;
}

int dmar_parse_one_andd(struct acpi_dmar_header *header)
{
	auto *andd = as<struct acpi_dmar_andd>(header);
	if (!dmar_rules::andd_name_terminated(andd)) {
		WARN_TAINT(1, TAINT_FIRMWARE_WORKAROUND,
			   "Your BIOS is broken; ANDD object name is not NUL-terminated\n"
			   "BIOS vendor: %s; Ver: %s; Product Version: %s\n",
			   dmi_or_empty(DMI_BIOS_VENDOR), dmi_or_empty(DMI_BIOS_VERSION),
			   dmi_or_empty(DMI_PRODUCT_VERSION));
		return -EINVAL;
	}
	pr_info("ANDD device: %x name: %s\n", andd->device_number, andd->object_name);
	return 0;
}

void dmar_table_print_dmar_entry(struct acpi_dmar_header *header)
{
	switch (header->type) {
	case ACPI_DMAR_TYPE_HARDWARE_UNIT: {
		auto *drhd = as<struct acpi_dmar_hardware_unit>(header);
		pr_info("DRHD base: %#016Lx flags: %#x\n", static_cast<unsigned long long>(drhd->address), drhd->flags);
		break;
	}
	case ACPI_DMAR_TYPE_RESERVED_MEMORY: {
		auto *rmrr = as<struct acpi_dmar_reserved_memory>(header);
		pr_info("RMRR base: %#016Lx end: %#016Lx\n", static_cast<unsigned long long>(rmrr->base_address),
			static_cast<unsigned long long>(rmrr->end_address));
		break;
	}
	case ACPI_DMAR_TYPE_ATSR:
		pr_info("ATSR flags: %#x\n", as<struct acpi_dmar_atsr>(header)->flags);
		break;
	case ACPI_DMAR_HARDWARE_AFFINITY: {
		auto *rhsa = as<struct acpi_dmar_rhsa>(header);
		pr_info("RHSA base: %#016Lx proximity domain: %#x\n", static_cast<unsigned long long>(rhsa->base_address),
			rhsa->proximity_domain);
		break;
	}
	}
}

} // namespace

extern "C" int parse_dmar_table(struct acpi_table_header *table)
{
	if (!table)
		return -ENODEV;
	auto *dmar = reinterpret_cast<struct acpi_table_dmar *>(table);
	const u8 *start, *end;
	if (!dmar_rules::table_structures(table, table->length, &start, &end))
		return -EINVAL;
	if (dmar->width < VTD_PAGE_SHIFT - 1) {
		pr_warn("Invalid DMAR haw\n");
		return -EINVAL;
	}
	pr_info("Host address width %d\n", dmar->width + 1);

	int drhd_count = 0;
	int ret = walk_dmar_table(dmar, [&](struct acpi_dmar_header *h) {
		dmar_table_print_dmar_entry(h);
		switch (h->type) {
		case ACPI_DMAR_TYPE_HARDWARE_UNIT:
			drhd_count++;
			return dmar_parse_one_drhd(h);
		case ACPI_DMAR_TYPE_RESERVED_MEMORY:
			return dmar_parse_one_rmrr(h);
		case ACPI_DMAR_TYPE_ATSR:
			return dmar_parse_one_atsr(h);
		case ACPI_DMAR_HARDWARE_AFFINITY:
			return dmar_parse_one_rhsa(h);
		case ACPI_DMAR_TYPE_ANDD:
			return dmar_parse_one_andd(h);
		default:
			pr_warn("Unknown DMAR structure type %d\n", h->type);
			return 0;
		}
	});
	if (drhd_count == 0)
		pr_warn("[Firmware Bug]: No DRHD structure found in DMAR table\n");
	return ret;
}

// The remembered outcome of the first dmar_table_init, for its callers
// after boot (and the tests that put it back).
extern "C" int *dmar_table_init_result(void) { return &dmar_table_initialized; }

extern "C" int dmar_table_init_with(int (*keep)(void))
{
	if (dmar_table_initialized == 0) {
		int ret = keep();
		if (ret == 0)
			ret = parse_dmar_table(dmar_tbl);
		if (ret < 0) {
			if (ret != -ENODEV)
				pr_info("parse DMAR table failure.\n");
		} else if (list_empty(&dmar_drhd_units)) {
			pr_info("No DMAR devices found\n");
			ret = -ENODEV;
		}
		dmar_table_initialized = ret < 0 ? ret : 1;
	}
	return dmar_table_initialized < 0 ? dmar_table_initialized : 0;
}

extern "C" int dmar_table_init(void) { return dmar_table_init_with(dmar_table_keep); }

extern "C" int dmar_table_flags(void)
{
	const u8 *start, *end;
	if (!dmar_tbl || !dmar_rules::table_structures(dmar_tbl, dmar_tbl->length, &start, &end))
		return 0;
	return reinterpret_cast<struct acpi_table_dmar *>(dmar_tbl)->flags;
}

extern "C" int dmar_ir_support(void) { return dmar_table_flags() & ACPI_DMAR_INTR_REMAP; }

// ---------------------------------------------------------------------
// Scopes at start-up and across hot-plug.

namespace {

void dmar_acpi_insert_dev_scope(u8 device_number, struct acpi_device *adev)
{
	struct dmar_drhd_unit *dmaru;
	for_each_drhd_unit(dmaru)
	{
		const acpi_dmar_device_scope *found = nullptr;
		dmar_rules::for_each_scope(
			static_cast<const u8 *>(after(dmaru->hdr, sizeof(struct acpi_dmar_hardware_unit))),
			static_cast<const u8 *>(end_of(dmaru->hdr)), [&](const acpi_dmar_device_scope *s) {
				if (s->entry_type != ACPI_DMAR_SCOPE_TYPE_NAMESPACE || s->enumeration_id != device_number)
					return false;
				found = s;
				return true;
			});
		if (!found)
			continue;
		// An entry without a hop names function 0 of device 0.
		u8 device = 0, function = 0;
		if (dmar_rules::scope_path_len(found) > 0) {
			device = dmar_rules::scope_path(found)->device;
			function = dmar_rules::scope_path(found)->function;
		}
		pr_info("ACPI device \"%s\" under DMAR at %llx as %02x:%02x.%d\n", dev_name(&adev->dev),
			static_cast<unsigned long long>(dmaru->reg_base_addr), found->bus, device, function);
		for (int i = 0; i < dmaru->devices_cnt; i++) {
			if (dmaru->devices[i].dev)
				continue;
			dmaru->devices[i].bus = found->bus;
			dmaru->devices[i].devfn = static_cast<u8>(PCI_DEVFN(device, function));
			publish_scope_dev(&dmaru->devices[i], get_device(&adev->dev));
			return;
		}
		WARN_ONCE(1, "dmar: no free scope slot for ACPI device %s\n", dev_name(&adev->dev));
		return;
	}
	pr_warn("No IOMMU scope found for ANDD enumeration ID %d (%s)\n", device_number, dev_name(&adev->dev));
}

void dmar_acpi_dev_scope_init()
{
	if (!dmar_tbl)
		return;
	walk_dmar_table(reinterpret_cast<struct acpi_table_dmar *>(dmar_tbl), [](struct acpi_dmar_header *h) {
		if (h->type != ACPI_DMAR_TYPE_ANDD)
			return 0;
		auto *andd = as<struct acpi_dmar_andd>(h);
		if (!dmar_rules::andd_name_terminated(andd))
			return 0;
		acpi_handle handle;
		if (ACPI_FAILURE(acpi_get_handle(nullptr, andd->object_name, &handle))) {
			pr_err("Failed to find handle for ACPI object %s\n", andd->object_name);
			return 0;
		}
		struct acpi_device *adev;
		if (acpi_bus_get_device(handle, &adev)) {
			pr_err("Failed to get device for ACPI object %s\n", andd->object_name);
			return 0;
		}
		dmar_acpi_insert_dev_scope(andd->device_number, adev);
		return 0;
	});
}

void dmar_pci_bus_add_dev(struct dmar_pci_notify_info *info)
{
	int ret = 0;
	struct dmar_drhd_unit *dmaru;
	for_each_drhd_unit(dmaru)
	{
		if (dmaru->include_all)
			continue;
		ret = dmar_insert_dev_scope(info, after(dmaru->hdr, sizeof(struct acpi_dmar_hardware_unit)),
					    end_of(dmaru->hdr), dmaru->segment, dmaru->devices, dmaru->devices_cnt);
		if (ret != 0)
			break;
	}
	if (ret >= 0)
		ret = dmar_iommu_notify_scope_dev(info);
	if (ret < 0 && dmar_dev_scope_status == 0)
		dmar_dev_scope_status = ret;
}

void dmar_pci_bus_del_dev(struct dmar_pci_notify_info *info)
{
	struct dmar_drhd_unit *dmaru;
	for_each_drhd_unit(dmaru)
	{
		if (dmar_remove_dev_scope(info, dmaru->segment, dmaru->devices, dmaru->devices_cnt))
			break;
	}
	dmar_iommu_notify_scope_dev(info);
}

int dmar_pci_bus_notifier(struct notifier_block *, unsigned long action, void *data)
{
	struct pci_dev *pdev = to_pci_dev(static_cast<struct device *>(data));
	if (pdev->is_virtfn)
		return NOTIFY_DONE;
	if (action != BUS_EVENT_DEVICE_ADDED && action != BUS_EVENT_DEVICE_REMOVED)
		return NOTIFY_DONE;
	struct dmar_pci_notify_info *info = dmar_alloc_pci_notify_info(pdev, action);
	if (!info)
		return NOTIFY_DONE;
	{
		WriteSemGuard guard(dmar_global_lock);
		if (action == BUS_EVENT_DEVICE_ADDED)
			dmar_pci_bus_add_dev(info);
		else
			dmar_pci_bus_del_dev(info);
	}
	dmar_free_pci_notify_info(info);
	return NOTIFY_OK;
}

} // namespace

constinit struct notifier_block dmar_pci_bus_nb = {
	.notifier_call = dmar_pci_bus_notifier,
	.next = nullptr,
	.priority = 0,
};

extern "C" int dmar_dev_scope_init(void)
{
	if (dmar_dev_scope_status != 1)
		return dmar_dev_scope_status;
	if (list_empty(&dmar_drhd_units)) {
		dmar_dev_scope_status = -ENODEV;
		return dmar_dev_scope_status;
	}
	dmar_dev_scope_status = 0;
	dmar_acpi_dev_scope_init();

	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		if (dev->is_virtfn)
			continue;
		struct dmar_pci_notify_info *info = dmar_alloc_pci_notify_info(dev, BUS_EVENT_DEVICE_ADDED);
		if (!info) {
			pci_dev_put(dev);
			return dmar_dev_scope_status;
		}
		dmar_pci_bus_add_dev(info);
		dmar_free_pci_notify_info(info);
	}
	bus_register_notifier(&pci_bus_type, &dmar_pci_bus_nb);
	return dmar_dev_scope_status;
}

extern "C" int *dmar_dev_scope_status_ref(void) { return &dmar_dev_scope_status; }

extern "C" void dmar_free_drhd(struct dmar_drhd_unit *dmaru)
{
	dmar_free_dev_scope(&dmaru->devices, &dmaru->devices_cnt);
	free_iommu(dmaru->iommu);
	kfree(dmaru);
}

// Late in boot: units that neither DMA nor interrupt remapping took are
// given back.
extern "C" int __init dmar_free_unused_resources(void)
{
	if (irq_remapping_enabled || intel_iommu_enabled)
		return 0;
	if (dmar_dev_scope_status != 1 && !list_empty(&dmar_drhd_units))
		bus_unregister_notifier(&pci_bus_type, &dmar_pci_bus_nb);

	WriteSemGuard guard(dmar_global_lock);
	while (!list_empty(&dmar_drhd_units)) {
		struct dmar_drhd_unit *dmaru = list_first_entry(&dmar_drhd_units, struct dmar_drhd_unit, list);
		list_del_rcu(&dmaru->list);
		// Lookups walk the list without the lock.
		synchronize_rcu();
		dmar_free_drhd(dmaru);
	}
	return 0;
}

late_initcall(dmar_free_unused_resources);

// ---------------------------------------------------------------------
// Register commands.

namespace {

u32 gsts(const struct intel_iommu *iommu) { return dmar_readl(iommu, dmar_reg::gsts); }

} // namespace

extern "C" void iommu_set_root_entry(struct intel_iommu *iommu)
{
	const u64 addr = __pa(iommu->root_entry);
	RawSpinLockIrqSaveGuard guard(iommu->register_lock);
	dmar_writeq(iommu, dmar_reg::rtaddr, addr);
	dmar_writel(iommu, dmar_reg::gcmd, iommu->gcmd | dmar_gcmd::srtp);
	dmar_wait_op([&] { return gsts(iommu) & dmar_gcmd::srtp; });
}

extern "C" void iommu_flush_write_buffer(struct intel_iommu *iommu)
{
	if (!rwbf_quirk && !dmar_rules::cap_rwbf(iommu->cap))
		return;
	RawSpinLockIrqSaveGuard guard(iommu->register_lock);
	dmar_writel(iommu, dmar_reg::gcmd, iommu->gcmd | dmar_gcmd::wbf);
	dmar_wait_op([&] { return !(gsts(iommu) & dmar_gcmd::wbf); });
}

extern "C" int iommu_enable_translation(struct intel_iommu *iommu)
{
	RawSpinLockIrqSaveGuard guard(iommu->register_lock);
	iommu->gcmd |= dmar_gcmd::te;
	dmar_writel(iommu, dmar_reg::gcmd, iommu->gcmd);
	dmar_wait_op([&] { return gsts(iommu) & dmar_gcmd::te; });
	return 0;
}

extern "C" void iommu_disable_translation(struct intel_iommu *iommu)
{
	RawSpinLockIrqSaveGuard guard(iommu->register_lock);
	iommu->gcmd &= ~dmar_gcmd::te;
	dmar_writel(iommu, dmar_reg::gcmd, iommu->gcmd);
	dmar_wait_op([&] { return !(gsts(iommu) & dmar_gcmd::te); });
}

extern "C" void iommu_disable_protect_mem_regions(struct intel_iommu *iommu)
{
	RawSpinLockIrqSaveGuard guard(iommu->register_lock);
	u32 pmen = dmar_readl(iommu, dmar_reg::pmen);
	dmar_writel(iommu, dmar_reg::pmen, pmen & ~DMAR_PMEN_EPM);
	dmar_wait_op([&] { return !(dmar_readl(iommu, dmar_reg::pmen) & DMAR_PMEN_PRS); });
}

extern "C" void __iommu_flush_context(struct intel_iommu *iommu, u16 did, u16 source_id, u8 function_mask, u64 type)
{
	const u64 val = dmar_rules::context_command(type, did, source_id, function_mask);
	RawSpinLockIrqSaveGuard guard(iommu->register_lock);
	dmar_writeq(iommu, dmar_reg::ccmd, val);
	dmar_wait_op([&] { return !(dmar_readq(iommu, dmar_reg::ccmd) & DMA_CCMD_ICC); });
}

extern "C" void __iommu_flush_iotlb(struct intel_iommu *iommu, u16 did, u64 addr, unsigned int size_order, u64 type)
{
	const unsigned tlb_offset = dmar_rules::ecap_iotlb_offset(iommu->ecap);
	const u64 val = dmar_rules::iotlb_command(type, did, dmar_rules::cap_write_drain(iommu->cap));
	u64 result;
	{
		RawSpinLockIrqSaveGuard guard(iommu->register_lock);
		// A page flush names its pages (and the hint) first.
		if (type == DMA_TLB_PSI_FLUSH)
			dmar_writeq(iommu, tlb_offset, size_order | addr);
		dmar_writeq(iommu, tlb_offset + 8, val);
		dmar_wait_op([&] { return !(dmar_readq(iommu, tlb_offset + 8) & DMA_TLB_IVT); });
		result = dmar_readq(iommu, tlb_offset + 8);
	}
	const auto outcome = dmar_rules::iotlb_flush_outcome(type, result);
	if (outcome.failed)
		printk(KERN_ERR "IOMMU: flush IOTLB failed\n");
	if (outcome.differs)
		printk(KERN_DEBUG "IOMMU: tlb flush request %Lx, actual %Lx\n",
		       static_cast<unsigned long long>(outcome.requested), static_cast<unsigned long long>(outcome.actual));
}

// ---------------------------------------------------------------------
// Queued invalidation.

namespace {

void flush_if_incoherent(struct intel_iommu *iommu, void *p, unsigned int size)
{
	if (!dmar_rules::ecap_coherent(iommu->ecap))
		clflush_cache_range(p, size);
}

// Starts the queue with empty indices.
void __dmar_enable_qi(struct intel_iommu *iommu)
{
	struct q_inval *qi = iommu->qi;
	qi->free_head = qi->free_tail = 0;
	qi->free_cnt = QI_LENGTH;

	RawSpinLockIrqSaveGuard guard(iommu->register_lock);
	dmar_writeq(iommu, dmar_reg::iqt, 0);
	dmar_writeq(iommu, dmar_reg::iqa, __pa(qi->desc));
	iommu->gcmd |= dmar_gcmd::qie;
	dmar_writel(iommu, dmar_reg::gcmd, iommu->gcmd);
	dmar_wait_op([&] { return gsts(iommu) & dmar_gcmd::qie; });
}

int &slot_status(struct q_inval *qi, int index) { return qi->desc_status[index]; }
constexpr int status(qi_status s) { return static_cast<int>(s); }

void reclaim_free_desc_locked(struct q_inval *qi)
{
	lockdep_assert_held(&qi->q_lock);
	dmar_rules::qi_reclaim(qi->desc_status, &qi->free_tail, &qi->free_cnt);
}

// Errors the hardware reports while the descriptor in slot index waits.
int qi_check_fault_locked(struct intel_iommu *iommu, int index)
{
	struct q_inval *qi = iommu->qi;
	lockdep_assert_held(&qi->q_lock);
	const int wait_index = dmar_rules::qi_slot(index + 1);
	if (slot_status(qi, wait_index) == status(qi_status::abort))
		return -EAGAIN;

	u32 fault = dmar_readl(iommu, dmar_reg::fsts);
	// A descriptor the hardware refused: replace it by the harmless wait
	// descriptor behind it so the queue moves on.
	if (fault & dmar_fsts::iqe) {
		int head = dmar_rules::qi_reg_index(dmar_readq(iommu, dmar_reg::iqh));
		if (head == index) {
			pr_err("VT-d detected invalid descriptor: low=%llx, high=%llx\n",
			       static_cast<unsigned long long>(qi->desc[index].low),
			       static_cast<unsigned long long>(qi->desc[index].high));
			qi->desc[index] = qi->desc[wait_index];
			flush_if_incoherent(iommu, &qi->desc[index], sizeof(struct qi_desc));
			dmar_writel(iommu, dmar_reg::fsts, dmar_fsts::iqe);
			return -EINVAL;
		}
	}
	// A time-out: every pending wait slot is aborted and submitted again.
	if (fault & dmar_fsts::ite) {
		int head = dmar_rules::qi_reg_index(dmar_readq(iommu, dmar_reg::iqh));
		int tail = dmar_rules::qi_reg_index(dmar_readq(iommu, dmar_reg::iqt));
		dmar_writel(iommu, dmar_reg::fsts, dmar_fsts::ite);
		dmar_rules::qi_timeout_abort_walk(head, tail, [&](int slot) {
			if (slot_status(qi, slot) == status(qi_status::in_use))
				slot_status(qi, slot) = status(qi_status::abort);
		});
		if (slot_status(qi, wait_index) == status(qi_status::abort))
			return -EAGAIN;
	}
	if (fault & dmar_fsts::ice)
		dmar_writel(iommu, dmar_reg::fsts, dmar_fsts::ice);
	return 0;
}

} // namespace

extern "C" int qi_submit_sync(struct qi_desc *desc, struct intel_iommu *iommu)
{
	struct q_inval *qi = iommu->qi;
	if (!qi)
		return 0;

	for (;;) {
		// Interrupts stay off while the lock is dropped to wait: nothing
		// on this processor can then queue behind this submission and
		// wait for slots forever.
		IrqSaveGuard irqs;
		RawSpinLockIrqsOffGuard guard(qi->q_lock);
		// Two slots for this submission and one more, so that a wait
		// slot is always to be had.
		while (!dmar_rules::qi_room_for_submission(qi->free_cnt))
			guard.call_unlocked([] { cpu_relax(); });

		const int index = qi->free_head;
		const int wait_index = dmar_rules::qi_slot(index + 1);
		slot_status(qi, index) = status(qi_status::in_use);
		slot_status(qi, wait_index) = status(qi_status::in_use);
		qi->desc[index] = *desc;
		qi->desc[wait_index] = dmar_rules::qi_wait_desc(__pa(&qi->desc_status[wait_index]));
		flush_if_incoherent(iommu, &qi->desc[index], sizeof(struct qi_desc));
		flush_if_incoherent(iommu, &qi->desc[wait_index], sizeof(struct qi_desc));

		qi->free_head = dmar_rules::qi_slot(qi->free_head + 2);
		qi->free_cnt -= 2;
		// The hardware starts on the new descriptors when the tail moves.
		dmar_writel(iommu, dmar_reg::iqt, static_cast<u32>(qi->free_head << 4));

		int rc = 0;
		while (__atomic_load_n(&qi->desc_status[wait_index], __ATOMIC_ACQUIRE) != status(qi_status::done)) {
			rc = qi_check_fault_locked(iommu, index);
			if (rc)
				break;
			guard.call_unlocked([] { cpu_relax(); });
		}
		slot_status(qi, index) = status(qi_status::done);
		reclaim_free_desc_locked(qi);
		if (rc != -EAGAIN)
			return rc;
	}
}

extern "C" void qi_global_iec(struct intel_iommu *iommu)
{
	struct qi_desc desc = dmar_rules::qi_iec_desc(false, 0, 0);
	qi_submit_sync(&desc, iommu);
}

extern "C" void qi_flush_context(struct intel_iommu *iommu, u16 did, u16 sid, u8 fm, u64 type)
{
	struct qi_desc desc = dmar_rules::qi_context_desc(did, sid, fm, type);
	qi_submit_sync(&desc, iommu);
}

extern "C" void qi_flush_iotlb(struct intel_iommu *iommu, u16 did, u64 addr, unsigned int size_order, u64 type)
{
	struct qi_desc desc = dmar_rules::qi_iotlb_desc(did, addr, size_order, type, dmar_rules::cap_write_drain(iommu->cap),
							dmar_rules::cap_read_drain(iommu->cap), addr & DMA_TLB_IH_NONLEAF);
	qi_submit_sync(&desc, iommu);
}

extern "C" void qi_flush_dev_iotlb(struct intel_iommu *iommu, u16 sid, u16 qdep, u64 addr, unsigned mask)
{
	// The range is 2^mask pages aligned to its size; a caller's unaligned
	// address is reported, and the hardware is given the aligned range.
	if (mask && WARN_ON_ONCE(addr & ((1ull << (VTD_PAGE_SHIFT + mask)) - 1)))
		addr &= ~((1ull << (VTD_PAGE_SHIFT + mask)) - 1);
	struct qi_desc desc = dmar_rules::qi_dev_iotlb_desc(sid, qdep, addr, mask);
	qi_submit_sync(&desc, iommu);
}

extern "C" void dmar_disable_qi(struct intel_iommu *iommu)
{
	if (!dmar_rules::ecap_qis(iommu->ecap))
		return;
	RawSpinLockIrqSaveGuard guard(iommu->register_lock);
	if (!(gsts(iommu) & dmar_gcmd::qie))
		return;
	// Give the hardware the time-out to finish what is queued; go on
	// regardless.
	const u64 start = get_cycles();
	const u64 timeout = dmar_rules::operation_timeout_cycles(tsc_khz);
	while (dmar_readl(iommu, dmar_reg::iqt) != dmar_readl(iommu, dmar_reg::iqh) && get_cycles() - start < timeout)
		cpu_relax();
	iommu->gcmd &= ~dmar_gcmd::qie;
	dmar_writel(iommu, dmar_reg::gcmd, iommu->gcmd);
	dmar_wait_op([&] { return !(gsts(iommu) & dmar_gcmd::qie); });
}

extern "C" int dmar_enable_qi(struct intel_iommu *iommu)
{
	if (!dmar_rules::ecap_qis(iommu->ecap))
		return -ENOENT;
	// Interrupt and DMA remapping both ask: the first one sets it up.
	if (iommu->qi)
		return 0;

	auto *qi = static_cast<struct q_inval *>(kzalloc(sizeof(struct q_inval), GFP_ATOMIC));
	if (!qi)
		return -ENOMEM;
	struct page *desc_page = alloc_pages_node(iommu->node, gfp_t(GFP_ATOMIC) | GFP_ZERO, 0);
	if (!desc_page) {
		kfree(qi);
		return -ENOMEM;
	}
	qi->desc = static_cast<struct qi_desc *>(page_address(desc_page));
	qi->desc_status = static_cast<int *>(kzalloc(QI_LENGTH * sizeof(int), GFP_ATOMIC));
	if (!qi->desc_status) {
		free_pages(reinterpret_cast<unsigned long>(qi->desc), 0);
		kfree(qi);
		return -ENOMEM;
	}
	raw_spin_lock_init(&qi->q_lock);
	iommu->qi = qi;
	__dmar_enable_qi(iommu);
	return 0;
}

extern "C" int dmar_reenable_qi(struct intel_iommu *iommu)
{
	if (!dmar_rules::ecap_qis(iommu->ecap) || !iommu->qi)
		return -ENOENT;
	// Turned off first; started again with empty indices.
	dmar_disable_qi(iommu);
	__dmar_enable_qi(iommu);
	return 0;
}

// ---------------------------------------------------------------------
// Fault reporting.

extern "C" void dmar_msi_unmask(struct irq_data *data)
{
	auto *iommu = static_cast<struct intel_iommu *>(irq_data_get_irq_handler_data(data));
	RawSpinLockIrqSaveGuard guard(iommu->register_lock);
	dmar_writel(iommu, dmar_reg::fectl, 0);
	// Read back so that the write has reached the unit.
	(void)dmar_readl(iommu, dmar_reg::fectl);
}

extern "C" void dmar_msi_mask(struct irq_data *data)
{
	auto *iommu = static_cast<struct intel_iommu *>(irq_data_get_irq_handler_data(data));
	RawSpinLockIrqSaveGuard guard(iommu->register_lock);
	dmar_writel(iommu, dmar_reg::fectl, DMAR_FECTL_IM);
	(void)dmar_readl(iommu, dmar_reg::fectl);
}

extern "C" void dmar_msi_write(int irq, struct msi_msg *msg)
{
	auto *iommu = static_cast<struct intel_iommu *>(irq_get_handler_data(static_cast<unsigned>(irq)));
	RawSpinLockIrqSaveGuard guard(iommu->register_lock);
	dmar_writel(iommu, dmar_reg::fedata, msg->data);
	dmar_writel(iommu, dmar_reg::feaddr, msg->address_lo);
	dmar_writel(iommu, dmar_reg::feuaddr, msg->address_hi);
}

extern "C" void dmar_msi_read(int irq, struct msi_msg *msg)
{
	auto *iommu = static_cast<struct intel_iommu *>(irq_get_handler_data(static_cast<unsigned>(irq)));
	RawSpinLockIrqSaveGuard guard(iommu->register_lock);
	msg->data = dmar_readl(iommu, dmar_reg::fedata);
	msg->address_lo = dmar_readl(iommu, dmar_reg::feaddr);
	msg->address_hi = dmar_readl(iommu, dmar_reg::feuaddr);
}

namespace {

void dmar_fault_do_one(const dmar_rules::fault_record &r)
{
	const auto reason = dmar_rules::fault_reason(r.reason);
	const unsigned bus = r.source_id >> 8, dev = (r.source_id >> 3) & 0x1F, fn = r.source_id & 7;
	if (reason.kind == dmar_rules::fault_kind::intr_remap)
		pr_err("INTR-REMAP: Request device [[%02x:%02x.%d] fault index %llx\n"
		       "INTR-REMAP:[fault reason %02d] %s\n",
		       bus, dev, fn, static_cast<unsigned long long>(r.addr >> 48), r.reason, reason.text);
	else
		pr_err("DMAR:[%s] Request device [%02x:%02x.%d] fault addr %llx \n"
		       "DMAR:[fault reason %02d] %s\n",
		       r.read ? "DMA Read" : "DMA Write", bus, dev, fn, static_cast<unsigned long long>(r.addr),
		       r.reason, reason.text);
}

} // namespace

extern "C" irqreturn_t dmar_fault(int, void *dev_id)
{
	auto *iommu = static_cast<struct intel_iommu *>(dev_id);
	RawSpinLockIrqSaveGuard guard(iommu->register_lock);
	const u32 fault_status = dmar_readl(iommu, dmar_reg::fsts);
	if (fault_status)
		pr_err("DRHD: handling fault status reg %x\n", fault_status);
	if (!(fault_status & dmar_fsts::ppf))
		return IRQ_HANDLED;

	const unsigned reg = dmar_rules::cap_fault_reg_offset(iommu->cap);
	const unsigned num = dmar_rules::cap_num_fault_regs(iommu->cap);
	unsigned index = dmar_rules::fault_start_index(fault_status, num);
	// Records are walked from the first pending one until one is not
	// pending; the walk wraps after the last register. Each record is
	// cleared before the next is read, so the walk ends.
	for (;;) {
		const unsigned off = reg + index * 16;
		const u32 word3 = dmar_readl(iommu, off + 12);
		if (!(word3 & dmar_rules::DMA_FRCD_F))
			break;
		const auto rec =
			dmar_rules::decode_fault_record(dmar_readq(iommu, off), dmar_readl(iommu, off + 8), word3);
		dmar_writel(iommu, off + 12, dmar_rules::DMA_FRCD_F);
		guard.call_unlocked([&] { dmar_fault_do_one(rec); });
		index = dmar_rules::next_fault_index(index, num);
	}
	dmar_writel(iommu, dmar_reg::fsts, dmar_fsts::pfo | dmar_fsts::ppf);
	return IRQ_HANDLED;
}

extern "C" int dmar_set_interrupt(struct intel_iommu *iommu)
{
	if (iommu->irq)
		return 0;
	const unsigned int irq = irq_alloc_hwirqs(1, -1);
	if (!irq) {
		pr_err("IOMMU: no free vectors\n");
		return -EINVAL;
	}
	irq_set_handler_data(irq, iommu);
	iommu->irq = irq;
	if (int ret = arch_setup_dmar_msi(irq)) {
		irq_set_handler_data(irq, nullptr);
		iommu->irq = 0;
		irq_free_hwirqs(irq, 1);
		return ret;
	}
	int ret = request_threaded_irq(irq, dmar_fault, nullptr, IRQH_NO_THREAD, iommu->name, iommu);
	if (ret) {
		pr_err("IOMMU: can't request irq\n");
		// Without its handler the unit has no interrupt: a later call
		// tries again instead of answering that it has one.
		irq_set_handler_data(irq, nullptr);
		iommu->irq = 0;
		irq_free_hwirqs(irq, 1);
	}
	return ret;
}

extern "C" int enable_drhd_fault_handling(void)
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	for_each_iommu(iommu, drhd)
	{
		if (int ret = dmar_set_interrupt(iommu)) {
			pr_err("DRHD %Lx: failed to enable fault, interrupt, ret %d\n",
			       static_cast<unsigned long long>(drhd->reg_base_addr), ret);
			return -1;
		}
		// Faults from before the interrupt was there are logged and
		// cleared now.
		dmar_fault(static_cast<int>(iommu->irq), iommu);
		const u32 fault_status = dmar_readl(iommu, dmar_reg::fsts);
		dmar_writel(iommu, dmar_reg::fsts, fault_status);
	}
	return 0;
}
