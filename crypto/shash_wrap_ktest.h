// A template for the tests of the algorithm registry, in the kernel and on
// the host, that wraps a hash under a new name: "NAME(md5)" digests as md5
// does, NAME being the template's.
#pragma once

#include <crypto/algapi.h>
#include <crypto/hash.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/slab.h>

#include "internal.h"

inline int shash_wrap_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH);
	if (err)
		return err;

	struct shash_alg *salg = shash_attr_alg(tb[1], 0, 0);
	if (IS_ERR(salg))
		return static_cast<int>(PTR_ERR(salg));
	// The lookup's reference: the spawn takes its own.
	CryptoAlgRef salg_ref(&salg->base);

	auto *inst = static_cast<struct shash_instance *>(
		crypto_alloc_instance2(tmpl->name, &salg->base, __builtin_offsetof(struct shash_alg, base)));
	if (IS_ERR(inst))
		return static_cast<int>(PTR_ERR(inst));

	struct crypto_instance *cinst = shash_crypto_instance(inst);
	err = crypto_init_shash_spawn(static_cast<struct crypto_shash_spawn *>(crypto_instance_ctx(cinst)), salg,
				      cinst);
	if (err) {
		kfree(inst);
		return err;
	}

	// The wrapped hash keeps its state in the descriptor only, so its
	// operations serve the instance as they are.
	inst->alg.init = salg->init;
	inst->alg.update = salg->update;
	inst->alg.final = salg->final;
	inst->alg.descsize = salg->descsize;
	inst->alg.digestsize = salg->digestsize;
	inst->alg.base.cra_priority = salg->base.cra_priority;
	inst->alg.base.cra_blocksize = salg->base.cra_blocksize;

	err = shash_register_instance(tmpl, inst);
	if (err)
		shash_free_instance(cinst);
	return err;
}
