// The boot graphics resource table ("BGRT") as the firmware lays it out.
#pragma once

#include <acpi/actbl.h>
#include <varno/types.h>

#define ACPI_SIG_BGRT "BGRT"

struct __attribute__((packed)) acpi_table_bgrt {
	struct acpi_table_header header;
	u16 version;
	u8 status;     // bit 0: the image is displayed
	u8 image_type; // 0: bitmap
	u64 image_address;
	u32 image_offset_x;
	u32 image_offset_y;
};
static_assert(sizeof(acpi_table_bgrt) == 56);
static_assert(__builtin_offsetof(acpi_table_bgrt, version) == 36);
static_assert(__builtin_offsetof(acpi_table_bgrt, status) == 38);
static_assert(__builtin_offsetof(acpi_table_bgrt, image_type) == 39);
static_assert(__builtin_offsetof(acpi_table_bgrt, image_address) == 40);
static_assert(__builtin_offsetof(acpi_table_bgrt, image_offset_x) == 48);
static_assert(__builtin_offsetof(acpi_table_bgrt, image_offset_y) == 52);
