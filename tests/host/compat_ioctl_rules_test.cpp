// The table of ioctl commands 32-bit programs pass through unchanged: its
// order after the start-up sort and the interpolated lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "../../fs/compat_ioctl_rules.h"

namespace {

using namespace compat_ioctl_rules;

std::vector<u32> sorted_table()
{
	std::vector<u32> t;
	for (u32 c : compatible_commands)
		t.push_back(xform(c));
	// The order the start-up sort makes with the comparator.
	std::sort(t.begin(), t.end(), [](u32 a, u32 b) { return compare(a, b) < 0; });
	return t;
}

TEST(CompatIoctlTable, TransformSpreadsTheCommand)
{
	const struct {
		u32 command, transformed;
	} rows[] = {
		{0x00000000, 0x00000000},
		{0x00000001, 0x08020001},
		{0x00005401, 0xA0025401},
		{0xFFFFFFFF, 0xF801FFFF},
	};
	for (auto r : rows)
		EXPECT_EQ(xform(r.command), r.transformed) << std::hex << r.command;
}

TEST(CompatIoctlTable, ComparatorIsUnsigned)
{
	EXPECT_EQ(compare(1, 2), -1);
	EXPECT_EQ(compare(2, 2), 0);
	EXPECT_EQ(compare(0x80000000u, 1), 1);
	EXPECT_EQ(compare(1, 0xFFFFFFFFu), -1);
}

TEST(CompatIoctlTable, SortedAscending)
{
	const auto t = sorted_table();
	ASSERT_EQ(t.size(), table_size);
	EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
}

TEST(CompatIoctlTable, EveryEntryIsFound)
{
	const auto t = sorted_table();
	for (u32 c : compatible_commands)
		EXPECT_TRUE(table_holds(t.data(), t.size(), xform(c))) << std::hex << c;
}

TEST(CompatIoctlTable, HoldsTheGenericCommands)
{
	const auto t = sorted_table();
	const u32 generic[] = {1,      2,      0x5401, 0x5402, 0x5403, 0x5404,     0x541B,     0x5421,
			       0x5450, 0x5451, 0x5452, 0x5460, 0xC0045877, 0xC0045878, 0xC020660B};
	for (u32 c : generic)
		EXPECT_TRUE(table_holds(t.data(), t.size(), xform(c))) << std::hex << c;
}

// Commands of the drivers whose records are laid out alike in both ABIs.
TEST(CompatIoctlTable, HoldsTheDriverCommands)
{
	const auto t = sorted_table();
	const u32 driver[] = {
		0x4200,     0x4201,     // the Xen store
		0x4B45,     0x4B46,     0x4B52, 0x4BFB, // keyboard
		0x80044D01, 0x80044D03, // machine-check log
		0x5601,     0x5603,     0x560E, 0x560F, // virtual terminals
		0x80285700, 0xC0045706, 0x8004570A,     // watchdogs
		0x7001,     0x80247009, 0x4028700F, 0x80287010, // real-time clock
	};
	for (u32 c : driver)
		EXPECT_TRUE(table_holds(t.data(), t.size(), xform(c))) << std::hex << c;
}

// Commands that are translated, answered by the file's own 32-bit
// operation, or unknown must not pass through unchanged.
TEST(CompatIoctlTable, TranslatedAndUnknownCommandsAreMissing)
{
	const auto t = sorted_table();
	const u32 missing[] = {
		0x2285,     // SG_IO: translated
		0x541E,     // TIOCGSERIAL: translated
		0x541F,     // TIOCSSERIAL: translated
		0x5425,     // TCSBRKP: integer command outside the table
		0x8912,     // the interface list: the socket's own translation
		0x402C5828, // the 32-bit space reservation
		0x8008743F, // the 32-bit PPP idle time
		0x4B72,     // the console font operation: a record with a pointer
		0x4B66,     // the Unicode font map: a record with a pointer
		0x8004700B, // the 32-bit clock frequency: translated
		0x8008700B, // the native clock frequency: a long
		0x00000000, 0xFFFFFFFF, 0x12345678, 0x00005499,
	};
	for (u32 c : missing)
		EXPECT_FALSE(table_holds(t.data(), t.size(), xform(c))) << std::hex << c;
}

// Values between, below and above the entries: the walk stops at both
// ends without reading past the table.
TEST(CompatIoctlTable, LookupAtTheEdges)
{
	const auto t = sorted_table();
	EXPECT_FALSE(table_holds(t.data(), t.size(), t.front() - 1));
	EXPECT_FALSE(table_holds(t.data(), t.size(), t.back() + 1));
	EXPECT_FALSE(table_holds(t.data(), t.size(), 0));
	EXPECT_FALSE(table_holds(t.data(), t.size(), 0xFFFFFFFF));
	for (size_t i = 0; i + 1 < t.size(); i++) {
		if (t[i + 1] - t[i] > 1) {
			EXPECT_FALSE(table_holds(t.data(), t.size(), t[i] + 1)) << i;
		}
	}
	const u32 one[] = {5};
	EXPECT_TRUE(table_holds(one, 1, 5));
	EXPECT_FALSE(table_holds(one, 1, 4));
	EXPECT_FALSE(table_holds(one, 0, 5));
}

} // namespace
