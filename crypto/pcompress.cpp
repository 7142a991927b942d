// The partial-compression type: a frontend whose steps are called through
// the algorithm record.
#include <crypto/compress.h>
#include <varno/export.h>
#include <varno/seq_file.h>

#include "internal.h"
#include "report.h"

static unsigned int crypto_pcomp_extsize(struct crypto_alg *alg)
{
	return alg->cra_ctxsize;
}

static int crypto_pcomp_init(struct crypto_tfm *, u32, u32)
{
	return 0;
}

static int crypto_pcomp_init_tfm(struct crypto_tfm *)
{
	return 0;
}

static void crypto_pcomp_show(struct seq_file *m, struct crypto_alg *)
{
	seq_printf(m, "type         : pcomp\n");
}

static int crypto_pcomp_report(struct sk_buff *skb, struct crypto_alg *)
{
	struct crypto_report_comp rpcomp = {};
	crypto_report::put_name(rpcomp.type, "pcomp");
	return crypto_report::append(skb, CRYPTOCFGA_REPORT_COMPRESS, rpcomp);
}

extern "C" const struct crypto_type crypto_pcomp_type = {
	nullptr,
	crypto_pcomp_extsize,
	crypto_pcomp_init,
	crypto_pcomp_init_tfm,
	crypto_pcomp_show,
	crypto_pcomp_report,
	nullptr,
	CRYPTO_ALG_TYPE_PCOMPRESS,
	~CRYPTO_ALG_TYPE_MASK,
	CRYPTO_ALG_TYPE_MASK,
	static_cast<unsigned int>(__builtin_offsetof(struct crypto_pcomp, base)),
};
EXPORT_SYMBOL(crypto_pcomp_type);

extern "C" struct crypto_pcomp *crypto_alloc_pcomp(const char *alg_name, u32 type, u32 mask)
{
	return static_cast<struct crypto_pcomp *>(crypto_alloc_tfm(alg_name, &crypto_pcomp_type, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_pcomp);

extern "C" int crypto_register_pcomp(struct pcomp_alg *alg)
{
	struct crypto_alg *base = &alg->base;
	base->cra_type = &crypto_pcomp_type;
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_PCOMPRESS;
	return crypto_register_alg(base);
}
EXPORT_SYMBOL(crypto_register_pcomp);

extern "C" int crypto_unregister_pcomp(struct pcomp_alg *alg)
{
	return crypto_unregister_alg(&alg->base);
}
EXPORT_SYMBOL(crypto_unregister_pcomp);
