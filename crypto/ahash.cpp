// The asynchronous hash type: request objects over scatter lists, result
// bounces for misaligned output, the default finup, and the hash walk.
#include <crypto/hash.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/seq_file.h>
#include <varno/sched.h>

#include "internal.h"
#include "walk_map.h"
#include "report.h"

// The caller's fields while a result bounce is active, then the bounce
// buffer. Bounces nest (a misaligned finup runs the default finup, which
// saves the request again), so each level also keeps the state it
// replaced: restoring a level puts back exactly the level below it, and
// the outermost level (prev null) holds the caller's own fields.
struct ahash_request_priv {
	crypto_completion_t complete;
	void *data;
	u8 *result;
	struct ahash_request_priv *prev;
	alignas(CRYPTO_MINALIGN) void *ubuf[];
};

static int hash_walk_next(struct crypto_hash_walk *walk)
{
	unsigned int alignmask = walk->alignmask;
	unsigned int offset = walk->offset;
	unsigned int nbytes = min(walk->entrylen, static_cast<unsigned int>(PAGE_SIZE) - offset);

	// A walk that may sleep on each piece (an asynchronous hash's) maps
	// the page without entering an atomic section.
	void *mapped = (walk->flags & CRYPTO_ALG_HASH_WALK_SLEEPABLE) ? kmap(walk->pg) : crypto_kmap(walk->pg);
	walk->data = static_cast<char *>(mapped) + offset;

	if (offset & alignmask) {
		unsigned int unaligned = alignmask + 1 - (offset & alignmask);
		if (nbytes > unaligned)
			nbytes = unaligned;
	}

	walk->entrylen -= nbytes;
	return static_cast<int>(nbytes);
}

static int hash_walk_new_entry(struct crypto_hash_walk *walk)
{
	struct scatterlist *sg = walk->sg;

	walk->offset = sg->offset;
	walk->pg = nth_page(sg_page(sg), walk->offset >> PAGE_SHIFT);
	walk->offset = static_cast<unsigned int>(offset_in_page(reinterpret_cast<void *>(
		static_cast<unsigned long>(walk->offset))));
	walk->entrylen = sg->length;

	if (walk->entrylen > walk->total)
		walk->entrylen = walk->total;
	walk->total -= walk->entrylen;

	return hash_walk_next(walk);
}

extern "C" int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err)
{
	unsigned int alignmask = walk->alignmask;
	unsigned int nbytes = walk->entrylen;

	walk->data -= walk->offset;

	if (nbytes && walk->offset & alignmask && !err) {
		walk->offset = ALIGN(walk->offset, alignmask + 1);
		walk->data += walk->offset;

		nbytes = min(nbytes, static_cast<unsigned int>(PAGE_SIZE) - walk->offset);
		walk->entrylen -= nbytes;
		return static_cast<int>(nbytes);
	}

	if (walk->flags & CRYPTO_ALG_HASH_WALK_SLEEPABLE) {
		kunmap(walk->pg);
	} else {
		crypto_kunmap(walk->data);
		if (walk->flags & CRYPTO_TFM_REQ_MAY_SLEEP)
			cond_resched();
	}

	if (err)
		return err;

	if (nbytes) {
		walk->offset = 0;
		walk->pg = nth_page(walk->pg, 1);
		return hash_walk_next(walk);
	}

	if (!walk->total)
		return 0;

	walk->sg = sg_next(walk->sg);
	return hash_walk_new_entry(walk);
}
EXPORT_SYMBOL(crypto_hash_walk_done);

// Every walk starts alike; the callers differ only in where the list, its
// length, the alignment and the request flags come from.
static int hash_walk_start(struct crypto_hash_walk *walk, struct scatterlist *sg, unsigned int total,
			   unsigned int alignmask, unsigned int flags)
{
	walk->total = total;
	if (!walk->total) {
		walk->entrylen = 0;
		return 0;
	}

	walk->alignmask = alignmask;
	walk->sg = sg;
	walk->flags = flags;
	return hash_walk_new_entry(walk);
}

