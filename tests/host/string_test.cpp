// The byte-string routines, the character-class table and the size and
// escape decoders.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "kapi.h"

namespace {

// ----------------------------------------------------------- class table

// The classes each character value must have, stated range by range.
unsigned char expected_class(unsigned c)
{
	constexpr unsigned char U = 0x01, L = 0x02, D = 0x04, C = 0x08, P = 0x10, S = 0x20,
				X = 0x40, B = 0x80;
	auto in = [c](unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
	if (in(0x09, 0x0d)) return C | S;
	if (in(0x00, 0x1f) || c == 0x7f) return C;
	if (c == 0x20 || c == 0xa0) return S | B;
	if (in(0x30, 0x39)) return D;
	if (in(0x41, 0x46)) return U | X;
	if (in(0x61, 0x66)) return L | X;
	if (in(0x47, 0x5a) || in(0xc0, 0xd6) || in(0xd8, 0xde)) return U;
	if (in(0x67, 0x7a) || in(0xdf, 0xf6) || in(0xf8, 0xff)) return L;
	if (in(0x21, 0x7e) || in(0xa1, 0xbf) || c == 0xd7 || c == 0xf7) return P;
	return 0;	// 0x80-0x9f
}

TEST(CtypeTable, EveryLatin1ValueHasItsClasses)
{
	for (unsigned c = 0; c < 256; c++)
		EXPECT_EQ(_ctype[c], expected_class(c)) << "character 0x" << std::hex << c;
}

// -------------------------------------------------------- block routines

TEST(MemoryRoutines, CopyFillAndOverlappingMove)
{
	char buf[32];
	kern_memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(std::string(buf, 32), std::string(32, 'x'));
	EXPECT_EQ(kern_memcpy(buf, "0123456789", 10), buf);
	EXPECT_EQ(std::string(buf, 11), "0123456789x");

	// Forward overlap: destination above the source.
	EXPECT_EQ(kern_memmove(buf + 2, buf, 10), buf + 2);
	EXPECT_EQ(std::string(buf, 12), "010123456789");
	// Backward overlap: destination below the source.
	kern_memcpy(buf, "0123456789", 10);
	kern_memmove(buf, buf + 3, 7);
	EXPECT_EQ(std::string(buf, 10), "3456789789");
	// Zero length touches nothing.
	kern_memmove(buf + 1, buf, 0);
	kern_memset(buf, 0, 0);
	EXPECT_EQ(buf[0], '3');
}

TEST(MemoryRoutines, MoveLeavesDirectionFlagClear)
{
	char buf[16] = "abcdefgh";
	kern_memmove(buf + 1, buf, 8);
	unsigned long flags;
	asm volatile("pushf\n\tpop %0" : "=r"(flags));
	EXPECT_EQ(flags & 0x400, 0u);
	EXPECT_STREQ(buf, "aabcdefgh");
}

TEST(MemoryRoutines, MemcmpReturnsByteDifferenceAsUnsigned)
{
	EXPECT_EQ(kern_memcmp("abc", "abd", 3), 'c' - 'd');
	EXPECT_EQ(kern_memcmp("abc", "abd", 2), 0);
	EXPECT_EQ(kern_memcmp("a", "b", 0), 0);
	EXPECT_EQ(kern_memcmp("\xff", "\x01", 1), 0xfe);
}

TEST(MemoryRoutines, MemchrAndMemscan)
{
	char buf[] = "hello";
	EXPECT_EQ(kern_memchr(buf, 'l', 5), buf + 2);
	EXPECT_EQ(kern_memchr(buf, 'z', 5), nullptr);
	EXPECT_EQ(kern_memchr(buf, 'o', 4), nullptr);
	EXPECT_EQ(kern_memchr("\xe9", 0xe9, 1) != nullptr, true);
	// memscan returns the end instead of NULL.
	EXPECT_EQ(memscan(buf, 'l', 5), buf + 2);
	EXPECT_EQ(memscan(buf, 'z', 5), buf + 5);
	EXPECT_EQ(memscan(buf, 'h', 0), buf);
}

// The word scans read whole aligned words: every start offset and length,
// with the bytes around the range holding what is searched for, so that a
// byte read outside the range and counted would show.
TEST(StringSearch, WordScansAtEveryAlignmentAndLength)
{
	alignas(8) char area[96];
	for (size_t start = 0; start < 16; start++) {
		for (size_t len = 0; len <= 48; len++) {
			std::memset(area, 0, sizeof(area));
			std::memset(area + start, 'x', len);
			ASSERT_EQ(kern_strlen(area + start), len) << start << " " << len;
			for (size_t count = 0; count <= len + 9; count++)
				ASSERT_EQ(kern_strnlen(area + start, count), count < len ? count : len)
					<< start << " " << len << " " << count;
			// memchr: the byte sought sits right outside the range on
			// both sides, then at every place inside it.
			std::memset(area, 'y', sizeof(area));
			std::memset(area + start, 'x', len);
			ASSERT_EQ(kern_memchr(area + start, 'y', len), nullptr) << start << " " << len;
			for (size_t at = 0; at < len; at++) {
				area[start + at] = 'y';
				ASSERT_EQ(kern_memchr(area + start, 'y', len), area + start + at)
					<< start << " " << len << " " << at;
				area[start + at] = 'x';
			}
		}
	}
	// Bytes with the high bit set, a zero byte sought, only the low byte
	// of c, and a count with no bound.
	const char high[] = "\x80\xff\x81" "abc";
	EXPECT_EQ(kern_strlen(high), 6u);
	EXPECT_EQ(kern_memchr(high, 0xff, 6), high + 1);
	EXPECT_EQ(kern_memchr(high, 0x1ff, 6), high + 1);
	EXPECT_EQ(kern_memchr(high, 0, 7), high + 6);
	EXPECT_EQ(kern_strnlen(high, ~static_cast<size_t>(0)), 6u);
	EXPECT_EQ(kern_strnlen(high + 3, ~static_cast<size_t>(0) - 2), 3u);
}

// A range that ends at the last byte before an unmapped page: the scans
// must not read into it, at any length and so at every alignment.
TEST(StringSearch, WordScansStopAtTheEndOfTheLastPage)
{
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(map, MAP_FAILED);
	char *end = static_cast<char *>(map) + page;
	ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
	for (size_t len = 0; len <= 24; len++) {
		// The string and its NUL end the page.
		char *s = end - len - 1;
		std::memset(s, 'x', len);
		s[len] = '\0';
		EXPECT_EQ(kern_strlen(s), len);
		EXPECT_EQ(kern_strnlen(s, len + 1), len);
		EXPECT_EQ(kern_strnlen(s, ~static_cast<size_t>(0)), len);
		// A range of bytes that ends the page, without and with a match.
		char *r = end - len;
		std::memset(r - 1, 'x', len + 1);
		EXPECT_EQ(kern_memchr(r, 'y', len), nullptr);
		EXPECT_EQ(kern_strnlen(r, len), len);
		if (len) {
			r[len - 1] = 'y';
			EXPECT_EQ(kern_memchr(r, 'y', len), r + len - 1);
		}
	}
	munmap(map, 2 * page);
}

TEST(MemoryRoutines, MemchrInvAtEveryAlignmentAndLength)
{
	alignas(8) unsigned char area[80];
	// Every start offset (word-aligned and not) and lengths around the
	// 16-byte switch to word compares, with the odd byte at every place.
	for (size_t start = 0; start < 8; start++) {
		for (size_t len = 0; len <= 64; len++) {
			std::memset(area, 0x5a, sizeof(area));
			ASSERT_EQ(memchr_inv(area + start, 0x5a, len), nullptr);
			for (size_t odd = 0; odd < len; odd++) {
				area[start + odd] = 0x5b;
				ASSERT_EQ(memchr_inv(area + start, 0x5a, len), area + start + odd)
					<< start << " " << len << " " << odd;
				area[start + odd] = 0x5a;
			}
		}
	}
	// Only the low byte of c counts.
	EXPECT_EQ(memchr_inv(area, 0x15a, 20), nullptr);
}

TEST(MemoryRoutines, MemzeroExplicitClears)
{
	char secret[24];
	std::memset(secret, 0x77, sizeof(secret));
	memzero_explicit(secret, sizeof(secret));
	EXPECT_EQ(std::string(secret, sizeof(secret)), std::string(sizeof(secret), '\0'));
}

// ------------------------------------------------------ copy and append

TEST(StringCopy, StrncpyPadsWithNulsAndDoesNotTerminateLongSources)
{
	char buf[8];
	std::memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(kern_strncpy(buf, "ab", 6), buf);
	EXPECT_EQ(std::string(buf, 8), std::string("ab\0\0\0\0xx", 8));

	std::memset(buf, 'x', sizeof(buf));
	kern_strncpy(buf, "abcdef", 4);
	EXPECT_EQ(std::string(buf, 8), "abcdxxxx");
}

struct StrlcpyCase {
	const char *src;
	size_t size;
	size_t ret;
	const char *stored;	// nullptr: the buffer is untouched
};

TEST(StringCopy, StrlcpyTruncatesAndReturnsSourceLength)
{
	const StrlcpyCase cases[] = {
		{"hello", 3, 5, "he"},
		{"hello", 0, 5, nullptr},
		{"hello", 1, 5, ""},
		{"hello", 5, 5, "hell"},
		{"hello", 6, 5, "hello"},
		{"", 4, 0, ""},
	};
	for (const auto &c : cases) {
		std::vector<char> buf(c.size + 1, 'x');
		EXPECT_EQ(kern_strlcpy(buf.data(), c.src, c.size), c.ret) << c.src << " " << c.size;
		if (c.stored)
			EXPECT_STREQ(buf.data(), c.stored);
		else
			EXPECT_EQ(buf[0], 'x');
	}
}

TEST(StringCopy, StrcpyStrcatAndStrncat)
{
	char buf[16];
	EXPECT_EQ(kern_strcpy(buf, "ab"), buf);
	EXPECT_EQ(kern_strcat(buf, "cd"), buf);
	EXPECT_STREQ(buf, "abcd");
	EXPECT_EQ(kern_strncat(buf, "efgh", 2), buf);
	EXPECT_STREQ(buf, "abcdef");
	kern_strncat(buf, "gh", 10);
	EXPECT_STREQ(buf, "abcdefgh");

	// n = 0 leaves the destination untouched, even unterminated.
	char raw[4] = {'q', 'q', 'q', 'q'};
	kern_strncat(raw, "zz", 0);
	EXPECT_EQ(std::string(raw, 4), "qqqq");
}

TEST(StringCopy, StrlcatAppendsWithinSize)
{
	struct Case {
		const char *dest, *src;
		size_t size;
		size_t ret;
		const char *result;
	} cases[] = {
		{"ab", "cd", 10, 4, "abcd"},
		{"ab", "cdef", 5, 6, "abcd"},
		{"ab", "cd", 3, 4, "ab"},
		{"", "xyz", 2, 3, "x"},
	};
	for (const auto &c : cases) {
		char buf[16];
		std::strcpy(buf, c.dest);
		EXPECT_EQ(kern_strlcat(buf, c.src, c.size), c.ret);
		EXPECT_STREQ(buf, c.result);
	}
}

TEST(StringCopyDeathTest, StrlcatOfUnterminatedDestinationIsAFatalBug)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	char buf[4] = {'a', 'b', 'c', 'd'};
	EXPECT_DEATH(kern_strlcat(buf, "x", sizeof(buf)), "");
	char full[4] = "abc";	// length 3 is not below size 3
	EXPECT_DEATH(kern_strlcat(full, "x", 3), "");
}

// ------------------------------------------------------------ comparison

TEST(StringCompare, StrcmpAndStrncmpReturnOnlyMinusOneZeroOrOne)
{
	struct Case {
		const char *a, *b;
		size_t n;
		int cmp, ncmp;
	} cases[] = {
		{"a", "b", 5, -1, -1},
		{"a", "z", 5, -1, -1},
		{"z", "a", 5, 1, 1},
		{"abc", "abc", 5, 0, 0},
		{"abc", "abd", 2, -1, 0},
		{"ab", "abc", 5, -1, -1},
		{"\xe9", "a", 5, 1, 1},	// bytes compare unsigned
		{"x", "y", 0, -1, 0},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(kern_strcmp(c.a, c.b), c.cmp) << c.a << " " << c.b;
		EXPECT_EQ(kern_strncmp(c.a, c.b, c.n), c.ncmp) << c.a << " " << c.b;
	}
}

TEST(StringCompare, CaseInsensitiveComparisonsFoldLatin1)
{
	EXPECT_EQ(kern_strcasecmp("HeLLo", "hello"), 0);
	EXPECT_EQ(kern_strcasecmp("abc", "ABD"), 'c' - 'd');
	EXPECT_EQ(kern_strcasecmp("\xc9t\xc9", "\xe9t\xe9"), 0);	// É folds to é
	EXPECT_EQ(kern_strcasecmp("ab", "abc"), -'c');
	EXPECT_EQ(kern_strncasecmp("ABCx", "abcy", 3), 0);
	EXPECT_EQ(kern_strncasecmp("ABCx", "abcy", 4), 'x' - 'y');
	EXPECT_EQ(kern_strncasecmp("a", "b", 0), 0);
	EXPECT_EQ(kern_strncasecmp("Q", "", 5), 'q');
}

TEST(StringCompare, StrnicmpReturnsFoldedDifferenceUnlessNulEndsIt)
{
	EXPECT_EQ(strnicmp("abc", "XYZ", 0), 0);
	EXPECT_EQ(strnicmp("HELLO", "hello", 5), 0);
	EXPECT_EQ(strnicmp("aBc", "AbD", 3), 'c' - 'd');	// folded
	EXPECT_EQ(strnicmp("AB", "abC", 3), -'C');		// NUL: unfolded
	EXPECT_EQ(strnicmp("Ab", "a", 5), 'b');		// NUL: unfolded
	EXPECT_EQ(strnicmp("abX", "ABY", 2), 0);
}

TEST(StringCompare, Ucs2Routines)
{
	const u16 a[] = {'a', 'b', 0xff00, 0};
	const u16 b[] = {'a', 'b', 0x0100, 0};
	const u16 empty[] = {0};
	EXPECT_EQ(ucs2_strlen(a), 3u);
	EXPECT_EQ(ucs2_strlen(empty), 0u);
	EXPECT_EQ(ucs2_strnlen(a, 2), 2u);
	EXPECT_EQ(ucs2_strsize(a, 100), 6u);
	EXPECT_EQ(ucs2_strsize(a, 5), 4u);	// at most 2 units looked at
	EXPECT_EQ(ucs2_strncmp(a, b, 3), 1);	// unsigned 16-bit units
	EXPECT_EQ(ucs2_strncmp(b, a, 3), -1);
	EXPECT_EQ(ucs2_strncmp(a, b, 2), 0);
	EXPECT_EQ(ucs2_strncmp(a, a, 10), 0);
}

// ---------------------------------------------------------------- search

TEST(StringSearch, CharacterSearchFindsTheNulToo)
{
	const char *s = "abcabc";
	EXPECT_EQ(kern_strchr(s, 'b'), s + 1);
	EXPECT_EQ(kern_strchr(s, 'z'), nullptr);
	EXPECT_EQ(kern_strchr(s, '\0'), s + 6);
	EXPECT_EQ(kern_strrchr(s, 'b'), s + 4);
	EXPECT_EQ(kern_strrchr(s, 'z'), nullptr);
	EXPECT_EQ(kern_strrchr(s, '\0'), s + 6);
	EXPECT_EQ(kern_strchrnul(s, 'c'), s + 2);
	EXPECT_EQ(kern_strchrnul(s, 'z'), s + 6);
	EXPECT_EQ(strnchr(s, 3, 'c'), s + 2);
	EXPECT_EQ(strnchr(s, 2, 'c'), nullptr);
	EXPECT_EQ(strnchr("ab\0c", 4, 'c'), nullptr);	// stops at the NUL
}

TEST(StringSearch, LengthsAndSpans)
{
	EXPECT_EQ(kern_strlen(""), 0u);
	EXPECT_EQ(kern_strlen("abc"), 3u);
	EXPECT_EQ(kern_strnlen("abc", 2), 2u);
	EXPECT_EQ(kern_strnlen("abc", 10), 3u);
	EXPECT_EQ(kern_strspn("aabbc", "ab"), 4u);
	EXPECT_EQ(kern_strspn("xab", "ab"), 0u);
	EXPECT_EQ(kern_strcspn("abc,d", ",;"), 3u);
	EXPECT_EQ(kern_strcspn("abc", ",;"), 3u);
	const char *s = "key=value";
	EXPECT_EQ(kern_strpbrk(s, "=:"), s + 3);
	EXPECT_EQ(kern_strpbrk(s, "#"), nullptr);
}

TEST(StringSearch, StrsepSplitsAndEndsWithNullCursor)
{
	char text[] = "a,b;;c";
	char *cursor = text;
	std::vector<std::string> tokens;
	while (char *tok = kern_strsep(&cursor, ",;"))
		tokens.push_back(tok);
	EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "", "c"}));
	EXPECT_EQ(cursor, nullptr);
	EXPECT_EQ(kern_strsep(&cursor, ","), nullptr);
}

