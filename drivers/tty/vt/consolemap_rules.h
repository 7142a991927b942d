// The console character maps' pure parts: the four translation tables and
// the default Unicode map as built at compile time, the three-level
// Unicode page directory's indices and lookup, the comparison that finds
// two identical maps, the inverse tables' filling rule, and the user
// table's keyboard conversions.
// Freestanding; the map code calls these and the host tests prove them.
#pragma once

#include <cstdint>

// The table numbers (LAT1_MAP .. USER_MAP) and the direct-to-font zone.
#include <varno/consolemap.h>

namespace consolemap_rules {

inline constexpr int TRANSLATION_TABLES = USER_MAP + 1;
// A glyph number is valid below this.
inline constexpr int GLYPHS = 512;
// A third-level entry holding this maps to no glyph.
inline constexpr uint16_t NO_GLYPH = 0xFFFF;

// The page directory: 32 first-level slots of 32 second-level slots of
// 64 glyphs each, covering code points 0 to 0xFFFF.
inline constexpr int DIR_SLOTS = 32;
inline constexpr int PAGE_SLOTS = 32;
inline constexpr int PAGE_GLYPHS = 64;

constexpr int dir_index(uint32_t u)
{
	return static_cast<int>(u >> 11);
}
constexpr int page_index(uint32_t u)
{
	return static_cast<int>((u >> 6) & 31);
}
constexpr int glyph_index(uint32_t u)
{
	return static_cast<int>(u & 63);
}
constexpr uint16_t code_point(int dir, int page, int glyph)
{
	return static_cast<uint16_t>((dir << 11) | (page << 6) | glyph);
}

// What one inserted pair adds to a map's checksum.
constexpr unsigned long pair_sum(uint16_t fontpos, uint16_t unicode)
{
	return (static_cast<unsigned long>(fontpos) << 20) + unicode;
}

// Results of glyph lookup that name no glyph.
inline constexpr int GLYPH_NOT_PRINTABLE = -1;
inline constexpr int GLYPH_ZERO_WIDTH = -2;
inline constexpr int GLYPH_NO_MAP = -3;
inline constexpr int GLYPH_NONE = -4;

// The glyph for code point `ucs` through page directory `dir` (none: the
// console has no map).
constexpr int uni_to_glyph(uint16_t *const *const *dir, long ucs)
{
	if (ucs > 0xFFFF)
		return GLYPH_NONE;
	// Negative values are below 0x20 too.
	if (ucs < 0x20)
		return GLYPH_NOT_PRINTABLE;
	if (ucs == 0xFEFF || (ucs >= 0x200B && ucs <= 0x200F))
		return GLYPH_ZERO_WIDTH;
	uint32_t u = static_cast<uint32_t>(ucs);
	if ((u & ~UNI_DIRECT_MASK) == UNI_DIRECT_BASE)
		return static_cast<int>(u & UNI_DIRECT_MASK);
	if (!dir)
		return GLYPH_NO_MAP;
	uint16_t *const *pages = dir[dir_index(u)];
	if (!pages)
		return GLYPH_NONE;
	const uint16_t *glyphs = pages[page_index(u)];
	if (!glyphs)
		return GLYPH_NONE;
	uint16_t h = glyphs[glyph_index(u)];
	return h < GLYPHS ? h : GLYPH_NONE;
}

// Two maps are the same when the same first- and second-level arrays are
// present in both and every present third-level array holds the same 64
// glyphs.
constexpr bool same_map(uint16_t *const *const *a, uint16_t *const *const *b)
{
	for (int i = 0; i < DIR_SLOTS; i++) {
		if (!a[i] && !b[i])
			continue;
		if (!a[i] || !b[i])
			return false;
		for (int j = 0; j < PAGE_SLOTS; j++) {
			const uint16_t *pa = a[i][j];
			const uint16_t *pb = b[i][j];
			if (!pa && !pb)
				continue;
			if (!pa || !pb)
				return false;
			for (int k = 0; k < PAGE_GLYPHS; k++)
				if (pa[k] != pb[k])
					return false;
		}
	}
	return true;
}

// Records `value` as what glyph `g` shows unless the entry already holds a
// printable one: a printable character replaces a control character, and
// the first printable character for a glyph stays.
template <typename Entry>
constexpr void add_inverse(Entry *table, int g, Entry value)
{
	if (g >= 0 && g < GLYPHS && table[g] < 32)
		table[g] = value;
}

// The character glyph `g` shows, through inverse table `table` of a
// console that has a map or not; a missing table gives the glyph itself.
template <typename Entry>
constexpr uint16_t inverse_of(int g, bool has_map, const Entry *table)
{
	if (g < 0 || g >= GLYPHS)
		return 0;
	if (!has_map || !table)
		return static_cast<uint16_t>(g);
	return table[g];
}

// The user table's keyboard conversions. An entry that names the glyph
// of its own index in the direct-to-font zone stands for that index.
// The keyboard calls these without the console lock while the user table
// may be reloaded: each entry is read once, with one 16-bit load, so it
// is either the old or the new entry, never a mix of their bytes.
inline uint32_t conv_8bit_to_uni(const uint16_t *user, uint8_t c)
{
	uint16_t uni = READ_ONCE(user[c]);
	return uni == (UNI_DIRECT_BASE | c) ? c : uni;
}

inline int conv_uni_to_8bit(const uint16_t *user, uint32_t uni)
{
	for (int c = 0; c < 256; c++) {
		uint16_t entry = READ_ONCE(user[c]);
		if (entry == uni || (entry == (UNI_DIRECT_BASE | static_cast<uint32_t>(c)) && uni == static_cast<uint32_t>(c)))
			return c;
	}
	return -1;
}

// The old form of the user table: byte c names glyph c.
constexpr uint16_t user_entry_from_glyph(uint8_t c)
{
	return static_cast<uint16_t>(UNI_DIRECT_BASE | c);
}
// And back: a lookup result that is not a glyph 0-255 reads as 0.
constexpr uint8_t user_glyph_byte(int glyph)
{
	return (glyph & ~0xFF) ? 0 : static_cast<uint8_t>(glyph);
}

// ---- The translation tables -------------------------------------------

struct Translations {
	uint16_t table[TRANSLATION_TABLES][256];
	constexpr uint16_t *operator[](int m) { return table[m]; }
	constexpr const uint16_t *operator[](int m) const { return table[m]; }
};

// Code page 437's graphic symbols for 0x00-0x1F (0x00 stays 0).
inline constexpr uint16_t cp437_controls[32] = {
	0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
	0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
	0x25B6, 0x25C0, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
	0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
inline constexpr uint16_t cp437_delete = 0x2302;
// Code page 437, 0x80-0xFF.
inline constexpr uint16_t cp437_high[128] = {
	0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
	0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
	0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
	0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
	0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
	0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
	0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
	0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
	0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
	0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
	0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
	0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
	0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
	0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
	0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
	0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

struct Replacement {
	uint8_t index;
	uint16_t ucs;
};
// Where the DEC graphics set differs from Latin-1.
inline constexpr Replacement dec_graphics[] = {
	{0x2B, 0x2192}, {0x2C, 0x2190}, {0x2D, 0x2191}, {0x2E, 0x2193}, {0x30, 0x2588},
	{0x5F, 0x00A0}, {0x60, 0x25C6}, {0x61, 0x2592}, {0x62, 0x2409}, {0x63, 0x240C},
	{0x64, 0x240D}, {0x65, 0x240A}, {0x66, 0x00B0}, {0x67, 0x00B1}, {0x68, 0x2591},
	{0x69, 0x240B}, {0x6A, 0x2518}, {0x6B, 0x2510}, {0x6C, 0x250C}, {0x6D, 0x2514},
	{0x6E, 0x253C}, {0x6F, 0x23BA}, {0x70, 0x23BB}, {0x71, 0x2500}, {0x72, 0x23BC},
	{0x73, 0x23BD}, {0x74, 0x251C}, {0x75, 0x2524}, {0x76, 0x2534}, {0x77, 0x252C},
	{0x78, 0x2502}, {0x79, 0x2264}, {0x7A, 0x2265}, {0x7B, 0x03C0}, {0x7C, 0x2260},
	{0x7D, 0x00A3}, {0x7E, 0x00B7},
};
static_assert(sizeof(dec_graphics) / sizeof(dec_graphics[0]) == 37);

constexpr uint16_t pc_code_point(int i)
{
	if (i < 0x20)
		return cp437_controls[i];
	if (i == 0x7F)
		return cp437_delete;
	if (i >= 0x80)
		return cp437_high[i - 0x80];
	return static_cast<uint16_t>(i);
}

constexpr Translations make_translations()
{
	Translations t{};
	for (int i = 0; i < 256; i++) {
		t[LAT1_MAP][i] = static_cast<uint16_t>(i);
		t[GRAF_MAP][i] = static_cast<uint16_t>(i);
		t[IBMPC_MAP][i] = pc_code_point(i);
		t[USER_MAP][i] = static_cast<uint16_t>(UNI_DIRECT_BASE + i);
	}
	for (const Replacement &r : dec_graphics)
		t[GRAF_MAP][r.index] = r.ucs;
	return t;
}

// ---- The default Unicode map --------------------------------------------

inline constexpr int DEFAULT_PAIRS = 303;

// Positions that carry more than their code page 437 code point, with all
// their code points in order.
struct ExtraCodes {
	uint8_t pos;
	uint8_t count;
	uint16_t ucs[5];
};
inline constexpr ExtraCodes default_extras[] = {
	{0x04, 2, {0x2666, 0x25C6}},
	{0x0F, 2, {0x263C, 0x00A4}},
	{0x10, 2, {0x25B6, 0x25BA}},
	{0x11, 2, {0x25C0, 0x25C4}},
	{0x22, 2, {0x0022, 0x00A8}},
	{0x27, 2, {0x0027, 0x00B4}},
	{0x2C, 2, {0x002C, 0x00B8}},
	{0x2D, 2, {0x002D, 0x00AD}},
	{0x41, 5, {0x0041, 0x00C0, 0x00C1, 0x00C2, 0x00C3}},
	{0x43, 2, {0x0043, 0x00A9}},
	{0x44, 2, {0x0044, 0x00D0}},
	{0x45, 4, {0x0045, 0x00C8, 0x00CA, 0x00CB}},
	{0x49, 5, {0x0049, 0x00CC, 0x00CD, 0x00CE, 0x00CF}},
	{0x4B, 2, {0x004B, 0x212A}},
	{0x4F, 5, {0x004F, 0x00D2, 0x00D3, 0x00D4, 0x00D5}},
	{0x52, 2, {0x0052, 0x00AE}},
	{0x55, 4, {0x0055, 0x00D9, 0x00DA, 0x00DB}},
	{0x59, 2, {0x0059, 0x00DD}},
	{0x5F, 3, {0x005F, 0x23BD, 0xF804}},
	{0x61, 2, {0x0061, 0x00E3}},
	{0x6F, 2, {0x006F, 0x00F5}},
	{0x78, 2, {0x0078, 0x00D7}},
	{0x79, 2, {0x0079, 0x00FD}},
	{0x7C, 2, {0x007C, 0x00A6}},
	{0x8F, 2, {0x00C5, 0x212B}},
	{0xE1, 2, {0x03B2, 0x00DF}},
	{0xE6, 2, {0x00B5, 0x03BC}},
	{0xE8, 2, {0x03A6, 0x00D8}},
	{0xEA, 2, {0x03A9, 0x2126}},
	{0xEB, 2, {0x03B4, 0x00F0}},
	{0xED, 2, {0x03C6, 0x00F8}},
	{0xEE, 2, {0x03B5, 0x2208}},
	{0xFE, 2, {0x25A0, 0xFFFD}},
};

// For each glyph position 0-255 a count, and that many code points one
// position after another.
struct DefaultUnimap {
	uint8_t dfont_unicount[256];
	uint16_t dfont_unitable[DEFAULT_PAIRS];
};

constexpr DefaultUnimap make_default_unimap()
{
	DefaultUnimap d{};
	int n = 0;
	for (int p = 0; p < 256; p++) {
		bool extra = false;
		for (const ExtraCodes &e : default_extras) {
			if (e.pos != p)
				continue;
			extra = true;
			d.dfont_unicount[p] = e.count;
			for (int i = 0; i < e.count; i++)
				d.dfont_unitable[n++] = e.ucs[i];
		}
		if (!extra) {
			d.dfont_unicount[p] = 1;
			d.dfont_unitable[n++] = pc_code_point(p);
		}
	}
	// One more or one fewer pair than the table holds fails the build
	// here (a write out of bounds is not a constant expression).
	if (n != DEFAULT_PAIRS)
		d.dfont_unitable[DEFAULT_PAIRS] = 0;
	return d;
}

} // namespace consolemap_rules
