// Queue limits: the floors the clamping setters raise values to, the
// block-size setters, the bounce limit and the stacking of a member
// device's limits onto a virtual device's.
#include <gtest/gtest.h>

#include "kapi.h"

#include "../../block/blk-settings-rules.h"

namespace {

queue_limits defaults()
{
	queue_limits lim{};
	blk_rules::set_default_limits(lim);
	return lim;
}

queue_limits stacking()
{
	queue_limits lim{};
	blk_rules::set_stacking_limits(lim);
	return lim;
}

TEST(QueueLimits, DefaultAndStackingValues)
{
	queue_limits d = defaults();
	EXPECT_EQ(d.bounce_pfn, 4503599627370495ULL);
	EXPECT_EQ(d.seg_boundary_mask, 4294967295UL);
	EXPECT_EQ(d.max_hw_sectors, 255u);
	EXPECT_EQ(d.max_sectors, 255u);
	EXPECT_EQ(d.max_segment_size, 65536u);
	EXPECT_EQ(d.max_segments, 128);
	EXPECT_EQ(d.logical_block_size, 512);
	EXPECT_EQ(d.physical_block_size, 512u);
	EXPECT_EQ(d.io_min, 512u);
	EXPECT_EQ(d.max_write_same_sectors, 0u);
	EXPECT_EQ(d.discard_zeroes_data, 0);
	EXPECT_EQ(d.cluster, 1);

	queue_limits s = stacking();
	EXPECT_EQ(s.max_hw_sectors, 0xFFFFFFFFu);
	EXPECT_EQ(s.max_sectors, 0xFFFFFFFFu);
	EXPECT_EQ(s.max_segment_size, 0xFFFFFFFFu);
	EXPECT_EQ(s.max_write_same_sectors, 0xFFFFFFFFu);
	EXPECT_EQ(s.max_segments, 0xFFFF);
	EXPECT_EQ(s.discard_zeroes_data, 1);
	EXPECT_EQ(s.physical_block_size, 512u);
}

TEST(QueueLimits, DefaultsLeaveRaidStripeFlagAlone)
{
	queue_limits lim{};
	lim.raid_partial_stripes_expensive = 1;
	blk_rules::set_default_limits(lim);
	EXPECT_EQ(lim.raid_partial_stripes_expensive, 1);
}

TEST(QueueLimits, MaxHwSectorsFloorAndMaxSectorsCap)
{
	struct Case {
		unsigned int n, hw, sectors;
	} cases[] = {
		{0, 8, 8},
		{4, 8, 8},
		{7, 8, 8},
		{8, 8, 8},
		{255, 255, 255},
		{1024, 1024, 1024},
		{2048, 2048, 1024},
		// n × 512 wraps to a small value in 32 bits from 2^23 on; the
		// limit must still stand as given.
		{0x800000, 0x800000, 1024},
		{0x800007, 0x800007, 1024},
		{0xFFFFFFFF, 0xFFFFFFFF, 1024},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.n);
		queue_limits lim = defaults();
		blk_rules::set_max_hw_sectors(lim, blk_rules::raise_max_hw_sectors(c.n));
		EXPECT_EQ(lim.max_hw_sectors, c.hw);
		EXPECT_EQ(lim.max_sectors, c.sectors);
	}
}

TEST(QueueLimits, SegmentFloors)
{
	EXPECT_EQ(blk_rules::raise_max_segments(0), 1);
	EXPECT_EQ(blk_rules::raise_max_segments(1), 1);
	EXPECT_EQ(blk_rules::raise_max_segments(0xFFFF), 0xFFFF);

	struct SizeCase {
		unsigned int in, out;
	} sizes[] = {{0, 4096}, {511, 4096}, {4095, 4096}, {4096, 4096}, {4097, 4097}, {0xFFFFFFFF, 0xFFFFFFFF}};
	for (const SizeCase &c : sizes)
		EXPECT_EQ(blk_rules::raise_max_segment_size(c.in), c.out) << c.in;

	struct MaskCase {
		unsigned long in, out;
	} masks[] = {{0, 4095}, {2047, 4095}, {4094, 4095}, {4095, 4095}, {8191, 8191}, {~0UL, ~0UL}};
	for (const MaskCase &c : masks)
		EXPECT_EQ(blk_rules::raise_seg_boundary_mask(c.in), c.out) << c.in;
}

