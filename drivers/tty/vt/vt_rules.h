// The virtual consoles' cell arithmetic: attribute bytes, the soft cursor,
// reversed colours, which rows survive a resize, how far a scroll may go,
// where the cursor may stand, and the checks of the console requests.
// Also the escape-sequence parser's states and actions, UTF-8 decoding,
// double-width characters, which characters are shown, and rendition with
// the reduction of 256 and direct colours to 16.
// Freestanding; the console code calls these and the host tests prove them.
#pragma once

#include <cstdint>

#include <varno/hexdump.h>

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

// ---- The escape-sequence parser ---------------------------------------

enum ParserState : unsigned {
	ESnormal = 0,
	ESesc,
	ESsquare,
	ESgetpars,
	ESfunckey,
	EShash,
	ESsetG0,
	ESsetG1,
	ESpercent,
	ESignore,
	ESnonstd,
	ESpalette,
	ESosc,
};

inline constexpr unsigned NPAR = 16;

struct Parser {
	unsigned state;
	unsigned npar;
	uint32_t par[NPAR];
	bool ques;
};

// What a byte given to the control parser asks the console to do.
enum class Act {
	none,
	bell,
	backspace,
	tab,
	line_feed,
	carriage_return,
	shift_out,
	shift_in,
	esc, // byte: the character after ESC
	palette_reset,
	palette_set, // par[0..6]: entry and six hex digits
	percent, // byte: after ESC "%"
	hash, // byte: after ESC "#"
	set_g0, // byte: the designation
	set_g1,
	csi, // byte: the final; par[0..npar], ques
};

struct Action {
	Act act;
	unsigned char byte;
};

constexpr void clear_params(Parser &p)
{
	for (uint32_t &v : p.par)
		v = 0;
	p.npar = 0;
}

// One byte through the parser: the control characters act in every
// state; the other bytes move the sequence being read along.
inline Action control_byte(Parser &p, unsigned char c)
{
	// An operating-system command string ignores the format effectors.
	if (p.state == ESosc && c >= 8 && c <= 13)
		return {Act::none, c};
	switch (c) {
	case 0:
		return {Act::none, c};
	case 7:
		if (p.state == ESosc) {
			p.state = ESnormal;
			return {Act::none, c};
		}
		return {Act::bell, c};
	case 8:
		return {Act::backspace, c};
	case 9:
		return {Act::tab, c};
	case 10:
	case 11:
	case 12:
		return {Act::line_feed, c};
	case 13:
		return {Act::carriage_return, c};
	case 14:
		return {Act::shift_out, c};
	case 15:
		return {Act::shift_in, c};
	case 24:
	case 26:
		p.state = ESnormal;
		return {Act::none, c};
	case 27:
		p.state = ESesc;
		return {Act::none, c};
	case 127:
		return {Act::none, c};
	case 155:
		p.state = ESsquare;
		return {Act::none, c};
	default:
		break;
	}
	switch (p.state) {
	case ESesc:
		p.state = ESnormal;
		switch (c) {
		case '[':
			p.state = ESsquare;
			return {Act::none, c};
		case ']':
			p.state = ESnonstd;
			return {Act::none, c};
		case '%':
			p.state = ESpercent;
			return {Act::none, c};
		case '(':
			p.state = ESsetG0;
			return {Act::none, c};
		case ')':
			p.state = ESsetG1;
			return {Act::none, c};
		case '#':
			p.state = EShash;
			return {Act::none, c};
		case 'E':
		case 'M':
		case 'D':
		case 'H':
		case 'Z':
		case '7':
		case '8':
		case 'c':
		case '>':
		case '=':
			return {Act::esc, c};
		default:
			return {Act::none, c};
		}
	case ESnonstd:
		if (c == 'P') {
			clear_params(p);
			p.state = ESpalette;
			return {Act::none, c};
		}
		if (c == 'R') {
			p.state = ESnormal;
			return {Act::palette_reset, c};
		}
		p.state = c >= '0' && c <= '9' ? ESosc : ESnormal;
		return {Act::none, c};
	case ESpalette: {
		int digit = hex_to_bin(static_cast<char>(c));
		if (digit < 0) {
			p.state = ESnormal;
			return {Act::none, c};
		}
		p.par[p.npar++] = static_cast<uint32_t>(digit);
		if (p.npar == 7) {
			p.state = ESnormal;
			return {Act::palette_set, c};
		}
		return {Act::none, c};
	}
	case ESsquare:
		clear_params(p);
		p.state = ESgetpars;
		if (c == '[') {
			p.state = ESfunckey;
			return {Act::none, c};
		}
		p.ques = c == '?';
		if (p.ques)
			return {Act::none, c};
		[[fallthrough]];
	case ESgetpars:
		if (c == ';') {
			if (p.npar < NPAR - 1) {
				p.npar++;
				return {Act::none, c};
			}
			// A seventeenth parameter ends the sequence unread.
			p.state = ESnormal;
			return {Act::none, c};
		}
		if (c >= '0' && c <= '9') {
			p.par[p.npar] = p.par[p.npar] * 10 + static_cast<uint32_t>(c - '0');
			return {Act::none, c};
		}
		p.state = ESnormal;
		return {Act::csi, c};
	case ESpercent:
		p.state = ESnormal;
		return {Act::percent, c};
	case EShash:
		p.state = ESnormal;
		return {Act::hash, c};
	case ESsetG0:
		p.state = ESnormal;
		return {Act::set_g0, c};
	case ESsetG1:
		p.state = ESnormal;
		return {Act::set_g1, c};
	case ESosc:
		return {Act::none, c};
	default:
		// ESnormal, ESfunckey, ESignore and values past the last state.
		p.state = ESnormal;
		return {Act::none, c};
	}
}

