// Token tables, wildcard matching, argument vectors and numbers from user
// memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kapi.h"

#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/parser.h>
#include <varno/slab.h>
#include <varno/uaccess.h>

namespace {

enum { Opt_uid, Opt_mode, Opt_name, Opt_short, Opt_pct, Opt_gid, Opt_hex, Opt_four, Opt_bad,
       Opt_ro, Opt_pair, Opt_err };

const struct match_token tokens[] = {
	{Opt_uid, "uid=%u"},
	{Opt_mode, "mode=%o"},
	{Opt_name, "name=%s"},
	{Opt_short, "tag=%3s"},
	{Opt_pct, "pct=%d%%"},
	{Opt_gid, "gid=%d"},
	{Opt_hex, "hex=%x"},
	{Opt_four, "four=%u,%u,%u,%u"},
	{Opt_bad, "bad=%q"},
	{Opt_ro, "ro"},
	{Opt_pair, "%u:%u"},
	{Opt_err, nullptr},
};

std::string piece(const substring_t &s)
{
	return std::string(s.from, s.to);
}

TEST(MatchToken, PicksTheFirstWholeMatchAndRecordsPieces)
{
	struct Case {
		const char *text;
		int token;
		std::vector<std::string> pieces;
	} cases[] = {
		{"uid=0x10", Opt_uid, {"0x10"}},
		{"mode=0755", Opt_mode, {"0755"}},
		{"name=hello world", Opt_name, {"hello world"}},
		{"tag=abc", Opt_short, {"abc"}},
		{"pct=50%", Opt_pct, {"50"}},
		{"gid=-5", Opt_gid, {"-5"}},
		{"hex=ff", Opt_hex, {"ff"}},
		{"ro", Opt_ro, {}},
		{"3:4", Opt_pair, {"3", "4"}},
		// Misses: each falls through to the terminating row.
		{"uid=", Opt_err, {}},		// no digits
		{"uid=abc", Opt_err, {}},
		{"uid=12x", Opt_err, {}},	// text after the number
		{"name=", Opt_err, {}},		// %s needs at least one character
		{"tag=abcd", Opt_err, {}},	// the width leaves "d" over
		{"pct=50", Opt_err, {}},	// the literal "%" is missing
		{"gid=-", Opt_err, {}},		// a sign without digits
		{"hex=0x", Opt_err, {}},	// a prefix without digits
		{"four=1,2,3,4", Opt_err, {}},	// a fourth conversion
		{"bad=1", Opt_err, {}},		// unknown conversion
		{"rw", Opt_err, {}},
		{"r", Opt_err, {}},
		{"", Opt_err, {}},
	};
	for (const auto &c : cases) {
		std::string text = c.text;
		substring_t args[MAX_OPT_ARGS] = {};
		EXPECT_EQ(match_token(text.data(), tokens, args), c.token) << c.text;
		for (size_t i = 0; i < c.pieces.size(); i++)
			EXPECT_EQ(piece(args[i]), c.pieces[i]) << c.text;
	}
}

TEST(MatchNumber, ParsesThePieceInItsBase)
{
	struct Case {
		const char *text;
		int (*fn)(substring_t *, int *);
		int ret;
		int value;
	} cases[] = {
		{"0x10", match_int, 0, 16},
		{"017", match_int, 0, 15},
		{"-2147483648", match_int, 0, -2147483647 - 1},
		{"2147483647", match_int, 0, 2147483647},
		{"12abc", match_int, 0, 12},	// trailing text is not checked
		{"2147483648", match_int, -ERANGE, 0},
		{"-2147483649", match_int, -ERANGE, 0},
		{"18446744073709551617", match_int, -ERANGE, 0},	// would wrap to 1
		{"-18446744073709551615", match_int, -ERANGE, 0},	// would wrap to 1
		{"abc", match_int, -EINVAL, 0},
		{"-", match_int, -EINVAL, 0},
		{"", match_int, -EINVAL, 0},
		{"755", match_octal, 0, 493},
		{"8", match_octal, -EINVAL, 0},
		{"ff", match_hex, 0, 255},
		{"0x", match_hex, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		// An exactly sized piece: the parser must not read past it.
		std::vector<char> buf(c.text, c.text + strlen(c.text));
		substring_t s = {buf.data(), buf.data() + buf.size()};
		int value = 77;
		EXPECT_EQ(c.fn(&s, &value), c.ret) << c.text;
		EXPECT_EQ(value, c.ret ? 77 : c.value) << c.text;
	}
}

TEST(MatchStrings, CopyAndDuplicatePieces)
{
	char text[] = "abcdef";
	substring_t s = {text + 1, text + 4};	// "bcd"
	char dest[8];
	memset(dest, 'x', sizeof(dest));
	EXPECT_EQ(match_strlcpy(dest, &s, sizeof(dest)), 3u);
	EXPECT_STREQ(dest, "bcd");
	EXPECT_EQ(match_strlcpy(dest, &s, 3), 3u);
	EXPECT_STREQ(dest, "bc");
	dest[0] = 'q';
	EXPECT_EQ(match_strlcpy(dest, &s, 0), 3u);
	EXPECT_EQ(dest[0], 'q');

	char *dup = match_strdup(&s);
	ASSERT_NE(dup, nullptr);
	EXPECT_STREQ(dup, "bcd");
	kfree(dup);
}

TEST(MatchWildcard, StarsAndQuestionMarks)
{
	struct Case {
		const char *pattern;
		const char *text;
		bool match;
	} cases[] = {
		{"a*c?e", "abbbcde", true}, {"a*c?e", "abc", false}, {"*", "", true},
		{"*", "anything", true},    {"", "", true},          {"", "a", false},
		{"a", "", false},           {"?", "", false},        {"a*", "a", true},
		{"a**", "a", false},        {"*b", "aaab", true},    {"*b", "aaba", false},
		{"a*b*c", "aXbYc", true},   {"a*b*c", "aXbY", false}, {"??", "ab", true},
		{"??", "abc", false},       {"*.ko", "mod.ko", true}, {"*.ko", "mod.ko.x", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(match_wildcard(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

std::vector<std::string> words(char **argv)
{
	std::vector<std::string> out;
	for (; *argv; argv++)
		out.push_back(*argv);
	return out;
}

TEST(ArgvSplit, WordsAtWhiteSpace)
{
	struct Case {
		const char *text;
		std::vector<std::string> words;
	} cases[] = {
		{"  a b ", {"a", "b"}},
		{"", {}},
		{"   ", {}},
		{"one", {"one"}},
		{"\tx\ny\v z\r", {"x", "y", "z"}},
		{"/sbin/init  --foo=bar baz", {"/sbin/init", "--foo=bar", "baz"}},
	};
	for (const auto &c : cases) {
		int argc = -1;
		char **argv = argv_split(GFP_KERNEL, c.text, &argc);
		ASSERT_NE(argv, nullptr) << c.text;
		EXPECT_EQ(argc, static_cast<int>(c.words.size())) << c.text;
		EXPECT_EQ(words(argv), c.words) << c.text;
		argv_free(argv);
	}
	// The count is optional.
	char **argv = argv_split(GFP_KERNEL, "a b", nullptr);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(words(argv), (std::vector<std::string>{"a", "b"}));
	argv_free(argv);
}

TEST(AccessOk, RangesBelowTheUserLimit)
{
	struct Case {
		unsigned long start, size;
		bool ok;
	} cases[] = {
		{0x1000, 0x1000, true},
		{USER_ADDR_LIMIT - 1, 1, true},
		{USER_ADDR_LIMIT - 1, 2, false},
		{USER_ADDR_LIMIT, 0, true},
		{USER_ADDR_LIMIT, 1, false},
		{0xffff880000000000UL, 8, false},
		{0x10, ~0UL, false},	// would wrap
		{~0UL, 1, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(access_ok(reinterpret_cast<const void *>(c.start), c.size), c.ok)
			<< std::hex << c.start << " + " << c.size;
}

TEST(CopyFromUser, CopiesOrReportsWhatWasNotCopied)
{
	const char src[] = "hello";
	char dst[8] = {};
	EXPECT_EQ(copy_from_user(dst, src, sizeof(src)), 0u);
	EXPECT_STREQ(dst, "hello");

	const void *kernel = reinterpret_cast<const void *>(0xffff880000001000UL);
	EXPECT_EQ(copy_from_user(dst, kernel, 4), 4u);
	char out[4] = {'a', 'b', 'c', 'd'};
	EXPECT_EQ(copy_to_user(const_cast<void *>(kernel), out, 4), 4u);

	unsigned int value = 0;
	const unsigned int user_value = 0x12345678;
	EXPECT_EQ(get_user(value, &user_value), 0);
	EXPECT_EQ(value, 0x12345678u);
	EXPECT_EQ(get_user(value, static_cast<const unsigned int *>(kernel)), -EFAULT);
}

TEST(KstrtoFromUser, ParsesAtMost66BytesOfUserMemory)
{
	unsigned long long ull = 5;
	EXPECT_EQ(kstrtoull_from_user("123\n", 4, 10, &ull), 0);
	EXPECT_EQ(ull, 123u);
	// The count cuts the string.
	EXPECT_EQ(kstrtoull_from_user("12345", 3, 10, &ull), 0);
	EXPECT_EQ(ull, 123u);

	// Sixty-six zeros and a 7: only the zeros are read.
	std::string zeros(66, '0');
	std::string text = zeros + "7";
	EXPECT_EQ(kstrtoull_from_user(text.c_str(), text.size(), 10, &ull), 0);
	EXPECT_EQ(ull, 0u);
	// A 1 and 65 zeros is read whole and overflows.
	std::string big = "1" + std::string(70, '0');
	EXPECT_EQ(kstrtoull_from_user(big.c_str(), big.size(), 10, &ull), -ERANGE);

	// A buffer of exactly count bytes with no NUL: nothing beyond is read.
	std::vector<char> exact = {'4', '2'};
	int i = 0;
	EXPECT_EQ(kstrtoint_from_user(exact.data(), exact.size(), 10, &i), 0);
	EXPECT_EQ(i, 42);

	const char *kernel = reinterpret_cast<const char *>(0xffff880000001000UL);
	ull = 9;
	EXPECT_EQ(kstrtoull_from_user(kernel, 4, 10, &ull), -EFAULT);
	EXPECT_EQ(ull, 9u);
	const char *at_limit = reinterpret_cast<const char *>(USER_ADDR_LIMIT - 2);
	EXPECT_EQ(kstrtoull_from_user(at_limit, 4, 10, &ull), -EFAULT);

	struct {
		int ret;
		long long value;
	} results[10];
	const char *in = "-129";
	{
		long long v = 1;
		results[0] = {kstrtoll_from_user(in, 4, 10, &v), v};
		unsigned long ul = 1;
		results[1] = {kstrtoul_from_user("77", 2, 0, &ul), static_cast<long long>(ul)};
		long l = 1;
		results[2] = {kstrtol_from_user("-0x10", 5, 0, &l), l};
		unsigned int ui = 1;
		results[3] = {kstrtouint_from_user("4294967296", 10, 10, &ui), ui};
		int si = 1;
		results[4] = {kstrtoint_from_user(" 1", 2, 10, &si), si};
		u16 u16v = 1;
		results[5] = {kstrtou16_from_user("65535", 5, 10, &u16v), u16v};
		s16 s16v = 1;
		results[6] = {kstrtos16_from_user("-32769", 6, 10, &s16v), s16v};
		u8 u8v = 1;
		results[7] = {kstrtou8_from_user("256", 3, 10, &u8v), u8v};
		s8 s8v = 1;
		results[8] = {kstrtos8_from_user(in, 4, 10, &s8v), s8v};
		results[9] = {kstrtos8_from_user("-128", 4, 10, &s8v), s8v};
	}
	EXPECT_EQ(results[0].ret, 0);
	EXPECT_EQ(results[0].value, -129);
	EXPECT_EQ(results[1].ret, 0);
	EXPECT_EQ(results[1].value, 77);
	EXPECT_EQ(results[2].ret, 0);
	EXPECT_EQ(results[2].value, -16);
	EXPECT_EQ(results[3].ret, -ERANGE);
	EXPECT_EQ(results[3].value, 1);
	EXPECT_EQ(results[4].ret, -EINVAL);
	EXPECT_EQ(results[5].ret, 0);
	EXPECT_EQ(results[5].value, 65535);
	EXPECT_EQ(results[6].ret, -ERANGE);
	EXPECT_EQ(results[7].ret, -ERANGE);
	EXPECT_EQ(results[7].value, 1);
	EXPECT_EQ(results[8].ret, -ERANGE);
	EXPECT_EQ(results[9].ret, 0);
	EXPECT_EQ(results[9].value, -128);
}

} // namespace
