// Request-based block ciphers (ablkcipher, code 0x5), IV-generating ones
// (givcipher, code 0x6) and AEADs (code 0x3): handles and requests.
#pragma once

#include <crypto/algapi.h>
#include <varno/slab.h>
#include <varno/string.h>

struct skcipher_givcrypt_request {
	u64 seq;
	u8 *giv;
	struct ablkcipher_request creq;
};

struct aead_givcrypt_request {
	u64 seq;
	u8 *giv;
	struct aead_request areq;
};

// A spawn on a block cipher or an AEAD.
struct crypto_skcipher_spawn {
	struct crypto_spawn base;
};
struct crypto_aead_spawn {
	struct crypto_spawn base;
};

extern "C" {
struct crypto_alg *crypto_lookup_skcipher(const char *name, u32 type, u32 mask);
int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type, u32 mask);
const char *crypto_default_geniv(const struct crypto_alg *alg);
struct crypto_alg *crypto_lookup_aead(const char *name, u32 type, u32 mask);
int crypto_grab_aead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask);

int skcipher_null_givencrypt(struct skcipher_givcrypt_request *req);
int skcipher_null_givdecrypt(struct skcipher_givcrypt_request *req);

struct crypto_instance *skcipher_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb,
					     u32 type, u32 mask);
void skcipher_geniv_free(struct crypto_instance *inst);
int skcipher_geniv_init(struct crypto_tfm *tfm);
void skcipher_geniv_exit(struct crypto_tfm *tfm);

struct crypto_instance *aead_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb,
					 u32 type, u32 mask);
void aead_geniv_free(struct crypto_instance *inst);
int aead_geniv_init(struct crypto_tfm *tfm);
void aead_geniv_exit(struct crypto_tfm *tfm);
}

// The type and mask of a block cipher lookup: any of the block cipher
// types, with or without an IV generator.
static inline u32 crypto_skcipher_type(u32 type)
{
	type &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
	return type | CRYPTO_ALG_TYPE_BLKCIPHER;
}
static inline u32 crypto_skcipher_mask(u32 mask)
{
	mask &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
	return mask | CRYPTO_ALG_TYPE_BLKCIPHER_MASK;
}

