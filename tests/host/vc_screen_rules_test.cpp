// The console memory devices' arithmetic: minors, file sizes, the pass
// length, the attribute file's header, how read and write passes fall on
// the header and the cells, half-cell replacement and the poll answer.
#include <gtest/gtest.h>

#include <cstdint>

#include "../../drivers/tty/vt/vc_screen_rules.h"

namespace {

using namespace vc_screen_rules;

TEST(VcScreenMinor, AttributeBitAndConsole)
{
	struct Case {
		unsigned int minor;
		bool attr;
		unsigned int console;
	} cases[] = {
		{0, false, 0},  {1, false, 1},  {63, false, 63}, {128, true, 0},
		{129, true, 1}, {133, true, 5}, {191, true, 63},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(minor_is_attr(c.minor), c.attr) << c.minor;
		EXPECT_EQ(minor_console(c.minor), c.console) << c.minor;
	}
}

TEST(VcScreenSize, TextAndAttributeFiles)
{
	struct Case {
		uint32_t cols, rows;
		bool attr;
		int64_t size;
	} cases[] = {
		{80, 25, false, 2000}, {80, 25, true, 4004},  {132, 60, false, 7920},
		{132, 60, true, 15844}, {0, 25, false, 0},    {0, 25, true, 4},
	};
	for (const Case &c : cases)
		EXPECT_EQ(file_size(c.cols, c.rows, c.attr), c.size) << c.cols << "x" << c.rows << " " << c.attr;
}

TEST(VcScreenPass, LengthIsCutAtTheEndAndAtAPage)
{
	struct Case {
		int64_t pos;
		size_t count;
		int64_t size;
		uint32_t len;
		const char *why;
	} cases[] = {
		{0, 10, 2000, 10, "all wanted"},
		{1995, 10, 2000, 5, "cut at the end"},
		{2000, 1, 2000, 0, "at the end"},
		{2500, 1, 2000, 0, "past the end"},
		{0, 10000, 20000, 4096, "one page per pass"},
		{0, SIZE_MAX, 4004, 4004, "a huge count"},
		{4000, 0, 4004, 0, "nothing wanted"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(pass_length(c.pos, c.count, c.size), c.len) << c.why;
}

TEST(VcScreenHeader, LowEightBits)
{
	Header h = make_header(25, 80, 3, 7);
	EXPECT_EQ(h.bytes[0], 25);
	EXPECT_EQ(h.bytes[1], 80);
	EXPECT_EQ(h.bytes[2], 3);
	EXPECT_EQ(h.bytes[3], 7);
	h = make_header(300, 260, 5, 9);
	EXPECT_EQ(h.bytes[0], 44);
	EXPECT_EQ(h.bytes[1], 4);
}

TEST(VcScreenHeader, WriteReplacesOnlyItsBytes)
{
	const Header now = make_header(25, 80, 1, 2);
	struct Case {
		uint32_t from, to;
		uint8_t data[4];
		uint8_t after[4];
	} cases[] = {
		{2, 4, {10, 3}, {25, 80, 10, 3}},
		{0, 2, {1, 1}, {1, 1, 1, 2}},
		{3, 4, {9}, {25, 80, 1, 9}},
		{0, 4, {7, 7, 7, 7}, {7, 7, 7, 7}},
	};
	for (const Case &c : cases) {
		const Header h = header_after_write(now, c.from, c.to, c.data);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(h.bytes[i], c.after[i]) << c.from << ".." << c.to << " byte " << i;
	}
}

TEST(VcScreenCells, HalvesOfACell)
{
	EXPECT_EQ(cell_char(0x0741), 0x41);
	EXPECT_EQ(cell_char(0x0141), 0x41) << "a 512-glyph cell gives its low 8 bits";
	EXPECT_EQ(cell_attr(0x1F41), 0x1F);
	EXPECT_EQ(cell_with_char(0x1741, 0x78), 0x1778);
	EXPECT_EQ(cell_with_attr(0x1741, 0x2F), 0x2F41);
	EXPECT_EQ(cell_from_bytes(0x41, 0x07), 0x0741);
}

TEST(VcScreenRead, AttributePasses)
{
	struct Case {
		int64_t pos;
		uint32_t len;
		bool nothing_read;
		AttrReadPass plan;
		const char *why;
	} cases[] = {
		{0, 4, true, {0, 4, 0, 0, 0, false, 4}, "the header alone"},
		{0, 8, true, {0, 4, 0, 2, 0, false, 8}, "header and two cells"},
		{0, 5, true, {0, 4, 0, 0, 0, false, 4}, "the final half cell is not delivered"},
		{2, 2, true, {2, 4, 0, 0, 0, false, 2}, "the cursor bytes"},
		{2, 5, true, {2, 4, 0, 1, 0, false, 4}, "cursor, one cell, half cell left"},
		{5, 1, true, {4, 4, 0, 1, 1, false, 1}, "offset 5 is the first cell's attribute"},
		{5, 2, true, {4, 4, 0, 1, 1, false, 1}, "attribute, then the half cell left"},
		{5, 3, true, {4, 4, 0, 2, 1, false, 3}, "attribute and the next cell"},
		{4, 1, true, {4, 4, 0, 0, 0, true, 1}, "a lone character byte opens a read"},
		{6, 1, true, {4, 4, 1, 0, 0, true, 1}, "a lone character byte of cell 1"},
		{6, 1, false, {4, 4, 1, 0, 0, false, 0}, "after bytes were read a half cell ends the read"},
		{4, 1, false, {4, 4, 0, 0, 0, false, 0}, "so does the first cell's half"},
		{5, 1, false, {4, 4, 0, 1, 1, false, 1}, "an attribute byte is a cell's end, not a half cell"},
		{8, 6, false, {4, 4, 2, 3, 0, false, 6}, "whole cells from cell 2"},
		{7, 4096, true, {4, 4, 1, 2048, 1, false, 4095}, "an odd start fills the page"},
		{3, 4096, true, {3, 4, 0, 2047, 0, false, 4095}, "a header byte and a page of cells"},
		{4098, 2, false, {4, 4, 2047, 1, 0, false, 2}, "the cell a page-cut pass left"},
	};
	for (const Case &c : cases) {
		const AttrReadPass p = plan_attr_read(c.pos, c.len, c.nothing_read);
		EXPECT_EQ(p.header_from, c.plan.header_from) << c.why;
		EXPECT_EQ(p.header_to, c.plan.header_to) << c.why;
		EXPECT_EQ(p.first_cell, c.plan.first_cell) << c.why;
		EXPECT_EQ(p.cells, c.plan.cells) << c.why;
		EXPECT_EQ(p.skip, c.plan.skip) << c.why;
		EXPECT_EQ(p.lone_char, c.plan.lone_char) << c.why;
		EXPECT_EQ(p.delivered, c.plan.delivered) << c.why;
		// The pass buffer never outgrows its page.
		EXPECT_LE((p.header_to - p.header_from) + 2 * p.cells, PASS_SIZE) << c.why;
	}
}

TEST(VcScreenWrite, AttributePasses)
{
	struct Case {
		int64_t pos;
		uint32_t len;
		AttrWritePass plan;
		const char *why;
	} cases[] = {
		{2, 2, {2, 4, 0, false, 0, false, 0}, "the cursor bytes alone"},
		{0, 4, {0, 4, 0, false, 0, false, 0}, "the whole header"},
		{0, 7, {0, 4, 0, false, 1, true, 2}, "header, a cell, a character byte"},
		{5, 1, {4, 4, 0, true, 0, false, 1}, "the first cell's attribute"},
		{5, 4, {4, 4, 0, true, 1, true, 3}, "attribute, cell, character"},
		{6, 2, {4, 4, 1, false, 1, false, 1}, "cell 1 whole"},
		{3, 3, {3, 4, 0, false, 1, false, 1}, "cursor row and cell 0"},
	};
	for (const Case &c : cases) {
		const AttrWritePass p = plan_attr_write(c.pos, c.len);
		EXPECT_EQ(p.header_from, c.plan.header_from) << c.why;
		EXPECT_EQ(p.header_to, c.plan.header_to) << c.why;
		EXPECT_EQ(p.first_cell, c.plan.first_cell) << c.why;
		EXPECT_EQ(p.lead_attr, c.plan.lead_attr) << c.why;
		EXPECT_EQ(p.pairs, c.plan.pairs) << c.why;
		EXPECT_EQ(p.trailing_char, c.plan.trailing_char) << c.why;
		EXPECT_EQ(p.touched, c.plan.touched) << c.why;
	}
}

TEST(VcScreenPoll, ChangedUntilRead)
{
	EXPECT_TRUE(poll_screen_changed(false, false)) << "no poll data";
	EXPECT_TRUE(poll_screen_changed(false, true)) << "no poll data";
	EXPECT_TRUE(poll_screen_changed(true, false)) << "updated since the last read";
	EXPECT_FALSE(poll_screen_changed(true, true)) << "read since the last update";
}

} // namespace
