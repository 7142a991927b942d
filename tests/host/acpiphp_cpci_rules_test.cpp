// ACPI PCI hot-plug and CompactPCI decisions: the platform's hotplug
// parameter records ("_HPX", "_HPP") decoded from namespace objects, slot
// status, ejectable and exposed slots, "_ADR" words, the bus numbers a
// dock rewrites, unplaced resources; HS_CSR bits, slot events and the
// verdict of a slot check.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "../../drivers/pci/hotplug/acpiphp_rules.h"
#include "../../drivers/pci/hotplug/cpci_hotplug_rules.h"

namespace {

using namespace acpiphp_rules;

// The parameter record with the members the decoders fill (the kernel's
// struct hotplug_params has the same).
struct type0 {
	u32 revision;
	u8 cache_line_size, latency_timer, enable_serr, enable_perr;
};
struct type1 {
	u32 revision;
	u8 max_mem_read, avg_max_split;
	u16 tot_max_split;
};
struct type2 {
	u32 revision;
	u32 unc_err_mask_and, unc_err_mask_or, unc_err_sever_and, unc_err_sever_or;
	u32 cor_err_mask_and, cor_err_mask_or, adv_err_cap_and, adv_err_cap_or;
	u16 pci_exp_devctl_and, pci_exp_devctl_or, pci_exp_lnkctl_and, pci_exp_lnkctl_or;
	u32 sec_unc_err_sever_and, sec_unc_err_sever_or, sec_unc_err_mask_and, sec_unc_err_mask_or;
};
struct params {
	type0 *t0;
	type1 *t1;
	type2 *t2;
	type0 type0_data;
	type1 type1_data;
	type2 type2_data;
};

// Namespace objects that outlive the test's packages.
struct objects {
	std::vector<std::vector<union acpi_object>> storage;

