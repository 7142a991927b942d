// The arithmetic of the entropy pools: the mixing function, the fast mix of
// interrupt samples, the crediting curve, the debit and the output fold.
// Nothing here locks or sleeps; random.cpp supplies both.
#include "random_pool.h"

#include <varno/bitops.h>
#include <varno/string.h>

// The feedback polynomials x^128 + x^104 + x^76 + x^51 + x^25 + x + 1 and
// x^32 + x^26 + x^19 + x^14 + x^7 + x + 1.
constinit const struct poolinfo poolinfo_table[2] = {
	{12, 128, 512, 4096, 32768, 104, 76, 51, 25, 1},
	{10, 32, 128, 1024, 8192, 26, 19, 14, 7, 1},
};

namespace {

constexpr u32 crc32_reflected_poly = 0xedb88320;

constexpr u32 twist_entry(unsigned int k)
{
	u32 v = 0;
	for (unsigned int b = 0; b < 3; b++)
		if (k & (1u << b))
			v ^= crc32_reflected_poly >> (2 - b);
	return v;
}

} // namespace

constinit const u32 twist_table[8] = {
	0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
	0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278,
};
static_assert(twist_entry(1) == 0x3b6e20c8 && twist_entry(2) == 0x76dc4190 &&
	      twist_entry(3) == 0x4db26158 && twist_entry(4) == 0xedb88320 &&
	      twist_entry(5) == 0xd6d6a3e8 && twist_entry(6) == 0x9b64c2b0 &&
	      twist_entry(7) == 0xa00ae278);

static_assert(INPUT_POOL_WORDS == 128 && OUTPUT_POOL_WORDS == 32);

static inline u32 twist(u32 w)
{
	return (w >> 3) ^ twist_table[w & 7];
}

void mix_pool_words(const struct poolinfo *pi, u32 *pool, u16 *add_ptr, u16 *input_rotate_p, const void *in,
		    int nbytes, u32 out[16])
{
	const unsigned long wordmask = static_cast<unsigned long>(pi->poolwords) - 1;
	// The taps stay in registers: the five reads of each step are written
	// out rather than looped over.
	const unsigned long tap1 = static_cast<unsigned long>(pi->tap1), tap2 = static_cast<unsigned long>(pi->tap2),
			    tap3 = static_cast<unsigned long>(pi->tap3), tap4 = static_cast<unsigned long>(pi->tap4),
			    tap5 = static_cast<unsigned long>(pi->tap5);
	const s8 *bytes = static_cast<const s8 *>(in);
	// Kept unreduced in the loop: rol32 takes its count modulo 32, so
	// only the value stored back needs reducing.
	unsigned int input_rotate = *input_rotate_p;
	unsigned long i = *add_ptr;

	for (int k = 0; k < nbytes; k++) {
		// The byte is sign-extended on purpose: bytes 0x80 to 0xff
		// spread into every bit of the word.
		u32 w = rol32(static_cast<u32>(static_cast<s32>(bytes[k])), input_rotate);
		i = (i - 1) & wordmask;
		w ^= pool[i] ^ pool[(i + tap1) & wordmask] ^ pool[(i + tap2) & wordmask] ^
		     pool[(i + tap3) & wordmask] ^ pool[(i + tap4) & wordmask] ^ pool[(i + tap5) & wordmask];
		pool[i] = twist(w);
		// A little more rotation on each wrap, so that successive passes
		// over the pool do not line bits up the same way.
		input_rotate += 7;
		if (unlikely(!i))
			input_rotate += 7;
	}

	*input_rotate_p = static_cast<u16>(input_rotate & 31);
	*add_ptr = static_cast<u16>(i);

	if (out)
		for (unsigned long j = 0; j < 16; j++)
			out[j] = pool[(i - j) & wordmask];
}

