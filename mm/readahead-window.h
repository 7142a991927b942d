// The readahead window arithmetic: how far to read for a request, given the
// file's window, its previous read position and what is cached around the
// request. Pure logic over the window record; the cache is asked through
// the two hole probes of the caller.
#pragma once

#include <varno/types.h>

struct readahead_decision {
	enum kind_t {
		none,   // read nothing
		random, // read exactly the request, leave the window alone
		window, // read the window now in the record
	} kind;
};

inline unsigned long ra_roundup_pow_of_two(unsigned long n)
{
	unsigned long r = 1;
	while (r < n)
		r <<= 1;
	return r;
}

// The first window for a request of size pages.
inline unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
	const unsigned long newsize = ra_roundup_pow_of_two(size);
	if (newsize <= max / 32)
		return newsize * 4;
	if (newsize <= max / 4)
		return newsize * 2;
	return max;
}

// The window after one of cur pages.
inline unsigned long get_next_ra_size(unsigned long cur, unsigned long max)
{
	const unsigned long newsize = cur < max / 16 ? 4 * cur : 2 * cur;
	return newsize < max ? newsize : max;
}

// Moves the window (a file_ra_state) for a read of req_size pages at
// offset. Probe has
// next_hole(index, max_scan) and prev_hole(index, max_scan): the first
// index without a cached page at or after (before) index.
template <typename RA, typename Probe>
readahead_decision readahead_decide(RA &ra, unsigned long max, bool hit_readahead_marker,
				    pgoff_t offset, unsigned long req_size, Probe &probe)
{
	auto initial = [&]() {
		ra.start = offset;
		ra.size = static_cast<unsigned int>(get_init_ra_size(req_size, max));
		ra.async_size = ra.size > req_size ? static_cast<unsigned int>(ra.size - req_size) : ra.size;
	};

	if (!offset) {
		initial();
	} else if (offset == ra.start + ra.size - ra.async_size || offset == ra.start + ra.size) {
		// The expected sequential position: move the window on.
		ra.start += ra.size;
		ra.size = static_cast<unsigned int>(get_next_ra_size(ra.size, max));
		ra.async_size = ra.size;
	} else if (hit_readahead_marker) {
		// A mark without matching state (interleaved readers): read on
		// from the end of what is cached.
		const pgoff_t start = probe.next_hole(offset + 1, max);
		if (!start || start - offset > max)
			return {readahead_decision::none};
		ra.start = start;
		ra.size = static_cast<unsigned int>(get_next_ra_size(start - offset + req_size, max));
		ra.async_size = ra.size;
	} else if (req_size > max) {
		initial();
	} else if (offset - (static_cast<unsigned long>(ra.prev_pos) >> 12) <= 1UL) {
		// A sequential miss: the read follows the previous one.
		initial();
	} else {
		// Context readahead: a stream may have left its history in the
		// cache just before offset.
		unsigned long h = offset - 1 - probe.prev_hole(offset - 1, max);
		if (h <= req_size)
			return {readahead_decision::random};
		if (h >= offset)
			h *= 2;
		ra.start = offset;
		ra.size = static_cast<unsigned int>(h + req_size < max ? h + req_size : max);
		ra.async_size = 1;
	}

	// A window whose mark would be hit at once gets its next window now.
	if (offset == ra.start && ra.size == ra.async_size) {
		ra.async_size = static_cast<unsigned int>(get_next_ra_size(ra.size, max));
		ra.size += ra.async_size;
	}
	return {readahead_decision::window};
}
