// The IOMMU core's page choice, the IOVA allocator's placement and
// reservation walks over a sorted array of ranges, and interrupt
// remapping's option and MSI block rules, worked out by hand.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "../../drivers/iommu/iommu_rules.h"
#include "../../drivers/iommu/iova_rules.h"
#include "../../drivers/iommu/irq_remapping_rules.h"

namespace {

constexpr unsigned long SZ_4K = 0x1000, SZ_2M = 0x200000, SZ_1G = 0x40000000;

TEST(IommuRules, PageSizeFollowsAlignmentAndLength)
{
	const unsigned long bitmap = SZ_4K | SZ_2M | SZ_1G;
	struct Case {
		unsigned long addr_merge, size, pgsize;
	} cases[] = {
		// The example split: 0x201000 bytes from iova 0x1ff000 to 0x7ff000.
		{0x1ff000 | 0x7ff000, 0x201000, SZ_4K},
		{0x200000 | 0x800000, 0x200000, SZ_2M},
		{0, SZ_1G, SZ_1G},
		{0, SZ_1G + SZ_2M, SZ_1G},
		{SZ_2M, SZ_1G, SZ_2M},      // the address allows no more
		{0, SZ_2M - SZ_4K, SZ_4K},  // the length allows no more
		{0x1000, SZ_1G, SZ_4K},
		{0, 0x800, 0},              // below the smallest page
		{0, 0, 0},                  // nothing left
		{0, 1UL << 63, SZ_1G},      // the largest length there is
	};
	for (const Case &c : cases)
		EXPECT_EQ(iommu_rules::pgsize(bitmap, c.addr_merge, c.size), c.pgsize)
			<< std::hex << c.addr_merge << " " << c.size;
	// Every power of two from 4 KiB up: whole aligned requests go in one.
	EXPECT_EQ(iommu_rules::pgsize(~0xfffUL, 0, 0x40000), 0x40000UL);
	EXPECT_EQ(iommu_rules::pgsize(~0xfffUL, 0x10000, 0x40000), 0x10000UL);
}

TEST(IommuRules, SmallestPageAndAlignment)
{
	EXPECT_EQ(iommu_rules::min_pagesz(SZ_4K | SZ_2M), SZ_4K);
	EXPECT_EQ(iommu_rules::min_pagesz(SZ_2M | SZ_1G), SZ_2M);
	EXPECT_EQ(iommu_rules::min_pagesz(0), 0UL);
	EXPECT_TRUE(iommu_rules::aligned_to(SZ_4K, 0x1000, 0x7ff000, 0x2000));
	EXPECT_FALSE(iommu_rules::aligned_to(SZ_4K, 0x1000, 0x7ff800, 0x2000));
	EXPECT_FALSE(iommu_rules::aligned_to(SZ_4K, 0x1000, 0x1000, 0x10));
	EXPECT_TRUE(iommu_rules::aligned_to(SZ_4K, 0, 0));
}

// Ranges of a domain in ascending order; a node is a pointer into them.
struct Ranges {
	std::vector<iova_rules::Range> r;
	using Node = iova_rules::Range *;
	Node last() { return r.empty() ? nullptr : &r.back(); }
	Node first() { return r.empty() ? nullptr : &r.front(); }
	auto prev()
	{
		return [this](Node n) { return n == &r.front() ? nullptr : n - 1; };
	}
	auto next()
	{
		return [this](Node n) { return n == &r.back() ? nullptr : n + 1; };
	}
	static unsigned long lo(Node n) { return n->pfn_lo; }
	static unsigned long hi(Node n) { return n->pfn_hi; }
	iova_rules::Placement<Node> place(Node start, unsigned long limit, unsigned long size, bool aligned)
	{
		return iova_rules::place_top_down(start, limit, iova_rules::aligned_size(size, aligned), aligned, lo,
						  hi, prev());
	}
};

TEST(IovaRules, TopDownPlacement)
{
	struct Case {
		const char *what;
		std::vector<iova_rules::Range> ranges;
		unsigned long limit, size;
		bool aligned, found;
		unsigned long lo, hi;
	} cases[] = {
		{"one page at the 32-bit limit", {}, 0xFFFFF, 1, false, true, 0xFFFFF, 0xFFFFF},
		// After that page is cached the search starts below it with limit
		// 0xFFFFE and no node: 16 aligned pages need padding 15.
		{"aligned below the cached page", {}, 0xFFFFE, 16, true, true, 0xFFFE0, 0xFFFEF},
		{"3 aligned pages take 4 at a multiple of 4", {}, 0x103, 3, true, true, 0x100, 0x103},
		{"the lowest range starts at frame 2", {}, 5, 4, false, true, 2, 5},
		{"frames 0 and 1 are never handed out", {}, 5, 5, false, false, 0, 0},
		{"room above the highest node", {{10, 19}, {30, 39}}, 100, 5, false, true, 96, 100},
		{"a straddled node lowers the limit", {{10, 19}, {30, 39}}, 35, 5, false, true, 25, 29},
		{"a gap too small is passed", {{10, 19}, {22, 39}}, 50, 12, false, false, 0, 0},
		{"the gap below the lowest node", {{10, 19}, {22, 39}}, 21, 7, false, true, 3, 9},
		{"nothing below a node at frame 0", {{0, 9}}, 9, 1, false, false, 0, 0},
		{"a size past the space", {}, ULONG_MAX, ULONG_MAX, false, false, 0, 0},
	};
	for (Case &c : cases) {
		Ranges d{c.ranges};
		const auto p = d.place(d.last(), c.limit, c.size, c.aligned);
		EXPECT_EQ(p.found, c.found) << c.what;
		if (!c.found || !p.found)
			continue;
		EXPECT_EQ(p.range.pfn_lo, c.lo) << c.what;
		EXPECT_EQ(p.range.pfn_hi, c.hi) << c.what;
	}
}

TEST(IovaRules, InsertionHintIsTheNodeAboveTheGap)
{
	Ranges d{{{10, 19}, {30, 39}, {60, 69}}};
	// Fits right above the highest node: the hint is where it started.
	EXPECT_EQ(d.place(d.last(), 100, 5, false).hint, &d.r[2]);
	// Fits between [10,19] and [30,39]: the hint is [30,39].
	EXPECT_EQ(d.place(d.last(), 35, 5, false).hint, &d.r[1]);
	// Below every node: the hint is the lowest.
	const auto low = d.place(d.last(), 12, 3, false);
	ASSERT_TRUE(low.found);
	EXPECT_EQ(low.range.pfn_lo, 7UL);
	EXPECT_EQ(low.hint, &d.r[0]);
	// No node: no hint, the insertion starts at the root.
	Ranges empty{};
	EXPECT_EQ(empty.place(empty.last(), 100, 1, false).hint, nullptr);
}

TEST(IovaRules, ReservationsMergeIntoWhatTheyOverlap)
{
	Ranges d{{{10, 19}, {30, 39}}};
	auto set_lo = [](Ranges::Node n, unsigned long v) { n->pfn_lo = v; };
	auto r = iova_rules::merge_reservation(d.first(), 5, 45, Ranges::lo, Ranges::hi, set_lo, d.next());
	EXPECT_EQ(r.covering, nullptr);
	EXPECT_EQ(r.rest.pfn_lo, 40UL);
	EXPECT_EQ(r.rest.pfn_hi, 45UL);
	EXPECT_EQ(d.r[0].pfn_lo, 5UL);
	EXPECT_EQ(d.r[0].pfn_hi, 19UL);
	EXPECT_EQ(d.r[1].pfn_lo, 20UL);
	EXPECT_EQ(d.r[1].pfn_hi, 39UL);

	d.r.push_back({40, 45});
	r = iova_rules::merge_reservation(d.first(), 12, 15, Ranges::lo, Ranges::hi, set_lo, d.next());
	EXPECT_EQ(r.covering, &d.r[0]);
	EXPECT_EQ(d.r[0].pfn_lo, 5UL);

	// Overlapping nothing: the whole request is new.
	r = iova_rules::merge_reservation(d.first(), 100, 110, Ranges::lo, Ranges::hi, set_lo, d.next());
	EXPECT_EQ(r.covering, nullptr);
	EXPECT_EQ(r.rest.pfn_lo, 100UL);
	EXPECT_EQ(r.rest.pfn_hi, 110UL);

	// The walk ends at the first node past an overlapped one.
	Ranges e{{{10, 19}, {50, 59}}};
	r = iova_rules::merge_reservation(e.first(), 15, 30, Ranges::lo, Ranges::hi, set_lo, e.next());
	EXPECT_EQ(r.rest.pfn_lo, 20UL);
	EXPECT_EQ(r.rest.pfn_hi, 30UL);
	EXPECT_EQ(e.r[1].pfn_lo, 50UL);
}

TEST(IovaRules, SplitLeavesBothSides)
{
	auto s = iova_rules::split_pieces({5, 19}, 8, 9);
	ASSERT_TRUE(s.has_lower);
	ASSERT_TRUE(s.has_upper);
	EXPECT_EQ(s.lower.pfn_lo, 5UL);
	EXPECT_EQ(s.lower.pfn_hi, 7UL);
	EXPECT_EQ(s.upper.pfn_lo, 10UL);
	EXPECT_EQ(s.upper.pfn_hi, 19UL);
	s = iova_rules::split_pieces({5, 19}, 5, 19);
	EXPECT_FALSE(s.has_lower);
	EXPECT_FALSE(s.has_upper);
	s = iova_rules::split_pieces({5, 19}, 5, 9);
	EXPECT_FALSE(s.has_lower);
	EXPECT_TRUE(s.has_upper);
}

TEST(IovaRules, AlignedSizes)
{
	EXPECT_EQ(iova_rules::aligned_size(1, true), 1UL);
	EXPECT_EQ(iova_rules::aligned_size(3, true), 4UL);
	EXPECT_EQ(iova_rules::aligned_size(16, true), 16UL);
	EXPECT_EQ(iova_rules::aligned_size(17, true), 32UL);
	EXPECT_EQ(iova_rules::aligned_size(3, false), 3UL);
	EXPECT_EQ(iova_rules::pad_size(16, 0xFFFFE, true), 15UL);
	EXPECT_EQ(iova_rules::pad_size(1, 0xFFFFE, true), 0UL);
	EXPECT_EQ(iova_rules::pad_size(16, 0xFFFFE, false), 0UL);
}

struct Switches {
	int disable = 0, nosid = 0, optout = 0;
	irq_remapping_rules::IntremapSwitches bind() { return {disable, nosid, optout}; }
};

TEST(IrqRemappingRules, IntremapOption)
{
	struct Case {
		const char *value;
		int disable_before;
		int ret, disable, nosid, optout;
	} cases[] = {
		{"off,nosid", 0, 0, 1, 1, 0},
		{"on", 1, 0, 0, 0, 0}, // after "nointremap": the later option wins
		{",,nosid", 0, 0, 0, 1, 0},
		{"no_x2apic_optout", 0, 0, 0, 0, 1},
		{"onward", 1, 0, 0, 0, 0}, // items match by their beginning
		{"o,nos,x", 0, 0, 0, 0, 0}, // too short to match anything
		{"nosidx,,,off", 0, 0, 1, 1, 0},
		{"", 1, 0, 1, 0, 0},
		{nullptr, 1, -22, 1, 0, 0}, // no value
	};
	for (const Case &c : cases) {
		Switches s;
		s.disable = c.disable_before;
		EXPECT_EQ(irq_remapping_rules::parse_intremap(c.value, s.bind()), c.ret) << (c.value ? c.value : "(none)");
		EXPECT_EQ(s.disable, c.disable) << (c.value ? c.value : "(none)");
		EXPECT_EQ(s.nosid, c.nosid) << (c.value ? c.value : "(none)");
		EXPECT_EQ(s.optout, c.optout) << (c.value ? c.value : "(none)");
	}
}

TEST(IrqRemappingRules, MsiBlocks)
{
	struct Case {
		unsigned int nvec, block, multiple;
	} cases[] = {{1, 1, 0}, {2, 2, 1}, {3, 4, 2}, {4, 4, 2}, {5, 8, 3}, {32, 32, 5}};
	for (const Case &c : cases) {
		EXPECT_EQ(irq_remapping_rules::msi_block_size(c.nvec), c.block) << c.nvec;
		EXPECT_EQ(irq_remapping_rules::msi_multiple(c.nvec), c.multiple) << c.nvec;
	}
}

} // namespace
