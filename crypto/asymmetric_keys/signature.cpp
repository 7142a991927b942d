// Signature checks through asymmetric keys, for the key's subtype to do.
#include <crypto/public_key.h>
#include <keys/asymmetric.h>
#include <varno/errno.h>
#include <varno/export.h>

extern "C" int verify_signature(const struct key *key, const struct public_key_signature *sig)
{
	if (key->type != &key_type_asymmetric)
		return -EINVAL;
	const struct asymmetric_key_subtype *subtype = asymmetric_key_subtype(key);
	if (!subtype || !key->payload.data)
		return -EINVAL;
	if (!subtype->verify_signature)
		return -ENOTSUPP;
	return subtype->verify_signature(key, sig);
}
EXPORT_SYMBOL_GPL(verify_signature);
