// Firmware table records of the ACPI standard: the root pointer, the
// common table header, the root tables, the FADT, the MADT with its
// subtables, and the HPET and BOOT tables. Packed as the firmware lays
// them out; every offset is pinned.
#pragma once

#include <varno/types.h>

typedef u32 acpi_status;
typedef u64 acpi_physical_address;
typedef u64 acpi_size;

#define AE_OK 0x0000u
#define AE_ERROR 0x0001u
#define AE_NO_ACPI_TABLES 0x0002u
#define AE_NO_MEMORY 0x0004u
#define AE_NOT_FOUND 0x0005u
#define AE_ALREADY_EXISTS 0x0007u
#define AE_SUPPORT 0x000Fu
#define AE_LIMIT 0x0010u
#define AE_TIME 0x0011u
#define AE_NOT_ACQUIRED 0x0014u
#define AE_ALREADY_ACQUIRED 0x0015u
#define AE_BAD_PARAMETER 0x1001u
#define AE_BAD_SIGNATURE 0x2001u
#define AE_BAD_HEADER 0x2002u
#define AE_BAD_CHECKSUM 0x2003u
#define AE_INVALID_TABLE_LENGTH 0x2006u
#define AE_BAD_ADDRESS 0x1009u
#define AE_CTRL_SKIP 0x400Bu
#define AE_CTRL_TERMINATE 0x4004u
// Codes of this kit's namespace layer.
#define AE_NULL_ENTRY 0x0020u
#define AE_BAD_DATA 0x2009u
#define AE_TYPE 0x000Du
#define AE_BUFFER_OVERFLOW 0x000Bu
#define AE_NOT_EXIST 0x0006u
#define AE_AML_BAD_RESOURCE_LENGTH 0x301Fu
// A walk's callback skips the node's subtree; a method returned nothing.
#define AE_CTRL_DEPTH 0x4006u
#define AE_NULL_OBJECT 0x000Au
// The interpreter's faults of AML: what a malformed block or method gets.
#define AE_STACK_OVERFLOW 0x000Cu
#define AE_NO_NAMESPACE 0x0003u
#define AE_OWNER_ID_LIMIT 0x001Bu
#define AE_AML_BAD_OPCODE 0x3001u
#define AE_AML_NO_OPERAND 0x3002u
#define AE_AML_OPERAND_TYPE 0x3003u
#define AE_AML_OPERAND_VALUE 0x3004u
#define AE_AML_UNINITIALIZED_LOCAL 0x3005u
#define AE_AML_UNINITIALIZED_ARG 0x3006u
#define AE_AML_UNINITIALIZED_ELEMENT 0x3007u
#define AE_AML_NUMERIC_OVERFLOW 0x3008u
#define AE_AML_REGION_LIMIT 0x3009u
#define AE_AML_BUFFER_LIMIT 0x300Au
#define AE_AML_PACKAGE_LIMIT 0x300Bu
#define AE_AML_DIVIDE_BY_ZERO 0x300Cu
#define AE_AML_BAD_NAME 0x300Du
#define AE_AML_NAME_NOT_FOUND 0x300Eu
#define AE_AML_INTERNAL 0x300Fu
#define AE_AML_INVALID_SPACE_ID 0x3010u
#define AE_AML_STRING_LIMIT 0x3011u
#define AE_AML_NO_RETURN_VALUE 0x3012u
#define AE_AML_METHOD_LIMIT 0x3013u
#define AE_AML_NOT_OWNER 0x3014u
#define AE_AML_MUTEX_ORDER 0x3015u
#define AE_AML_MUTEX_NOT_ACQUIRED 0x3016u
#define AE_AML_INVALID_INDEX 0x3018u
#define AE_AML_NO_WHILE 0x301Au
#define AE_AML_ALIGNMENT 0x301Bu
#define AE_AML_CIRCULAR_REFERENCE 0x301Eu
#define AE_AML_ILLEGAL_ADDRESS 0x3020u
#define AE_AML_INFINITE_LOOP 0x3021u
#define ACPI_FAILURE(s) ((s) != AE_OK)
#define ACPI_SUCCESS(s) ((s) == AE_OK)

