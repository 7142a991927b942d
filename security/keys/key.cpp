// Keys: allocation, serial numbers, quotas, the type registry, the
// permission model and the key's life (instantiate, reject, update, revoke,
// invalidate, expire). Keys are freed only by the collector (gc.cpp).
#include "internal.h"

#include <varno/scope_exit.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/sprintf.h>

#include <varno/cred.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/wait.h>

extern "C" {
struct rb_root key_serial_tree = RB_ROOT;
DEFINE_SPINLOCK(key_serial_lock);
struct rb_root key_user_tree = RB_ROOT;
DEFINE_SPINLOCK(key_user_lock);
DEFINE_MUTEX(key_construction_mutex);

unsigned key_quota_maxkeys = 200, key_quota_maxbytes = 20000;
unsigned key_quota_root_maxkeys = 200, key_quota_root_maxbytes = 20000;

// User 0's record, present from boot; its counts stand for the two user
// keyrings made at start-up and the reference the tree holds.
struct key_user root_key_user = {
	.node = {},
	.cons_lock = __MUTEX_INITIALIZER(root_key_user.cons_lock),
	.lock = __SPIN_LOCK_UNLOCKED(root_key_user.lock),
	.usage = ATOMIC_INIT(3),
	.nkeys = ATOMIC_INIT(2),
	.nikeys = ATOMIC_INIT(2),
	.uid = GLOBAL_ROOT_UID,
	.qnkeys = 0,
	.qnbytes = 0,
};
}

static struct kmem_cache *key_jar;
static LIST_HEAD(key_types_list);
static DECLARE_RWSEM(key_types_sem);

extern "C" long key_now(void)
{
	return static_cast<long>(get_seconds());
}

extern "C" unsigned key_user_maxkeys(const struct key_user *user)
{
	return uid_eq(user->uid, GLOBAL_ROOT_UID) ? key_quota_root_maxkeys : key_quota_maxkeys;
}

extern "C" unsigned key_user_maxbytes(const struct key_user *user)
{
	return uid_eq(user->uid, GLOBAL_ROOT_UID) ? key_quota_root_maxbytes : key_quota_maxbytes;
}

// ---------------------------------------------------------------- owners

extern "C" struct key_user *key_user_lookup(kuid_t uid)
{
	struct key_user *candidate = nullptr;
	for (;;) {
		{
			SpinLockGuard guard(key_user_lock);
			struct rb_node **p = &key_user_tree.rb_node, *parent = nullptr;
			while (*p) {
				parent = *p;
				auto *user = rb_entry(parent, struct key_user, node);
				if (uid_lt(uid, user->uid)) {
					p = &(*p)->rb_left;
				} else if (uid_lt(user->uid, uid)) {
					p = &(*p)->rb_right;
				} else {
					atomic_inc(&user->usage);
					kfree(candidate);
					return user;
				}
			}
			if (candidate) {
				rb_link_node(&candidate->node, parent, p);
				rb_insert_color(&candidate->node, &key_user_tree);
				return candidate;
			}
		}
		candidate = static_cast<struct key_user *>(kzalloc(sizeof(*candidate), GFP_KERNEL));
		if (!candidate)
			return nullptr;
		atomic_set(&candidate->usage, 1);
		mutex_init(&candidate->cons_lock);
		spin_lock_init(&candidate->lock);
		candidate->uid = uid;
	}
}

extern "C" void key_user_put(struct key_user *user)
{
	{
		SpinLockGuard guard(key_user_lock);
		if (!atomic_dec_and_test(&user->usage))
			return;
		rb_erase(&user->node, &key_user_tree);
	}
	kfree(user);
}

// ---------------------------------------------------------------- serials

