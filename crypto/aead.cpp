// The AEAD type: authenticated encryption with associated data, its two
// frontends (with and without IV generation), the IV generator built on
// first use, and the shared steps of AEAD IV-generator templates.
#include <crypto/skcipher.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/seq_file.h>
#include <varno/sprintf.h>
#include <varno/sched.h>

#include "internal.h"
#include "report.h"

static int setkey_unaligned(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	struct aead_alg *aead = &crypto_aead_tfm(tfm)->__crt_alg->cra_aead;
	return crypto_setkey_bounced(key, keylen, crypto_aead_alignmask(tfm),
				     [&](const u8 *aligned) { return aead->setkey(tfm, aligned, keylen); });
}

static int setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	struct aead_alg *aead = &crypto_aead_tfm(tfm)->__crt_alg->cra_aead;
	if (reinterpret_cast<unsigned long>(key) & crypto_aead_alignmask(tfm))
		return setkey_unaligned(tfm, key, keylen);
	return aead->setkey(tfm, key, keylen);
}

extern "C" int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	struct aead_tfm *crt = crypto_aead_crt(tfm);

	if (authsize > crypto_aead_tfm(tfm)->__crt_alg->cra_aead.maxauthsize)
		return -EINVAL;

	if (crypto_aead_tfm(tfm)->__crt_alg->cra_aead.setauthsize) {
		int err = crypto_aead_tfm(tfm)->__crt_alg->cra_aead.setauthsize(crt->base, authsize);
		if (err)
			return err;
	}

	crypto_aead_crt(crt->base)->authsize = authsize;
	crt->authsize = authsize;
	return 0;
}
EXPORT_SYMBOL(crypto_aead_setauthsize);

static unsigned int crypto_aead_ctxsize(struct crypto_alg *alg, u32, u32)
{
	return alg->cra_ctxsize;
}

static int no_givcrypt(struct aead_givcrypt_request *)
{
	return -ENOSYS;
}

static int crypto_init_aead_ops(struct crypto_tfm *tfm, u32, u32)
{
	struct aead_alg *alg = &tfm->__crt_alg->cra_aead;
	struct aead_tfm *crt = &tfm->crt_aead;

	if (max(alg->maxauthsize, alg->ivsize) > PAGE_SIZE / 8)
		return -EINVAL;

	crt->setkey = (tfm->__crt_alg->cra_flags & CRYPTO_ALG_GENIV) ? alg->setkey : setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	crt->givencrypt = alg->givencrypt ? alg->givencrypt : no_givcrypt;
	crt->givdecrypt = alg->givdecrypt ? alg->givdecrypt : no_givcrypt;
	crt->base = __crypto_aead_cast(tfm);
	crt->ivsize = alg->ivsize;
	crt->authsize = alg->maxauthsize;
	return 0;
}

// The /proc/crypto lines of both AEAD types.
static void show_aead_lines(struct seq_file *m, struct crypto_alg *alg, const char *type, const char *no_geniv)
{
	const struct aead_alg *aead = &alg->cra_aead;
	seq_printf(m, "type         : %s\n", type);
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "ivsize       : %u\n", aead->ivsize);
	seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
	seq_printf(m, "geniv        : %s\n", aead->geniv ? aead->geniv : no_geniv);
}

// The report record of either form, with the same type and generator
// default as its /proc/crypto lines.
static int report_aead(struct sk_buff *skb, struct crypto_alg *alg, const char *type, const char *no_geniv)
{
	const struct aead_alg &a = alg->cra_aead;
	return crypto_report::aead(skb, type, a.geniv ? a.geniv : no_geniv, alg->cra_blocksize, a.maxauthsize, a.ivsize);
}

static void crypto_aead_show(struct seq_file *m, struct crypto_alg *alg)
{
	show_aead_lines(m, alg, "aead", "<built-in>");
}

static int crypto_aead_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return report_aead(skb, alg, "aead", "<built-in>");
}

