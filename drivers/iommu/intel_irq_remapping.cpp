// Interrupt remapping on Intel VT-d units: each unit that can remap gets a
// table of 65,536 entries, and IO-APIC routing entries, MSI messages and
// HPET messages then carry only an index into it; the entry holds the
// vector, the destination and the requester allowed to raise it. The
// interrupt-remapping core calls in through intel_irq_remap_ops.
//
// Lock order: dmar_global_lock (read, around scope lookups), then
// irq_2_ir_lock (raw, interrupts off), then a unit's q_lock inside the
// invalidation that follows every entry change.
#include "dmar_internal.h"

#include <asm/apic.h>
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/io_apic.h>
#include <asm/irq_remapping.h>
#include <asm/page.h>
#include <asm/pci-direct.h>
#include <asm/processor.h>
#include <asm/timex.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/dmar.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/intel-iommu.h>
#include <varno/irq.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/msi.h>
#include <varno/panic.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

// The IO-APICs and HPET blocks each unit covers: filled once while
// enabling, read afterwards.
constinit struct ioapic_scope ir_ioapic[MAX_IO_APICS];
constinit int ir_ioapic_num;
constinit struct hpet_scope ir_hpet[MAX_HPET_TBS];
constinit int ir_hpet_num;

namespace {

// Over every table's bit set, every entry write and every irq_2_iommu.
DEFINE_RAW_SPINLOCK(irq_2_ir_lock);

struct irq_2_iommu *irq_iommu_of(unsigned int irq)
{
	struct irq_cfg *cfg = irq_cfg(irq);
	return cfg ? &cfg->irq_2_iommu : nullptr;
}

int qi_flush_iec(struct intel_iommu *iommu, int index, int mask)
{
	struct qi_desc desc = dmar_rules::qi_iec_desc(true, static_cast<u16>(index), static_cast<u8>(mask));
	return qi_submit_sync(&desc, iommu);
}

// Each half as one 64-bit store: the unit may read the entry at any time.
void write_irte_halves(struct irte *dst, const struct irte &src)
{
	const dmar_rules::irte_halves h = dmar_rules::irte_raw(src);
	auto *raw = reinterpret_cast<u64 *>(dst);
	__atomic_store_n(&raw[0], h.low, __ATOMIC_RELAXED);
	__atomic_store_n(&raw[1], h.high, __ATOMIC_RELAXED);
}

bool x2apic_capable() { return boot_cpu_has(X86_FEATURE_X2APIC); }

} // namespace

// ---------------------------------------------------------------------
// Entries.

extern "C" int get_irte(int irq, struct irte *entry)
{
	struct irq_2_iommu *irq_iommu = irq_iommu_of(static_cast<unsigned>(irq));
	if (!entry || !irq_iommu)
		return -1;
	RawSpinLockIrqSaveGuard guard(irq_2_ir_lock);
	if (!irq_iommu->iommu)
		return -1;
	*entry = irq_iommu->iommu->ir_table->base[irq_iommu->irte_index + irq_iommu->sub_handle];
	return 0;
}

extern "C" int alloc_irte(struct intel_iommu *iommu, int irq, u16 count)
{
	struct irq_cfg *cfg = irq_cfg(static_cast<unsigned>(irq));
	if (!count || !cfg || !iommu->ir_table)
		return -1;
	const unsigned mask = dmar_rules::irte_block_mask(count);
	const unsigned max_mask = dmar_rules::ecap_max_handle_mask(iommu->ecap);
	if (mask > max_mask) {
		pr_err("Requested mask %x exceeds the max invalidation handle mask value %Lx\n", mask,
		       static_cast<unsigned long long>(max_mask));
		return -1;
	}
	RawSpinLockIrqSaveGuard guard(irq_2_ir_lock);
	int index = bitmap_find_free_region(iommu->ir_table->bitmap, INTR_REMAP_TABLE_ENTRIES, static_cast<int>(mask));
	if (index < 0) {
		pr_warn("IR%d: can't allocate an IRTE\n", iommu->seq_id);
		return index;
	}
	cfg->remapped = 1;
	cfg->irq_2_iommu.iommu = iommu;
	cfg->irq_2_iommu.irte_index = static_cast<u16>(index);
	cfg->irq_2_iommu.sub_handle = 0;
	cfg->irq_2_iommu.irte_mask = static_cast<u8>(mask);
	return index;
}

