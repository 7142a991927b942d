// The firmware's boot logo as the EFI start-up keeps it: the BGRT and a
// copy of the image it points at.
#pragma once

#include <acpi/bgrt_rules.h>
#include <varno/types.h>

extern "C" {
// Null when the firmware gave no table, or one that was refused.
extern struct acpi_table_bgrt *bgrt_tab;
// The copied image, null when there is none, and its size in bytes.
extern void *bgrt_image;
extern size_t bgrt_image_size;

// Reads the firmware's BGRT and copies its image (EFI start-up).
void efi_bgrt_init(void);
// Takes tab (length bytes) as the table and copies its image: 0, -EINVAL
// for a table the checks refuse, -ENOMEM or -EIO.
int efi_bgrt_take(const struct acpi_table_bgrt *tab, u32 length);
// Forgets the table and the image (tests).
void efi_bgrt_forget(void);

// /sys/firmware/acpi/bgrt (drivers/acpi/bgrt.cpp): made from the kept
// table and image; -ENODEV without an image.
int bgrt_publish(void);
// Removes the directory (tests: the files otherwise stay for good).
void bgrt_unpublish(void);
}
