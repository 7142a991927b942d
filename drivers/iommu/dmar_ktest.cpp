// The DMAR table and its units in the kernel. On tables the tests build
// (units whose register pages are VGA frame memory): the width check, a
// zero-length structure and the remembered result, tables and structures
// too short for their fields, INCLUDE_ALL units searched last, refused
// units and their numbers, RMRR, ATSR, RHSA and ANDD structures, scope
// matching, type mismatches and bridges, a fault status naming a record
// the unit does not have. On QEMU's intel-iommu: the unit's registers and
// capabilities, register-based and queued invalidation with a refused
// descriptor, two processors sharing the queue, and a DMA fault of QEMU's
// edu device reported through the unit's fault interrupt.
#include "dmar_ktest.h"

#include <acpi/acnamesp.h>
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <asm/io_apic.h>
#include <asm/iommu.h>
#include <asm/irq_remapping.h>
#include <asm/page.h>
#include <asm/x86_init.h>
#include <varno/acpi.h>
#include <varno/gfp.h>
#include <varno/interrupt.h>
#include <varno/ioport.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_printk.h>
#include <varno/ktest_wait.h>
#include <varno/mm.h>
#include <varno/msi.h>
#include <varno/mutex.h>
#include <varno/panic.h>
#include <varno/sprintf.h>

using namespace dmar_ktest;

namespace {

constexpr u16 ROOT_PORT_VENDOR = 0x1b36, ROOT_PORT_DEVICE = 0x000c;
constexpr u16 VGA_VENDOR = 0x1234, VGA_DEVICE = 0x1111;

// A table with one plain unit at fake page i.
void one_unit(TableBuilder &t, FakeUnitPages &pages, int i, u8 flags = 0)
{
	t.drhd(flags, 0, pages.phys(i)).end();
}

} // namespace

KTEST(dmar_table, width_10_is_refused_and_11_accepted)
{
	KT_FAKE_UNIT_PAGES(pages);
	KT_ASSERT(pages.set(0, FAKE_CAP, FAKE_ECAP_IR));
	KtestPrintkUnlimitedGuard unlimited;
	{
		StateAside aside;
		TableBuilder t(10);
		one_unit(t, pages, 0);
		KT_ASSERT(t.ok());
		const auto seq = ktest_log_seq();
		KT_EXPECT_EQ(aside.parse(t.table()), -EINVAL);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: Invalid DMAR haw"), 1);
		KT_EXPECT(list_empty(&dmar_drhd_units));
	}
	{
		StateAside aside;
		TableBuilder t(11);
		one_unit(t, pages, 0);
		const auto seq = ktest_log_seq();
		KT_EXPECT_EQ(aside.parse(t.table()), 0);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: Host address width 12"), 1);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: DRHD base: "), 1);
		KT_EXPECT_EQ(list_length(&dmar_drhd_units), 1);
	}
}

namespace {

TableBuilder *pending_table;

int keep_pending_table()
{
	dmar_tbl = pending_table->table();
	return 0;
}

int keep_calls;
int keep_counting()
{
	keep_calls++;
	return keep_pending_table();
}

} // namespace

KTEST(dmar_table, zero_length_structure_fails_and_the_result_is_remembered)
{
	KT_FAKE_UNIT_PAGES(pages);
	KT_ASSERT(pages.set(0, FAKE_CAP, FAKE_ECAP_IR));
	KtestPrintkUnlimitedGuard unlimited;
	StateAside aside;
	TableBuilder t;
	one_unit(t, pages, 0);
	t.zero_length(ACPI_DMAR_TYPE_RESERVED_MEMORY);
	one_unit(t, pages, 1);
	KT_ASSERT(t.ok());
	aside.own(t.table());
	pending_table = &t;
	keep_calls = 0;
	const auto seq = ktest_log_seq();
	KT_EXPECT_EQ(dmar_table_init_with(keep_counting), -EINVAL);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: Invalid 0-length structure"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: parse DMAR table failure."), 1);
	// The unit before the bad structure stays; none after it was made.
	KT_EXPECT_EQ(list_length(&dmar_drhd_units), 1);
	// Asked again: the same error, without looking at the table again.
	KT_EXPECT_EQ(dmar_table_init_with(keep_counting), -EINVAL);
	KT_EXPECT_EQ(keep_calls, 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: parse DMAR table failure."), 1);
}

KTEST(dmar_table, short_table_or_structure_is_refused_unread)
{
	KT_FAKE_UNIT_PAGES(pages);
	KT_ASSERT(pages.set(0, FAKE_CAP, FAKE_ECAP_IR));
	KtestPrintkUnlimitedGuard unlimited;
	{
		// A unit, then the table's last structure: a unit too short to
		// hold its register base.
		StateAside aside;
		TableBuilder t;
		one_unit(t, pages, 0);
		t.begin(ACPI_DMAR_TYPE_HARDWARE_UNIT).put8(0).put8(0).put16(0).put32(u32(pages.phys(1))).end();
		KT_ASSERT(t.ok());
		aside.own(t.table());
		pending_table = &t;
		const auto seq = ktest_log_seq();
		KT_EXPECT_EQ(dmar_table_init_with(keep_pending_table), -EINVAL);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: parse DMAR table failure."), 1);
		// Only the whole unit was read and made.
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: DRHD base: "), 1);
		KT_EXPECT_EQ(list_length(&dmar_drhd_units), 1);
	}
	{
		// A table that ends inside its own width and flags.
		StateAside aside;
		TableBuilder t(38, ACPI_DMAR_INTR_REMAP);
		one_unit(t, pages, 0);
		KT_ASSERT(t.ok());
		t.table()->length = 40;
		aside.own(t.table());
		pending_table = &t;
		const auto seq = ktest_log_seq();
		KT_EXPECT_EQ(dmar_table_init_with(keep_pending_table), -EINVAL);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: parse DMAR table failure."), 1);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: Host address width"), 0);
		KT_EXPECT(list_empty(&dmar_drhd_units));
		KT_EXPECT_EQ(dmar_ir_support(), 0);
	}
}

