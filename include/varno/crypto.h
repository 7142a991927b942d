// The cryptographic API: algorithm records, transforms and the operations
// users call on them.
//
// An algorithm is found by its generic name ("sha1", "cbc(aes)") or its
// driver name ("sha1-generic") together with a type and a mask: a record
// matches when (its flags XOR type) AND mask is zero. A transform is one
// user's instance of an algorithm: its context (keys, running state)
// follows the record in one zeroed block.
#pragma once

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/list.h>
#include <varno/types.h>

// Type codes (the low four bits of the flags).
constexpr u32 CRYPTO_ALG_TYPE_MASK = 0x0000000f;
constexpr u32 CRYPTO_ALG_TYPE_CIPHER = 0x00000001;
constexpr u32 CRYPTO_ALG_TYPE_COMPRESS = 0x00000002;
constexpr u32 CRYPTO_ALG_TYPE_AEAD = 0x00000003;
constexpr u32 CRYPTO_ALG_TYPE_BLKCIPHER = 0x00000004;
constexpr u32 CRYPTO_ALG_TYPE_ABLKCIPHER = 0x00000005;
constexpr u32 CRYPTO_ALG_TYPE_GIVCIPHER = 0x00000006;
constexpr u32 CRYPTO_ALG_TYPE_DIGEST = 0x00000008;
constexpr u32 CRYPTO_ALG_TYPE_HASH = 0x00000008;
constexpr u32 CRYPTO_ALG_TYPE_SHASH = 0x00000009;
constexpr u32 CRYPTO_ALG_TYPE_AHASH = 0x0000000a;
constexpr u32 CRYPTO_ALG_TYPE_RNG = 0x0000000c;
constexpr u32 CRYPTO_ALG_TYPE_PCOMPRESS = 0x0000000f;

// Lookup masks of type groups.
constexpr u32 CRYPTO_ALG_TYPE_HASH_MASK = 0x0000000e;
constexpr u32 CRYPTO_ALG_TYPE_AHASH_MASK = 0x0000000c;
constexpr u32 CRYPTO_ALG_TYPE_BLKCIPHER_MASK = 0x0000000c;

// Flag bits above the type code.
constexpr u32 CRYPTO_ALG_LARVAL = 0x00000010;
constexpr u32 CRYPTO_ALG_DEAD = 0x00000020;
constexpr u32 CRYPTO_ALG_DYING = 0x00000040;
constexpr u32 CRYPTO_ALG_ASYNC = 0x00000080;
constexpr u32 CRYPTO_ALG_NEED_FALLBACK = 0x00000100;
constexpr u32 CRYPTO_ALG_GENIV = 0x00000200;
constexpr u32 CRYPTO_ALG_TESTED = 0x00000400;
constexpr u32 CRYPTO_ALG_INSTANCE = 0x00000800;

// Transform request flags (0x000fff00) and result flags (0xfff00000).
constexpr u32 CRYPTO_TFM_REQ_MASK = 0x000fff00;
constexpr u32 CRYPTO_TFM_RES_MASK = 0xfff00000;
constexpr u32 CRYPTO_TFM_REQ_WEAK_KEY = 0x00000100;
constexpr u32 CRYPTO_TFM_REQ_MAY_SLEEP = 0x00000200;
constexpr u32 CRYPTO_TFM_REQ_MAY_BACKLOG = 0x00000400;
constexpr u32 CRYPTO_TFM_RES_WEAK_KEY = 0x00100000;
constexpr u32 CRYPTO_TFM_RES_BAD_KEY_LEN = 0x00200000;
constexpr u32 CRYPTO_TFM_RES_BAD_BLOCK_LEN = 0x00800000;

constexpr unsigned int CRYPTO_MAX_ALG_NAME = 64;
// Contexts are aligned for any scalar an algorithm keeps there.
constexpr unsigned int CRYPTO_MINALIGN = 16;
// Largest block, digest, IV and state sizes a record may declare.
constexpr unsigned int CRYPTO_MAX_BLOCKSIZE = 512;

struct crypto_tfm;
struct crypto_type;
struct crypto_async_request;
struct scatterlist;
struct module;

struct crypto_ablkcipher;
struct crypto_aead;
struct crypto_rng;
struct ablkcipher_request;
struct aead_request;
struct skcipher_givcrypt_request;
struct aead_givcrypt_request;
struct blkcipher_desc;
struct hash_desc;

using crypto_completion_t = void (*)(struct crypto_async_request *req, int err);

