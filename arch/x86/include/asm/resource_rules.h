// The trimming of a candidate window so that the resource allocator never
// hands out firmware ranges: the ROM at the top of the 32-bit space and
// every firmware memory-map entry.
#pragma once

#include <varno/types.h>

namespace x86_resource_rules {

inline constexpr u64 firmware_rom_start = 0xffe00000;
inline constexpr u64 firmware_rom_end = 0xffffffff;

// Takes [start, end] (inclusive) out of [*win_start, *win_end], keeping
// the larger part outside it; with equal parts the upper one stays. A
// range that does not overlap the window changes nothing.
constexpr void remove_range(u64 *win_start, u64 *win_end, u64 start, u64 end)
{
	if (*win_start > end || *win_end < start)
		return;
	// The byte counts of the parts below and above the range.
	u64 lower = *win_start < start ? start - *win_start : 0;
	u64 upper = *win_end > end ? *win_end - end : 0;
	if (lower > upper) {
		*win_end = start - 1;
	} else if (upper) {
		*win_start = end + 1;
	} else if (*win_start) {
		// The range covers the whole window: leave it empty (end below
		// start) without wrapping past either end of the space.
		*win_end = *win_start - 1;
	} else {
		*win_start = 1;
		*win_end = 0;
	}
}

} // namespace x86_resource_rules
