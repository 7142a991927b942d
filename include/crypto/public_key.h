// Public keys and the signatures checked with them, as the asymmetric key
// type, the X.509 parser and module signature checks share them. Numbers
// are libgcrypt multi-precision integers.
#pragma once

#include <varno/types.h>

struct gcry_mpi;
struct key;
struct asymmetric_key_subtype;

enum pkey_algo : u8 { PKEY_ALGO_DSA = 0, PKEY_ALGO_RSA = 1, PKEY_ALGO__LAST };
enum pkey_id_type : u8 { PKEY_ID_PGP = 0, PKEY_ID_X509 = 1, PKEY_ID_TYPE__LAST };
enum hash_algo : u8 {
	HASH_ALGO_MD4 = 0,
	HASH_ALGO_MD5 = 1,
	HASH_ALGO_SHA1 = 2,
	HASH_ALGO_RIPE_MD_160 = 3,
	HASH_ALGO_SHA256 = 4,
	HASH_ALGO_SHA384 = 5,
	HASH_ALGO_SHA512 = 6,
	HASH_ALGO_SHA224 = 7,
	HASH_ALGO_RIPE_MD_128 = 8,
	HASH_ALGO_RIPE_MD_256 = 9,
	HASH_ALGO_RIPE_MD_320 = 10,
	HASH_ALGO_WP_256 = 11,
	HASH_ALGO_WP_384 = 12,
	HASH_ALGO_WP_512 = 13,
	HASH_ALGO_TGR_128 = 14,
	HASH_ALGO_TGR_160 = 15,
	HASH_ALGO_TGR_192 = 16,
	HASH_ALGO__LAST = 17,
};

struct public_key;
struct public_key_signature;

struct public_key_algorithm {
	const char *name;
	u8 n_pub_mpi; // numbers of the public key
	u8 n_sec_mpi; // numbers of the private key
	u8 n_sig_mpi; // numbers of a signature
	int (*verify_signature)(const struct public_key *key, const struct public_key_signature *sig);
};

struct public_key {
	const struct public_key_algorithm *algo;
	u8 capabilities;
	enum pkey_algo pkey_algo;
	enum pkey_id_type id_type;
	struct gcry_mpi *mpi[5]; // RSA: n, e, d, p, q
};

struct public_key_signature {
	u8 *digest;
	u8 digest_size;
	u8 nr_mpi;
	enum pkey_algo pkey_algo;
	enum hash_algo pkey_hash_algo;
	struct gcry_mpi *mpi[2]; // RSA: s
};

extern "C" {
extern const char *const pkey_algo_name[PKEY_ALGO__LAST];
extern const char *const pkey_id_type_name[PKEY_ID_TYPE__LAST];
extern const char *const hash_algo_name[HASH_ALGO__LAST];
extern const struct public_key_algorithm *const pkey_algo[PKEY_ALGO__LAST];
extern const struct public_key_algorithm RSA_public_key_algorithm;
extern struct asymmetric_key_subtype public_key_subtype;

// 0 when sig matches its digest under pk; -ENOPKG, -ENOTSUPP, -EINVAL,
// -EBADMSG, -EKEYREJECTED, -ERANGE or -ENOMEM otherwise.
int public_key_verify_signature(const struct public_key *pk, const struct public_key_signature *sig);
// The same through an asymmetric key: -EINVAL for another kind of key.
int verify_signature(const struct key *key, const struct public_key_signature *sig);
}
