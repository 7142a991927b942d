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


// Address spaces of operation regions, and the two kinds of access.
constexpr u8 ACPI_ADR_SPACE_GPIO = 8;
constexpr u32 ACPI_READ = 0;
constexpr u32 ACPI_WRITE = 1;

// The connection of a GPIO (or serial-bus) region access: the interpreter
// stores the current connection descriptor here, at the start of the
// handler's context, before it calls the handler (acpi_buffer_to_resource
// converts it).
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
// A copy of the header of the instance-th table with the signature; no
// mapping is left behind.
acpi_status acpi_get_table_header(const char *signature, u32 instance, struct acpi_table_header *out_table_header);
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
// Unloads every table's objects (a start-up that failed); the predefined
// objects stay.
acpi_status acpi_terminate(void);
// Loads one definition block from memory (a hot-plugged or test table);
// the table must stay until it is unloaded. acpi_unload_parent_table
// removes every node the table that made object's node created.
acpi_status acpi_load_table(struct acpi_table_header *table);
acpi_status acpi_unload_parent_table(acpi_handle object);

// The interpreter's switches (the OS layer's are in <acpi/acpiosxf.h>):
// AML stores to the Debug object are printed ("acpi.aml_debug_output");
// a method without Return gives an integer 0 and uninitialised locals
// read as 0 (slack); the DSDT is copied (it always is here).
extern u8 acpi_gbl_enable_aml_debug_object;
extern u8 acpi_gbl_enable_interpreter_slack;
extern u8 acpi_gbl_copy_dsdt_locally;
// Integers are 32 bits wide while the DSDT's revision is below 2.
extern u8 acpi_gbl_integer_bit_width;

// Calls callback for each descriptor of the resource template `name`
// ("_CRS", "_PRS", "_AEI", "_DMA") of device, in order; AE_NOT_FOUND
// without one, the conversion's error for a malformed template. A
// callback's AE_CTRL_TERMINATE ends the walk with success, another
// failure ends it with that status.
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
// system (values up to 0x7f) and one device handler (0x80 and up) per
// node (AE_ALREADY_EXISTS), and on ACPI_ROOT_OBJECT one of each that sees
// every node's notifications; removal names the handler installed
// (AE_BAD_PARAMETER otherwise) and waits for deliveries queued before it.
// acpi_ev_queue_notify_request (the Notify opcode's path) queues a
// delivery on the OS layer's notify queue, the root's handler first
// (AE_NOT_EXIST when no handler would see it).
acpi_status acpi_install_notify_handler(acpi_handle device, u32 handler_type, acpi_notify_handler handler,
					void *context);
acpi_status acpi_remove_notify_handler(acpi_handle device, u32 handler_type, acpi_notify_handler handler);
acpi_status acpi_ev_queue_notify_request(acpi_handle device, u32 value);

// Operation-region handlers of a node and space (drivers/acpi/acpica/evregion.cpp):
// one per node and space (AE_ALREADY_EXISTS); ACPI_DEFAULT_HANDLER installs
// the kit's own for SystemMemory, SystemIO and PCI_Config. Installing runs
// _REG (space, 1) of the devices below whose regions the handler serves,
// removal _REG (space, 0); removal names the handler installed
// (AE_NOT_EXIST otherwise).
acpi_status acpi_install_address_space_handler(acpi_handle device, u8 space_id, acpi_adr_space_handler handler,
					       acpi_adr_space_setup setup, void *context);
acpi_status acpi_remove_address_space_handler(acpi_handle device, u8 space_id, acpi_adr_space_handler handler);
// The interpreter's access to a region of `space_id` below `device`
// through the connection descriptor `connection` (null for none): finds
// the handler nearest above device (the root's last), stores the
// connection in the handler's context for GPIO spaces, then calls the
// handler. AE_NOT_EXIST when no handler serves the space there.
acpi_status acpi_ev_address_space_dispatch(acpi_handle device, u8 space_id, u32 function,
					   acpi_physical_address address, u32 bit_width, u64 *value,
					   u8 *connection, u16 connection_length);
// Converts a connection descriptor (one AML descriptor, or a record a
// built connection hands over) into a resource record the caller frees
// with kfree; AE_AML_BAD_RESOURCE_LENGTH for a malformed one.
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

