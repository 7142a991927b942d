// AppArmor policy changes: who may make them, committing an unpacked set
// of profiles into a namespace in one step (replacing profiles of the same
// name and re-attaching their children), and removing a profile or a whole
// namespace by name. Every change is audited.
//
// Lock order: a parent namespace's lock before a child's. A set is checked
// (and its directories made) under the target namespace's lock and then
// committed under the same hold by a step that cannot fail, so readers see
// either the old or the new version of every profile of the set.
#include <initializer_list>

#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/string.h>

#include "apparmor.h"
#include "apparmorfs.h"
#include "audit.h"
#include "context.h"
#include "lib.h"
#include "policy.h"
#include "policy_unpack.h"

namespace {

// A policy change record.
int audit_policy(int op, gfp_t gfp, const char *name, const char *info, int error)
{
	struct apparmor_audit_data aad = {};
	aad.op = op;
	aad.name = name;
	aad.info = info;
	aad.error = error;
	return aa_audit_policy_writer(&aad, gfp, nullptr);
}

// The namespace policy changes of the current task start from: its
// profile's (moved to the newest version), or the root namespace for a
// task the module does not confine yet. Counted.
struct aa_namespace *writer_namespace()
{
	struct aa_profile *profile = aa_initialized ? aa_current_profile() : nullptr;
	return aa_get_namespace(profile ? profile->ns : root_ns);
}

void list_add_profile(struct list_head *list, struct aa_profile *profile)
{
	list_add_rcu(&profile->base.list, list);
	// The list holds a reference.
	aa_get_profile(profile);
}

// Moves the entries of an RCU-read list onto a private head: the shared
// head is emptied first, readers still inside the old chain end at it, and
// only after a grace period is the chain relinked behind the private head.
void detach_list_rcu(struct list_head *shared, struct list_head *priv)
{
	struct list_head *first = shared->next;
	struct list_head *last = shared->prev;
	INIT_LIST_HEAD(priv);
	if (first == shared)
		return;
	__atomic_store_n(&shared->next, shared, __ATOMIC_RELEASE);
	shared->prev = shared;
	synchronize_sched();
	priv->next = first;
	first->prev = priv;
	last->next = priv;
	priv->prev = last;
}

int replacement_allowed(struct aa_profile *profile, bool noreplace, const char **info)
{
	if (!profile)
		return 0;
	if (profile->flags & PFLAG_IMMUTABLE) {
		*info = "profile can not be replaced";
		return -EPERM;
	}
	if (noreplace) {
		*info = "profile can not be replaced";
		return -EEXIST;
	}
	return 0;
}

// The existing profile of that name, counted into *p; refused when it may
// not be replaced. Namespace lock held.
int __lookup_replace(struct aa_namespace *ns, const char *hname, bool noreplace, struct aa_profile **p,
		     const char **info)
{
	*p = aa_get_profile(__lookup_profile(&ns->base, hname));
	return replacement_allowed(*p, noreplace, info);
}

// The policy a new profile hangs under in the namespace's tree: the
// namespace itself for a top-level name, the profile named by every
// leading component, or null when one of them does not exist.
struct aa_policy *__lookup_parent(struct aa_namespace *ns, const char *hname)
{
	struct aa_policy *policy = &ns->base;
	for (const char *split = strstr(hname, "//"); split; split = strstr(hname, "//")) {
		policy = __policy_strn_find(&policy->profiles, hname, static_cast<int>(split - hname));
		if (!policy)
			return nullptr;
		hname = split + 2;
	}
	return policy;
}

// The new profile of the set whose name is profile's without its last
// "//" component. The prefix counted with its "//" must be longer than 2.
struct aa_profile *__list_lookup_parent(struct list_head *lh, struct aa_profile *profile)
{
	const char *hname = profile->base.hname;
	size_t len = static_cast<size_t>(profile->base.name - hname);
	if (len <= 2)
		return nullptr;
	len -= 2;
	struct aa_load_ent *ent;
	list_for_each_entry(ent, lh, list) {
		if (ent->new_ == profile)
			continue;
		if (strncmp(ent->new_->base.hname, hname, len) == 0 && ent->new_->base.hname[len] == '\0')
			return ent->new_;
	}
	return nullptr;
}

struct aa_profile *__find_child(struct list_head *head, const char *name)
{
	return reinterpret_cast<struct aa_profile *>(__policy_find(head, name));
}

// new takes old's place: old's children move to new (or are replaced by
// new's child of the same name), old's replacement record points at new,
// the policy files show new, and new takes old's list slot. Namespace lock
// held.
void __replace_profile(struct aa_profile *old, struct aa_profile *new_, bool share_replacedby)
{
	// A new profile that already shows entries of its own (made for its
	// new name, or taken from the version it replaced earlier in the set)
	// keeps them: old's entries, its children's with them, are removed
	// rather than moved over new's, and the children new takes over get
	// theirs again inside new's.
	const bool new_has_dents = new_->dents[AAFS_PROF_DIR] != nullptr;
	if (new_has_dents)
		__aa_fs_profile_rmdir(old);
	if (!list_empty(&old->base.profiles)) {
		LIST_HEAD(lh);
		detach_list_rcu(&old->base.profiles, &lh);
		struct aa_profile *child, *tmp;
		list_for_each_entry_safe(child, tmp, &lh, base.list) {
			list_del_init(&child->base.list);
			struct aa_profile *p = __find_child(&new_->base.profiles, child->base.name);
			if (p) {
				__replace_profile(child, p, share_replacedby);
				continue;
			}
			// The list's reference on child moves with it to new's list.
			struct aa_profile *old_parent = child->parent;
			rcu_assign_pointer(child->parent, aa_get_profile(new_));
			list_add_rcu(&child->base.list, &new_->base.profiles);
			aa_put_profile(old_parent);
			// Nothing here may fail the set: a child whose directory
			// cannot be made again is listed without one.
			if (new_has_dents && __aa_fs_profile_mkdir(child, nullptr))
				AA_ERROR("Failed to create interface for profile %s\n", child->base.hname);
		}
	}
	if (!new_->parent)
		rcu_assign_pointer(new_->parent, aa_get_profile(old->parent));
	__aa_update_replacedby(old, new_);
	old->flags |= PFLAG_INVALID;
	if (share_replacedby) {
		aa_put_replacedby(new_->replacedby);
		new_->replacedby = aa_get_replacedby(old->replacedby);
	} else if (!new_->replacedby->profile) {
		rcu_assign_pointer(new_->replacedby->profile, aa_get_profile(new_));
	}
	if (!new_has_dents)
		__aa_fs_profile_migrate_dents(old, new_);
	if (list_empty(&new_->base.list)) {
		list_replace_rcu(&old->base.list, &new_->base.list);
		aa_get_profile(new_);
	} else {
		list_del_rcu(&old->base.list);
	}
	// The list's reference on old.
	aa_put_profile(old);
}

// The profile's replacement record names the profile itself. The record
// may already name it (a record shared with the version just replaced):
// the reference it held is put.
void point_replacedby_at_self(struct aa_profile *profile)
{
	__aa_update_replacedby(profile, profile);
}

// The namespace a set is loaded into, counted: the base itself, or its
// direct child of that name, made (with its directory) when missing.
struct aa_namespace *prepare_namespace(struct aa_namespace *base, const char *name, const char **info)
{
	if (!name)
		return aa_get_namespace(base);
	MutexGuard guard(base->lock);
	struct aa_namespace *ns = reinterpret_cast<struct aa_namespace *>(__policy_find(&base->sub_ns, name));
	if (ns)
		return aa_get_namespace(ns);
	ns = alloc_namespace(base->base.hname, name);
	if (!ns) {
		*info = "failed to prepare namespace";
		return nullptr;
	}
	// Without the policy file system (the module not active) there is no
	// directory to make.
	if (base->dents[AAFS_NS_NS] && __aa_fs_namespace_mkdir(ns, base->dents[AAFS_NS_NS], name)) {
		AA_ERROR("Failed to create interface for ns %s\n", ns->base.name);
		free_namespace(ns);
		*info = "failed to prepare namespace";
		return nullptr;
	}
	ns->parent = aa_get_namespace(base);
	// The list keeps the new namespace's initial reference.
	list_add_rcu(&ns->base.list, &base->sub_ns);
	return aa_get_namespace(ns);
}

// The directory of a profile loaded under a new name, made under its
// parent's "profiles" directory or the namespace's.
int make_profile_dir(struct aa_namespace *ns, struct aa_profile *profile)
{
	if (!ns->dents[AAFS_NS_DIR])
		return 0;
	struct dentry *parent = profile->parent ? nullptr : ns->dents[AAFS_NS_PROFS];
	return __aa_fs_profile_mkdir(profile, parent);
}

// Step 4 of a load: every profile without an old version gets its
// directory, a parent of the set before its children whatever their order
// in the stream (a child's directory goes inside its parent's).
int make_set_dirs(struct aa_namespace *ns, struct list_head *lh, const char **name)
{
	if (!ns->dents[AAFS_NS_DIR])
		return 0;
	bool progress = true;
	while (progress) {
		progress = false;
		struct aa_load_ent *ent;
		list_for_each_entry(ent, lh, list) {
			struct aa_profile *p = ent->new_;
			if (ent->old || p->dents[AAFS_PROF_DIR])
				continue;
			if (p->parent && !p->parent->dents[AAFS_PROF_DIR])
				continue; // its parent comes first
			*name = p->base.hname;
			if (int error = make_profile_dir(ns, p))
				return error;
			progress = true;
		}
	}
	return 0;
}

void remove_set_dirs(struct list_head *lh)
{
	struct aa_load_ent *ent;
	list_for_each_entry(ent, lh, list)
		if (!ent->old && ent->new_->dents[AAFS_PROF_DIR])
			__aa_fs_profile_rmdir(ent->new_);
}

bool is_ancestor(const struct aa_profile *ancestor, const struct aa_profile *profile)
{
	for (const struct aa_profile *p = profile ? profile->parent : nullptr; p; p = p->parent)
		if (p == ancestor)
			return true;
	return false;
}

// Whether committing ent would replace a profile twice or tie a profile
// into its own subtree: a name the set already holds, an existing profile
// an earlier entry already replaces or renames, or a rename of an ancestor
// of the profile being replaced. Namespace lock held.
bool claimed_twice(struct list_head *lh, struct aa_load_ent *ent)
{
	if (ent->rename && is_ancestor(ent->rename, ent->old))
		return true;
	struct aa_load_ent *prev;
	list_for_each_entry(prev, lh, list) {
		if (prev == ent)
			return false;
		if (strcmp(prev->new_->base.hname, ent->new_->base.hname) == 0)
			return true;
		for (struct aa_profile *claimed : {ent->old, ent->rename})
			if (claimed && (claimed == prev->old || claimed == prev->rename))
				return true;
	}
	return false;
}

// Steps 3 and 4 of a load under the namespace lock: the old versions and
// renamed profiles, the namespace and parent of each new profile, their
// directories. On failure *name and *info describe it.
int check_set_locked(struct aa_namespace *ns, struct list_head *lh, bool noreplace, const char **name,
		     const char **info)
{
	lockdep_assert_held(&ns->lock);
	struct aa_load_ent *ent;
	list_for_each_entry(ent, lh, list) {
		struct aa_profile *p = ent->new_;
		*name = p->base.hname;
		if (int error = __lookup_replace(ns, p->base.hname, noreplace, &ent->old, info))
			return error;
		if (p->rename)
			if (int error = __lookup_replace(ns, p->rename, noreplace, &ent->rename, info))
				return error;
		if (ent->rename && ent->rename == ent->old) {
			// Renamed to its own name: a plain replacement.
			aa_put_profile(ent->rename);
			ent->rename = nullptr;
		}
		if (claimed_twice(lh, ent)) {
			*info = "profile can not be replaced";
			return -EINVAL;
		}
		p->ns = aa_get_namespace(ns);
		if (ent->old || ent->rename)
			continue;
		struct aa_policy *policy = __lookup_parent(ns, p->base.hname);
		struct aa_profile *parent = nullptr;
		if (!policy) {
			parent = __list_lookup_parent(lh, p);
			if (!parent) {
				*info = "parent does not exist";
				return -ENOENT;
			}
		} else if (policy != &ns->base) {
			parent = reinterpret_cast<struct aa_profile *>(policy);
		}
		if (parent)
			rcu_assign_pointer(p->parent, aa_get_profile(parent));
	}
	if (int error = make_set_dirs(ns, lh, name)) {
		*info = "failed to create ";
		return error;
	}
	return 0;
}

// Step 5 of a load: installs every entry; nothing here fails.
void commit_set_locked(struct aa_namespace *ns, struct list_head *lh)
{
	lockdep_assert_held(&ns->lock);
	struct aa_load_ent *ent, *tmp;
	list_for_each_entry_safe(ent, tmp, lh, list) {
		list_del_init(&ent->list);
		struct aa_profile *p = ent->new_;
		int op = !ent->old && !ent->rename ? OP_PROF_LOAD : OP_PROF_REPL;
		audit_policy(op, GFP_ATOMIC, p->base.name, nullptr, 0);
		if (ent->old) {
			__replace_profile(ent->old, p, true);
			if (ent->rename) {
				point_replacedby_at_self(p);
				__replace_profile(ent->rename, p, false);
			}
		} else if (ent->rename) {
			point_replacedby_at_self(p);
			__replace_profile(ent->rename, p, false);
		} else if (p->parent) {
			// The parent may have been replaced meanwhile (earlier in
			// this set): hang under its newest version.
			struct aa_profile *newest = aa_get_newest_profile(p->parent);
			if (newest && newest != p->parent) {
				struct aa_profile *stale = p->parent;
				rcu_assign_pointer(p->parent, newest);
				aa_put_profile(stale);
			} else {
				aa_put_profile(newest);
			}
			point_replacedby_at_self(p);
			list_add_profile(&p->parent->base.profiles, p);
		} else {
			point_replacedby_at_self(p);
			list_add_profile(&ns->base.profiles, p);
		}
		// The entry's references on old, rename and the new profile go.
		aa_load_ent_free(ent);
	}
}

void free_entries(struct list_head *lh)
{
	struct aa_load_ent *ent, *tmp;
	list_for_each_entry_safe(ent, tmp, lh, list) {
		list_del_init(&ent->list);
		aa_load_ent_free(ent);
	}
}

} // namespace