// The translation-table number a designation byte names, or -1.
constexpr int designation_table(unsigned char c)
{
	switch (c) {
	case '0':
		return 1;
	case 'B':
		return 0;
	case 'U':
		return 2;
	case 'K':
		return 3;
	default:
		return -1;
	}
}

// ---- UTF-8 and the characters shown -----------------------------------

inline constexpr uint32_t REPLACEMENT_CHARACTER = 0xFFFD;
inline constexpr uint32_t utf8_length_changes[] = {0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};

struct Utf8State {
	unsigned count; // continuation bytes still expected
	uint32_t ch; // code point being assembled
	unsigned seen; // continuation bytes taken
};

struct Decoded {
	bool complete; // false: the byte was taken with nothing to show
	uint32_t c;
	bool rescan; // the same byte is to be decoded again afterwards
};

constexpr Decoded utf8_decode(Utf8State &u, uint8_t byte)
{
	uint32_t c;
	if ((byte & 0xC0) == 0x80) {
		if (!u.count) {
			c = REPLACEMENT_CHARACTER;
		} else {
			u.ch = (u.ch << 6) | (byte & 0x3F);
			u.seen++;
			if (--u.count)
				return {false, 0, false};
			c = u.ch;
			if (c <= utf8_length_changes[u.seen - 1] || c > utf8_length_changes[u.seen])
				c = REPLACEMENT_CHARACTER;
		}
	} else {
		if (u.count) {
			u.count = 0;
			return {true, REPLACEMENT_CHARACTER, true};
		}
		if (byte > 0x7F) {
			u.seen = 0;
			if ((byte & 0xE0) == 0xC0) {
				u.count = 1;
				u.ch = byte & 0x1F;
			} else if ((byte & 0xF0) == 0xE0) {
				u.count = 2;
				u.ch = byte & 0x0F;
			} else if ((byte & 0xF8) == 0xF0) {
				u.count = 3;
				u.ch = byte & 0x07;
			} else if ((byte & 0xFC) == 0xF8) {
				u.count = 4;
				u.ch = byte & 0x03;
			} else if ((byte & 0xFE) == 0xFC) {
				u.count = 5;
				u.ch = byte & 0x01;
			} else {
				return {true, REPLACEMENT_CHARACTER, false};
			}
			return {false, 0, false};
		}
		c = byte;
	}
	if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
		c = REPLACEMENT_CHARACTER;
	return {true, c, false};
}

