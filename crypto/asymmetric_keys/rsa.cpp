// RSA signature verification with EMSA-PKCS1-v1_5 encoding.
#include "pkcs1_rules.h"

#include <crypto/public_key.h>
#include <gcrypt_mpi.h>
#include <varno/errno.h>
#include <varno/slab.h>

namespace {

// The DER DigestInfo prefixes of the PKCS#1 v1.5 encoding, by hash.
constexpr u8 md5_prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
			     0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr u8 sha1_prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
			      0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr u8 rmd160_prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24,
				0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
constexpr u8 sha256_prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr u8 sha384_prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr u8 sha512_prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
constexpr u8 sha224_prefix[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
static_assert(sizeof(md5_prefix) == 18 && sizeof(sha1_prefix) == 15 && sizeof(rmd160_prefix) == 15);
static_assert(sizeof(sha256_prefix) == 19 && sizeof(sha384_prefix) == 19 && sizeof(sha512_prefix) == 19 &&
	      sizeof(sha224_prefix) == 19);

template <size_t N> constexpr pkcs1::digest_info info(const u8 (&p)[N]) { return {p, N}; }

constexpr pkcs1::digest_info RSA_ASN1_templates[HASH_ALGO__LAST] = {
	[HASH_ALGO_MD4] = {},
	[HASH_ALGO_MD5] = info(md5_prefix),
	[HASH_ALGO_SHA1] = info(sha1_prefix),
	[HASH_ALGO_RIPE_MD_160] = info(rmd160_prefix),
	[HASH_ALGO_SHA256] = info(sha256_prefix),
	[HASH_ALGO_SHA384] = info(sha384_prefix),
	[HASH_ALGO_SHA512] = info(sha512_prefix),
	[HASH_ALGO_SHA224] = info(sha224_prefix),
};

// Frees a number on every way out.
struct MpiHolder {
	gcry_mpi_t m = nullptr;
	~MpiHolder() { gcry_mpi_release(m); }
};

int RSA_verify_signature(const struct public_key *key, const struct public_key_signature *sig)
{
	if (sig->pkey_hash_algo >= HASH_ALGO__LAST || !RSA_ASN1_templates[sig->pkey_hash_algo].prefix)
		return -ENOTSUPP;
	const pkcs1::digest_info &t = RSA_ASN1_templates[sig->pkey_hash_algo];
	gcry_mpi_t n = key->mpi[0], e = key->mpi[1], s = sig->mpi[0];
	size_t k = gcry_mpi_get_nbits(n);
	if (gcry_mpi_get_nbits(s) > k)
		return -EBADMSG;
	k = (k + 7) / 8;
	if (gcry_mpi_cmp_ui(s, 0) < 0 || gcry_mpi_cmp(s, n) >= 0)
		return -EBADMSG;

	MpiHolder m;
	m.m = gcry_mpi_new(static_cast<unsigned int>(k * 8));
	gcry_mpi_powm(m.m, s, e, n);
	// The encoding starts with 0x00 0x01: exactly 8k - 15 significant bits.
	if (gcry_mpi_get_nbits(m.m) != k * 8 - 15)
		return -ERANGE;
	size_t len = 0;
	if (gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &len, m.m))
		return -ENOMEM;
	if (len != k - 1)
		return -EBADMSG;
	u8 *em = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (!em)
		return -ENOMEM;
	int ret = -ENOMEM;
	if (!gcry_mpi_print(GCRYMPI_FMT_USG, em, len, &len, m.m))
		ret = pkcs1::check_encoding(em, k, t, sig->digest, sig->digest_size);
	kfree(em);
	return ret;
}

} // namespace

extern "C" const struct public_key_algorithm RSA_public_key_algorithm = {
	.name = "RSA",
	.n_pub_mpi = 2,
	.n_sec_mpi = 3,
	.n_sig_mpi = 1,
	.verify_signature = RSA_verify_signature,
};
