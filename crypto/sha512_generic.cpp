// SHA-512 and SHA-384 (FIPS 180) as synchronous hashes.
#include <crypto/hash.h>
#include <crypto/sha.h>
#include <varno/export.h>
#include <varno/init.h>

#include "byteorder.h"

namespace {

constexpr u64 sha512_k[80] = {
	0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
	0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
	0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
	0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
	0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
	0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
	0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
	0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
	0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
	0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
	0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
	0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
	0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
	0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
	0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
	0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
	0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
	0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
	0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
	0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

constexpr u64 ror64(u64 x, int n) { return (x >> n) | (x << (64 - n)); }

constexpr u64 Ch(u64 x, u64 y, u64 z) { return z ^ (x & (y ^ z)); }
constexpr u64 Maj(u64 x, u64 y, u64 z) { return (x & y) | (z & (x | y)); }
constexpr u64 e0(u64 x) { return ror64(x, 28) ^ ror64(x, 34) ^ ror64(x, 39); }
constexpr u64 e1(u64 x) { return ror64(x, 14) ^ ror64(x, 18) ^ ror64(x, 41); }
constexpr u64 s0(u64 x) { return ror64(x, 1) ^ ror64(x, 8) ^ (x >> 7); }
constexpr u64 s1(u64 x) { return ror64(x, 19) ^ ror64(x, 61) ^ (x >> 6); }

// One round: the eight working variables are passed in the order of that
// round, so that a run of rounds renames them instead of moving each one
// along; only d and h take new values.
inline void sha512_round(u64 a, u64 b, u64 c, u64 &d, u64 e, u64 f, u64 g, u64 &h, u64 k, u64 w)
{
	const u64 t1 = h + e1(e) + Ch(e, f, g) + k + w;
	d += t1;
	h = t1 + e0(a) + Maj(a, b, c);
}

// Sixteen rounds from round `base`, by eight with the variables renamed:
// the schedule word of round base + j is W[j], loaded big-endian in the
// first sixteen rounds and computed in place from the rolling window of
// sixteen after that.
template <bool Load>
inline void sha512_sixteen_rounds(u64 (&v)[8], u64 (&W)[16], const u8 *input, int base)
{
	auto &[a, b, c, d, e, f, g, h] = v;
	for (int j = 0; j < 16; j += 8) {
		auto word = [&](int n) {
			if constexpr (Load)
				W[n] = crypto_bytes::load_be64(input + 8 * n);
			else
				W[n] += s1(W[(n + 14) & 15]) + W[(n + 9) & 15] + s0(W[(n + 1) & 15]);
			return W[n];
		};
		const u64 *k = &sha512_k[base + j];
		sha512_round(a, b, c, d, e, f, g, h, k[0], word(j));
		sha512_round(h, a, b, c, d, e, f, g, k[1], word(j + 1));
		sha512_round(g, h, a, b, c, d, e, f, k[2], word(j + 2));
		sha512_round(f, g, h, a, b, c, d, e, k[3], word(j + 3));
		sha512_round(e, f, g, h, a, b, c, d, k[4], word(j + 4));
		sha512_round(d, e, f, g, h, a, b, c, k[5], word(j + 5));
		sha512_round(c, d, e, f, g, h, a, b, k[6], word(j + 6));
		sha512_round(b, c, d, e, f, g, h, a, k[7], word(j + 7));
	}
}

// One 128-byte block; the message schedule is a rolling window of 16
// words loaded big-endian.
void sha512_transform(u64 *state, const u8 *input)
{
	u64 W[16];
	u64 v[8];
	for (int i = 0; i < 8; i++)
		v[i] = state[i];

	sha512_sixteen_rounds<true>(v, W, input, 0);
	for (int base = 16; base < 80; base += 16)
		sha512_sixteen_rounds<false>(v, W, input, base);

	for (int i = 0; i < 8; i++)
		state[i] += v[i];
	memzero_explicit(W, sizeof(W));
}

int sha512_init(struct shash_desc *desc)
{
	auto *sctx = static_cast<struct sha512_state *>(shash_desc_ctx(desc));
	static constexpr u64 iv[8] = {
		0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
		0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
	};
	memcpy(sctx->state, iv, sizeof(iv));
	sctx->count[0] = sctx->count[1] = 0;
	return 0;
}

int sha384_init(struct shash_desc *desc)
{
	auto *sctx = static_cast<struct sha512_state *>(shash_desc_ctx(desc));
	static constexpr u64 iv[8] = {
		0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
		0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL,
	};
	memcpy(sctx->state, iv, sizeof(iv));
	sctx->count[0] = sctx->count[1] = 0;
	return 0;
}

} // namespace

extern "C" int crypto_sha512_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	auto *sctx = static_cast<struct sha512_state *>(shash_desc_ctx(desc));
	unsigned int index = static_cast<unsigned int>(sctx->count[0] % SHA512_BLOCK_SIZE);

