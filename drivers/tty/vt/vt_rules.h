// The virtual consoles' cell arithmetic: attribute bytes, the soft cursor,
// reversed colours, which rows survive a resize, how far a scroll may go,
// where the cursor may stand, and the checks of the console requests.
// Freestanding; the console code calls these and the host tests prove them.
#pragma once

#include <cstdint>

namespace vt_rules {

// What an attribute byte is built from.
struct Rendition {
	bool can_do_color;
	bool hi_font; // 512-glyph font: bit 8 of a cell is a glyph bit
	uint8_t color; // foreground low nibble, background high nibble
	uint8_t intensity; // 0 half-bright, 1 normal, 2 bold
	bool blink, underline, reverse, italic;
	uint8_t ulcolor, itcolor, halfcolor;
};

constexpr uint8_t build_attr(const Rendition &r)
{
	if (!r.can_do_color)
		return static_cast<uint8_t>(r.intensity | (r.italic ? 2 : 0) | (r.underline ? 4 : 0) |
					    (r.reverse ? 8 : 0) | (r.blink ? 0x80 : 0));
	uint8_t a = r.color;
	if (r.italic)
		a = static_cast<uint8_t>((a & 0xF0) | r.itcolor);
	else if (r.underline)
		a = static_cast<uint8_t>((a & 0xF0) | r.ulcolor);
	else if (r.intensity == 0)
		a = static_cast<uint8_t>((a & 0xF0) | r.halfcolor);
	if (r.reverse)
		a = static_cast<uint8_t>((a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4));
	if (r.blink)
		a ^= 0x80;
	if (r.intensity == 2)
		a ^= 0x08;
	if (r.hi_font)
		a = static_cast<uint8_t>(a << 1);
	return a;
}

// A glyph index (up to 511 with a 512-glyph font) under an attribute byte.
constexpr uint16_t make_cell(uint8_t attr, unsigned glyph, uint16_t hi_font_mask)
{
	if (hi_font_mask == 0)
		return static_cast<uint16_t>((attr << 8) | (glyph & 0xFF));
	return static_cast<uint16_t>((((attr << 8) & ~0x100) | ((glyph & 0x100) ? 0x100 : 0)) + (glyph & 0xFF));
}

constexpr unsigned cell_glyph(uint16_t cell, uint16_t hi_font_mask)
{
	unsigned glyph = cell & 0xFF;
	if (cell & hi_font_mask)
		glyph |= 0x100;
	return glyph;
}

// Cursor-type bits.
inline constexpr uint32_t CUR_SW = 0x10;
inline constexpr uint32_t CUR_ALWAYS_BG = 0x20;
inline constexpr uint32_t CUR_INVERT_FG_BG = 0x40;
inline constexpr uint32_t CUR_SIZE_MASK = 0x0F;
inline constexpr uint32_t CUR_NONE = 1;

// The cell the soft cursor draws over `cell` for cursor type `type`.
constexpr uint16_t softcursor_cell(uint16_t cell, uint32_t type)
{
	uint16_t shown = static_cast<uint16_t>((cell | ((type >> 8) & 0xFF00)) ^ (type & 0xFF00));
	if ((type & CUR_ALWAYS_BG) && (cell & 0x7000) == (shown & 0x7000))
		shown ^= 0x7000;
	if ((type & CUR_INVERT_FG_BG) && (shown & 0x0700) == ((shown & 0x7000) >> 4))
		shown ^= 0x0700;
	return shown;
}

// A cell with its colours reversed.
constexpr uint16_t invert_cell(uint16_t cell, bool can_do_color, bool hi_font)
{
	if (!can_do_color)
		return static_cast<uint16_t>(cell ^ 0x0800);
	if (hi_font)
		return static_cast<uint16_t>((cell & 0x11FF) | ((cell & 0xE000) >> 4) | ((cell & 0x0E00) << 4));
	return static_cast<uint16_t>((cell & 0x88FF) | ((cell & 0x7000) >> 4) | ((cell & 0x0700) << 4));
}

// The first old row a resize keeps: the rows around the cursor when it
// would fall off the new screen, the last rows when it is near the bottom.
constexpr unsigned resize_first_row(unsigned old_rows, unsigned new_rows, unsigned cursor_y)
{
	if (cursor_y <= new_rows)
		return 0;
	if (old_rows - cursor_y <= new_rows)
		return old_rows - new_rows;
	return cursor_y - new_rows / 2;
}

// How many rows scrup and scrdown move between rows t and b - 1 of a
// screen of `rows` rows; 0 when nothing happens.
constexpr int scroll_count(unsigned t, unsigned b, int nr, unsigned rows)
{
	if (t + static_cast<unsigned>(nr > 0 ? nr : 0) >= b)
		nr = static_cast<int>(b - t) - 1;
	if (b > rows || t >= b || nr < 1)
		return 0;
	return nr;
}

// Where gotoxy puts the cursor.
struct Position {
	unsigned x, y;
};
constexpr Position clamp_position(int x, int y, unsigned cols, unsigned rows, bool decom, unsigned top,
				  unsigned bottom)
{
	Position p{};
	p.x = x < 0 ? 0 : (static_cast<unsigned>(x) >= cols ? cols - 1 : static_cast<unsigned>(x));
	unsigned min_y = decom ? top : 0;
	unsigned max_y = decom ? bottom : rows;
	if (y < static_cast<int>(min_y))
		p.y = min_y;
	else if (static_cast<unsigned>(y) >= max_y)
		p.y = max_y - 1;
	else
		p.y = static_cast<unsigned>(y);
	return p;
}

// The power-saving level a blank request may set: only the levels the
// display knows (0 to 3); anything else means none.
constexpr int vesa_blank_level(signed char requested)
{
	return requested < 0 || requested > 3 ? 0 : requested;
}

// The console kernel messages go to: kmsg_con 0 is the foreground one,
// n is console n - 1.
constexpr int kmsg_target(int kmsg_con, int fg_console)
{
	return kmsg_con > 0 ? kmsg_con - 1 : fg_console;
}

// Tab stops: one bit per column, 256 columns.
constexpr bool is_tab_stop(const uint32_t (&stops)[8], unsigned x)
{
	return x < 256 && (stops[x >> 5] & (1u << (x & 31))) != 0;
}

} // namespace vt_rules
