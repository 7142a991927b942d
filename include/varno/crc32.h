// CRC-32 (IEEE 802.3), CRC-32C (Castagnoli) and the most-significant-bit
// first CRC-32. None inverts on entry or exit: callers that follow a
// standard pass ~0 and invert the result themselves.
#pragma once

#include <varno/types.h>

extern "C" {
u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
u32 __crc32c_le(u32 crc, const unsigned char *p, size_t len);
u32 crc32_be(u32 crc, const unsigned char *p, size_t len);

// The CRC of two pieces one after the other, from the CRC of each and the
// length of the second.
u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2);
u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2);
}

static inline u32 crc32(u32 crc, const void *p, size_t len)
{
	return crc32_le(crc, static_cast<const unsigned char *>(p), len);
}