// Gives the key a free serial and enters it in the tree.
static void key_alloc_serial(struct key *key)
{
	u32 bits;
	do {
		get_random_bytes(&bits, sizeof(bits));
		key->serial = key_serial_from_random(bits);
	} while (key->serial < 0);

	SpinLockGuard guard(key_serial_lock);
	for (;;) {
		struct rb_node **p = &key_serial_tree.rb_node, *parent = nullptr;
		struct key *taken = nullptr;
		while (*p) {
			parent = *p;
			auto *xkey = rb_entry(parent, struct key, serial_node);
			if (key->serial < xkey->serial) {
				p = &(*p)->rb_left;
			} else if (key->serial > xkey->serial) {
				p = &(*p)->rb_right;
			} else {
				taken = xkey;
				break;
			}
		}
		if (!taken) {
			rb_link_node(&key->serial_node, parent, p);
			rb_insert_color(&key->serial_node, &key_serial_tree);
			return;
		}
		// Step past the run of taken serials that follows.
		for (;;) {
			key->serial = key_serial_next(key->serial);
			if (key->serial == KEY_SERIAL_FIRST)
				break;
			struct rb_node *next = rb_next(&taken->serial_node);
			if (!next)
				break;
			taken = rb_entry(next, struct key, serial_node);
			if (key->serial < taken->serial)
				break;
		}
	}
}

// ---------------------------------------------------------------- types

extern "C" struct key_type *key_type_lookup(const char *type)
{
	down_read(&key_types_sem);
	struct key_type *ktype;
	list_for_each_entry(ktype, &key_types_list, link) {
		if (strcmp(ktype->name, type) == 0)
			return ktype; // key_types_sem stays held for reading: key_type_put
	}
	up_read(&key_types_sem);
	return ERR_PTR<struct key_type>(-ENOKEY);
}

extern "C" void key_type_put(struct key_type *)
{
	up_read(&key_types_sem);
}

extern "C" int register_key_type(struct key_type *ktype)
{
	memset(&ktype->lock_class, 0, sizeof(ktype->lock_class));
	WriteSemGuard guard(key_types_sem);
	struct key_type *p;
	list_for_each_entry(p, &key_types_list, link) {
		if (strcmp(p->name, ktype->name) == 0)
			return -EEXIST;
	}
	list_add(&ktype->link, &key_types_list);
	pr_notice("Key type %s registered\n", ktype->name);
	return 0;
}
EXPORT_SYMBOL(register_key_type);

extern "C" void unregister_key_type(struct key_type *ktype)
{
	// The semaphore is handed from writer to reader: the collector strips
	// the type's keys while no one can register or look it up.
	down_write(&key_types_sem);
	list_del_init(&ktype->link);
	downgrade_write(&key_types_sem);
	key_gc_keytype(ktype);
	pr_notice("Key type %s unregistered\n", ktype->name);
	up_read(&key_types_sem);
}
EXPORT_SYMBOL(unregister_key_type);

// ---------------------------------------------------------------- allocation

// Charges one key of `quotalen` bytes to the owner; false when over quota.
static bool key_quota_charge(struct key_user *user, unsigned quotalen, bool check)
{
	SpinLockGuard guard(user->lock);
	if (check && !key_quota_allows(user->qnkeys, user->qnbytes, quotalen, key_user_maxkeys(user),
				       key_user_maxbytes(user)))
		return false;
	user->qnkeys++;
	user->qnbytes += quotalen;
	return true;
}

static void key_quota_uncharge(struct key_user *user, unsigned quotalen)
{
	SpinLockGuard guard(user->lock);
	user->qnkeys--;
	user->qnbytes -= quotalen;
}

