// Keyrings: a search goes six keyrings below the one it starts in and no
// further, and linking a chain deeper than that is refused; a key whose
// type proposes an empty description is never linked; collection keeps a
// lone link to a keyring as a link.
#include "internal.h"

#include <varno/cred.h>
#include <varno/ktest.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

KTEST(keys, nested_search_depth_and_too_deep_link)
{
	constexpr int chain_len = 8;
	const struct cred *cred = current_cred();
	struct key *chain[chain_len] = {};
	struct key *held[chain_len] = {};
	char name[24];
	for (int i = 0; i < chain_len; i++) {
		snprintf(name, sizeof(name), "ktest-chain-%d", i);
		chain[i] = keyring_alloc(name, cred->fsuid, cred->fsgid, cred, KEY_POS_ALL | KEY_USR_ALL,
					 KEY_ALLOC_NOT_IN_QUOTA, i ? chain[i - 1] : nullptr);
		KT_ASSERT(!IS_ERR(chain[i]));
		snprintf(name, sizeof(name), "ktest-held-%d", i);
		held[i] = key_alloc(&key_type_user, name, cred->fsuid, cred->fsgid, cred, KEY_POS_ALL | KEY_USR_ALL,
				    KEY_ALLOC_NOT_IN_QUOTA);
		KT_ASSERT(!IS_ERR(held[i]));
		KT_ASSERT(key_instantiate_and_link(held[i], "x", 1, chain[i], nullptr) == 0);
	}
	// The seventh keyring's key is found from the first; the eighth's is not.
	key_ref_t found = keyring_search(make_key_ref(chain[0], true), &key_type_user, "ktest-held-6");
	KT_EXPECT(!IS_ERR(found) && key_ref_to_ptr(found) == held[6]);
	if (!IS_ERR(found))
		key_ref_put(found);
	found = keyring_search(make_key_ref(chain[0], true), &key_type_user, "ktest-held-7");
	KT_EXPECT_EQ(PTR_ERR(found), -EAGAIN);

	struct key *top = keyring_alloc("ktest-chain-top", cred->fsuid, cred->fsgid, cred, KEY_POS_ALL,
					KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	KT_ASSERT(!IS_ERR(top));
	KT_EXPECT_EQ(key_link(top, chain[0]), -ELOOP);
	KT_EXPECT_EQ(key_link(top, chain[1]), 0);
	KT_EXPECT_EQ(key_link(chain[7], chain[0]), -EDEADLK);
	KT_EXPECT_EQ(key_link(chain[0], chain[0]), -EDEADLK);

	key_put(top);
	for (int i = 0; i < chain_len; i++) {
		key_put(held[i]);
		key_put(chain[i]);
	}
}

namespace {

// A type that derives its description from the payload and, for a payload
// of "", proposes an empty one.
int proposing_preparse(struct key_preparsed_payload *prep)
{
	const char *text = static_cast<const char *>(prep->data);
	prep->description = static_cast<char *>(kmemdup(text, prep->datalen + 1, GFP_KERNEL));
	return prep->description ? 0 : -ENOMEM;
}

void proposing_free_preparse(struct key_preparsed_payload *prep)
{
	kfree(prep->description);
}

int proposing_instantiate(struct key *, struct key_preparsed_payload *)
{
	return 0;
}

struct key_type proposing_key_type = {
	.name = "ktest-proposing",
	.def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
	.preparse = proposing_preparse,
	.free_preparse = proposing_free_preparse,
	.instantiate = proposing_instantiate,
	.match = user_match,
};

} // namespace

// A description the type proposes is used when the caller gives none; an
// empty proposal counts as none and is refused before the keyring is
// touched (an index key without a description cannot be linked).
KTEST(keys, empty_proposed_description_is_refused)
{
	KT_ASSERT(register_key_type(&proposing_key_type) == 0);
	const struct cred *cred = current_cred();
	struct key *keyring = keyring_alloc("ktest-proposals", cred->fsuid, cred->fsgid, cred,
					    KEY_POS_ALL | KEY_USR_ALL, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	KT_ASSERT(!IS_ERR(keyring));
	key_ref_t ring_ref = make_key_ref(keyring, true);

	key_ref_t empty = key_create_or_update(ring_ref, "ktest-proposing", nullptr, "", 0,
					       static_cast<key_perm_t>(-1), KEY_ALLOC_NOT_IN_QUOTA);
	KT_EXPECT_EQ(PTR_ERR(empty), -EINVAL);
	KT_EXPECT_EQ(keyring_link_count(keyring), 0UL);

	key_ref_t named = key_create_or_update(ring_ref, "ktest-proposing", nullptr, "named", 5,
					       static_cast<key_perm_t>(-1), KEY_ALLOC_NOT_IN_QUOTA);
	KT_EXPECT(!IS_ERR(named));
	if (!IS_ERR(named)) {
		KT_EXPECT(strcmp(key_ref_to_ptr(named)->description, "named") == 0);
		key_ref_put(named);
	}
	KT_EXPECT_EQ(keyring_link_count(keyring), 1UL);

	key_put(keyring);
	unregister_key_type(&proposing_key_type);
}

// A keyring left by the collector with a single link, and that link to a
// keyring (whose pointer the keyring marks with bit 1), keeps it as an
// ordinary link: taken for part of the array's structure, it became the
// array's root and the linked keyring's usage and serial were overwritten.
KTEST(keys, collection_keeps_a_lone_link_to_a_keyring)
{
	const struct cred *cred = current_cred();
	struct key *outer = keyring_alloc("ktest-gc-outer", cred->fsuid, cred->fsgid, cred, KEY_POS_ALL,
					  KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	KT_ASSERT(!IS_ERR(outer));
	ScopeExit put_outer([outer] { key_put(outer); });
	struct key *inner = keyring_alloc("ktest-gc-inner", cred->fsuid, cred->fsgid, cred, KEY_POS_ALL,
					  KEY_ALLOC_NOT_IN_QUOTA, outer);
	KT_ASSERT(!IS_ERR(inner));
	ScopeExit put_inner([inner] { key_put(inner); });
	struct key *doomed = key_alloc(&key_type_user, "ktest-gc-doomed", cred->fsuid, cred->fsgid, cred, KEY_POS_ALL,
				       KEY_ALLOC_NOT_IN_QUOTA);
	KT_ASSERT(!IS_ERR(doomed));
	ScopeExit put_doomed([doomed] { key_put(doomed); });
	KT_ASSERT(key_instantiate_and_link(doomed, "x", 1, outer, nullptr) == 0);
	KT_ASSERT_EQ(keyring_link_count(outer), 2UL);
	const key_serial_t inner_serial = inner->serial;

	// The collector may reach the keyring first; either way one pass
	// leaves the lone link to the inner keyring.
	key_invalidate(doomed);
	keyring_gc(outer, key_now());
	KT_EXPECT_EQ(keyring_link_count(outer), 1UL);
	KT_EXPECT_EQ(inner->serial, inner_serial);
	KT_EXPECT(atomic_read(&inner->usage) > 0);
	struct key *found = key_lookup(inner_serial);
	KT_EXPECT(found == inner);
	if (!IS_ERR(found))
		key_put(found);
	// Linking it again replaces the link in place.
	KT_EXPECT_EQ(key_link(outer, inner), 0);
	KT_EXPECT_EQ(keyring_link_count(outer), 1UL);
	KT_EXPECT_EQ(key_unlink(outer, inner), 0);
	KT_EXPECT_EQ(keyring_link_count(outer), 0UL);
}
