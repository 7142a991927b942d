// "eseqiv": the IV of a request is the encryption of its sequence number
// under a random salt, produced by encrypting one extra block in front of
// the data. Usable when the IV is one block.
#include <crypto/rng.h>
#include <crypto/scatterwalk.h>
#include <crypto/skcipher.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/spinlock.h>

#include "builtin.h"
#include "byteorder.h"
#include "geniv.h"
#include "internal.h"
#include "walk_map.h"

namespace {

struct eseqiv_request_ctx {
	struct scatterlist src[2];
	struct scatterlist dst[2];
	// An aligned IV-size area, then (at reqoff) the inner request.
	alignas(CRYPTO_MINALIGN) char tail[];
};

struct eseqiv_ctx {
	spinlock_t lock;      // guards the switch from the first-use routine
	unsigned int reqoff;  // of the inner request, from tail
	char salt[];
};

u8 *eseqiv_tail_iv(struct crypto_ablkcipher *geniv, struct eseqiv_request_ctx *reqctx)
{
	unsigned long align = crypto_ablkcipher_alignmask(geniv) + 1UL;
	return reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(reqctx->tail), align));
}

void eseqiv_complete2(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	auto *reqctx = static_cast<struct eseqiv_request_ctx *>(skcipher_givcrypt_reqctx(req));
	memcpy(req->giv, eseqiv_tail_iv(geniv, reqctx), crypto_ablkcipher_ivsize(geniv));
}

void eseqiv_complete(struct crypto_async_request *base, int err)
{
	auto *req = static_cast<struct skcipher_givcrypt_request *>(base->data);
	if (!err)
		eseqiv_complete2(req);
	skcipher_givcrypt_complete(req, err);
}

// The data's first byte, when its page is directly addressable.
u8 *sg_first_byte(struct scatterlist *sg)
{
	return static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset;
}

int eseqiv_givencrypt(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	auto *ctx = static_cast<struct eseqiv_ctx *>(crypto_ablkcipher_ctx(geniv));
	auto *reqctx = static_cast<struct eseqiv_request_ctx *>(skcipher_givcrypt_reqctx(req));
	auto *subreq = reinterpret_cast<struct ablkcipher_request *>(reqctx->tail + ctx->reqoff);
	unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);

	ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));

	u8 *giv = req->giv;
	crypto_completion_t done_fn = req->creq.base.complete;
	void *data = req->creq.base.data;

	struct scatterlist *osrc = req->creq.src;
	struct scatterlist *odst = req->creq.dst;
	u8 *vsrc = sg_first_byte(osrc);
	u8 *vdst = sg_first_byte(odst);

	// Unless the caller's IV buffer directly precedes the data, the IV
	// block goes into the request's own tail.
	if (vsrc != giv + ivsize && vdst != giv + ivsize) {
		giv = eseqiv_tail_iv(geniv, reqctx);
		done_fn = eseqiv_complete;
		data = req;
	}

	ablkcipher_request_set_callback(subreq, req->creq.base.flags, done_fn, data);

	sg_init_table(reqctx->src, 2);
	sg_set_buf(reqctx->src, giv, ivsize);
	scatterwalk_crypto_chain(reqctx->src, osrc, vsrc == giv + ivsize, 2);

	struct scatterlist *dst = reqctx->src;
	if (osrc != odst) {
		sg_init_table(reqctx->dst, 2);
		sg_set_buf(reqctx->dst, giv, ivsize);
		scatterwalk_crypto_chain(reqctx->dst, odst, vdst == giv + ivsize, 2);
		dst = reqctx->dst;
	}

	ablkcipher_request_set_crypt(subreq, reqctx->src, dst, req->creq.nbytes + ivsize, req->creq.info);

	memcpy(req->creq.info, ctx->salt, ivsize);

	// The IV block holds the sequence number, big-endian, at its end.
	unsigned int len = ivsize;
	if (ivsize > sizeof(u64)) {
		memset(giv, 0, ivsize - sizeof(u64));
		len = sizeof(u64);
	}
	u8 seq[8];
	crypto_bytes::store_be64(seq, req->seq);
	memcpy(giv + ivsize - len, seq, len);

	int err = crypto_ablkcipher_encrypt(subreq);
	if (err)
		return err;
	if (giv != req->giv)
		eseqiv_complete2(req);
	return 0;
}

int eseqiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	auto *ctx = static_cast<struct eseqiv_ctx *>(crypto_ablkcipher_ctx(geniv));
	int err = 0;
	{
		SpinLockBhGuard guard(ctx->lock);
		if (crypto_ablkcipher_crt(geniv)->givencrypt == eseqiv_givencrypt_first) {
			err = crypto_rng_get_bytes(crypto_default_rng, reinterpret_cast<u8 *>(ctx->salt),
						   crypto_ablkcipher_ivsize(geniv));
			// Only a seeded salt leaves first use behind: after a failure of
			// the generator the next request seeds again instead of
			// handing out a predictable IV.
			if (err >= 0)
				crypto_ablkcipher_crt(geniv)->givencrypt = eseqiv_givencrypt;
		}
	}
	if (err < 0)
		return err;
	return eseqiv_givencrypt(req);
}

int eseqiv_init(struct crypto_tfm *tfm)
{
	struct crypto_ablkcipher *geniv = __crypto_ablkcipher_cast(tfm);
	auto *ctx = static_cast<struct eseqiv_ctx *>(crypto_ablkcipher_ctx(geniv));

	spin_lock_init(&ctx->lock);

	// The inner request follows the aligned IV area, itself aligned for
	// a request record.
	unsigned int head = sizeof(struct eseqiv_request_ctx);
	unsigned int r = ALIGN(head + (crypto_ablkcipher_alignmask(geniv) & ~(CRYPTO_MINALIGN - 1)) +
				       crypto_ablkcipher_ivsize(geniv),
			       CRYPTO_MINALIGN);
	ctx->reqoff = r - head;
	tfm->crt_ablkcipher.reqsize = r + sizeof(struct ablkcipher_request);
	return skcipher_geniv_init(tfm);
}

struct crypto_instance *eseqiv_alloc(struct rtattr **tb);
void eseqiv_free(struct crypto_instance *inst);

} // namespace

static constinit struct crypto_template eseqiv_tmpl = {
	.alloc = eseqiv_alloc,
	.free = eseqiv_free,
	.name = "eseqiv",
};

namespace {

struct crypto_instance *eseqiv_alloc(struct rtattr **tb)
{
	int err = crypto_get_default_rng();
	if (err)
		return ERR_PTR<struct crypto_instance>(err);

	struct crypto_instance *inst = skcipher_geniv_alloc(&eseqiv_tmpl, tb, 0, 0);
	if (IS_ERR(inst)) {
		crypto_put_default_rng();
		return inst;
	}

	if (inst->alg.cra_ablkcipher.ivsize != inst->alg.cra_blocksize) {
		skcipher_geniv_free(inst);
		crypto_put_default_rng();
		return ERR_PTR<struct crypto_instance>(-EINVAL);
	}

	inst->alg.cra_ablkcipher.givencrypt = eseqiv_givencrypt_first;
	inst->alg.cra_init = eseqiv_init;
	inst->alg.cra_exit = skcipher_geniv_exit;
	inst->alg.cra_ctxsize = sizeof(struct eseqiv_ctx) + inst->alg.cra_ablkcipher.ivsize;
	return inst;
}

void eseqiv_free(struct crypto_instance *inst)
{
	skcipher_geniv_free(inst);
	crypto_put_default_rng();
}

} // namespace

extern "C" int __init eseqiv_module_init(void)
{
	return crypto_register_template(&eseqiv_tmpl);
}

extern "C" void eseqiv_module_exit(void)
{
	crypto_unregister_template(&eseqiv_tmpl);
}
