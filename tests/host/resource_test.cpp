// The resource tree: claims, nesting, allocation, resizing, release and the
// walks over system RAM, on roots of the tests' own where possible.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "arch_setup_support.h"
#include <varno/errno.h>
#include <varno/ioport.h>

namespace {

struct Res {
	resource r;
	Res(resource_size_t start, resource_size_t end, const char *name = "r",
	    unsigned long flags = RESF_MEM)
		: r{start, end, name, flags, nullptr, nullptr, nullptr}
	{
	}
};

resource make_root(resource_size_t end = 0xffff, unsigned long flags = RESF_MEM)
{
	return resource{0, end, "root", flags, nullptr, nullptr, nullptr};
}

// The children of `parent` as [start, end] pairs, in list order.
std::vector<std::pair<resource_size_t, resource_size_t>> children(const resource &parent)
{
	std::vector<std::pair<resource_size_t, resource_size_t>> out;
	for (const resource *c = parent.child; c; c = c->sibling)
		out.emplace_back(c->start, c->end);
	return out;
}

using Ranges = std::vector<std::pair<resource_size_t, resource_size_t>>;

TEST(ResourceRequest, ConflictsNameTheOverlappingChildOrTheRoot)
{
	resource root = make_root();
	Res a(0x100, 0x1ff), b(0x400, 0x4ff);
	ASSERT_EQ(request_resource(&root, &b.r), 0);
	ASSERT_EQ(request_resource(&root, &a.r), 0);
	EXPECT_EQ(children(root), (Ranges{{0x100, 0x1ff}, {0x400, 0x4ff}}));
	EXPECT_EQ(a.r.parent, &root);

	struct Case {
		const char *name;
		resource_size_t start, end;
		resource *conflict;
	} cases[] = {
		{"overlaps_first_at_its_end", 0x1ff, 0x200, &a.r},
		{"covers_both", 0x0, 0x500, &a.r},
		{"inside_second", 0x480, 0x490, &b.r},
		{"beyond_root", 0xff00, 0x10000, &root},
		{"end_before_start", 0x300, 0x2ff, &root},
	};
	for (const Case &c : cases) {
		Res n(c.start, c.end);
		EXPECT_EQ(request_resource_conflict(&root, &n.r), c.conflict) << c.name;
		EXPECT_EQ(request_resource(&root, &n.r), -EBUSY) << c.name;
		EXPECT_EQ(n.r.parent, nullptr) << c.name;
	}
	Res gap(0x200, 0x3ff);
	EXPECT_EQ(request_resource(&root, &gap.r), 0);
	EXPECT_EQ(children(root), (Ranges{{0x100, 0x1ff}, {0x200, 0x3ff}, {0x400, 0x4ff}}));
}

TEST(ResourceRelease, UnlinksButKeepsChildrenAndRefusesStrangers)
{
	resource root = make_root();
	Res outer(0x100, 0x1ff), inner(0x110, 0x11f), stranger(0x300, 0x3ff);
	ASSERT_EQ(request_resource(&root, &outer.r), 0);
	ASSERT_EQ(request_resource(&outer.r, &inner.r), 0);
	EXPECT_EQ(release_resource(&stranger.r), -EINVAL);
	EXPECT_EQ(release_resource(&outer.r), 0);
	EXPECT_EQ(root.child, nullptr);
	EXPECT_EQ(outer.r.parent, nullptr);
	EXPECT_EQ(outer.r.child, &inner.r);
	EXPECT_EQ(release_resource(&outer.r), -EINVAL);
}

TEST(ResourceInsert, AdoptsSiblingsInsideAndRefusesPartialOverlap)
{
	resource root = make_root();
	Res a(0x1000, 0x1fff), b(0x2000, 0x2fff), c(0x3000, 0x3fff);
	ASSERT_EQ(request_resource(&root, &a.r), 0);
	ASSERT_EQ(request_resource(&root, &b.r), 0);
	ASSERT_EQ(request_resource(&root, &c.r), 0);

	Res wide(0x1000, 0x2fff, "wide");
	ASSERT_EQ(insert_resource(&root, &wide.r), 0);
	EXPECT_EQ(children(root), (Ranges{{0x1000, 0x2fff}, {0x3000, 0x3fff}}));
	EXPECT_EQ(children(wide.r), (Ranges{{0x1000, 0x1fff}, {0x2000, 0x2fff}}));
	EXPECT_EQ(a.r.parent, &wide.r);
	EXPECT_EQ(b.r.parent, &wide.r);
	EXPECT_EQ(wide.r.sibling, &c.r);

	// Descends into the resource that contains it.
	Res deep(0x1100, 0x11ff);
	ASSERT_EQ(insert_resource(&root, &deep.r), 0);
	EXPECT_EQ(deep.r.parent, &a.r);

	// Overlapping an existing sibling partly.
	resource other = make_root();
	Res low(0x0800, 0x1fff);
	ASSERT_EQ(request_resource(&other, &low.r), 0);
	Res partial(0x1000, 0x2fff);
	EXPECT_EQ(insert_resource_conflict(&other, &partial.r), &low.r);
	EXPECT_EQ(partial.r.parent, nullptr);

	// Sticking out of the upper end of the run.
	Res across(0x2800, 0x37ff);
	EXPECT_EQ(insert_resource_conflict(&root, &across.r), &wide.r);
}

TEST(ResourceInsert, ExpandToFitGrowsOverConflictsAndSaysSo)
{
	resource root = make_root();
	Res a(0x1000, 0x1fff, "a");
	ASSERT_EQ(request_resource(&root, &a.r), 0);
	Res grow(0x1800, 0x2fff, "grow");
	captured_log().clear();
	insert_resource_expand_to_fit(&root, &grow.r);
	EXPECT_EQ(grow.r.start, 0x1000u);
	EXPECT_EQ(grow.r.end, 0x2fffu);
	EXPECT_EQ(grow.r.parent, &root);
	EXPECT_EQ(a.r.parent, &grow.r);
	EXPECT_NE(captured_log().find("Expanded resource grow due to conflict with a\n"), std::string::npos);
}

TEST(ResourceRegion, BusyClaimsNestInHardwareRangesAndDoNotRepeat)
{
	resource root = make_root(0xffff, RESF_IO);
	Res hw(0x3f8, 0x3ff, "serial", RESF_IO);
	ASSERT_EQ(request_resource(&root, &hw.r), 0);

	resource *claim = __request_region(&root, 0x3f8, 8, "driver", 0);
	ASSERT_NE(claim, nullptr);
	EXPECT_EQ(claim->parent, &hw.r);
	EXPECT_EQ(claim->flags, RESF_IO | RESF_BUSY);
	EXPECT_EQ(__request_region(&root, 0x3f8, 8, "again", 0), nullptr);
	EXPECT_EQ(__request_region(&root, 0x3fc, 1, "inside", 0), nullptr);
	EXPECT_EQ(__check_region(&root, 0x3f8, 1), -EBUSY);
	EXPECT_EQ(__check_region(&root, 0x2f8, 8), 0);
	EXPECT_EQ(root.child, &hw.r);
	EXPECT_EQ(hw.r.sibling, nullptr);

	// Releasing a part of the busy region is refused with a warning.
	captured_log().clear();
	__release_region(&root, 0x3f8, 4);
	EXPECT_NE(captured_log().find("Trying to free nonexistent resource <00000000000003f8-00000000000003fb>"),
		  std::string::npos);
	EXPECT_EQ(hw.r.child, claim);

	__release_region(&root, 0x3f8, 8);
	EXPECT_EQ(hw.r.child, nullptr);
	EXPECT_EQ(__request_region(&root, 0x10000, 1, "beyond", 0), nullptr);
	EXPECT_EQ(__request_region(&root, 0x100, 0, "empty", 0), nullptr);
}

TEST(ResourceRegion, MuxedRequestWaitsForTheRelease)
{
	resource root = make_root(0xffff, RESF_IO);
	ASSERT_NE(__request_region(&root, 0x2e, 2, "first", RESF_MUXED), nullptr);

	std::atomic<bool> got{false};
	std::thread second([&] {
		resource *r = __request_region(&root, 0x2e, 2, "second", RESF_MUXED);
		got = r != nullptr;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(got.load());
	__release_region(&root, 0x2e, 2);
	second.join();
	EXPECT_TRUE(got.load());
	ASSERT_NE(root.child, nullptr);
	EXPECT_STREQ(root.child->name, "second");

	// A plain request does not wait for a muxed holder.
	EXPECT_EQ(__request_region(&root, 0x2e, 1, "plain", 0), nullptr);
	__release_region(&root, 0x2e, 2);
}

resource_size_t align_to_0x300(void *data, const resource *avail, resource_size_t, resource_size_t)
{
	++*static_cast<int *>(data);
	return avail->start < 0x300 ? 0x300 : avail->start;
}

TEST(ResourceAllocate, FindsAlignedGapsWithinTheConstraints)
{
	resource root = make_root();
	Res low(0x0, 0xff), mid(0x180, 0x1ff), high(0x1000, 0xffff);
	ASSERT_EQ(request_resource(&root, &low.r), 0);
	ASSERT_EQ(request_resource(&root, &mid.r), 0);
	ASSERT_EQ(request_resource(&root, &high.r), 0);

	struct Case {
		const char *name;
		resource_size_t size, min, max, align;
		int result;
		resource_size_t start;
	} cases[] = {
		{"first_gap_that_fits", 0x80, 0, ~0ULL, 1, 0, 0x100},
		{"alignment_skips_the_small_gap", 0x40, 0, ~0ULL, 0x200, 0, 0x200},
		{"min_moves_the_start", 0x40, 0x210, ~0ULL, 0x10, 0, 0x210},
		{"too_big_for_any_gap", 0xf00, 0, ~0ULL, 1, -EBUSY, 0},
		{"max_leaves_too_small_a_gap", 0x80, 0, 0x17e, 1, -EBUSY, 0},
		{"empty_size_is_refused", 0, 0, ~0ULL, 1, -EBUSY, 0},
	};
	for (const Case &c : cases) {
		Res n(0, 0);
		EXPECT_EQ(allocate_resource(&root, &n.r, c.size, c.min, c.max, c.align, nullptr, nullptr),
			  c.result)
			<< c.name;
		if (c.result == 0) {
			EXPECT_EQ(n.r.start, c.start) << c.name;
			EXPECT_EQ(n.r.end, c.start + c.size - 1) << c.name;
			EXPECT_EQ(n.r.parent, &root) << c.name;
			release_resource(&n.r);
		}
	}

	// The alignment function chooses the start inside the gap.
	int calls = 0;
	Res f(0, 0);
	ASSERT_EQ(allocate_resource(&root, &f.r, 0x100, 0, ~0ULL, 1, align_to_0x300, &calls), 0);
	EXPECT_EQ(f.r.start, 0x300u);
	EXPECT_GE(calls, 1);
}

TEST(ResourceAllocate, ReallocationGrowsInPlaceOrMoves)
{
	resource root = make_root();
	Res fixed(0x200, 0x2ff);
	ASSERT_EQ(request_resource(&root, &fixed.r), 0);
	Res r(0, 0);
	ASSERT_EQ(allocate_resource(&root, &r.r, 0x100, 0, ~0ULL, 0x100, nullptr, nullptr), 0);
	ASSERT_EQ(r.r.start, 0x0u);

	// Twice as large: its own range counts as free, but the neighbour at
	// 0x200 is in the way of 0x200 bytes starting at 0x100.
	ASSERT_EQ(allocate_resource(&root, &r.r, 0x200, 0, ~0ULL, 0x100, nullptr, nullptr), 0);
	EXPECT_EQ(r.r.start, 0x0u);
	EXPECT_EQ(r.r.end, 0x1ffu);
	// Larger than the gap before the neighbour: moves above it.
	ASSERT_EQ(allocate_resource(&root, &r.r, 0x400, 0, ~0ULL, 0x100, nullptr, nullptr), 0);
	EXPECT_EQ(r.r.start, 0x300u);
	EXPECT_EQ(r.r.end, 0x6ffu);
	EXPECT_EQ(children(root), (Ranges{{0x200, 0x2ff}, {0x300, 0x6ff}}));
}

TEST(ResourceAdjust, StaysInsideParentClearOfSiblingsAndAroundChildren)
{
	resource root = make_root();
	Res prev(0x100, 0x1ff), res(0x400, 0x4ff), next(0x800, 0x8ff), kid(0x440, 0x44f);
	ASSERT_EQ(request_resource(&root, &prev.r), 0);
	ASSERT_EQ(request_resource(&root, &res.r), 0);
	ASSERT_EQ(request_resource(&root, &next.r), 0);
	ASSERT_EQ(request_resource(&res.r, &kid.r), 0);

	struct Case {
		const char *name;
		resource_size_t start, size;
		int result;
	} cases[] = {
		{"reaches_into_previous", 0x1ff, 0x300, -EBUSY},
		{"reaches_into_next", 0x400, 0x401, -EBUSY},
		{"leaves_out_a_child", 0x448, 0x100, -EBUSY},
		{"beyond_parent", 0x400, 0x10000, -EBUSY},
		{"empty", 0x400, 0, -EBUSY},
		{"grows_to_both_neighbours", 0x200, 0x600, 0},
		{"shrinks_around_the_child", 0x440, 0x10, 0},
	};
	for (const Case &c : cases) {
		resource_size_t old_start = res.r.start, old_end = res.r.end;
		EXPECT_EQ(adjust_resource(&res.r, c.start, c.size), c.result) << c.name;
		if (c.result == 0) {
			EXPECT_EQ(res.r.start, c.start) << c.name;
			EXPECT_EQ(res.r.end, c.start + c.size - 1) << c.name;
		} else {
			EXPECT_EQ(res.r.start, old_start) << c.name;
			EXPECT_EQ(res.r.end, old_end) << c.name;
		}
	}
}

TEST(ResourceTree, ReleaseChildResourcesDetachesTheWholeSubtree)
{
	resource root = make_root();
	Res a(0x1000, 0x1fff), b(0x1100, 0x11ff), c(0x3000, 0x30ff);
	ASSERT_EQ(request_resource(&root, &a.r), 0);
	ASSERT_EQ(request_resource(&a.r, &b.r), 0);
	ASSERT_EQ(request_resource(&root, &c.r), 0);
	release_child_resources(&root);
	EXPECT_EQ(root.child, nullptr);
	for (const Res *r : {&a, &b, &c}) {
		EXPECT_EQ(r->r.parent, nullptr);
		EXPECT_EQ(r->r.sibling, nullptr);
		EXPECT_EQ(r->r.child, nullptr);
		EXPECT_EQ(r->r.start, 0u);
	}
	EXPECT_EQ(a.r.end, 0xfffu);
	EXPECT_EQ(b.r.end, 0xffu);
	EXPECT_EQ(lookup_resource(&root, 0x1000), nullptr);
}

TEST(ResourceTree, LookupAndAlignment)
{
	resource root = make_root();
	Res a(0x1000, 0x1fff);
	ASSERT_EQ(request_resource(&root, &a.r), 0);
	EXPECT_EQ(lookup_resource(&root, 0x1000), &a.r);
	EXPECT_EQ(lookup_resource(&root, 0x1001), nullptr);

	Res s(0x2000, 0x27ff, "s", RESF_MEM | RESF_SIZEALIGN), t(0x3000, 0x30ff, "t", RESF_MEM | RESF_STARTALIGN);
	EXPECT_EQ(resource_alignment(&s.r), 0x800u);
	EXPECT_EQ(resource_alignment(&t.r), 0x3000u);
	EXPECT_EQ(resource_alignment(&a.r), 0u);
}

TEST(ResourceSplit, ReservationCoversExactlyTheFreeParts)
{
	resource root = make_root();
	Res a(0x1000, 0x1fff), b(0x3000, 0x3fff);
	ASSERT_EQ(request_resource(&root, &a.r), 0);
	ASSERT_EQ(request_resource(&root, &b.r), 0);
	reserve_region_with_split(&root, 0x800, 0x47ff, "split");
	EXPECT_EQ(children(root), (Ranges{{0x800, 0xfff}, {0x1000, 0x1fff}, {0x2000, 0x2fff},
					  {0x3000, 0x3fff}, {0x4000, 0x47ff}}));

	// Clipped to the root, with the messages.
	resource small = make_root(0xff);
	captured_log().clear();
	reserve_region_with_split(&small, 0x80, 0x1ff, "clip");
	EXPECT_EQ(children(small), (Ranges{{0x80, 0xff}}));
	EXPECT_NE(captured_log().find("resource: requested range [0x80-0x1ff] not in root"), std::string::npos);
	EXPECT_NE(captured_log().find("resource: fixing request to [0x80-0xff]"), std::string::npos);

	// Wholly outside: nothing.
	reserve_region_with_split(&small, 0x100, 0x1ff, "outside");
	EXPECT_EQ(children(small), (Ranges{{0x80, 0xff}}));

	// The split records are busy regions of their own.
	for (auto [start, end] : {std::pair{0x800, 0xfff}, {0x2000, 0x2fff}, {0x4000, 0x47ff}})
		__release_region(&root, start, end - start + 1);
	__release_region(&small, 0x80, 0x80);
	EXPECT_EQ(children(root), (Ranges{{0x1000, 0x1fff}, {0x3000, 0x3fff}}));
	EXPECT_EQ(small.child, nullptr);
}

// The memory tree itself, for the walks that read iomem_resource.
class IomemTree : public ::testing::Test {
protected:
	Res ram1{0x0, 0x9ffff, "System RAM", RESF_MEM | RESF_BUSY};
	Res rom{0xf0000, 0xfffff, "System ROM", RESF_MEM | RESF_BUSY};
	Res ram2{0x100000, 0x7fffff, "System RAM", RESF_MEM | RESF_BUSY};
	Res pci{0x80000000, 0x8fffffff, "PCI Bus", RESF_MEM};
	void SetUp() override
	{
		for (Res *r : {&ram1, &rom, &ram2, &pci})
			ASSERT_EQ(request_resource(&iomem_resource, &r->r), 0);
	}
	void TearDown() override
	{
		for (Res *r : {&ram1, &rom, &ram2, &pci})
			release_resource(&r->r);
		EXPECT_EQ(iomem_resource.child, nullptr);
	}
};

int record_range(unsigned long pfn, unsigned long n, void *arg)
{
	static_cast<std::vector<std::pair<unsigned long, unsigned long>> *>(arg)->emplace_back(pfn, n);
	return 0;
}

int stop_at_first(unsigned long, unsigned long, void *)
{
	return 7;
}

TEST_F(IomemTree, WalkSystemRamVisitsRamPiecesInOrder)
{
	std::vector<std::pair<unsigned long, unsigned long>> seen;
	EXPECT_EQ(walk_system_ram_range(0x90, 0x100, &seen, record_range), 0);
	EXPECT_EQ(seen, (std::vector<std::pair<unsigned long, unsigned long>>{{0x90, 0x10}, {0x100, 0x90}}));

	seen.clear();
	EXPECT_EQ(walk_system_ram_range(0xa0, 0x60, &seen, record_range), -1);
	EXPECT_TRUE(seen.empty());
	EXPECT_EQ(walk_system_ram_range(0x80000, 0x10, &seen, record_range), -1);
	EXPECT_TRUE(seen.empty());
	EXPECT_EQ(walk_system_ram_range(0x0, 0x1000, nullptr, stop_at_first), 7);
}

TEST_F(IomemTree, PageIsRamOnlyInsideSystemRam)
{
	EXPECT_EQ(page_is_ram(0x0), 1);
	EXPECT_EQ(page_is_ram(0x9f), 1);
	EXPECT_EQ(page_is_ram(0xa0), 0);
	EXPECT_EQ(page_is_ram(0xf0), 0);
	EXPECT_EQ(page_is_ram(0x7ff), 1);
	EXPECT_EQ(page_is_ram(0x800), 0);
}

TEST_F(IomemTree, SanityCheckFlagsMappingsBeyondAHardwareRange)
{
	EXPECT_EQ(iomem_map_sanity_check(0x80000000, 0x1000), 0);
	// Busy resources are drivers' claims: partial mappings are fine.
	EXPECT_EQ(iomem_map_sanity_check(0x9f000, 0x2000), 0);
	captured_log().clear();
	EXPECT_EQ(iomem_map_sanity_check(0x7ffff000, 0x2000), -1);
	EXPECT_NE(captured_log().find("resource sanity check: requesting [mem 0x7ffff000-0x80000fff], which spans more than PCI Bus"),
		  std::string::npos);
}

TEST_F(IomemTree, ExclusiveBusyRegionsRefuseMapping)
{
	resource *r = __request_region(&iomem_resource, 0x80001000, 0x1000, "excl", static_cast<int>(RESF_EXCLUSIVE));
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(iomem_is_exclusive(0x80001800), 1);
	EXPECT_EQ(iomem_is_exclusive(0x80002000), 0);
	__release_region(&iomem_resource, 0x80001000, 0x1000);
	EXPECT_EQ(iomem_is_exclusive(0x80001800), 0);
}

TEST(ResourceAdjustable, ReleasesWholeStartEndOrMiddleOfBusyMemory)
{
	resource root = make_root(0xffffff);
	struct Case {
		const char *name;
		resource_size_t start, size;
		int result;
		Ranges left;
	} cases[] = {
		{"whole", 0x10000, 0x10000, 0, {}},
		{"start", 0x10000, 0x1000, 0, {{0x11000, 0x1ffff}}},
		{"end", 0x1f000, 0x1000, 0, {{0x10000, 0x1efff}}},
		{"single_byte_at_start", 0x10000, 1, 0, {{0x10001, 0x1ffff}}},
		{"middle", 0x14000, 0x1000, 0, {{0x10000, 0x13fff}, {0x15000, 0x1ffff}}},
		{"not_covered", 0x1f000, 0x2000, -EINVAL, {{0x10000, 0x1ffff}}},
		{"outside_parent", 0xfff000, 0x2000, -EINVAL, {{0x10000, 0x1ffff}}},
	};
	for (const Case &c : cases) {
		resource *r = __request_region(&root, 0x10000, 0x10000, "hot", 0);
		ASSERT_NE(r, nullptr) << c.name;
		EXPECT_EQ(release_mem_region_adjustable(&root, c.start, c.size), c.result) << c.name;
		EXPECT_EQ(children(root), c.left) << c.name;
		for (const auto &piece : children(root))
			__release_region(&root, piece.first, piece.second - piece.first + 1);
		EXPECT_EQ(root.child, nullptr) << c.name;
	}

	// Port regions are not memory.
	resource ports = make_root(0xffff, RESF_IO);
	ASSERT_NE(__request_region(&ports, 0x100, 0x10, "io", 0), nullptr);
	EXPECT_EQ(release_mem_region_adjustable(&ports, 0x100, 0x10), -EINVAL);
	__release_region(&ports, 0x100, 0x10);
}

} // namespace
