// The resources the VGA arbiter hands out, as the bits of every field,
// request and decode answer: the fixed legacy VGA addresses, and a
// device's own (normal) I/O and memory.
#pragma once

// Resource bits of every field and request.
namespace vga_resource {
inline constexpr unsigned int none = 0x00;
inline constexpr unsigned int legacy_io = 0x01;
inline constexpr unsigned int legacy_memory = 0x02;
inline constexpr unsigned int legacy_mask = vga_resource::legacy_io | vga_resource::legacy_memory;
inline constexpr unsigned int normal_io = 0x04;
inline constexpr unsigned int normal_memory = 0x08;
} // namespace vga_resource
