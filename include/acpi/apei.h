// The firmware's persistent error-record store (the error record
// serialisation interface): records survive a reboot, so a fatal error's
// records can be read after it. Without a store every call answers
// -ENODEV, which callers take as an empty store.
#pragma once

#include <acpi/actbl.h>
#include <varno/types.h>

struct cper_record_header;
struct dentry;

// ---- The action-table interpreter ----

// One entry of an action table (the serialisation and injection tables):
// the action it belongs to, the instruction, and the register it works
// on.
struct __attribute__((packed)) acpi_whea_header {
	u8 action;
	u8 instruction;
	u8 flags; // APEI_EXEC_PRESERVE_REGISTER
	u8 reserved;
	struct acpi_generic_address register_region;
	u64 value;
	u64 mask;
};
static_assert(sizeof(acpi_whea_header) == 32);
static_assert(__builtin_offsetof(acpi_whea_header, register_region) == 4);
static_assert(__builtin_offsetof(acpi_whea_header, value) == 16);
static_assert(__builtin_offsetof(acpi_whea_header, mask) == 24);

// Writes keep the register's bits outside the field.
inline constexpr u8 APEI_EXEC_PRESERVE_REGISTER = 0x1;
// The instruction works on its entry's register: it is mapped and
// claimed beforehand.
inline constexpr u32 APEI_EXEC_INS_ACCESS_REGISTER = 0x1;

struct apei_exec_context;
typedef int (*apei_exec_ins_func_t)(struct apei_exec_context *ctx, struct acpi_whea_header *entry);

struct apei_exec_ins_type {
	u32 flags;
	apei_exec_ins_func_t run; // null: no such instruction
};

// The state of one run; the table's user owns it and serialises its use.
struct apei_exec_context {
	u32 ip;
	u64 value;
	u64 var1;
	u64 var2;
	u64 src_base;
	u64 dst_base;
	struct apei_exec_ins_type *ins_table;
	u32 instructions;
	struct acpi_whea_header *action_table;
	u32 entries;
};

// A set of ranges [start, end) of memory and of I/O ports.
struct apei_res {
	struct apei_res *next;
	unsigned long start;
	unsigned long end;
};

struct apei_resources {
	struct apei_res *iomem;
	struct apei_res *ioport;
};

extern "C" {
void apei_exec_ctx_init(struct apei_exec_context *ctx, struct apei_exec_ins_type *ins_table, u32 instructions,
			struct acpi_whea_header *action_table, u32 entries);
int __apei_exec_run(struct apei_exec_context *ctx, u8 action, bool optional);
int apei_exec_pre_map_gars(struct apei_exec_context *ctx);
int apei_exec_post_unmap_gars(struct apei_exec_context *ctx);
int apei_exec_collect_resources(struct apei_exec_context *ctx, struct apei_resources *resources);

int apei_exec_read_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_read_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_write_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_write_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_noop(struct apei_exec_context *ctx, struct acpi_whea_header *entry);

// The field an entry names, and writing one.
int __apei_exec_read_register(struct acpi_whea_header *entry, u64 *val);
int __apei_exec_write_register(struct acpi_whea_header *entry, u64 val);

// 0, -EINVAL for an invalid register description, -EIO when the access
// fails.
int apei_read(u64 *val, struct acpi_generic_address *reg);
int apei_write(u64 val, struct acpi_generic_address *reg);
int apei_check_gar(struct acpi_generic_address *reg, u64 *paddr, u32 *access_bit_width);
int apei_map_generic_address(struct acpi_generic_address *reg);
void apei_unmap_generic_address(struct acpi_generic_address *reg);

void apei_resources_init(struct apei_resources *resources);
int apei_resources_add(struct apei_resources *resources, unsigned long start, unsigned long size, bool iomem);
int apei_resources_sub(struct apei_resources *resources1, struct apei_resources *resources2);
void apei_resources_fini(struct apei_resources *resources);
int apei_resources_request(struct apei_resources *resources, const char *desc);
void apei_resources_release(struct apei_resources *resources);

int apei_osc_setup(void);
struct dentry *apei_get_debugfs_dir(void);
}

inline int apei_exec_run(struct apei_exec_context *ctx, u8 action)
{
	return __apei_exec_run(ctx, action, false);
}

inline int apei_exec_run_optional(struct apei_exec_context *ctx, u8 action)
{
	return __apei_exec_run(ctx, action, true);
}

// A record store that stands in for the firmware's (tests): when one is
// set, the calls below use it instead of the firmware's actions.
// The record store behind the interface. Records sit in slots that keep
// their place when another is cleared, so a walk over the ids stays valid
// while readers clear what they have read.
struct erst_store_ops {
	// Stores a whole record: 0 or an error.
	int (*write)(const struct cper_record_header *record);
	// The length of record `id`, copied into buf only when it fits;
	// -ENOENT when there is no such record.
	ssize_t (*read)(u64 id, void *buf, size_t buflen);
	int (*clear)(u64 id);
	int (*count)(void);
	// The id in slot `pos`: 1 with the id, 0 for an empty slot, -ENOENT
	// past the last slot.
	int (*id_at)(int pos, u64 *id);
};

