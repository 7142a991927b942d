// The words and numbers of a device's power files.
#include <gtest/gtest.h>

#include "../../drivers/base/power/sysfs_rules.h"

using namespace power_sysfs_rules;

namespace {

bool word(const char *text, const char *w) { return word_is(text, __builtin_strlen(text), w); }

TEST(PowerSysfsRules, AWordMatchesOnlyExactlyUpToTheFirstNewline)
{
	const struct {
		const char *text;
		const char *word;
		bool match;
	} cases[] = {
		{"auto", "auto", true},	  {"auto\n", "auto", true},   {"auto \n", "auto", false},
		{"auto ", "auto", false}, {"aut", "auto", false},     {"autos", "auto", false},
		{"", "on", false},	  {"on\nxyz", "on", true},    {"\n", "on", false},
		{"enabled\n", "enabled", true}, {"Enabled", "enabled", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(word(c.text, c.word), c.match) << '"' << c.text << "\" against " << c.word;
	// The length bounds the text: a word cut short does not match.
	EXPECT_FALSE(word_is("auto", 3, "auto"));
}

TEST(PowerSysfsRules, AnEnabledWordSetsTheFlagAndAnyOtherTextLeavesItAlone)
{
	const struct {
		const char *text;
		bool before;
		int ret;
		bool after;
	} cases[] = {
		{"enabled", false, 0, true},	   {"enabled\n", false, 0, true},
		{"disabled\n", true, 0, false},	   {"enable", true, -EINVAL, true},
		{"disabled ", true, -EINVAL, true}, {"", false, -EINVAL, false},
	};
	for (const auto &c : cases) {
		bool enable = c.before;
		EXPECT_EQ(parse_enabled_word(c.text, __builtin_strlen(c.text), &enable), c.ret) << '"' << c.text << '"';
		EXPECT_EQ(enable, c.after) << '"' << c.text << '"';
	}
}

TEST(PowerSysfsRules, RuntimeStatusWordsPutErrorsAndDisabledFirst)
{
	EXPECT_STREQ(runtime_status_word(true, true, 0), "error\n");
	EXPECT_STREQ(runtime_status_word(false, true, 2), "unsupported\n");
	const char *words[] = {"active\n", "resuming\n", "suspended\n", "suspending\n"};
	for (unsigned int s = 0; s < 4; s++)
		EXPECT_STREQ(runtime_status_word(false, false, s), words[s]);
	EXPECT_EQ(runtime_status_word(false, false, 4), nullptr);
}

TEST(PowerSysfsRules, RuntimeEnabledWordsCombineDisabledAndForbidden)
{
	EXPECT_STREQ(runtime_enabled_word(true, true), "disabled\n");
	EXPECT_STREQ(runtime_enabled_word(true, false), "disabled & forbidden\n");
	EXPECT_STREQ(runtime_enabled_word(false, true), "enabled\n");
	EXPECT_STREQ(runtime_enabled_word(false, false), "forbidden\n");
}

TEST(PowerSysfsRules, WakeupTimesAreWholeMilliseconds)
{
	EXPECT_EQ(time_ms(0), 0);
	EXPECT_EQ(time_ms(999999), 0);
	EXPECT_EQ(time_ms(1000000), 1);
	EXPECT_EQ(time_ms(2500000000LL), 2500);
	EXPECT_EQ(time_ms(3000999999LL), 3000);
}

TEST(PowerSysfsRules, AutosuspendDelayMustFitInAnInt)
{
	const struct {
		const char *text;
		int ret;
		int delay;
	} cases[] = {
		{"100\n", 0, 100},	     {"-1", 0, -1},	      {"2147483647", 0, 2147483647},
		{"-2147483648", 0, -2147483647 - 1}, {"4294967296", -EINVAL, 0}, {"2147483648", -EINVAL, 0},
		{"0x10", -EINVAL, 0},	     {"ten", -EINVAL, 0},	      {"", -EINVAL, 0},
	};
	for (const auto &c : cases) {
		int delay = 0;
		EXPECT_EQ(parse_autosuspend_delay(c.text, &delay), c.ret) << c.text;
		EXPECT_EQ(delay, c.ret ? 0 : c.delay) << c.text;
	}
}

TEST(PowerSysfsRules, ResumeLatencyIsANonNegativeNumberInAnyBase)
{
	s32 v = 0;
	EXPECT_EQ(parse_resume_latency("0x20\n", &v), 0);
	EXPECT_EQ(v, 32);
	EXPECT_EQ(parse_resume_latency("010", &v), 0);
	EXPECT_EQ(v, 8);
	EXPECT_EQ(parse_resume_latency("-1", &v), -EINVAL);
	EXPECT_EQ(parse_resume_latency("n/a", &v), -EINVAL);
	EXPECT_EQ(v, 8);
}

TEST(PowerSysfsRules, LatencyToleranceTakesNumbersAutoAndAny)
{
	const struct {
		const char *text;
		int ret;
		s32 value;
	} cases[] = {
		{"50\n", 0, 50},     {"0x10", 0, 16},	      {"auto", 0, -1},	     {"auto\n", 0, -1},
		{"any", 0, DEVQOS_LATENCY_ANY}, {"any\n", 0, DEVQOS_LATENCY_ANY}, {"auto ", -EINVAL, 0},
		{"anyway", -EINVAL, 0}, {"", -EINVAL, 0},   {"-5", 0, -5},
	};
	for (const auto &c : cases) {
		s32 v = 12345;
		EXPECT_EQ(parse_latency_tolerance(c.text, &v), c.ret) << c.text;
		EXPECT_EQ(v, c.ret ? 12345 : c.value) << c.text;
	}
	EXPECT_STREQ(latency_tolerance_word(-1), "auto\n");
	EXPECT_STREQ(latency_tolerance_word(DEVQOS_LATENCY_ANY), "any\n");
	EXPECT_EQ(latency_tolerance_word(0), nullptr);
	EXPECT_EQ(latency_tolerance_word(100), nullptr);
}

TEST(PowerSysfsRules, AFlagIsZeroOrOne)
{
	bool set = false;
	EXPECT_EQ(parse_flag("1\n", &set), 0);
	EXPECT_TRUE(set);
	EXPECT_EQ(parse_flag("0x0", &set), 0);
	EXPECT_FALSE(set);
	EXPECT_EQ(parse_flag("2", &set), -EINVAL);
	EXPECT_EQ(parse_flag("-1", &set), -EINVAL);
	EXPECT_EQ(parse_flag("yes", &set), -EINVAL);
}

} // namespace
