// The framebuffer console's drawing arithmetic: glyphs turned each way with
// their bitmaps written out, cell rectangles and borders in each rotation,
// images per scratch buffer and bit packing, glyph attributes in each
// orientation, the cursor mask, panning offsets of a rotated view, the
// software cursor's pixels and the tile cursor's shapes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "../../drivers/video/console/fbcon_draw_rules.h"
#include "../../drivers/video/console/fbcon_rotate.h"

using namespace fbcon_draw_rules;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int UPRIGHT = fbcon_rules::fb_rotation::upright;
constexpr int CW = fbcon_rules::fb_rotation::clockwise;
constexpr int UD = fbcon_rules::fb_rotation::upside_down;
constexpr int CCW = fbcon_rules::fb_rotation::counter_clockwise;

Bytes rotated(int rotate, const Bytes &in, uint32_t w, uint32_t h)
{
	Bytes out(fbcon_rotate::rotated_glyph_bytes(rotate, w, h), 0);
	fbcon_rotate::rotate_glyphs(rotate, in.data(), out.data(), w, h, 1);
	return out;
}

// A 5 x 3 glyph, one byte per row:
//   ##...
//   ..#..
//   ....#
const Bytes small_glyph = {0xC0, 0x20, 0x08};

TEST(FbconRotate, AFiveByThreeGlyphTurnedEachWay)
{
	struct Case {
		const char *what;
		int rotate;
		Bytes expected;
	} cases[] = {
		// Upside down, still 5 x 3: #.... / ..#.. / ...##
		{"upside down", UD, {0x80, 0x20, 0x18}},
		// Clockwise, 3 x 5: the left column read upwards is the top row.
		{"clockwise", CW, {0x20, 0x20, 0x40, 0x00, 0x80}},
		// Counter-clockwise, 3 x 5: the right column read downwards is the top row.
		{"counter-clockwise", CCW, {0x20, 0x00, 0x40, 0x80, 0x80}},
		{"upright", UPRIGHT, {0xC0, 0x20, 0x08}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(rotated(c.rotate, small_glyph, 5, 3), c.expected);
	}
}

TEST(FbconRotate, PaddingBitsOfTheInputStayOut)
{
	// The same glyph with the three padding bits of each row set.
	const Bytes padded = {0xC7, 0x27, 0x0F};
	EXPECT_EQ(rotated(UD, padded, 5, 3), (Bytes{0x80, 0x20, 0x18}));
	EXPECT_EQ(rotated(CW, padded, 5, 3), (Bytes{0x20, 0x20, 0x40, 0x00, 0x80}));
	EXPECT_EQ(rotated(CCW, padded, 5, 3), (Bytes{0x20, 0x00, 0x40, 0x80, 0x80}));
}

TEST(FbconRotate, AGlyphTwoBytesWideTurnsIntoRowsOfTheRightPitch)
{
	// 12 x 2: the top row has pixels 0 and 11, the bottom row pixel 9.
	const Bytes glyph = {0x80, 0x10, 0x00, 0x40};
	// Upside down: top row pixel 2, bottom row pixels 0 and 11.
	EXPECT_EQ(rotated(UD, glyph, 12, 2), (Bytes{0x20, 0x00, 0x80, 0x10}));
	// Clockwise, 2 x 12: row y' holds input column y'; the input's top
	// row becomes the right column.
	Bytes cw(12, 0);
	cw[0] = 0x40;  // (0, 0) -> (1, 0)
	cw[9] = 0x80;  // (9, 1) -> (0, 9)
	cw[11] = 0x40; // (11, 0) -> (1, 11)
	EXPECT_EQ(rotated(CW, glyph, 12, 2), cw);
	// Counter-clockwise: input column x becomes row 11 - x.
	Bytes ccw(12, 0);
	ccw[11] = 0x80; // (0, 0) -> (0, 11)
	ccw[2] = 0x40;  // (9, 1) -> (1, 2)
	ccw[0] = 0x80;  // (11, 0) -> (0, 0)
	EXPECT_EQ(rotated(CCW, glyph, 12, 2), ccw);
}

TEST(FbconRotate, TurningBackGivesTheGlyphAgain)
{
	std::mt19937 random(7);
	const std::pair<uint32_t, uint32_t> sizes[] = {{8, 16}, {12, 22}, {5, 3}, {16, 32}, {1, 9}, {9, 1}};
	for (auto [w, h] : sizes) {
		SCOPED_TRACE(testing::Message() << w << "x" << h);
		Bytes glyph(fbcon_rules::glyph_size(w, h));
		for (uint32_t y = 0; y < h; y++)
			for (uint32_t x = 0; x < w; x++)
				if (random() & 1)
					fbcon_rotate::pattern_set_bit(x, y, fbcon_rotate::padded(w), glyph.data());
		EXPECT_EQ(rotated(CCW, rotated(CW, glyph, w, h), h, w), glyph);
		EXPECT_EQ(rotated(UD, rotated(UD, glyph, w, h), w, h), glyph);
		Bytes turned = glyph;
		uint32_t tw = w, th = h;
		for (int i = 0; i < 4; i++) {
			turned = rotated(CW, turned, tw, th);
			std::swap(tw, th);
		}
		EXPECT_EQ(turned, glyph);
		EXPECT_EQ(rotated(CW, rotated(CW, glyph, w, h), h, w), rotated(UD, glyph, w, h));
	}
}

TEST(FbconRotate, AFontIsTurnedGlyphByGlyphIntoCellsOfTheTurnedSize)
{
	EXPECT_EQ(fbcon_rotate::rotated_glyph_bytes(CW, 12, 22), 36u);
	EXPECT_EQ(fbcon_rotate::rotated_glyph_bytes(CCW, 8, 16), 16u);
	EXPECT_EQ(fbcon_rotate::rotated_glyph_bytes(UD, 12, 22), 44u);
	EXPECT_EQ(fbcon_rotate::rotated_glyph_bytes(UPRIGHT, 5, 3), 3u);
	// Two 5 x 3 glyphs: the second is the first upside down.
	const Bytes font = {0xC0, 0x20, 0x08, 0x80, 0x20, 0x18};
	Bytes out(2 * 5, 0);
	fbcon_rotate::rotate_glyphs(CW, font.data(), out.data(), 5, 3, 2);
	EXPECT_EQ(out, (Bytes{0x20, 0x20, 0x40, 0x00, 0x80, 0x20, 0x00, 0x40, 0x80, 0x80}));
}

TEST(FbconDrawRules, CellBlocksInPixelsForEachRotation)
{
	const Cells c = {8, 16, 640, 480};
	struct Case {
		int rotate;
		Area expected;
	} cases[] = {
		{UPRIGHT, {24, 32, 40, 64}},
		{CW, {640 - 6 * 16, 24, 64, 40}},
		{UD, {640 - 8 * 8, 480 - 6 * 16, 40, 64}},
		{CCW, {32, 480 - 8 * 8, 64, 40}},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.rotate);
		// Two rows from row 2 column 3 ... four rows high, five columns wide.
		EXPECT_EQ(cell_area(k.rotate, c, 2, 3, 4, 5), k.expected);
	}
	// The last cell of a clockwise screen of 640 / 16 rows is at x 0.
	EXPECT_EQ(cell_area(CW, c, 39, 0, 1, 1), (Area{0, 0, 16, 8}));
	EXPECT_EQ(cell_area(UD, c, 29, 79, 1, 1), (Area{0, 0, 8, 16}));
}