extern "C" int modify_irte(int irq, struct irte *irte_modified)
{
	struct irq_2_iommu *irq_iommu = irq_iommu_of(static_cast<unsigned>(irq));
	if (!irq_iommu)
		return -1;
	RawSpinLockIrqSaveGuard guard(irq_2_ir_lock);
	struct intel_iommu *iommu = irq_iommu->iommu;
	if (!iommu)
		return -1;
	const int index = irq_iommu->irte_index + irq_iommu->sub_handle;
	struct irte *irte = &iommu->ir_table->base[index];
	write_irte_halves(irte, *irte_modified);
	if (!dmar_rules::ecap_coherent(iommu->ecap))
		clflush_cache_range(irte, sizeof(*irte));
	return qi_flush_iec(iommu, index, 0);
}

namespace {

// The block of the irq's first entry is zeroed and released; later irqs
// of a block own nothing.
int clear_entries_locked(struct irq_2_iommu *irq_iommu)
{
	lockdep_assert_held(&irq_2_ir_lock);
	if (irq_iommu->sub_handle)
		return 0;
	struct intel_iommu *iommu = irq_iommu->iommu;
	const int index = irq_iommu->irte_index;
	const int count = 1 << irq_iommu->irte_mask;
	struct irte *start = &iommu->ir_table->base[index];
	for (int i = 0; i < count; i++)
		write_irte_halves(&start[i], irte{});
	bitmap_release_region(iommu->ir_table->bitmap, index, irq_iommu->irte_mask);
	return qi_flush_iec(iommu, index, irq_iommu->irte_mask);
}

} // namespace

extern "C" int free_irte(int irq)
{
	struct irq_cfg *cfg = irq_cfg(static_cast<unsigned>(irq));
	if (!cfg)
		return -1;
	RawSpinLockIrqSaveGuard guard(irq_2_ir_lock);
	int rc = 0;
	if (cfg->irq_2_iommu.iommu)
		rc = clear_entries_locked(&cfg->irq_2_iommu);
	cfg->irq_2_iommu = {};
	// The configuration no longer names an entry: a later use of the irq
	// starts from the native path.
	cfg->remapped = 0;
	return rc;
}