extern "C" const struct crypto_type crypto_aead_type = {
	crypto_aead_ctxsize, nullptr, crypto_init_aead_ops, nullptr, crypto_aead_show, crypto_aead_report, nullptr, 0, 0, 0, 0,
};
EXPORT_SYMBOL(crypto_aead_type);

static int aead_null_givencrypt(struct aead_givcrypt_request *req)
{
	return crypto_aead_encrypt(&req->areq);
}

static int aead_null_givdecrypt(struct aead_givcrypt_request *req)
{
	return crypto_aead_decrypt(&req->areq);
}

static int crypto_init_nivaead_ops(struct crypto_tfm *tfm, u32, u32)
{
	struct aead_alg *alg = &tfm->__crt_alg->cra_aead;
	struct aead_tfm *crt = &tfm->crt_aead;

	if (max(alg->maxauthsize, alg->ivsize) > PAGE_SIZE / 8)
		return -EINVAL;

	crt->setkey = setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	if (!alg->ivsize) {
		crt->givencrypt = aead_null_givencrypt;
		crt->givdecrypt = aead_null_givdecrypt;
	}
	crt->base = __crypto_aead_cast(tfm);
	crt->ivsize = alg->ivsize;
	crt->authsize = alg->maxauthsize;
	return 0;
}

static void crypto_nivaead_show(struct seq_file *m, struct crypto_alg *alg)
{
	// A geniv-less AEAD always names its generator.
	show_aead_lines(m, alg, "nivaead", "");
}

static int crypto_nivaead_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return report_aead(skb, alg, "nivaead", "");
}

extern "C" const struct crypto_type crypto_nivaead_type = {
	crypto_aead_ctxsize, nullptr, crypto_init_nivaead_ops, nullptr, crypto_nivaead_show, crypto_nivaead_report, nullptr, 0, 0, 0, 0,
};
EXPORT_SYMBOL(crypto_nivaead_type);

static int crypto_grab_nivaead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask)
{
	return crypto_grab_found(&spawn->base, crypto_alg_mod_lookup(name, type, mask), mask);
}

struct aead_geniv_ctx {
	struct crypto_aead_spawn spawn;
};

extern "C" struct crypto_instance *aead_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb,
						    u32 type, u32 mask)
{
	struct crypto_attr_type *algt;
	const char *name;
	struct crypto_instance *inst =
		crypto_geniv_instance_alloc(tb, CRYPTO_ALG_TYPE_AEAD, sizeof(struct aead_geniv_ctx), &algt, &name);
	if (IS_ERR(inst))
		return inst;

	auto *spawn = static_cast<struct crypto_aead_spawn *>(crypto_instance_ctx(inst));

	// A synchronous user needs a synchronous inner algorithm.
	if (algt->mask & CRYPTO_ALG_ASYNC & ~algt->type)
		mask |= CRYPTO_ALG_ASYNC;
	type = (type & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_AEAD;
	mask |= CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV;

	CryptoInstanceGuard inst_guard(inst);
	int err = crypto_grab_nivaead(spawn, name, type, mask);
	if (err)
		return ERR_PTR<struct crypto_instance>(err);
	CryptoSpawnGuard spawn_guard(&spawn->base);

	struct crypto_alg *alg = spawn->base.alg;
	if (!alg->cra_aead.ivsize)
		return ERR_PTR<struct crypto_instance>(-EINVAL);

	if (algt->mask & CRYPTO_ALG_GENIV) {
		if (!alg->cra_aead.geniv || strcmp(tmpl->name, alg->cra_aead.geniv))
			return ERR_PTR<struct crypto_instance>(-EINVAL);
	}
	err = crypto_geniv_set_names(inst, tmpl->name, alg, algt->mask & CRYPTO_ALG_GENIV);
	if (err)
		return ERR_PTR<struct crypto_instance>(err);

	inst->alg.cra_flags = CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV;
	inst->alg.cra_flags |= alg->cra_flags & CRYPTO_ALG_ASYNC;
	inst->alg.cra_priority = alg->cra_priority;
	inst->alg.cra_blocksize = alg->cra_blocksize;
	inst->alg.cra_alignmask = alg->cra_alignmask;
	inst->alg.cra_type = &crypto_aead_type;

	inst->alg.cra_aead.ivsize = alg->cra_aead.ivsize;
	inst->alg.cra_aead.maxauthsize = alg->cra_aead.maxauthsize;
	inst->alg.cra_aead.geniv = alg->cra_aead.geniv;
	inst->alg.cra_aead.setkey = alg->cra_aead.setkey;
	inst->alg.cra_aead.setauthsize = alg->cra_aead.setauthsize;
	inst->alg.cra_aead.encrypt = alg->cra_aead.encrypt;
	inst->alg.cra_aead.decrypt = alg->cra_aead.decrypt;
	spawn_guard.release();
	return inst_guard.release();
}
EXPORT_SYMBOL(aead_geniv_alloc);

extern "C" void aead_geniv_free(struct crypto_instance *inst)
{
	crypto_drop_spawn(static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst)));
	kfree(inst);
}
EXPORT_SYMBOL(aead_geniv_free);