// A record id that names no record: the end of a walk.
inline constexpr u64 APEI_ERST_INVALID_RECORD_ID = 0xffffffffffffffffULL;

extern "C" {
// Set by the "erst_disable" boot option, a failed start-up, or a start-up
// that finds no store it can use (no table, or one whose instructions
// this kernel does not run).
extern int erst_disable;
// The store in use; null when the machine has none.
extern const struct erst_store_ops *erst_store;

int erst_write(const struct cper_record_header *record);
ssize_t erst_read(u64 record_id, struct cper_record_header *record, size_t buflen);
int erst_clear(u64 record_id);
int erst_get_record_count(void);
// A walk over the stored ids: next and end only between a successful
// begin and its end, with the position begin gave.
int erst_get_record_id_begin(int *pos);
int erst_get_record_id_next(int *pos, u64 *record_id);
void erst_get_record_id_end(void);

// Turns a firmware-reported memory error (a UEFI memory-error section of
// severity `sev`) into a logged machine-check record.
struct cper_sec_mem_err;
void apei_mce_report_mem_error(int sev, const struct cper_sec_mem_err *mem_err);
}

// The hardware error source table ("HEST"): a 36-byte table header, the
// number of sources, then the sources packed one after the other, each
// beginning with its type and source id.
struct __attribute__((packed)) acpi_table_hest {
	struct acpi_table_header header;
	u32 error_source_count;
};
static_assert(sizeof(acpi_table_hest) == 40);

struct __attribute__((packed)) acpi_hest_header {
	u16 type;
	u16 source_id;
};
static_assert(sizeof(acpi_hest_header) == 4);

// Source types.
inline constexpr u16 ACPI_HEST_TYPE_IA32_CHECK = 0;
inline constexpr u16 ACPI_HEST_TYPE_IA32_CORRECTED_CHECK = 1;
inline constexpr u16 ACPI_HEST_TYPE_IA32_NMI = 2;
inline constexpr u16 ACPI_HEST_TYPE_AER_ROOT_PORT = 6;
inline constexpr u16 ACPI_HEST_TYPE_AER_ENDPOINT = 7;
inline constexpr u16 ACPI_HEST_TYPE_AER_BRIDGE = 8;
inline constexpr u16 ACPI_HEST_TYPE_GENERIC_ERROR = 9;
inline constexpr u16 ACPI_HEST_TYPE_RESERVED = 10;

// Flags of a source.
inline constexpr u8 ACPI_HEST_FIRMWARE_FIRST = 0x1;
inline constexpr u8 ACPI_HEST_GLOBAL = 0x2;

// The block the three AER source types share after their header.
struct __attribute__((packed)) acpi_hest_aer_common {
	u16 reserved1;
	u8 flags;
	u8 enabled;
	u32 records_to_preallocate;
	u32 max_sections_per_record;
	u32 bus; // segment in bits 31:8, bus in 7:0
	u16 device;
	u16 function;
	u16 device_control;
	u16 reserved2;
	u32 uncorrectable_mask;
	u32 uncorrectable_severity;
	u32 correctable_mask;
	u32 advanced_capabilities;
};
static_assert(sizeof(acpi_hest_aer_common) == 40);
static_assert(__builtin_offsetof(acpi_hest_aer_common, flags) == 2);
static_assert(__builtin_offsetof(acpi_hest_aer_common, bus) == 12);
static_assert(__builtin_offsetof(acpi_hest_aer_common, function) == 18);

// How a source tells the system of an error.
struct __attribute__((packed)) acpi_hest_notify {
	u8 type; // ACPI_HEST_NOTIFY_*
	u8 length;
	u16 config_write_enable;
	u32 poll_interval; // milliseconds
	u32 vector;
	u32 polling_threshold_value;
	u32 polling_threshold_window;
	u32 error_threshold_value;
	u32 error_threshold_window;
};
static_assert(sizeof(acpi_hest_notify) == 28);
static_assert(__builtin_offsetof(acpi_hest_notify, poll_interval) == 4);
static_assert(__builtin_offsetof(acpi_hest_notify, vector) == 8);

inline constexpr u8 ACPI_HEST_NOTIFY_POLLED = 0;
inline constexpr u8 ACPI_HEST_NOTIFY_EXTERNAL = 1;
inline constexpr u8 ACPI_HEST_NOTIFY_LOCAL = 2;
inline constexpr u8 ACPI_HEST_NOTIFY_SCI = 3;
inline constexpr u8 ACPI_HEST_NOTIFY_NMI = 4;

// The corrected machine-check source: its bank records follow it.
struct __attribute__((packed)) acpi_hest_ia_corrected {
	struct acpi_hest_header header;
	u16 reserved1;
	u8 flags; // ACPI_HEST_FIRMWARE_FIRST
	u8 enabled;
	u32 records_to_preallocate;
	u32 max_sections_per_record;
	struct acpi_hest_notify notify;
	u8 num_hardware_banks;
	u8 reserved2[3];
};
static_assert(sizeof(acpi_hest_ia_corrected) == 48);
static_assert(__builtin_offsetof(acpi_hest_ia_corrected, flags) == 6);
static_assert(__builtin_offsetof(acpi_hest_ia_corrected, notify) == 16);
static_assert(__builtin_offsetof(acpi_hest_ia_corrected, num_hardware_banks) == 44);

