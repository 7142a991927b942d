// The AML decoders over their encodings written out: package lengths of
// each size, name strings with every prefix, the integer constants, and
// paths as callers write them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <acpi/aml_rules.h>

namespace {

struct pkg_case {
	std::vector<u8> bytes;
	bool ok;
	u32 length;
	u32 consumed;
};

TEST(acpi_aml_rules, pkg_length_of_each_size)
{
	const pkg_case cases[] = {
		{{0x00}, true, 0, 1},
		{{0x3f}, true, 0x3f, 1},
		{{0x45, 0x01}, true, 0x15, 2},	    // 5 | 0x01 << 4
		{{0x8a, 0x34, 0x12}, true, 0x1234a, 3}, // a | 0x34 << 4 | 0x12 << 12
		{{0xc1, 0x02, 0x03, 0x04}, true, 0x403021, 4}, // 1 | 0x02 << 4 | 0x03 << 12 | 0x04 << 20
		{{0x41}, false, 0, 0},		    // follow byte missing
		{{0xc0, 0x00}, false, 0, 0},	    // three follow bytes, one there
		{{0x50, 0x00}, false, 0, 0},	    // bits 4-5 set with follow bytes
		{{}, false, 0, 0},
	};
	for (const pkg_case &c : cases) {
		u32 length = 0, consumed = 0;
		EXPECT_EQ(aml_rules::pkg_length(c.bytes.data(), static_cast<u32>(c.bytes.size()), &length, &consumed),
			  c.ok);
		if (c.ok) {
			EXPECT_EQ(length, c.length);
			EXPECT_EQ(consumed, c.consumed);
		}
	}
}

struct name_case {
	const char *bytes; // the encoding, NUL bytes written as \0
	u32 size;
	bool ok;
	bool root;
	u32 parents;
	u32 segments;
	u32 consumed;
};

TEST(acpi_aml_rules, name_strings_with_every_prefix)
{
	const name_case cases[] = {
		{"_SB_", 4, true, false, 0, 1, 4},
		{"\\_SB_", 5, true, true, 0, 1, 5},
		{"^^PCI0", 6, true, false, 2, 1, 6},
		{"\\\x2e_SB_PCI0", 10, true, true, 0, 2, 10},
		{"\x2f\x03_SB_PCI0ISA_", 14, true, false, 0, 3, 14},
		{"\\\0", 2, true, true, 0, 0, 2}, // the root alone
		{"\0", 1, true, false, 0, 0, 1},   // the null name
		{"1BAD", 4, false, false, 0, 0, 0}, // a digit first
		{"_Sb_", 4, false, false, 0, 0, 0}, // lower case
		{"_SB", 3, false, false, 0, 0, 0},  // truncated
		{"\x2e_SB_PC", 7, false, false, 0, 0, 0},
		{"\x2f\x00", 2, false, false, 0, 0, 0}, // no segments
		{"\x2f", 1, false, false, 0, 0, 0},
		{"^", 1, false, false, 0, 0, 0},
	};
	for (const name_case &c : cases) {
		aml_rules::name_path path{};
		const bool ok = aml_rules::name_string(reinterpret_cast<const u8 *>(c.bytes), c.size, &path);
		EXPECT_EQ(ok, c.ok) << "case of " << c.size << " bytes";
		if (!ok || !c.ok)
			continue;
		EXPECT_EQ(path.root, c.root);
		EXPECT_EQ(path.parents, c.parents);
		EXPECT_EQ(path.segment_count, c.segments);
		EXPECT_EQ(path.consumed, c.consumed);
	}
}

TEST(acpi_aml_rules, only_a_lone_segment_searches_upward)
{
	aml_rules::name_path path{};
	ASSERT_TRUE(aml_rules::name_string(reinterpret_cast<const u8 *>("LNKA"), 4, &path));
	EXPECT_TRUE(aml_rules::searches_upward(path));
	ASSERT_TRUE(aml_rules::name_string(reinterpret_cast<const u8 *>("^LNKA"), 5, &path));
	EXPECT_FALSE(aml_rules::searches_upward(path));
	ASSERT_TRUE(aml_rules::name_string(reinterpret_cast<const u8 *>("\\LNKA"), 5, &path));
	EXPECT_FALSE(aml_rules::searches_upward(path));
	ASSERT_TRUE(aml_rules::name_string(reinterpret_cast<const u8 *>("\x2eISA_LNKA"), 9, &path));
	EXPECT_FALSE(aml_rules::searches_upward(path));
}

struct integer_case {
	std::vector<u8> bytes;
	bool ok;
	u64 value;
	u32 consumed;
};

TEST(acpi_aml_rules, integer_constants_of_every_prefix)
{
	const integer_case cases[] = {
		{{0x00}, true, 0, 1},
		{{0x01}, true, 1, 1},
		{{0xff}, true, ~0ull, 1},
		{{0x0a, 0x7f}, true, 0x7f, 2},
		{{0x0b, 0x34, 0x12}, true, 0x1234, 3},
		{{0x0c, 0x78, 0x56, 0x34, 0x12}, true, 0x12345678, 5},
		{{0x0e, 1, 2, 3, 4, 5, 6, 7, 8}, true, 0x0807060504030201ull, 9},
		{{0x0c, 0x78, 0x56}, false, 0, 0},
		{{0x0a}, false, 0, 0},
		{{0x70}, false, 0, 0},
	};
	for (const integer_case &c : cases) {
		u64 value = 0;
		u32 consumed = 0;
		EXPECT_EQ(aml_rules::integer_constant(c.bytes.data(), static_cast<u32>(c.bytes.size()), &value, &consumed),
			  c.ok);
		if (c.ok) {
			EXPECT_EQ(value, c.value);
			EXPECT_EQ(consumed, c.consumed);
		}
	}
}

TEST(acpi_aml_rules, text_paths_pad_and_refuse)
{
	aml_rules::text_path p{};
	ASSERT_TRUE(aml_rules::parse_text_path("\\_SB.PCI0", 64, &p));
	EXPECT_TRUE(p.root);
	ASSERT_EQ(p.segment_count, 2u);
	EXPECT_EQ(std::memcmp(p.segments[0], "_SB_", 4), 0);
	EXPECT_EQ(std::memcmp(p.segments[1], "PCI0", 4), 0);

	ASSERT_TRUE(aml_rules::parse_text_path("^^S", 64, &p));
	EXPECT_EQ(p.parents, 2u);
	ASSERT_EQ(p.segment_count, 1u);
	EXPECT_EQ(std::memcmp(p.segments[0], "S___", 4), 0);

	ASSERT_TRUE(aml_rules::parse_text_path("\\", 64, &p));
	EXPECT_TRUE(p.root);
	EXPECT_EQ(p.segment_count, 0u);

	ASSERT_TRUE(aml_rules::parse_text_path("_STA", 64, &p));
	EXPECT_FALSE(p.root);
	EXPECT_EQ(p.segment_count, 1u);

	const char *bad[] = {"", "\\_SB..PCI0", "\\_SB.", "TOOLONG", "\\_sb", "1ABC", "A.B.C\xff"};
	for (const char *text : bad)
		EXPECT_FALSE(aml_rules::parse_text_path(text, 64, &p)) << text;
	// Unterminated within the bound.
	EXPECT_FALSE(aml_rules::parse_text_path("ABCD", 4, &p));
}

TEST(acpi_aml_rules, one_relative_name_takes_the_short_path_to_the_same_segment)
{
	// Taken: exactly what the full parse gives as its one relative segment.
	const char *taken[] = {"_STA", "S", "PCI0", "_SB", "A_1"};
	for (const char *text : taken) {
		u8 segment[aml_rules::name_size];
		aml_rules::text_path p{};
		ASSERT_TRUE(aml_rules::single_name_segment(text, segment)) << text;
		ASSERT_TRUE(aml_rules::parse_text_path(text, 64, &p)) << text;
		EXPECT_FALSE(p.root);
		EXPECT_EQ(p.parents, 0u);
		ASSERT_EQ(p.segment_count, 1u);
		EXPECT_EQ(std::memcmp(segment, p.segments[0], aml_rules::name_size), 0) << text;
	}
	// Left to the full parse: prefixes, several segments and bad names.
	const char *left[] = {"", "\\", "\\_SB", "^S", "_SB.PCI0", "TOOLONG", "_sta", "1ABC", "AB.", "\xff"};
	for (const char *text : left) {
		u8 segment[aml_rules::name_size];
		EXPECT_FALSE(aml_rules::single_name_segment(text, segment)) << text;
	}
}

} // namespace
