// The compressed-object allocators' arithmetic: zbud's chunks and handles,
// zsmalloc's size classes, pages per zspage, fullness groups and handles.
#include <gtest/gtest.h>

#include "../../mm/zbud_rules.h"
#include "../../mm/zsmalloc_rules.h"

namespace {

TEST(ZbudChunks, ObjectSizesTakeWholeChunksAndLeaveTheRestFree)
{
	struct {
		unsigned long size;
		unsigned int chunks;
	} const cases[] = {
		{1, 1}, {64, 1}, {65, 2}, {1984, 31}, {1985, 32}, {3968, 62},
	};
	for (const auto &c : cases)
		EXPECT_EQ(zbud_rules::size_to_chunks(c.size), c.chunks) << c.size;

	// The largest object leaves one chunk beside the header.
	EXPECT_EQ(zbud_rules::MAX_OBJECT_SIZE, 3968u);
	EXPECT_EQ(zbud_rules::num_free_chunks(zbud_rules::size_to_chunks(3968), 0), 1u);
	// Two 1984-byte objects share a page.
	const unsigned int half = zbud_rules::size_to_chunks(1984);
	EXPECT_GE(zbud_rules::num_free_chunks(half, 0), half);
	EXPECT_EQ(zbud_rules::num_free_chunks(half, half), 1u);
	EXPECT_EQ(zbud_rules::num_free_chunks(0, 0), 63u);
}

TEST(ZbudHandles, TheFirstObjectFollowsTheHeaderAndTheLastEndsThePage)
{
	EXPECT_EQ(zbud_rules::first_object_offset(), 64u);
	EXPECT_EQ(zbud_rules::last_object_offset(1), 4032u);
	EXPECT_EQ(zbud_rules::last_object_offset(62), 128u);
	const unsigned long page = 0x7f0000123000UL;
	EXPECT_TRUE(zbud_rules::handle_is_first(page + zbud_rules::first_object_offset()));
	for (unsigned int chunks : {1u, 2u, 31u, 62u})
		EXPECT_FALSE(zbud_rules::handle_is_first(page + zbud_rules::last_object_offset(chunks))) << chunks;
}

TEST(ZsmallocClasses, SizesMapToTheSmallestClassThatHoldsThem)
{
	using namespace zsmalloc_rules;
	struct {
		int size;
		int index;
		int class_bytes;
	} const cases[] = {
		{1, 0, 32}, {32, 0, 32}, {33, 1, 48}, {48, 1, 48}, {49, 2, 64},
		{4080, 253, 4080}, {4081, 254, 4096}, {4096, 254, 4096},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(get_size_class_index(c.size), c.index) << c.size;
		EXPECT_EQ(class_size(get_size_class_index(c.size)), c.class_bytes) << c.size;
	}
	EXPECT_EQ(ZS_SIZE_CLASSES, 255);
	EXPECT_EQ(class_size(ZS_SIZE_CLASSES - 1), 4096);
}

TEST(ZsmallocClasses, PagesPerZspageFillPagesBest)
{
	using namespace zsmalloc_rules;
	struct {
		int size;
		int pages;
		int objects;
	} const cases[] = {
		{32, 1, 128},	// divides the page
		{4096, 1, 1},	// one object a page
		{48, 3, 256},	// 3 pages waste nothing
		{208, 2, 39},	// 1 page: 96 %, 2 pages: 99 %, never better after
		{2048, 1, 2},
		{3072, 3, 4},	// 3 pages hold 4 exactly
		{2064, 4, 7},	// 1 page: 50 %, 4 pages: 88 %
	};
	for (const auto &c : cases) {
		EXPECT_EQ(get_pages_per_zspage(c.size), c.pages) << c.size;
		EXPECT_EQ(objects_per_zspage(c.pages, c.size), c.objects) << c.size;
	}
	// Every class: between 1 and 4 pages, and no smaller count fills as well.
	for (int i = 0; i < ZS_SIZE_CLASSES; i++) {
		const int size = class_size(i);
		const int n = get_pages_per_zspage(size);
		ASSERT_GE(n, 1);
		ASSERT_LE(n, ZS_MAX_PAGES_PER_ZSPAGE);
		auto used = [size](int pages) {
			const int bytes = pages * 4096;
			return (bytes - bytes % size) * 100 / bytes;
		};
		for (int m = 1; m <= ZS_MAX_PAGES_PER_ZSPAGE; m++) {
			EXPECT_LE(used(m), used(n)) << size;
			if (m < n) {
				EXPECT_LT(used(m), used(n)) << size;
			}
		}
	}
}

TEST(ZsmallocFullness, GroupsFollowTheInUseCount)
{
	using namespace zsmalloc_rules;
	struct {
		int inuse;
		int max;
		fullness_group group;
	} const cases[] = {
		{0, 10, ZS_EMPTY},	  {1, 10, ZS_ALMOST_EMPTY}, {2, 10, ZS_ALMOST_EMPTY},
		{3, 10, ZS_ALMOST_FULL}, {9, 10, ZS_ALMOST_FULL},  {10, 10, ZS_FULL},
		{1, 1, ZS_FULL},	  {1, 3, ZS_ALMOST_FULL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(get_fullness_group(c.inuse, c.max), c.group) << c.inuse << "/" << c.max;
}

TEST(ZsmallocHandles, PageAndIndexRoundTripAndZeroMeansNone)
{
	using namespace zsmalloc_rules;
	struct {
		unsigned long pfn;
		unsigned long idx;
		unsigned long handle;
	} const cases[] = {
		{0, 0, 1},
		{1, 0, (1UL << 30) | 1},
		{0x12345, 127, (0x12345UL << 30) | 128},
	};
	for (const auto &c : cases) {
		const unsigned long h = obj_location_to_handle(c.pfn, c.idx);
		EXPECT_EQ(h, c.handle);
		EXPECT_NE(h, 0u);
		EXPECT_EQ(handle_to_pfn(h), c.pfn);
		EXPECT_EQ(handle_to_obj_idx(h), c.idx);
	}
}

TEST(ZsmallocLayout, ObjectsThatRunPastThePageStraddle)
{
	using namespace zsmalloc_rules;
	// The 48-byte class over 3 pages: page 0 holds objects at 0..4080, the
	// one at 4080 runs 32 bytes into page 1, whose first object starts at 32.
	EXPECT_EQ(obj_offset(0, 85, 48), 4080u);
	EXPECT_TRUE(object_straddles(4080, 48));
	EXPECT_FALSE(object_straddles(4032, 48));
	EXPECT_EQ((4080 + 48) % 4096, 32);
	EXPECT_EQ(obj_offset(32, 1, 48), 80u);
	// The 4096-byte class never straddles.
	EXPECT_FALSE(object_straddles(0, 4096));
}

} // namespace
