// The platform error interfaces' pure rules: register descriptions, field
// access, the action walk with its jumps, merging and cutting of claimed
// ranges, error source entry lengths, the serialisation store's statuses,
// table check and id cache, the stored record's bytes, generic sources'
// severities and hand-over decisions, and the extended log's directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../../drivers/acpi/apei/apei_rules.h"
#include "../../drivers/acpi/apei/erst_rules.h"

using namespace apei_rules;

namespace {

struct acpi_generic_address gas(u8 space, u8 width, u8 offset, u8 access, u64 address)
{
	struct acpi_generic_address g;
	g.space_id = space;
	g.bit_width = width;
	g.bit_offset = offset;
	g.access_width = access;
	g.address = address;
	return g;
}

TEST(ApeiGar, CheckedLikeTheFirmwareMeansIt)
{
	struct Case {
		struct acpi_generic_address reg;
		GarError want;
		int bits;
	} cases[] = {
		// A byte access width on a dword at an aligned address is read
		// whole; the same at an address ending in 2 is refused.
		{gas(0, 32, 0, 1, 0x1000), GarError::ok, 32},
		{gas(0, 32, 0, 1, 0x1002), GarError::width_offset, 0},
		{gas(0, 64, 0, 3, 0x1008), GarError::ok, 64},
		{gas(0, 64, 0, 3, 0x1004), GarError::width_offset, 0},
		{gas(1, 8, 0, 1, 0xb2), GarError::ok, 8},
		{gas(0, 16, 4, 2, 0x1000), GarError::width_offset, 0},
		{gas(0, 8, 0, 0, 0x1000), GarError::access_size, 0},
		{gas(0, 8, 0, 5, 0x1000), GarError::access_size, 0},
		{gas(0, 32, 0, 3, 0), GarError::address, 0},
		// PCI configuration space is refused.
		{gas(2, 32, 0, 3, 0x1000), GarError::space, 0},
	};
	for (const auto &c : cases) {
		int bits = 0;
		EXPECT_EQ(check_gar(c.reg, &bits), c.want) << std::hex << c.reg.address;
		if (c.want == GarError::ok) {
			EXPECT_EQ(bits, c.bits);
		}
	}
	EXPECT_STREQ(gar_error_text(GarError::space), "Invalid address space type in GAR");
}

TEST(ApeiGar, FieldsAreShiftedMaskedAndPreserved)
{
	EXPECT_EQ(field_read(0xabcd, 4, 0xff), 0xbcu);
	EXPECT_EQ(field_write(0xffff, 0x5, 4, 0xf, false), 0x50u);
	EXPECT_EQ(field_write(0xffff, 0x5, 4, 0xf, true), 0xff5fu);
	EXPECT_EQ(field_write(0x0, 0x1ff, 0, 0xff, false), 0xffu);
}

// A table of (action, program) and a trace of what ran.
struct FakeTable {
	struct Entry {
		u8 action;
		char op; // 'n' next, 'g' goto value, 's' skip next, 'e' error, 'x' unknown
		u32 value;
	};
	std::vector<Entry> table;
	std::vector<u32> trace;
	u32 ip_ = 0;
	u32 entries() const { return static_cast<u32>(table.size()); }
	u8 action_of(u32 i) const { return table[i].action; }
	u32 &ip() { return ip_; }
	int run(u32 i)
	{
		trace.push_back(i);
		switch (table[i].op) {
		case 'g':
			ip_ = table[i].value;
			return 1;
		case 's':
			ip_ += 2;
			return 1;
		case 'e':
			return -EIO;
		case 'x':
			return -EINVAL;
		default:
			return 0;
		}
	}
};

TEST(ApeiExec, RunsOnlyTheActionsEntriesInOrder)
{
	FakeTable t;
	t.table = {{1, 'n', 0}, {2, 'n', 0}, {1, 'n', 0}, {2, 'n', 0}, {1, 'n', 0}};
	EXPECT_EQ(run_action(t, 1), 0);
	EXPECT_EQ(t.trace, (std::vector<u32>{0, 2, 4}));
}

TEST(ApeiExec, AMissingActionIsNoEntry)
{
	FakeTable t;
	t.table = {{1, 'n', 0}};
	EXPECT_EQ(run_action(t, 7), -ENOENT);
}

TEST(ApeiExec, JumpsForwardAndBack)
{
	FakeTable t;
	// Positions 0..4 of action 3: 0 skips 1, 2 jumps to 4, 4 ends.
	t.table = {{3, 's', 0}, {3, 'n', 0}, {3, 'g', 4}, {3, 'n', 0}, {3, 'n', 0}};
	EXPECT_EQ(run_action(t, 3), 0);
	EXPECT_EQ(t.trace, (std::vector<u32>{0, 2, 4}));

	FakeTable back;
	// A backward goto to position 1 once, then past the end.
	back.table = {{3, 'n', 0}, {3, 'n', 0}, {3, 'g', 1}};
	int passes = 0;
	struct Once : FakeTable {
		int *passes;
		int run(u32 i)
		{
			if (i == 2 && (*passes)++ > 0) {
				trace.push_back(i);
				ip_ = 10;
				return 1;
			}
			return FakeTable::run(i);
		}
	} once;
	once.table = back.table;
	once.passes = &passes;
	EXPECT_EQ(run_action(once, 3), 0);
	EXPECT_EQ(once.trace, (std::vector<u32>{0, 1, 2, 1, 2}));
}

TEST(ApeiExec, ErrorsStopTheRunAndLoopsAreCutOff)
{
	FakeTable t;
	t.table = {{1, 'n', 0}, {1, 'e', 0}, {1, 'n', 0}};
	EXPECT_EQ(run_action(t, 1), -EIO);
	EXPECT_EQ(t.trace.size(), 2u);

	FakeTable bad;
	bad.table = {{1, 'x', 0}};
	EXPECT_EQ(run_action(bad, 1), -EINVAL);

	FakeTable loop;
	loop.table = {{1, 'g', 0}};
	EXPECT_EQ(run_action(loop, 1), -EIO);
}

struct Node {
	unsigned long start, end;
	Node *next;
};
struct HostOps {
	using Node = ::Node;
	static Node *alloc() { return new Node{}; }
	static void release(Node *n) { delete n; }
};

std::vector<std::pair<unsigned long, unsigned long>> ranges(Node *head)
{
	std::vector<std::pair<unsigned long, unsigned long>> v;
	for (; head; head = head->next)
		v.emplace_back(head->start, head->end);
	std::sort(v.begin(), v.end());
	return v;
}

using Ranges = std::vector<std::pair<unsigned long, unsigned long>>;

TEST(ApeiResources, TouchingAndOverlappingRangesMerge)
{
	Node *list = nullptr;
	ASSERT_EQ(res_add<HostOps>(&list, 0x1000, 0x1008), 0);
	ASSERT_EQ(res_add<HostOps>(&list, 0x1008, 0x1010), 0);
	EXPECT_EQ(ranges(list), (Ranges{{0x1000, 0x1010}}));
	ASSERT_EQ(res_add<HostOps>(&list, 0x2000, 0x2004), 0);
	ASSERT_EQ(res_add<HostOps>(&list, 0x1004, 0x1006), 0); // inside: nothing changes
	ASSERT_EQ(res_add<HostOps>(&list, 0x3000, 0x3000), 0); // empty: ignored
	EXPECT_EQ(ranges(list), (Ranges{{0x1000, 0x1010}, {0x2000, 0x2004}}));
	// One range that bridges both swallows them.
	ASSERT_EQ(res_add<HostOps>(&list, 0x100c, 0x2001), 0);
	EXPECT_EQ(ranges(list), (Ranges{{0x1000, 0x2004}}));
	res_fini<HostOps>(&list);
	EXPECT_EQ(list, nullptr);
}

TEST(ApeiResources, SubtractingCutsSplitsAndRemoves)
{
	Node *list = nullptr, *sub = nullptr;
	res_add<HostOps>(&list, 0x1000, 0x2000);
	res_add<HostOps>(&list, 0x3000, 0x3010);
	res_add<HostOps>(&list, 0x4000, 0x4100);
	res_add<HostOps>(&sub, 0x1400, 0x1800); // splits the first
	res_add<HostOps>(&sub, 0x2ff0, 0x3020); // covers the second
	res_add<HostOps>(&sub, 0x40f0, 0x4200); // trims the third
	ASSERT_EQ(res_sub<HostOps>(&list, sub), 0);
	EXPECT_EQ(ranges(list), (Ranges{{0x1000, 0x1400}, {0x1800, 0x2000}, {0x4000, 0x40f0}}));
	res_fini<HostOps>(&list);
	res_fini<HostOps>(&sub);
}

TEST(ApeiResources, ARangeInsideAnotherTablesClaimIsLeftOut)
{
	Node *list = nullptr, *all = nullptr;
	res_add<HostOps>(&all, 0x1000, 0x1100);
	res_add<HostOps>(&list, 0x1080, 0x1090);
	res_add<HostOps>(&list, 0x10f8, 0x1108);
	ASSERT_EQ(res_sub<HostOps>(&list, all), 0);
	EXPECT_EQ(ranges(list), (Ranges{{0x1100, 0x1108}}));
	res_fini<HostOps>(&list);
	res_fini<HostOps>(&all);
}

TEST(HestEntries, LengthsByType)
{
	u8 e[128] = {};
	struct Case {
		u16 type;
		u8 banks;
		unsigned int want;
	} cases[] = {
		{0, 2, 40 + 56}, {1, 1, 48 + 28}, {1, 0, 48}, {2, 0, 20}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0},
		{6, 0, 48},      {7, 0, 44},      {8, 0, 56}, {9, 0, 64}, {10, 0, 0}, {0xffff, 0, 0},
	};
	for (const auto &c : cases) {
		std::memset(e, 0, sizeof(e));
		e[0] = static_cast<u8>(c.type);
		e[1] = static_cast<u8>(c.type >> 8);
		e[32] = c.type == 0 ? c.banks : 0;
		e[44] = c.type == 1 ? c.banks : 0;
		EXPECT_EQ(hest_entry_length(e, sizeof(e)), c.want) << c.type;
	}
	EXPECT_EQ(hest_entry_length(e, 3), 0u);
}

