// AMD IOMMU discovery and start-up: the IVRS table becomes the system-wide
// tables (device table, alias table, IOMMU lookup, interrupt-table lookup,
// the IO-APIC and HPET maps, unity maps and exclusion ranges), each IOMMU's
// registers are programmed, and a state machine that three callers advance
// (the platform's IOMMU detection, the interrupt-remapping core and the
// platform's IOMMU hook) takes the IOMMUs from the table to translated DMA.
// Also the boot options, suspend and resume, shutdown and the chipset
// work-arounds.
//
// The state machine runs on the boot processor during boot; suspend and
// resume run on one processor with interrupts off. After start-up the
// tables change only under the locks of the command queue, the domains and
// the interrupt tables.
#include "amd_iommu_types.h"

#include <acpi/acpixf.h>
#include <acpi/actbl.h>
#include <asm/gart.h>
#include <asm/io_apic.h>
#include <asm/iommu.h>
#include <asm/irq_remapping.h>
#include <asm/page.h>
#include <asm/pci-direct.h>
#include <asm/processor.h>
#include <asm/x86_init.h>
#include <varno/acpi.h>
#include <varno/amd-iommu.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/iomap.h>
#include <varno/iommu.h>
#include <varno/ioport.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/syscore_ops.h>

using namespace amd_iommu_rules;
using state = iommu_init_state;

extern "C" {

u16 amd_iommu_last_bdf;
struct dev_table_entry *amd_iommu_dev_table;
u16 *amd_iommu_alias_table;
struct amd_iommu **amd_iommu_rlookup_table;
struct irq_remap_table **irq_lookup_table;
unsigned long *amd_iommu_pd_alloc_bitmap;
LIST_HEAD(amd_iommu_list);
struct amd_iommu *amd_iommus[MAX_IOMMUS];
int amd_iommus_present;
LIST_HEAD(amd_iommu_unity_map);
LIST_HEAD(ioapic_map);
LIST_HEAD(hpet_map);
struct kmem_cache *amd_iommu_irq_cache;
DEFINE_RWLOCK(amd_iommu_devtable_lock);

bool amd_iommu_iotlb_sup = true;
bool amd_iommu_np_cache;
bool amd_iommu_v2_present;
bool amd_iommu_pc_present;
u32 amd_iommu_max_pasid = ~0u;
int amd_iommu_max_glx_val = -1;
bool amd_iommu_irq_remap;
bool amd_iommu_dump;
bool amd_iommu_unmap_flush;
bool amd_iommu_force_isolation;
bool amd_iommu_disabled;
bool amd_iommu_detected;

} // extern "C"

