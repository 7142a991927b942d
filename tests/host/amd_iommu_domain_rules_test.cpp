// The AMD IOMMU's I/O page tables on pages of the test's own: growth,
// walks, mapping and unmapping of every page size, freeing; the guest CR3
// and PASID trees; the aperture's arithmetic; and the page-request tag and
// invalidation rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "../../drivers/iommu/amd_iommu_pgtable_rules.h"
#include "../../drivers/iommu/amd_iommu_v2_rules.h"

namespace {

// Pages from the host heap; a table's "physical" address is its pointer.
struct TestTables {
	static inline std::set<u64 *> live;
	static inline int fail_after = -1; // allocations left before one fails
	static inline std::string fatal_why;

	static u64 *alloc_table(gfp_t)
	{
		if (fail_after == 0)
			return nullptr;
		if (fail_after > 0)
			fail_after--;
		void *p = std::aligned_alloc(4096, 4096);
		std::memset(p, 0, 4096);
		live.insert(static_cast<u64 *>(p));
		return static_cast<u64 *>(p);
	}
	static void free_table(u64 *t)
	{
		EXPECT_EQ(live.erase(t), 1u) << "freed a page twice or one not made";
		std::free(t);
	}
	static u64 to_phys(const void *t) { return reinterpret_cast<u64>(t); }
	static u64 *to_table(u64 phys) { return reinterpret_cast<u64 *>(phys); }
	static void fatal(const char *why) { fatal_why = why; }
};

struct Domain {
	int mode = 0;
	u64 *pt_root = nullptr;
	bool updated = false;
};

class AmdPageTable : public ::testing::Test {
protected:
	void SetUp() override
	{
		TestTables::fail_after = -1;
		TestTables::fatal_why.clear();
		dom.mode = 3;
		dom.pt_root = TestTables::alloc_table(0);
	}
	void TearDown() override
	{
		amd_pgtable::free_pagetable<TestTables>(dom.mode, dom.pt_root);
		EXPECT_TRUE(TestTables::live.empty()) << TestTables::live.size() << " pages left";
		for (u64 *p : TestTables::live)
			std::free(p);
		TestTables::live.clear();
	}
	amd_pgtable::MapResult map(u64 iova, u64 phys, u64 size, int prot = IOMMU_PROT_IR | IOMMU_PROT_IW)
	{
		return amd_pgtable::map_page<TestTables>(&dom, iova, phys, prot, size, 0);
	}
	u64 *fetch(u64 iova, u64 *size) { return amd_pgtable::fetch_pte<TestTables>(&dom, iova, size); }
	Domain dom;
};

constexpr u64 KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

} // namespace

TEST_F(AmdPageTable, MappingBeyondTheModeGrowsTheTableAndMarksItUpdated)
{
	u64 *old_root = dom.pt_root;
	EXPECT_TRUE(amd_pgtable::mode_covers(3, 512 * GiB - 1));
	EXPECT_FALSE(amd_pgtable::mode_covers(3, 512 * GiB));
	ASSERT_EQ(map(512 * GiB, 0x1000, 4 * KiB), amd_pgtable::MapResult::mapped);
	EXPECT_EQ(dom.mode, 4);
	EXPECT_TRUE(dom.updated);
	// The old root hangs at entry 0 of the new one, as a level-3 table.
	EXPECT_EQ(dom.pt_root[0], amd_pgtable::directory_entry(3, TestTables::to_phys(old_root)));
	EXPECT_EQ(amd_pgtable::pte_level(dom.pt_root[0]), 3);
	// Mode 6 covers everything; growth stops there.
	EXPECT_TRUE(amd_pgtable::mode_covers(6, ~0ULL));
}

