// Block transforms of SHA-1, MD5 and the reduced MD4 used for directory
// hashing. Padding a whole message is the caller's business.
#pragma once

#include <varno/types.h>

constexpr int SHA_DIGEST_WORDS = 5;
constexpr int SHA_MESSAGE_BYTES = 512 / 8;
constexpr int SHA_WORKSPACE_WORDS = 16;

constexpr int MD5_DIGEST_WORDS = 4;
constexpr int MD5_MESSAGE_BYTES = 64;

extern "C" {
// Sets the five initial SHA-1 words.
void sha_init(u32 *buf);
// Runs SHA-1 over one 64-byte block read as big-endian words, adding into
// digest. The workspace (16 words) is left holding message data.
void sha_transform(u32 *digest, const char *data, u32 *array);

// Runs MD5 over one block of 16 words in host order, adding into hash.
void md5_transform(u32 *hash, u32 const *in);

// The reduced MD4 over 8 words, adding into buf[4]; returns buf[1].
u32 half_md4_transform(u32 buf[4], u32 const in[8]);
}
