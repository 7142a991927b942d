// General-purpose fast hashes for hash tables, replaceable by the
// architecture with faster ones at start-up.
#pragma once

#include <varno/types.h>

// The 64-bit golden-ratio multiplier of the table hashes.
inline constexpr u64 GOLDEN_RATIO_PRIME_64 = 0x9e37fffffffc0001ULL;

// The bucket of val in a table of 2^bits (bits 1 to 64): the top bits of
// val times the multiplier, wrapping.
constexpr u64 hash_64(u64 val, unsigned int bits)
{
	return (val * GOLDEN_RATIO_PRIME_64) >> (64 - bits);
}

// The same for an address.
inline unsigned long hash_ptr(const void *ptr, unsigned int bits)
{
	return static_cast<unsigned long>(hash_64(reinterpret_cast<unsigned long>(ptr), bits));
}

struct fast_hash_ops {
	// length in bytes
	u32 (*hash)(const void *data, u32 len, u32 seed);
	// length in 32-bit words
	u32 (*hash2)(const u32 *data, u32 len, u32 seed);
};

extern "C" {
// Written once at start-up (hashlib_init), before any user.
extern struct fast_hash_ops arch_hash_ops;

u32 arch_fast_hash(const void *data, u32 len, u32 seed);
u32 arch_fast_hash2(const u32 *data, u32 len, u32 seed);

// The architecture's hashes, when the processor has something better than
// the portable ones: replaces both operations or leaves them alone.
void setup_arch_fast_hash(struct fast_hash_ops *ops);
}