extern "C" struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid,
				 const struct cred *cred, key_perm_t perm, unsigned long flags)
{
	if (!desc || !*desc)
		return ERR_PTR<struct key>(-EINVAL);
	if (type->vet_description) {
		int ret = type->vet_description(desc);
		if (ret < 0)
			return ERR_PTR<struct key>(ret);
	}
	size_t desclen = strlen(desc);
	unsigned quotalen = static_cast<unsigned>(desclen + 1 + type->def_datalen);

	struct key_user *user = key_user_lookup(uid);
	if (!user)
		return ERR_PTR<struct key>(-ENOMEM);

	bool charged = !(flags & KEY_ALLOC_NOT_IN_QUOTA);
	if (charged && !key_quota_charge(user, quotalen, !(flags & KEY_ALLOC_QUOTA_OVERRUN))) {
		key_user_put(user);
		return ERR_PTR<struct key>(-EDQUOT);
	}

	auto *key = static_cast<struct key *>(kmem_cache_zalloc(key_jar, GFP_KERNEL));
	char *description = key ? static_cast<char *>(kmemdup(desc, desclen + 1, GFP_KERNEL)) : nullptr;
	if (!description) {
		if (key)
			kmem_cache_free(key_jar, key);
		if (charged)
			key_quota_uncharge(user, quotalen);
		key_user_put(user);
		return ERR_PTR<struct key>(-ENOMEM);
	}

	atomic_set(&key->usage, 1);
	init_rwsem(&key->sem);
	key->index_key.type = type;
	key->index_key.description = description;
	key->index_key.desc_len = desclen;
	key->user = user;
	key->quotalen = static_cast<unsigned short>(quotalen);
	key->datalen = static_cast<unsigned short>(type->def_datalen);
	key->uid = uid;
	key->gid = gid;
	key->perm = perm;
	if (charged)
		key->flags |= 1UL << KEY_FLAG_IN_QUOTA;
	if (flags & KEY_ALLOC_TRUSTED)
		key->flags |= 1UL << KEY_FLAG_TRUSTED;

	int ret = security_key_alloc(key, cred, flags);
	if (ret < 0) {
		kfree(description);
		kmem_cache_free(key_jar, key);
		if (charged)
			key_quota_uncharge(user, quotalen);
		key_user_put(user);
		return ERR_PTR<struct key>(ret);
	}

	atomic_inc(&user->nkeys);
	key_alloc_serial(key);
	return key;
}
EXPORT_SYMBOL(key_alloc);

extern "C" int key_payload_reserve(struct key *key, size_t datalen)
{
	// datalen and quotalen are 16 bits wide: a length they cannot hold is
	// refused, since stored cut it would hand back less quota than was
	// charged when the key is freed.
	constexpr size_t length_max = USHRT_MAX;
	static_assert(sizeof(key::datalen) == 2 && sizeof(key::quotalen) == 2);
	if (datalen > length_max)
		return -EDQUOT;
	int delta = static_cast<int>(datalen) - key->datalen;
	if (delta != 0 && test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
		SpinLockGuard guard(key->user->lock);
		if (delta > 0 && (key->quotalen + static_cast<size_t>(delta) > length_max ||
				  !key_quota_bytes_allow(key->user->qnbytes, static_cast<unsigned>(delta),
							 key_user_maxbytes(key->user))))
			return -EDQUOT;
		key->user->qnbytes += delta;
		key->quotalen = static_cast<unsigned short>(key->quotalen + delta);
	}
	key->datalen = static_cast<unsigned short>(datalen);
	return 0;
}
EXPORT_SYMBOL(key_payload_reserve);

// Called by the collector for a key no one refers to any more: its quota
// goes back to its owner and its memory is freed.
extern "C" void key_free_on_gc(struct key *key)
{
	security_key_free(key);
	if (test_bit(KEY_FLAG_IN_QUOTA, &key->flags))
		key_quota_uncharge(key->user, key->quotalen);
	atomic_dec(&key->user->nkeys);
	if (test_bit(KEY_FLAG_INSTANTIATED, &key->flags))
		atomic_dec(&key->user->nikeys);
	if (key->type->destroy)
		key->type->destroy(key);
	key_user_put(key->user);
	kfree(key->description);
	kmem_cache_free(key_jar, key);
}

// ---------------------------------------------------------------- instantiation

static void key_wake_construction_waiters(struct key *key, bool awaken)
{
	if (awaken)
		wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
}

