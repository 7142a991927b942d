// The text forms of debugfs value files, apart from the files: the
// formats of the attribute files, the flag letters, and the array line.
#pragma once

#include <varno/types.h>

namespace debugfs_values {

inline constexpr char fmt_unsigned[] = "%llu\n";
inline constexpr char fmt_signed[] = "%lld\n";
inline constexpr char fmt_x8[] = "0x%02llx\n";
inline constexpr char fmt_x16[] = "0x%04llx\n";
inline constexpr char fmt_x32[] = "0x%08llx\n";
inline constexpr char fmt_x64[] = "0x%016llx\n";

// A setter keeps the low bits of the parsed 64-bit value.
template <typename T>
constexpr T narrow(u64 value)
{
	return static_cast<T>(value);
}

// A flag reads as Y or N and a newline.
inline void bool_text(u32 value, char out[3])
{
	out[0] = value ? 'Y' : 'N';
	out[1] = '\n';
	out[2] = 0;
}

// The size an array's text needs: 11 bytes per element and the terminator.
constexpr size_t array_text_size(u32 elements)
{
	return 11u * elements + 1;
}

} // namespace debugfs_values

extern "C" {
// The numbers separated by blanks, a newline after the last; returns the
// length written (the buffer holds array_text_size(elements)).
size_t debugfs_format_u32_array(char *buf, size_t size, const u32 *array, u32 elements);
}
