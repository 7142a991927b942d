// TOMOYO's text rules as tables: the byte encoding, valid words and domain
// names, every wildcard of the pattern language (with escapes, subtraction
// and the recursive directory form), number and address parsing and
// printing, the line and token helpers, name buckets and calendar dates.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "../../security/tomoyo/util_rules.h"

namespace {

namespace tr = tomoyo_rules;

std::string encode(const std::string &bytes)
{
	const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
	std::string out(tr::encoded_length(p, bytes.size()), '?');
	char *end = tr::encode_into(out.data(), p, bytes.size());
	EXPECT_EQ(static_cast<size_t>(end - out.data()), out.size());
	return out;
}

TEST(TomoyoUtilRules, EncodingTable)
{
	struct Case {
		std::string in;
		const char *out;
	} cases[] = {
		{"", ""},
		{"/etc/passwd", "/etc/passwd"},
		{"a b", "a\\040b"},
		{"\\", "\\\\"},
		{std::string("\0x", 2), "\\000x"},
		{"\x7f", "\\177"},
		{"\xff", "\\377"},
		{"\t\n", "\\011\\012"},
		{"~!", "~!"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(encode(c.in), c.out) << c.out;
}

TEST(TomoyoUtilRules, EveryEncodedByteIsAValidWord)
{
	for (int b = 0; b < 256; b++) {
		const std::string word = encode(std::string(1, static_cast<char>(b)));
		EXPECT_TRUE(tr::correct_word(word.c_str())) << b << " -> " << word;
		EXPECT_EQ(tr::const_length(word.c_str()), word.size()) << word;
	}
}

TEST(TomoyoUtilRules, WordValidityTable)
{
	struct Case {
		const char *word;
		bool valid;
	} cases[] = {
		{"", false},
		{"/bin/sh", true},
		{"a\\040b", true},
		{"\\041", false},     // "!" must be written plainly
		{"\\177", true},
		{"\\400", false},     // first digit 0-3
		{"\\08x", false},
		{"\\0", false},
		{"abc\\", false},     // a single trailing backslash
		{"\\\\", true},
		{"\\$\\+\\?\\*\\@\\x\\X\\a\\A\\-", true},
		{"\\q", false},
		{"/\\{a\\}/", true},
		{"a\\{b\\}/", false}, // "\{" not right after "/"
		{"\\{a\\}/", false},
		{"/\\{a\\}", false},  // "\}" not followed by "/"
		{"/\\{a/b\\}/", false},
		{"/\\{a", false},     // repetition left open
		{"/a\\}/", false},    // no repetition to close
		{"a b", false},
		{"\x80", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tr::correct_word(c.word), c.valid) << c.word;
	// Only the first len bytes count.
	EXPECT_TRUE(tr::correct_word2("ab cd", 2));
	EXPECT_FALSE(tr::correct_word2("a\\040", 2));
}

TEST(TomoyoUtilRules, DomainNameTable)
{
	struct Case {
		const char *name;
		bool def;
		bool domain;
	} cases[] = {
		{"<kernel>", true, true},
		{"<kernel> /sbin/init", true, true},
		{"<kernel> /sbin/init /bin/sh", true, true},
		{"<kernel> sbin", true, false},
		{"<kernel> /a\\040b /c", true, true},
		{"<kernel> /a /b\\", true, false},
		{"<kernel> ", true, false},
		{"<>", false, false},
		{"<", false, false},
		{"kernel", false, false},
		{"<ker nel>", false, false},
		{"</usr/sbin/named>", true, true},
		{"<a\\041>", false, false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(tr::domain_def(c.name), c.def) << c.name;
		EXPECT_EQ(tr::correct_domain(c.name), c.domain) << c.name;
	}
	EXPECT_FALSE(tr::correct_domain(nullptr));
	EXPECT_TRUE(tr::correct_path("/a"));
	EXPECT_FALSE(tr::correct_path("a"));
}

TEST(TomoyoUtilRules, ConstantPartStopsAtTheFirstWildcard)
{
	struct Case {
		const char *name;
		size_t len;
	} cases[] = {
		{"/usr/lib/\\*.so", 9},
		{"/a\\040b", 7},
		{"/a\\\\b\\*", 5},
		{"\\*", 0},
		{"/x\\", 2},
		{"/x\\4", 2},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tr::const_length(c.name), c.len) << c.name;
}

bool matches(const char *name, const char *pattern)
{
	return tr::path_matches_pattern(name, pattern, tr::const_length(pattern));
}

TEST(TomoyoUtilRules, PathPatternTable)
{
	struct Case {
		const char *name;
		const char *pattern;
		bool match;
	} cases[] = {
		// No wildcard: the whole string.
		{"/etc/passwd", "/etc/passwd", true},
		{"/etc/passwdx", "/etc/passwd", false},
		// "\*" within one component; directories only match directories.
		{"/usr/lib/libc.so", "/usr/lib/\\*.so", true},
		{"/usr/lib/x/libc.so", "/usr/lib/\\*.so", false},
		{"/usr/lib/libc.so/", "/usr/lib/\\*.so", false},
		{"/tmp/x/", "/tmp/\\*/", true},
		{"/tmp/", "/tmp/\\*/", false},
		{"/tmp/", "/tmp/\\*", false},
		// "\@" stops at a dot.
		{"/tmp/abc", "/tmp/\\@", true},
		{"/tmp/a.b", "/tmp/\\@", false},
		{"/tmp/a.b", "/tmp/\\*", true},
		{"/tmp/", "/tmp/\\@/", false},
		// "\*" takes encoded escapes whole.
		{"/tmp/a\\040b", "/tmp/\\*b", true},
		{"/tmp/a\\\\b", "/tmp/\\*b", true},
		// "\?": one character, an escape counting as one.
		{"/a\\040b", "/a\\?b", true},
		{"/a\\\\b", "/a\\?b", true},
		{"/axb", "/a\\?b", true},
		{"/a/b", "/a\\?b", false},
		{"/ab", "/a\\?b", false},
		// Digits, hexadecimal digits and letters.
		{"/proc/1/status", "/proc/\\$/status", true},
		{"/proc/1234/status", "/proc/\\$/status", true},
		{"/proc/self/status", "/proc/\\$/status", false},
		{"/proc//status", "/proc/\\$/status", false},
		{"/tty1", "/tty\\+", true},
		{"/tty12", "/tty\\+", false},
		{"/ttyS", "/tty\\+", false},
		{"/0xf", "/0x\\x", true},
		{"/0xg", "/0x\\x", false},
		{"/0xdeadBEEF", "/0x\\X", true},
		{"/0x", "/0x\\X", false},
		{"/0x12z", "/0x\\X", false},
		{"/0x12z", "/0x\\Xz", true},
		{"/ab", "/\\a\\a", true},
		{"/a1", "/\\a\\a", false},
		{"/abc", "/\\A", true},
		{"/ab1", "/\\A", false},
		{"/ab1", "/\\A\\+", true},
		// Literal escapes.
		{"/a\\\\b", "/\\*\\\\b", true},
		{"/ab", "/\\*\\\\b", false},
		{"/x\\040y", "/\\*\\040y", true},
		{"/xy", "/\\*\\040y", false},
		{"/x\\041y", "/\\*\\040y", false},
		// Subtraction, repeated.
		{"/bin/ls", "/bin/\\*\\-sh", true},
		{"/bin/sh", "/bin/\\*\\-sh", false},
		{"/bin/ls", "/bin/\\*\\-sh\\-ls", false},
		{"/bin/cat", "/bin/\\*\\-sh\\-ls", true},
		{"/bin/sh", "/bin/\\*\\-\\*sh", false},
		{"/bin/a\\\\-b", "/bin/a\\\\-b", true},
		// Recursive directory levels.
		{"/var/a/log", "/var/\\{\\*\\}/log", true},
		{"/var/a/b/log", "/var/\\{\\*\\}/log", true},
		{"/var/log", "/var/\\{\\*\\}/log", false},
		{"/var/a/b/c/log", "/var/\\{\\*\\-b\\}/log", false},
		{"/var/a/c/log", "/var/\\{\\*\\-b\\}/log", true},
		{"/a/x/y/", "/a/\\{\\*\\}/", true},
		{"/a/", "/a/\\{\\*\\}/", false},
		{"/a/1/2/z", "/a/\\{\\$\\}/z", true},
		{"/a/1/q/z", "/a/\\{\\$\\}/z", false},
		// Malformed repetitions never match (and never read outside).
		{"/a/x/z", "/a/\\{\\}/z", false},
		{"x/", "\\{x\\}/", false},
		{"/a/x", "/a/\\{x\\}", false},
		// Unknown escapes match nothing.
		{"/aq", "/a\\q", false},
		{"/a", "/a\\", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(matches(c.name, c.pattern), c.match) << c.name << " vs " << c.pattern;
}

TEST(TomoyoUtilRules, ComponentMatchingStaysInsideTheComponent)
{
	const char name[] = "123/456";
	EXPECT_TRUE(tr::file_matches_pattern(name, name + 3, "\\$", "\\$" + 2));
	EXPECT_FALSE(tr::file_matches_pattern(name, name + 2, "123", "123" + 3));
	const char star[] = "\\*\\-1\\*";
	EXPECT_FALSE(tr::file_matches_pattern(name, name + 3, star, star + sizeof(star) - 1));
	EXPECT_TRUE(tr::file_matches_pattern2(name, name + 3, "1\\*", "1\\*" + 3));
}

TEST(TomoyoUtilRules, NormalizeLineTable)
{
	struct Case {
		const char *in;
		const char *out;
	} cases[] = {
		{"", ""},
		{"   ", ""},
		{"  a   b\t\tc  ", "a b c"},
		{"\x01" "a\x7f" "b\xff", "a b"},
		{"file read /a", "file read /a"},
	};
	for (const auto &c : cases) {
		std::string buf(c.in);
		tr::normalize_line(reinterpret_cast<unsigned char *>(buf.data()));
		EXPECT_STREQ(buf.c_str(), c.out) << c.in;
	}
}

TEST(TomoyoUtilRules, KeywordListTable)
{
	struct Case {
		const char *list;
		const char *keyword;
		bool found;
	} cases[] = {
		{"read/write", "write", true},
		{"read/write", "read", true},
		{"read/write", "rite", false},
		{"write", "write", true},
		{"rewrite/write", "write", false}, // only the first occurrence counts
		{"readx", "read", true},           // what follows is not checked
		{"", "read", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tr::permstr(c.list, c.keyword), c.found) << c.list << " " << c.keyword;
}

TEST(TomoyoUtilRules, TokensAndDomainNames)
{
	char line[] = "file read /a";
	char *data = line;
	EXPECT_STREQ(tr::read_token(&data), "file");
	EXPECT_STREQ(tr::read_token(&data), "read");
	EXPECT_STREQ(tr::read_token(&data), "/a");
	EXPECT_STREQ(data, "");
	EXPECT_STREQ(tr::read_token(&data), "");

	char d1[] = "<kernel> /sbin/init /bin/sh keep task.uid=0";
	data = d1;
	EXPECT_STREQ(tr::read_domainname(&data), "<kernel> /sbin/init /bin/sh");
	EXPECT_STREQ(data, "keep task.uid=0");
	char d2[] = "<kernel> /a";
	data = d2;
	EXPECT_STREQ(tr::read_domainname(&data), "<kernel> /a");
	EXPECT_STREQ(data, "");

	char s[] = "delete file";
	data = s;
	EXPECT_FALSE(tr::str_starts(&data, "file"));
	EXPECT_TRUE(tr::str_starts(&data, "delete "));
	EXPECT_STREQ(data, "file");
}

TEST(TomoyoUtilRules, NumberTable)
{
	struct Case {
		const char *text;
		u8 type;
		unsigned long value;
		const char *rest;
	} cases[] = {
		{"0x1F", TOMOYO_VALUE_TYPE_HEXADECIMAL, 31, ""},
		{"0X1f", TOMOYO_VALUE_TYPE_HEXADECIMAL, 31, ""},
		{"010", TOMOYO_VALUE_TYPE_OCTAL, 8, ""},
		{"0", TOMOYO_VALUE_TYPE_DECIMAL, 0, ""},
		{"08", TOMOYO_VALUE_TYPE_DECIMAL, 8, ""},
		{"019", TOMOYO_VALUE_TYPE_OCTAL, 1, "9"},
		{"12abc", TOMOYO_VALUE_TYPE_DECIMAL, 12, "abc"},
		{"99999999999999999999999", TOMOYO_VALUE_TYPE_DECIMAL, ULONG_MAX, ""},
		{"x", TOMOYO_VALUE_TYPE_INVALID, 0, "x"},
		{"0x", TOMOYO_VALUE_TYPE_INVALID, 0, "0x"},
		{"", TOMOYO_VALUE_TYPE_INVALID, 0, ""},
		{"-1", TOMOYO_VALUE_TYPE_INVALID, 0, "-1"},
	};
	for (const auto &c : cases) {
		std::string buf(c.text);
		char *str = buf.data();
		unsigned long value = 0;
		EXPECT_EQ(tr::parse_ulong(&value, &str), c.type) << c.text;
		EXPECT_STREQ(str, c.rest) << c.text;
		if (c.type) {
			EXPECT_EQ(value, c.value) << c.text;
		}
	}
}

TEST(TomoyoUtilRules, NumberRangeTable)
{
	struct Case {
		const char *text;
		bool ok;
		unsigned long min, max;
		u8 tmin, tmax;
	} cases[] = {
		{"0x1F", true, 31, 31, 3, 3},
		{"5-10", true, 5, 10, 1, 1},
		{"010-0x10", true, 8, 16, 2, 3},
		{"5-5", true, 5, 5, 1, 1},
		{"10-5", false, 0, 0, 0, 0},
		{"1-", false, 0, 0, 0, 0},
		{"1-2-3", false, 0, 0, 0, 0},
		{"1x", false, 0, 0, 0, 0},
		{"", false, 0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		std::string buf(c.text);
		unsigned long values[2] = {};
		u8 types[2] = {};
		EXPECT_EQ(tr::parse_number_range(buf.data(), values, types), c.ok) << c.text;
		if (!c.ok)
			continue;
		EXPECT_EQ(values[0], c.min) << c.text;
		EXPECT_EQ(values[1], c.max) << c.text;
		EXPECT_EQ(types[0], c.tmin) << c.text;
		EXPECT_EQ(types[1], c.tmax) << c.text;
	}
}

TEST(TomoyoUtilRules, NumberPrintingTable)
{
	struct Case {
		unsigned long value;
		u8 type;
		int size;
		const char *out;
	} cases[] = {
		{31, TOMOYO_VALUE_TYPE_HEXADECIMAL, 64, "0x1F"},
		{8, TOMOYO_VALUE_TYPE_OCTAL, 64, "010"},
		{0, TOMOYO_VALUE_TYPE_OCTAL, 64, "00"},
		{0, TOMOYO_VALUE_TYPE_HEXADECIMAL, 64, "0x0"},
		{5, TOMOYO_VALUE_TYPE_DECIMAL, 64, "5"},
		{ULONG_MAX, TOMOYO_VALUE_TYPE_DECIMAL, 64, "18446744073709551615"},
		{ULONG_MAX, TOMOYO_VALUE_TYPE_OCTAL, 64, "01777777777777777777777"},
		{7, 9, 64, "type(9)"},
		{7, 0, 64, "type(0)"},
		{12345, TOMOYO_VALUE_TYPE_DECIMAL, 3, "12"},
		{12345, TOMOYO_VALUE_TYPE_DECIMAL, 1, ""},
	};
	for (const auto &c : cases) {
		char buf[64];
		memset(buf, 'Z', sizeof(buf));
		tr::print_ulong(buf, c.size, c.value, c.type);
		EXPECT_STREQ(buf, c.out);
		EXPECT_EQ(buf[c.size < 64 ? c.size : 63], c.size < 64 ? 'Z' : buf[63]);
	}
}

TEST(TomoyoUtilRules, AddressRangeTable)
{
	struct Case {
		const char *text;
		bool ok;
		bool ipv6;
		u8 min0, min_last, max_last; // first byte, and last byte of min and max
	} cases[] = {
		{"10.0.0.1-10.0.0.255", true, false, 10, 1, 255},
		{"10.0.0.1", true, false, 10, 1, 1},
		{"::1", true, true, 0, 1, 1},
		{"::1-::2", true, true, 0, 1, 2},
		{"fe80::1-fe80::ff", true, true, 0xfe, 1, 0xff},
		{"10.0.0.1-::1", false, false, 0, 0, 0},
		{"::1-10.0.0.1", false, false, 0, 0, 0},
		{"1.2.3.4-", false, false, 0, 0, 0},
		{"1.2.3.4-1.2.3.5x", false, false, 0, 0, 0},
		{"1.2.3.4x", false, false, 0, 0, 0},
		{"abc", false, false, 0, 0, 0},
		{"", false, false, 0, 0, 0},
	};
	for (const auto &c : cases) {
		u8 min[16] = {}, max[16] = {};
		bool ipv6 = false;
		EXPECT_EQ(tr::parse_ip_range(c.text, min, max, &ipv6), c.ok) << c.text;
		if (!c.ok)
			continue;
		const int last = c.ipv6 ? 15 : 3;
		EXPECT_EQ(ipv6, c.ipv6) << c.text;
		EXPECT_EQ(min[0], c.min0) << c.text;
		EXPECT_EQ(min[last], c.min_last) << c.text;
		EXPECT_EQ(max[last], c.max_last) << c.text;
	}
}

TEST(TomoyoUtilRules, NameBuckets)
{
	EXPECT_EQ(tr::name_bucket(0), 0u);
	EXPECT_EQ(tr::name_bucket(1), 158u);
	EXPECT_EQ(tr::name_bucket(0xffffffffu), 97u);
	EXPECT_EQ(tr::name_bucket(0x12345678u), 250u);
}

struct Stamp {
	u16 year;
	u8 month, day, hour, min, sec;
};

TEST(TomoyoUtilRules, DateTable)
{
	struct Case {
		s64 seconds;
		Stamp want;
	} cases[] = {
		{0, {1970, 1, 1, 0, 0, 0}},
		{-5, {1970, 1, 1, 0, 0, 0}},
		{86399, {1970, 1, 1, 23, 59, 59}},
		{31 * 86400, {1970, 2, 1, 0, 0, 0}},
		{68169600, {1972, 2, 29, 0, 0, 0}},
		{68169600 + 86400, {1972, 3, 1, 0, 0, 0}},
		{946684799, {1999, 12, 31, 23, 59, 59}},
		{951782400, {2000, 2, 29, 0, 0, 0}},
		{951782400 + 3723, {2000, 2, 29, 1, 2, 3}},
		// 2100 counts as a leap year.
		{(47482LL + 59) * 86400, {2100, 2, 29, 0, 0, 0}},
		{(47482LL + 365) * 86400, {2100, 12, 31, 0, 0, 0}},
		{(47482LL + 366) * 86400, {2101, 1, 1, 0, 0, 0}},
		// 2030 years of which 507 are leap years.
		{(2030LL * 365 + 507) * 86400, {4000, 1, 1, 0, 0, 0}},
		{(2030LL * 365 + 507 + 59) * 86400 + 1, {4000, 2, 29, 0, 0, 1}},
	};
	for (const auto &c : cases) {
		Stamp got{};
		tr::convert_time(c.seconds, &got);
		EXPECT_EQ(got.year, c.want.year) << c.seconds;
		EXPECT_EQ(got.month, c.want.month) << c.seconds;
		EXPECT_EQ(got.day, c.want.day) << c.seconds;
		EXPECT_EQ(got.hour, c.want.hour) << c.seconds;
		EXPECT_EQ(got.min, c.want.min) << c.seconds;
		EXPECT_EQ(got.sec, c.want.sec) << c.seconds;
	}
}

// The farthest time stamp takes no longer than a near one and still
// gives a real calendar day.
TEST(TomoyoUtilRules, FarDateIsQuick)
{
	Stamp got{};
	tr::convert_time(LLONG_MAX, &got);
	EXPECT_GE(got.month, 1);
	EXPECT_LE(got.month, 12);
	EXPECT_GE(got.day, 1);
	EXPECT_LE(got.day, 31);
	EXPECT_EQ(got.sec, LLONG_MAX % 60);
}

// A constant part longer than 16 bits is kept only up to a component
// start, so that an escape cut in two cannot turn into a wildcard.
TEST(TomoyoUtilRules, LongConstantPartIsCutAtAComponent)
{
	// 65534 plain bytes, then an encoded backslash across the 16-bit
	// boundary, then "x" and a last component.
	std::string head = "/" + std::string(65532, 'a') + "/";
	ASSERT_EQ(head.size(), 65534u);
	const std::string pattern = head + "\\\\x/\\*";
	const std::string name = head + "\\\\x/abc";
	const size_t full = tr::const_length(pattern.c_str());
	ASSERT_EQ(full, head.size() + 4);
	const u16 field = tr::const_len_field(pattern.c_str(), full);
	EXPECT_EQ(field, head.size());
	EXPECT_TRUE(tr::path_matches_pattern(name.c_str(), pattern.c_str(), field));
	EXPECT_FALSE(tr::path_matches_pattern((head + "\\\\y/abc").c_str(), pattern.c_str(), field));
	// Short constant parts are kept whole.
	EXPECT_EQ(tr::const_len_field("/usr/lib/\\*.so", 9), 9);
	EXPECT_EQ(tr::const_len_field(std::string(70000, 'a').c_str(), 70000), 0);
}

} // namespace
