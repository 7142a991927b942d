// The early console: serial option parsing and the VGA screen logic.
#include "early_printk.h"

#include <varno/ktest.h>

namespace {

struct SerialCase {
	const char *value;
	int base;
	unsigned int divisor;
};

const SerialCase serial_cases[] = {
	{",ttyS1,115200", 0x2f8, 1},
	{",0x3e8,38400", 0x3e8, 3},
	{"7", 0x3f8, 12}, // what "ttyS7" leaves after the keyword
	{"ttyS7", 0x3f8, 12},
	{",ttyS0,0x1c200", 0x3f8, 1},
	{"", 0x2e8, 12}, // no port text: the current base stays
	{",ttyS1,0", 0x2f8, 12},
	{",ttyS1,fast", 0x2f8, 12},
	// Rates the divisor register cannot express are held at its limits.
	{",ttyS0,230400", 0x3f8, 1},
	{",ttyS0,18446744073709551615", 0x3f8, 1},
	{",ttyS0,1", 0x3f8, 0xffff},
	// A port text that names no I/O port leaves the current base.
	{",0x,115200", 0x2e8, 1},
	{",0x10000,115200", 0x2e8, 1},
	// The eight-register window must end at or below 0xffff.
	{",0xfff8,115200", 0xfff8, 1},
	{",0xfff9,115200", 0x2e8, 1},
	{",0xffff,115200", 0x2e8, 1},
};

} // namespace

KTEST(early_printk, serial_option_selects_port_and_divisor)
{
	for (const SerialCase &c : serial_cases) {
		early_serial_setting s = early_serial_parse(c.value, 0x2e8);
		KT_EXPECT_EQ(s.base, c.base);
		KT_EXPECT_EQ(s.divisor, c.divisor);
	}
}

KTEST(early_printk, vga_wraps_long_rows_and_scrolls_on_the_last_row)
{
	static u16 screen[4 * 3];
	early_vga_screen saved = early_vga;

	for (u16 &cell : screen)
		cell = 0;
	early_vga = {screen, 4, 3, 0, 0};

	// Five characters on a four-column screen: the fifth goes to row 1.
	early_vga_write(nullptr, "abcde", 5);
	KT_EXPECT_EQ(screen[3], 0x0700 | 'd');
	KT_EXPECT_EQ(screen[4], 0x0700 | 'e');
	KT_EXPECT_EQ(early_vga.current_ypos, 1);

	// Filling the last row and going on scrolls everything up one row.
	early_vga_write(nullptr, "\nxy\r\nz", 100);
	KT_EXPECT_EQ(early_vga.current_ypos, 2);
	KT_EXPECT_EQ(screen[0], 0x0700 | 'e');
	KT_EXPECT_EQ(screen[4], 0x0700 | 'x');
	KT_EXPECT_EQ(screen[5], 0x0700 | 'y');
	KT_EXPECT_EQ(screen[8], 0x0700 | 'z');
	KT_EXPECT_EQ(screen[9], 0x0720);

	// Bytes above 0x7f keep the attribute; a zero byte ends the text.
	early_vga_write(nullptr, "\xe9\0q", 3);
	KT_EXPECT_EQ(screen[9], 0x07e9);
	KT_EXPECT_EQ(screen[10], 0x0720);

	early_vga = saved;
}
