// Square roots, divisors, reciprocal division, BCD, UUIDs, MAC addresses
// and the built-in fonts.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "kapi.h"

#include <varno/font.h>
#include <varno/math64.h>
#include <varno/net_utils.h>
#include <varno/reciprocal_div.h>
#include <varno/prandom.h>
#include <varno/uuid.h>

#include "libmisc_support.h"

namespace {

TEST(IntSqrt, LargestRootNotAboveX)
{
	struct {
		unsigned long x, root;
	} cases[] = {
		{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}, {17, 4},
		{~0UL, 4294967295UL},
		{0xfffffffe00000001UL, 0xffffffffUL},		// (2^32 - 1)^2
		{0xfffffffe00000000UL, 0xfffffffeUL},		// one less
		{1UL << 62, 1UL << 31},
	};
	for (const auto &c : cases)
		EXPECT_EQ(int_sqrt(c.x), c.root) << c.x;

	std::mt19937_64 rng(1);
	for (int i = 0; i < 10000; i++) {
		unsigned long x = rng() >> (rng() % 64);
		unsigned long r = int_sqrt(x);
		EXPECT_LE(static_cast<unsigned __int128>(r) * r, x);
		EXPECT_GT(static_cast<unsigned __int128>(r + 1) * (r + 1), x);
	}
}

TEST(GcdLcm, EdgeValues)
{
	struct {
		unsigned long a, b, gcd, lcm;
	} cases[] = {
		{12, 18, 6, 36},   {18, 12, 6, 36}, {0, 5, 5, 5},   {5, 0, 5, 5}, {0, 0, 0, 0},
		{7, 13, 1, 91},    {1, 1, 1, 1},    {48, 48, 48, 48},
		// The product wraps but the multiple fits: it must come out right.
		{1UL << 40, 1UL << 40, 1UL << 40, 1UL << 40},
		{6UL << 40, 4UL << 40, 2UL << 40, 12UL << 40},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(gcd(c.a, c.b), c.gcd) << c.a << "," << c.b;
		EXPECT_EQ(lcm(c.a, c.b), c.lcm) << c.a << "," << c.b;
	}
}

TEST(ReciprocalDivide, ExactForAllDividends)
{
	struct reciprocal_value one = reciprocal_value(1);
	EXPECT_EQ(one.m, 1u);
	EXPECT_EQ(one.sh1, 0);
	EXPECT_EQ(one.sh2, 0);
	EXPECT_EQ(reciprocal_divide(100, reciprocal_value(7)), 14u);

	const u32 divisors[] = {1, 2, 3, 5, 7, 10, 16, 17, 100, 641, 65535, 65536, 65537,
				0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe, 0xffffffff};
	const u32 dividends[] = {0, 1, 2, 6, 99, 100, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
	std::mt19937 rng(2);
	for (u32 d : divisors) {
		struct reciprocal_value R = reciprocal_value(d);
		for (u32 a : dividends)
			EXPECT_EQ(reciprocal_divide(a, R), a / d) << a << " / " << d;
		for (int i = 0; i < 2000; i++) {
			u32 a = rng();
			EXPECT_EQ(reciprocal_divide(a, R), a / d) << a << " / " << d;
		}
	}
	for (int i = 0; i < 2000; i++) {
		u32 d = rng() >> (rng() % 32);
		if (!d)
			continue;
		u32 a = rng();
		EXPECT_EQ(reciprocal_divide(a, reciprocal_value(d)), a / d) << a << " / " << d;
	}
}

TEST(IterDiv, QuotientAndRemainder)
{
	u64 rem = 0;
	EXPECT_EQ(iter_div_u64_rem(3000000123ULL, 1000000000, &rem), 3u);
	EXPECT_EQ(rem, 123u);
	EXPECT_EQ(iter_div_u64_rem(5, 7, &rem), 0u);
	EXPECT_EQ(rem, 5u);
	EXPECT_EQ(iter_div_u64_rem(14, 7, &rem), 2u);
	EXPECT_EQ(rem, 0u);
}

TEST(Bcd, BothDirections)
{
	EXPECT_EQ(_bcd2bin(0x59), 59u);
	EXPECT_EQ(_bin2bcd(59), 0x59);
	EXPECT_EQ(bcd2bin(0x00), 0u);
	EXPECT_EQ(bin2bcd(99), 0x99);
	for (unsigned v = 0; v < 100; v++)
		EXPECT_EQ(_bcd2bin(_bin2bcd(v)), v);
}

TEST(MacPton, SixColonSeparatedPairs)
{
	struct {
		const char *text;
		bool ok;
	} cases[] = {
		{"00:1a:2B:3c:4D:5e", true},
		{"00:1a:2B:3c:4D:5e and more", true},
		{"00-1a-2B-3c-4D-5e", false},
		{"00:1a:2B:3c:4D:5", false},
		{"00:1a:2B:3c:4D", false},
		{"00:1a:2B:3c:4D:5g", false},
		{"0:01a:2B:3c:4D:5e", false},
		{"", false},
	};
	for (const auto &c : cases) {
		// Exactly sized: nothing past the terminator is read.
		std::string text = c.text;
		u8 mac[6] = {1, 2, 3, 4, 5, 6};
		EXPECT_EQ(mac_pton(text.c_str(), mac), c.ok) << c.text;
		const u8 parsed[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
		const u8 untouched[6] = {1, 2, 3, 4, 5, 6};
		EXPECT_EQ(memcmp(mac, c.ok ? parsed : untouched, 6), 0) << c.text;
	}
}

TEST(Uuid, VersionAndVariantBits)
{
	// A seeded generator: an all-zero state would give all-zero bytes.
	const u32 seed[4] = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
	set_entropy(seed, sizeof(seed));
	prandom_reseed_late();
	for (int i = 0; i < 200; i++) {
		struct uuid_be be;
		uuid_be_gen(&be);
		EXPECT_EQ(be.b[6] >> 4, 4);
		EXPECT_EQ(be.b[8] >> 6, 2);
		struct uuid_le le;
		uuid_le_gen(&le);
		EXPECT_EQ(le.b[7] >> 4, 4);
		EXPECT_EQ(le.b[8] >> 6, 2);
	}
	struct uuid_be a, b;
	uuid_be_gen(&a);
	uuid_be_gen(&b);
	EXPECT_NE(memcmp(a.b, b.b, 16), 0);
}

TEST(Fonts, LookupByName)
{
	const struct font_desc *f8 = find_font("VGA8x8");
	const struct font_desc *f16 = find_font("VGA8x16");
	ASSERT_NE(f8, nullptr);
	ASSERT_NE(f16, nullptr);
	EXPECT_EQ(f8->idx, VGA8x8_IDX);
	EXPECT_EQ(f8->width, 8);
	EXPECT_EQ(f8->height, 8);
	EXPECT_EQ(f16->idx, VGA8x16_IDX);
	EXPECT_EQ(f16->height, 16);
	EXPECT_EQ(find_font("vga8x8"), nullptr);
	EXPECT_EQ(find_font("SUN12x22"), nullptr);

	// The code page 437 glyph of "A" in both sizes, and the full block.
	const u8 *g8 = static_cast<const u8 *>(f8->data) + 'A' * 8;
	const u8 a8[8] = {0x30, 0x78, 0xcc, 0xcc, 0xfc, 0xcc, 0xcc, 0x00};
	EXPECT_EQ(memcmp(g8, a8, 8), 0);
	const u8 *g16 = static_cast<const u8 *>(f16->data) + 'A' * 16;
	const u8 a16[16] = {0, 0, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0xc6, 0, 0, 0, 0};
	EXPECT_EQ(memcmp(g16, a16, 16), 0);
	const u8 *block = static_cast<const u8 *>(f16->data) + 0xdb * 16;
	for (int row = 0; row < 16; row++)
		EXPECT_EQ(block[row], 0xff);
}

TEST(Fonts, DefaultFontForTheScreen)
{
	const u32 both = (1U << 7) | (1U << 15);	// widths and heights 8 and 16
	struct {
		int xres, yres;
		u32 font_w, font_h;
		const char *name;
	} cases[] = {
		{640, 350, 1U << 7, both, "VGA8x8"},
		{1024, 768, 1U << 7, both, "VGA8x16"},
		{640, 399, 1U << 7, both, "VGA8x8"},
		{640, 400, 1U << 7, both, "VGA8x16"},
		// A low screen that can only draw 16-pixel glyphs: a tie, the first wins.
		{640, 350, 1U << 7, 1U << 15, "VGA8x8"},
		// Nothing drawable: the height rule alone decides.
		{1024, 768, 0, 0, "VGA8x16"},
		{640, 200, 0, 0, "VGA8x8"},
	};
	for (const auto &c : cases) {
		const struct font_desc *f = get_default_font(c.xres, c.yres, c.font_w, c.font_h);
		ASSERT_NE(f, nullptr);
		EXPECT_STREQ(f->name, c.name) << c.xres << "x" << c.yres;
	}
}

} // namespace