KTEST(dmar_table, fault_index_beyond_the_last_record_starts_at_record_0)
{
	KT_FAKE_UNIT_PAGES(pages);
	KT_ASSERT(pages.set(0, FAKE_CAP, FAKE_ECAP_IR));
	KtestPrintkUnlimitedGuard unlimited;
	StateAside aside;
	TableBuilder t;
	one_unit(t, pages, 0);
	KT_ASSERT(t.ok());
	KT_ASSERT_EQ(aside.parse(t.table()), 0);
	struct dmar_drhd_unit *unit = unit_at(pages.phys(0));
	KT_ASSERT(unit != nullptr);
	struct intel_iommu *iommu = unit->iommu;
	// One record, at 0x220; the status names record 230, whose place
	// (0x1080) lies past the unit's mapped page.
	KT_ASSERT_EQ(dmar_rules::cap_num_fault_regs(iommu->cap), 1u);
	KT_ASSERT_EQ(iommu->reg_size, 4096u);
	dmar_writel(iommu, dmar_reg::fsts, dmar_fsts::ppf | (230u << 8));
	const auto seq = ktest_log_seq();
	KT_EXPECT_EQ(dmar_fault(0, iommu), IRQ_HANDLED);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: DRHD: handling fault status reg e602"), 1);
	// Record 0 was not pending: the walk ended and the status was written.
	KT_EXPECT_EQ(dmar_readl(iommu, dmar_reg::fsts), dmar_fsts::pfo | dmar_fsts::ppf);
}

KTEST(dmar_table, table_without_units)
{
	KtestPrintkUnlimitedGuard unlimited;
	StateAside aside;
	TableBuilder t;
	t.rmrr(0, 0xe0000, 0xeffff).end();
	KT_ASSERT(t.ok());
	aside.own(t.table());
	pending_table = &t;
	const auto seq = ktest_log_seq();
	KT_EXPECT_EQ(dmar_table_init_with(keep_pending_table), -ENODEV);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: [Firmware Bug]: No DRHD structure found in DMAR table"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: No DMAR devices found"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: parse DMAR table failure."), 0);
	KT_EXPECT_EQ(dmar_ir_support(), 0);
}

KTEST(dmar_table, include_all_unit_is_searched_last)
{
	KT_FAKE_UNIT_PAGES(pages);
	struct pci_dev *vga = find_pci(VGA_VENDOR, VGA_DEVICE);
	struct pci_dev *edu = find_pci(EDU_VENDOR, EDU_DEVICE, 0);
	if (!vga || !edu) {
		pci_dev_put(vga);
		pci_dev_put(edu);
		KT_SKIP("needs the VGA adapter and an edu device on the root bus");
	}
	KT_ASSERT(pages.set(0, FAKE_CAP, FAKE_ECAP_IR));
	KT_ASSERT(pages.set(1, FAKE_CAP, FAKE_ECAP_IR));
	{
		StateAside aside;
		TableBuilder t;
		// First the catch-all unit, then one naming the VGA adapter.
		one_unit(t, pages, 0, ACPI_DMAR_INCLUDE_ALL);
		t.drhd(0, 0, pages.phys(1)).scope_of(ACPI_DMAR_SCOPE_TYPE_ENDPOINT, vga).end();
		KT_ASSERT(t.ok());
		KT_ASSERT_EQ(aside.parse(t.table()), 0);
		struct dmar_drhd_unit *first = list_first_entry(&dmar_drhd_units, struct dmar_drhd_unit, list);
		struct dmar_drhd_unit *last = list_last_entry(&dmar_drhd_units, struct dmar_drhd_unit, list);
		KT_EXPECT_EQ(first->reg_base_addr, pages.phys(1));
		KT_EXPECT_EQ(last->reg_base_addr, pages.phys(0));
		KT_EXPECT(last->include_all);
		KT_EXPECT_EQ(first->devices_cnt, 1);

		KT_ASSERT_EQ(dmar_dev_scope_init(), 0);
		KT_EXPECT_EQ(dmar_dev_scope_init(), 0);
		KT_EXPECT(first->devices[0].dev == &vga->dev);
		KT_EXPECT(dmar_find_matched_drhd_unit(vga) == first);
		KT_EXPECT(dmar_find_matched_drhd_unit(edu) == last);
		u8 bus = 0xff, devfn = 0xff;
		KT_EXPECT(device_to_iommu(&vga->dev, &bus, &devfn) == first->iommu);
		KT_EXPECT_EQ(bus, vga->bus->number);
		KT_EXPECT_EQ(devfn, vga->devfn);
		KT_EXPECT(device_to_iommu(&edu->dev, &bus, &devfn) == last->iommu);
		KT_EXPECT_EQ(devfn, edu->devfn);
		// An ignored unit serves no device for translation.
		first->ignored = 1;
		KT_EXPECT(device_to_iommu(&vga->dev, &bus, &devfn) == last->iommu);
		first->ignored = 0;
	}
	pci_dev_put(vga);
	pci_dev_put(edu);
}

