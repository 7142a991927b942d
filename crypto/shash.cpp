// The synchronous hash type: defaults for missing operations, unaligned
// keys, data and results, and the adaptors to the asynchronous and legacy
// hash interfaces.
#include <crypto/hash.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/seq_file.h>
#include <varno/printk.h>
#include <varno/sched.h>

#include "internal.h"
#include "walk_map.h"
#include "report.h"

static int shash_no_setkey(struct crypto_shash *, const u8 *, unsigned int)
{
	return -ENOSYS;
}

static bool is_misaligned(const void *p, unsigned long alignmask)
{
	return reinterpret_cast<unsigned long>(p) & alignmask;
}

extern "C" int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);

	if (!is_misaligned(key, alignmask))
		return shash->setkey(tfm, key, keylen);

	unsigned int absize = keylen + (alignmask & ~7UL);
	auto *buffer = static_cast<u8 *>(kmalloc(absize, GFP_KERNEL));
	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(buffer), alignmask + 1));
	memcpy(alignbuffer, key, keylen);
	int err = shash->setkey(tfm, alignbuffer, keylen);
	crypto_kzfree(buffer);
	return err;
}
EXPORT_SYMBOL(crypto_shash_setkey);

// Room for an aligned copy of up to a block of unaligned data or a digest.
constexpr unsigned int SHASH_BOUNCE_SIZE = CRYPTO_MAX_BLOCKSIZE + CRYPTO_MAX_BLOCKSIZE;
// The copy starts up to alignmask + 1 - CRYPTO_MINALIGN bytes into the
// buffer and is at most a digest (512 bytes) or alignmask bytes of data
// long; registration refuses masks that would take it past the end.
constexpr unsigned int SHASH_MAX_ALIGNMASK = CRYPTO_MAX_BLOCKSIZE - 1;
static_assert(SHASH_MAX_ALIGNMASK + 1 - CRYPTO_MINALIGN + CRYPTO_MAX_BLOCKSIZE <= SHASH_BOUNCE_SIZE);

static int shash_update_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct crypto_shash *tfm = desc->tfm;
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	unsigned int unaligned_len =
		alignmask + 1 - (reinterpret_cast<unsigned long>(data) & alignmask);
	u8 ubuf[SHASH_BOUNCE_SIZE] __aligned(CRYPTO_MINALIGN);
	u8 *buf = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(ubuf), alignmask + 1));

	if (unaligned_len > len)
		unaligned_len = len;
	memcpy(buf, data, unaligned_len);
	int err = shash->update(desc, buf, unaligned_len);
	memzero_explicit(buf, unaligned_len);
	if (err)
		return err;
	return shash->update(desc, data + unaligned_len, len - unaligned_len);
}

extern "C" int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct crypto_shash *tfm = desc->tfm;
	if (is_misaligned(data, crypto_shash_alignmask(tfm)))
		return shash_update_unaligned(desc, data, len);
	return crypto_shash_alg(tfm)->update(desc, data, len);
}
EXPORT_SYMBOL(crypto_shash_update);

static int shash_final_unaligned(struct shash_desc *desc, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned int ds = crypto_shash_digestsize(tfm);
	u8 ubuf[SHASH_BOUNCE_SIZE] __aligned(CRYPTO_MINALIGN);
	u8 *buf = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(ubuf), alignmask + 1));

	int err = shash->final(desc, buf);
	if (!err)
		memcpy(out, buf, ds);
	memzero_explicit(buf, ds);
	return err;
}

extern "C" int crypto_shash_final(struct shash_desc *desc, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;
	if (is_misaligned(out, crypto_shash_alignmask(tfm)))
		return shash_final_unaligned(desc, out);
	return crypto_shash_alg(tfm)->final(desc, out);
}
EXPORT_SYMBOL(crypto_shash_final);

using shash_data_op = int (*)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);