// ---------------------------------------------------------------------
// Resources, hardware and events of the kit (drivers/acpi/acpica/rs*,
// hw*, ev*).
// ---------------------------------------------------------------------

// acpi_enable_subsystem's steps that may be skipped (with the two of
// acpi_initialize_objects, ACPI_NO_DEVICE_INIT and ACPI_NO_OBJECT_INIT).
constexpr u32 ACPI_NO_ADDRESS_SPACE_INIT = 0x01;
constexpr u32 ACPI_NO_HARDWARE_INIT = 0x02;
constexpr u32 ACPI_NO_EVENT_INIT = 0x04;
constexpr u32 ACPI_NO_HANDLER_INIT = 0x08;
constexpr u32 ACPI_NO_ACPI_ENABLE = 0x10;

// The fixed events, in the order of their status and enable bits.
constexpr u32 ACPI_EVENT_PMTIMER = 0;
constexpr u32 ACPI_EVENT_GLOBAL = 1;
constexpr u32 ACPI_EVENT_POWER_BUTTON = 2;
constexpr u32 ACPI_EVENT_SLEEP_BUTTON = 3;
constexpr u32 ACPI_EVENT_RTC = 4;
constexpr u32 ACPI_EVENT_MAX = 4;
constexpr u32 ACPI_NUM_FIXED_EVENTS = ACPI_EVENT_MAX + 1;

// What acpi_get_event_status and acpi_get_gpe_status report.
typedef u32 acpi_event_status;
constexpr acpi_event_status ACPI_EVENT_FLAG_DISABLED = 0x00;
constexpr acpi_event_status ACPI_EVENT_FLAG_ENABLED = 0x01;	 // enabled for run time
constexpr acpi_event_status ACPI_EVENT_FLAG_WAKE_ENABLED = 0x02; // enabled for wake-up
constexpr acpi_event_status ACPI_EVENT_FLAG_SET = 0x04;	 // its status bit is set
constexpr acpi_event_status ACPI_EVENT_FLAG_HAS_HANDLER = 0x08;	 // a handler or method serves it

// A fixed-event handler: runs in interrupt context; returns
// ACPI_INTERRUPT_HANDLED or ACPI_INTERRUPT_NOT_HANDLED.
typedef u32 (*acpi_event_handler)(void *context);
constexpr u32 ACPI_INTERRUPT_NOT_HANDLED = 0x00;
constexpr u32 ACPI_INTERRUPT_HANDLED = 0x01;
// A GPE handler's result may ask for the GPE to be enabled again (a
// level GPE stays disabled until acpi_finish_gpe otherwise).
constexpr u32 ACPI_REENABLE_GPE = 0x80;
typedef u32 (*acpi_gpe_handler)(acpi_handle gpe_device, u32 gpe_number, void *context);

// How a GPE is triggered (acpi_install_gpe_handler's type).
constexpr u32 ACPI_GPE_EDGE_TRIGGERED = 0x00;
constexpr u32 ACPI_GPE_LEVEL_TRIGGERED = 0x08;
// acpi_set_gpe / acpi_set_gpe_wake_mask actions.
constexpr u8 ACPI_GPE_ENABLE = 0;
constexpr u8 ACPI_GPE_DISABLE = 1;
constexpr u8 ACPI_GPE_CONDITIONAL_ENABLE = 2;

// The global event handler (one at a time): every GPE and fixed event
// the SCI handler dispatches, in interrupt context. device is the GPE's
// block device (null for the FADT's blocks and for fixed events).
constexpr u32 ACPI_EVENT_TYPE_GPE = 0;
constexpr u32 ACPI_EVENT_TYPE_FIXED = 1;
typedef void (*acpi_gbl_event_handler)(u32 event_type, acpi_handle device, u32 event_number, void *context);

// Table events passed to the table handler.
constexpr u32 ACPI_TABLE_EVENT_LOAD = 0;
constexpr u32 ACPI_TABLE_EVENT_UNLOAD = 1;
typedef acpi_status (*acpi_table_handler)(u32 event, void *table, void *context);