// Instantiates a key not yet instantiated; key_construction_mutex held.
static int __key_instantiate_and_link_locked(struct key *key, struct key_preparsed_payload *prep,
					     struct key *keyring, struct key *authkey,
					     struct assoc_array_edit **edit, bool *awaken)
{
	lockdep_assert_held(&key_construction_mutex);
	BUG_ON(!mutex_is_locked(&key_construction_mutex));
	if (test_bit(KEY_FLAG_INSTANTIATED, &key->flags))
		return -EBUSY;
	int ret = key->type->instantiate(key, prep);
	if (ret != 0)
		return ret;
	atomic_inc(&key->user->nikeys);
	set_bit(KEY_FLAG_INSTANTIATED, &key->flags);
	if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags))
		*awaken = true;
	if (keyring)
		__key_link(key, edit);
	if (authkey)
		key_revoke(authkey);
	return 0;
}

extern "C" int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
					struct key *authkey)
{
	struct key_preparsed_payload prep = {};
	prep.data = data;
	prep.datalen = datalen;
	prep.quotalen = key->type->def_datalen;
	prep.trusted = test_bit(KEY_FLAG_TRUSTED, &key->flags);
	if (key->type->preparse) {
		int ret = key->type->preparse(&prep);
		if (ret < 0)
			return ret;
	}
	struct assoc_array_edit *edit = nullptr;
	int ret = 0;
	if (keyring)
		ret = __key_link_begin(keyring, &key->index_key, &edit);
	bool awaken = false;
	if (ret == 0) {
		if (keyring)
			ret = __key_link_check_live_key(keyring, key);
		if (ret == 0) {
			MutexGuard guard(key_construction_mutex);
			ret = __key_instantiate_and_link_locked(key, &prep, keyring, authkey, &edit, &awaken);
		}
		key_wake_construction_waiters(key, awaken);
		if (keyring)
			__key_link_end(keyring, &key->index_key, edit);
	}
	if (key->type->preparse && key->type->free_preparse)
		key->type->free_preparse(&prep);
	return ret;
}
EXPORT_SYMBOL(key_instantiate_and_link);

extern "C" int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring,
				   struct key *authkey)
{
	struct assoc_array_edit *edit = nullptr;
	int link_ret = 0;
	if (keyring)
		link_ret = __key_link_begin(keyring, &key->index_key, &edit);
	int ret = -EBUSY;
	bool awaken = false;
	{
		MutexGuard guard(key_construction_mutex);
		if (!test_bit(KEY_FLAG_INSTANTIATED, &key->flags)) {
			atomic_inc(&key->user->nikeys);
			key->type_data.reject_error = -static_cast<int>(error);
			smp_wmb();
			set_bit(KEY_FLAG_NEGATIVE, &key->flags);
			set_bit(KEY_FLAG_INSTANTIATED, &key->flags);
			long now = key_now();
			key->expiry = now + timeout;
			key_schedule_gc(key->expiry + key_gc_delay);
			if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags))
				awaken = true;
			ret = 0;
			if (keyring && link_ret == 0)
				__key_link(key, &edit);
			if (authkey)
				key_revoke(authkey);
		}
	}
	if (keyring && link_ret == 0)
		__key_link_end(keyring, &key->index_key, edit);
	key_wake_construction_waiters(key, awaken);
	return ret == 0 ? link_ret : ret;
}
EXPORT_SYMBOL(key_reject_and_link);

// ---------------------------------------------------------------- update

// Runs the type's update on a key under its semaphore.
static int __key_update(struct key *key, struct key_preparsed_payload *prep)
{
	WriteSemGuard guard(key->sem);
	int ret = key->type->update(key, prep);
	if (ret == 0)
		clear_bit(KEY_FLAG_NEGATIVE, &key->flags);
	return ret;
}

extern "C" int key_update(key_ref_t key_ref, const void *payload, size_t plen)
{
	struct key *key = key_ref_to_ptr(key_ref);
	int ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);
	if (ret < 0)
		return ret;
	if (!key->type->update)
		return -EOPNOTSUPP;
	struct key_preparsed_payload prep = {};
	prep.data = payload;
	prep.datalen = plen;
	prep.quotalen = key->type->def_datalen;
	if (key->type->preparse) {
		ret = key->type->preparse(&prep);
		if (ret < 0)
			return ret;
	}
	ret = __key_update(key, &prep);
	if (key->type->preparse && key->type->free_preparse)
		key->type->free_preparse(&prep);
	return ret;
}
EXPORT_SYMBOL(key_update);

