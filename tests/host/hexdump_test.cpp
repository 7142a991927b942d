// Hexadecimal conversion, hex-dump lines and whole dumps through printk.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kapi.h"

// Every printk line of a dump lands here.
namespace {
std::vector<std::string> printed;
}

extern "C" int printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = kern_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printed.push_back(buf);
	return n;
}

namespace {

TEST(HexConversion, HexToBinAcceptsBothCases)
{
	const char *digits = "0123456789abcdef";
	for (int i = 0; i < 16; i++) {
		EXPECT_EQ(hex_to_bin(digits[i]), i);
		EXPECT_EQ(hex_to_bin(static_cast<char>(std::toupper(digits[i]))), i);
		EXPECT_EQ(hex_asc[i], digits[i]);
		EXPECT_EQ(hex_asc_upper[i], std::toupper(digits[i]));
	}
	for (char c : {'g', 'G', ' ', '\0', '/', ':', '@', '`', '\xc1', '\xe1'})
		EXPECT_EQ(hex_to_bin(c), -1) << static_cast<int>(c);
}

TEST(HexConversion, Hex2binStopsAtTheFirstBadPair)
{
	u8 out[4] = {0xee, 0xee, 0xee, 0xee};
	EXPECT_EQ(hex2bin(out, "00fFa5", 3), 0);
	EXPECT_EQ(out[0], 0x00);
	EXPECT_EQ(out[1], 0xff);
	EXPECT_EQ(out[2], 0xa5);
	EXPECT_EQ(out[3], 0xee);

	std::memset(out, 0xee, sizeof(out));
	EXPECT_EQ(hex2bin(out, "120g34", 3), -1);
	EXPECT_EQ(out[0], 0x12);	// stored before the bad pair
	EXPECT_EQ(out[1], 0xee);
	EXPECT_EQ(hex2bin(out, "0g", 1), -1);
	EXPECT_EQ(hex2bin(out, "", 0), 0);

	// A string shorter than asked for is not read past its NUL (ASan checks).
	std::vector<char> heap = {'\0'};
	EXPECT_EQ(hex2bin(out, heap.data(), 2), -1);
}

std::string line(const void *buf, size_t len, int rowsize, int groupsize, bool ascii,
		 size_t linebuflen = 200)
{
	std::vector<char> out(linebuflen + 1, '#');
	hex_dump_to_buffer(buf, len, rowsize, groupsize, out.data(), linebuflen, ascii);
	EXPECT_EQ(out[linebuflen], '#') << "wrote past the line buffer";
	return out.data();
}

const unsigned char bytes[32] = {
	0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 'A', 'b', '~', ' ', 0x7f, 0x80, 0xe9, 0xff,
	0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
};

TEST(HexDumpLine, GroupSizesAndAsciiColumn)
{
	struct Case {
		size_t len;
		int rowsize, groupsize;
		bool ascii;
		const char *text;
	} cases[] = {
		{3, 16, 2, false, "00 01 02"},	// 3 is not a multiple of 2
		{3, 16, 1, true, "00 01 02                                         ..."},
		{16, 16, 1, true,
		 "00 01 02 03 04 05 06 07 41 62 7e 20 7f 80 e9 ff  ........Ab~ ...."},
		{16, 16, 4, false, "03020100 07060504 207e6241 ffe9807f"},
		{16, 16, 4, true, "03020100 07060504 207e6241 ffe9807f  ........Ab~ ...."},
		{16, 16, 8, true, "0706050403020100 ffe9807f207e6241  ........Ab~ ...."},
		{4, 16, 2, true, "0100 0302  ...."},
		{8, 16, 8, true, "0706050403020100  ........"},
		{0, 16, 1, true, ""},
		{20, 16, 1, false, "00 01 02 03 04 05 06 07 41 62 7e 20 7f 80 e9 ff"},	// one row at most
		{20, 17, 4, false, "03020100 07060504 207e6241 ffe9807f"},	// odd rowsize is 16
		{16, 16, 3, false, "00 01 02 03 04 05 06 07 41 62 7e 20 7f 80 e9 ff"},
		{16, 16, 0, false, "00 01 02 03 04 05 06 07 41 62 7e 20 7f 80 e9 ff"},
		{16, 16, -4, false, "00 01 02 03 04 05 06 07 41 62 7e 20 7f 80 e9 ff"},
		{32, 32, 2, false,
		 "0100 0302 0504 0706 6241 207e 807f ffe9 1110 1312 1514 1716 1918 1b1a 1d1c 1f1e"},
		{2, 32, 1, true,
		 "00 01                                                                                            .."},
	};
	for (const auto &c : cases)
		EXPECT_EQ(line(bytes, c.len, c.rowsize, c.groupsize, c.ascii), c.text)
			<< c.len << " " << c.rowsize << " " << c.groupsize;
}

TEST(HexDumpLine, LongestLineFitsTheDumpBuffer)
{
	// 32 single bytes with ASCII: 95 hex, the gap to column 98, 32 ASCII.
	std::string s = line(bytes, 32, 32, 1, true, 131);
	EXPECT_EQ(s.size(), 129u);
	EXPECT_EQ(s.substr(95, 2), "  ");
	EXPECT_EQ(s.substr(97), "........Ab~ ....................");
}

TEST(HexDumpLine, ShortLineBuffersAreCutNeverOverrun)
{
	struct Case {
		size_t linebuflen;
		int groupsize;
		bool ascii;
		const char *text;
	} cases[] = {
		{0, 1, true, "#"},	// nothing at all is written
		{1, 1, true, ""},
		{2, 1, false, ""},	// no room for any hex
		{2, 1, true, " "},
		{3, 1, false, "00"},
		{4, 1, false, "00"},
		{6, 1, false, "00 01"},
		{7, 1, false, "00 01"},
		{10, 4, false, "03020100 "},
		{9, 4, false, "03020100"},
		{5, 4, false, "0302"},
		{52, 1, true, "00 01 02 03 04 05 06 07 41 62 7e 20 7f 80 e9 ff  ."},
	};
	for (const auto &c : cases) {
		std::vector<char> out(c.linebuflen + 1, '#');
		out[c.linebuflen] = '#';
		hex_dump_to_buffer(bytes, 16, 16, c.groupsize, out.data(), c.linebuflen, c.ascii);
		out.push_back('\0');
		EXPECT_EQ(std::string(out.data()), c.text) << c.linebuflen;
		EXPECT_EQ(out[c.linebuflen], '#') << c.linebuflen;
	}
}

TEST(PrintHexDump, PrefixKindsAndRows)
{
	printed.clear();
	print_hex_dump("<L>", "pre: ", DUMP_PREFIX_OFFSET, 16, 1, bytes, 20, true);
	ASSERT_EQ(printed.size(), 2u);
	EXPECT_EQ(printed[0],
		  "<L>pre: 00000000: 00 01 02 03 04 05 06 07 41 62 7e 20 7f 80 e9 ff  ........Ab~ ....\n");
	EXPECT_EQ(printed[1], "<L>pre: 00000010: 10 11 12 13                                      ....\n");

	printed.clear();
	print_hex_dump("", "", DUMP_PREFIX_NONE, 32, 4, bytes, 32, false);
	ASSERT_EQ(printed.size(), 1u);
	EXPECT_EQ(printed[0],
		  "03020100 07060504 207e6241 ffe9807f 13121110 17161514 1b1a1918 1f1e1d1c\n");

	printed.clear();
	print_hex_dump("", "x", DUMP_PREFIX_ADDRESS, 99, 1, bytes + 16, 2, false);
	ASSERT_EQ(printed.size(), 1u);
	char addr[32];
	std::snprintf(addr, sizeof(addr), "%016lx", reinterpret_cast<unsigned long>(bytes + 16));
	EXPECT_EQ(printed[0], std::string("x") + addr + ": 10 11\n");

	printed.clear();
	print_hex_dump("", "", DUMP_PREFIX_NONE, 16, 1, bytes, 0, true);
	EXPECT_TRUE(printed.empty());
}

} // namespace