KTEST(dmar_table, all_ones_unit_is_refused_and_its_number_not_reused)
{
	KT_FAKE_UNIT_PAGES(pages);
	KT_ASSERT(pages.set(0, FAKE_CAP, FAKE_ECAP_IR));
	KT_ASSERT(pages.set(1, ~0ull, ~0ull));
	KT_ASSERT(pages.set(2, FAKE_CAP, FAKE_ECAP_IR));
	KtestPrintkUnlimitedGuard unlimited;
	int first_id;
	{
		StateAside aside;
		TableBuilder t;
		one_unit(t, pages, 0);
		KT_ASSERT_EQ(aside.parse(t.table()), 0);
		first_id = unit_at(pages.phys(0))->iommu->seq_id;
		KT_EXPECT_EQ(unit_at(pages.phys(0))->iommu->reg_size, 4096u);
	}
	const bool warned_before = ktest_log_count("Your BIOS is broken; DMAR reported at address") > 0;
	for (int round = 0; round < 2; round++) {
		StateAside aside;
		TableBuilder t;
		one_unit(t, pages, 1);
		const auto seq = ktest_log_seq();
		KT_EXPECT_EQ(aside.parse(t.table()), -EINVAL);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: IOMMU: failed to map dmar"), 1);
		KT_EXPECT(list_empty(&dmar_drhd_units));
	}
	// The firmware warning is given once per boot, with the taint.
	KT_EXPECT_EQ(ktest_log_count("Your BIOS is broken; DMAR reported at address"), 1);
	if (!warned_before)
		KT_EXPECT_EQ(ktest_log_count(" returns all ones!"), 1);
	KT_EXPECT(test_taint(TAINT_FIRMWARE_WORKAROUND));
	{
		StateAside aside;
		TableBuilder t;
		one_unit(t, pages, 2);
		KT_ASSERT_EQ(aside.parse(t.table()), 0);
		// Two numbers went to the refused units.
		KT_EXPECT_EQ(unit_at(pages.phys(2))->iommu->seq_id, first_id + 3);
		char name[16];
		snprintf(name, sizeof(name), "dmar%d", first_id + 3);
		KT_EXPECT_STREQ(unit_at(pages.phys(2))->iommu->name, name);
	}
	{
		// A register base of 0 is refused before a number is taken.
		StateAside aside;
		TableBuilder t;
		t.drhd(0, 0, 0).end();
		KT_EXPECT_EQ(aside.parse(t.table()), -EINVAL);
	}
}

KTEST(dmar_table, register_block_past_the_first_page_is_mapped_whole)
{
	KT_FAKE_UNIT_PAGES(pages);
	// Fault-recording registers at 0x1000 (FRO 0x100) with 16 records: the
	// block ends at 0x1100, two pages.
	const u64 cap = (FAKE_CAP & ~(0x3FFull << 24) & ~(0xFFull << 40)) | (0x100ull << 24) | (15ull << 40);
	KT_ASSERT(pages.set(4, cap, FAKE_ECAP_IR));
	StateAside aside;
	TableBuilder t;
	one_unit(t, pages, 4);
	KT_ASSERT_EQ(aside.parse(t.table()), 0);
	struct intel_iommu *iommu = unit_at(pages.phys(4))->iommu;
	KT_EXPECT_EQ(iommu->reg_size, 8192u);
	// The whole block is the unit's.
	struct resource *r = request_mem_region(pages.phys(5), 4096, "dmar-ktest");
	KT_EXPECT(r == nullptr);
	if (r)
		release_mem_region(pages.phys(5), 4096);
}

KTEST(dmar_table, firmware_enables_are_kept_and_widths_decoded)
{
	KT_FAKE_UNIT_PAGES(pages);
	KT_ASSERT(pages.set(0, FAKE_CAP, FAKE_ECAP_IR, dmar_gcmd::qie | dmar_gcmd::ire | dmar_gcmd::srtp));
	// SAGAW 0: no usable width.
	KT_ASSERT(pages.set(1, FAKE_CAP & ~(0x1Full << 8), FAKE_ECAP_IR));
	KtestPrintkUnlimitedGuard unlimited;
	{
		StateAside aside;
		TableBuilder t;
		one_unit(t, pages, 0);
		const auto seq = ktest_log_seq();
		KT_ASSERT_EQ(aside.parse(t.table()), 0);
		struct intel_iommu *iommu = unit_at(pages.phys(0))->iommu;
		KT_EXPECT_EQ(iommu->gcmd, dmar_gcmd::qie | dmar_gcmd::ire);
		KT_EXPECT_EQ(iommu->agaw, 1);
		KT_EXPECT_EQ(iommu->msagaw, 1);
		KT_EXPECT_EQ(iommu->node, -1);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: IOMMU "), 1);
		KT_EXPECT(ktest_log_count("ver 1:0 cap d2008c22260206 ecap f00f4a") >= 1);
	}
	{
		StateAside aside;
		TableBuilder t;
		one_unit(t, pages, 1);
		const auto seq = ktest_log_seq();
		KT_EXPECT_EQ(aside.parse(t.table()), -EINVAL);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: Cannot get a valid agaw for iommu (seq_id = "), 1);
		// The registers were given back.
		struct resource *r = request_mem_region(pages.phys(1), 4096, "dmar-ktest");
		KT_EXPECT(r != nullptr);
		if (r)
			release_mem_region(pages.phys(1), 4096);
	}
}

KTEST(dmar_table, reserved_memory_ats_and_affinity_structures)
{
	KT_FAKE_UNIT_PAGES(pages);
	struct pci_dev *vga = find_pci(VGA_VENDOR, VGA_DEVICE);
	if (!vga)
		KT_SKIP("needs the VGA adapter");
	KT_ASSERT(pages.set(0, FAKE_CAP, FAKE_ECAP_IR));
	KtestPrintkUnlimitedGuard unlimited;
	{
		StateAside aside;
		TableBuilder t;
		one_unit(t, pages, 0, ACPI_DMAR_INCLUDE_ALL);
		t.rmrr(0, 0xe0000, 0xeffff).scope_of(ACPI_DMAR_SCOPE_TYPE_ENDPOINT, vga).end();
		t.rmrr(0, 0x100000, 0x1fffff).end();
		t.atsr(ACPI_DMAR_ALL_PORTS, 0).end();
		t.rhsa(pages.phys(0), 0);
		t.rhsa(0xfeed0000, 1);
		t.andd(3, "\\_SB.TEST", true);
		t.begin(9).put32(0).end();
		KT_ASSERT(t.ok());
		const auto seq = ktest_log_seq();
		KT_EXPECT_EQ(aside.parse(t.table()), 0);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: RMRR base: "), 2);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: ATSR flags: 0x1"), 1);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: RHSA base: "), 2);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: ANDD device: 3 name: \\_SB.TEST"), 1);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: Unknown DMAR structure type 9"), 1);
		KT_EXPECT(ktest_log_count("RHSA refers to non-existent DMAR unit at feed0000") >= 1);

		// Newest first.
		struct dmar_rmrr_unit *newest = list_first_entry(&dmar_rmrr_units, struct dmar_rmrr_unit, list);
		KT_EXPECT_EQ(newest->base_address, 0x100000u);
		KT_EXPECT_EQ(newest->end_address, 0x1fffffu);
		KT_EXPECT(newest->devices == nullptr);
		KT_EXPECT_EQ(list_length(&dmar_rmrr_units), 2);
		struct dmar_rmrr_unit *older = list_last_entry(&dmar_rmrr_units, struct dmar_rmrr_unit, list);
		KT_EXPECT_EQ(older->devices_cnt, 1);
		struct dmar_atsr_unit *atsr = list_first_entry(&dmar_atsr_units, struct dmar_atsr_unit, list);
		KT_EXPECT(atsr->include_all);
		KT_EXPECT(atsr->devices == nullptr);
		// Node of proximity domain 0, which is online.
		KT_EXPECT_EQ(unit_at(pages.phys(0))->iommu->node, 0);

		// Scopes fill while the system boots: the RMRR takes the adapter.
		KT_ASSERT_EQ(dmar_dev_scope_init(), 0);
		KT_EXPECT(older->devices[0].dev == &vga->dev);
	}
	pci_dev_put(vga);
}

