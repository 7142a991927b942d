// EFI: the records the firmware hands over (system table, run-time services
// table, memory descriptors, GUIDs, status codes), the kernel's EFI state
// `efi` and the facilities in use, asked through efi_enabled.
#pragma once

#include <cstddef>
#include <varno/types.h>

struct timespec;

// Status codes (UEFI): errors carry the top bit.
using efi_status_t = u64;
inline constexpr efi_status_t EFI_ERROR_BIT = 1ULL << 63;
inline constexpr efi_status_t EFI_SUCCESS = 0;
inline constexpr efi_status_t EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr efi_status_t EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr efi_status_t EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr efi_status_t EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
inline constexpr efi_status_t EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr efi_status_t EFI_NOT_READY = EFI_ERROR_BIT | 6;
inline constexpr efi_status_t EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
inline constexpr efi_status_t EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
inline constexpr efi_status_t EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr efi_status_t EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr efi_status_t EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
inline constexpr efi_status_t EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
inline constexpr efi_status_t EFI_ABORTED = EFI_ERROR_BIT | 21;

// A GUID as UEFI lays it out: a u32, two u16 and eight bytes.
struct efi_guid_t {
	u8 b[16];
};
static_assert(sizeof(efi_guid_t) == 16);

// The GUID a..k, with a, b and c stored little-endian.
constexpr efi_guid_t EFI_GUID(u32 a, u16 b, u16 c, u8 d0, u8 d1, u8 d2, u8 d3, u8 d4, u8 d5, u8 d6,
			      u8 d7)
{
	return efi_guid_t{{static_cast<u8>(a), static_cast<u8>(a >> 8), static_cast<u8>(a >> 16),
			   static_cast<u8>(a >> 24), static_cast<u8>(b), static_cast<u8>(b >> 8),
			   static_cast<u8>(c), static_cast<u8>(c >> 8), d0, d1, d2, d3, d4, d5, d6, d7}};
}

constexpr bool efi_guidcmp_equal(const efi_guid_t &l, const efi_guid_t &r)
{
	for (int i = 0; i < 16; ++i)
		if (l.b[i] != r.b[i])
			return false;
	return true;
}

