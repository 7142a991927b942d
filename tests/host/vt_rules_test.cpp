// The virtual consoles' cell arithmetic: attribute bytes in colour and
// monochrome, 512-glyph cells, the soft cursor, reversed colours, the rows
// a resize keeps, scroll clamping, cursor clamping and the request checks.
#include <gtest/gtest.h>

#include "../../drivers/tty/vt/vt_rules.h"

namespace {

using namespace vt_rules;

Rendition colour(uint8_t color, uint8_t intensity)
{
	Rendition r{};
	r.can_do_color = true;
	r.color = color;
	r.intensity = intensity;
	r.ulcolor = 3;
	r.itcolor = 2;
	r.halfcolor = 8;
	return r;
}

TEST(VtBuildAttr, ColourTable)
{
	struct Case {
		Rendition r;
		uint8_t attr;
		const char *why;
	} cases[] = {
		{colour(0x07, 1), 0x07, "plain white on black"},
		{colour(0x17, 0), 0x18, "half-bright takes the half colour"},
		{[] { Rendition r = colour(0x17, 0); r.underline = true; return r; }(), 0x13,
		 "underlined half-bright takes the underline colour"},
		{[] { Rendition r = colour(0x17, 1); r.italic = true; r.underline = true; return r; }(), 0x12,
		 "italic wins over underline"},
		{colour(0x07, 2), 0x0F, "bold flips the bright bit"},
		{[] { Rendition r = colour(0x1E, 1); r.reverse = true; return r; }(), 0x69,
		 "reverse swaps bits 0-2 with 4-6, bit 3 stays"},
		{[] { Rendition r = colour(0x07, 1); r.blink = true; return r; }(), 0x87, "blink flips bit 7"},
		{[] { Rendition r = colour(0x07, 2); r.hi_font = true; return r; }(), 0x1E,
		 "512-glyph font shifts left"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(build_attr(c.r), c.attr) << c.why;
}

TEST(VtBuildAttr, MonochromeBits)
{
	Rendition r{};
	r.intensity = 2;
	r.italic = true;
	r.underline = true;
	r.reverse = true;
	r.blink = true;
	EXPECT_EQ(build_attr(r), 0x8E);
	r = {};
	r.intensity = 1;
	EXPECT_EQ(build_attr(r), 0x01);
}

TEST(VtCells, FiveHundredTwelveGlyphs)
{
	uint16_t cell = make_cell(0x1E, 0x141, 0x100);
	EXPECT_EQ(cell, 0x1F41);
	EXPECT_EQ(cell_glyph(cell, 0x100), 0x141u);
	EXPECT_EQ(cell_glyph(make_cell(0x1E, 0x41, 0x100), 0x100), 0x41u);
	EXPECT_EQ(make_cell(0x07, 'A', 0), 0x0741);
	EXPECT_EQ(cell_glyph(0x0741, 0), unsigned('A'));
}

TEST(VtSoftCursor, KeepsTheCursorVisible)
{
	// Toggle and set masks that leave the cell unchanged: bit 5 flips
	// the background so the cursor still shows.
	EXPECT_EQ(softcursor_cell(0x0741, CUR_SW | CUR_ALWAYS_BG), 0x7741);
	// Bit 6: a foreground equal to the background is flipped.
	EXPECT_EQ(softcursor_cell(0x0741, CUR_SW | CUR_ALWAYS_BG | CUR_INVERT_FG_BG), 0x7041);
	// Toggle bits 8-15, set bits 16-23.
	EXPECT_EQ(softcursor_cell(0x0741, CUR_SW | (0x77u << 8)), 0x7041);
	EXPECT_EQ(softcursor_cell(0x0741, CUR_SW | (0x10u << 16)), 0x1741);
}

TEST(VtInvert, Table)
{
	EXPECT_EQ(invert_cell(0x1741, true, false), 0x7141);
	// The bright and blink bits stay where they are.
	EXPECT_EQ(invert_cell(0x9F41, true, false), 0xF941);
	EXPECT_EQ(invert_cell(0x0741, false, false), 0x0F41);
	EXPECT_EQ(invert_cell(0x2E41, true, true), 0xE241);
	EXPECT_EQ(invert_cell(0x2F41, true, true), 0xE341);
}

TEST(VtResize, RowsKept)
{
	struct Case {
		unsigned old_rows, new_rows, y, first;
	} cases[] = {
		{25, 10, 20, 15}, // cursor near the bottom: the last rows
		{50, 10, 12, 7}, // otherwise around the cursor
		{25, 10, 15, 15}, // exactly within the last ten rows
		{25, 10, 5, 0}, // cursor stays on screen
		{25, 50, 24, 0}, // growing
	};
	for (const Case &c : cases)
		EXPECT_EQ(resize_first_row(c.old_rows, c.new_rows, c.y), c.first)
			<< c.old_rows << "->" << c.new_rows << " y " << c.y;
}

TEST(VtScroll, Clamping)
{
	EXPECT_EQ(scroll_count(0, 25, 30, 25), 24);
	EXPECT_EQ(scroll_count(5, 5, 1, 25), 0);
	EXPECT_EQ(scroll_count(0, 26, 1, 25), 0);
	EXPECT_EQ(scroll_count(0, 25, 0, 25), 0);
	EXPECT_EQ(scroll_count(0, 25, -3, 25), 0);
	EXPECT_EQ(scroll_count(3, 10, 2, 25), 2);
}

TEST(VtCursor, ClampsToScreenAndRegion)
{
	Position p = clamp_position(100, 100, 80, 25, false, 5, 10);
	EXPECT_EQ(p.x, 79u);
	EXPECT_EQ(p.y, 24u);
	p = clamp_position(-1, -1, 80, 25, false, 5, 10);
	EXPECT_EQ(p.x, 0u);
	EXPECT_EQ(p.y, 0u);
	// Origin mode keeps the cursor inside the region.
	p = clamp_position(0, 0, 80, 25, true, 5, 10);
	EXPECT_EQ(p.y, 5u);
	p = clamp_position(0, 20, 80, 25, true, 5, 10);
	EXPECT_EQ(p.y, 9u);
}

TEST(VtRequests, BlankLevelAndMessageTarget)
{
	EXPECT_EQ(vesa_blank_level(7), 0);
	EXPECT_EQ(vesa_blank_level(3), 3);
	EXPECT_EQ(vesa_blank_level(-1), 0);
	EXPECT_EQ(kmsg_target(0, 4), 4);
	EXPECT_EQ(kmsg_target(2, 4), 1);
}

TEST(VtTabs, DefaultStopsEveryEighthColumn)
{
	const uint32_t stops[8] = {0x01010100, 0x01010101, 0x01010101, 0x01010101,
				   0x01010101, 0x01010101, 0x01010101, 0x01010101};
	EXPECT_FALSE(is_tab_stop(stops, 0));
	EXPECT_TRUE(is_tab_stop(stops, 8));
	EXPECT_FALSE(is_tab_stop(stops, 9));
	EXPECT_TRUE(is_tab_stop(stops, 248));
	EXPECT_FALSE(is_tab_stop(stops, 256));
}

} // namespace