extern "C" int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
	return hash_walk_start(walk, req->src, req->nbytes, crypto_ahash_alignmask(crypto_ahash_reqtfm(req)),
			       req->base.flags & CRYPTO_TFM_REQ_MASK);
}
EXPORT_SYMBOL(crypto_hash_walk_first);

extern "C" int crypto_ahash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
	return hash_walk_start(walk, req->src, req->nbytes, crypto_ahash_alignmask(crypto_ahash_reqtfm(req)),
			       (req->base.flags & CRYPTO_TFM_REQ_MASK) | CRYPTO_ALG_HASH_WALK_SLEEPABLE);
}
EXPORT_SYMBOL(crypto_ahash_walk_first);

extern "C" int crypto_hash_walk_first_compat(struct hash_desc *hdesc, struct crypto_hash_walk *walk,
					     struct scatterlist *sg, unsigned int len)
{
	return hash_walk_start(walk, sg, len, crypto_tfm_alg_alignmask(&hdesc->tfm->base),
			       hdesc->flags & CRYPTO_TFM_REQ_MASK);
}
EXPORT_SYMBOL(crypto_hash_walk_first_compat);

static int ahash_nosetkey(struct crypto_ahash *, const u8 *, unsigned int)
{
	return -ENOSYS;
}

static int ahash_noexport(struct ahash_request *, void *)
{
	return -ENOSYS;
}

static int ahash_noimport(struct ahash_request *, const void *)
{
	return -ENOSYS;
}

extern "C" int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_ahash_alignmask(tfm);
	if (!(reinterpret_cast<unsigned long>(key) & alignmask))
		return tfm->setkey(tfm, key, keylen);

	unsigned int absize = keylen + static_cast<unsigned int>(alignmask);
	auto *buffer = static_cast<u8 *>(kmalloc(absize, GFP_KERNEL));
	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(buffer), alignmask + 1));
	memcpy(alignbuffer, key, keylen);
	int ret = tfm->setkey(tfm, alignbuffer, keylen);
	crypto_kzfree(buffer);
	return ret;
}
EXPORT_SYMBOL(crypto_ahash_setkey);

static unsigned int ahash_align_buffer_size(unsigned int len, unsigned long mask)
{
	return len + static_cast<unsigned int>(mask & ~(CRYPTO_MINALIGN - 1));
}

// Points the request's result at an aligned bounce buffer, keeping the
// caller's fields; 0 or -ENOMEM (the request is then left as it was).
static int ahash_save_req(struct ahash_request *req, crypto_completion_t cplt)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	unsigned long alignmask = crypto_ahash_alignmask(tfm);
	unsigned int ds = crypto_ahash_digestsize(tfm);
	gfp_t gfp = (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;

	auto *priv = static_cast<struct ahash_request_priv *>(
		kmalloc(sizeof(struct ahash_request_priv) + ahash_align_buffer_size(ds, alignmask), gfp));
	if (!priv)
		return -ENOMEM;

	priv->result = req->result;
	priv->complete = req->base.complete;
	priv->data = req->base.data;
	priv->prev = static_cast<struct ahash_request_priv *>(req->priv);

	req->result = reinterpret_cast<u8 *>(
		ALIGN(reinterpret_cast<unsigned long>(priv->ubuf), alignmask + 1));
	req->base.complete = cplt;
	req->base.data = req;
	req->priv = priv;
	return 0;
}

// Copies the digest out on success and gives the level below (the caller,
// or the outer bounce) its fields back.
static void ahash_restore_req(struct ahash_request *req, int err)
{
	auto *priv = static_cast<struct ahash_request_priv *>(req->priv);
	if (!err)
		memcpy(priv->result, req->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));

	req->result = priv->result;
	req->base.complete = priv->complete;
	req->base.data = priv->data;
	req->priv = priv->prev;
	crypto_kzfree(priv);
}