TEST_F(AmdPageTable, EveryPageSizeIsWrittenAsItsRunOfCopiesAndFoundFromInside)
{
	const struct {
		u64 iova, phys, size;
		unsigned int copies;
		int table_level;
	} cases[] = {
		{0x1000, 0x5000, 4 * KiB, 1, 0},     {0x10000, 0x20000, 8 * KiB, 2, 0},
		{0x100000, 0x300000, 1 * MiB, 256, 0}, {2 * MiB, 4 * MiB, 2 * MiB, 1, 1},
		{8 * MiB, 16 * MiB, 4 * MiB, 2, 1},   {1 * GiB, 3 * GiB, 1 * GiB, 1, 2},
		{16 * GiB, 32 * GiB, 8 * GiB, 8, 2},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(amd_pgtable::page_size_level(c.size), c.table_level) << c.size;
		EXPECT_EQ(amd_pgtable::page_size_pte_count(c.size), c.copies) << c.size;
		ASSERT_EQ(map(c.iova, c.phys, c.size, IOMMU_PROT_IR), amd_pgtable::MapResult::mapped) << c.size;
		for (u64 at : {c.iova, c.iova + c.size / 2, c.iova + c.size - 1}) {
			u64 size = 0;
			u64 *pte = fetch(at, &size);
			ASSERT_NE(pte, nullptr) << c.size << " at " << at;
			EXPECT_EQ(size, c.size);
			for (unsigned int i = 0; i < c.copies; i++)
				EXPECT_EQ(pte[i], pte[0]);
			EXPECT_TRUE(pte[0] & IOMMU_PTE_IR);
			EXPECT_FALSE(pte[0] & IOMMU_PTE_IW);
			EXPECT_TRUE(pte[0] & IOMMU_PTE_FC);
			if (c.size == 4 * KiB) {
				EXPECT_EQ(amd_pgtable::pte_level(pte[0]), 0);
				EXPECT_EQ(pte[0] & IOMMU_PTE_ADDR_MASK, c.phys);
			} else {
				EXPECT_EQ(amd_pgtable::pte_level(pte[0]), amd_pgtable::LEVEL_LARGE);
				EXPECT_EQ(amd_pgtable::large_pte_page_size(pte[0]), c.size);
				EXPECT_EQ(pte[0] & IOMMU_PTE_ADDR_MASK & ~(c.size - 1), c.phys);
			}
		}
	}
	// The large-page address: bits 12 to k - 2 set, bit k - 1 clear.
	EXPECT_EQ(amd_pgtable::large_page_address(0x200000, 2 * MiB), 0x2ff000ULL);
	EXPECT_EQ(amd_pgtable::large_page_address(0x4000, 8 * KiB), 0x4000ULL);
}

TEST_F(AmdPageTable, MappingOverAPresentEntryIsBusyAndChangesNothing)
{
	ASSERT_EQ(map(0x200000, 0x400000, 2 * MiB), amd_pgtable::MapResult::mapped);
	u64 size;
	const u64 before = *fetch(0x200000, &size);
	EXPECT_EQ(map(0x200000, 0x800000, 2 * MiB), amd_pgtable::MapResult::busy);
	EXPECT_EQ(*fetch(0x200000, &size), before);
	ASSERT_EQ(map(0x1000, 0x1000, 4 * KiB), amd_pgtable::MapResult::mapped);
	EXPECT_EQ(map(0x1000, 0x9000, 4 * KiB), amd_pgtable::MapResult::busy);
	EXPECT_EQ(*fetch(0x1000, &size) & IOMMU_PTE_ADDR_MASK, 0x1000ULL);
	// An 8 KiB page over a 4 KiB one is busy too.
	EXPECT_EQ(map(0x0, 0x2000, 8 * KiB), amd_pgtable::MapResult::busy);
	EXPECT_EQ(map(0x3000, 0x3000, 4 * KiB, 0), amd_pgtable::MapResult::no_permission);
}

TEST_F(AmdPageTable, UnmappingInsideALargePageFromAboveItsStartUnmapsNothing)
{
	ASSERT_EQ(map(0x200000, 0x400000, 2 * MiB), amd_pgtable::MapResult::mapped);
	EXPECT_EQ(amd_pgtable::unmap_page<TestTables>(&dom, 0x202000, 8 * KiB), 0u);
	u64 size;
	EXPECT_NE(fetch(0x200000, &size), nullptr);
	EXPECT_EQ(amd_pgtable::unmap_page<TestTables>(&dom, 0x200000, 4 * KiB), 2 * MiB);
	EXPECT_EQ(fetch(0x200000, &size), nullptr);
	// Absent pages count 4 KiB each.
	EXPECT_EQ(amd_pgtable::unmap_page<TestTables>(&dom, 0x10000000, 16 * KiB), 16 * KiB);
	// A run of copies goes whole.
	ASSERT_EQ(map(0x40000, 0x80000, 64 * KiB), amd_pgtable::MapResult::mapped);
	EXPECT_EQ(amd_pgtable::unmap_page<TestTables>(&dom, 0x40000, 64 * KiB), 64 * KiB);
	EXPECT_EQ(fetch(0x48000, &size), nullptr);
	EXPECT_TRUE(TestTables::fatal_why.empty());
}

