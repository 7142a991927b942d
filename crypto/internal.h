// What the crypto API's own files share: the registry, larvals and the
// helpers of transform creation.
#pragma once

#include <crypto/algapi.h>
#include <crypto/scatterwalk.h>
#include <crypto/skcipher.h>
#include <varno/bug.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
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
// The /proc/crypto listing: crypto_alg_sem held from start to stop.
extern const struct seq_operations crypto_seq_ops;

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

// /proc/crypto (proc.cpp), made and removed with the registry.
void crypto_init_proc(void);
void crypto_exit_proc(void);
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

// Holds one reference to an algorithm (from a lookup or crypto_mod_get) and
// drops it with crypto_mod_put at scope exit; release() hands it on.
class CryptoAlgRef {
public:
	explicit CryptoAlgRef(struct crypto_alg *alg) : alg_(alg) {}
	~CryptoAlgRef()
	{
		if (alg_)
			crypto_mod_put(alg_);
	}
	CryptoAlgRef(const CryptoAlgRef &) = delete;
	CryptoAlgRef &operator=(const CryptoAlgRef &) = delete;

	[[nodiscard]] struct crypto_alg *release()
	{
		struct crypto_alg *alg = alg_;
		alg_ = nullptr;
		return alg;
	}

private:
	struct crypto_alg *alg_;
};

// Kills a larval this caller registered at scope exit, so its waiters look
// again whatever became of the probe. It takes no reference: declare it after
// the CryptoAlgRef that holds the larval, so the kill comes before the put.
class CryptoLarvalKillGuard {
public:
	explicit CryptoLarvalKillGuard(struct crypto_alg *larval) : larval_(larval) {}
	~CryptoLarvalKillGuard() { crypto_larval_kill(larval_); }
	CryptoLarvalKillGuard(const CryptoLarvalKillGuard &) = delete;
	CryptoLarvalKillGuard &operator=(const CryptoLarvalKillGuard &) = delete;

private:
	struct crypto_alg *larval_;
};

// An instance being built: freed at scope exit unless release() hands it to
// the caller. A spawn inside it is dropped by its own CryptoSpawnGuard,
// declared after this one, so the spawn goes before the memory.
class CryptoInstanceGuard {
public:
	explicit CryptoInstanceGuard(struct crypto_instance *inst) : inst_(inst) {}
	~CryptoInstanceGuard() { kfree(inst_); }
	CryptoInstanceGuard(const CryptoInstanceGuard &) = delete;
	CryptoInstanceGuard &operator=(const CryptoInstanceGuard &) = delete;

	[[nodiscard]] struct crypto_instance *release()
	{
		struct crypto_instance *inst = inst_;
		inst_ = nullptr;
		return inst;
	}

private:
	struct crypto_instance *inst_;
};

// A spawn bound to its algorithm: dropped at scope exit unless release()
// leaves it bound for the instance that carries it.
class CryptoSpawnGuard {
public:
	explicit CryptoSpawnGuard(struct crypto_spawn *spawn) : spawn_(spawn) {}
	~CryptoSpawnGuard()
	{
		if (spawn_)
			crypto_drop_spawn(spawn_);
	}
	CryptoSpawnGuard(const CryptoSpawnGuard &) = delete;
	CryptoSpawnGuard &operator=(const CryptoSpawnGuard &) = delete;

	void release() { spawn_ = nullptr; }

private:
	struct crypto_spawn *spawn_;
};

// Makes one instance of a template from its parameters and registers it:
// through the template's own create step, or by allocating the instance
// and registering it here (freeing it when registration is refused).
static inline int crypto_instantiate_template(struct crypto_template *tmpl, struct rtattr **tb)
{
	if (tmpl->create)
		return tmpl->create(tmpl, tb);
	struct crypto_instance *inst = tmpl->alloc(tb);
	if (IS_ERR(inst))
		return static_cast<int>(PTR_ERR(inst));
	int err = crypto_register_instance(tmpl, inst);
	if (err)
		tmpl->free(inst);
	return err;
}

// Builds the IV generator geniv (none: -ENOENT) over alg, under a larval
// looked up with lookup_type and lookup_mask so that concurrent lookups
// wait for it; the generator is asked for with type and mask. Drops the
// caller's reference to alg. Gives -EAGAIN when the caller is to look the
// algorithm up again: registered, or someone else registered it meanwhile.
extern "C" int crypto_geniv_default(struct crypto_alg *alg, const char *geniv, u32 type, u32 mask, u32 lookup_type,
				    u32 lookup_mask);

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

