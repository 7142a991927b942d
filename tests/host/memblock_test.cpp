// The boot memory map on types of its own: insertion with merging, removal
// with splitting, node changes and the range walks.
#include <gtest/gtest.h>

#include "case_names.h"

#include <varno/errno.h>
#include <varno/memblock.h>

namespace {

struct Range {
	phys_addr_t base, size;
};

// A fresh type over its own array, so each case starts empty.
struct Fixture {
	memblock_region regions[8] = {{0, 0, 0, MAX_NUMNODES}};
	memblock_type type = {1, 8, 0, regions};

	std::vector<Range> ranges() const
	{
		std::vector<Range> out;
		for (unsigned long i = 0; i < type.cnt; i++)
			if (regions[i].size)
				out.push_back({regions[i].base, regions[i].size});
		return out;
	}
};

bool operator==(const Range &a, const Range &b) { return a.base == b.base && a.size == b.size; }

struct AddCase {
	const char *name;
	std::vector<Range> adds;
	std::vector<Range> expected;
};

void PrintTo(const AddCase &c, std::ostream *os) { *os << c.name; }

class MemblockAdd : public ::testing::TestWithParam<AddCase> {};

TEST_P(MemblockAdd, KeepsRangesSortedDisjointAndMerged)
{
	Fixture f;
	phys_addr_t total = 0;
	for (const Range &r : GetParam().adds)
		ASSERT_EQ(memblock_add_range(&f.type, r.base, r.size, MAX_NUMNODES, 0), 0);
	EXPECT_EQ(f.ranges(), GetParam().expected);
	for (const Range &r : GetParam().expected)
		total += r.size;
	EXPECT_EQ(f.type.total_size, total);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, MemblockAdd,
	::testing::Values(
		AddCase{"first_range_fills_the_dummy", {{0x1000, 0x1000}}, {{0x1000, 0x1000}}},
		AddCase{"out_of_order_inserts_sort", {{0x5000, 0x1000}, {0x1000, 0x1000}}, {{0x1000, 0x1000}, {0x5000, 0x1000}}},
		AddCase{"touching_ranges_merge", {{0x1000, 0x1000}, {0x2000, 0x1000}}, {{0x1000, 0x2000}}},
		AddCase{"overlap_fills_only_the_gap", {{0x1000, 0x2000}, {0x2000, 0x3000}}, {{0x1000, 0x4000}}},
		AddCase{"bridge_joins_neighbours", {{0x1000, 0x1000}, {0x4000, 0x1000}, {0x1800, 0x3000}}, {{0x1000, 0x4000}}},
		AddCase{"contained_range_changes_nothing", {{0x1000, 0x4000}, {0x2000, 0x1000}}, {{0x1000, 0x4000}}},
		AddCase{"zero_size_is_ignored", {{0x1000, 0}}, {}},
		AddCase{"size_past_the_top_is_clamped", {{~0ULL - 0xfff, 0x10000}}, {{~0ULL - 0xfff, 0xfff}}}),
	CaseName{});

TEST(MemblockAdd, FullArrayRefusesWithoutChangingTheMap)
{
	Fixture f;
	for (phys_addr_t i = 0; i < 8; i++)
		ASSERT_EQ(memblock_add_range(&f.type, i * 0x10000, 0x1000, MAX_NUMNODES, 0), 0);
	auto before = f.ranges();
	EXPECT_EQ(memblock_add_range(&f.type, 0x100000, 0x1000, MAX_NUMNODES, 0), -ENOMEM);
	EXPECT_EQ(f.ranges(), before);
	// A range already covered needs no new slot.
	EXPECT_EQ(memblock_add_range(&f.type, 0x10000, 0x800, MAX_NUMNODES, 0), 0);
	EXPECT_EQ(f.type.cnt, 8u);
}

TEST(MemblockAdd, DifferentNodesDoNotMerge)
{
	Fixture f;
	ASSERT_EQ(memblock_add_range(&f.type, 0x1000, 0x1000, 0, 0), 0);
	ASSERT_EQ(memblock_add_range(&f.type, 0x2000, 0x1000, 1, 0), 0);
	EXPECT_EQ(f.type.cnt, 2u);
}

TEST(MemblockAdd, ReservingAcrossTwoRangesFillsTheGapAndMergesAll)
{
	Fixture f;
	ASSERT_EQ(memblock_add_range(&f.type, 0x1000, 0x1000, MAX_NUMNODES, 0), 0);
	ASSERT_EQ(memblock_add_range(&f.type, 0x4000, 0x1000, MAX_NUMNODES, 0), 0);
	ASSERT_EQ(memblock_add_range(&f.type, 0x1800, 0x3000, MAX_NUMNODES, 0), 0);
	EXPECT_EQ(f.ranges(), (std::vector<Range>{{0x1000, 0x4000}}));
	EXPECT_EQ(f.type.total_size, 0x4000u);
}

TEST(MemblockAdd, OverlapKeepsTheExistingNodeAndAddsTheRestWithTheNew)
{
	Fixture f;
	ASSERT_EQ(memblock_add_range(&f.type, 0x1000, 0x2000, 0, 0), 0);
	ASSERT_EQ(memblock_add_range(&f.type, 0x2000, 0x3000, 1, 0), 0);
	ASSERT_EQ(f.type.cnt, 2u);
	EXPECT_EQ(f.regions[0].nid, 0);
	EXPECT_EQ(f.regions[0].base + f.regions[0].size, 0x3000u);
	EXPECT_EQ(f.regions[1].nid, 1);
	EXPECT_EQ(f.regions[1].base, 0x3000u);
}

struct RemoveCase {
	const char *name;
	std::vector<Range> adds;
	Range remove;
	std::vector<Range> expected;
};

void PrintTo(const RemoveCase &c, std::ostream *os) { *os << c.name; }

class MemblockRemove : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(MemblockRemove, SplitsAtTheEdgesAndKeepsTheTotal)
{
	Fixture f;
	for (const Range &r : GetParam().adds)
		ASSERT_EQ(memblock_add_range(&f.type, r.base, r.size, MAX_NUMNODES, 0), 0);
	ASSERT_EQ(memblock_remove_range(&f.type, GetParam().remove.base, GetParam().remove.size), 0);
	EXPECT_EQ(f.ranges(), GetParam().expected);
	phys_addr_t total = 0;
	for (const Range &r : GetParam().expected)
		total += r.size;
	EXPECT_EQ(f.type.total_size, total);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, MemblockRemove,
	::testing::Values(
		RemoveCase{"middle_splits_in_two", {{0x1000, 0x4000}}, {0x2000, 0x1000}, {{0x1000, 0x1000}, {0x3000, 0x2000}}},
		RemoveCase{"head_is_cut", {{0x1000, 0x4000}}, {0x0, 0x2000}, {{0x2000, 0x3000}}},
		RemoveCase{"tail_is_cut", {{0x1000, 0x4000}}, {0x4000, 0x8000}, {{0x1000, 0x3000}}},
		RemoveCase{"spanning_several_ranges", {{0x1000, 0x1000}, {0x3000, 0x1000}, {0x5000, 0x1000}}, {0x1800, 0x4000}, {{0x1000, 0x800}, {0x5800, 0x800}}},
		RemoveCase{"nothing_there_changes_nothing", {{0x1000, 0x1000}}, {0x8000, 0x1000}, {{0x1000, 0x1000}}},
		RemoveCase{"to_the_top_of_the_address_space", {{0x1000, 0x4000}}, {0x2000, ~0ULL}, {{0x1000, 0x1000}}}),
	CaseName{});

TEST(MemblockRemove, RemovingEverythingLeavesTheDummy)
{
	Fixture f;
	ASSERT_EQ(memblock_add_range(&f.type, 0x1000, 0x1000, 3, 0), 0);
	ASSERT_EQ(memblock_add_range(&f.type, 0x3000, 0x1000, 3, 0), 0);
	ASSERT_EQ(memblock_remove_range(&f.type, 0, 0x10000), 0);
	EXPECT_EQ(f.type.cnt, 1u);
	EXPECT_EQ(f.type.total_size, 0u);
	EXPECT_EQ(f.regions[0].size, 0u);
	EXPECT_EQ(f.regions[0].nid, MAX_NUMNODES);
	// The emptied type takes a new range as its first.
	ASSERT_EQ(memblock_add_range(&f.type, 0x5000, 0x1000, MAX_NUMNODES, 0), 0);
	EXPECT_EQ(f.ranges(), (std::vector<Range>{{0x5000, 0x1000}}));
}

TEST(MemblockIsolate, SplitsStraddlingRegionsAndNamesTheInside)
{
	Fixture f;
	ASSERT_EQ(memblock_add_range(&f.type, 0x1000, 0x3000, 2, 0), 0);
	ASSERT_EQ(memblock_add_range(&f.type, 0x6000, 0x2000, 2, 0), 0);
	int start = -1, end = -1;
	ASSERT_EQ(memblock_isolate_range(&f.type, 0x2000, 0x5000, &start, &end), 0);
	EXPECT_EQ(f.ranges(), (std::vector<Range>{{0x1000, 0x1000}, {0x2000, 0x2000}, {0x6000, 0x1000}, {0x7000, 0x1000}}));
	EXPECT_EQ(start, 1);
	EXPECT_EQ(end, 3);
	for (unsigned long i = 0; i < f.type.cnt; i++)
		EXPECT_EQ(f.regions[i].nid, 2);
	EXPECT_EQ(f.type.total_size, 0x5000u);
}

TEST(MemblockIsolate, WithoutRoomForTwoSplitsRefusesUnchanged)
{
	Fixture f;
	for (phys_addr_t i = 0; i < 7; i++)
		ASSERT_EQ(memblock_add_range(&f.type, i * 0x10000, 0x1000, MAX_NUMNODES, 0), 0);
	auto before = f.ranges();
	int start, end;
	EXPECT_EQ(memblock_isolate_range(&f.type, 0x800, 0x100, &start, &end), -ENOMEM);
	EXPECT_EQ(f.ranges(), before);
}

// The free-range walks over a memory type minus a reserved type.
struct Walk {
	memblock_region mem_regions[8] = {{0, 0, 0, MAX_NUMNODES}};
	memblock_region res_regions[8] = {{0, 0, 0, MAX_NUMNODES}};
	memblock_type mem = {1, 8, 0, mem_regions};
	memblock_type res = {1, 8, 0, res_regions};

