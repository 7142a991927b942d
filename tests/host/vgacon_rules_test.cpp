// The VGA text console's arithmetic: the adapter a boot screen names,
// attribute bytes and inverted cells in colour and monochrome, cursor
// shapes for every kind and font height, where hardware scrolls put the
// origin and when they wrap, how far the view goes back, and the CRT
// controller values of a geometry or a font height.
#include <gtest/gtest.h>

#include <string>

#include "../../drivers/video/console/vgacon_rules.h"

using namespace vgacon_rules;

namespace {

struct screen_info boot_screen(uint8_t mode, uint8_t cols, uint8_t lines, uint16_t ega_bx, uint8_t is_vga)
{
	struct screen_info si{};
	si.orig_video_mode = mode;
	si.orig_video_cols = cols;
	si.orig_video_lines = lines;
	si.orig_video_ega_bx = ega_bx;
	si.orig_video_isVGA = is_vga;
	si.orig_video_points = 16;
	return si;
}

struct AdapterCase {
	const char *what;
	struct screen_info si;
	bool usable;
	uint8_t type;
	uint32_t window, size;
	uint16_t crtc;
	unsigned int font_height;
	std::string description;
};

TEST(VgaconClassify, BootScreens)
{
	const AdapterCase cases[] = {
		{"VGA colour text", boot_screen(3, 80, 25, 0x0003, 1), true, 0x22, 0xB8000, 0x8000, 0x3D4, 0, "VGA+"},
		{"EGA colour text", boot_screen(3, 80, 25, 0x0003, 0), true, 0x21, 0xB8000, 0x8000, 0x3D4, 0, "EGA"},
		{"CGA", boot_screen(3, 80, 25, 0x0010, 0), true, 0x11, 0xB8000, 0x2000, 0x3D4, 8, "*CGA"},
		{"MDA", boot_screen(7, 80, 25, 0x0010, 0), true, 0x10, 0xB0000, 0x2000, 0x3B4, 14, "*MDA"},
		{"EGA in monochrome", boot_screen(7, 80, 25, 0x0103, 0), true, 0x20, 0xB0000, 0x8000, 0x3B4, 0, "EGA+"},
		{"VGA in monochrome", boot_screen(7, 80, 25, 0x0103, 1), true, 0x20, 0xB0000, 0x8000, 0x3B4, 0, "EGA+"},
		{"40-column colour", boot_screen(1, 40, 25, 0x0003, 1), true, 0x22, 0xB8000, 0x8000, 0x3D4, 0, "VGA+"},
		{"mode 0 with a size", boot_screen(0, 40, 25, 0x0003, 1), true, 0x22, 0xB8000, 0x8000, 0x3D4, 0, "VGA+"},
		{"EFI framebuffer", boot_screen(3, 80, 25, 0x0003, 0x70), false, 0, 0, 0, 0, 0, ""},
		{"VESA framebuffer", boot_screen(3, 80, 25, 0x0003, 0x23), false, 0, 0, 0, 0, 0, ""},
		{"no screen at all", boot_screen(0, 0, 0, 0, 0), false, 0, 0, 0, 0, 0, ""},
		{"graphics mode 0x0D", boot_screen(0x0D, 40, 25, 3, 1), false, 0, 0, 0, 0, 0, ""},
		{"graphics mode 0x0E", boot_screen(0x0E, 80, 25, 3, 1), false, 0, 0, 0, 0, 0, ""},
		{"graphics mode 0x10", boot_screen(0x10, 80, 25, 3, 1), false, 0, 0, 0, 0, 0, ""},
		{"graphics mode 0x12", boot_screen(0x12, 80, 30, 3, 1), false, 0, 0, 0, 0, 0, ""},
		{"graphics mode 0x6A", boot_screen(0x6A, 100, 37, 3, 1), false, 0, 0, 0, 0, 0, ""},
	};
	for (const AdapterCase &c : cases) {
		SCOPED_TRACE(c.what);
		Adapter a = classify(c.si);
		EXPECT_EQ(a.usable, c.usable);
		if (!c.usable)
			continue;
		EXPECT_EQ(a.type, c.type);
		EXPECT_EQ(a.window, c.window);
		EXPECT_EQ(a.window_size, c.size);
		EXPECT_EQ(a.crtc_index, c.crtc);
		EXPECT_EQ(a.font_height, c.font_height);
		EXPECT_EQ(a.can_do_color, c.window == 0xB8000);
		EXPECT_EQ(std::string(a.description), c.description);
	}
}

Rendition rendition(bool colour, uint8_t color, uint8_t intensity)
{
	Rendition r{};
	r.can_do_color = colour;
	r.color = color;
	r.intensity = intensity;
	r.ulcolor = 3;
	r.itcolor = 2;
	r.halfcolor = 8;
	return r;
}

struct AttrCase {
	const char *what;
	Rendition r;
	uint8_t attr;
};

TEST(VgaconBuildAttr, Colour)
{
	auto with = [](Rendition r, bool Rendition::*flag) {
		r.*flag = true;
		return r;
	};
	const AttrCase cases[] = {
		{"plain", rendition(true, 0x07, 1), 0x07},
		{"half-bright takes the half colour", rendition(true, 0x17, 0), 0x18},
		{"underline takes the underline colour", with(rendition(true, 0x17, 1), &Rendition::underline), 0x13},
		{"italic wins over underline", with(with(rendition(true, 0x17, 1), &Rendition::underline),
						    &Rendition::italic), 0x12},
		{"bold flips the bright bit", rendition(true, 0x07, 2), 0x0F},
		{"bold on a bright colour clears it", rendition(true, 0x0F, 2), 0x07},
		{"reverse swaps the colours", with(rendition(true, 0x1E, 1), &Rendition::reverse), 0x69},
		{"reverse keeps blink and bright", with(rendition(true, 0x9C, 1), &Rendition::reverse), 0xC9},
		{"blink flips bit 7", with(rendition(true, 0x07, 1), &Rendition::blink), 0x87},
		{"reverse of half-bright", with(rendition(true, 0x07, 0), &Rendition::reverse), 0x08},
	};
	for (const AttrCase &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(build_attr(c.r), c.attr);
	}
}

TEST(VgaconBuildAttr, Monochrome)
{
	auto with = [](Rendition r, bool Rendition::*flag) {
		r.*flag = true;
		return r;
	};
	const AttrCase cases[] = {
		{"plain", rendition(false, 0x07, 1), 0x07},
		{"half-bright is the low nibble 8", rendition(false, 0x07, 0), 0x08},
		{"underline sets the low bits to 1", with(rendition(false, 0x07, 1), &Rendition::underline), 0x01},
		{"italic sets the low bits to 2", with(rendition(false, 0x07, 1), &Rendition::italic), 0x02},
		{"underline keeps bright", with(rendition(false, 0x07, 2), &Rendition::underline), 0x09},
		{"reverse", with(rendition(false, 0x07, 1), &Rendition::reverse), 0x70},
		{"blink", with(rendition(false, 0x07, 1), &Rendition::blink), 0x87},
		{"no colour substitution", with(rendition(false, 0x17, 0), &Rendition::reverse), 0x78},
	};
	for (const AttrCase &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(build_attr(c.r), c.attr);
	}
}

TEST(VgaconInvert, ColourAndMonochrome)
{
	EXPECT_EQ(invert_cell(0x0741, true), 0x7041);
	EXPECT_EQ(invert_cell(0x1E41, true), 0x6941);
	EXPECT_EQ(invert_cell(0x8F41, true), 0xF841);
	EXPECT_EQ(invert_cell(invert_cell(0x3541, true), true), 0x3541);
	EXPECT_EQ(invert_cell(0x0741, false), 0x7041);
	EXPECT_EQ(invert_cell(0x0141, false), 0x7141); // underline stays underline
	EXPECT_EQ(invert_cell(0x7041, false), 0x0741);
}

struct ShapeCase {
	unsigned int type;
	int height;
	bool vga;
	CursorShape shape;
};

TEST(VgaconCursor, ShapeForEveryKind)
{
	const ShapeCase cases[] = {
		{1, 16, true, {31, 30}},  {1, 16, false, {31, 31}}, {2, 16, true, {13, 14}}, {2, 8, true, {6, 7}},
		{2, 14, false, {11, 12}}, {3, 16, true, {10, 14}},  {3, 8, true, {5, 7}},    {4, 16, true, {8, 14}},
		{4, 9, true, {4, 8}},     {5, 16, true, {5, 14}},   {5, 8, true, {2, 7}},    {0, 16, true, {1, 16}},
		{6, 16, true, {1, 16}},   {15, 8, false, {1, 8}},   {2, 10, true, {7, 8}},   {2, 1, true, {0, 0}},
		{6, 32, true, {1, 31}},
	};
	for (const ShapeCase &c : cases) {
		SCOPED_TRACE("type " + std::to_string(c.type) + " height " + std::to_string(c.height));
		EXPECT_EQ(cursor_shape(c.type, c.height, c.vga), c.shape);
	}
	EXPECT_EQ(hidden_cursor(true), (CursorShape{31, 30}));
	EXPECT_EQ(hidden_cursor(false), (CursorShape{31, 31}));
}

TEST(VgaconCursor, RegistersKeepTheTopBitsOnVgaOnly)
{
	CursorRegisters vga = cursor_registers({13, 14}, true, 0xFF, 0xFF);
	EXPECT_EQ(vga.start, 0xCD);
	EXPECT_EQ(vga.end, 0xEE);
	CursorRegisters ega = cursor_registers({13, 14}, false, 0xFF, 0xFF);
	EXPECT_EQ(ega.start, 0x0D);
	EXPECT_EQ(ega.end, 0x0E);
	EXPECT_EQ(index_word(0x0C, 0x12), 0x120C);
	EXPECT_EQ(index_word(0x0F, 0xFF), 0xFF0F);
}

TEST(VgaconScroll, OnlyWholeScreenAndLessThanHalf)
{
	ScrollRequest ok{0, 25, 25, 11, false, true, true, 4000, 0x8000};
	EXPECT_TRUE(can_hardscroll(ok));
	ScrollRequest r = ok;
	r.lines = 12;
	EXPECT_FALSE(can_hardscroll(r)) << "half the screen or more";
	r = ok;
	r.top = 1;
	EXPECT_FALSE(can_hardscroll(r)) << "a region";
	r = ok;
	r.bottom = 24;
	EXPECT_FALSE(can_hardscroll(r)) << "a region";
	r = ok;
	r.is_gfx = true;
	EXPECT_FALSE(can_hardscroll(r));
	r = ok;
	r.text_mode = false;
	EXPECT_FALSE(can_hardscroll(r));
	r = ok;
	r.enabled = false;
	EXPECT_FALSE(can_hardscroll(r)) << "no-scroll";
	r = ok;
	r.screen_size = 0x8000;
	EXPECT_TRUE(can_hardscroll(r)) << "a screen as big as the window";
	r.screen_size = 64000;
	EXPECT_FALSE(can_hardscroll(r)) << "80 x 400 does not fit 32 KiB";
}

struct WindowCase {
	const char *what;
	unsigned long origin, screen_end;
	bool inside;
};

// A window of 0x8000 bytes at 0x10000.
TEST(VgaconScroll, OnlyAScreenInsideTheWindowIsScrolled)
{
	const WindowCase cases[] = {
		{"at the start", 0x10000, 0x10FA0, true},
		{"ending at the end", 0x17060, 0x18000, true},
		{"the whole window", 0x10000, 0x18000, true},
		{"past the end", 0x17100, 0x180A0, false},
		{"a buffer below the window", 0x8000, 0x8FA0, false},
		{"a buffer above the window", 0x20000, 0x20FA0, false},
		{"starting just below", 0xFFFE, 0x10F9E, false},
		{"end before origin", 0x10FA0, 0x10000, false},
	};
	for (const WindowCase &c : cases)
		EXPECT_EQ(screen_in_window(0x10000, 0x18000, c.origin, c.screen_end), c.inside) << c.what;
}

struct FitCase {
	unsigned int width, height;
	unsigned long window;
	bool fits;
};

TEST(VgaconGeometry, WhatFitsTheWindow)
{
	const FitCase cases[] = {
		{80, 25, 0x8000, true},	  // 4,000 bytes
		{80, 204, 0x8000, true},  // 32,640 bytes
		{80, 205, 0x8000, false}, // 32,800 bytes
		{128, 128, 0x8000, true}, // 32,768 bytes: exactly the window
		{80, 400, 0x8000, false}, // 64,000 bytes: a font of one scan line
		{80, 25, 0x2000, true},
		{80, 52, 0x2000, false}, // 8,320 bytes in a CGA's 8 KiB
		{0xFFFF, 0xFFFF, 0x8000, false},
	};
	for (const FitCase &c : cases)
		EXPECT_EQ(screen_fits_window(c.width, c.height, c.window), c.fits) << c.width << "x" << c.height;
}

// 80 x 25 in a 32 KiB window: 4000-byte screens, 160-byte rows.
TEST(VgaconScroll, UpMovesTheOriginUntilTheWindowEnds)
{
	ScrollPlan p = scroll_plan(0x8000, 0, 4000, 160, true);
	EXPECT_FALSE(p.move);
	EXPECT_EQ(p.origin, 160u);
	EXPECT_EQ(p.fill_at, 4000u);
	EXPECT_FALSE(p.rolled);

	// The last screen that fits: its end plus the delta stays below.
	p = scroll_plan(0x8000, 28448, 4000, 160, true);
	EXPECT_FALSE(p.move);
	EXPECT_EQ(p.origin, 28608u);

	// One more reaches the window end: the screen wraps to the start.
	p = scroll_plan(0x8000, 28608, 4000, 160, true);
	EXPECT_TRUE(p.move);
	EXPECT_EQ(p.move_from, 28768u);
	EXPECT_EQ(p.move_to, 0u);
	EXPECT_EQ(p.move_length, 3840u);
	EXPECT_EQ(p.origin, 0u);
	EXPECT_TRUE(p.rolled);
	EXPECT_EQ(p.rolled_over_at, 28608u);
	EXPECT_EQ(p.fill_at, 3840u);
}

TEST(VgaconScroll, DownMovesTheOriginBackAndWrapsToTheEnd)
{
	ScrollPlan p = scroll_plan(0x8000, 320, 4000, 160, false);
	EXPECT_FALSE(p.move);
	EXPECT_EQ(p.origin, 160u);
	EXPECT_EQ(p.fill_at, 160u);

	p = scroll_plan(0x8000, 160, 4000, 160, false);
	EXPECT_EQ(p.origin, 0u) << "exactly back to the start";
	EXPECT_FALSE(p.move);

	p = scroll_plan(0x8000, 0, 4000, 320, false);
	EXPECT_TRUE(p.move);
	EXPECT_EQ(p.move_from, 0u);
	EXPECT_EQ(p.move_to, 0x8000u - 4000 + 320);
	EXPECT_EQ(p.move_length, 3680u);
	EXPECT_EQ(p.origin, 0x8000u - 4000);
	EXPECT_TRUE(p.reset_rolled);
	EXPECT_EQ(p.fill_at, 0x8000u - 4000);
}

ScrollbackState history(unsigned long visible, unsigned long origin, unsigned long rolled_over)
{
	return {visible, origin, origin + 4000, rolled_over, 0x8000, 160};
}

TEST(VgaconScrollback, WithoutRollOverTheWholeWindowCounts)
{
	// Ten rows of history above a screen at 1600.
	EXPECT_EQ(scrollback_view(history(1600, 1600, 0), -5), 800u);
	EXPECT_EQ(scrollback_view(history(1600, 1600, 0), -2), 1600u) << "inside the margin of the screen";
	EXPECT_EQ(scrollback_view(history(1600, 1600, 0), -9), 0u) << "inside the margin of the start";
	EXPECT_EQ(scrollback_view(history(1600, 1600, 0), -20), 0u) << "no further than the start";
	EXPECT_EQ(scrollback_view(history(800, 1600, 0), 1), 960u);
	EXPECT_EQ(scrollback_view(history(800, 1600, 0), 2), 1600u) << "the margin again";
	EXPECT_EQ(scrollback_view(history(800, 1600, 0), 50), 1600u) << "never past the live screen";
	// A screen within two margins of the start has no margin.
	EXPECT_EQ(scrollback_view(history(960, 960, 0), -1), 800u);
	EXPECT_EQ(scrollback_view(history(960, 960, 0), -6), 0u);
}

TEST(VgaconScrollback, AfterRollOverTheViewReachesIntoTheRegionAbove)
{
	// The screen wrapped at 28608 and now stands at 320: the history runs
	// from its end (4320) on to the wrap point plus a row.
	ScrollbackState s = history(320, 320, 28608);
	EXPECT_EQ(scrollback_view(s, -1), 320u) << "inside the margin of the screen";
	EXPECT_EQ(scrollback_view(s, -5), 28288u) << "before the window start lies the wrapped part";
	EXPECT_EQ(scrollback_view(s, -10), 27488u);
	// All the way back: the history's start, the old screens' oldest row.
	EXPECT_EQ(scrollback_view(s, -1000), 4320u);
	EXPECT_EQ(scrollback_view(s, 3), 320u);
}

TEST(VgaconGeometry, WhatFitsTheBootScreen)
{
	EXPECT_TRUE(geometry_fits(80, 25, 80, 25, 16, 16));
	EXPECT_TRUE(geometry_fits(40, 20, 80, 25, 16, 16));
	EXPECT_FALSE(geometry_fits(81, 25, 80, 25, 16, 16)) << "odd";
	EXPECT_FALSE(geometry_fits(82, 25, 80, 25, 16, 16)) << "wider than the boot screen";
	EXPECT_FALSE(geometry_fits(80, 26, 80, 25, 16, 16)) << "more rows than the scan lines hold";
	EXPECT_TRUE(geometry_fits(80, 50, 80, 25, 16, 8)) << "an 8-line font doubles the rows";
	EXPECT_FALSE(geometry_fits(80, 51, 80, 25, 16, 8));
	EXPECT_TRUE(geometry_fits(80, 28, 80, 25, 16, 14));
	EXPECT_FALSE(geometry_fits(80, 29, 80, 25, 16, 14));
	EXPECT_FALSE(geometry_fits(80, 25, 80, 25, 16, 0)) << "no font height";
}

TEST(VgaconGeometry, VerticalRegisters)
{
	// 25 rows of 16 lines: 399, bit 8 into overflow bit 1.
	VerticalRegisters v = geometry_registers(25, 16, 0x4F, 0xA3, 0x1F);
	EXPECT_EQ(v.display_end, 0x8F);
	EXPECT_EQ(v.overflow, 0x1F);
	// 30 rows of 16: 479 = 0x1DF.
	v = geometry_registers(30, 16, 0x4F, 0xA3, 0x00);
	EXPECT_EQ(v.display_end, 0xDF);
	EXPECT_EQ(v.overflow, 0x02);
	// Scan doubling: 25 x 16 x 2 - 1 = 799 = 0x31F, bit 9 into bit 6.
	v = geometry_registers(25, 16, 0xCF, 0xA3, 0xFF);
	EXPECT_EQ(v.display_end, 0x1F);
	EXPECT_EQ(v.overflow, 0xFF);
	v = geometry_registers(25, 16, 0xCF, 0xA3, 0x00);
	EXPECT_EQ(v.overflow, 0x42);
	// Counting by two halves it: 199.
	v = geometry_registers(25, 16, 0x4F, 0xA7, 0xFF);
	EXPECT_EQ(v.display_end, 0xC7);
	EXPECT_EQ(v.overflow, 0xBD);
}

TEST(VgaconFont, RegistersForAFontHeight)
{
	// 400 scan lines, an 8-line font: 50 rows, maxscan 399.
	FontRegisters f = font_registers(400, 8, 0x1F, 0x4F);
	EXPECT_EQ(f.rows, 50u);
	EXPECT_EQ(f.display_end, 0x8F);
	EXPECT_EQ(f.overflow, 0x1F);
	EXPECT_EQ(f.max_scan, 0x47);
	// A 14-line font: 28 rows, maxscan 391 = 0x187.
	f = font_registers(400, 14, 0x00, 0x4F);
	EXPECT_EQ(f.rows, 28u);
	EXPECT_EQ(f.display_end, 0x87);
	EXPECT_EQ(f.overflow, 0x02);
	EXPECT_EQ(f.max_scan, 0x4D);
	// 480 lines of 16 over the 9th and 10th bits: 479 = 0x1DF.
	f = font_registers(480, 16, 0xFF, 0xFF);
	EXPECT_EQ(f.overflow, 0xBF);
	EXPECT_EQ(f.max_scan, 0xEF);
	// 800 lines: 799 = 0x31F sets bit 9 (overflow bit 6).
	f = font_registers(800, 16, 0x00, 0x00);
	EXPECT_EQ(f.overflow, 0x42);
	EXPECT_EQ(f.display_end, 0x1F);
}

} // namespace
