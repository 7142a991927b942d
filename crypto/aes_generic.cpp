// AES (FIPS-197) as a single-block cipher: table-driven rounds, the key
// schedule for encryption and the equivalent inverse cipher, and the
// shared tables other AES implementations use.
#define CRYPTO_AES_TABLES_DEFINED_HERE
#include <crypto/aes.h>
#include <varno/bitops.h>
#include <varno/crypto.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>

#include "byteorder.h"

namespace aes_generic {

constexpr u8 gf_mul2(u8 x)
{
	return static_cast<u8>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

constexpr u8 gf_mul(u8 a, u8 b)
{
	u8 r = 0;
	while (b) {
		if (b & 1)
			r ^= a;
		a = gf_mul2(a);
		b >>= 1;
	}
	return r;
}

constexpr u8 rol8(u8 x, int n)
{
	return static_cast<u8>((x << n) | (x >> (8 - n)));
}

// The S-box: the multiplicative inverse followed by the affine map.
struct SBoxes {
	u8 fwd[256];
	u8 inv[256];
};

constexpr SBoxes make_sboxes()
{
	SBoxes s{};
	for (int x = 0; x < 256; x++) {
		u8 inv = 0;
		if (x) {
			for (int y = 1; y < 256; y++) {
				if (gf_mul(static_cast<u8>(x), static_cast<u8>(y)) == 1) {
					inv = static_cast<u8>(y);
					break;
				}
			}
		}
		u8 v = static_cast<u8>(inv ^ rol8(inv, 1) ^ rol8(inv, 2) ^ rol8(inv, 3) ^ rol8(inv, 4) ^ 0x63);
		s.fwd[x] = v;
		s.inv[v] = static_cast<u8>(x);
	}
	return s;
}

constexpr SBoxes sboxes = make_sboxes();

constexpr u32 pack(u8 b0, u8 b1, u8 b2, u8 b3)
{
	return static_cast<u32>(b0) | static_cast<u32>(b1) << 8 | static_cast<u32>(b2) << 16 |
	       static_cast<u32>(b3) << 24;
}

struct Table {
	u32 t[4][256];
};

enum class Kind { ft, fl, it, il };

constexpr Table make_table(Kind kind)
{
	Table tab{};
	for (int x = 0; x < 256; x++) {
		u8 s = sboxes.fwd[x];
		u8 si = sboxes.inv[x];
		u32 base = 0;
		switch (kind) {
		case Kind::ft:
			base = pack(gf_mul(s, 2), s, s, gf_mul(s, 3));
			break;
		case Kind::fl:
			base = s;
			break;
		case Kind::it:
			base = pack(gf_mul(si, 14), gf_mul(si, 9), gf_mul(si, 13), gf_mul(si, 11));
			break;
		case Kind::il:
			base = si;
			break;
		}
		for (int i = 0; i < 4; i++)
			tab.t[i][x] = (kind == Kind::ft || kind == Kind::it) ? rol32(base, 8 * i) : base << (8 * i);
	}
	return tab;
}

static_assert(sizeof(Table) == sizeof(u32[4][256]));

constexpr Table ft_image = make_table(Kind::ft);
constexpr Table fl_image = make_table(Kind::fl);
constexpr Table it_image = make_table(Kind::it);
constexpr Table il_image = make_table(Kind::il);

static_assert(ft_image.t[0][0] == 0xa56363c6);
static_assert(fl_image.t[0][1] == 0x7c && fl_image.t[1][1] == 0x7c00);
static_assert(it_image.t[0][0] == 0x50a7f451);

} // namespace aes_generic

extern "C" {
constinit const aes_generic::Table crypto_ft_tab = aes_generic::ft_image;
constinit const aes_generic::Table crypto_fl_tab = aes_generic::fl_image;
constinit const aes_generic::Table crypto_it_tab = aes_generic::it_image;
constinit const aes_generic::Table crypto_il_tab = aes_generic::il_image;
}
EXPORT_SYMBOL(crypto_ft_tab);
EXPORT_SYMBOL(crypto_fl_tab);
EXPORT_SYMBOL(crypto_it_tab);
EXPORT_SYMBOL(crypto_il_tab);

namespace aes_generic {

const Table &ft = crypto_ft_tab;
const Table &fl = crypto_fl_tab;
const Table &it = crypto_it_tab;
const Table &il = crypto_il_tab;


constexpr u32 rco_tab[10] = {1, 2, 4, 8, 16, 32, 64, 128, 27, 54};

constexpr u8 byte(u32 x, int n)
{
	return static_cast<u8>(x >> (8 * n));
}

} // namespace aes_generic


using namespace aes_generic;

static u32 ls_box(u32 x)
{
	return fl.t[0][byte(x, 0)] ^ fl.t[1][byte(x, 1)] ^ fl.t[2][byte(x, 2)] ^ fl.t[3][byte(x, 3)];
}

// InvMixColumns of one column: the inverse tables hold S-box inverses,
// so a byte goes through the S-box first.
static u32 inv_mix_column(u32 x)
{
	return it.t[0][fl.t[0][byte(x, 0)]] ^ it.t[1][fl.t[0][byte(x, 1)]] ^
	       it.t[2][fl.t[0][byte(x, 2)]] ^ it.t[3][fl.t[0][byte(x, 3)]];
}

extern "C" int crypto_aes_expand_key(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len)
{
	if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
		return -EINVAL;

	unsigned int nk = key_len / 4;
	unsigned int rounds = 6 + nk;
	unsigned int words = 4 * (rounds + 1);
	ctx->key_length = key_len;

	for (unsigned int i = 0; i < nk; i++)
		ctx->key_enc[i] = crypto_bytes::load_le32(in_key + 4 * i);

	for (unsigned int i = nk; i < words; i++) {
		u32 temp = ctx->key_enc[i - 1];
		if (i % nk == 0)
			temp = ls_box(ror32(temp, 8)) ^ rco_tab[i / nk - 1];
		else if (nk > 6 && i % nk == 4)
			temp = ls_box(temp);
		ctx->key_enc[i] = ctx->key_enc[i - nk] ^ temp;
	}

	// The equivalent inverse cipher: round keys in reverse order, all but
	// the outer two through InvMixColumns.
	for (unsigned int j = 0; j < 4; j++) {
		ctx->key_dec[j] = ctx->key_enc[4 * rounds + j];
		ctx->key_dec[4 * rounds + j] = ctx->key_enc[j];
	}
	for (unsigned int r = 1; r < rounds; r++)
		for (unsigned int j = 0; j < 4; j++)
			ctx->key_dec[4 * r + j] = inv_mix_column(ctx->key_enc[4 * (rounds - r) + j]);
	return 0;
}
EXPORT_SYMBOL(crypto_aes_expand_key);

extern "C" int crypto_aes_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
	auto *ctx = static_cast<struct crypto_aes_ctx *>(crypto_tfm_ctx(tfm));
	int ret = crypto_aes_expand_key(ctx, in_key, key_len);
	if (!ret)
		return 0;
	tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
	return -EINVAL;
}
EXPORT_SYMBOL(crypto_aes_set_key);

