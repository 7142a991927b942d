// Whether a suspend to RAM can come back where QEMU boots the kernel from
// its -kernel image: QEMU's wake-up is a machine reset, and the reset
// writes that image's load segments (the boot shim from 1 MiB, then the
// kernel it carries) back into memory. The kernel survives the wake only
// when it lies above that range and none of the range is RAM it may have
// handed out. arch/x86/kernel/acpi/sleep.cpp calls this; the host tests
// drive it.
#pragma once

#include <varno/types.h>

namespace acpi_wakeup_rules {

// Where the boot shim's image starts, and a bound on its own code, data
// and stack in front of the kernel it carries.
inline constexpr u64 BOOT_IMAGE_BASE = 0x100000;
inline constexpr u64 BOOT_SHIM_SPAN = 0x100000;

// The end of the memory the reset rewrites, for a carried kernel of
// payload_size bytes (its image up to its uninitialised data).
constexpr u64 boot_image_end(u64 payload_size)
{
	return BOOT_IMAGE_BASE + BOOT_SHIM_SPAN + payload_size;
}

// The wake keeps the kernel whole: its image starts at or above the end
// of the rewritten range, and none of that range is usable RAM.
constexpr bool wake_keeps_kernel(u64 kernel_start, u64 image_end, bool ram_in_image)
{
	return kernel_start >= image_end && !ram_in_image;
}

} // namespace acpi_wakeup_rules
