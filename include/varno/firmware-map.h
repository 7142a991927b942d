// The firmware memory map kept for /sys/firmware/memmap
// (drivers/firmware/memmap.cpp). Ends are exclusive.
#pragma once

#include <varno/types.h>

extern "C" {
// At boot, before the slab allocator, for each entry the firmware gave.
int firmware_map_add_early(u64 start, u64 end, const char *type);
// For hot-added memory: 0 or -ENOMEM.
int firmware_map_add_hotplug(u64 start, u64 end, const char *type);
// -EINVAL when no entry has exactly this range and type.
int firmware_map_remove(u64 start, u64 end, const char *type);
}
