// The synchronous block cipher type and the block walk that steps its
// algorithms through source and destination scatter lists.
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

enum {
	BLKCIPHER_WALK_PHYS = 1,
	BLKCIPHER_WALK_SLOW = 2,
	BLKCIPHER_WALK_COPY = 4,
	BLKCIPHER_WALK_DIFF = 8,
};

static unsigned long addr_of(const void *p)
{
	return reinterpret_cast<unsigned long>(p);
}

static void blkcipher_map_src(struct blkcipher_walk *walk)
{
	walk->src.virt.addr = static_cast<u8 *>(scatterwalk_map(&walk->in));
}

static void blkcipher_map_dst(struct blkcipher_walk *walk)
{
	walk->dst.virt.addr = static_cast<u8 *>(scatterwalk_map(&walk->out));
}

static void blkcipher_unmap_src(struct blkcipher_walk *walk)
{
	crypto_kunmap(walk->src.virt.addr);
}

static void blkcipher_unmap_dst(struct blkcipher_walk *walk)
{
	crypto_kunmap(walk->dst.virt.addr);
}

static unsigned int blkcipher_done_slow(struct blkcipher_walk *walk, unsigned int bsize)
{
	unsigned int alignmask = walk->alignmask;
	u8 *addr = reinterpret_cast<u8 *>(ALIGN(addr_of(walk->buffer), alignmask + 1));
	addr = crypto_walk_get_spot(addr, bsize);
	scatterwalk_copychunks(addr, &walk->out, bsize, 1);
	return bsize;
}

static unsigned int blkcipher_done_fast(struct blkcipher_walk *walk, unsigned int n)
{
	if (walk->flags & BLKCIPHER_WALK_COPY) {
		blkcipher_map_dst(walk);
		memcpy(walk->dst.virt.addr, walk->page, n);
		blkcipher_unmap_dst(walk);
	} else if (!(walk->flags & BLKCIPHER_WALK_PHYS)) {
		if (walk->flags & BLKCIPHER_WALK_DIFF)
			blkcipher_unmap_dst(walk);
		blkcipher_unmap_src(walk);
	}

	scatterwalk_advance(&walk->in, n);
	scatterwalk_advance(&walk->out, n);
	return n;
}

static int blkcipher_walk_next(struct blkcipher_desc *desc, struct blkcipher_walk *walk);

extern "C" int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err)
{
	unsigned int nbytes =
		crypto_walk_step_done(walk, err, BLKCIPHER_WALK_SLOW, blkcipher_done_fast, blkcipher_done_slow);

	if (nbytes) {
		if (desc->flags & CRYPTO_TFM_REQ_MAY_SLEEP)
			cond_resched();
		return blkcipher_walk_next(desc, walk);
	}

	if (walk->iv != desc->info)
		memcpy(desc->info, walk->iv, walk->ivsize);
	if (walk->buffer != walk->page)
		kfree(walk->buffer);
	crypto_free_page(walk->page);
	walk->buffer = nullptr;
	walk->page = nullptr;
	return err;
}
EXPORT_SYMBOL(blkcipher_walk_done);

// The small bounce of the slow path: the IV's buffer when it was moved, else
// the bounce page, else one of its own.
static u8 *blkcipher_slow_buffer(struct blkcipher_walk *walk, unsigned int bsize, unsigned int alignmask)
{
	if (!walk->buffer)
		walk->buffer = static_cast<u8 *>(walk->page);
	if (!walk->buffer) {
		unsigned int n = ALIGN(bsize, alignmask + 1);
		n = n * 3 - (alignmask + 1);
		n += alignmask & ~(crypto_tfm_ctx_alignment() - 1);
		walk->buffer = static_cast<u8 *>(kmalloc(n, GFP_ATOMIC));
	}
	return walk->buffer;
}

