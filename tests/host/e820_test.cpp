// The firmware memory map: normalisation, editing, the boot options that
// change it, the firmware hand-over with its fall-back, and what it hands to
// memblock, the resource tree and the PCI window.
#include <gtest/gtest.h>

#include "case_names.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e820_support.h"
#include <asm/e820.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <varno/errno.h>
#include <varno/ioport.h>
#include <varno/memblock.h>
#include <varno/slab.h>

extern "C" {
// What memblock_find_dma_reserve handed over, or ~0 when nothing.
unsigned long dma_reserve_seen = ~0UL;
void set_dma_reserve(unsigned long pages) { dma_reserve_seen = pages; }
}

namespace {

constexpr u64 KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

struct Entry {
	u64 addr, size;
	u32 type;
	bool operator==(const Entry &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Entry &e)
{
	return os << "{" << std::hex << e.addr << ", " << e.size << ", " << std::dec << e.type << "}";
}

std::vector<Entry> entries(const e820entry *map, u32 nr)
{
	std::vector<Entry> out;
	for (u32 i = 0; i < nr; i++)
		out.push_back({map[i].addr, map[i].size, map[i].type});
	return out;
}

std::vector<Entry> live() { return entries(e820.map, e820.nr_map); }

void set_live(const std::vector<Entry> &es)
{
	e820.nr_map = 0;
	for (const Entry &e : es)
		e820_add_region(e.addr, e.size, static_cast<int>(e.type));
}

// A copy of the boot option text: the handlers write into it.
int option(int (*handler)(char *), const char *value)
{
	static char buf[256];
	if (!value)
		return handler(nullptr);
	std::strncpy(buf, value, sizeof(buf) - 1);
	return handler(buf);
}

// The map QEMU's pc machine reports with 128 MiB.
const std::vector<Entry> qemu_pc_128m = {
	{0, 0x9fc00, E820_RAM},
	{0x9fc00, 0x400, E820_RESERVED},
	{0xf0000, 0x10000, E820_RESERVED},
	{0x100000, 0x7ee0000, E820_RAM},
	{0x7fe0000, 0x20000, E820_RESERVED},
	{0xfffc0000, 0x40000, E820_RESERVED},
};

class E820 : public ::testing::Test {
protected:
	void SetUp() override { reset(); }
	void TearDown() override { reset(); }
	static void reset()
	{
		memblock_host_reset();
		std::memset(&e820, 0, sizeof(e820));
		std::memset(&e820_saved, 0, sizeof(e820_saved));
		std::memset(&boot_params, 0, sizeof(boot_params));
		firmware_map_entries.clear();
		userdef = 0;
		max_pfn = 0;
		dma_reserve_seen = ~0UL;
		x86_init.resources.memory_setup = default_machine_specific_memory_setup;
	}
};

struct SanitizeCase {
	const char *name;
	std::vector<Entry> in;
	std::vector<Entry> out;
};

void PrintTo(const SanitizeCase &c, std::ostream *os) { *os << c.name; }

class E820Sanitize : public E820, public ::testing::WithParamInterface<SanitizeCase> {};

TEST_P(E820Sanitize, SortsSplitsAndMerges)
{
	std::vector<e820entry> map(E820_X_MAX);
	u32 nr = 0;
	for (const Entry &e : GetParam().in)
		map[nr++] = {e.addr, e.size, e.type};
	ASSERT_EQ(sanitize_e820_map(map.data(), E820_X_MAX, &nr), 0);
	EXPECT_EQ(entries(map.data(), nr), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, E820Sanitize,
	::testing::Values(
		SanitizeCase{"overlap_goes_to_the_larger_type",
			     {{0, 2 * MiB, E820_RAM}, {MiB, 2 * MiB, E820_RESERVED}},
			     {{0, MiB, E820_RAM}, {MiB, 2 * MiB, E820_RESERVED}}},
		SanitizeCase{"adjacent_entries_of_one_type_merge",
			     {{0, MiB, E820_RAM}, {MiB, MiB, E820_RAM}},
			     {{0, 2 * MiB, E820_RAM}}},
		SanitizeCase{"overlapping_entries_of_one_type_merge",
			     {{0, 3 * MiB, E820_RAM}, {MiB, 4 * MiB, E820_RAM}},
			     {{0, 5 * MiB, E820_RAM}}},
		SanitizeCase{"zero_sized_entry_vanishes",
			     {{0, MiB, E820_RAM}, {5 * MiB, 0, E820_RESERVED}, {2 * MiB, MiB, E820_ACPI}},
			     {{0, MiB, E820_RAM}, {2 * MiB, MiB, E820_ACPI}}},
		SanitizeCase{"unsorted_input_comes_out_sorted",
			     {{4 * MiB, MiB, E820_RESERVED}, {0, MiB, E820_RAM}, {2 * MiB, MiB, E820_NVS}},
			     {{0, MiB, E820_RAM}, {2 * MiB, MiB, E820_NVS}, {4 * MiB, MiB, E820_RESERVED}}},
		SanitizeCase{"hole_inside_ram_splits_it_in_three",
			     {{0, 4 * MiB, E820_RAM}, {MiB, MiB, E820_RESERVED}},
			     {{0, MiB, E820_RAM}, {MiB, MiB, E820_RESERVED}, {2 * MiB, 2 * MiB, E820_RAM}}},
		SanitizeCase{"type_order_decides_every_overlap",
			     {{0, 10 * MiB, E820_RAM}, {MiB, 8 * MiB, E820_RESERVED}, {2 * MiB, 6 * MiB, E820_ACPI},
			      {3 * MiB, 4 * MiB, E820_NVS}, {4 * MiB, 2 * MiB, E820_UNUSABLE}, {0, MiB / 2, E820_RESERVED_KERN}},
			     {{0, MiB / 2, E820_RESERVED_KERN}, {MiB / 2, MiB / 2, E820_RAM}, {MiB, MiB, E820_RESERVED},
			      {2 * MiB, MiB, E820_ACPI}, {3 * MiB, MiB, E820_NVS}, {4 * MiB, 2 * MiB, E820_UNUSABLE},
			      {6 * MiB, MiB, E820_NVS}, {7 * MiB, MiB, E820_ACPI}, {8 * MiB, MiB, E820_RESERVED},
			      {9 * MiB, MiB, E820_RAM}}},
		SanitizeCase{"type_zero_claims_nothing",
			     {{0, MiB, E820_RAM}, {MiB / 2, MiB, 0}},
			     {{0, MiB, E820_RAM}}},
		SanitizeCase{"unknown_types_are_kept_and_rank_by_value",
			     {{0, 2 * MiB, E820_RAM}, {MiB, MiB, 7}, {4 * MiB, MiB, 0xffffffffu}, {4 * MiB, 2 * MiB, E820_RESERVED_KERN}},
			     {{0, MiB, E820_RAM}, {MiB, MiB, 7}, {4 * MiB, MiB, 0xffffffffu}, {5 * MiB, MiB, E820_RESERVED_KERN}}},
		SanitizeCase{"entry_up_to_the_last_byte_is_kept",
			     {{0, MiB, E820_RAM}, {~0ULL - MiB, MiB, E820_RESERVED}},
			     {{0, MiB, E820_RAM}, {~0ULL - MiB, MiB, E820_RESERVED}}},
		SanitizeCase{"qemu_pc_map_is_left_as_it_is", qemu_pc_128m, qemu_pc_128m}),
	CaseName{});

TEST_F(E820, SanitizeRefusesMapsItCannotTrustAndLeavesThemAlone)
{
	e820entry map[3] = {{0, MiB, E820_RAM}, {MiB, MiB, E820_RESERVED}, {~0ULL - 5, 10, E820_RAM}};
	const std::vector<Entry> before = entries(map, 3);
	struct {
		const char *what;
		u32 nr;
		int capacity;
	} refused[] = {
		{"an end past the top of the address space", 3, 3},
		{"a single entry", 1, 3},
		{"no entries", 0, 3},
		{"more entries than the table holds", 3, 2},
		{"a negative capacity", 2, -1},
	};
	for (const auto &c : refused) {
		u32 nr = c.nr;
		EXPECT_EQ(sanitize_e820_map(map, c.capacity, &nr), -1) << c.what;
		EXPECT_EQ(nr, c.nr) << c.what;
		EXPECT_EQ(entries(map, 3), before) << c.what;
	}
	// An end of exactly 2^64 wraps to 0 and is refused too.
	e820entry top[2] = {{0, MiB, E820_RAM}, {~0ULL - MiB + 1, MiB, E820_RESERVED}};
	u32 nr = 2;
	EXPECT_EQ(sanitize_e820_map(top, 2, &nr), -1);
}

TEST_F(E820, SanitizeStopsAtTheCapacity)
{
	// Nested ranges make five pieces out of three entries; a capacity of
	// three keeps the lowest three.
	e820entry map[3] = {{0, 10 * MiB, E820_RAM}, {2 * MiB, 6 * MiB, E820_RESERVED}, {4 * MiB, 2 * MiB, E820_ACPI}};
	u32 nr = 3;
	ASSERT_EQ(sanitize_e820_map(map, 3, &nr), 0);
	EXPECT_EQ(entries(map, nr),
		  (std::vector<Entry>{{0, 2 * MiB, E820_RAM}, {2 * MiB, 2 * MiB, E820_RESERVED}, {4 * MiB, 2 * MiB, E820_ACPI}}));
}

TEST_F(E820, AddingPastTheTableDropsTheRangeWithAMessage)
{
	for (u32 i = 0; i < E820_X_MAX; i++)
		e820_add_region(i * 2 * MiB, MiB, E820_RAM);
	ASSERT_EQ(e820.nr_map, static_cast<u32>(E820_X_MAX));
	e820_add_region(0x40000000000ULL, 0x1000, E820_RESERVED);
	EXPECT_EQ(e820.nr_map, static_cast<u32>(E820_X_MAX));
	ASSERT_FALSE(kernel_messages.empty());
	EXPECT_EQ(kernel_messages.back(), "\0013e820: too many entries; ignoring [mem 0x40000000000-0x40000000fff]\n");
}

struct UpdateCase {
	const char *name;
	u64 start, size;
	u64 expected_bytes;
	std::vector<Entry> after;
};

void PrintTo(const UpdateCase &c, std::ostream *os) { *os << c.name; }

class E820Update : public E820, public ::testing::WithParamInterface<UpdateCase> {};

// RAM [0, 4 MiB), reserved [4, 5) MiB, RAM [5, 8) MiB; RAM is retyped to
// unusable inside the range.
TEST_P(E820Update, RetypesOnlyTheOldTypeInsideTheRange)
{
	set_live({{0, 4 * MiB, E820_RAM}, {4 * MiB, MiB, E820_RESERVED}, {5 * MiB, 3 * MiB, E820_RAM}});
	EXPECT_EQ(e820_update_range(GetParam().start, GetParam().size, E820_RAM, E820_UNUSABLE),
		  GetParam().expected_bytes);
	update_e820();
	EXPECT_EQ(live(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, E820Update,
	::testing::Values(
		UpdateCase{"strictly_inside_one_entry_leaves_three", MiB, MiB, MiB,
			   {{0, MiB, E820_RAM}, {MiB, MiB, E820_UNUSABLE}, {2 * MiB, 2 * MiB, E820_RAM},
			    {4 * MiB, MiB, E820_RESERVED}, {5 * MiB, 3 * MiB, E820_RAM}}},
		UpdateCase{"whole_entry", 5 * MiB, 3 * MiB, 3 * MiB,
			   {{0, 4 * MiB, E820_RAM}, {4 * MiB, MiB, E820_RESERVED}, {5 * MiB, 3 * MiB, E820_UNUSABLE}}},
		UpdateCase{"across_entries_of_several_types", 3 * MiB, 3 * MiB, 2 * MiB,
			   {{0, 3 * MiB, E820_RAM}, {3 * MiB, MiB, E820_UNUSABLE}, {4 * MiB, MiB, E820_RESERVED},
			    {5 * MiB, MiB, E820_UNUSABLE}, {6 * MiB, 2 * MiB, E820_RAM}}},
		UpdateCase{"size_past_the_top_is_clamped", 7 * MiB, ~0ULL, MiB,
			   {{0, 4 * MiB, E820_RAM}, {4 * MiB, MiB, E820_RESERVED}, {5 * MiB, 2 * MiB, E820_RAM},
			    {7 * MiB, MiB, E820_UNUSABLE}}},
		UpdateCase{"nothing_of_the_old_type", 4 * MiB, MiB, 0,
			   {{0, 4 * MiB, E820_RAM}, {4 * MiB, MiB, E820_RESERVED}, {5 * MiB, 3 * MiB, E820_RAM}}}),
	CaseName{});

TEST_F(E820, UpdateAndRemoveSayWhatTheyDo)
{
	set_live(qemu_pc_128m);
	e820_update_range(0x1000, 0x1000, E820_RAM, E820_RESERVED);
	EXPECT_EQ(kernel_messages.back(), "\0017e820: update [mem 0x00001000-0x00001fff] usable ==> reserved\n");
	e820_remove_range(0xa0000, 0x60000, E820_RAM, 1);
	EXPECT_EQ(kernel_messages.back(), "\0017e820: remove [mem 0x000a0000-0x000fffff] usable\n");
	e820_remove_range(0xa0000, 0x60000, E820_RAM, 0);
	EXPECT_EQ(kernel_messages.back(), "\0017e820: remove [mem 0x000a0000-0x000fffff] \n");
	kernel_messages.clear();
	update_e820();
	EXPECT_EQ(kernel_log(),
		  "e820: modified physical RAM map:\n"
		  "modified: [mem 0x0000000000000000-0x0000000000000fff] usable\n"
		  "modified: [mem 0x0000000000001000-0x0000000000001fff] reserved\n"
		  "modified: [mem 0x0000000000002000-0x000000000009fbff] usable\n"
		  "modified: [mem 0x000000000009fc00-0x000000000009ffff] reserved\n"
		  "modified: [mem 0x0000000000100000-0x0000000007fdffff] usable\n"
		  "modified: [mem 0x0000000007fe0000-0x0000000007ffffff] reserved\n"
		  "modified: [mem 0x00000000fffc0000-0x00000000ffffffff] reserved\n");
}

TEST_F(E820, RemoveCutsAndSplitsAndCanEmptyTheMap)
{
	set_live({{0, 4 * MiB, E820_RAM}, {4 * MiB, MiB, E820_RESERVED}, {5 * MiB, 3 * MiB, E820_RAM}});
	EXPECT_EQ(e820_remove_range(MiB, MiB, E820_RAM, 1), MiB);
	EXPECT_EQ(e820_remove_range(3 * MiB, 4 * MiB, E820_RAM, 1), 3 * MiB);
	update_e820();
	EXPECT_EQ(live(), (std::vector<Entry>{{0, MiB, E820_RAM}, {2 * MiB, MiB, E820_RAM},
					       {4 * MiB, MiB, E820_RESERVED}, {7 * MiB, MiB, E820_RAM}}));
	// Without the type check every type goes.
	EXPECT_EQ(e820_remove_range(0, ~0ULL, 0, 0), 4 * MiB);
	kernel_messages.clear();
	update_e820();
	EXPECT_EQ(kernel_log(), "e820: modified physical RAM map:\n");
	EXPECT_EQ(e820.nr_map, 0u);
	EXPECT_FALSE(e820_any_mapped(0, ~0ULL, 0));
	// A map of one entry cannot be normalised: it stays as it is, silently.
	set_live({{0, MiB, E820_RAM}});
	kernel_messages.clear();
	update_e820();
	EXPECT_TRUE(kernel_messages.empty());
	EXPECT_EQ(live(), (std::vector<Entry>{{0, MiB, E820_RAM}}));
}

TEST_F(E820, MappedQueries)
{
	set_live(qemu_pc_128m);
	update_e820();
	EXPECT_TRUE(e820_any_mapped(0x9f000, 0xa0000, E820_RESERVED));
	EXPECT_FALSE(e820_any_mapped(0xa0000, 0xf0000, 0));
	EXPECT_TRUE(e820_all_mapped(0x100000, 0x7fe0000, E820_RAM));
	EXPECT_FALSE(e820_all_mapped(0x100000, 0x7fe0001, E820_RAM));
	EXPECT_TRUE(e820_all_mapped(0x9fc00, 0xa0000, 0));
	EXPECT_FALSE(e820_all_mapped(0x9fc00, 0xf0001, 0));
}

// The next RAM or kernel-reserved address: other types and entries wholly
// below are passed over, and a start inside an entry is its own answer.
TEST_F(E820, NextMemoryAddress)
{
	set_live({{0, 0x9fc00, E820_RAM},
		  {0x9fc00, 0x400, E820_RESERVED},
		  {0x100000, MiB, E820_RESERVED_KERN},
		  {0x200000, 6 * MiB, E820_RAM},
		  {0xfffc0000, 0x40000, E820_RESERVED}});
	update_e820();
	struct Case {
		u64 start, next;
	};
	for (const Case &c : {Case{0, 0}, Case{0x9fbff, 0x9fbff}, Case{0x9fc00, 0x100000},
			      Case{0x100800, 0x100800}, Case{0x1fffff, 0x1fffff}, Case{8 * MiB, ~0ULL},
			      Case{~0ULL, ~0ULL}})
		EXPECT_EQ(e820_next_memory(c.start), c.next) << std::hex << c.start;
	e820.nr_map = 0;
	EXPECT_EQ(e820_next_memory(0), ~0ULL);
}

// An upward walk over a table's slots gives, slot by slot, the answer of
// the typed overlap tests, on a sorted map and on one left unsorted (as
// e820_add_region leaves it until the next normalisation). The unsorted
// map keeps an entry of no size on a slot boundary: it counts only for a
// slot it lies strictly inside, so the slot that starts at it has none.
TEST_F(E820, SlotWalkAgreesWithTheOverlapTests)
{
	const std::vector<Entry> map = {{0, 0x9fc00, E820_RAM},
					{0x9fc00, 0x400, E820_RESERVED},
					{0xf0000, 0x10000, E820_RESERVED},
					{0x100000, 0x3ff000, E820_RAM},
					{0x4ff000, 0x1000, E820_RESERVED_KERN},
					{6 * MiB, 0, E820_RAM},
					{0x700000, 0x1000, E820_ACPI},
					{0x900000, 0x5000, E820_RAM},
					{GiB + 3 * MiB, 2 * MiB, E820_RESERVED_KERN},
					{4 * GiB, GiB, E820_RAM},
					{0xfffc0000, 0x40000, E820_RESERVED}};
	struct Walk {
		u64 first, slot, count;
	};
	const Walk walks[] = {{0, 4 * KiB, 4096}, {0x9f000, 4 * KiB, 512}, {0, 2 * MiB, 1024},
			      {3 * MiB, 2 * MiB, 512}, {0, GiB, 512}, {GiB, GiB, 8}};
	for (bool sorted : {true, false}) {
		set_live(sorted ? map : std::vector<Entry>(map.rbegin(), map.rend()));
		if (sorted)
			update_e820();
		for (const Walk &w : walks) {
			E820SlotWalk slots;
			for (u64 i = 0, start = w.first; i < w.count; i++, start += w.slot) {
				const bool expected = e820_any_mapped(start, start + w.slot, E820_RAM) ||
						      e820_any_mapped(start, start + w.slot, E820_RESERVED_KERN);
				ASSERT_EQ(slots.has_memory(start, start + w.slot), expected)
					<< (sorted ? "sorted" : "unsorted") << " slot " << std::hex << start << " of "
					<< w.slot;
			}
		}
	}
}

// RAM the boot options took out of the map: what the firmware reported as
// RAM and the live map hands the kernel none of.
TEST_F(E820, RamLeftOutByTheOptions)
{
	set_live(qemu_pc_128m);
	update_e820();
	std::memcpy(&e820_saved, &e820, sizeof(e820));
	ASSERT_EQ(option(parse_memmap_opt, "16M$64M"), 0);
	ASSERT_EQ(option(parse_memopt, "112M"), 0);
	finish_e820_parsing();
	const struct {
		const char *name;
		u64 start, end;
		int left_out;
	} cases[] = {
		{"reserved by memmap", 64 * MiB, 80 * MiB, 1},
		{"a page of it", 70 * MiB, 70 * MiB + 4 * KiB, 1},
		{"cut by mem", 112 * MiB, 0x7fe0000, 1},
		{"reaching into the kernel's RAM", 60 * MiB, 80 * MiB, 0},
		{"reaching into the RAM between", 64 * MiB, 81 * MiB, 0},
		{"the kernel's RAM", 2 * MiB, 4 * MiB, 0},
		{"reaching past the firmware's RAM", 112 * MiB, 0x7fe1000, 0},
		{"firmware reserved", 0x7fe0000, 0x8000000, 0},
		{"a hole", 0xa0000, 0xf0000, 0},
		{"empty", 64 * MiB, 64 * MiB, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(e820_ram_left_out(c.start, c.end), c.left_out) << c.name;
}

TEST_F(E820, EndOfRamCountsOnlyTypeOneRam)
{
	set_live({{0, 0x9fc00, E820_RAM}, {MiB, 3 * GiB - MiB, E820_RAM}, {0xfec00000, 0x1400000, E820_RESERVED},
		  {4 * GiB, GiB, E820_RAM}, {5 * GiB, MiB, E820_RESERVED_KERN}});
	EXPECT_EQ(e820_end_of_ram_pfn(), 0x140000u);
	EXPECT_EQ(kernel_messages.back(), "\0016e820: last_pfn = 0x140000 max_arch_pfn = 0x400000000\n");
	EXPECT_EQ(e820_end_of_low_ram_pfn(), 0xc0000u);
	// RAM crossing 4 GiB ends the low count at the limit.
	set_live({{0, 0x9fc00, E820_RAM}, {MiB, 5 * GiB, E820_RAM}});
	EXPECT_EQ(e820_end_of_low_ram_pfn(), 0x100000u);
	// Absurd RAM beyond the 46-bit limit is capped.
	set_live({{0, 0x9fc00, E820_RAM}, {MiB, 1ULL << 50, E820_RAM}});
	EXPECT_EQ(e820_end_of_ram_pfn(), 1UL << 34);
}

TEST_F(E820, HolesAndNonRamEntriesAreNotSavedByHibernation)
{
	// A hole below 640 KiB, a sub-page reserved range that holds no whole
	// page, a reserved BIOS area, RAM, ACPI data, and RAM past the limit.
	set_live({{0, 0x9e000, E820_RAM}, {0x9fc00, 0x200, E820_RESERVED}, {0xf0000, 0x10000, E820_RESERVED},
		  {MiB, 63 * MiB, E820_RAM}, {64 * MiB, MiB, E820_ACPI}, {65 * MiB, MiB, E820_RESERVED_KERN},
		  {66 * MiB, 62 * MiB, E820_RAM}, {128 * MiB, MiB, E820_NVS}});
	nosave_regions.clear();
	// 66 MiB: the walk stops after the entry that ends there, so the NVS
	// entry above it is not reached.
	e820_mark_nosave_regions(0x4200);
	const std::vector<std::pair<unsigned long, unsigned long>> expected = {
		{0x9e, 0xa0}, // the hole up to the sub-page range, rounded outwards
		// the sub-page range itself holds no whole page: nothing for it
		{0x9f, 0xf0},	  // the hole after it
		{0xf0, 0x100},	  // the BIOS area
		{0x4000, 0x4100}, // ACPI data
	};
	EXPECT_EQ(nosave_regions, expected);
	for (const auto &r : nosave_regions)
		EXPECT_LT(r.first, r.second);
}

TEST_F(E820, PciGapIsTheLargestHoleBelow4G)
{
	set_live({{0, 3 * GiB, E820_RAM}, {0xfec00000, 4 * GiB - 0xfec00000, E820_RESERVED}});
	e820_setup_gap();
	EXPECT_EQ(pci_mem_start, 3 * GiB);
	EXPECT_EQ(kernel_messages.back(), "\0016e820: [mem 0xc0000000-0xfebfffff] available for PCI devices\n");

	set_live(qemu_pc_128m);
	e820_setup_gap();
	EXPECT_EQ(pci_mem_start, 0x8000000u);
}

TEST_F(E820, NoPciGapMeansJustAboveTheEndOfRam)
{
	set_live({{0, 4 * GiB - 2 * MiB, E820_RAM}, {4 * GiB - 2 * MiB, 2 * MiB, E820_RESERVED}});
	max_pfn = (4 * GiB - 2 * MiB) >> 12;
	e820_setup_gap();
	EXPECT_EQ(pci_mem_start, 4 * GiB - MiB);
	EXPECT_NE(kernel_log().find("e820: cannot find a gap in the 32bit address range\n"
				    "e820: PCI devices with unassigned 32bit BARs may break!\n"),
		  std::string::npos);
}

TEST_F(E820, GapSearchHonoursItsLimits)
{
	set_live({{0, GiB, E820_RAM}, {GiB + GiB / 2, GiB + GiB / 2, E820_RAM}});
	unsigned long start = 0, size = 0;
	EXPECT_TRUE(e820_search_gap(&start, &size, 0, 0));
	EXPECT_EQ(start, 3 * GiB);
	EXPECT_EQ(size, GiB);
	// A lower limit hides the gap above it.
	start = size = 0;
	EXPECT_TRUE(e820_search_gap(&start, &size, 0, 2 * GiB + GiB / 2));
	EXPECT_EQ(start, GiB);
	EXPECT_EQ(size, GiB / 2);
	// Entries ending below the start address are ignored.
	start = size = 0;
	EXPECT_TRUE(e820_search_gap(&start, &size, 2 * GiB, 0));
	EXPECT_EQ(start, 3 * GiB);
	// Nothing at least as large as asked for.
	size = 2 * GiB;
	EXPECT_FALSE(e820_search_gap(&start, &size, 0, 0));
}

struct MemCase {
	const char *name;
	const char *value;
	int result;
	std::vector<Entry> after; // empty: unchanged
};

void PrintTo(const MemCase &c, std::ostream *os) { *os << c.name; }

class E820MemOption : public E820, public ::testing::WithParamInterface<MemCase> {};

const std::vector<Entry> ram_above_4g = {
	{0, 0x9fc00, E820_RAM}, {0x9fc00, 0x400, E820_RESERVED}, {0xf0000, 0x10000, E820_RESERVED},
	{MiB, 3 * GiB - MiB, E820_RAM}, {0xfffc0000, 0x40000, E820_RESERVED}, {4 * GiB, GiB, E820_RAM}};

TEST_P(E820MemOption, RemovesRamFromTheSizeUp)
{
	set_live(ram_above_4g);
	EXPECT_EQ(option(parse_memopt, GetParam().value), GetParam().result);
	EXPECT_EQ(userdef, GetParam().after.empty() ? 0 : 1);
	u32 nr = e820.nr_map;
	ASSERT_EQ(sanitize_e820_map(e820.map, E820_X_MAX, &nr), 0);
	e820.nr_map = nr;
	EXPECT_EQ(live(), GetParam().after.empty() ? ram_above_4g : GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, E820MemOption,
	::testing::Values(
		MemCase{"mem_64M_shrinks_ram", "64M", 0,
			{{0, 0x9fc00, E820_RAM}, {0x9fc00, 0x400, E820_RESERVED}, {0xf0000, 0x10000, E820_RESERVED},
			 {MiB, 63 * MiB, E820_RAM}, {0xfffc0000, 0x40000, E820_RESERVED}}},
		MemCase{"mem_4G_drops_ram_above_4G", "4G", 0,
			{{0, 0x9fc00, E820_RAM}, {0x9fc00, 0x400, E820_RESERVED}, {0xf0000, 0x10000, E820_RESERVED},
			 {MiB, 3 * GiB - MiB, E820_RAM}, {0xfffc0000, 0x40000, E820_RESERVED}}},
		MemCase{"mem_larger_than_ram_keeps_all", "64G", 0, ram_above_4g},
		MemCase{"mem_0_is_refused", "0", -EINVAL, {}},
		MemCase{"mem_without_number_is_refused", "junk", -EINVAL, {}},
		MemCase{"mem_with_trailing_rubbish_is_refused", "64Mjunk", -EINVAL, {}},
		MemCase{"mem_empty_is_refused", "", -EINVAL, {}},
		MemCase{"mem_without_value_is_refused", nullptr, -EINVAL, {}},
		MemCase{"mem_nopentium_is_refused", "nopentium", -EINVAL, {}},
		MemCase{"mem_ending_inside_the_image_is_refused", "36M", -EINVAL, {}},
		MemCase{"mem_below_the_image_is_refused", "16M", -EINVAL, {}},
		MemCase{"mem_at_the_image_end_keeps_it", "40M", 0,
			{{0, 0x9fc00, E820_RAM}, {0x9fc00, 0x400, E820_RESERVED}, {0xf0000, 0x10000, E820_RESERVED},
			 {MiB, 39 * MiB, E820_RAM}, {0xfffc0000, 0x40000, E820_RESERVED}}}),
	CaseName{});

TEST_F(E820, MemNopentiumSaysWhy)
{
	EXPECT_EQ(option(parse_memopt, "nopentium"), -EINVAL);
	EXPECT_EQ(kernel_messages.back(), "\0014mem=nopentium ignored! (only supported on x86_32)\n");
}

TEST_F(E820, LimitsAndReservationsOverTheImageSayWhy)
{
	set_live(qemu_pc_128m);
	EXPECT_EQ(option(parse_memopt, "20M"), -EINVAL);
	EXPECT_EQ(kernel_messages.back(),
		  "\0014mem=20M would cut out the kernel image [mem 0x02000000-0x027fffff]; ignored\n");
	EXPECT_EQ(option(parse_memmap_opt, "1M$39M"), -EINVAL);
	EXPECT_EQ(kernel_messages.back(),
		  "\0014memmap=1M$39M would take the kernel image [mem 0x02000000-0x027fffff] out of usable RAM; ignored\n");
	EXPECT_EQ(option(parse_memmap_opt, "16M$0xffffffffffff0000"), -EINVAL);
	EXPECT_EQ(kernel_messages.back(),
		  "\0014memmap=16M$0xffffffffffff0000 reaches past the end of the address space; ignored\n");
	EXPECT_EQ(userdef, 0);
	EXPECT_EQ(live(), qemu_pc_128m);
}

// Reservations that would make the normalised map larger than its share
// of the table are refused one by one with the option's message; those
// taken are all there and the image stays in usable RAM.
TEST_F(E820, ReservationsPastTheTableAreRefusedAndTheImageKept)
{
	set_live(qemu_pc_128m);
	int taken = 0, refused = 0;
	for (int i = 0; i < 200; i++) {
		char item[40];
		std::snprintf(item, sizeof(item), "4K$%#llx", static_cast<unsigned long long>(MiB + (i + 1) * 64 * KiB));
		if (option(parse_memmap_opt, item) == 0) {
			taken++;
			continue;
		}
		refused++;
		EXPECT_EQ(kernel_messages.back(), std::string("\0014memmap=") + item +
							  ": too many entries in the memory map; ignored\n");
	}
	EXPECT_GT(taken, 100);
	EXPECT_GT(refused, 0);
	finish_e820_parsing();
	EXPECT_LE(e820.nr_map, static_cast<u32>(E820_X_MAX - 16));
	EXPECT_TRUE(e820_all_mapped(E820_HOST_IMAGE_START, E820_HOST_IMAGE_END, E820_RAM));
	int holes = 0;
	for (const Entry &e : live())
		holes += e.type == E820_RESERVED && e.size == 4 * KiB;
	EXPECT_EQ(holes, taken);
	EXPECT_EQ(kernel_log().find("e820: too many entries; ignoring"), std::string::npos);
}

struct MemmapCase {
	const char *name;
	const char *value;
	int result;
	bool changes;
	std::vector<Entry> after;
};

void PrintTo(const MemmapCase &c, std::ostream *os) { *os << c.name; }

class E820MemmapOption : public E820, public ::testing::WithParamInterface<MemmapCase> {};

TEST_P(E820MemmapOption, EditsTheMapItemByItem)
{
	set_live(qemu_pc_128m);
	EXPECT_EQ(option(parse_memmap_opt, GetParam().value), GetParam().result);
	EXPECT_EQ(userdef, GetParam().changes ? 1 : 0);
	finish_e820_parsing();
	EXPECT_EQ(live(), GetParam().changes ? GetParam().after : qemu_pc_128m);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, E820MemmapOption,
	::testing::Values(
		MemmapCase{"exactmap_then_ram_and_reserved", "exactmap,640K@0,1M$640K,63M@1M", 0, true,
			   {{0, 640 * KiB, E820_RAM}, {640 * KiB, MiB, E820_RESERVED}, {1664 * KiB, 64 * MiB - 1664 * KiB, E820_RAM}}},
		MemmapCase{"acpi_data_with_hash", "1M#200M", 0, true,
			   {qemu_pc_128m[0], qemu_pc_128m[1], qemu_pc_128m[2], qemu_pc_128m[3], qemu_pc_128m[4],
			    {200 * MiB, MiB, E820_ACPI}, qemu_pc_128m[5]}},
		MemmapCase{"reserved_inside_ram_splits_it", "2M$16M", 0, true,
			   {qemu_pc_128m[0], qemu_pc_128m[1], qemu_pc_128m[2], {MiB, 15 * MiB, E820_RAM},
			    {16 * MiB, 2 * MiB, E820_RESERVED}, {18 * MiB, 0x7fe0000 - 18 * MiB, E820_RAM},
			    qemu_pc_128m[4], qemu_pc_128m[5]}},
		MemmapCase{"plain_size_acts_like_mem", "64M", 0, true,
			   {qemu_pc_128m[0], qemu_pc_128m[1], qemu_pc_128m[2], {MiB, 63 * MiB, E820_RAM},
			    qemu_pc_128m[4], qemu_pc_128m[5]}},
		MemmapCase{"items_not_starting_with_a_number_are_skipped", "junk,@5M,$,64M", -EINVAL, true,
			   {qemu_pc_128m[0], qemu_pc_128m[1], qemu_pc_128m[2], {MiB, 63 * MiB, E820_RAM},
			    qemu_pc_128m[4], qemu_pc_128m[5]}},
		MemmapCase{"malformed_starts_change_nothing", "1M@junk,1M@,1M$5Mjunk,1M!5M,0", -EINVAL, false, {}},
		MemmapCase{"empty_value_changes_nothing", "", -EINVAL, false, {}}),
	CaseName{});

TEST_F(E820, UserMapIsPrintedUnderItsLabel)
{
	set_live(qemu_pc_128m);
	ASSERT_EQ(option(parse_memopt, "64M"), 0);
	kernel_messages.clear();
	finish_e820_parsing();
	EXPECT_EQ(kernel_log(),
		  "e820: user-defined physical RAM map:\n"
		  "user: [mem 0x0000000000000000-0x000000000009fbff] usable\n"
		  "user: [mem 0x000000000009fc00-0x000000000009ffff] reserved\n"
		  "user: [mem 0x00000000000f0000-0x00000000000fffff] reserved\n"
		  "user: [mem 0x0000000000100000-0x0000000003ffffff] usable\n"
		  "user: [mem 0x0000000007fe0000-0x0000000007ffffff] reserved\n"
		  "user: [mem 0x00000000fffc0000-0x00000000ffffffff] reserved\n");
}

TEST_F(E820, WithoutUserOptionsFinishingPrintsNothing)
{
	set_live(qemu_pc_128m);
	finish_e820_parsing();
	EXPECT_TRUE(kernel_messages.empty());
	EXPECT_EQ(live(), qemu_pc_128m);
}

using E820DeathTest = E820;

TEST_F(E820DeathTest, UserMapThatCannotBeNormalisedPanics)
{
	for (const char *value : {"exactmap,64M@0", "exactmap"}) {
		reset();
		set_live(qemu_pc_128m);
		option(parse_memmap_opt, value);
		EXPECT_DEATH(finish_e820_parsing(), "kernel panic in host test: Invalid user supplied memory map")
			<< value;
	}
}

void set_boot_map(const std::vector<Entry> &es, int claimed = -1)
{
	for (size_t i = 0; i < es.size(); i++)
		boot_params.e820_map[i] = {es[i].addr, es[i].size, es[i].type};
	boot_params.e820_entries = static_cast<u8>(claimed >= 0 ? claimed : static_cast<int>(es.size()));
}

TEST_F(E820, FirmwareMapIsNormalisedCopiedAndPrinted)
{
	// Out of order, with an overlap, as some firmware reports it.
	std::vector<Entry> firmware = qemu_pc_128m;
	std::swap(firmware[0], firmware[3]);
	firmware.push_back({0x7000000, 0x1000000, E820_RAM});
	set_boot_map(firmware);
	setup_memory_map();
	EXPECT_EQ(live(), qemu_pc_128m);
	EXPECT_EQ(boot_params.e820_entries, 6);
	EXPECT_EQ(entries(e820_saved.map, e820_saved.nr_map), qemu_pc_128m);
	EXPECT_EQ(kernel_log(),
		  "e820: BIOS-provided physical RAM map:\n"
		  "BIOS-e820: [mem 0x0000000000000000-0x000000000009fbff] usable\n"
		  "BIOS-e820: [mem 0x000000000009fc00-0x000000000009ffff] reserved\n"
		  "BIOS-e820: [mem 0x00000000000f0000-0x00000000000fffff] reserved\n"
		  "BIOS-e820: [mem 0x0000000000100000-0x0000000007fdffff] usable\n"
		  "BIOS-e820: [mem 0x0000000007fe0000-0x0000000007ffffff] reserved\n"
		  "BIOS-e820: [mem 0x00000000fffc0000-0x00000000ffffffff] reserved\n");
}

TEST_F(E820, UntrustedFirmwareMapFallsBackToTheOldBiosSizes)
{
	struct {
		const char *what;
		std::vector<Entry> map;
		u32 alt_mem_k;
		u16 ext_mem_k;
		const char *label;
		u64 high_kib;
	} cases[] = {
		{"a single entry, e801 size", {{0, 128 * MiB, E820_RAM}}, 130048, 64512, "BIOS-e801", 130048},
		{"no entries, e801 size", {}, 64512, 64512, "BIOS-e801", 64512},
		{"an overflowing entry, 88 size", {{0, 0x9fc00, E820_RAM}, {~0ULL - 5, 10, E820_RAM}}, 1024, 15360, "BIOS-88", 15360},
	};
	for (const auto &c : cases) {
		reset();
		set_boot_map(c.map);
		boot_params.alt_mem_k = c.alt_mem_k;
		std::memcpy(&boot_params.screen_info[2], &c.ext_mem_k, 2);
		setup_memory_map();
		EXPECT_EQ(live(), (std::vector<Entry>{{0, 0x9f000, E820_RAM}, {MiB, c.high_kib * KiB, E820_RAM}})) << c.what;
		EXPECT_NE(kernel_log().find(std::string(c.label) + ": [mem 0x0000000000000000-0x000000000009efff] usable\n"),
			  std::string::npos)
			<< c.what << kernel_log();
	}
}

TEST_F(E820, ClaimOfMoreEntriesThanTheBlockHoldsIsCut)
{
	std::vector<Entry> map;
	for (u64 i = 0; i < E820MAX; i++)
		map.push_back({i * 2 * MiB, MiB, i % 2 ? u32{E820_RESERVED} : u32{E820_RAM}});
	set_boot_map(map, 255);
	setup_memory_map();
	EXPECT_EQ(e820.nr_map, static_cast<u32>(E820MAX));
	EXPECT_EQ(boot_params.e820_entries, E820MAX);
}

TEST_F(E820, UsableRamGoesToMemblockInWholePages)
{
	set_live({{0, 0x9fc00, E820_RAM}, {0x9fc00, 0x400, E820_RESERVED}, {MiB, 0x1800, E820_RESERVED_KERN},
		  {MiB + 0x1800, 63 * MiB - 0x1800, E820_RAM}, {64 * MiB, MiB, E820_ACPI}});
	memblock_x86_fill();
	EXPECT_EQ(memblock_can_resize, 1);
	ASSERT_EQ(memblock.memory.cnt, 2u);
	EXPECT_EQ(memblock.memory.regions[0].base, 0u);
	EXPECT_EQ(memblock.memory.regions[0].size, 0x9f000u);
	EXPECT_EQ(memblock.memory.regions[1].base, MiB);
	EXPECT_EQ(memblock.memory.regions[1].size, 63 * MiB);
}

TEST_F(E820, DmaReserveCountsTakenPagesBelow16M)
{
	ASSERT_EQ(memblock_add(0, 0x9f000), 0);
	ASSERT_EQ(memblock_add(MiB, 63 * MiB), 0);
	ASSERT_EQ(memblock_reserve(0, 0x1000), 0);
	ASSERT_EQ(memblock_reserve(0x9e800, 0x800), 0);          // rounds out a whole page
	ASSERT_EQ(memblock_reserve(15 * MiB, 2 * MiB), 0);       // half of it above 16 MiB
	memblock_find_dma_reserve();
	EXPECT_EQ(dma_reserve_seen, 1u + 1u + 256u);
}

TEST_F(E820, EarlyReservationIsRecordedInTheSavedMap)
{
	ASSERT_EQ(memblock_add(MiB, 15 * MiB), 0);
	set_live({{0, 0x9fc00, E820_RAM}, {MiB, 15 * MiB, E820_RAM}});
	std::memcpy(&e820_saved, &e820, sizeof(e820));
	u64 addr = early_reserve_e820(0x2000, 0x1000);
	EXPECT_EQ(addr, 16 * MiB - 0x2000);
	EXPECT_EQ(entries(e820_saved.map, e820_saved.nr_map),
		  (std::vector<Entry>{{0, 0x9fc00, E820_RAM}, {MiB, 15 * MiB - 0x2000, E820_RAM},
				      {16 * MiB - 0x2000, 0x2000, E820_RESERVED}}));
	EXPECT_EQ(live(), (std::vector<Entry>{{0, 0x9fc00, E820_RAM}, {MiB, 15 * MiB, E820_RAM}}));
	EXPECT_EQ(kernel_messages.back(), "\0016e820: update e820_saved for early_reserve_e820\n");
	// Nothing free: 0 and no change.
	EXPECT_EQ(early_reserve_e820(32 * MiB, 0x1000), 0u);
}

// Resources as the tree holds them: name, range and whether busy.
struct Res {
	std::string name;
	u64 start, end;
	bool busy;
	bool operator==(const Res &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Res &r)
{
	return os << r.name << " [" << std::hex << r.start << "-" << r.end << "]" << (r.busy ? " busy" : "");
}

std::vector<Res> iomem_children()
{
	std::vector<Res> out;
	for (const resource *r = iomem_resource.child; r; r = r->sibling)
		out.push_back({r->name, r->start, r->end, (r->flags & RESF_BUSY) != 0});
	return out;
}

TEST_F(E820, ResourcesNameEveryEntryAndLeaveHighReservedRangesForLater)
{
	host_phys_window_set(16 * MiB);
	ASSERT_EQ(memblock_add(0, 16 * MiB), 0);
	set_live({{0, 0x9fc00, E820_RAM}, {0x9fc00, 0x400, E820_RESERVED}, {0xf0000, 0x10000, E820_RESERVED},
		  {MiB, 0x7ff80000 - MiB, E820_RAM}, {0x7ff80000, 0x40000, E820_ACPI}, {0x7ffc0000, 0x20000, E820_NVS},
		  {0x80000000, 0x1000, E820_UNUSABLE}, {0xfec00000, 0x1000, E820_RESERVED}, {0x100000000, 0x1000, 9}});
	// The firmware's own map, as saved before any change, goes to the
	// firmware memory map with exclusive ends.
	e820_saved = e820;
	e820_reserve_resources();
	ASSERT_EQ(firmware_map_entries.size(), 9u);
	EXPECT_EQ(firmware_map_entries[0], (FirmwareMapEntry{0, 0x9fc00, "System RAM"}));
	EXPECT_EQ(firmware_map_entries[4], (FirmwareMapEntry{0x7ff80000, 0x7ffc0000, "ACPI Tables"}));
	EXPECT_EQ(firmware_map_entries[8], (FirmwareMapEntry{0x100000000, 0x100001000, "reserved"}));
	EXPECT_EQ(iomem_children(),
		  (std::vector<Res>{{"System RAM", 0, 0x9fbff, true},
				    {"reserved", 0x9fc00, 0x9ffff, true},
				    {"reserved", 0xf0000, 0xfffff, true},
				    {"System RAM", MiB, 0x7ff7ffff, true},
				    {"ACPI Tables", 0x7ff80000, 0x7ffbffff, true},
				    {"ACPI Non-volatile Storage", 0x7ffc0000, 0x7ffdffff, true},
				    {"Unusable memory", 0x80000000, 0x80000fff, true},
				    // An unknown type is named "reserved" but is not type 2.
				    {"reserved", 0x100000000, 0x100000fff, true}}));

	kernel_messages.clear();
	e820_reserve_resources_late();
	auto late = iomem_children();
	std::vector<resource *> buffers;
	for (resource *r = iomem_resource.child; r; r = r->sibling)
		if (std::string(r->name) == "RAM buffer")
			buffers.push_back(r);
	EXPECT_EQ(late.size(), 10u);
	EXPECT_NE(std::find(late.begin(), late.end(), Res{"reserved", 0xfec00000, 0xfec00fff, false}), late.end());
	ASSERT_EQ(buffers.size(), 1u);
	EXPECT_EQ(buffers[0]->start, 0x7ffe0000u);
	EXPECT_EQ(buffers[0]->end, 0x7fffffffu);
	// RAM ending below 1 MiB gets a buffer to the next 64 KiB, RAM ending
	// above 16 MiB one to the next 64 MiB: here that is all ACPI already,
	// so only the free part of it is reserved.
	EXPECT_NE(kernel_log().find("e820: reserve RAM buffer [mem 0x0009fc00-0x0009ffff]\n"), std::string::npos)
		<< kernel_log();
	EXPECT_NE(kernel_log().find("e820: reserve RAM buffer [mem 0x7ff80000-0x7fffffff]\n"), std::string::npos)
		<< kernel_log();

	release_child_resources(&iomem_resource);
	for (resource *r : buffers)
		kfree(r);
}

} // namespace