	std::vector<Range> forward(int nid = NUMA_NO_NODE, bool with_reserved = true)
	{
		std::vector<Range> out;
		u64 i;
		phys_addr_t s, e;
		for_each_mem_range(i, &mem, with_reserved ? &res : nullptr, nid, &s, &e, nullptr)
			out.push_back({s, e - s});
		return out;
	}
	std::vector<Range> backward(int nid = NUMA_NO_NODE)
	{
		std::vector<Range> out;
		u64 i;
		phys_addr_t s, e;
		for_each_mem_range_rev(i, &mem, &res, nid, &s, &e, nullptr)
			out.push_back({s, e - s});
		return out;
	}
};

TEST(MemblockWalk, FreeRangesForwardsAndBackwards)
{
	Walk w;
	ASSERT_EQ(memblock_add_range(&w.mem, 0, 100, MAX_NUMNODES, 0), 0);
	ASSERT_EQ(memblock_add_range(&w.res, 10, 10, MAX_NUMNODES, 0), 0);
	ASSERT_EQ(memblock_add_range(&w.res, 50, 10, MAX_NUMNODES, 0), 0);
	EXPECT_EQ(w.forward(), (std::vector<Range>{{0, 10}, {20, 30}, {60, 40}}));
	EXPECT_EQ(w.backward(), (std::vector<Range>{{60, 40}, {20, 30}, {0, 10}}));
}

TEST(MemblockWalk, SeveralMemoryRangesAcrossOneReservation)
{
	Walk w;
	ASSERT_EQ(memblock_add_range(&w.mem, 0x1000, 0x1000, MAX_NUMNODES, 0), 0);
	ASSERT_EQ(memblock_add_range(&w.mem, 0x3000, 0x1000, MAX_NUMNODES, 0), 0);
	ASSERT_EQ(memblock_add_range(&w.mem, 0x5000, 0x2000, MAX_NUMNODES, 0), 0);
	ASSERT_EQ(memblock_add_range(&w.res, 0x1800, 0x4000, MAX_NUMNODES, 0), 0);
	EXPECT_EQ(w.forward(), (std::vector<Range>{{0x1000, 0x800}, {0x5800, 0x1800}}));
	EXPECT_EQ(w.backward(), (std::vector<Range>{{0x5800, 0x1800}, {0x1000, 0x800}}));
	// Without a second type every range comes whole.
	EXPECT_EQ(w.forward(NUMA_NO_NODE, false),
		  (std::vector<Range>{{0x1000, 0x1000}, {0x3000, 0x1000}, {0x5000, 0x2000}}));
}

TEST(MemblockWalk, EmptyTypesYieldNothingAndEmptyReservationsEverything)
{
	Walk w;
	EXPECT_TRUE(w.forward().empty());
	EXPECT_TRUE(w.backward().empty());
	EXPECT_TRUE(w.forward(NUMA_NO_NODE, false).empty());
	ASSERT_EQ(memblock_add_range(&w.mem, 0x1000, 0x1000, MAX_NUMNODES, 0), 0);
	EXPECT_EQ(w.forward(), (std::vector<Range>{{0x1000, 0x1000}}));
	EXPECT_EQ(w.backward(), (std::vector<Range>{{0x1000, 0x1000}}));
}

TEST(MemblockWalk, NodeFilterSkipsOtherNodes)
{
	Walk w;
	ASSERT_EQ(memblock_add_range(&w.mem, 0x1000, 0x1000, 0, 0), 0);
	ASSERT_EQ(memblock_add_range(&w.mem, 0x2000, 0x1000, 1, 0), 0);
	ASSERT_EQ(memblock_add_range(&w.mem, 0x3000, 0x1000, 0, 0), 0);
	EXPECT_EQ(w.forward(1), (std::vector<Range>{{0x2000, 0x1000}}));
	EXPECT_EQ(w.forward(0), (std::vector<Range>{{0x1000, 0x1000}, {0x3000, 0x1000}}));
	EXPECT_EQ(w.backward(0), (std::vector<Range>{{0x3000, 0x1000}, {0x1000, 0x1000}}));
}

TEST(MemblockWalk, RangeObjectsWalkLikeTheLoops)
{
	Walk w;
	ASSERT_EQ(memblock_add_range(&w.mem, 0, 100, 5, 0), 0);
	ASSERT_EQ(memblock_add_range(&w.res, 10, 10, MAX_NUMNODES, 0), 0);
	std::vector<Range> seen;
	for (const memblock_range &r : memblock_ranges(&w.mem, &w.res, NUMA_NO_NODE)) {
		seen.push_back({r.start, r.end - r.start});
		EXPECT_EQ(r.nid, 5);
	}
	EXPECT_EQ(seen, (std::vector<Range>{{0, 10}, {20, 80}}));
}

} // namespace
