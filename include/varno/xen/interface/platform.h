// platform_op: the initial domain's requests about the machine's
// firmware, power management and processors. One record carries the
// command, the interface version and the command's argument.
#pragma once

#include <varno/types.h>

inline constexpr u32 XENPF_INTERFACE_VERSION = 0x03000001;

inline constexpr u32 XENPF_settime = 17;
inline constexpr u32 XENPF_firmware_info = 50;
inline constexpr u32 XENPF_enter_acpi_sleep = 51;
inline constexpr u32 XENPF_set_processor_pminfo = 54;
inline constexpr u32 XENPF_get_cpuinfo = 55;

// settime: the wall clock at the given system time.
struct xenpf_settime {
	u32 secs;
	u32 nsecs;
	u64 system_time;
};
static_assert(sizeof(xenpf_settime) == 16);

// firmware_info types.
inline constexpr u32 XEN_FW_DISK_INFO = 1;
inline constexpr u32 XEN_FW_DISK_MBR_SIGNATURE = 2;
inline constexpr u32 XEN_FW_KBD_SHIFT_FLAGS = 5;

struct xenpf_firmware_info {
	u32 type;  // XEN_FW_*
	u32 index; // which disk
	union {
		struct {
			u8 device;
			u8 version;
			u16 interface_support;
			u16 legacy_max_cylinder;
			u8 legacy_max_head;
			u8 legacy_sectors_per_track;
			// The disk's parameter block, its length field preset.
			void *edd_params;
		} disk_info;
		struct {
			u8 device;
			u32 mbr_signature;
		} disk_mbr_signature;
		u8 kbd_shift_flags;
	} u;
};
static_assert(__builtin_offsetof(xenpf_firmware_info, u) == 8);
static_assert(__builtin_offsetof(xenpf_firmware_info, u.disk_info.interface_support) == 10);
static_assert(__builtin_offsetof(xenpf_firmware_info, u.disk_info.legacy_max_cylinder) == 12);
static_assert(__builtin_offsetof(xenpf_firmware_info, u.disk_info.legacy_max_head) == 14);
static_assert(__builtin_offsetof(xenpf_firmware_info, u.disk_info.legacy_sectors_per_track) == 15);
static_assert(__builtin_offsetof(xenpf_firmware_info, u.disk_info.edd_params) == 16);
static_assert(__builtin_offsetof(xenpf_firmware_info, u.disk_mbr_signature.mbr_signature) == 12);

// enter_acpi_sleep: the final writes of the sleep control registers.
inline constexpr u32 XENPF_ACPI_SLEEP_EXTENDED = 1;

struct xenpf_enter_acpi_sleep {
	u16 val_a;
	u16 val_b;
	u32 sleep_state;
	u32 flags; // XENPF_ACPI_SLEEP_EXTENDED
};
static_assert(__builtin_offsetof(xenpf_enter_acpi_sleep, val_b) == 2);
static_assert(__builtin_offsetof(xenpf_enter_acpi_sleep, sleep_state) == 4);
static_assert(__builtin_offsetof(xenpf_enter_acpi_sleep, flags) == 8);
static_assert(sizeof(xenpf_enter_acpi_sleep) == 12);

// set_processor_pminfo types.
inline constexpr u32 XEN_PM_PDC = 3;

struct xenpf_set_processor_pminfo {
	u32 id; // ACPI processor id; -1: the request is about the platform
	u32 type; // XEN_PM_*
	union {
		u32 *pdc; // XEN_PM_PDC: three words, the third one in and out
	} u;
};
static_assert(__builtin_offsetof(xenpf_set_processor_pminfo, type) == 4);
static_assert(__builtin_offsetof(xenpf_set_processor_pminfo, u) == 8);
static_assert(sizeof(xenpf_set_processor_pminfo) == 16);

// get_cpuinfo: what the hypervisor knows of one physical processor.
struct xenpf_pcpuinfo {
	u32 xen_cpuid;	 // in
	u32 max_present; // out
	u32 flags;	 // out
	u32 apic_id;	 // out
	u32 acpi_id;	 // out
};
static_assert(sizeof(xenpf_pcpuinfo) == 20);

struct xen_platform_op {
	u32 cmd;
	u32 interface_version; // XENPF_INTERFACE_VERSION
	union {
		struct xenpf_settime settime;
		struct xenpf_firmware_info firmware_info;
		struct xenpf_enter_acpi_sleep enter_acpi_sleep;
		struct xenpf_set_processor_pminfo set_pminfo;
		struct xenpf_pcpuinfo pcpu_info;
		u8 pad[128];
	} u;
};
static_assert(__builtin_offsetof(xen_platform_op, interface_version) == 4);
static_assert(__builtin_offsetof(xen_platform_op, u) == 8);
static_assert(sizeof(xen_platform_op) == 136);
