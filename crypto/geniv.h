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

// Queueing of requests by generators that run one request at a time.
static inline int skcipher_enqueue_givcrypt(struct crypto_queue *queue, struct skcipher_givcrypt_request *request)
{
	return crypto_enqueue_request(queue, &request->creq.base);
}

static inline struct skcipher_givcrypt_request *skcipher_dequeue_givcrypt(struct crypto_queue *queue)
{
	struct crypto_async_request *req = crypto_dequeue_request(queue);
	return req ? skcipher_givcrypt_cast(req) : nullptr;
}