// finup and digest hand data and result to the algorithm when both suit
// its alignment, and otherwise take the aligned steps they are made of.
static int shash_data_out(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out,
			  shash_data_op shash_alg::*direct, shash_data_op unaligned)
{
	struct crypto_shash *tfm = desc->tfm;
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	if (is_misaligned(data, alignmask) || is_misaligned(out, alignmask))
		return unaligned(desc, data, len, out);
	return (crypto_shash_alg(tfm)->*direct)(desc, data, len, out);
}

static int shash_finup_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	int err = crypto_shash_update(desc, data, len);
	return err ? err : crypto_shash_final(desc, out);
}

extern "C" int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	return shash_data_out(desc, data, len, out, &shash_alg::finup, shash_finup_unaligned);
}
EXPORT_SYMBOL(crypto_shash_finup);

static int shash_digest_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	int err = crypto_shash_init(desc);
	return err ? err : crypto_shash_finup(desc, data, len, out);
}

extern "C" int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	return shash_data_out(desc, data, len, out, &shash_alg::digest, shash_digest_unaligned);
}
EXPORT_SYMBOL(crypto_shash_digest);

static int shash_default_export(struct shash_desc *desc, void *out)
{
	memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
	return 0;
}

static int shash_default_import(struct shash_desc *desc, const void *in)
{
	memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
	return 0;
}

// The descriptor kept in a request context or in the legacy context.
static struct shash_desc *shash_desc_in(void *ctx)
{
	return static_cast<struct shash_desc *>(ctx);
}

// Asynchronous adaptor.

static int shash_async_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	auto **ctx = static_cast<struct crypto_shash **>(crypto_ahash_ctx(tfm));
	return crypto_shash_setkey(*ctx, key, keylen);
}

static void shash_desc_prepare(struct ahash_request *req, struct shash_desc *desc)
{
	auto **ctx = static_cast<struct crypto_shash **>(crypto_ahash_ctx(crypto_ahash_reqtfm(req)));
	desc->tfm = *ctx;
	desc->flags = req->base.flags;
}

// The request's descriptor, tied to the inner hash and the request flags.
static struct shash_desc *shash_prepared_desc(struct ahash_request *req)
{
	struct shash_desc *desc = shash_desc_in(ahash_request_ctx(req));
	shash_desc_prepare(req, desc);
	return desc;
}

static int shash_async_init(struct ahash_request *req)
{
	return crypto_shash_init(shash_prepared_desc(req));
}

// Hashes each span of a walk that has just started (nbytes being what the
// start returned); 0 at the end, or the first error.
static int shash_update_walk(struct shash_desc *desc, struct crypto_hash_walk *walk, int nbytes)
{
	for (; nbytes > 0; nbytes = crypto_hash_walk_done(walk, nbytes))
		nbytes = crypto_shash_update(desc, reinterpret_cast<const u8 *>(walk->data),
					     static_cast<unsigned int>(nbytes));
	return nbytes;
}

extern "C" int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc)
{
	struct crypto_hash_walk walk;
	return shash_update_walk(desc, &walk, crypto_hash_walk_first(req, &walk));
}
EXPORT_SYMBOL(shash_ahash_update);

static int shash_async_update(struct ahash_request *req)
{
	return shash_ahash_update(req, shash_desc_in(ahash_request_ctx(req)));
}

static int shash_async_final(struct ahash_request *req)
{
	return crypto_shash_final(shash_desc_in(ahash_request_ctx(req)), req->result);
}

extern "C" int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc)
{
	struct crypto_hash_walk walk;
	int nbytes = crypto_hash_walk_first(req, &walk);
	if (!nbytes)
		return crypto_shash_final(desc, req->result);

	do {
		auto *data = reinterpret_cast<const u8 *>(walk.data);
		nbytes = crypto_hash_walk_last(&walk)
				 ? crypto_shash_finup(desc, data, static_cast<unsigned int>(nbytes), req->result)
				 : crypto_shash_update(desc, data, static_cast<unsigned int>(nbytes));
		nbytes = crypto_hash_walk_done(&walk, nbytes);
	} while (nbytes > 0);
	return nbytes;
}
EXPORT_SYMBOL(shash_ahash_finup);

