// The console character maps' pure parts: the translation tables' entries,
// the default Unicode map, glyph lookup through the page directory with
// its edge cases, map comparison, the inverse tables' filling rule and the
// user table's keyboard conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../drivers/tty/vt/consolemap_rules.h"

namespace {

using namespace consolemap_rules;

constexpr Translations tables = make_translations();
constexpr DefaultUnimap dfont = make_default_unimap();

TEST(ConsolemapTables, Latin1AndUserTables)
{
	for (int i = 0; i < 256; i++) {
		EXPECT_EQ(tables[LAT1_MAP][i], i);
		EXPECT_EQ(tables[USER_MAP][i], 0xF000 + i);
	}
}

TEST(ConsolemapTables, DecGraphicsDifferences)
{
	struct Case {
		int index;
		uint16_t ucs;
	} cases[] = {
		{0x2B, 0x2192}, {0x2C, 0x2190}, {0x2D, 0x2191}, {0x2E, 0x2193}, {0x30, 0x2588}, {0x5F, 0x00A0},
		{0x60, 0x25C6}, {0x61, 0x2592}, {0x62, 0x2409}, {0x63, 0x240C}, {0x64, 0x240D}, {0x65, 0x240A},
		{0x66, 0x00B0}, {0x67, 0x00B1}, {0x68, 0x2591}, {0x69, 0x240B}, {0x6A, 0x2518}, {0x6B, 0x2510},
		{0x6C, 0x250C}, {0x6D, 0x2514}, {0x6E, 0x253C}, {0x6F, 0x23BA}, {0x70, 0x23BB}, {0x71, 0x2500},
		{0x72, 0x23BC}, {0x73, 0x23BD}, {0x74, 0x251C}, {0x75, 0x2524}, {0x76, 0x2534}, {0x77, 0x252C},
		{0x78, 0x2502}, {0x79, 0x2264}, {0x7A, 0x2265}, {0x7B, 0x03C0}, {0x7C, 0x2260}, {0x7D, 0x00A3},
		{0x7E, 0x00B7},
	};
	bool differs[256] = {};
	for (const Case &c : cases) {
		EXPECT_EQ(tables[GRAF_MAP][c.index], c.ucs) << c.index;
		differs[c.index] = true;
	}
	int same = 0;
	for (int i = 0; i < 256; i++)
		if (!differs[i]) {
			EXPECT_EQ(tables[GRAF_MAP][i], i);
			same++;
		}
	EXPECT_EQ(same, 256 - 37);
}

TEST(ConsolemapTables, PcCodePage)
{
	struct Case {
		int index;
		uint16_t ucs;
		const char *why;
	} cases[] = {
		{0x00, 0x0000, "NUL stays"},
		{0x01, 0x263A, "white smiling face"},
		{0x07, 0x2022, "bullet"},
		{0x0F, 0x263C, "sun"},
		{0x1F, 0x25BC, "down triangle"},
		{0x20, 0x0020, "space"},
		{0x41, 0x0041, "ASCII"},
		{0x7E, 0x007E, "tilde"},
		{0x7F, 0x2302, "house"},
		{0x80, 0x00C7, "C cedilla"},
		{0x84, 0x00E4, "a diaeresis"},
		{0x9E, 0x20A7, "peseta"},
		{0xB3, 0x2502, "light vertical"},
		{0xC4, 0x2500, "light horizontal"},
		{0xDB, 0x2588, "full block"},
		{0xE1, 0x00DF, "sharp s"},
		{0xE3, 0x03C0, "pi"},
		{0xFE, 0x25A0, "black square"},
		{0xFF, 0x00A0, "no-break space"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(tables[IBMPC_MAP][c.index], c.ucs) << c.why;
}

TEST(ConsolemapDefault, CountsAndPairs)
{
	int total = 0;
	for (int p = 0; p < 256; p++)
		total += dfont.dfont_unicount[p];
	EXPECT_EQ(total, 303);

	struct Case {
		int pos;
		int count;
		uint16_t first, last;
	} cases[] = {
		{0x00, 1, 0x0000, 0x0000}, {0x01, 1, 0x263A, 0x263A}, {0x04, 2, 0x2666, 0x25C6},
		{0x20, 1, 0x0020, 0x0020}, {0x41, 5, 0x0041, 0x00C3}, {0x45, 4, 0x0045, 0x00CB},
		{0x5F, 3, 0x005F, 0xF804}, {0x8F, 2, 0x00C5, 0x212B}, {0xE1, 2, 0x03B2, 0x00DF},
		{0xFE, 2, 0x25A0, 0xFFFD}, {0xFF, 1, 0x00A0, 0x00A0},
	};
	for (const Case &c : cases) {
		int start = 0;
		for (int p = 0; p < c.pos; p++)
			start += dfont.dfont_unicount[p];
		EXPECT_EQ(dfont.dfont_unicount[c.pos], c.count) << c.pos;
		EXPECT_EQ(dfont.dfont_unitable[start], c.first) << c.pos;
		EXPECT_EQ(dfont.dfont_unitable[start + c.count - 1], c.last) << c.pos;
	}
	EXPECT_EQ(dfont.dfont_unitable[302], 0x00A0);
}

// No code point appears twice in the default map, so a full read of it
// gives back 303 pairs.
TEST(ConsolemapDefault, CodePointsAreDistinct)
{
	std::vector<bool> seen(0x10000);
	for (uint16_t u : dfont.dfont_unitable) {
		EXPECT_FALSE(seen[u]) << u;
		seen[u] = true;
	}
}

// A small page directory with entries for U+0041 (glyph 0x41), U+00E4
// (0x84), U+4E2D (600, past the glyphs) and an empty third level for
// U+0800-U+083F.
struct SmallMap {
	uint16_t page_ascii[64], page_latin[64], page_cjk[64], page_empty[64];
	uint16_t *level2_low[32] = {};
	uint16_t *level2_cjk[32] = {};
	uint16_t *level2_empty[32] = {};
	uint16_t **dir[32] = {};
	SmallMap()
	{
		for (uint16_t *page : {page_ascii, page_latin, page_cjk, page_empty})
			for (int i = 0; i < 64; i++)
				page[i] = NO_GLYPH;
		page_ascii[0x01] = 0x41;
		page_latin[0x24] = 0x84;
		page_cjk[0x2D] = 600;
		level2_low[1] = page_ascii;
		level2_low[3] = page_latin;
		level2_cjk[(0x4E2D >> 6) & 31] = page_cjk;
		level2_empty[0] = page_empty;
		dir[0] = level2_low;
		dir[0x4E2D >> 11] = level2_cjk;
		dir[1] = level2_empty;
	}
};

TEST(ConsolemapLookup, EdgeCases)
{
	SmallMap m;
	struct Case {
		long ucs;
		bool with_map;
		int glyph;
		const char *why;
	} cases[] = {
		{0xF041, true, 0x41, "direct-to-font zone"},
		{0xF041, false, 0x41, "direct zone needs no map"},
		{0xF1FF, false, 0x1FF, "last of the direct zone"},
		{0xF200, true, -4, "past the direct zone, not in the map"},
		{0x200D, true, -2, "zero-width joiner"},
		{0x200B, true, -2, "first zero-width code"},
		{0x200F, true, -2, "last zero-width code"},
		{0x2010, true, -4, "a hyphen, not zero-width"},
		{0xFEFF, false, -2, "byte-order mark"},
		{0x10000, true, -4, "past the map's reach"},
		{0x0007, true, -1, "a control code"},
		{-1, true, -1, "negative: below 0x20"},
		{-0x10000, false, -1, "far below zero, no map"},
		{-0xF041, true, -1, "negative of a direct-zone code"},
		{0x001F, false, -1, "last control code"},
		{0x0041, false, -3, "no map"},
		{0x0041, true, 0x41, "in the map"},
		{0x00E4, true, 0x84, "in another page"},
		{0x0042, true, -4, "third level present, entry empty"},
		{0x0100, true, -4, "second level present, third missing"},
		{0x0800, true, -4, "third level all empty"},
		{0x1000, true, -4, "first level missing"},
		{0x4E2D, true, -4, "entry past the 512 glyphs"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(uni_to_glyph(c.with_map ? m.dir : nullptr, c.ucs), c.glyph) << c.why;
}

TEST(ConsolemapLookup, Indices)
{
	struct Case {
		uint32_t u;
		int dir, page, glyph;
	} cases[] = {
		{0x0000, 0, 0, 0}, {0x0041, 0, 1, 1}, {0x00E4, 0, 3, 0x24}, {0x07FF, 0, 31, 63},
		{0x0800, 1, 0, 0}, {0x4E2D, 9, 24, 45}, {0xFFFF, 31, 31, 63},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(dir_index(c.u), c.dir) << c.u;
		EXPECT_EQ(page_index(c.u), c.page) << c.u;
		EXPECT_EQ(glyph_index(c.u), c.glyph) << c.u;
		EXPECT_EQ(code_point(c.dir, c.page, c.glyph), c.u);
	}
	EXPECT_EQ(pair_sum(0x41, 0x00C0), 0x041000C0ul);
}

TEST(ConsolemapCompare, SameAndDifferentMaps)
{
	SmallMap a, b;
	EXPECT_TRUE(same_map(a.dir, b.dir));
	b.page_latin[0x25] = 0x85;
	EXPECT_FALSE(same_map(a.dir, b.dir)) << "one glyph differs";
	b.page_latin[0x25] = NO_GLYPH;
	b.level2_empty[0] = nullptr;
	EXPECT_FALSE(same_map(a.dir, b.dir)) << "a third level present in one only";
	SmallMap c;
	c.dir[1] = nullptr;
	EXPECT_FALSE(same_map(a.dir, c.dir)) << "a second level present in one only";
}

TEST(ConsolemapInverse, FillingRule)
{
	unsigned char table[512] = {};
	add_inverse<unsigned char>(table, 5, 0x07); // a control character first
	EXPECT_EQ(table[5], 0x07);
	add_inverse<unsigned char>(table, 5, 'a'); // a printable one replaces it
	EXPECT_EQ(table[5], 'a');
	add_inverse<unsigned char>(table, 5, 'b'); // the first printable stays
	EXPECT_EQ(table[5], 'a');
	add_inverse<unsigned char>(table, 600, 'c'); // outside the glyphs: ignored
	add_inverse<unsigned char>(table, -4, 'c');
	add_inverse<unsigned char>(table, 511, 'd');
	EXPECT_EQ(table[511], 'd');

	uint16_t unicode[512] = {};
	unicode[0x41] = 0x41;
	EXPECT_EQ(inverse_of<uint16_t>(600, true, unicode), 0) << "glyph 600";
	EXPECT_EQ(inverse_of<uint16_t>(-1, true, unicode), 0);
	EXPECT_EQ(inverse_of<uint16_t>(0x41, true, unicode), 0x41);
	EXPECT_EQ(inverse_of<uint16_t>(0x42, false, unicode), 0x42) << "no map: the glyph itself";
	EXPECT_EQ(inverse_of<uint16_t>(0x43, true, nullptr), 0x43) << "no table: the glyph itself";
	EXPECT_EQ(inverse_of<uint16_t>(0x44, true, unicode), 0) << "no character for it";
}

TEST(ConsolemapUserTable, KeyboardConversions)
{
	uint16_t user[256];
	for (int i = 0; i < 256; i++)
		user[i] = user_entry_from_glyph(0x41); // every byte shows glyph 0x41
	EXPECT_EQ(conv_8bit_to_uni(user, 0x41), 0x41u);
	EXPECT_EQ(conv_8bit_to_uni(user, 0x42), 0xF041u);
	EXPECT_EQ(conv_uni_to_8bit(user, 0xF041), 0);
	EXPECT_EQ(conv_uni_to_8bit(user, 0x41), 0x41);
	EXPECT_EQ(conv_uni_to_8bit(user, 0x42), -1);

	for (int i = 0; i < 256; i++)
		user[i] = static_cast<uint16_t>(0xF000 + i);
	user[0x80] = 0x20AC;
	EXPECT_EQ(conv_8bit_to_uni(user, 0x61), 0x61u);
	EXPECT_EQ(conv_8bit_to_uni(user, 0x80), 0x20ACu);
	EXPECT_EQ(conv_uni_to_8bit(user, 0x20AC), 0x80);
	EXPECT_EQ(conv_uni_to_8bit(user, 0x80), -1) << "0x80 now stands for the euro sign";
	EXPECT_EQ(conv_uni_to_8bit(user, 0x100), -1);

	EXPECT_EQ(user_glyph_byte(0x41), 0x41);
	EXPECT_EQ(user_glyph_byte(0x141), 0);
	EXPECT_EQ(user_glyph_byte(-4), 0);
}

} // namespace
