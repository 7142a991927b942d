// The arithmetic of key retention that needs no kernel state: the keyring
// index hash, serial number choice and quota checks (security/keys/rules.cpp).
#pragma once

#include <varno/types.h>

// Lowest serial number a key may have.
inline constexpr s32 KEY_SERIAL_FIRST = 3;

extern "C" {
// One step of the index hash: x folded with a 32-bit factor.
u64 key_hash_fold(u64 x, u32 y);
// The hash of a keyring index key; type_id is the identity (address) of
// the type record. Keyrings always hash under slot 0 of the root of a
// keyring's array, other keys never.
u64 key_index_hash(u64 type_id, bool is_keyring, const char *description, size_t desc_len);
// The chunk at level `level` (64-bit units) of an index key.
u64 key_index_chunk(u64 hash, u64 type_id, const char *description, size_t desc_len, int level);
// The first bit at which two index keys differ in the chunk layout, or -1.
int key_index_diff(u64 hash_a, u64 type_a, const char *desc_a, size_t len_a, u64 hash_b, u64 type_b,
		   const char *desc_b, size_t len_b);
// A first serial choice from 32 random bits, or -1 when the bits must be
// drawn again.
s32 key_serial_from_random(u32 bits);
// The serial tried after `serial` collided: one more, wrapping to the first.
s32 key_serial_next(s32 serial);
// Whether one more key of `charge` bytes passes the quota: qnkeys + 1 and
// qnbytes + charge must stay below the limits, without wrapping.
bool key_quota_allows(int qnkeys, int qnbytes, unsigned charge, unsigned maxkeys, unsigned maxbytes);
// Whether the byte count may grow by `delta` (positive).
bool key_quota_bytes_allow(int qnbytes, unsigned delta, unsigned maxbytes);
}