TEST(StringSearch, StrstrAndBoundedStrnstr)
{
	const char *s = "hello world";
	EXPECT_EQ(kern_strstr(s, "world"), s + 6);
	EXPECT_EQ(kern_strstr(s, ""), s);
	EXPECT_EQ(kern_strstr(s, "worlds"), nullptr);
	EXPECT_EQ(kern_strstr("", "a"), nullptr);
	EXPECT_EQ(strnstr(s, "world", 11), s + 6);
	EXPECT_EQ(strnstr(s, "world", 10), nullptr);	// must lie wholly inside n
	EXPECT_EQ(strnstr(s, "", 0), s);
}

TEST(StringSearch, StrnstrStopsAtTheHaystackEnd)
{
	// A bound beyond the string must not read past its NUL (ASan checks).
	std::vector<char> heap = {'a', 'b', 'c', '\0'};
	EXPECT_EQ(strnstr(heap.data(), "c", 1000), heap.data() + 2);
	EXPECT_EQ(strnstr(heap.data(), "cd", 1000), nullptr);
}

// ------------------------------------------------------- white space, flags

TEST(StringSpaces, SkipSpacesAndStrim)
{
	EXPECT_STREQ(skip_spaces(" \t\n\xa0x "), "x ");
	EXPECT_STREQ(skip_spaces("x"), "x");

	struct Case {
		const char *in, *out;
	} cases[] = {
		{"  a b \n", "a b"},
		{"", ""},
		{"   ", ""},
		{"x", "x"},
		{"\xa0y\xa0", "y"},
	};
	for (const auto &c : cases) {
		std::string copy = c.in;
		EXPECT_STREQ(strim(copy.data()), c.out) << '"' << c.in << '"';
	}
	char empty[] = "";
	EXPECT_EQ(strim(empty), empty);
}