// Bit registers of the fixed hardware (acpi_read_bit_register): the
// status and enable bits of PM1, the control bits of PM1 and PM2.
enum : u32 {
	ACPI_BITREG_TIMER_STATUS = 0x00,
	ACPI_BITREG_BUS_MASTER_STATUS,
	ACPI_BITREG_GLOBAL_LOCK_STATUS,
	ACPI_BITREG_POWER_BUTTON_STATUS,
	ACPI_BITREG_SLEEP_BUTTON_STATUS,
	ACPI_BITREG_RT_CLOCK_STATUS,
	ACPI_BITREG_WAKE_STATUS,
	ACPI_BITREG_PCIEXP_WAKE_STATUS,
	ACPI_BITREG_TIMER_ENABLE,
	ACPI_BITREG_GLOBAL_LOCK_ENABLE,
	ACPI_BITREG_POWER_BUTTON_ENABLE,
	ACPI_BITREG_SLEEP_BUTTON_ENABLE,
	ACPI_BITREG_RT_CLOCK_ENABLE,
	ACPI_BITREG_PCIEXP_WAKE_DISABLE,
	ACPI_BITREG_SCI_ENABLE,
	ACPI_BITREG_BUS_MASTER_RLD,
	ACPI_BITREG_GLOBAL_LOCK_RELEASE,
	ACPI_BITREG_SLEEP_TYPE,
	ACPI_BITREG_SLEEP_ENABLE,
	ACPI_BITREG_ARB_DISABLE,
	ACPI_BITREG_MAX = ACPI_BITREG_ARB_DISABLE,
};

// The sleep states.
constexpr u8 ACPI_STATE_S0 = 0;
constexpr u8 ACPI_STATE_S1 = 1;
constexpr u8 ACPI_STATE_S2 = 2;
constexpr u8 ACPI_STATE_S3 = 3;
constexpr u8 ACPI_STATE_S4 = 4;
constexpr u8 ACPI_STATE_S5 = 5;
constexpr u8 ACPI_S_STATES_MAX = ACPI_STATE_S5;

// The PM timer's rate.
constexpr u32 ACPI_PM_TIMER_FREQUENCY = 3579545;

// Address spaces of the generic address structures and regions.
constexpr u8 ACPI_ADR_SPACE_PCI_CONFIG = 2;
constexpr u8 ACPI_ADR_SPACE_EC = 3;
constexpr u8 ACPI_ADR_SPACE_SMBUS = 4;
constexpr u8 ACPI_ADR_SPACE_CMOS = 5;
constexpr u8 ACPI_ADR_SPACE_PCI_BAR_TARGET = 6;
constexpr u8 ACPI_ADR_SPACE_IPMI = 7;
constexpr u8 ACPI_ADR_SPACE_GSBUS = 9;
constexpr u8 ACPI_ADR_SPACE_FIXED_HARDWARE = 0x7f;
// The handler the kit provides itself, for acpi_install_address_space_handler.
#define ACPI_DEFAULT_HANDLER nullptr
// The region's setup calls: made (with its handler) and removed.
constexpr u32 ACPI_REGION_ACTIVATE = 0;
constexpr u32 ACPI_REGION_DEACTIVATE = 1;
// The _REG argument: the space is available / no longer available.
constexpr u32 ACPI_REG_DISCONNECT = 0;
constexpr u32 ACPI_REG_CONNECT = 1;

// Notification handler kinds: system (values 0x00-0x7f), device (0x80
// and up), or both.
constexpr u32 ACPI_DEVICE_NOTIFY = 0x2;
constexpr u32 ACPI_ALL_NOTIFY = ACPI_SYSTEM_NOTIFY | ACPI_DEVICE_NOTIFY;
constexpr u32 ACPI_MAX_SYS_NOTIFY = 0x7f;

// One _PRT entry as acpi_get_irq_routing_table gives it: records of
// `length` bytes (a multiple of 8) one after another, ended by one of
// length 0. source is the link's path, "" for a global interrupt (then
// source_index is the GSI).
struct acpi_pci_routing_table {
	u32 length;
	u32 pin;     // 0 = INTA .. 3 = INTD
	u64 address; // device << 16 | 0xffff
	u32 source_index;
	char source[4]; // NUL-terminated, as long as the record allows
};
static_assert(sizeof(struct acpi_pci_routing_table) == 24);
static_assert(__builtin_offsetof(struct acpi_pci_routing_table, address) == 8);
static_assert(__builtin_offsetof(struct acpi_pci_routing_table, source) == 20);

