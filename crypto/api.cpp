// The algorithm registry: lookup by name, larvals, module requests,
// references and the creation and destruction of transforms.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kmod.h>
#include <varno/sched.h>

#include "internal.h"

extern "C" {
LIST_HEAD(crypto_alg_list);
EXPORT_SYMBOL(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
EXPORT_SYMBOL(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);
EXPORT_SYMBOL(crypto_chain);
}

extern "C" struct crypto_alg *crypto_mod_get(struct crypto_alg *alg)
{
	return try_module_get(alg->cra_module) ? crypto_alg_get(alg) : nullptr;
}
EXPORT_SYMBOL(crypto_mod_get);

extern "C" void crypto_mod_put(struct crypto_alg *alg)
{
	// Read first: the last reference may free the record.
	struct module *module = alg->cra_module;
	crypto_alg_put(alg);
	module_put(module);
}
EXPORT_SYMBOL(crypto_mod_put);

extern "C" struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *q, *alg = nullptr;
	int best = -2;

	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (crypto_is_moribund(q))
			continue;
		if ((q->cra_flags ^ type) & mask)
			continue;
		if (crypto_is_larval(q) && !crypto_is_test_larval(reinterpret_cast<struct crypto_larval *>(q)) &&
		    reinterpret_cast<struct crypto_larval *>(q)->mask != mask)
			continue;

		bool exact = !strcmp(q->cra_driver_name, name);
		bool fuzzy = !strcmp(q->cra_name, name);
		if (!exact && !(fuzzy && q->cra_priority > best))
			continue;
		if (unlikely(!crypto_mod_get(q)))
			continue;

		best = q->cra_priority;
		if (alg)
			crypto_mod_put(alg);
		alg = q;
		if (exact)
			break;
	}
	return alg;
}
EXPORT_SYMBOL(__crypto_alg_lookup);

extern "C" struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	ReadSemGuard guard(crypto_alg_sem);
	return __crypto_alg_lookup(name, type, mask);
}
EXPORT_SYMBOL(crypto_alg_lookup);

static void crypto_larval_destroy(struct crypto_alg *alg)
{
	auto *larval = reinterpret_cast<struct crypto_larval *>(alg);
	BUG_ON(!crypto_is_larval(alg));
	if (larval->adult)
		crypto_mod_put(larval->adult);
	kfree(larval);
}

extern "C" struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
	auto *larval = static_cast<struct crypto_larval *>(kzalloc(sizeof(struct crypto_larval), GFP_KERNEL));
	if (!larval)
		return ERR_PTR<struct crypto_larval>(-ENOMEM);

	larval->mask = mask;
	larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
	larval->alg.cra_priority = -1;
	larval->alg.cra_destroy = crypto_larval_destroy;
	INIT_LIST_HEAD(&larval->alg.cra_users);
	strlcpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME);
	init_completion(&larval->completion);
	return larval;
}
EXPORT_SYMBOL(crypto_larval_alloc);

static struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg)
{
	auto *larval = reinterpret_cast<struct crypto_larval *>(alg);

	long timeout = wait_for_completion_interruptible_timeout(&larval->completion,
								 CRYPTO_LARVAL_TIMEOUT);
	alg = larval->adult;
	if (timeout < 0)
		alg = ERR_PTR<struct crypto_alg>(-EINTR);
	else if (!timeout)
		alg = ERR_PTR<struct crypto_alg>(-ETIMEDOUT);
	else if (!alg)
		alg = ERR_PTR<struct crypto_alg>(-ENOENT);
	else if (crypto_is_test_larval(larval) && !(alg->cra_flags & CRYPTO_ALG_TESTED))
		alg = ERR_PTR<struct crypto_alg>(-EAGAIN);
	else if (!crypto_mod_get(alg))
		alg = ERR_PTR<struct crypto_alg>(-EAGAIN);
	crypto_mod_put(&larval->alg);
	return alg;
}