namespace {

// Binds irq to entry index + sub_handle of a block another irq owns.
void set_irte_irq(unsigned int irq, struct intel_iommu *iommu, u16 index, u16 sub_handle)
{
	struct irq_cfg *cfg = irq_cfg(irq);
	RawSpinLockIrqSaveGuard guard(irq_2_ir_lock);
	cfg->remapped = 1;
	cfg->irq_2_iommu.iommu = iommu;
	cfg->irq_2_iommu.irte_index = index;
	cfg->irq_2_iommu.sub_handle = sub_handle;
	cfg->irq_2_iommu.irte_mask = 0;
}

// The unit covering the IO-APIC or HPET block id of a scope table.
template <typename Scope, int N>
struct intel_iommu *unit_of(const Scope (&table)[N], unsigned int id)
{
	for (const Scope &s : table)
		if (s.iommu && s.id == id)
			return s.iommu;
	return nullptr;
}

struct intel_iommu *map_ioapic_to_ir(unsigned int apic) { return unit_of(ir_ioapic, apic); }
struct intel_iommu *map_hpet_to_ir(u8 hpet_id) { return unit_of(ir_hpet, hpet_id); }

struct intel_iommu *map_dev_to_ir(struct pci_dev *dev)
{
	struct dmar_drhd_unit *drhd = dmar_find_matched_drhd_unit(dev);
	return drhd ? drhd->iommu : nullptr;
}

// The source identity; no validation when "intremap=nosid" was given.
void set_irte_sid(struct irte &e, unsigned svt, unsigned sq, u16 sid)
{
	if (disable_sourceid_checking)
		svt = SVT_NO_VERIFY;
	e.svt = svt & 3;
	e.sq = sq & 3;
	e.sid = sid;
}

// The recorded requester (bus << 8 | devfn) of the IO-APIC or HPET block
// id in a scope table, 0 when none is recorded.
template <typename Scope, int N>
u16 recorded_sid(const Scope (&table)[N], unsigned int id)
{
	ReadSemGuard guard(dmar_global_lock);
	for (const Scope &s : table)
		if (s.iommu && s.id == id)
			return static_cast<u16>((s.bus << 8) | s.devfn);
	return 0;
}

int set_ioapic_sid(struct irte &f, unsigned int apic)
{
	const u16 sid = recorded_sid(ir_ioapic, apic);
	if (sid == 0) {
		pr_warn("Failed to set source-id of IOAPIC (%d)\n", apic);
		return -1;
	}
	set_irte_sid(f, SVT_VERIFY_SID_SQ, SQ_ALL_16, sid);
	return 0;
}

int set_hpet_sid(struct irte &f, u8 id)
{
	const u16 sid = recorded_sid(ir_hpet, id);
	if (sid == 0) {
		pr_warn("Failed to set source-id of HPET block (%d)\n", id);
		return -1;
	}
	// The HPET block's function bits are not checked.
	auto s = dmar_rules::source_hpet(static_cast<u8>(sid >> 8), static_cast<u8>(sid));
	set_irte_sid(f, s.svt, s.sq, s.sid);
	return 0;
}

int set_msi_sid(struct irte &f, struct pci_dev *dev)
{
	if (pci_is_pcie(dev) || !dev->bus->parent) {
		auto s = dmar_rules::source_own(dev->bus->number, static_cast<u8>(dev->devfn));
		set_irte_sid(f, s.svt, s.sq, s.sid);
		return 0;
	}
	struct pci_dev *bridge = pci_find_upstream_pcie_bridge(dev);
	if (!bridge)
		return 0;
	dmar_rules::irte_source s;
	if (pci_is_pcie(bridge))
		// A PCI Express-to-PCI bridge may present any requester of its
		// buses as its own.
		s = dmar_rules::source_bus_range(bridge->bus->number, dev->bus->number);
	else
		s = dmar_rules::source_own(bridge->bus->number, static_cast<u8>(bridge->devfn));
	set_irte_sid(f, s.svt, s.sq, s.sid);
	return 0;
}

// A fresh entry for vector and destination, in the APIC driver's modes.
struct irte prepare_irte(int vector, unsigned int dest)
{
	return dmar_rules::irte_prepare(static_cast<u8>(vector), dmar_rules::irte_dest(dest, x2apic_mode),
					apic->irq_dest_mode, static_cast<u8>(apic->irq_delivery_mode));
}

} // namespace

// ---------------------------------------------------------------------
// Scopes of IO-APICs and HPET blocks.