TEST_F(AmdPageTable, AWalkThatCannotMakeATableFailsWithoutMapping)
{
	TestTables::fail_after = 1; // the level-1 table, but not the leaf table
	EXPECT_EQ(map(5 * GiB, 0x1000, 4 * KiB), amd_pgtable::MapResult::no_memory);
	u64 size;
	EXPECT_EQ(fetch(5 * GiB, &size), nullptr);
	TestTables::fail_after = -1;
	EXPECT_EQ(map(5 * GiB, 0x1000, 4 * KiB), amd_pgtable::MapResult::mapped);
}

TEST_F(AmdPageTable, FreeingTheTableFreesEveryTablePageAndNoLargePage)
{
	// Tables at several levels and large pages among them; TearDown
	// checks that every page made is freed exactly once.
	ASSERT_EQ(map(0x1000, 0x1000, 4 * KiB), amd_pgtable::MapResult::mapped);
	ASSERT_EQ(map(3 * GiB + 0x5000, 0x5000, 4 * KiB), amd_pgtable::MapResult::mapped);
	ASSERT_EQ(map(4 * MiB, 4 * MiB, 2 * MiB), amd_pgtable::MapResult::mapped);
	ASSERT_EQ(map(2 * GiB, 2 * GiB, 1 * GiB), amd_pgtable::MapResult::mapped);
	ASSERT_EQ(map(513 * GiB, 0x1000, 4 * KiB), amd_pgtable::MapResult::mapped);
	EXPECT_EQ(dom.mode, 4);
}

TEST_F(AmdPageTable, LookingUpBeyondTheModeOrInAnEmptyTableFindsNothing)
{
	u64 size;
	EXPECT_EQ(fetch(0x1000, &size), nullptr);
	EXPECT_EQ(fetch(512 * GiB, &size), nullptr);
	Domain none;
	EXPECT_EQ(amd_pgtable::fetch_pte<TestTables>(&none, 0, &size), nullptr);
	amd_pgtable::free_pagetable<TestTables>(7, nullptr);
	EXPECT_FALSE(TestTables::fatal_why.empty());
}

TEST(AmdGuestTables, GuestCr3AndPasidTreesTakeNineBitsPerLevel)
{
	TestTables::fail_after = -1;
	u64 *root = TestTables::alloc_table(0);
	// No extra level: the slot is the root's entry.
	EXPECT_EQ(amd_pgtable::gcr3_slot<TestTables>(root, 0, 0x1ff, true, 0), &root[0x1ff]);
	// One level: entry 1 of the root points at the table of 0x200..0x3ff.
	EXPECT_EQ(amd_pgtable::gcr3_slot<TestTables>(root, 1, 0x205, false, 0), nullptr);
	u64 *slot = amd_pgtable::gcr3_slot<TestTables>(root, 1, 0x205, true, 0);
	ASSERT_NE(slot, nullptr);
	EXPECT_EQ(root[1] & 1, 1u);
	EXPECT_EQ(slot, &TestTables::to_table(root[1] & IOMMU_PTE_ADDR_MASK)[5]);
	EXPECT_EQ(amd_pgtable::gcr3_slot<TestTables>(root, 1, 0x205, false, 0), slot);
	// Two levels.
	u64 *deep = amd_pgtable::gcr3_slot<TestTables>(root, 2, (3 << 18) | (4 << 9) | 5, true, 0);
	ASSERT_NE(deep, nullptr);
	amd_pgtable::free_gcr3_table<TestTables>(root, 2);
	EXPECT_TRUE(TestTables::live.empty());
	TestTables::fatal_why.clear();
	amd_pgtable::free_gcr3_table<TestTables>(nullptr, 3);
	EXPECT_FALSE(TestTables::fatal_why.empty());

	const struct {
		int count, levels;
	} cases[] = {{1, 0}, {512, 0}, {513, 1}, {65536, 1}};
	for (const auto &c : cases)
		EXPECT_EQ(amd_pgtable::pasid_levels(c.count), c.levels) << c.count;
	EXPECT_TRUE(amd_ppr::pasid_count_valid(65536));
	EXPECT_FALSE(amd_ppr::pasid_count_valid(65537));
	EXPECT_FALSE(amd_ppr::pasid_count_valid(0));
}

