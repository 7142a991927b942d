// The console memory devices' arithmetic: what a minor number names, the
// size of each file, the header of the attribute file, how a read or write
// pass at a file position maps onto the header and the 16-bit cells, how a
// byte replaces half of a cell, and the poll answer.
// Freestanding; the device code calls these and the host tests prove them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vc_screen_rules {

inline constexpr unsigned int VCS_MAJOR = 7;
inline constexpr unsigned int VCS_MINORS = 256;
// Bit 7 of the minor selects the attribute file.
inline constexpr unsigned int ATTR_MINOR_BIT = 0x80;
inline constexpr unsigned int CONSOLE_MINOR_MASK = 0x7F;
// Rows, columns, cursor column and row.
inline constexpr uint32_t HEADER_SIZE = 4;
// The most a pass carries between the screen and the user.
inline constexpr uint32_t PASS_SIZE = 4096;

constexpr bool minor_is_attr(unsigned int minor)
{
	return (minor & ATTR_MINOR_BIT) != 0;
}

// 0 for the foreground console, else the console's number plus one.
constexpr unsigned int minor_console(unsigned int minor)
{
	return minor & CONSOLE_MINOR_MASK;
}

constexpr int64_t file_size(uint32_t cols, uint32_t rows, bool attr)
{
	const int64_t cells = static_cast<int64_t>(cols) * rows;
	return attr ? HEADER_SIZE + 2 * cells : cells;
}

// Bytes of one pass at pos towards count wanted: none at or past the end.
constexpr uint32_t pass_length(int64_t pos, size_t count, int64_t size)
{
	if (pos >= size)
		return 0;
	int64_t n = size - pos;
	if (static_cast<uint64_t>(n) > count)
		n = static_cast<int64_t>(count);
	return n > PASS_SIZE ? PASS_SIZE : static_cast<uint32_t>(n);
}

struct Header {
	uint8_t bytes[HEADER_SIZE];
};

// The values are cut to their low 8 bits.
constexpr Header make_header(uint32_t rows, uint32_t cols, uint32_t x, uint32_t y)
{
	return Header{{static_cast<uint8_t>(rows), static_cast<uint8_t>(cols), static_cast<uint8_t>(x),
		       static_cast<uint8_t>(y)}};
}

// A cell is the character (glyph) byte in its low half and the attribute
// byte in its high half; the file holds it little-endian, character first.
constexpr uint8_t cell_char(uint16_t cell)
{
	return static_cast<uint8_t>(cell);
}
constexpr uint8_t cell_attr(uint16_t cell)
{
	return static_cast<uint8_t>(cell >> 8);
}
constexpr uint16_t cell_with_char(uint16_t cell, uint8_t c)
{
	return static_cast<uint16_t>((cell & 0xFF00) | c);
}
constexpr uint16_t cell_with_attr(uint16_t cell, uint8_t a)
{
	return static_cast<uint16_t>((cell & 0x00FF) | (a << 8));
}
constexpr uint16_t cell_from_bytes(uint8_t c, uint8_t a)
{
	return static_cast<uint16_t>(c | (a << 8));
}

// How a pass of len bytes at pos of an attribute file divides: the header
// bytes [header_from, header_to) it covers, the rest bytes after them, and
// where the rest starts counted from the first cell. A read pass and a
// write pass divide alike.
struct AttrPassSplit {
	uint32_t header_from, header_to;
	uint32_t rest;
	uint64_t offset;
};

constexpr AttrPassSplit split_attr_pass(int64_t pos, uint32_t len)
{
	AttrPassSplit s{};
	const uint64_t start = static_cast<uint64_t>(pos);
	const uint64_t end = start + len;
	s.header_from = start < HEADER_SIZE ? static_cast<uint32_t>(start) : HEADER_SIZE;
	s.header_to = end < HEADER_SIZE ? static_cast<uint32_t>(end) : HEADER_SIZE;
	if (s.header_to < s.header_from)
		s.header_to = s.header_from;
	s.rest = len - (s.header_to - s.header_from);
	s.offset = (start > HEADER_SIZE ? start : HEADER_SIZE) - HEADER_SIZE;
	return s;
}