struct __attribute__((packed)) acpi_hest_ia_error_bank {
	u8 bank_number;
	u8 clear_status_on_init;
	u8 status_format;
	u8 reserved;
	u32 control_register;
	u64 control_data;
	u32 status_register;
	u32 address_register;
	u32 misc_register;
};
static_assert(sizeof(acpi_hest_ia_error_bank) == 28);

// A generic source: the firmware writes error status blocks at the
// address its status register holds.
struct __attribute__((packed)) acpi_hest_generic {
	struct acpi_hest_header header;
	u16 related_source_id;
	u8 reserved;
	u8 enabled;
	u32 records_to_preallocate;
	u32 max_sections_per_record;
	u32 max_raw_data_length;
	struct acpi_generic_address error_status_address;
	struct acpi_hest_notify notify;
	u32 error_block_length;
};
static_assert(sizeof(acpi_hest_generic) == 64);
static_assert(__builtin_offsetof(acpi_hest_generic, enabled) == 7);
static_assert(__builtin_offsetof(acpi_hest_generic, records_to_preallocate) == 8);
static_assert(__builtin_offsetof(acpi_hest_generic, max_raw_data_length) == 16);
static_assert(__builtin_offsetof(acpi_hest_generic, error_status_address) == 20);
static_assert(__builtin_offsetof(acpi_hest_generic, notify) == 32);
static_assert(__builtin_offsetof(acpi_hest_generic, error_block_length) == 60);

typedef int (*apei_hest_func_t)(struct acpi_hest_header *hest_hdr, void *data);

extern "C" {
// Set by "hest_disable" or a failed start-up: HEST is neither parsed
// nor offered.
extern int hest_disable;
// The table in use; null while none was found.
extern struct acpi_table_hest *hest_tab;
// Calls func for every source in table order; a non-zero result stops
// the walk and is returned. 0 after the last source; -EINVAL when HEST
// is disabled or absent, or at an invalid source.
int apei_hest_parse(apei_hest_func_t func, void *data);
// Finds the table and creates the generic sources' devices; once, before
// the first root bridge.
void acpi_hest_init(void);
}

// ---- The error record serialisation table ----

struct __attribute__((packed)) acpi_table_erst {
	struct acpi_table_header header;
	u32 header_length;
	u32 reserved;
	u32 entries;
};
static_assert(sizeof(acpi_table_erst) == 48);

enum erst_action : u8 {
	ACPI_ERST_BEGIN_WRITE = 0,
	ACPI_ERST_BEGIN_READ = 1,
	ACPI_ERST_BEGIN_CLEAR = 2,
	ACPI_ERST_END = 3,
	ACPI_ERST_SET_RECORD_OFFSET = 4,
	ACPI_ERST_EXECUTE_OPERATION = 5,
	ACPI_ERST_CHECK_BUSY_STATUS = 6,
	ACPI_ERST_GET_COMMAND_STATUS = 7,
	ACPI_ERST_GET_RECORD_ID = 8,
	ACPI_ERST_SET_RECORD_ID = 9,
	ACPI_ERST_GET_RECORD_COUNT = 10,
	ACPI_ERST_BEGIN_DUMMY_WRIITE = 11,
	ACPI_ERST_GET_ERROR_RANGE = 13,
	ACPI_ERST_GET_ERROR_LENGTH = 14,
	ACPI_ERST_GET_ERROR_ATTRIBUTES = 15,
};

enum erst_instruction : u8 {
	ACPI_ERST_READ_REGISTER = 0,
	ACPI_ERST_READ_REGISTER_VALUE = 1,
	ACPI_ERST_WRITE_REGISTER = 2,
	ACPI_ERST_WRITE_REGISTER_VALUE = 3,
	ACPI_ERST_NOOP = 4,
	ACPI_ERST_LOAD_VAR1 = 5,
	ACPI_ERST_LOAD_VAR2 = 6,
	ACPI_ERST_STORE_VAR1 = 7,
	ACPI_ERST_ADD = 8,
	ACPI_ERST_SUBTRACT = 9,
	ACPI_ERST_ADD_VALUE = 10,
	ACPI_ERST_SUBTRACT_VALUE = 11,
	ACPI_ERST_STALL = 12,
	ACPI_ERST_STALL_WHILE_TRUE = 13,
	ACPI_ERST_SKIP_NEXT_IF_TRUE = 14,
	ACPI_ERST_GOTO = 15,
	ACPI_ERST_SET_SRC_ADDRESS_BASE = 16,
	ACPI_ERST_SET_DST_ADDRESS_BASE = 17,
	ACPI_ERST_MOVE_DATA = 18,
	ACPI_ERST_INSTRUCTION_RESERVED = 19,
};

// The error log address range is non-volatile memory.
inline constexpr u32 ERST_RANGE_NVRAM = 0x2;
