// Same-page merging's rules: the checksum notices a change of any word,
// the tree order is byte-wise over unsigned bytes with the first
// difference deciding, and an unstable item's age wraps with the pass
// number.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <varno/ksm_rules.h>

namespace {

constexpr unsigned int WORDS = 1024;

TEST(KsmRules, ChecksumNoticesAChangeOfAnyWord)
{
	std::vector<u32> page(WORDS, 0x5a5a5a5a);
	const u32 base = ksm_rules::page_checksum(page.data(), WORDS);
	// The same contents elsewhere give the same checksum.
	std::vector<u32> twin(page);
	EXPECT_EQ(ksm_rules::page_checksum(twin.data(), WORDS), base);
	for (unsigned int at : {0u, 1u, 2u, 3u, 511u, 1021u, 1022u, 1023u}) {
		SCOPED_TRACE(at);
		std::vector<u32> changed(page);
		changed[at] ^= 1;
		EXPECT_NE(ksm_rules::page_checksum(changed.data(), WORDS), base);
	}
	// The seed is the merging's own, not the hash tables' default.
	EXPECT_NE(base, jhash2(page.data(), WORDS, JHASH_INITVAL));
	EXPECT_EQ(base, jhash2(page.data(), WORDS, 17));
}

TEST(KsmRules, TreeOrderIsByteWiseWithTheFirstDifferenceDeciding)
{
	struct Case {
		unsigned int at;
		unsigned char a, b;
		int sign;
	} cases[] = {
		{0, 1, 2, -1},
		{0, 2, 1, 1},
		{4095, 0x7f, 0x80, -1}, // unsigned: 0x80 is the larger
		{2048, 0xff, 0x00, 1},
		{100, 9, 9, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.at);
		std::vector<unsigned char> a(4096, 0x33), b(4096, 0x33);
		a[c.at] = c.a;
		b[c.at] = c.b;
		// A later difference the other way does not count.
		if (c.at < 4095) {
			a[4095] = 0xff;
			b[4095] = 0x00;
		}
		const int order = ksm_rules::page_order(a.data(), b.data(), 4096);
		const int want = c.sign ? c.sign : (c.at < 4095 ? 1 : 0);
		EXPECT_EQ((order > 0) - (order < 0), want);
	}
}

TEST(KsmRules, UnstableItemAgeWrapsWithThePassNumber)
{
	struct Case {
		unsigned long entered, now;
		unsigned char age;
	} cases[] = {
		{0, 0, 0}, {0, 1, 1}, {7, 8, 1}, {255, 256, 1}, {255, 255, 0}, {256, 256, 0}, {511, 512, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.now);
		const unsigned long address = ksm_rules::unstable_address(0x7f0000123000UL, c.entered);
		EXPECT_EQ(address & ~0xfffUL, 0x7f0000123000UL);
		EXPECT_TRUE(address & ksm_rules::UNSTABLE_FLAG);
		EXPECT_FALSE(address & ksm_rules::STABLE_FLAG);
		EXPECT_EQ(ksm_rules::unstable_age(c.now, address), c.age);
	}
}

} // namespace
