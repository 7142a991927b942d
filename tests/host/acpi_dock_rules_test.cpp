// A docking station's kind from its flags and the second during which a
// dock attempt counts as in progress.
#include <gtest/gtest.h>

#include "../../drivers/acpi/dock_rules.h"

namespace {

namespace d = acpi_dock_rules;

TEST(acpi_dock_rules, type_by_flags_in_order)
{
	EXPECT_STREQ(d::type_name(d::DOCK_IS_DOCK | d::DOCK_IS_ATA), "dock_station");
	EXPECT_STREQ(d::type_name(d::DOCK_IS_ATA | d::DOCK_IS_BAT), "ata_bay");
	EXPECT_STREQ(d::type_name(d::DOCK_IS_BAT), "battery_bay");
	EXPECT_STREQ(d::type_name(d::DOCK_DOCKING | d::DOCK_UNDOCKING), "unknown");
}

TEST(acpi_dock_rules, in_progress_while_docking_and_for_a_second)
{
	constexpr unsigned long hz = 250;
	EXPECT_TRUE(d::in_progress(d::DOCK_DOCKING, 10000, 0, hz));
	EXPECT_TRUE(d::in_progress(0, 1000 + hz - 1, 1000, hz));
	EXPECT_FALSE(d::in_progress(0, 1000 + hz, 1000, hz));
	// A new station starts one second back: not in progress.
	EXPECT_FALSE(d::in_progress(0, 5, 5 - hz, hz));
	// Across a wrap of the tick counter.
	EXPECT_TRUE(d::in_progress(0, 10, static_cast<unsigned long>(-20), hz));
}

} // namespace
