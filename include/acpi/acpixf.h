// The ACPI table manager: finds the root pointer, reads the root table
// into a directory, and hands out mapped tables by signature and
// instance. Works before any allocator exists, through early mappings.
#pragma once

#include <acpi/actbl.h>

extern "C" {
// The FADT, copied into a zeroed canonical record of the current layout;
// for a revision-1 table the extended register blocks are filled in from
// the legacy 32-bit block addresses.
extern struct acpi_table_fadt acpi_gbl_FADT;
// Checksums of tables are checked when they are first mapped.
extern bool acpi_gbl_verify_table_checksum;
// The XSDT is ignored in favour of the RSDT ("acpi=rsdt").
extern bool acpi_gbl_do_not_use_xsdt;

// Reads the root table found through acpi_os_get_root_pointer into
// initial_table_array (max_table_count entries). allow_resize must be
// false: the directory never grows.
acpi_status acpi_initialize_tables(struct acpi_table_desc *initial_table_array, u32 max_table_count,
				   u8 allow_resize);
// Scans the EBDA's first KiB and the BIOS area 0xE0000-0xFFFFF for a root
// pointer with valid checksums; stores its physical address.
acpi_status acpi_find_root_pointer(acpi_physical_address *table_address);
// The instance-th table (1-based) with the signature, mapped early; the
// caller releases it with early_acpi_os_unmap_memory(table, size).
acpi_status acpi_get_table_with_size(const char *signature, u32 instance,
				     struct acpi_table_header **out_table, acpi_size *tbl_size);
acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out_table);
acpi_status acpi_get_table_by_index(u32 table_index, struct acpi_table_header **out_table);
// Number of tables in the directory.
u32 acpi_tb_table_count(void);
// Byte sum of a buffer.
u8 acpi_tb_checksum(const u8 *buffer, u32 length);
// Forgets the directory (tests, and a failed initialisation).
void acpi_tb_terminate(void);
}
