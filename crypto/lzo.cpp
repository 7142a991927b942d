// LZO as a compressor, through the LZO library built for the kernel:
// LZO1X-1 compression and the bounds-checked decompressor.
#include <varno/crypto.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/lzo.h>
#include <varno/slab.h>

struct lzo_ctx {
	void *lzo_comp_mem;
};

// Virtually contiguous memory when the kernel has it, else the general
// allocator.
extern "C" {
void *vmalloc(unsigned long size) __attribute__((weak));
void vfree(const void *addr) __attribute__((weak));
}

static void *lzo_alloc_work(unsigned long size)
{
	if (vmalloc && vfree)
		return vmalloc(size);
	return kmalloc(size, GFP_KERNEL);
}

static void lzo_free_work(void *mem)
{
	if (vmalloc && vfree)
		vfree(mem);
	else
		kfree(mem);
}

static int lzo_init(struct crypto_tfm *tfm)
{
	auto *ctx = static_cast<struct lzo_ctx *>(crypto_tfm_ctx(tfm));
	ctx->lzo_comp_mem = lzo_alloc_work(LZO1X_1_MEM_COMPRESS);
	return ctx->lzo_comp_mem ? 0 : -ENOMEM;
}

static void lzo_exit(struct crypto_tfm *tfm)
{
	auto *ctx = static_cast<struct lzo_ctx *>(crypto_tfm_ctx(tfm));
	lzo_free_work(ctx->lzo_comp_mem);
}

static int lzo_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			unsigned int *dlen)
{
	auto *ctx = static_cast<struct lzo_ctx *>(crypto_tfm_ctx(tfm));
	unsigned long tmp_len = *dlen;

	// Short of the worst case nothing is written.
	if (tmp_len < lzo1x_worst_compress(slen))
		return -EINVAL;

	if (lzo1x_1_compress(src, slen, dst, &tmp_len, ctx->lzo_comp_mem) != LZO_E_OK)
		return -EINVAL;
	*dlen = static_cast<unsigned int>(tmp_len);
	return 0;
}

static int lzo_decompress(struct crypto_tfm *, const u8 *src, unsigned int slen, u8 *dst,
			  unsigned int *dlen)
{
	unsigned long tmp_len = *dlen;
	if (lzo1x_decompress_safe(src, slen, dst, &tmp_len, nullptr) != LZO_E_OK)
		return -EINVAL;
	*dlen = static_cast<unsigned int>(tmp_len);
	return 0;
}

static constinit struct crypto_alg alg = {
	.cra_flags = CRYPTO_ALG_TYPE_COMPRESS,
	.cra_ctxsize = sizeof(struct lzo_ctx),
	.cra_name = "lzo",
	.cra_u = {.compress = {
		.coa_compress = lzo_compress,
		.coa_decompress = lzo_decompress,
	}},
	.cra_init = lzo_init,
	.cra_exit = lzo_exit,
};

extern "C" int __init lzo_mod_init(void)
{
	return crypto_register_alg(&alg);
}

extern "C" void lzo_mod_fini(void)
{
	crypto_unregister_alg(&alg);
}