inline constexpr efi_guid_t SMBIOS_TABLE_GUID =
	EFI_GUID(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
inline constexpr efi_guid_t EFI_DUMMY_GUID =
	EFI_GUID(0x4424ac57, 0xbe4b, 0x47dd, 0x9e, 0x97, 0xed, 0x50, 0xf0, 0x9f, 0x92, 0xa9);

// Memory types (UEFI numbering).
inline constexpr u32 EFI_RESERVED_TYPE = 0;
inline constexpr u32 EFI_LOADER_CODE = 1;
inline constexpr u32 EFI_LOADER_DATA = 2;
inline constexpr u32 EFI_BOOT_SERVICES_CODE = 3;
inline constexpr u32 EFI_BOOT_SERVICES_DATA = 4;
inline constexpr u32 EFI_RUNTIME_SERVICES_CODE = 5;
inline constexpr u32 EFI_RUNTIME_SERVICES_DATA = 6;
inline constexpr u32 EFI_CONVENTIONAL_MEMORY = 7;
inline constexpr u32 EFI_UNUSABLE_MEMORY = 8;
inline constexpr u32 EFI_ACPI_RECLAIM_MEMORY = 9;
inline constexpr u32 EFI_ACPI_MEMORY_NVS = 10;
inline constexpr u32 EFI_MEMORY_MAPPED_IO = 11;
inline constexpr u32 EFI_MEMORY_MAPPED_IO_PORT_SPACE = 12;
inline constexpr u32 EFI_PAL_CODE = 13;
inline constexpr u32 EFI_MAX_MEMORY_TYPE = 14;

// Memory attribute bits.
inline constexpr u64 EFI_MEMORY_UC = 1ULL << 0;
inline constexpr u64 EFI_MEMORY_WC = 1ULL << 1;
inline constexpr u64 EFI_MEMORY_WT = 1ULL << 2;
inline constexpr u64 EFI_MEMORY_WB = 1ULL << 3;
inline constexpr u64 EFI_MEMORY_UCE = 1ULL << 4;
inline constexpr u64 EFI_MEMORY_WP = 1ULL << 12;
inline constexpr u64 EFI_MEMORY_RP = 1ULL << 13;
inline constexpr u64 EFI_MEMORY_XP = 1ULL << 14;
inline constexpr u64 EFI_MEMORY_RUNTIME = 1ULL << 63;

inline constexpr u32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
inline constexpr unsigned EFI_PAGE_SHIFT = 12;
inline constexpr u64 EFI_PAGE_SIZE = 1ULL << EFI_PAGE_SHIFT;

// One memory descriptor; the firmware's descriptors may be longer
// (desc_size), so every walk steps by desc_size, never by sizeof.
struct efi_memory_desc_t {
	u32 type;
	u32 pad;
	u64 phys_addr;
	u64 virt_addr;
	u64 num_pages;
	u64 attribute;
};
static_assert(sizeof(efi_memory_desc_t) == 40);
static_assert(offsetof(efi_memory_desc_t, type) == 0);
static_assert(offsetof(efi_memory_desc_t, pad) == 4);
static_assert(offsetof(efi_memory_desc_t, phys_addr) == 8);
static_assert(offsetof(efi_memory_desc_t, virt_addr) == 16);
static_assert(offsetof(efi_memory_desc_t, num_pages) == 24);
static_assert(offsetof(efi_memory_desc_t, attribute) == 32);

// The header every EFI table starts with.
struct efi_table_hdr_t {
	u64 signature;
	u32 revision;
	u32 headersize;
	u32 crc32;
	u32 reserved;
};
static_assert(sizeof(efi_table_hdr_t) == 24);
static_assert(offsetof(efi_table_hdr_t, revision) == 8);
static_assert(offsetof(efi_table_hdr_t, headersize) == 12);
static_assert(offsetof(efi_table_hdr_t, crc32) == 16);

// "IBI SYST" read as a little-endian u64.
inline constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;
inline constexpr u64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ULL;

// The system table, native 64-bit layout; also the kernel's copy of it.
struct efi_system_table_t {
	efi_table_hdr_t hdr;
	u64 fw_vendor;   // physical address of a UTF-16 string
	u32 fw_revision;
	u32 __pad1;
	u64 con_in_handle;
	u64 con_in;
	u64 con_out_handle;
	u64 con_out;
	u64 stderr_handle;
	u64 stderr;
	u64 runtime;
	u64 boottime;
	u64 nr_tables;
	u64 tables;
};
static_assert(sizeof(efi_system_table_t) == 120);
static_assert(offsetof(efi_system_table_t, fw_vendor) == 24);
static_assert(offsetof(efi_system_table_t, fw_revision) == 32);
static_assert(offsetof(efi_system_table_t, con_in_handle) == 40);
static_assert(offsetof(efi_system_table_t, con_in) == 48);
static_assert(offsetof(efi_system_table_t, con_out_handle) == 56);
static_assert(offsetof(efi_system_table_t, con_out) == 64);
static_assert(offsetof(efi_system_table_t, stderr_handle) == 72);
static_assert(offsetof(efi_system_table_t, stderr) == 80);
static_assert(offsetof(efi_system_table_t, runtime) == 88);
static_assert(offsetof(efi_system_table_t, boottime) == 96);
static_assert(offsetof(efi_system_table_t, nr_tables) == 104);
static_assert(offsetof(efi_system_table_t, tables) == 112);

// The system table of 32-bit firmware.
struct efi_system_table_32_t {
	efi_table_hdr_t hdr;
	u32 fw_vendor;
	u32 fw_revision;
	u32 con_in_handle;
	u32 con_in;
	u32 con_out_handle;
	u32 con_out;
	u32 stderr_handle;
	u32 stderr;
	u32 runtime;
	u32 boottime;
	u32 nr_tables;
	u32 tables;
};
static_assert(sizeof(efi_system_table_32_t) == 72);
static_assert(offsetof(efi_system_table_32_t, fw_vendor) == 24);
static_assert(offsetof(efi_system_table_32_t, runtime) == 56);
static_assert(offsetof(efi_system_table_32_t, boottime) == 60);
static_assert(offsetof(efi_system_table_32_t, nr_tables) == 64);
static_assert(offsetof(efi_system_table_32_t, tables) == 68);

// The run-time services table, 64-bit firmware: entry points as physical
// (before the switch to virtual mode) or virtual addresses.
struct efi_runtime_services_t {
	efi_table_hdr_t hdr;
	u64 get_time;
	u64 set_time;
	u64 get_wakeup_time;
	u64 set_wakeup_time;
	u64 set_virtual_address_map;
	u64 convert_pointer;
	u64 get_variable;
	u64 get_next_variable;
	u64 set_variable;
	u64 get_next_high_mono_count;
	u64 reset_system;
	u64 update_capsule;
	u64 query_capsule_caps;
	u64 query_variable_info;
};
static_assert(sizeof(efi_runtime_services_t) == 136);
static_assert(offsetof(efi_runtime_services_t, get_time) == 24);
static_assert(offsetof(efi_runtime_services_t, set_virtual_address_map) == 56);
static_assert(offsetof(efi_runtime_services_t, get_variable) == 72);
static_assert(offsetof(efi_runtime_services_t, set_variable) == 88);
static_assert(offsetof(efi_runtime_services_t, reset_system) == 104);
static_assert(offsetof(efi_runtime_services_t, query_variable_info) == 128);

// The run-time services table of 32-bit firmware.
struct efi_runtime_services_32_t {
	efi_table_hdr_t hdr;
	u32 get_time;
	u32 set_time;
	u32 get_wakeup_time;
	u32 set_wakeup_time;
	u32 set_virtual_address_map;
	u32 convert_pointer;
	u32 get_variable;
	u32 get_next_variable;
	u32 set_variable;
	u32 get_next_high_mono_count;
	u32 reset_system;
	u32 update_capsule;
	u32 query_capsule_caps;
	u32 query_variable_info;
};
static_assert(sizeof(efi_runtime_services_32_t) == 80);
static_assert(offsetof(efi_runtime_services_32_t, set_virtual_address_map) == 40);
static_assert(offsetof(efi_runtime_services_32_t, get_variable) == 48);
static_assert(offsetof(efi_runtime_services_32_t, reset_system) == 64);
static_assert(offsetof(efi_runtime_services_32_t, query_variable_info) == 76);

// One entry of the configuration table array (64-bit firmware).
struct efi_config_table_64_t {
	efi_guid_t guid;
	u64 table;
};
static_assert(sizeof(efi_config_table_64_t) == 24);
static_assert(offsetof(efi_config_table_64_t, table) == 16);

struct efi_config_table_32_t {
	efi_guid_t guid;
	u32 table;
};
static_assert(sizeof(efi_config_table_32_t) == 20);

// The hand-over record a previous kernel leaves in the setup-data list.
struct efi_setup_data {
	u64 fw_vendor;
	u64 runtime;
	u64 tables;
	u64 smbios;
	u64 reserved[8];
};
static_assert(sizeof(efi_setup_data) == 96);
static_assert(offsetof(efi_setup_data, smbios) == 24);

// The firmware's memory map as the kernel holds it.
struct efi_memory_map {
	u64 phys_map;    // physical address of the map from the boot loader
	void *map;       // mapped start; null once unmapped
	void *map_end;
	int nr_map;
	unsigned long desc_version;
	unsigned long desc_size;
};

// Time as the firmware's clock services give it.
struct efi_time_t {
	u16 year;
	u8 month;
	u8 day;
	u8 hour;
	u8 minute;
	u8 second;
	u8 pad1;
	u32 nanosecond;
	s16 timezone;
	u8 daylight;
	u8 pad2;
};
static_assert(sizeof(efi_time_t) == 16);

struct efi_time_cap_t {
	u32 resolution;
	u32 accuracy;
	u8 sets_to_zero;
};

struct efi_capsule_header_t;

using efi_char16_t = u16;

// The run-time services the rest of the system calls (set on entering
// virtual mode).
using efi_get_time_t = efi_status_t(efi_time_t *tm, efi_time_cap_t *tc);
using efi_set_time_t = efi_status_t(efi_time_t *tm);
using efi_get_wakeup_time_t = efi_status_t(u8 *enabled, u8 *pending, efi_time_t *tm);
using efi_set_wakeup_time_t = efi_status_t(u8 enabled, efi_time_t *tm);
using efi_get_variable_t = efi_status_t(efi_char16_t *name, efi_guid_t *vendor, u32 *attr,
					unsigned long *data_size, void *data);
using efi_get_next_variable_t = efi_status_t(unsigned long *name_size, efi_char16_t *name,
					     efi_guid_t *vendor);
using efi_set_variable_t = efi_status_t(efi_char16_t *name, efi_guid_t *vendor, u32 attr,
					unsigned long data_size, void *data);
using efi_query_variable_info_t = efi_status_t(u32 attr, u64 *storage_space, u64 *remaining_space,
					       u64 *max_variable_size);
using efi_update_capsule_t = efi_status_t(efi_capsule_header_t **capsules, unsigned long count,
					  unsigned long sg_list);
using efi_query_capsule_caps_t = efi_status_t(efi_capsule_header_t **capsules, unsigned long count,
					      u64 *max_size, int *reset_type);
using efi_get_next_high_mono_count_t = efi_status_t(u32 *count);
using efi_reset_system_t = void(int reset_type, efi_status_t status, unsigned long data_size,
				efi_char16_t *data);
using efi_set_virtual_address_map_t = efi_status_t(unsigned long memory_map_size,
						   unsigned long descriptor_size,
						   u32 descriptor_version,
						   efi_memory_desc_t *virtual_map);

// Variable attributes.
inline constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// One configuration table the scan looks for: where its address goes.
struct efi_config_table_type_t {
	efi_guid_t guid;
	const char *name;
	unsigned long *ptr;
};

// The value of a configuration-table address that means absent.
inline constexpr unsigned long EFI_INVALID_TABLE_ADDR = ~0UL;

// The kernel's EFI state.
struct efi {
	efi_system_table_t *systab;
	unsigned int runtime_version;
	unsigned long mps;
	unsigned long acpi;
	unsigned long acpi20;
	unsigned long smbios;
	unsigned long sal_systab;
	unsigned long boot_info;
	unsigned long hcdp;
	unsigned long uga;
	unsigned long uv_systab;
	unsigned long fw_vendor;
	unsigned long runtime;
	unsigned long config_table;
	efi_get_time_t *get_time;
	efi_set_time_t *set_time;
	efi_get_wakeup_time_t *get_wakeup_time;
	efi_set_wakeup_time_t *set_wakeup_time;
	efi_get_variable_t *get_variable;
	efi_get_next_variable_t *get_next_variable;
	efi_set_variable_t *set_variable;
	efi_query_variable_info_t *query_variable_info;
	efi_update_capsule_t *update_capsule;
	efi_query_capsule_caps_t *query_capsule_caps;
	efi_get_next_high_mono_count_t *get_next_high_mono_count;
	efi_reset_system_t *reset_system;
	efi_set_virtual_address_map_t *set_virtual_address_map;
	struct efi_memory_map *memmap;
	unsigned long flags;
};
static_assert(offsetof(struct efi, systab) == 0);
static_assert(offsetof(struct efi, mps) == 16);
static_assert(offsetof(struct efi, config_table) == 104);
static_assert(offsetof(struct efi, get_time) == 112);
static_assert(offsetof(struct efi, set_virtual_address_map) == 208);
static_assert(offsetof(struct efi, memmap) == 216);
static_assert(offsetof(struct efi, flags) == 224);

// Bits of efi.flags.
inline constexpr int EFI_BOOT = 0;             // booted by EFI
inline constexpr int EFI_SYSTEM_TABLES = 1;    // system table usable
inline constexpr int EFI_CONFIG_TABLES = 2;    // configuration tables usable
inline constexpr int EFI_RUNTIME_SERVICES = 3; // run-time services usable
inline constexpr int EFI_MEMMAP = 4;           // EFI memory map usable
inline constexpr int EFI_64BIT = 5;            // firmware is 64-bit
inline constexpr int EFI_OLD_MEMMAP = 6;       // old mapping scheme ("efi=old_map")

// Loader signatures in the boot block's EFI information.
inline constexpr u32 EFI32_LOADER_SIGNATURE = 0x32334c45; // "EL32"
inline constexpr u32 EFI64_LOADER_SIGNATURE = 0x34364c45; // "EL64"

extern "C" {
extern struct efi efi;
// Boot-time physical values: only systab and set_virtual_address_map.
extern struct efi efi_phys;
extern efi_system_table_t efi_systab;
extern struct efi_memory_map memmap;
extern int add_efi_memmap;
extern bool disable_runtime;
extern bool efi_no_storage_paranoia;
// Physical address of the hand-over record of a previous kernel, 0 if none.
extern u64 efi_setup;

bool efi_enabled(int facility);
void efi_set_flag(int facility);
bool efi_runtime_supported(void);

int efi_memblock_x86_reserve_range(void);
void efi_init(void);
void efi_reserve_boot_services(void);
void efi_free_boot_services(void);
void efi_apply_memmap_quirks(void);
void efi_enter_virtual_mode(void);
void efi_late_init(void);
void efi_unmap_memmap(void);
// Reads the memory map through the direct mapping once that covers it.
void efi_memmap_to_direct_map(void);
bool efi_memmap_in_direct_map(void);
u32 efi_mem_type(unsigned long phys_addr);
u64 efi_mem_attributes(unsigned long phys_addr);
void efi_memory_uc(u64 addr, unsigned long size);
void efi_set_executable(efi_memory_desc_t *md, bool executable);
void runtime_code_page_mkexec(void);
efi_status_t efi_query_variable_store(u32 attributes, unsigned long size);
void parse_efi_setup(u64 phys_addr, u32 data_len);
// Firmware clock: seconds since the epoch, and a write of the seconds.
void efi_get_time(struct timespec *now);
int efi_set_rtc_mmss(const struct timespec *now);
// Scan of the configuration tables: the architecture's own list of tables
// (null-GUID terminated, may be null) beside the common ones.
int efi_config_init(const struct efi_config_table_type_t *arch_tables);
}
