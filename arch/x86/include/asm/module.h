// x86-64 relocation arithmetic of the module loader, kept free of any
// kernel state so that it can be checked on its own.
#pragma once

#include <varno/types.h>
#include <uapi/varno/elf.h>

enum class RelocationResult {
	ok,
	overflow, // the value does not fit the field
	unknown,  // a type this loader does not apply
};

struct RelocationField {
	u64 bits;           // what to store, low `width` bytes
	unsigned int width; // 0, 4 or 8 bytes
};

// The field one RELA record writes: `value` is the symbol's value plus the
// addend, `loc` the final address of the patched bytes. PC32 is checked
// like 32S: a displacement beyond +-2 GiB would be a wrong jump, never a
// correct one. (The module build rewrites the assembler's PLT32 records as
// PC32, so PLT32 is unknown here.)
constexpr RelocationResult x86_64_relocation(u32 type, u64 value, u64 loc, RelocationField *field)
{
	field->bits = 0;
	field->width = 0;
	switch (type) {
	case R_X86_64_NONE:
		return RelocationResult::ok;
	case R_X86_64_64:
		field->bits = value;
		field->width = 8;
		return RelocationResult::ok;
	case R_X86_64_32:
		field->bits = value & 0xffffffffU;
		field->width = 4;
		return field->bits == value ? RelocationResult::ok : RelocationResult::overflow;
	case R_X86_64_32S: {
		field->bits = value & 0xffffffffU;
		field->width = 4;
		s64 extended = static_cast<s32>(static_cast<u32>(field->bits));
		return static_cast<u64>(extended) == value ? RelocationResult::ok : RelocationResult::overflow;
	}
	case R_X86_64_PC32: {
		u64 displacement = value - loc;
		field->bits = displacement & 0xffffffffU;
		field->width = 4;
		s64 extended = static_cast<s32>(static_cast<u32>(field->bits));
		return static_cast<u64>(extended) == displacement ? RelocationResult::ok
								  : RelocationResult::overflow;
	}
	default:
		return RelocationResult::unknown;
	}
}
