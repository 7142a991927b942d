// AppArmor's in-memory policy: namespaces forming a tree under the root
// namespace, each holding a tree of profiles, with their reference counts,
// lists and lookups by hierarchical name ("parent//child").
//
// Lists are read under RCU-sched (preemption off) or under the owning
// namespace's lock and changed only under that lock; nested namespaces are
// locked parent before child. Profiles and namespaces are freed one
// RCU-sched grace period after their last reference goes, so a reader that
// found a profile under RCU can still try aa_get_live_profile on it.
#pragma once

#include <varno/atomic.h>
#include <varno/capability.h>
#include <varno/kref.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/types.h>

#include "apparmor.h"
#include "capability.h"
#include "domain.h"
#include "match.h"
#include "resource.h"

struct dentry;

// Directory entries of a namespace in the policy file system.
enum aafs_ns_type {
	AAFS_NS_DIR = 0,
	AAFS_NS_PROFS = 1,
	AAFS_NS_NS = 2,
	AAFS_NS_COUNT = 3,
	AAFS_NS_MAX_COUNT = 4,
	AAFS_NS_SIZE = 5,
	AAFS_NS_MAX_SIZE = 6,
	AAFS_NS_OWNER = 7,
	AAFS_NS_SIZEOF = 8,
};

// Directory entries of a profile in the policy file system.
enum aafs_prof_type {
	AAFS_PROF_DIR = 0,
	AAFS_PROF_PROFS = 1,
	AAFS_PROF_NAME = 2,
	AAFS_PROF_MODE = 3,
	AAFS_PROF_ATTACH = 4,
	AAFS_PROF_HASH = 5,
	AAFS_PROF_SIZEOF = 6,
};

// `profile_flags`.
enum profile_flags : u32 {
	PFLAG_HAT = 0x1,
	PFLAG_NULL = 0x4,
	PFLAG_IX_ON_NAME_ERROR = 0x8,
	PFLAG_IMMUTABLE = 0x10,
	PFLAG_USER_DEFINED = 0x20,
	PFLAG_NO_LIST_REF = 0x40,
	PFLAG_OLD_NULL_TRANS = 0x100,
	PFLAG_INVALID = 0x200,        // replaced or removed
	PFLAG_NS_COUNT = 0x400,       // carries its namespace's count
	PFLAG_MEDIATE_DELETED = 0x10000,
};

// The flags of every namespace's unconfined profile.
inline constexpr u32 AA_UNCONFINED_FLAGS = PFLAG_IX_ON_NAME_ERROR | PFLAG_IMMUTABLE | PFLAG_NS_COUNT;
static_assert(AA_UNCONFINED_FLAGS == 0x418);

// Start states of a policy DFA, one per mediation class.
inline constexpr int AA_POLICYDB_STARTS = 7;

// Common head of namespaces and profiles.
struct aa_policy {
	char *name;  // last component, points into hname
	char *hname; // full hierarchical name, components joined by "//"
	struct list_head list;     // link in the owner's list
	struct list_head profiles; // child profiles
};

struct aa_ns_acct {
	int max_size;
	int max_count;
	int size;
	int count;
};

struct aa_profile;

struct aa_namespace {
	struct aa_policy base;
	struct aa_namespace *parent; // counted; null for the root
	struct mutex lock;           // guards base.profiles (the profile tree) and sub_ns
	struct aa_ns_acct acct;      // stays zero
	struct aa_profile *unconfined; // always present; holds the namespace's count
	struct list_head sub_ns;       // child namespaces (lock)
	atomic_t uniq_null;            // names null profiles
	long uniq_id;                  // names profile directories (lock)
	struct dentry *dents[AAFS_NS_SIZEOF];
};

// The newest version of a profile, shared by every version it replaced.
struct aa_replacedby {
	struct kref count;
	struct aa_profile *profile; // counted, or null (swapped under RCU)
};

struct aa_policydb {
	struct aa_dfa *dfa;
	unsigned int start[AA_POLICYDB_STARTS];
};

struct aa_file_rules {
	unsigned int start;
	struct aa_dfa *dfa;
	struct aa_domain trans;
};

struct aa_profile {
	struct aa_policy base;
	struct kref count;
	struct rcu_head rcu;

	struct aa_profile *parent;       // counted, or null at top level
	struct aa_namespace *ns;         // counted, except the namespace's own unconfined profile
	struct aa_replacedby *replacedby; // counted
	const char *rename;
	const char *attach;
	struct aa_dfa *xmatch;
	int xmatch_len;
	enum audit_mode audit;
	enum profile_mode mode;
	u32 flags; // profile_flags
	u32 path_flags;
	int size;

	struct aa_policydb policy;
	struct aa_file_rules file;
	struct aa_caps caps;
	struct aa_rlimit rlimits;

	unsigned char *hash;
	char *dirname;
	struct dentry *dents[AAFS_PROF_SIZEOF];
};

