// The resources the VGA arbiter hands out, as the bits of every field,
// request and decode answer: the fixed legacy VGA addresses, and a
// device's own (normal) I/O and memory.
#pragma once

// Resource bits of every field and request.
inline constexpr unsigned int VGA_RESOURCE_NONE = 0x00;
inline constexpr unsigned int VGA_RESOURCE_LEGACY_IO = 0x01;
inline constexpr unsigned int VGA_RESOURCE_LEGACY_MEM = 0x02;
inline constexpr unsigned int VGA_RESOURCE_LEGACY_MASK = VGA_RESOURCE_LEGACY_IO | VGA_RESOURCE_LEGACY_MEM;
inline constexpr unsigned int VGA_RESOURCE_NORMAL_IO = 0x04;
inline constexpr unsigned int VGA_RESOURCE_NORMAL_MEM = 0x08;
