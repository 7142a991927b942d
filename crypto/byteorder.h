// Loads and stores of fixed-order words at any alignment, for the
// algorithm cores (the processor is little-endian).
#pragma once

#include <varno/string.h>
#include <varno/types.h>

namespace crypto_bytes {

static inline u32 load_le32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}
static inline void store_le32(u8 *p, u32 v) { memcpy(p, &v, 4); }
static inline void store_le64(u8 *p, u64 v) { memcpy(p, &v, 8); }
static inline u32 load_be32(const u8 *p) { return __builtin_bswap32(load_le32(p)); }
static inline void store_be32(u8 *p, u32 v) { store_le32(p, __builtin_bswap32(v)); }
static inline u64 load_be64(const u8 *p)
{
	u64 v;
	memcpy(&v, p, 8);
	return __builtin_bswap64(v);
}
static inline void store_be64(u8 *p, u64 v) { store_le64(p, __builtin_bswap64(v)); }

} // namespace crypto_bytes
