// SHA-1, SHA-384 and SHA-512 (FIPS 180) as synchronous hashes.
#pragma once

#include <varno/types.h>

constexpr unsigned int SHA1_DIGEST_SIZE = 20;
constexpr unsigned int SHA1_BLOCK_SIZE = 64;
constexpr unsigned int SHA384_DIGEST_SIZE = 48;
constexpr unsigned int SHA384_BLOCK_SIZE = 128;
constexpr unsigned int SHA512_DIGEST_SIZE = 64;
constexpr unsigned int SHA512_BLOCK_SIZE = 128;

struct sha1_state {
	u64 count;
	u32 state[SHA1_DIGEST_SIZE / 4];
	u8 buffer[SHA1_BLOCK_SIZE];
};

struct sha512_state {
	u64 count[2];   // bytes hashed, low word first
	u64 state[SHA512_DIGEST_SIZE / 8];
	u8 buf[SHA512_BLOCK_SIZE];
};

struct shash_desc;

extern "C" {
int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_sha512_update(struct shash_desc *desc, const u8 *data, unsigned int len);
}
