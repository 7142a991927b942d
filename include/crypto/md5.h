// MD5 (RFC 1321) as a synchronous hash.
#pragma once

#include <varno/types.h>

constexpr unsigned int MD5_DIGEST_SIZE = 16;
constexpr unsigned int MD5_HMAC_BLOCK_SIZE = 64;
constexpr unsigned int MD5_BLOCK_WORDS = 16;
constexpr unsigned int MD5_HASH_WORDS = 4;

struct md5_state {
	u32 hash[MD5_HASH_WORDS];
	u32 block[MD5_BLOCK_WORDS];
	u64 byte_count;
};
