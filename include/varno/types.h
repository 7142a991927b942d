// Fixed-width types shared by every part of the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

using size_t = std::size_t;
using ssize_t = std::ptrdiff_t;
using uintptr_t = std::uintptr_t;
using intptr_t = std::intptr_t;
using ptrdiff_t = std::ptrdiff_t;

using phys_addr_t = u64;
using resource_size_t = u64;
using dma_addr_t = u64;
using loff_t = long; // the C library's spelling, so host tests can include both
using pid_t = int;
// The scalar types of system-call arguments: clock ids, System V IPC keys,
// key serial numbers and 64-bit seconds.
using clockid_t = int;
using key_t = int;
using key_serial_t = s32;
using time64_t = s64;
// File modes (type and permission bits) and device numbers ((major << 20) |
// minor, see <varno/kdev_t.h>).
using umode_t = unsigned short;
#if __STDC_HOSTED__
// Host test programs: the C library's dev_t keeps its name there; tests read
// kernel records through kern_dev_t (kapi.h renames dev_t while the kernel
// headers are read).
using kern_dev_t = u32;
#else
using dev_t = u32;
#endif
// Page index in a file, and sector number on a device.
using pgoff_t = unsigned long;
using sector_t = u64;

// Allocation-mode flags; the values belong to the page allocator.
using gfp_t = unsigned int;

static_assert(sizeof(long) == 8, "the kernel is LP64");
