// The framebuffer console's drawing arithmetic: where a block of character
// cells lies in pixels for each rotation, the border a screen of whole
// characters leaves, how many glyphs one image holds and how glyphs are
// packed bit by bit, glyph attributes in each orientation, the cursor
// mask, the panning offsets of a rotated screen, the software cursor's
// pixels and the tile cursor's shape. Freestanding: the drawing back ends
// call these and the host tests prove them.
#pragma once

#include <cstdint>

#include <uapi/varno/fb.h>

#include "fbcon_rotate.h"
#include "fbcon_rules.h"

namespace fbcon_draw_rules {

// Whether a rotation turns glyphs a quarter: their columns then run down
// the screen and images hold glyphs one above the other.
constexpr bool quarter_turn(int rotate)
{
	return rotate == fbcon_rules::fb_rotation::clockwise || rotate == fbcon_rules::fb_rotation::counter_clockwise;
}

// Whether the characters of a run are drawn last first: the rotations
// whose columns run towards the screen's origin.
constexpr bool reversed_runs(int rotate)
{
	return rotate == fbcon_rules::fb_rotation::upside_down || rotate == fbcon_rules::fb_rotation::counter_clockwise;
}

// The width and height of the screen the rotated families mirror
// coordinates in: the visible size for the redraw-only scroll methods
// (1 move and 4 redraw), and horizontally also when the framebuffer cannot
// pan sideways; else the virtual size.
constexpr uint32_t mirror_xres(uint16_t scrollmode, uint16_t xpanstep, uint32_t xres, uint32_t xres_virtual)
{
	bool visible = scrollmode == fbcon_rules::scroll_method::move || scrollmode == fbcon_rules::scroll_method::redraw;
	return visible || xpanstep == 0 ? xres : xres_virtual;
}

constexpr uint32_t mirror_yres(uint16_t scrollmode, uint32_t yres, uint32_t yres_virtual)
{
	bool visible = scrollmode == fbcon_rules::scroll_method::move || scrollmode == fbcon_rules::scroll_method::redraw;
	return visible ? yres : yres_virtual;
}

// A rectangle in pixels.
struct Area {
	uint32_t x;
	uint32_t y;
	uint32_t width;
	uint32_t height;