extern "C" int aead_geniv_init(struct crypto_tfm *tfm)
{
	struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
	struct crypto_tfm *inner = crypto_spawn_tfm(static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst)),
						    CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(inner))
		return static_cast<int>(PTR_ERR(inner));

	struct crypto_aead *aead = __crypto_aead_cast(inner);
	tfm->crt_aead.base = aead;
	tfm->crt_aead.reqsize += crypto_aead_reqsize(aead);
	return 0;
}
EXPORT_SYMBOL(aead_geniv_init);

extern "C" void aead_geniv_exit(struct crypto_tfm *tfm)
{
	crypto_free_aead(tfm->crt_aead.base);
}
EXPORT_SYMBOL(aead_geniv_exit);

static int crypto_nivaead_default(struct crypto_alg *alg, u32 type, u32 mask)
{
	// An AEAD without IV generation that names no generator has no way
	// to get one: -ENOENT. The larval stands for the generator alone,
	// whatever the caller demanded of it.
	return crypto_geniv_default(alg, alg->cra_aead.geniv, type, mask, CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV,
				    CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
}

extern "C" struct crypto_alg *crypto_lookup_aead(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return alg;

	if (alg->cra_type == &crypto_aead_type)
		return alg;
	if (!alg->cra_aead.ivsize)
		return alg;

	crypto_mod_put(alg);
	alg = crypto_alg_mod_lookup(name, type | CRYPTO_ALG_TESTED, mask & ~CRYPTO_ALG_TESTED);
	if (IS_ERR(alg))
		return alg;

	if (alg->cra_type == &crypto_aead_type) {
		if ((alg->cra_flags ^ type ^ ~mask) & CRYPTO_ALG_TESTED) {
			crypto_mod_put(alg);
			alg = ERR_PTR<struct crypto_alg>(-ENOENT);
		}
		return alg;
	}

	return ERR_PTR<struct crypto_alg>(crypto_nivaead_default(alg, type, mask));
}
EXPORT_SYMBOL(crypto_lookup_aead);

static u32 aead_lookup_type(u32 type)
{
	type &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
	return type | CRYPTO_ALG_TYPE_AEAD;
}

static u32 aead_lookup_mask(u32 mask)
{
	mask &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
	return mask | CRYPTO_ALG_TYPE_MASK;
}

extern "C" int crypto_grab_aead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask)
{
	type = aead_lookup_type(type);
	mask = aead_lookup_mask(mask);

	return crypto_grab_found(&spawn->base, crypto_lookup_aead(name, type, mask), mask);
}
EXPORT_SYMBOL(crypto_grab_aead);

extern "C" struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
	type = aead_lookup_type(type);
	mask = aead_lookup_mask(mask);

	return crypto_alloc_type<struct crypto_aead, crypto_lookup_aead, __crypto_aead_cast>(alg_name, type, mask);
}
EXPORT_SYMBOL(crypto_alloc_aead);
