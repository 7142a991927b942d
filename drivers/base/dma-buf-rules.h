// The arithmetic of a shared buffer's file: what a seek returns and whether
// a memory map of some pages at some page offset fits inside the buffer.
// Pure functions of plain numbers, so that the host tests run the routines
// the kernel runs.
#pragma once

#include <asm/page.h>
#include <varno/errno.h>
#include <varno/types.h>

#include <uapi/varno/fcntl.h>

namespace dma_buf_rules {

inline constexpr u64 page_size = u64{1} << PAGE_SHIFT;

// The buffer's size in whole pages; a partial last page counts.
constexpr u64 size_in_pages(u64 size) { return size / page_size + (size % page_size != 0); }

// A seek only tells the size: offset 0 from the end gives it, offset 0 from
// the start gives 0, anything else -EINVAL. The file position never moves.
constexpr s64 seek_result(u64 size, s64 offset, int origin)
{
	if (offset != 0)
		return -EINVAL;
	if (origin == SEEK_END)
		return static_cast<s64>(size);
	if (origin == SEEK_SET)
		return 0;
	return -EINVAL;
}

enum class MapRange { fits, too_large, wraps };

// Whether pages pages starting at page offset pgoff lie inside a buffer of
// size bytes. A sum that wraps around is told apart from one that is only
// too large: a caller-chosen offset near the top of the range must not pass
// the size test by wrapping.
constexpr MapRange map_range(u64 pgoff, u64 pages, u64 size)
{
	const u64 end = pgoff + pages;
	if (end < pgoff)
		return MapRange::wraps;
	if (end > size_in_pages(size))
		return MapRange::too_large;
	return MapRange::fits;
}

// A memory map a program asked for: any range outside the buffer is
// -EINVAL, a wrapping one included.
constexpr int user_map_error(u64 pgoff, u64 pages, u64 size)
{
	return map_range(pgoff, pages, size) == MapRange::fits ? 0 : -EINVAL;
}

// A memory map a driver asked for: a wrapping range is -EOVERFLOW, one
// past the end -EINVAL.
constexpr int kernel_map_error(u64 pgoff, u64 pages, u64 size)
{
	switch (map_range(pgoff, pages, size)) {
	case MapRange::fits:
		return 0;
	case MapRange::wraps:
		return -EOVERFLOW;
	case MapRange::too_large:
		break;
	}
	return -EINVAL;
}

} // namespace dma_buf_rules
