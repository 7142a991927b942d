// TOMOYO's condition rules: how an element word splits into its sides and
// comparison, where the operand arrays sit in one condition record, and
// how argument bytes are encoded and cut at the length limit.
#include <gtest/gtest.h>

#include <string>

#include "../../security/tomoyo/condition_rules.h"

namespace {

using tomoyo_rules::condition_counts;
using tomoyo_rules::element_split;
using tomoyo_rules::operand_shape;

struct split_case {
	const char *word;
	bool valid;
	size_t left_len;
	size_t right_offset;
	bool equals;
};

TEST(TomoyoConditionRules, ElementWordsSplitAtTheFirstEquals)
{
	const split_case cases[] = {
		{"task.uid=0", true, 8, 9, true},
		{"task.uid!=0", true, 8, 10, false},
		{"a=b=c", true, 1, 2, true},
		{"exec.argv[0]=\"x=y\"", true, 12, 13, true},
		{"task.uid", false, 0, 0, false},
		{"=0", false, 0, 0, false},
		{"!=0", false, 0, 0, false},
		{"task.uid==0", false, 0, 0, false},
		{"task.uid!==0", false, 0, 0, false},
		{"", false, 0, 0, false},
	};
	for (const split_case &c : cases) {
		element_split s{};
		ASSERT_EQ(tomoyo_rules::split_element(c.word, &s), c.valid) << c.word;
		if (!c.valid)
			continue;
		EXPECT_EQ(s.left_len, c.left_len) << c.word;
		EXPECT_EQ(s.right_offset, c.right_offset) << c.word;
		EXPECT_EQ(s.equals, c.equals) << c.word;
	}
}

TEST(TomoyoConditionRules, OperandArraysAreAlignedAndFollowEachOther)
{
	// Shapes as on x86-64: 3-byte elements, 8-aligned unions and tests.
	const operand_shape element{3, 1}, number{32, 8}, name{16, 8}, argv{24, 8}, envp{24, 8};
	const condition_counts c{3, 2, 1, 1, 2};
	const auto l = tomoyo_rules::layout_condition(48, element, number, name, argv, envp, c);
	EXPECT_EQ(l.elements, 48u);
	EXPECT_EQ(l.numbers, 64u); // 48 + 9, aligned to 8
	EXPECT_EQ(l.names, 128u);
	EXPECT_EQ(l.argv, 144u);
	EXPECT_EQ(l.envp, 168u);
	EXPECT_EQ(l.size, 216u);
	const auto empty = tomoyo_rules::layout_condition(48, element, number, name, argv, envp,
							 condition_counts{});
	EXPECT_EQ(empty.size, 48u);
}

std::string encode(const std::string &bytes)
{
	std::string buf(tomoyo_rules::max_encoded_arg + 8, '\0');
	size_t len = 0;
	for (unsigned char c : bytes)
		len = tomoyo_rules::append_arg_byte(buf.data(), len, c);
	buf.resize(len);
	return buf;
}

TEST(TomoyoConditionRules, ArgumentBytesAreEncoded)
{
	EXPECT_EQ(encode("ls"), "ls");
	EXPECT_EQ(encode("a b"), "a\\040b");
	EXPECT_EQ(encode("\\"), "\\\\");
	EXPECT_EQ(encode("\x7f\xff\x01"), "\\177\\377\\001");
}

TEST(TomoyoConditionRules, LongArgumentsKeepAtMost4089Bytes)
{
	EXPECT_EQ(encode(std::string(5000, 'a')).size(), tomoyo_rules::max_encoded_arg);
	// A last escape begun below the limit is kept whole.
	const std::string tail = encode(std::string(4085, 'a') + " " + "bbbb");
	EXPECT_EQ(tail.size(), 4089u);
	EXPECT_EQ(tail.substr(4085), "\\040");
}

TEST(TomoyoConditionRules, CountsBeyondSixteenBitsDoNotFitTheRecord)
{
	const tomoyo_rules::condition_counts cases[] = {
		{65535, 65535, 65535, 65535, 65535},
		{65536, 0, 0, 0, 0},
		{1, 65536, 0, 0, 0},
		{1, 0, 65536, 0, 0},
		{1, 0, 0, 65536, 0},
		{1, 0, 0, 0, 65536},
	};
	EXPECT_TRUE(tomoyo_rules::counts_fit_record(cases[0]));
	for (size_t i = 1; i < sizeof(cases) / sizeof(cases[0]); i++)
		EXPECT_FALSE(tomoyo_rules::counts_fit_record(cases[i])) << i;
}

} // namespace
