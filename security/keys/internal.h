// What the files of security/keys share among themselves.
#pragma once

#include <varno/key.h>
#include <varno/key_rules.h>
#include <varno/workqueue.h>

struct seq_file;

// The default request-key keyring values and search flags.
inline constexpr unsigned long KEYRING_SEARCH_NO_STATE_CHECK = 0x02, KEYRING_SEARCH_DO_STATE_CHECK = 0x04,
			       KEYRING_SEARCH_NO_UPDATE_TIME = 0x08, KEYRING_SEARCH_NO_CHECK_PERM = 0x10,
			       KEYRING_SEARCH_DETECT_TOO_DEEP = 0x20, KEYRING_SEARCH_SKIP_EXPIRED = 0x40;

// Lookup flags of lookup_user_key.
inline constexpr unsigned long KEY_LOOKUP_CREATE = 0x01, KEY_LOOKUP_PARTIAL = 0x02, KEY_LOOKUP_FOR_UNLINK = 0x04;

// Keyrings nest at most this deep.
inline constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;

struct keyring_search_context {
	struct keyring_index_key index_key;
	const struct cred *cred;
	key_match_func_t match;
	const void *match_data;
	unsigned long flags;
	int (*iterator)(const void *object, void *iterator_data);
	int skipped_ret;
	bool possessed;
	key_ref_t result;
	long now;
};

struct request_key_auth {
	struct key *target_key;
	struct key *dest_keyring;
	const struct cred *cred;
	void *callout_info;
	size_t callout_len;
	pid_t pid;
};

struct key_construction {
	struct key *key;
	struct key *authkey;
};

extern "C" {
extern struct rb_root key_serial_tree;
extern spinlock_t key_serial_lock;
extern struct rb_root key_user_tree;
extern spinlock_t key_user_lock;
extern struct key_user root_key_user;
extern struct mutex key_construction_mutex;
extern struct key_type key_type_dead;
extern struct key_type key_type_request_key_auth;
extern struct work_struct key_gc_work;
extern struct ctl_table key_sysctls[];

long key_now(void);
unsigned key_user_maxkeys(const struct key_user *user);
unsigned key_user_maxbytes(const struct key_user *user);
void key_free_on_gc(struct key *key);

// Keyrings.
int __key_link_begin(struct key *keyring, const struct keyring_index_key *index_key,
		     struct assoc_array_edit **_edit);
int __key_link_check_live_key(struct key *keyring, struct key *key);
void __key_link(struct key *key, struct assoc_array_edit **_edit);
void __key_link_end(struct key *keyring, const struct keyring_index_key *index_key,
		    struct assoc_array_edit *edit);
key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct keyring_search_context *ctx);
key_ref_t find_key_to_update(key_ref_t keyring_ref, const struct keyring_index_key *index_key);
struct key *find_keyring_by_name(const char *name, bool skip_perm_check);
void keyring_gc(struct key *keyring, long limit);
unsigned long keyring_link_count(const struct key *keyring);

// Process keyrings.
int install_user_keyrings(void);
key_ref_t search_my_process_keyrings(struct keyring_search_context *ctx);
key_ref_t search_process_keyrings(struct keyring_search_context *ctx);
key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, key_perm_t perm);
bool lookup_user_key_possessed(const struct key *key, const void *target);
long join_session_keyring(const char *name);
void key_change_session_keyring(struct callback_head *twork);

// Requesting keys.
struct key *request_key_and_link(struct key_type *type, const char *description, const void *callout_info,
				 size_t callout_len, void *aux, struct key *dest_keyring, unsigned long flags);
struct key *request_key_auth_new(struct key *target, const void *callout_info, size_t callout_len,
				 struct key *dest_keyring);
struct key *key_get_instantiation_authkey(key_serial_t target_id);
void complete_request_key(struct key_construction *cons, int error);

// The collector.
void key_schedule_gc(long gc_at);
void key_schedule_gc_links(void);
void key_gc_keytype(struct key_type *ktype);
void key_gc_init(void);

// keyctl's vector instantiation (command 20) for a 32-bit caller's vector.
struct compat_iovec;
long compat_keyctl_instantiate_key_iov(key_serial_t id, const struct compat_iovec __user *_payload_iov,
				       unsigned ioc, key_serial_t ringid);

// The "user" type's operations, shared with the others.
int user_instantiate(struct key *key, struct key_preparsed_payload *prep);
void user_describe(const struct key *key, struct seq_file *m);
}
