// The framebuffer console's arithmetic: the "fbcon=" option's forms, the
// scroll method each set of abilities gets with its virtual rows and
// history, cell colours at each depth, erase colours on monochrome
// framebuffers, cursor heights and the visible-to-virtual row translation.
#include <gtest/gtest.h>

#include <cstring>

#include "../../drivers/video/console/fbcon_rules.h"

using namespace fbcon_rules;

namespace {

Options defaults()
{
	Options o{};
	o.softback_size = 32768;
	o.first_fb_vc = 0;
	o.last_fb_vc = fbcon_limit::consoles - 1;
	o.is_default = true;
	return o;
}

TEST(FbconOption, ScrollbackWithSuffixEndsTheOptionString)
{
	Options o = defaults();
	parse_option("scrollback:64k,font:VGA8x16", o);
	EXPECT_EQ(o.softback_size, 65536);
	EXPECT_STREQ(o.fontname, "");
	o = defaults();
	parse_option("scrollback:0x100", o);
	EXPECT_EQ(o.softback_size, 256);
	o = defaults();
	parse_option("scrollback:010", o);
	EXPECT_EQ(o.softback_size, 8);
	o = defaults();
	parse_option("scrollback:,rotate:1", o);
	EXPECT_EQ(o.softback_size, 32768);
	EXPECT_EQ(o.initial_rotation, 0);
}

TEST(FbconOption, MapDigitsRepeatOverAllConsoles)
{
	Options o = defaults();
	parse_option("map:01", o);
	EXPECT_TRUE(o.map_override);
	for (int i = 0; i < fbcon_limit::consoles; i++)
		EXPECT_EQ(o.con2fb_map_boot[i], i % 2) << i;
	o = defaults();
	parse_option("map:7,rotate:2", o);
	EXPECT_EQ(o.con2fb_map_boot[62], 7);
	EXPECT_EQ(o.initial_rotation, 0) << "processing ends after map:";
	o = defaults();
	parse_option("map:", o);
	EXPECT_FALSE(o.map_override);
	o = defaults();
	parse_option("map:0/", o);
	EXPECT_FALSE(o.map_override) << "a character that is not a digit refuses the item";
	EXPECT_EQ(o.con2fb_map_boot[0], 0);
}

TEST(FbconOption, ConsoleRangeFontAndRotation)
{
	struct Case {
		const char *option;
		int first, last;
		bool is_default;
		int rotation;
		const char *font;
	};
	const Case cases[] = {
		{"vc:2-6", 1, 5, false, 0, ""},
		{"vc:3", 2, 62, false, 0, ""},
		{"vc:0-200", 0, 62, false, 0, ""},
		{"vc:10-4", 9, 62, false, 0, ""},
		{"rotate:7", 0, 62, true, 0, ""},
		{"rotate:3,font:SUN12x22", 0, 62, true, 3, "SUN12x22"},
		{"font:ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOP", 0, 62, true, 0,
		 "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLM"},
		{"junk,rotate:0x2", 0, 62, true, 2, ""},
	};
	for (const Case &c : cases) {
		Options o = defaults();
		parse_option(c.option, o);
		EXPECT_EQ(o.first_fb_vc, c.first) << c.option;
		EXPECT_EQ(o.last_fb_vc, c.last) << c.option;
		EXPECT_EQ(o.is_default, c.is_default) << c.option;
		EXPECT_EQ(o.initial_rotation, c.rotation) << c.option;
		EXPECT_STREQ(o.fontname, c.font) << c.option;
	}
}

TEST(FbconScroll, MethodFollowsTheAbilities)
{
	struct Case {
		const char *what;
		ScrollCaps caps;
		uint16_t mode;
		int vrows;
	};
	// 8-pixel font, 25 rows on a 200-line screen.
	const Case cases[] = {
		{"nothing", {false, false, false, false, false, 0, 0, 200, 200}, scroll_method::redraw, 25},
		{"fast reads", {false, false, false, false, true, 0, 0, 200, 200}, scroll_method::move, 25},
		{"copy without image", {false, false, true, false, false, 0, 0, 200, 200}, scroll_method::move, 25},
		{"copy and image", {false, false, true, true, false, 0, 0, 200, 200}, scroll_method::redraw, 25},
		{"pan with copy", {true, false, true, false, false, 1, 0, 200, 400}, scroll_method::pan_move, 50},
		{"pan alone", {true, false, false, false, false, 1, 0, 200, 400}, scroll_method::pan_redraw, 50},
		{"pan step not dividing", {true, false, false, false, false, 3, 0, 200, 400}, scroll_method::redraw, 50},
		{"pan without room", {true, false, true, false, false, 1, 0, 200, 200}, scroll_method::move, 25},
		{"wrap with reads", {false, true, false, false, true, 0, 1, 200, 400}, scroll_method::wrap_move, 50},
		{"wrap alone", {false, true, false, false, false, 0, 1, 200, 400}, scroll_method::redraw, 50},
		{"wrap beats pan", {true, true, true, false, false, 1, 1, 200, 400}, scroll_method::wrap_move, 50},
	};
	for (const Case &c : cases) {
		ScrollChoice s = choose_scroll_method(c.caps, 8, 25);
		EXPECT_EQ(s.scrollmode, c.mode) << c.what;
		EXPECT_EQ(s.vrows, c.vrows) << c.what;
	}
}

TEST(FbconScroll, VirtualRowsLeaveOutSpareScreenLines)
{
	// A screen taller than the rows plus one: the spare lines are not rows.
	ScrollCaps caps{true, false, true, false, false, 1, 0, 216, 432};
	EXPECT_EQ(choose_scroll_method(caps, 8, 25).vrows, 54 - 2);
	// A height that is not whole rows whose virtual remainder is smaller.
	ScrollCaps odd{true, false, true, false, false, 1, 0, 204, 416};
	EXPECT_EQ(choose_scroll_method(odd, 8, 25).vrows, 52 - 1);
}

TEST(FbconScroll, HistoryRowsByMethod)
{
	EXPECT_EQ(scrollback_phys_max(scroll_method::wrap_move, 50, 25), 25);
	EXPECT_EQ(scrollback_phys_max(scroll_method::pan_move, 60, 25), 10);
	EXPECT_EQ(scrollback_phys_max(scroll_method::pan_redraw, 40, 25), 0);
	EXPECT_EQ(scrollback_phys_max(scroll_method::move, 50, 25), 0);
	EXPECT_EQ(scrollback_phys_max(scroll_method::redraw, 50, 25), 0);
}

TEST(FbconColours, CellColoursAtEachDepth)
{
	const uint16_t cell = 0x9741; // background 9, foreground 7
	EXPECT_EQ(cell_colour(cell, false, true, 8, 3, 0xFF, false), 7u);
	EXPECT_EQ(cell_colour(cell, false, false, 8, 3, 0xFF, false), 9u);
	EXPECT_EQ(cell_colour(cell, false, true, 3, 3, 0xFF, false), 7u);
	EXPECT_EQ(cell_colour(cell, false, false, 3, 3, 0xFF, false), 1u);
	// A 512-character font: foreground from bit 9, background from bit 13.
	EXPECT_EQ(cell_colour(0x9741, true, true, 8, 3, 0xFF, false), 0xBu);
	EXPECT_EQ(cell_colour(0x9741, true, false, 8, 3, 0xFF, false), 4u);
	// Four grey levels.
	const uint32_t grey[16] = {0, 2, 2, 2, 2, 2, 2, 1, 1, 3, 3, 3, 3, 3, 3, 3};
	for (uint16_t c = 0; c < 16; c++)
		EXPECT_EQ(cell_colour(static_cast<uint16_t>(c << 8), false, true, 2, 3, 0xFF, false), grey[c]) << c;
	// Monochrome: visual 0 draws 0 on mono, the others the other way; a
	// blanked screen has the foreground equal to the background.
	EXPECT_EQ(cell_colour(cell, false, true, 1, 0, 1, false), 0u);
	EXPECT_EQ(cell_colour(cell, false, false, 1, 0, 1, false), 1u);
	EXPECT_EQ(cell_colour(cell, false, true, 1, 1, 1, false), 1u);
	EXPECT_EQ(cell_colour(cell, false, true, 1, 1, 1, true), 0u);
}

TEST(FbconColours, MonochromeEraseIsBlack)
{
	EXPECT_EQ(mono_colour(1, 1, 1), 1u);
	EXPECT_EQ(mono_colour(5, 6, 5), 0x3Fu);
	EXPECT_EQ(mono_colour(8, 8, 8), 0xFFu);
	EXPECT_EQ(mono_colour(10, 10, 10), 0xFFu);
	EXPECT_EQ(mono_erase_bg(0x0720, 0, 1), 1u);
	EXPECT_EQ(mono_erase_fg(0x0720, 0, 1), 0u);
	EXPECT_EQ(mono_erase_bg(0x0720, 1, 1), 0u);
	EXPECT_EQ(mono_erase_fg(0x0720, 1, 1), 1u);
	EXPECT_EQ(mono_erase_bg(0x0F20, 0, 1), 0u);
	EXPECT_EQ(mono_erase_bg(0x0F20, 1, 1), 1u);
	EXPECT_EQ(colour_erase_bg(0x1E20, false), 1u);
	EXPECT_EQ(colour_erase_fg(0x1E20, false), 0xEu);
}

TEST(FbconGeometry, CursorHeightsAndRows)
{
	const struct {
		unsigned type;
		uint32_t h, rows;
	} cases[] = {
		{1, 16, 0}, {2, 8, 1}, {2, 16, 2}, {3, 16, 5}, {4, 16, 8}, {5, 16, 10}, {0, 16, 16}, {6, 14, 14},
		{0x12, 16, 2},
	};
	for (const auto &c : cases)
		EXPECT_EQ(cursor_rows(c.type, c.h), c.rows) << c.type << " " << c.h;
	EXPECT_EQ(glyph_pitch(12), 2u);
	EXPECT_EQ(glyph_size(12, 22), 44u);
	EXPECT_EQ(virtual_row(3, 5, 8), 0);
	EXPECT_EQ(virtual_row(2, 5, 8), 7);
	EXPECT_EQ(glyph_attributes(0x0F41, 1), 0x0E00);
	EXPECT_EQ(glyph_attributes(0x0F41, 8), 0);
	EXPECT_EQ(cell_char(0x1341, true), 0x141u);
	EXPECT_EQ(cell_char(0x1341, false), 0x41u);
}

} // namespace
