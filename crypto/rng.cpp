// The random number generator type and the shared default generator.
#include <crypto/rng.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/seq_file.h>
#include <varno/mutex.h>
#include <varno/random.h>

#include "internal.h"
#include "report.h"

extern "C" {
struct crypto_rng *crypto_default_rng;
EXPORT_SYMBOL(crypto_default_rng);
}
// Serialises creation, counting and destruction of the default generator.
static DEFINE_MUTEX(crypto_default_rng_lock);
static int crypto_default_rng_refcnt;   // crypto_default_rng_lock

// A length without a seed asks for a seed from the kernel's pool.
static int rngapi_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
	u8 *buf = nullptr;
	if (!seed && slen) {
		buf = static_cast<u8 *>(kmalloc(slen, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
		get_random_bytes(buf, static_cast<int>(slen));
		seed = buf;
	}

	int err = crypto_rng_alg(tfm)->rng_reset(tfm, seed, slen);
	crypto_kzfree(buf);
	return err;
}

static int crypto_init_rng_ops(struct crypto_tfm *tfm, u32, u32)
{
	struct rng_alg *alg = &tfm->__crt_alg->cra_rng;
	struct rng_tfm *ops = &tfm->crt_rng;
	ops->rng_gen_random = alg->rng_make_random;
	ops->rng_reset = rngapi_reset;
	return 0;
}

static unsigned int crypto_rng_ctxsize(struct crypto_alg *alg, u32, u32)
{
	return alg->cra_ctxsize;
}

static void crypto_rng_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : rng\n");
	seq_printf(m, "seedsize     : %u\n", alg->cra_rng.seedsize);
}

static int crypto_rng_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	struct crypto_report_rng rrng = {};
	crypto_report::put_name(rrng.type, "rng");
	rrng.seedsize = alg->cra_rng.seedsize;
	return crypto_report::append(skb, CRYPTOCFGA_REPORT_RNG, rrng);
}

extern "C" const struct crypto_type crypto_rng_type = {
	crypto_rng_ctxsize, nullptr, crypto_init_rng_ops, nullptr, crypto_rng_show, crypto_rng_report, nullptr,
	0, 0, 0, 0,
};
EXPORT_SYMBOL(crypto_rng_type);

extern "C" struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask)
{
	type &= ~CRYPTO_ALG_TYPE_MASK;
	type |= CRYPTO_ALG_TYPE_RNG;
	mask |= CRYPTO_ALG_TYPE_MASK;
	return reinterpret_cast<struct crypto_rng *>(crypto_alloc_base(alg_name, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_rng);

extern "C" int crypto_get_default_rng(void)
{
	MutexGuard guard(crypto_default_rng_lock);
	if (!crypto_default_rng) {
		struct crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
		if (IS_ERR(rng))
			return static_cast<int>(PTR_ERR(rng));

		int err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
		if (err) {
			crypto_free_rng(rng);
			return err;
		}
		crypto_default_rng = rng;
	}
	crypto_default_rng_refcnt++;
	return 0;
}
EXPORT_SYMBOL(crypto_get_default_rng);

extern "C" void crypto_put_default_rng(void)
{
	MutexGuard guard(crypto_default_rng_lock);
	if (!--crypto_default_rng_refcnt) {
		crypto_free_rng(crypto_default_rng);
		crypto_default_rng = nullptr;
	}
}
EXPORT_SYMBOL(crypto_put_default_rng);
