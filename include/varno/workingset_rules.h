// The shadow entry an evicted file page leaves in its slot, and the
// refault distance taken from it; free of kernel state so that a test can
// build an entry for any clock value. mm/workingset.cpp packs and reads
// entries with these routines.
#pragma once

#include <varno/pagemap.h>

namespace workingset_rules {

// Bit 1 marks the entry exceptional, bits 2-3 hold the zone index,
// bits 4-9 the node, bits 10-63 the eviction clock.
inline constexpr unsigned int ZONES_SHIFT_BITS = 2;
inline constexpr unsigned int NODES_SHIFT_BITS = 6;
inline constexpr unsigned int EVICTION_SHIFT =
	RADIX_TREE_EXCEPTIONAL_SHIFT + ZONES_SHIFT_BITS + NODES_SHIFT_BITS;
inline constexpr unsigned long EVICTION_MASK = ~0UL >> EVICTION_SHIFT;
static_assert(EVICTION_SHIFT == 10 && EVICTION_MASK == (1UL << 54) - 1);

constexpr unsigned long pack_shadow(unsigned long eviction, int nid, int zid)
{
	eviction = (eviction << NODES_SHIFT_BITS) | static_cast<unsigned long>(nid);
	eviction = (eviction << ZONES_SHIFT_BITS) | static_cast<unsigned long>(zid);
	eviction = eviction << RADIX_TREE_EXCEPTIONAL_SHIFT;
	return eviction | RADIX_TREE_EXCEPTIONAL_ENTRY;
}

struct unpacked_shadow {
	int nid;
	int zid;
	unsigned long eviction;
};

constexpr unpacked_shadow unpack_shadow(unsigned long entry)
{
	entry >>= RADIX_TREE_EXCEPTIONAL_SHIFT;
	const int zid = static_cast<int>(entry & ((1UL << ZONES_SHIFT_BITS) - 1));
	entry >>= ZONES_SHIFT_BITS;
	const int nid = static_cast<int>(entry & ((1UL << NODES_SHIFT_BITS) - 1));
	entry >>= NODES_SHIFT_BITS;
	return unpacked_shadow{nid, zid, entry};
}

static_assert(pack_shadow(5, 3, 2) == ((((5UL << 6 | 3) << 2 | 2) << 2) | 2));
static_assert(unpack_shadow(pack_shadow(EVICTION_MASK, 63, 3)).eviction == EVICTION_MASK);
static_assert(unpack_shadow(pack_shadow(77, 1, 2)).nid == 1 && unpack_shadow(pack_shadow(77, 1, 2)).zid == 2);

// Pages evicted or activated since the shadow was left, modulo the
// clock's width (a wrapped clock gives a false short distance).
constexpr unsigned long refault_distance(unsigned long now, unsigned long eviction)
{
	return (now - eviction) & EVICTION_MASK;
}
static_assert(refault_distance(3, EVICTION_MASK) == 4);

} // namespace workingset_rules