#define ACPI_NAME_SIZE 4
#define ACPI_OEM_ID_SIZE 6
#define ACPI_OEM_TABLE_ID_SIZE 8

#define ACPI_SIG_RSDP "RSD PTR "
#define ACPI_SIG_RSDT "RSDT"
#define ACPI_SIG_XSDT "XSDT"
#define ACPI_SIG_FADT "FACP"
#define ACPI_SIG_MADT "APIC"
#define ACPI_SIG_HPET "HPET"
#define ACPI_SIG_BOOT "BOOT"
#define ACPI_SIG_DSDT "DSDT"
#define ACPI_SIG_FACS "FACS"
#define ACPI_SIG_SRAT "SRAT"
#define ACPI_SIG_SLIT "SLIT"

struct __attribute__((packed)) acpi_table_rsdp {
	char signature[8];
	u8 checksum; // first 20 bytes sum to 0
	char oem_id[ACPI_OEM_ID_SIZE];
	u8 revision; // 0: ACPI 1.0, 2 and up: the extended fields are valid
	u32 rsdt_physical_address;
	u32 length; // whole structure, revision 2 and up
	u64 xsdt_physical_address;
	u8 extended_checksum; // all length bytes sum to 0
	u8 reserved[3];
};
static_assert(sizeof(acpi_table_rsdp) == 36);
static_assert(__builtin_offsetof(acpi_table_rsdp, rsdt_physical_address) == 16);
static_assert(__builtin_offsetof(acpi_table_rsdp, xsdt_physical_address) == 24);
#define ACPI_RSDP_CHECKSUM_LENGTH 20
#define ACPI_RSDP_XCHECKSUM_LENGTH 36

struct __attribute__((packed)) acpi_table_header {
	char signature[ACPI_NAME_SIZE];
	u32 length; // whole table, header included
	u8 revision;
	u8 checksum; // all length bytes sum to 0
	char oem_id[ACPI_OEM_ID_SIZE];
	char oem_table_id[ACPI_OEM_TABLE_ID_SIZE];
	u32 oem_revision;
	char asl_compiler_id[ACPI_NAME_SIZE];
	u32 asl_compiler_revision;
};
static_assert(sizeof(acpi_table_header) == 36);
static_assert(__builtin_offsetof(acpi_table_header, oem_table_id) == 16);

// Register descriptor: where a fixed-hardware register lives.
struct __attribute__((packed)) acpi_generic_address {
	u8 space_id; // ACPI_ADR_SPACE_*
	u8 bit_width;
	u8 bit_offset;
	u8 access_width;
	u64 address;
};
static_assert(sizeof(acpi_generic_address) == 12);
#define ACPI_ADR_SPACE_SYSTEM_MEMORY 0
#define ACPI_ADR_SPACE_SYSTEM_IO 1

