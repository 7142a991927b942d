// The Xen framebuffer front end's arithmetic: the picture it offers for
// the memory and mode asked for, the dirty rectangle it merges, the lines
// a set of written pages covers, which modes it accepts and the colour
// entries it makes. Free of kernel state so that the host tests check the
// routines the driver calls.
#pragma once

#include <uapi/varno/fb.h>
#include <varno/types.h>

namespace xenfb_rules {

inline constexpr u32 PAGE_BYTES = 4096;
inline constexpr int DEFAULT_MEMORY_MIB = 2;
inline constexpr int DEFAULT_WIDTH = 800;
inline constexpr int DEFAULT_HEIGHT = 600;
inline constexpr int BYTES_PER_PIXEL = 4;
// Page-directory entries clear of the rings, of 512 frames each: the
// largest picture the shared page can describe.
inline constexpr u64 MAX_PICTURE_BYTES = u64{123} * 512 * PAGE_BYTES;
inline constexpr s32 EMPTY_LOW = 2147483647;

// The picture a device gets: memory in bytes and its mode.
struct Picture {
	u64 bytes;
	int width;
	int height;
};

// memory_mib, width, height: the "video" parameter; videoram_mib: the
// back end's offer, negative when it made none. A mode that does not fit
// falls back to 800x600 in 1,920,000 bytes; memory past what the page
// directory can describe is cut.
constexpr Picture choose_picture(int memory_mib, int width, int height, int videoram_mib)
{
	if (videoram_mib >= 0 && videoram_mib < memory_mib)
		memory_mib = videoram_mib;
	Picture p{memory_mib > 0 ? u64(memory_mib) << 20 : 0, width, height};
	if (p.bytes > MAX_PICTURE_BYTES)
		p.bytes = MAX_PICTURE_BYTES;
	const u64 wanted = width > 0 && height > 0 ? u64(width) * u64(height) * BYTES_PER_PIXEL : ~u64{0};
	if (wanted > p.bytes) {
		p.width = DEFAULT_WIDTH;
		p.height = DEFAULT_HEIGHT;
		p.bytes = u64(DEFAULT_WIDTH) * DEFAULT_HEIGHT * BYTES_PER_PIXEL;
	}
	return p;
}

constexpr u64 pages_for(u64 bytes) { return (bytes + PAGE_BYTES - 1) / PAGE_BYTES; }

// The pending rectangle, inclusive corners; empty when x1 > x2 or y1 > y2.
struct Dirty {
	s32 x1 = EMPTY_LOW;
	s32 y1 = EMPTY_LOW;
	s32 x2 = 0;
	s32 y2 = 0;
	constexpr bool empty() const { return x2 < x1 || y2 < y1; }
};

// Grows the pending rectangle by the w x h one at (x, y); the sums wrap as
// 32-bit values do, so the empty refresh (a huge corner with a negative
// size) adds nothing.
constexpr Dirty merge(Dirty d, s32 x, s32 y, s32 w, s32 h)
{
	const s32 x2 = static_cast<s32>(static_cast<u32>(x) + static_cast<u32>(w) - 1u);
	const s32 y2 = static_cast<s32>(static_cast<u32>(y) + static_cast<u32>(h) - 1u);
	if (x < d.x1)
		d.x1 = x;
	if (y < d.y1)
		d.y1 = y;
	if (x2 > d.x2)
		d.x2 = x2;
	if (y2 > d.y2)
		d.y2 = y2;
	return d;
}

// The lines pages [first, last] of the picture touch, the last limited
// to the picture's.
struct Lines {
	u32 first;
	u32 last;
};

constexpr Lines lines_of_pages(unsigned long first_page, unsigned long last_page, u32 line_length, u32 yres)
{
	Lines l{0, 0};
	if (!line_length)
		return l;
	l.first = static_cast<u32>(first_page * PAGE_BYTES / line_length);
	l.last = static_cast<u32>((last_page * PAGE_BYTES + PAGE_BYTES - 1) / line_length);
	if (yres && l.last > yres - 1)
		l.last = yres - 1;
	return l;
}

// Whether a mode is accepted: without resizing only the configured one;
// with it any size up to the configured one that the memory and the
// stride hold, at the picture's depth.
constexpr bool mode_acceptable(const struct fb_var_screeninfo &var, bool feature_resize, int width, int height,
			       u32 depth, u32 line_length, u32 smem_len)
{
	if (!feature_resize)
		return var.xres == u32(width) && var.yres == u32(height) && var.bits_per_pixel == depth;
	if (var.bits_per_pixel != depth || var.xres > u32(width) || var.yres > u32(height))
		return false;
	if (var.xres > line_length / 4)
		return false;
	return u64(var.xres) * var.yres * var.bits_per_pixel / 8 <= smem_len;
}

// A 16-bit colour component at a field's width: rounded, and full scale
// stays full scale.
constexpr u32 convert_component(u32 value, u32 length)
{
	return static_cast<u32>(((u64(value) << length) + 0x7FFF - value) >> 16);
}

constexpr u32 pseudo_colour(const struct fb_var_screeninfo &var, u32 red, u32 green, u32 blue)
{
	return (convert_component(red, var.red.length) << var.red.offset) |
	       (convert_component(green, var.green.length) << var.green.offset) |
	       (convert_component(blue, var.blue.length) << var.blue.offset);
}

} // namespace xenfb_rules