KTEST(dmar_table, andd_name_without_nul_is_refused)
{
	KtestPrintkUnlimitedGuard unlimited;
	StateAside aside;
	TableBuilder t;
	t.andd(1, "\\_SB.ABCD", false);
	KT_ASSERT(t.ok());
	const auto before = ktest_log_count("ANDD object name is not NUL-terminated");
	KT_EXPECT_EQ(aside.parse(t.table()), -EINVAL);
	KT_EXPECT_EQ(ktest_log_count("ANDD object name is not NUL-terminated"), before + 1);
}

namespace {

// \_SB_.UAR0, published with an ACPI device object attached, as the
// scan would leave it.
struct NamespaceDevice {
	struct acpi_namespace_node root = {{'\\', '_', '_', '_'}, nullptr, nullptr, 0};
	struct acpi_namespace_node sb = {{'_', 'S', 'B', '_'}, &root, nullptr, 0};
	struct acpi_namespace_node uart = {{'U', 'A', 'R', '0'}, &sb, nullptr, 0};
	struct acpi_device adev;
	NamespaceDevice()
	{
		memset(&adev, 0, sizeof(adev));
		adev.handle = &uart;
		INIT_LIST_HEAD(&adev.children);
		INIT_LIST_HEAD(&adev.node);
		INIT_LIST_HEAD(&adev.pnp.ids);
		INIT_LIST_HEAD(&adev.physical_node_list);
		mutex_init(&adev.physical_node_lock);
		device_initialize(&adev.dev);
		adev.dev.release = [](struct device *) {};
		dev_set_name(&adev.dev, "UAR0");
		acpi_ns_publish_node(&uart);
		acpi_attach_data(&uart, acpi_bus_data_handler, &adev);
	}
	~NamespaceDevice()
	{
		acpi_detach_data(&uart, acpi_bus_data_handler);
		acpi_ns_withdraw_node(&uart);
		put_device(&adev.dev);
	}
	NamespaceDevice(const NamespaceDevice &) = delete;
	NamespaceDevice &operator=(const NamespaceDevice &) = delete;
};

} // namespace

KTEST(dmar_table, namespace_device_takes_a_slot)
{
	KT_FAKE_UNIT_PAGES(pages);
	KT_ASSERT(pages.set(0, FAKE_CAP, FAKE_ECAP_IR));
	KtestPrintkUnlimitedGuard unlimited;
	NamespaceDevice ns;
	{
		StateAside aside;
		TableBuilder t;
		const u8 path[1][2] = {{0x1e, 2}};
		t.drhd(0, 0, pages.phys(0)).scope(ACPI_DMAR_SCOPE_TYPE_NAMESPACE, 7, 0x40, path, 1).end();
		t.andd(7, "\\_SB_.UAR0", true);
		t.andd(8, "\\_SB_.NONE", true);
		t.andd(9, "\\_SB_.UAR0", true);
		KT_ASSERT(t.ok());
		KT_ASSERT_EQ(aside.parse(t.table()), 0);
		const auto seq = ktest_log_seq();
		KT_ASSERT_EQ(dmar_dev_scope_init(), 0);
		char line[80];
		snprintf(line, sizeof(line), "dmar: ACPI device \"UAR0\" under DMAR at %llx as 40:1e.2",
			 static_cast<unsigned long long>(pages.phys(0)));
		KT_EXPECT_EQ(ktest_log_records_since(seq, line), 1);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: Failed to find handle for ACPI object \\_SB_.NONE"), 1);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: No IOMMU scope found for ANDD enumeration ID 9 (UAR0)"), 1);
		struct dmar_drhd_unit *u = unit_at(pages.phys(0));
		KT_ASSERT_EQ(u->devices_cnt, 1);
		KT_EXPECT(u->devices[0].dev == &ns.adev.dev);
		KT_EXPECT_EQ(u->devices[0].bus, 0x40);
		KT_EXPECT_EQ(u->devices[0].devfn, PCI_DEVFN(0x1e, 2));
		u8 bus = 0, devfn = 0;
		KT_EXPECT(device_to_iommu(&ns.adev.dev, &bus, &devfn) == u->iommu);
		KT_EXPECT_EQ(bus, 0x40);
		KT_EXPECT_EQ(devfn, PCI_DEVFN(0x1e, 2));
	}
}