namespace {

constexpr int EARLY_MAP_SIZE = 4;

constinit state init_state = state::IOMMU_START_STATE;

// Sizes of the tables, fixed in the parse.
constinit u32 dev_table_size;
constinit u32 alias_table_size;
constinit u32 rlookup_table_size;

// The "ivrs_ioapic" and "ivrs_hpet" entries, kept until the parse adds
// them to the special maps.
constinit struct devid_map early_ioapic_map[EARLY_MAP_SIZE];
constinit struct devid_map early_hpet_map[EARLY_MAP_SIZE];
constinit int early_ioapic_map_size;
constinit int early_hpet_map_size;
constinit bool cmdline_maps;

const char *const IOMMU_NAME = "AMD-Vi";

template <typename F>
void for_each_iommu(F f)
{
	struct amd_iommu *iommu;
	list_for_each_entry(iommu, &amd_iommu_list, list)
		f(iommu);
}

// ---- Boot options -----------------------------------------------------

int __init parse_amd_iommu_dump(char *)
{
	amd_iommu_dump = true;
	return 1;
}

int __init parse_amd_iommu_options(char *str)
{
	const amd_iommu_words w = parse_amd_iommu_option(str);
	if (w.fullflush)
		amd_iommu_unmap_flush = true;
	if (w.off)
		amd_iommu_disabled = true;
	if (w.force_isolation)
		amd_iommu_force_isolation = true;
	return 1;
}

int __init parse_ivrs_map(char *str, struct devid_map *map, int *size, const char *what)
{
	ivrs_map_option o;
	if (!parse_ivrs_map_option(str, &o)) {
		pr_err("AMD-Vi: Invalid command line: ivrs_%s%s\n", what, str);
		return 1;
	}
	if (*size == EARLY_MAP_SIZE) {
		if (map == early_ioapic_map)
			pr_err("AMD-Vi: Early IOAPIC map overflow - ignoring ivrs_ioapic%s\n", str);
		else
			pr_err("AMD-Vi: Early HPET map overflow - ignoring ivrs_hpet%s\n", str);
		return 1;
	}
	cmdline_maps = true;
	map[*size].id = o.id;
	map[*size].devid = o.devid;
	map[*size].cmd_line = true;
	*size += 1;
	return 1;
}

int __init parse_ivrs_ioapic(char *str) { return parse_ivrs_map(str, early_ioapic_map, &early_ioapic_map_size, "ioapic"); }

int __init parse_ivrs_hpet(char *str) { return parse_ivrs_map(str, early_hpet_map, &early_hpet_map_size, "hpet"); }

// ---- Registers --------------------------------------------------------

void iommu_feature_enable(struct amd_iommu *iommu, u8 bit)
{
	const u32 ctrl = iommu_readl(iommu, MMIO_CONTROL_OFFSET);
	iommu_writel(iommu, MMIO_CONTROL_OFFSET, ctrl | (1u << bit));
}

void iommu_feature_disable(struct amd_iommu *iommu, u8 bit)
{
	const u32 ctrl = iommu_readl(iommu, MMIO_CONTROL_OFFSET);
	iommu_writel(iommu, MMIO_CONTROL_OFFSET, ctrl & ~(1u << bit));
}

void iommu_feature_set(struct amd_iommu *iommu, bool on, u8 bit)
{
	if (on)
		iommu_feature_enable(iommu, bit);
	else
		iommu_feature_disable(iommu, bit);
}

void iommu_set_inv_tlb_timeout(struct amd_iommu *iommu, u32 timeout)
{
	u32 ctrl = iommu_readl(iommu, MMIO_CONTROL_OFFSET);
	ctrl &= ~CTRL_INV_TO_MASK;
	ctrl |= (timeout << CONTROL_INV_TIMEOUT) & CTRL_INV_TO_MASK;
	iommu_writel(iommu, MMIO_CONTROL_OFFSET, ctrl);
}

void iommu_disable(struct amd_iommu *iommu)
{
	// A parse that failed at this IOMMU's window left it unmapped, and
	// the failure path disables every IOMMU on the list.
	if (!iommu->mmio_base)
		return;
	iommu_feature_disable(iommu, CONTROL_CMDBUF_EN);
	iommu_feature_disable(iommu, CONTROL_EVT_INT_EN);
	iommu_feature_disable(iommu, CONTROL_EVT_LOG_EN);
	iommu_feature_disable(iommu, CONTROL_IOMMU_EN);
}

void iommu_init_flags(struct amd_iommu *iommu)
{
	iommu_feature_set(iommu, iommu->acpi_flags & IVHD_FLAG_HT_TUN_EN_MASK, CONTROL_HT_TUN_EN);
	iommu_feature_set(iommu, iommu->acpi_flags & IVHD_FLAG_PASSPW_EN_MASK, CONTROL_PASSPW_EN);
	iommu_feature_set(iommu, iommu->acpi_flags & IVHD_FLAG_RESPASSPW_EN_MASK, CONTROL_RESPASSPW_EN);
	iommu_feature_set(iommu, iommu->acpi_flags & IVHD_FLAG_ISOC_EN_MASK, CONTROL_ISOC_EN);
	iommu_feature_enable(iommu, CONTROL_COHERENT_EN);
	iommu_set_inv_tlb_timeout(iommu, CTRL_INV_TO_1S);
}

void iommu_set_device_table(struct amd_iommu *iommu)
{
	iommu_writeq(iommu, MMIO_DEV_TABLE_OFFSET, __pa(amd_iommu_dev_table) | ((dev_table_size >> 12) - 1));
}

void iommu_enable_command_buffer(struct amd_iommu *iommu)
{
	iommu_writeq(iommu, MMIO_CMD_BUF_OFFSET, __pa(iommu->cmd_buf) | MMIO_BUFFER_LENGTH_CODE);
	iommu_feature_disable(iommu, CONTROL_CMDBUF_EN);
	iommu_writel(iommu, MMIO_CMD_HEAD_OFFSET, 0);
	iommu_writel(iommu, MMIO_CMD_TAIL_OFFSET, 0);
	iommu_feature_enable(iommu, CONTROL_CMDBUF_EN);
	iommu->cmd_buf_size &= ~CMD_BUFFER_UNINITIALIZED;
}

void iommu_enable_event_buffer(struct amd_iommu *iommu)
{
	iommu_writeq(iommu, MMIO_EVT_BUF_OFFSET, __pa(iommu->evt_buf) | MMIO_BUFFER_LENGTH_CODE);
	iommu_writel(iommu, MMIO_EVT_HEAD_OFFSET, 0);
	iommu_writel(iommu, MMIO_EVT_TAIL_OFFSET, 0);
	iommu_feature_enable(iommu, CONTROL_EVT_LOG_EN);
}

void iommu_set_exclusion_range(struct amd_iommu *iommu)
{
	if (!iommu->exclusion_start)
		return;
	const exclusion_regs r = exclusion_registers(iommu->exclusion_start, iommu->exclusion_length);
	iommu_writeq(iommu, MMIO_EXCL_BASE_OFFSET, r.base);
	iommu_writeq(iommu, MMIO_EXCL_LIMIT_OFFSET, r.limit);
}

// Also the resume path: every register from the kept tables.
void iommu_enable_one(struct amd_iommu *iommu)
{
	iommu_disable(iommu);
	iommu_init_flags(iommu);
	iommu_set_device_table(iommu);
	iommu_enable_command_buffer(iommu);
	iommu_enable_event_buffer(iommu);
	iommu_set_exclusion_range(iommu);
	iommu_feature_enable(iommu, CONTROL_IOMMU_EN);
	iommu_flush_all_caches(iommu);
}

void enable_iommus(void) { for_each_iommu(iommu_enable_one); }

void disable_iommus(void) { for_each_iommu(iommu_disable); }

void iommu_enable_ppr_log(struct amd_iommu *iommu)
{
	if (!iommu->ppr_log)
		return;
	iommu_writeq(iommu, MMIO_PPR_LOG_OFFSET, __pa(iommu->ppr_log) | MMIO_BUFFER_LENGTH_CODE);
	iommu_writel(iommu, MMIO_PPR_HEAD_OFFSET, 0);
	iommu_writel(iommu, MMIO_PPR_TAIL_OFFSET, 0);
	iommu_feature_enable(iommu, CONTROL_PPFLOG_EN);
	iommu_feature_enable(iommu, CONTROL_PPR_EN);
}

void iommu_enable_gt(struct amd_iommu *iommu)
{
	if (!iommu_feature(iommu, FEATURE_GT))
		return;
	iommu_feature_enable(iommu, CONTROL_GT_EN);
}

void enable_iommus_v2(void)
{
	for_each_iommu([](struct amd_iommu *iommu) {
		iommu_enable_ppr_log(iommu);
		iommu_enable_gt(iommu);
	});
}

// ---- Buffers and the register window ------------------------------------

u8 *alloc_log_pages(u32 size)
{
	return reinterpret_cast<u8 *>(__get_free_pages(static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO, get_order(size)));
}

void free_log_pages(u8 *buf, u32 size)
{
	if (buf)
		free_pages(reinterpret_cast<unsigned long>(buf), get_order(size));
}

u8 *iommu_map_mmio_space(u64 address, u64 size)
{
	if (!request_mem_region(address, size, "amd_iommu")) {
		pr_err("AMD-Vi: Can not reserve memory region %llx-%llx for mmio\n", static_cast<unsigned long long>(address),
		       static_cast<unsigned long long>(size));
		pr_err("AMD-Vi: This is a BIOS bug. Please contact your hardware vendor\n");
		return nullptr;
	}
	auto *base = static_cast<u8 *>(ioremap_nocache(address, size));
	if (!base)
		release_mem_region(address, size);
	return base;
}

void free_iommu_one(struct amd_iommu *iommu)
{
	if (iommu->int_enabled) {
		free_irq(iommu->dev->irq, iommu);
		pci_disable_msi(iommu->dev);
		iommu->int_enabled = false;
	}
	free_log_pages(iommu->cmd_buf, CMD_BUFFER_SIZE);
	free_log_pages(iommu->evt_buf, EVT_BUFFER_SIZE);
	free_log_pages(iommu->ppr_log, PPR_LOG_SIZE);
	if (iommu->mmio_base) {
		iounmap(iommu->mmio_base);
		release_mem_region(iommu->mmio_phys, iommu->mmio_phys_end);
	}
}

void __init free_iommu_all(void)
{
	struct amd_iommu *iommu, *next;
	list_for_each_entry_safe(iommu, next, &amd_iommu_list, list) {
		list_del(&iommu->list);
		free_iommu_one(iommu);
		kfree(iommu);
	}
	for (auto &slot : amd_iommus)
		slot = nullptr;
	amd_iommus_present = 0;
}

// ---- The special devices ----------------------------------------------

int __init add_special_device(u8 type, u8 id, u16 devid, bool cmd_line)
{
	struct list_head *list;
	if (type == IVHD_SPECIAL_IOAPIC)
		list = &ioapic_map;
	else if (type == IVHD_SPECIAL_HPET)
		list = &hpet_map;
	else
		return -EINVAL;

	struct devid_map *entry;
	list_for_each_entry(entry, list, list) {
		if (!(entry->id == id && entry->cmd_line))
			continue;
		pr_info("AMD-Vi: Command-line override present for %s id %d - ignoring\n",
			type == IVHD_SPECIAL_IOAPIC ? "IOAPIC" : "HPET", id);
		return 0;
	}
	entry = static_cast<struct devid_map *>(kzalloc(sizeof(*entry), GFP_KERNEL));
	if (!entry)
		return -ENOMEM;
	entry->id = id;
	entry->devid = devid;
	entry->cmd_line = cmd_line;
	list_add_tail(&entry->list, list);
	return 0;
}

int __init add_early_maps(void)
{
	for (int i = 0; i < early_ioapic_map_size; i++)
		if (const int ret = add_special_device(IVHD_SPECIAL_IOAPIC, early_ioapic_map[i].id,
						       early_ioapic_map[i].devid, early_ioapic_map[i].cmd_line))
			return ret;
	for (int i = 0; i < early_hpet_map_size; i++)
		if (const int ret = add_special_device(IVHD_SPECIAL_HPET, early_hpet_map[i].id,
						       early_hpet_map[i].devid, early_hpet_map[i].cmd_line))
			return ret;
	return 0;
}

// The first IO-APIC map entry of an IO-APIC id, or -1.
int get_ioapic_devid(int id)
{
	struct devid_map *entry;
	list_for_each_entry(entry, &ioapic_map, list)
		if (entry->id == id)
			return entry->devid;
	return -1;
}

bool __init check_ioapic_information(void)
{
	const char *fw_bug = cmdline_maps ? "" : "[Firmware Bug]: ";
	const bool ret = amd_iommu_rules::check_ioapic_information(
		nr_ioapics, [](int idx) { return mpc_ioapic_id(idx); }, get_ioapic_devid,
		[&](int id) { pr_err("%sAMD-Vi: IOAPIC[%d] not in IVRS table\n", fw_bug, id); },
		[&] { pr_err("%sAMD-Vi: No southbridge IOAPIC found\n", fw_bug); });
	if (!ret)
		pr_err("AMD-Vi: Disabling interrupt remapping\n");
	return ret;
}

// ---- The IVRS parse ---------------------------------------------------

void set_dev_entry_bit(u16 devid, u32 bit) { amd_iommu_rules::set_dev_entry_bit(amd_iommu_dev_table[devid], bit); }

void set_iommu_for_device(struct amd_iommu *iommu, u16 devid) { amd_iommu_rlookup_table[devid] = iommu; }

constexpr const char *ivhd_entry_name(u8 type)
{
	switch (type) {
	case IVHD_DEV_ALL:
		return "DEV_ALL\t\t\t";
	case IVHD_DEV_SELECT:
		return "DEV_SELECT\t\t\t";
	case IVHD_DEV_SELECT_RANGE_START:
		return "DEV_SELECT_RANGE_START\t";
	case IVHD_DEV_RANGE_END:
		return "DEV_RANGE_END\t\t";
	case IVHD_DEV_ALIAS:
		return "DEV_ALIAS\t\t\t";
	case IVHD_DEV_ALIAS_RANGE:
		return "DEV_ALIAS_RANGE\t\t";
	case IVHD_DEV_EXT_SELECT:
		return "DEV_EXT_SELECT\t\t";
	case IVHD_DEV_EXT_SELECT_RANGE:
		return "DEV_EXT_SELECT_RANGE\t";
	default:
		return nullptr;
	}
}

// Applies one IOMMU's IVHD entries to the tables. Device ids past the
// tables (an alias target or a special device the first pass did not
// count) are left alone rather than written beyond the tables.
struct ivhd_apply {
	struct amd_iommu *iommu;