// The common head of every asynchronous request.
struct crypto_async_request {
	struct list_head list;          // place in a request queue
	crypto_completion_t complete;   // called with the outcome when it finishes later
	void *data;                     // the caller's cookie
	struct crypto_tfm *tfm;
	u32 flags;                      // CRYPTO_TFM_REQ_*
};

// Operation records of the algorithm types, in cra_u.
struct ablkcipher_alg {
	int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct ablkcipher_request *req);
	int (*decrypt)(struct ablkcipher_request *req);
	int (*givencrypt)(struct skcipher_givcrypt_request *req);
	int (*givdecrypt)(struct skcipher_givcrypt_request *req);
	const char *geniv;
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
};

struct aead_alg {
	int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
	int (*setauthsize)(struct crypto_aead *tfm, unsigned int authsize);
	int (*encrypt)(struct aead_request *req);
	int (*decrypt)(struct aead_request *req);
	int (*givencrypt)(struct aead_givcrypt_request *req);
	int (*givdecrypt)(struct aead_givcrypt_request *req);
	const char *geniv;
	unsigned int ivsize;
	unsigned int maxauthsize;
};

struct blkcipher_alg {
	int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
	int (*decrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
	const char *geniv;
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
};

struct cipher_alg {
	unsigned int cia_min_keysize;
	unsigned int cia_max_keysize;
	int (*cia_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*cia_encrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cia_decrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_alg {
	int (*coa_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			    unsigned int *dlen);
	int (*coa_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			      unsigned int *dlen);
};

struct rng_alg {
	int (*rng_make_random)(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen);
	int (*rng_reset)(struct crypto_rng *tfm, u8 *seed, unsigned int slen);
	unsigned int seedsize;
};

// One registered algorithm.
struct crypto_alg {
	struct list_head cra_list;   // in crypto_alg_list; crypto_alg_sem
	struct list_head cra_users;  // spawns depending on it; crypto_alg_sem
	u32 cra_flags;
	unsigned int cra_blocksize;
	unsigned int cra_ctxsize;
	unsigned int cra_alignmask;
	int cra_priority;
	atomic_t cra_refcnt;
	char cra_name[CRYPTO_MAX_ALG_NAME];
	char cra_driver_name[CRYPTO_MAX_ALG_NAME];
	const struct crypto_type *cra_type;
	union {
		struct ablkcipher_alg ablkcipher;
		struct aead_alg aead;
		struct blkcipher_alg blkcipher;
		struct cipher_alg cipher;
		struct compress_alg compress;
		struct rng_alg rng;
	} cra_u;
	int (*cra_init)(struct crypto_tfm *tfm);
	void (*cra_exit)(struct crypto_tfm *tfm);
	void (*cra_destroy)(struct crypto_alg *alg);
	struct module *cra_module;
};

#define cra_ablkcipher cra_u.ablkcipher
#define cra_aead cra_u.aead
#define cra_blkcipher cra_u.blkcipher
#define cra_cipher cra_u.cipher
#define cra_compress cra_u.compress
#define cra_rng cra_u.rng

// Operation tables of a transform, in crt_u.
struct ablkcipher_tfm {
	int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct ablkcipher_request *req);
	int (*decrypt)(struct ablkcipher_request *req);
	int (*givencrypt)(struct skcipher_givcrypt_request *req);
	int (*givdecrypt)(struct skcipher_givcrypt_request *req);
	struct crypto_ablkcipher *base;
	unsigned int ivsize;
	unsigned int reqsize;
};

struct aead_tfm {
	int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct aead_request *req);
	int (*decrypt)(struct aead_request *req);
	int (*givencrypt)(struct aead_givcrypt_request *req);
	int (*givdecrypt)(struct aead_givcrypt_request *req);
	struct crypto_aead *base;
	unsigned int ivsize;
	unsigned int authsize;
	unsigned int reqsize;
};

struct blkcipher_tfm {
	void *iv;
	int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
	int (*decrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
};

struct cipher_tfm {
	int (*cit_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*cit_encrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cit_decrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

// The legacy hash interface (type 0x8) over a synchronous hash.
struct hash_tfm {
	int (*init)(struct hash_desc *desc);
	int (*update)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nsg);
	int (*final)(struct hash_desc *desc, u8 *out);
	int (*digest)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nsg, u8 *out);
	int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	unsigned int digestsize;
};

struct compress_tfm {
	int (*cot_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			    unsigned int *dlen);
	int (*cot_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			      unsigned int *dlen);
};

struct rng_tfm {
	int (*rng_gen_random)(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen);
	int (*rng_reset)(struct crypto_rng *tfm, u8 *seed, unsigned int slen);
};

// One transform: one user's instance of an algorithm.
struct crypto_tfm {
	u32 crt_flags;
	union {
		struct ablkcipher_tfm ablkcipher;
		struct aead_tfm aead;
		struct blkcipher_tfm blkcipher;
		struct cipher_tfm cipher;
		struct hash_tfm hash;
		struct compress_tfm compress;
		struct rng_tfm rng;
	} crt_u;
	// Installed by a frontend; when set, the algorithm's cra_init and
	// cra_exit are not called.
	void (*exit)(struct crypto_tfm *tfm);
	struct crypto_alg *__crt_alg;
	alignas(CRYPTO_MINALIGN) void *__crt_ctx[];
};

#define crt_ablkcipher crt_u.ablkcipher
#define crt_aead crt_u.aead
#define crt_blkcipher crt_u.blkcipher
#define crt_cipher crt_u.cipher
#define crt_hash crt_u.hash
#define crt_compress crt_u.compress
#define crt_rng crt_u.rng

// Handles of the types without a frontend of their own: the transform.
struct crypto_cipher {
	struct crypto_tfm base;
};
struct crypto_comp {
	struct crypto_tfm base;
};
struct crypto_blkcipher {
	struct crypto_tfm base;
};
struct crypto_ablkcipher {
	struct crypto_tfm base;
};
struct crypto_aead {
	struct crypto_tfm base;
};
struct crypto_rng {
	struct crypto_tfm base;
};
struct crypto_hash {
	struct crypto_tfm base;
};

struct blkcipher_desc {
	struct crypto_blkcipher *tfm;
	void *info;   // the IV; holds the chaining value afterwards
	u32 flags;
};

struct hash_desc {
	struct crypto_hash *tfm;
	u32 flags;
};

struct ablkcipher_request {
	struct crypto_async_request base;
	unsigned int nbytes;
	void *info;
	struct scatterlist *src;
	struct scatterlist *dst;
	alignas(CRYPTO_MINALIGN) void *__ctx[];
};

struct aead_request {
	struct crypto_async_request base;
	unsigned int assoclen;
	unsigned int cryptlen;
	u8 *iv;
	struct scatterlist *assoc;
	struct scatterlist *src;
	struct scatterlist *dst;
	alignas(CRYPTO_MINALIGN) void *__ctx[];
};

extern "C" {
// Registry.
int crypto_register_alg(struct crypto_alg *alg);
int crypto_unregister_alg(struct crypto_alg *alg);
int crypto_register_algs(struct crypto_alg *algs, int count);
int crypto_unregister_algs(struct crypto_alg *algs, int count);
int crypto_has_alg(const char *name, u32 type, u32 mask);

// Transforms.
struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm);

// Byte operations.
void crypto_xor(u8 *dst, const u8 *src, unsigned int size);
void crypto_inc(u8 *a, unsigned int size);
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);

// Random generator type.
struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask);

