// Who drives the display backlight: the ACPI video extensions of the
// graphics device or a vendor's platform driver.
#pragma once

#include <acpi/acpixf.h>

extern "C" {
// The capability bits of one device by the video methods it has (0 for
// a device that is not a display adapter).
long acpi_is_video_device(acpi_handle handle);
// Without a handle: the bits of every video device behind a PCI device,
// collected once; with one: the bits of the devices below it.
long acpi_video_get_capabilities(acpi_handle graphics_handle);
void acpi_video_caps_check(void);
// Non-zero: the ACPI video interface should drive the backlight.
int acpi_video_backlight_support(void);
void acpi_video_dmi_promote_vendor(void);
void acpi_video_dmi_demote_vendor(void);
// Whether the firmware was told it runs on Windows 8 or later.
bool acpi_osi_is_win8(void);
// Forgets the collected bits (in-kernel tests).
void acpi_video_detect_reset(long support);
}