extern "C" {
// The root namespace ("root"), set by aa_alloc_root_ns.
extern struct aa_namespace *root_ns;
// Lookups: the caller holds the namespace lock or an RCU-sched read
// section; no reference is taken.
struct aa_policy *__policy_find(struct list_head *head, const char *name);
struct aa_policy *__policy_strn_find(struct list_head *head, const char *str, int len);
struct aa_profile *__lookup_profile(struct aa_policy *base, const char *hname);

// Counted lookups.
struct aa_profile *aa_lookup_profile(struct aa_namespace *ns, const char *name);
struct aa_profile *aa_find_child(struct aa_profile *parent, const char *name);
struct aa_namespace *aa_find_namespace(struct aa_namespace *root, const char *name);
bool aa_ns_visible(struct aa_namespace *curr, struct aa_namespace *view);
const char *aa_ns_name(struct aa_namespace *curr, struct aa_namespace *view);

// Sets name to the tail of hname (trimmed in place first).
void aa_policy_init_names(struct aa_policy *policy, char *hname);
// The policy head check on destruction (stops the kernel when children or
// a list link remain), then frees hname.
void aa_policy_destroy(struct aa_policy *policy);

struct aa_profile *aa_alloc_profile(const char *hname);
struct aa_profile *aa_new_null_profile(struct aa_profile *parent, int hat);
void aa_free_profile(struct aa_profile *profile);
void aa_free_profile_kref(struct kref *kref);
void aa_free_replacedby_kref(struct kref *kref);
// Points the replacement record of orig at profile (counted; the previous
// target put); the caller flags orig PFLAG_INVALID where that is meant.
// Caller holds the namespace lock.
void __aa_update_replacedby(struct aa_profile *orig, struct aa_profile *profile);
// Removes a profile and its children (namespace lock held).
void __remove_profile(struct aa_profile *profile);

int aa_alloc_root_ns(void);
void aa_free_root_ns(void);
struct aa_namespace *alloc_namespace(const char *prefix, const char *name);
void free_namespace(struct aa_namespace *ns);
// Destroys ns's contents (takes ns's lock); the caller then puts ns.
void destroy_namespace(struct aa_namespace *ns);
// Unlinks ns from its parent's list, destroys it and drops the list's
// reference (parent's lock held); does nothing when ns was already removed.
void __aa_remove_namespace(struct aa_namespace *ns);
} // extern "C"

// ----------------------------------------------------------- references

static inline struct aa_profile *aa_get_profile(struct aa_profile *p)
{
	if (p)
		kref_get(&p->count);
	return p;
}

// A reference unless the count already reached zero (the profile is dying).
static inline struct aa_profile *aa_get_live_profile(struct aa_profile *p)
{
	return p && kref_get_unless_zero(&p->count) ? p : nullptr;
}

static inline void aa_put_profile(struct aa_profile *p)
{
	if (p)
		kref_put(&p->count, aa_free_profile_kref);
}

static inline struct aa_replacedby *aa_get_replacedby(struct aa_replacedby *r)
{
	if (r)
		kref_get(&r->count);
	return r;
}

static inline void aa_put_replacedby(struct aa_replacedby *r)
{
	if (r)
		kref_put(&r->count, aa_free_replacedby_kref);
}

static inline struct aa_profile *aa_get_replacedby_profile(struct aa_replacedby *r);

// The newest version of p, counted: p itself unless it was replaced.
static inline struct aa_profile *aa_get_newest_profile(struct aa_profile *p)
{
	if (!p)
		return nullptr;
	if (!(p->flags & PFLAG_INVALID))
		return aa_get_profile(p);
	return aa_get_replacedby_profile(p->replacedby);
}

// A namespace is counted through its unconfined profile.
static inline struct aa_namespace *aa_get_namespace(struct aa_namespace *ns)
{
	if (ns)
		aa_get_profile(ns->unconfined);
	return ns;
}

static inline void aa_put_namespace(struct aa_namespace *ns)
{
	if (ns)
		aa_put_profile(ns->unconfined);
}

static inline bool aa_profile_unconfined(const struct aa_profile *p)
{
	return p->mode == APPARMOR_UNCONFINED;
}

static inline bool aa_profile_complain(const struct aa_profile *p)
{
	return aa_complain_mode_of(p->mode);
}

static inline bool aa_profile_kill(const struct aa_profile *p)
{
	return aa_kill_mode_of(p->mode);
}

static inline int aa_profile_audit_mode(const struct aa_profile *p)
{
	return aa_audit_mode_of(p->audit);
}

// The live profile a replacement record points at, counted, or null.
static inline struct aa_profile *aa_get_replacedby_profile(struct aa_replacedby *r)
{
	rcu_read_lock_sched();
	struct aa_profile *p;
	do {
		p = __atomic_load_n(&r->profile, __ATOMIC_ACQUIRE);
	} while (p && !aa_get_live_profile(p));
	rcu_read_unlock_sched();
	return p;
}
