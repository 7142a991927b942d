// VT-d without the hardware: the DMAR table walks and scope matching, the
// capability decoding and register-block size, the fault records and their
// reasons, the invalidation commands and descriptors with their bits
// written out, the queue's ring arithmetic, and the interrupt-remapping
// entry, routing-entry, message and source-identity formats.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <varno/dmar_rules.h>

using namespace dmar_rules;

namespace {

// A structure or scope entry built byte by byte.
struct Bytes {
	std::vector<u8> b;
	Bytes &u8_(unsigned v)
	{
		b.push_back(u8(v));
		return *this;
	}
	Bytes &u16_(unsigned v) { return u8_(v & 0xFF).u8_(v >> 8); }
	Bytes &u32_(u32 v) { return u16_(v & 0xFFFF).u16_(v >> 16); }
	Bytes &u64_(u64 v) { return u32_(u32(v)).u32_(u32(v >> 32)); }
	Bytes &append(const Bytes &o)
	{
		b.insert(b.end(), o.b.begin(), o.b.end());
		return *this;
	}
	// Patches the u16 length field at offset 2 (structures) to the size.
	Bytes &fix_length16()
	{
		b[2] = u8(b.size());
		b[3] = u8(b.size() >> 8);
		return *this;
	}
};

Bytes scope(u8 type, u8 enum_id, u8 bus, std::vector<std::pair<u8, u8>> path)
{
	Bytes s;
	s.u8_(type).u8_(6 + 2 * path.size()).u16_(0).u8_(enum_id).u8_(bus);
	for (auto [d, f] : path)
		s.u8_(d).u8_(f);
	return s;
}

Bytes drhd(u8 flags, u16 segment, u64 address, std::vector<Bytes> scopes)
{
	Bytes d;
	d.u16_(ACPI_DMAR_TYPE_HARDWARE_UNIT).u16_(0).u8_(flags).u8_(0).u16_(segment).u64_(address);
	for (auto &s : scopes)
		d.append(s);
	return d.fix_length16();
}

int walk(const Bytes &table, std::vector<u16> *types, bool *malformed, int stop_at = -1)
{
	const u8 *start = table.b.data(), *end = table.b.data() + table.b.size();
	int n = 0;
	return walk_structures(
		start, end,
		[&](const acpi_dmar_header *h) {
			types->push_back(h->type);
			return n++ == stop_at ? 7 : 0;
		},
		[] { return -22; }, malformed);
}

TEST(DmarTableWalk, StructuresInOrderThenZeroLengthAndMalformed)
{
	Bytes t;
	t.append(drhd(0, 0, 0xfed90000, {}));
	Bytes rmrr;
	rmrr.u16_(ACPI_DMAR_TYPE_RESERVED_MEMORY).u16_(0).u16_(0).u16_(0).u64_(0x1000).u64_(0x1fff).fix_length16();
	t.append(rmrr);
	std::vector<u16> types;
	bool malformed = true;
	EXPECT_EQ(walk(t, &types, &malformed), 0);
	EXPECT_EQ(types, (std::vector<u16>{0, 1}));
	EXPECT_FALSE(malformed);

	// fn's answer ends the walk with that value.
	types.clear();
	EXPECT_EQ(walk(t, &types, &malformed, 0), 7);
	EXPECT_EQ(types.size(), 1u);

	// A zero length ends the walk with the zero answer.
	Bytes zero = t;
	zero.u16_(ACPI_DMAR_HARDWARE_AFFINITY).u16_(0);
	types.clear();
	EXPECT_EQ(walk(zero, &types, &malformed), -22);
	EXPECT_EQ(types.size(), 2u);

	// A structure running past the end is not handed over.
	Bytes past = t;
	past.u16_(ACPI_DMAR_TYPE_ATSR).u16_(40).u32_(0);
	types.clear();
	EXPECT_EQ(walk(past, &types, &malformed), 0);
	EXPECT_TRUE(malformed);
	EXPECT_EQ(types.size(), 2u);

	// Neither is a header cut short.
	Bytes cut = t;
	cut.u16_(ACPI_DMAR_TYPE_ATSR);
	types.clear();
	EXPECT_EQ(walk(cut, &types, &malformed), 0);
	EXPECT_TRUE(malformed);
}

TEST(DmarTableWalk, StructureShorterThanItsFixedPartIsNotHandedOver)
{
	// Each type's fields are read only when its length covers them; the
	// structure is last in the table, so a short one would be read past
	// the table's end.
	struct Case {
		u16 type;
		unsigned min;
	} cases[] = {
		{ACPI_DMAR_TYPE_HARDWARE_UNIT, 16}, {ACPI_DMAR_TYPE_RESERVED_MEMORY, 24}, {ACPI_DMAR_TYPE_ATSR, 8},
		{ACPI_DMAR_HARDWARE_AFFINITY, 20},  {ACPI_DMAR_TYPE_ANDD, 8},		   {9, 4},
	};
	for (auto &c : cases) {
		EXPECT_EQ(structure_min_length(c.type), c.min) << c.type;
		for (unsigned len : {4u, c.min - 1, c.min}) {
			if (len < 4)
				continue;
			Bytes t;
			t.u16_(c.type).u16_(len);
			while (t.b.size() < len)
				t.u8_(0xAA);
			std::vector<u16> types;
			bool malformed = false;
			EXPECT_EQ(walk(t, &types, &malformed), 0);
			const bool whole = len >= c.min;
			EXPECT_EQ(malformed, !whole) << c.type << " length " << len;
			EXPECT_EQ(types.size(), whole ? 1u : 0u) << c.type << " length " << len;
		}
	}
}

TEST(DmarTableWalk, TableShorterThanItsFixedPartHasNoStructures)
{
	std::vector<u8> table(64, 0);
	const u8 *start = nullptr, *end = nullptr;
	// The ACPI layer guarantees the 36-byte header; width and flags follow.
	EXPECT_FALSE(table_structures(table.data(), 36, &start, &end));
	EXPECT_FALSE(table_structures(table.data(), 47, &start, &end));
	ASSERT_TRUE(table_structures(table.data(), 48, &start, &end));
	EXPECT_EQ(start, table.data() + 48);
	EXPECT_EQ(end, table.data() + 48);
	ASSERT_TRUE(table_structures(table.data(), 64, &start, &end));
	EXPECT_EQ(end - start, 16);
}

TEST(DmarScopes, SlotsAreCountedForEndpointsBridgesAndNamespaceDevices)
{
	Bytes s;
	s.append(scope(ACPI_DMAR_SCOPE_TYPE_ENDPOINT, 0, 0, {{1, 0}}))
		.append(scope(ACPI_DMAR_SCOPE_TYPE_IOAPIC, 2, 0xf0, {{0x1f, 0}}))
		.append(scope(ACPI_DMAR_SCOPE_TYPE_BRIDGE, 0, 0, {{2, 0}}))
		.append(scope(ACPI_DMAR_SCOPE_TYPE_HPET, 0, 0, {{0x1f, 7}}))
		.append(scope(ACPI_DMAR_SCOPE_TYPE_NAMESPACE, 1, 0, {{5, 0}}))
		.append(scope(9, 0, 0, {{3, 0}}));
	int unsupported = -1;
	EXPECT_EQ(count_scope_slots(s.b.data(), s.b.data() + s.b.size(), &unsupported), 3);
	EXPECT_EQ(unsupported, 1);

	// An entry of length 0 ends the walk instead of looping on it.
	Bytes z;
	z.append(scope(ACPI_DMAR_SCOPE_TYPE_ENDPOINT, 0, 0, {{1, 0}})).u8_(1).u8_(0).u16_(0).u16_(0);
	z.append(scope(ACPI_DMAR_SCOPE_TYPE_ENDPOINT, 0, 0, {{2, 0}}));
	EXPECT_EQ(count_scope_slots(z.b.data(), z.b.data() + z.b.size(), nullptr), 1);
}

TEST(DmarScopes, MatchNeedsSegmentTypeStartBusAndEveryHop)
{
	const acpi_dmar_pci_path path2[] = {{0x1c, 0}, {0, 0}};
	const scope_path_view dev = {0, 0, 2, path2};
	struct Case {
		const char *what;
		Bytes entry;
		u16 segment;
		bool match;
	} cases[] = {
		{"endpoint two hops", scope(ACPI_DMAR_SCOPE_TYPE_ENDPOINT, 0, 0, {{0x1c, 0}, {0, 0}}), 0, true},
		{"bridge entry", scope(ACPI_DMAR_SCOPE_TYPE_BRIDGE, 0, 0, {{0x1c, 0}, {0, 0}}), 0, true},
		{"other segment", scope(ACPI_DMAR_SCOPE_TYPE_ENDPOINT, 0, 0, {{0x1c, 0}, {0, 0}}), 1, false},
		{"IO-APIC entry", scope(ACPI_DMAR_SCOPE_TYPE_IOAPIC, 0, 0, {{0x1c, 0}, {0, 0}}), 0, false},
		{"other start bus", scope(ACPI_DMAR_SCOPE_TYPE_ENDPOINT, 0, 1, {{0x1c, 0}, {0, 0}}), 0, false},
		{"shorter path", scope(ACPI_DMAR_SCOPE_TYPE_ENDPOINT, 0, 0, {{0x1c, 0}}), 0, false},
		{"other function", scope(ACPI_DMAR_SCOPE_TYPE_ENDPOINT, 0, 0, {{0x1c, 1}, {0, 0}}), 0, false},
		{"other device", scope(ACPI_DMAR_SCOPE_TYPE_ENDPOINT, 0, 0, {{0x1c, 0}, {1, 0}}), 0, false},
	};
	for (auto &c : cases) {
		auto *s = reinterpret_cast<const acpi_dmar_device_scope *>(c.entry.b.data());
		EXPECT_EQ(scope_matches(s, c.segment, dev), c.match) << c.what;
	}
}

TEST(DmarScopes, IoapicRequesterFollowsSecondaryBuses)
{
	// Start bus 0, through the bridge at 00:1e.0 (secondary 5) and the one
	// at 05:02.0 (secondary 9), to the IO-APIC at 3.1.
	Bytes e = scope(ACPI_DMAR_SCOPE_TYPE_IOAPIC, 8, 0, {{0x1e, 0}, {2, 0}, {3, 1}});
	std::vector<std::string> reads;
	auto secondary = [&](u8 bus, u8 dev, u8 fn) -> u8 {
		reads.push_back(std::to_string(bus) + ":" + std::to_string(dev) + "." + std::to_string(fn));
		return bus == 0 ? 5 : 9;
	};
	u8 bus = 0, devfn = 0;
	scope_requester(reinterpret_cast<const acpi_dmar_device_scope *>(e.b.data()), secondary, &bus, &devfn);
	EXPECT_EQ(bus, 9);
	EXPECT_EQ(devfn, (3 << 3) | 1);
	EXPECT_EQ(reads, (std::vector<std::string>{"0:30.0", "5:2.0"}));

	// Numbers beyond their fields are taken within them: a hop of device
	// 0x3e function 9 is read as 1e.1 and cannot name another bus.
	Bytes wide = scope(ACPI_DMAR_SCOPE_TYPE_IOAPIC, 8, 0, {{0x3e, 9}, {0xff, 0xff}});
	reads.clear();
	scope_requester(reinterpret_cast<const acpi_dmar_device_scope *>(wide.b.data()), secondary, &bus, &devfn);
	EXPECT_EQ(reads, (std::vector<std::string>{"0:30.1"}));
	EXPECT_EQ(devfn, 0xff);

	// One hop: no bridge is read.
	Bytes q = scope(ACPI_DMAR_SCOPE_TYPE_IOAPIC, 0, 0xf0, {{0x1f, 0}});
	reads.clear();
	scope_requester(reinterpret_cast<const acpi_dmar_device_scope *>(q.b.data()), secondary, &bus, &devfn);
	EXPECT_EQ(bus, 0xf0);
	EXPECT_EQ(devfn, 0xf8);
	EXPECT_TRUE(reads.empty());
}

TEST(DmarTable, AnddNameMustEndInsideTheStructure)
{
	Bytes a;
	a.u16_(ACPI_DMAR_TYPE_ANDD).u16_(0).u8_(0).u8_(0).u8_(0).u8_(3);
	for (char c : std::string("\\_SB.COM1"))
		a.u8_(u8(c));
	Bytes unterminated = a;
	unterminated.fix_length16();
	a.u8_(0).fix_length16();
	EXPECT_TRUE(andd_name_terminated(reinterpret_cast<const acpi_dmar_andd *>(a.b.data())));
	// The byte after the structure is a NUL, but outside it.
	unterminated.u8_(0);
	EXPECT_FALSE(andd_name_terminated(reinterpret_cast<const acpi_dmar_andd *>(unterminated.b.data())));
}

// ---------------------------------------------------------------------

TEST(DmarCapabilities, QemuUnitDecodes)
{
	// What QEMU 7.2's intel-iommu reports (logged at boot).
	const u64 cap = 0xd2008c22260206ull, ecap = 0xf00f4aull;
	EXPECT_FALSE(cap_rwbf(cap));
	EXPECT_EQ(cap_sagaw(cap), 0x2u); // 39 bits only
	EXPECT_EQ(cap_fault_reg_offset(cap), 0x220u); // FRO 0x22
	EXPECT_EQ(cap_num_fault_regs(cap), 1u);
	EXPECT_TRUE(cap_write_drain(cap));
	EXPECT_TRUE(cap_read_drain(cap));
	EXPECT_FALSE(ecap_coherent(ecap));
	EXPECT_TRUE(ecap_qis(ecap));
	EXPECT_TRUE(ecap_ir_support(ecap));
	EXPECT_FALSE(ecap_eim_support(ecap));
	EXPECT_EQ(ecap_iotlb_offset(ecap), 0xF0u); // IRO 0xf
	EXPECT_EQ(ecap_max_handle_mask(ecap), 0xFu);
	EXPECT_EQ(agaw_for_width(cap, 48), 1);
	EXPECT_EQ(agaw_for_width(cap, 64), 1);
	EXPECT_EQ(register_block_size(cap, ecap), 4096u);
}

TEST(DmarCapabilities, AgawIsTheLargestSupportedAtOrBelowTheWidth)
{
	struct Case {
		unsigned sagaw;
		int width, agaw;
	} cases[] = {
		{0x04, 48, 2}, {0x02, 48, 1}, {0x01, 48, 0}, {0x00, 48, -1}, {0x10, 48, -1},
		{0x10, 64, 4}, {0x08, 64, 3}, {0x1F, 64, 4}, {0x1F, 39, 1}, {0x1F, 40, 2},
	};
	for (auto &c : cases) {
		const u64 cap = u64(c.sagaw) << 8;
		EXPECT_EQ(agaw_for_width(cap, c.width), c.agaw) << c.sagaw << " " << c.width;
	}
}

TEST(DmarCapabilities, RegisterBlockCoversIotlbAndFaultRegisters)
{
	// IRO 0x108 with 2 IOTLB units: end 16 * (0x108 + 2) = 0x10a0 -> 8 KiB.
	const u64 ecap = (0x108ull << 8) | (1ull << 24);
	EXPECT_EQ(register_block_size(0, ecap), 8192u);
	// FRO 0x300 with 256 records: 16 * 0x400 = 16 KiB.
	const u64 cap = (0x300ull << 24) | (0xFFull << 40);
	EXPECT_EQ(register_block_size(cap, 0), 16384u);
	EXPECT_EQ(register_block_size(cap, ecap), 16384u);
}

TEST(DmarCapabilities, CommandsAreGivenTenSecondsOfCounts)
{
	EXPECT_EQ(operation_timeout_cycles(2000000), 20000000000ull);
	// Before calibration: 1 GHz, never no time at all.
	EXPECT_EQ(operation_timeout_cycles(0), 10000000000ull);
	EXPECT_EQ(operation_timeout_cycles(4294967295u), 42949672950000ull);
}

TEST(DmarCapabilities, FirmwareEnablesAreKeptInTheCommandShadow)
{
	EXPECT_EQ(gcmd_from_status(0), 0u);
	EXPECT_EQ(gcmd_from_status(0xFFFFFFFFu), dmar_gcmd::ire | dmar_gcmd::te | dmar_gcmd::qie);
	EXPECT_EQ(gcmd_from_status(dmar_gcmd::srtp | dmar_gcmd::cfi | dmar_gcmd::ire), dmar_gcmd::ire);
}

// ---------------------------------------------------------------------

TEST(DmarFaults, ReasonsAndTheirForms)
{
	struct Case {
		u8 reason;
		fault_kind kind;
		const char *text;
	} cases[] = {
		{0, fault_kind::dma, "Software"},
		{1, fault_kind::dma, "Present bit in root entry is clear"},
		{13, fault_kind::dma, "PCE for translation request specifies blocking"},
		{14, fault_kind::unknown, "Unknown"},
		{0x1F, fault_kind::unknown, "Unknown"},
		{0x20, fault_kind::intr_remap, "Detected reserved fields in the decoded interrupt-remapped request"},
		{0x25, fault_kind::intr_remap, "Blocked a compatibility format interrupt request"},
		{0x26, fault_kind::intr_remap, "Blocked an interrupt request due to source-id verification failure"},
		{0x27, fault_kind::unknown, "Unknown"},
		{0x30, fault_kind::unknown, "Unknown"},
	};
	for (auto &c : cases) {
		auto r = fault_reason(c.reason);
		EXPECT_EQ(r.kind, c.kind) << int(c.reason);
		EXPECT_STREQ(r.text, c.text) << int(c.reason);
	}
}

TEST(DmarFaults, RecordFieldsAndTheWalkWraps)
{
	const u64 low = 0x0005000012345abcull;
	const u32 word2 = 0xdead0000u | (3 << 8) | (4 << 3) | 2;
	const u32 word3 = (1u << 31) | (1u << 30) | 0x25;
	auto r = decode_fault_record(low, word2, word3);
	EXPECT_EQ(r.addr, 0x0005000012345000ull);
	EXPECT_EQ(r.addr >> 48, 5u); // an interrupt fault's index
	EXPECT_EQ(r.source_id, 0x0322);
	EXPECT_EQ(r.reason, 0x25);
	EXPECT_TRUE(r.read);
	EXPECT_TRUE(r.pending);
	EXPECT_FALSE(decode_fault_record(0, 0, 0x2).pending);

	EXPECT_EQ(fsts_fault_index(0x0000AB03u), 0xABu);
	// The walk starts inside the unit's records, whatever the status says.
	EXPECT_EQ(fault_start_index(0x00000302u, 4), 3u);
	EXPECT_EQ(fault_start_index(0x00000402u, 4), 0u);
	EXPECT_EQ(fault_start_index(0x0000E602u, 1), 0u);
	EXPECT_EQ(next_fault_index(0, 4), 1u);
	EXPECT_EQ(next_fault_index(3, 4), 0u);
	EXPECT_EQ(next_fault_index(0, 1), 0u);
}

// ---------------------------------------------------------------------

TEST(DmarRegisterInvalidation, CommandWords)
{
	EXPECT_EQ(iotlb_command(DMA_TLB_GLOBAL_FLUSH, 5, false), 0x9000000000000000ull);
	EXPECT_EQ(iotlb_command(DMA_TLB_DSI_FLUSH, 5, true), 0xA001000500000000ull);
	EXPECT_EQ(iotlb_command(DMA_TLB_PSI_FLUSH, 0xFFFF, false), 0xB000FFFF00000000ull);
	EXPECT_EQ(context_command(DMA_CCMD_GLOBAL_INVL, 7, 0x1234, 3), 0xA000000000000000ull);
	EXPECT_EQ(context_command(DMA_CCMD_DOMAIN_INVL, 7, 0x1234, 3), 0xC000000000000007ull);
	EXPECT_EQ(context_command(DMA_CCMD_DEVICE_INVL, 7, 0x1234, 3), 0xE000000312340007ull);
}

TEST(DmarRegisterInvalidation, PageFlushDoneAtDomainGranularityIsReported)
{
	// Asked page (3), done domain (2).
	auto o = iotlb_flush_outcome(DMA_TLB_PSI_FLUSH, 2ull << 57);
	EXPECT_EQ(o.requested, 3u);
	EXPECT_EQ(o.actual, 2u);
	EXPECT_TRUE(o.differs);
	EXPECT_FALSE(o.failed);
	auto same = iotlb_flush_outcome(DMA_TLB_GLOBAL_FLUSH, 1ull << 57);
	EXPECT_FALSE(same.differs);
	EXPECT_FALSE(same.failed);
	auto failed = iotlb_flush_outcome(DMA_TLB_GLOBAL_FLUSH, 0);
	EXPECT_TRUE(failed.failed);
}

TEST(DmarQueuedInvalidation, DescriptorBits)
{
	struct Case {
		const char *what;
		qi_desc d;
		u64 low, high;
	} cases[] = {
		{"context global", qi_context_desc(0, 0, 0, DMA_CCMD_GLOBAL_INVL), 0x11, 0},
		{"context device", qi_context_desc(3, 0x0108, 1, DMA_CCMD_DEVICE_INVL), 0x0001010800030031ull, 0},
		{"iotlb global with draining", qi_iotlb_desc(0, 0, 0, DMA_TLB_GLOBAL_FLUSH, true, true, false), 0xD2, 0},
		{"iotlb page with hint", qi_iotlb_desc(9, 0x12345000 | 0x40, 2, DMA_TLB_PSI_FLUSH, false, false, true),
		 0x0000000000090032ull, 0x12345042ull},
		{"device iotlb one page", qi_dev_iotlb_desc(0x0100, 4, 0x40000, 0), 0x0000010000040003ull, 0x40000},
		{"device iotlb deep queue", qi_dev_iotlb_desc(0x0100, 32, 0x40000, 0), 0x0000010000000003ull, 0x40000},
		{"device iotlb two pages", qi_dev_iotlb_desc(0x0100, 0, 0x40000, 1), 0x0000010000000003ull, 0x40001},
		{"device iotlb four pages", qi_dev_iotlb_desc(0x0100, 0, 0x40000, 2), 0x0000010000000003ull, 0x41001},
		{"device iotlb sixteen pages", qi_dev_iotlb_desc(0x0100, 0, 0x40000, 4), 0x0000010000000003ull,
		 0x47001},
		{"iec global", qi_iec_desc(false, 0, 0), 0x4, 0},
		{"iec selective", qi_iec_desc(true, 0x1234, 2), 0x0000123410000014ull, 0},
		{"wait", qi_wait_desc(0x1000), 0x0000000200000025ull, 0x1000},
	};
	for (auto &c : cases) {
		EXPECT_EQ(c.d.low, c.low) << c.what;
		EXPECT_EQ(c.d.high, c.high) << c.what;
	}
}

TEST(DmarQueuedInvalidation, RingIndicesRoomAndReclaim)
{
	EXPECT_EQ(qi_slot(255 + 1), 0);
	EXPECT_EQ(qi_reg_index(0x10), 1);
	EXPECT_EQ(qi_reg_index(0xFF0), 255);
	EXPECT_FALSE(qi_room_for_submission(2));
	EXPECT_TRUE(qi_room_for_submission(3));

	int status[QI_LENGTH] = {};
	int tail = 254, cnt = 0;
	status[254] = int(qi_status::done);
	status[255] = int(qi_status::abort);
	status[0] = int(qi_status::done);
	status[1] = int(qi_status::in_use); // still waited for
	status[2] = int(qi_status::done);
	qi_reclaim(status, &tail, &cnt);
	EXPECT_EQ(tail, 1);
	EXPECT_EQ(cnt, 3);
	EXPECT_EQ(status[254], int(qi_status::free));
	EXPECT_EQ(status[2], int(qi_status::done));
	// Two free slots: a submitter waits until reclaiming frees a third.
	cnt = 2;
	EXPECT_FALSE(qi_room_for_submission(cnt));
	status[1] = int(qi_status::done);
	qi_reclaim(status, &tail, &cnt);
	EXPECT_TRUE(qi_room_for_submission(cnt));
}

TEST(DmarQueuedInvalidation, TimeOutAbortsWaitSlotsFromHeadDownToTail)
{
	std::vector<int> seen;
	// Head at 6 (hardware working on 6), tail 10: the walk starts at the
	// wait slot 5 and goes down by two around the ring to slot 9.
	qi_timeout_abort_walk(6, 10, [&](int s) { seen.push_back(s); });
	ASSERT_FALSE(seen.empty());
	EXPECT_EQ(seen.front(), 5);
	EXPECT_EQ(seen[1], 3);
	for (int s : seen)
		EXPECT_EQ(s % 2, 1);
	EXPECT_EQ(seen.back(), 11);
	EXPECT_LE(seen.size(), size_t(QI_LENGTH / 2));
	// Registers that could never meet still end the walk after one lap.
	seen.clear();
	qi_timeout_abort_walk(6, 11, [&](int s) { seen.push_back(s); });
	EXPECT_EQ(seen.size(), size_t(QI_LENGTH / 2));
}

// ---------------------------------------------------------------------

TEST(IrteFormat, FieldsPackWhereTheHardwareReadsThem)
{
	irte e{};
	e.present = 1;
	e.fpd = 0;
	e.dst_mode = 1;
	e.redir_hint = 1;
	e.trigger_mode = 0;
	e.dlvry_mode = 1;
	e.avail = 0xA;
	e.vector = 0x31;
	e.dest_id = 0x0300;
	e.sid = 0x00F8;
	e.sq = SQ_13_IGNORE_3;
	e.svt = SVT_VERIFY_SID_SQ;
	const irte_halves h = irte_raw(e);
	EXPECT_EQ(h.low, 0x0000030000310A2Dull);
	EXPECT_EQ(h.high, 0x00000000000700F8ull);
	const irte back = __builtin_bit_cast(irte, (irte_halves{0xFFFFFFFF00FF0000ull, 0x00000000000F0000ull}));
	EXPECT_EQ(back.vector, 0xFFu);
	EXPECT_EQ(back.dest_id, 0xFFFFFFFFu);
	EXPECT_EQ(back.present, 0u);
	EXPECT_EQ(back.sq, 3u);
	EXPECT_EQ(back.svt, 3u);
	EXPECT_EQ(back.sid, 0u);

	EXPECT_EQ(irte_dest(3, false), 0x300u);
	EXPECT_EQ(irte_dest(0x12345, true), 0x12345u);
	const irte p = irte_prepare(0x41, 0x100, false, 0);
	EXPECT_EQ(irte_raw(p).low, 0x0000010000410009ull);
	EXPECT_EQ(irte_raw(p).high, 0u);
}

TEST(IrteFormat, TableAddressRegister)
{
	EXPECT_EQ(irta_value(0x7f00000, false), 0x7f0000full);
	EXPECT_EQ(irta_value(0x7f00000, true), 0x7f0080full);
}

TEST(IrteFormat, BlocksAreRoundedToPowersOfTwo)
{
	struct Case {
		unsigned count, mask;
	} cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {32, 5}, {33, 6}};
	for (auto &c : cases)
		EXPECT_EQ(irte_block_mask(c.count), c.mask) << c.count;
}