TEST(ErstRules, CommandStatusesBecomeErrors)
{
	const std::pair<u64, int> cases[] = {{0, 0},		{1, -ENOSPC}, {2, -ENODEV}, {3, -EINVAL},
					     {4, -ENOENT},	{5, -ENOENT}, {6, -EINVAL}, {0xff, -EINVAL}};
	for (auto [status, want] : cases)
		EXPECT_EQ(erst_errno(status), want) << status;
}

TEST(ErstRules, TableCheck)
{
	EXPECT_TRUE(erst_table_valid(48 + 3 * 32, 48, 3));
	EXPECT_TRUE(erst_table_valid(48 + 3 * 32, 12, 3)); // older firmware
	EXPECT_FALSE(erst_table_valid(48 + 3 * 32, 24, 3));
	EXPECT_FALSE(erst_table_valid(48 + 3 * 32, 48, 4));
	EXPECT_FALSE(erst_table_valid(40, 48, 0));
	EXPECT_TRUE(erst_table_valid(48, 48, 0));
}

TEST(ErstRules, StallsAreCappedAndTheCacheGrowsAndCompacts)
{
	EXPECT_EQ(erst_stall_us(1000), 50u);
	EXPECT_EQ(erst_stall_us(7), 7u);
	EXPECT_EQ(erst_cache_grow(0), 16);
	EXPECT_EQ(erst_cache_grow(16), 32);
	EXPECT_EQ(erst_cache_grow(768), 1024);
	EXPECT_EQ(erst_cache_grow(1024), 0);
	u64 ids[] = {5, ~0ULL, 7, ~0ULL, ~0ULL, 9};
	ASSERT_EQ(erst_cache_compact(ids, 6), 3);
	EXPECT_EQ(ids[0], 5u);
	EXPECT_EQ(ids[1], 7u);
	EXPECT_EQ(ids[2], 9u);
}

