// The power-supply class's pure rules: the property file names, the texts
// of the text properties and the supplied-by rule.
#include <gtest/gtest.h>

#include <cstring>

#include <varno/power_supply_rules.h>

using namespace power_supply_rules;

TEST(PowerSupplyRules, PropertyNamesFollowTheirNumbers)
{
	const struct {
		int prop;
		const char *name;
		ValueKind kind;
	} cases[] = {
		{0, "status", ValueKind::text},	     {4, "online", ValueKind::integer},
		{14, "voltage_ocv", ValueKind::integer}, {39, "capacity", ValueKind::integer},
		{42, "capacity_level", ValueKind::text}, {53, "type", ValueKind::text},
		{54, "scope", ValueKind::text},	      {55, "model_name", ValueKind::string},
		{57, "serial_number", ValueKind::string},
	};
	for (const auto &c : cases) {
		EXPECT_STREQ(property_names[c.prop], c.name);
		EXPECT_EQ(kind_of(c.prop), c.kind) << c.name;
	}
	for (int i = 0; i < property_count; i++)
		EXPECT_NE(property_names[i], nullptr) << i;
}

TEST(PowerSupplyRules, TextPropertiesShowTheirTables)
{
	EXPECT_STREQ(value_text(prop_status, 1), "Charging");
	EXPECT_STREQ(value_text(prop_status, 4), "Full");
	EXPECT_STREQ(value_text(prop_health, 8), "Safety timer expire");
	EXPECT_STREQ(value_text(prop_technology, 6), "LiMn");
	EXPECT_STREQ(value_text(prop_capacity_level, 1), "Critical");
	EXPECT_STREQ(value_text(prop_type, 7), "USB_ACA");
	EXPECT_STREQ(value_text(prop_scope, 2), "Device");
	EXPECT_STREQ(value_text(1, 1), "N/A");
	// Outside the table, or not a text property: no text.
	EXPECT_EQ(value_text(prop_status, 5), nullptr);
	EXPECT_EQ(value_text(prop_status, -1), nullptr);
	EXPECT_EQ(value_text(39, 1), nullptr);
}

TEST(PowerSupplyRules, SuppliedFromDecidesBeforeSuppliedTo)
{
	char ac[] = "ac", usb[] = "usb", bat[] = "bat";
	char *ac_feeds[] = {bat};
	char *bat_from_usb[] = {usb};
	// A lists B among the supplies it feeds.
	EXPECT_TRUE(feeds(ac, ac_feeds, 1, bat, nullptr, 0));
	EXPECT_FALSE(feeds(ac, ac_feeds, 1, usb, nullptr, 0));
	EXPECT_FALSE(feeds(ac, nullptr, 0, bat, nullptr, 0));
	// B's own list wins over A's.
	EXPECT_FALSE(feeds(ac, ac_feeds, 1, bat, bat_from_usb, 1));
	EXPECT_TRUE(feeds(usb, nullptr, 0, bat, bat_from_usb, 1));
	// Missing names never match.
	char *missing[] = {nullptr};
	EXPECT_FALSE(feeds(ac, missing, 1, bat, nullptr, 0));
	EXPECT_FALSE(feeds(nullptr, nullptr, 0, bat, missing, 1));
}