// The FADT as revision 5 lays it out; shorter firmware tables are copied
// into a zeroed canonical one.
struct __attribute__((packed)) acpi_table_fadt {
	struct acpi_table_header header;
	u32 facs;
	u32 dsdt;
	u8 model;
	u8 preferred_profile;
	u16 sci_interrupt;
	u32 smi_command;
	u8 acpi_enable;
	u8 acpi_disable;
	u8 s4_bios_request;
	u8 pstate_control;
	u32 pm1a_event_block;
	u32 pm1b_event_block;
	u32 pm1a_control_block;
	u32 pm1b_control_block;
	u32 pm2_control_block;
	u32 pm_timer_block;
	u32 gpe0_block;
	u32 gpe1_block;
	u8 pm1_event_length;
	u8 pm1_control_length;
	u8 pm2_control_length;
	u8 pm_timer_length;
	u8 gpe0_block_length;
	u8 gpe1_block_length;
	u8 gpe1_base;
	u8 cst_control;
	u16 c2_latency;
	u16 c3_latency;
	u16 flush_size;
	u16 flush_stride;
	u8 duty_offset;
	u8 duty_width;
	u8 day_alarm;
	u8 month_alarm;
	u8 century;
	u16 boot_flags;
	u8 reserved;
	u32 flags;
	struct acpi_generic_address reset_register;
	u8 reset_value;
	u8 reserved4[3];
	u64 Xfacs;
	u64 Xdsdt;
	struct acpi_generic_address xpm1a_event_block;
	struct acpi_generic_address xpm1b_event_block;
	struct acpi_generic_address xpm1a_control_block;
	struct acpi_generic_address xpm1b_control_block;
	struct acpi_generic_address xpm2_control_block;
	struct acpi_generic_address xpm_timer_block;
	struct acpi_generic_address xgpe0_block;
	struct acpi_generic_address xgpe1_block;
	struct acpi_generic_address sleep_control;
	struct acpi_generic_address sleep_status;
};
static_assert(__builtin_offsetof(acpi_table_fadt, sci_interrupt) == 46);
static_assert(__builtin_offsetof(acpi_table_fadt, pm_timer_block) == 76);
static_assert(__builtin_offsetof(acpi_table_fadt, century) == 108);
static_assert(__builtin_offsetof(acpi_table_fadt, flags) == 112);
static_assert(__builtin_offsetof(acpi_table_fadt, Xfacs) == 132);
static_assert(__builtin_offsetof(acpi_table_fadt, xpm_timer_block) == 208);
static_assert(sizeof(acpi_table_fadt) == 268);
// Length of a revision-1 FADT (up to and including flags).
#define ACPI_FADT_V1_SIZE 116
#define ACPI_FADT_S4_RTC_WAKE (1u << 7) // the clock can wake the system from S4
#define ACPI_FADT_RESET_REGISTER (1u << 10)
// Of boot_flags: the machine has no CMOS real-time clock.
#define ACPI_FADT_NO_CMOS_RTC (1u << 5)
#define ACPI_FADT_APIC_PHYSICAL (1u << 19)

// MADT: a 44-byte fixed part followed by subtables.
struct __attribute__((packed)) acpi_table_madt {
	struct acpi_table_header header;
	u32 address; // local APIC physical address
	u32 flags;   // bit 0: dual 8259 present
};
static_assert(sizeof(acpi_table_madt) == 44);

struct __attribute__((packed)) acpi_subtable_header {
	u8 type;
	u8 length;
};
static_assert(sizeof(acpi_subtable_header) == 2);

enum acpi_madt_type : u8 {
	ACPI_MADT_TYPE_LOCAL_APIC = 0,
	ACPI_MADT_TYPE_IO_APIC = 1,
	ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
	ACPI_MADT_TYPE_NMI_SOURCE = 3,
	ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4,
	ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE = 5,
	ACPI_MADT_TYPE_IO_SAPIC = 6,
	ACPI_MADT_TYPE_LOCAL_SAPIC = 7,
	ACPI_MADT_TYPE_INTERRUPT_SOURCE = 8,
	ACPI_MADT_TYPE_LOCAL_X2APIC = 9,
	ACPI_MADT_TYPE_LOCAL_X2APIC_NMI = 10,
};

struct __attribute__((packed)) acpi_madt_local_apic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u32 lapic_flags; // bit 0: enabled
};
static_assert(sizeof(acpi_madt_local_apic) == 8);

struct __attribute__((packed)) acpi_madt_io_apic {
	struct acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 address;
	u32 global_irq_base;
};
static_assert(sizeof(acpi_madt_io_apic) == 12);

struct __attribute__((packed)) acpi_madt_interrupt_override {
	struct acpi_subtable_header header;
	u8 bus;
	u8 source_irq;
	u32 global_irq;
	u16 inti_flags;
};
static_assert(sizeof(acpi_madt_interrupt_override) == 10);

