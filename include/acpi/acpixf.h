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
constexpr acpi_object_type ACPI_TYPE_DEVICE = 6;
constexpr acpi_object_type ACPI_TYPE_LOCAL_REFERENCE = 0x14;

// "_STA" bits.
constexpr u64 ACPI_STA_DEVICE_PRESENT = 0x1;
constexpr u64 ACPI_STA_DEVICE_ENABLED = 0x2;
constexpr u64 ACPI_STA_DEVICE_UI = 0x4;
constexpr u64 ACPI_STA_DEVICE_FUNCTIONING = 0x8;

// An evaluated object or a method argument.
union acpi_object {
	acpi_object_type type;
	struct {
		acpi_object_type type;
		u64 value;
	} integer;
	struct {
		acpi_object_type type;
		u32 length;   // bytes, without the terminating NUL
		char *pointer;
	} string;
	struct {
		acpi_object_type type;
		u32 length;
		u8 *pointer;
	} buffer;
	// A method's package: the elements (and what they point to) stay the
	// method's; only the outer object belongs to the caller.
	struct {
		acpi_object_type type;
		u32 count;
		union acpi_object *elements;
	} package;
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

// Address spaces of operation regions, and the two kinds of access.
constexpr u8 ACPI_ADR_SPACE_GPIO = 8;
constexpr u32 ACPI_READ = 0;
constexpr u32 ACPI_WRITE = 1;

// The connection of a GPIO (or serial-bus) region access: the interpreter
// stores the current connection descriptor here, at the start of the
// handler's context, before it calls the handler. In this kit a
// descriptor is one struct acpi_resource record.
struct acpi_connection_info {
	u8 *connection;
	u16 length;
	u8 access_length;
};

// An operation-region handler: (function ACPI_READ or ACPI_WRITE, address,
// access width in bits, value read or to write, the context given at
// installation, the region's own context).
typedef acpi_status (*acpi_adr_space_handler)(u32 function, acpi_physical_address address, u32 bit_width,
					      u64 *value, void *handler_context, void *region_context);
// Called when a region of the space is made or removed; may be null.
typedef acpi_status (*acpi_adr_space_setup)(acpi_handle region_handle, u32 function, void *handler_context,
					    void **region_context);
// The tag of data attached to a node, run when the node is deleted.
typedef void (*acpi_object_handler)(acpi_handle object, void *data);

// Called for each device a walk finds; AE_CTRL_TERMINATE ends the walk
// (with success), another failure ends it with that status.
typedef acpi_status (*acpi_walk_callback)(acpi_handle object, u32 nesting_level, void *context,
					  void **return_value);
// A walk's depth without limit.
constexpr u32 ACPI_UINT32_MAX = 0xffffffffu;

// A handler of notifications on a node: (node, value, context).
typedef void (*acpi_notify_handler)(acpi_handle device, u32 value, void *context);
constexpr u32 ACPI_SYSTEM_NOTIFY = 0x1;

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
// The name of a status code ("AE_NOT_FOUND"), for messages.
const char *acpi_format_exception(acpi_status status);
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
// Resolves pathname (one name segment) below parent, or an absolute path
// ("\\_SB.GPO0", segments padded with '_') among the published nodes
// (parent ignored); AE_NOT_FOUND when nothing has that name.
acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret_handle);

// Calls callback for every published node whose "_HID" (an EISA id
// integer such as PNP0C02) is hid, in publication order. The callback may
// evaluate and walk the node but not publish or withdraw nodes.
acpi_status acpi_get_devices(const char *hid, acpi_walk_callback callback, void *context, void **return_value);

// Walks the published nodes below start_object, parents before children
// and siblings in publication order, to max_depth levels (1: the direct
// children). Each node is a device here (the kit's nodes carry no other
// type), so a walk of ACPI_TYPE_ANY or ACPI_TYPE_DEVICE sees them all and
// one of another type sees none. descending_callback runs on the way
// down, ascending_callback (either may be null) on the way back up; a
// descending AE_CTRL_DEPTH skips the node's subtree, AE_CTRL_TERMINATE
// ends the walk with success and any other failure ends it with that
// status. The callbacks may evaluate nodes and look at their data.
acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start_object, u32 max_depth,
				acpi_walk_callback descending_callback, acpi_walk_callback ascending_callback,
				void *context, void **return_value);

// Data attached to a node, one item per handler (drivers/acpi/acpica/nsdata.cpp):
// AE_ALREADY_EXISTS for a second attachment under one handler,
// AE_NOT_FOUND when there is none.
acpi_status acpi_attach_data(acpi_handle object, acpi_object_handler handler, void *data);
acpi_status acpi_detach_data(acpi_handle object, acpi_object_handler handler);
acpi_status acpi_get_data(acpi_handle object, acpi_object_handler handler, void **data);

// Notification handlers of a node (drivers/acpi/acpica/evxface.cpp): one
// system handler per node (AE_ALREADY_EXISTS); removal names the handler
// installed (AE_BAD_PARAMETER otherwise). acpi_ev_queue_notify_request
// delivers a notification to the node's handler (AE_NOT_EXIST without
// one); with no interpreter it is how firmware events are brought in.
acpi_status acpi_install_notify_handler(acpi_handle device, u32 handler_type, acpi_notify_handler handler,
					void *context);
acpi_status acpi_remove_notify_handler(acpi_handle device, u32 handler_type, acpi_notify_handler handler);
acpi_status acpi_ev_queue_notify_request(acpi_handle device, u32 value);

// Operation-region handlers of a node and space (drivers/acpi/acpica/evregion.cpp):
// one per node and space (AE_ALREADY_EXISTS); removal names the handler
// installed (AE_NOT_EXIST otherwise).
acpi_status acpi_install_address_space_handler(acpi_handle device, u8 space_id, acpi_adr_space_handler handler,
					       acpi_adr_space_setup setup, void *context);
acpi_status acpi_remove_address_space_handler(acpi_handle device, u8 space_id, acpi_adr_space_handler handler);
// The interpreter's access to a region of `space_id` below `device`
// through the connection descriptor `connection` (null for none): stores
// the connection in the handler's context for GPIO spaces, then calls the
// handler. AE_NOT_EXIST when no handler is installed.
acpi_status acpi_ev_address_space_dispatch(acpi_handle device, u8 space_id, u32 function,
					   acpi_physical_address address, u32 bit_width, u64 *value,
					   u8 *connection, u16 connection_length);
// Converts a connection descriptor into a resource record the caller
// frees with kfree; AE_AML_BAD_RESOURCE_LENGTH for a malformed one.
acpi_status acpi_buffer_to_resource(u8 *aml_buffer, u16 aml_buffer_length, struct acpi_resource **resource_ptr);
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