TEST(ErstRules, TheStoredRecordsBytes)
{
	alignas(8) u8 buf[200 + 16] = {};
	auto *rcd = reinterpret_cast<erst_rules::cper_pstore_record *>(buf);
	struct uuid_le type;
	ASSERT_TRUE(erst_rules::pstore_section_type(PSTORE_TYPE_DMESG, true, &type));
	erst_rules::build_pstore_header(rcd, 16, type, 0x5f5e1000, 0x1122334455667788ULL);
	const u8 head[] = {'C', 'P', 'E', 'R', 0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00,
			   0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 216, 0x00, 0x00, 0x00};
	EXPECT_EQ(std::memcmp(buf, head, sizeof(head)), 0);
	const u8 stamp[] = {0x00, 0x10, 0x5e, 0x5f, 0, 0, 0, 0};
	EXPECT_EQ(std::memcmp(buf + 24, stamp, 8), 0);
	const u8 creator[] = {0xe3, 0x74, 0xa5, 0x75, 0x52, 0x50, 0x29, 0x4b,
			      0x8a, 0x8e, 0xbe, 0x2c, 0x64, 0x90, 0xb8, 0x9d};
	EXPECT_EQ(std::memcmp(buf + 64, creator, 16), 0);
	const u8 notify[] = {0xfe, 0x6f, 0xf5, 0xe8, 0x9c, 0x91, 0xc5, 0x4c,
			     0xba, 0x88, 0x65, 0xab, 0xe1, 0x49, 0x13, 0xbb};
	EXPECT_EQ(std::memcmp(buf + 80, notify, 16), 0);
	const u8 id[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x02, 0, 0, 0};
	EXPECT_EQ(std::memcmp(buf + 96, id, sizeof(id)), 0);
	const u8 section[] = {200, 0, 0, 0, 16, 0, 0, 0, 0x00, 0x01, 0, 0, 0x01, 0, 0, 0};
	EXPECT_EQ(std::memcmp(buf + 128, section, sizeof(section)), 0);
	const u8 dmesg_z[] = {0x07, 0x87, 0x11, 0x4f, 0xdd, 0x04, 0x55, 0x40,
			      0xb5, 0xdd, 0x95, 0x6d, 0x34, 0xdd, 0xfa, 0xc6};
	EXPECT_EQ(std::memcmp(buf + 144, dmesg_z, 16), 0);
	EXPECT_EQ(buf[176], 1);

	const auto kind = erst_rules::pstore_kind_of(rcd->sec_hdr.section_type);
	EXPECT_EQ(kind.type, PSTORE_TYPE_DMESG);
	EXPECT_TRUE(kind.compressed);
	EXPECT_FALSE(erst_rules::pstore_section_type(PSTORE_TYPE_CONSOLE, false, &type));
	EXPECT_EQ(erst_rules::pstore_kind_of(uuid_le{}).type, PSTORE_TYPE_UNKNOWN);
}