struct __attribute__((packed)) acpi_madt_nmi_source {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u32 global_irq;
};
static_assert(sizeof(acpi_madt_nmi_source) == 8);

struct __attribute__((packed)) acpi_madt_local_apic_nmi {
	struct acpi_subtable_header header;
	u8 processor_id;
	u16 inti_flags;
	u8 lint;
};
static_assert(sizeof(acpi_madt_local_apic_nmi) == 6);

struct __attribute__((packed)) acpi_madt_local_apic_override {
	struct acpi_subtable_header header;
	u16 reserved;
	u64 address;
};
static_assert(sizeof(acpi_madt_local_apic_override) == 12);

struct __attribute__((packed)) acpi_madt_io_sapic {
	struct acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 global_irq_base;
	u64 address;
};
static_assert(sizeof(acpi_madt_io_sapic) == 16);

struct __attribute__((packed)) acpi_madt_local_sapic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u8 eid;
	u8 reserved[3];
	u32 lapic_flags;
	u32 uid;
	char uid_string[1];
};
static_assert(sizeof(acpi_madt_local_sapic) == 17);

struct __attribute__((packed)) acpi_madt_interrupt_source {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u8 type;
	u8 id;
	u8 eid;
	u8 io_sapic_vector;
	u32 global_irq;
	u32 flags;
};
static_assert(sizeof(acpi_madt_interrupt_source) == 16);

struct __attribute__((packed)) acpi_madt_local_x2apic {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 local_apic_id;
	u32 lapic_flags;
	u32 uid;
};
static_assert(sizeof(acpi_madt_local_x2apic) == 16);

struct __attribute__((packed)) acpi_madt_local_x2apic_nmi {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u32 uid;
	u8 lint;
	u8 reserved[3];
};
static_assert(sizeof(acpi_madt_local_x2apic_nmi) == 12);

#define ACPI_MADT_ENABLED 1u
#define ACPI_MADT_POLARITY_MASK 3u
#define ACPI_MADT_TRIGGER_MASK (3u << 2)

struct __attribute__((packed)) acpi_table_hpet {
	struct acpi_table_header header;
	u32 id;
	struct acpi_generic_address address;
	u8 sequence;
	u16 minimum_tick;
	u8 flags;
};
static_assert(sizeof(acpi_table_hpet) == 56);

struct __attribute__((packed)) acpi_table_boot {
	struct acpi_table_header header;
	u8 cmos_index;
	u8 reserved[3];
};
static_assert(sizeof(acpi_table_boot) == 40);

// One entry of the table manager's directory.
struct acpi_table_desc {
	acpi_physical_address address;
	struct acpi_table_header *pointer; // mapped while in use, else null
	u32 length;
	char signature[ACPI_NAME_SIZE];
	u8 flags;
};
#define ACPI_TABLE_ORIGIN_MAPPED 1
#define ACPI_TABLE_IS_VALIDATED 2

// SRAT: which proximity domain each processor and memory range is in. A
// 48-byte fixed part followed by subtables.
struct __attribute__((packed)) acpi_table_srat {
	struct acpi_table_header header;
	u32 table_revision; // 1
	u64 reserved;
};
static_assert(sizeof(acpi_table_srat) == 48);

enum acpi_srat_type : u8 {
	ACPI_SRAT_TYPE_CPU_AFFINITY = 0,
	ACPI_SRAT_TYPE_MEMORY_AFFINITY = 1,
	ACPI_SRAT_TYPE_X2APIC_CPU_AFFINITY = 2,
	ACPI_SRAT_TYPE_RESERVED = 3,
};

#define ACPI_SRAT_CPU_ENABLED 1u
#define ACPI_SRAT_MEM_ENABLED 1u
#define ACPI_SRAT_MEM_HOT_PLUGGABLE 2u