namespace {

u8 secondary_bus_of(u8 bus, u8 device, u8 function)
{
	return read_pci_config_byte(bus, device, function, PCI_SECONDARY_BUS);
}

int ir_parse_one_hpet_scope(const acpi_dmar_device_scope *scope, struct intel_iommu *iommu,
			    const struct acpi_dmar_hardware_unit *drhd)
{
	if (ir_hpet_num == MAX_HPET_TBS) {
		pr_warn("Exceeded Max HPET blocks\n");
		return -1;
	}
	u8 bus, devfn;
	dmar_rules::scope_requester(scope, secondary_bus_of, &bus, &devfn);
	pr_info("HPET id %d under DRHD base 0x%Lx\n", scope->enumeration_id,
		static_cast<unsigned long long>(drhd->address));
	ir_hpet[ir_hpet_num] = {iommu, scope->enumeration_id, bus, devfn};
	ir_hpet_num++;
	return 0;
}

int ir_parse_one_ioapic_scope(const acpi_dmar_device_scope *scope, struct intel_iommu *iommu,
			      const struct acpi_dmar_hardware_unit *drhd)
{
	if (ir_ioapic_num == MAX_IO_APICS) {
		pr_warn("Exceeded Max IO APICS\n");
		return -1;
	}
	u8 bus, devfn;
	dmar_rules::scope_requester(scope, secondary_bus_of, &bus, &devfn);
	pr_info("IOAPIC id %d under DRHD base  0x%Lx IOMMU %d\n", scope->enumeration_id,
		static_cast<unsigned long long>(drhd->address), iommu->seq_id);
	ir_ioapic[ir_ioapic_num] = {iommu, scope->enumeration_id, bus, devfn};
	ir_ioapic_num++;
	return 0;
}

} // namespace

extern "C" int ir_parse_ioapic_hpet_scope(struct acpi_dmar_header *header, struct intel_iommu *iommu)
{
	auto *drhd = reinterpret_cast<const struct acpi_dmar_hardware_unit *>(header);
	const u8 *start = reinterpret_cast<const u8 *>(drhd + 1);
	const u8 *end = reinterpret_cast<const u8 *>(header) + header->length;
	int ret = 0;
	dmar_rules::for_each_scope(start, end, [&](const acpi_dmar_device_scope *scope) {
		if (scope->entry_type == ACPI_DMAR_SCOPE_TYPE_IOAPIC)
			ret = ir_parse_one_ioapic_scope(scope, iommu, drhd);
		else if (scope->entry_type == ACPI_DMAR_SCOPE_TYPE_HPET)
			ret = ir_parse_one_hpet_scope(scope, iommu, drhd);
		return ret != 0;
	});
	return ret;
}

// 1 when every IO-APIC is covered by a unit that can remap; 0 when no
// unit can; -1 on a parse failure or an uncovered IO-APIC.
extern "C" int parse_ioapics_under_ir(void)
{
	bool ir_supported = false;
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	for_each_iommu(iommu, drhd)
	{
		if (!dmar_rules::ecap_ir_support(iommu->ecap))
			continue;
		if (ir_parse_ioapic_hpet_scope(drhd->hdr, iommu))
			return -1;
		ir_supported = true;
	}
	if (!ir_supported)
		return 0;
	for (int ioapic_idx = 0; ioapic_idx < nr_ioapics; ioapic_idx++) {
		const int ioapic_id = mpc_ioapic_id(ioapic_idx);
		if (!map_ioapic_to_ir(static_cast<unsigned>(ioapic_id))) {
			pr_err("[Firmware Bug]: ioapic %d has no mapping iommu, interrupt remapping will be disabled\n",
			       ioapic_id);
			return -1;
		}
	}
	return 1;
}

// ---------------------------------------------------------------------
// Units on and off.

