// The records of the ACPI memory-device driver, shared with its in-kernel
// test.
#pragma once

#include <acpi/acpi_bus.h>
#include <varno/list.h>
#include <varno/types.h>

// One merged address range of a memory device's "_CRS".
struct acpi_memory_info {
	struct list_head list; // in res_list, in "_CRS" order
	u64 start_addr;
	u64 length;
	unsigned short caching;
	unsigned short write_protect;
	unsigned int enabled : 1; // added and bound
};

// One attached memory device; its ACPI device's driver_data.
struct acpi_memory_device {
	struct acpi_device *device;
	unsigned int state; // 1 powered on, 0 invalid
	struct list_head res_list;
};

constexpr unsigned int MEMORY_POWER_ON_STATE = 1;
constexpr unsigned int MEMORY_INVALID_STATE = 0;

extern "C" {
extern bool acpi_no_memhotplug;
// The memory devices' scan handler.
extern struct acpi_scan_handler memory_device_handler;
}
