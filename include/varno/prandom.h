// Fast pseudo-random numbers: L'Ecuyer's maximally equidistributed
// combined Tausworthe generator (period about 2^113), one state per
// processor. Not for secrets.
#pragma once

#include <varno/types.h>

// Valid states have s1 >= 2, s2 >= 8, s3 >= 16 and s4 >= 128.
struct rnd_state {
	u32 s1, s2, s3, s4;
};

// The step of a linear congruential sequence: cheap and fixed by its seed,
// so that one flow's choices among equals repeat.
constexpr u32 next_pseudo_random32(u32 seed) { return seed * 1664525 + 1013904223; }

// val scaled into [0, ep_ro) by a 64-bit product.
constexpr u32 reciprocal_scale(u32 val, u32 ep_ro) { return static_cast<u32>((static_cast<u64>(val) * ep_ro) >> 32); }

extern "C" {
u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes);

// The same on the current processor's state.
u32 prandom_u32(void);
void prandom_bytes(void *buf, size_t bytes);

// Mixes 32 bits of entropy into every processor's state.
void prandom_seed(u32 entropy);
// Reseeds every state from the entropy pool, even when that was done before.
void prandom_reseed_late(void);
}
