// Hardware error records as the firmware writes them: a generic error
// status block followed by typed error sections (little-endian). Blocks
// come from firmware memory, so they are checked before anyone walks them.
#pragma once

#include <varno/types.h>
#include <varno/uuid.h>

// The block: data_length bytes of sections follow it at once.
struct acpi_generic_status {
	u32 block_status;
	u32 raw_data_offset; // from the start of the block
	u32 raw_data_length;
	u32 data_length;
	u32 error_severity;
};
static_assert(sizeof(struct acpi_generic_status) == 20);
static_assert(__builtin_offsetof(struct acpi_generic_status, raw_data_offset) == 4);
static_assert(__builtin_offsetof(struct acpi_generic_status, raw_data_length) == 8);
static_assert(__builtin_offsetof(struct acpi_generic_status, data_length) == 12);
static_assert(__builtin_offsetof(struct acpi_generic_status, error_severity) == 16);

// One section's header; error_data_length bytes of body follow it.
struct __attribute__((packed)) acpi_generic_data {
	u8 section_type[16];
	u32 error_severity;
	u16 revision;
	u8 validation_bits;
	u8 flags;
	u32 error_data_length;
	u8 fru_id[16];
	u8 fru_text[20];
};
static_assert(sizeof(struct acpi_generic_data) == 64);
static_assert(__builtin_offsetof(struct acpi_generic_data, error_severity) == 16);
static_assert(__builtin_offsetof(struct acpi_generic_data, revision) == 20);
static_assert(__builtin_offsetof(struct acpi_generic_data, validation_bits) == 22);
static_assert(__builtin_offsetof(struct acpi_generic_data, flags) == 23);
static_assert(__builtin_offsetof(struct acpi_generic_data, error_data_length) == 24);
static_assert(__builtin_offsetof(struct acpi_generic_data, fru_id) == 28);
static_assert(__builtin_offsetof(struct acpi_generic_data, fru_text) == 44);

inline constexpr u8 CPER_SEC_VALID_FRU_ID = 0x1;
inline constexpr u8 CPER_SEC_VALID_FRU_TEXT = 0x2;

// Severities of blocks and sections.
inline constexpr u32 CPER_SEV_RECOVERABLE = 0;
inline constexpr u32 CPER_SEV_FATAL = 1;
inline constexpr u32 CPER_SEV_CORRECTED = 2;
inline constexpr u32 CPER_SEV_INFORMATIONAL = 3;

struct __attribute__((packed)) cper_sec_proc_generic {
	u64 validation_bits;
	u8 proc_type;
	u8 proc_isa;
	u8 proc_error_type;
	u8 operation;
	u8 flags;
	u8 level;
	u16 reserved;
	u64 cpu_version;
	char cpu_brand[128];
	u64 proc_id;
	u64 target_addr;
	u64 requestor_id;
	u64 responder_id;
	u64 ip;
};
static_assert(sizeof(struct cper_sec_proc_generic) == 192);
static_assert(__builtin_offsetof(struct cper_sec_proc_generic, proc_error_type) == 10);
static_assert(__builtin_offsetof(struct cper_sec_proc_generic, level) == 13);
static_assert(__builtin_offsetof(struct cper_sec_proc_generic, cpu_version) == 16);
static_assert(__builtin_offsetof(struct cper_sec_proc_generic, cpu_brand) == 24);
static_assert(__builtin_offsetof(struct cper_sec_proc_generic, proc_id) == 152);
static_assert(__builtin_offsetof(struct cper_sec_proc_generic, ip) == 184);

struct __attribute__((packed)) cper_sec_mem_err {
	u64 validation_bits;
	u64 error_status;
	u64 physical_addr;
	u64 physical_addr_mask;
	u16 node;
	u16 card;
	u16 module;
	u16 bank;
	u16 device;
	u16 row;
	u16 column;
	u16 bit_pos;
	u64 requestor_id;
	u64 responder_id;
	u64 target_id;
	u8 error_type;
	u8 reserved;
	u16 rank;
	u16 mem_array_handle;
	u16 mem_dev_handle;
};
static_assert(sizeof(struct cper_sec_mem_err) == 80);
static_assert(__builtin_offsetof(struct cper_sec_mem_err, node) == 32);
static_assert(__builtin_offsetof(struct cper_sec_mem_err, bit_pos) == 46);
static_assert(__builtin_offsetof(struct cper_sec_mem_err, requestor_id) == 48);
static_assert(__builtin_offsetof(struct cper_sec_mem_err, target_id) == 64);
static_assert(__builtin_offsetof(struct cper_sec_mem_err, error_type) == 72);
static_assert(__builtin_offsetof(struct cper_sec_mem_err, rank) == 74);
static_assert(__builtin_offsetof(struct cper_sec_mem_err, mem_dev_handle) == 78);

