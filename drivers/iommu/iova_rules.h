// The IOVA allocator's placement rules, free of any tree: the top-down
// search for a free range below a limit and the walk that merges a
// reservation into the ranges it overlaps. Both walk "nodes" through
// accessors, so the kernel runs them over its red-black tree and the host
// tests over a sorted array.
#pragma once

namespace iova_rules {

// Page frames 0 and 1 are never handed out: the bottom of the space acts
// like a range that ends at frame 1.
inline constexpr unsigned long IOVA_START_PFN = 1;

// A size-aligned request is rounded up to a power of two (1 stays 1).
constexpr unsigned long aligned_size(unsigned long size, bool size_aligned)
{
	if (!size_aligned || size <= 1)
		return size;
	unsigned long p = 1;
	while (p < size && p != 0)
		p <<= 1;
	return p;
}

// Frames left free above a size-aligned range that ends as high as it can
// below limit: (limit + 1) modulo the size, 0 for unaligned requests.
constexpr unsigned long pad_size(unsigned long size, unsigned long limit, bool size_aligned)
{
	if (!size_aligned || size <= 1)
		return 0;
	return (limit + 1) % size;
}

struct Range {
	unsigned long pfn_lo;
	unsigned long pfn_hi;
};

// What the top-down search found: the range, and the node from which the
// insertion descends (the node just above the gap; none when the walk
// started with no node).
template <typename Node>
struct Placement {
	bool found;
	Range range;
	Node hint;
};

// Walks from start towards lower frames (prev) with the working limit
// limit. A node wholly above the limit is skipped; one straddling it
// lowers the limit below itself; one wholly below ends the walk when the
// range (with its padding) fits above it, else lowers the limit below it.
// size is the already aligned size.
template <typename Node, typename Lo, typename Hi, typename Prev>
Placement<Node> place_top_down(Node start, unsigned long limit, unsigned long size, bool size_aligned,
			       Lo lo, Hi hi, Prev prev)
{
	Placement<Node> p{false, {0, 0}, start};
	unsigned long pad = 0;
	Node curr = start;
	while (curr) {
		if (limit < lo(curr)) {
			// wholly above: skip
		} else {
			if (limit >= hi(curr)) {
				pad = pad_size(size, limit, size_aligned);
				// hi + size + pad <= limit, without overflow.
				const unsigned long room = limit - hi(curr);
				if (size <= room && pad <= room - size)
					break;
			}
			// Nothing fits below a range that starts at frame 0.
			if (lo(curr) == 0)
				return p;
			limit = lo(curr) - 1;
		}
		p.hint = curr;
		curr = prev(curr);
	}
	if (!curr) {
		pad = pad_size(size, limit, size_aligned);
		// IOVA_START_PFN + size + pad > limit, without overflow.
		if (size > limit || pad > limit - size || IOVA_START_PFN > limit - size - pad)
			return p;
	}
	p.found = true;
	p.range.pfn_lo = limit - pad - size + 1;
	p.range.pfn_hi = limit - pad;
	return p;
}

// What a reservation left to do: nothing (covered by `covering`), or a
// new range for [rest.pfn_lo, rest.pfn_hi].
template <typename Node>
struct Reservation {
	Node covering; // the node that wholly covers what was asked, or none
	Range rest;
};

// Visits the nodes in ascending order (first, next). An overlapping node
// is stretched down to the request's start; when the request ends above
// it, the request's remainder begins right above it and the walk goes on,
// else the node covers it. The first node that does not overlap after one
// that did ends the walk. set_lo changes a node's first frame: stretching
// keeps the order, since nothing lies between the request's start and the
// node.
template <typename Node, typename Lo, typename Hi, typename SetLo, typename Next>
Reservation<Node> merge_reservation(Node first, unsigned long pfn_lo, unsigned long pfn_hi, Lo lo, Hi hi,
				    SetLo set_lo, Next next)
{
	bool overlapped = false;
	for (Node node = first; node; node = next(node)) {
		if (hi(node) >= pfn_lo && lo(node) <= pfn_hi) {
			if (pfn_lo < lo(node))
				set_lo(node, pfn_lo);
			if (pfn_hi <= hi(node))
				return {node, {pfn_lo, pfn_hi}};
			pfn_lo = hi(node) + 1;
			overlapped = true;
		} else if (overlapped) {
			break;
		}
	}
	return {Node{}, {pfn_lo, pfn_hi}};
}

// The pieces of range [lo, hi] left on either side of the cut [cut_lo,
// cut_hi] that split_and_remove_iova takes out; `has_*` false where the
// cut reaches the range's end.
struct SplitPieces {
	bool has_lower;
	Range lower;
	bool has_upper;
	Range upper;
};

constexpr SplitPieces split_pieces(Range r, unsigned long cut_lo, unsigned long cut_hi)
{
	SplitPieces s{false, {0, 0}, false, {0, 0}};
	if (r.pfn_lo < cut_lo) {
		s.has_lower = true;
		s.lower = {r.pfn_lo, cut_lo - 1};
	}
	if (r.pfn_hi > cut_hi) {
		s.has_upper = true;
		s.upper = {cut_hi + 1, r.pfn_hi};
	}
	return s;
}

} // namespace iova_rules
