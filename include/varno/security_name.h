// The module name given with "security=".
#pragma once

#include <varno/types.h>

// Keeps at most max characters of str (the longest module name), so that a
// longer word names no module; dst holds max + 1 bytes and is always
// terminated.
static constexpr inline void security_cut_name(char *dst, const char *str, size_t max)
{
	size_t i = 0;
	for (; i < max && str[i]; i++)
		dst[i] = str[i];
	for (; i <= max; i++)
		dst[i] = '\0';
}