	void dump(const ivhd_entry &e) const
	{
		if (!amd_iommu_dump)
			return;
		if (e.type == IVHD_DEV_SPECIAL) {
			const u8 variety = static_cast<u8>(e.ext >> 24);
			const u16 devid = static_cast<u16>(e.ext >> 8);
			const char *var = variety == IVHD_SPECIAL_IOAPIC ? "IOAPIC"
					  : variety == IVHD_SPECIAL_HPET ? "HPET"
									 : "UNKNOWN";
			pr_info("AMD-Vi:   DEV_SPECIAL(%s[%d])\t\tdevid: %02x:%02x.%x\n", var,
				static_cast<int>(e.ext & 0xff), devid_bus(devid), devid_slot(devid), devid_func(devid));
			return;
		}
		const char *name = ivhd_entry_name(e.type);
		if (!name)
			return;
		const u16 to = static_cast<u16>(e.ext >> 8);
		switch (e.type) {
		case IVHD_DEV_ALL:
			pr_info("AMD-Vi:   %s flags: %02x\n", name, e.flags);
			break;
		case IVHD_DEV_RANGE_END:
			pr_info("AMD-Vi:   %s devid: %02x:%02x.%x\n", name, devid_bus(e.devid), devid_slot(e.devid),
				devid_func(e.devid));
			break;
		case IVHD_DEV_ALIAS:
		case IVHD_DEV_ALIAS_RANGE:
			pr_info("AMD-Vi:   %s devid: %02x:%02x.%x flags: %02x devid_to: %02x:%02x.%x\n", name,
				devid_bus(e.devid), devid_slot(e.devid), devid_func(e.devid), e.flags, devid_bus(to),
				devid_slot(to), devid_func(to));
			break;
		case IVHD_DEV_EXT_SELECT:
		case IVHD_DEV_EXT_SELECT_RANGE:
			pr_info("AMD-Vi:   %s devid: %02x:%02x.%x flags: %02x ext: %08x\n", name, devid_bus(e.devid),
				devid_slot(e.devid), devid_func(e.devid), e.flags, e.ext);
			break;
		default:
			pr_info("AMD-Vi:   %s devid: %02x:%02x.%x flags: %02x\n", name, devid_bus(e.devid),
				devid_slot(e.devid), devid_func(e.devid), e.flags);
			break;
		}
	}