static int shash_async_finup(struct ahash_request *req)
{
	return shash_ahash_finup(req, shash_prepared_desc(req));
}

extern "C" int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc)
{
	struct scatterlist *sg = req->src;
	unsigned int offset = sg->offset;
	unsigned int nbytes = req->nbytes;

	if (nbytes < min(sg->length, static_cast<unsigned int>(PAGE_SIZE) - offset)) {
		void *data = crypto_kmap(sg_page(sg));
		int err = crypto_shash_digest(desc, static_cast<u8 *>(data) + offset, nbytes, req->result);
		crypto_kunmap(data);
		if (desc->flags & CRYPTO_TFM_REQ_MAY_SLEEP)
			cond_resched();
		return err;
	}

	int err = crypto_shash_init(desc);
	return err ? err : shash_ahash_finup(req, desc);
}
EXPORT_SYMBOL(shash_ahash_digest);

static int shash_async_digest(struct ahash_request *req)
{
	return shash_ahash_digest(req, shash_prepared_desc(req));
}

static int shash_async_export(struct ahash_request *req, void *out)
{
	return crypto_shash_export(shash_desc_in(ahash_request_ctx(req)), out);
}

static int shash_async_import(struct ahash_request *req, const void *in)
{
	return crypto_shash_import(shash_prepared_desc(req), in);
}

// The synchronous hash both adaptors wrap: a transform of their own
// algorithm, holding a reference of its own to it.
static struct crypto_shash *shash_create_inner(struct crypto_alg *calg)
{
	if (!crypto_mod_get(calg))
		return ERR_PTR<struct crypto_shash>(-EAGAIN);

	void *shash = crypto_create_tfm(calg, &crypto_shash_type);
	if (IS_ERR(shash)) {
		crypto_mod_put(calg);
		return ERR_CAST<struct crypto_shash>(shash);
	}
	return static_cast<struct crypto_shash *>(shash);
}

static void crypto_exit_shash_ops_async(struct crypto_tfm *tfm)
{
	auto **ctx = static_cast<struct crypto_shash **>(crypto_tfm_ctx(tfm));
	crypto_free_shash(*ctx);
}

extern "C" int crypto_init_shash_ops_async(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->__crt_alg;
	struct shash_alg *alg = __crypto_shash_alg(calg);
	struct crypto_ahash *crt = __crypto_ahash_cast(tfm);
	auto **ctx = static_cast<struct crypto_shash **>(crypto_tfm_ctx(tfm));

	struct crypto_shash *shash = shash_create_inner(calg);
	if (IS_ERR(shash))
		return static_cast<int>(PTR_ERR(shash));

	*ctx = shash;
	tfm->exit = crypto_exit_shash_ops_async;

	crt->init = shash_async_init;
	crt->update = shash_async_update;
	crt->final = shash_async_final;
	crt->finup = shash_async_finup;
	crt->digest = shash_async_digest;
	if (alg->setkey)
		crt->setkey = shash_async_setkey;
	if (alg->export_)
		crt->export_ = shash_async_export;
	if (alg->import)
		crt->import = shash_async_import;
	crt->reqsize = sizeof(struct shash_desc) + crypto_shash_descsize(*ctx);
	return 0;
}
EXPORT_SYMBOL(crypto_init_shash_ops_async);

// Legacy adaptor: the context holds one descriptor pointer.

static struct shash_desc *compat_desc(struct crypto_tfm *tfm)
{
	return *static_cast<struct shash_desc **>(crypto_tfm_ctx(tfm));
}

static int shash_compat_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_shash_setkey(compat_desc(tfm)->tfm, key, keylen);
}

