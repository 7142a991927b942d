// The raw SMBIOS view's readers of one structure, for its tests: they run
// on any structure the table walk hands out.
#pragma once

#include <varno/dmi.h>
#include <varno/types.h>

extern "C" {
// The text of the type-15 field file name ("%u\n") into buf (a page);
// -EIO when the structure is too short to hold the log header, -EINVAL
// for an unknown name.
ssize_t dmi_sysfs_sel_field_text(const struct dmi_header *dh, const char *name, char *buf);
// Reads count bytes of the log area from pos through the access method
// the structure declares: the bytes copied (0 at or past the area's end)
// or -EIO.
ssize_t dmi_sel_raw_read_helper(const struct dmi_header *dh, char *buf, loff_t pos, size_t count);

int dmi_sysfs_init(void);
void dmi_sysfs_exit(void);
}