// Encryption and decryption run the same rounds over their own key
// schedule and tables; they differ only in the way the columns rotate:
// column c takes its byte i from column c + Step * i, Step being 1 forwards
// and 3 (that is, -1) backwards.
template <unsigned int Step>
static void aes_rounds(const u32 *kp, unsigned int rounds, const aes_generic::Table &round_tab,
		       const aes_generic::Table &last_tab, u8 *out, const u8 *in)
{
	u32 s[4], t[4];

	for (int i = 0; i < 4; i++)
		s[i] = crypto_bytes::load_le32(in + 4 * i) ^ kp[i];

	for (unsigned int r = 1; r < rounds; r++) {
		kp += 4;
		for (unsigned int c = 0; c < 4; c++)
			t[c] = round_tab.t[0][byte(s[c], 0)] ^ round_tab.t[1][byte(s[(c + Step) & 3], 1)] ^
			       round_tab.t[2][byte(s[(c + 2 * Step) & 3], 2)] ^
			       round_tab.t[3][byte(s[(c + 3 * Step) & 3], 3)] ^ kp[c];
		for (int c = 0; c < 4; c++)
			s[c] = t[c];
	}

	kp += 4;
	for (unsigned int c = 0; c < 4; c++)
		t[c] = last_tab.t[0][byte(s[c], 0)] ^ last_tab.t[1][byte(s[(c + Step) & 3], 1)] ^
		       last_tab.t[2][byte(s[(c + 2 * Step) & 3], 2)] ^ last_tab.t[3][byte(s[(c + 3 * Step) & 3], 3)] ^
		       kp[c];
	for (int c = 0; c < 4; c++)
		crypto_bytes::store_le32(out + 4 * c, t[c]);
}

static void aes_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const auto *ctx = static_cast<const struct crypto_aes_ctx *>(crypto_tfm_ctx(tfm));
	aes_rounds<1>(ctx->key_enc, 6 + ctx->key_length / 4, ft, fl, out, in);
}

static void aes_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const auto *ctx = static_cast<const struct crypto_aes_ctx *>(crypto_tfm_ctx(tfm));
	aes_rounds<3>(ctx->key_dec, 6 + ctx->key_length / 4, it, il, out, in);
}

static constinit struct crypto_alg aes_alg = {
	.cra_flags = CRYPTO_ALG_TYPE_CIPHER,
	.cra_blocksize = AES_BLOCK_SIZE,
	.cra_ctxsize = sizeof(struct crypto_aes_ctx),
	.cra_alignmask = 3,
	.cra_priority = 100,
	.cra_name = "aes",
	.cra_driver_name = "aes-generic",
	.cra_u = {.cipher = {
		.cia_min_keysize = AES_MIN_KEY_SIZE,
		.cia_max_keysize = AES_MAX_KEY_SIZE,
		.cia_setkey = crypto_aes_set_key,
		.cia_encrypt = aes_encrypt,
		.cia_decrypt = aes_decrypt,
	}},
};

extern "C" int __init aes_init(void)
{
	return crypto_register_alg(&aes_alg);
}

extern "C" void aes_fini(void)
{
	crypto_unregister_alg(&aes_alg);
}
