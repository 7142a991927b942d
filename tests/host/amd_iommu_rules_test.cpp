// The AMD IOMMU's pure rules: the IVRS walks over table bytes written out
// here (device entries, ranges and aliases, special devices, memory
// definitions, the IOMMU count, bad lengths), the IO-APIC check, the
// feature and boot-option words, the command encodings with their expected
// words, the command ring's room, the log decoders, the interrupt-table
// search and device-table word, and the counter register checks.
#include "../../drivers/iommu/amd_iommu_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

using namespace amd_iommu_rules;

namespace {

// An IVRS table under construction: header, blocks, then length and
// checksum fixed by finish().
struct Ivrs {
	std::vector<u8> bytes = std::vector<u8>(IVRS_HEADER_LENGTH, 0);

	Ivrs()
	{
		std::memcpy(bytes.data(), "IVRS", 4);
		bytes[8] = 2; // revision
	}
	template <typename T>
	void put(const T &v)
	{
		const auto *p = reinterpret_cast<const u8 *>(&v);
		bytes.insert(bytes.end(), p, p + sizeof(v));
	}
	// An IVHD with its entries (raw bytes), length filled in.
	void ivhd(u16 devid, const std::vector<u8> &entries, u8 flags = 0, u32 efr = 0)
	{
		ivhd_header h = {};
		h.type = ACPI_IVHD_TYPE;
		h.flags = flags;
		h.length = static_cast<u16>(sizeof(h) + entries.size());
		h.devid = devid;
		h.cap_ptr = 0x40;
		h.mmio_phys = 0xfed80000;
		h.efr = efr;
		put(h);
		bytes.insert(bytes.end(), entries.begin(), entries.end());
	}
	void ivmd(u8 type, u8 flags, u16 devid, u16 aux, u64 start, u64 length)
	{
		ivmd_header m = {};
		m.type = type;
		m.flags = flags;
		m.length = sizeof(m);
		m.devid = devid;
		m.aux = aux;
		m.range_start = start;
		m.range_length = length;
		put(m);
	}
	std::vector<u8> &finish()
	{
		const u32 len = static_cast<u32>(bytes.size());
		std::memcpy(bytes.data() + 4, &len, 4);
		bytes[9] = 0;
		bytes[9] = static_cast<u8>(-ivrs_checksum(bytes.data(), len));
		return bytes;
	}
};

std::vector<u8> entry4(u8 type, u16 devid, u8 flags)
{
	return {type, static_cast<u8>(devid), static_cast<u8>(devid >> 8), flags};
}

std::vector<u8> entry8(u8 type, u16 devid, u8 flags, u32 ext)
{
	std::vector<u8> e = entry4(type, devid, flags);
	for (int i = 0; i < 4; i++)
		e.push_back(static_cast<u8>(ext >> (8 * i)));
	return e;
}

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
	std::vector<u8> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// Records what applying an IVHD's entries does.
struct Recorder {
	std::vector<std::pair<u16, u8>> flags;
	std::vector<std::pair<u16, u16>> aliases;
	std::vector<std::tuple<u8, u8, u16>> specials;
	std::vector<u8> dumped;
	int special_result = 0;

