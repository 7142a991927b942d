// The algorithm report records shared with user programs: the netlink
// attribute types and the fixed layouts a frontend's report fills. Strings
// are NUL-padded to their field; integers are 32-bit, in host byte order.
#pragma once

#include <varno/types.h>

enum : int {
	CRYPTOCFGA_UNSPEC = 0,
	CRYPTOCFGA_PRIORITY_VAL = 1,
	CRYPTOCFGA_REPORT_LARVAL = 2,
	CRYPTOCFGA_REPORT_HASH = 3,
	CRYPTOCFGA_REPORT_BLKCIPHER = 4,
	CRYPTOCFGA_REPORT_AEAD = 5,
	CRYPTOCFGA_REPORT_COMPRESS = 6,
	CRYPTOCFGA_REPORT_RNG = 7,
	CRYPTOCFGA_REPORT_CIPHER = 8,
};

struct crypto_report_hash {
	char type[64];
	u32 blocksize;
	u32 digestsize;
};
static_assert(sizeof(struct crypto_report_hash) == 72);
static_assert(__builtin_offsetof(struct crypto_report_hash, blocksize) == 64);
static_assert(__builtin_offsetof(struct crypto_report_hash, digestsize) == 68);

struct crypto_report_blkcipher {
	char type[64];
	char geniv[64];
	u32 blocksize;
	u32 min_keysize;
	u32 max_keysize;
	u32 ivsize;
};
static_assert(sizeof(struct crypto_report_blkcipher) == 144);
static_assert(__builtin_offsetof(struct crypto_report_blkcipher, geniv) == 64);
static_assert(__builtin_offsetof(struct crypto_report_blkcipher, blocksize) == 128);
static_assert(__builtin_offsetof(struct crypto_report_blkcipher, min_keysize) == 132);
static_assert(__builtin_offsetof(struct crypto_report_blkcipher, max_keysize) == 136);
static_assert(__builtin_offsetof(struct crypto_report_blkcipher, ivsize) == 140);

struct crypto_report_aead {
	char type[64];
	char geniv[64];
	u32 blocksize;
	u32 maxauthsize;
	u32 ivsize;
};
static_assert(sizeof(struct crypto_report_aead) == 140);
static_assert(__builtin_offsetof(struct crypto_report_aead, geniv) == 64);
static_assert(__builtin_offsetof(struct crypto_report_aead, blocksize) == 128);
static_assert(__builtin_offsetof(struct crypto_report_aead, maxauthsize) == 132);
static_assert(__builtin_offsetof(struct crypto_report_aead, ivsize) == 136);

struct crypto_report_comp {
	char type[64];
};
static_assert(sizeof(struct crypto_report_comp) == 64);

struct crypto_report_rng {
	char type[64];
	u32 seedsize;
};
static_assert(sizeof(struct crypto_report_rng) == 68);
static_assert(__builtin_offsetof(struct crypto_report_rng, seedsize) == 64);
