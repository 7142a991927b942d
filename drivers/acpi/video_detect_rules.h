// Who drives the backlight: the capability bits of the ACPI video
// devices, the "acpi_backlight=" words and the decision among them.
#pragma once

#include <varno/types.h>

namespace acpi_video_rules {

inline constexpr long ACPI_VIDEO_OUTPUT_SWITCHING = 0x0001;
inline constexpr long ACPI_VIDEO_DEVICE_POSTING = 0x0002;
inline constexpr long ACPI_VIDEO_ROM_AVAILABLE = 0x0004;
inline constexpr long ACPI_VIDEO_BACKLIGHT = 0x0008;
inline constexpr long ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR = 0x0010;
inline constexpr long ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO = 0x0020;
inline constexpr long ACPI_VIDEO_BACKLIGHT_DMI_VENDOR = 0x0100;
inline constexpr long ACPI_VIDEO_BACKLIGHT_DMI_VIDEO = 0x0200;

// The methods a device has, as the recognition test reads them.
struct video_methods {
	bool dod, dos, vpo, gpd, spd, rom;
};

constexpr long video_device_bits(const video_methods &m)
{
	long bits = 0;
	if (m.dod || m.dos)
		bits |= ACPI_VIDEO_OUTPUT_SWITCHING;
	if (m.vpo && m.gpd && m.spd)
		bits |= ACPI_VIDEO_DEVICE_POSTING;
	if (m.rom)
		bits |= ACPI_VIDEO_ROM_AVAILABLE;
	return bits;
}

// The bit an "acpi_backlight=" word sets (0 for any other word).
constexpr long backlight_option_bits(const char *word)
{
	auto same = [](const char *a, const char *b) {
		while (*a && *a == *b) {
			a++;
			b++;
		}
		return *a == *b;
	};
	if (same(word, "vendor"))
		return ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR;
	if (same(word, "video"))
		return ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO;
	return 0;
}

// The option first (vendor beats video), then the machine's preference,
// then the firmware's own backlight control.
constexpr int backlight_support(long support)
{
	if (support & ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR)
		return 0;
	if (support & ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO)
		return 1;
	if (support & ACPI_VIDEO_BACKLIGHT_DMI_VENDOR)
		return 0;
	if (support & ACPI_VIDEO_BACKLIGHT_DMI_VIDEO)
		return 1;
	return (support & ACPI_VIDEO_BACKLIGHT) ? 1 : 0;
}

} // namespace acpi_video_rules
