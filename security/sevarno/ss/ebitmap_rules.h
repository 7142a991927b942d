// Arithmetic of the security server's extensible bitmaps: node geometry,
// where a bit lives inside a node, and the checks the file reader makes on
// each map entry. Freestanding; the kernel's bitmap code and the host tests
// both use these routines.
#pragma once

#include <varno/types.h>

// One node covers EBITMAP_SIZE bits in EBITMAP_UNIT_NUMS words of
// EBITMAP_UNIT_SIZE bits; a node's start bit is a multiple of EBITMAP_SIZE.
inline constexpr u32 EBITMAP_UNIT_SIZE = 64;
inline constexpr u32 EBITMAP_UNIT_NUMS = 6;
inline constexpr u32 EBITMAP_SIZE = EBITMAP_UNIT_SIZE * EBITMAP_UNIT_NUMS;
static_assert(EBITMAP_SIZE == 384);

// The start bit of the node that holds `bit`.
constexpr u32 ebitmap_node_start(u32 bit)
{
	return bit - bit % EBITMAP_SIZE;
}

// Word index and bit within the word of absolute bit `bit` in a node that
// starts at `startbit` (the caller has checked the bit is in range).
constexpr u32 ebitmap_node_index(u32 bit, u32 startbit)
{
	return (bit - startbit) / EBITMAP_UNIT_SIZE;
}

constexpr u32 ebitmap_node_offset(u32 bit, u32 startbit)
{
	return (bit - startbit) % EBITMAP_UNIT_SIZE;
}

// True when `bit` lies in the node that starts at `startbit`.
constexpr bool ebitmap_node_covers(u32 startbit, u32 bit)
{
	return bit >= startbit && bit - startbit < EBITMAP_SIZE;
}

// `highbit` is 32 bits wide, so the last node a bitmap can hold ends here:
// the node that would hold a bit at or above this limit would end past 2^32.
inline constexpr u32 EBITMAP_HIGHBIT_LIMIT = ebitmap_node_start(0xffffffffU);

// True when `bit` lies in a node that ends within 32 bits.
constexpr bool ebitmap_bit_storable(unsigned long bit)
{
	return bit < EBITMAP_HIGHBIT_LIMIT;
}

// The file form's high bit rounded up to whole nodes (0 stays 0). A value
// that would pass 2^32 is left at the last whole node below it, which every
// map entry is then checked against.
constexpr u32 ebitmap_round_highbit(u32 highbit)
{
	u64 rounded = (u64(highbit) + EBITMAP_SIZE - 1) / EBITMAP_SIZE * EBITMAP_SIZE;
	if (rounded > EBITMAP_HIGHBIT_LIMIT)
		rounded = EBITMAP_HIGHBIT_LIMIT;
	return u32(rounded);
}

// What the reader thinks of one map entry's start bit.
enum class EbitmapEntryCheck {
	ok,
	misaligned,   // not a multiple of the map unit
	beyond_end,   // above the rounded high bit minus one unit
};

constexpr EbitmapEntryCheck ebitmap_check_entry(u32 startbit, u32 rounded_highbit)
{
	if (startbit % EBITMAP_UNIT_SIZE)
		return EbitmapEntryCheck::misaligned;
	if (startbit > rounded_highbit - EBITMAP_UNIT_SIZE)
		return EbitmapEntryCheck::beyond_end;
	return EbitmapEntryCheck::ok;
}

// The start bit of the 64-bit unit that holds `bit`, and one past the last
// written bit rounded up to a whole unit (the writer's high bit).
constexpr u32 ebitmap_unit_start(u32 bit)
{
	return bit - bit % EBITMAP_UNIT_SIZE;
}

constexpr u32 ebitmap_write_highbit(u32 last_set_bit)
{
	return ebitmap_unit_start(last_set_bit) + EBITMAP_UNIT_SIZE;
}

// Number of the highest set bit of a non-zero word (0..63).
constexpr u32 ebitmap_word_last_bit(u64 word)
{
	return 63 - u32(__builtin_clzll(word));
}