void fast_mix(struct fast_pool *f, const u32 input[4])
{
	u32 *pool = f->pool;
	unsigned int rot = f->rotate;
	u32 w;

	w = rol32(input[0], rot) ^ pool[0] ^ pool[3];
	pool[0] = twist(w);
	rot = (rot + 14) & 31;
	w = rol32(input[1], rot) ^ pool[1] ^ pool[0];
	pool[1] = twist(w);
	rot = (rot + 7) & 31;
	w = rol32(input[2], rot) ^ pool[2] ^ pool[1];
	pool[2] = twist(w);
	rot = (rot + 7) & 31;
	w = rol32(input[3], rot) ^ pool[3] ^ pool[2];
	pool[3] = twist(w);
	rot = (rot + 7) & 31;

	f->rotate = static_cast<u8>(rot);
	f->count++;
}

int credit_estimate(const struct poolinfo *pi, int orig, int nbits)
{
	const int pool_size = pi->poolfracbits;
	const int nfrac = nbits << ENTROPY_SHIFT;
	int count = orig;

	if (nfrac < 0) {
		count = orig + nfrac;
	} else {
		// Each step adds 3/4 of chunk/size of what the pool still lacks,
		// never more than half the pool at a time, so the estimate stays
		// below what an exact credit would give and the loop ends within
		// a few rounds of full.
		const unsigned int s = static_cast<unsigned int>(pi->poolbitshift) + ENTROPY_SHIFT + 2;
		int left = nfrac;
		do {
			const int chunk = left < pool_size / 2 ? left : pool_size / 2;
			const u32 add = (static_cast<u32>(pool_size - count) * static_cast<u32>(chunk) * 3) >> s;
			count += static_cast<int>(add);
			left -= chunk;
		} while (count < pool_size - 2 && left);
	}

	if (count > pool_size)
		count = pool_size;
	return count;
}

size_t debit_estimate(int orig, bool limit, size_t nbytes, int min, int reserved, int *newcount)
{
	size_t n = nbytes;

	if (limit) {
		const long have = (static_cast<long>(orig) >> (ENTROPY_SHIFT + 3)) - reserved;
		const size_t avail = have > 0 ? static_cast<size_t>(have) : 0;
		if (n > avail)
			n = avail;
	}
	if (n < static_cast<size_t>(min < 0 ? 0 : min))
		n = 0;

	if (orig < 0) {
		*newcount = 0;
	} else {
		const unsigned long debit = n << (ENTROPY_SHIFT + 3);
		*newcount = static_cast<unsigned long>(orig) > debit ? static_cast<int>(orig - static_cast<long>(debit)) : 0;
	}
	return n;
}

void fold_output_block(const u32 hash[5], u8 out[EXTRACT_SIZE])
{
	// Folded straight into out, so that no second copy of the block is
	// left on the stack to erase. The last two bytes are the first two
	// of the folded third word in memory order, its low half.
	static_assert(EXTRACT_SIZE == 10);
	const u32 w0 = hash[0] ^ hash[3], w1 = hash[1] ^ hash[4];
	const u16 w2 = static_cast<u16>(hash[2] ^ rol32(hash[2], 16));
	memcpy(out, &w0, sizeof(w0));
	memcpy(out + 4, &w1, sizeof(w1));
	memcpy(out + 8, &w2, sizeof(w2));
}

int timer_delta_credit(long delta, long delta2, long delta3)
{
	auto magnitude = [](long v) { return v < 0 ? -static_cast<unsigned long>(v) : static_cast<unsigned long>(v); };
	unsigned long m = magnitude(delta);
	if (magnitude(delta2) < m)
		m = magnitude(delta2);
	if (magnitude(delta3) < m)
		m = magnitude(delta3);
	// The smallest difference, halved, counted by its highest set bit
	// (only the low 32 bits), at most 11 bits.
	const u32 low = static_cast<u32>(m >> 1);
	const int bits = low ? 32 - __builtin_clz(low) : 0;
	return bits < 11 ? bits : 11;
}
