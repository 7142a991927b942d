// The VGA text console's arithmetic: which adapter the boot screen names,
// attribute bytes and inverted cells in colour and monochrome, the cursor
// shape in scan lines, where a hardware scroll puts the origin inside the
// video memory window, how far the view may go back into what is left of
// earlier screens, and the CRT controller values of a text geometry or a
// font height. Freestanding; the driver calls these and the host tests
// prove them.
#pragma once

#include <cstdint>

#include <asm/bootparam.h>

#include "../../tty/vt/vt_rules.h"

namespace vgacon_rules {

// Adapter type codes, ordered: EGA or better is at least VIDEO_TYPE_EGAM,
// VGA at least VIDEO_TYPE_VGAC.
inline constexpr uint8_t VIDEO_TYPE_MDA = 0x10;
inline constexpr uint8_t VIDEO_TYPE_CGA = 0x11;
inline constexpr uint8_t VIDEO_TYPE_EGAM = 0x20;
inline constexpr uint8_t VIDEO_TYPE_EGAC = 0x21;
inline constexpr uint8_t VIDEO_TYPE_VGAC = 0x22;

inline constexpr uint32_t SMALL_WINDOW_SIZE = 0x2000;
inline constexpr uint32_t LARGE_WINDOW_SIZE = 0x8000;
inline constexpr uint16_t MONO_CRTC_INDEX = 0x3B4;
inline constexpr uint16_t COLOUR_CRTC_INDEX = 0x3D4;
inline constexpr unsigned int MDA_FONT_HEIGHT = 14;
inline constexpr unsigned int CGA_FONT_HEIGHT = 8;
inline constexpr unsigned int FONT_WIDTH = 8;
// con_font_set's flags: keep the text geometry as it is.
inline constexpr unsigned int FONT_FLAG_DONT_RECALC = 1u << 0;

// What the boot screen description says the adapter is. usable is false
// for a framebuffer boot, a graphics mode or no screen at all; font_height
// is 0 where the boot loader's orig_video_points gives it.
struct Adapter {
	bool usable;
	uint8_t type;
	bool can_do_color;
	uint32_t window;
	uint32_t window_size;
	uint16_t crtc_index;
	unsigned int font_height;
	const char *description;
};

constexpr bool is_graphics_mode(uint8_t mode)
{
	return mode == 0x0D || mode == 0x0E || mode == 0x10 || mode == 0x12 || mode == 0x6A;
}

constexpr Adapter classify(const struct screen_info &si)
{
	if (si.orig_video_isVGA == VIDEO_TYPE_VLFB || si.orig_video_isVGA == VIDEO_TYPE_EFI)
		return {};
	if (!si.orig_video_mode && !si.orig_video_lines && !si.orig_video_cols)
		return {};
	if (is_graphics_mode(si.orig_video_mode))
		return {};
	bool no_ega = (si.orig_video_ega_bx & 0xFF) == NO_EGA_BX;
	if (si.orig_video_mode == MONOCHROME_TEXT_MODE) {
		if (no_ega)
			return {true, VIDEO_TYPE_MDA, false, MONOCHROME_TEXT_WINDOW, SMALL_WINDOW_SIZE, MONO_CRTC_INDEX,
				MDA_FONT_HEIGHT, "*MDA"};
		return {true, VIDEO_TYPE_EGAM, false, MONOCHROME_TEXT_WINDOW, LARGE_WINDOW_SIZE, MONO_CRTC_INDEX, 0, "EGA+"};
	}
	if (no_ega)
		return {true, VIDEO_TYPE_CGA, true, COLOUR_TEXT_WINDOW, SMALL_WINDOW_SIZE, COLOUR_CRTC_INDEX,
			CGA_FONT_HEIGHT, "*CGA"};
	if (si.orig_video_isVGA)
		return {true, VIDEO_TYPE_VGAC, true, COLOUR_TEXT_WINDOW, LARGE_WINDOW_SIZE, COLOUR_CRTC_INDEX, 0, "VGA+"};
	return {true, VIDEO_TYPE_EGAC, true, COLOUR_TEXT_WINDOW, LARGE_WINDOW_SIZE, COLOUR_CRTC_INDEX, 0, "EGA"};
}

// What an attribute byte is built from.
struct Rendition {
	bool can_do_color;
	uint8_t color; // foreground low nibble, background high nibble
	uint8_t intensity; // 0 half-bright, 1 normal, 2 bold
	bool blink, underline, reverse, italic;
	uint8_t ulcolor, itcolor, halfcolor;
};

// The colour rendition is the console layer's own. A monochrome adapter
// keeps the colour byte's reverse, blink and bold, but shows italic,
// underline and half-bright through its own attribute values instead of
// replacement colours.
constexpr uint8_t build_attr(const Rendition &r)
{
	vt_rules::Rendition colour{};
	colour.can_do_color = true;
	colour.color = r.color;
	colour.blink = r.blink;
	colour.reverse = r.reverse;
	colour.ulcolor = static_cast<uint8_t>(r.ulcolor & 0x0F);
	colour.itcolor = static_cast<uint8_t>(r.itcolor & 0x0F);
	colour.halfcolor = static_cast<uint8_t>(r.halfcolor & 0x0F);
	if (r.can_do_color) {
		colour.intensity = r.intensity;
		colour.underline = r.underline;
		colour.italic = r.italic;
		return vt_rules::build_attr(colour);
	}
	// Normal intensity: no replacement colour, and no bold toggle.
	colour.intensity = r.intensity == 2 ? 2 : 1;
	unsigned int attr = vt_rules::build_attr(colour);
	if (r.italic)
		attr = (attr & 0xF8) | 0x02;
	else if (r.underline)
		attr = (attr & 0xF8) | 0x01;
	else if (r.intensity == 0)
		attr = (attr & 0xF0) | 0x08;
	return static_cast<uint8_t>(attr);
}

// Colour cells swap their colours as the console layer's do; monochrome
// cells toggle between the adapter's normal and reverse attributes, an
// underlined cell keeping its underline.
constexpr uint16_t invert_cell(uint16_t cell, bool can_do_color)
{
	if (can_do_color)
		return vt_rules::invert_cell(cell, true, false);
	return static_cast<uint16_t>(cell ^ ((cell & 0x0700) == 0x0100 ? 0x7000 : 0x7700));
}

// The low four bits of vc_cursor_type.
inline constexpr unsigned int CUR_NONE = 1;
inline constexpr unsigned int CUR_UNDERLINE = 2;
inline constexpr unsigned int CUR_LOWER_THIRD = 3;
inline constexpr unsigned int CUR_LOWER_HALF = 4;
inline constexpr unsigned int CUR_TWO_THIRDS = 5;

// First and last scan line of the cursor in its character cell.
struct CursorShape {
	int start, end;
	constexpr bool operator==(const CursorShape &) const = default;
};

// A start past the end hides the cursor on a VGA; older adapters need a
// start past the cell.
constexpr CursorShape hidden_cursor(bool vga)
{
	return {31, vga ? 30 : 31};
}

// The register fields hold 0 to 31: a font too low for the shape's lines
// puts them at the top of the cell instead of wrapping.
constexpr int scan_line(int line)
{
	return line < 0 ? 0 : line > 31 ? 31 : line;
}

constexpr CursorShape cursor_shape(unsigned int type, int height, bool vga)
{
	int bottom = height < 10 ? height - 1 : height - 2;
	CursorShape s;
	switch (type & 0x0F) {
	case CUR_NONE:
		return hidden_cursor(vga);
	case CUR_UNDERLINE:
		s = {height < 10 ? height - 2 : height - 3, bottom};
		break;
	case CUR_LOWER_THIRD:
		s = {2 * height / 3, bottom};
		break;
	case CUR_LOWER_HALF:
		s = {height / 2, bottom};
		break;
	case CUR_TWO_THIRDS:
		s = {height / 3, bottom};
		break;
	default:
		s = {1, height};
		break;
	}
	return {scan_line(s.start), scan_line(s.end)};
}

// The values of CRTC 0x0A and 0x0B for a shape: a VGA keeps the top bits
// it read there, older adapters cannot be read and get 0 in them.
struct CursorRegisters {
	uint8_t start, end;
};

constexpr CursorRegisters cursor_registers(CursorShape s, bool vga, uint8_t old_start, uint8_t old_end)
{
	uint8_t keep_start = vga ? old_start & 0xC0 : 0;
	uint8_t keep_end = vga ? old_end & 0xE0 : 0;
	return {static_cast<uint8_t>(keep_start | s.start), static_cast<uint8_t>(keep_end | s.end)};
}

// One 16-bit write to an index port: the index in the low byte, the value
// in the high byte.
constexpr uint16_t index_word(uint8_t index, uint8_t value)
{
	return static_cast<uint16_t>(index | value << 8);
}

// Whether a width x height screen of 16-bit cells fits the video memory
// window: a bigger one would be written past the window's end.
constexpr bool screen_fits_window(unsigned int width, unsigned int height, unsigned long window_size)
{
	return static_cast<unsigned long long>(width) * height * 2 <= window_size;
}

// Whether the screen from origin to screen_end lies inside the window from
// window_start to window_end. Outside it (the console layer keeps the text
// in the console's own buffer while the adapter is blanked), offsets from
// the window start mean nothing.
constexpr bool screen_in_window(unsigned long window_start, unsigned long window_end, unsigned long origin,
				unsigned long screen_end)
{
	return window_start <= origin && origin <= screen_end && screen_end <= window_end;
}

// Whether a scroll of lines rows between top and bottom may move the
// hardware start address: only of the whole screen, by less than half of
// it, in text mode, while the adapter is the console's, and for a screen
// the window can hold.
struct ScrollRequest {
	unsigned int top, bottom, rows, lines;
	bool is_gfx, text_mode, enabled;
	unsigned long screen_size, window_size;
};

constexpr bool can_hardscroll(const ScrollRequest &r)
{
	return r.top == 0 && r.bottom == r.rows && !r.is_gfx && r.text_mode && r.enabled && r.lines < r.rows / 2 &&
	       r.screen_size <= r.window_size;
}

// Where a hardware scroll of delta bytes puts the screen, in byte offsets
// from the window start. When the screen would leave the window, its
// surviving screenbuf_size - delta bytes are moved from move_from to
// move_to first. The delta bytes at fill_at are then erased.
struct ScrollPlan {
	unsigned long origin;
	bool move;
	unsigned long move_from, move_to, move_length;
	bool rolled; // an upward wrap: rolled_over is to become rolled_over_at
	unsigned long rolled_over_at;
	bool reset_rolled; // a downward wrap: rolled_over is to become 0
	unsigned long fill_at;
};

constexpr ScrollPlan scroll_plan(unsigned long window_size, unsigned long old_origin, unsigned long screen_size,
				 unsigned long delta, bool up)
{
	ScrollPlan p{};
	if (up) {
		if (old_origin + screen_size + delta >= window_size) {
			p.move = true;
			p.move_from = old_origin + delta;
			p.move_to = 0;
			p.move_length = screen_size - delta;
			p.origin = 0;
			p.rolled = true;
			p.rolled_over_at = old_origin;
		} else {
			p.origin = old_origin + delta;
		}
		p.fill_at = p.origin + screen_size - delta;
	} else {
		if (old_origin < delta) {
			p.move = true;
			p.move_from = old_origin;
			p.move_to = window_size - screen_size + delta;
			p.move_length = screen_size - delta;
			p.origin = window_size - screen_size;
			p.reset_rolled = true;
		} else {
			p.origin = old_origin - delta;
		}
		p.fill_at = p.origin;
	}
	return p;
}

// The view after moving it lines rows into the history (negative: back),
// in byte offsets from the window start. The history is what wrapped, from
// the screen's end up to the last roll-over, once a roll-over left more
// than a margin of it; otherwise the whole window. The view never passes
// the live screen, and within the margin of the history's start it snaps
// to the start.
struct ScrollbackState {
	unsigned long visible, origin, screen_end; // offsets of the view, screen, screen end
	unsigned long rolled_over;
	unsigned long window_size;
	unsigned long row; // bytes per row
};

constexpr unsigned long scrollback_view(const ScrollbackState &s, int lines)
{
	long margin = static_cast<long>(s.row * 4);
	long ul, we;
	if (static_cast<long>(s.rolled_over) > static_cast<long>(s.screen_end) + margin) {
		ul = static_cast<long>(s.screen_end);
		we = static_cast<long>(s.rolled_over + s.row);
	} else {
		ul = 0;
		we = static_cast<long>(s.window_size);
	}
	long p = (static_cast<long>(s.visible) - ul + we) % we + lines * static_cast<long>(s.row);
	long st = (static_cast<long>(s.origin) - ul + we) % we;
	if (st < 2 * margin)
		margin = 0;
	if (p < margin)
		p = 0;
	if (p > st - margin)
		p = st;
	return static_cast<unsigned long>((p + ul) % we);
}

// Whether the adapter can show a width x height text screen: an even width
// no wider than the boot screen, and no more rows than the boot screen's
// scan lines hold in the console's font.
constexpr bool geometry_fits(unsigned int width, unsigned int height, unsigned int boot_cols, unsigned int boot_lines,
			     unsigned int default_font_height, unsigned int font_height)
{
	if (width % 2 || width > boot_cols || font_height == 0)
		return false;
	return height <= boot_lines * default_font_height / font_height;
}

// The VGA vertical registers of a text geometry: the vertical display end
// (CRTC 0x12) and the overflow register (0x07) that holds its bits 8 and 9.
struct VerticalRegisters {
	uint8_t display_end;
	uint8_t overflow;
};

constexpr VerticalRegisters geometry_registers(unsigned int height, unsigned int font_height, uint8_t max_scan,
					       uint8_t mode_control, uint8_t overflow)
{
	unsigned int scanlines = height * font_height;
	if (max_scan & 0x80) // scan doubling
		scanlines <<= 1;
	if (mode_control & 0x04) // counting by two
		scanlines >>= 1;
	scanlines -= 1;
	unsigned int ovr = (overflow & ~0x42u) | ((scanlines & 0x100) >> 7) | ((scanlines & 0x200) >> 3);
	return {static_cast<uint8_t>(scanlines & 0xFF), static_cast<uint8_t>(ovr)};
}

// The registers a font height sets: the rows that fit the console's scan
// lines, the vertical display end (CRTC 0x12), the overflow (0x07) and the
// maximum scan line (0x09) with the new cell height.
struct FontRegisters {
	unsigned int rows;
	uint8_t display_end;
	uint8_t overflow;
	uint8_t max_scan;
};

constexpr FontRegisters font_registers(unsigned int scan_lines, unsigned int height, uint8_t overflow,
				       uint8_t max_scan)
{
	unsigned int rows = scan_lines / height;
	unsigned int maxscan = rows * height - 1;
	return {rows, static_cast<uint8_t>(maxscan & 0xFF),
		static_cast<uint8_t>((overflow & 0xBD) + ((maxscan & 0x100) >> 7) + ((maxscan & 0x200) >> 3)),
		static_cast<uint8_t>((max_scan & 0xE0) + (height - 1))};
}

} // namespace vgacon_rules
