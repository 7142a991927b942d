// The device tool's arithmetic that needs no device: the default
// receive-hash indirection table, the EEPROM range check (a zero length,
// a wrapping range and one past the end all fail it) and the chunks an
// EEPROM transfer is cut into. Called by net/core/ethtool.cpp; tested on
// the host.
#pragma once

#include <varno/types.h>

namespace ethtool_rules {

// Entries take the rings in turn. A driver reporting no ring leaves
// nothing to spread over: false, and the table is untouched.
constexpr bool default_indir(u32 *indir, u32 size, u32 rings)
{
	if (!rings)
		return false;
	for (u32 i = 0; i < size; i++)
		indir[i] = i % rings;
	return true;
}

// Whether [offset, offset + len), computed in 32 bits, is a non-empty
// range that neither wraps nor ends past `total`.
constexpr bool eeprom_range_ok(u32 offset, u32 len, u32 total)
{
	const u32 end = offset + len;
	return end > offset && end <= total;
}

// The length of the next chunk of an EEPROM transfer with `remaining`
// bytes left, through a buffer of `chunk` bytes.
constexpr u32 eeprom_chunk_len(u32 remaining, u32 chunk)
{
	return remaining < chunk ? remaining : chunk;
}

} // namespace ethtool_rules
