// Conversions between host order (little-endian x86) and network order.
#pragma once

#include <varno/types.h>

constexpr u16 htons(u16 x) { return __builtin_bswap16(x); }
constexpr u16 ntohs(u16 x) { return __builtin_bswap16(x); }
constexpr u32 htonl(u32 x) { return __builtin_bswap32(x); }
constexpr u32 ntohl(u32 x) { return __builtin_bswap32(x); }

// Words of a fixed order read byte by byte, so that they may start at any
// address of a packet, a disk label, an archive or a table.
constexpr u16 get_le16(const u8 *p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
constexpr u32 get_le32(const u8 *p)
{
	return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
	       (static_cast<u32>(p[3]) << 24);
}
constexpr u64 get_le64(const u8 *p) { return get_le32(p) | (static_cast<u64>(get_le32(p + 4)) << 32); }
constexpr u16 get_be16(const u8 *p) { return static_cast<u16>((p[0] << 8) | p[1]); }
constexpr u32 get_be32(const u8 *p)
{
	return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) |
	       static_cast<u32>(p[3]);
}
constexpr u64 get_be64(const u8 *p) { return (static_cast<u64>(get_be32(p)) << 32) | get_be32(p + 4); }
