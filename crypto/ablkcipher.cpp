// The asynchronous and IV-generating block cipher types: request-based
// ciphers, the default IV generators built on first use, and the
// request-based block walk.
#include <crypto/scatterwalk.h>
#include <crypto/skcipher.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/seq_file.h>
#include <varno/preempt.h>
#include <varno/sched.h>

#include "internal.h"
#include "walk_map.h"
#include "report.h"

struct ablkcipher_buffer {
	struct list_head entry;
	struct scatter_walk dst;
	unsigned int len;
	void *data;
};

enum {
	ABLKCIPHER_WALK_SLOW = 1 << 0,
};

static unsigned long addr_of(const void *p)
{
	return reinterpret_cast<unsigned long>(p);
}

static void ablkcipher_buffer_write(struct ablkcipher_buffer *p)
{
	scatterwalk_copychunks(p->data, &p->dst, p->len, 1);
}

extern "C" void __ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
	struct ablkcipher_buffer *p, *tmp;
	list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
		ablkcipher_buffer_write(p);
		list_del(&p->entry);
		kfree(p);
	}
}
EXPORT_SYMBOL(__ablkcipher_walk_complete);

static void ablkcipher_queue_write(struct ablkcipher_walk *walk, struct ablkcipher_buffer *p)
{
	p->dst = walk->out;
	list_add_tail(&p->entry, &walk->buffers);
}

static unsigned int ablkcipher_done_slow(struct ablkcipher_walk *walk, unsigned int bsize)
{
	unsigned int n = bsize;
	for (;;) {
		unsigned int len_this_page = scatterwalk_pagelen(&walk->out);
		if (len_this_page > n)
			len_this_page = n;
		scatterwalk_advance(&walk->out, n);
		if (n == len_this_page)
			break;
		n -= len_this_page;
		struct scatterlist *next = sg_next(walk->out.sg);
		if (WARN_ON(!next))
			break;
		scatterwalk_start(&walk->out, next);
	}
	return bsize;
}

static unsigned int ablkcipher_done_fast(struct ablkcipher_walk *walk, unsigned int n)
{
	scatterwalk_advance(&walk->in, n);
	scatterwalk_advance(&walk->out, n);
	return n;
}

static int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk);

extern "C" int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk, int err)
{
	struct crypto_tfm *tfm = req->base.tfm;
	unsigned int nbytes =
		crypto_walk_step_done(walk, err, ABLKCIPHER_WALK_SLOW, ablkcipher_done_fast, ablkcipher_done_slow);

	if (nbytes) {
		if (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP)
			cond_resched();
		return ablkcipher_walk_next(req, walk);
	}

	if (walk->iv != req->info)
		memcpy(req->info, walk->iv, tfm->crt_ablkcipher.ivsize);
	kfree(walk->iv_buffer);
	walk->iv_buffer = nullptr;
	return err;
}
EXPORT_SYMBOL(ablkcipher_walk_done);

static int ablkcipher_next_slow(struct ablkcipher_request *req, struct ablkcipher_walk *walk,
				unsigned int bsize, unsigned int alignmask)
{
	unsigned int n = bsize;
	n += (alignmask & ~(crypto_tfm_ctx_alignment() - 1));
	n += alignmask;
	// The block may not straddle a page: room for a second try.
	n += bsize;

	auto *p = static_cast<struct ablkcipher_buffer *>(kmalloc(sizeof(struct ablkcipher_buffer) + n, GFP_ATOMIC));
	if (!p)
		return ablkcipher_walk_done(req, walk, -ENOMEM);

	u8 *base = reinterpret_cast<u8 *>(p + 1);
	u8 *src = reinterpret_cast<u8 *>(ALIGN(addr_of(base), alignmask + 1));
	src = crypto_walk_get_spot(src, bsize);

	p->len = bsize;
	p->data = src;

	scatterwalk_copychunks(src, &walk->in, bsize, 0);
	ablkcipher_queue_write(walk, p);

	walk->nbytes = bsize;
	walk->flags |= ABLKCIPHER_WALK_SLOW;

	walk->src.page = virt_to_page(src);
	walk->dst.page = virt_to_page(src);
	walk->src.offset = static_cast<unsigned int>(offset_in_page(src));
	walk->dst.offset = static_cast<unsigned int>(offset_in_page(src));
	return 0;
}

static int ablkcipher_copy_iv(struct ablkcipher_walk *walk, struct crypto_tfm *tfm, unsigned int alignmask)
{
	u8 *iv = crypto_walk_copy_iv(&walk->iv_buffer, walk->iv, walk->blocksize, tfm->crt_ablkcipher.ivsize,
				     alignmask);
	if (!iv)
		return -ENOMEM;
	walk->iv = iv;
	return 0;
}

