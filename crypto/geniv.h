// Helpers of the IV-generator templates.
#pragma once

#include <crypto/skcipher.h>

static inline struct crypto_ablkcipher *skcipher_givcrypt_reqtfm(struct skcipher_givcrypt_request *req)
{
	return crypto_ablkcipher_reqtfm(&req->creq);
}

static inline void *skcipher_givcrypt_reqctx(struct skcipher_givcrypt_request *req)
{
	return ablkcipher_request_ctx(&req->creq);
}

static inline struct crypto_ablkcipher *skcipher_geniv_cipher(struct crypto_ablkcipher *geniv)
{
	return crypto_ablkcipher_crt(geniv)->base;
}

static inline void skcipher_givcrypt_complete(struct skcipher_givcrypt_request *req, int err)
{
	req->creq.base.complete(&req->creq.base, err);
}
