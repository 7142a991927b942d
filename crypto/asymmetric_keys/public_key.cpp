// The "public_key" subtype of asymmetric keys: a public key with the
// algorithm that verifies its signatures.
#include <crypto/public_key.h>
#include <gcrypt_mpi.h>
#include <keys/asymmetric.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>

extern "C" {

const char *const pkey_algo_name[PKEY_ALGO__LAST] = {"DSA", "RSA"};
EXPORT_SYMBOL_GPL(pkey_algo_name);

const char *const pkey_id_type_name[PKEY_ID_TYPE__LAST] = {"PGP", "X509"};
EXPORT_SYMBOL_GPL(pkey_id_type_name);

const char *const hash_algo_name[HASH_ALGO__LAST] = {
	"md4",    "md5",    "sha1",   "rmd160", "sha256", "sha384", "sha512", "sha224", "rmd128",
	"rmd256", "rmd320", "wp256",  "wp384",  "wp512",  "tgr128", "tgr160", "tgr192",
};
EXPORT_SYMBOL_GPL(hash_algo_name);

// No algorithm verifies DSA signatures.
const struct public_key_algorithm *const pkey_algo[PKEY_ALGO__LAST] = {nullptr, &RSA_public_key_algorithm};
EXPORT_SYMBOL_GPL(pkey_algo);

int public_key_verify_signature(const struct public_key *pk, const struct public_key_signature *sig)
{
	const struct public_key_algorithm *algo = pk->algo;
	if (!algo) {
		if (pk->pkey_algo >= PKEY_ALGO__LAST)
			return -ENOPKG;
		algo = pkey_algo[pk->pkey_algo];
		if (!algo)
			return -ENOPKG;
	}
	if (!algo->verify_signature)
		return -ENOTSUPP;
	if (sig->nr_mpi != algo->n_sig_mpi) {
		pr_debug("PKEY: Signature has %u MPI not %u\n", sig->nr_mpi, algo->n_sig_mpi);
		return -EINVAL;
	}
	return algo->verify_signature(pk, sig);
}
EXPORT_SYMBOL_GPL(public_key_verify_signature);

} // extern "C"

static void public_key_describe(const struct key *key, struct seq_file *m)
{
	auto *pk = static_cast<const struct public_key *>(key->payload.data);
	if (pk && pk->id_type < PKEY_ID_TYPE__LAST && pk->algo)
		seq_printf(m, "%s.%s", pkey_id_type_name[pk->id_type], pk->algo->name);
}

static void public_key_destroy(void *payload)
{
	auto *pk = static_cast<struct public_key *>(payload);
	if (!pk)
		return;
	for (gcry_mpi_t n : pk->mpi)
		gcry_mpi_release(n);
	kfree(pk);
}

static int public_key_verify_signature_2(const struct key *key, const struct public_key_signature *sig)
{
	return public_key_verify_signature(static_cast<const struct public_key *>(key->payload.data), sig);
}

extern "C" {
struct asymmetric_key_subtype public_key_subtype = {
	.owner = nullptr,
	.name = "public_key",
	.name_len = sizeof("public_key") - 1,
	.describe = public_key_describe,
	.destroy = public_key_destroy,
	.verify_signature = public_key_verify_signature_2,
};
EXPORT_SYMBOL_GPL(public_key_subtype);
}