// Inserts a new larval unless the name turned up meanwhile.
static struct crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
	struct crypto_larval *larval = crypto_larval_alloc(name, type, mask);
	if (IS_ERR(larval))
		return ERR_CAST<struct crypto_alg>(larval);

	atomic_set(&larval->alg.cra_refcnt, 2);

	struct crypto_alg *alg;
	{
		WriteSemGuard guard(crypto_alg_sem);
		alg = __crypto_alg_lookup(name, type, mask);
		if (!alg) {
			alg = &larval->alg;
			list_add(&alg->cra_list, &crypto_alg_list);
		}
	}

	if (alg != &larval->alg) {
		kfree(larval);
		if (crypto_is_larval(alg))
			alg = crypto_larval_wait(alg);
	}
	return alg;
}

extern "C" void crypto_larval_kill(struct crypto_alg *alg)
{
	auto *larval = reinterpret_cast<struct crypto_larval *>(alg);
	{
		WriteSemGuard guard(crypto_alg_sem);
		list_del(&alg->cra_list);
	}
	complete_all(&larval->completion);
	crypto_alg_put(alg);
}
EXPORT_SYMBOL(crypto_larval_kill);

extern "C" struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask)
{
	if (!name)
		return ERR_PTR<struct crypto_alg>(-ENOENT);

	mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
	type &= mask;

	struct crypto_alg *alg = crypto_alg_lookup(name, type, mask);
	if (!alg) {
		request_module("crypto-%s", name);
		if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
			request_module("crypto-%s-all", name);
		alg = crypto_alg_lookup(name, type, mask);
	}

	if (alg)
		return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;
	return crypto_larval_add(name, type, mask);
}
EXPORT_SYMBOL(crypto_larval_lookup);

extern "C" int crypto_probing_notify(unsigned long val, void *v)
{
	int ok = blocking_notifier_call_chain(&crypto_chain, val, v);
	if (ok == NOTIFY_DONE) {
		request_module("cryptomgr");
		ok = blocking_notifier_call_chain(&crypto_chain, val, v);
	}
	return ok;
}
EXPORT_SYMBOL(crypto_probing_notify);

extern "C" struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
	// By default only tested algorithms (and test larvals, which carry
	// the bit) are found.
	if (!((type | mask) & CRYPTO_ALG_TESTED)) {
		type |= CRYPTO_ALG_TESTED;
		mask |= CRYPTO_ALG_TESTED;
	}

	struct crypto_alg *larval = crypto_larval_lookup(name, type, mask);
	if (IS_ERR(larval) || !crypto_is_larval(larval))
		return larval;

	struct crypto_alg *alg;
	int ok = crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval);
	if (ok == NOTIFY_STOP_HANDLED) {
		alg = crypto_larval_wait(larval);
	} else {
		crypto_mod_put(larval);
		alg = ERR_PTR<struct crypto_alg>(-ENOENT);
	}
	crypto_larval_kill(larval);
	return alg;
}
EXPORT_SYMBOL(crypto_alg_mod_lookup);

extern "C" int crypto_has_alg(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}
EXPORT_SYMBOL(crypto_has_alg);

extern "C" void crypto_shoot_alg(struct crypto_alg *alg)
{
	WriteSemGuard guard(crypto_alg_sem);
	alg->cra_flags |= CRYPTO_ALG_DYING;
}
EXPORT_SYMBOL(crypto_shoot_alg);

namespace {

// The initialiser of an algorithm without a frontend, by its type code.
int crypto_init_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	const struct crypto_type *type_obj = tfm->__crt_alg->cra_type;
	if (type_obj)
		return type_obj->init(tfm, type, mask);

	switch (crypto_tfm_alg_type(tfm)) {
	case CRYPTO_ALG_TYPE_CIPHER:
		return crypto_init_cipher_ops(tfm);
	case CRYPTO_ALG_TYPE_COMPRESS:
		return crypto_init_compress_ops(tfm);
	default:
		break;
	}
	BUG();
}

void crypto_exit_ops(struct crypto_tfm *tfm)
{
	const struct crypto_type *type = tfm->__crt_alg->cra_type;
	if (type) {
		if (tfm->exit)
			tfm->exit(tfm);
		return;
	}

	switch (crypto_tfm_alg_type(tfm)) {
	case CRYPTO_ALG_TYPE_CIPHER:
		crypto_exit_cipher_ops(tfm);
		break;
	case CRYPTO_ALG_TYPE_COMPRESS:
		crypto_exit_compress_ops(tfm);
		break;
	default:
		BUG();
	}
}

