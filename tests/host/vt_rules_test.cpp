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

// Feeds a string to the parser; the last action it gives.
Action feed(Parser &p, const char *bytes)
{
	Action a{Act::none, 0};
	for (const char *b = bytes; *b; b++)
		a = control_byte(p, static_cast<unsigned char>(*b));
	return a;
}

TEST(VtParser, ControlSequencesAndTheirParameters)
{
	Parser p{};
	Action a = feed(p, "\x1b[2;5H");
	EXPECT_EQ(a.act, Act::csi);
	EXPECT_EQ(a.byte, 'H');
	EXPECT_EQ(p.npar, 1u);
	EXPECT_EQ(p.par[0], 2u);
	EXPECT_EQ(p.par[1], 5u);
	EXPECT_FALSE(p.ques);
	EXPECT_EQ(p.state, ESnormal);

	a = feed(p, "\x1b[H");
	EXPECT_EQ(a.act, Act::csi);
	EXPECT_EQ(p.par[0], 0u);
	EXPECT_EQ(p.npar, 0u);

	a = feed(p, "\x1b[?25l");
	EXPECT_EQ(a.byte, 'l');
	EXPECT_TRUE(p.ques);
	EXPECT_EQ(p.par[0], 25u);

	// 0x9B is CSI on its own.
	a = feed(p, "\x9b" "6n");
	EXPECT_EQ(a.act, Act::csi);
	EXPECT_EQ(a.byte, 'n');
	EXPECT_EQ(p.par[0], 6u);

	// Digits wrap around at 32 bits.
	feed(p, "\x1b[4294967297m");
	EXPECT_EQ(p.par[0], 1u);
}

TEST(VtParser, SeventeenParametersEndTheSequence)
{
	Parser p{};
	Action a = feed(p, "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16");
	EXPECT_EQ(p.npar, 15u);
	EXPECT_EQ(a.act, Act::none);
	a = feed(p, ";");
	EXPECT_EQ(a.act, Act::none);
	EXPECT_EQ(p.state, ESnormal);
	a = feed(p, "m");
	EXPECT_EQ(a.act, Act::none); // plain text now
}

TEST(VtParser, ControlsActInsideSequences)
{
	Parser p{};
	feed(p, "\x1b[3");
	EXPECT_EQ(control_byte(p, '\n').act, Act::line_feed);
	EXPECT_EQ(p.state, ESgetpars);
	EXPECT_EQ(control_byte(p, 24).act, Act::none); // CAN abandons it
	EXPECT_EQ(p.state, ESnormal);
	feed(p, "\x1b[");
	EXPECT_EQ(control_byte(p, '[').act, Act::none);
	EXPECT_EQ(p.state, ESfunckey);
	EXPECT_EQ(control_byte(p, 'A').act, Act::none);
	EXPECT_EQ(p.state, ESnormal);
	p.state = 40;
	EXPECT_EQ(control_byte(p, 'x').act, Act::none);
	EXPECT_EQ(p.state, ESnormal);
}

TEST(VtParser, OperatingSystemCommandsAreIgnoredUntilBell)
{
	Parser p{};
	feed(p, "\x1b]0title\n\r");
	EXPECT_EQ(p.state, ESosc);
	EXPECT_EQ(control_byte(p, 7).act, Act::none);
	EXPECT_EQ(p.state, ESnormal);
	EXPECT_EQ(control_byte(p, 7).act, Act::bell);
}

TEST(VtParser, PaletteAndDesignations)
{
	Parser p{};
	Action a = feed(p, "\x1b]P1ff0000");
	EXPECT_EQ(a.act, Act::palette_set);
	const uint32_t want[7] = {1, 15, 15, 0, 0, 0, 0};
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(p.par[i], want[i]);
	EXPECT_EQ(feed(p, "\x1b]R").act, Act::palette_reset);
	EXPECT_EQ(feed(p, "\x1b]Pxz").act, Act::none);
	EXPECT_EQ(p.state, ESnormal);
	a = feed(p, "\x1b(0");
	EXPECT_EQ(a.act, Act::set_g0);
	EXPECT_EQ(designation_table(a.byte), 1);
	EXPECT_EQ(feed(p, "\x1b)K").act, Act::set_g1);
	EXPECT_EQ(designation_table('K'), 3);
	EXPECT_EQ(designation_table('x'), -1);
	EXPECT_EQ(feed(p, "\x1b%G").act, Act::percent);
	EXPECT_EQ(feed(p, "\x1b#8").act, Act::hash);
	EXPECT_EQ(feed(p, "\x1b" "c").act, Act::esc);
	EXPECT_EQ(feed(p, "\x1bq").act, Act::none);
}