// A read pass of len bytes at pos of an attribute file. The pass buffer
// holds the header bytes [header_from, header_to), then `cells` whole
// cells from first_cell on (each character byte, attribute byte); the user
// gets `delivered` bytes from buffer offset `skip` (1 when the pass starts
// on the attribute byte of its first cell). A half cell at the end of a
// pass is not delivered: a pass cut by the page size leaves it for the
// next one, and a read that wants no more than it ends there. Only when it
// is all the pass wants and the read has nothing yet is its character byte
// delivered alone (`lone_char`), so that a read gets 0 only at the end of
// the file; otherwise `delivered` is 0 and the read is over.
struct AttrReadPass {
	uint32_t header_from, header_to;
	uint32_t first_cell;
	uint32_t cells;
	uint32_t skip;
	bool lone_char;
	uint32_t delivered;
};

constexpr AttrReadPass plan_attr_read(int64_t pos, uint32_t len, bool nothing_read)
{
	AttrReadPass p{};
	const AttrPassSplit split = split_attr_pass(pos, len);
	p.header_from = split.header_from;
	p.header_to = split.header_to;
	const uint32_t header_bytes = p.header_to - p.header_from;
	const uint32_t rest = split.rest;
	const uint64_t offset = split.offset;
	p.first_cell = static_cast<uint32_t>(offset / 2);
	if (rest == 0) {
		p.delivered = header_bytes;
		return p;
	}
	p.skip = static_cast<uint32_t>(offset & 1);
	p.cells = (rest + p.skip) / 2;
	p.delivered = header_bytes + 2 * p.cells - p.skip;
	if (p.delivered == 0 && nothing_read) {
		p.lone_char = true;
		p.delivered = 1;
	}
	return p;
}

// A write pass of len bytes at pos of an attribute file: the header bytes
// [header_from, header_to) of the pass's first bytes, then an attribute
// byte for first_cell when the pass starts on one, `pairs` whole cells,
// and a last character byte alone. Cells touched: [first_cell,
// first_cell + touched).
struct AttrWritePass {
	uint32_t header_from, header_to;
	uint32_t first_cell;
	bool lead_attr;
	uint32_t pairs;
	bool trailing_char;
	uint32_t touched;
};

constexpr AttrWritePass plan_attr_write(int64_t pos, uint32_t len)
{
	AttrWritePass p{};
	const AttrPassSplit split = split_attr_pass(pos, len);
	p.header_from = split.header_from;
	p.header_to = split.header_to;
	uint32_t rest = split.rest;
	const uint64_t offset = split.offset;
	p.first_cell = static_cast<uint32_t>(offset / 2);
	if (rest == 0)
		return p;
	if (offset & 1) {
		p.lead_attr = true;
		rest--;
	}
	p.pairs = rest / 2;
	p.trailing_char = (rest & 1) != 0;
	p.touched = (p.lead_attr ? 1 : 0) + p.pairs + (p.trailing_char ? 1 : 0);
	return p;
}

// The header after a write of the bytes [from, to) (data[0] lands on from)
// over the current one.
constexpr Header header_after_write(Header header, uint32_t from, uint32_t to, const uint8_t *data)
{
	for (uint32_t i = from; i < to && i < HEADER_SIZE; i++)
		header.bytes[i] = data[i - from];
	return header;
}

// Whether a poll reports the screen as changed: since the file's last
// read, or always when the file has no poll data to remember it by.
constexpr bool poll_screen_changed(bool has_poll_data, bool seen_last_update)
{
	return !has_poll_data || !seen_last_update;
}

} // namespace vc_screen_rules
