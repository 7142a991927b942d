// Per-user accounting records: one per global user ID that has processes
// or credentials, found through a hash of 128 buckets.
#include <varno/cred.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/key.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/lockref.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {
constexpr unsigned int UIDHASH_BITS = 7;
constexpr unsigned int UIDHASH_SZ = 1u << UIDHASH_BITS;
constexpr unsigned int UIDHASH_MASK = UIDHASH_SZ - 1;

constexpr unsigned int uidhashfn(uid_t uid)
{
	return ((uid >> UIDHASH_BITS) + uid) & UIDHASH_MASK;
}
static_assert(uidhashfn(0) == 0 && uidhashfn(128) == 1 && uidhashfn(1000) == 111);
} // namespace

// Guards the buckets and the final drop of a record's count. Taken with
// interrupts off: the last reference may go from contexts that run with
// interrupts disabled (an RCU callback freeing credentials).
static DEFINE_SPINLOCK(uidhash_lock);
static struct hlist_head uidhash_table[UIDHASH_SZ];
static struct kmem_cache *uid_cachep;

extern "C" {
struct user_struct root_user = {
	.__count = ATOMIC_INIT(1),
	.processes = ATOMIC_INIT(1),
	.sigpending = ATOMIC_INIT(0),
	.inotify_watches = ATOMIC_INIT(0),
	.inotify_devs = ATOMIC_INIT(0),
	.fanotify_listeners = ATOMIC_INIT(0),
	.epoll_watches = ATOMIC64_INIT(0),
	.mq_bytes = 0,
	.locked_shm = 0,
	.uid_keyring = nullptr,
	.session_keyring = nullptr,
	.uidhash_node = {},
	.uid = GLOBAL_ROOT_UID,
	.locked_vm = ATOMIC64_INIT(0),
};
}

static struct hlist_head *uidhashentry(kuid_t uid)
{
	return &uidhash_table[uidhashfn(__kuid_val(uid))];
}

static struct user_struct *uid_hash_find_locked(kuid_t uid, struct hlist_head *hashent)
{
	lockdep_assert_held(&uidhash_lock);
	struct user_struct *user;
	hlist_for_each_entry(user, hashent, uidhash_node) {
		if (uid_eq(user->uid, uid)) {
			atomic_inc(&user->__count);
			return user;
		}
	}
	return nullptr;
}

extern "C" struct user_struct *find_user(kuid_t uid)
{
	SpinLockIrqSaveGuard guard(uidhash_lock);
	return uid_hash_find_locked(uid, uidhashentry(uid));
}

extern "C" void free_uid(struct user_struct *up)
{
	if (!up)
		return;
	{
		IrqSaveGuard irqs_off;
		// The final decrement takes the lock with it, so that no lookup
		// can find the record between the count reaching 0 and the
		// unhashing.
		if (!atomic_dec_and_lock(&up->__count, &uidhash_lock))
			return;
		SpinLockIrqsOffGuard guard(uidhash_lock, adopt_lock);
		hlist_del_init(&up->uidhash_node);
	}
	key_put(up->uid_keyring);
	key_put(up->session_keyring);
	kmem_cache_free(uid_cachep, up);
}
EXPORT_SYMBOL(free_uid);

extern "C" struct user_struct *alloc_uid(kuid_t uid)
{
	struct hlist_head *hashent = uidhashentry(uid);
	{
		SpinLockIrqGuard guard(uidhash_lock);
		if (struct user_struct *up = uid_hash_find_locked(uid, hashent))
			return up;
	}
	auto *new_user = static_cast<struct user_struct *>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL));
	if (!new_user)
		return nullptr;
	new_user->uid = uid;
	atomic_set(&new_user->__count, 1);
	INIT_HLIST_NODE(&new_user->uidhash_node);

	SpinLockIrqGuard guard(uidhash_lock);
	// Another task may have added the record while the lock was dropped.
	if (struct user_struct *up = uid_hash_find_locked(uid, hashent)) {
		kmem_cache_free(uid_cachep, new_user);
		return up;
	}
	hlist_add_head(&new_user->uidhash_node, hashent);
	return new_user;
}

extern "C" void __init uid_cache_init(void)
{
	uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0,
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	for (auto &head : uidhash_table)
		INIT_HLIST_HEAD(&head);
	SpinLockIrqGuard guard(uidhash_lock);
	hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
}

static int __init uid_hash_init(void)
{
	uid_cache_init();
	return 0;
}
core_initcall(uid_hash_init);
