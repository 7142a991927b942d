// The uevent environment's limits and the action words user space writes.
#include <gtest/gtest.h>

#include <cstring>

#include "../../lib/kobject_uevent_rules.h"

namespace {

using namespace uevent_rules;

TEST(UeventEnv, ThirtyTwoVariablesAtMost)
{
	EXPECT_EQ(can_add(0, 0, 10), AddResult::ok);
	EXPECT_EQ(can_add(31, 100, 10), AddResult::ok);
	EXPECT_EQ(can_add(32, 100, 10), AddResult::too_many_keys);
	// Too many keys is reported before a full buffer.
	EXPECT_EQ(can_add(32, 2047, 10), AddResult::too_many_keys);
}

TEST(UeventEnv, EachVariableAndItsNulMustFit)
{
	struct Case {
		int buflen;
		size_t len;
		AddResult want;
	};
	const Case cases[] = {
		{0, 2047, AddResult::ok},		  {0, 2048, AddResult::buffer_too_small},
		{2000, 47, AddResult::ok},		  {2000, 48, AddResult::buffer_too_small},
		{2047, 0, AddResult::ok},		  {2048, 0, AddResult::buffer_too_small},
		{1, 4096, AddResult::buffer_too_small},
	};
	for (const Case &c : cases)
		EXPECT_EQ(can_add(3, c.buflen, c.len), c.want) << c.buflen << " " << c.len;
}

TEST(UeventAction, OnlyWholeWordsWithAnOptionalEnding)
{
	struct Case {
		const char *text;
		size_t len;
		int want;
	};
	const Case cases[] = {
		{"add", 3, 0},	       {"remove", 6, 1},     {"change", 6, 2},    {"change\n", 7, 2},
		{"change\0", 7, 2},    {"move", 4, 3},	     {"online", 6, 4},	  {"offline\n", 8, 5},
		{"chan", 4, -1},       {"changes", 7, -1},   {"", 0, -1},	  {"\n", 1, -1},
		{"change\n\n", 8, -1}, {"Change", 6, -1},    {" add", 4, -1},	  {"add ", 4, -1},
	};
	for (const Case &c : cases)
		EXPECT_EQ(action_type(c.text, c.len), c.want) << c.text;
}

} // namespace
