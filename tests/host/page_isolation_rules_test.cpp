// Page-block isolation's walks on tables of pages: how many pages count
// as unmovable, and how far a range is free and isolated.
#include <gtest/gtest.h>

#include <vector>

#include "../../mm/page_isolation_rules.h"

namespace {

using namespace isolation_rules;

constexpr page_view FREE_BLOCK(unsigned int order, bool isolated = false)
{
	return {page_kind::free_block, order, isolated};
}
constexpr page_view FREE_PAGE(bool isolated) { return {page_kind::free_page, 0, isolated}; }
constexpr page_view HUGE(unsigned int order) { return {page_kind::huge, order, false}; }
constexpr page_view LRU{page_kind::lru, 0, false};
constexpr page_view POISONED{page_kind::poisoned, 0, false};
constexpr page_view POISONED_ON_LRU{page_kind::poisoned, 0, false, true};
constexpr page_view PINNED{page_kind::pinned, 0, false};

// A block of n pages, movable except where set.
struct Block {
	std::vector<page_view> pages;
	explicit Block(unsigned long n) : pages(n, LRU) {}
	Block &at(unsigned long i, page_view v)
	{
		pages[i] = v;
		return *this;
	}
	auto view() const
	{
		return [this](unsigned long i) { return pages.at(i); };
	}
};

TEST(page_isolation_rules, unmovable_pages_are_counted_against_the_allowance)
{
	struct Case {
		const char *name;
		Block block;
		unsigned long count;
		bool skip_hwpoisoned;
		bool expected;
	};
	const Case cases[] = {
		{"all on LRU lists", Block(16), 0, false, false},
		{"one slab page, none allowed", Block(16).at(5, PINNED), 0, false, true},
		{"one pinned page, one allowed", Block(16).at(5, PINNED), 1, false, false},
		{"two pinned pages, one allowed", Block(16).at(5, PINNED).at(9, PINNED), 1, false, true},
		{"a free block is jumped over whole", Block(16).at(0, FREE_BLOCK(3)).at(3, PINNED), 0, false, false},
		{"a free page that heads no block", Block(16).at(4, FREE_PAGE(false)), 0, false, false},
		{"poisoned, not skipped", Block(16).at(2, POISONED), 0, false, true},
		{"poisoned, skipped", Block(16).at(2, POISONED), 0, true, false},
		{"poisoned on an LRU list, not skipped, is movable", Block(16).at(2, POISONED_ON_LRU), 0, false, false},
		{"a huge page to the end of its compound block",
		 Block(16).at(1, HUGE(2)).at(2, PINNED).at(3, PINNED), 0, false, false},
		{"past the huge page it counts again", Block(16).at(1, HUGE(2)).at(4, PINNED), 0, false, true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(unmovable_pages_exceed(c.block.view(), c.block.pages.size(), c.count, c.skip_hwpoisoned),
			  c.expected)
			<< c.name;
}

TEST(page_isolation_rules, a_range_is_isolated_when_every_page_is_free_and_isolated)
{
	struct Case {
		const char *name;
		Block block;
		bool skip_hwpoisoned;
		unsigned long expected_extent;
		std::vector<unsigned long> moved;
	};
	const Case cases[] = {
		{"one isolated free block", Block(8).at(0, FREE_BLOCK(3, true)), false, 8, {}},
		{"two blocks, the second still on its old list",
		 Block(8).at(0, FREE_BLOCK(2, true)).at(4, FREE_BLOCK(2, false)), false, 8, {4}},
		{"a page freed onto the isolate list alone",
		 Block(4).at(0, FREE_BLOCK(1, true)).at(2, FREE_PAGE(true)).at(3, FREE_PAGE(true)), false, 4, {}},
		{"a free page not marked isolated stops the walk",
		 Block(4).at(0, FREE_BLOCK(1, true)).at(2, FREE_PAGE(false)).at(3, FREE_PAGE(true)), false, 2, {}},
		{"a page in use stops the walk", Block(4).at(0, FREE_BLOCK(1, true)), false, 2, {}},
		{"a poisoned page, skipped",
		 Block(4).at(0, FREE_BLOCK(1, true)).at(2, POISONED).at(3, FREE_PAGE(true)), true, 4, {}},
		{"a poisoned page, not skipped",
		 Block(4).at(0, FREE_BLOCK(1, true)).at(2, POISONED).at(3, FREE_PAGE(true)), false, 2, {}},
	};
	for (const Case &c : cases) {
		std::vector<unsigned long> moved;
		const unsigned long extent = isolated_free_extent(c.block.view(), c.block.pages.size(),
								  c.skip_hwpoisoned,
								  [&](unsigned long i) { moved.push_back(i); });
		EXPECT_EQ(extent, c.expected_extent) << c.name;
		EXPECT_EQ(moved, c.moved) << c.name;
	}
}

} // namespace
