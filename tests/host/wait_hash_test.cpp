// The bit-wait hash: which of a zone's 2^bits queues a (word, bit) pair
// sleeps on.
#include <gtest/gtest.h>

#include <set>

#include "trees_kernel.h"

namespace {

struct HashCase {
	unsigned long word;
	int bit;
	unsigned int bits;
	unsigned long index;
};

// Worked out apart, with unbounded integers: ((word << 6) | bit) times
// 0x9e37fffffffc0001 modulo 2^64, its top `bits` bits.
const HashCase hash_cases[] = {
	{0xffff880007c0c660UL, 3, 12, 424},
	{0xffff880007c0c660UL, 4, 12, 2955},
	{0xffff880007c0c668UL, 3, 12, 2216},
	{0x1000UL, 0, 12, 4095},
	{0xffffffff81196460UL, 63, 12, 772},
};

TEST(BitWaitHash, MatchesTheMultiplicativeHash)
{
	for (const HashCase &c : hash_cases)
		EXPECT_EQ(wait_table_hash(c.word, c.bit, c.bits), c.index) << std::hex << c.word << " bit " << c.bit;
}

TEST(BitWaitHash, StaysInsideTheTable)
{
	for (unsigned int bits = 1; bits <= 16; bits++)
		for (int bit = 0; bit < 64; bit++)
			EXPECT_LT(wait_table_hash(0xffff880012345678UL + bit * 8UL, bit, bits), 1UL << bits);
}

// The bits of one word, and neighbouring words, spread over the table
// rather than piling onto a few queues.
TEST(BitWaitHash, SpreadsTheBitsOfNeighbouringWords)
{
	std::set<unsigned long> used;
	for (unsigned long w = 0; w < 16; w++)
		for (int bit = 0; bit < 64; bit++)
			used.insert(wait_table_hash(0xffff880007c00000UL + w * 8, bit, 12));
	// 1024 pairs into 4096 queues: at most two share a queue on average.
	EXPECT_GE(used.size(), 512U);
}

} // namespace