namespace {

u32 gsts(const struct intel_iommu *iommu) { return dmar_readl(iommu, dmar_reg::gsts); }

void iommu_set_irq_remapping(struct intel_iommu *iommu, int mode)
{
	const u64 addr = __pa(iommu->ir_table->base);
	{
		RawSpinLockIrqSaveGuard guard(iommu->register_lock);
		dmar_writeq(iommu, dmar_reg::irta, dmar_rules::irta_value(addr, mode));
		// The pointer bit stays in the shadow like the enable bits.
		iommu->gcmd |= dmar_gcmd::sirtp;
		dmar_writel(iommu, dmar_reg::gcmd, iommu->gcmd);
		dmar_wait_op([&] { return gsts(iommu) & dmar_gcmd::sirtp; });
	}
	// Whatever the unit cached of an older table goes.
	qi_global_iec(iommu);

	u32 sts;
	{
		RawSpinLockIrqSaveGuard guard(iommu->register_lock);
		// Interrupts in the compatibility format are blocked from now on.
		iommu->gcmd |= dmar_gcmd::ire;
		iommu->gcmd &= ~dmar_gcmd::cfi;
		dmar_writel(iommu, dmar_reg::gcmd, iommu->gcmd);
		dmar_wait_op([&] { return gsts(iommu) & dmar_gcmd::ire; });
		sts = gsts(iommu);
	}
	WARN(sts & dmar_gcmd::cfi, "Compatibility-format IRQs enabled despite intr remapping;\n"
				   "you are vulnerable to IRQ injection.\n");
}

void iommu_disable_irq_remapping(struct intel_iommu *iommu)
{
	if (!dmar_rules::ecap_ir_support(iommu->ecap))
		return;
	// Nothing the unit cached may outlive remapping.
	qi_global_iec(iommu);
	RawSpinLockIrqSaveGuard guard(iommu->register_lock);
	if (!(gsts(iommu) & dmar_gcmd::ire))
		return;
	iommu->gcmd &= ~dmar_gcmd::ire;
	dmar_writel(iommu, dmar_reg::gcmd, iommu->gcmd);
	dmar_wait_op([&] { return !(gsts(iommu) & dmar_gcmd::ire); });
}

int intel_setup_irq_remapping(struct intel_iommu *iommu)
{
	if (iommu->ir_table)
		return 0;
	auto *table = static_cast<struct ir_table *>(kzalloc(sizeof(struct ir_table), GFP_ATOMIC));
	if (!table)
		return -ENOMEM;
	struct page *pages = alloc_pages_node(iommu->node, gfp_t(GFP_ATOMIC) | GFP_ZERO, INTR_REMAP_PAGE_ORDER);
	if (!pages) {
		pr_err("IR%d: failed to allocate pages of order %d\n", iommu->seq_id, INTR_REMAP_PAGE_ORDER);
		kfree(table);
		return -ENOMEM;
	}
	auto *bitmap = static_cast<unsigned long *>(
		kcalloc(BITS_TO_LONGS(INTR_REMAP_TABLE_ENTRIES), sizeof(long), GFP_ATOMIC));
	if (!bitmap) {
		pr_err("IR%d: failed to allocate bitmap\n", iommu->seq_id);
		__free_pages(pages, INTR_REMAP_PAGE_ORDER);
		kfree(table);
		return -ENOMEM;
	}
	table->base = static_cast<struct irte *>(page_address(pages));
	table->bitmap = bitmap;
	iommu->ir_table = table;
	return 0;
}

void intel_ir_io_apic_print_entries(unsigned int apic, unsigned int nr_entries)
{
	printk(KERN_DEBUG " NR Indx Fmt Mask Trig IRR Pol Stat Indx2 Zero Vect:\n");
	for (unsigned int i = 0; i <= nr_entries; i++) {
		struct IO_APIC_route_entry entry = ioapic_read_entry(static_cast<int>(apic), static_cast<int>(i));
		u64 raw;
		static_assert(sizeof(raw) == sizeof(entry));
		memcpy(&raw, &entry, sizeof(raw));
		const auto ir = dmar_rules::ir_ioapic_entry_from_raw(raw);
		printk(KERN_DEBUG " %02x %04X ", i, unsigned(ir.index));
		pr_cont("%1d   %1d    %1d    %1d   %1d   %1d    %1d     %1X    %02X\n", int(ir.format), int(ir.mask),
			int(ir.trigger), int(ir.irr), int(ir.polarity), int(ir.delivery_status), int(ir.index2),
			unsigned(ir.zero), unsigned(ir.vector));
	}
}

} // namespace

