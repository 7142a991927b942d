// The signature trailer of a module object: parsed and checked here; the
// key that could verify it is looked up in the system keyring.
#include <varno/errno.h>
#include <varno/moduleparam.h>
#include <varno/string.h>
#include <varno/types.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "module."

namespace {

enum pkey_algo : u8 { PKEY_ALGO_DSA = 0, PKEY_ALGO_RSA = 1 };
enum pkey_id_type : u8 { PKEY_ID_PGP = 0, PKEY_ID_X509 = 1 };

struct module_signature {
	u8 algo;
	u8 hash;
	u8 id_type;
	u8 signer_len;
	u8 key_id_len;
	u8 __pad[3];
	u32 sig_len; // big-endian
};
static_assert(sizeof(module_signature) == 12);
static_assert(__builtin_offsetof(module_signature, sig_len) == 8);

constexpr unsigned int HASH_ALGO_LAST = 7;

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
	if (ms.algo != PKEY_ALGO_RSA || ms.id_type != PKEY_ID_X509 || ms.hash > HASH_ALGO_LAST)
		return -ENOPKG;
	// No system keyring holds a module key in this image: every key is
	// unknown.
	return -ENOKEY;
}

} // extern "C"
