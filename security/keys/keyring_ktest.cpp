// Keyring nesting: a search goes six keyrings below the one it starts in
// and no further, and linking a chain deeper than that is refused.
#include "internal.h"

#include <varno/cred.h>
#include <varno/ktest.h>
#include <varno/sprintf.h>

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