static int blkcipher_next_slow(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
			       unsigned int bsize, unsigned int alignmask)
{
	if (!blkcipher_slow_buffer(walk, bsize, alignmask))
		return blkcipher_walk_done(desc, walk, -ENOMEM);

	u8 *dst = reinterpret_cast<u8 *>(ALIGN(addr_of(walk->buffer), alignmask + 1));
	dst = crypto_walk_get_spot(dst, bsize);
	u8 *src = dst + ALIGN(bsize, alignmask + 1);
	src = crypto_walk_get_spot(src, bsize);

	walk->dst.virt.addr = dst;
	walk->src.virt.addr = src;
	scatterwalk_copychunks(src, &walk->in, bsize, 0);

	walk->nbytes = bsize;
	walk->flags |= BLKCIPHER_WALK_SLOW;
	return 0;
}

static int blkcipher_next_copy(struct blkcipher_walk *walk)
{
	u8 *tmp = static_cast<u8 *>(walk->page);

	blkcipher_map_src(walk);
	memcpy(tmp, walk->src.virt.addr, walk->nbytes);
	blkcipher_unmap_src(walk);

	walk->src.virt.addr = tmp;
	walk->dst.virt.addr = tmp;
	return 0;
}

static int blkcipher_next_fast(struct blkcipher_desc *, struct blkcipher_walk *walk)
{
	walk->src.phys.page = crypto_walk_page(&walk->in);
	walk->src.phys.offset = offset_in_page(reinterpret_cast<void *>(static_cast<unsigned long>(walk->in.offset)));
	walk->dst.phys.page = crypto_walk_page(&walk->out);
	walk->dst.phys.offset = offset_in_page(reinterpret_cast<void *>(static_cast<unsigned long>(walk->out.offset)));

	if (walk->flags & BLKCIPHER_WALK_PHYS)
		return 0;

	unsigned long diff = walk->src.phys.offset - walk->dst.phys.offset;
	diff |= static_cast<unsigned long>(reinterpret_cast<char *>(walk->src.virt.page) -
					   reinterpret_cast<char *>(walk->dst.virt.page));

	blkcipher_map_src(walk);
	walk->dst.virt.addr = walk->src.virt.addr;

	if (diff) {
		walk->flags |= BLKCIPHER_WALK_DIFF;
		blkcipher_map_dst(walk);
	}
	return 0;
}

static int blkcipher_walk_next(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	unsigned int n = walk->total;
	if (unlikely(n < walk->cipher_blocksize)) {
		desc->flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
		return blkcipher_walk_done(desc, walk, -EINVAL);
	}

	walk->flags &= ~(BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY | BLKCIPHER_WALK_DIFF);
	// The step is sized before any bounce is chosen: without a bounce
	// page a misaligned span still goes on, one step through the small
	// bounce.
	unsigned int bsize = min(walk->walk_blocksize, n);
	bool slow = false;
	if (!scatterwalk_aligned(&walk->in, walk->alignmask) || !scatterwalk_aligned(&walk->out, walk->alignmask)) {
		walk->flags |= BLKCIPHER_WALK_COPY;
		if (!walk->page) {
			walk->page = crypto_alloc_page(GFP_ATOMIC);
			slow = !walk->page;
		}
	}

	if (!slow) {
		n = scatterwalk_clamp(&walk->in, n);
		n = scatterwalk_clamp(&walk->out, n);
		slow = n < bsize;
	}

	int err;
	if (unlikely(slow)) {
		err = blkcipher_next_slow(desc, walk, bsize, walk->alignmask);
	} else {
		walk->nbytes = n;
		if (!(walk->flags & BLKCIPHER_WALK_COPY))
			return blkcipher_next_fast(desc, walk);
		err = blkcipher_next_copy(walk);
	}

	// The bounces are lowmem: algorithms that want pages get theirs.
	if (!err && (walk->flags & BLKCIPHER_WALK_PHYS)) {
		walk->src.phys.page = virt_to_page(walk->src.virt.addr);
		walk->dst.phys.page = virt_to_page(walk->dst.virt.addr);
		walk->src.phys.offset &= PAGE_SIZE - 1;
		walk->dst.phys.offset &= PAGE_SIZE - 1;
	}
	return err;
}