unsigned int crypto_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
	const struct crypto_type *type_obj = alg->cra_type;
	unsigned int len = alg->cra_alignmask & ~7U;
	if (type_obj)
		return len + type_obj->ctxsize(alg, type, mask);
	return len + alg->cra_ctxsize;
}

// Runs the algorithm's own initialiser unless a frontend took charge.
int crypto_tfm_run_cra_init(struct crypto_tfm *tfm, struct crypto_alg *alg)
{
	if (tfm->exit || !alg->cra_init)
		return 0;
	int err = alg->cra_init(tfm);
	if (err)
		crypto_exit_ops(tfm);
	return err;
}

} // namespace

extern "C" struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask)
{
	unsigned int tfm_size = sizeof(struct crypto_tfm) + crypto_ctxsize(alg, type, mask);
	auto *tfm = static_cast<struct crypto_tfm *>(kzalloc(tfm_size, GFP_KERNEL));
	if (!tfm)
		return ERR_PTR<struct crypto_tfm>(-ENOMEM);

	tfm->__crt_alg = alg;
	int err = crypto_init_ops(tfm, type, mask);
	if (!err)
		err = crypto_tfm_run_cra_init(tfm, alg);
	if (err) {
		if (err == -EAGAIN)
			crypto_shoot_alg(alg);
		kfree(tfm);
		return ERR_PTR<struct crypto_tfm>(err);
	}
	return tfm;
}
EXPORT_SYMBOL(__crypto_alloc_tfm);

extern "C" struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask)
{
	return crypto_alloc_retrying<struct crypto_tfm>(
		[&] { return crypto_alg_mod_lookup(alg_name, type, mask); },
		[&](struct crypto_alg *alg) { return __crypto_alloc_tfm(alg, type, mask); });
}
EXPORT_SYMBOL(crypto_alloc_base);

extern "C" void *crypto_create_tfm(struct crypto_alg *alg, const struct crypto_type *frontend)
{
	unsigned int tfmsize = frontend->tfmsize;
	unsigned int total = tfmsize + sizeof(struct crypto_tfm) + frontend->extsize(alg);

	auto *mem = static_cast<char *>(kzalloc(total, GFP_KERNEL));
	if (!mem)
		return ERR_PTR(-ENOMEM);

	auto *tfm = reinterpret_cast<struct crypto_tfm *>(mem + tfmsize);
	tfm->__crt_alg = alg;
	int err = frontend->init_tfm(tfm);
	if (!err)
		err = crypto_tfm_run_cra_init(tfm, alg);
	if (err) {
		if (err == -EAGAIN)
			crypto_shoot_alg(alg);
		kfree(mem);
		return ERR_PTR(err);
	}
	return mem;
}
EXPORT_SYMBOL(crypto_create_tfm);

extern "C" struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend,
					      u32 type, u32 mask)
{
	struct crypto_alg *(*lookup)(const char *, u32, u32) = crypto_alg_mod_lookup;
	if (frontend) {
		type &= frontend->maskclear;
		type |= frontend->type;
		mask &= frontend->maskclear;
		mask |= frontend->maskset;
		if (frontend->lookup)
			lookup = frontend->lookup;
	}
	return lookup(alg_name, type, mask);
}
EXPORT_SYMBOL(crypto_find_alg);

extern "C" void *crypto_alloc_tfm(const char *alg_name, const struct crypto_type *frontend, u32 type,
				  u32 mask)
{
	return crypto_alloc_retrying<void>(
		[&] { return crypto_find_alg(alg_name, frontend, type, mask); },
		[&](struct crypto_alg *alg) { return crypto_create_tfm(alg, frontend); });
}
EXPORT_SYMBOL(crypto_alloc_tfm);

extern "C" void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm)
{
	if (unlikely(!mem))
		return;

	struct crypto_alg *alg = tfm->__crt_alg;
	if (!tfm->exit && alg->cra_exit)
		alg->cra_exit(tfm);
	crypto_exit_ops(tfm);
	crypto_mod_put(alg);
	crypto_kzfree(mem);
}
EXPORT_SYMBOL(crypto_destroy_tfm);