TEST(QueueLimits, BlockSizeSettersKeepTheOrder)
{
	enum class Op { Logical, Physical, IoMin, Alignment };
	struct Step {
		Op op;
		unsigned int value;
	};
	struct Case {
		const char *what;
		Step steps[3];
		unsigned int logical, physical, io_min, alignment;
	} cases[] = {
		{"logical raises physical and io_min",
		 {{Op::Logical, 4096}, {Op::IoMin, 0}, {Op::IoMin, 0}},
		 4096, 4096, 4096, 0},
		{"smaller physical is raised to logical",
		 {{Op::Logical, 4096}, {Op::Physical, 512}, {Op::IoMin, 512}},
		 4096, 4096, 4096, 0},
		{"larger physical raises io_min",
		 {{Op::Physical, 8192}, {Op::IoMin, 512}, {Op::IoMin, 512}},
		 512, 8192, 8192, 0},
		{"io_min above physical stands",
		 {{Op::Physical, 4096}, {Op::IoMin, 65536}, {Op::IoMin, 65536}},
		 512, 4096, 65536, 0},
		{"alignment offset masked by the physical block",
		 {{Op::Physical, 4096}, {Op::Alignment, 4096 + 3584}, {Op::Alignment, 4096 + 3584}},
		 512, 4096, 4096, 3584},
		{"alignment offset kept within a 512-byte physical block",
		 {{Op::Alignment, 612}, {Op::Alignment, 612}, {Op::Alignment, 612}},
		 512, 512, 512, 100},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		queue_limits lim = defaults();
		lim.misaligned = 1;
		for (const Step &s : c.steps) {
			switch (s.op) {
			case Op::Logical:
				blk_rules::set_logical_block_size(lim, static_cast<unsigned short>(s.value));
				break;
			case Op::Physical:
				blk_rules::set_physical_block_size(lim, s.value);
				break;
			case Op::IoMin:
				blk_rules::set_io_min(lim, s.value);
				break;
			case Op::Alignment:
				blk_rules::set_alignment_offset(lim, s.value);
				EXPECT_EQ(lim.misaligned, 0);
				break;
			}
		}
		EXPECT_EQ(lim.logical_block_size, c.logical);
		EXPECT_EQ(lim.physical_block_size, c.physical);
		EXPECT_EQ(lim.io_min, c.io_min);
		EXPECT_EQ(lim.alignment_offset, c.alignment);
	}
}

TEST(QueueLimits, BounceLimit)
{
	struct Case {
		u64 max_addr, max_low_pfn, pfn;
		bool dma_zone; // bounce pages come from the DMA zone's pool
	} cases[] = {
		{16 * 1024 * 1024 - 1, 0x3FFFF, 4095, true},
		{0xFFFFEFFFULL, 0x3FFFF, 1048574, true},	  // just below the 4 GiB - 4 KiB line
		{0xFFFFFFFFULL, 0x3FFFF, 1048575, false},	  // at it: the larger of the two
		{0xFFFFFFFFULL, 0x200000, 0x200000, false},	  // low memory reaching further
		{~0ULL, 0x3FFFF, 4503599627370495ULL, false}, // every address
	};
	for (const Case &c : cases) {
		EXPECT_EQ(blk_rules::bounce_pfn_for(c.max_addr, c.max_low_pfn), c.pfn) << std::hex << c.max_addr;
		EXPECT_EQ(blk_rules::bounce_from_dma_zone(c.max_addr), c.dma_zone) << std::hex << c.max_addr;
	}
}

