// The GPIO ACPI binding's arithmetic: the interrupt flags of an event by
// trigger and polarity, the names of event methods, and the pins and
// value bits of an operation-region access.
#include <gtest/gtest.h>

#include <cstring>

#include "../../drivers/gpio/gpiolib-acpi_rules.h"

namespace {

using namespace acpi_gpio_rules;

TEST(acpi_gpio_event, flags_are_one_shot_with_the_level_or_edges_of_the_descriptor)
{
	struct Case {
		u8 triggering, polarity;
		unsigned long flags;
	};
	const Case cases[] = {
		{0, 0, 0x2000 | 0x4}, // level, active high
		{0, 1, 0x2000 | 0x8}, // level, active low
		{0, 2, 0x2000 | 0x8}, // level, both: low level
		{1, 0, 0x2000 | 0x1}, // edge, active high: rising
		{1, 1, 0x2000 | 0x2}, // edge, active low: falling
		{1, 2, 0x2000 | 0x3}, // edge, both edges
	};
	for (const Case &c : cases)
		EXPECT_EQ(event_irqflags(c.triggering, c.polarity), c.flags) << int(c.triggering) << int(c.polarity);
}

TEST(acpi_gpio_event, methods_are_named_after_trigger_and_pin_up_to_255)
{
	struct Case {
		unsigned pin;
		u8 triggering;
		const char *name; // null: no named method, "_EVT" serves
	};
	const Case cases[] = {
		{0x1a, 1, "_E1A"}, {0x1a, 0, "_L1A"}, {0, 1, "_E00"}, {255, 0, "_LFF"},
		{9, 1, "_E09"},	   {256, 1, nullptr}, {300, 0, nullptr},
	};
	for (const Case &c : cases) {
		char name[5] = "????";
		const bool named = event_method_name(c.pin, c.triggering, name);
		EXPECT_EQ(named, c.name != nullptr) << c.pin;
		if (c.name)
			EXPECT_STREQ(name, c.name);
		else
			EXPECT_STREQ(name, "????");
	}
}

TEST(acpi_gpio_region, an_access_covers_its_width_from_its_address_within_the_table)
{
	EXPECT_EQ(region_end(3, 0, 3), 3u);
	EXPECT_EQ(region_end(3, 0, 8), 3u);
	EXPECT_EQ(region_end(8, 2, 1), 3u);
	EXPECT_EQ(region_end(8, 7, 4), 8u);
	// The sum is taken in 16 bits, as the interpreter passes it.
	EXPECT_EQ(region_end(8, 0xffff, 2), 1u);
	EXPECT_EQ(region_end(0, 0, 1), 0u);
}

TEST(acpi_gpio_region, value_bits_past_64_read_as_zero_and_are_not_written)
{
	EXPECT_EQ(region_bit(0b101, 0), 1);
	EXPECT_EQ(region_bit(0b101, 1), 0);
	EXPECT_EQ(region_bit(~0ULL, 63), 1);
	EXPECT_EQ(region_bit(~0ULL, 64), 0);
	EXPECT_EQ(region_bit(~0ULL, 1000), 0);
	EXPECT_EQ(region_put_bit(0, 2, 1), 0b100ULL);
	EXPECT_EQ(region_put_bit(0b100, 2, 0), 0b100ULL); // a read only ORs bits in
	EXPECT_EQ(region_put_bit(0, 63, 1), 1ULL << 63);
	EXPECT_EQ(region_put_bit(0, 64, 1), 0ULL);
}

} // namespace
