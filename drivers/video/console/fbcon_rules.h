// The framebuffer console's arithmetic: cell attributes and colours, glyph
// sizes, the visible-to-virtual row translation, cursor shape heights, the
// choice of scroll method and the rows of history it leaves, and the
// "fbcon=" option. Freestanding; the console and its drawing back ends
// call these and the host tests prove them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fbcon_rules {

namespace fbcon_limit {
inline constexpr int consoles = 63;
inline constexpr int framebuffers = 32;
} // namespace fbcon_limit

// Rotations of a console, in quarter turns clockwise.
namespace fb_rotation {
inline constexpr int upright = 0;
inline constexpr int clockwise = 1;
inline constexpr int upside_down = 2;
inline constexpr int counter_clockwise = 3;
} // namespace fb_rotation

// Scroll methods (struct display.scrollmode).
namespace scroll_method {
inline constexpr uint16_t move = 1;
inline constexpr uint16_t pan_move = 2;
inline constexpr uint16_t wrap_move = 3;
inline constexpr uint16_t redraw = 4;
inline constexpr uint16_t pan_redraw = 5;
} // namespace scroll_method

// Glyph attributes of a cell, applied to glyphs on monochrome framebuffers.
namespace cell_attr {
inline constexpr uint16_t bold = 0x0200;
inline constexpr uint16_t underline = 0x0400;
inline constexpr uint16_t reverse = 0x0800;
} // namespace cell_attr

constexpr bool attr_bold(uint16_t cell) { return (cell & cell_attr::bold) != 0; }
constexpr bool attr_underline(uint16_t cell) { return (cell & cell_attr::underline) != 0; }
constexpr bool attr_reverse(uint16_t cell) { return (cell & cell_attr::reverse) != 0; }

// The attribute bits a glyph of this cell is drawn with: none on
// framebuffers deeper than one bit, where colours carry the attributes.
constexpr uint16_t glyph_attributes(uint16_t cell, int depth)
{
	return depth == 1 ? static_cast<uint16_t>(cell & (cell_attr::bold | cell_attr::underline | cell_attr::reverse)) : 0;
}

// The character code of a cell.
constexpr unsigned cell_char(uint16_t cell, bool hi_font) { return cell & (hi_font ? 0x1FFu : 0xFFu); }

// Bytes of one glyph row and of one glyph of width w and height h.
constexpr uint32_t glyph_pitch(uint32_t w) { return (w + 7) / 8; }
constexpr uint32_t glyph_size(uint32_t w, uint32_t h) { return glyph_pitch(w) * h; }

// Rows of the underline attribute and of the underline cursor.
constexpr uint32_t underline_rows(uint32_t h) { return h < 10 ? 1 : 2; }

// The virtual-screen row that visible row `row` is drawn at.
constexpr int virtual_row(int row, int yscroll, int vrows)
{
	int r = row + yscroll;
	return r >= vrows && vrows > 0 ? r - vrows : r;
}

// The framebuffer's monochrome colour: the low L bits set, L the largest
// of the three colour lengths, kept within a byte.
constexpr uint32_t mono_colour(uint32_t red_len, uint32_t green_len, uint32_t blue_len)
{
	uint32_t l = red_len;
	if (green_len > l)
		l = green_len;
	if (blue_len > l)
		l = blue_len;
	return l >= 8 ? 0xFFu : (1u << l) - 1;
}

// Foreground and background of the erase cell on a console without
// colour, so that an erased area is black: mono is mono_colour, visual 0
// means 1 = black.
constexpr uint32_t mono_erase_bg(uint16_t erase, uint32_t visual, uint32_t mono)
{
	bool reversed = attr_reverse(erase);
	bool black_is_one = visual == 0;
	return reversed == black_is_one ? 0 : mono;
}
constexpr uint32_t mono_erase_fg(uint16_t erase, uint32_t visual, uint32_t mono)
{
	return mono_erase_bg(erase, visual, mono) == 0 ? mono : 0;
}

// Colours of the erase cell on a colour console.
constexpr uint32_t colour_erase_bg(uint16_t erase, bool hi_font) { return erase >> (hi_font ? 13 : 12); }
constexpr uint32_t colour_erase_fg(uint16_t erase, bool hi_font) { return (erase >> (hi_font ? 9 : 8)) & 0xF; }

