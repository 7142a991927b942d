// AppArmor policy digests: a SHA-1 of the stream version and each
// profile's policy data, shown by the policy file system.
#include <crypto/hash.h>
#include <varno/crypto.h>
#include <varno/err.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/slab.h>

#include "apparmor.h"
#include "crypto.h"
#include "lib.h"
#include "policy.h"

namespace {

// Set once at late initialisation; read without a lock afterwards.
constinit struct crypto_shash *apparmor_tfm = nullptr;
constinit unsigned int apparmor_hash_size = 0;

} // namespace

extern "C" unsigned int aa_hash_size(void)
{
	return apparmor_hash_size;
}

extern "C" int aa_calc_profile_hash(struct aa_profile *profile, u32 version, void *start, size_t len)
{
	if (!apparmor_tfm)
		return 0;
	auto *hash = static_cast<unsigned char *>(kzalloc(apparmor_hash_size, GFP_KERNEL));
	const size_t desc_size = sizeof(struct shash_desc) + crypto_shash_descsize(apparmor_tfm);
	auto *desc = static_cast<struct shash_desc *>(kzalloc(desc_size, GFP_KERNEL));
	if (!hash || !desc) {
		kzfree(hash);
		kzfree(desc);
		return -ENOMEM;
	}
	desc->tfm = apparmor_tfm;
	desc->flags = 0;
	const u8 le_version[4] = {static_cast<u8>(version), static_cast<u8>(version >> 8),
				  static_cast<u8>(version >> 16), static_cast<u8>(version >> 24)};
	int error = crypto_shash_init(desc);
	if (!error)
		error = crypto_shash_update(desc, le_version, sizeof(le_version));
	if (!error)
		error = crypto_shash_update(desc, static_cast<const u8 *>(start), static_cast<unsigned int>(len));
	if (!error)
		error = crypto_shash_final(desc, hash);
	kzfree(desc);
	if (error) {
		kzfree(hash);
		return error;
	}
	profile->hash = hash;
	return 0;
}

extern "C" int __init init_profile_hash(void)
{
	if (!aa_initialized)
		return 0;
	struct crypto_shash *tfm = crypto_alloc_shash("sha1", 0, CRYPTO_ALG_ASYNC);
	if (IS_ERR(tfm)) {
		AA_ERROR("failed to setup profile sha1 hashing: %d\n", static_cast<int>(PTR_ERR(tfm)));
		return static_cast<int>(PTR_ERR(tfm));
	}
	apparmor_tfm = tfm;
	apparmor_hash_size = crypto_shash_digestsize(tfm);
	aa_info_message("AppArmor sha1 policy hashing enabled");
	return 0;
}
late_initcall(init_profile_hash);