static int shash_compat_init(struct hash_desc *hdesc)
{
	struct shash_desc *desc = compat_desc(&hdesc->tfm->base);
	desc->flags = hdesc->flags;
	return crypto_shash_init(desc);
}

static int shash_compat_update(struct hash_desc *hdesc, struct scatterlist *sg, unsigned int len)
{
	struct crypto_hash_walk walk;
	return shash_update_walk(compat_desc(&hdesc->tfm->base), &walk,
				 crypto_hash_walk_first_compat(hdesc, &walk, sg, len));
}

static int shash_compat_final(struct hash_desc *hdesc, u8 *out)
{
	return crypto_shash_final(compat_desc(&hdesc->tfm->base), out);
}

static int shash_compat_digest(struct hash_desc *hdesc, struct scatterlist *sg, unsigned int nbytes,
			       u8 *out)
{
	unsigned int offset = sg->offset;
	if (nbytes < min(sg->length, static_cast<unsigned int>(PAGE_SIZE) - offset)) {
		struct shash_desc *desc = compat_desc(&hdesc->tfm->base);
		desc->flags = hdesc->flags;
		void *data = crypto_kmap(sg_page(sg));
		int err = crypto_shash_digest(desc, static_cast<u8 *>(data) + offset, nbytes, out);
		crypto_kunmap(data);
		return err;
	}

	int err = shash_compat_init(hdesc);
	if (!err)
		err = shash_compat_update(hdesc, sg, nbytes);
	if (!err)
		err = shash_compat_final(hdesc, out);
	return err;
}

static void crypto_exit_shash_ops_compat(struct crypto_tfm *tfm)
{
	struct shash_desc *desc = compat_desc(tfm);
	crypto_free_shash(desc->tfm);
	crypto_kzfree(desc);
}

extern "C" int crypto_init_shash_ops_compat(struct crypto_tfm *tfm)
{
	struct hash_tfm *crt = &tfm->crt_hash;
	struct crypto_alg *calg = tfm->__crt_alg;
	struct shash_alg *alg = __crypto_shash_alg(calg);

	struct crypto_shash *inner = shash_create_inner(calg);
	if (IS_ERR(inner))
		return static_cast<int>(PTR_ERR(inner));

	auto *desc = static_cast<struct shash_desc *>(
		kzalloc(sizeof(struct shash_desc) + crypto_shash_descsize(inner), GFP_KERNEL));
	if (!desc) {
		crypto_free_shash(inner);
		return -ENOMEM;
	}
	desc->tfm = inner;
	*static_cast<struct shash_desc **>(crypto_tfm_ctx(tfm)) = desc;
	tfm->exit = crypto_exit_shash_ops_compat;

	crt->init = shash_compat_init;
	crt->update = shash_compat_update;
	crt->final = shash_compat_final;
	crt->digest = shash_compat_digest;
	crt->setkey = shash_compat_setkey;
	crt->digestsize = alg->digestsize;
	return 0;
}
EXPORT_SYMBOL(crypto_init_shash_ops_compat);

// The frontend.

static unsigned int crypto_shash_ctxsize(struct crypto_alg *, u32, u32 mask)
{
	if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH_MASK)
		return sizeof(struct shash_desc *);
	return 0;
}

static int crypto_shash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_shash *hash = __crypto_shash_cast(tfm);
	hash->descsize = __crypto_shash_alg(tfm->__crt_alg)->descsize;
	return 0;
}

static int crypto_shash_init_legacy(struct crypto_tfm *tfm, u32, u32 mask)
{
	if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH_MASK)
		return crypto_init_shash_ops_compat(tfm);
	return -EINVAL;
}

static unsigned int crypto_shash_extsize(struct crypto_alg *alg)
{
	return alg->cra_ctxsize;
}

static void crypto_shash_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct shash_alg *salg = __crypto_shash_alg(alg);
	seq_printf(m, "type         : shash\n");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

