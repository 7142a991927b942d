// Interface names: which names are valid, how "%d" templates pick and print
// their numbers, and the operational state a device's carrier and
// dormancy give.
#include <gtest/gtest.h>

#include <cstring>

#include "../../net/core/dev_names.h"
#include "../../net/core/operstate.h"

extern "C" bool netdev_name_is_valid(const char *name);

namespace {

TEST(NetdevNames, Validity)
{
	struct Case {
		const char *name;
		bool valid;
	};
	const Case cases[] = {
		{"lo", true},     {"eth0", true},   {"a.b", true},   {"", false},
		{".", false},     {"..", false},    {"...", true},   {"a/b", false},
		{"a:b", false},   {"a b", false},   {"a\tb", false}, {"0123456789abcde", true},
		{"0123456789abcdef", false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(netdev_name_is_valid(c.name), c.valid) << c.name;
}

TEST(NetdevNames, TemplateParsing)
{
	struct Case {
		const char *name;
		int result;
	};
	const Case cases[] = {
		{"eth%d", 1}, {"eth", 0}, {"%d", 1}, {"x%dy", 1}, {"eth%s", -22}, {"e%d%d", -22}, {"e%", -22},
		{"e%d%", -22},
	};
	for (const Case &c : cases) {
		NetdevNameTemplate t{};
		EXPECT_EQ(netdev_name_template_parse(c.name, &t), c.result) << c.name;
	}
}

TEST(NetdevNames, PrintingCutsAtFifteen)
{
	NetdevNameTemplate t{};
	ASSERT_EQ(netdev_name_template_parse("eth%d", &t), 1);
	char buf[16];
	netdev_name_template_print(&t, 32767, buf);
	EXPECT_STREQ(buf, "eth32767");
	ASSERT_EQ(netdev_name_template_parse("abcdefghijklm%d", &t), 1);
	netdev_name_template_print(&t, 123, buf);
	EXPECT_STREQ(buf, "abcdefghijklm12");
	ASSERT_EQ(netdev_name_template_parse("v%dx", &t), 1);
	netdev_name_template_print(&t, 7, buf);
	EXPECT_STREQ(buf, "v7x");
}

// A name holds a number only when printing that number gives the name
// back: eth01 does not hold 1, and numbers stop at 32767.
TEST(NetdevNames, MatchingNamesBackToNumbers)
{
	NetdevNameTemplate t{};
	ASSERT_EQ(netdev_name_template_parse("eth%d", &t), 1);
	struct Case {
		const char *name;
		bool match;
		int unit;
	};
	const Case cases[] = {
		{"eth0", true, 0},   {"eth2", true, 2},     {"eth01", false, 0},  {"eth", false, 0},
		{"eth1x", false, 0}, {"eth32767", true, 32767}, {"eth32768", false, 0}, {"lo", false, 0},
		{"eth-1", false, 0},
	};
	for (const Case &c : cases) {
		int unit = -1;
		EXPECT_EQ(netdev_name_template_match(&t, c.name, &unit), c.match) << c.name;
		if (c.match) {
			EXPECT_EQ(unit, c.unit) << c.name;
		}
	}
	ASSERT_EQ(netdev_name_template_parse("v%dx", &t), 1);
	int unit = -1;
	EXPECT_TRUE(netdev_name_template_match(&t, "v3x", &unit));
	EXPECT_EQ(unit, 3);
	EXPECT_FALSE(netdev_name_template_match(&t, "v3", &unit));
}

TEST(NetdevOperstate, CarrierAndDormancy)
{
	struct Case {
		bool carrier, dormant, stacked;
		unsigned char link_mode, state;
	};
	const Case cases[] = {
		{false, false, false, IF_LINK_MODE_DEFAULT, IF_OPER_DOWN},
		{false, false, true, IF_LINK_MODE_DEFAULT, IF_OPER_LOWERLAYERDOWN},
		{false, true, false, IF_LINK_MODE_DORMANT, IF_OPER_DOWN},
		{true, false, false, IF_LINK_MODE_DEFAULT, IF_OPER_UP},
		{true, true, false, IF_LINK_MODE_DEFAULT, IF_OPER_DORMANT},
		{true, false, false, IF_LINK_MODE_DORMANT, IF_OPER_DORMANT},
		{true, false, true, IF_LINK_MODE_DEFAULT, IF_OPER_UP},
	};
	for (const Case &c : cases)
		EXPECT_EQ(operstate_policy(IF_OPER_UNKNOWN, c.carrier, c.dormant, c.stacked, c.link_mode), c.state);
}

// The dormant-mode adjustment applies only to a change: a dormant-mode
// device that user space raised to up stays up while its link stays up.
TEST(NetdevOperstate, DormantModeKeepsAnUpThatIsAlreadyShown)
{
	struct Case {
		unsigned char now;
		bool carrier, dormant;
		unsigned char state;
	};
	const Case cases[] = {
		{IF_OPER_UP, true, false, IF_OPER_UP},
		{IF_OPER_DOWN, true, false, IF_OPER_DORMANT},
		{IF_OPER_DORMANT, true, false, IF_OPER_DORMANT},
		{IF_OPER_UP, true, true, IF_OPER_DORMANT},
		{IF_OPER_UP, false, false, IF_OPER_DOWN},
	};
	for (const Case &c : cases)
		EXPECT_EQ(operstate_policy(c.now, c.carrier, c.dormant, false, IF_LINK_MODE_DORMANT), c.state);
}

} // namespace