extern "C" int intel_irq_remapping_supported(void)
{
	if (disable_irq_remap)
		return 0;
	if (irq_remap_broken) {
		printk(KERN_WARNING "This system BIOS has enabled interrupt remapping\n"
				    "on a chipset that contains an erratum making that\n"
				    "feature unstable.  To maintain system stability\n"
				    "interrupt remapping is being disabled.  Please\n"
				    "contact your BIOS vendor for an update\n");
		add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
		disable_irq_remap = 1;
		return 0;
	}
	if (!dmar_ir_support())
		return 0;
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	for_each_iommu(iommu, drhd)
	{
		if (!dmar_rules::ecap_ir_support(iommu->ecap))
			return 0;
	}
	return 1;
}

extern "C" int intel_enable_irq_remapping(void)
{
	const bool x2apic_present = x2apic_capable();
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	bool setup = false;
	int eim = 0;

	auto fail = [&] {
		if (x2apic_present)
			pr_warn("Failed to enable irq remapping.  You are vulnerable to irq-injection attacks.\n");
		return -1;
	};

	if (parse_ioapics_under_ir() != 1) {
		printk(KERN_INFO "Not enable interrupt remapping\n");
		return fail();
	}

	if (x2apic_present) {
		pr_info("Queued invalidation will be enabled to support x2apic and Intr-remapping.\n");
		eim = dmar_rules::ir_x2apic_mode(true, dmar_tbl, static_cast<u8>(dmar_table_flags()), no_x2apic_optout);
		if (!eim)
			pr_warn("Your BIOS is broken and requested that x2apic be disabled.\n"
				"This will slightly decrease performance.\n"
				"Use 'intremap=no_x2apic_optout' to override BIOS request.\n");
	}

	// What the firmware left running is stopped before the tables change.
	for_each_iommu(iommu, drhd)
	{
		if (iommu->qi)
			continue;
		dmar_fault(-1, iommu);
		iommu_disable_irq_remapping(iommu);
		dmar_disable_qi(iommu);
	}

	if (eim) {
		for_each_iommu(iommu, drhd)
		{
			if (dmar_rules::ecap_ir_support(iommu->ecap) && !dmar_rules::ecap_eim_support(iommu->ecap)) {
				printk(KERN_INFO "DRHD %Lx: EIM not supported by DRHD,  ecap %Lx\n",
				       static_cast<unsigned long long>(drhd->reg_base_addr),
				       static_cast<unsigned long long>(iommu->ecap));
				return fail();
			}
		}
	}

	for_each_iommu(iommu, drhd)
	{
		if (int ret = dmar_enable_qi(iommu)) {
			pr_err("DRHD %Lx: failed to enable queued,  invalidation, ecap %Lx, ret %d\n",
			       static_cast<unsigned long long>(drhd->reg_base_addr),
			       static_cast<unsigned long long>(iommu->ecap), ret);
			return fail();
		}
	}

	for_each_iommu(iommu, drhd)
	{
		if (!dmar_rules::ecap_ir_support(iommu->ecap))
			continue;
		if (intel_setup_irq_remapping(iommu)) {
			// Remapping stays off: the units already turned on would
			// otherwise block every interrupt still written in the
			// compatibility format.
			if (setup)
				disable_irq_remapping();
			return fail();
		}
		iommu_set_irq_remapping(iommu, eim);
		setup = true;
	}
	if (!setup)
		return fail();

	irq_remapping_enabled = 1;
	x86_io_apic_ops.print_entries = intel_ir_io_apic_print_entries;
	pr_info("Enabled IRQ remapping in %s mode\n", eim ? "x2apic" : "xapic");
	return eim ? IRQ_REMAP_X2APIC_MODE : IRQ_REMAP_XAPIC_MODE;
}

extern "C" void disable_irq_remapping(void)
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	for_each_iommu(iommu, drhd)
	{
		iommu_disable_irq_remapping(iommu);
	}
}

