// MD5 (RFC 1321) as a synchronous hash, over the library's block transform.
#include <crypto/hash.h>
#include <crypto/md5.h>
#include <varno/cryptohash.h>
#include <varno/export.h>
#include <varno/init.h>

#include "byteorder.h"

static int md5_init(struct shash_desc *desc)
{
	auto *mctx = static_cast<struct md5_state *>(shash_desc_ctx(desc));
	mctx->hash[0] = 0x67452301;
	mctx->hash[1] = 0xefcdab89;
	mctx->hash[2] = 0x98badcfe;
	mctx->hash[3] = 0x10325476;
	mctx->byte_count = 0;
	return 0;
}

// The block is kept as bytes in message order: on this little-endian
// processor those are the host-order words the transform reads.
static void md5_transform_block(struct md5_state *mctx)
{
	md5_transform(mctx->hash, mctx->block);
}

static int md5_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	auto *mctx = static_cast<struct md5_state *>(shash_desc_ctx(desc));
	unsigned int used = static_cast<unsigned int>(mctx->byte_count & 0x3f);
	auto *block = reinterpret_cast<u8 *>(mctx->block);

	mctx->byte_count += len;

	if (used) {
		unsigned int avail = sizeof(mctx->block) - used;
		if (len < avail) {
			memcpy(block + used, data, len);
			return 0;
		}
		memcpy(block + used, data, avail);
		md5_transform_block(mctx);
		data += avail;
		len -= avail;
	}

	while (len >= sizeof(mctx->block)) {
		memcpy(block, data, sizeof(mctx->block));
		md5_transform_block(mctx);
		data += sizeof(mctx->block);
		len -= sizeof(mctx->block);
	}

	memcpy(block, data, len);
	return 0;
}

static int md5_final(struct shash_desc *desc, u8 *out)
{
	auto *mctx = static_cast<struct md5_state *>(shash_desc_ctx(desc));
	unsigned int offset = static_cast<unsigned int>(mctx->byte_count & 0x3f);
	auto *block = reinterpret_cast<u8 *>(mctx->block);
	int padding = 56 - static_cast<int>(offset + 1);

	block[offset++] = 0x80;
	if (padding < 0) {
		memset(block + offset, 0, sizeof(mctx->block) - offset);
		md5_transform_block(mctx);
		offset = 0;
		padding = 56;
	}
	memset(block + offset, 0, static_cast<size_t>(padding));
	crypto_bytes::store_le64(block + 56, mctx->byte_count << 3);
	md5_transform_block(mctx);

	for (unsigned int i = 0; i < MD5_HASH_WORDS; i++)
		crypto_bytes::store_le32(out + 4 * i, mctx->hash[i]);
	memzero_explicit(mctx, sizeof(*mctx));
	return 0;
}

static int md5_export(struct shash_desc *desc, void *out)
{
	memcpy(out, shash_desc_ctx(desc), sizeof(struct md5_state));
	return 0;
}

static int md5_import(struct shash_desc *desc, const void *in)
{
	memcpy(shash_desc_ctx(desc), in, sizeof(struct md5_state));
	return 0;
}

static constinit struct shash_alg alg = {
	.init = md5_init,
	.update = md5_update,
	.final = md5_final,
	.export_ = md5_export,
	.import = md5_import,
	.descsize = sizeof(struct md5_state),
	.digestsize = MD5_DIGEST_SIZE,
	.statesize = sizeof(struct md5_state),
	.base = {
		.cra_flags = CRYPTO_ALG_TYPE_SHASH,
		.cra_blocksize = MD5_HMAC_BLOCK_SIZE,
		.cra_name = "md5",
	},
};

extern "C" int __init md5_mod_init(void)
{
	return crypto_register_shash(&alg);
}

extern "C" void md5_mod_fini(void)
{
	crypto_unregister_shash(&alg);
}