static int blkcipher_copy_iv(struct blkcipher_walk *walk)
{
	u8 *iv = crypto_walk_copy_iv(&walk->buffer, walk->iv, walk->walk_blocksize, walk->ivsize, walk->alignmask);
	if (!iv)
		return -ENOMEM;
	walk->iv = iv;
	return 0;
}

static int blkcipher_walk_first(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;

	walk->iv = static_cast<u8 *>(desc->info);
	walk->nbytes = walk->total;
	if (unlikely(!walk->total))
		return 0;

	walk->buffer = nullptr;
	if (unlikely(addr_of(walk->iv) & walk->alignmask)) {
		int err = blkcipher_copy_iv(walk);
		if (err)
			return err;
	}

	scatterwalk_start(&walk->in, walk->in.sg);
	scatterwalk_start(&walk->out, walk->out.sg);
	walk->page = nullptr;

	return blkcipher_walk_next(desc, walk);
}

static struct crypto_tfm *desc_tfm(struct blkcipher_desc *desc)
{
	return &desc->tfm->base;
}

extern "C" int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	struct crypto_tfm *tfm = desc_tfm(desc);
	walk->flags &= ~BLKCIPHER_WALK_PHYS;
	walk->walk_blocksize = crypto_tfm_alg_blocksize(tfm);
	walk->cipher_blocksize = walk->walk_blocksize;
	walk->ivsize = tfm->__crt_alg->cra_blkcipher.ivsize;
	walk->alignmask = crypto_tfm_alg_alignmask(tfm);
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_walk_virt);

extern "C" int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	struct crypto_tfm *tfm = desc_tfm(desc);
	walk->flags |= BLKCIPHER_WALK_PHYS;
	walk->walk_blocksize = crypto_tfm_alg_blocksize(tfm);
	walk->cipher_blocksize = walk->walk_blocksize;
	walk->ivsize = tfm->__crt_alg->cra_blkcipher.ivsize;
	walk->alignmask = crypto_tfm_alg_alignmask(tfm);
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_walk_phys);

extern "C" int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
					 unsigned int blocksize)
{
	struct crypto_tfm *tfm = desc_tfm(desc);
	walk->flags &= ~BLKCIPHER_WALK_PHYS;
	walk->walk_blocksize = blocksize;
	walk->cipher_blocksize = crypto_tfm_alg_blocksize(tfm);
	walk->ivsize = tfm->__crt_alg->cra_blkcipher.ivsize;
	walk->alignmask = crypto_tfm_alg_alignmask(tfm);
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_walk_virt_block);

extern "C" int blkcipher_aead_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
					      struct crypto_aead *tfm, unsigned int blocksize)
{
	walk->flags &= ~BLKCIPHER_WALK_PHYS;
	walk->walk_blocksize = blocksize;
	walk->cipher_blocksize = crypto_aead_blocksize(tfm);
	walk->ivsize = crypto_aead_ivsize(tfm);
	walk->alignmask = crypto_aead_alignmask(tfm);
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_aead_walk_virt_block);

static int setkey_unaligned(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct blkcipher_alg *cipher = &tfm->__crt_alg->cra_blkcipher;
	return crypto_setkey_bounced(key, keylen, crypto_tfm_alg_alignmask(tfm),
				     [&](const u8 *aligned) { return cipher->setkey(tfm, aligned, keylen); });
}

static int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct blkcipher_alg *cipher = &tfm->__crt_alg->cra_blkcipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

	if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
		tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
		return -EINVAL;
	}
	if (addr_of(key) & alignmask)
		return setkey_unaligned(tfm, key, keylen);
	return cipher->setkey(tfm, key, keylen);
}

