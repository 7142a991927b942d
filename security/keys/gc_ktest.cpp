// The key collector: an expired key loses its link once the collection
// delay has passed, and a key whose last reference is gone is freed with
// its quota returned to its owner.
#include "internal.h"

#include <varno/cred.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/slab.h>

namespace {

// Polls `done` every few ticks until it holds or a minute has passed: the
// state is what is waited for; the minute only keeps a broken collector
// from hanging the run.
template <typename Done>
bool wait_for_state(Done done)
{
	for (int i = 0; i < 60 * HZ / 5; i++) {
		if (done())
			return true;
		schedule_timeout_uninterruptible(5);
	}
	return done();
}

int owner_keys(const struct key_user *user)
{
	SpinLockGuard guard(const_cast<struct key_user *>(user)->lock);
	return user->qnkeys;
}

} // namespace

KTEST(keys, expired_key_collected_after_its_delay)
{
	unsigned saved_delay = key_gc_delay;
	key_gc_delay = 1;
	const struct cred *cred = current_cred();
	struct key *keyring = keyring_alloc("ktest-gc", cred->fsuid, cred->fsgid, cred, KEY_POS_ALL,
					    KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	KT_ASSERT(!IS_ERR(keyring));
	struct key *key = key_alloc(&key_type_user, "ktest-expiring", cred->fsuid, cred->fsgid, cred, KEY_POS_ALL,
				    KEY_ALLOC_IN_QUOTA);
	KT_ASSERT(!IS_ERR(key));
	struct key_user *owner = key->user;
	atomic_inc(&owner->usage); // kept to read the counts after the key is gone
	int charged_keys = owner_keys(owner);
	KT_ASSERT(key_instantiate_and_link(key, "payload", 7, keyring, nullptr) == 0);
	key_serial_t serial = key->serial;
	KT_EXPECT_EQ(keyring_link_count(keyring), 1UL);

	key_set_timeout(key, 1);
	key_put(key); // the keyring's link is now the only reference
	// Expired, it stays linked until the delay after expiry has passed,
	// then the collector removes the link.
	KT_EXPECT(wait_for_state([&] { return keyring_link_count(keyring) == 0; }));
	// Then the link's reference goes and the collector frees the key.
	KT_EXPECT(wait_for_state([&] {
		struct key *k = key_lookup(serial);
		if (IS_ERR(k))
			return PTR_ERR(k) == -ENOKEY;
		key_put(k);
		return false;
	}));
	KT_EXPECT(wait_for_state([&] { return owner_keys(owner) == charged_keys - 1; }));

	key_user_put(owner);
	key_put(keyring);
	key_gc_delay = saved_delay;
}

namespace {

int ktest_type_destroyed;

void ktest_type_destroy(struct key *key)
{
	kfree(key->payload.data);
	key->payload.data = nullptr;
	ktest_type_destroyed++;
}

struct key_type ktest_key_type = {
	.name = "ktest-type",
	.def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
	.instantiate = user_instantiate,
	.match = user_match,
	.destroy = ktest_type_destroy,
};

} // namespace

// Unregistering a type marks its keys dead, removes their links and
// destroys their payloads before it returns; the keys themselves live on
// under the "dead" type until their last reference goes.
KTEST(keys, unregistering_a_type_strips_its_keys)
{
	KT_ASSERT(register_key_type(&ktest_key_type) == 0);
	KT_EXPECT_EQ(register_key_type(&ktest_key_type), -EEXIST);
	struct key_type *found = key_type_lookup("ktest-type");
	KT_ASSERT(found == &ktest_key_type);
	key_type_put(found);

	const struct cred *cred = current_cred();
	struct key *keyring = keyring_alloc("ktest-dead", cred->fsuid, cred->fsgid, cred, KEY_POS_ALL,
					    KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	KT_ASSERT(!IS_ERR(keyring));
	struct key *key = key_alloc(&ktest_key_type, "doomed", cred->fsuid, cred->fsgid, cred, KEY_POS_ALL,
				    KEY_ALLOC_NOT_IN_QUOTA);
	KT_ASSERT(!IS_ERR(key));
	KT_ASSERT(key_instantiate_and_link(key, "data", 4, keyring, nullptr) == 0);
	KT_EXPECT_EQ(keyring_link_count(keyring), 1UL);

	ktest_type_destroyed = 0;
	unregister_key_type(&ktest_key_type);
	KT_EXPECT(test_bit(KEY_FLAG_DEAD, &key->flags));
	KT_EXPECT(key->type == &key_type_dead);
	KT_EXPECT_EQ(key->perm, 0U);
	KT_EXPECT_EQ(ktest_type_destroyed, 1);
	KT_EXPECT_EQ(keyring_link_count(keyring), 0UL);
	KT_EXPECT(IS_ERR(key_type_lookup("ktest-type")));
	KT_EXPECT_EQ(key_validate(key), -EKEYREVOKED);

	// A type with no keys left goes in one pass.
	KT_ASSERT(register_key_type(&ktest_key_type) == 0);
	unregister_key_type(&ktest_key_type);

	key_put(key);
	key_put(keyring);
}
