#pragma once
// Memory-type range registers.
#include <varno/types.h>

extern "C" {
// The effective memory type of [start, end), or 0xff when the registers
// are not read or not enabled.
u8 mtrr_type_lookup(u64 start, u64 end);
}
