// "krng": a random number generator over the kernel's random pool.
#include <varno/crypto.h>
#include <crypto/algapi.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/random.h>

static int krng_get_random(struct crypto_rng *, u8 *rdata, unsigned int dlen)
{
	get_random_bytes(rdata, static_cast<int>(dlen));
	return 0;
}

// The pool seeds itself: a given seed is ignored.
static int krng_reset(struct crypto_rng *, u8 *, unsigned int)
{
	return 0;
}

static constinit struct crypto_alg krng_alg = {
	.cra_flags = CRYPTO_ALG_TYPE_RNG,
	.cra_priority = 200,
	.cra_name = "stdrng",
	.cra_driver_name = "krng",
	.cra_type = &crypto_rng_type,
	.cra_u = {.rng = {
		.rng_make_random = krng_get_random,
		.rng_reset = krng_reset,
		.seedsize = 0,
	}},
};

extern "C" int __init krng_mod_init(void)
{
	return crypto_register_alg(&krng_alg);
}

extern "C" void krng_mod_fini(void)
{
	crypto_unregister_alg(&krng_alg);
}