queue_limits disk(unsigned int physical, unsigned int io_min)
{
	queue_limits lim = defaults();
	blk_rules::set_physical_block_size(lim, physical);
	blk_rules::set_io_min(lim, io_min);
	return lim;
}

TEST(StackLimits, AlignmentAtTheStartSector)
{
	// The first of each pair stacks onto default limits, the second onto
	// that result.
	struct Case {
		const char *what;
		unsigned int physical;
		sector_t first_start, second_start;
		int first_ret, second_ret;
		unsigned int alignment;
		unsigned char misaligned;
	} cases[] = {
		{"4K device at sector 7 then at sector 8", 4096, 7, 8, 0, -1, 512, 1},
		{"4K device at 0 twice", 4096, 0, 0, 0, 0, 0, 0},
		{"4K device at 8 then at 16", 4096, 8, 16, 0, 0, 0, 0},
		{"4K device at 7 then at 15", 4096, 7, 15, 0, 0, 512, 0},
		{"512-byte device at any sector", 512, 3, 5, 0, 0, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		queue_limits top = defaults();
		queue_limits bottom = disk(c.physical, c.physical);
		EXPECT_EQ(blk_rules::stack_limits(top, bottom, c.first_start), c.first_ret);
		EXPECT_EQ(blk_rules::stack_limits(top, bottom, c.second_start), c.second_ret);
		EXPECT_EQ(top.alignment_offset, c.alignment);
		EXPECT_EQ(top.misaligned, c.misaligned);
		EXPECT_EQ(top.physical_block_size, c.physical);
	}
}

TEST(StackLimits, MinimumNotZeroAndPlainMinimum)
{
	struct Case {
		const char *what;
		unsigned int top, bottom, stacked;
	} cases[] = {
		{"smaller wins", 1024, 256, 256},
		{"zero bottom leaves the top", 1024, 0, 1024},
		{"zero top takes the bottom", 0, 256, 256},
		{"both zero", 0, 0, 0},
		{"largest values", 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFE},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		queue_limits top = stacking(), bottom = defaults();
		top.max_sectors = top.max_hw_sectors = top.max_segment_size = c.top;
		bottom.max_sectors = bottom.max_hw_sectors = bottom.max_segment_size = c.bottom;
		const auto top_segments = static_cast<unsigned short>(c.top & 0xFFFF);
		const auto bottom_segments = static_cast<unsigned short>(c.bottom & 0xFFFF);
		top.max_segments = top_segments;
		bottom.max_segments = bottom_segments;
		top.max_write_same_sectors = c.top;
		bottom.max_write_same_sectors = c.bottom;
		EXPECT_EQ(blk_rules::stack_limits(top, bottom, 0), 0);
		EXPECT_EQ(top.max_sectors, c.stacked);
		EXPECT_EQ(top.max_hw_sectors, c.stacked);
		EXPECT_EQ(top.max_segment_size, c.stacked);
		EXPECT_EQ(top.max_segments, blk_rules::min_not_zero(top_segments, bottom_segments));
		// Write-same is a plain minimum: a bottom without it turns it off.
		EXPECT_EQ(top.max_write_same_sectors, c.top < c.bottom ? c.top : c.bottom);
	}
}

TEST(StackLimits, FlagsAndSizes)
{
	queue_limits top = stacking();
	queue_limits bottom = disk(4096, 4096);
	blk_rules::set_logical_block_size(bottom, 4096);
	bottom.io_opt = 8192;
	bottom.misaligned = 1;
	bottom.raid_partial_stripes_expensive = 1;
	EXPECT_EQ(blk_rules::stack_limits(top, bottom, 0), 0);
	EXPECT_EQ(top.logical_block_size, 4096);
	EXPECT_EQ(top.physical_block_size, 4096u);
	EXPECT_EQ(top.io_min, 4096u);
	EXPECT_EQ(top.io_opt, 8192u);
	EXPECT_EQ(top.misaligned, 1);
	EXPECT_EQ(top.raid_partial_stripes_expensive, 1);
	EXPECT_EQ(top.discard_zeroes_data, 0);

	queue_limits other = defaults();
	other.io_opt = 12288;
	other.cluster = 0;
	EXPECT_EQ(blk_rules::stack_limits(top, other, 0), 0);
	EXPECT_EQ(top.io_opt, 24576u); // least common multiple
	EXPECT_EQ(top.cluster, 0);
}

TEST(StackLimits, SizesThatDoNotDivideAreRepaired)
{
	struct Case {
		const char *what;
		unsigned short logical;
		unsigned int physical, io_min, io_opt;
		unsigned int want_physical, want_io_min, want_io_opt;
	} cases[] = {
		{"physical not a multiple of logical", 4096, 6144, 6144, 0, 4096, 4096, 0},
		{"io_min not a multiple of physical", 512, 4096, 6144, 0, 4096, 4096, 0},
		{"io_opt not a multiple of physical", 512, 4096, 4096, 6144, 4096, 4096, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The record is set by hand: the setters would refuse these.
		queue_limits top = defaults();
		top.logical_block_size = c.logical;
		top.physical_block_size = c.physical;
		top.io_min = c.io_min;
		top.io_opt = c.io_opt;
		top.alignment_offset = 0;
		queue_limits bottom = defaults();
		EXPECT_EQ(blk_rules::stack_limits(top, bottom, 0), -1);
		EXPECT_EQ(top.misaligned, 1);
		EXPECT_EQ(top.physical_block_size, c.want_physical);
		EXPECT_EQ(top.io_min, c.want_io_min);
		EXPECT_EQ(top.io_opt, c.want_io_opt);
	}
}

TEST(StackLimits, Discard)
{
	struct Case {
		const char *what;
		unsigned int top_gran, top_align, top_max;
		unsigned int b_gran, b_align, b_max;
		sector_t start;
		unsigned int gran, align, max;
		unsigned char discard_misaligned;
	} cases[] = {
		{"bottom without discard leaves the top", 4096, 0, 100, 0, 0, 0, 5, 4096, 0, 100, 0},
		{"first discard member at sector 0", 0, 0, 0, 4096, 0, 1000, 0, 4096, 0, 1000, 0},
		{"first member at sector 3", 0, 0, 0, 4096, 0, 1000, 3, 4096, 2560, 1000, 0},
		{"granularity below a sector gives alignment 0", 0, 0, 0, 256, 0, 1000, 3, 256, 0, 1000, 0},
		{"no discard sectors gives alignment 0", 0, 0, 0, 4096, 0, 0, 3, 4096, 0, 0, 0},
		{"matching members", 4096, 0, 500, 4096, 0, 1000, 8, 4096, 0, 500, 0},
		{"conflicting members", 4096, 0, 500, 4096, 0, 1000, 3, 4096, 2560, 500, 1},
		{"larger granularity wins", 4096, 0, 0, 65536, 0, 1000, 0, 65536, 0, 1000, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		queue_limits top = defaults(), bottom = defaults();
		top.discard_granularity = c.top_gran;
		top.discard_alignment = c.top_align;
		top.max_discard_sectors = c.top_max;
		bottom.discard_granularity = c.b_gran;
		bottom.discard_alignment = c.b_align;
		bottom.max_discard_sectors = c.b_max;
		// Discard conflicts are recorded but not reported.
		EXPECT_EQ(blk_rules::stack_limits(top, bottom, c.start), 0);
		EXPECT_EQ(top.discard_granularity, c.gran);
		EXPECT_EQ(top.discard_alignment, c.align);
		EXPECT_EQ(top.max_discard_sectors, c.max);
		EXPECT_EQ(top.discard_misaligned, c.discard_misaligned);
	}
}

} // namespace