	constexpr bool operator==(const Area &) const = default;
};

// The font and the mirrored screen size.
struct Cells {
	uint32_t fw; // font width
	uint32_t fh; // font height
	uint32_t vxres;
	uint32_t vyres;
};

// The pixels of height x width cells from (row, column) on a console
// turned by rotate. Rows are virtual rows.
constexpr Area cell_area(int rotate, const Cells &c, int row, int column, int height, int width)
{
	auto px = [](long v) { return static_cast<uint32_t>(v); };
	long fw = c.fw, fh = c.fh;
	switch (rotate) {
	case fbcon_rules::fb_rotation::clockwise:
		return {px(c.vxres - (row + height) * fh), px(column * fw), px(height * fh), px(width * fw)};
	case fbcon_rules::fb_rotation::upside_down:
		return {px(c.vxres - (column + width) * fw), px(c.vyres - (row + height) * fh), px(width * fw),
			px(height * fh)};
	case fbcon_rules::fb_rotation::counter_clockwise:
		return {px(row * fh), px(c.vyres - (column + width) * fw), px(height * fh), px(width * fw)};
	default:
		return {px(column * fw), px(row * fh), px(width * fw), px(height * fh)};
	}
}

// The visible screen's geometry, for the border.
struct Screen {
	uint32_t xres;
	uint32_t yres;
	uint32_t xres_virtual;
	uint32_t yres_virtual;
	uint32_t xoffset;
	uint32_t yoffset;
};

// The border left beside the last column ("right" as the console reads)
// and below the last row ("bottom"); a part is filled only when its flag
// is set.
struct Margins {
	bool right;
	Area right_area;
	bool bottom;
	Area bottom_area;
};

constexpr Margins margins(int rotate, const Screen &s, uint32_t columns, uint32_t rows, uint32_t fw, uint32_t fh,
			  bool bottom_only)
{
	// Columns run down the screen when the glyphs are turned a quarter.
	long column_room = quarter_turn(rotate) ? s.yres : s.xres;
	long row_room = quarter_turn(rotate) ? s.xres : s.yres;
	long right = column_room - static_cast<long>(columns * fw);
	long bottom = row_room - static_cast<long>(rows * fh);
	auto m = [](long v) { return static_cast<uint32_t>(v); };
	Margins out{};
	out.right = !bottom_only && right > 0;
	out.bottom = bottom > 0;
	switch (rotate) {
	case fbcon_rules::fb_rotation::clockwise:
		out.right_area = {0, s.yoffset + columns * fw, s.xres_virtual, m(right)};
		out.bottom_area = {s.xoffset, s.yoffset, m(bottom), s.yres};
		break;
	case fbcon_rules::fb_rotation::upside_down:
		out.right_area = {s.xoffset, 0, m(right), s.yres_virtual};
		out.bottom_area = {s.xoffset, s.yoffset, s.xres, m(bottom)};
		break;
	case fbcon_rules::fb_rotation::counter_clockwise:
		out.right_area = {0, s.yoffset, s.xres_virtual, m(right)};
		out.bottom_area = {s.xoffset + rows * fh, 0, m(bottom), s.yres_virtual};
		break;
	default:
		out.right_area = {s.xoffset + columns * fw, 0, m(right), s.yres_virtual};
		out.bottom_area = {s.xoffset, s.yoffset + rows * fh, columns * fw, m(bottom)};
		break;
	}
	return out;
}

constexpr uint32_t align_up(uint32_t v, uint32_t alignment)
{
	uint32_t a = alignment ? alignment : 1;
	return (v + a - 1) / a * a;
}

// An image of n glyphs: its size in pixels, bytes per row and bytes in
// the scratch buffer.
struct ImageLayout {
	uint32_t width;
	uint32_t height;
	uint32_t pitch;
	uint32_t size;
};

constexpr ImageLayout image_layout(int rotate, uint32_t n, uint32_t fw, uint32_t fh, uint32_t scan_align,
				   uint32_t buf_align)
{
	ImageLayout l{};
	if (quarter_turn(rotate)) {
		l.width = fh;
		l.height = n * fw;
	} else {
		l.width = n * fw;
		l.height = fh;
	}
	l.pitch = align_up(fbcon_rules::glyph_pitch(l.width), scan_align);
	l.size = align_up(l.pitch * l.height, buf_align);
	return l;
}

// Glyphs of a run of count that go into the next image: as many as the
// scratch buffer holds whole glyphs of, and fewer where the alignment of
// rows and pieces would make the image larger than the buffer. 0: not even
// one glyph fits, and nothing can be drawn.
constexpr uint32_t glyphs_per_image(int rotate, uint32_t count, uint32_t fw, uint32_t fh, uint32_t pixmap_size,
				    uint32_t scan_align, uint32_t buf_align)
{
	uint32_t cell = fbcon_rotate::rotated_glyph_bytes(rotate, fw, fh);
	uint32_t n = cell ? pixmap_size / cell : 0;
	if (n > count)
		n = count;
	while (n && image_layout(rotate, n, fw, fh, scan_align, buf_align).size > pixmap_size)
		n--;
	return n;
}

// Packing glyphs whose width is not a whole number of bytes: each glyph's
// rows start `shift` bits into the destination byte. After a glyph of
// width fw the next starts `shift` bits into a byte `advance` bytes on.
struct PackStep {
	uint32_t shift;
	uint32_t advance;
};

constexpr PackStep next_pack(uint32_t shift, uint32_t fw)
{
	uint32_t pitch = fbcon_rules::glyph_pitch(fw);
	uint32_t s = shift + fw % 8;
	return {s % 8, s >= 8 ? pitch : pitch - 1};
}

// What fb_pad_unaligned_buffer takes for a glyph of width fw packed at
// shift: whole source bytes before the last, the shifts, and the bits of
// the last source byte.
struct PackArgs {
	uint32_t idx;
	uint32_t shift_high;
	uint32_t shift_low;
	uint32_t mod;
};

constexpr PackArgs pack_args(uint32_t shift, uint32_t fw)
{
	return {fbcon_rules::glyph_pitch(fw) - 1, 8 - shift, shift, fw % 8};
}

// Copies one glyph of the rotated layout from src to dst with the cell's
// attribute bits (fbcon_rules::cell_attr::*) applied: underline, then bold, then
// reverse. An upright or upside-down glyph has fh rows of (fw + 7) / 8
// bytes; one turned a quarter has fw rows of (fh + 7) / 8 bytes.
constexpr void apply_attributes(int rotate, uint8_t *dst, const uint8_t *src, uint32_t fw, uint32_t fh,
				uint16_t attributes)
{
	bool underline = fbcon_rules::attr_underline(attributes);
	bool bold = fbcon_rules::attr_bold(attributes);
	bool reverse = fbcon_rules::attr_reverse(attributes);
	uint32_t offset = fbcon_rules::underline_rows(fh);
	bool quarter = quarter_turn(rotate);
	uint32_t rows = quarter ? fw : fh;
	uint32_t pitch = fbcon_rules::glyph_pitch(quarter ? fh : fw);
	for (uint32_t i = 0; i < rows; i++) {
		for (uint32_t j = 0; j < pitch; j++) {
			uint32_t c = src[i * pitch + j];
			switch (rotate) {
			case fbcon_rules::fb_rotation::clockwise:
				// The glyph's bottom is its left edge; bold spreads downwards.
				if (underline && j == 0)
					c |= (0xFF00u >> offset) & 0xFF;
				if (bold && i > 0)
					c |= src[(i - 1) * pitch + j];
				break;
			case fbcon_rules::fb_rotation::upside_down:
				// The bottom is on top; bold spreads leftwards.
				if (underline && i < offset)
					c = 0xFF;
				if (bold)
					c |= (c << 1) & 0xFF;
				break;
			case fbcon_rules::fb_rotation::counter_clockwise:
				// The bottom is the right edge, pixels fh - offset .. fh - 1
				// of each row; bold spreads upwards.
				if (underline)
					for (uint32_t x = fh - offset; x < fh; x++)
						if (x / 8 == j)
							c |= 0x80u >> (x % 8);
				if (bold && i + 1 < rows)
					c |= src[(i + 1) * pitch + j];
				break;
			default:
				if (underline && i >= fh - offset)
					c = 0xFF;
				if (bold)
					c |= c >> 1;
				break;
			}
			if (reverse)
				c = ~c;
			dst[i * pitch + j] = static_cast<uint8_t>(c);
		}
	}
}

// Fills the upright cursor mask of a w x h cell (h rows of (w + 7) / 8
// bytes): rows above the cursor clear, the cursor's rows at the bottom
// all set.
constexpr void upright_cursor_mask(uint8_t *mask, uint32_t w, uint32_t h, unsigned cursor_type)
{
	uint32_t pitch = fbcon_rules::glyph_pitch(w);
	uint32_t cursor = fbcon_rules::cursor_rows(cursor_type, h);
	for (uint32_t i = 0; i < h; i++)
		for (uint32_t j = 0; j < pitch; j++)
			mask[i * pitch + j] = i >= h - cursor ? 0xFF : 0;
}

// The panning offsets that show a rotated console's view: (xoffset,
// yoffset) is where the console itself is panned to.
struct Offsets {
	uint32_t xoffset;
	uint32_t yoffset;