	void dump(const ivhd_entry &e) { dumped.push_back(e.type); }
	void set_dev_entry_from_acpi(u16 devid, u8 f) { flags.emplace_back(devid, f); }
	void set_alias(u16 devid, u16 alias) { aliases.emplace_back(devid, alias); }
	int add_special_device(u8 variety, u8 handle, u16 devid)
	{
		specials.emplace_back(variety, handle, devid);
		if (variety != IVHD_SPECIAL_IOAPIC && variety != IVHD_SPECIAL_HPET)
			return -EINVAL;
		return special_result;
	}
};

Recorder apply_entries(const std::vector<u8> &entries, u32 all_last = 3)
{
	Ivrs t;
	t.ivhd(0x0002, entries);
	const auto &b = t.finish();
	Recorder r;
	const u8 *block = b.data() + IVRS_HEADER_LENGTH;
	ivhd_header h;
	std::memcpy(&h, block, sizeof(h));
	EXPECT_EQ(apply_ivhd_entries(block, h.length, 0, all_last, r), 0);
	return r;
}

TEST(IvrsTable, ChecksumOfASoundTableIsZeroAndAByteOffIsNot)
{
	Ivrs t;
	t.ivhd(0x10, entry4(IVHD_DEV_SELECT, 0x08, 0));
	auto &b = t.finish();
	EXPECT_EQ(ivrs_checksum(b.data(), static_cast<u32>(b.size())), 0);
	b[50] ^= 1;
	EXPECT_NE(ivrs_checksum(b.data(), static_cast<u32>(b.size())), 0);
}

TEST(IvrsTable, EntryLengthFollowsTheTopTwoBitsOfTheType)
{
	const std::pair<u8, u32> rows[] = {{0x00, 4}, {0x3f, 4}, {0x40, 8}, {0x48, 8}, {0x7f, 8},
					   {0x80, 16}, {0xbf, 16}, {0xc0, 32}, {0xff, 32}};
	for (const auto &[type, len] : rows)
		EXPECT_EQ(ivhd_entry_length(type), len) << int(type);
}

TEST(IvrsTable, LastDeviceIsTheHighestOfRangeRegistersAndCountedEntries)
{
	Ivrs t;
	// Counted: select, range end, alias, ext select. Not counted: the
	// range start, the alias target, a special device.
	t.ivhd(0x0002, cat({entry4(IVHD_DEV_SELECT, 0x0100, 0), entry4(IVHD_DEV_SELECT_RANGE_START, 0x0900, 0),
			     entry4(IVHD_DEV_RANGE_END, 0x0210, 0), entry8(IVHD_DEV_ALIAS, 0x0220, 0, 0x0fff00),
			     entry8(IVHD_DEV_EXT_SELECT, 0x0230, 0, 0),
			     entry8(IVHD_DEV_SPECIAL, 0, 0, (1u << 24) | (0x0f00u << 8) | 4)}));
	const auto &b = t.finish();
	// The range register: bus 1, last devfn 0xff -> 0x01ff.
	auto range = [](const ivhd_header &h) {
		EXPECT_EQ(h.devid, 0x0002);
		return (0xffu << 24) | (1u << 8);
	};
	EXPECT_EQ(find_last_devid(b.data(), static_cast<u32>(b.size()), range), 0x0230);
	auto wide = [](const ivhd_header &) { return (0xf8u << 24) | (5u << 8); };
	EXPECT_EQ(find_last_devid(b.data(), static_cast<u32>(b.size()), wide), 0x05f8);
}

TEST(IvrsEntries, SelectAliasAndExtendedSelectApplyTheirFlags)
{
	const Recorder r = apply_entries(cat({entry4(IVHD_DEV_SELECT, 0x0008, 0x11), entry8(IVHD_DEV_ALIAS, 0x0010, 0x02, 0x002000),
				      entry8(IVHD_DEV_EXT_SELECT, 0x0018, 0x80, 0xabcdef01)}));
	const std::vector<std::pair<u16, u8>> flags = {{0x08, 0x11}, {0x10, 0x02}, {0x20, 0x02}, {0x18, 0x80}};
	EXPECT_EQ(r.flags, flags);
	const std::vector<std::pair<u16, u16>> aliases = {{0x10, 0x20}};
	EXPECT_EQ(r.aliases, aliases);
	const std::vector<u8> dumped = {IVHD_DEV_SELECT, IVHD_DEV_ALIAS, IVHD_DEV_EXT_SELECT};
	EXPECT_EQ(r.dumped, dumped);
}

TEST(IvrsEntries, OnlyTheLastRangeStartBeforeAnEndCounts)
{
	const Recorder r = apply_entries(cat({entry4(IVHD_DEV_SELECT_RANGE_START, 0x0100, 0x01),
				      entry8(IVHD_DEV_ALIAS_RANGE, 0x0200, 0x04, 0x030000),
				      entry8(IVHD_DEV_EXT_SELECT_RANGE, 0x0008, 0x40, 0), entry4(IVHD_DEV_RANGE_END, 0x000a, 0)}));
	// The extended range start won: no alias, its flags, 0x08..0x0a.
	const std::vector<std::pair<u16, u8>> flags = {{0x08, 0x40}, {0x09, 0x40}, {0x0a, 0x40}};
	EXPECT_EQ(r.flags, flags);
	EXPECT_TRUE(r.aliases.empty());
}

TEST(IvrsEntries, AnAliasRangeAliasesEveryIdAndFlagsTheTargetToo)
{
	const Recorder r =
		apply_entries(cat({entry8(IVHD_DEV_ALIAS_RANGE, 0x0300, 0x01, 0x040000), entry4(IVHD_DEV_RANGE_END, 0x0301, 0)}));
	const std::vector<std::pair<u16, u8>> flags = {{0x0400, 0x01}, {0x0300, 0x01}, {0x0400, 0x01}, {0x0301, 0x01}};
	EXPECT_EQ(r.flags, flags);
	const std::vector<std::pair<u16, u16>> aliases = {{0x0300, 0x0400}, {0x0301, 0x0400}};
	EXPECT_EQ(r.aliases, aliases);
}

TEST(IvrsEntries, DevAllReachesTheWholeRangeGiven)
{
	const Recorder r = apply_entries(entry4(IVHD_DEV_ALL, 0, 0x20), 2);
	const std::vector<std::pair<u16, u8>> flags = {{0, 0x20}, {1, 0x20}, {2, 0x20}};
	EXPECT_EQ(r.flags, flags);
}

TEST(IvrsEntries, SpecialDevicesByVarietyAndAnUnknownOneEndsTheParse)
{
	const auto special = [](u8 variety, u8 handle, u16 devid) {
		return entry8(IVHD_DEV_SPECIAL, 0, 0x01, (u32(variety) << 24) | (u32(devid) << 8) | handle);
	};
	const Recorder r = apply_entries(cat({special(1, 4, 0x00a0), special(2, 0, 0x00a7)}));
	const std::vector<std::tuple<u8, u8, u16>> specials = {{1, 4, 0x00a0}, {2, 0, 0x00a7}};
	EXPECT_EQ(r.specials, specials);
	const std::vector<std::pair<u16, u8>> flags = {{0xa0, 0x01}, {0xa7, 0x01}};
	EXPECT_EQ(r.flags, flags);

	Ivrs t;
	t.ivhd(2, cat({special(3, 0, 0x00b0), entry4(IVHD_DEV_SELECT, 0x10, 0)}));
	const auto &b = t.finish();
	Recorder bad;
	const u8 *block = b.data() + IVRS_HEADER_LENGTH;
	EXPECT_EQ(apply_ivhd_entries(block, static_cast<u16>(b.size() - IVRS_HEADER_LENGTH), 0, 3, bad), -EINVAL);
	// Nothing after the unknown variety is applied.
	EXPECT_EQ(bad.flags.size(), 1u);
}

TEST(IvrsEntries, LongEntriesAreSkippedByTheirLengthAndATruncatedOneEndsTheWalk)
{
	std::vector<u8> sixteen(16, 0), thirtytwo(32, 0);
	sixteen[0] = 0x80;
	thirtytwo[0] = 0xc1;
	Recorder r = apply_entries(cat({sixteen, thirtytwo, entry4(IVHD_DEV_SELECT, 0x30, 0)}));
	EXPECT_EQ(r.flags.size(), 1u);
	// An 8-byte entry with only four bytes left in the block.
	r = apply_entries(cat({entry4(IVHD_DEV_SELECT, 0x30, 0), entry4(IVHD_DEV_ALIAS, 0x31, 0)}));
	EXPECT_EQ(r.flags.size(), 1u);
	EXPECT_TRUE(r.aliases.empty());
}

TEST(IvrsWalk, AThirtyThirdIommuEndsTheWalkWithEnosys)
{
	Ivrs t;
	for (int i = 0; i < 33; i++)
		t.ivhd(static_cast<u16>(i), {});
	const auto &b = t.finish();
	int visited = 0, too_many = 0;
	bool exact;
	const int ret = for_each_ivhd(
		b.data(), static_cast<u32>(b.size()), &exact,
		[&](const u8 *, const ivhd_header &h) {
			EXPECT_EQ(h.devid, visited);
			visited++;
			return 0;
		},
		[&] { too_many++; });
	EXPECT_EQ(ret, -ENOSYS);
	EXPECT_EQ(visited, 32);
	EXPECT_EQ(too_many, 1);

	Ivrs ok;
	for (int i = 0; i < 32; i++)
		ok.ivhd(static_cast<u16>(i), {});
	const auto &b32 = ok.finish();
	visited = 0;
	EXPECT_EQ(for_each_ivhd(b32.data(), static_cast<u32>(b32.size()), &exact,
				[&](const u8 *, const ivhd_header &) { return ++visited, 0; }, [] { FAIL(); }),
		  0);
	EXPECT_EQ(visited, 32);
	EXPECT_TRUE(exact);
}

TEST(IvrsWalk, BlocksThatDoNotFitTheTableAreReportedAndNotRead)
{
	Ivrs t;
	t.ivhd(1, entry4(IVHD_DEV_SELECT, 1, 0));
	auto b = t.finish();
	bool exact;
	int blocks = 0;
	auto count = [&](const u8 *, const ivrs_block_header &) { return ++blocks, 0; };
	EXPECT_EQ(for_each_ivrs_block(b.data(), static_cast<u32>(b.size()), &exact, count), 0);
	EXPECT_TRUE(exact);
	EXPECT_EQ(blocks, 1);
	// Three stray bytes after the block.
	blocks = 0;
	b.insert(b.end(), {0, 0, 0});
	for_each_ivrs_block(b.data(), static_cast<u32>(b.size()), &exact, count);
	EXPECT_FALSE(exact);
	EXPECT_EQ(blocks, 1);
	// A block of length 0 would never advance; one longer than the
	// table would be read past its end.
	for (u16 bad : {u16(0), u16(0x400)}) {
		Ivrs z;
		z.ivhd(1, {});
		z.finish();
		std::memcpy(z.bytes.data() + IVRS_HEADER_LENGTH + 2, &bad, 2);
		blocks = 0;
		for_each_ivrs_block(z.bytes.data(), static_cast<u32>(z.bytes.size()), &exact, count);
		EXPECT_FALSE(exact) << bad;
		EXPECT_EQ(blocks, 0) << bad;
	}
}

struct Definitions {
	std::vector<ivmd_range> exclusions;
	void exclusion(const ivmd_range &r) { exclusions.push_back(r); }
	void unity(const ivmd_range &r) { unity_ranges.push_back(r); }
	std::vector<ivmd_range> unity_ranges;
};

TEST(IvrsMemoryDefinitions, TypesNameTheirDeviceRangesBoundedByTheTables)
{
	Ivrs t;
	t.ivhd(2, entry4(IVHD_DEV_SELECT, 0x10, 0), IVMD_FLAG_EXCL_RANGE | IVMD_FLAG_UNITY_MAP);
	t.ivmd(ACPI_IVMD_TYPE_ALL, IVMD_FLAG_UNITY_MAP | IVMD_FLAG_IR, 0x55, 0x66, 0x1000, 0x2000);
	t.ivmd(ACPI_IVMD_TYPE, IVMD_FLAG_EXCL_RANGE | IVMD_FLAG_UNITY_MAP, 0x20, 0x30, 0x8000, 0x1000);
	t.ivmd(ACPI_IVMD_TYPE_RANGE, IVMD_FLAG_UNITY_MAP | IVMD_FLAG_IW, 0x30, 0xffff, 0x10, 0x10);
	t.ivmd(0x23, IVMD_FLAG_UNITY_MAP, 0, 0, 0, 0x1000);
	t.ivmd(ACPI_IVMD_TYPE, 0, 0x20, 0, 0, 0x1000);
	const auto &b = t.finish();
	Definitions d;
	for_each_memory_definition(b.data(), static_cast<u32>(b.size()), 0x100, d);
	ASSERT_EQ(d.exclusions.size(), 1u);
	EXPECT_EQ(d.exclusions[0].devid_start, 0x20u);
	EXPECT_EQ(d.exclusions[0].devid_end, 0x20u);
	EXPECT_EQ(d.exclusions[0].range_start, 0x8000u);
	ASSERT_EQ(d.unity_ranges.size(), 2u);
	EXPECT_EQ(d.unity_ranges[0].devid_start, 0u);
	EXPECT_EQ(d.unity_ranges[0].devid_end, 0x100u);
	EXPECT_EQ(d.unity_ranges[1].devid_start, 0x30u);
	EXPECT_EQ(d.unity_ranges[1].devid_end, 0x100u);
}

TEST(IvrsMemoryDefinitions, UnityBoundsArePageAlignedAndProtectionIsTheFlagsShifted)
{
	const struct {
		u64 start, length;
		u8 flags;
		u64 want_start, want_end;
		int want_prot;
	} rows[] = {
		{0x1000, 0x2000, 0x07, 0x1000, 0x3000, 3},
		{0x1001, 0x1, 0x03, 0x2000, 0x3000, 1},
		{0x0, 0x1001, 0x05, 0x0, 0x2000, 2},
	};
	for (const auto &r : rows) {
		const unity_range u = unity_map_bounds(r.start, r.length, r.flags);
		EXPECT_TRUE(u.valid);
		EXPECT_EQ(u.address_start, r.want_start);
		EXPECT_EQ(u.address_end, r.want_end);
		EXPECT_EQ(u.prot, r.want_prot);
	}
	// Ranges that rounding or their length carry past the top would map
	// low addresses the firmware never named.
	const struct {
		u64 start, length;
		bool valid;
	} edges[] = {
		{0xfffffffffffff001ULL, 0x10, false},
		{0xffffffffffff0000ULL, 0x10000, false},
		{0x100000, ~0ULL, false},
		{0xffffffffffff0000ULL, 0xf000, true},
	};
	for (const auto &r : edges)
		EXPECT_EQ(unity_map_bounds(r.start, r.length, 0x07).valid, r.valid) << std::hex << r.start;
	const exclusion_regs e = exclusion_registers(0x12345, 0x3000);
	EXPECT_EQ(e.base, 0x12001u);
	EXPECT_EQ(e.limit, 0x15000u);
}

TEST(DeviceTable, EntryFlagsSetTheirBitsAndErratum63NeedsSystemManagementOne)
{
	const struct {
		u8 flags;
		u64 w1, w2;
	} rows[] = {
		{0x01, 0, 1ULL << 56},
		{0x02, 0, 1ULL << 57},
		{0x04, 0, 1ULL << 58},
		{0x40, 0, 1ULL << 62},
		{0x80, 0, 1ULL << 63},
		{0x20, 1ULL << 41, 0},
		{0x30, 3ULL << 40, 0},
	};
	for (const auto &r : rows) {
		dev_table_entry e = {};
		apply_ivhd_flags(e, r.flags);
		EXPECT_EQ(e.data[0], 0u) << int(r.flags);
		EXPECT_EQ(e.data[1], r.w1) << int(r.flags);
		EXPECT_EQ(e.data[2], r.w2) << int(r.flags);
	}
	// System management 1 (bits 105:104 = 01) gains write permission.
	dev_table_entry e = {};
	apply_ivhd_flags(e, ACPI_DEVFLAG_SYSMGT1);
	EXPECT_EQ(e.data[0], DTE_FLAG_IW);
	EXPECT_EQ(e.data[1], 1ULL << 40);
	// Flags never clear what is there.
	e.data[2] = 1ULL << 57;
	apply_ivhd_flags(e, ACPI_DEVFLAG_INITPASS);
	EXPECT_EQ(e.data[2], (1ULL << 57) | (1ULL << 56));
}

TEST(DeviceTable, TableSizesArePowerOfTwoPageCounts)
{
	EXPECT_EQ(tbl_size(32, 0), 4096u);
	EXPECT_EQ(tbl_size(32, 127), 4096u);
	EXPECT_EQ(tbl_size(32, 128), 8192u);
	EXPECT_EQ(tbl_size(32, 0x2ff), 32768u);
	EXPECT_EQ(tbl_size(32, 0xffff), 2u * 1024 * 1024);
	EXPECT_EQ(tbl_size(2, 0xffff), 128u * 1024);
	EXPECT_EQ(tbl_size(8, 0x200), 8192u);
}

TEST(DeviceTable, TheLargeWindowNeedsCountersAndBanksInTheEfrField)
{
	EXPECT_EQ(mmio_window_size(0), MMIO_REGION_LENGTH);
	EXPECT_EQ(mmio_window_size(1u << 13), MMIO_REGION_LENGTH);
	EXPECT_EQ(mmio_window_size(1u << 17), MMIO_REGION_LENGTH);
	EXPECT_EQ(mmio_window_size((1u << 13) | (1u << 17)), MMIO_CNTR_REGION_LENGTH);
	EXPECT_EQ(mmio_window_size((0xfu << 13) | (0x3fu << 17)), MMIO_CNTR_REGION_LENGTH);
}

TEST(DeviceTable, ABoundInterruptTableKeepsThePassBitsAndRewritesItsFields)
{
	const u64 old = (1ULL << 63) | (1ULL << 56) | (3ULL << 60) | 0x1f | (0x5ULL << 6) | (1ULL << 5);
	const u64 w = dte_irq_table_word(old, 0x12345640);
	EXPECT_EQ(w & (1ULL << 63), 1ULL << 63);
	EXPECT_EQ(w & (1ULL << 56), 1ULL << 56);
	EXPECT_EQ(w & (1ULL << 5), 1ULL << 5);
	EXPECT_EQ((w >> 60) & 3, 2u);
	EXPECT_EQ((w >> 1) & 0xf, 8u);
	EXPECT_EQ(w & 1, 1u);
	EXPECT_EQ(w & DTE_IRQ_PHYS_ADDR_MASK, 0x12345640u);
}

TEST(IoapicCheck, AMissingIoapicAfterTheSouthbridgeOneDisablesRemapping)
{
	struct Case {
		std::vector<int> devids; // per IO-APIC; -1 = not in the map
		bool want;
		int missing, no_sb;
	} cases[] = {
		{{-1, 0xa0}, true, 1, 0},
		{{0xa0, -1}, false, 1, 0},
		{{0xa0}, true, 0, 0},
		{{0xa0, 0x10}, true, 0, 0},
		{{0x10}, false, 0, 1},
		{{}, false, 0, 1},
	};
	for (const Case &c : cases) {
		int missing = 0, no_sb = 0;
		const bool ok = check_ioapic_information(
			static_cast<int>(c.devids.size()), [](int idx) { return idx + 4; },
			[&](int id) { return c.devids[static_cast<size_t>(id - 4)]; }, [&](int) { missing++; },
			[&] { no_sb++; });
		EXPECT_EQ(ok, c.want);
		EXPECT_EQ(missing, c.missing);
		EXPECT_EQ(no_sb, c.no_sb);
	}
}

TEST(Features, PasidLimitIsFromPasmaxCappedAtSixteenBits)
{
	EXPECT_EQ(pasid_limit(3ULL << 32), 15u);
	EXPECT_EQ(pasid_limit(0), 1u);
	EXPECT_EQ(pasid_limit(15ULL << 32), 0xffffu);
	EXPECT_EQ(pasid_limit(16ULL << 32), 0xffffu);
	EXPECT_EQ(pasid_limit(31ULL << 32), 0xffffu);
	EXPECT_EQ(glx_value(2ULL << 14), 2);
}

TEST(BootOptions, AmdIommuWordsMatchByPrefixAtEveryPosition)
{
	const struct {
		const char *value;
		bool fullflush, off, force;
	} rows[] = {
		{"off", false, true, false},
		{"fullflush", true, false, false},
		{"force_isolation", false, false, true},
		{"fullflush,force_isolation", true, false, true},
		{"takeoffnow", false, true, false},
		{"xfullflushy", true, false, false},
		{"of", false, false, false},
		{"", false, false, false},
	};
	for (const auto &r : rows) {
		const amd_iommu_words w = parse_amd_iommu_option(r.value);
		EXPECT_EQ(w.fullflush, r.fullflush) << r.value;
		EXPECT_EQ(w.off, r.off) << r.value;
		EXPECT_EQ(w.force_isolation, r.force) << r.value;
	}
}

TEST(BootOptions, IvrsMapsNeedAllFourFields)
{
	const struct {
		const char *value;
		bool ok;
		u8 id;
		u16 devid;
	} rows[] = {
		{"[4]=00:14.0", true, 4, 0x00a0},
		{"[0]=0x00:0x14.0", true, 0, 0x00a0},
		{"[255]=ff:1f.7", true, 255, 0xffff},
		{"[1]=1ff:3f.f", true, 1, 0xffff},
		{"[7]=01:00.1trailing", true, 7, 0x0101},
		{"[4]=00:14", false, 0, 0},
		{"=00:14.0", false, 0, 0},
		{"[x]=00:14.0", false, 0, 0},
		{"[4]00:14.0", false, 0, 0},
		{"", false, 0, 0},
	};
	for (const auto &r : rows) {
		ivrs_map_option o = {};
		EXPECT_EQ(parse_ivrs_map_option(r.value, &o), r.ok) << r.value;
		if (r.ok) {
			EXPECT_EQ(o.id, r.id) << r.value;
			EXPECT_EQ(o.devid, r.devid) << r.value;
		}
	}
}

using Words = std::array<u32, 4>;
Words words(const iommu_cmd &c) { return {c.data[0], c.data[1], c.data[2], c.data[3]}; }

TEST(Commands, EncodingsWithTheirWords)
{
	const struct {
		const char *what;
		iommu_cmd cmd;
		Words want;
	} rows[] = {
		{"completion wait", build_completion_wait(0x123456789a8ULL), {0x456789a9, 0x10000123, 1, 0}},
		{"invalidate dte", build_inv_dte(0x00a0), {0x00a0, 0x20000000, 0, 0}},
		{"one page", build_inv_iommu_pages(0x12345678, 0x100, 7, false), {0, 0x30000007, 0x12345000, 0}},
		{"page spans two", build_inv_iommu_pages(0x12345f00, 0x200, 7, false), {0, 0x30000007, 0xfffff001, 0x7fffffff}},
		{"all pages, pde", build_inv_iommu_pages(0, CMD_INV_IOMMU_ALL_PAGES_ADDRESS, 0xffff, true),
		 {0, 0x3000ffff, 0xfffff003, 0x7fffffff}},
		{"iotlb one page", build_inv_iotlb_pages(0x0118, 32, 0x100002000ULL, 0x1000), {0x20000118, 0x40000118, 0x2000, 1}},
		{"iotlb all", build_inv_iotlb_pages(0x0118, 0, 0, ~0UL), {0x0118, 0x40000118, 0xfffff001, 0x7fffffff}},
		{"pasid pages", build_inv_iommu_pasid(3, 0x1234, 0x5678, false), {0x1234, 0x30000003, 0x5006, 0}},
		{"pasid all", build_inv_iommu_pasid(3, 0x1234, CMD_INV_IOMMU_ALL_PAGES_ADDRESS, true),
		 {0x1234, 0x30000003, 0xfffff007, 0x7fffffff}},
		{"iotlb pasid", build_inv_iotlb_pasid(0x0010, 0x1234, 8, 0x9000, false), {0x08120010, 0x40340010, 0x9004, 0}},
		{"interrupt table", build_inv_irt(0x00a0), {0x00a0, 0x50000000, 0, 0}},
		{"complete ppr", build_complete_ppr(0x0010, 0x55, 0xf, 0x3ff, false), {0x0010, 0x70000000, 0, 0xf1ff}},
		{"complete ppr gn", build_complete_ppr(0x0010, 0x55, 1, 2, true), {0x0010, 0x70000055, 4, 0x1002}},
		{"invalidate all", build_inv_all(), {0, 0x80000000, 0, 0}},
	};
	for (const auto &r : rows)
		EXPECT_EQ(words(r.cmd), r.want) << r.what;
}

TEST(CommandRing, TwoFreeEntriesLeftMeansDrainFirst)
{
	const u32 size = CMD_BUFFER_SIZE;
	// Empty ring: plenty of room.
	ring_room r = command_ring_room(0, 0, size);
	EXPECT_EQ(r.next, 16u);
	EXPECT_EQ(r.free, size - 16);
	// The tail wraps.
	r = command_ring_room(0x100, size - 16, size);
	EXPECT_EQ(r.next, 0u);
	EXPECT_EQ(r.free, 0x100u);

	// Entries used before the command (head 0), and what the queuer does.
	const struct {
		u32 used;
		u32 free;
		ring_action want;
		const char *what;
	} rows[] = {
		{0, size - 16, ring_action::queue, "empty"},
		{508, 48, ring_action::queue, "three entries would stay free"},
		{509, 32, ring_action::drain, "exactly two would stay free: drain first"},
		{510, 16, ring_action::drain, "one: the drain's wait still fits"},
		// Two other processors' drain waits took the last slots: one
		// more entry would put the tail on the head, an empty-looking
		// buffer whose commands the hardware never runs.
		{511, 0, ring_action::wait_for_head, "full: queue nothing"},
	};
	for (const auto &row : rows) {
		r = command_ring_room(0, row.used * CMD_ENTRY_SIZE, size);
		EXPECT_EQ(r.free, row.free) << row.what;
		EXPECT_EQ(command_ring_action(r), row.want) << row.what;
	}
}

TEST(Logs, EventAndPageRequestFields)
{
	const iommu_event ev = {{0x0018, (2u << 28) | (0x0a5u << 16) | 0x0003, 0xdead0000, 0x1}};
	const decoded_event e = decode_event(ev);
	EXPECT_EQ(e.type, EVENT_TYPE_IO_FAULT);
	EXPECT_EQ(e.devid, 0x18);
	EXPECT_EQ(e.domid, 3);
	EXPECT_EQ(e.flags, 0x0a5);
	EXPECT_EQ(e.address, 0x1dead0000ULL);

	const u64 w0 = (1ULL << 60) | (0xabcULL << 48) | (0x5ULL << 42) | (0x2aaULL << 32) | (0x1234ULL << 16) | 0x0010;
	const iommu_ppr_entry pe = {{w0, 0x7000}};
	const decoded_ppr p = decode_ppr(pe);
	EXPECT_EQ(p.type, 1u);
	EXPECT_EQ(p.devid, 0x10);
	EXPECT_EQ(p.pasid, 0x51234u);
	EXPECT_EQ(p.tag, 0x2aa);
	EXPECT_EQ(p.flags, 0xabc);
	EXPECT_EQ(p.address, 0x7000u);
	EXPECT_EQ(ppr_type({{2ULL << 60, 0}}), 2u);
}

TEST(InterruptTable, TheFirstRunOfFreeEntriesFromTheMinimum)
{
	u32 table[MAX_IRQS_PER_TABLE];
	std::fill(std::begin(table), std::end(table), IRTE_ALLOCATED);
	for (int i : {40, 41, 43, 44, 45, 46})
		table[i] = 0;
	EXPECT_EQ(find_free_irte_run(table, 0, 4), 43);
	EXPECT_EQ(find_free_irte_run(table, 0, 2), 40);
	EXPECT_EQ(find_free_irte_run(table, 42, 2), 43);
	EXPECT_EQ(find_free_irte_run(table, 0, 5), -1);
	// A full table has nothing; the last entry can be handed out.
	std::fill(std::begin(table), std::end(table), IRTE_ALLOCATED);
	EXPECT_EQ(find_free_irte_run(table, 0, 1), -1);
	table[255] = 0;
	EXPECT_EQ(find_free_irte_run(table, 0, 1), 255);
	// An IO-APIC's table starts its search at 32.
	std::fill(std::begin(table), std::end(table), 0u);
	EXPECT_EQ(find_free_irte_run(table, IOAPIC_RESERVED_ENTRIES, 1), 32);
	EXPECT_EQ(find_free_irte_run(table, 0, 0), -1);
}

TEST(InterruptTable, EntriesCarryVectorDestinationAndModes)
{
	irte e;
	e.val = make_irte(0x31, 0x02, 1, 1);
	EXPECT_EQ(e.val, 0x310245u);
	EXPECT_EQ(e.fields.valid, 1u);
	EXPECT_EQ(e.fields.no_fault, 0u);
	EXPECT_EQ(e.fields.int_type, 1u);
	EXPECT_EQ(e.fields.rq_eoi, 0u);
	EXPECT_EQ(e.fields.dm, 1u);
	EXPECT_EQ(e.fields.destination, 0x02u);
	EXPECT_EQ(e.fields.vector, 0x31u);
	EXPECT_EQ(make_irte(0x30, 0, 0, 0), 0x300001u);
	EXPECT_EQ(make_irte(0x41, 3, 0, 1), 0x410341u);
}

TEST(Counters, OffsetChecks)
{
	// max_banks 2, max_counters 4.
	const struct {
		u8 bank, cntr, fxn;
		pc_reg_check want;
	} rows[] = {
		{0, 0, 0x00, pc_reg_check::ok},
		{0, 0, 0x28, pc_reg_check::ok},
		{0, 0, 0x29, pc_reg_check::bad_function},
		{0, 0, 0x2c, pc_reg_check::bad_function},
		{0, 0, 0x30, pc_reg_check::bad_function},
		{0, 0, 0x04, pc_reg_check::bad_function},
		{3, 0, 0x00, pc_reg_check::out_of_range},
		{2, 4, 0x28, pc_reg_check::ok},
		{2, 5, 0x00, pc_reg_check::out_of_range},
		{1, 15, 0x28, pc_reg_check::ok},
		{0, 15, 0x28, pc_reg_check::ok},
	};
	for (const auto &r : rows)
		EXPECT_EQ(check_pc_reg(2, 4, r.bank, r.cntr, r.fxn), r.want)
			<< int(r.bank) << "/" << int(r.cntr) << "/" << int(r.fxn);
	EXPECT_EQ(pc_reg_offset(1, 2, 0x10), 0x41210u);
	const counter_config c = decode_counter_config((5u << 12) | (3u << 7) | 0x7f);
	EXPECT_EQ(c.banks, 5);
	EXPECT_EQ(c.counters, 3);
}

} // namespace
