// Credentials: a task's identity, held in an immutable, counted record.
//
// A task points at two sets: real_cred (objective: what others see when
// they act on the task) and cred (subjective: what the task uses when it
// acts; normally the same set). A set is never changed once installed: a
// changer copies the current one (prepare_creds), edits the copy and
// installs it (commit_creds) or drops it (abort_creds). Other tasks read
// the pointers under RCU; old sets are freed after a grace period.
#pragma once

#include <varno/atomic.h>
#include <varno/capability.h>
#include <varno/commoncap_rules.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/types.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>

struct task_struct;
struct key;
struct inode;

// Supplementary groups, sorted ascending once installed in credentials.
// Group i is entry i % NGROUPS_PER_BLOCK of block i / NGROUPS_PER_BLOCK; up
// to NGROUPS_SMALL groups live in small_block, more in whole pages.
constexpr int NGROUPS_SMALL = 32;
constexpr int NGROUPS_PER_BLOCK = 4096 / sizeof(kgid_t);
constexpr int NGROUPS_MAX = 65536;

struct group_info {
	atomic_t usage;
	int ngroups;
	int nblocks;
	kgid_t small_block[NGROUPS_SMALL];
	kgid_t *blocks[];
};

static inline kgid_t &GROUP_AT(struct group_info *gi, int i)
{
	return gi->blocks[i / NGROUPS_PER_BLOCK][i % NGROUPS_PER_BLOCK];
}
static inline kgid_t GROUP_AT(const struct group_info *gi, int i)
{
	return gi->blocks[i / NGROUPS_PER_BLOCK][i % NGROUPS_PER_BLOCK];
}

// Per-user accounting: one record per global user ID that has processes or
// credentials, found through a hash guarded by uidhash_lock.
struct user_struct {
	atomic_t __count;
	// Tasks whose real user this is.
	atomic_t processes;
	// Signals queued by this user's tasks.
	atomic_t sigpending;
	atomic_t inotify_watches;
	atomic_t inotify_devs;
	atomic_t fanotify_listeners;
	atomic_long_t epoll_watches;
	unsigned long mq_bytes;
	unsigned long locked_shm;
	struct key *uid_keyring;
	struct key *session_keyring;
	// Link in its hash bucket; uidhash_lock.
	struct hlist_node uidhash_node;
	kuid_t uid;
	atomic_long_t locked_vm;
};

struct cred {
	atomic_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kuid_t fsuid;
	kgid_t fsgid;
	unsigned int securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bset;
	// Default key ring for requested keys, then the key rings, each
	// holding a key reference.
	unsigned char jit_keyring;
	struct key *session_keyring;
	struct key *process_keyring;
	struct key *thread_keyring;
	struct key *request_key_auth;
	// Owned by the security module.
	void *security;
	// Counted references.
	struct user_struct *user;
	struct user_namespace *user_ns;
	struct group_info *group_info;
	struct callback_head rcu;
};

extern "C" {
extern struct cred init_cred;
extern struct group_info init_groups;
extern struct user_struct root_user;

void cred_init(void);
struct cred *prepare_creds(void);
struct cred *prepare_exec_creds(void);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
struct cred *cred_alloc_blank(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
const struct cred *get_task_cred(struct task_struct *task);
// Fork and exit: the child's credentials (shared or copied by the clone
// flags), and their release when the task is freed.
int copy_creds(struct task_struct *p, unsigned long clone_flags);
void exit_creds(struct task_struct *tsk);
void __put_cred(struct cred *cred);
int set_security_override(struct cred *new_cred, u32 secid);
int set_security_override_from_ctx(struct cred *new_cred, const char *secctx);
int set_create_files_as(struct cred *new_cred, struct inode *inode);
// Whether the task's effective IDs are its real ones (for %pK).
bool cred_ids_are_real(struct task_struct *task);

// Supplementary groups.
struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *group_info);
void groups_sort(struct group_info *group_info);
void set_groups(struct cred *new_cred, struct group_info *group_info);
int set_current_groups(struct group_info *group_info);
int groups_search(const struct group_info *group_info, kgid_t grp);
int in_group_p(kgid_t grp);
int in_egroup_p(kgid_t grp);
bool may_setgroups(void);

// Per-user records.
struct user_struct *alloc_uid(kuid_t uid);
struct user_struct *find_user(kuid_t uid);
void free_uid(struct user_struct *up);
void uid_cache_init(void);
}

static inline struct group_info *get_group_info(struct group_info *gi)
{
	atomic_inc(&gi->usage);
	return gi;
}

static inline void put_group_info(struct group_info *gi)
{
	if (atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}

static inline struct user_struct *get_uid(struct user_struct *u)
{
	atomic_inc(&u->__count);
	return u;
}

static inline struct cred *get_new_cred(struct cred *cred)
{
	atomic_inc(&cred->usage);
	return cred;
}

static inline const struct cred *get_cred(const struct cred *cred)
{
	return get_new_cred(const_cast<struct cred *>(cred));
}

static inline void put_cred(const struct cred *cred)
{
	struct cred *c = const_cast<struct cred *>(cred);
	if (atomic_dec_and_test(&c->usage))
		__put_cred(c);
}

#include <varno/sched.h>

// The current task's subjective credentials: only the task itself replaces
// them, so no lock or reference is needed to read them.
static inline const struct cred *current_cred()
{
	return current->cred;
}

// Another task's objective credentials: under rcu_read_lock, valid until
// the read-side section ends.
static inline const struct cred *__task_cred(const struct task_struct *task)
{
	return rcu_dereference(task->real_cred);
}

static inline kuid_t current_uid() { return current_cred()->uid; }
static inline kgid_t current_gid() { return current_cred()->gid; }
static inline kuid_t current_euid() { return current_cred()->euid; }
static inline kgid_t current_egid() { return current_cred()->egid; }
static inline kuid_t current_suid() { return current_cred()->suid; }
static inline kgid_t current_sgid() { return current_cred()->sgid; }
static inline kuid_t current_fsuid() { return current_cred()->fsuid; }
static inline kgid_t current_fsgid() { return current_cred()->fsgid; }
static inline struct user_namespace *current_user_ns() { return current_cred()->user_ns; }
static inline struct user_struct *current_user() { return current_cred()->user; }

// The task's real user ID, read under RCU.
static inline kuid_t task_uid(const struct task_struct *task)
{
	RcuReadGuard guard;
	return __task_cred(task)->uid;
}
static inline kuid_t task_euid(const struct task_struct *task)
{
	RcuReadGuard guard;
	return __task_cred(task)->euid;
}
