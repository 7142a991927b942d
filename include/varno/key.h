// Key retention: keys, key types, keyrings and the per-process keyrings.
#pragma once

#include <varno/compiler.h>
#include <varno/assoc_array.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rbtree.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/spinlock.h>
#include <varno/types.h>
#include <varno/uidgid.h>

struct key;
struct cred;
struct task_struct;
struct seq_file;
struct key_type;

typedef u32 key_perm_t;

// A key pointer whose bit 0 says the key was reached through the caller's
// own keyrings (it is possessed).
typedef struct __key_reference_with_attributes *key_ref_t;

static inline key_ref_t make_key_ref(const struct key *key, bool possession)
{
	return reinterpret_cast<key_ref_t>(reinterpret_cast<unsigned long>(key) | (possession ? 1UL : 0UL));
}
static inline struct key *key_ref_to_ptr(const key_ref_t key_ref)
{
	return reinterpret_cast<struct key *>(reinterpret_cast<unsigned long>(key_ref) & ~1UL);
}
static inline bool is_key_possessed(const key_ref_t key_ref)
{
	return reinterpret_cast<unsigned long>(key_ref) & 1UL;
}

// Permission bytes: possessor, user, group, other; six bits in each.
inline constexpr key_perm_t KEY_POS_VIEW = 0x01000000, KEY_POS_READ = 0x02000000, KEY_POS_WRITE = 0x04000000,
			    KEY_POS_SEARCH = 0x08000000, KEY_POS_LINK = 0x10000000, KEY_POS_SETATTR = 0x20000000,
			    KEY_POS_ALL = 0x3f000000;
inline constexpr key_perm_t KEY_USR_VIEW = 0x00010000, KEY_USR_READ = 0x00020000, KEY_USR_WRITE = 0x00040000,
			    KEY_USR_SEARCH = 0x00080000, KEY_USR_LINK = 0x00100000, KEY_USR_SETATTR = 0x00200000,
			    KEY_USR_ALL = 0x003f0000;
inline constexpr key_perm_t KEY_NEED_VIEW = 0x01, KEY_NEED_READ = 0x02, KEY_NEED_WRITE = 0x04,
			    KEY_NEED_SEARCH = 0x08, KEY_NEED_LINK = 0x10, KEY_NEED_SETATTR = 0x20, KEY_NEED_ALL = 0x3f;
// The two top bits of every byte are never valid.
inline constexpr key_perm_t KEY_PERM_UNDEF = 0xc0c0c0c0;

// Bit numbers of key->flags.
inline constexpr int KEY_FLAG_INSTANTIATED = 0, KEY_FLAG_DEAD = 1, KEY_FLAG_REVOKED = 2, KEY_FLAG_IN_QUOTA = 3,
		     KEY_FLAG_USER_CONSTRUCT = 4, KEY_FLAG_NEGATIVE = 5, KEY_FLAG_ROOT_CAN_CLEAR = 6,
		     KEY_FLAG_INVALIDATED = 7, KEY_FLAG_TRUSTED = 8, KEY_FLAG_TRUSTED_ONLY = 9;

// Allocation flags of key_alloc.
inline constexpr unsigned long KEY_ALLOC_IN_QUOTA = 0x0000, KEY_ALLOC_QUOTA_OVERRUN = 0x0001,
			       KEY_ALLOC_NOT_IN_QUOTA = 0x0002, KEY_ALLOC_TRUSTED = 0x0004;

// Special key IDs of lookup_user_key.
inline constexpr key_serial_t KEY_SPEC_THREAD_KEYRING = -1, KEY_SPEC_PROCESS_KEYRING = -2,
			      KEY_SPEC_SESSION_KEYRING = -3, KEY_SPEC_USER_KEYRING = -4,
			      KEY_SPEC_USER_SESSION_KEYRING = -5, KEY_SPEC_GROUP_KEYRING = -6,
			      KEY_SPEC_REQKEY_AUTH_KEY = -7, KEY_SPEC_REQUESTOR_KEYRING = -8;

// Values of cred->jit_keyring.
inline constexpr int KEY_REQKEY_DEFL_NO_CHANGE = -1, KEY_REQKEY_DEFL_DEFAULT = 0,
		     KEY_REQKEY_DEFL_THREAD_KEYRING = 1, KEY_REQKEY_DEFL_PROCESS_KEYRING = 2,
		     KEY_REQKEY_DEFL_SESSION_KEYRING = 3, KEY_REQKEY_DEFL_USER_KEYRING = 4,
		     KEY_REQKEY_DEFL_USER_SESSION_KEYRING = 5, KEY_REQKEY_DEFL_GROUP_KEYRING = 6,
		     KEY_REQKEY_DEFL_REQUESTOR_KEYRING = 7;

// The key type and description under which a keyring links a key.
struct keyring_index_key {
	struct key_type *type;
	const char *description;
	size_t desc_len;
};

// What one create, instantiate or update hands to the type.
struct key_preparsed_payload {
	char *description;
	void *type_data[2];
	void *payload;
	const void *data;
	size_t datalen;
	size_t quotalen;
	bool trusted;
};

typedef bool (*key_match_func_t)(const struct key *key, const void *match_data);
struct key_construction;
typedef int (*request_key_actor_t)(struct key_construction *cons, const char *op, void *aux);

