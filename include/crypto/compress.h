// Partial compression (pcomp, code 0xf): streams of data through setup,
// init, update and final steps.
#pragma once

#include <crypto/algapi.h>

struct comp_request {
	const void *next_in;   // source
	void *next_out;        // destination
	unsigned int avail_in; // bytes left in the source
	unsigned int avail_out; // room left in the destination
};

struct crypto_pcomp {
	struct crypto_tfm base;
};

// Update and final steps return the bytes produced, or a negative error
// (-EAGAIN when they need more input or more output room).
struct pcomp_alg {
	int (*compress_setup)(struct crypto_pcomp *tfm, const void *params, unsigned int len);
	int (*compress_init)(struct crypto_pcomp *tfm);
	int (*compress_update)(struct crypto_pcomp *tfm, struct comp_request *req);
	int (*compress_final)(struct crypto_pcomp *tfm, struct comp_request *req);
	int (*decompress_setup)(struct crypto_pcomp *tfm, const void *params, unsigned int len);
	int (*decompress_init)(struct crypto_pcomp *tfm);
	int (*decompress_update)(struct crypto_pcomp *tfm, struct comp_request *req);
	int (*decompress_final)(struct crypto_pcomp *tfm, struct comp_request *req);
	struct crypto_alg base;
};

extern "C" {
extern const struct crypto_type crypto_pcomp_type;
int crypto_register_pcomp(struct pcomp_alg *alg);
int crypto_unregister_pcomp(struct pcomp_alg *alg);
struct crypto_pcomp *crypto_alloc_pcomp(const char *alg_name, u32 type, u32 mask);
}

static inline struct crypto_tfm *crypto_pcomp_tfm(struct crypto_pcomp *tfm) { return &tfm->base; }
static inline void crypto_free_pcomp(struct crypto_pcomp *tfm) { crypto_destroy_tfm(tfm, crypto_pcomp_tfm(tfm)); }
static inline struct pcomp_alg *crypto_pcomp_alg(struct crypto_pcomp *tfm)
{
	return container_of(crypto_pcomp_tfm(tfm)->__crt_alg, struct pcomp_alg, base);
}
