// SHA-1 (FIPS 180) as a synchronous hash, over the library's block
// transform.
#include <crypto/hash.h>
#include <crypto/sha.h>
#include <varno/cryptohash.h>
#include <varno/export.h>
#include <varno/init.h>

#include "byteorder.h"

static int sha1_init(struct shash_desc *desc)
{
	auto *sctx = static_cast<struct sha1_state *>(shash_desc_ctx(desc));
	memset(sctx, 0, sizeof(*sctx));
	sctx->state[0] = 0x67452301;
	sctx->state[1] = 0xefcdab89;
	sctx->state[2] = 0x98badcfe;
	sctx->state[3] = 0x10325476;
	sctx->state[4] = 0xc3d2e1f0;
	return 0;
}

extern "C" int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	auto *sctx = static_cast<struct sha1_state *>(shash_desc_ctx(desc));
	unsigned int partial = static_cast<unsigned int>(sctx->count % SHA1_BLOCK_SIZE);

	sctx->count += len;

	if (partial + len >= SHA1_BLOCK_SIZE) {
		u32 temp[SHA_WORKSPACE_WORDS];

		if (partial) {
			unsigned int fill = SHA1_BLOCK_SIZE - partial;
			memcpy(sctx->buffer + partial, data, fill);
			sha_transform(sctx->state, reinterpret_cast<const char *>(sctx->buffer), temp);
			data += fill;
			len -= fill;
			partial = 0;
		}
		while (len >= SHA1_BLOCK_SIZE) {
			sha_transform(sctx->state, reinterpret_cast<const char *>(data), temp);
			data += SHA1_BLOCK_SIZE;
			len -= SHA1_BLOCK_SIZE;
		}
		memzero_explicit(temp, sizeof(temp));
	}
	memcpy(sctx->buffer + partial, data, len);
	return 0;
}
EXPORT_SYMBOL(crypto_sha1_update);

static int sha1_final(struct shash_desc *desc, u8 *out)
{
	auto *sctx = static_cast<struct sha1_state *>(shash_desc_ctx(desc));
	static const u8 padding[64] = {0x80};
	u8 bits[8];

	crypto_bytes::store_be64(bits, sctx->count << 3);

	unsigned int index = static_cast<unsigned int>(sctx->count & 0x3f);
	unsigned int padlen = (index < 56) ? (56 - index) : ((64 + 56) - index);
	crypto_sha1_update(desc, padding, padlen);
	crypto_sha1_update(desc, bits, sizeof(bits));

	for (unsigned int i = 0; i < 5; i++)
		crypto_bytes::store_be32(out + 4 * i, sctx->state[i]);

	memzero_explicit(sctx, sizeof(*sctx));
	return 0;
}

static int sha1_export(struct shash_desc *desc, void *out)
{
	memcpy(out, shash_desc_ctx(desc), sizeof(struct sha1_state));
	return 0;
}

static int sha1_import(struct shash_desc *desc, const void *in)
{
	memcpy(shash_desc_ctx(desc), in, sizeof(struct sha1_state));
	return 0;
}

static constinit struct shash_alg alg = {
	.init = sha1_init,
	.update = crypto_sha1_update,
	.final = sha1_final,
	.export_ = sha1_export,
	.import = sha1_import,
	.descsize = sizeof(struct sha1_state),
	.digestsize = SHA1_DIGEST_SIZE,
	.statesize = sizeof(struct sha1_state),
	.base = {
		.cra_flags = CRYPTO_ALG_TYPE_SHASH,
		.cra_blocksize = SHA1_BLOCK_SIZE,
		.cra_name = "sha1",
		.cra_driver_name = "sha1-generic",
	},
};

extern "C" int __init sha1_generic_mod_init(void)
{
	return crypto_register_shash(&alg);
}

extern "C" void sha1_generic_mod_fini(void)
{
	crypto_unregister_shash(&alg);
}