// Foreground or background colour of a cell on a framebuffer of colour
// depth `depth`. `blanked` replaces the cell by the erase cell's character
// bits beforehand (the caller does that); here it only matters at depth 1.
constexpr uint32_t cell_colour(uint16_t cell, bool hi_font, bool foreground, int depth, uint32_t visual,
			       uint32_t mono, bool blanked)
{
	uint32_t colour =
	    foreground ? (cell >> (hi_font ? 9 : 8)) & 0xF : (cell >> (hi_font ? 13 : 12)) & (hi_font ? 0x7 : 0xF);
	switch (depth) {
	case 1: {
		uint32_t fg = visual == 0 ? 0 : mono;
		uint32_t bg = visual == 0 ? mono : 0;
		if (blanked)
			fg = bg;
		return foreground ? fg : bg;
	}
	case 2:
		if (colour == 0)
			return 0;
		if (colour <= 6)
			return 2;
		if (colour <= 8)
			return 1;
		return 3;
	case 3:
		return colour & 7;
	default:
		return colour;
	}
}

// Cursor rows at the bottom of a cell of height h for a cursor type (low
// four bits of vc_cursor_type).
namespace cursor_shape {
inline constexpr unsigned none = 1;
inline constexpr unsigned underline = 2;
inline constexpr unsigned lower_third = 3;
inline constexpr unsigned lower_half = 4;
inline constexpr unsigned two_thirds = 5;
} // namespace cursor_shape
// Bit of vc_cursor_type: a software cursor that does not blink.
namespace cursor_type_bit {
inline constexpr unsigned software = 0x10;
} // namespace cursor_type_bit

constexpr uint32_t cursor_rows(unsigned cursor_type, uint32_t h)
{
	switch (cursor_type & 0xF) {
	case cursor_shape::none:
		return 0;
	case cursor_shape::underline:
		return underline_rows(h);
	case cursor_shape::lower_third:
		return h / 3;
	case cursor_shape::lower_half:
		return h / 2;
	case cursor_shape::two_thirds:
		return 2 * h / 3;
	default:
		return h;
	}
}

// What a framebuffer offers for scrolling, in the console's vertical
// direction (the horizontal quantities for rotations 1 and 3).
struct ScrollCaps {
	bool hw_ypan;      // FB_FLAG_HW_YPAN
	bool hw_ywrap;     // FB_FLAG_HW_YWRAP
	bool copy_fast;    // hardware copy, acceleration on
	bool image_fast;   // hardware image drawing, acceleration on
	bool reads_fast;   // FB_FLAG_READS_FAST
	uint32_t pan_step; // 0: cannot pan
	uint32_t wrap_step;
	uint32_t res;      // visible height in pixels
	uint32_t vres;     // virtual height in pixels
};

struct ScrollChoice {
	uint16_t scrollmode;
	int vrows;
};

constexpr ScrollChoice choose_scroll_method(const ScrollCaps &c, uint32_t font_height, uint32_t rows)
{
	uint32_t fh = font_height ? font_height : 1;
	bool pan = c.hw_ypan && c.pan_step && fh % c.pan_step == 0 && c.vres > c.res;
	bool wrap = c.hw_ywrap && c.wrap_step && fh % c.wrap_step == 0 && c.vres % fh == 0 && c.res % fh == 0;
	int vrows = static_cast<int>(c.vres / fh);
	if (c.res > fh * (rows + 1))
		vrows -= static_cast<int>((c.res - fh * rows) / fh);
	if (c.res % fh && c.vres % fh < c.res % fh)
		vrows -= 1;
	uint16_t mode;
	if (wrap || pan) {
		if (c.reads_fast || c.copy_fast)
			mode = wrap ? scroll_method::wrap_move : scroll_method::pan_move;
		else
			mode = wrap ? scroll_method::redraw : scroll_method::pan_redraw;
	} else {
		mode = c.reads_fast || (c.copy_fast && !c.image_fast) ? scroll_method::move : scroll_method::redraw;
	}
	return {mode, vrows};
}

// Rows of history the virtual screen holds for hardware scroll-back.
constexpr int scrollback_phys_max(uint16_t scrollmode, int vrows, int rows)
{
	switch (scrollmode) {
	case scroll_method::wrap_move:
		return vrows - rows;
	case scroll_method::pan_move:
	case scroll_method::pan_redraw:
		return vrows - 2 * rows > 0 ? vrows - 2 * rows : 0;
	default:
		return 0;
	}
}