KTEST(dmar_table, scope_type_mismatch_leaves_the_slot_free)
{
	struct pci_dev *port = find_pci(ROOT_PORT_VENDOR, ROOT_PORT_DEVICE);
	struct pci_dev *vga = find_pci(VGA_VENDOR, VGA_DEVICE);
	if (!port || !vga) {
		pci_dev_put(port);
		pci_dev_put(vga);
		KT_SKIP("needs a PCIe root port and the VGA adapter");
	}
	KtestPrintkUnlimitedGuard unlimited;
	TableBuilder t;
	// An endpoint entry naming the root port, a bridge entry naming the
	// adapter.
	t.begin(0).scope_of(ACPI_DMAR_SCOPE_TYPE_ENDPOINT, port).scope_of(ACPI_DMAR_SCOPE_TYPE_BRIDGE, vga).end();
	KT_ASSERT(t.ok());
	u8 *start = reinterpret_cast<u8 *>(t.table()) + sizeof(struct acpi_table_dmar) + 4;
	u8 *end = start + 16;
	int cnt = 0;
	auto *devices = static_cast<struct dmar_dev_scope *>(dmar_alloc_dev_scope(start, end, &cnt));
	KT_ASSERT_EQ(cnt, 2);
	KT_ASSERT(devices != nullptr);
	struct pci_dev *const both[] = {port, vga};
	for (struct pci_dev *dev : both) {
		struct dmar_pci_notify_info *info = dmar_alloc_pci_notify_info(dev, BUS_EVENT_DEVICE_ADDED);
		KT_ASSERT(info != nullptr);
		const auto seq = ktest_log_seq();
		KT_EXPECT_EQ(dmar_insert_dev_scope(info, start, end, 0, devices, cnt), -EINVAL);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: Device scope type does not match for "), 1);
		// Another segment does not match at all.
		KT_EXPECT_EQ(dmar_insert_dev_scope(info, start, end, 1, devices, cnt), 0);
		dmar_free_pci_notify_info(info);
	}
	KT_EXPECT(devices[0].dev == nullptr);
	KT_EXPECT(devices[1].dev == nullptr);
	dmar_free_dev_scope(&devices, &cnt);
	KT_EXPECT(devices == nullptr);
	KT_EXPECT_EQ(cnt, 0);

	// Other entry types than IO-APIC and HPET are reported and get no slot.
	TableBuilder u;
	const u8 path[1][2] = {{3, 0}};
	u.begin(0).scope(9, 0, 0, path, 1).scope(ACPI_DMAR_SCOPE_TYPE_IOAPIC, 0, 0, path, 1).end();
	u8 *ustart = reinterpret_cast<u8 *>(u.table()) + sizeof(struct acpi_table_dmar) + 4;
	const auto seq = ktest_log_seq();
	KT_EXPECT(dmar_alloc_dev_scope(ustart, ustart + 16, &cnt) == nullptr);
	KT_EXPECT_EQ(cnt, 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: Unsupported device scope"), 1);
	pci_dev_put(port);
	pci_dev_put(vga);
}

KTEST(dmar_table, device_behind_a_listed_bridge_is_served_with_its_own_identity)
{
	KT_FAKE_UNIT_PAGES(pages);
	// The edu behind the PCIe-to-PCI bridge behind a root port.
	struct pci_dev *edu = nullptr, *port = nullptr;
	while ((edu = pci_get_device(EDU_VENDOR, EDU_DEVICE, edu)) != nullptr)
		if (edu->bus->self && edu->bus->self->bus->self) {
			port = pci_dev_get(edu->bus->self->bus->self);
			break;
		}
	if (!edu)
		KT_SKIP("needs an edu device two bridges down");
	KT_ASSERT(pages.set(0, FAKE_CAP, FAKE_ECAP_IR));
	{
		StateAside aside;
		TableBuilder t;
		t.drhd(0, 0, pages.phys(0)).scope_of(ACPI_DMAR_SCOPE_TYPE_BRIDGE, port).end();
		KT_ASSERT_EQ(aside.parse(t.table()), 0);
		KT_ASSERT_EQ(dmar_dev_scope_init(), 0);
		struct dmar_drhd_unit *u = unit_at(pages.phys(0));
		KT_EXPECT(u->devices[0].dev == &port->dev);
		// The port's subordinate range holds the edu's bus.
		KT_EXPECT(port->subordinate->number < edu->bus->number);
		u8 bus = 0, devfn = 0;
		KT_EXPECT(device_to_iommu(&edu->dev, &bus, &devfn) == u->iommu);
		KT_EXPECT_EQ(bus, edu->bus->number);
		KT_EXPECT_EQ(devfn, edu->devfn);
		KT_EXPECT(dmar_find_matched_drhd_unit(edu) == u);
		// A device elsewhere has no unit here.
		struct pci_dev *vga = find_pci(VGA_VENDOR, VGA_DEVICE);
		if (vga) {
			KT_EXPECT(dmar_find_matched_drhd_unit(vga) == nullptr);
			KT_EXPECT(device_to_iommu(&vga->dev, &bus, &devfn) == nullptr);
			pci_dev_put(vga);
		}
	}
	pci_dev_put(port);
	pci_dev_put(edu);
}

KTEST(dmar_table, ats_needs_an_express_path_to_a_listed_root_port)
{
	struct pci_dev *nic = find_pci(E1000E_VENDOR, E1000E_DEVICE);
	if (!nic || !nic->bus->self) {
		pci_dev_put(nic);
		KT_SKIP("needs an e1000e behind a root port");
	}
	struct pci_dev *port = nic->bus->self;
	struct pci_dev *edu_deep = nullptr;
	while ((edu_deep = pci_get_device(EDU_VENDOR, EDU_DEVICE, edu_deep)) != nullptr)
		if (edu_deep->bus->self)
			break;
	struct pci_dev *vga = find_pci(VGA_VENDOR, VGA_DEVICE);
	{
		StateAside aside;
		TableBuilder t;
		t.atsr(0, 0).scope_of(ACPI_DMAR_SCOPE_TYPE_BRIDGE, port).end();
		KT_ASSERT(t.ok());
		KT_ASSERT_EQ(aside.parse(t.table()), 0);
		// No unit: scopes are not built, the ATSR scope is filled by hand
		// the way a device add fills it.
		struct dmar_pci_notify_info *info = dmar_alloc_pci_notify_info(port, BUS_EVENT_DEVICE_ADDED);
		KT_ASSERT(info != nullptr);
		KT_EXPECT_EQ(dmar_iommu_notify_scope_dev(info), 0);
		dmar_free_pci_notify_info(info);
		KT_EXPECT_EQ(dmar_find_matched_atsr_unit(nic), 1);
		// Behind a PCIe-to-PCI bridge, or on the root bus: no ATS.
		if (edu_deep)
			KT_EXPECT_EQ(dmar_find_matched_atsr_unit(edu_deep), 0);
		if (vga)
			KT_EXPECT_EQ(dmar_find_matched_atsr_unit(vga), 0);
		// Removal takes the port out again.
		info = dmar_alloc_pci_notify_info(port, BUS_EVENT_DEVICE_REMOVED);
		KT_ASSERT(info != nullptr);
		KT_EXPECT_EQ(info->level, 0);
		KT_EXPECT_EQ(dmar_iommu_notify_scope_dev(info), 0);
		dmar_free_pci_notify_info(info);
		KT_EXPECT_EQ(dmar_find_matched_atsr_unit(nic), 0);
	}
	{
		StateAside aside;
		TableBuilder t;
		t.atsr(ACPI_DMAR_ALL_PORTS, 0).end();
		t.atsr(ACPI_DMAR_ALL_PORTS, 1).end();
		KT_ASSERT_EQ(aside.parse(t.table()), 0);
		KT_EXPECT_EQ(dmar_find_matched_atsr_unit(nic), 1);
		if (vga)
			KT_EXPECT_EQ(dmar_find_matched_atsr_unit(vga), 0);
	}
	pci_dev_put(vga);
	pci_dev_put(edu_deep);
	pci_dev_put(nic);
}

// ---------------------------------------------------------------------
// QEMU's unit.

namespace {

constexpr u32 EDU_BUFFER = 0x40000;

// The unit of QEMU's table: the one remapping uses, or, when none took it
// and the end of boot gave it back, one parsed again for the test.
class RealUnit {
public:
	RealUnit() : aside_(list_empty(&dmar_drhd_units))
	{
		if (list_empty(&dmar_drhd_units) && dmar_table_init() != 0)
			return;
		if (!list_empty(&dmar_drhd_units))
			unit_ = list_first_entry(&dmar_drhd_units, struct dmar_drhd_unit, list);
		own_ = unit_ && !irq_remapping_enabled;
	}
	RealUnit(const RealUnit &) = delete;
	RealUnit &operator=(const RealUnit &) = delete;
	struct dmar_drhd_unit *unit() { return unit_; }
	struct intel_iommu *iommu() { return unit_ ? unit_->iommu : nullptr; }
	// The test parsed the unit itself (nothing else uses it).
	bool own() const { return own_; }

private:
	StateAside aside_;
	struct dmar_drhd_unit *unit_ = nullptr;
	bool own_ = false;
};

} // namespace

KTEST(dmar, detection_installed_the_start_up_hook)
{
	struct acpi_table_header *tbl;
	acpi_size size;
	if (ACPI_FAILURE(acpi_get_table_with_size("DMAR", 0, &tbl, &size)))
		KT_SKIP("no DMAR table (-device intel-iommu on q35)");
	early_acpi_os_unmap_memory(tbl, size);
	KT_EXPECT(x86_init.iommu.iommu_init == intel_iommu_init);
	// DMA remapping is off by default: detection claims nothing.
	if (dmar_disabled)
		KT_EXPECT_EQ(iommu_detected, 0);
}

KTEST(dmar, unused_units_are_given_back_at_the_end_of_boot)
{
	if (irq_remapping_enabled || intel_iommu_enabled)
		KT_SKIP("a remapping took the units");
	struct acpi_table_header *tbl;
	acpi_size size;
	if (ACPI_FAILURE(acpi_get_table_with_size("DMAR", 0, &tbl, &size)))
		KT_SKIP("no DMAR table (-device intel-iommu on q35)");
	early_acpi_os_unmap_memory(tbl, size);
	KT_EXPECT(list_empty(&dmar_drhd_units));
	// The table was parsed, and its result holds.
	KT_EXPECT_EQ(dmar_table_init(), 0);
	KT_EXPECT(list_empty(&dmar_drhd_units));
	struct resource *r = request_mem_region(0xfed90000, 4096, "dmar-ktest");
	KT_EXPECT(r != nullptr);
	if (r)
		release_mem_region(0xfed90000, 4096);
}

KTEST(dmar, unit_registers_and_capabilities)
{
	RealUnit real;
	struct intel_iommu *iommu = real.iommu();
	if (!iommu)
		KT_SKIP("no VT-d unit (-device intel-iommu on q35)");
	KT_EXPECT_EQ(iommu->reg_phys, 0xfed90000u);
	KT_EXPECT_EQ(iommu->reg_size, 4096u);
	KT_EXPECT_EQ(iommu->cap, dmar_readq(iommu, dmar_reg::cap));
	KT_EXPECT_EQ(iommu->ecap, dmar_readq(iommu, dmar_reg::ecap));
	KT_EXPECT(dmar_rules::ecap_qis(iommu->ecap));
	// QEMU's default width is 39 bits: index 1, at 48 and at 64 bits.
	KT_EXPECT_EQ(iommu->agaw, iommu_calculate_agaw(iommu));
	KT_EXPECT_EQ(iommu->msagaw, iommu_calculate_max_sagaw(iommu));
	KT_EXPECT(iommu->agaw >= 1);
	KT_EXPECT_EQ(iommu->segment, 0);
	KT_EXPECT(strncmp(iommu->name, "dmar", 4) == 0);
	KT_EXPECT_EQ(real.unit()->segment, 0);
	// What the unit has on is what the shadow holds.
	const u32 sts = dmar_readl(iommu, dmar_reg::gsts) & (dmar_gcmd::te | dmar_gcmd::qie | dmar_gcmd::ire);
	KT_EXPECT_EQ(iommu->gcmd & (dmar_gcmd::te | dmar_gcmd::qie | dmar_gcmd::ire), sts);
	if (!real.own()) {
		// Interrupt remapping built the scopes: QEMU lists each device of
		// the root bus.
		KT_EXPECT(real.unit()->devices_cnt >= 4);
		KT_EXPECT_EQ(*dmar_dev_scope_status_ref(), 0);
	}
}

KTEST(dmar, register_based_invalidation_completes)
{
	RealUnit real;
	struct intel_iommu *iommu = real.iommu();
	if (!iommu)
		KT_SKIP("no VT-d unit (-device intel-iommu on q35)");
	if (iommu->qi)
		KT_SKIP("the unit invalidates through its queue");
	KtestPrintkUnlimitedGuard unlimited;
	const auto seq = ktest_log_seq();
	__iommu_flush_context(iommu, 0, 0, 0, DMA_CCMD_GLOBAL_INVL);
	__iommu_flush_context(iommu, 1, 0, 0, DMA_CCMD_DOMAIN_INVL);
	__iommu_flush_context(iommu, 1, 0x0028, 0, DMA_CCMD_DEVICE_INVL);
	__iommu_flush_iotlb(iommu, 0, 0, 0, DMA_TLB_GLOBAL_FLUSH);
	__iommu_flush_iotlb(iommu, 1, 0, 0, DMA_TLB_DSI_FLUSH);
	__iommu_flush_iotlb(iommu, 1, 0x123000, 0, DMA_TLB_PSI_FLUSH);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "IOMMU: flush IOTLB failed"), 0);
	// The unit needs no write-buffer flush; with the quirk it is issued.
	iommu_flush_write_buffer(iommu);
	rwbf_quirk = 1;
	iommu_flush_write_buffer(iommu);
	rwbf_quirk = 0;
	KT_EXPECT(!(dmar_readl(iommu, dmar_reg::gsts) & dmar_gcmd::wbf));
	iommu_disable_protect_mem_regions(iommu);
	KT_EXPECT(!(dmar_readl(iommu, dmar_reg::pmen) & DMAR_PMEN_PRS));
}

