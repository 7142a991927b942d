// The selection's arithmetic on the shown screen: the word-class table,
// the clamping of a request's coordinates into cell offsets, how a word,
// a line and trailing blanks extend a range, the buffer size, and the
// copy of the selected characters into the buffer (as bytes or as UTF-8,
// rows ending in blanks cut and ended with a carriage return).
//
// Offsets are in bytes of the shown screen, two per cell, as the console
// counts them. The routines that read the screen take the reader as a
// callable (offset -> character), so that the console code passes its own
// and the host tests pass an array. Freestanding; selection.cpp calls
// these and the host tests prove them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keyboard_rules.h"

namespace selection_rules {

inline constexpr unsigned int LUT_WORDS = 8;
// Bit c & 31 of word c >> 5 marks character c (0-255) as part of words:
// digits, "A"-"Z" and "_", "a"-"z", and Latin-1 letters 192-255 except
// the multiplication and division signs.
inline constexpr uint32_t default_inword_lut[LUT_WORDS] = {
	0x00000000, 0x03FF0000, 0x87FFFFFE, 0x07FFFFFE, 0x00000000, 0x00000000, 0xFF7FFFFF, 0xFF7FFFFF,
};

// A blank is the space alone.
constexpr bool is_blank(uint16_t c)
{
	return c == ' ';
}

// Characters above 255 always belong to words.
constexpr bool inword(const uint32_t (&lut)[LUT_WORDS], uint16_t c)
{
	return c > 0xFF || ((lut[c >> 5] >> (c & 31)) & 1) != 0;
}

// A coordinate counted from 1 made zero-based in 16-bit arithmetic (so 0
// becomes 65,535) and clamped to count - 1.
constexpr uint16_t clamp_coordinate(uint16_t one_based, unsigned int count)
{
	const uint16_t v = static_cast<uint16_t>(one_based - 1);
	return v > count - 1 ? static_cast<uint16_t>(count - 1) : v;
}

constexpr int cell_offset(uint16_t col, uint16_t row, unsigned int size_row)
{
	return static_cast<int>(row * size_row + 2u * col);
}

constexpr bool first_of_row(int p, unsigned int size_row)
{
	return p % static_cast<int>(size_row) == 0;
}

constexpr bool last_of_row(int p, unsigned int size_row)
{
	return (p + 2) % static_cast<int>(size_row) == 0;
}

constexpr bool at_row_edge(int p, unsigned int size_row)
{
	return first_of_row(p, size_row) || last_of_row(p, size_row);
}

// The first and last selected cells.
struct Bounds {
	int start;
	int end;
};

// Whether the cell at p continues the run that began with a blank (blank)
// or with a word character.
template <typename CharAt>
constexpr bool same_class(const uint32_t (&lut)[LUT_WORDS], bool blank, CharAt &char_at, int p)
{
	const uint16_t c = char_at(p);
	return blank ? is_blank(c) : inword(lut, c);
}

// Word selection: from a blank over blanks, otherwise over word
// characters, to the left from ps and to the right from pe, never past
// the row's first or last cell (included when it qualifies).
template <typename CharAt>
constexpr Bounds word_bounds(int ps, int pe, unsigned int size_row, const uint32_t (&lut)[LUT_WORDS],
			     CharAt char_at)
{
	Bounds b{ps, pe};
	const bool blank_left = is_blank(char_at(ps));
	for (int p = ps; same_class(lut, blank_left, char_at, p); p -= 2) {
		b.start = p;
		if (first_of_row(p, size_row))
			break;
	}
	const bool blank_right = is_blank(char_at(pe));
	for (int p = pe; same_class(lut, blank_right, char_at, p); p += 2) {
		b.end = p;
		if (last_of_row(p, size_row))
			break;
	}
	return b;
}

// Line selection: the first cell of ps's row to the last of pe's.
constexpr Bounds line_bounds(int ps, int pe, unsigned int size_row)
{
	const int row = static_cast<int>(size_row);
	return Bounds{ps - ps % row, pe + row - pe % row - 2};
}

// A selection ending in the trailing blanks of a row runs to the row's
// end: the new end when the range ends on a blank inside its row and only
// blanks follow.
template <typename CharAt>
constexpr int end_over_trailing_blanks(Bounds b, unsigned int size_row, CharAt char_at)
{
	if (b.end <= b.start || at_row_edge(b.end, size_row) || !is_blank(char_at(b.end)))
		return b.end;
	int p = b.end + 2;
	while (is_blank(char_at(p)) && !at_row_edge(p, size_row))
		p += 2;
	return is_blank(char_at(p)) ? p : b.end;
}

// Bytes the buffer needs for the range: one per cell, three with UTF-8.
constexpr size_t buffer_size(Bounds b, bool unicode)
{
	const size_t cells = static_cast<size_t>((b.end - b.start) / 2 + 1);
	return unicode ? 3 * cells : cells;
}

// Stores c as UTF-8 (one, two or three bytes, surrogates too) and
// returns how many.
constexpr size_t store_utf8(uint16_t c, char *p)
{
	const keyboard_rules::Bytes b = keyboard_rules::utf8_of_bmp(c);
	for (unsigned int i = 0; i < b.n; i++)
		p[i] = static_cast<char>(b.b[i]);
	return b.n;
}

// Copies the characters of the range into buf (buffer_size bytes): each
// as its low 8 bits or as UTF-8. At the last cell of a row, trailing
// blanks of the row's copied text are replaced by one carriage return; a
// row ending in another character gets no line break. Returns the bytes
// stored.
template <typename CharAt>
constexpr size_t copy_text(Bounds b, unsigned int size_row, bool unicode, CharAt char_at, char *buf)
{
	size_t n = 0;
	size_t kept = 0; // the length up to the row's last non-blank
	for (int p = b.start; p <= b.end; p += 2) {
		const uint16_t c = char_at(p);
		if (unicode)
			n += store_utf8(c, buf + n);
		else
			buf[n++] = static_cast<char>(c);
		if (!is_blank(c))
			kept = n;
		if (last_of_row(p, size_row)) {
			if (kept != n) {
				n = kept;
				buf[n++] = '\r';
			}
			kept = n;
		}
	}
	return n;
}

} // namespace selection_rules