// The number at the start of s with a base prefix ("0x" hexadecimal, a
// leading zero octal, else decimal); *end gets the first unread character.
constexpr long parse_number(const char *s, const char **end)
{
	unsigned base = 10;
	bool negative = false;
	if (*s == '-') {
		negative = true;
		++s;
	}
	if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		base = 16;
		s += 2;
	} else if (s[0] == '0') {
		base = 8;
	}
	long value = 0;
	for (;; ++s) {
		unsigned digit;
		if (*s >= '0' && *s <= '9')
			digit = static_cast<unsigned>(*s - '0');
		else if (*s >= 'a' && *s <= 'f')
			digit = static_cast<unsigned>(*s - 'a' + 10);
		else if (*s >= 'A' && *s <= 'F')
			digit = static_cast<unsigned>(*s - 'A' + 10);
		else
			break;
		if (digit >= base)
			break;
		if (value < (1L << 40))
			value = value * static_cast<long>(base) + digit;
	}
	if (end)
		*end = s;
	return negative ? -value : value;
}

// A decimal number at the start of s, with an optional minus sign.
constexpr long parse_decimal(const char *s, const char **end)
{
	bool negative = *s == '-';
	if (negative)
		++s;
	long value = 0;
	for (; *s >= '0' && *s <= '9'; ++s)
		if (value < (1L << 40))
			value = value * 10 + (*s - '0');
	if (end)
		*end = s;
	return negative ? -value : value;
}

// Settings of the "fbcon=" option. The caller fills it with the current
// values; parse_option changes what the option names.
struct Options {
	char fontname[40];
	long softback_size;
	int8_t con2fb_map_boot[fbcon_limit::consoles];
	bool map_override;
	int first_fb_vc;
	int last_fb_vc;
	bool is_default;
	int initial_rotation;
};

namespace detail {
constexpr bool starts_with(const char *s, const char *prefix)
{
	for (; *prefix; ++s, ++prefix)
		if (*s != *prefix)
			return false;
	return true;
}
// Clamps a console number into the range 0..fbcon_limit::consoles-1.
constexpr int console_in_range(long n)
{
	return n < 0 ? 0 : n >= fbcon_limit::consoles ? fbcon_limit::consoles - 1 : static_cast<int>(n);
}
} // namespace detail

// Applies one comma-separated "fbcon=" string. "map:" characters that are
// not digits are refused (the map keeps only 0-31); "vc:" numbers are kept
// inside 1-63, and an end below the start is ignored.
constexpr void parse_option(const char *s, Options &o)
{
	while (s && *s) {
		const char *item = s;
		const char *comma = item;
		while (*comma && *comma != ',')
			++comma;
		const char *next = *comma ? comma + 1 : nullptr;
		if (detail::starts_with(item, "font:")) {
			const char *name = item + 5;
			size_t n = 0;
			while (name + n < comma && n < sizeof(o.fontname) - 1) {
				o.fontname[n] = name[n];
				++n;
			}
			o.fontname[n] = '\0';
		} else if (detail::starts_with(item, "scrollback:")) {
			const char *v = item + 11;
			if (v < comma) {
				const char *end = v;
				long n = parse_number(v, &end);
				if (end == v)
					return;
				if (*end == 'k' || *end == 'K')
					n *= 1024;
				o.softback_size = n < 0 ? 0 : n;
			}
			return;
		} else if (detail::starts_with(item, "map:")) {
			const char *digits = item + 4;
			size_t count = static_cast<size_t>(comma - digits);
			if (count == 0)
				return;
			for (size_t k = 0; k < count; ++k)
				if (digits[k] < '0' || digits[k] > '9')
					return;
			for (int i = 0, j = 0; i < fbcon_limit::consoles; ++i) {
				o.con2fb_map_boot[i] = static_cast<int8_t>((digits[j] - '0') % fbcon_limit::framebuffers);
				if (static_cast<size_t>(++j) == count)
					j = 0;
			}
			o.map_override = true;
			return;
		} else if (detail::starts_with(item, "vc:")) {
			const char *end = item + 3;
			long first = parse_decimal(end, &end);
			o.first_fb_vc = detail::console_in_range(first - 1);
			if (*end == '-') {
				long last = parse_decimal(end + 1, &end);
				int l = detail::console_in_range(last - 1);
				if (l >= o.first_fb_vc)
					o.last_fb_vc = l;
			}
			if (o.last_fb_vc < o.first_fb_vc)
				o.last_fb_vc = o.first_fb_vc;
			o.is_default = false;
		} else if (detail::starts_with(item, "rotate:")) {
			long n = parse_number(item + 7, nullptr);
			o.initial_rotation = n < 0 || n > 3 ? 0 : static_cast<int>(n);
		}
		s = next;
	}
}

} // namespace fbcon_rules