struct key_type {
	const char *name;
	size_t def_datalen;
	unsigned def_lookup_type; // 0 direct by index key, 1 iterate with match
	int (*vet_description)(const char *description);
	int (*preparse)(struct key_preparsed_payload *prep);
	void (*free_preparse)(struct key_preparsed_payload *prep);
	int (*instantiate)(struct key *key, struct key_preparsed_payload *prep);
	int (*update)(struct key *key, struct key_preparsed_payload *prep);
	key_match_func_t match;
	void (*revoke)(struct key *key);
	void (*destroy)(struct key *key);
	void (*describe)(const struct key *key, struct seq_file *m);
	long (*read)(const struct key *key, char __user *buffer, size_t buflen);
	request_key_actor_t request_key;
	struct list_head link; // key_types_list; key_types_sem
	void *lock_class;
};

inline constexpr unsigned KEYRING_SEARCH_LOOKUP_DIRECT = 0, KEYRING_SEARCH_LOOKUP_ITERATE = 1;

// One owner's key accounting. usage, nkeys, nikeys atomic; qnkeys and
// qnbytes under lock; node under key_user_lock.
struct key_user {
	struct rb_node node;
	struct mutex cons_lock;
	spinlock_t lock;
	atomic_t usage;
	atomic_t nkeys;
	atomic_t nikeys;
	kuid_t uid;
	int qnkeys;
	int qnbytes;
};

struct key {
	atomic_t usage;
	key_serial_t serial;
	union {
		struct rb_node serial_node;       // key_serial_tree while live; key_serial_lock
		struct list_head graveyard_link;  // the collector's graveyard once unreferenced
	};
	struct rw_semaphore sem; // payload, ownership, permissions, timeout
	struct key_user *user;
	void *security;
	union {
		long expiry;
		long revoked_at;
	};
	long last_used_at;
	kuid_t uid;
	kgid_t gid;
	key_perm_t perm;
	unsigned short quotalen;
	unsigned short datalen;
	unsigned long flags;
	union {
		struct keyring_index_key index_key;
		struct {
			struct key_type *type;
			char *description;
		};
	};
	union {
		struct list_head link;
		unsigned long x[2];
		void *p[2];
		int reject_error;
	} type_data;
	union {
		union {
			unsigned long value;
			void *rcudata;
			void *data;
			void *data2[2];
		} payload;
		struct assoc_array keys;
	};
};

extern "C" {
extern struct key_type key_type_keyring;
extern struct key_type key_type_user;
extern struct key_type key_type_logon;
extern unsigned key_quota_maxkeys, key_quota_maxbytes, key_quota_root_maxkeys, key_quota_root_maxbytes,
	key_gc_delay;

void key_init(void);
// Drops a key reference; null is ignored. Any context.
void key_put(struct key *key);
static inline struct key *__key_get(struct key *key)
{
	atomic_inc(&key->usage);
	return key;
}
static inline struct key *key_get(struct key *key)
{
	return key ? __key_get(key) : key;
}
static inline void key_ref_put(key_ref_t key_ref)
{
	key_put(key_ref_to_ptr(key_ref));
}

struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid, const struct cred *cred,
		      key_perm_t perm, unsigned long flags);
int key_payload_reserve(struct key *key, size_t datalen);
int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
			     struct key *authkey);
int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring,
			struct key *authkey);
static inline int key_negate_and_link(struct key *key, unsigned timeout, struct key *keyring, struct key *authkey)
{
	return key_reject_and_link(key, timeout, ENOKEY, keyring, authkey);
}
int key_update(key_ref_t key_ref, const void *payload, size_t plen);
key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
			       const void *payload, size_t plen, key_perm_t perm, unsigned long flags);
void key_revoke(struct key *key);
void key_invalidate(struct key *key);
void key_set_timeout(struct key *key, unsigned timeout);
struct key *key_lookup(key_serial_t id);
struct key_type *key_type_lookup(const char *type);
void key_type_put(struct key_type *ktype);
int register_key_type(struct key_type *ktype);
void unregister_key_type(struct key_type *ktype);
struct key_user *key_user_lookup(kuid_t uid);
void key_user_put(struct key_user *user);
int key_task_permission(const key_ref_t key_ref, const struct cred *cred, key_perm_t perm);
int key_validate(const struct key *key);
static inline key_serial_t key_serial(const struct key *key)
{
	return key ? key->serial : 0;
}

// Keyrings.
struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const struct cred *cred,
			  key_perm_t perm, unsigned long flags, struct key *dest);
int key_link(struct key *keyring, struct key *key);
int key_unlink(struct key *keyring, struct key *key);
int keyring_clear(struct key *keyring);
key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description);
bool user_match(const struct key *key, const void *description);

// Requesting keys.
struct key *request_key(struct key_type *type, const char *description, const char *callout_info);
struct key *request_key_with_auxdata(struct key_type *type, const char *description, const void *callout_info,
				     size_t callout_len, void *aux);
struct key *request_key_async(struct key_type *type, const char *description, const void *callout_info,
			      size_t callout_len);
struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
					   const void *callout_info, size_t callout_len, void *aux);
int wait_for_key_construction(struct key *key, bool intr);

// Credentials' use of the per-process keyrings.
int install_thread_keyring_to_cred(struct cred *new_cred);
int install_process_keyring_to_cred(struct cred *new_cred);
int install_session_keyring_to_cred(struct cred *new_cred, struct key *keyring);
// After a change of the file-system user or group ID: the owner of the
// task's thread key ring follows it.
void key_fsuid_changed(struct task_struct *tsk);
void key_fsgid_changed(struct task_struct *tsk);
}
