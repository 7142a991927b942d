// IV generators: the common construction of their instances, and
// "chainiv", whose IV for each request is the chaining value the previous
// one left, seeded randomly.
#include <crypto/rng.h>
#include <crypto/skcipher.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/sprintf.h>
#include <varno/init.h>
#include <varno/spinlock.h>
#include <varno/bitops.h>
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/workqueue.h>
#include <crypto/crypto_wq.h>

#include "builtin.h"
#include "geniv.h"
#include "internal.h"

extern "C" struct crypto_instance *skcipher_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb,
							u32 type, u32 mask)
{
	struct {
		int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
		int (*encrypt)(struct ablkcipher_request *req);
		int (*decrypt)(struct ablkcipher_request *req);
		unsigned int min_keysize;
		unsigned int max_keysize;
		unsigned int ivsize;
		const char *geniv;
	} balg;

	struct crypto_attr_type *algt;
	const char *name;
	struct crypto_instance *inst = crypto_geniv_instance_alloc(tb, CRYPTO_ALG_TYPE_GIVCIPHER,
								   sizeof(struct crypto_skcipher_spawn), &algt, &name);
	if (IS_ERR(inst))
		return inst;

	auto *spawn = static_cast<struct crypto_skcipher_spawn *>(crypto_instance_ctx(inst));

	// A synchronous user needs a synchronous inner cipher.
	if (algt->mask & CRYPTO_ALG_ASYNC & ~algt->type)
		mask |= CRYPTO_ALG_ASYNC;
	type = crypto_skcipher_type(type);
	mask = crypto_skcipher_mask(mask) | CRYPTO_ALG_GENIV;

	CryptoInstanceGuard inst_guard(inst);
	int err = crypto_grab_found(&spawn->base, crypto_alg_mod_lookup(name, type, mask), mask);
	if (err)
		return ERR_PTR<struct crypto_instance>(err);
	CryptoSpawnGuard spawn_guard(&spawn->base);

	struct crypto_alg *alg = crypto_skcipher_spawn_alg(spawn);
	if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER) {
		balg.ivsize = alg->cra_blkcipher.ivsize;
		balg.min_keysize = alg->cra_blkcipher.min_keysize;
		balg.max_keysize = alg->cra_blkcipher.max_keysize;
		balg.setkey = blkcipher_async_setkey;
		balg.encrypt = blkcipher_async_encrypt;
		balg.decrypt = blkcipher_async_decrypt;
		balg.geniv = alg->cra_blkcipher.geniv;
	} else {
		balg.ivsize = alg->cra_ablkcipher.ivsize;
		balg.min_keysize = alg->cra_ablkcipher.min_keysize;
		balg.max_keysize = alg->cra_ablkcipher.max_keysize;
		balg.setkey = alg->cra_ablkcipher.setkey;
		balg.encrypt = alg->cra_ablkcipher.encrypt;
		balg.decrypt = alg->cra_ablkcipher.decrypt;
		balg.geniv = alg->cra_ablkcipher.geniv;
	}

	if (!balg.ivsize)
		return ERR_PTR<struct crypto_instance>(-EINVAL);

	if (algt->mask & CRYPTO_ALG_GENIV) {
		// Building the cipher's default generator: it takes the cipher's
		// own names.
		if (!balg.geniv)
			balg.geniv = crypto_default_geniv(alg);
		if (strcmp(tmpl->name, balg.geniv))
			return ERR_PTR<struct crypto_instance>(-EAGAIN);
	}
	err = crypto_geniv_set_names(inst, tmpl->name, alg, algt->mask & CRYPTO_ALG_GENIV);
	if (err)
		return ERR_PTR<struct crypto_instance>(err);

	inst->alg.cra_flags = CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV;
	inst->alg.cra_flags |= alg->cra_flags & CRYPTO_ALG_ASYNC;
	inst->alg.cra_priority = alg->cra_priority;
	inst->alg.cra_blocksize = alg->cra_blocksize;
	inst->alg.cra_alignmask = alg->cra_alignmask;
	inst->alg.cra_type = &crypto_givcipher_type;

	inst->alg.cra_ablkcipher.ivsize = balg.ivsize;
	inst->alg.cra_ablkcipher.min_keysize = balg.min_keysize;
	inst->alg.cra_ablkcipher.max_keysize = balg.max_keysize;
	inst->alg.cra_ablkcipher.geniv = balg.geniv;
	inst->alg.cra_ablkcipher.setkey = balg.setkey;
	inst->alg.cra_ablkcipher.encrypt = balg.encrypt;
	inst->alg.cra_ablkcipher.decrypt = balg.decrypt;
	spawn_guard.release();
	return inst_guard.release();
}
EXPORT_SYMBOL(skcipher_geniv_alloc);

