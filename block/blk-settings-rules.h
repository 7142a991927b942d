// The arithmetic of queue limits: the defaults, the floors the clamping
// setters raise a value to, the block-size setters and the stacking of a
// member device's limits onto a virtual device's. Plain values only, so
// that it is checked on its own; the setters in blk-settings.cpp log and
// call these.
#pragma once

#include <varno/blk-limits.h>
#include <varno/math64.h>

namespace blk_rules {

// The smaller of two limits, where zero means "no limit" on that side.
template <typename T> constexpr T min_not_zero(T a, T b)
{
	if (a == 0)
		return b;
	if (b == 0)
		return a;
	return a < b ? a : b;
}

template <typename T> constexpr T larger(T a, T b) { return a < b ? b : a; }
template <typename T> constexpr T smaller(T a, T b) { return a < b ? a : b; }

// The smallest transfer the hardware limit may name: one page.
constexpr unsigned int kMinHwSectors = 4096 / 512;
constexpr unsigned int kMinSegmentSize = 4096;
constexpr unsigned long kMinSegBoundaryMask = 4095;

// Compared in sectors, not as sectors × 512 in 32 bits: that product wraps
// for 2^23 sectors and more and would drag a large limit down to the floor.
constexpr unsigned int raise_max_hw_sectors(unsigned int n) { return n < kMinHwSectors ? kMinHwSectors : n; }
constexpr unsigned short raise_max_segments(unsigned short n) { return n ? n : 1; }
constexpr unsigned int raise_max_segment_size(unsigned int n) { return n < kMinSegmentSize ? kMinSegmentSize : n; }
constexpr unsigned long raise_seg_boundary_mask(unsigned long m)
{
	return m < kMinSegBoundaryMask ? kMinSegBoundaryMask : m;
}

constexpr void set_default_limits(queue_limits &lim)
{
	lim.max_segments = BLK_MAX_SEGMENTS;
	lim.max_integrity_segments = 0;
	lim.seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
	lim.max_segment_size = BLK_MAX_SEGMENT_SIZE;
	lim.max_sectors = lim.max_hw_sectors = BLK_SAFE_MAX_SECTORS;
	lim.chunk_sectors = 0;
	lim.max_write_same_sectors = 0;
	lim.max_discard_sectors = 0;
	lim.discard_granularity = 0;
	lim.discard_alignment = 0;
	lim.discard_misaligned = 0;
	lim.discard_zeroes_data = 0;
	lim.logical_block_size = 512;
	lim.physical_block_size = lim.io_min = 512;
	lim.bounce_pfn = BLK_BOUNCE_ANY >> 12;
	lim.alignment_offset = 0;
	lim.io_opt = 0;
	lim.misaligned = 0;
	lim.cluster = 1;
}

constexpr void set_stacking_limits(queue_limits &lim)
{
	set_default_limits(lim);
	lim.discard_zeroes_data = 1;
	lim.max_segments = 0xFFFF;
	lim.max_hw_sectors = 0xFFFFFFFFU;
	lim.max_sectors = 0xFFFFFFFFU;
	lim.max_segment_size = 0xFFFFFFFFU;
	lim.max_write_same_sectors = 0xFFFFFFFFU;
}

// `n` already raised to its floor.
constexpr void set_max_hw_sectors(queue_limits &lim, unsigned int n)
{
	lim.max_hw_sectors = n;
	lim.max_sectors = smaller(n, static_cast<unsigned int>(BLK_DEF_MAX_SECTORS));
}

constexpr void set_logical_block_size(queue_limits &lim, unsigned short size)
{
	lim.logical_block_size = size;
	if (lim.physical_block_size < size)
		lim.physical_block_size = size;
	if (lim.io_min < lim.physical_block_size)
		lim.io_min = lim.physical_block_size;
}

constexpr void set_physical_block_size(queue_limits &lim, unsigned int size)
{
	lim.physical_block_size = size;
	if (lim.physical_block_size < lim.logical_block_size)
		lim.physical_block_size = lim.logical_block_size;
	if (lim.io_min < lim.physical_block_size)
		lim.io_min = lim.physical_block_size;
}

constexpr void set_alignment_offset(queue_limits &lim, unsigned int offset)
{
	lim.alignment_offset = offset & (lim.physical_block_size - 1);
	lim.misaligned = 0;
}

constexpr void set_io_min(queue_limits &lim, unsigned int min)
{
	lim.io_min = min;
	if (lim.io_min < lim.logical_block_size)
		lim.io_min = lim.logical_block_size;
	if (lim.io_min < lim.physical_block_size)
		lim.io_min = lim.physical_block_size;
}

// The bounce page-frame limit for devices reaching up to `max_addr`; below
// 4 GiB - 4 KiB the limit stands as given, above it never drops below the
// highest low-memory frame.
constexpr u64 bounce_pfn_for(u64 max_addr, u64 max_low_pfn)
{
	u64 p = max_addr >> 12;
	return p < 1048575 ? p : larger(max_low_pfn, p);
}

// Whether a device reaching only up to `max_addr` needs its bounce pages
// from the DMA zone: it cannot reach the first 4 GiB - 4 KiB.
constexpr bool bounce_from_dma_zone(u64 max_addr)
{
	return (max_addr >> 12) < 1048575;
}

// Stacks the bottom device's limits `b`, whose data starts at sector
// `start`, onto the top `t`: 0, or -1 when the two cannot be aligned.
inline int stack_limits(queue_limits &t, const queue_limits &b, sector_t start)
{
	int ret = 0;
	t.max_sectors = min_not_zero(t.max_sectors, b.max_sectors);
	t.max_hw_sectors = min_not_zero(t.max_hw_sectors, b.max_hw_sectors);
	t.bounce_pfn = min_not_zero(t.bounce_pfn, b.bounce_pfn);
	t.seg_boundary_mask = min_not_zero(t.seg_boundary_mask, b.seg_boundary_mask);
	t.max_segments = min_not_zero(t.max_segments, b.max_segments);
	t.max_integrity_segments = min_not_zero(t.max_integrity_segments, b.max_integrity_segments);
	t.max_segment_size = min_not_zero(t.max_segment_size, b.max_segment_size);
	t.max_write_same_sectors = smaller(t.max_write_same_sectors, b.max_write_same_sectors);
	t.misaligned |= b.misaligned;

	unsigned int g = larger(b.physical_block_size, b.io_min);
	unsigned int r = static_cast<unsigned int>(start % (g >> 9)) << 9;
	unsigned int alignment = (g + b.alignment_offset - r) % g;

	if (t.alignment_offset != alignment) {
		unsigned int top = larger(t.physical_block_size, t.io_min) + t.alignment_offset;
		unsigned int bottom = g + alignment;
		if (larger(top, bottom) % smaller(top, bottom)) {
			t.misaligned = 1;
			ret = -1;
		}
	}

	t.logical_block_size = larger(t.logical_block_size, b.logical_block_size);
	t.physical_block_size = larger(t.physical_block_size, b.physical_block_size);
	t.io_min = larger(t.io_min, b.io_min);
	t.io_opt = static_cast<unsigned int>(lcm(t.io_opt, b.io_opt));
	t.cluster &= b.cluster;
	t.discard_zeroes_data &= b.discard_zeroes_data;

	if (t.physical_block_size & (t.logical_block_size - 1)) {
		t.physical_block_size = t.logical_block_size;
		t.misaligned = 1;
		ret = -1;
	}
	if (t.io_min & (t.physical_block_size - 1)) {
		t.io_min = t.physical_block_size;
		t.misaligned = 1;
		ret = -1;
	}
	if (t.io_opt & (t.physical_block_size - 1)) {
		t.io_opt = 0;
		t.misaligned = 1;
		ret = -1;
	}
	t.raid_partial_stripes_expensive = larger(t.raid_partial_stripes_expensive, b.raid_partial_stripes_expensive);

	t.alignment_offset = static_cast<unsigned int>(lcm(t.alignment_offset, alignment) %
						       larger(t.physical_block_size, t.io_min));
	if (t.alignment_offset & (t.logical_block_size - 1)) {
		t.misaligned = 1;
		ret = -1;
	}

	if (b.discard_granularity) {
		unsigned int balign = 0;
		if (b.max_discard_sectors && b.discard_granularity >= 512) {
			unsigned int gs = b.discard_granularity >> 9;
			unsigned int as = b.discard_alignment >> 9;
			balign = static_cast<unsigned int>((gs + as - (start % gs)) % gs) << 9;
		}
		if (t.discard_granularity != 0 && t.discard_alignment != balign) {
			unsigned int top = t.discard_granularity + t.discard_alignment;
			unsigned int bottom = b.discard_granularity + balign;
			if (larger(top, bottom) % smaller(top, bottom))
				t.discard_misaligned = 1;
		}
		t.max_discard_sectors = min_not_zero(t.max_discard_sectors, b.max_discard_sectors);
		t.discard_granularity = larger(t.discard_granularity, b.discard_granularity);
		t.discard_alignment = static_cast<unsigned int>(lcm(t.discard_alignment, balign) % t.discard_granularity);
	}
	return ret;
}

} // namespace blk_rules