struct Interval {
	uint32_t first, last;
};
inline constexpr Interval double_width[] = {
	{0x1100, 0x115F}, {0x2329, 0x232A}, {0x2E80, 0x303E}, {0x3040, 0xA4CF},
	{0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE10, 0xFE19}, {0xFE30, 0xFE6F},
	{0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

constexpr bool is_double_width(uint32_t ucs)
{
	constexpr unsigned n = sizeof(double_width) / sizeof(double_width[0]);
	if (ucs < double_width[0].first || ucs > double_width[n - 1].last)
		return false;
	unsigned lo = 0, hi = n - 1;
	while (lo <= hi) {
		unsigned mid = (lo + hi) / 2;
		if (ucs > double_width[mid].last)
			lo = mid + 1;
		else if (ucs < double_width[mid].first) {
			if (mid == 0)
				return false;
			hi = mid - 1;
		} else
			return true;
	}
	return false;
}

// Control characters that act rather than show: in ordinary mode, and
// even while control characters are displayed.
inline constexpr uint32_t CTRL_ACTION = 0x0D00FF81;
inline constexpr uint32_t CTRL_ALWAYS = 0x0800F501;

constexpr bool is_displayable(uint32_t tc, uint32_t c, bool disp_ctrl, bool utf)
{
	if (tc == 0)
		return false;
	if (c < 32) {
		if (disp_ctrl) {
			if (CTRL_ALWAYS & (1u << c))
				return false;
		} else if (utf || (CTRL_ACTION & (1u << c))) {
			return false;
		}
	}
	if (c == 127 && !disp_ctrl)
		return false;
	return c != 155;
}

// The attribute of a character drawn inversely.
constexpr uint8_t inverse_attr(uint8_t attr, bool can_do_color, bool hi_font)
{
	if (!can_do_color)
		return static_cast<uint8_t>(attr ^ 0x08);
	if (hi_font)
		return static_cast<uint8_t>((attr & 0x11) | ((attr & 0xE0) >> 4) | ((attr & 0x0E) << 4));
	return static_cast<uint8_t>((attr & 0x88) | ((attr & 0x70) >> 4) | ((attr & 0x07) << 4));
}

// ---- Rendition --------------------------------------------------------

struct Rgb {
	uint8_t r, g, b;
};

constexpr Rgb rgb_from_256(uint32_t i)
{
	if (i < 8)
		return {static_cast<uint8_t>(i & 1 ? 170 : 0), static_cast<uint8_t>(i & 2 ? 170 : 0),
			static_cast<uint8_t>(i & 4 ? 170 : 0)};
	if (i < 16)
		return {static_cast<uint8_t>(i & 1 ? 255 : 85), static_cast<uint8_t>(i & 2 ? 255 : 85),
			static_cast<uint8_t>(i & 4 ? 255 : 85)};
	if (i < 232) {
		uint32_t n = i - 16;
		return {static_cast<uint8_t>(n / 36 * 85 / 2), static_cast<uint8_t>(n / 6 % 6 * 85 / 2),
			static_cast<uint8_t>(n % 6 * 85 / 2)};
	}
	uint8_t grey = static_cast<uint8_t>((i * 10 - 2312) % 256);
	return {grey, grey, grey};
}

struct Foreground {
	uint8_t hue; // a colour index, not passed through color_table
	uint8_t intensity;
};

constexpr Foreground rgb_foreground(Rgb c)
{
	uint8_t max = c.r > c.g ? c.r : c.g;
	if (c.b > max)
		max = c.b;
	uint8_t hue = static_cast<uint8_t>((c.r > max / 2 ? 4 : 0) | (c.g > max / 2 ? 2 : 0) | (c.b > max / 2 ? 1 : 0));
	if (hue == 7 && max <= 85)
		return {0, 2};
	return {hue, static_cast<uint8_t>(max > 170 ? 2 : 1)};
}

constexpr uint8_t rgb_background(Rgb c)
{
	return static_cast<uint8_t>(((c.r & 0x80) >> 1) | ((c.g & 0x80) >> 2) | ((c.b & 0x80) >> 3));
}

// The rendition a "select graphic rendition" sequence changes.
enum class CharsetChoice { unchanged, active_set, pc_table };
struct SgrState {
	uint8_t intensity;
	bool italic, underline, blink, reverse;
	uint8_t color, def_color;
	bool disp_ctrl, toggle_meta;
	CharsetChoice charset;
};

constexpr void sgr_defaults(SgrState &s)
{
	s.intensity = 1;
	s.italic = s.underline = s.blink = s.reverse = false;
	s.color = s.def_color;
}

// Applies par[0] to par[last]; the 38 and 48 forms read past their code
// only as far as the parameters received.
constexpr void select_graphic_rendition(SgrState &s, const uint32_t *par, unsigned last,
					const uint8_t (&color_table)[16])
{
	for (unsigned i = 0; i <= last; i++) {
		uint32_t code = par[i];
		switch (code) {
		case 0:
			sgr_defaults(s);
			break;
		case 1:
			s.intensity = 2;
			break;
		case 2:
			s.intensity = 0;
			break;
		case 3:
			s.italic = true;
			break;
		case 4:
			s.underline = true;
			break;
		case 5:
			s.blink = true;
			break;
		case 7:
			s.reverse = true;
			break;
		case 10:
			s.charset = CharsetChoice::active_set;
			s.disp_ctrl = false;
			s.toggle_meta = false;
			break;
		case 11:
			s.charset = CharsetChoice::pc_table;
			s.disp_ctrl = true;
			s.toggle_meta = false;
			break;
		case 12:
			s.charset = CharsetChoice::pc_table;
			s.disp_ctrl = true;
			s.toggle_meta = true;
			break;
		case 21:
		case 22:
			s.intensity = 1;
			break;
		case 23:
			s.italic = false;
			break;
		case 24:
			s.underline = false;
			break;
		case 25:
			s.blink = false;
			break;
		case 27:
			s.reverse = false;
			break;
		case 38:
		case 48: {
			if (i + 1 > last)
				return;
			uint32_t form = par[++i];
			Rgb c{};
			if (form == 5 && i + 1 <= last) {
				c = rgb_from_256(par[++i]);
			} else if (form == 2 && i + 3 <= last) {
				c = {static_cast<uint8_t>(par[i + 1]), static_cast<uint8_t>(par[i + 2]),
				     static_cast<uint8_t>(par[i + 3])};
				i += 3;
			} else {
				break;
			}
			if (code == 38) {
				Foreground f = rgb_foreground(c);
				s.color = static_cast<uint8_t>((s.color & 0xF0) | f.hue);
				s.intensity = f.intensity;
			} else {
				s.color = static_cast<uint8_t>((s.color & 0x0F) | rgb_background(c));
			}
			break;
		}
		case 39:
			s.color = static_cast<uint8_t>((s.def_color & 0x0F) | (s.color & 0xF0));
			break;
		case 49:
			s.color = static_cast<uint8_t>((s.def_color & 0xF0) | (s.color & 0x0F));
			break;
		default:
			if (code >= 30 && code <= 37)
				s.color = static_cast<uint8_t>(color_table[code - 30] | (s.color & 0xF0));
			else if (code >= 40 && code <= 47)
				s.color = static_cast<uint8_t>((color_table[code - 40] << 4) | (s.color & 0x0F));
			break;
		}
	}
}

// A movement count of a sequence: n, or 1 when n is 0, kept within the
// largest screen so that arithmetic on it cannot wrap.
constexpr int sequence_count(uint32_t n)
{
	if (n == 0)
		return 1;
	return n > 32767 ? 32767 : static_cast<int>(n);
}

// A one-based position of a sequence as a zero-based one (0 counts as 1).
constexpr int sequence_position(uint32_t n)
{
	return sequence_count(n) - 1;
}

// The geometry of an extended resize, worked out from the caller's record
// (all of it in scan lines and pixels as given): a zero screen height is
// the console's scan lines, a character height divides the screen height
// into rows and a character width the screen width into columns, where
// both are given. A row or column count given besides must agree. False
// when it does not, or when the character height is past the largest font.
struct Consize {
	uint16_t rows, cols, vlin, clin, vcol, ccol;
};

constexpr unsigned int consize_max_font_height = 32;

constexpr bool consize_geometry(Consize &v, unsigned int scan_lines)
{
	if (!v.vlin)
		v.vlin = static_cast<uint16_t>(scan_lines);
	if (v.clin) {
		const uint16_t rows = static_cast<uint16_t>(v.vlin / v.clin);
		if (v.rows && v.rows != rows)
			return false;
		v.rows = rows;
	}
	if (v.vcol && v.ccol) {
		const uint16_t cols = static_cast<uint16_t>(v.vcol / v.ccol);
		if (v.cols && v.cols != cols)
			return false;
		v.cols = cols;
	}
	return v.clin <= consize_max_font_height;
}

} // namespace vt_rules