KTEST(dmar, queued_invalidation_and_a_refused_descriptor)
{
	RealUnit real;
	struct intel_iommu *iommu = real.iommu();
	if (!iommu)
		KT_SKIP("no VT-d unit (-device intel-iommu on q35)");
	KtestPrintkUnlimitedGuard unlimited;
	const bool had_queue = iommu->qi != nullptr;
	if (!had_queue) {
		KT_EXPECT_EQ(dmar_reenable_qi(iommu), -ENOENT);
		KT_ASSERT_EQ(dmar_enable_qi(iommu), 0);
	}
	struct q_inval *qi = iommu->qi;
	KT_ASSERT(qi != nullptr);
	// Asked again, the queue is there already.
	KT_EXPECT_EQ(dmar_enable_qi(iommu), 0);
	KT_EXPECT(iommu->qi == qi);
	KT_EXPECT(dmar_readl(iommu, dmar_reg::gsts) & dmar_gcmd::qie);
	KT_EXPECT(iommu->gcmd & dmar_gcmd::qie);
	KT_EXPECT_EQ(dmar_readq(iommu, dmar_reg::iqa) & ~0xFFFull, __pa(qi->desc));

	qi_global_iec(iommu);
	qi_flush_context(iommu, 0, 0, 0, DMA_CCMD_GLOBAL_INVL);
	qi_flush_iotlb(iommu, 0, 0, 0, DMA_TLB_GLOBAL_FLUSH);
	qi_flush_iotlb(iommu, 1, 0x123000, 0, DMA_TLB_PSI_FLUSH);
	struct qi_desc iec = dmar_rules::qi_iec_desc(true, 0, 0);
	KT_EXPECT_EQ(qi_submit_sync(&iec, iommu), 0);

	// A descriptor of no known type: refused, replaced by the harmless
	// wait descriptor, and the queue moves on.
	int index = qi->free_head;
	struct qi_desc bad = {0, 0};
	auto seq = ktest_log_seq();
	KT_EXPECT_EQ(qi_submit_sync(&bad, iommu), -EINVAL);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "dmar: VT-d detected invalid descriptor: low="), 1);
	KT_EXPECT_EQ(qi->desc[index].low, qi->desc[(index + 1) % QI_LENGTH].low);
	KT_EXPECT(!(dmar_readl(iommu, dmar_reg::fsts) & dmar_fsts::iqe));
	KT_EXPECT_EQ(qi_submit_sync(&iec, iommu), 0);
	// Many more than the ring holds: slots are reclaimed.
	for (int i = 0; i < 3 * QI_LENGTH / 2; i++)
		KT_ASSERT_EQ(qi_submit_sync(&iec, iommu), 0);
	KT_EXPECT(qi->free_cnt >= QI_LENGTH - 2);

	// Restarted with empty indices, as on resume.
	KT_EXPECT_EQ(dmar_reenable_qi(iommu), 0);
	KT_EXPECT_EQ(qi->free_head, 0);
	KT_EXPECT_EQ(qi->free_tail, 0);
	KT_EXPECT_EQ(qi->free_cnt, QI_LENGTH);
	KT_EXPECT(dmar_readl(iommu, dmar_reg::gsts) & dmar_gcmd::qie);
	KT_EXPECT_EQ(qi_submit_sync(&iec, iommu), 0);
	if (!had_queue) {
		dmar_disable_qi(iommu);
		KT_EXPECT(!(dmar_readl(iommu, dmar_reg::gsts) & dmar_gcmd::qie));
		KT_EXPECT(!(iommu->gcmd & dmar_gcmd::qie));
	}
}