// Asynchronous block ciphers.
static inline struct crypto_tfm *crypto_ablkcipher_tfm(struct crypto_ablkcipher *tfm) { return &tfm->base; }
static inline struct crypto_ablkcipher *__crypto_ablkcipher_cast(struct crypto_tfm *tfm)
{
	return reinterpret_cast<struct crypto_ablkcipher *>(tfm);
}
static inline void crypto_free_ablkcipher(struct crypto_ablkcipher *tfm)
{
	crypto_free_tfm(crypto_ablkcipher_tfm(tfm));
}
static inline struct ablkcipher_tfm *crypto_ablkcipher_crt(struct crypto_ablkcipher *tfm)
{
	return &crypto_ablkcipher_tfm(tfm)->crt_ablkcipher;
}
static inline unsigned int crypto_ablkcipher_ivsize(struct crypto_ablkcipher *tfm)
{
	return crypto_ablkcipher_crt(tfm)->ivsize;
}
static inline unsigned int crypto_ablkcipher_blocksize(struct crypto_ablkcipher *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_ablkcipher_tfm(tfm));
}
static inline unsigned int crypto_ablkcipher_alignmask(struct crypto_ablkcipher *tfm)
{
	return crypto_tfm_alg_alignmask(crypto_ablkcipher_tfm(tfm));
}
static inline unsigned int crypto_ablkcipher_reqsize(struct crypto_ablkcipher *tfm)
{
	return crypto_ablkcipher_crt(tfm)->reqsize;
}
static inline u32 crypto_ablkcipher_get_flags(struct crypto_ablkcipher *tfm)
{
	return crypto_tfm_get_flags(crypto_ablkcipher_tfm(tfm));
}
static inline void crypto_ablkcipher_set_flags(struct crypto_ablkcipher *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_ablkcipher_tfm(tfm), flags);
}
static inline void crypto_ablkcipher_clear_flags(struct crypto_ablkcipher *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_ablkcipher_tfm(tfm), flags);
}
static inline void *crypto_ablkcipher_ctx(struct crypto_ablkcipher *tfm)
{
	return crypto_tfm_ctx(crypto_ablkcipher_tfm(tfm));
}
static inline int crypto_ablkcipher_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(tfm);
	return crt->setkey(crt->base, key, keylen);
}
static inline struct crypto_ablkcipher *crypto_ablkcipher_reqtfm(struct ablkcipher_request *req)
{
	return __crypto_ablkcipher_cast(req->base.tfm);
}
static inline int crypto_ablkcipher_encrypt(struct ablkcipher_request *req)
{
	return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->encrypt(req);
}
static inline int crypto_ablkcipher_decrypt(struct ablkcipher_request *req)
{
	return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->decrypt(req);
}
static inline void *ablkcipher_request_ctx(struct ablkcipher_request *req) { return req->__ctx; }
static inline void ablkcipher_request_set_tfm(struct ablkcipher_request *req, struct crypto_ablkcipher *tfm)
{
	req->base.tfm = crypto_ablkcipher_tfm(crypto_ablkcipher_crt(tfm)->base);
}
static inline struct ablkcipher_request *ablkcipher_request_alloc(struct crypto_ablkcipher *tfm, gfp_t gfp)
{
	auto *req = static_cast<struct ablkcipher_request *>(
		kmalloc(sizeof(struct ablkcipher_request) + crypto_ablkcipher_reqsize(tfm), gfp));
	if (likely(req))
		ablkcipher_request_set_tfm(req, tfm);
	return req;
}
static inline void ablkcipher_request_free(struct ablkcipher_request *req) { crypto_request_free(req); }
static inline void ablkcipher_request_set_callback(struct ablkcipher_request *req, u32 flags,
						   crypto_completion_t complete, void *data)
{
	crypto_request_set_callback(&req->base, flags, complete, data);
}
static inline void ablkcipher_request_set_crypt(struct ablkcipher_request *req, struct scatterlist *src,
						struct scatterlist *dst, unsigned int nbytes, void *iv)
{
	req->src = src;
	req->dst = dst;
	req->nbytes = nbytes;
	req->info = iv;
}
static inline struct skcipher_givcrypt_request *skcipher_givcrypt_cast(struct crypto_async_request *req)
{
	return container_of(container_of(req, struct ablkcipher_request, base),
			    struct skcipher_givcrypt_request, creq);
}
static inline int crypto_skcipher_givencrypt(struct skcipher_givcrypt_request *req)
{
	struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(&req->creq));
	return crt->givencrypt(req);
}
static inline int crypto_skcipher_givdecrypt(struct skcipher_givcrypt_request *req)
{
	struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(&req->creq));
	return crt->givdecrypt(req);
}
static inline void skcipher_givcrypt_set_tfm(struct skcipher_givcrypt_request *req, struct crypto_ablkcipher *tfm)
{
	req->creq.base.tfm = crypto_ablkcipher_tfm(tfm);
}
static inline void skcipher_givcrypt_set_giv(struct skcipher_givcrypt_request *req, u8 *giv, u64 seq)
{
	req->giv = giv;
	req->seq = seq;
}
static inline struct crypto_alg *crypto_skcipher_spawn_alg(struct crypto_skcipher_spawn *spawn)
{
	return spawn->base.alg;
}
static inline void crypto_drop_skcipher(struct crypto_skcipher_spawn *spawn)
{
	crypto_drop_spawn(&spawn->base);
}
static inline struct crypto_ablkcipher *crypto_spawn_skcipher(struct crypto_skcipher_spawn *spawn)
{
	return reinterpret_cast<struct crypto_ablkcipher *>(
		crypto_spawn_tfm(&spawn->base, CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK));
}