extern "C" key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
					  const void *payload, size_t plen, key_perm_t perm, unsigned long flags)
{
	auto error = [](long err) { return ERR_PTR<__key_reference_with_attributes>(err); };
	struct key_type *ktype = key_type_lookup(type);
	if (IS_ERR(ktype))
		return error(-ENODEV);
	// Released last, after the payload and the keyring edit.
	ScopeExit put_type([&] { key_type_put(ktype); });

	struct key *keyring = key_ref_to_ptr(keyring_ref);
	struct key_preparsed_payload prep = {};
	struct keyring_index_key index_key = {ktype, description, 0};
	struct assoc_array_edit *edit = nullptr;

	if (!ktype->match || !ktype->instantiate || (!description && !ktype->preparse))
		return error(-EINVAL);
	if (keyring->type != &key_type_keyring)
		return error(-ENOTDIR);

	prep.data = payload;
	prep.datalen = plen;
	prep.quotalen = ktype->def_datalen;
	prep.trusted = flags & KEY_ALLOC_TRUSTED;
	ScopeExit free_prep([&] {
		if (ktype->preparse && ktype->free_preparse)
			ktype->free_preparse(&prep);
	});
	if (ktype->preparse) {
		int ret = ktype->preparse(&prep);
		if (ret < 0)
			return error(ret);
		if (!index_key.description)
			index_key.description = prep.description;
	}
	// A type's proposal counts as none when empty: every index key has a
	// description (the keyring's index and key_alloc rely on it).
	if (!index_key.description || !*index_key.description)
		return error(-EINVAL);
	index_key.desc_len = strlen(index_key.description);

	if (!prep.trusted && test_bit(KEY_FLAG_TRUSTED_ONLY, &keyring->flags))
		return error(-EPERM);
	if (prep.trusted)
		flags |= KEY_ALLOC_TRUSTED;

	int ret = __key_link_begin(keyring, &index_key, &edit);
	if (ret < 0)
		return error(ret);
	ScopeExit link_end([&] { __key_link_end(keyring, &index_key, edit); });
	ret = key_task_permission(keyring_ref, current_cred(), KEY_NEED_WRITE);
	if (ret < 0)
		return error(ret);

	if (ktype->update) {
		key_ref_t existing = find_key_to_update(keyring_ref, &index_key);
		if (existing) {
			// The keyring is left alone: its edit ends before the update.
			link_end.release();
			__key_link_end(keyring, &index_key, edit);
			struct key *key = key_ref_to_ptr(existing);
			ret = key_task_permission(existing, current_cred(), KEY_NEED_WRITE);
			if (ret == 0)
				ret = __key_update(key, &prep);
			if (ret < 0) {
				key_put(key);
				return error(ret);
			}
			return existing;
		}
	}

	if (perm == static_cast<key_perm_t>(-1)) {
		perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
		if (ktype->read)
			perm |= KEY_POS_READ;
		if (ktype == &key_type_keyring || ktype->update)
			perm |= KEY_POS_WRITE;
	}

	const struct cred *cred = current_cred();
	struct key *key = key_alloc(ktype, index_key.description, cred->fsuid, cred->fsgid, cred, perm, flags);
	if (IS_ERR(key))
		return error(PTR_ERR(key));
	ret = __key_link_check_live_key(keyring, key);
	bool awaken = false;
	if (ret == 0) {
		MutexGuard guard(key_construction_mutex);
		ret = __key_instantiate_and_link_locked(key, &prep, keyring, nullptr, &edit, &awaken);
	}
	if (ret < 0) {
		key_put(key);
		return error(ret);
	}
	return make_key_ref(key, is_key_possessed(keyring_ref));
}
EXPORT_SYMBOL(key_create_or_update);

// ---------------------------------------------------------------- revoke, invalidate, timeout

extern "C" void key_revoke(struct key *key)
{
	WriteSemGuard guard(key->sem);
	if (!test_and_set_bit(KEY_FLAG_REVOKED, &key->flags) && key->type->revoke)
		key->type->revoke(key);
	long now = key_now();
	if (key->revoked_at == 0 || key->revoked_at > now) {
		key->revoked_at = now;
		key_schedule_gc(key->revoked_at + key_gc_delay);
	}
}
EXPORT_SYMBOL(key_revoke);

