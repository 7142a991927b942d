// The arithmetic of integrity payloads: protection bytes for a transfer,
// interval sizes, tag intervals and the sysfs flag switches, kept free of
// kernel state so that it is checked on its own.
#pragma once

#include <varno/types.h>

namespace blk_rules {

// Bytes of data one interval protects: a profile registered on a queue of
// 4096-byte blocks protects whole blocks, every other one 512-byte sectors.
constexpr unsigned int integrity_interval_bytes(unsigned short sector_size)
{
	return sector_size == 4096 ? 4096 : 512;
}

// Protection bytes for `bytes` of I/O.
constexpr unsigned int integrity_bytes(unsigned int bytes, unsigned short sector_size, unsigned short tuple_size)
{
	return bytes / integrity_interval_bytes(sector_size) * tuple_size;
}

// Intervals that hold `len` tag bytes at `tag_size` bytes each.
constexpr unsigned int tag_intervals(unsigned int len, unsigned short tag_size, unsigned short sector_size)
{
	unsigned int n = (len + tag_size - 1) / tag_size;
	return sector_size == 4096 ? n / 8 : n;
}

// Tag bytes a bio of `bytes` can hold.
constexpr unsigned int tag_bytes(unsigned int bytes, unsigned short sector_size, unsigned short tag_size)
{
	return bytes / sector_size * tag_size;
}

// A sysfs switch: `value` sets or clears `bit` of `flags`.
constexpr unsigned short switch_flag(unsigned short flags, unsigned short bit, unsigned long value)
{
	return value ? static_cast<unsigned short>(flags | bit) : static_cast<unsigned short>(flags & ~bit);
}

} // namespace blk_rules
