// The ACPI table manager: finds the root pointer, reads the root table
// into a directory, and hands out mapped tables by signature and
// instance. Works before any allocator exists, through early mappings.
#pragma once

#include <acpi/acrestyp.h>
#include <acpi/actbl.h>

// A namespace node as the rest of the kernel sees it.
typedef void *acpi_handle;

typedef u32 acpi_object_type;
constexpr acpi_object_type ACPI_TYPE_ANY = 0;
constexpr acpi_object_type ACPI_TYPE_INTEGER = 1;
constexpr acpi_object_type ACPI_TYPE_STRING = 2;
constexpr acpi_object_type ACPI_TYPE_BUFFER = 3;
constexpr acpi_object_type ACPI_TYPE_PACKAGE = 4;
constexpr acpi_object_type ACPI_TYPE_LOCAL_REFERENCE = 0x14;

// An evaluated object or a method argument.
union acpi_object {
	acpi_object_type type;
	struct {
		acpi_object_type type;
		u64 value;
	} integer;
	struct {
		acpi_object_type type;
		u32 length;
		u8 *pointer;
	} buffer;
};

struct acpi_object_list {
	u32 count;
	union acpi_object *pointer;
};

// Room for a result: the caller's buffer of `length` bytes.
struct acpi_buffer {
	acpi_size length;
	void *pointer;
};

// The forms of acpi_get_name.
constexpr u32 ACPI_FULL_PATHNAME = 0;
constexpr u32 ACPI_SINGLE_NAME = 1;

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

// The namespace (drivers/acpi/acpica/namespace.cpp).
// Evaluates the object `pathname` (one name segment) below handle into
// the caller's room in ret (null when no result is wanted): AE_NOT_FOUND
// for a missing object, AE_BAD_PARAMETER for no handle or no room.
acpi_status acpi_evaluate_object(acpi_handle handle, const char *pathname, struct acpi_object_list *args,
				 struct acpi_buffer *ret);
// The node's parent; AE_NULL_ENTRY above the root.
acpi_status acpi_get_parent(acpi_handle object, acpi_handle *out);
// The node's name (ACPI_SINGLE_NAME) or its full path ("\\_SB_.MEM0"),
// NUL-terminated into the caller's buffer; AE_BUFFER_OVERFLOW when it does
// not fit.
acpi_status acpi_get_name(acpi_handle object, u32 name_type, struct acpi_buffer *ret);
// Calls callback for each descriptor of the resource template `name`
// ("_CRS") of device, in order; AE_NOT_FOUND without one.
acpi_status acpi_walk_resources(acpi_handle device, const char *name, acpi_walk_resource_callback callback,
				void *context);
// Resolves pathname (one name segment) below parent; AE_NOT_FOUND when
// nothing has that name.
acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret_handle);
// Programs device with the resource template in in_buffer (records of
// struct acpi_resource ended by an end tag) through its "_SRS".
acpi_status acpi_set_current_resources(acpi_handle device, struct acpi_buffer *in_buffer);
// Widens a 16-, 32- or 64-bit address-space descriptor to the 64-bit
// form; AE_BAD_PARAMETER for any other descriptor.
acpi_status acpi_resource_to_address64(struct acpi_resource *resource, acpi_resource_address64 *out);
}

// Whether the firmware gave a FADT: the canonical copy stays zeroed
// without one.
inline bool acpi_gbl_FADT_loaded()
{
	return __builtin_memcmp(acpi_gbl_FADT.header.signature, ACPI_SIG_FADT, 4) == 0;
}