// Binds a spawn to the algorithm a lookup found (or passes its error on),
// then drops the lookup's reference: the spawn holds its own.
static inline int crypto_grab_found(struct crypto_spawn *spawn, struct crypto_alg *alg, u32 mask)
{
	if (IS_ERR(alg))
		return static_cast<int>(PTR_ERR(alg));
	int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
	crypto_mod_put(alg);
	return err;
}

// Every allocator finds an algorithm and builds a transform on it. An
// algorithm shot down meanwhile (-EAGAIN) is looked up afresh until a
// signal arrives; any other error is final. find() returns a referenced
// algorithm or an error; create(alg) the transform as T * or an error.
template <typename T, typename Find, typename Create>
static inline T *crypto_alloc_retrying(Find find, Create create)
{
	for (;;) {
		struct crypto_alg *alg = find();
		int err;
		if (IS_ERR(alg)) {
			err = static_cast<int>(PTR_ERR(alg));
		} else {
			T *tfm = create(alg);
			if (!IS_ERR(tfm))
				return tfm;
			crypto_mod_put(alg);
			err = static_cast<int>(PTR_ERR(tfm));
		}
		if (err != -EAGAIN)
			return ERR_PTR<T>(err);
		if (signal_pending(current))
			return ERR_PTR<T>(-EINTR);
	}
}

// The allocator of a type that finds its algorithms through its own
// lookup (which may build a missing one); type and mask are already the
// type's. Cast turns the new transform into the type's handle.
template <typename T, auto Lookup, auto Cast>
static inline T *crypto_alloc_type(const char *alg_name, u32 type, u32 mask)
{
	struct crypto_tfm *tfm = crypto_alloc_retrying<struct crypto_tfm>(
		[&] { return Lookup(alg_name, type, mask); },
		[&](struct crypto_alg *alg) { return __crypto_alloc_tfm(alg, type, mask); });
	return IS_ERR(tfm) ? ERR_CAST<T>(tfm) : Cast(tfm);
}

// The opening every IV-generator template shares: the type attribute must
// ask for a generator of geniv_type, tb[1] names the inner algorithm, and
// the instance carries ctxsize bytes whose head is the spawn of that inner
// algorithm (already tied to the instance). Gives the instance or an error.
static inline struct crypto_instance *crypto_geniv_instance_alloc(struct rtattr **tb, u32 geniv_type,
								 unsigned int ctxsize,
								 struct crypto_attr_type **algtp,
								 const char **namep)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return ERR_CAST<struct crypto_instance>(algt);
	if ((algt->type ^ (geniv_type | CRYPTO_ALG_GENIV)) & algt->mask)
		return ERR_PTR<struct crypto_instance>(-EINVAL);

	const char *name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(name))
		return ERR_CAST<struct crypto_instance>(name);

	auto *inst = static_cast<struct crypto_instance *>(kzalloc(sizeof(struct crypto_instance) + ctxsize, GFP_KERNEL));
	if (!inst)
		return ERR_PTR<struct crypto_instance>(-ENOMEM);

	static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst))->inst = inst;
	*algtp = algt;
	*namep = name;
	return inst;
}

// Names a generator instance: the default generator of an algorithm goes by
// the algorithm's own names, any other one by "template(algorithm)".
// 0, or -ENAMETOOLONG when a composed name does not fit.
static inline int crypto_geniv_set_names(struct crypto_instance *inst, const char *tmpl_name,
					 const struct crypto_alg *alg, bool own_names)
{
	if (own_names) {
		memcpy(inst->alg.cra_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
		memcpy(inst->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
		return 0;
	}
	if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl_name, alg->cra_name) >=
	    static_cast<int>(CRYPTO_MAX_ALG_NAME))
		return -ENAMETOOLONG;
	if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl_name,
		     alg->cra_driver_name) >= static_cast<int>(CRYPTO_MAX_ALG_NAME))
		return -ENAMETOOLONG;
	return 0;
}

