// The signature trailer of a module object: parsed and checked against the
// keys of the system keyring.
#include <crypto/hash.h>
#include <crypto/public_key.h>
#include <gcrypt_mpi.h>
#include <keys/asymmetric.h>
#include <keys/system_keyring.h>
#include <varno/crypto.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/key.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/types.h>

#include "module_internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "module."

namespace {

struct module_signature {
	u8 algo;       // enum pkey_algo
	u8 hash;       // enum hash_algo
	u8 id_type;    // enum pkey_id_type
	u8 signer_len; // length of the signer's name
	u8 key_id_len; // length of the key identifier
	u8 __pad[3];
	u32 sig_len; // big-endian
};
static_assert(sizeof(module_signature) == 12);
static_assert(__builtin_offsetof(module_signature, sig_len) == 8);

// The digests a module signature may name: md4 to sha224.
constexpr unsigned int HASH_ALGO_LAST_ACCEPTED = HASH_ALGO_SHA224;

struct KeyHolder {
	struct key *key = nullptr;
	~KeyHolder() { key_put(key); }
};

// The signature record with room for the hash state and the digest, and
// the number it holds; freed together.
struct SigHolder {
	struct public_key_signature *sig = nullptr;
	~SigHolder()
	{
		if (sig)
			gcry_mpi_release(sig->mpi[0]);
		kfree(sig);
	}
};

// The key named by signer and key identifier in the system keyring.
struct key *request_asymmetric_key(const char *signer, size_t signer_len, const u8 *key_id, size_t key_id_len)
{
	char *id = static_cast<char *>(kmalloc(signer_len + 2 + key_id_len * 2 + 1, GFP_KERNEL));
	if (!id)
		return ERR_PTR<struct key>(-ENOKEY);
	memcpy(id, signer, signer_len);
	char *q = id + signer_len;
	*q++ = ':';
	*q++ = ' ';
	static constexpr char digits[] = "0123456789abcdef";
	for (size_t i = 0; i < key_id_len; i++) {
		*q++ = digits[key_id[i] >> 4];
		*q++ = digits[key_id[i] & 15];
	}
	*q = 0;
	pr_debug("Look up: \"%s\"\n", id);
	key_ref_t key = system_trusted_keyring
				? keyring_search(make_key_ref(system_trusted_keyring, true), &key_type_asymmetric, id)
				: ERR_PTR<__key_reference_with_attributes>(-ENOKEY);
	if (IS_ERR(key)) {
		long err = PTR_ERR(key);
		pr_warn("Request for unknown module key '%s' err %ld\n", id, err);
		kfree(id);
		return ERR_PTR<struct key>(err == -EACCES || err == -ENOTDIR || err == -EAGAIN ? -ENOKEY : err);
	}
	kfree(id);
	return key_ref_to_ptr(key);
}

// The digest of the signed bytes, in a record with room for it.
struct public_key_signature *mod_make_digest(enum hash_algo hash, const void *mod, unsigned long modlen)
{
	struct crypto_shash *tfm = crypto_alloc_shash(hash_algo_name[hash], 0, 0);
	if (IS_ERR(tfm))
		return ERR_PTR<struct public_key_signature>(PTR_ERR(tfm) == -ENOENT ? -ENOPKG : PTR_ERR(tfm));
	const size_t digest_size = crypto_shash_digestsize(tfm);
	const size_t desc_at = (sizeof(struct public_key_signature) + CRYPTO_MINALIGN - 1) &
			       ~size_t(CRYPTO_MINALIGN - 1);
	const size_t desc_size = sizeof(struct shash_desc) + crypto_shash_descsize(tfm);
	u8 *buffer = static_cast<u8 *>(kzalloc(desc_at + desc_size + digest_size, GFP_KERNEL));
	if (!buffer) {
		crypto_free_shash(tfm);
		return ERR_PTR<struct public_key_signature>(-ENOMEM);
	}
	auto *sig = reinterpret_cast<struct public_key_signature *>(buffer);
	sig->pkey_hash_algo = hash;
	sig->digest = buffer + desc_at + desc_size;
	sig->digest_size = static_cast<u8>(digest_size);
	auto *desc = reinterpret_cast<struct shash_desc *>(buffer + desc_at);
	desc->tfm = tfm;
	desc->flags = CRYPTO_TFM_REQ_MAY_SLEEP;
	int ret = crypto_shash_init(desc);
	if (!ret)
		ret = crypto_shash_finup(desc, static_cast<const u8 *>(mod), static_cast<unsigned int>(modlen),
					 sig->digest);
	crypto_free_shash(tfm);
	if (ret) {
		kfree(buffer);
		return ERR_PTR<struct public_key_signature>(ret);
	}
	return sig;
}

} // namespace