extern "C" void skcipher_geniv_free(struct crypto_instance *inst)
{
	crypto_drop_skcipher(static_cast<struct crypto_skcipher_spawn *>(crypto_instance_ctx(inst)));
	kfree(inst);
}
EXPORT_SYMBOL(skcipher_geniv_free);

extern "C" int skcipher_geniv_init(struct crypto_tfm *tfm)
{
	struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
	struct crypto_ablkcipher *cipher =
		crypto_spawn_skcipher(static_cast<struct crypto_skcipher_spawn *>(crypto_instance_ctx(inst)));
	if (IS_ERR(cipher))
		return static_cast<int>(PTR_ERR(cipher));

	tfm->crt_ablkcipher.base = cipher;
	tfm->crt_ablkcipher.reqsize += crypto_ablkcipher_reqsize(cipher);
	return 0;
}
EXPORT_SYMBOL(skcipher_geniv_init);

extern "C" void skcipher_geniv_exit(struct crypto_tfm *tfm)
{
	crypto_free_ablkcipher(tfm->crt_ablkcipher.base);
}
EXPORT_SYMBOL(skcipher_geniv_exit);

namespace {

struct chainiv_ctx {
	spinlock_t lock;   // serialises requests: each needs the previous IV
	char iv[];         // the next IV; lock
};

int chainiv_givencrypt(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	auto *ctx = static_cast<struct chainiv_ctx *>(crypto_ablkcipher_ctx(geniv));
	auto *subreq = static_cast<struct ablkcipher_request *>(skcipher_givcrypt_reqctx(req));

	ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
	// The cipher runs under the lock: it must not sleep.
	ablkcipher_request_set_callback(subreq, req->creq.base.flags & ~CRYPTO_TFM_REQ_MAY_SLEEP,
					req->creq.base.complete, req->creq.base.data);
	ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes, req->creq.info);

	SpinLockBhGuard guard(ctx->lock);
	unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
	memcpy(req->giv, ctx->iv, ivsize);
	memcpy(subreq->info, ctx->iv, ivsize);

	int err = crypto_ablkcipher_encrypt(subreq);
	if (!err)
		memcpy(ctx->iv, subreq->info, ivsize);
	return err;
}

int chainiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	auto *ctx = static_cast<struct chainiv_ctx *>(crypto_ablkcipher_ctx(geniv));
	int err = 0;
	{
		SpinLockBhGuard guard(ctx->lock);
		if (crypto_ablkcipher_crt(geniv)->givencrypt == chainiv_givencrypt_first) {
			err = crypto_rng_get_bytes(crypto_default_rng, reinterpret_cast<u8 *>(ctx->iv),
						   crypto_ablkcipher_ivsize(geniv));
			// Only a seeded iv leaves first use behind: after a failure of
			// the generator the next request seeds again instead of
			// handing out a predictable IV.
			if (err >= 0)
				crypto_ablkcipher_crt(geniv)->givencrypt = chainiv_givencrypt;
		}
	}
	if (err < 0)
		return err;
	return chainiv_givencrypt(req);
}

