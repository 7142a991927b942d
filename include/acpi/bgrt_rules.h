// The boot graphics resource table ("BGRT") and the checks the EFI
// start-up applies before it copies the firmware's logo.
#pragma once

#include <acpi/acbgrt.h>
#include <varno/types.h>

namespace bgrt_rules {

// A displayed bitmap of version 1 at a known address, in a whole table.
constexpr bool image_acceptable(const struct acpi_table_bgrt &tab, u32 table_length)
{
	return table_length >= sizeof(struct acpi_table_bgrt) && tab.version == 1 && tab.status == 1 &&
	       tab.image_type == 0 && tab.image_address != 0;
}

// The bitmap's file size: the little-endian word at byte 2 of its header.
inline constexpr unsigned int BMP_HEADER_BYTES = 6;
constexpr u32 image_size(const u8 (&header)[BMP_HEADER_BYTES])
{
	return static_cast<u32>(header[2]) | static_cast<u32>(header[3]) << 8 | static_cast<u32>(header[4]) << 16 |
	       static_cast<u32>(header[5]) << 24;
}

} // namespace bgrt_rules
