// The EFI facilities the kernel uses: the firmware's records (system
// table, runtime services, memory descriptors, configuration tables), the
// global `efi` state and its flag bits, asked through efi_enabled.
#pragma once

#include <varno/types.h>

// An EFI status: 0 success, the top bit set for errors.
typedef unsigned long efi_status_t;
typedef u8 efi_bool_t;
typedef u16 efi_char16_t;

inline constexpr efi_status_t EFI_ERROR_BIT = 1UL << 63;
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
inline constexpr efi_status_t EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;

// A GUID as the firmware stores it: a little-endian u32 and two u16, then
// eight bytes in order.
struct efi_guid_t {
	u8 b[16];
};
static_assert(sizeof(efi_guid_t) == 16);

constexpr efi_guid_t EFI_GUID(u32 a, u16 b, u16 c, u8 d0, u8 d1, u8 d2, u8 d3, u8 d4, u8 d5, u8 d6, u8 d7)
{
	return efi_guid_t{{static_cast<u8>(a), static_cast<u8>(a >> 8), static_cast<u8>(a >> 16),
			   static_cast<u8>(a >> 24), static_cast<u8>(b), static_cast<u8>(b >> 8), static_cast<u8>(c),
			   static_cast<u8>(c >> 8), d0, d1, d2, d3, d4, d5, d6, d7}};
}

constexpr bool efi_guidcmp_equal(const efi_guid_t &l, const efi_guid_t &r)
{
	for (int i = 0; i < 16; i++)
		if (l.b[i] != r.b[i])
			return false;
	return true;
}

