// Conversions between host order (little-endian x86) and network order.
#pragma once

#include <varno/types.h>

constexpr u16 htons(u16 x) { return __builtin_bswap16(x); }
constexpr u16 ntohs(u16 x) { return __builtin_bswap16(x); }
constexpr u32 htonl(u32 x) { return __builtin_bswap32(x); }
constexpr u32 ntohl(u32 x) { return __builtin_bswap32(x); }