namespace {

struct intel_iommu *ring_unit;

unsigned long submit_selective_iec(unsigned long n)
{
	struct qi_desc desc = dmar_rules::qi_iec_desc(true, static_cast<u16>(n & 0xFF), 0);
	return static_cast<unsigned long>(qi_submit_sync(&desc, ring_unit));
}

unsigned long submitted_fine(unsigned long) { return 0; }

} // namespace

KTEST(dmar, two_processors_share_the_invalidation_ring)
{
	RealUnit real;
	struct intel_iommu *iommu = real.iommu();
	if (!iommu || !iommu->qi)
		KT_SKIP("no VT-d unit with its queue (-device intel-iommu,intremap=on on q35)");
	const int other = ktest_other_online_cpu();
	if (other < 0)
		KT_SKIP("needs a second processor");
	ring_unit = iommu;
	KtestCallingThread thread(submit_selective_iec, submitted_fine);
	KT_ASSERT(thread.start(static_cast<unsigned int>(other), "dmar-qi-ktest"));
	// Both processors queue while the other waits for its own slots; the
	// ring wraps several times on each side.
	int failed = 0;
	for (unsigned long i = 0; i < 4 * QI_LENGTH; i++)
		if (submit_selective_iec(i) != 0)
			failed++;
	thread.wait_for_calls(2 * QI_LENGTH);
	thread.stop();
	KT_EXPECT_EQ(failed, 0);
	KT_EXPECT_EQ(thread.wrong(), 0);
	struct q_inval *qi = iommu->qi;
	RawSpinLockIrqSaveGuard guard(qi->q_lock);
	// Every submission reclaimed its slots: the ring is empty again.
	KT_EXPECT_EQ(qi->free_cnt, QI_LENGTH);
	KT_EXPECT_EQ(qi->free_tail, qi->free_head);
	KT_EXPECT_EQ(dmar_rules::qi_reg_index(dmar_readq(iommu, dmar_reg::iqh)), qi->free_head);
}

