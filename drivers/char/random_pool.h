// The entropy pools of the random-number driver: their shapes and the
// pure arithmetic on them (mixing, crediting, debiting, folding), kept apart
// from the locking and wake-ups so that it can be checked on its own.
#pragma once

#include <varno/types.h>

// Size and feedback taps of one pool. Entropy is counted in eighths of a
// bit ("fractional bits") inside the pools.
struct poolinfo {
	int poolbitshift, poolwords, poolbytes, poolbits, poolfracbits;
	int tap1, tap2, tap3, tap4, tap5;
};

// Row 0 is the input pool's shape, row 1 the output pools'.
extern const struct poolinfo poolinfo_table[2];
// The mixing function's twist: entry k is the XOR over the set bits b of k
// of the reflected CRC-32 polynomial shifted right by 2 - b.
extern const u32 twist_table[8];

constexpr int ENTROPY_SHIFT = 3; // fractional bits per bit, as a shift
constexpr int OUTPUT_POOL_WORDS = 32;
constexpr int INPUT_POOL_WORDS = 128;
constexpr int EXTRACT_SIZE = 10; // bytes of one output block
// The bound credit_entropy_bits_safe clamps to (either sign).
constexpr int ENTROPY_CREDIT_LIMIT = 0x0fffffff;

// Interrupt timings gathered per CPU before they reach a pool.
struct fast_pool {
	u32 pool[4];
	unsigned long last; // jiffies of the last spill
	u16 count;
	u8 rotate;
	u8 last_timer_intr;
};

// The timing history of one event source.
struct timer_rand_state {
	u64 last_time; // jiffies of the last event
	long last_delta, last_delta2;
	unsigned int dont_count_entropy : 1;
};

// Mixes nbytes of in into the pool words, moving the mixing position
// *add_ptr downwards and turning *input_rotate; with out, also hands back
// the 16 words nearest the new position (the first is the word just
// written).
void mix_pool_words(const struct poolinfo *pi, u32 *pool, u16 *add_ptr, u16 *input_rotate, const void *in,
		    int nbytes, u32 out[16]);

// The four-word mix of an interrupt's sample into a fast pool.
void fast_mix(struct fast_pool *f, const u32 input[4]);

// The estimate that crediting nbits to a pool at orig gives: approaches
// the pool size asymptotically for positive credits. May be negative (the
// caller reports and uses 0); never above poolfracbits.
int credit_estimate(const struct poolinfo *pi, int orig, int nbits);

// How many bytes a debit of nbytes may give out of a pool at orig (see
// account); the new estimate goes to *newcount.
size_t debit_estimate(int orig, bool limit, size_t nbytes, int min, int reserved,
		      int *newcount);

// The last step of an output block: folds the 20-byte state into 10 bytes.
void fold_output_block(const u32 hash[5], u8 out[EXTRACT_SIZE]);

// Bits of entropy a timer event with these differences is credited.
int timer_delta_credit(long delta, long delta2, long delta3);
