// The single-block cipher type: key checks and alignment bounces.
#include <varno/errno.h>
#include <varno/export.h>

#include "internal.h"

static int setkey_unaligned(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
	return crypto_setkey_bounced(key, keylen, crypto_tfm_alg_alignmask(tfm),
				     [&](const u8 *aligned) { return cia->cia_setkey(tfm, aligned, keylen); });
}

static int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

	tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
	if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
		tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
		return -EINVAL;
	}
	if (reinterpret_cast<unsigned long>(key) & alignmask)
		return setkey_unaligned(tfm, key, keylen);
	return cia->cia_setkey(tfm, key, keylen);
}

// The stack copy of a misaligned block. It holds the block wherever the
// alignment puts it, so an algorithm whose block size and alignment mask
// exceed it is refused when its transform is set up.
constexpr unsigned int CIPHER_BOUNCE_SIZE = CRYPTO_MAX_BLOCKSIZE + CRYPTO_MAX_BLOCKSIZE;

// Runs one block through an aligned stack copy when either buffer is
// misaligned.
static void cipher_crypt_unaligned(void (*fn)(struct crypto_tfm *, u8 *, const u8 *),
				   struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	unsigned int size = crypto_tfm_alg_blocksize(tfm);

	if (unlikely(((reinterpret_cast<unsigned long>(dst) | reinterpret_cast<unsigned long>(src)) &
		      alignmask))) {
		u8 buffer[CIPHER_BOUNCE_SIZE];
		u8 *tmp = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(buffer), alignmask + 1));
		memcpy(tmp, src, size);
		fn(tfm, tmp, tmp);
		memcpy(dst, tmp, size);
		memzero_explicit(tmp, size);
	} else {
		fn(tfm, dst, src);
	}
}

static void cipher_encrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	cipher_crypt_unaligned(tfm->__crt_alg->cra_cipher.cia_encrypt, tfm, dst, src);
}

static void cipher_decrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	cipher_crypt_unaligned(tfm->__crt_alg->cra_cipher.cia_decrypt, tfm, dst, src);
}

extern "C" int crypto_init_cipher_ops(struct crypto_tfm *tfm)
{
	struct cipher_tfm *ops = &tfm->crt_cipher;
	struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;

	// Summed in 64 bits: a mask of all ones must not wrap the sum small.
	if (static_cast<u64>(crypto_tfm_alg_blocksize(tfm)) + crypto_tfm_alg_alignmask(tfm) > CIPHER_BOUNCE_SIZE)
		return -EINVAL;

	ops->cit_setkey = setkey;
	ops->cit_encrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_encrypt_unaligned : cipher->cia_encrypt;
	ops->cit_decrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_decrypt_unaligned : cipher->cia_decrypt;
	return 0;
}

extern "C" void crypto_exit_cipher_ops(struct crypto_tfm *)
{
}
