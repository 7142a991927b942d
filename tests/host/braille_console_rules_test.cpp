// The braille console's rules: the display frame with its escapes and
// checksum, the console view's one-line log and the screen view's window
// movement, each against the bytes or positions written out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../../drivers/accessibility/braille/braille_console_rules.h"

namespace {

using namespace braille_console_rules;

struct Cells {
	uint16_t c[WIDTH] = {};
	explicit Cells(const char *text = "")
	{
		for (int i = 0; text[i] && i < WIDTH; i++)
			c[i] = static_cast<unsigned char>(text[i]);
	}
};

std::vector<uint8_t> frame_of(const Cells &cells)
{
	uint8_t out[FRAME_MAX];
	size_t n = encode_frame(cells.c, out);
	return std::vector<uint8_t>(out, out + n);
}

std::vector<uint8_t> frame_bytes(std::initializer_list<uint8_t> head, int spaces, std::initializer_list<uint8_t> tail)
{
	std::vector<uint8_t> v(head);
	v.insert(v.end(), static_cast<size_t>(spaces), 0x20);
	v.insert(v.end(), tail);
	return v;
}

TEST(BrailleFrame, FiveLettersThenBlanksChecksumAndEnd)
{
	// 0x3E ^ "hello" ^ 35 spaces = 0x7C.
	EXPECT_EQ(frame_of(Cells("hello")),
		  frame_bytes({0x02, 0x3E, 'h', 'e', 'l', 'l', 'o'}, 35, {0x7C, 0x02}));
}

TEST(BrailleFrame, ControlValuesAreEscapedAndSummedUnescaped)
{
	Cells cells;
	cells.c[0] = 0x03;
	// 0x3E ^ 0x03 ^ 39 spaces = 0x1D.
	EXPECT_EQ(frame_of(cells), frame_bytes({0x02, 0x3E, 0x01, 0x43}, 39, {0x1D, 0x02}));
	for (uint16_t v = 0; v < 0x100; v++)
		EXPECT_EQ(needs_escape(static_cast<uint8_t>(v)), v >= 1 && v <= 5) << v;
}

TEST(BrailleFrame, ChecksumIsEscapedLikeACell)
{
	Cells cells;
	cells.c[0] = 0x1C; // 0x3E ^ 0x1C ^ 39 spaces = 0x02
	EXPECT_EQ(frame_of(cells), frame_bytes({0x02, 0x3E, 0x1C}, 39, {0x01, 0x42, 0x02}));
}

TEST(BrailleFrame, EmptyAndWideCellsBecomeSpaceAndQuestionMark)
{
	struct Case {
		uint16_t cell;
		uint8_t byte;
	} cases[] = {{0, ' '}, {0x20, ' '}, {0x41, 'A'}, {0xFF, 0xFF}, {0x100, '?'}, {0x2801, '?'}, {0xFFFF, '?'}};
	for (const Case &c : cases)
		EXPECT_EQ(cell_byte(c.cell), c.byte) << c.cell;
	Cells cells;
	cells.c[0] = 0x263A;
	// 0x3E ^ "?" ^ 39 spaces = 0x21.
	EXPECT_EQ(frame_of(cells), frame_bytes({0x02, 0x3E, '?'}, 39, {0x21, 0x02}));
	// Every cell escaped, and the checksum: the longest frame.
	Cells all;
	for (uint16_t &c : all.c)
		c = 0x05;
	std::vector<uint8_t> f = frame_of(all);
	EXPECT_EQ(f.size(), FRAME_MAX - 1); // an even count of 0x05 sums to 0x3E, unescaped
	EXPECT_EQ(f[f.size() - 2], 0x3E);
}

std::u16string shown(const ConsoleLine &line)
{
	std::u16string s;
	for (int i = 0; i < line.console_cursor; i++)
		s += static_cast<char16_t>(line.console_buf[i]);
	return s;
}

ConsoleLine written(const char *text, ConsoleLine line = {{}, 0, 1})
{
	for (size_t i = 0; text[i]; i++)
		console_line_write(line, static_cast<unsigned char>(text[i]));
	return line;
}

TEST(BrailleConsoleLine, WritesEditTheLastLine)
{
	struct Case {
		const char *text;
		const char16_t *line;
	} cases[] = {
		{"abc", u"abc"},
		{"abc\bd", u"abd"},
		{"abc\x7f\x7f", u"a"},
		{"\b\bx", u"x"},
		{"one\ntwo", u"two"},
		{"one\r", u"one"}, // the line stays until the next printable character
		{"one\v\f\rtwo", u"two"},
		{"a\tb", u"a b"},
		{"a\x07\x1b" "b", u"ab"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(shown(written(c.text)), c.line) << c.text;
	// A removed cell is a space, not an empty one.
	ConsoleLine line = written("ab\b");
	EXPECT_EQ(line.console_buf[1], u' ');
	EXPECT_EQ(line.console_cursor, 1);
}

TEST(BrailleConsoleLine, CharactersBeyondSixteenBitsShowQuestionMarks)
{
	// U+10041 would read as "A" and U+1000A as a line feed cut to 16 bits.
	ConsoleLine line = {{}, 0, 1};
	for (uint32_t c : {0x10041u, 0x1000Au, 0x10FFFFu, 0xFFFFu, 0x263Au})
		console_line_write(line, c);
	EXPECT_EQ(line.console_cursor, 5);
	for (int i = 0; i < 5; i++) {
		EXPECT_GE(line.console_buf[i], 0x100) << i;
		EXPECT_EQ(cell_byte(line.console_buf[i]), '?') << i;
	}
	Cells sent;
	memcpy(sent.c, line.console_buf, sizeof(sent.c));
	EXPECT_EQ(frame_of(sent), frame_of(Cells("?????")));
}

TEST(BrailleConsoleLine, AFullLineScrollsLeft)
{
	ConsoleLine line = written("0123456789012345678901234567890123456789");
	EXPECT_EQ(line.console_cursor, WIDTH);
	line = written("AB", line);
	EXPECT_EQ(line.console_cursor, WIDTH);
	EXPECT_EQ(line.console_buf[0], u'2');
	EXPECT_EQ(line.console_buf[WIDTH - 2], u'A');
	EXPECT_EQ(line.console_buf[WIDTH - 1], u'B');
}

struct KeyCase {
	const char *what;
	Window from;
	unsigned int key;
	int cols, rows;
	Window to;
	ScreenKeyAction action;
	unsigned int beep;
};

const KeyCase key_cases[] = {
	{"left inside a row", {80, 3}, keycode::left, 100, 25, {40, 3}, ScreenKeyAction::refresh, 0},
	{"left stops at column 0", {20, 3}, keycode::left, 100, 25, {0, 3}, ScreenKeyAction::refresh, 0},
	{"left at column 0 goes up to the row's last window", {0, 3}, keycode::left, 100, 25, {60, 2},
	 ScreenKeyAction::refresh, BEEP_HIGH},
	{"left at the top-left corner beeps", {0, 0}, keycode::left, 80, 25, {0, 0}, ScreenKeyAction::refresh,
	 BEEP_EDGE},
	{"left up on a console narrower than the display", {0, 1}, keycode::left, 30, 25, {-10, 0},
	 ScreenKeyAction::refresh, BEEP_HIGH},
	{"left from left of column 0 goes up", {-10, 1}, keycode::left, 30, 25, {-10, 0},
	 ScreenKeyAction::refresh, BEEP_HIGH},
	{"right from left of column 0 wraps down", {-10, 0}, keycode::right, 30, 25, {0, 1},
	 ScreenKeyAction::refresh, BEEP_HIGH},
	{"right inside a row", {0, 0}, keycode::right, 80, 25, {40, 0}, ScreenKeyAction::refresh, 0},
	{"right past a row's end wraps down", {40, 0}, keycode::right, 80, 25, {0, 1}, ScreenKeyAction::refresh,
	 BEEP_HIGH},
	{"right on a partial window", {80, 0}, keycode::right, 100, 25, {0, 1}, ScreenKeyAction::refresh,
	 BEEP_HIGH},
	{"right at the bottom-right corner beeps", {40, 24}, keycode::right, 80, 25, {40, 24},
	 ScreenKeyAction::refresh, BEEP_EDGE},
	{"down", {40, 5}, keycode::down, 80, 25, {40, 6}, ScreenKeyAction::refresh, 0},
	{"down on the last row beeps", {0, 24}, keycode::down, 80, 25, {0, 24}, ScreenKeyAction::refresh,
	 BEEP_EDGE},
	{"up", {40, 5}, keycode::up, 80, 25, {40, 4}, ScreenKeyAction::refresh, 0},
	{"up on the first row beeps", {0, 0}, keycode::up, 80, 25, {0, 0}, ScreenKeyAction::refresh, BEEP_EDGE},
	{"page up", {40, 9}, keycode::page_up, 80, 25, {0, 0}, ScreenKeyAction::refresh, 0},
	{"page down", {40, 9}, keycode::page_down, 80, 25, {0, 24}, ScreenKeyAction::refresh, 0},
	{"home follows the cursor", {40, 9}, keycode::home, 80, 25, {40, 9}, ScreenKeyAction::follow_cursor, 0},
	{"insert goes back to the console view", {40, 9}, keycode::insert, 80, 25, {40, 9},
	 ScreenKeyAction::console_view, BEEP_LOW},
	{"other keys pass", {40, 9}, 30, 80, 25, {40, 9}, ScreenKeyAction::pass, 0},
};

TEST(BrailleScreenView, KeysMoveTheWindow)
{
	for (const KeyCase &c : key_cases) {
		Window w = c.from;
		ScreenKey k = screen_view_key(w, c.key, c.cols, c.rows);
		EXPECT_EQ(w.vc_x, c.to.vc_x) << c.what;
		EXPECT_EQ(w.vc_y, c.to.vc_y) << c.what;
		EXPECT_EQ(k.action, c.action) << c.what;
		EXPECT_EQ(k.beep, c.beep) << c.what;
	}
}

TEST(BrailleScreenView, WindowFollowsTheCursorAndStaysOnTheScreen)
{
	EXPECT_EQ(window_at_cursor(0, 0).vc_x, 0);
	EXPECT_EQ(window_at_cursor(39, 7).vc_x, 0);
	EXPECT_EQ(window_at_cursor(40, 7).vc_x, 40);
	EXPECT_EQ(window_at_cursor(99, 7).vc_x, 80);
	EXPECT_EQ(window_at_cursor(99, 7).vc_y, 7);

	// The last window of a 100-column row reaches past its end; a row
	// below the screen reads nothing.
	EXPECT_EQ(window_cell_offset({80, 2}, 0, 100, 25), 280);
	EXPECT_EQ(window_cell_offset({80, 2}, 19, 100, 25), 299);
	EXPECT_EQ(window_cell_offset({80, 2}, 20, 100, 25), -1);
	EXPECT_EQ(window_cell_offset({0, 25}, 0, 100, 25), -1);
	EXPECT_EQ(window_cell_offset({-10, 0}, 5, 100, 25), -1);
	// A window left of column 0 on a 30-column console: its first ten
	// cells are blank, then the row from its start.
	EXPECT_EQ(window_cell_offset({-10, 1}, 9, 30, 25), -1);
	EXPECT_EQ(window_cell_offset({-10, 1}, 10, 30, 25), 30);
	EXPECT_EQ(window_cell_offset({-10, 1}, 39, 30, 25), 59);
	EXPECT_EQ(window_cell_offset({0, 0}, 31, 30, 25), -1);
}

TEST(BrailleKeys, LockKeysNameTheirLed)
{
	EXPECT_EQ(lock_key_led(7), LockLed::caps_lock);
	EXPECT_EQ(lock_key_led(8), LockLed::num_lock);
	EXPECT_EQ(lock_key_led(9), LockLed::scroll_lock);
	EXPECT_EQ(lock_key_led(6), LockLed::none);
	EXPECT_EQ(lock_key_led(10), LockLed::none);
}

} // namespace
