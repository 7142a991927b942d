// The boot memory map as the kernel uses it: top-down search within limits,
// physical and virtual allocation, failure panics, array growth, memory
// limits and the debug dump.
#include <gtest/gtest.h>

#include "case_names.h"

#include <cstring>
#include <string>
#include <vector>

#include "memory_map_support.h"
#include <varno/errno.h>
#include <varno/memblock.h>
#include <varno/slab.h>

extern "C" void *host_phys_to_virt(unsigned long phys);

namespace {

constexpr phys_addr_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr phys_addr_t PAGE_SIZE = 4096;

constexpr phys_addr_t round_down(phys_addr_t x, phys_addr_t a) { return x / a * a; }

struct Range {
	phys_addr_t base, size;
	bool operator==(const Range &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Range &r)
{
	return os << "[" << std::hex << r.base << "+" << r.size << ")";
}

std::vector<Range> ranges(const memblock_type &t)
{
	std::vector<Range> out;
	for (unsigned long i = 0; i < t.cnt; i++)
		if (t.regions[i].size)
			out.push_back({t.regions[i].base, t.regions[i].size});
	return out;
}

class Memblock : public ::testing::Test {
protected:
	void SetUp() override { memblock_host_reset(); }
	void TearDown() override { memblock_host_reset(); }

