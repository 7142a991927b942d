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
constexpr acpi_object_type ACPI_TYPE_FIELD_UNIT = 5;
constexpr acpi_object_type ACPI_TYPE_DEVICE = 6;
constexpr acpi_object_type ACPI_TYPE_EVENT = 7;
constexpr acpi_object_type ACPI_TYPE_METHOD = 8;
constexpr acpi_object_type ACPI_TYPE_MUTEX = 9;
constexpr acpi_object_type ACPI_TYPE_REGION = 10;
constexpr acpi_object_type ACPI_TYPE_POWER = 11;
constexpr acpi_object_type ACPI_TYPE_PROCESSOR = 12;
constexpr acpi_object_type ACPI_TYPE_THERMAL = 13;
constexpr acpi_object_type ACPI_TYPE_BUFFER_FIELD = 14;
constexpr acpi_object_type ACPI_TYPE_DDB_HANDLE = 15;
constexpr acpi_object_type ACPI_TYPE_DEBUG_OBJECT = 16;
constexpr acpi_object_type ACPI_TYPE_EXTERNAL_MAX = 16;
// The interpreter's own kinds of node: fields of regions, bank and index
// fields, references, aliases and bare scopes.
constexpr acpi_object_type ACPI_TYPE_LOCAL_REGION_FIELD = 0x11;
constexpr acpi_object_type ACPI_TYPE_LOCAL_BANK_FIELD = 0x12;
constexpr acpi_object_type ACPI_TYPE_LOCAL_INDEX_FIELD = 0x13;
constexpr acpi_object_type ACPI_TYPE_LOCAL_REFERENCE = 0x14;
constexpr acpi_object_type ACPI_TYPE_LOCAL_ALIAS = 0x15;
constexpr acpi_object_type ACPI_TYPE_LOCAL_SCOPE = 0x1b;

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
	// A name in a package or a reference result: the node it names and
	// that node's type.
	struct {
		acpi_object_type type;
		acpi_object_type actual_type;
		acpi_handle handle;
	} reference;
	struct {
		acpi_object_type type;
		u32 proc_id;
		u64 pblk_address;
		u32 pblk_length;
	} processor;
	struct {
		acpi_object_type type;
		u32 system_level;
		u32 resource_order;
	} power_resource;
};

struct acpi_object_list {
	u32 count;
	union acpi_object *pointer;
};

// Room for a result: the caller's buffer of `length` bytes, or
// ACPI_ALLOCATE_BUFFER for one the kit allocates (freed with kfree).
struct acpi_buffer {
	acpi_size length;
	void *pointer;
};
constexpr acpi_size ACPI_ALLOCATE_BUFFER = static_cast<acpi_size>(-1);
constexpr acpi_size ACPI_NO_BUFFER = 0;

// The root of the namespace the interpreter loads from the firmware.
struct acpi_namespace_node;
extern "C" struct acpi_namespace_node acpi_gbl_root_node_struct;
inline acpi_handle const ACPI_ROOT_OBJECT = &acpi_gbl_root_node_struct;

// A device's identifiers as acpi_get_object_info gives them: strings
// with their length counting the NUL.
struct acpi_pnp_device_id {
	u32 length;
	char *string;
};
struct acpi_pnp_device_id_list {
	u32 count;
	u32 list_size; // bytes of the list with its strings
	struct acpi_pnp_device_id ids[1];
};

// What acpi_get_object_info found (the valid bits say which), in one
// allocation the caller frees with kfree.
struct acpi_device_info {
	u32 info_size;
	u32 name; // the four characters of the node's name
	acpi_object_type type;
	u8 param_count; // of a method
	u16 valid;	// ACPI_VALID_*
	u8 flags;	// ACPI_PCI_ROOT_BRIDGE
	u8 highest_dstates[4]; // _S1D.._S4D, 0xff when absent
	u8 lowest_dstates[5];  // _S0W.._S4W, 0xff when absent
	u32 current_status;    // _STA
	u64 address;	       // _ADR
	struct acpi_pnp_device_id hardware_id;
	struct acpi_pnp_device_id unique_id;
	struct acpi_pnp_device_id subsystem_id;
	struct acpi_pnp_device_id_list compatible_id_list;
};
constexpr u16 ACPI_VALID_STA = 0x0001;
constexpr u16 ACPI_VALID_ADR = 0x0002;
constexpr u16 ACPI_VALID_HID = 0x0004;
constexpr u16 ACPI_VALID_UID = 0x0008;
constexpr u16 ACPI_VALID_SUB = 0x0010;
constexpr u16 ACPI_VALID_CID = 0x0020;
constexpr u16 ACPI_VALID_SXDS = 0x0040;
constexpr u16 ACPI_VALID_SXWS = 0x0080;
constexpr u8 ACPI_PCI_ROOT_BRIDGE = 0x01;

