// Built-in console fonts.
#pragma once

#include <varno/types.h>

struct font_desc {
	int idx;
	const char *name;
	int width, height;	// pixels per glyph
	const void *data;	// 256 glyphs, one byte per row, leftmost pixel in bit 7
	int pref;		// preference weight for get_default_font
};

constexpr int VGA8x8_IDX = 0;
constexpr int VGA8x16_IDX = 1;

extern "C" {
extern const struct font_desc font_vga_8x8;
extern const struct font_desc font_vga_8x16;

// The built-in font of that name, or NULL.
const struct font_desc *find_font(const char *name);
// The best built-in font for a screen of xres by yres pixels that can draw
// glyphs of width w when bit w-1 of font_w is set (and likewise heights).
const struct font_desc *get_default_font(int xres, int yres, u32 font_w, u32 font_h);
}
