// The name hash of the security server's symbol tables. Freestanding; the
// kernel's symhash and the host tests use it.
#pragma once

#include <varno/types.h>

// value = rotl32(value, 4) XOR (byte as a signed 8-bit number widened to 32
// bits), over the name's bytes in order from 0; reduced with `size` - 1
// (`size` is a power of two).
constexpr u32 symtab_name_hash(const char *name, u32 size)
{
	u32 value = 0;
	for (const char *p = name; *p; p++) {
		u32 byte = u32(s32(static_cast<signed char>(*p)));
		value = ((value << 4) | (value >> 28)) ^ byte;
	}
	return value & (size - 1);
}
