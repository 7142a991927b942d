// The braille console's pure rules: the frame a display receives for one
// line of 40 cells, the one-line log of the console view, and the
// movement of the screen view's window over a console's screen.
// Freestanding; braille_console.cpp calls these and the host tests prove
// them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace braille_console_rules {

// Cells on the display.
inline constexpr int WIDTH = 40;

// Frame bytes.
inline constexpr uint8_t FRAME_MARK = 0x02; // starts and ends a frame
inline constexpr uint8_t FRAME_HEADER = '>';
inline constexpr uint8_t ESCAPE = 0x01; // the next byte is a value OR 0x40
inline constexpr uint8_t ESCAPE_BIT = 0x40;
// Start, header, every cell escaped, an escaped checksum and the end.
inline constexpr size_t FRAME_MAX = 1 + 1 + 2 * WIDTH + 2 + 1;

// The byte a cell shows: 0 is blank, what one byte cannot hold is "?".
constexpr uint8_t cell_byte(uint16_t cell)
{
	if (cell == 0)
		return ' ';
	if (cell >= 0x100)
		return '?';
	return static_cast<uint8_t>(cell);
}

// Values 0x01 to 0x05 are the display's control bytes and are escaped.
constexpr bool needs_escape(uint8_t b)
{
	return b >= 0x01 && b <= 0x05;
}

constexpr size_t put_escaped(uint8_t *out, size_t at, uint8_t b)
{
	if (needs_escape(b)) {
		out[at++] = ESCAPE;
		out[at++] = static_cast<uint8_t>(b | ESCAPE_BIT);
	} else {
		out[at++] = b;
	}
	return at;
}

// Builds the frame for cells in out; returns its length. The checksum is
// the XOR of the header and of the cells' bytes before escaping.
constexpr size_t encode_frame(const uint16_t (&cells)[WIDTH], uint8_t (&out)[FRAME_MAX])
{
	size_t at = 0;
	out[at++] = FRAME_MARK;
	out[at++] = FRAME_HEADER;
	uint8_t sum = FRAME_HEADER;
	for (uint16_t cell : cells) {
		const uint8_t b = cell_byte(cell);
		sum = static_cast<uint8_t>(sum ^ b);
		at = put_escaped(out, at, b);
	}
	at = put_escaped(out, at, sum);
	out[at++] = FRAME_MARK;
	return at;
}

// The console view: the last line written to the foreground console.
struct ConsoleLine {
	uint16_t console_buf[WIDTH];
	int console_cursor;  // cells in use, 0..WIDTH
	int console_newline; // the next printable character starts a new line
};

constexpr void clear_line(ConsoleLine &line)
{
	for (uint16_t &cell : line.console_buf)
		cell = 0;
	line.console_cursor = 0;
	line.console_newline = 0;
}

// One character written to the console: backspace and DEL remove the
// last cell, line ends start a new line with the next printable
// character, a tab counts as a space, other control characters are
// ignored, and a full line scrolls left by one cell.
constexpr void console_line_write(ConsoleLine &line, uint32_t c)
{
	switch (c) {
	case '\b':
	case 0x7F:
		if (line.console_cursor > 0) {
			line.console_cursor--;
			line.console_buf[line.console_cursor] = ' ';
		}
		return;
	case '\n':
	case '\v':
	case '\f':
	case '\r':
		line.console_newline = 1;
		return;
	case '\t':
		c = ' ';
		break;
	default:
		if (c < ' ')
			return;
		break;
	}
	if (line.console_newline)
		clear_line(line);
	if (line.console_cursor == WIDTH) {
		for (int i = 0; i < WIDTH - 1; i++)
			line.console_buf[i] = line.console_buf[i + 1];
		line.console_cursor--;
	}
	// A cell holds 16 bits. A character beyond them is kept as 0xFFFF, which
	// shows "?" like every value of 0x100 or more; cutting it to its low
	// bits would show another character, or a control byte.
	line.console_buf[line.console_cursor++] = static_cast<uint16_t>(c > 0xFFFF ? 0xFFFF : c);
}

// The screen view's window: its top-left column and row.
struct Window {
	int vc_x, vc_y;
};