int chainiv_init(struct crypto_tfm *tfm)
{
	auto *ctx = static_cast<struct chainiv_ctx *>(crypto_tfm_ctx(tfm));
	spin_lock_init(&ctx->lock);
	tfm->crt_ablkcipher.reqsize = sizeof(struct ablkcipher_request);
	return skcipher_geniv_init(tfm);
}

// The asynchronous form: the inner cipher may finish later, so requests
// are serialised by an in-use bit rather than a lock, and those that find
// it taken wait in a queue that a work item drains one request per run.
constexpr unsigned long CHAINIV_STATE_INUSE = 0;

struct async_chainiv_ctx {
	unsigned long state;            // bit CHAINIV_STATE_INUSE: a request is running
	spinlock_t lock;                // protects queue
	int err;                        // result of the last request run
	struct crypto_queue queue;      // requests waiting for the in-use bit
	struct work_struct postponed;   // drains queue on kcrypto_wq
	char iv[];                      // the next IV; in-use bit
};

int async_chainiv_schedule_work(struct async_chainiv_ctx *ctx)
{
	int err = ctx->err;
	if (!ctx->queue.qlen) {
		smp_mb__before_atomic();
		clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
		if (!ctx->queue.qlen || test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
			return err;
	}
	bool queued = queue_work(kcrypto_wq, &ctx->postponed);
	BUG_ON(!queued);
	return err;
}

int async_chainiv_postpone_request(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	auto *ctx = static_cast<struct async_chainiv_ctx *>(crypto_ablkcipher_ctx(geniv));
	int err;
	{
		SpinLockBhGuard guard(ctx->lock);
		err = skcipher_enqueue_givcrypt(&ctx->queue, req);
	}
	if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
		return err;
	ctx->err = err;
	return async_chainiv_schedule_work(ctx);
}

// Runs the request with the in-use bit held.
int async_chainiv_givencrypt_tail(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	auto *ctx = static_cast<struct async_chainiv_ctx *>(crypto_ablkcipher_ctx(geniv));
	auto *subreq = static_cast<struct ablkcipher_request *>(skcipher_givcrypt_reqctx(req));
	unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);

	memcpy(req->giv, ctx->iv, ivsize);
	memcpy(subreq->info, ctx->iv, ivsize);

	ctx->err = crypto_ablkcipher_encrypt(subreq);
	if (!ctx->err)
		memcpy(ctx->iv, subreq->info, ivsize);
	return async_chainiv_schedule_work(ctx);
}

int async_chainiv_givencrypt(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	auto *ctx = static_cast<struct async_chainiv_ctx *>(crypto_ablkcipher_ctx(geniv));
	auto *subreq = static_cast<struct ablkcipher_request *>(skcipher_givcrypt_reqctx(req));

	ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
	ablkcipher_request_set_callback(subreq, req->creq.base.flags, req->creq.base.complete,
					req->creq.base.data);
	ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes, req->creq.info);

	if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
		return async_chainiv_postpone_request(req);
	if (ctx->queue.qlen) {
		clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
		return async_chainiv_postpone_request(req);
	}
	return async_chainiv_givencrypt_tail(req);
}

int async_chainiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	auto *ctx = static_cast<struct async_chainiv_ctx *>(crypto_ablkcipher_ctx(geniv));
	int err = 0;

	if (!test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state)) {
		if (crypto_ablkcipher_crt(geniv)->givencrypt == async_chainiv_givencrypt_first) {
			err = crypto_rng_get_bytes(crypto_default_rng, reinterpret_cast<u8 *>(ctx->iv),
						   crypto_ablkcipher_ivsize(geniv));
			// Only a seeded iv leaves first use behind: after a failure of
			// the generator the next request seeds again instead of
			// handing out a predictable IV.
			if (err >= 0)
				crypto_ablkcipher_crt(geniv)->givencrypt = async_chainiv_givencrypt;
		}
		clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
	}
	if (err < 0)
		return err;
	return async_chainiv_givencrypt(req);
}