struct __attribute__((packed)) cper_sec_pcie {
	u64 validation_bits;
	u32 port_type;
	struct __attribute__((packed)) {
		u8 minor;
		u8 major;
		u8 reserved[2];
	} version;
	u16 command;
	u16 status;
	u32 reserved;
	struct __attribute__((packed)) {
		u16 vendor_id;
		u16 device_id;
		u8 class_code[3];
		u8 function;
		u8 device;
		u16 segment;
		u8 bus;
		u8 secondary_bus;
		u16 slot; // bits 3 and up: the slot number
		u8 reserved;
	} device_id;
	struct __attribute__((packed)) {
		u32 lower;
		u32 upper;
	} serial_number;
	struct __attribute__((packed)) {
		u16 secondary_status;
		u16 control;
	} bridge;
	u8 capability[60];
	u8 aer_info[96];
};
static_assert(sizeof(struct cper_sec_pcie) == 208);
static_assert(__builtin_offsetof(struct cper_sec_pcie, version) == 12);
static_assert(__builtin_offsetof(struct cper_sec_pcie, command) == 16);
static_assert(__builtin_offsetof(struct cper_sec_pcie, device_id) == 24);
static_assert(__builtin_offsetof(struct cper_sec_pcie, device_id.class_code) == 28);
static_assert(__builtin_offsetof(struct cper_sec_pcie, device_id.segment) == 33);
static_assert(__builtin_offsetof(struct cper_sec_pcie, device_id.slot) == 37);
static_assert(__builtin_offsetof(struct cper_sec_pcie, serial_number) == 40);
static_assert(__builtin_offsetof(struct cper_sec_pcie, bridge) == 48);
static_assert(__builtin_offsetof(struct cper_sec_pcie, capability) == 52);
static_assert(__builtin_offsetof(struct cper_sec_pcie, aer_info) == 112);

// A stored error record: this header, section_count descriptors after
// it, and the sections at the offsets they give.
struct __attribute__((packed)) cper_record_header {
	char signature[4]; // CPER_SIG_RECORD
	u16 revision;
	u32 signature_end; // CPER_SIG_END
	u16 section_count;
	u32 error_severity;
	u32 validation_bits;
	u32 record_length; // header, descriptors and sections
	u64 timestamp;
	struct uuid_le platform_id;
	struct uuid_le partition_id;
	struct uuid_le creator_id;
	struct uuid_le notification_type;
	u64 record_id;
	u32 flags;
	u64 persistence_information;
	u8 reserved[12];
};
static_assert(sizeof(struct cper_record_header) == 128);
static_assert(__builtin_offsetof(struct cper_record_header, revision) == 4);
static_assert(__builtin_offsetof(struct cper_record_header, signature_end) == 6);
static_assert(__builtin_offsetof(struct cper_record_header, section_count) == 10);
static_assert(__builtin_offsetof(struct cper_record_header, error_severity) == 12);
static_assert(__builtin_offsetof(struct cper_record_header, validation_bits) == 16);
static_assert(__builtin_offsetof(struct cper_record_header, record_length) == 20);
static_assert(__builtin_offsetof(struct cper_record_header, timestamp) == 24);
static_assert(__builtin_offsetof(struct cper_record_header, platform_id) == 32);
static_assert(__builtin_offsetof(struct cper_record_header, partition_id) == 48);
static_assert(__builtin_offsetof(struct cper_record_header, creator_id) == 64);
static_assert(__builtin_offsetof(struct cper_record_header, notification_type) == 80);
static_assert(__builtin_offsetof(struct cper_record_header, record_id) == 96);
static_assert(__builtin_offsetof(struct cper_record_header, flags) == 104);
static_assert(__builtin_offsetof(struct cper_record_header, persistence_information) == 108);
static_assert(__builtin_offsetof(struct cper_record_header, reserved) == 116);

