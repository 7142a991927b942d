// DMA-pool block layout: the geometry a pool gets from its arguments and
// the free list threaded through a new allocation, boundaries respected.
#include <gtest/gtest.h>

#include "case_names.h"

#include <string>
#include <vector>

#include "kapi.h"
#include "percpu_kernel.h"
#include "../../mm/dmapool-internal.h"

namespace {

struct GeometryCase {
	const char *name;
	size_t size, align, boundary;
	bool ok;
	size_t want_size, want_allocation, want_boundary;
};

class DmaPoolGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(DmaPoolGeometry, FromTheArguments)
{
	const GeometryCase &c = GetParam();
	dma_pool_geometry geo{};
	ASSERT_EQ(dma_pool_geometry_of(c.size, c.align, c.boundary, &geo), c.ok);
	if (!c.ok)
		return;
	EXPECT_EQ(geo.size, c.want_size);
	EXPECT_EQ(geo.allocation, c.want_allocation);
	EXPECT_EQ(geo.boundary, c.want_boundary);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, DmaPoolGeometry,
	::testing::Values(GeometryCase{"one_byte_blocks_hold_the_link", 1, 0, 0, true, 4, 4096, 4096},
			  GeometryCase{"size_rounded_to_alignment", 48, 32, 0, true, 64, 4096, 4096},
			  GeometryCase{"blocks_above_a_page", 6000, 8, 0, true, 6000, 6000, 6000},
			  GeometryCase{"explicit_boundary", 100, 4, 1024, true, 100, 4096, 1024},
			  GeometryCase{"boundary_equal_to_size", 64, 64, 64, true, 64, 4096, 64},
			  GeometryCase{"boundary_above_the_allocation_is_its_end", 100, 4, 8192, true, 100, 4096, 4096},
			  GeometryCase{"zero_size", 0, 8, 0, false, 0, 0, 0},
			  GeometryCase{"alignment_not_a_power_of_two", 64, 3, 0, false, 0, 0, 0},
			  GeometryCase{"boundary_below_size", 64, 8, 32, false, 0, 0, 0},
			  GeometryCase{"boundary_not_a_power_of_two", 64, 8, 1000, false, 0, 0, 0},
			  GeometryCase{"rounding_would_wrap", ~size_t{0} - 2, 64, 0, false, 0, 0, 0}),
	CaseName{});

// The block offsets of a fresh allocation, in free-list order.
std::vector<unsigned> free_list(const dma_pool_geometry &geo)
{
	std::vector<unsigned char> memory(geo.allocation + 64, 0xee);
	dma_pool_initialise_blocks(memory.data(), &geo);
	std::vector<unsigned> offsets;
	for (unsigned off = 0; off < geo.allocation;) {
		offsets.push_back(off);
		unsigned next;
		memcpy(&next, memory.data() + off, sizeof(next));
		EXPECT_GT(next, off);
		off = next;
	}
	return offsets;
}

TEST(DmaPoolLayout, DefaultBoundaryLeavesTheLastBlockUnusedWhenTheSizeDividesThePage)
{
	dma_pool_geometry geo{};
	ASSERT_TRUE(dma_pool_geometry_of(64, 0, 0, &geo));
	std::vector<unsigned> offsets = free_list(geo);
	ASSERT_EQ(offsets.size(), 63u);
	EXPECT_EQ(offsets.back(), 62u * 64);
}

TEST(DmaPoolLayout, BlocksStartAgainAtEachBoundary)
{
	dma_pool_geometry geo{};
	ASSERT_TRUE(dma_pool_geometry_of(100, 4, 1024, &geo));
	std::vector<unsigned> offsets = free_list(geo);
	std::vector<unsigned> want;
	for (unsigned seg = 0; seg < 4; seg++)
		for (unsigned i = 0; i < 10; i++)
			want.push_back(seg * 1024 + i * 100);
	EXPECT_EQ(offsets, want);
}

TEST(DmaPoolLayout, NoBlockCrossesItsBoundaryForAnyGeometry)
{
	for (size_t size : {4, 24, 60, 100, 500, 1000, 2048, 3000}) {
		for (size_t boundary : {0, 512, 1024, 2048, 4096, 8192, 65536}) {
			dma_pool_geometry geo{};
			if (!dma_pool_geometry_of(size, 4, boundary, &geo))
				continue;
			std::vector<unsigned> offsets = free_list(geo);
			EXPECT_FALSE(offsets.empty()) << size << "/" << boundary;
			for (unsigned off : offsets) {
				EXPECT_LE(off + geo.size, geo.allocation) << size << "/" << boundary;
				EXPECT_EQ(off / geo.boundary, (off + geo.size - 1) / geo.boundary)
					<< size << "/" << boundary << " at " << off;
				EXPECT_EQ(off % 4, 0u);
			}
		}
	}
}

TEST(DmaPoolLayout, BlocksStartExactlyWhereTheFreeListPutsThem)
{
	for (size_t size : {4, 64, 100, 1000, 3000, 6000}) {
		for (size_t boundary : {0, 1024, 4096}) {
			dma_pool_geometry geo{};
			if (!dma_pool_geometry_of(size, 4, boundary, &geo))
				continue;
			const std::vector<unsigned> offsets = free_list(geo);
			size_t next = 0;
			for (size_t off = 0; off < geo.allocation + geo.size; off++) {
				const bool listed = next < offsets.size() && offsets[next] == off;
				if (listed)
					next++;
				EXPECT_EQ(dma_pool_block_starts_at(&geo, off), listed)
					<< size << "/" << boundary << " at " << off;
			}
		}
	}
}

TEST(DmaPoolLayout, BlockLargerThanAPageIsAlone)
{
	dma_pool_geometry geo{};
	ASSERT_TRUE(dma_pool_geometry_of(6000, 8, 0, &geo));
	EXPECT_EQ(free_list(geo), (std::vector<unsigned>{0}));
}

} // namespace