void async_chainiv_do_postponed(struct work_struct *work)
{
	auto *ctx = container_of(work, struct async_chainiv_ctx, postponed);
	struct skcipher_givcrypt_request *req;
	{
		SpinLockBhGuard guard(ctx->lock);
		req = skcipher_dequeue_givcrypt(&ctx->queue);
	}
	if (!req) {
		async_chainiv_schedule_work(ctx);
		return;
	}

	auto *subreq = static_cast<struct ablkcipher_request *>(skcipher_givcrypt_reqctx(req));
	subreq->base.flags |= CRYPTO_TFM_REQ_MAY_SLEEP;

	int err = async_chainiv_givencrypt_tail(req);

	local_bh_disable();
	skcipher_givcrypt_complete(req, err);
	local_bh_enable();
}

int async_chainiv_init(struct crypto_tfm *tfm)
{
	auto *ctx = static_cast<struct async_chainiv_ctx *>(crypto_tfm_ctx(tfm));
	spin_lock_init(&ctx->lock);
	ctx->state = 0;
	ctx->err = 0;
	crypto_init_queue(&ctx->queue, 100);
	INIT_WORK(&ctx->postponed, async_chainiv_do_postponed);
	tfm->crt_ablkcipher.reqsize = sizeof(struct ablkcipher_request);
	return skcipher_geniv_init(tfm);
}

void async_chainiv_exit(struct crypto_tfm *tfm)
{
	auto *ctx = static_cast<struct async_chainiv_ctx *>(crypto_tfm_ctx(tfm));
	BUG_ON(test_bit(CHAINIV_STATE_INUSE, &ctx->state) || ctx->queue.qlen);
	skcipher_geniv_exit(tfm);
}

struct crypto_instance *chainiv_alloc(struct rtattr **tb);
void chainiv_free(struct crypto_instance *inst);

} // namespace

static constinit struct crypto_template chainiv_tmpl = {
	.alloc = chainiv_alloc,
	.free = chainiv_free,
	.name = "chainiv",
};

namespace {

struct crypto_instance *chainiv_alloc(struct rtattr **tb)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return ERR_CAST<struct crypto_instance>(algt);

	int err = crypto_get_default_rng();
	if (err)
		return ERR_PTR<struct crypto_instance>(err);

	struct crypto_instance *inst = skcipher_geniv_alloc(&chainiv_tmpl, tb, 0, 0);
	if (IS_ERR(inst)) {
		crypto_put_default_rng();
		return inst;
	}

	inst->alg.cra_ablkcipher.givencrypt = chainiv_givencrypt_first;
	inst->alg.cra_init = chainiv_init;
	inst->alg.cra_exit = skcipher_geniv_exit;
	inst->alg.cra_ctxsize = sizeof(struct chainiv_ctx);

	// Unless the caller demands a synchronous algorithm, the asynchronous
	// form: its requests may sleep and finish later.
	if (!(algt->mask & CRYPTO_ALG_ASYNC) || (algt->type & CRYPTO_ALG_ASYNC)) {
		inst->alg.cra_flags |= CRYPTO_ALG_ASYNC;
		inst->alg.cra_ablkcipher.givencrypt = async_chainiv_givencrypt_first;
		inst->alg.cra_init = async_chainiv_init;
		inst->alg.cra_exit = async_chainiv_exit;
		inst->alg.cra_ctxsize = sizeof(struct async_chainiv_ctx);
	}
	inst->alg.cra_ctxsize += inst->alg.cra_ablkcipher.ivsize;
	return inst;
}

void chainiv_free(struct crypto_instance *inst)
{
	skcipher_geniv_free(inst);
	crypto_put_default_rng();
}

} // namespace

extern "C" int __init chainiv_module_init(void)
{
	return crypto_register_template(&chainiv_tmpl);
}

extern "C" void chainiv_module_exit(void)
{
	crypto_unregister_template(&chainiv_tmpl);
}
