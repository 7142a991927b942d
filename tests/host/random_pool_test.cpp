// The entropy pools' arithmetic: mixing, the interrupt fast mix, the
// crediting curve, the debit, the output fold and the timer credit.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "../../drivers/char/random_pool.h"

namespace {

u32 rol(u32 w, unsigned int s)
{
	s &= 31;
	return s ? (w << s) | (w >> (32 - s)) : w;
}

u32 twist(u32 w)
{
	return (w >> 3) ^ twist_table[w & 7];
}

struct Pool {
	const poolinfo *pi;
	std::array<u32, 128> words{};
	u16 add_ptr = 0, input_rotate = 0;

	explicit Pool(int row) : pi(&poolinfo_table[row]) {}
	void mix(const void *in, int n, u32 *out = nullptr)
	{
		mix_pool_words(pi, words.data(), &add_ptr, &input_rotate, in, n, out);
	}
};

TEST(RandomPool, TablesMatchThePolynomials)
{
	const poolinfo &in = poolinfo_table[0], &out = poolinfo_table[1];
	EXPECT_EQ(in.poolwords, 128);
	EXPECT_EQ(in.poolfracbits, 4096 * 8);
	EXPECT_EQ(in.poolbits, in.poolwords * 32);
	EXPECT_EQ(in.poolbytes, in.poolwords * 4);
	EXPECT_EQ((std::array{in.tap1, in.tap2, in.tap3, in.tap4, in.tap5}), (std::array{104, 76, 51, 25, 1}));
	EXPECT_EQ(out.poolwords, 32);
	EXPECT_EQ(out.poolfracbits, 1024 * 8);
	EXPECT_EQ((std::array{out.tap1, out.tap2, out.tap3, out.tap4, out.tap5}), (std::array{26, 19, 14, 7, 1}));
	EXPECT_EQ(1 << in.poolbitshift, in.poolbits);
	EXPECT_EQ(1 << out.poolbitshift, out.poolbits);
	// Entry k folds the reflected CRC-32 polynomial for each set bit.
	for (unsigned int k = 0; k < 8; k++) {
		u32 v = 0;
		for (unsigned int b = 0; b < 3; b++)
			if (k & (1u << b))
				v ^= 0xedb88320u >> (2 - b);
		EXPECT_EQ(twist_table[k], v) << k;
	}
}

TEST(RandomPool, BytesAreSignExtendedBeforeMixing)
{
	struct Case {
		unsigned char byte;
		u32 word;
	} cases[] = {
		{0x00, 0}, {0x01, twist(1)}, {0x7f, twist(0x7f)}, {0x80, twist(0xffffff80)}, {0xff, twist(0xffffffff)},
	};
	for (const Case &c : cases) {
		Pool p(0);
		p.mix(&c.byte, 1);
		EXPECT_EQ(p.words[127], c.word) << int(c.byte);
		EXPECT_EQ(p.add_ptr, 127);
		EXPECT_EQ(p.input_rotate, 7);
	}
}

TEST(RandomPool, MixingUsesTheTapsAndTheRotation)
{
	Pool p(0);
	const unsigned char ones[2] = {1, 1};
	p.mix(ones, 2);
	// Second byte: position 126, rotation 7, only tap 1 (127) is set.
	EXPECT_EQ(p.words[126], twist(rol(1, 7) ^ twist(1)));

	// A full pass: 127 steps of 7 and one of 14 at position 0.
	Pool q(1);
	std::array<unsigned char, 32> zeros{};
	q.mix(zeros.data(), 32);
	EXPECT_EQ(q.add_ptr, 0);
	EXPECT_EQ(q.input_rotate, (31 * 7 + 14) & 31);
}

TEST(RandomPool, OutputWordsStartAtTheWordJustWritten)
{
	Pool p(1);
	for (u32 i = 0; i < 32; i++)
		p.words[i] = 0x1000 + i;
	const unsigned char b = 0x5a;
	u32 out[16];
	p.mix(&b, 1, out);
	EXPECT_EQ(p.add_ptr, 31);
	EXPECT_EQ(out[0], p.words[31]);
	for (unsigned int j = 1; j < 16; j++)
		EXPECT_EQ(out[j], 0x1000u + 31 - j) << j;
}

TEST(RandomPool, FastMixOfZeroesTurnsTheRotation)
{
	fast_pool f{};
	const u32 zero[4] = {};
	fast_mix(&f, zero);
	EXPECT_EQ(f.pool[0] | f.pool[1] | f.pool[2] | f.pool[3], 0u);
	EXPECT_EQ(f.rotate, (14 + 7 + 7 + 7) & 31);
	EXPECT_EQ(f.count, 1);

	fast_pool g{};
	const u32 in[4] = {1, 0, 0, 0};
	fast_mix(&g, in);
	EXPECT_EQ(g.pool[0], twist(1));
	EXPECT_EQ(g.pool[1], twist(g.pool[0]));
	EXPECT_EQ(g.pool[2], twist(g.pool[1]));
	EXPECT_EQ(g.pool[3], twist(g.pool[2]));
}

TEST(RandomPool, CreditingApproachesThePoolSize)
{
	const poolinfo *in = &poolinfo_table[0], *out = &poolinfo_table[1];
	struct Case {
		const poolinfo *pi;
		int orig, nbits, expect;
	} cases[] = {
		{in, 0, 0, 0},
		{in, 1234, 0, 1234},
		// 3/4 of 8/32768 of the empty pool.
		{in, 0, 1, (32768 * 8 * 3) >> 17},
		{in, 0, 64, (32768u * 512 * 3) >> 17},
		{out, 0, 8, (8192 * 64 * 3) >> 15},
		// Negative credits subtract exactly, and may go below zero.
		{in, 1000, -10, 920},
		{in, 100, -20, -60},
	};
	for (const Case &c : cases)
		EXPECT_EQ(credit_estimate(c.pi, c.orig, c.nbits), c.expect) << c.orig << " " << c.nbits;

	for (const poolinfo *pi : {in, out}) {
		const int full = credit_estimate(pi, 0, ENTROPY_CREDIT_LIMIT);
		EXPECT_LE(full, pi->poolfracbits);
		EXPECT_GE(full, pi->poolfracbits - 2);
		EXPECT_EQ(credit_estimate(pi, pi->poolfracbits, 100), pi->poolfracbits);
		// Never more than the exact credit.
		EXPECT_LE(credit_estimate(pi, 0, 100), 800);
	}
}

TEST(RandomPool, DebitRespectsLimitMinimumAndReserve)
{
	struct Case {
		int orig;
		bool limit;
		size_t nbytes;
		int min, reserved;
		size_t expect_n;
		int expect_count;
	} cases[] = {
		{64 * 10, true, 20, 0, 0, 10, 0},
		{64 * 10 + 7, true, 4, 0, 0, 4, 64 * 6 + 7},
		{64 * 10, true, 20, 0, 2, 8, 128},
		{64 * 10, true, 20, 9, 2, 0, 640},
		{64 * 10, true, 20, 0, 12, 0, 640},
		// Without the limit the whole request is given; the estimate
		// stops at zero.
		{64 * 10, false, 100, 0, 0, 100, 0},
		{64 * 10, false, 3, 0, 0, 3, 64 * 7},
		{-5, false, 3, 0, 0, 3, 0},
		{-5, true, 3, 0, 0, 0, 0},
	};
	for (const Case &c : cases) {
		int count = 12345;
		EXPECT_EQ(debit_estimate(c.orig, c.limit, c.nbytes, c.min, c.reserved, &count), c.expect_n)
			<< c.orig << " " << c.nbytes;
		EXPECT_EQ(count, c.expect_count) << c.orig << " " << c.nbytes;
	}
}

TEST(RandomPool, OutputBlockFoldsTheState)
{
	const u32 hash[5] = {1, 2, 3, 4, 5};
	u8 out[EXTRACT_SIZE];
	fold_output_block(hash, out);
	const u8 expect[EXTRACT_SIZE] = {0x05, 0, 0, 0, 0x07, 0, 0, 0, 0x03, 0x00};
	EXPECT_EQ(0, memcmp(out, expect, EXTRACT_SIZE));

	const u32 h2[5] = {0, 0, 0x12345678, 0, 0};
	fold_output_block(h2, out);
	const u32 w2 = 0x12345678u ^ 0x56781234u;
	EXPECT_EQ(out[8], w2 & 0xff);
	EXPECT_EQ(out[9], (w2 >> 8) & 0xff);
}

TEST(RandomPool, TimerCreditCountsTheSmallestDifference)
{
	struct Case {
		long d1, d2, d3;
		int bits;
	} cases[] = {
		{0, 0, 0, 0},   {1, 1, 1, 0},      {2, 5, 9, 1},          {100, 200, 300, 6},
		{-100, 50, -80, 5}, {4096, 5000, 8000, 11}, {1L << 40, 1L << 40, 1L << 40, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(timer_delta_credit(c.d1, c.d2, c.d3), c.bits) << c.d1 << " " << c.d2 << " " << c.d3;
}

} // namespace