static int ablkcipher_next_fast(struct ablkcipher_request *, struct ablkcipher_walk *walk)
{
	walk->src.page = crypto_walk_page(&walk->in);
	walk->src.offset = walk->in.offset & (PAGE_SIZE - 1);
	walk->dst.page = crypto_walk_page(&walk->out);
	walk->dst.offset = walk->out.offset & (PAGE_SIZE - 1);
	return 0;
}

static int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
	struct crypto_tfm *tfm = req->base.tfm;
	unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
	unsigned int n = walk->total;

	if (unlikely(n < crypto_tfm_alg_blocksize(tfm))) {
		req->base.flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
		return ablkcipher_walk_done(req, walk, -EINVAL);
	}

	walk->flags &= ~ABLKCIPHER_WALK_SLOW;
	unsigned int bsize = min(walk->blocksize, n);
	n = scatterwalk_clamp(&walk->in, n);
	n = scatterwalk_clamp(&walk->out, n);

	if (n < bsize || !scatterwalk_aligned(&walk->in, alignmask) ||
	    !scatterwalk_aligned(&walk->out, alignmask))
		return ablkcipher_next_slow(req, walk, bsize, alignmask);

	walk->nbytes = n;
	return ablkcipher_next_fast(req, walk);
}

extern "C" int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
	struct crypto_tfm *tfm = req->base.tfm;
	unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);

	walk->blocksize = crypto_tfm_alg_blocksize(tfm);
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;

	walk->iv = static_cast<u8 *>(req->info);
	walk->nbytes = walk->total;
	walk->iv_buffer = nullptr;
	if (unlikely(!walk->total))
		return 0;

	if (unlikely(addr_of(walk->iv) & alignmask)) {
		int err = ablkcipher_copy_iv(walk, tfm, alignmask);
		if (err)
			return err;
	}

	scatterwalk_start(&walk->in, walk->in.sg);
	scatterwalk_start(&walk->out, walk->out.sg);
	return ablkcipher_walk_next(req, walk);
}
EXPORT_SYMBOL(ablkcipher_walk_phys);

static int setkey_unaligned(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct ablkcipher_alg *cipher = &crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_ablkcipher;
	return crypto_setkey_bounced(key, keylen, crypto_ablkcipher_alignmask(tfm),
				     [&](const u8 *aligned) { return cipher->setkey(tfm, aligned, keylen); });
}

static int setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct ablkcipher_alg *cipher = &crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_ablkcipher;
	unsigned long alignmask = crypto_ablkcipher_alignmask(tfm);

	if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
		crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
		return -EINVAL;
	}
	if (addr_of(key) & alignmask)
		return setkey_unaligned(tfm, key, keylen);
	return cipher->setkey(tfm, key, keylen);
}

static unsigned int crypto_ablkcipher_ctxsize(struct crypto_alg *alg, u32, u32)
{
	return alg->cra_ctxsize;
}

extern "C" int skcipher_null_givencrypt(struct skcipher_givcrypt_request *req)
{
	return crypto_ablkcipher_encrypt(&req->creq);
}
EXPORT_SYMBOL(skcipher_null_givencrypt);

extern "C" int skcipher_null_givdecrypt(struct skcipher_givcrypt_request *req)
{
	return crypto_ablkcipher_decrypt(&req->creq);
}
EXPORT_SYMBOL(skcipher_null_givdecrypt);

static int crypto_init_ablkcipher_ops(struct crypto_tfm *tfm, u32, u32)
{
	struct ablkcipher_alg *alg = &tfm->__crt_alg->cra_ablkcipher;

	if (alg->ivsize > PAGE_SIZE / 8)
		return -EINVAL;

	ablkcipher_fill_ops(tfm, setkey, alg->encrypt, alg->decrypt, alg->ivsize);
	return 0;
}

// The /proc/crypto lines of both asynchronous cipher types.
static void show_ablkcipher_lines(struct seq_file *m, struct crypto_alg *alg, const char *type,
				  const char *no_geniv)
{
	const struct ablkcipher_alg *ablkcipher = &alg->cra_ablkcipher;
	seq_printf(m, "type         : %s\n", type);
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", ablkcipher->min_keysize);
	seq_printf(m, "max keysize  : %u\n", ablkcipher->max_keysize);
	seq_printf(m, "ivsize       : %u\n", ablkcipher->ivsize);
	seq_printf(m, "geniv        : %s\n", ablkcipher->geniv ? ablkcipher->geniv : no_geniv);
}

