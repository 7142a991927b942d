// The hardware-monitor class's name rules: which names are refused, and
// reading the identifier back from a device name.
#include <gtest/gtest.h>

#include <varno/hwmon_rules.h>

TEST(HwmonRules, NamesWithSeparatorsOrEmptyAreRefused)
{
	const struct {
		const char *name;
		bool valid;
	} cases[] = {
		{"coretemp", true}, {"k10temp_1", true}, {"", false},	  {"it87-isa", false},
		{"a*b", false},	    {"a b", false},	 {"a\tb", false}, {"ab\n", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(hwmon_rules::name_valid(c.name), c.valid) << c.name;
}

TEST(HwmonRules, TheIdentifierIsReadBackFromTheName)
{
	EXPECT_EQ(hwmon_rules::id_of("hwmon0"), 0);
	EXPECT_EQ(hwmon_rules::id_of("hwmon17"), 17);
	EXPECT_EQ(hwmon_rules::id_of("hwmon"), -1);
	EXPECT_EQ(hwmon_rules::id_of("hwmonx"), -1);
	EXPECT_EQ(hwmon_rules::id_of("ktest_not_hwmon"), -1);
	EXPECT_EQ(hwmon_rules::id_of("hwmon99999999999"), -1);
}
