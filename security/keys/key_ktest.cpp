// Reserving payload bytes: the owner's byte count moves with the key's
// charge, and a length the key's 16-bit fields cannot hold is refused
// instead of being stored cut (which would return too little quota when
// the key is freed).
#include "internal.h"

#include <varno/cred.h>
#include <varno/ktest.h>
#include <varno/scope_exit.h>

namespace {

int owner_bytes(struct key_user *user)
{
	SpinLockGuard guard(user->lock);
	return user->qnbytes;
}

} // namespace

KTEST(keys, payload_reserve_moves_the_charge_and_refuses_what_cannot_be_held)
{
	const struct cred *cred = current_cred();
	// An owner of its own, so that no other key's charge or collection
	// moves the counts the test reads.
	const kuid_t owner = KUIDT_INIT(4242);
	// The raised limits and the keys (with their charge) are given back on
	// every exit, a failed assertion included, so later tests see the
	// limits and counts they expect.
	unsigned saved_maxbytes = key_quota_root_maxbytes, saved_maxbytes_user = key_quota_maxbytes;
	key_quota_root_maxbytes = key_quota_maxbytes = 2147483647U;
	ScopeExit restore_limits([=] {
		key_quota_root_maxbytes = saved_maxbytes;
		key_quota_maxbytes = saved_maxbytes_user;
	});

	struct key *charged = key_alloc(&key_type_user, "ktest-reserve", owner, cred->fsgid, cred,
					KEY_POS_ALL, KEY_ALLOC_IN_QUOTA);
	KT_ASSERT(!IS_ERR(charged));
	ScopeExit put_charged([charged] { key_put(charged); });
	struct key *free_key = key_alloc(&key_type_user, "ktest-reserve-free", owner, cred->fsgid, cred,
					 KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
	KT_ASSERT(!IS_ERR(free_key));
	ScopeExit put_free_key([free_key] { key_put(free_key); });

	struct key_user *user = charged->user;
	int before = owner_bytes(user);
	unsigned short quotalen = charged->quotalen;
	KT_EXPECT_EQ(key_payload_reserve(charged, 100), 0);
	KT_EXPECT_EQ(owner_bytes(user), before + 100);
	KT_EXPECT_EQ(static_cast<unsigned>(charged->quotalen), quotalen + 100U);

	const struct {
		struct key *key;
		size_t datalen;
	} refused[] = {
		// Past the 16-bit datalen.
		{charged, 65536},
		{free_key, 70000},
		// datalen fits, but the charge with the description would not.
		{charged, 65535},
	};
	for (const auto &c : refused) {
		unsigned short datalen = c.key->datalen;
		int bytes = owner_bytes(user);
		KT_EXPECT_EQ(key_payload_reserve(c.key, c.datalen), -EDQUOT);
		KT_EXPECT_EQ(c.key->datalen, datalen);
		KT_EXPECT_EQ(owner_bytes(user), bytes);
	}

	KT_EXPECT_EQ(key_payload_reserve(charged, 0), 0);
	KT_EXPECT_EQ(owner_bytes(user), before);
	KT_EXPECT_EQ(charged->quotalen, quotalen);
}