// Keycodes the views act on.
namespace keycode {
inline constexpr unsigned int up = 103;
inline constexpr unsigned int home = 102;
inline constexpr unsigned int page_up = 104;
inline constexpr unsigned int left = 105;
inline constexpr unsigned int right = 106;
inline constexpr unsigned int down = 108;
inline constexpr unsigned int page_down = 109;
inline constexpr unsigned int insert = 110;
} // namespace keycode

// Tones, in Hz.
inline constexpr unsigned int BEEP_HIGH = 880; // a row was crossed, a view entered, a lock on
inline constexpr unsigned int BEEP_LOW = 440;  // back to the console view, a lock off
inline constexpr unsigned int BEEP_EDGE = 220; // the window cannot move that way

// The window on the cursor: its column rounded down to a window's width.
constexpr Window window_at_cursor(int cursor_x, int cursor_y)
{
	return {cursor_x - cursor_x % WIDTH, cursor_y};
}

enum class ScreenKeyAction {
	pass,          // not a screen-view key: the keyboard acts on it
	refresh,       // the window moved (or not): show it
	follow_cursor, // put the window on the cursor, then show it
	console_view,  // back to the console view
};

struct ScreenKey {
	ScreenKeyAction action;
	unsigned int beep; // Hz, 0 for none
};

// A key pressed in the screen view, on a console of cols x rows cells;
// moves the window. A row's last window starts at cols - WIDTH, left of
// column 0 on a console narrower than the display: window_cell_offset
// then shows the cells before column 0 blank.
constexpr ScreenKey screen_view_key(Window &w, unsigned int key, int cols, int rows)
{
	const int last_x = cols - WIDTH;
	switch (key) {
	case keycode::insert:
		return {ScreenKeyAction::console_view, BEEP_LOW};
	case keycode::left:
		if (w.vc_x > 0) {
			w.vc_x = w.vc_x > WIDTH ? w.vc_x - WIDTH : 0;
			return {ScreenKeyAction::refresh, 0};
		}
		if (w.vc_y >= 1) {
			w.vc_y--;
			w.vc_x = last_x;
			return {ScreenKeyAction::refresh, BEEP_HIGH};
		}
		return {ScreenKeyAction::refresh, BEEP_EDGE};
	case keycode::right:
		if (w.vc_x + WIDTH < cols) {
			w.vc_x += WIDTH;
			return {ScreenKeyAction::refresh, 0};
		}
		if (w.vc_y + 1 < rows) {
			w.vc_y++;
			w.vc_x = 0;
			return {ScreenKeyAction::refresh, BEEP_HIGH};
		}
		return {ScreenKeyAction::refresh, BEEP_EDGE};
	case keycode::down:
		if (w.vc_y + 1 < rows) {
			w.vc_y++;
			return {ScreenKeyAction::refresh, 0};
		}
		return {ScreenKeyAction::refresh, BEEP_EDGE};
	case keycode::up:
		if (w.vc_y >= 1) {
			w.vc_y--;
			return {ScreenKeyAction::refresh, 0};
		}
		return {ScreenKeyAction::refresh, BEEP_EDGE};
	case keycode::home:
		return {ScreenKeyAction::follow_cursor, 0};
	case keycode::page_up:
		w = {0, 0};
		return {ScreenKeyAction::refresh, 0};
	case keycode::page_down:
		w = {0, rows > 0 ? rows - 1 : 0};
		return {ScreenKeyAction::refresh, 0};
	default:
		return {ScreenKeyAction::pass, 0};
	}
}

// The screen offset, in cells, of window cell i, or -1 when it lies
// outside the console's screen (left of column 0, past a row's end, or
// off the rows): such a cell shows blank, and no read leaves the screen.
constexpr int window_cell_offset(const Window &w, int i, int cols, int rows)
{
	const int x = w.vc_x + i;
	if (x < 0 || x >= cols || w.vc_y < 0 || w.vc_y >= rows)
		return -1;
	return w.vc_y * cols + x;
}

// The lock keys' special-function values and the LED each one shows.
enum class LockLed { none, caps_lock, num_lock, scroll_lock };
constexpr LockLed lock_key_led(unsigned int function_value)
{
	switch (function_value) {
	case 7:
		return LockLed::caps_lock;
	case 8:
		return LockLed::num_lock;
	case 9:
		return LockLed::scroll_lock;
	default:
		return LockLed::none;
	}
}

} // namespace braille_console_rules