// Hands setkey(aligned) a copy of the key at an address the algorithm's
// alignmask allows; the copy is wiped once the key is set.
template <typename SetKey>
static inline int crypto_setkey_bounced(const u8 *key, unsigned int keylen, unsigned long alignmask,
					SetKey setkey)
{
	auto *buffer = static_cast<u8 *>(kmalloc(keylen + alignmask, GFP_ATOMIC));
	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(buffer), alignmask + 1));
	memcpy(alignbuffer, key, keylen);
	int ret = setkey(alignbuffer);
	crypto_kzfree(buffer);
	return ret;
}

// The block walks, synchronous and not, share their bounce layout and
// their step accounting.

// A span of len bytes at `start` must not straddle a page: it moves to
// the start of the page holding its last byte.
static inline u8 *crypto_walk_get_spot(u8 *start, unsigned int len)
{
	u8 *end_page = reinterpret_cast<u8 *>((reinterpret_cast<unsigned long>(start) + len - 1) & PAGE_MASK);
	return start > end_page ? start : end_page;
}

// Moves the walk's IV into a fresh buffer (stored in *bufferp) that also
// has room for two bounced blocks of bs bytes ahead of it, none of the
// three straddling a page. The IV's new home, or nullptr without memory.
static inline u8 *crypto_walk_copy_iv(u8 **bufferp, const u8 *iv, unsigned int bs, unsigned int ivsize,
				      unsigned int alignmask)
{
	unsigned int aligned_bs = ALIGN(bs, alignmask + 1);
	unsigned int size = aligned_bs * 2 + ivsize + max(aligned_bs, ivsize) - (alignmask + 1);

	size += alignmask & ~(crypto_tfm_ctx_alignment() - 1);
	*bufferp = static_cast<u8 *>(kmalloc(size, GFP_ATOMIC));
	if (!*bufferp)
		return nullptr;

	u8 *spot = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(*bufferp), alignmask + 1));
	spot = crypto_walk_get_spot(spot, bs) + aligned_bs;
	spot = crypto_walk_get_spot(spot, bs) + aligned_bs;
	spot = crypto_walk_get_spot(spot, ivsize);
	return static_cast<u8 *>(memcpy(spot, iv, ivsize));
}

// Accounts for one finished step of a block walk: err is what the step
// left unprocessed (>= 0) or its error. A step through the slow bounce
// (slow_flag) must have used all of its block. Sets the walk's remaining
// bytes and returns them; err ends as 0 or the error to report.
template <typename Walk, typename Fast, typename Slow>
static inline unsigned int crypto_walk_step_done(Walk *walk, int &err, unsigned int slow_flag, Fast done_fast,
						 Slow done_slow)
{
	unsigned int nbytes = 0;

	if (likely(err >= 0)) {
		unsigned int n = walk->nbytes - static_cast<unsigned int>(err);

		if (likely(!(walk->flags & slow_flag))) {
			n = done_fast(walk, n);
		} else if (WARN_ON(err)) {
			err = -EINVAL;
			walk->total = 0;
			walk->nbytes = 0;
			return 0;
		} else {
			n = done_slow(walk, n);
		}

		nbytes = walk->total - n;
		err = 0;
	}

	scatterwalk_done(&walk->in, 0, static_cast<int>(nbytes));
	scatterwalk_done(&walk->out, 1, static_cast<int>(nbytes));

	walk->total = nbytes;
	walk->nbytes = nbytes;
	return nbytes;
}

// Fills the operations of a transform used as an asynchronous block cipher,
// whether its algorithm is asynchronous or a synchronous one behind the
// asynchronous calls. Without an IV there is nothing to generate, so the
// generating calls just encrypt and decrypt.
static inline void ablkcipher_fill_ops(struct crypto_tfm *tfm,
				       int (*setkey)(struct crypto_ablkcipher *, const u8 *, unsigned int),
				       int (*encrypt)(struct ablkcipher_request *),
				       int (*decrypt)(struct ablkcipher_request *), unsigned int ivsize)
{
	struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;
	crt->setkey = setkey;
	crt->encrypt = encrypt;
	crt->decrypt = decrypt;
	if (!ivsize) {
		crt->givencrypt = skcipher_null_givencrypt;
		crt->givdecrypt = skcipher_null_givdecrypt;
	}
	crt->base = __crypto_ablkcipher_cast(tfm);
	crt->ivsize = ivsize;
}