ssize_t aa_replace_profiles_in(struct aa_namespace *base, void *udata, size_t size, bool noreplace)
{
	LIST_HEAD(lh);
	const char *ns_name = nullptr;
	if (int error = aa_unpack(udata, size, &lh, &ns_name))
		return error;

	const char *name = ns_name, *info = nullptr;
	struct aa_namespace *ns = prepare_namespace(base, ns_name, &info);
	int error = -ENOMEM;
	if (ns) {
		MutexGuard guard(ns->lock);
		error = check_set_locked(ns, &lh, noreplace, &name, &info);
		if (!error) {
			commit_set_locked(ns, &lh);
		} else {
			remove_set_dirs(&lh);
		}
	}
	aa_put_namespace(ns);
	if (error) {
		audit_policy(OP_PROF_REPL, GFP_KERNEL, name, info, error);
		free_entries(&lh);
		return error;
	}
	return static_cast<ssize_t>(size);
}

ssize_t aa_remove_profiles_in(struct aa_namespace *base, char *fqname, size_t size)
{
	const char *info = nullptr;
	const char *name = fqname;
	int error = 0;
	struct aa_namespace *ns = nullptr;
	struct aa_profile *profile = nullptr;

	if (*fqname == '\0') {
		info = "no profile specified";
		error = -ENOENT;
	} else if (fqname[0] == ':') {
		char *ns_name = nullptr;
		name = aa_split_fqname(fqname, &ns_name);
		ns = aa_find_namespace(base, ns_name);
		if (!ns) {
			info = "namespace does not exist";
			error = -ENOENT;
			name = ns_name;
		}
	} else {
		ns = aa_get_namespace(base);
	}

	if (!error && !name) {
		// The whole namespace: unlinked and destroyed under its parent's
		// lock (a found namespace is a child of base, never the root),
		// unless another writer removed it since it was found.
		MutexGuard guard(ns->parent->lock);
		if (__policy_find(&ns->parent->sub_ns, ns->base.name) == &ns->base) {
			__aa_remove_namespace(ns);
		} else {
			info = "namespace does not exist";
			error = -ENOENT;
			name = ns->base.name;
		}
	} else if (!error) {
		MutexGuard guard(ns->lock);
		profile = aa_get_profile(__lookup_profile(&ns->base, name));
		if (!profile) {
			info = "profile does not exist";
			error = -ENOENT;
		} else {
			name = profile->base.hname;
			__remove_profile(profile);
		}
	}
	audit_policy(OP_PROF_RM, GFP_KERNEL, name, info, error);
	aa_put_profile(profile);
	aa_put_namespace(ns);
	return error ? error : static_cast<ssize_t>(size);
}

extern "C" bool aa_may_manage_policy(int op)
{
	if (aa_param_lock_policy) {
		audit_policy(op, GFP_KERNEL, nullptr, "policy_locked", -EACCES);
		return false;
	}
	if (!capable(CAP_MAC_ADMIN)) {
		audit_policy(op, GFP_KERNEL, nullptr, "not policy admin", -EACCES);
		return false;
	}
	return true;
}

extern "C" ssize_t aa_replace_profiles(void *udata, size_t size, bool noreplace)
{
	struct aa_namespace *base = writer_namespace();
	if (!base)
		return -ENOENT;
	ssize_t ret = aa_replace_profiles_in(base, udata, size, noreplace);
	aa_put_namespace(base);
	return ret;
}

extern "C" ssize_t aa_remove_profiles(char *fqname, size_t size)
{
	struct aa_namespace *base = writer_namespace();
	if (!base)
		return -ENOENT;
	ssize_t ret = aa_remove_profiles_in(base, fqname, size);
	aa_put_namespace(base);
	return ret;
}