static int crypto_shash_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report::hash(skb, "shash", alg->cra_blocksize, __crypto_shash_alg(alg)->digestsize);
}

extern "C" const struct crypto_type crypto_shash_type = {
	crypto_shash_ctxsize,
	crypto_shash_extsize,
	crypto_shash_init_legacy,
	crypto_shash_init_tfm,
	crypto_shash_show,
	crypto_shash_report,
	nullptr,
	CRYPTO_ALG_TYPE_SHASH,
	~CRYPTO_ALG_TYPE_MASK,
	CRYPTO_ALG_TYPE_MASK,
	static_cast<unsigned int>(__builtin_offsetof(struct crypto_shash, base)),
};
EXPORT_SYMBOL(crypto_shash_type);

extern "C" struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
	return static_cast<struct crypto_shash *>(crypto_alloc_tfm(alg_name, &crypto_shash_type, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_shash);

static int shash_prepare_alg(struct shash_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	if (alg->digestsize > CRYPTO_MAX_BLOCKSIZE || alg->descsize > CRYPTO_MAX_BLOCKSIZE ||
	    alg->statesize > CRYPTO_MAX_BLOCKSIZE)
		return -EINVAL;
	if (base->cra_alignmask > SHASH_MAX_ALIGNMASK)
		return -EINVAL;

	base->cra_type = &crypto_shash_type;
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_SHASH;

	if (!alg->finup)
		alg->finup = shash_finup_unaligned;
	if (!alg->digest)
		alg->digest = shash_digest_unaligned;
	if (!alg->export_) {
		alg->export_ = shash_default_export;
		alg->import = shash_default_import;
		alg->statesize = alg->descsize;
	}
	if (!alg->setkey)
		alg->setkey = shash_no_setkey;
	return 0;
}

extern "C" int crypto_register_shash(struct shash_alg *alg)
{
	int err = shash_prepare_alg(alg);
	return err ? err : crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL(crypto_register_shash);

extern "C" int crypto_unregister_shash(struct shash_alg *alg)
{
	return crypto_unregister_alg(&alg->base);
}
EXPORT_SYMBOL(crypto_unregister_shash);

extern "C" int crypto_register_shashes(struct shash_alg *algs, int count)
{
	for (int i = 0; i < count; i++) {
		int ret = crypto_register_shash(&algs[i]);
		if (ret) {
			for (--i; i >= 0; --i)
				crypto_unregister_shash(&algs[i]);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL(crypto_register_shashes);

extern "C" int crypto_unregister_shashes(struct shash_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i) {
		int ret = crypto_unregister_shash(&algs[i]);
		if (ret)
			pr_err("Failed to unregister %s %s: %d\n", algs[i].base.cra_driver_name,
			       algs[i].base.cra_name, ret);
	}
	return 0;
}
EXPORT_SYMBOL(crypto_unregister_shashes);

extern "C" int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst)
{
	int err = shash_prepare_alg(&inst->alg);
	return err ? err : crypto_register_instance(tmpl, shash_crypto_instance(inst));
}
EXPORT_SYMBOL(shash_register_instance);

extern "C" void shash_free_instance(struct crypto_instance *inst)
{
	crypto_drop_spawn(static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst)));
	kfree(container_of(&inst->alg, struct shash_instance, alg.base));
}
EXPORT_SYMBOL(shash_free_instance);

extern "C" int crypto_init_shash_spawn(struct crypto_shash_spawn *spawn, struct shash_alg *alg,
				       struct crypto_instance *inst)
{
	return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_shash_type);
}
EXPORT_SYMBOL(crypto_init_shash_spawn);

extern "C" struct shash_alg *shash_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_attr_alg2(rta, &crypto_shash_type, type, mask);
	return IS_ERR(alg) ? ERR_CAST<struct shash_alg>(alg) : __crypto_shash_alg(alg);
}
EXPORT_SYMBOL(shash_attr_alg);