TEST(StringSpaces, SysfsStreqIgnoresOneTrailingNewline)
{
	struct Case {
		const char *a, *b;
		bool eq;
	} cases[] = {
		{"on", "on", true},
		{"on\n", "on", true},
		{"on", "on\n", true},
		{"on\n\n", "on", false},
		{"on", "off", false},
		{"on\n", "on\n", true},
		{"", "\n", true},
		{"o", "on", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sysfs_streq(c.a, c.b), c.eq) << c.a << "|" << c.b;
}

TEST(StringSpaces, StrtoboolReadsTheFirstCharacterOnly)
{
	struct Case {
		const char *s;
		int ret;
		bool value;
	} cases[] = {
		{"yes", 0, true}, {"Y", 0, true}, {"1", 0, true},
		{"no", 0, false}, {"N", 0, false}, {"0x", 0, false},
		{"t", -EINVAL, true}, {"", -EINVAL, true}, {" 1", -EINVAL, true},
	};
	for (const auto &c : cases) {
		bool b = !c.value;
		bool before = b;
		EXPECT_EQ(strtobool(c.s, &b), c.ret) << c.s;
		EXPECT_EQ(b, c.ret ? before : c.value) << c.s;
	}
}

// ------------------------------------------------------------ size texts

TEST(StringGetSize, ThreeSignificantDigitsTruncated)
{
	struct Case {
		u64 size;
		int units;
		const char *text;
	} cases[] = {
		{0, 1, "0 B"},
		{1023, 1, "1023 B"},
		{1024, 1, "1.00 KiB"},
		{1536, 1, "1.50 KiB"},
		{1500, 0, "1.50 kB"},
		{999, 0, "999 B"},
		{123456789, 0, "123 MB"},
		{12345678, 0, "12.3 MB"},
		{1999, 0, "1.99 kB"},		// truncated, not rounded
		{~0ULL, 0, "18.4 EB"},
		{~0ULL, 1, "15.9 EiB"},
	};
	for (const auto &c : cases) {
		char buf[32];
		EXPECT_EQ(string_get_size(c.size, static_cast<string_size_units>(c.units), buf, sizeof(buf)), 0);
		EXPECT_STREQ(buf, c.text) << c.size;
	}
	char small[5];
	string_get_size(1536, STRING_UNITS_2, small, sizeof(small));
	EXPECT_STREQ(small, "1.50");
}

// --------------------------------------------------------- escape decoding

struct UnescapeCase {
	const char *src;
	unsigned int flags;
	size_t size;
	std::string out;
};

TEST(StringUnescape, DecodesEnabledEscapesOnly)
{
	const unsigned all = 1 | 2 | 4 | 8;
	const UnescapeCase cases[] = {
		{"\\x4g", all, 64, std::string("\x04g")},
		{"\\q", all, 64, "\\q"},
		{"\\q", 8, 64, "\\q"},
		{"a\\n\\t\\v\\f\\rb", 1, 64, "a\n\t\v\f\rb"},
		{"\\n", 2 | 4 | 8, 64, "\\n"},
		{"\\101\\0", 2, 64, std::string("A\0", 2)},
		{"\\777", 2, 64, "\x3f" "7"},
		{"\\x41\\x", 4, 64, "A\\x"},
		{"\\xfF", 4, 64, "\xff"},
		{"\\\"\\\\\\a\\e", 8, 64, "\"\\\a\x1b"},
		{"\\101", 4, 64, "\\101"},
		{"tail\\", all, 64, "tail\\"},
		{"abc", all, 1, ""},
		{"abcdef", 0, 4, "abc"},
		{"a\\n", 1, 3, "a\\"},	// no room for the escape: copied plainly
	};
	for (const auto &c : cases) {
		std::string src = c.src;
		std::vector<char> dst(c.size + 8, '#');
		int n = string_unescape(src.data(), dst.data(), c.size, c.flags);
		EXPECT_EQ(n, static_cast<int>(c.out.size())) << c.src;
		EXPECT_EQ(std::string(dst.data(), n), c.out) << c.src;
		EXPECT_EQ(dst[n], '\0') << c.src;
		EXPECT_EQ(dst[c.size], '#') << "wrote past the size for " << c.src;
	}
}

TEST(StringUnescape, ZeroSizeWritesNothing)
{
	char src[] = "abc";
	char dst = '#';
	EXPECT_EQ(string_unescape(src, &dst, 0, 0), 0);
	EXPECT_EQ(dst, '#');
}

} // namespace