// A backlogged operation on a bounced request first reports -EINPROGRESS:
// the caller hears of it through its own routine and cookie, and every
// level of bounce stays until the final outcome arrives. The report goes
// straight to the outermost level: the routines of the levels between
// would only pass it on, and each of them sees req->priv at the innermost
// level, so passing it level by level would never leave it.
static void ahash_forward_progress(struct crypto_async_request *areq)
{
	auto *req = static_cast<struct ahash_request *>(areq->data);
	auto *priv = static_cast<struct ahash_request_priv *>(req->priv);
	while (priv->prev)
		priv = priv->prev;
	struct crypto_async_request progress = *areq;
	progress.data = priv->data;
	priv->complete(&progress, -EINPROGRESS);
}

// Completion of an operation on a bounced request.
static void ahash_op_unaligned_done(struct crypto_async_request *areq, int err)
{
	if (err == -EINPROGRESS) {
		ahash_forward_progress(areq);
		return;
	}
	auto *req = static_cast<struct ahash_request *>(areq->data);
	ahash_restore_req(req, err);
	req->base.complete(&req->base, err);
}

static int ahash_op_unaligned(struct ahash_request *req, int (*op)(struct ahash_request *))
{
	int err = ahash_save_req(req, ahash_op_unaligned_done);
	if (err)
		return err;

	err = op(req);
	if (err == -EINPROGRESS || err == -EBUSY)
		return err;
	ahash_restore_req(req, err);
	return err;
}

static int crypto_ahash_op(struct ahash_request *req, int (*op)(struct ahash_request *))
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	unsigned long alignmask = crypto_ahash_alignmask(tfm);
	if (reinterpret_cast<unsigned long>(req->result) & alignmask)
		return ahash_op_unaligned(req, op);
	return op(req);
}

extern "C" int crypto_ahash_final(struct ahash_request *req)
{
	return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final);
}
EXPORT_SYMBOL(crypto_ahash_final);

extern "C" int crypto_ahash_finup(struct ahash_request *req)
{
	return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->finup);
}
EXPORT_SYMBOL(crypto_ahash_finup);

extern "C" int crypto_ahash_digest(struct ahash_request *req)
{
	return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->digest);
}
EXPORT_SYMBOL(crypto_ahash_digest);

// Default finup: update, then final, through the bounce.
//
// The caller gets exactly one -EINPROGRESS report for each -EBUSY it was
// given. Update's -EBUSY always reaches it; final's does only when final
// was started before finup returned. A final started from update's
// completion has its -EBUSY go nowhere, so its progress report must not
// reach the caller either.
enum class FinalBusy { returned_to_caller, unseen };

template <FinalBusy Busy>
static void ahash_def_finup_done2(struct crypto_async_request *areq, int err)
{
	if (err == -EINPROGRESS) {
		if (Busy == FinalBusy::returned_to_caller)
			ahash_forward_progress(areq);
		return;
	}
	auto *req = static_cast<struct ahash_request *>(areq->data);
	ahash_restore_req(req, err);
	req->base.complete(&req->base, err);
}

template <FinalBusy Busy>
static int ahash_def_finup_finish1(struct ahash_request *req, int err)
{
	if (err)
		return err;
	req->base.complete = ahash_def_finup_done2<Busy>;
	req->base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
	return crypto_ahash_reqtfm(req)->final(req);
}

static void ahash_def_finup_done1(struct crypto_async_request *areq, int err)
{
	if (err == -EINPROGRESS) {
		ahash_forward_progress(areq);
		return;
	}
	auto *req = static_cast<struct ahash_request *>(areq->data);
	err = ahash_def_finup_finish1<FinalBusy::unseen>(req, err);
	if (err == -EINPROGRESS || err == -EBUSY)
		return;
	ahash_restore_req(req, err);
	req->base.complete(&req->base, err);
}

static int ahash_def_finup(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	int err = ahash_save_req(req, ahash_def_finup_done1);
	if (err)
		return err;

	err = tfm->update(req);
	if (err == -EINPROGRESS || err == -EBUSY)
		return err;
	err = ahash_def_finup_finish1<FinalBusy::returned_to_caller>(req, err);
	if (err == -EINPROGRESS || err == -EBUSY)
		return err;
	ahash_restore_req(req, err);
	return err;
}

