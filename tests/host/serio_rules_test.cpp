// The serio bus's pure rules: id-table matching with its wildcard and its
// terminator, and the comparison of control-file writes with keywords.
#include <gtest/gtest.h>

#include <cstring>

#include <varno/serio_rules.h>

namespace {

using namespace serio_rules;

TEST(serio_rules, id_fields_match_equal_values_or_the_wildcard)
{
	struct Case {
		serio_device_id entry, port;
		bool expected;
	};
	const Case cases[] = {
		{{SERIO_8042, SERIO_ANY, SERIO_ANY, SERIO_ANY}, {SERIO_8042, 0, 0, 0}, true},
		{{SERIO_8042, SERIO_ANY, SERIO_ANY, SERIO_ANY}, {SERIO_8042_XL, 0, 0, 0}, false},
		{{SERIO_RS232, SERIO_ANY, SERIO_ANY, SERIO_PS2SER}, {SERIO_RS232, 3, 4, SERIO_PS2SER}, true},
		{{SERIO_RS232, SERIO_ANY, SERIO_ANY, SERIO_PS2SER}, {SERIO_RS232, 3, 4, 0x21}, false},
		{{SERIO_ANY, 5, SERIO_ANY, SERIO_ANY}, {0x42, 5, 9, 9}, true},
		{{SERIO_ANY, 5, SERIO_ANY, SERIO_ANY}, {0x42, 6, 9, 9}, false}, // extra compared
		{{SERIO_ANY, SERIO_ANY, 7, SERIO_ANY}, {0x42, 6, 8, 9}, false}, // id compared
	};
	for (const Case &c : cases)
		EXPECT_EQ(id_matches(c.entry, c.port), c.expected) << int(c.entry.type) << " " << int(c.port.type);
}

TEST(serio_rules, table_is_walked_to_its_terminator_and_the_first_match_wins)
{
	const serio_device_id table[] = {
		{SERIO_8042, SERIO_ANY, SERIO_ANY, SERIO_ANY},
		{SERIO_8042_XL, SERIO_ANY, SERIO_ANY, SERIO_ANY},
		{SERIO_RS232, SERIO_ANY, SERIO_ANY, SERIO_PS2SER},
		{SERIO_ANY, SERIO_ANY, SERIO_ANY, SERIO_ANY},
		{0, 0, 0, 0},
		{SERIO_ANY, SERIO_ANY, SERIO_ANY, SERIO_ANY},
	};
	EXPECT_EQ(match_id_table(table, {SERIO_8042_XL, 0, 0, 0}), &table[1]);
	EXPECT_EQ(match_id_table(table, {SERIO_RS232, 0, 0, SERIO_PS2SER}), &table[2]);
	EXPECT_EQ(match_id_table(table, {0x33, 0, 0, 0}), &table[3]);
	// An entry with type 0 but a protocol is no terminator.
	const serio_device_id zero_type[] = {{0, SERIO_ANY, SERIO_ANY, 0x10}, {0, 0, 0, 0}};
	EXPECT_EQ(match_id_table(zero_type, {0, 1, 1, 0x10}), &zero_type[0]);
	// The entries past the terminator are never read.
	const serio_device_id only_end[] = {{0, 0, 0, 0}, {SERIO_ANY, SERIO_ANY, SERIO_ANY, SERIO_ANY}};
	EXPECT_EQ(match_id_table(only_end, {1, 1, 1, 1}), nullptr);
	EXPECT_EQ(match_id_table(nullptr, {1, 1, 1, 1}), nullptr);
}

TEST(serio_rules, keyword_matches_the_word_or_a_prefix_but_not_a_trailing_newline)
{
	struct Case {
		const char *written;
		size_t count;
		const char *keyword;
		bool expected;
	};
	const Case cases[] = {
		{"none", 4, "none", true},
		{"n", 1, "none", true},
		{"", 0, "none", true}, // the empty write is "none"
		{"none\n", 5, "none", false},
		{"nonex", 5, "none", false},
		{"none\0junk", 9, "none", true}, // compared up to the zero
		{"rescan", 6, "reconnect", false},
		{"re", 2, "reconnect", true},
		{"man", 3, "manual", true},
		{"manual\n", 7, "manual", false},
		{"auto", 4, "manual", false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(keyword_matches(c.written, c.count, c.keyword), c.expected) << c.written;
}

} // namespace
