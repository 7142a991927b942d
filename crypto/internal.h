// What the crypto API's own files share: the registry, larvals and the
// helpers of transform creation.
#pragma once

#include <crypto/algapi.h>
#include <varno/completion.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/string.h>

// Parameters a template name may carry.
constexpr unsigned int CRYPTO_MAX_ATTRS = 32;

// A placeholder in the list for an algorithm being found or tested.
struct crypto_larval {
	struct crypto_alg alg;       // carries CRYPTO_ALG_LARVAL
	struct crypto_alg *adult;    // the real algorithm once known (referenced)
	struct completion completion;
	u32 mask;
};

// Larval waits end after this many jiffies (60 seconds).
constexpr unsigned long CRYPTO_LARVAL_TIMEOUT = 15000;

// A listener's answer when it takes charge of an event.
constexpr int NOTIFY_STOP_HANDLED = NOTIFY_STOP_MASK | NOTIFY_OK;
static_assert(NOTIFY_STOP_HANDLED == 0x8001);

// The parameters of one template probe: the type attribute, the parsed
// parameters and the vector that points at them.
struct cryptomgr_param {
	struct rtattr *tb[CRYPTO_MAX_ATTRS + 2];

	struct {
		struct rtattr attr;
		struct crypto_attr_type data;
	} type;

	union {
		struct rtattr attr;
		struct {
			struct rtattr attr;
			struct crypto_attr_alg data;
		} alg;
		struct {
			struct rtattr attr;
			struct crypto_attr_u32 data;
		} nu32;
	} attrs[CRYPTO_MAX_ATTRS];

	char template_name[CRYPTO_MAX_ALG_NAME];

	struct crypto_larval *larval;

	u32 otype;
	u32 omask;
};

extern "C" {
// Parses a template expression ("cbc(aes)") into the template name, the
// parameter attributes and tb[1..n] (NULL-terminated). 0, or -EINVAL when
// the name is unusable.
int cryptomgr_parse_name(const char *name, struct cryptomgr_param *param);

// All algorithms, newest first; crypto_alg_sem.
extern struct list_head crypto_alg_list;
// Guards the list, the flags of listed records, spawns and templates.
extern struct rw_semaphore crypto_alg_sem;
extern struct blocking_notifier_head crypto_chain;

struct crypto_alg *crypto_mod_get(struct crypto_alg *alg);
void crypto_mod_put(struct crypto_alg *alg);
struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask);
struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask);
void crypto_larval_kill(struct crypto_alg *alg);
struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
int crypto_probing_notify(unsigned long val, void *v);
void crypto_shoot_alg(struct crypto_alg *alg);
struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask);
struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend,
				   u32 type, u32 mask);
void *crypto_create_tfm(struct crypto_alg *alg, const struct crypto_type *frontend);
void *crypto_alloc_tfm(const char *alg_name, const struct crypto_type *frontend, u32 type,
		       u32 mask);

// The initialisers of the types without a frontend.
int crypto_init_cipher_ops(struct crypto_tfm *tfm);
void crypto_exit_cipher_ops(struct crypto_tfm *tfm);
int crypto_init_compress_ops(struct crypto_tfm *tfm);
void crypto_exit_compress_ops(struct crypto_tfm *tfm);

// The asynchronous adaptor of a synchronous block cipher, which IV
// generators built on one use as their operations.
int blkcipher_async_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
int blkcipher_async_encrypt(struct ablkcipher_request *req);
int blkcipher_async_decrypt(struct ablkcipher_request *req);

// The registration checks shared by algorithms and instances.
int crypto_check_alg(struct crypto_alg *alg);
}

static inline bool crypto_is_larval(const struct crypto_alg *alg)
{
	return alg->cra_flags & CRYPTO_ALG_LARVAL;
}
static inline bool crypto_is_dead(const struct crypto_alg *alg)
{
	return alg->cra_flags & CRYPTO_ALG_DEAD;
}
static inline bool crypto_is_moribund(const struct crypto_alg *alg)
{
	return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
static inline bool crypto_is_test_larval(struct crypto_larval *larval)
{
	return larval->alg.cra_driver_name[0];
}

static inline struct crypto_alg *crypto_alg_get(struct crypto_alg *alg)
{
	atomic_inc(&alg->cra_refcnt);
	return alg;
}

// Drops a reference; the last one destroys the record.
static inline void crypto_alg_put(struct crypto_alg *alg)
{
	if (atomic_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
		alg->cra_destroy(alg);
}

static inline int crypto_tmpl_get(struct crypto_template *tmpl)
{
	return try_module_get(tmpl->module);
}
static inline void crypto_tmpl_put(struct crypto_template *tmpl)
{
	module_put(tmpl->module);
}

static inline void crypto_notify(unsigned long val, void *v)
{
	blocking_notifier_call_chain(&crypto_chain, val, v);
}

// Frees memory that held keys or other secrets, clearing it first.
static inline void crypto_kzfree(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	memzero_explicit(const_cast<void *>(p), ksize(p));
	kfree(p);
}