static int crypto_ahash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_ahash *hash = __crypto_ahash_cast(tfm);
	struct ahash_alg *alg = crypto_ahash_alg_of(tfm->__crt_alg);

	hash->setkey = ahash_nosetkey;
	hash->export_ = ahash_noexport;
	hash->import = ahash_noimport;

	if (tfm->__crt_alg->cra_type != &crypto_ahash_type)
		return crypto_init_shash_ops_async(tfm);

	hash->init = alg->init;
	hash->update = alg->update;
	hash->final = alg->final;
	hash->finup = alg->finup ? alg->finup : ahash_def_finup;
	hash->digest = alg->digest;
	if (alg->setkey)
		hash->setkey = alg->setkey;
	if (alg->export_)
		hash->export_ = alg->export_;
	if (alg->import)
		hash->import = alg->import;
	return 0;
}

static unsigned int crypto_ahash_extsize(struct crypto_alg *alg)
{
	if (alg->cra_type == &crypto_ahash_type)
		return alg->cra_ctxsize;
	return sizeof(struct crypto_shash *);
}

static void crypto_ahash_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : ahash\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

static int crypto_ahash_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report::hash(skb, "ahash", alg->cra_blocksize, __crypto_hash_alg_common(alg)->digestsize);
}

extern "C" const struct crypto_type crypto_ahash_type = {
	nullptr,
	crypto_ahash_extsize,
	nullptr,
	crypto_ahash_init_tfm,
	crypto_ahash_show,
	crypto_ahash_report,
	nullptr,
	CRYPTO_ALG_TYPE_AHASH,
	~CRYPTO_ALG_TYPE_MASK,
	CRYPTO_ALG_TYPE_AHASH_MASK,
	static_cast<unsigned int>(__builtin_offsetof(struct crypto_ahash, base)),
};
EXPORT_SYMBOL(crypto_ahash_type);

extern "C" struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
	return static_cast<struct crypto_ahash *>(crypto_alloc_tfm(alg_name, &crypto_ahash_type, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_ahash);

static int ahash_prepare_alg(struct ahash_alg *alg)
{
	struct crypto_alg *base = &alg->halg.base;
	if (alg->halg.digestsize > CRYPTO_MAX_BLOCKSIZE || alg->halg.statesize > CRYPTO_MAX_BLOCKSIZE)
		return -EINVAL;

	base->cra_type = &crypto_ahash_type;
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_AHASH;
	return 0;
}

extern "C" int crypto_register_ahash(struct ahash_alg *alg)
{
	int err = ahash_prepare_alg(alg);
	return err ? err : crypto_register_alg(&alg->halg.base);
}
EXPORT_SYMBOL(crypto_register_ahash);

extern "C" int crypto_unregister_ahash(struct ahash_alg *alg)
{
	return crypto_unregister_alg(&alg->halg.base);
}
EXPORT_SYMBOL(crypto_unregister_ahash);

extern "C" int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst)
{
	int err = ahash_prepare_alg(&inst->alg);
	return err ? err : crypto_register_instance(tmpl, ahash_crypto_instance(inst));
}
EXPORT_SYMBOL(ahash_register_instance);

extern "C" void ahash_free_instance(struct crypto_instance *inst)
{
	crypto_drop_spawn(static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst)));
	kfree(container_of(&inst->alg, struct ahash_instance, alg.halg.base));
}
EXPORT_SYMBOL(ahash_free_instance);

extern "C" int crypto_init_ahash_spawn(struct crypto_ahash_spawn *spawn, struct hash_alg_common *alg,
				       struct crypto_instance *inst)
{
	return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_ahash_type);
}
EXPORT_SYMBOL(crypto_init_ahash_spawn);

extern "C" struct hash_alg_common *ahash_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_attr_alg2(rta, &crypto_ahash_type, type, mask);
	return IS_ERR(alg) ? ERR_CAST<struct hash_alg_common>(alg) : __crypto_hash_alg_common(alg);
}
EXPORT_SYMBOL(ahash_attr_alg);