// Block cipher types.
struct crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask);
struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask);
int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize);

// FIPS mode (boot option "fips=").
extern int fips_enabled;
}

// Constant-time comparison: 0 when equal.
static inline int crypto_memneq(const void *a, const void *b, size_t size)
{
	return __crypto_memneq(a, b, size) != 0UL ? 1 : 0;
}

static inline void crypto_free_tfm(struct crypto_tfm *tfm)
{
	crypto_destroy_tfm(tfm, tfm);
}

// Accessors of the transform.
static inline struct crypto_alg *crypto_tfm_alg(struct crypto_tfm *tfm) { return tfm->__crt_alg; }
static inline const char *crypto_tfm_alg_name(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_name; }
static inline const char *crypto_tfm_alg_driver_name(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_driver_name;
}
static inline int crypto_tfm_alg_priority(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_priority; }
static inline u32 crypto_tfm_alg_type(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_flags & CRYPTO_ALG_TYPE_MASK;
}
static inline unsigned int crypto_tfm_alg_blocksize(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_blocksize;
}
static inline unsigned int crypto_tfm_alg_alignmask(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_alignmask;
}
static inline u32 crypto_tfm_get_flags(struct crypto_tfm *tfm) { return tfm->crt_flags; }
static inline void crypto_tfm_set_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags |= flags; }
static inline void crypto_tfm_clear_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags &= ~flags; }
static inline void *crypto_tfm_ctx(struct crypto_tfm *tfm) { return tfm->__crt_ctx; }
static inline unsigned int crypto_tfm_ctx_alignment(void) { return CRYPTO_MINALIGN; }