	void set_dev_entry_from_acpi(u16 devid, u8 flags) const
	{
		if (devid > amd_iommu_last_bdf)
			return;
		apply_ivhd_flags(amd_iommu_dev_table[devid], flags);
		set_iommu_for_device(iommu, devid);
	}

	void set_alias(u16 devid, u16 alias) const
	{
		if (devid > amd_iommu_last_bdf || alias > amd_iommu_last_bdf)
			return;
		amd_iommu_alias_table[devid] = alias;
	}

	int add_special_device(u8 variety, u8 handle, u16 devid) const
	{
		return ::add_special_device(variety, handle, devid, false);
	}
};

// The range register of an IVHD's IOMMU, read before the PCI core runs.
u32 __init ivhd_range_register(const ivhd_header &h)
{
	return read_pci_config(devid_bus(h.devid), devid_slot(h.devid), devid_func(h.devid),
			       static_cast<u8>(h.cap_ptr + MMIO_RANGE_OFFSET));
}

int __init init_iommu_from_acpi(struct amd_iommu *iommu, const u8 *block, const ivhd_header &h)
{
	if (const int ret = add_early_maps())
		return ret;
	iommu->acpi_flags = h.flags;

	// DEV_ALL means every device id; the end-of-block fill covers the
	// IOMMU's own range, read from its range register now rather than
	// after the PCI core has run.
	ivhd_apply sink{iommu};
	if (const int ret = apply_ivhd_entries(block, h.length, 0, amd_iommu_last_bdf, sink))
		return ret;

	const u32 range = ivhd_range_register(h);
	iommu->first_device = static_cast<u16>((MMIO_GET_BUS(range) << 8) | MMIO_GET_FD(range));
	iommu->last_device = static_cast<u16>((MMIO_GET_BUS(range) << 8) | MMIO_GET_LD(range));
	return 0;
}

int __init init_iommu_one(struct amd_iommu *iommu, const u8 *block, const ivhd_header &h)
{
	spin_lock_init(&iommu->lock);
	list_add_tail(&iommu->list, &amd_iommu_list);
	// The IVHD walk stops before a 33rd IOMMU.
	iommu->index = amd_iommus_present++;
	amd_iommus[iommu->index] = iommu;

	iommu->devid = h.devid;
	iommu->cap_ptr = h.cap_ptr;
	iommu->pci_seg = h.pci_seg;
	iommu->mmio_phys = h.mmio_phys;
	iommu->mmio_phys_end = mmio_window_size(h.efr);
	iommu->mmio_base = iommu_map_mmio_space(iommu->mmio_phys, iommu->mmio_phys_end);
	if (!iommu->mmio_base)
		return -ENOMEM;

	iommu->cmd_buf = alloc_log_pages(CMD_BUFFER_SIZE);
	if (!iommu->cmd_buf)
		return -ENOMEM;
	iommu->cmd_buf_size = CMD_BUFFER_SIZE | CMD_BUFFER_UNINITIALIZED;
	iommu->evt_buf = alloc_log_pages(EVT_BUFFER_SIZE);
	if (!iommu->evt_buf)
		return -ENOMEM;
	iommu->evt_buf_size = EVT_BUFFER_SIZE;
	iommu->int_enabled = false;

	if (const int ret = init_iommu_from_acpi(iommu, block, h))
		return ret;

	for (u32 devid = iommu->first_device; devid <= iommu->last_device && devid <= amd_iommu_last_bdf; devid++)
		set_iommu_for_device(iommu, static_cast<u16>(devid));
	// The IOMMU neither translates nor remaps its own requests, though its
	// range covers it: its interrupt message must stay in plain form.
	if (iommu->devid <= amd_iommu_last_bdf)
		amd_iommu_rlookup_table[iommu->devid] = nullptr;
	return 0;
}

int __init init_iommu_all(const u8 *table, u32 length)
{
	bool exact;
	const int ret = for_each_ivhd(
		table, length, &exact,
		[&](const u8 *p, const ivhd_header &h) {
			if (amd_iommu_dump) {
				pr_info("AMD-Vi: device: %02x:%02x.%01x cap: %04x seg: %d flags: %01x info %04x\n",
					devid_bus(h.devid), devid_slot(h.devid), devid_func(h.devid), h.cap_ptr,
					h.pci_seg, h.flags, h.info);
				pr_info("AMD-Vi:        mmio-addr: %016llx\n", static_cast<unsigned long long>(h.mmio_phys));
			}
			auto *iommu = static_cast<struct amd_iommu *>(kzalloc(sizeof(struct amd_iommu), GFP_KERNEL));
			if (!iommu)
				return -ENOMEM;
			return init_iommu_one(iommu, p, h);
		},
		[] { WARN(1, "AMD-Vi: System has more IOMMUs than supported by this driver\n"); });
	WARN_ON(!exact);
	return ret;
}

// Exclusion ranges and unity maps.
struct memory_definitions {
	int error = 0;