struct __attribute__((packed)) acpi_srat_cpu_affinity {
	struct acpi_subtable_header header;
	u8 proximity_domain_lo;
	u8 apic_id;
	u32 flags;
	u8 local_sapic_eid;
	u8 proximity_domain_hi[3]; // bits 8 to 31, from revision 2
	u32 clock_domain;
};
static_assert(sizeof(acpi_srat_cpu_affinity) == 16);
static_assert(__builtin_offsetof(acpi_srat_cpu_affinity, proximity_domain_hi) == 9);

struct __attribute__((packed)) acpi_srat_mem_affinity {
	struct acpi_subtable_header header;
	u32 proximity_domain;
	u16 reserved;
	u64 base_address;
	u64 length;
	u32 reserved1;
	u32 flags;
	u64 reserved2;
};
static_assert(sizeof(acpi_srat_mem_affinity) == 40);
static_assert(__builtin_offsetof(acpi_srat_mem_affinity, base_address) == 8);
static_assert(__builtin_offsetof(acpi_srat_mem_affinity, flags) == 28);

struct __attribute__((packed)) acpi_srat_x2apic_cpu_affinity {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 proximity_domain;
	u32 apic_id;
	u32 flags;
	u32 clock_domain;
	u32 reserved2;
};
static_assert(sizeof(acpi_srat_x2apic_cpu_affinity) == 24);
static_assert(__builtin_offsetof(acpi_srat_x2apic_cpu_affinity, apic_id) == 8);

// SLIT: an N x N matrix of relative distances between localities, row by
// row after the count.
struct __attribute__((packed)) acpi_table_slit {
	struct acpi_table_header header;
	u64 locality_count;
	u8 entry[1];
};
static_assert(__builtin_offsetof(acpi_table_slit, locality_count) == 36);
static_assert(__builtin_offsetof(acpi_table_slit, entry) == 44);

// FACS: the firmware's shared memory with the global lock and the waking
// vectors. Not checksummed; 64-byte aligned.
struct __attribute__((packed)) acpi_table_facs {
	char signature[4];
	u32 length;
	u32 hardware_signature;
	u32 firmware_waking_vector; // real mode, 32-bit physical
	u32 global_lock;
	u32 flags;
	u64 xfirmware_waking_vector; // revision 1 and up
	u8 version;
	u8 reserved[3];
	u32 ospm_flags;
	u8 reserved1[24];
};
static_assert(sizeof(struct acpi_table_facs) == 64);
static_assert(__builtin_offsetof(struct acpi_table_facs, global_lock) == 16);
static_assert(__builtin_offsetof(struct acpi_table_facs, xfirmware_waking_vector) == 24);
#define ACPI_GLOCK_PENDING 0x1u
#define ACPI_GLOCK_OWNED 0x2u
#define ACPI_FACS_S4_BIOS_PRESENT 0x1u
#define ACPI_FACS_64BIT_WAKE 0x2u

// Status codes of resource templates and of the fixed hardware and
// events (the interpreter's list may name some of them as well).
#ifndef AE_AML_INVALID_RESOURCE_TYPE
#define AE_AML_INVALID_RESOURCE_TYPE 0x3017u
#endif
#ifndef AE_AML_NO_RESOURCE_END_TAG
#define AE_AML_NO_RESOURCE_END_TAG 0x301Cu
#endif
#ifndef AE_AML_BAD_RESOURCE_VALUE
#define AE_AML_BAD_RESOURCE_VALUE 0x301Du
#endif
#ifndef AE_NO_HARDWARE_RESPONSE
#define AE_NO_HARDWARE_RESPONSE 0x0016u
#endif
#ifndef AE_NO_GLOBAL_LOCK
#define AE_NO_GLOBAL_LOCK 0x0017u
#endif
#ifndef AE_NO_HANDLER
#define AE_NO_HANDLER 0x001Au
#endif
#ifndef AE_AML_OPERAND_TYPE
#define AE_AML_OPERAND_TYPE 0x3003u
#endif
#ifndef AE_AML_OPERAND_VALUE
#define AE_AML_OPERAND_VALUE 0x3004u
#endif
