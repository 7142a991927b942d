// Strict and boot-option number parsing.
#include <gtest/gtest.h>

#include "case_names.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <varno/errno.h>
#include <varno/kstrtox.h>

namespace {

struct UllCase {
	const char *text;
	unsigned int base;
	int ret;
	unsigned long long value;
};

void PrintTo(const UllCase &c, std::ostream *os) { *os << '"' << c.text << "\" base " << c.base; }

class Kstrtoull : public ::testing::TestWithParam<UllCase> {};

TEST_P(Kstrtoull, ParsesWholeStringsOnly)
{
	const UllCase &c = GetParam();
	unsigned long long v = 0xdeadbeef;
	EXPECT_EQ(kstrtoull(c.text, c.base, &v), c.ret) << c.text;
	EXPECT_EQ(v, c.ret ? 0xdeadbeefULL : c.value) << "result must be untouched on error";
}

INSTANTIATE_TEST_SUITE_P(
	Cases, Kstrtoull,
	::testing::Values(UllCase{"10", 10, 0, 10}, UllCase{"10\n", 10, 0, 10}, UllCase{"10 ", 10, -EINVAL, 0},
			  UllCase{" 10", 10, -EINVAL, 0}, UllCase{"10\n\n", 10, -EINVAL, 0},
			  UllCase{"+7", 10, 0, 7}, UllCase{"", 10, -EINVAL, 0}, UllCase{"\n", 10, -EINVAL, 0},
			  UllCase{"0x1F", 0, 0, 31}, UllCase{"017", 0, 0, 15}, UllCase{"09", 0, -EINVAL, 0},
			  UllCase{"0x", 16, -EINVAL, 0}, UllCase{"0xff", 16, 0, 255}, UllCase{"ff", 16, 0, 255},
			  UllCase{"0", 0, 0, 0}, UllCase{"18446744073709551615", 10, 0, ~0ULL},
			  UllCase{"18446744073709551616", 10, -ERANGE, 0},
			  UllCase{"0x10000000000000000", 0, -ERANGE, 0},
			  // Bases above 16 overflow from values below 2^60 too.
			  UllCase{"6797a00000000000", 17, -ERANGE, 0},
			  UllCase{"6797a0000000000", 17, 0, 1085102668934972903ULL}),
	[](const ::testing::TestParamInfo<UllCase> &info) {
		return case_name(info.param.text) + "_base_" + std::to_string(info.param.base);
	});

TEST(KstrtoNarrow, RangeChecks)
{
	unsigned int ui;
	EXPECT_EQ(kstrtouint("10\n", 10, &ui), 0);
	EXPECT_EQ(ui, 10u);
	EXPECT_EQ(kstrtouint("4294967296", 10, &ui), -ERANGE);
	u8 u8v;
	EXPECT_EQ(kstrtou8("255", 10, &u8v), 0);
	EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
	s8 s8v;
	EXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
	EXPECT_EQ(s8v, -128);
	EXPECT_EQ(kstrtos8("-129", 10, &s8v), -ERANGE);
	int i;
	EXPECT_EQ(kstrtoint("0x1F", 0, &i), 0);
	EXPECT_EQ(i, 31);
	EXPECT_EQ(kstrtoint("017", 0, &i), 0);
	EXPECT_EQ(i, 15);
	EXPECT_EQ(kstrtoint("09", 0, &i), -EINVAL);
	EXPECT_EQ(kstrtoint("2147483648", 10, &i), -ERANGE);
	s16 s16v;
	EXPECT_EQ(kstrtos16("-32769", 10, &s16v), -ERANGE);
}

TEST(Kstrtoll, SignRules)
{
	long long v;
	EXPECT_EQ(kstrtoll("-0", 10, &v), 0);
	EXPECT_EQ(v, 0);
	EXPECT_EQ(kstrtoll("-9223372036854775808", 10, &v), 0);
	EXPECT_EQ(v, -9223372036854775807LL - 1);
	EXPECT_EQ(kstrtoll("-9223372036854775809", 10, &v), -ERANGE);
	EXPECT_EQ(kstrtoll("9223372036854775808", 10, &v), -ERANGE);
	EXPECT_EQ(kstrtoll("+-5", 10, &v), -EINVAL);
	EXPECT_EQ(kstrtoll("-+5", 10, &v), -EINVAL);
	EXPECT_EQ(kstrtoll("-5\n", 10, &v), 0);
	EXPECT_EQ(v, -5);
}

TEST(Memparse, Suffixes)
{
	struct {
		const char *text;
		unsigned long long value;
		size_t end;
	} cases[] = {{"64K", 65536, 3}, {"1T", 1, 1}, {"0x10M", 16777216, 5}, {"2g", 2ULL << 30, 2},
		     {"7", 7, 1}, {"3k,rest", 3072, 2}, {"x", 0, 0}};
	for (const auto &c : cases) {
		char *end = nullptr;
		EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
		EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text;
	}
}

// A size past 64 bits, in its digits or through its suffix, is no size:
// it would otherwise wrap into a small one (18446744073726328832 is 2^64 +
// 16 MiB). The largest sizes that fit are still read.
TEST(Memparse, SizesPast64BitsAreNoSize)
{
	for (const char *text : {"18446744073726328832", "18446744073709551616", "0x10000000000000000",
				 "17179869184G", "18014398509481984K", "99999999999999999999999M"}) {
		char *end = nullptr;
		EXPECT_EQ(memparse(text, &end), 0ULL) << text;
		EXPECT_EQ(end, text) << text;
	}
	struct {
		const char *text;
		unsigned long long value;
	} fits[] = {{"18446744073709551615", ~0ULL}, {"17179869183G", 17179869183ULL << 30},
		    {"0xffffffffffffffff", ~0ULL}, {"18014398509481983K", 18014398509481983ULL << 10}};
	for (const auto &c : fits) {
		char *end = nullptr;
		EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
		EXPECT_EQ(*end, '\0') << c.text;
	}
}

// get_option of text finds no number: it answers 0 and leaves both the
// string and the integer as they were.
void expect_no_number(const char *text)
{
	std::string copy = text;
	char *p = copy.data();
	int v = 77;
	EXPECT_EQ(get_option(&p, &v), 0) << text;
	EXPECT_EQ(p, copy.data()) << text;
	EXPECT_EQ(v, 77) << text;
}

// An integer option outside int's range is no number, not its low 32
// bits (loglevel=4294967296 must not read as 0).
TEST(GetOption, NumbersOutsideIntAreNoNumber)
{
	for (const char *text : {"4294967296", "2147483648", "-2147483649", "18446744073709551616",
				 "0x100000000,5"}) {
		expect_no_number(text);
	}
	for (const char *text : {"2147483647", "-2147483648"}) {
		std::string copy = text;
		char *p = copy.data();
		int v = 0;
		EXPECT_EQ(get_option(&p, &v), 1) << text;
		EXPECT_EQ(static_cast<long long>(v), std::stoll(text)) << text;
	}
}

TEST(GetOption, ResultCodes)
{
	int v = -1;
	char a[] = "5";
	char *p = a;
	EXPECT_EQ(get_option(&p, &v), 1);
	EXPECT_EQ(v, 5);
	char b[] = "5,6";
	p = b;
	EXPECT_EQ(get_option(&p, &v), 2);
	EXPECT_STREQ(p, "6");
	char c[] = "5-6";
	p = c;
	EXPECT_EQ(get_option(&p, &v), 3);
	EXPECT_STREQ(p, "-6");
	char d[] = "abc";
	p = d;
	EXPECT_EQ(get_option(&p, &v), 0);
	char e[] = "";
	p = e;
	EXPECT_EQ(get_option(&p, &v), 0);
	p = nullptr;
	EXPECT_EQ(get_option(&p, &v), 0);
}

TEST(GetOption, NoNumberLeavesStringAndIntegerAlone)
{
	// A lone minus sign is no number; neither is a sign before a letter.
	for (const char *text : {"-", "-,5", "--5", "-x", "x5"}) {
		expect_no_number(text);
	}
	char neg[] = "-0x10,";
	char *p = neg;
	int v = 0;
	EXPECT_EQ(get_option(&p, &v), 2);
	EXPECT_EQ(v, -16);
}

TEST(GetOptions, ListsAndRanges)
{
	int ints[10];
	get_options("1,3-5,7", 10, ints);
	ASSERT_EQ(ints[0], 5);
	EXPECT_EQ(std::vector<int>(ints + 1, ints + 6), (std::vector<int>{1, 3, 4, 5, 7}));

	// A backwards range stops parsing and does not count its start.
	get_options("2,9-4,1", 10, ints);
	EXPECT_EQ(ints[0], 1);

	// Never more than nints - 1 values, even from a long range.
	int small[4] = {0, 0, 0, 0x55};
	get_options("1-100", 3, small);
	EXPECT_EQ(small[0], 2);
	EXPECT_EQ(small[3], 0x55);
}

TEST(GetOptions, StopPositions)
{
	struct Case {
		const char *text;
		int nints;
		int count;
		const char *rest;	// where parsing stopped
	} cases[] = {
		{"1,2,3", 10, 3, ""},
		{"1,2 rest", 10, 2, " rest"},
		{"1,2,3,4", 3, 2, "3,4"},	// out of slots
		{"2,9-4,1", 10, 1, "4,1"},	// a backwards range: the "-" is consumed
		{"5-", 10, 0, ""},		// no end of range reads as 0
		{"7,-", 10, 1, "-"},		// a lone minus is no number
		{"x", 10, 0, "x"},
		{"", 10, 0, ""},
	};
	for (const auto &c : cases) {
		int ints[10];
		char *rest = get_options(c.text, c.nints, ints);
		EXPECT_EQ(ints[0], c.count) << c.text;
		EXPECT_STREQ(rest, c.rest) << c.text;
	}
}

TEST(GetOptions, HugeRangeIsCutToTheSlots)
{
	// The span of this range does not fit an int.
	int ints[5];
	get_options("-2147483648-2147483647", 5, ints);
	EXPECT_EQ(ints[0], 4);
	EXPECT_EQ(std::vector<int>(ints + 1, ints + 5),
		  (std::vector<int>{INT_MIN, INT_MIN + 1, INT_MIN + 2, INT_MIN + 3}));
}

} // namespace
