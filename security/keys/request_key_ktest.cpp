// Requesting keys through a type's own constructor: the waiting forms
// hand the auxiliary data to the constructor and return the finished key,
// the asynchronous forms return the key while its state may still be
// open, and the authorisation key made for a construction is described by
// the target's serial in hexadecimal with the fixed permission mask.
#include "internal.h"

#include <varno/cred.h>
#include <varno/ktest.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

struct constructor_log {
	int calls;
	bool op_is_create;
	bool authkey_described_by_target;
	key_perm_t authkey_perm;
};

constinit constructor_log ktest_constructed = {};

// Instantiates the key from the auxiliary string, or rejects it when
// there is none; in both cases the construction is completed here.
int ktest_request_actor(struct key_construction *cons, const char *op, void *aux)
{
	ktest_constructed.calls++;
	ktest_constructed.op_is_create = strcmp(op, "create") == 0;
	char desc[16];
	snprintf(desc, sizeof(desc), "%x", cons->key->serial);
	ktest_constructed.authkey_described_by_target = strcmp(cons->authkey->description, desc) == 0;
	ktest_constructed.authkey_perm = cons->authkey->perm;
	int ret = -ENOKEY;
	if (aux) {
		const char *data = static_cast<const char *>(aux);
		ret = key_instantiate_and_link(cons->key, data, strlen(data), nullptr, cons->authkey);
	}
	complete_request_key(cons, ret);
	return 0;
}

void ktest_request_destroy(struct key *key)
{
	kfree(key->payload.data);
}

struct key_type ktest_request_type = {
	.name = "ktest-request",
	.def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
	.instantiate = user_instantiate,
	.match = user_match,
	.destroy = ktest_request_destroy,
	.request_key = ktest_request_actor,
};

} // namespace

KTEST(keys, request_key_forms_construct_through_the_type_actor)
{
	KT_ASSERT(register_key_type(&ktest_request_type) == 0);
	// Unregistering strips every key of the type from the keyrings the
	// constructions linked them into, so later tests do not find them.
	ScopeExit unregister([] { unregister_key_type(&ktest_request_type); });

	// Nothing to construct with: nothing is created and the constructor
	// is not called.
	ktest_constructed = {};
	struct key *none = request_key_with_auxdata(&ktest_request_type, "ktest-absent", nullptr, 0, nullptr);
	KT_EXPECT(IS_ERR(none) && PTR_ERR(none) == -ENOKEY);
	KT_EXPECT_EQ(ktest_constructed.calls, 0);

	// The waiting form with auxiliary data returns the instantiated key.
	char aux[] = "payload";
	struct key *made = request_key_with_auxdata(&ktest_request_type, "ktest-made", "info", 4, aux);
	KT_ASSERT(!IS_ERR(made));
	ScopeExit put_made([made] { key_put(made); });
	KT_EXPECT_EQ(ktest_constructed.calls, 1);
	KT_EXPECT(ktest_constructed.op_is_create);
	KT_EXPECT(ktest_constructed.authkey_described_by_target);
	KT_EXPECT_EQ(ktest_constructed.authkey_perm, 0x0b010000U);
	KT_EXPECT(test_bit(KEY_FLAG_INSTANTIATED, &made->flags));
	KT_EXPECT(!test_bit(KEY_FLAG_USER_CONSTRUCT, &made->flags));
	KT_EXPECT(!test_bit(KEY_FLAG_NEGATIVE, &made->flags));
	KT_EXPECT_EQ(static_cast<size_t>(made->datalen), strlen(aux));

	// The asynchronous form returns the key even when the constructor
	// rejected it; the wait then reports the rejection.
	struct key *rejected = request_key_async(&ktest_request_type, "ktest-rejected", "info", 4);
	KT_ASSERT(!IS_ERR(rejected));
	ScopeExit put_rejected([rejected] { key_put(rejected); });
	KT_EXPECT(test_bit(KEY_FLAG_NEGATIVE, &rejected->flags));
	KT_EXPECT_EQ(wait_for_key_construction(rejected, false), -ENOKEY);

	// The waiting form turns the same rejection into an error.
	struct key *refused = request_key_with_auxdata(&ktest_request_type, "ktest-refused", "info", 4, nullptr);
	KT_EXPECT(IS_ERR(refused) && PTR_ERR(refused) == -ENOKEY);

	struct key *async_made = request_key_async_with_auxdata(&ktest_request_type, "ktest-async", "i", 1, aux);
	KT_ASSERT(!IS_ERR(async_made));
	ScopeExit put_async([async_made] { key_put(async_made); });
	KT_EXPECT_EQ(wait_for_key_construction(async_made, true), 0);
	KT_EXPECT_EQ(static_cast<size_t>(async_made->datalen), strlen(aux));
}