// The report record of either form, with the same type and generator
// default as its /proc/crypto lines.
static int report_ablkcipher(struct sk_buff *skb, struct crypto_alg *alg, const char *type, const char *no_geniv)
{
	const struct ablkcipher_alg &a = alg->cra_ablkcipher;
	return crypto_report::blkcipher(skb, type, a.geniv ? a.geniv : no_geniv, alg->cra_blocksize, a.min_keysize,
					a.max_keysize, a.ivsize);
}

static void crypto_ablkcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	show_ablkcipher_lines(m, alg, "ablkcipher", "<default>");
}

static int crypto_ablkcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return report_ablkcipher(skb, alg, "ablkcipher", "<default>");
}

extern "C" const struct crypto_type crypto_ablkcipher_type = {
	crypto_ablkcipher_ctxsize, nullptr, crypto_init_ablkcipher_ops, nullptr, crypto_ablkcipher_show, crypto_ablkcipher_report, nullptr,
	0, 0, 0, 0,
};
EXPORT_SYMBOL(crypto_ablkcipher_type);

static int no_givdecrypt(struct skcipher_givcrypt_request *)
{
	return -ENOSYS;
}

static int crypto_init_givcipher_ops(struct crypto_tfm *tfm, u32, u32)
{
	struct ablkcipher_alg *alg = &tfm->__crt_alg->cra_ablkcipher;
	struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;

	if (alg->ivsize > PAGE_SIZE / 8)
		return -EINVAL;

	crt->setkey = (tfm->__crt_alg->cra_flags & CRYPTO_ALG_GENIV) ? alg->setkey : setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	crt->givencrypt = alg->givencrypt;
	crt->givdecrypt = alg->givdecrypt ? alg->givdecrypt : no_givdecrypt;
	crt->base = __crypto_ablkcipher_cast(tfm);
	crt->ivsize = alg->ivsize;
	return 0;
}

static void crypto_givcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	show_ablkcipher_lines(m, alg, "givcipher", "<built-in>");
}

static int crypto_givcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return report_ablkcipher(skb, alg, "givcipher", "<built-in>");
}

extern "C" const struct crypto_type crypto_givcipher_type = {
	crypto_ablkcipher_ctxsize, nullptr, crypto_init_givcipher_ops, nullptr, crypto_givcipher_show, crypto_givcipher_report, nullptr,
	0, 0, 0, 0,
};
EXPORT_SYMBOL(crypto_givcipher_type);

static unsigned int alg_ivsize(const struct crypto_alg *alg)
{
	return (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER ? alg->cra_blkcipher.ivsize
										      : alg->cra_ablkcipher.ivsize;
}

extern "C" const char *crypto_default_geniv(const struct crypto_alg *alg)
{
	return alg_ivsize(alg) == alg->cra_blocksize ? "eseqiv" : "chainiv";
}
EXPORT_SYMBOL(crypto_default_geniv);

static int crypto_givcipher_default(struct crypto_alg *alg, u32 type, u32 mask)
{
	const char *geniv = (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER
				    ? alg->cra_blkcipher.geniv
				    : alg->cra_ablkcipher.geniv;
	if (!geniv)
		geniv = crypto_default_geniv(alg);
	return crypto_geniv_default(alg, geniv, type, mask, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_GIVCIPHER,
				    mask | CRYPTO_ALG_TYPE_MASK);
}

extern "C" struct crypto_alg *crypto_lookup_skcipher(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return alg;

	if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER)
		return alg;
	if (!alg_ivsize(alg))
		return alg;

	crypto_mod_put(alg);
	alg = crypto_alg_mod_lookup(name, type | CRYPTO_ALG_TESTED, mask & ~CRYPTO_ALG_TESTED);
	if (IS_ERR(alg))
		return alg;

	if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER) {
		if ((alg->cra_flags ^ type ^ ~mask) & CRYPTO_ALG_TESTED) {
			crypto_mod_put(alg);
			alg = ERR_PTR<struct crypto_alg>(-ENOENT);
		}
		return alg;
	}

	BUG_ON(!alg_ivsize(alg));
	return ERR_PTR<struct crypto_alg>(crypto_givcipher_default(alg, type, mask));
}
EXPORT_SYMBOL(crypto_lookup_skcipher);

extern "C" int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type, u32 mask)
{
	type = crypto_skcipher_type(type);
	mask = crypto_skcipher_mask(mask);

	return crypto_grab_found(&spawn->base, crypto_lookup_skcipher(name, type, mask), mask);
}
EXPORT_SYMBOL(crypto_grab_skcipher);

extern "C" struct crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask)
{
	type = crypto_skcipher_type(type);
	mask = crypto_skcipher_mask(mask);

	return crypto_alloc_type<struct crypto_ablkcipher, crypto_lookup_skcipher, __crypto_ablkcipher_cast>(
		alg_name, type, mask);
}
EXPORT_SYMBOL(crypto_alloc_ablkcipher);
