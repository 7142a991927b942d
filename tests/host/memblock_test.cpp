// The boot memory map's range insertion: sorting, merging and overflow.
#include <gtest/gtest.h>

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
	[](const ::testing::TestParamInfo<AddCase> &info) { return std::string(info.param.name); });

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

} // namespace