// AEADs.
static inline struct crypto_tfm *crypto_aead_tfm(struct crypto_aead *tfm) { return &tfm->base; }
static inline struct crypto_aead *__crypto_aead_cast(struct crypto_tfm *tfm)
{
	return reinterpret_cast<struct crypto_aead *>(tfm);
}
static inline void crypto_free_aead(struct crypto_aead *tfm) { crypto_free_tfm(crypto_aead_tfm(tfm)); }
static inline struct aead_tfm *crypto_aead_crt(struct crypto_aead *tfm) { return &crypto_aead_tfm(tfm)->crt_aead; }
static inline unsigned int crypto_aead_ivsize(struct crypto_aead *tfm) { return crypto_aead_crt(tfm)->ivsize; }
static inline unsigned int crypto_aead_authsize(struct crypto_aead *tfm) { return crypto_aead_crt(tfm)->authsize; }
static inline unsigned int crypto_aead_blocksize(struct crypto_aead *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_aead_tfm(tfm));
}
static inline unsigned int crypto_aead_alignmask(struct crypto_aead *tfm)
{
	return crypto_tfm_alg_alignmask(crypto_aead_tfm(tfm));
}
static inline unsigned int crypto_aead_reqsize(struct crypto_aead *tfm) { return crypto_aead_crt(tfm)->reqsize; }
static inline u32 crypto_aead_get_flags(struct crypto_aead *tfm) { return crypto_tfm_get_flags(crypto_aead_tfm(tfm)); }
static inline void crypto_aead_set_flags(struct crypto_aead *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_aead_tfm(tfm), flags);
}
static inline void crypto_aead_clear_flags(struct crypto_aead *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_aead_tfm(tfm), flags);
}
static inline void *crypto_aead_ctx(struct crypto_aead *tfm) { return crypto_tfm_ctx(crypto_aead_tfm(tfm)); }
static inline int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	struct aead_tfm *crt = crypto_aead_crt(tfm);
	return crt->setkey(crt->base, key, keylen);
}
static inline struct crypto_aead *crypto_aead_reqtfm(struct aead_request *req)
{
	return __crypto_aead_cast(req->base.tfm);
}
static inline int crypto_aead_encrypt(struct aead_request *req)
{
	return crypto_aead_crt(crypto_aead_reqtfm(req))->encrypt(req);
}
static inline int crypto_aead_decrypt(struct aead_request *req)
{
	return crypto_aead_crt(crypto_aead_reqtfm(req))->decrypt(req);
}
static inline void *aead_request_ctx(struct aead_request *req) { return req->__ctx; }
static inline void aead_request_set_tfm(struct aead_request *req, struct crypto_aead *tfm)
{
	req->base.tfm = crypto_aead_tfm(crypto_aead_crt(tfm)->base);
}
static inline struct aead_request *aead_request_alloc(struct crypto_aead *tfm, gfp_t gfp)
{
	auto *req = static_cast<struct aead_request *>(
		kmalloc(sizeof(struct aead_request) + crypto_aead_reqsize(tfm), gfp));
	if (likely(req))
		aead_request_set_tfm(req, tfm);
	return req;
}
static inline void aead_request_free(struct aead_request *req) { crypto_request_free(req); }
static inline void aead_request_set_callback(struct aead_request *req, u32 flags,
					     crypto_completion_t complete, void *data)
{
	crypto_request_set_callback(&req->base, flags, complete, data);
}
static inline void aead_request_set_crypt(struct aead_request *req, struct scatterlist *src,
					  struct scatterlist *dst, unsigned int cryptlen, u8 *iv)
{
	req->src = src;
	req->dst = dst;
	req->cryptlen = cryptlen;
	req->iv = iv;
}
static inline void aead_request_set_assoc(struct aead_request *req, struct scatterlist *assoc,
					  unsigned int assoclen)
{
	req->assoc = assoc;
	req->assoclen = assoclen;
}