TEST(FbconDrawRules, TheMirroredScreenIsTheVisibleOneForTheMoveAndRedrawMethods)
{
	struct Case {
		uint16_t scrollmode;
		uint16_t xpanstep;
		uint32_t vxres, vyres;
	} cases[] = {
		{fbcon_rules::scroll_method::move, 1, 640, 480},     {fbcon_rules::scroll_method::redraw, 1, 640, 480},
		{fbcon_rules::scroll_method::pan_move, 1, 1024, 960}, {fbcon_rules::scroll_method::wrap_move, 0, 640, 960},
		{fbcon_rules::scroll_method::pan_redraw, 0, 640, 960},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.scrollmode);
		EXPECT_EQ(mirror_xres(c.scrollmode, c.xpanstep, 640, 1024), c.vxres);
		EXPECT_EQ(mirror_yres(c.scrollmode, 480, 960), c.vyres);
	}
}

TEST(FbconDrawRules, TheBorderBesideTheLastColumnAndBelowTheLastRow)
{
	// 100 x 50 visible, 120 x 100 virtual, panned to (4, 6); an 8 x 16 font.
	const Screen s = {100, 50, 120, 100, 4, 6};
	struct Case {
		const char *what;
		int rotate;
		uint32_t columns, rows;
		bool bottom_only;
		Margins expected;
	} cases[] = {
		{"upright", UPRIGHT, 12, 3, false, {true, {100, 0, 4, 100}, true, {4, 54, 96, 2}}},
		{"upright, bottom only", UPRIGHT, 12, 3, true, {false, {100, 0, 4, 100}, true, {4, 54, 96, 2}}},
		{"clockwise", CW, 6, 6, false, {true, {0, 54, 120, 2}, true, {4, 6, 4, 50}}},
		{"upside down", UD, 12, 3, false, {true, {4, 0, 4, 100}, true, {4, 6, 100, 2}}},
		{"counter-clockwise", CCW, 6, 6, false, {true, {0, 6, 120, 2}, true, {100, 0, 4, 100}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Margins m = margins(c.rotate, s, c.columns, c.rows, 8, 16, c.bottom_only);
		EXPECT_EQ(m.right, c.expected.right);
		EXPECT_EQ(m.bottom, c.expected.bottom);
		if (m.right) {
			EXPECT_EQ(m.right_area, c.expected.right_area);
		}
		if (m.bottom) {
			EXPECT_EQ(m.bottom_area, c.expected.bottom_area);
		}
	}
	// A screen of whole characters has no border, nor one that is too small.
	const Screen exact = {96, 48, 96, 48, 0, 0};
	for (int rotate : {UPRIGHT, CW, UD, CCW}) {
		bool quarter = rotate == CW || rotate == CCW;
		Margins m = margins(rotate, exact, quarter ? 6 : 12, quarter ? 6 : 3, 8, 16, false);
		EXPECT_FALSE(m.right);
		EXPECT_FALSE(m.bottom);
		Margins over = margins(rotate, exact, 40, 40, 8, 16, false);
		EXPECT_FALSE(over.right);
		EXPECT_FALSE(over.bottom);
	}
}

TEST(FbconDrawRules, ImagesHoldAsManyGlyphsAsTheScratchBufferHolds)
{
	// Three 12-pixel glyphs side by side: 36 pixels, rows of 5 bytes.
	ImageLayout l = image_layout(UPRIGHT, 3, 12, 16, 1, 1);
	EXPECT_EQ(l.width, 36u);
	EXPECT_EQ(l.height, 16u);
	EXPECT_EQ(l.pitch, 5u);
	EXPECT_EQ(l.size, 80u);
	// Turned a quarter, glyphs are stacked: 16 wide, n * 8 high.
	ImageLayout q = image_layout(CW, 4, 8, 16, 4, 64);
	EXPECT_EQ(q.width, 16u);
	EXPECT_EQ(q.height, 32u);
	EXPECT_EQ(q.pitch, 4u);
	EXPECT_EQ(q.size, 128u);

	struct Case {
		const char *what;
		int rotate;
		uint32_t count, fw, fh, pixmap, scan_align, buf_align, expected;
	} cases[] = {
		{"a whole run fits", UPRIGHT, 100, 8, 16, 8192, 1, 1, 100},
		{"four glyphs per image", UPRIGHT, 10, 8, 16, 64, 1, 1, 4},
		{"the run's rest", UPRIGHT, 3, 8, 16, 64, 1, 1, 3},
		{"row alignment takes room", UPRIGHT, 4, 8, 16, 64, 8, 1, 0},
		{"rows of four bytes", UPRIGHT, 4, 8, 16, 64, 4, 1, 4},
		{"piece alignment takes room", UPRIGHT, 3, 12, 16, 60, 1, 64, 0},
		{"not one glyph fits", UPRIGHT, 5, 8, 16, 8, 1, 1, 0},
		{"turned glyphs", CCW, 10, 8, 16, 64, 1, 1, 4},
		{"12-pixel glyphs", UD, 10, 12, 16, 96, 1, 1, 3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(glyphs_per_image(c.rotate, c.count, c.fw, c.fh, c.pixmap, c.scan_align, c.buf_align),
			  c.expected);
		uint32_t n = c.expected;
		if (n) {
			EXPECT_LE(image_layout(c.rotate, n, c.fw, c.fh, c.scan_align, c.buf_align).size, c.pixmap);
		}
	}
}

TEST(FbconDrawRules, GlyphsNotWholeBytesWideArePackedBitByBit)
{
	// Each glyph starts where the last ended: byte offset and bit shift.
	struct Case {
		uint32_t fw;
		std::vector<std::pair<uint32_t, uint32_t>> starts;
	} cases[] = {
		// Three 12-pixel glyphs take bits 0, 12 and 24 of a 36-bit row.
		{12, {{0, 0}, {1, 4}, {3, 0}, {4, 4}}},
		{6, {{0, 0}, {0, 6}, {1, 4}, {2, 2}, {3, 0}}},
		{9, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
		{3, {{0, 0}, {0, 3}, {0, 6}, {1, 1}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.fw);
		uint32_t offset = 0, shift = 0;
		for (size_t i = 0; i < c.starts.size(); i++) {
			EXPECT_EQ(offset, c.starts[i].first) << i;
			EXPECT_EQ(shift, c.starts[i].second) << i;
			EXPECT_EQ(offset * 8 + shift, i * c.fw) << i;
			PackArgs a = pack_args(shift, c.fw);
			EXPECT_EQ(a.idx, fbcon_rules::glyph_pitch(c.fw) - 1);
			EXPECT_EQ(a.shift_low, shift);
			EXPECT_EQ(a.shift_high, 8 - shift);
			EXPECT_EQ(a.mod, c.fw % 8);
			PackStep step = next_pack(shift, c.fw);
			shift = step.shift;
			offset += step.advance;
		}
	}
}

Bytes with_attributes(int rotate, const Bytes &src, uint32_t fw, uint32_t fh, uint16_t attributes)
{
	Bytes out(src.size(), 0);
	apply_attributes(rotate, out.data(), src.data(), fw, fh, attributes);
	return out;
}

constexpr uint16_t U = fbcon_rules::cell_attr::underline;
constexpr uint16_t B = fbcon_rules::cell_attr::bold;
constexpr uint16_t R = fbcon_rules::cell_attr::reverse;

TEST(FbconDrawRules, AttributesInEachOrientationUnderlineThenBoldThenReverse)
{
	// 8 x 4: a bar in column 3 over the top three rows. Turned clockwise
	// its pixels are row 3, x' = 1..3; counter-clockwise row 4, x' =
	// 0..2; upside down column 4, rows 1..3.
	const Bytes bar = {0x10, 0x10, 0x10, 0x00};
	struct Case {
		const char *what;
		int rotate;
		uint16_t attributes;
		Bytes expected;
	} cases[] = {
		{"underline, one row below 10", UPRIGHT, U, {0x10, 0x10, 0x10, 0xFF}},
		{"bold", UPRIGHT, B, {0x18, 0x18, 0x18, 0x00}},
		{"reverse", UPRIGHT, R, {0xEF, 0xEF, 0xEF, 0xFF}},
		{"all three", UPRIGHT, U | B | R, {0xE7, 0xE7, 0xE7, 0x00}},
		{"none", UPRIGHT, 0, {0x10, 0x10, 0x10, 0x00}},
		{"clockwise underline: the left edge", CW, U, {0x80, 0x80, 0x80, 0xF0, 0x80, 0x80, 0x80, 0x80}},
		{"clockwise bold: spreads down a row", CW, B, {0, 0, 0, 0x70, 0x70, 0, 0, 0}},
		{"upside down underline: the top row", UD, U, {0xFF, 0x08, 0x08, 0x08}},
		{"upside down bold: spreads left", UD, B, {0x00, 0x18, 0x18, 0x18}},
		{"counter-clockwise underline: the right edge", CCW, U,
		 {0x10, 0x10, 0x10, 0x10, 0xF0, 0x10, 0x10, 0x10}},
		{"counter-clockwise bold: spreads up a row", CCW, B, {0, 0, 0, 0xE0, 0xE0, 0, 0, 0}},
		{"counter-clockwise reverse", CCW, R, {0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0xFF, 0xFF, 0xFF}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(with_attributes(c.rotate, rotated(c.rotate, bar, 8, 4), 8, 4, c.attributes), c.expected);
	}
	// A 16-row glyph is underlined by its last two rows.
	Bytes underlined = with_attributes(UPRIGHT, Bytes(16, 0), 8, 16, U);
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(underlined[i], i >= 14 ? 0xFF : 0x00) << i;
}

TEST(FbconDrawRules, CounterClockwiseUnderlineAtEachFontHeight)
{
	// The underline is pixels fh - 2 and fh - 1 (fh - 1 alone below 10) of
	// every row of the turned glyph, wherever the byte boundary falls.
	struct Case {
		uint32_t fh;
		Bytes row;
	} cases[] = {
		{8, {0x01}},
		{9, {0x00, 0x80}},
		{12, {0x00, 0x30}},
		{16, {0x00, 0x03}},
		{17, {0x00, 0x01, 0x80}},
		{32, {0x00, 0x00, 0x00, 0x03}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.fh);
		uint32_t pitch = fbcon_rules::glyph_pitch(c.fh);
		Bytes blank(pitch * 8, 0);
		Bytes out = with_attributes(CCW, blank, 8, c.fh, U);
		for (uint32_t row = 0; row < 8; row++)
			EXPECT_EQ(Bytes(out.begin() + row * pitch, out.begin() + (row + 1) * pitch), c.row) << row;
	}
}

TEST(FbconDrawRules, TurnedAttributesMatchTurningTheAttributedGlyph)
{
	std::mt19937 random(11);
	for (uint32_t fh : {4u, 9u, 12u, 16u, 17u, 32u}) {
		Bytes glyph(fh);
		for (uint8_t &b : glyph)
			b = static_cast<uint8_t>(random());
		for (uint16_t attributes : {U, B, uint16_t(U | B)}) {
			for (int rotate : {CW, UD, CCW}) {
				SCOPED_TRACE(testing::Message() << "fh " << fh << " attributes " << attributes
								<< " rotation " << rotate);
				EXPECT_EQ(with_attributes(rotate, rotated(rotate, glyph, 8, fh), 8, fh, attributes),
					  rotated(rotate, with_attributes(UPRIGHT, glyph, 8, fh, attributes), 8, fh));
			}
		}
	}
}

TEST(FbconDrawRules, TheCursorMaskSetsTheCursorRowsAtTheBottom)
{
	struct Case {
		unsigned type;
		uint32_t rows;
	} cases[] = {
		{1, 0}, {2, 2}, {3, 5}, {4, 8}, {5, 10}, {6, 16}, {0, 16}, {15, 16}, {0x12, 2}, {0x31, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.type);
		// 12 pixels wide: two bytes a row.
		Bytes mask(2 * 16, 0x5A);
		upright_cursor_mask(mask.data(), 12, 16, c.type);
		for (uint32_t i = 0; i < 16; i++) {
			uint8_t want = i >= 16 - c.rows ? 0xFF : 0x00;
			EXPECT_EQ(mask[2 * i], want) << i;
			EXPECT_EQ(mask[2 * i + 1], want) << i;
		}
	}
	Bytes small(8, 0);
	upright_cursor_mask(small.data(), 8, 8, 2);
	EXPECT_EQ(small, (Bytes{0, 0, 0, 0, 0, 0, 0, 0xFF}));
}

TEST(FbconDrawRules, PanningOffsetsOfARotatedView)
{
	// 640 x 480 visible, mirrored in 800 x 1200.
	struct Case {
		const char *what;
		int rotate;
		uint32_t xoffset, yoffset;
		Offsets expected;
	} cases[] = {
		{"upright", UPRIGHT, 10, 20, {10, 20}},
		{"clockwise", CW, 10, 20, {800 - 640 - 20, 10}},
		{"upside down", UD, 10, 20, {160 - 10, 720 - 20}},
		{"upside down past the end", UD, 10, 800, {150, 720 - 800 + 1200}},
		{"counter-clockwise", CCW, 10, 20, {20, 720 - 10}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(rotated_offsets(c.rotate, c.xoffset, c.yoffset, 800, 1200, 640, 480), c.expected);
	}
}

TEST(FbconDrawRules, SoftwareCursorPixelsAndTileCursorShapes)
{
	EXPECT_EQ(soft_cursor_byte(0x3C, 0xF0, true, fb_rop::exclusive_or), 0xCC);
	EXPECT_EQ(soft_cursor_byte(0x3C, 0xF0, true, ROP_COPY), 0x30);
	EXPECT_EQ(soft_cursor_byte(0x3C, 0xF0, false, fb_rop::exclusive_or), 0x3C);
	const std::pair<unsigned, uint32_t> shapes[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4},
							{0, 5}, {6, 5}, {15, 5}, {0x12, 1}};
	for (auto [type, shape] : shapes)
		EXPECT_EQ(tile_cursor_shape(type), shape) << type;
}

} // namespace
