// Bit operations: single bits (atomic and not), bit scans, population
// counts, rotations and the bit search over arrays of unsigned long.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>
#include <asm/bitops.h>

#define BITS_PER_BYTE 8
#define BITS_PER_LONG 64
#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)

// Words needed for a bit array of `nbits`.
constexpr unsigned long BITS_TO_LONGS(unsigned long nbits)
{
	return (nbits + BITS_PER_LONG - 1) / BITS_PER_LONG;
}

extern "C" {
// Population counts by the parallel-sum method.
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);

// Bit search over an array of unsigned long; `size` in bits. Each returns
// `size` when nothing is found; bits at and above `size` never count.
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
				 unsigned long offset);
unsigned long find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);
}

static inline unsigned int hweight8(unsigned int w) { return __sw_hweight8(w); }
static inline unsigned int hweight16(unsigned int w) { return __sw_hweight16(w); }
static inline unsigned int hweight32(unsigned int w) { return __sw_hweight32(w); }
static inline unsigned long hweight64(u64 w) { return __sw_hweight64(w); }
static inline unsigned long hweight_long(unsigned long w) { return __sw_hweight64(w); }

// Rotations take their count modulo the width, so a count of 0 (or of the
// width) gives the word back.
constexpr u32 rol32(u32 word, unsigned int shift)
{
	return (word << (shift & 31)) | (word >> ((-shift) & 31));
}

constexpr u32 ror32(u32 word, unsigned int shift)
{
	return (word >> (shift & 31)) | (word << ((-shift) & 31));
}

constexpr u64 rol64(u64 word, unsigned int shift)
{
	return (word << (shift & 63)) | (word >> ((-shift) & 63));
}

constexpr u64 ror64(u64 word, unsigned int shift)
{
	return (word >> (shift & 63)) | (word << ((-shift) & 63));
}

// Bit number of the highest set bit counted from 1 (0 for 0), for any width.
static inline int fls_long(unsigned long l)
{
	return fls64(l);
}

// The base-2 logarithm of a power of two, rounded down otherwise.
static inline unsigned long __ilog2_u64(u64 n)
{
	return fls64(n) - 1;
}

#define for_each_set_bit(bit, addr, size)                                          \
	for ((bit) = find_first_bit((addr), (size)); (bit) < (size);               \
	     (bit) = find_next_bit((addr), (size), (bit) + 1))

#define for_each_set_bit_from(bit, addr, size)                                     \
	for ((bit) = find_next_bit((addr), (size), (bit)); (bit) < (size);         \
	     (bit) = find_next_bit((addr), (size), (bit) + 1))

#define for_each_clear_bit(bit, addr, size)                                        \
	for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size);          \
	     (bit) = find_next_zero_bit((addr), (size), (bit) + 1))

#define for_each_clear_bit_from(bit, addr, size)                                   \
	for ((bit) = find_next_zero_bit((addr), (size), (bit)); (bit) < (size);    \
	     (bit) = find_next_zero_bit((addr), (size), (bit) + 1))