TEST(IrteFormat, RemappedIoapicEntry)
{
	// Pin 4, level, active low, masked, index 0x8003: bit 15 of the index
	// goes to bit 11, the rest to 49..63; format bit 48.
	const u64 e = ir_ioapic_entry_raw(ir_ioapic_entry(4, true, true, true, 0x8003));
	EXPECT_EQ(e, (3ull << 49) | (1ull << 48) | (1ull << 16) | (1ull << 15) | (1ull << 13) | (1ull << 11) | 4);
	EXPECT_EQ(ir_ioapic_entry_raw(ir_ioapic_entry(2, false, false, false, 5)), (1ull << 48) | (5ull << 49) | 2);
	// Read back field by field, as the entry printer does.
	const auto r = ir_ioapic_entry_from_raw((0x7FFFull << 49) | (1ull << 48) | (1ull << 14) | (1ull << 12) |
						  (7ull << 8) | 0x17);
	EXPECT_EQ(r.index, 0x7FFFu);
	EXPECT_EQ(r.format, 1u);
	EXPECT_EQ(r.irr, 1u);
	EXPECT_EQ(r.delivery_status, 1u);
	EXPECT_EQ(r.zero, 7u);
	EXPECT_EQ(r.vector, 0x17u);
	EXPECT_EQ(r.mask, 0u);
	EXPECT_EQ(r.index2, 0u);
}

