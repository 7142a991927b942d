// The selection's arithmetic: the default word classes, coordinate
// clamping, word and line extension within a row, the run over trailing
// blanks, the buffer size and the copied text as bytes and as UTF-8.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "../../drivers/tty/vt/selection_rules.h"

namespace {

using namespace selection_rules;

// A screen of rows of text, blank-padded to cols cells; the reader the
// routines take, by byte offset.
struct Screen {
	unsigned int cols;
	std::u16string cells;
	Screen(unsigned int c, std::initializer_list<const char *> rows) : cols(c)
	{
		for (const char *r : rows) {
			std::u16string row(c, u' ');
			for (size_t i = 0; r[i] && i < c; i++)
				row[i] = static_cast<unsigned char>(r[i]);
			cells += row;
		}
	}
	unsigned int size_row() const { return 2 * cols; }
	int at(unsigned int col, unsigned int row) const { return static_cast<int>(2 * (row * cols + col)); }
	auto reader() const
	{
		return [this](int p) { return static_cast<uint16_t>(cells.at(static_cast<size_t>(p / 2))); };
	}
};

TEST(SelectionWordClass, DefaultTable)
{
	struct Case {
		uint16_t c;
		bool word;
	} cases[] = {
		{'a', true},  {'z', true},  {'A', true},   {'Z', true},   {'_', true},  {'0', true},
		{'9', true},  {' ', false}, {'-', false},  {'.', false},  {'@', false}, {'[', false},
		{'`', false}, {'{', false}, {0, false},    {127, false},  {160, false}, {191, false},
		{192, true},  {215, false}, {223, true},   {224, true},   {247, false}, {255, true},
		{256, true},  {0x4E2D, true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(inword(default_inword_lut, c.c), c.word) << c.c;
	EXPECT_TRUE(is_blank(' '));
	EXPECT_FALSE(is_blank('\t'));
	EXPECT_FALSE(is_blank(0xA0));
}

TEST(SelectionCoordinates, ZeroBasedAndClamped)
{
	struct Case {
		uint16_t one_based;
		unsigned int count;
		uint16_t result;
	} cases[] = {
		{1, 80, 0}, {80, 80, 79}, {81, 80, 79}, {0, 80, 79}, {0, 25, 24}, {65535, 25, 24}, {13, 25, 12},
	};
	for (const Case &c : cases)
		EXPECT_EQ(clamp_coordinate(c.one_based, c.count), c.result) << c.one_based << " of " << c.count;
	EXPECT_EQ(cell_offset(0, 0, 160), 0);
	EXPECT_EQ(cell_offset(79, 24, 160), 3998);
	EXPECT_EQ(cell_offset(3, 2, 160), 326);
}

TEST(SelectionWord, ExtendsWithinTheRow)
{
	const Screen s(20, {"xy foo_bar baz", "foo_bar", "  ab   cd", "12345678901234567890", "a.b"});
	const auto r = s.reader();
	struct Case {
		const char *what;
		int ps, pe;
		int start, end;
	} cases[] = {
		{"inside foo_bar", s.at(5, 0), s.at(5, 0), s.at(3, 0), s.at(9, 0)},
		{"from its first to its last letter", s.at(3, 0), s.at(9, 0), s.at(3, 0), s.at(9, 0)},
		{"a word that starts its row", s.at(2, 1), s.at(2, 1), s.at(0, 1), s.at(6, 1)},
		{"blanks run over blanks", s.at(5, 2), s.at(5, 2), s.at(4, 2), s.at(6, 2)},
		{"leading blanks stop at the row start", s.at(1, 2), s.at(1, 2), s.at(0, 2), s.at(1, 2)},
		{"a full row stops at its edges", s.at(5, 3), s.at(5, 3), s.at(0, 3), s.at(19, 3)},
		{"punctuation selects itself", s.at(1, 4), s.at(1, 4), s.at(1, 4), s.at(1, 4)},
		{"a range takes both words", s.at(4, 0), s.at(12, 0), s.at(3, 0), s.at(13, 0)},
	};
	for (const Case &c : cases) {
		Bounds b = word_bounds(c.ps, c.pe, s.size_row(), default_inword_lut, r);
		EXPECT_EQ(b.start, c.start) << c.what;
		EXPECT_EQ(b.end, c.end) << c.what;
	}
}

TEST(SelectionWord, LoadedTableChangesTheClasses)
{
	const Screen s(20, {"a-b c"});
	uint32_t lut[LUT_WORDS];
	memcpy(lut, default_inword_lut, sizeof(lut));
	Bounds b = word_bounds(s.at(0, 0), s.at(0, 0), s.size_row(), lut, s.reader());
	EXPECT_EQ(b.end, s.at(0, 0));
	lut['-' >> 5] |= 1u << ('-' & 31);
	b = word_bounds(s.at(0, 0), s.at(0, 0), s.size_row(), lut, s.reader());
	EXPECT_EQ(b.end, s.at(2, 0));
}

TEST(SelectionLine, WholeRows)
{
	const Screen s(80, {"", "", ""});
	struct Case {
		int ps, pe, start, end;
	} cases[] = {
		{s.at(5, 0), s.at(5, 0), s.at(0, 0), s.at(79, 0)},
		{s.at(0, 1), s.at(79, 1), s.at(0, 1), s.at(79, 1)},
		{s.at(40, 0), s.at(3, 2), s.at(0, 0), s.at(79, 2)},
	};
	for (const Case &c : cases) {
		Bounds b = line_bounds(c.ps, c.pe, s.size_row());
		EXPECT_EQ(b.start, c.start);
		EXPECT_EQ(b.end, c.end);
	}
}

TEST(SelectionTrailingBlanks, RunToTheRowEnd)
{
	const Screen s(10, {"ab   ", "ab  c", "abcdefghij"});
	const auto r = s.reader();
	struct Case {
		const char *what;
		Bounds b;
		int end;
	} cases[] = {
		{"ends in trailing blanks", {s.at(0, 0), s.at(3, 0)}, s.at(9, 0)},
		{"blanks before a letter", {s.at(0, 1), s.at(2, 1)}, s.at(2, 1)},
		{"ends on a letter", {s.at(0, 0), s.at(1, 0)}, s.at(1, 0)},
		{"one cell", {s.at(3, 0), s.at(3, 0)}, s.at(3, 0)},
		{"ends on the row's last cell", {s.at(0, 0), s.at(9, 0)}, s.at(9, 0)},
		{"ends on the row's first cell", {s.at(0, 0), s.at(0, 1)}, s.at(0, 1)},
	};
	for (const Case &c : cases)
		EXPECT_EQ(end_over_trailing_blanks(c.b, s.size_row(), r), c.end) << c.what;
}

TEST(SelectionCopy, RowsEndInCarriageReturns)
{
	const Screen s(10, {"abc", "defghijklm", "x y"});
	const auto r = s.reader();
	struct Case {
		const char *what;
		Bounds b;
		std::string text;
	} cases[] = {
		{"a row's trailing blanks become one return", {s.at(0, 0), s.at(9, 0)}, "abc\r"},
		{"a row ending in a letter gets no break", {s.at(7, 1), s.at(2, 2)}, "klmx y"},
		{"blanks inside a row stay", {s.at(0, 2), s.at(2, 2)}, "x y"},
		{"a selection of trailing blanks only", {s.at(5, 0), s.at(9, 0)}, "\r"},
		{"blanks not at a row's end stay", {s.at(1, 0), s.at(1, 2)}, "bc\rdefghijklmx "},
	};
	for (const Case &c : cases) {
		char buf[64];
		ASSERT_LE(buffer_size(c.b, false), sizeof(buf));
		size_t n = copy_text(c.b, s.size_row(), false, r, buf);
		EXPECT_EQ(std::string(buf, n), c.text) << c.what;
		EXPECT_LE(n, buffer_size(c.b, false)) << c.what;
	}
	// A line of 80 columns with three letters gives four bytes.
	const Screen wide(80, {"abc"});
	char buf[80];
	Bounds line = line_bounds(wide.at(1, 0), wide.at(1, 0), wide.size_row());
	size_t n = copy_text(line, wide.size_row(), false, wide.reader(), buf);
	EXPECT_EQ(std::string(buf, n), "abc\r");
}

TEST(SelectionCopy, Utf8SizesAndLowBytes)
{
	struct Case {
		uint16_t c;
		std::string utf8;
		char low;
	} cases[] = {
		{'A', "A", 'A'},
		{0x7F, "\x7F", 0x7F},
		{0x80, "\xC2\x80", static_cast<char>(0x80)},
		{0xE4, "\xC3\xA4", static_cast<char>(0xE4)},
		{0x7FF, "\xDF\xBF", static_cast<char>(0xFF)},
		{0x800, "\xE0\xA0\x80", 0},
		{0x25A0, "\xE2\x96\xA0", static_cast<char>(0xA0)},
		{0xFFFF, "\xEF\xBF\xBF", static_cast<char>(0xFF)},
	};
	for (const Case &c : cases) {
		// The cell, then a letter closing the row: no break is added.
		auto r = [&](int p) { return p == 0 ? c.c : static_cast<uint16_t>('z'); };
		char buf[8];
		size_t n = copy_text(Bounds{0, 2}, 4, true, r, buf);
		EXPECT_EQ(std::string(buf, n), c.utf8 + "z") << c.c;
		EXPECT_LE(n, buffer_size(Bounds{0, 2}, true));
		n = copy_text(Bounds{0, 2}, 4, false, r, buf);
		EXPECT_EQ(std::string(buf, n), std::string(1, c.low) + "z") << c.c;
	}
	EXPECT_EQ(buffer_size(Bounds{0, 0}, false), 1u);
	EXPECT_EQ(buffer_size(Bounds{0, 158}, false), 80u);
	EXPECT_EQ(buffer_size(Bounds{0, 158}, true), 240u);
}

} // namespace