extern "C" void key_invalidate(struct key *key)
{
	if (test_bit(KEY_FLAG_INVALIDATED, &key->flags))
		return;
	WriteSemGuard guard(key->sem);
	if (!test_and_set_bit(KEY_FLAG_INVALIDATED, &key->flags))
		key_schedule_gc_links();
}
EXPORT_SYMBOL(key_invalidate);

extern "C" void key_set_timeout(struct key *key, unsigned timeout)
{
	WriteSemGuard guard(key->sem);
	long expiry = 0;
	if (timeout > 0)
		expiry = key_now() + timeout;
	key->expiry = expiry;
	key_schedule_gc(key->expiry + key_gc_delay);
}
EXPORT_SYMBOL(key_set_timeout);

// ---------------------------------------------------------------- references

extern "C" void key_put(struct key *key)
{
	if (key && atomic_dec_and_test(&key->usage))
		schedule_work(&key_gc_work);
}
EXPORT_SYMBOL(key_put);

extern "C" struct key *key_lookup(key_serial_t id)
{
	SpinLockGuard guard(key_serial_lock);
	struct rb_node *n = key_serial_tree.rb_node;
	while (n) {
		auto *key = rb_entry(n, struct key, serial_node);
		if (id < key->serial) {
			n = n->rb_left;
		} else if (id > key->serial) {
			n = n->rb_right;
		} else {
			// A key whose last reference is gone waits for the collector.
			if (!atomic_inc_not_zero(&key->usage))
				return ERR_PTR<struct key>(-ENOKEY);
			return key;
		}
	}
	return ERR_PTR<struct key>(-ENOKEY);
}

// ---------------------------------------------------------------- permission

extern "C" int key_task_permission(const key_ref_t key_ref, const struct cred *cred, key_perm_t perm)
{
	struct key *key = key_ref_to_ptr(key_ref);
	key_perm_t kperm;
	if (uid_eq(key->uid, cred->fsuid)) {
		kperm = key->perm >> 16;
	} else if (gid_valid(key->gid) && (key->perm & 0x0000ff00)) {
		bool member = gid_eq(key->gid, cred->fsgid) ||
			      (cred->group_info && groups_search(cred->group_info, key->gid));
		kperm = member ? key->perm >> 8 : key->perm;
	} else {
		kperm = key->perm;
	}
	if (is_key_possessed(key_ref))
		kperm |= key->perm >> 24;
	kperm &= perm & KEY_NEED_ALL;
	if (kperm != perm)
		return -EACCES;
	return security_key_permission(key_ref, cred, perm);
}
EXPORT_SYMBOL(key_task_permission);

extern "C" int key_validate(const struct key *key)
{
	unsigned long flags = READ_ONCE(key->flags);
	if (flags & (1UL << KEY_FLAG_INVALIDATED))
		return -ENOKEY;
	if (flags & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_DEAD)))
		return -EKEYREVOKED;
	long expiry = READ_ONCE(key->expiry);
	if (expiry && key_now() >= expiry)
		return -EKEYEXPIRED;
	return 0;
}
EXPORT_SYMBOL(key_validate);

// ---------------------------------------------------------------- start-up

// The type keys of an unregistered type take on; no operations.
extern "C" {
struct key_type key_type_dead = {.name = "dead"};
}

extern "C" void __init key_init(void)
{
	key_jar = kmem_cache_create("key_jar", sizeof(struct key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	list_add_tail(&key_type_keyring.link, &key_types_list);
	list_add_tail(&key_type_dead.link, &key_types_list);
	list_add_tail(&key_type_user.link, &key_types_list);
	list_add_tail(&key_type_logon.link, &key_types_list);
	key_gc_init();
	rb_link_node(&root_key_user.node, nullptr, &key_user_tree.rb_node);
	rb_insert_color(&root_key_user.node, &key_user_tree);
}