TEST(IrteFormat, RemappedMsiMessage)
{
	auto m = ir_msi_compose(3, 1);
	EXPECT_EQ(m.address_lo, 0xFEE00000u | (3u << 5) | 0x18u);
	EXPECT_EQ(m.address_hi, 0u);
	EXPECT_EQ(m.data, 1u);
	auto high = ir_msi_compose(0x8001, 0);
	EXPECT_EQ(high.address_lo, 0xFEE00000u | (1u << 5) | 0x4u | 0x18u);
}

TEST(IrteFormat, SourceIdentities)
{
	auto own = source_own(3, 0x10);
	EXPECT_EQ(own.svt, SVT_VERIFY_SID_SQ);
	EXPECT_EQ(own.sq, SQ_ALL_16);
	EXPECT_EQ(own.sid, 0x0310);
	// Behind a PCI Express-to-PCI bridge on bus 2 with the device on bus 3.
	auto range = source_bus_range(2, 3);
	EXPECT_EQ(range.svt, SVT_VERIFY_BUS);
	EXPECT_EQ(range.sid, 0x0203);
	auto hpet = source_hpet(0, 0xF8);
	EXPECT_EQ(hpet.sq, SQ_13_IGNORE_3);
	EXPECT_EQ(hpet.sid, 0x00F8);
}

} // namespace

namespace {

TEST(IrteFormat, X2apicModeUnlessTheFirmwareOptsOut)
{
	struct Case {
		bool x2apic, table;
		u8 flags;
		bool no_optout, mode;
	} cases[] = {
		{false, true, 0, false, false},
		{true, true, 0, false, true},
		{true, true, ACPI_DMAR_X2APIC_OPT_OUT, false, false},
		// "intremap=no_x2apic_optout" overrides the firmware's request.
		{true, true, ACPI_DMAR_X2APIC_OPT_OUT, true, true},
		{true, false, ACPI_DMAR_X2APIC_OPT_OUT, false, true},
	};
	for (auto &c : cases)
		EXPECT_EQ(ir_x2apic_mode(c.x2apic, c.table, c.flags, c.no_optout), c.mode)
			<< c.x2apic << c.table << int(c.flags) << c.no_optout;
}

} // namespace