// The FACS as the kit maps it (null when the firmware has none).
struct acpi_table_facs;

extern "C" {
// --- Start-up ---
// Switches to ACPI mode, sets up the FACS and the global lock, the fixed
// events and GPE blocks, the SCI handler and the default address-space
// handlers, each unless its ACPI_NO_* flag is given.
acpi_status acpi_enable_subsystem(u32 flags);
// Undoes acpi_enable_subsystem (acpi_terminate's hardware half): every
// GPE and fixed event off, the SCI handler removed.
acpi_status acpi_ev_terminate(void);
// ACPI mode through SMI_CMD (waiting, bounded, for SCI_EN), and back.
acpi_status acpi_enable(void);
acpi_status acpi_disable(void);
// The FACS the kit found (null without one).
extern struct acpi_table_facs *acpi_gbl_FACS;

// --- Registers ---
// A generic address structure's register (SystemIO or SystemMemory, up
// to 64 bits): AE_BAD_PARAMETER for another space or an unaligned width,
// AE_BAD_ADDRESS for address 0.
acpi_status acpi_read(u64 *value, struct acpi_generic_address *reg);
acpi_status acpi_write(u64 value, struct acpi_generic_address *reg);
// One ACPI_BITREG_* field of PM1 (both halves combined) or PM2.
acpi_status acpi_read_bit_register(u32 register_id, u32 *return_value);
acpi_status acpi_write_bit_register(u32 register_id, u32 value);
// The PM timer: its count, its width in bits (24 or 32), and the time in
// microseconds between two counts (one wrap allowed). AE_SUPPORT without
// a timer.
acpi_status acpi_get_timer(u32 *ticks);
acpi_status acpi_get_timer_resolution(u32 *resolution);
acpi_status acpi_get_timer_duration(u32 start_ticks, u32 end_ticks, u32 *time_elapsed);
// Writes the FADT reset value to the reset register (SystemIO,
// SystemMemory or PCI_Config); AE_NOT_EXIST when the FADT has none.
acpi_status acpi_reset(void);

// --- Sleep states ---
// The SLP_TYPa/b values of \_Sx_ through the interpreter; AE_NOT_FOUND
// when the state is not defined, AE_AML_OPERAND_TYPE/_VALUE for a
// malformed package.
acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *slp_typ_a, u8 *slp_typ_b);
// _PTS and _SST before a sleep state; the sleep type values are kept.
acpi_status acpi_enter_sleep_state_prep(u8 sleep_state);
// Clears the wake status, arms the wake GPEs, writes SLP_TYP and SLP_EN.
// S1 waits for WAK_STS; S5 does not return on real hardware.
acpi_status acpi_enter_sleep_state(u8 sleep_state);
// After waking: SLP_TYP of S0, _SST (waking), the GPEs of run time.
acpi_status acpi_leave_sleep_state_prep(u8 sleep_state);
// _WAK, _SST (working), the run-time GPEs, the fixed-event bits.
acpi_status acpi_leave_sleep_state(u8 sleep_state);
// The real-mode waking vector in the FACS (0 clears it).
acpi_status acpi_set_firmware_waking_vector(acpi_physical_address physical_address);

// --- Fixed events ---
acpi_status acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context);
acpi_status acpi_remove_fixed_event_handler(u32 event, acpi_event_handler handler);
acpi_status acpi_enable_event(u32 event, u32 flags);
acpi_status acpi_disable_event(u32 event, u32 flags);
acpi_status acpi_clear_event(u32 event);
acpi_status acpi_get_event_status(u32 event, acpi_event_status *event_status);