	// RAM [0, size) backed by host memory filled with a pattern, so that
	// zeroing and stray writes show.
	void ram(phys_addr_t size)
	{
		host_phys_window_set(size);
		std::memset(host_phys_to_virt(0), 0xa5, size);
		ASSERT_EQ(memblock_add(0, size), 0);
	}
};

TEST_F(Memblock, SearchIsTopDownAndNeverReturnsTheFirstPage)
{
	ASSERT_EQ(memblock_add(0, 2 * PAGE_SIZE), 0);
	EXPECT_EQ(memblock_find_in_range(0, MEMBLOCK_ALLOC_ANYWHERE, PAGE_SIZE, PAGE_SIZE), PAGE_SIZE);
	// Only the first page would fit: that is a failure, not address 0.
	EXPECT_EQ(memblock_find_in_range(0, MEMBLOCK_ALLOC_ANYWHERE, 2 * PAGE_SIZE, PAGE_SIZE), 0u);
}

struct SearchCase {
	const char *name;
	phys_addr_t start, end, size, align;
	phys_addr_t expected;
};

class MemblockSearch : public Memblock, public ::testing::WithParamInterface<SearchCase> {};

// Memory [0, 64 MiB) with reserved [60, 64) and [20, 30) MiB, current_limit
// 48 MiB.
TEST_P(MemblockSearch, FindsTheHighestFitWithinTheLimits)
{
	ASSERT_EQ(memblock_add(0, 64 * MiB), 0);
	ASSERT_EQ(memblock_reserve(60 * MiB, 4 * MiB), 0);
	ASSERT_EQ(memblock_reserve(20 * MiB, 10 * MiB), 0);
	memblock_set_current_limit(48 * MiB);
	const SearchCase &c = GetParam();
	EXPECT_EQ(memblock_find_in_range(c.start, c.end, c.size, c.align), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, MemblockSearch,
	::testing::Values(
		SearchCase{"end_0_means_current_limit", 0, MEMBLOCK_ALLOC_ACCESSIBLE, MiB, MiB, 47 * MiB},
		SearchCase{"anywhere_reaches_the_top_free_range", 0, MEMBLOCK_ALLOC_ANYWHERE, MiB, MiB, 59 * MiB},
		SearchCase{"end_clips_the_search", 0, 25 * MiB, MiB, MiB, 19 * MiB},
		SearchCase{"start_clips_the_search", 31 * MiB, 40 * MiB, 2 * MiB, MiB, 38 * MiB},
		SearchCase{"too_large_for_the_upper_gap_falls_lower", 0, 40 * MiB, 12 * MiB, MiB, 8 * MiB},
		SearchCase{"alignment_rounds_down", 0, 21 * MiB + 5 * KiB, 4 * KiB, 64 * KiB, 20 * MiB - 64 * KiB},
		SearchCase{"nothing_fits_between_the_limits", 20 * MiB, 30 * MiB, PAGE_SIZE, PAGE_SIZE, 0},
		SearchCase{"larger_than_all_memory", 0, MEMBLOCK_ALLOC_ANYWHERE, 65 * MiB, PAGE_SIZE, 0}),
	CaseName{});

TEST_F(Memblock, SearchOnANodeStaysOnIt)
{
	ASSERT_EQ(memblock_add_node(0, 32 * MiB, 0), 0);
	ASSERT_EQ(memblock_add_node(32 * MiB, 32 * MiB, 1), 0);
	EXPECT_EQ(memblock_find_in_range_node(MiB, MiB, 0, MEMBLOCK_ALLOC_ANYWHERE, 0), 31 * MiB);
	EXPECT_EQ(memblock_find_in_range_node(MiB, MiB, 0, MEMBLOCK_ALLOC_ANYWHERE, 1), 63 * MiB);
	EXPECT_EQ(memblock_find_in_range_node(MiB, MiB, 0, MEMBLOCK_ALLOC_ANYWHERE, NUMA_NO_NODE), 63 * MiB);
}

TEST_F(Memblock, PhysicalAllocationReservesWhatItReturns)
{
	ASSERT_EQ(memblock_add(0, 16 * MiB), 0);
	phys_addr_t a = memblock_alloc(100, 0);
	// Alignment 0 means one cache line.
	EXPECT_EQ(a, round_down(16 * MiB - 100, 64));
	EXPECT_TRUE(memblock_is_region_reserved(a, 100));
	phys_addr_t b = memblock_alloc(PAGE_SIZE, PAGE_SIZE);
	EXPECT_EQ(b, 16 * MiB - 2 * PAGE_SIZE);
	EXPECT_EQ(memblock.reserved.total_size, 100 + PAGE_SIZE);
	EXPECT_EQ(memblock_alloc_range(PAGE_SIZE, PAGE_SIZE, 0, MiB), MiB - PAGE_SIZE);
}

TEST_F(Memblock, TryNidFallsBackToAnyNode)
{
	ASSERT_EQ(memblock_add_node(0, 8 * MiB, 0), 0);
	EXPECT_EQ(memblock_alloc_nid(PAGE_SIZE, PAGE_SIZE, 1), 0u);
	EXPECT_EQ(memblock_alloc_try_nid(PAGE_SIZE, PAGE_SIZE, 1), 8 * MiB - PAGE_SIZE);
}

using MemblockDeathTest = Memblock;

TEST_F(MemblockDeathTest, PanickingAllocatorsNameSizeAndLimit)
{
	ASSERT_EQ(memblock_add(0, MiB), 0);
	EXPECT_DEATH(memblock_alloc_base(2 * MiB, PAGE_SIZE, 0x1000000),
		     "ERROR: Failed to allocate 0x200000 bytes below 0x1000000\\.");
	EXPECT_DEATH(memblock_alloc(2 * MiB, PAGE_SIZE),
		     "ERROR: Failed to allocate 0x200000 bytes below 0x0\\.");
	EXPECT_DEATH(memblock_alloc_try_nid(2 * MiB, PAGE_SIZE, 0),
		     "ERROR: Failed to allocate 0x200000 bytes below 0x0\\.");
	EXPECT_DEATH(memblock_virt_alloc_try_nid(2 * MiB, 0x1000, 0x100000, 0x800000, 3),
		     "memblock_virt_alloc_try_nid: Failed to allocate 2097152 bytes align=0x1000 "
		     "nid=3 from=0x100000 max_addr=0x800000");
}

TEST_F(Memblock, NonPanickingAllocatorsReturnNothing)
{
	ASSERT_EQ(memblock_add(0, MiB), 0);
	EXPECT_EQ(__memblock_alloc_base(2 * MiB, PAGE_SIZE, MEMBLOCK_ALLOC_ANYWHERE), 0u);
	EXPECT_EQ(memblock_virt_alloc_try_nid_nopanic(2 * MiB, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE), nullptr);
	EXPECT_EQ(memblock.reserved.total_size, 0u);
}

TEST_F(Memblock, VirtualAllocationIsZeroedAndReserved)
{
	ram(4 * MiB);
	auto *p = static_cast<unsigned char *>(memblock_virt_alloc(3000, 0));
	ASSERT_NE(p, nullptr);
	for (int i = 0; i < 3000; i++)
		ASSERT_EQ(p[i], 0) << i;
	phys_addr_t phys = static_cast<phys_addr_t>(p - static_cast<unsigned char *>(host_phys_to_virt(0)));
	EXPECT_EQ(phys % 64, 0u);
	EXPECT_TRUE(memblock_is_region_reserved(phys, 3000));
	// The byte after the block is untouched.
	EXPECT_EQ(static_cast<unsigned char *>(host_phys_to_virt(phys + 3000))[0], 0xa5);
}

TEST_F(Memblock, VirtualAllocationRetriesWithoutTheLowerBoundAndNode)
{
	ram(4 * MiB);
	memblock_set_current_limit(2 * MiB);
	// Above the limit nothing can be had: the lower bound is dropped.
	void *p = memblock_virt_alloc_try_nid_nopanic(PAGE_SIZE, PAGE_SIZE, 3 * MiB,
						      MEMBLOCK_ALLOC_ANYWHERE, 7);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p, host_phys_to_virt(2 * MiB - PAGE_SIZE));
	// Node 64 is an old spelling of "any node".
	p = memblock_virt_alloc_node_nopanic(PAGE_SIZE, MAX_NUMNODES);
	EXPECT_EQ(p, host_phys_to_virt(2 * MiB - 2 * PAGE_SIZE));
}

TEST_F(Memblock, VirtualAllocationAfterSlabIsUpUsesKmalloc)
{
	host_slab_available = true;
	void *p = memblock_virt_alloc(128, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(static_cast<unsigned char *>(p)[127], 0);
	EXPECT_EQ(memblock.reserved.total_size, 0u);
	kfree(p);
}

TEST_F(Memblock, FreeEarlyGivesTheRangeBack)
{
	ram(4 * MiB);
	void *p = memblock_virt_alloc(PAGE_SIZE, PAGE_SIZE);
	ASSERT_NE(p, nullptr);
	__memblock_free_early(4 * MiB - PAGE_SIZE, PAGE_SIZE);
	EXPECT_EQ(memblock.reserved.total_size, 0u);
	EXPECT_EQ(memblock_free(0, MiB), 0);
}

// The 129th distinct region: refused before resizing is allowed, then the
// array doubles in boot memory, is itself reserved, and keeps every region.
TEST_F(Memblock, ReservedArrayGrowsPastItsStaticCapacityOnlyOnceAllowed)
{
	ram(16 * MiB);
	for (phys_addr_t i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
		ASSERT_EQ(memblock_reserve(MiB + i * 2 * PAGE_SIZE, PAGE_SIZE), 0);
	ASSERT_EQ(memblock.reserved.cnt, 128u);
	const memblock_region *static_array = memblock.reserved.regions;
	phys_addr_t extra = MiB + 128 * 2 * PAGE_SIZE;

	EXPECT_EQ(memblock_reserve(extra, PAGE_SIZE), -ENOMEM);
	EXPECT_EQ(memblock.reserved.cnt, 128u);
	EXPECT_TRUE(kernel_log().find("memblock: Failed to double") == std::string::npos);

	memblock_allow_resize();
	ASSERT_EQ(memblock_reserve(extra, PAGE_SIZE), 0);
	EXPECT_EQ(memblock.reserved.max, 256u);
	EXPECT_NE(memblock.reserved.regions, static_array);
	// 256 regions of 32 bytes: two pages, taken from the top of memory.
	phys_addr_t array;
	EXPECT_EQ(get_allocated_memblock_reserved_regions_info(&array), 2 * PAGE_SIZE);
	EXPECT_EQ(array, 16 * MiB - 2 * PAGE_SIZE);
	EXPECT_EQ(static_cast<void *>(memblock.reserved.regions), host_phys_to_virt(array));
	EXPECT_TRUE(memblock_is_region_reserved(array, 2 * PAGE_SIZE));
	EXPECT_EQ(memblock.reserved.cnt, 130u);
	for (phys_addr_t i = 0; i <= 128; i++)
		EXPECT_TRUE(memblock_is_reserved(MiB + i * 2 * PAGE_SIZE)) << i;
	EXPECT_EQ(memblock.reserved.total_size, 129 * PAGE_SIZE + 2 * PAGE_SIZE);

	// The next doubling gives the boot-memory array back.
	for (phys_addr_t i = 129; i < 256; i++)
		ASSERT_EQ(memblock_reserve(MiB + i * 2 * PAGE_SIZE, PAGE_SIZE), 0);
	EXPECT_EQ(memblock.reserved.max, 512u);
	phys_addr_t array2;
	EXPECT_EQ(get_allocated_memblock_reserved_regions_info(&array2), 4 * PAGE_SIZE);
	EXPECT_FALSE(memblock_is_region_reserved(array, 2 * PAGE_SIZE));
	EXPECT_TRUE(memblock_is_region_reserved(array2, 4 * PAGE_SIZE));
}

TEST_F(Memblock, ReservedArrayIsNotPlacedOnTheRangeBeingReserved)
{
	ram(16 * MiB);
	for (phys_addr_t i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
		ASSERT_EQ(memblock_reserve(i * 2 * PAGE_SIZE + PAGE_SIZE, PAGE_SIZE), 0);
	memblock_allow_resize();
	// The new range covers the top of memory: the array must go below it.
	ASSERT_EQ(memblock_reserve(8 * MiB, 8 * MiB), 0);
	phys_addr_t array;
	ASSERT_EQ(get_allocated_memblock_reserved_regions_info(&array), 2 * PAGE_SIZE);
	EXPECT_EQ(array, 8 * MiB - 2 * PAGE_SIZE);
}

TEST_F(Memblock, MemoryArrayGrowsAndTheDebugOptionNamesIt)
{
	ram(16 * MiB);
	ASSERT_EQ(memblock_remove(0, 16 * MiB), 0);
	ASSERT_EQ(memblock_add(8 * MiB, 8 * MiB), 0);
	for (phys_addr_t i = 0; i < 127; i++)
		ASSERT_EQ(memblock_add(i * 2 * PAGE_SIZE, PAGE_SIZE), 0);
	ASSERT_EQ(memblock.memory.cnt, 128u);
	memblock_allow_resize();
	memblock_debug = 1;
	ASSERT_EQ(memblock_add(4 * MiB, PAGE_SIZE), 0);
	EXPECT_EQ(memblock.memory.max, 256u);
	EXPECT_NE(kernel_log().find("memblock: memory is doubled to 256 at [0x00ffe000-0x00ffffff]"),
		  std::string::npos)
		<< kernel_log();
	EXPECT_NE(kernel_log().find("memblock_reserve: [0x00000000ffe000-0x00000000ffffff] flags 0x0 "),
		  std::string::npos)
		<< kernel_log();
}

TEST_F(Memblock, GrowthAfterSlabIsUpUsesKmalloc)
{
	for (phys_addr_t i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
		ASSERT_EQ(memblock_reserve(MiB + i * 2 * PAGE_SIZE, PAGE_SIZE), 0);
	memblock_allow_resize();
	host_slab_available = true;
	ASSERT_EQ(memblock_reserve(2 * GiB, PAGE_SIZE), 0);
	EXPECT_EQ(memblock.reserved.max, 256u);
	EXPECT_EQ(memblock_reserved_in_slab, 1);
	EXPECT_EQ(memblock.reserved.cnt, 129u);
	// A second doubling frees the slab array (the sanitizer checks it).
	for (phys_addr_t i = 129; i < 257; i++)
		ASSERT_EQ(memblock_reserve(MiB + i * 2 * PAGE_SIZE, PAGE_SIZE), 0);
	EXPECT_EQ(memblock.reserved.max, 512u);
}

TEST_F(Memblock, GrowthWithoutRoomFailsWithTheMessageAndChangesNothing)
{
	// All memory is reserved: no place for a new array.
	ram(MiB);
	for (phys_addr_t i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
		ASSERT_EQ(memblock_reserve(i * 2 * PAGE_SIZE, PAGE_SIZE + (i == 127 ? MiB : 0)), 0);
	ASSERT_EQ(memblock.reserved.cnt, 128u);
	auto before = ranges(memblock.reserved);
	memblock_allow_resize();
	EXPECT_EQ(memblock_reserve(4 * GiB, PAGE_SIZE), -ENOMEM);
	EXPECT_EQ(ranges(memblock.reserved), before);
	EXPECT_NE(kernel_log().find("memblock: Failed to double reserved array from 128 to 256 entries !\n"),
		  std::string::npos)
		<< kernel_log();
}

TEST_F(Memblock, MemoryLimitKeepsTheFirstBytesInRangeOrder)
{
	ASSERT_EQ(memblock_add(0, 640 * KiB), 0);
	ASSERT_EQ(memblock_add(MiB, 4 * GiB - MiB), 0);
	ASSERT_EQ(memblock_reserve(2 * GiB, MiB), 0);
	ASSERT_EQ(memblock_reserve(16 * MiB, MiB), 0);
	memblock_enforce_memory_limit(GiB);
	EXPECT_EQ(ranges(memblock.memory), (std::vector<Range>{{0, 640 * KiB}, {MiB, GiB + 384 * KiB - MiB}}));
	EXPECT_EQ(ranges(memblock.reserved), (std::vector<Range>{{16 * MiB, MiB}}));
	EXPECT_EQ(memblock_end_of_DRAM(), GiB + 384 * KiB);
	// A limit of 0 does nothing; one above all memory does nothing either.
	memblock_enforce_memory_limit(0);
	memblock_enforce_memory_limit(8 * GiB);
	EXPECT_EQ(memblock_phys_mem_size(), GiB);
}

TEST_F(Memblock, TrimmingKeepsWholeUnitsOnly)
{
	ASSERT_EQ(memblock_add(0x1100, 0x4e00), 0);   // [0x1100, 0x5f00)
	ASSERT_EQ(memblock_add(0x8100, 0xe00), 0);    // no whole page inside
	ASSERT_EQ(memblock_add(0x10000, 0x2000), 0);  // already aligned
	memblock_trim_memory(PAGE_SIZE);
	EXPECT_EQ(ranges(memblock.memory), (std::vector<Range>{{0x2000, 0x3000}, {0x10000, 0x2000}}));
	EXPECT_EQ(memblock.memory.total_size, 0x5000u);
}

TEST_F(Memblock, PageRangesAndQueries)
{
	ASSERT_EQ(memblock_add_node(0x500, 0x2b00, 0), 0);     // pages [1, 3)
	ASSERT_EQ(memblock_add_node(0x5100, 0xe00, 0), 0);     // no whole page
	ASSERT_EQ(memblock_add_node(0x10000, 0x10000, 1), 0);  // pages [16, 32)
	std::vector<std::pair<unsigned long, unsigned long>> seen;
	int i, nid;
	unsigned long s, e;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, &nid)
		seen.push_back({s, e});
	EXPECT_EQ(seen, (std::vector<std::pair<unsigned long, unsigned long>>{{1, 3}, {16, 32}}));
	seen.clear();
	for_each_mem_pfn_range(i, 1, &s, &e, &nid)
		seen.push_back({s, e});
	EXPECT_EQ(seen, (std::vector<std::pair<unsigned long, unsigned long>>{{16, 32}}));

	EXPECT_EQ(memblock_mem_size(20), 6 * PAGE_SIZE);
	EXPECT_EQ(memblock_start_of_DRAM(), 0x500u);
	EXPECT_EQ(memblock_end_of_DRAM(), 0x20000u);
	EXPECT_TRUE(memblock_is_memory(0x10000));
	EXPECT_FALSE(memblock_is_memory(0x4000));
	EXPECT_TRUE(memblock_is_region_memory(0x10000, 0x10000));
	EXPECT_FALSE(memblock_is_region_memory(0x10000, 0x10001));
	unsigned long start_pfn, end_pfn;
	EXPECT_EQ(memblock_search_pfn_nid(20, &start_pfn, &end_pfn), 1);
	EXPECT_EQ(start_pfn, 16u);
	EXPECT_EQ(end_pfn, 32u);
	EXPECT_EQ(memblock_search_pfn_nid(8, &start_pfn, &end_pfn), -1);
}

TEST_F(Memblock, NodeAndHotplugMarksSplitExactlyAtTheEdges)
{
	ASSERT_EQ(memblock_add(0, 64 * MiB), 0);
	ASSERT_EQ(memblock_set_node(16 * MiB, 16 * MiB, &memblock.memory, 1), 0);
	ASSERT_EQ(memblock.memory.cnt, 3u);
	EXPECT_EQ(memblock.memory.regions[1].base, 16 * MiB);
	EXPECT_EQ(memblock.memory.regions[1].nid, 1);
	ASSERT_EQ(memblock_mark_hotplug(16 * MiB, 8 * MiB), 0);
	EXPECT_EQ(memblock.memory.cnt, 4u);
	EXPECT_EQ(memblock.memory.regions[1].flags, MEMBLOCK_HOTPLUG);
	ASSERT_EQ(memblock_clear_hotplug(0, 64 * MiB), 0);
	EXPECT_EQ(memblock.memory.cnt, 3u);
	ASSERT_EQ(memblock_set_node(0, 64 * MiB, &memblock.memory, 1), 0);
	EXPECT_EQ(ranges(memblock.memory), (std::vector<Range>{{0, 64 * MiB}}));
}

TEST_F(Memblock, DumpListsBothTypes)
{
	ASSERT_EQ(memblock_add_node(0x1000, 0x1000, 2), 0);
	ASSERT_EQ(memblock_reserve(0x1000, 0x800), 0);
	kernel_messages.clear();
	__memblock_dump_all();
	EXPECT_EQ(kernel_log(),
		  "MEMBLOCK configuration:\n"
		  " memory size = 0x1000 reserved size = 0x800\n"
		  " memory.cnt  = 0x1\n"
		  " memory[0x0]\t[0x00000000001000-0x00000000001fff], 0x1000 bytes on node 2 flags: 0x0\n"
		  " reserved.cnt  = 0x1\n"
		  " reserved[0x0]\t[0x00000000001000-0x000000000017ff], 0x800 bytes flags: 0x0\n");
}

} // namespace
