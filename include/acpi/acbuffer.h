// The physical location of a device ("_PLD") as the kit decodes it from
// the firmware's buffer of packed bit fields.
#pragma once

#include <acpi/actbl.h>
#include <varno/types.h>

struct acpi_pld_info {
	u8 revision;
	u8 ignore_color;
	u32 color; // 24-bit RGB
	u16 width;
	u16 height;
	u8 user_visible;
	u8 dock;
	u8 lid;
	u8 panel;
	u8 vertical_position;
	u8 horizontal_position;
	u8 shape;
	u8 group_orientation;
	u8 group_token;
	u8 group_position;
	u8 bay;
	u8 ejectable;
	u8 ospm_eject_required;
	u8 cabinet_number;
	u8 card_cage_number;
	u8 reference;
	u8 rotation;
	u8 order;
	u8 reserved;
	u16 vertical_offset;   // revision 2 and later
	u16 horizontal_offset; // revision 2 and later
};

// The size of a revision-1 buffer, and of revision 2 and later.
inline constexpr u32 ACPI_PLD_REV1_BUFFER_SIZE = 16;
inline constexpr u32 ACPI_PLD_REV2_BUFFER_SIZE = 20;

extern "C" {
// Decodes a "_PLD" buffer of at least 16 bytes into a record the caller
// frees with kfree: AE_BAD_PARAMETER for a short buffer, AE_NO_MEMORY.
acpi_status acpi_decode_pld_buffer(u8 *in_buffer, acpi_size length, struct acpi_pld_info **return_buffer);
}