// --- General-purpose events ---
// gpe_device is null for the FADT's GPE0/GPE1 blocks (numbered from 0
// and from GPE1_BASE) or the node of a GPE block device. AE_BAD_PARAMETER
// for a GPE no block holds.
acpi_status acpi_enable_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_disable_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_set_gpe(acpi_handle gpe_device, u32 gpe_number, u8 action);
acpi_status acpi_clear_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_get_gpe_status(acpi_handle gpe_device, u32 gpe_number, acpi_event_status *event_status);
// Marks the GPE as one that wakes the system for wake_device (whose
// notify handlers get ACPI_NOTIFY_DEVICE_WAKE when it has no method).
acpi_status acpi_setup_gpe_for_wake(acpi_handle wake_device, acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_mark_gpe_for_wake(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_set_gpe_wake_mask(acpi_handle gpe_device, u32 gpe_number, u8 action);
// A handler in place of the GPE's _Lxx/_Exx method (AE_ALREADY_EXISTS
// for a second one).
acpi_status acpi_install_gpe_handler(acpi_handle gpe_device, u32 gpe_number, u32 type, acpi_gpe_handler address,
				     void *context);
acpi_status acpi_remove_gpe_handler(acpi_handle gpe_device, u32 gpe_number, acpi_gpe_handler address);
// Re-enables a level GPE whose handler did not ask for it.
acpi_status acpi_finish_gpe(acpi_handle gpe_device, u32 gpe_number);
// Enables every GPE that has a method or handler and is not for wake-up.
acpi_status acpi_update_all_gpes(void);
acpi_status acpi_enable_all_runtime_gpes(void);
acpi_status acpi_enable_all_wakeup_gpes(void);
acpi_status acpi_disable_all_gpes(void);
// A GPE block device's block of register_count status/enable pairs.
acpi_status acpi_install_gpe_block(acpi_handle gpe_device, struct acpi_generic_address *gpe_block_address,
				   u32 register_count, u32 interrupt_number);
acpi_status acpi_remove_gpe_block(acpi_handle gpe_device);
// The block device of the index-th GPE in the kit's numbering (the
// FADT's blocks first: null).
acpi_status acpi_get_gpe_device(u32 index, acpi_handle *gpe_device);
// All GPEs of all blocks.
extern u32 acpi_current_gpe_count;
acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *context);

// --- The global lock ---
// acquire: timeout in ms (0xffff forever); *handle names the hold.
acpi_status acpi_acquire_global_lock(u16 timeout, u32 *handle);
acpi_status acpi_release_global_lock(u32 handle);
// The interpreter's hold of the lock for a field with LockRule.
acpi_status acpi_ev_acquire_global_lock(u16 timeout);
acpi_status acpi_ev_release_global_lock(void);

// --- Regions ---
// Runs the _REG methods of the firmware's regions the root's handlers
// serve (PCI_Config): called once the namespace is loaded and its objects
// initialised.
acpi_status acpi_ev_initialize_op_regions(void);

// --- Tables ---
// Moves the table directory out of the start-up array it was read into
// (freed after start-up); AE_SUPPORT when it has moved already.
acpi_status acpi_reallocate_root_table(void);
acpi_status acpi_install_table_handler(acpi_table_handler handler, void *context);
acpi_status acpi_remove_table_handler(acpi_table_handler handler);
// Called by the loader when it loads or unloads a definition block.
void acpi_tb_notify_table(u32 event, struct acpi_table_header *table);

// --- Resources ---
// The resource template `name` ("_CRS", "_PRS", "_AEI") of device as
// records of struct acpi_resource, each `length` bytes, ended by an
// ACPI_RESOURCE_TYPE_END_TAG record; ret may be ACPI_ALLOCATE_BUFFER.
acpi_status acpi_get_current_resources(acpi_handle device, struct acpi_buffer *ret_buffer);
acpi_status acpi_get_possible_resources(acpi_handle device, struct acpi_buffer *ret_buffer);
acpi_status acpi_get_event_resources(acpi_handle device, struct acpi_buffer *ret_buffer);
// Calls callback for each record of a buffer of records (as the three
// above give them), up to the end tag.
acpi_status acpi_walk_resource_buffer(struct acpi_buffer *buffer, acpi_walk_resource_callback callback,
				      void *context);
// The _PRT of a bridge as struct acpi_pci_routing_table records;
// ret may be ACPI_ALLOCATE_BUFFER.
acpi_status acpi_get_irq_routing_table(acpi_handle device, struct acpi_buffer *ret_buffer);
}
