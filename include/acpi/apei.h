// The firmware's persistent error-record store (the error record
// serialisation interface): records survive a reboot, so a fatal error's
// records can be read after it. Without a store every call answers
// -ENODEV, which callers take as an empty store.
#pragma once

#include <acpi/actbl.h>
#include <varno/types.h>

struct cper_record_header;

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
}