extern "C" int blkcipher_async_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	return setkey(crypto_ablkcipher_tfm(tfm), key, keylen);
}

// Runs an asynchronous request through one direction of the synchronous
// cipher, inline, with a descriptor made from the request.
static int blkcipher_async_crypt(struct ablkcipher_request *req,
				 int (*blkcipher_alg::*direction)(struct blkcipher_desc *, struct scatterlist *,
								   struct scatterlist *, unsigned int))
{
	struct crypto_tfm *tfm = req->base.tfm;
	struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
	struct blkcipher_desc desc = {
		reinterpret_cast<struct crypto_blkcipher *>(tfm), req->info, req->base.flags,
	};
	return (alg->*direction)(&desc, req->dst, req->src, req->nbytes);
}

extern "C" int blkcipher_async_encrypt(struct ablkcipher_request *req)
{
	return blkcipher_async_crypt(req, &blkcipher_alg::encrypt);
}

extern "C" int blkcipher_async_decrypt(struct ablkcipher_request *req)
{
	return blkcipher_async_crypt(req, &blkcipher_alg::decrypt);
}

static unsigned int crypto_blkcipher_ctxsize(struct crypto_alg *alg, u32, u32 mask)
{
	struct blkcipher_alg *cipher = &alg->cra_blkcipher;
	unsigned int len = alg->cra_ctxsize;

	if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK && cipher->ivsize) {
		len = ALIGN(len, static_cast<unsigned long>(alg->cra_alignmask) + 1);
		len += cipher->ivsize;
	}
	return len;
}

static int crypto_init_blkcipher_ops_async(struct crypto_tfm *tfm)
{
	struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
	ablkcipher_fill_ops(tfm, blkcipher_async_setkey, blkcipher_async_encrypt, blkcipher_async_decrypt,
			    alg->ivsize);
	return 0;
}

static int crypto_init_blkcipher_ops_sync(struct crypto_tfm *tfm)
{
	struct blkcipher_tfm *crt = &tfm->crt_blkcipher;
	struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
	unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;

	crt->setkey = setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;

	unsigned long addr = addr_of(crypto_tfm_ctx(tfm));
	addr = ALIGN(addr, align);
	addr += ALIGN(tfm->__crt_alg->cra_ctxsize, align);
	crt->iv = reinterpret_cast<void *>(addr);
	return 0;
}

static int crypto_init_blkcipher_ops(struct crypto_tfm *tfm, u32, u32 mask)
{
	struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;

	if (alg->ivsize > PAGE_SIZE / 8)
		return -EINVAL;

	if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK)
		return crypto_init_blkcipher_ops_sync(tfm);
	return crypto_init_blkcipher_ops_async(tfm);
}

static void crypto_blkcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : blkcipher\n");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", alg->cra_blkcipher.min_keysize);
	seq_printf(m, "max keysize  : %u\n", alg->cra_blkcipher.max_keysize);
	seq_printf(m, "ivsize       : %u\n", alg->cra_blkcipher.ivsize);
	seq_printf(m, "geniv        : %s\n", alg->cra_blkcipher.geniv ? alg->cra_blkcipher.geniv : "<default>");
}

static int crypto_blkcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	const struct blkcipher_alg &b = alg->cra_blkcipher;
	return crypto_report::blkcipher(skb, "blkcipher", b.geniv ? b.geniv : "<default>", alg->cra_blocksize,
					b.min_keysize, b.max_keysize, b.ivsize);
}

extern "C" const struct crypto_type crypto_blkcipher_type = {
	crypto_blkcipher_ctxsize, nullptr, crypto_init_blkcipher_ops, nullptr, crypto_blkcipher_show, crypto_blkcipher_report, nullptr,
	0, 0, 0, 0,
};
EXPORT_SYMBOL(crypto_blkcipher_type);