TEST(VtUtf8, Table)
{
	struct Case {
		const char *bytes;
		uint32_t first, second;
		const char *why;
	} cases[] = {
		{"\xc3\x28", 0xFFFD, 0x28, "cut sequence, then the byte again"},
		{"\xe2\x82\xac", 0x20AC, 0, "euro sign"},
		{"\xc0\xaf", 0xFFFD, 0, "overlong"},
		{"\xed\xa0\x80", 0xFFFD, 0, "surrogate"},
		{"\xff", 0xFFFD, 0, "never a lead byte"},
		{"\x80", 0xFFFD, 0, "lone continuation"},
		{"A", 'A', 0, "ASCII"},
		{"\xf0\x9f\x98\x80", 0x1F600, 0, "four bytes"},
	};
	for (const Case &c : cases) {
		Utf8State u{};
		uint32_t got[2] = {0, 0};
		int n = 0;
		for (const char *b = c.bytes; *b && n < 2; b++) {
			Decoded d = utf8_decode(u, static_cast<uint8_t>(*b));
			if (!d.complete)
				continue;
			got[n++] = d.c;
			if (d.rescan) {
				d = utf8_decode(u, static_cast<uint8_t>(*b));
				if (d.complete && n < 2)
					got[n++] = d.c;
			}
		}
		EXPECT_EQ(got[0], c.first) << c.why;
		EXPECT_EQ(got[1], c.second) << c.why;
	}
}

TEST(VtChars, DoubleWidthAndShown)
{
	EXPECT_TRUE(is_double_width(0x1100));
	EXPECT_TRUE(is_double_width(0x4E2D));
	EXPECT_TRUE(is_double_width(0x3FFFD));
	EXPECT_FALSE(is_double_width(0x10FF));
	EXPECT_FALSE(is_double_width(0x2328));
	EXPECT_FALSE(is_double_width(0xA4D0));
	EXPECT_FALSE(is_double_width('A'));

	EXPECT_TRUE(is_displayable('A', 'A', false, true));
	EXPECT_FALSE(is_displayable(0, 'A', false, true));
	EXPECT_FALSE(is_displayable(7, 7, false, false)); // BEL acts
	EXPECT_TRUE(is_displayable(1, 1, false, false)); // not in the action mask
	EXPECT_FALSE(is_displayable(1, 1, false, true)); // never in UTF-8 mode
	EXPECT_TRUE(is_displayable(7, 7, true, true)); // shown with disp_ctrl
	EXPECT_FALSE(is_displayable(10, 10, true, true)); // LF still acts
	EXPECT_FALSE(is_displayable(127, 127, false, false));
	EXPECT_TRUE(is_displayable(127, 127, true, false));
	EXPECT_FALSE(is_displayable(155, 155, true, false));
	EXPECT_EQ(inverse_attr(0x17, true, false), 0x71);
	EXPECT_EQ(inverse_attr(0x01, false, false), 0x09);
}

TEST(VtRendition, ExtendedColours)
{
	Rgb c = rgb_from_256(196);
	EXPECT_EQ(c.r, 212);
	EXPECT_EQ(c.g, 0);
	EXPECT_EQ(c.b, 0);
	Foreground f = rgb_foreground(c);
	EXPECT_EQ(f.hue, 4);
	EXPECT_EQ(f.intensity, 2);
	f = rgb_foreground({10, 10, 10});
	EXPECT_EQ(f.hue, 0);
	EXPECT_EQ(f.intensity, 2);
	EXPECT_EQ(rgb_from_256(232).r, 8);
	EXPECT_EQ(rgb_from_256(255).g, 238);
	EXPECT_EQ(rgb_from_256(9).r, 255);
	EXPECT_EQ(rgb_from_256(9).g, 85);
	EXPECT_EQ(rgb_background({200, 0, 255}), 0x50);
}

