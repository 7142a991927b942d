// Glyph rotation for the rotated framebuffer console: a glyph bitmap turned
// clockwise, upside down or counter-clockwise, and a whole font turned
// into the glyph buffer the rotated families draw from. Freestanding: the
// console calls these and the host tests prove them.
//
// A bitmap of width w and height h is stored in rows of whole bytes, the
// leftmost pixel of a row in bit 7 of its first byte. Turned a quarter,
// the glyph is h wide and w high, with rows of (h + 7) / 8 bytes.
#pragma once

#include <cstdint>

#include "fbcon_rules.h"

namespace fbcon_rotate {

using fbcon_rules::glyph_pitch;
using fbcon_rules::glyph_size;

// Pixels rounded up to whole bytes.
constexpr uint32_t padded(uint32_t pixels)
{
	return glyph_pitch(pixels) * 8;
}

// Bit (x, y) of a pattern whose rows are pitch bits long.
constexpr bool pattern_test_bit(uint32_t x, uint32_t y, uint32_t pitch, const uint8_t *pattern)
{
	uint32_t index = y * pitch + x;
	return (pattern[index / 8] >> (7 - index % 8)) & 1;
}

constexpr void pattern_set_bit(uint32_t x, uint32_t y, uint32_t pitch, uint8_t *pattern)
{
	uint32_t index = y * pitch + x;
	pattern[index / 8] = static_cast<uint8_t>(pattern[index / 8] | (0x80u >> (index % 8)));
}

// Moves every pixel (x, y) of the w x h glyph in (rows of padded(w)
// bits) that is set to to(x, y) in out (rows of out_pitch bits). Only the
// glyph's own pixels move: padding bits of the input are not carried, as
// moved they could land outside the output.
template <typename To>
constexpr void move_pixels(const uint8_t *in, uint8_t *out, uint32_t w, uint32_t h, uint32_t out_pitch, To to)
{
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++)
			if (pattern_test_bit(x, y, padded(w), in)) {
				auto [ox, oy] = to(x, y);
				pattern_set_bit(ox, oy, out_pitch, out);
			}
}

struct Point {
	uint32_t x;
	uint32_t y;
};

// Turns the w x h glyph in half a turn into out (same size, cleared by
// the caller).
constexpr void rotate_ud(const uint8_t *in, uint8_t *out, uint32_t w, uint32_t h)
{
	move_pixels(in, out, w, h, padded(w), [w, h](uint32_t x, uint32_t y) { return Point{w - 1 - x, h - 1 - y}; });
}

// Turns the w x h glyph in a quarter clockwise into out (h wide, w high,
// cleared by the caller): the left column, read upwards, becomes the top
// row.
constexpr void rotate_cw(const uint8_t *in, uint8_t *out, uint32_t w, uint32_t h)
{
	move_pixels(in, out, w, h, padded(h), [h](uint32_t x, uint32_t y) { return Point{h - 1 - y, x}; });
}

// Turns the w x h glyph a quarter counter-clockwise into out (h wide, w
// high, cleared by the caller): the right column, read downwards, becomes
// the top row.
constexpr void rotate_ccw(const uint8_t *in, uint8_t *out, uint32_t w, uint32_t h)
{
	move_pixels(in, out, w, h, padded(h), [w](uint32_t x, uint32_t y) { return Point{y, w - 1 - x}; });
}

// Bytes of one glyph of a w x h font turned by rotate.
constexpr uint32_t rotated_glyph_bytes(int rotate, uint32_t w, uint32_t h)
{
	if (rotate == fbcon_rules::fb_rotation::clockwise || rotate == fbcon_rules::fb_rotation::counter_clockwise)
		return glyph_pitch(h) * w;
	return glyph_size(w, h);
}

// Turns count glyphs of a w x h font into out, which holds
// rotated_glyph_bytes() per glyph and is cleared by the caller. rotate 0
// copies.
constexpr void rotate_glyphs(int rotate, const uint8_t *in, uint8_t *out, uint32_t w, uint32_t h,
			     uint32_t count)
{
	uint32_t in_cell = glyph_size(w, h);
	uint32_t out_cell = rotated_glyph_bytes(rotate, w, h);
	for (uint32_t i = 0; i < count; i++) {
		const uint8_t *src = in + i * in_cell;
		uint8_t *dst = out + i * out_cell;
		switch (rotate) {
		case fbcon_rules::fb_rotation::clockwise:
			rotate_cw(src, dst, w, h);
			break;
		case fbcon_rules::fb_rotation::upside_down:
			rotate_ud(src, dst, w, h);
			break;
		case fbcon_rules::fb_rotation::counter_clockwise:
			rotate_ccw(src, dst, w, h);
			break;
		default:
			for (uint32_t b = 0; b < in_cell; b++)
				dst[b] = src[b];
			break;
		}
	}
}

} // namespace fbcon_rotate
