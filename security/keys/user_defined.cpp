// The "user" and "logon" key types: an opaque blob from user space or a
// kernel service; "user" keys can be read back, "logon" keys cannot.
#include "internal.h"

#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/sprintf.h>

#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

// The payload, replaced whole under the key's semaphore and freed after a
// grace period, since readers use RCU.
struct user_key_payload {
	struct callback_head rcu;
	unsigned short datalen;
	char data[];
};

constexpr size_t user_payload_max = 32767;

// A new payload holding prep's data, its size charged to key's owner;
// nullptr, with *err set, when the data is refused, memory is short or the
// owner's quota has no room.
struct user_key_payload *user_payload_build(struct key *key, const struct key_preparsed_payload *prep, int *err)
{
	size_t datalen = prep->datalen;
	if (datalen == 0 || datalen > user_payload_max || !prep->data) {
		*err = -EINVAL;
		return nullptr;
	}
	auto *upayload = static_cast<struct user_key_payload *>(kmalloc(sizeof(struct user_key_payload) + datalen, GFP_KERNEL));
	if (!upayload) {
		*err = -ENOMEM;
		return nullptr;
	}
	upayload->datalen = static_cast<unsigned short>(datalen);
	memcpy(upayload->data, prep->data, datalen);
	if (const int ret = key_payload_reserve(key, datalen); ret < 0) {
		kfree(upayload);
		*err = ret;
		return nullptr;
	}
	return upayload;
}

int user_update(struct key *key, struct key_preparsed_payload *prep)
{
	int ret;
	struct user_key_payload *upayload = user_payload_build(key, prep, &ret);
	if (!upayload)
		return ret;
	auto *old = static_cast<struct user_key_payload *>(key->payload.data);
	rcu_assign_pointer(key->payload.data, static_cast<void *>(upayload));
	key->expiry = 0;
	if (old)
		kfree_rcu(old, rcu);
	return 0;
}

bool user_match_fn(const struct key *key, const void *description)
{
	return strcmp(key->description, static_cast<const char *>(description)) == 0;
}

void user_revoke(struct key *key)
{
	auto *upayload = static_cast<struct user_key_payload *>(key->payload.data);
	key_payload_reserve(key, 0);
	if (upayload) {
		rcu_assign_pointer(key->payload.data, static_cast<void *>(nullptr));
		kfree_rcu(upayload, rcu);
	}
}

void user_destroy(struct key *key)
{
	kfree(key->payload.data);
}

long user_read(const struct key *key, char __user *buffer, size_t buflen)
{
	auto *upayload = static_cast<const struct user_key_payload *>(key->payload.data);
	if (!upayload)
		return -EKEYREVOKED;
	long ret = upayload->datalen;
	if (buffer && buflen > 0) {
		size_t n = buflen < upayload->datalen ? buflen : upayload->datalen;
		if (copy_to_user(buffer, upayload->data, n) != 0)
			return -EFAULT;
	}
	return ret;
}

int logon_vet_description(const char *desc)
{
	const char *colon = strchr(desc, ':');
	return colon && colon != desc ? 0 : -EINVAL;
}

} // namespace

extern "C" int user_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	int ret;
	struct user_key_payload *upayload = user_payload_build(key, prep, &ret);
	if (!upayload)
		return ret;
	rcu_assign_pointer(key->payload.data, static_cast<void *>(upayload));
	return 0;
}

extern "C" bool user_match(const struct key *key, const void *description)
{
	return user_match_fn(key, description);
}

extern "C" void user_describe(const struct key *key, struct seq_file *m)
{
	seq_puts(m, key->description);
	if (test_bit(KEY_FLAG_INSTANTIATED, &key->flags) && !test_bit(KEY_FLAG_NEGATIVE, &key->flags))
		seq_printf(m, ": %u", key->datalen);
}

namespace {

// The user key type and its logon twin: one payload, set, updated,
// matched, revoked and destroyed alike. A logon key has a checked
// description and cannot be read back.
constexpr struct key_type user_key_type(const char *name, int (*vet_description)(const char *description),
					long (*read)(const struct key *key, char __user *buffer, size_t buflen))
{
	return {
		.name = name,
		.def_datalen = 0,
		.def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
		.vet_description = vet_description,
		.preparse = nullptr,
		.free_preparse = nullptr,
		.instantiate = user_instantiate,
		.update = user_update,
		.match = user_match,
		.revoke = user_revoke,
		.destroy = user_destroy,
		.describe = user_describe,
		.read = read,
		.request_key = nullptr,
		.link = {},
		.lock_class = nullptr,
	};
}

} // namespace

extern "C" {
constinit struct key_type key_type_user = user_key_type("user", nullptr, user_read);
constinit struct key_type key_type_logon = user_key_type("logon", logon_vet_description, nullptr);
}