TEST(VtRendition, SelectGraphicRendition)
{
	const uint8_t table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
	SgrState s{};
	s.def_color = 0x07;
	sgr_defaults(s);
	const uint32_t bold_red_on_blue[] = {1, 31, 44};
	select_graphic_rendition(s, bold_red_on_blue, 2, table);
	EXPECT_EQ(s.intensity, 2);
	EXPECT_EQ(s.color, 0x14);
	const uint32_t defaults[] = {0};
	select_graphic_rendition(s, defaults, 0, table);
	EXPECT_EQ(s.color, 0x07);
	EXPECT_EQ(s.intensity, 1);

	const uint32_t ext256[] = {38, 5, 196};
	select_graphic_rendition(s, ext256, 2, table);
	EXPECT_EQ(s.color & 0x0F, 4);
	EXPECT_EQ(s.intensity, 2);

	// Components missing: the 2 is skipped, 255 read as an ignored code.
	sgr_defaults(s);
	const uint32_t short_direct[] = {38, 2, 255};
	select_graphic_rendition(s, short_direct, 2, table);
	EXPECT_EQ(s.color, 0x07);
	EXPECT_EQ(s.intensity, 1);
	// The form parameter after 38 missing ends the list.
	const uint32_t lone[] = {4, 38};
	select_graphic_rendition(s, lone, 1, table);
	EXPECT_TRUE(s.underline);

	const uint32_t back_direct[] = {48, 2, 200, 0, 255, 7};
	select_graphic_rendition(s, back_direct, 5, table);
	EXPECT_EQ(s.color & 0xF0, 0x50);
	EXPECT_TRUE(s.reverse);
	const uint32_t pc[] = {11, 39, 49};
	s.color = 0x35;
	select_graphic_rendition(s, pc, 2, table);
	EXPECT_EQ(s.charset, CharsetChoice::pc_table);
	EXPECT_TRUE(s.disp_ctrl);
	EXPECT_EQ(s.color, 0x07);
}

TEST(VtSequence, CountsAndPositions)
{
	EXPECT_EQ(sequence_count(0), 1);
	EXPECT_EQ(sequence_count(5), 5);
	EXPECT_EQ(sequence_count(4000000000u), 32767);
	EXPECT_EQ(sequence_position(0), 0);
	EXPECT_EQ(sequence_position(1), 0);
	EXPECT_EQ(sequence_position(5), 4);
}

} // namespace

TEST(VtConsize, GeometryFromScanLinesAndPixels)
{
	struct Case {
		vt_rules::Consize in;
		unsigned int scan_lines;
		bool ok;
		uint16_t rows, cols, vlin;
	};
	const Case cases[] = {
		// 400 scan lines in characters of 16: 25 rows; 24 given disagrees.
		{{0, 0, 400, 16, 0, 0}, 0, true, 25, 0, 400},
		{{24, 0, 400, 16, 0, 0}, 0, false, 24, 0, 400},
		{{25, 80, 400, 16, 0, 0}, 0, true, 25, 80, 400},
		// No screen height: the console's.
		{{0, 0, 0, 8, 0, 0}, 400, true, 50, 0, 400},
		// Columns only where both pixel widths are given.
		{{0, 0, 400, 0, 720, 9}, 0, true, 0, 80, 400},
		{{0, 0, 400, 0, 720, 0}, 0, true, 0, 0, 400},
		{{0, 81, 400, 0, 720, 9}, 0, false, 0, 81, 400},
		// Characters taller than the largest font.
		{{0, 0, 400, 33, 0, 0}, 0, false, 12, 0, 400},
		{{0, 0, 400, 32, 0, 0}, 0, true, 12, 0, 400},
		// Nothing given: the counts stay as they are.
		{{30, 90, 0, 0, 0, 0}, 480, true, 30, 90, 480},
	};
	for (const Case &c : cases) {
		vt_rules::Consize v = c.in;
		EXPECT_EQ(vt_rules::consize_geometry(v, c.scan_lines), c.ok) << c.in.rows << " " << c.in.clin;
		EXPECT_EQ(v.rows, c.rows);
		EXPECT_EQ(v.cols, c.cols);
		EXPECT_EQ(v.vlin, c.vlin);
	}
}
