// Arrays of address ranges: append, merge, subtract and compact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch_setup_support.h"
#include <varno/range.h>

namespace {

using Pairs = std::vector<std::pair<u64, u64>>;

Pairs used(const range *r, int az)
{
	Pairs out;
	for (int i = 0; i < az; i++)
		if (r[i].end)
			out.emplace_back(r[i].start, r[i].end);
	return out;
}

TEST(RangeArray, AddIgnoresEmptyRangesAndFullArrays)
{
	range r[2] = {};
	int nr = 0;
	nr = add_range(r, 2, nr, 10, 10);
	EXPECT_EQ(nr, 0);
	nr = add_range(r, 2, nr, 10, 20);
	nr = add_range(r, 2, nr, 30, 40);
	nr = add_range(r, 2, nr, 50, 60);
	EXPECT_EQ(nr, 2);
	EXPECT_EQ(used(r, 2), (Pairs{{10, 20}, {30, 40}}));
}

TEST(RangeArray, MergeFoldsOverlappingAndTouchingRanges)
{
	range r[4] = {};
	int nr = 0;
	nr = add_range_with_merge(r, 4, nr, 0, 10);
	nr = add_range_with_merge(r, 4, nr, 20, 30);
	nr = add_range_with_merge(r, 4, nr, 50, 60);
	// Touches [0, 10) and overlaps [20, 30).
	nr = add_range_with_merge(r, 4, nr, 10, 25);
	EXPECT_EQ(nr, 2);
	EXPECT_EQ(used(r, 4), (Pairs{{50, 60}, {0, 30}}));
}

TEST(RangeArray, SubtractCutsSplitsAndClears)
{
	struct Case {
		const char *name;
		Pairs before;
		u64 start, end;
		Pairs after;
	} cases[] = {
		{"split_uses_a_free_slot", {{0, 100}}, 20, 30, {{0, 20}, {30, 100}}},
		{"cut_start", {{0, 100}}, 0, 30, {{30, 100}}},
		{"cut_end", {{0, 100}}, 70, 200, {{0, 70}}},
		{"clear_inside", {{10, 20}, {40, 50}}, 5, 25, {{40, 50}}},
		{"no_overlap", {{10, 20}}, 20, 30, {{10, 20}}},
	};
	for (const Case &c : cases) {
		range r[3] = {};
		for (size_t i = 0; i < c.before.size(); i++)
			r[i] = {c.before[i].first, c.before[i].second};
		subtract_range(r, 3, c.start, c.end);
		EXPECT_EQ(used(r, 3), c.after) << c.name;
	}
}

TEST(RangeArray, SubtractWithoutAFreeSlotKeepsTheLowerPiece)
{
	range r[1] = {{0, 100}};
	captured_log().clear();
	subtract_range(r, 1, 20, 30);
	EXPECT_EQ(used(r, 1), (Pairs{{0, 20}}));
	EXPECT_NE(captured_log().find("subtract_range: run out of slot in ranges\n"), std::string::npos);
}

TEST(RangeArray, CleanSortCompactsAndSorts)
{
	range r[6] = {{0, 0}, {50, 60}, {0, 0}, {10, 20}, {0, 0}, {30, 40}};
	EXPECT_EQ(clean_sort_range(r, 6), 3);
	EXPECT_EQ(used(r, 6), (Pairs{{10, 20}, {30, 40}, {50, 60}}));
	EXPECT_EQ(r[3].end, 0u);

	range empty[3] = {};
	EXPECT_EQ(clean_sort_range(empty, 3), 0);
}

} // namespace
