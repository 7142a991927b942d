// The table of ioctl commands a 32-bit program may pass through unchanged
// (their argument means the same to 32-bit and 64-bit callers), and its
// lookup. The table holds transformed command numbers whose top 16 bits
// predict their position in the sorted array, so a lookup starts at the
// interpolated slot and walks only to its neighbours.
#pragma once

#include <varno/types.h>

namespace compat_ioctl_rules {

// Spreads the command bits so that the transformed values fill the 32-bit
// range evenly.
constexpr u32 xform(u32 command)
{
	return command ^ (command << 27) ^ (command << 17);
}

// Commands, grouped by their type byte (bits 8 to 15). Records that hold
// no long and no pointer, or plain integers.
inline constexpr u32 compatible_commands[] = {
	// Generic file commands: FIBMAP, FIGETBSZ.
	0x00000001, 0x00000002,
	// SCSI generic and block-layer SCSI pass-through (0x22).
	0x2201, 0x2202, 0x2203, 0x2270, 0x2271, 0x2272, 0x2275, 0x2282,
	// Random device ('R').
	0x80045200, 0x40045201, 0x40085203, 0x5204, 0x5206,
	// CD-ROM and SCSI host queries ('S').
	0x5309, 0x5319, 0x5331, 0x5382, 0x5385, 0x5386, 0x5387,
	// Terminals and pseudo-terminals ('T'): settings, line discipline,
	// modem lines, window size, job control, exclusive use, the
	// master's requests, and the file commands FIONREAD, FIONBIO,
	// FIONCLEX, FIOCLEX, FIOASYNC and FIOQSIZE.
	0x5401, 0x5402, 0x5403, 0x5404, 0x5405, 0x5406, 0x5407, 0x5408, 0x5409, 0x540A, 0x540B, 0x540C,
	0x540D, 0x540F, 0x5410, 0x5411, 0x5412, 0x5413, 0x5414, 0x5415, 0x5416, 0x5417, 0x5418, 0x5419,
	0x541A, 0x541B, 0x541D, 0x5420, 0x5421, 0x5422, 0x5423, 0x5424, 0x5427, 0x5428, 0x5429, 0x5432,
	0x5433, 0x5434, 0x5435, 0x5437, 0x5450, 0x5451, 0x5452, 0x5453, 0x5454, 0x5455, 0x5456, 0x5457,
	0x5459, 0x545D, 0x5460, 0x80045430, 0x40045431, 0x40045436, 0x80045432, 0x80045438, 0x80045439,
	0x80045440, 0x802C542A, 0x402C542B, 0x402C542C, 0x402C542D,
	// File-system freeze and thaw ('X').
	0xC0045877, 0xC0045878,
	// Extent map ('f').
	0xC020660B,
};

inline constexpr size_t table_size = sizeof(compatible_commands) / sizeof(compatible_commands[0]);

// Ascending unsigned order for the start-up sort: -1, 0 or 1.
constexpr int compare(u32 a, u32 b)
{
	return a < b ? -1 : (a > b ? 1 : 0);
}

// Whether the sorted table of n entries holds the transformed command x.
// The start is interpolated from the top 16 bits of x; the walk moves up
// while the entry is smaller and then down while it is larger.
constexpr bool table_holds(const u32 *table, size_t n, u32 x)
{
	if (n == 0)
		return false;
	const size_t last = n - 1;
	size_t i = static_cast<size_t>((static_cast<u64>(x >> 16) * last) >> 16);
	while (table[i] < x && i < last)
		i++;
	while (table[i] > x && i > 0)
		i--;
	return table[i] == x;
}

} // namespace compat_ioctl_rules