TEST(AmdAperture, RangesLimitsAndReservations)
{
	using namespace amd_aperture;
	EXPECT_EQ(range_index(0), 0u);
	EXPECT_EQ(range_index(RANGE_SIZE), 1u);
	EXPECT_EQ(range_index(MSI_BASE), 31u);
	EXPECT_EQ(pte_page_index(2 * MiB + 0x1000), 1u);
	EXPECT_EQ(pte_index(2 * MiB + 0x3000), 3u);
	// A 24-bit mask ends inside the first range: pages 0 to 0xfff.
	EXPECT_EQ(search_limit(0, (1ULL << 24) - 1), 0x1000ul);
	EXPECT_EQ(search_limit(0, ~0ULL), RANGE_PAGES);
	EXPECT_EQ(search_limit(RANGE_SIZE, (1ULL << 28) - 1), RANGE_PAGES);
	// A buffer crossing a page boundary takes two pages.
	EXPECT_EQ(amd_iommu_rules::iommu_num_pages(0xfff, 2), 2u);
	EXPECT_EQ(amd_iommu_rules::iommu_num_pages(0x1000, 0x1000), 1u);
	// The interrupt window of 16 pages, clipped to the aperture.
	EXPECT_TRUE(crosses_msi_window(31 * RANGE_SIZE, 32 * RANGE_SIZE));
	EXPECT_FALSE(crosses_msi_window(32 * RANGE_SIZE, 32 * RANGE_SIZE));
	EXPECT_FALSE(crosses_msi_window(0, RANGE_SIZE));
	EXPECT_EQ(clip_pages(MSI_BASE >> 12, MSI_PAGES, 32 * RANGE_SIZE), MSI_PAGES);
	EXPECT_EQ(clip_pages(10, 20, 20 * 4096), 10ul);
	EXPECT_EQ(clip_pages(30, 20, 20 * 4096), 0ul);
	// The segment boundary in pages, whatever the mask.
	EXPECT_EQ(boundary_pages(true, 0xffffffffUL), 0x100000ul);
	EXPECT_EQ(boundary_pages(true, ~0UL), (~0UL >> 12) + 1);
	EXPECT_EQ(boundary_pages(false, 0), 0x100000ul);
	// Directions to permissions.
	EXPECT_EQ(direction_prot(0), IOMMU_PROT_IR | IOMMU_PROT_IW);
	EXPECT_EQ(direction_prot(1), IOMMU_PROT_IR);
	EXPECT_EQ(direction_prot(2), IOMMU_PROT_IW);
	EXPECT_EQ(direction_prot(3), 0);
}

TEST(AmdPageRequests, ATagIsAnsweredOnceAfterItsLastRequestWithTheLastFailure)
{
	using namespace amd_ppr;
	EXPECT_EQ(request_tag(0x3ff), 0x1ff);
	EXPECT_TRUE(request_finishes(0x200));
	EXPECT_FALSE(request_finishes(0x1ff));

	// Two requests, only the second last of its group; both succeed.
	TagState t;
	request_arrived(t, false);
	request_arrived(t, true);
	int status = -1;
	EXPECT_FALSE(request_done(t, &status));
	EXPECT_TRUE(request_done(t, &status));
	EXPECT_EQ(status, PPR_SUCCESS);

	// The first fails invalid, the second fails hard: the answer carries
	// the last failure; the tag is reset afterwards.
	request_arrived(t, false);
	request_arrived(t, true);
	t.status = callback_status(1);
	EXPECT_FALSE(request_done(t, &status));
	t.status = callback_status(2);
	EXPECT_TRUE(request_done(t, &status));
	EXPECT_EQ(status, PPR_FAILURE);
	EXPECT_EQ(t.status, PPR_SUCCESS);
	EXPECT_FALSE(t.finish);

	// Requests without a last one are not answered.
	request_arrived(t, false);
	EXPECT_FALSE(request_done(t, &status));
	EXPECT_EQ(callback_status(0), PPR_SUCCESS);
	EXPECT_EQ(callback_status(1), PPR_INVALID);
	EXPECT_EQ(callback_status(3), -1);
}

TEST(AmdPageRequests, NestedInvalidationsSwitchTheTableOnceEachWay)
{
	unsigned int count = 0;
	EXPECT_TRUE(amd_ppr::range_start_switches(&count));
	EXPECT_FALSE(amd_ppr::range_start_switches(&count));
	EXPECT_FALSE(amd_ppr::range_end_switches(&count));
	EXPECT_TRUE(amd_ppr::range_end_switches(&count));
	EXPECT_EQ(count, 0u);
}