extern "C" {

bool sig_enforce = false;

// Accepts true, and false only while it is false.
static int param_set_bool_enable_only(const char *val, const struct kernel_param *kp)
{
	bool value;
	struct kernel_param dummy = *kp;
	dummy.arg = &value;
	int err = param_set_bool(val, &dummy);
	if (err)
		return err;
	if (!value && *static_cast<bool *>(kp->arg))
		return -EROFS;
	*static_cast<bool *>(kp->arg) = value;
	return 0;
}

constinit const struct kernel_param_ops param_ops_bool_enable_only = {
	KERNEL_PARAM_FL_NOARG, param_set_bool_enable_only, param_get_bool, nullptr};

module_param_cb(sig_enforce, &param_ops_bool_enable_only, &sig_enforce, 0644);

// modlen: the length without the marker; on return the signed length.
int mod_verify_sig(const void *mod, unsigned long *modlen)
{
	unsigned long len = *modlen;
	if (len <= sizeof(module_signature))
		return -EBADMSG;
	module_signature ms;
	memcpy(&ms, static_cast<const char *>(mod) + len - sizeof(ms), sizeof(ms));
	len -= sizeof(ms);
	unsigned long sig_len = __builtin_bswap32(ms.sig_len);
	if (sig_len >= len)
		return -EBADMSG;
	len -= sig_len;
	unsigned long ids = static_cast<unsigned long>(ms.signer_len) + ms.key_id_len;
	if (ids >= len)
		return -EBADMSG;
	len -= ids;
	*modlen = len;
	if (ms.algo != PKEY_ALGO_RSA || ms.id_type != PKEY_ID_X509 || ms.hash > HASH_ALGO_LAST_ACCEPTED ||
	    !hash_algo_name[ms.hash])
		return -ENOPKG;

	const char *p = static_cast<const char *>(mod) + len;
	KeyHolder key;
	key.key = request_asymmetric_key(p, ms.signer_len, reinterpret_cast<const u8 *>(p + ms.signer_len),
					 ms.key_id_len);
	if (IS_ERR(key.key)) {
		long err = PTR_ERR(key.key);
		key.key = nullptr;
		return static_cast<int>(err);
	}
	p += ids;

	SigHolder sig;
	sig.sig = mod_make_digest(static_cast<enum hash_algo>(ms.hash), mod, len);
	if (IS_ERR(sig.sig)) {
		long err = PTR_ERR(sig.sig);
		sig.sig = nullptr;
		return static_cast<int>(err);
	}

	// The signature: a big-endian 16-bit length and that many bytes.
	const u8 *sp = reinterpret_cast<const u8 *>(p);
	if (sig_len < 3)
		return -EBADMSG;
	const unsigned long n = static_cast<unsigned long>(sp[0]) << 8 | sp[1];
	if (n != sig_len - 2)
		return -EBADMSG;
	gcry_mpi_t s = nullptr;
	if (gcry_mpi_scan(&s, GCRYMPI_FMT_USG, sp + 2, n, nullptr))
		return -ENOMEM;
	sig.sig->mpi[0] = s;
	sig.sig->nr_mpi = 1;
	return verify_signature(key.key, sig.sig);
}

} // extern "C"