struct __attribute__((packed)) cper_section_descriptor {
	u32 section_offset; // from the start of the record
	u32 section_length;
	u16 revision;
	u8 validation_bits;
	u8 reserved;
	u32 flags;
	struct uuid_le section_type;
	struct uuid_le fru_id;
	u32 section_severity;
	u8 fru_text[20];
};
static_assert(sizeof(struct cper_section_descriptor) == 72);
static_assert(__builtin_offsetof(struct cper_section_descriptor, section_length) == 4);
static_assert(__builtin_offsetof(struct cper_section_descriptor, revision) == 8);
static_assert(__builtin_offsetof(struct cper_section_descriptor, validation_bits) == 10);
static_assert(__builtin_offsetof(struct cper_section_descriptor, flags) == 12);
static_assert(__builtin_offsetof(struct cper_section_descriptor, section_type) == 16);
static_assert(__builtin_offsetof(struct cper_section_descriptor, fru_id) == 32);
static_assert(__builtin_offsetof(struct cper_section_descriptor, section_severity) == 48);
static_assert(__builtin_offsetof(struct cper_section_descriptor, fru_text) == 52);

inline constexpr char CPER_SIG_RECORD[4] = {'C', 'P', 'E', 'R'};
inline constexpr u16 CPER_RECORD_REV = 0x0100;
inline constexpr u32 CPER_SIG_END = 0xffffffff;
// Record flags: the error was seen in an earlier boot.
inline constexpr u32 CPER_HW_ERROR_FLAGS_PREVERR = 0x2;
// Section flags: the section that describes the error.
inline constexpr u32 CPER_SEC_PRIMARY = 0x1;

// A GUID as the firmware stores it: the first three fields
// little-endian, the last eight bytes as written.
constexpr struct uuid_le guid_le(u32 a, u16 b, u16 c, u8 d0, u8 d1, u8 d2, u8 d3, u8 d4, u8 d5, u8 d6, u8 d7)
{
	return {{static_cast<u8>(a), static_cast<u8>(a >> 8), static_cast<u8>(a >> 16), static_cast<u8>(a >> 24),
		 static_cast<u8>(b), static_cast<u8>(b >> 8), static_cast<u8>(c), static_cast<u8>(c >> 8), d0, d1, d2,
		 d3, d4, d5, d6, d7}};
}

// The creator of the records this system writes to a firmware store
// (machine checks and the persistent store's records):
// 75a574e3-5052-4b29-8a8e-be2c6490b89d.
inline constexpr struct uuid_le CPER_CREATOR_VARNO =
	guid_le(0x75a574e3, 0x5052, 0x4b29, 0x8a, 0x8e, 0xbe, 0x2c, 0x64, 0x90, 0xb8, 0x9d);
// Machine-check notification: e8f56ffe-919c-4cc5-ba88-65abe14913bb.
inline constexpr struct uuid_le CPER_NOTIFY_MCE =
	guid_le(0xe8f56ffe, 0x919c, 0x4cc5, 0xba, 0x88, 0x65, 0xab, 0xe1, 0x49, 0x13, 0xbb);
// Machine-check record section: fe08ffbe-95e4-4be7-bc73-4096044a38fc.
inline constexpr struct uuid_le CPER_SECTION_TYPE_MCE =
	guid_le(0xfe08ffbe, 0x95e4, 0x4be7, 0xbc, 0x73, 0x40, 0x96, 0x04, 0x4a, 0x38, 0xfc);

constexpr bool guid_equal(const struct uuid_le &x, const struct uuid_le &y)
{
	for (int i = 0; i < 16; i++)
		if (x.b[i] != y.b[i])
			return false;
	return true;
}

extern "C" {
extern const char *const cper_severity_strs[4];
extern const char *const cper_proc_type_strs[2];
extern const char *const cper_proc_isa_strs[3];
extern const char *const cper_proc_error_type_strs[4];
extern const char *const cper_proc_op_strs[4];
extern const char *const cper_proc_flag_strs[4];
extern const char *const cper_mem_err_type_strs[16];
extern const char *const cper_pcie_port_type_strs[11];

// 0 when the block's header is consistent, else -EINVAL.
int cper_estatus_check_header(const struct acpi_generic_status *estatus);
// 0 when, besides, its sections fill data_length exactly, else -EINVAL.
int cper_estatus_check(const struct acpi_generic_status *estatus);
// Prints a checked block, every line starting with pfx (a log level and
// text).
void cper_estatus_print(const char *pfx, const struct acpi_generic_status *estatus);
// Prints the names of the set bits of bits (those below strs_size that
// have one), as many to a line as fit in 80 characters.
void cper_print_bits(const char *pfx, unsigned int bits, const char *const strs[], unsigned int strs_size);
// A record identifier unique across boots while the clock moves forward.
u64 cper_next_record_id(void);
}