TEST(ErstRules, RangesInsideTheLogRange)
{
	EXPECT_TRUE(erst_rules::range_inside(0x1000, 0x100, 0x1000, 0x100));
	EXPECT_FALSE(erst_rules::range_inside(0x1000, 0x101, 0x1000, 0x100));
	EXPECT_FALSE(erst_rules::range_inside(0xfff, 1, 0x1000, 0x100));
	EXPECT_FALSE(erst_rules::range_inside(~0ULL, 2, 0x1000, ~0ULL));
}

TEST(GhesRules, SeveritiesAndBlockLengths)
{
	EXPECT_EQ(ghes_severity(0), GhesSev::recoverable);
	EXPECT_EQ(ghes_severity(1), GhesSev::panic);
	EXPECT_EQ(ghes_severity(2), GhesSev::corrected);
	EXPECT_EQ(ghes_severity(3), GhesSev::no);
	EXPECT_EQ(ghes_severity(9), GhesSev::panic);
	struct acpi_generic_status s = {1, 0, 0, 100, 0};
	EXPECT_EQ(estatus_len(s), 120u);
	s.raw_data_offset = 200;
	s.raw_data_length = 50;
	EXPECT_EQ(estatus_len(s), 250u);
	s.raw_data_offset = 0xffffffff;
	s.raw_data_length = 0xffffffff;
	EXPECT_EQ(estatus_len(s), 0x1fffffffeULL);
	EXPECT_EQ(ghes_prealloc_size(0, 4096), 4096u);
	EXPECT_EQ(ghes_prealloc_size(4, 4096), 16384u);
	EXPECT_EQ(ghes_prealloc_size(100, 65536), 65536u);
}

TEST(GhesRules, MemoryFailuresAndPcieRecovery)
{
	constexpr int soft = 8;
	EXPECT_EQ(memory_failure_flags(GhesSev::corrected, GhesSev::corrected, 0x8, soft), soft);
	EXPECT_EQ(memory_failure_flags(GhesSev::corrected, GhesSev::corrected, 0x0, soft), -1);
	EXPECT_EQ(memory_failure_flags(GhesSev::recoverable, GhesSev::recoverable, 0, soft), 0);
	EXPECT_EQ(memory_failure_flags(GhesSev::panic, GhesSev::recoverable, 0, soft), -1);
	EXPECT_TRUE(pcie_recovers(GhesSev::recoverable, GhesSev::recoverable, 0x88));
	EXPECT_FALSE(pcie_recovers(GhesSev::recoverable, GhesSev::recoverable, 0x08));
	EXPECT_FALSE(pcie_recovers(GhesSev::corrected, GhesSev::recoverable, 0x88));
}

TEST(GhesRules, CacheVictims)
{
	const s64 empty_ages[] = {5, -1, 7, -1};
	const int counts[] = {0, 0, 0, 0};
	EXPECT_EQ(ghes_cache_victim(empty_ages, counts, 4), 1);
	const s64 expired[] = {5, 6, static_cast<s64>(ghes_cache_expire_ns), 1};
	EXPECT_EQ(ghes_cache_victim(expired, counts, 4), 2);
	// Otherwise the largest age / (count + 1), the first of equals.
	const s64 ages[] = {4000, 9000, 3000, 9000};
	const int hits[] = {0, 2, 0, 2};
	EXPECT_EQ(ghes_cache_victim(ages, hits, 4), 0);
	const int same[] = {3, 2, 0, 2};
	EXPECT_EQ(ghes_cache_victim(ages, same, 4), 1);
}

TEST(ExtlogRules, DirectoryEntries)
{
	EXPECT_EQ(extlog_slot(0x8000000012345000ULL), 0x12345000u);
	EXPECT_EQ(extlog_slot(0x0000000012345000ULL), 0u);
	EXPECT_EQ(extlog_slot(0xfff0000012345000ULL), 0x12345000u);
	EXPECT_EQ(extlog_index(3, 10, 4), 34u);
	EXPECT_TRUE(extlog_l1_aligned(0x7f000000));
	EXPECT_FALSE(extlog_l1_aligned(0x7f000800));
}

} // namespace
