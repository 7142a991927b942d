// Geometry of the SID table: 128 chains indexed by SID AND 127 and a
// three-entry move-to-front cache.
// Freestanding; the kernel's table and the host tests use it.
#pragma once

#include <varno/types.h>

inline constexpr u32 SIDTAB_HASH_BITS = 7;
inline constexpr u32 SIDTAB_SIZE = 1U << SIDTAB_HASH_BITS;
inline constexpr u32 SIDTAB_HASH_MASK = SIDTAB_SIZE - 1;
inline constexpr unsigned SIDTAB_CACHE_LEN = 3;
static_assert(SIDTAB_SIZE == 128);

// The highest SID; the table never gives it out.
inline constexpr u32 SIDTAB_SID_LIMIT = 0xffffffffU;

constexpr u32 sidtab_hash(u32 sid)
{
	return sid & SIDTAB_HASH_MASK;
}