extern "C" int reenable_irq_remapping(int eim)
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	bool setup = false;
	for_each_iommu(iommu, drhd)
	{
		if (iommu->qi)
			dmar_reenable_qi(iommu);
	}
	for_each_iommu(iommu, drhd)
	{
		// A unit whose table could not be had at boot stays off.
		if (!dmar_rules::ecap_ir_support(iommu->ecap) || !iommu->ir_table)
			continue;
		iommu_set_irq_remapping(iommu, eim);
		setup = true;
	}
	return setup ? 0 : -1;
}

// ---------------------------------------------------------------------
// Operations on interrupts.

extern "C" int intel_setup_ioapic_entry(int irq, struct IO_APIC_route_entry *route_entry, unsigned int destination,
					int vector, struct io_apic_irq_attr *attr)
{
	const int ioapic_id = mpc_ioapic_id(attr->ioapic);
	int index;
	{
		ReadSemGuard guard(dmar_global_lock);
		struct intel_iommu *iommu = map_ioapic_to_ir(static_cast<unsigned>(ioapic_id));
		if (!iommu) {
			pr_warn("No mapping iommu for ioapic %d\n", ioapic_id);
			return -ENODEV;
		}
		index = alloc_irte(iommu, irq, 1);
		if (index < 0) {
			pr_warn("Failed to allocate IRTE for ioapic %d\n", ioapic_id);
			return -ENOMEM;
		}
	}

	struct irte f = prepare_irte(vector, destination);
	set_ioapic_sid(f, static_cast<unsigned>(ioapic_id));
	modify_irte(irq, &f);

	apic_printk(APIC_VERBOSE,
		    KERN_DEBUG "IOAPIC[%d]: Set IRTE entry (P:%d FPD:%d Dst_Mode:%d Redir_hint:%d Trig_Mode:%d "
			       "Dlvry_Mode:%X Avail:%X Vector:%02X Dest:%08X SID:%04X SQ:%X SVT:%X)\n",
		    attr->ioapic, int(f.present), int(f.fpd), int(f.dst_mode), int(f.redir_hint), int(f.trigger_mode),
		    unsigned(f.dlvry_mode), unsigned(f.avail), unsigned(f.vector), unsigned(f.dest_id), unsigned(f.sid),
		    unsigned(f.sq), unsigned(f.svt));

	// The routing entry names the table entry; its vector field carries
	// the pin, which the explicit end of interrupt writes. Level pins
	// start masked: the IO-APIC code unmasks them.
	const u64 raw = dmar_rules::ir_ioapic_entry_raw(dmar_rules::ir_ioapic_entry(
		static_cast<u8>(attr->ioapic_pin), attr->polarity != 0, attr->trigger != 0, attr->trigger != 0,
		static_cast<u16>(index)));
	static_assert(sizeof(raw) == sizeof(*route_entry));
	memcpy(route_entry, &raw, sizeof(raw));
	return 0;
}

extern "C" int intel_ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, bool)
{
	auto *cfg = static_cast<struct irq_cfg *>(data->chip_data);
	const unsigned int irq = data->irq;
	if (!cpumask_intersects(mask, cpu_online_mask))
		return -EINVAL;
	struct irte old_entry;
	if (!cfg || !cfg->remapped || get_irte(static_cast<int>(irq), &old_entry))
		return -EBUSY;
	if (int err = assign_irq_vector(static_cast<int>(irq), cfg, mask))
		return err;
	unsigned int dest;
	if (int err = apic->cpu_mask_to_apicid_and(&cfg->domain, mask, &dest)) {
		if (assign_irq_vector(static_cast<int>(irq), cfg, data->affinity))
			pr_err("Failed to recover vector for irq %d\n", irq);
		return err;
	}
	struct irte irte = old_entry;
	irte.vector = cfg->vector;
	irte.dest_id = dmar_rules::irte_dest(dest, x2apic_mode);
	// The entry moves atomically with respect to the interrupt: no
	// migration dance through the IO-APIC is needed.
	modify_irte(static_cast<int>(irq), &irte);
	if (cfg->move_in_progress)
		send_cleanup_vector(cfg);
	cpumask_copy(data->affinity, mask);
	return 0;
}