	void exclusion(const ivmd_range &r)
	{
		for (u32 devid = r.devid_start; devid <= r.devid_end; devid++) {
			struct amd_iommu *iommu = amd_iommu_rlookup_table[devid];
			if (!iommu)
				continue;
			set_dev_entry_bit(static_cast<u16>(devid), DEV_ENTRY_EX);
			iommu->exclusion_start = r.range_start;
			iommu->exclusion_length = r.range_length;
		}
	}

	void unity(const ivmd_range &r)
	{
		const unity_range u = unity_map_bounds(r.range_start, r.range_length, r.flags);
		if (!u.valid) {
			pr_err("[Firmware Bug]: AMD-Vi: IVMD range %016llx length %llx wraps the address space - ignoring\n",
			       static_cast<unsigned long long>(r.range_start), static_cast<unsigned long long>(r.range_length));
			return;
		}
		auto *e = static_cast<struct unity_map_entry *>(kzalloc(sizeof(struct unity_map_entry), GFP_KERNEL));
		if (!e) {
			error = -ENOMEM;
			return;
		}
		e->devid_start = static_cast<u16>(r.devid_start);
		e->devid_end = static_cast<u16>(r.devid_end);
		e->address_start = u.address_start;
		e->address_end = u.address_end;
		e->prot = u.prot;
		if (amd_iommu_dump) {
			const char *s = r.type == ACPI_IVMD_TYPE	   ? "IVMD_TYPEi\t\t\t"
					: r.type == ACPI_IVMD_TYPE_RANGE ? "IVMD_TYPE_RANGE\t\t"
									 : "IVMD_TYPE_ALL\t\t";
			pr_info("AMD-Vi: %s devid_start: %02x:%02x.%x devid_end: %02x:%02x.%x range_start: %016llx "
				"range_end: %016llx flags: %x\n",
				s, devid_bus(e->devid_start), devid_slot(e->devid_start), devid_func(e->devid_start),
				devid_bus(e->devid_end), devid_slot(e->devid_end), devid_func(e->devid_end),
				static_cast<unsigned long long>(e->address_start),
				static_cast<unsigned long long>(e->address_end), r.flags);
		}
		list_add_tail(&e->list, &amd_iommu_unity_map);
	}
};

void free_unity_maps(void)
{
	struct unity_map_entry *entry, *next;
	list_for_each_entry_safe(entry, next, &amd_iommu_unity_map, list) {
		list_del(&entry->list);
		kfree(entry);
	}
}

template <typename T>
T *alloc_table(u32 size, bool zero)
{
	return reinterpret_cast<T *>(__get_free_pages(zero ? static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO : static_cast<gfp_t>(GFP_KERNEL), get_order(size)));
}

template <typename T>
void free_table(T *&table, u32 size)
{
	if (table)
		free_pages(reinterpret_cast<unsigned long>(table), get_order(size));
	table = nullptr;
}

// The parse proper, between mapping and releasing the table.
int __init parse_ivrs(const u8 *p, u32 length)
{
	if (ivrs_checksum(p, length))
		return -ENODEV;

	amd_iommu_last_bdf = find_last_devid(p, length, ivhd_range_register);
	dev_table_size = tbl_size(sizeof(struct dev_table_entry), amd_iommu_last_bdf);
	alias_table_size = tbl_size(sizeof(u16), amd_iommu_last_bdf);
	rlookup_table_size = tbl_size(sizeof(struct amd_iommu *), amd_iommu_last_bdf);

	amd_iommu_dev_table = alloc_table<struct dev_table_entry>(dev_table_size, true);
	amd_iommu_alias_table = alloc_table<u16>(alias_table_size, false);
	amd_iommu_rlookup_table = alloc_table<struct amd_iommu *>(rlookup_table_size, true);
	amd_iommu_pd_alloc_bitmap = alloc_table<unsigned long>(MAX_DOMAIN_ID / 8, true);
	if (!amd_iommu_dev_table || !amd_iommu_alias_table || !amd_iommu_rlookup_table || !amd_iommu_pd_alloc_bitmap)
		return -ENOMEM;
	for (u32 i = 0; i <= amd_iommu_last_bdf; i++)
		amd_iommu_alias_table[i] = static_cast<u16>(i);
	// Domain id 0 is never handed out.
	amd_iommu_pd_alloc_bitmap[0] = 1;

	if (const int ret = init_iommu_all(p, length))
		return ret;

	if (amd_iommu_irq_remap)
		amd_iommu_irq_remap = check_ioapic_information();

	if (amd_iommu_irq_remap) {
		amd_iommu_irq_cache = kmem_cache_create("irq_remap_cache", IRQ_TABLE_SIZE, IRQ_TABLE_ALIGNMENT, 0, nullptr);
		if (!amd_iommu_irq_cache)
			return -ENOMEM;
		irq_lookup_table = alloc_table<struct irq_remap_table *>(rlookup_table_size, true);
		if (!irq_lookup_table)
			return -ENOMEM;
	}

	memory_definitions defs;
	for_each_memory_definition(p, length, amd_iommu_last_bdf, defs);
	if (defs.error)
		return defs.error;

	if (amd_iommu_irq_remap)
		for (u32 devid = 0; devid <= amd_iommu_last_bdf; devid++)
			set_dev_entry_bit(static_cast<u16>(devid), DEV_ENTRY_IRQ_TBL_EN);
	return 0;
}

// ---- The states -------------------------------------------------------

// Maps the IVRS early: 0, -ENODEV when there is none, failure (reported)
// on any other error.
int __init get_ivrs(struct acpi_table_header **ivrs_base, acpi_size *ivrs_size, int failure)
{
	const acpi_status status = acpi_get_table_with_size("IVRS", 1, ivrs_base, ivrs_size);
	if (status == AE_NOT_FOUND)
		return -ENODEV;
	if (ACPI_FAILURE(status)) {
		pr_err("AMD-Vi: IVRS table error: %s\n", acpi_format_exception(status));
		return failure;
	}
	return 0;
}

int __init detect_ivrs(void)
{
	struct acpi_table_header *ivrs_base;
	acpi_size ivrs_size;
	if (const int ret = get_ivrs(&ivrs_base, &ivrs_size, -ENODEV))
		return ret;
	early_acpi_os_unmap_memory(ivrs_base, ivrs_size);
	pci_request_acs();
	if (!disable_irq_remap)
		amd_iommu_irq_remap = true;
	return 0;
}

int __init early_amd_iommu_init(void)
{
	if (!amd_iommu_detected)
		return -ENODEV;
	struct acpi_table_header *ivrs_base;
	acpi_size ivrs_size;
	if (const int ret = get_ivrs(&ivrs_base, &ivrs_size, -EINVAL))
		return ret;
	const u32 length = ivrs_base->length < ivrs_size ? ivrs_base->length : static_cast<u32>(ivrs_size);
	const int ret = parse_ivrs(reinterpret_cast<const u8 *>(ivrs_base), length);
	early_acpi_os_unmap_memory(ivrs_base, ivrs_size);
	return ret;
}

void __init print_iommu_info(void)
{
	for_each_iommu([](struct amd_iommu *iommu) {
		if (!iommu->dev)
			return;
		pr_info("AMD-Vi: Found IOMMU at %s cap 0x%hx\n", dev_name(&iommu->dev->dev), iommu->cap_ptr);
		if (iommu->cap & (1u << IOMMU_CAP_EFR)) {
			pr_info("AMD-Vi:  Extended features: ");
			for (unsigned int i = 0; i < sizeof(feat_str) / sizeof(feat_str[0]); i++)
				if (iommu_feature(iommu, 1ULL << i))
					pr_cont(" %s", feat_str[i]);
			pr_cont("\n");
		}
	});
	if (irq_remapping_enabled)
		pr_info("AMD-Vi: Interrupt remapping enabled\n");
}

bool is_rd890_iommu(const struct pci_dev *pdev)
{
	return pdev->vendor == PCI_VENDOR_ID_ATI_RD890 && pdev->device == PCI_DEVICE_ID_RD890_IOMMU;
}

u32 iommu_read_l1(struct amd_iommu *iommu, u16 l1, u8 address)
{
	u32 val;
	pci_write_config_dword(iommu->dev, IOMMU_L1_INDEX, address | (static_cast<u32>(l1) << 16));
	pci_read_config_dword(iommu->dev, IOMMU_L1_DATA, &val);
	return val;
}

void iommu_write_l1(struct amd_iommu *iommu, u16 l1, u8 address, u32 val)
{
	const u32 index = address | (static_cast<u32>(l1) << 16);
	pci_write_config_dword(iommu->dev, IOMMU_L1_INDEX, index | (1u << 31));
	pci_write_config_dword(iommu->dev, IOMMU_L1_DATA, val);
	pci_write_config_dword(iommu->dev, IOMMU_L1_INDEX, index);
}

u32 iommu_read_l2(struct amd_iommu *iommu, u8 address)
{
	u32 val;
	pci_write_config_dword(iommu->dev, IOMMU_L2_INDEX, address);
	pci_read_config_dword(iommu->dev, IOMMU_L2_DATA, &val);
	return val;
}

void iommu_write_l2(struct amd_iommu *iommu, u8 address, u32 val)
{
	pci_write_config_dword(iommu->dev, IOMMU_L2_INDEX, address | 0x100u);
	pci_write_config_dword(iommu->dev, IOMMU_L2_DATA, val);
}

// The RD890 forgets its IOMMU set-up across suspend: keep it.
void __init rd890_save_state(struct amd_iommu *iommu)
{
	iommu->root_pdev = pci_get_domain_bus_and_slot(0, iommu->dev->bus->number, PCI_DEVFN(0, 0));
	pci_read_config_dword(iommu->dev, iommu->cap_ptr + 4, &iommu->stored_addr_lo);
	pci_read_config_dword(iommu->dev, iommu->cap_ptr + 8, &iommu->stored_addr_hi);
	iommu->stored_addr_lo &= ~1u;
	for (int i = 0; i < IOMMU_L1_GROUPS; i++)
		for (int j = 0; j < IOMMU_L1_REGISTERS; j++)
			iommu->stored_l1[i][j] = iommu_read_l1(iommu, static_cast<u16>(i), static_cast<u8>(j));
	for (int i = 0; i < IOMMU_L2_REGISTERS; i++)
		iommu->stored_l2[i] = iommu_read_l2(iommu, static_cast<u8>(i));
}

void iommu_apply_resume_quirks(struct amd_iommu *iommu)
{
	if (!iommu->dev || !is_rd890_iommu(iommu->dev) || !iommu->root_pdev)
		return;
	u32 ioc_feature_control;
	pci_write_config_dword(iommu->root_pdev, 0x60, 0x75 | (1 << 7));
	pci_read_config_dword(iommu->root_pdev, 0x64, &ioc_feature_control);
	if (!(ioc_feature_control & 1))
		pci_write_config_dword(iommu->root_pdev, 0x64, ioc_feature_control | 1);
	pci_write_config_dword(iommu->dev, iommu->cap_ptr + 4, iommu->stored_addr_lo);
	pci_write_config_dword(iommu->dev, iommu->cap_ptr + 8, iommu->stored_addr_hi);
	for (int i = 0; i < IOMMU_L1_GROUPS; i++)
		for (int j = 0; j < IOMMU_L1_REGISTERS; j++)
			iommu_write_l1(iommu, static_cast<u16>(i), static_cast<u8>(j), iommu->stored_l1[i][j]);
	for (int i = 0; i < IOMMU_L2_REGISTERS; i++)
		iommu_write_l2(iommu, static_cast<u8>(i), iommu->stored_l2[i]);
	pci_write_config_dword(iommu->dev, iommu->cap_ptr + 4, iommu->stored_addr_lo | 1);
}

void __init amd_iommu_erratum_746_workaround(struct amd_iommu *iommu)
{
	if (boot_cpu_data.x86 != 0x15 || boot_cpu_data.x86_model < 0x10 || boot_cpu_data.x86_model > 0x1f)
		return;
	u32 value;
	pci_write_config_dword(iommu->dev, IOMMU_L2_INDEX, 0x90);
	pci_read_config_dword(iommu->dev, IOMMU_L2_DATA, &value);
	if (value & (1u << 2))
		return;
	pci_write_config_dword(iommu->dev, IOMMU_L2_INDEX, 0x90 | (1u << 8));
	pci_write_config_dword(iommu->dev, IOMMU_L2_DATA, value | 4);
	pr_info("AMD-Vi: Applying erratum 746 workaround for IOMMU at %s\n", dev_name(&iommu->dev->dev));
	pci_write_config_dword(iommu->dev, IOMMU_L2_INDEX, 0x90);
}

int __init iommu_init_pci(struct amd_iommu *iommu)
{
	iommu->dev = pci_get_domain_bus_and_slot(0, devid_bus(iommu->devid), iommu->devid & 0xff);
	if (!iommu->dev)
		return -ENODEV;

	// A capability offset from the firmware that the configuration space
	// refuses reads as zero.
	u32 range = 0, misc = 0;
	pci_read_config_dword(iommu->dev, iommu->cap_ptr, &iommu->cap);
	pci_read_config_dword(iommu->dev, iommu->cap_ptr + MMIO_RANGE_OFFSET, &range);
	pci_read_config_dword(iommu->dev, iommu->cap_ptr + MMIO_MISC_OFFSET, &misc);
	iommu->first_device = static_cast<u16>((MMIO_GET_BUS(range) << 8) | MMIO_GET_FD(range));
	iommu->last_device = static_cast<u16>((MMIO_GET_BUS(range) << 8) | MMIO_GET_LD(range));

	if (!(iommu->cap & (1u << IOMMU_CAP_IOTLB)))
		amd_iommu_iotlb_sup = false;

	const u64 low = iommu_readl(iommu, MMIO_EXT_FEATURES);
	const u64 high = iommu_readl(iommu, MMIO_EXT_FEATURES + 4);
	iommu->features = (high << 32) | low;

	if (iommu_feature(iommu, FEATURE_GT)) {
		const u32 max_pasid = pasid_limit(iommu->features);
		if (max_pasid < amd_iommu_max_pasid)
			amd_iommu_max_pasid = max_pasid;
		const int glxval = glx_value(iommu->features);
		if (amd_iommu_max_glx_val == -1 || glxval < amd_iommu_max_glx_val)
			amd_iommu_max_glx_val = glxval;
	}
	if (iommu_feature(iommu, FEATURE_GT) && iommu_feature(iommu, FEATURE_PPR)) {
		iommu->is_iommu_v2 = true;
		amd_iommu_v2_present = true;
	}
	if (iommu_feature(iommu, FEATURE_PPR)) {
		iommu->ppr_log = alloc_log_pages(PPR_LOG_SIZE);
		if (!iommu->ppr_log)
			return -ENOMEM;
	}
	if (iommu->cap & (1u << IOMMU_CAP_NPCACHE))
		amd_iommu_np_cache = true;

	init_iommu_perf_ctr(iommu);

	if (is_rd890_iommu(iommu->dev))
		rd890_save_state(iommu);
	amd_iommu_erratum_746_workaround(iommu);
	return pci_enable_device(iommu->dev);
}

int __init amd_iommu_init_pci(void)
{
	int ret = 0;
	struct amd_iommu *iommu;
	list_for_each_entry(iommu, &amd_iommu_list, list) {
		ret = iommu_init_pci(iommu);
		if (ret)
			break;
	}
	const int devices = amd_iommu_init_devices();
	print_iommu_info();
	return ret ? ret : devices;
}

int iommu_setup_msi(struct amd_iommu *iommu)
{
	const int r = pci_enable_msi_range(iommu->dev, 1, 1);
	if (r < 0)
		return r;
	if (const int ret = request_threaded_irq(iommu->dev->irq, amd_iommu_int_handler, amd_iommu_int_thread, 0,
						 IOMMU_NAME, iommu)) {
		pci_disable_msi(iommu->dev);
		return ret;
	}
	iommu->int_enabled = true;
	return 0;
}

int iommu_init_msi(struct amd_iommu *iommu)
{
	if (!iommu->int_enabled) {
		// An IOMMU whose PCI function the PCI stage did not find stays
		// on the list when remapping keeps the tables: resume meets it.
		if (!iommu->dev || !pci_find_capability(iommu->dev, PCI_CAP_ID_MSI))
			return -ENODEV;
		if (const int ret = iommu_setup_msi(iommu))
			return ret;
	}
	iommu_feature_enable(iommu, CONTROL_EVT_INT_EN);
	if (iommu->ppr_log)
		iommu_feature_enable(iommu, CONTROL_PPFINT_EN);
	return 0;
}

int amd_iommu_enable_interrupts(void)
{
	struct amd_iommu *iommu;
	list_for_each_entry(iommu, &amd_iommu_list, list)
		if (const int ret = iommu_init_msi(iommu))
			return ret;
	return 0;
}

void __init init_device_table_dma(void)
{
	for (u32 devid = 0; devid <= amd_iommu_last_bdf; devid++) {
		set_dev_entry_bit(static_cast<u16>(devid), DEV_ENTRY_VALID);
		set_dev_entry_bit(static_cast<u16>(devid), DEV_ENTRY_TRANSLATION);
	}
}

// Translation off again but the interrupt tables kept.
void __init uninit_device_table_dma(void)
{
	for (u32 devid = 0; devid <= amd_iommu_last_bdf; devid++) {
		amd_iommu_dev_table[devid].data[0] = 0;
		amd_iommu_dev_table[devid].data[1] = 0;
	}
}

int __init amd_iommu_init_dma(void)
{
	const int ret = iommu_pass_through ? amd_iommu_init_passthrough() : amd_iommu_init_dma_ops();
	if (ret)
		return ret;
	init_device_table_dma();
	for_each_iommu(iommu_flush_all_caches);
	bus_set_iommu(&pci_bus_type, &amd_iommu_ops);
	amd_iommu_init_notifier();
	return 0;
}

int amd_iommu_suspend(void)
{
	disable_iommus();
	return 0;
}

void amd_iommu_resume(void)
{
	for_each_iommu(iommu_apply_resume_quirks);
	enable_iommus();
	enable_iommus_v2();
	amd_iommu_enable_interrupts();
}

constinit struct syscore_ops amd_iommu_syscore_ops = {{nullptr, nullptr}, amd_iommu_suspend, amd_iommu_resume, nullptr};
constinit bool syscore_pending;

int __init state_next(void)
{
	int ret = 0;
	switch (init_state) {
	case state::IOMMU_START_STATE:
		if (detect_ivrs()) {
			init_state = state::IOMMU_NOT_FOUND;
			ret = -ENODEV;
		} else {
			init_state = state::IOMMU_IVRS_DETECTED;
		}
		break;
	case state::IOMMU_IVRS_DETECTED:
		ret = early_amd_iommu_init();
		init_state = ret ? state::IOMMU_INIT_ERROR : state::IOMMU_ACPI_FINISHED;
		break;
	case state::IOMMU_ACPI_FINISHED:
		enable_iommus();
		// The remapping core enables with interrupts off, where the
		// syscore list's mutex may not be taken: the PCI stage, which
		// runs long before any suspend can, registers then.
		if (irqs_disabled())
			syscore_pending = true;
		else
			register_syscore_ops(&amd_iommu_syscore_ops);
		x86_platform.iommu_shutdown = disable_iommus;
		init_state = state::IOMMU_ENABLED;
		break;
	case state::IOMMU_ENABLED:
		if (syscore_pending) {
			register_syscore_ops(&amd_iommu_syscore_ops);
			syscore_pending = false;
		}
		ret = amd_iommu_init_pci();
		init_state = ret ? state::IOMMU_INIT_ERROR : state::IOMMU_PCI_INIT;
		enable_iommus_v2();
		break;
	case state::IOMMU_PCI_INIT:
		ret = amd_iommu_enable_interrupts();
		init_state = ret ? state::IOMMU_INIT_ERROR : state::IOMMU_INTERRUPTS_EN;
		break;
	case state::IOMMU_INTERRUPTS_EN:
		ret = amd_iommu_init_dma();
		init_state = ret ? state::IOMMU_INIT_ERROR : state::IOMMU_DMA_OPS;
		break;
	case state::IOMMU_DMA_OPS:
		init_state = state::IOMMU_INITIALIZED;
		break;
	case state::IOMMU_INITIALIZED:
		break;
	case state::IOMMU_NOT_FOUND:
	case state::IOMMU_INIT_ERROR:
		ret = -EINVAL;
		break;
	}
	return ret;
}

int __init iommu_go_to_state(state target)
{
	int ret = 0;
	while (init_state != target) {
		ret = state_next();
		if (init_state == state::IOMMU_NOT_FOUND || init_state == state::IOMMU_INIT_ERROR)
			break;
	}
	return ret;
}

void __init free_on_init_error(void)
{
	free_table(irq_lookup_table, rlookup_table_size);
	if (amd_iommu_irq_cache) {
		kmem_cache_destroy(amd_iommu_irq_cache);
		amd_iommu_irq_cache = nullptr;
	}
	free_table(amd_iommu_rlookup_table, rlookup_table_size);
	free_table(amd_iommu_alias_table, alias_table_size);
	free_table(amd_iommu_dev_table, dev_table_size);
	free_iommu_all();
	gart_iommu_init();
}

} // namespace

