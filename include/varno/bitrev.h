// Bit reversal of bytes, 16-bit and 32-bit values.
#pragma once

#include <varno/types.h>

extern "C" {
// Entry i is i with its eight bits in reverse order.
extern const u8 byte_rev_table[256];
u16 bitrev16(u16 x);
u32 bitrev32(u32 x);
}

static inline u8 bitrev8(u8 byte)
{
	return byte_rev_table[byte];
}