// The start-up steps acpi_initialize_objects may skip.
constexpr u32 ACPI_FULL_INITIALIZATION = 0x00;
constexpr u32 ACPI_NO_DEVICE_INIT = 0x20;
constexpr u32 ACPI_NO_OBJECT_INIT = 0x40;

// An _OSI query's answer from the OS layer: (interface, whether the kit
// supports it) to the answer.
typedef u32 (*acpi_interface_handler)(const char *interface_name, u32 supported);
constexpr u8 ACPI_ENABLE_INTERFACES = 0x00;
constexpr u8 ACPI_DISABLE_INTERFACES = 0x01;
constexpr u8 ACPI_VENDOR_STRINGS = 0x04;
constexpr u8 ACPI_FEATURE_STRINGS = 0x08;
constexpr u8 ACPI_ENABLE_ALL_VENDOR_STRINGS = ACPI_ENABLE_INTERFACES | ACPI_VENDOR_STRINGS;
constexpr u8 ACPI_ENABLE_ALL_FEATURE_STRINGS = ACPI_ENABLE_INTERFACES | ACPI_FEATURE_STRINGS;
constexpr u8 ACPI_DISABLE_ALL_VENDOR_STRINGS = ACPI_DISABLE_INTERFACES | ACPI_VENDOR_STRINGS;
constexpr u8 ACPI_DISABLE_ALL_FEATURE_STRINGS = ACPI_DISABLE_INTERFACES | ACPI_FEATURE_STRINGS;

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
// The node's type (ACPI_TYPE_*); AE_BAD_PARAMETER for a handle that is
// not a node.
acpi_status acpi_get_type(acpi_handle object, acpi_object_type *out_type);
// The child of parent after child (the first for a null child) whose
// type is type (ACPI_TYPE_ANY for every type); AE_NOT_FOUND at the end.
acpi_status acpi_get_next_object(acpi_object_type type, acpi_handle parent, acpi_handle child,
				 acpi_handle *out_handle);
// Type, name and identifiers of a node (_HID, _UID, _CID, _ADR, _STA,
// _SxD, _SxW for a device) into *info, allocated: the caller kfrees it.
acpi_status acpi_get_object_info(acpi_handle object, struct acpi_device_info **info);

// Start-up of the interpreter: the predefined objects of the root
// (acpi_initialize_subsystem), the DSDT and every SSDT of the table
// directory (acpi_load_tables), then the devices' _STA and _INI
// (acpi_initialize_objects with ACPI_FULL_INITIALIZATION).
acpi_status acpi_initialize_subsystem(void);
acpi_status acpi_load_tables(void);
acpi_status acpi_initialize_objects(u32 flags);
// Loads one definition block from memory (a hot-plugged or test table);
// the table must stay until it is unloaded. acpi_unload_parent_table
// removes every node the table that made object's node created.
acpi_status acpi_load_table(struct acpi_table_header *table);
acpi_status acpi_unload_parent_table(acpi_handle object);

// The interfaces _OSI answers true for. AE_ALREADY_EXISTS for one
// installed twice, AE_NOT_EXIST for removing one not installed; one
// handler may see and change every answer.
acpi_status acpi_install_interface(const char *interface_name);
acpi_status acpi_remove_interface(const char *interface_name);
acpi_status acpi_install_interface_handler(acpi_interface_handler handler);
// Disables or enables a group of the predefined interfaces
// (ACPI_DISABLE_ALL_VENDOR_STRINGS and the others above).
acpi_status acpi_update_interfaces(u8 action);

// The interpreter's switches: AML stores to the Debug object are printed
// ("acpi.aml_debug_output"); a method without Return gives an integer 0
// and uninitialised locals read as 0 (slack); _OSI is created in the
// root; SSDTs are not loaded.
extern u8 acpi_gbl_enable_aml_debug_object;
extern u8 acpi_gbl_enable_interpreter_slack;
extern u8 acpi_gbl_create_osi_method;
extern u8 acpi_gbl_disable_ssdt_table_install;
extern u8 acpi_gbl_auto_serialize_methods;
extern u8 acpi_gbl_disable_auto_repair;
extern u8 acpi_gbl_copy_dsdt_locally;
// Integers are 32 bits wide while the DSDT's revision is below 2.
extern u8 acpi_gbl_integer_bit_width;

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
// acpi_get_data, with callback run on the data under the namespace lock
// before it is handed back (null for none).
acpi_status acpi_get_data_full(acpi_handle object, acpi_object_handler handler, void **data,
			       void (*callback)(void *));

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