extern "C" {

void amd_iommu_apply_erratum_63(u16 devid) { apply_erratum_63(amd_iommu_dev_table[devid]); }

bool amd_iommu_v2_supported(void) { return amd_iommu_v2_present; }
EXPORT_SYMBOL(amd_iommu_v2_supported);

int amd_iommu_supported(void) { return amd_iommu_irq_remap; }

int __init amd_iommu_detect(void)
{
	if (no_iommu || (iommu_detected && !gart_iommu_aperture))
		return -ENODEV;
	if (amd_iommu_disabled)
		return -ENODEV;
	if (const int ret = iommu_go_to_state(state::IOMMU_IVRS_DETECTED))
		return ret;
	amd_iommu_detected = true;
	iommu_detected = 1;
	x86_init.iommu.iommu_init = amd_iommu_init;
	return 0;
}

int __init amd_iommu_init(void)
{
	const int ret = iommu_go_to_state(state::IOMMU_INITIALIZED);
	if (!ret)
		return 0;
	amd_iommu_uninit_devices();
	free_table(amd_iommu_pd_alloc_bitmap, MAX_DOMAIN_ID / 8);
	free_unity_maps();
	if (irq_remapping_enabled) {
		// The interrupt tables stay in use: only translation goes.
		uninit_device_table_dma();
		for_each_iommu(iommu_flush_all_caches);
	} else {
		disable_iommus();
		free_on_init_error();
	}
	return ret;
}

int __init amd_iommu_prepare(void) { return iommu_go_to_state(state::IOMMU_ACPI_FINISHED); }

int __init amd_iommu_enable(void)
{
	if (const int ret = iommu_go_to_state(state::IOMMU_ENABLED))
		return ret;
	irq_remapping_enabled = 1;
	return 0;
}

void amd_iommu_disable(void) { disable_iommus(); }

int amd_iommu_reenable(int)
{
	amd_iommu_resume();
	return 0;
}

int amd_iommu_enable_faulting(void) { return 0; }

IOMMU_INIT_FINISH(amd_iommu_detect, gart_iommu_hole_init, nullptr, nullptr);

} // extern "C"

__setup("amd_iommu_dump", parse_amd_iommu_dump);
__setup("amd_iommu=", parse_amd_iommu_options);
__setup("ivrs_ioapic", parse_ivrs_ioapic);
__setup("ivrs_hpet", parse_ivrs_hpet);