namespace {

void flush_all(struct intel_iommu *iommu)
{
	if (iommu->qi) {
		qi_flush_context(iommu, 0, 0, 0, DMA_CCMD_GLOBAL_INVL);
		qi_flush_iotlb(iommu, 0, 0, 0, DMA_TLB_GLOBAL_FLUSH);
	} else {
		__iommu_flush_context(iommu, 0, 0, 0, DMA_CCMD_GLOBAL_INVL);
		__iommu_flush_iotlb(iommu, 0, 0, 0, DMA_TLB_GLOBAL_FLUSH);
	}
}

} // namespace

KTEST(dmar, dma_fault_arrives_through_the_fault_interrupt)
{
	RealUnit real;
	struct intel_iommu *iommu = real.iommu();
	if (!iommu)
		KT_SKIP("no VT-d unit (-device intel-iommu on q35)");
	if (iommu->root_entry || (iommu->gcmd & dmar_gcmd::te))
		KT_SKIP("DMA remapping uses the unit");
	struct pci_dev *edu = find_pci(EDU_VENDOR, EDU_DEVICE, 0);
	if (!edu)
		KT_SKIP("needs an edu device on the root bus");
	KtestPrintkUnlimitedGuard unlimited;

	if (real.own())
		KT_ASSERT_EQ(enable_drhd_fault_handling(), 0);
	const unsigned int irq = iommu->irq;
	KT_ASSERT(irq != 0);
	// Asked again, the unit keeps its interrupt.
	KT_EXPECT_EQ(dmar_set_interrupt(iommu), 0);
	KT_EXPECT_EQ(iommu->irq, irq);
	struct irq_desc *desc = irq_to_desc(irq);
	KT_ASSERT(desc && desc->action);
	KT_EXPECT_STREQ(desc->action->name, iommu->name);
	KT_EXPECT_STREQ(desc->irq_data.chip->name, "DMAR_MSI");
	KT_EXPECT(irq_get_handler_data(irq) == iommu);
	KT_EXPECT(!(dmar_readl(iommu, dmar_reg::fectl) & DMAR_FECTL_IM));
	struct msi_msg msg;
	dmar_msi_read(static_cast<int>(irq), &msg);
	KT_EXPECT_EQ(msg.address_lo & 0xFFF00000u, 0xFEE00000u);
	KT_EXPECT_EQ(msg.data & 0xFF, irq_cfg(irq)->vector);

	KT_ASSERT_EQ(pci_enable_device(edu), 0);
	pci_set_master(edu);
	void __iomem *regs = pci_ioremap_bar(edu, 0);
	KT_ASSERT(regs != nullptr);
	auto *r = static_cast<u8 __iomem *>(regs);

	// Translation on with an empty root table: every request faults.
	void *root = reinterpret_cast<void *>(__get_free_page(gfp_t(GFP_KERNEL) | GFP_ZERO));
	KT_ASSERT(root != nullptr);
	iommu->root_entry = static_cast<struct root_entry *>(root);
	iommu_set_root_entry(iommu);
	flush_all(iommu);
	const unsigned int before = kstat_irqs(irq);
	const int logged = ktest_log_count("fault addr 123000");
	KT_EXPECT_EQ(iommu_enable_translation(iommu), 0);
	KT_EXPECT(dmar_readl(iommu, dmar_reg::gsts) & dmar_gcmd::te);

	iowrite32(0x123000, r + EDU_DMA_SRC);
	iowrite32(EDU_BUFFER, r + EDU_DMA_DST);
	iowrite32(64, r + EDU_DMA_CNT);
	iowrite32(1, r + EDU_DMA_CMD); // from memory to the device
	KT_EXPECT(ktest_wait_bounded([&] { return !(ioread32(r + EDU_DMA_CMD) & 1); }));
	KT_EXPECT(ktest_wait_bounded([&] { return kstat_irqs(irq) > before; }));
	KT_EXPECT(ktest_wait_bounded([&] { return ktest_log_count("fault addr 123000") > logged; }));
	char line[96];
	snprintf(line, sizeof(line), "DMAR:[DMA Read] Request device [%02x:%02x.%d] fault addr 123000",
		 edu->bus->number, PCI_SLOT(edu->devfn), PCI_FUNC(edu->devfn));
	KT_EXPECT(ktest_log_count(line) > 0);
	KT_EXPECT(ktest_log_count("DMAR:[fault reason 01] Present bit in root entry is clear") > 0);
	KT_EXPECT(ktest_log_count("dmar: DRHD: handling fault status reg ") > 0);
	// The record and the status were cleared.
	const unsigned fro = dmar_rules::cap_fault_reg_offset(iommu->cap);
	KT_EXPECT(!(dmar_readl(iommu, fro + 12) & dmar_rules::DMA_FRCD_F));
	KT_EXPECT(!(dmar_readl(iommu, dmar_reg::fsts) & dmar_fsts::ppf));

	iommu_disable_translation(iommu);
	KT_EXPECT(!(dmar_readl(iommu, dmar_reg::gsts) & dmar_gcmd::te));
	KT_EXPECT(!(iommu->gcmd & dmar_gcmd::te));
	iommu->root_entry = nullptr;
	free_pages(reinterpret_cast<unsigned long>(root), 0);
	iounmap(regs);
	pci_dev_put(edu);
}