inline constexpr efi_guid_t NULL_GUID = EFI_GUID(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
inline constexpr efi_guid_t ACPI_20_TABLE_GUID =
	EFI_GUID(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
inline constexpr efi_guid_t ACPI_TABLE_GUID =
	EFI_GUID(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
inline constexpr efi_guid_t HCDP_TABLE_GUID =
	EFI_GUID(0xf951938d, 0x620b, 0x42ef, 0x82, 0x79, 0xa8, 0x4b, 0x79, 0x61, 0x78, 0x98);
inline constexpr efi_guid_t MPS_TABLE_GUID =
	EFI_GUID(0xeb9d2d2f, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
inline constexpr efi_guid_t SAL_SYSTEM_TABLE_GUID =
	EFI_GUID(0xeb9d2d32, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
inline constexpr efi_guid_t SMBIOS_TABLE_GUID =
	EFI_GUID(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
inline constexpr efi_guid_t UGA_IO_PROTOCOL_GUID =
	EFI_GUID(0x61a4d49e, 0x6f68, 0x4f1b, 0xb9, 0x22, 0xa8, 0x6e, 0xed, 0x0b, 0x07, 0xa2);
// The vendor of the variable written to make the firmware collect its
// store's garbage.
inline constexpr efi_guid_t EFI_DUMMY_GUID =
	EFI_GUID(0x4424ac57, 0xbe4b, 0x47dd, 0x9e, 0x97, 0xed, 0x50, 0xf0, 0x9f, 0x92, 0xa9);

// Memory descriptor types.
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

// Memory descriptor attributes.
inline constexpr u64 EFI_MEMORY_UC = 1ULL << 0;
inline constexpr u64 EFI_MEMORY_WC = 1ULL << 1;
inline constexpr u64 EFI_MEMORY_WT = 1ULL << 2;
inline constexpr u64 EFI_MEMORY_WB = 1ULL << 3;
inline constexpr u64 EFI_MEMORY_RUNTIME = 1ULL << 63;

inline constexpr unsigned int EFI_PAGE_SHIFT = 12;
inline constexpr u64 EFI_PAGE_SIZE = 1ULL << EFI_PAGE_SHIFT;

// Variable attributes.
inline constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;
inline constexpr u32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x8;
inline constexpr u32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x10;
inline constexpr u32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
inline constexpr u32 EFI_VARIABLE_APPEND_WRITE = 0x40;
inline constexpr u32 EFI_VARIABLE_MASK = 0x7f;

// One entry of the firmware's memory map (UEFI layout). The firmware's
// stride (desc_size) may be larger: every walk steps by it.
struct efi_memory_desc_t {
	u32 type;
	u32 pad;
	u64 phys_addr;
	u64 virt_addr;
	u64 num_pages;
	u64 attribute;
};
static_assert(sizeof(efi_memory_desc_t) == 40);
static_assert(__builtin_offsetof(efi_memory_desc_t, phys_addr) == 8);
static_assert(__builtin_offsetof(efi_memory_desc_t, virt_addr) == 16);
static_assert(__builtin_offsetof(efi_memory_desc_t, num_pages) == 24);
static_assert(__builtin_offsetof(efi_memory_desc_t, attribute) == 32);

struct efi_table_hdr_t {
	u64 signature;
	u32 revision;
	u32 headersize;
	u32 crc32;
	u32 reserved;
};
static_assert(sizeof(efi_table_hdr_t) == 24);

inline constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;
inline constexpr u64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ULL;
inline constexpr u32 EFI_2_00_SYSTEM_TABLE_REVISION = 0x20000;

// The system table, native 64-bit layout.
struct efi_system_table_t {
	efi_table_hdr_t hdr;
	unsigned long fw_vendor;
	u32 fw_revision;
	u32 __pad1;
	unsigned long con_in_handle;
	unsigned long con_in;
	unsigned long con_out_handle;
	unsigned long con_out;
	unsigned long stderr_handle;
	unsigned long stderr;
	unsigned long runtime;
	unsigned long boottime;
	unsigned long nr_tables;
	unsigned long tables;
};
static_assert(sizeof(efi_system_table_t) == 120);
static_assert(__builtin_offsetof(efi_system_table_t, runtime) == 88);
static_assert(__builtin_offsetof(efi_system_table_t, nr_tables) == 104);
static_assert(__builtin_offsetof(efi_system_table_t, tables) == 112);

// The same table as 32-bit firmware lays it out.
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
static_assert(__builtin_offsetof(efi_system_table_32_t, runtime) == 56);

// One configuration table entry of 64-bit firmware (24 bytes) and of
// 32-bit firmware (20 bytes).
struct [[gnu::packed]] efi_config_table_64_t {
	efi_guid_t guid;
	u64 table;
};
static_assert(sizeof(efi_config_table_64_t) == 24);
struct [[gnu::packed]] efi_config_table_32_t {
	efi_guid_t guid;
	u32 table;
};
static_assert(sizeof(efi_config_table_32_t) == 20);

// The firmware clock's calendar time.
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
static_assert(sizeof(efi_time_cap_t) == 12);

struct efi_capsule_header_t {
	efi_guid_t guid;
	u32 headersize;
	u32 flags;
	u32 imagesize;
};

// The firmware's entry points, in the firmware's calling convention; the
// kernel reaches them only through efi_call.
typedef efi_status_t efi_get_time_t(efi_time_t *tm, efi_time_cap_t *tc);
typedef efi_status_t efi_set_time_t(efi_time_t *tm);
typedef efi_status_t efi_get_wakeup_time_t(efi_bool_t *enabled, efi_bool_t *pending, efi_time_t *tm);
typedef efi_status_t efi_set_wakeup_time_t(efi_bool_t enabled, efi_time_t *tm);
typedef efi_status_t efi_get_variable_t(efi_char16_t *name, efi_guid_t *vendor, u32 *attr, unsigned long *data_size,
					void *data);
typedef efi_status_t efi_get_next_variable_t(unsigned long *name_size, efi_char16_t *name, efi_guid_t *vendor);
typedef efi_status_t efi_set_variable_t(efi_char16_t *name, efi_guid_t *vendor, u32 attr, unsigned long data_size,
					void *data);
typedef efi_status_t efi_get_next_high_mono_count_t(u32 *count);
typedef void efi_reset_system_t(int reset_type, efi_status_t status, unsigned long data_size, efi_char16_t *data);
typedef efi_status_t efi_set_virtual_address_map_t(unsigned long memory_map_size, unsigned long descriptor_size,
						   u32 descriptor_version, efi_memory_desc_t *virtual_map);
typedef efi_status_t efi_query_variable_info_t(u32 attr, u64 *storage_space, u64 *remaining_space,
					       u64 *max_variable_size);
typedef efi_status_t efi_update_capsule_t(efi_capsule_header_t **capsules, unsigned long count,
					  unsigned long sg_list);
typedef efi_status_t efi_query_capsule_caps_t(efi_capsule_header_t **capsules, unsigned long count,
					      u64 *max_size, int *reset_type);

// The runtime services table, native 64-bit layout (136 bytes).
struct efi_runtime_services_t {
	efi_table_hdr_t hdr;
	unsigned long get_time;
	unsigned long set_time;
	unsigned long get_wakeup_time;
	unsigned long set_wakeup_time;
	unsigned long set_virtual_address_map;
	unsigned long convert_pointer;
	unsigned long get_variable;
	unsigned long get_next_variable;
	unsigned long set_variable;
	unsigned long get_next_high_mono_count;
	unsigned long reset_system;
	unsigned long update_capsule;
	unsigned long query_capsule_caps;
	unsigned long query_variable_info;
};
static_assert(sizeof(efi_runtime_services_t) == 136);
static_assert(__builtin_offsetof(efi_runtime_services_t, set_virtual_address_map) == 56);
static_assert(__builtin_offsetof(efi_runtime_services_t, get_variable) == 72);
static_assert(__builtin_offsetof(efi_runtime_services_t, query_variable_info) == 128);

// The 32-bit firmware's runtime services table (80 bytes).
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
static_assert(__builtin_offsetof(efi_runtime_services_32_t, set_virtual_address_map) == 40);
static_assert(__builtin_offsetof(efi_runtime_services_32_t, get_variable) == 48);
static_assert(__builtin_offsetof(efi_runtime_services_32_t, query_variable_info) == 76);

// The firmware's memory map as the boot loader handed it over.
struct efi_memory_map {
	phys_addr_t phys_map;
	void *map;     // mapped start, null once unmapped
	void *map_end; // mapped end
	int nr_map;
	unsigned long desc_version;
	unsigned long desc_size;
};

// The table-address value that means absent.
inline constexpr unsigned long EFI_INVALID_TABLE_ADDR = ~0UL;

// The EFI state.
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

// Bits of efi.flags.
inline constexpr int EFI_BOOT = 0;             // the boot loader entered the kernel through EFI
inline constexpr int EFI_SYSTEM_TABLES = 1;    // the system table is usable
inline constexpr int EFI_CONFIG_TABLES = 2;    // the configuration tables were scanned
inline constexpr int EFI_RUNTIME_SERVICES = 3; // the firmware's runtime services are usable
inline constexpr int EFI_MEMMAP = 4;           // the EFI memory map is usable
inline constexpr int EFI_64BIT = 5;            // the firmware is 64-bit
inline constexpr int EFI_OLD_MEMMAP = 6;       // the old mapping scheme ("efi=old_map")

extern "C" {
extern struct efi efi;
// Boot-time physical values: only systab and set_virtual_address_map.
extern struct efi efi_phys;
extern struct efi_memory_map memmap;

bool efi_enabled(int facility);
}