extern "C" void intel_compose_msi_msg(struct pci_dev *pdev, unsigned int irq, unsigned int dest,
				      struct msi_msg *msg, u8 hpet_id)
{
	struct irq_cfg *cfg = irq_cfg(irq);
	if (WARN_ON(!cfg || !cfg->remapped))
		return;
	const u16 ir_index = cfg->irq_2_iommu.irte_index;
	const u16 sub_handle = cfg->irq_2_iommu.sub_handle;

	struct irte irte = prepare_irte(cfg->vector, dest);
	if (pdev)
		set_msi_sid(irte, pdev);
	else
		set_hpet_sid(irte, hpet_id);
	modify_irte(static_cast<int>(irq), &irte);

	const auto m = dmar_rules::ir_msi_compose(ir_index, sub_handle);
	msg->address_hi = m.address_hi;
	msg->address_lo = m.address_lo;
	msg->data = m.data;
}

extern "C" int intel_msi_alloc_irq(struct pci_dev *dev, int irq, int nvec)
{
	ReadSemGuard guard(dmar_global_lock);
	struct intel_iommu *iommu = map_dev_to_ir(dev);
	if (!iommu) {
		pr_err("Unable to map PCI %s to iommu\n", dev_name(&dev->dev));
		return -ENOENT;
	}
	int index = alloc_irte(iommu, irq, static_cast<u16>(nvec));
	if (index < 0) {
		pr_err("Unable to allocate %d IRTE for PCI %s\n", nvec, dev_name(&dev->dev));
		return -ENOSPC;
	}
	return index;
}

extern "C" int intel_msi_setup_irq(struct pci_dev *pdev, unsigned int irq, int index, int sub_handle)
{
	ReadSemGuard guard(dmar_global_lock);
	struct intel_iommu *iommu = map_dev_to_ir(pdev);
	if (!iommu)
		return -ENOENT;
	set_irte_irq(irq, iommu, static_cast<u16>(index), static_cast<u16>(sub_handle));
	return 0;
}

extern "C" int intel_setup_hpet_msi(unsigned int irq, unsigned int id)
{
	ReadSemGuard guard(dmar_global_lock);
	struct intel_iommu *iommu = map_hpet_to_ir(static_cast<u8>(id));
	if (iommu && id <= 0xFF && alloc_irte(iommu, static_cast<int>(irq), 1) >= 0)
		return 0;
	return -1;
}

extern "C" {
struct irq_remap_ops intel_irq_remap_ops = {
	.supported = intel_irq_remapping_supported,
	.prepare = dmar_table_init,
	.enable = intel_enable_irq_remapping,
	.disable = disable_irq_remapping,
	.reenable = reenable_irq_remapping,
	.enable_faulting = enable_drhd_fault_handling,
	.setup_ioapic_entry = intel_setup_ioapic_entry,
	.set_affinity = intel_ioapic_set_affinity,
	.free_irq = free_irte,
	.compose_msi_msg = intel_compose_msi_msg,
	.msi_alloc_irq = intel_msi_alloc_irq,
	.msi_setup_irq = intel_msi_setup_irq,
	.setup_hpet_msi = intel_setup_hpet_msi,
};
}

// Once remapping is on, MSI set-up looks each device's unit up in the
// scopes: they are built before the devices' drivers start.
extern "C" int __init ir_dev_scope_init(void)
{
	if (!irq_remapping_enabled)
		return 0;
	WriteSemGuard guard(dmar_global_lock);
	return dmar_dev_scope_init();
}

rootfs_initcall(ir_dev_scope_init);
