// Internet addresses from text.
#pragma once

#include <varno/types.h>

extern "C" {
// Parse the IPv4 dotted quad or the IPv6 text form at src: srclen bytes,
// or up to the NUL when srclen is negative. The address ends at the
// delimiter character, a NUL or the end of the length; with delim -1 any
// character that cannot continue the address ends it. 1 with the address
// stored in dst (4 or 16 bytes, network order), else 0 with dst
// untouched; *end, if given, is where parsing stopped.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);

// A dotted quad in network order, for kernel constants: nothing is
// checked, so never use it on user text.
u32 in_aton(const char *str);
}