// Single-block cipher.
static inline struct crypto_cipher *__crypto_cipher_cast(struct crypto_tfm *tfm)
{
	return reinterpret_cast<struct crypto_cipher *>(tfm);
}
static inline struct crypto_tfm *crypto_cipher_tfm(struct crypto_cipher *tfm) { return &tfm->base; }
static inline struct crypto_cipher *crypto_alloc_cipher(const char *alg_name, u32 type, u32 mask)
{
	type &= ~CRYPTO_ALG_TYPE_MASK;
	type |= CRYPTO_ALG_TYPE_CIPHER;
	mask |= CRYPTO_ALG_TYPE_MASK;
	struct crypto_tfm *tfm = crypto_alloc_base(alg_name, type, mask);
	return reinterpret_cast<struct crypto_cipher *>(tfm);
}
static inline void crypto_free_cipher(struct crypto_cipher *tfm) { crypto_free_tfm(crypto_cipher_tfm(tfm)); }
static inline unsigned int crypto_cipher_blocksize(struct crypto_cipher *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_cipher_tfm(tfm));
}
static inline u32 crypto_cipher_get_flags(struct crypto_cipher *tfm) { return crypto_tfm_get_flags(&tfm->base); }
static inline void crypto_cipher_set_flags(struct crypto_cipher *tfm, u32 flags)
{
	crypto_tfm_set_flags(&tfm->base, flags);
}
static inline void crypto_cipher_clear_flags(struct crypto_cipher *tfm, u32 flags)
{
	crypto_tfm_clear_flags(&tfm->base, flags);
}
static inline int crypto_cipher_setkey(struct crypto_cipher *tfm, const u8 *key, unsigned int keylen)
{
	return tfm->base.crt_cipher.cit_setkey(&tfm->base, key, keylen);
}
static inline void crypto_cipher_encrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
	tfm->base.crt_cipher.cit_encrypt_one(&tfm->base, dst, src);
}
static inline void crypto_cipher_decrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
	tfm->base.crt_cipher.cit_decrypt_one(&tfm->base, dst, src);
}

// Compression.
static inline struct crypto_tfm *crypto_comp_tfm(struct crypto_comp *tfm) { return &tfm->base; }
static inline struct crypto_comp *crypto_alloc_comp(const char *alg_name, u32 type, u32 mask)
{
	type &= ~CRYPTO_ALG_TYPE_MASK;
	type |= CRYPTO_ALG_TYPE_COMPRESS;
	mask |= CRYPTO_ALG_TYPE_MASK;
	return reinterpret_cast<struct crypto_comp *>(crypto_alloc_base(alg_name, type, mask));
}
static inline void crypto_free_comp(struct crypto_comp *tfm) { crypto_free_tfm(crypto_comp_tfm(tfm)); }
static inline int crypto_comp_compress(struct crypto_comp *tfm, const u8 *src, unsigned int slen,
				       u8 *dst, unsigned int *dlen)
{
	return tfm->base.crt_compress.cot_compress(&tfm->base, src, slen, dst, dlen);
}
static inline int crypto_comp_decompress(struct crypto_comp *tfm, const u8 *src, unsigned int slen,
					 u8 *dst, unsigned int *dlen)
{
	return tfm->base.crt_compress.cot_decompress(&tfm->base, src, slen, dst, dlen);
}

// Random generators.
static inline struct crypto_tfm *crypto_rng_tfm(struct crypto_rng *tfm) { return &tfm->base; }
static inline void crypto_free_rng(struct crypto_rng *tfm) { crypto_free_tfm(crypto_rng_tfm(tfm)); }
static inline struct rng_alg *crypto_rng_alg(struct crypto_rng *tfm)
{
	return &tfm->base.__crt_alg->cra_rng;
}
static inline int crypto_rng_get_bytes(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
	return tfm->base.crt_rng.rng_gen_random(tfm, rdata, dlen);
}
static inline int crypto_rng_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
	return tfm->base.crt_rng.rng_reset(tfm, seed, slen);
}
static inline unsigned int crypto_rng_seedsize(struct crypto_rng *tfm)
{
	return crypto_rng_alg(tfm)->seedsize;
}
