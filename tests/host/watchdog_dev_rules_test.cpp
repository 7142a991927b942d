// The watchdog framework's timeout limits, the capability checks of its
// ioctls and the magic-close decision.
#include <gtest/gtest.h>

#include "../../drivers/watchdog/watchdog_rules.h"

namespace {

using namespace watchdog_rules;

TEST(watchdog_dev_rules, timeout_limits)
{
	struct Case {
		unsigned int t, min, max;
		bool invalid;
	} cases[] = {
		{0, 1, 60, true},     {1, 1, 60, false},	{60, 1, 60, false},
		{61, 1, 60, true},    {0, 0, 0, false},		{100000, 0, 0, false},
		{5, 5, 5, false},     {4, 5, 5, true},		{0xffffffffu, 1, 60, true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(timeout_invalid(c.t, c.min, c.max), c.invalid) << c.t << " in [" << c.min << ", " << c.max << "]";
	EXPECT_TRUE(limits_valid(0, 0));
	EXPECT_TRUE(limits_valid(1, 60));
	EXPECT_TRUE(limits_valid(1, 1));
	EXPECT_FALSE(limits_valid(20, 10));
}

TEST(watchdog_dev_rules, init_timeout_takes_only_a_nonzero_parameter_within_limits)
{
	struct Case {
		unsigned int parm, min, max;
		int result;
		bool take;
	} cases[] = {
		{0, 1, 60, 0, false}, {30, 1, 60, 0, true}, {61, 1, 60, -EINVAL, false},
		{500, 0, 0, 0, true}, {0, 0, 0, 0, false},
	};
	for (const auto &c : cases) {
		const InitTimeout got = init_timeout(c.parm, c.min, c.max);
		EXPECT_EQ(got.result, c.result) << c.parm;
		EXPECT_EQ(got.take, c.take) << c.parm;
	}
}

TEST(watchdog_dev_rules, set_timeout_needs_the_operation_and_the_option_before_the_limits)
{
	struct Case {
		bool op;
		unsigned int options, t, min, max;
		int result;
	} cases[] = {
		{true, WDIOF_SETTIMEOUT, 10, 1, 60, 0},
		{false, WDIOF_SETTIMEOUT, 10, 1, 60, -EOPNOTSUPP},
		{true, WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE, 10, 1, 60, -EOPNOTSUPP},
		{true, WDIOF_SETTIMEOUT, 0, 1, 60, -EINVAL},
		{false, 0, 0, 1, 60, -EOPNOTSUPP},
		{true, WDIOF_SETTIMEOUT, 0, 0, 0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(set_timeout_check(c.op, c.options, c.t, c.min, c.max), c.result) << c.t;
}

TEST(watchdog_dev_rules, keepalive_and_magic_close_options)
{
	EXPECT_EQ(keepalive_check(WDIOF_KEEPALIVEPING), 0);
	EXPECT_EQ(keepalive_check(WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE), -EOPNOTSUPP);
	EXPECT_TRUE(release_stops(true, WDIOF_MAGICCLOSE));
	EXPECT_FALSE(release_stops(false, WDIOF_MAGICCLOSE));
	EXPECT_TRUE(release_stops(false, WDIOF_SETTIMEOUT));
	EXPECT_TRUE(release_stops(true, 0));
	EXPECT_EQ(magic_char, 'V');
	EXPECT_EQ(legacy_minor, 130);
	EXPECT_EQ(max_devices, 32u);
}

} // namespace
