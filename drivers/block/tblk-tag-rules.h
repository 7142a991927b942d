// tblk's own integrity tuple ("tblk-tag"): 8 bytes per interval, the
// CRC-32 of the interval's data and the low 32 bits of its first sector,
// both little-endian; kept free of kernel state so that it is checked on
// its own.
#pragma once

#include <varno/crc32.h>
#include <varno/types.h>

namespace tblk_tag {

constexpr unsigned short TUPLE_SIZE = 8;

// The CRC-32 of an interval's data (the usual reflected polynomial,
// starting from all ones and inverted at the end).
inline u32 data_crc(const void *data, unsigned int len)
{
	return crc32_le(~0U, static_cast<const unsigned char *>(data), len) ^ ~0U;
}

constexpr void put_le32(u8 *p, u32 v)
{
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<u8>(v >> (8 * i));
}

constexpr u32 get_le32(const u8 *p)
{
	return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
	       static_cast<u32>(p[3]) << 24;
}

// Writes the tuple of an interval whose data has `crc` and which starts
// at `sector`.
constexpr void encode(u8 *tuple, u32 crc, sector_t sector)
{
	put_le32(tuple, crc);
	put_le32(tuple + 4, static_cast<u32>(sector));
}

// Whether `tuple` is the one of such an interval.
constexpr bool matches(const u8 *tuple, u32 crc, sector_t sector)
{
	return get_le32(tuple) == crc && get_le32(tuple + 4) == static_cast<u32>(sector);
}

// Spoils a stored tuple so that no data matches it any more: its CRC is
// inverted.
constexpr void corrupt(u8 *tuple)
{
	put_le32(tuple, ~get_le32(tuple));
}

} // namespace tblk_tag