	sctx->count[0] += len;
	if (sctx->count[0] < len)
		sctx->count[1]++;

	unsigned int part_len = SHA512_BLOCK_SIZE - index;
	unsigned int i = 0;
	if (len >= part_len) {
		memcpy(&sctx->buf[index], data, part_len);
		sha512_transform(sctx->state, sctx->buf);
		for (i = part_len; i + SHA512_BLOCK_SIZE - 1 < len; i += SHA512_BLOCK_SIZE)
			sha512_transform(sctx->state, &data[i]);
		index = 0;
	}
	memcpy(&sctx->buf[index], &data[i], len - i);
	return 0;
}
EXPORT_SYMBOL(crypto_sha512_update);

static int sha512_final(struct shash_desc *desc, u8 *hash)
{
	auto *sctx = static_cast<struct sha512_state *>(shash_desc_ctx(desc));
	static const u8 padding[128] = {0x80};
	u8 bits[16];

	crypto_bytes::store_be64(bits, sctx->count[1] << 3 | sctx->count[0] >> 61);
	crypto_bytes::store_be64(bits + 8, sctx->count[0] << 3);

	unsigned int index = static_cast<unsigned int>(sctx->count[0] & 0x7f);
	unsigned int pad_len = (index < 112) ? (112 - index) : ((128 + 112) - index);
	crypto_sha512_update(desc, padding, pad_len);
	crypto_sha512_update(desc, bits, sizeof(bits));

	for (int i = 0; i < 8; i++)
		crypto_bytes::store_be64(hash + 8 * i, sctx->state[i]);

	memzero_explicit(sctx, sizeof(*sctx));
	return 0;
}

static int sha384_final(struct shash_desc *desc, u8 *hash)
{
	u8 D[SHA512_DIGEST_SIZE];
	sha512_final(desc, D);
	memcpy(hash, D, SHA384_DIGEST_SIZE);
	memzero_explicit(D, sizeof(D));
	return 0;
}

static constinit struct shash_alg sha512_algs[2] = {
	{
		.init = sha512_init,
		.update = crypto_sha512_update,
		.final = sha512_final,
		.descsize = sizeof(struct sha512_state),
		.digestsize = SHA512_DIGEST_SIZE,
		.base = {
			.cra_flags = CRYPTO_ALG_TYPE_SHASH,
			.cra_blocksize = SHA512_BLOCK_SIZE,
			.cra_name = "sha512",
			.cra_driver_name = "sha512-generic",
		},
	},
	{
		.init = sha384_init,
		.update = crypto_sha512_update,
		.final = sha384_final,
		.descsize = sizeof(struct sha512_state),
		.digestsize = SHA384_DIGEST_SIZE,
		.base = {
			.cra_flags = CRYPTO_ALG_TYPE_SHASH,
			.cra_blocksize = SHA384_BLOCK_SIZE,
			.cra_name = "sha384",
			.cra_driver_name = "sha384-generic",
		},
	},
};

extern "C" int __init sha512_generic_mod_init(void)
{
	return crypto_register_shashes(sha512_algs, 2);
}

extern "C" void sha512_generic_mod_fini(void)
{
	crypto_unregister_shashes(sha512_algs, 2);
}
