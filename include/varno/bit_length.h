// The number of bits needed to write a value: 0 for 0, else one more than
// the index of its highest set bit. Usable in constant expressions and in
// host tests, so the arithmetic that depends on it is tested as the kernel
// runs it.
#pragma once

#include <varno/types.h>

constexpr int bit_length(u64 v)
{
	return v ? 64 - __builtin_clzll(v) : 0;
}

static_assert(bit_length(0) == 0);
static_assert(bit_length(1) == 1);
static_assert(bit_length(0x80) == 8);
static_assert(bit_length(~0ULL) == 64);
