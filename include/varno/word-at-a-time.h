// Finding a zero byte in a 64-bit little-endian word without a loop.
#pragma once

constexpr unsigned long WORD_ONE_BITS = 0x0101010101010101UL;
constexpr unsigned long WORD_HIGH_BITS = 0x8080808080808080UL;

// Non-zero exactly when w holds a zero byte; the lowest set bit marks the
// first one (higher bits may be false alarms).
static constexpr unsigned long word_zero_bytes(unsigned long w)
{
	return (w - WORD_ONE_BITS) & ~w & WORD_HIGH_BITS;
}

// The index of the first zero byte, from a non-zero word_zero_bytes mask:
// the bytes below it, counted by multiplying their low bits by the
// constant 0x0001020304050608 and taking the top byte.
static constexpr unsigned long word_first_zero(unsigned long zero)
{
	unsigned long below = ((zero - 1) & ~zero) >> 7;
	return (below * 0x0001020304050608UL) >> 56;
}
static_assert(word_first_zero(word_zero_bytes(0x6f6c6c6568UL)) == 5);
static_assert(word_first_zero(word_zero_bytes(0x0UL)) == 0);
static_assert(word_first_zero(word_zero_bytes(0x00ffffffffffffffUL)) == 7);
static_assert(word_first_zero(word_zero_bytes(0x0100000000000001UL)) == 1);
