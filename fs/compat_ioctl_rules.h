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
	// Xen store device ('B'): no argument.
	0x4200, 0x4201,
	// Keyboard and console ('K'): values, ints, bytes and records of
	// bytes, shorts and 32-bit words. The font and Unicode-map records
	// with pointers (0x4B66, 0x4B67, 0x4B6B, 0x4B6C, 0x4B72) are the
	// console's own translation.
	0x4B2F, 0x4B30, 0x4B31, 0x4B32, 0x4B33, 0x4B34, 0x4B35, 0x4B36, 0x4B37, 0x4B3A, 0x4B3B, 0x4B3C,
	0x4B3D, 0x4B40, 0x4B41, 0x4B44, 0x4B45, 0x4B46, 0x4B47, 0x4B48, 0x4B49, 0x4B4A, 0x4B4B, 0x4B4C,
	0x4B4D, 0x4B4E, 0x4B52, 0x4B60, 0x4B61, 0x4B62, 0x4B63, 0x4B64, 0x4B65, 0x4B68, 0x4B69, 0x4B6A,
	0x4B6D, 0x4B70, 0x4B71, 0x4BFA, 0x4BFB,
	// Machine-check log ('M'): record length, log length, flags.
	0x80044D01, 0x80044D02, 0x80044D03,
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
	// Virtual terminals ('V'): values and records of shorts and 32-bit
	// words.
	0x5600, 0x5601, 0x5602, 0x5603, 0x5605, 0x5606, 0x5607, 0x5608, 0x5609, 0x560A, 0x560B, 0x560C,
	0x560D, 0x560E, 0x560F,
	// Watchdogs ('W'): the 40-byte support record and ints.
	0x80285700, 0x80045701, 0x80045702, 0x80045704, 0x80045705, 0xC0045706, 0x80045707, 0x8004570A,
	// File-system freeze and thaw ('X').
	0xC0045877, 0xC0045878,
	// Extent map ('f').
	0xC020660B,
	// Real-time clock ('p'): the switches and the time and wake-alarm
	// records of ints and bytes. The frequency and epoch commands carry
	// a long and are translated.
	0x7001, 0x7002, 0x7003, 0x7004, 0x7005, 0x7006, 0x40247007, 0x80247008, 0x80247009, 0x4024700A,
	0x4028700F, 0x80287010,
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