	constexpr bool operator==(const Offsets &) const = default;
};

constexpr Offsets rotated_offsets(int rotate, uint32_t xoffset, uint32_t yoffset, uint32_t vxres, uint32_t vyres,
				  uint32_t xres, uint32_t yres)
{
	long x = xoffset, y = yoffset;
	switch (rotate) {
	case fbcon_rules::fb_rotation::clockwise:
		return {static_cast<uint32_t>(long(vxres) - long(xres) - y), xoffset};
	case fbcon_rules::fb_rotation::upside_down: {
		long ny = long(vyres) - long(yres) - y;
		if (ny < 0)
			ny += vyres;
		return {static_cast<uint32_t>(long(vxres) - long(xres) - x), static_cast<uint32_t>(ny)};
	}
	case fbcon_rules::fb_rotation::counter_clockwise:
		return {yoffset, static_cast<uint32_t>(long(vyres) - long(yres) - x)};
	default:
		return {xoffset, yoffset};
	}
}

// One byte of the software cursor's picture: the image with the mask
// applied while the cursor is shown (XOR for the XOR operation, else AND),
// the plain image while it is hidden.
constexpr uint8_t soft_cursor_byte(uint8_t data, uint8_t mask, bool enable, uint16_t rop)
{
	if (!enable)
		return data;
	return rop == fb_rop::exclusive_or ? static_cast<uint8_t>(data ^ mask) : static_cast<uint8_t>(data & mask);
}

// The shape a tile-drawing driver is asked for: 0 none, 1 underline,
// 2 lower third, 3 lower half, 4 two thirds, 5 block.
constexpr uint32_t tile_cursor_shape(unsigned cursor_type)
{
	switch (cursor_type & 0xF) {
	case fbcon_rules::cursor_shape::none:
		return 0;
	case fbcon_rules::cursor_shape::underline:
		return 1;
	case fbcon_rules::cursor_shape::lower_third:
		return 2;
	case fbcon_rules::cursor_shape::lower_half:
		return 3;
	case fbcon_rules::cursor_shape::two_thirds:
		return 4;
	default:
		return 5;
	}
}

} // namespace fbcon_draw_rules
