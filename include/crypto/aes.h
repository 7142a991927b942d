// AES (FIPS-197): the key schedule and the shared tables.
#pragma once

#include <varno/types.h>

constexpr unsigned int AES_MIN_KEY_SIZE = 16;
constexpr unsigned int AES_MAX_KEY_SIZE = 32;
constexpr unsigned int AES_KEYSIZE_128 = 16;
constexpr unsigned int AES_KEYSIZE_192 = 24;
constexpr unsigned int AES_KEYSIZE_256 = 32;
constexpr unsigned int AES_BLOCK_SIZE = 16;
constexpr unsigned int AES_MAX_KEYLENGTH_U32 = 60;

struct crypto_aes_ctx {
	u32 key_enc[AES_MAX_KEYLENGTH_U32];
	u32 key_dec[AES_MAX_KEYLENGTH_U32];
	u32 key_length;
};

struct crypto_tfm;

extern "C" {
// The round tables, built at compile time by the file that defines them
// (which declares them under its own record type of the same layout).
#ifndef CRYPTO_AES_TABLES_DEFINED_HERE
extern const u32 crypto_ft_tab[4][256];
extern const u32 crypto_fl_tab[4][256];
extern const u32 crypto_it_tab[4][256];
extern const u32 crypto_il_tab[4][256];
#endif

int crypto_aes_expand_key(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len);
int crypto_aes_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len);
}
