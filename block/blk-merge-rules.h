// The arithmetic of segment counting and merge decisions, kept free of
// kernel state so that it is checked on its own.
#pragma once

#include <varno/types.h>

namespace blk_rules {

// The limits the counting reads.
struct segment_limits {
	bool cluster;		   // physical segments may be merged
	bool no_sg_merge;	   // every vector counts as its own segment
	unsigned int max_segment_size;
	unsigned long seg_boundary_mask; // a segment may not cross (mask + 1)
	// Frames above this are bounced, so a piece there never joins its
	// neighbours: its bounce copy lands somewhere else.
	u64 bounce_pfn = ~0ULL;
};

// One piece of memory as the device sees it.
struct phys_piece {
	u64 phys;
	unsigned int len;
};

// Whether a piece lies in a frame the queue bounces.
constexpr bool piece_high(const segment_limits &lim, phys_piece p) { return (p.phys >> 12) > lim.bounce_pfn; }

// Both ends of a segment lie inside one boundary window.
constexpr bool seg_boundary_ok(unsigned long mask, u64 start, u64 end_inclusive)
{
	return (start | mask) == (end_inclusive | mask);
}

// Whether `next` starts where `prev` ends in physical memory.
constexpr bool pieces_contiguous(phys_piece prev, phys_piece next) { return prev.phys + prev.len == next.phys; }

// Whether `next` continues the segment that currently ends with `prev`
// and has `seg_size` bytes.
constexpr bool pieces_merge(const segment_limits &lim, phys_piece prev, phys_piece next, unsigned int seg_size)
{
	if (!lim.cluster || lim.no_sg_merge)
		return false;
	if (static_cast<u64>(seg_size) + next.len > lim.max_segment_size)
		return false;
	if (!pieces_contiguous(prev, next))
		return false;
	u64 seg_start = prev.phys + prev.len - seg_size;
	return seg_boundary_ok(lim.seg_boundary_mask, seg_start, next.phys + next.len - 1);
}

struct segment_count {
	unsigned int segments;
	unsigned int front_size; // bytes of the first segment
	unsigned int back_size;	 // bytes of the last segment
};

// Counts the physical segments of a run of pieces: `for_each_piece(take)`
// calls take(piece) for each piece in order.
template <typename ForEachPiece>
constexpr segment_count count_segments(const segment_limits &lim, ForEachPiece for_each_piece)
{
	segment_count c{0, 0, 0};
	phys_piece prev{0, 0};
	unsigned int seg_size = 0;
	bool prev_high = false;
	for_each_piece([&](phys_piece p) {
		const bool high = piece_high(lim, p);
		if (c.segments && !high && !prev_high && pieces_merge(lim, prev, p, seg_size)) {
			seg_size += p.len;
		} else {
			if (c.segments == 1)
				c.front_size = seg_size;
			c.segments++;
			seg_size = p.len;
		}
		prev = p;
		prev_high = high;
	});
	if (c.segments == 1)
		c.front_size = seg_size;
	c.back_size = seg_size;
	return c;
}

// The request's size after taking `add` more sectors stays within its
// limit.
constexpr bool fits_sectors(unsigned int cur_sectors, unsigned int add_sectors, unsigned int max_sectors)
{
	return static_cast<u64>(cur_sectors) + add_sectors <= max_sectors;
}

// Two segment runs joined: one fewer when the last of the first and the
// first of the second merge.
constexpr unsigned int joined_segments(unsigned int a, unsigned int b, bool ends_merge)
{
	return a + b - (ends_merge ? 1 : 0);
}

} // namespace blk_rules
