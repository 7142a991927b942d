// The backlight decision and the LPSS latency tolerance words.
#include <gtest/gtest.h>

#include "../../drivers/acpi/acpi_lpss_rules.h"
#include "../../drivers/acpi/video_detect_rules.h"

namespace {

using namespace acpi_video_rules;

TEST(acpi_video_rules, device_bits_by_method)
{
	EXPECT_EQ(video_device_bits({}), 0);
	EXPECT_EQ(video_device_bits({.dod = true}), ACPI_VIDEO_OUTPUT_SWITCHING);
	EXPECT_EQ(video_device_bits({.dos = true}), ACPI_VIDEO_OUTPUT_SWITCHING);
	EXPECT_EQ(video_device_bits({.vpo = true, .gpd = true}), 0);
	EXPECT_EQ(video_device_bits({.vpo = true, .gpd = true, .spd = true}), ACPI_VIDEO_DEVICE_POSTING);
	EXPECT_EQ(video_device_bits({.rom = true}), ACPI_VIDEO_ROM_AVAILABLE);
}

TEST(acpi_video_rules, option_then_machine_then_firmware)
{
	struct Case {
		long support;
		int answer;
	} cases[] = {
		{0, 0},
		{ACPI_VIDEO_BACKLIGHT, 1},
		{ACPI_VIDEO_BACKLIGHT | ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR, 0},
		{ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO | ACPI_VIDEO_BACKLIGHT_DMI_VENDOR, 1},
		{ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO | ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR, 0},
		{ACPI_VIDEO_BACKLIGHT | ACPI_VIDEO_BACKLIGHT_DMI_VENDOR, 0},
		{ACPI_VIDEO_BACKLIGHT_DMI_VIDEO, 1},
		{ACPI_VIDEO_BACKLIGHT_DMI_VENDOR | ACPI_VIDEO_BACKLIGHT_DMI_VIDEO, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(backlight_support(c.support), c.answer) << std::hex << c.support;
	EXPECT_EQ(backlight_option_bits("vendor"), ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR);
	EXPECT_EQ(backlight_option_bits("video"), ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO);
	EXPECT_EQ(backlight_option_bits("videos"), 0);
	EXPECT_EQ(backlight_option_bits(""), 0);
}

TEST(acpi_lpss_rules, latency_tolerance_words)
{
	using namespace acpi_lpss_rules;
	// 5000 us: 32 us units, the largest value, no requirement flag.
	EXPECT_EQ(ltr_register_value(0, 5000), 0xc00u | 1023u);
	EXPECT_EQ(ltr_register_value(0, 3000), 0xc00u | 1023u);
	// 2000 us: 62 in 32 us units with the flag.
	EXPECT_EQ(ltr_register_value(0, 2000), 0xc00u | 0x8000u | 62u);
	// 500 us: 1 us units with the flag.
	EXPECT_EQ(ltr_register_value(0, 500), 0x800u | 0x8000u | 500u);
	EXPECT_EQ(ltr_register_value(0, 1023), 0x800u | 0x8000u | 1023u);
	EXPECT_EQ(ltr_register_value(0, 1024), 0xc00u | 0x8000u | 32u);
	// The upper half stays.
	EXPECT_EQ(ltr_register_value(0xabcd1234u, 500), 0xabcd0000u | 0x800u | 0x8000u | 500u);
	EXPECT_TRUE(clock_needs_default(0));
	EXPECT_FALSE(clock_needs_default(0x10002));
}

} // namespace