	union acpi_object integer(u64 v)
	{
		union acpi_object o{};
		o.integer.type = ACPI_TYPE_INTEGER;
		o.integer.value = v;
		return o;
	}
	union acpi_object string()
	{
		union acpi_object o{};
		o.string.type = ACPI_TYPE_STRING;
		return o;
	}
	union acpi_object package(std::vector<union acpi_object> elements)
	{
		storage.push_back(std::move(elements));
		union acpi_object o{};
		o.package.type = ACPI_TYPE_PACKAGE;
		o.package.count = static_cast<u32>(storage.back().size());
		o.package.elements = storage.back().data();
		return o;
	}
	union acpi_object ints(std::initializer_list<u64> values)
	{
		std::vector<union acpi_object> e;
		for (u64 v : values)
			e.push_back(integer(v));
		return package(e);
	}
};

TEST(AcpiphpRules, HpxRecordsFillTheirRecordsInOrder)
{
	objects o;
	std::vector<union acpi_object> records = {
		o.ints({0, 1, 0x10, 0x40, 1, 0}),
		o.ints({1, 1, 3, 2, 0x1f}),
		o.ints({2, 1, 0xfffffff0, 0x1, 0xffffff00, 0x2, 0xfffff000, 0x3, 0xffff0000, 0x4, 0xfff0, 0x0e,
			0xff00, 0x40, 0x11, 0x12, 0x13, 0x14}),
	};
	union acpi_object hpx = o.package(records);
	params p{};
	const HpxOutcome outcome = decode_hpx(&hpx, &p);
	ASSERT_EQ(outcome.result, HpxResult::ok);
	ASSERT_EQ(p.t0, &p.type0_data);
	EXPECT_EQ(p.t0->revision, 1u);
	EXPECT_EQ(p.t0->cache_line_size, 0x10);
	EXPECT_EQ(p.t0->latency_timer, 0x40);
	EXPECT_EQ(p.t0->enable_serr, 1);
	EXPECT_EQ(p.t0->enable_perr, 0);
	ASSERT_EQ(p.t1, &p.type1_data);
	EXPECT_EQ(p.t1->max_mem_read, 3);
	EXPECT_EQ(p.t1->avg_max_split, 2);
	EXPECT_EQ(p.t1->tot_max_split, 0x1f);
	ASSERT_EQ(p.t2, &p.type2_data);
	EXPECT_EQ(p.t2->unc_err_mask_and, 0xfffffff0u);
	EXPECT_EQ(p.t2->unc_err_mask_or, 0x1u);
	EXPECT_EQ(p.t2->unc_err_sever_and, 0xffffff00u);
	EXPECT_EQ(p.t2->unc_err_sever_or, 0x2u);
	EXPECT_EQ(p.t2->cor_err_mask_and, 0xfffff000u);
	EXPECT_EQ(p.t2->cor_err_mask_or, 0x3u);
	EXPECT_EQ(p.t2->adv_err_cap_and, 0xffff0000u);
	EXPECT_EQ(p.t2->adv_err_cap_or, 0x4u);
	EXPECT_EQ(p.t2->pci_exp_devctl_and, 0xfff0);
	EXPECT_EQ(p.t2->pci_exp_devctl_or, 0x0e);
	EXPECT_EQ(p.t2->pci_exp_lnkctl_and, 0xff00);
	EXPECT_EQ(p.t2->pci_exp_lnkctl_or, 0x40);
	EXPECT_EQ(p.t2->sec_unc_err_sever_and, 0x11u);
	EXPECT_EQ(p.t2->sec_unc_err_sever_or, 0x12u);
	EXPECT_EQ(p.t2->sec_unc_err_mask_and, 0x13u);
	EXPECT_EQ(p.t2->sec_unc_err_mask_or, 0x14u);
}

TEST(AcpiphpRules, HpxRecordsRefused)
{
	objects o;
	struct row {
		const char *name;
		union acpi_object record;
		HpxResult result;
		u64 type, revision;
	};
	std::vector<union acpi_object> six_with_string = {o.integer(0), o.integer(1), o.integer(8),
							  o.integer(0x40), o.string(), o.integer(0)};
	const row rows[] = {
		{"type 0 of revision 2", o.ints({0, 2, 8, 0x40, 0, 0}), HpxResult::bad_revision, 0, 2},
		{"type 1 of revision 0", o.ints({1, 0, 1, 1, 1}), HpxResult::bad_revision, 1, 0},
		{"type 2 of revision 3", o.ints({2, 3}), HpxResult::bad_revision, 2, 3},
		{"unknown type 3", o.ints({3, 1, 0, 0}), HpxResult::unknown_type, 3, 1},
		{"type 0 one element short", o.ints({0, 1, 8, 0x40, 0}), HpxResult::malformed, 0, 1},
		{"type 1 one element long", o.ints({1, 1, 1, 1, 1, 1}), HpxResult::malformed, 1, 1},
		{"type 2 of 17 elements", o.ints({2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
		 HpxResult::malformed, 2, 1},
		{"a field that is not an integer", o.package(six_with_string), HpxResult::malformed, 0, 1},
		{"a record that is not a package", o.integer(0), HpxResult::malformed, 0, 0},
		{"a record without its revision", o.ints({0}), HpxResult::malformed, 0, 0},
		{"an empty record", o.ints({}), HpxResult::malformed, 0, 0},
		{"a type that is not an integer", o.package({o.string(), o.integer(1)}), HpxResult::malformed, 0, 0},
	};
	for (const row &r : rows) {
		params p{};
		const HpxOutcome outcome = decode_hpx_record(&r.record, &p);
		EXPECT_EQ(outcome.result, r.result) << r.name;
		if (r.result != HpxResult::malformed || r.type) {
			EXPECT_EQ(outcome.type, r.type) << r.name;
			EXPECT_EQ(outcome.revision, r.revision) << r.name;
		}
		if (r.result != HpxResult::ok) {
			EXPECT_EQ(p.t0, nullptr) << r.name;
			EXPECT_EQ(p.t1, nullptr) << r.name;
			EXPECT_EQ(p.t2, nullptr) << r.name;
		}
	}
}

// The first bad record ends the package's decoding: a good record before
// it has been decoded, none after it is looked at.
TEST(AcpiphpRules, HpxPackageStopsAtTheFirstBadRecord)
{
	objects o;
	union acpi_object hpx = o.package({o.ints({1, 1, 3, 2, 0x1f}), o.ints({0, 2, 8, 0x40, 0, 0}),
					   o.ints({2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
	params p{};
	const HpxOutcome outcome = decode_hpx(&hpx, &p);
	EXPECT_EQ(outcome.result, HpxResult::bad_revision);
	EXPECT_EQ(outcome.type, 0u);
	EXPECT_EQ(outcome.revision, 2u);
	EXPECT_NE(p.t1, nullptr);
	EXPECT_EQ(p.t2, nullptr);

	union acpi_object not_a_package = o.integer(5);
	params q{};
	EXPECT_EQ(decode_hpx(&not_a_package, &q).result, HpxResult::malformed);
	EXPECT_EQ(decode_hpx(static_cast<const union acpi_object *>(nullptr), &q).result, HpxResult::malformed);
	union acpi_object empty = o.ints({});
	EXPECT_EQ(decode_hpx(&empty, &q).result, HpxResult::ok);
	EXPECT_EQ(q.t0, nullptr);
}

TEST(AcpiphpRules, HppIsFourIntegers)
{
	objects o;
	union acpi_object hpp = o.ints({0x10, 0x20, 1, 1});
	params p{};
	ASSERT_TRUE(decode_hpp(&hpp, &p));
	ASSERT_EQ(p.t0, &p.type0_data);
	EXPECT_EQ(p.t0->revision, 1u);
	EXPECT_EQ(p.t0->cache_line_size, 0x10);
	EXPECT_EQ(p.t0->latency_timer, 0x20);
	EXPECT_EQ(p.t0->enable_serr, 1);
	EXPECT_EQ(p.t0->enable_perr, 1);
	EXPECT_EQ(p.t1, nullptr);
	EXPECT_EQ(p.t2, nullptr);

	const union acpi_object refused[] = {
		o.ints({0x10, 0x20, 1}),
		o.ints({0x10, 0x20, 1, 1, 0}),
		o.package({o.integer(8), o.integer(0x40), o.string(), o.integer(0)}),
		o.integer(4),
	};
	for (const union acpi_object &r : refused) {
		params q{};
		EXPECT_FALSE(decode_hpp(&r, &q));
		EXPECT_EQ(q.t0, nullptr);
	}
}

TEST(AcpiphpRules, SlotStatus)
{
	struct row {
		u64 sta;
		bool valid;
		u8 latch, adapter;
	};
	const row rows[] = {
		{0x0f, true, 0, 1},  // present, enabled, shown, functioning
		{0x0b, true, 1, 1},  // not shown: the latch is open
		{0x0a, true, 1, 1},  // enabled and functioning is enough
		{0x09, false, 1, 1}, // not enabled
		{0x03, false, 1, 1}, // not functioning
		{0x00, false, 1, 0}, // nothing there
		{0x1f, true, 0, 1},  // other bits do not matter
	};
	for (const row &r : rows) {
		EXPECT_EQ(slot_status_valid(r.sta), r.valid) << std::hex << r.sta;
		EXPECT_EQ(slot_latch_status(r.sta), r.latch) << std::hex << r.sta;
		EXPECT_EQ(slot_adapter_status(r.sta), r.adapter) << std::hex << r.sta;
	}
	EXPECT_TRUE(slot_status_valid(STA_ALL));
}

TEST(AcpiphpRules, EjectableAndExposedSlots)
{
	struct ejectable_row {
		bool has_adr, has_ej0, rmv_evaluated;
		u64 rmv;
		bool ejectable;
	};
	const ejectable_row ejectable[] = {
		{false, true, true, 1, false}, // no _ADR: never
		{true, true, false, 0, true},  // _EJ0
		{true, false, true, 1, true},  // _RMV nonzero
		{true, false, true, 0, false}, // _RMV zero, no _EJ0
		{true, false, false, 1, false}, // _RMV not evaluable
	};
	for (const ejectable_row &r : ejectable)
		EXPECT_EQ(slot_object_ejectable(r.has_adr, r.has_ej0, r.rmv_evaluated, r.rmv), r.ejectable)
			<< r.has_adr << r.has_ej0 << r.rmv_evaluated << r.rmv;

	struct exposed_row {
		bool ejectable, dock, native_port, granted;
		bool exposed;
	};
	const exposed_row exposed[] = {
		{true, false, false, false, true},
		{false, true, false, false, true},
		{false, false, false, false, false},
		{true, false, true, true, false}, // native PCIe hot-plug owns it
		{true, false, true, false, true}, // the firmware kept native control
		{true, false, false, true, true}, // the port cannot hot-plug
		{false, true, true, true, false},
	};
	for (const exposed_row &r : exposed)
		EXPECT_EQ(slot_exposed(r.ejectable, r.dock, r.native_port, r.granted), r.exposed)
			<< r.ejectable << r.dock << r.native_port << r.granted;
}

TEST(AcpiphpRules, AddressAndBusNumbers)
{
	EXPECT_EQ(adr_device(0x001f0003), 0x1f);
	EXPECT_EQ(adr_function(0x001f0003), 3);
	EXPECT_EQ(adr_device(0x00020000), 2);
	EXPECT_EQ(adr_function(0x00020000), 0);

	// Bytes: primary, secondary, subordinate, secondary latency timer.
	EXPECT_FALSE(dock_bus_numbers_stale(0x40050500u, 5));
	EXPECT_TRUE(dock_bus_numbers_stale(0x40000000u, 5));
	EXPECT_EQ(dock_bus_numbers(0x40000000u, 0, 5, 7), 0x40070500u);
	EXPECT_EQ(dock_bus_numbers(0xff0a0b0cu, 1, 2, 3), 0xff030201u);
}

TEST(AcpiphpRules, UnplacedResources)
{
	EXPECT_TRUE(resource_unassigned(true, 0, 0xfff));
	EXPECT_FALSE(resource_unassigned(true, 0xfe000000, 0xfe000fff));
	EXPECT_FALSE(resource_unassigned(true, 0, 0)); // unused
	EXPECT_FALSE(resource_unassigned(false, 0, 0xfff)); // not I/O or memory
}

using namespace cpci_rules;

TEST(CpciRules, HsCsrBits)
{
	EXPECT_TRUE(hs_csr_ins(0x0080));
	EXPECT_FALSE(hs_csr_ins(0x0040));
	EXPECT_TRUE(hs_csr_ext(0x00c0));
	EXPECT_TRUE(hs_csr_loo(0x0008));
	EXPECT_FALSE(hs_csr_loo(0x00f7));
	struct row {
		u16 read;
		bool on;
		u16 written;
	};
	// Neither INS nor EXT is written back, so neither is cleared by
	// switching the LED.
	const row rows[] = {
		{0x0000, true, 0x0008}, {0x0008, false, 0x0000}, {0x00c0, true, 0x0008},
		{0x00c8, false, 0x0000}, {0x0131, true, 0x0139}, {0x0139, false, 0x0131},
	};
	for (const row &r : rows)
		EXPECT_EQ(hs_csr_set_loo(r.read, r.on), r.written) << std::hex << r.read << " " << r.on;
}

TEST(CpciRules, SlotEvents)
{
	struct row {
		bool ins_cleared, ext, extracting;
		u16 hs_csr;
		SlotEvent event;
	};
	const row rows[] = {
		{true, true, false, 0x00c0, SlotEvent::inserted}, // INS is looked at first
		{false, true, false, 0x0040, SlotEvent::extraction_requested},
		{false, true, true, 0x0040, SlotEvent::extraction_requested},
		{false, false, true, 0xffff, SlotEvent::improperly_removed},
		{false, false, true, 0x0000, SlotEvent::none},	 // still there, waiting
		{false, false, false, 0xffff, SlotEvent::none},	 // empty slot
	};
	for (const row &r : rows)
		EXPECT_EQ(classify_slot(r.ins_cleared, r.ext, r.extracting, r.hs_csr), r.event)
			<< r.ins_cleared << r.ext << r.extracting << std::hex << r.hs_csr;
}

TEST(CpciRules, CheckVerdict)
{
	struct row {
		int inserted, extracted, extracting, result;
	};
	const row rows[] = {
		{1, 0, 0, 0},  // an insertion: nothing pending
		{0, 2, 2, 2},  // extraction requests: the thread keeps looking
		{1, 1, 1, 1},
		{0, 0, 1, 0},  // nothing new, an extraction still pending
		{0, 0, 0, -1}, // ENUM# with no source: shut down
	};
	for (const row &r : rows)
		EXPECT_EQ(check_slots_result(r.inserted, r.extracted, r.extracting), r.result)
			<< r.inserted << r.extracted << r.extracting;
}

} // namespace
