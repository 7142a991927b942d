// AppArmor's in-memory policy: namespaces and profiles, their names,
// references, lookups and removal, and null learning profiles.
//
// Lock order: a namespace's lock before the locks of its sub-namespaces.
// Who frees what: a profile's last reference queues it for release after
// an RCU-sched grace period; a namespace's unconfined profile carries the
// namespace's count (PFLAG_NS_COUNT), so the namespace is freed when that
// profile's last reference goes, and frees the profile as its last step.
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "apparmor.h"
#include "apparmorfs.h"
#include "domain.h"
#include "policy.h"

constinit struct aa_namespace *root_ns = nullptr;

namespace {

constexpr char NS_ROOT_NAME[] = "root";
constexpr char UNCONFINED_NAME[] = "unconfined";

// The tail of a hierarchical name: what follows the last "//".
char *hname_tail(char *hname)
{
	char *tail = hname;
	for (char *split = strstr(hname, "//"); split; split = strstr(split + 2, "//"))
		tail = split + 2;
	return tail;
}

void policy_init_lists(struct aa_policy *policy)
{
	INIT_LIST_HEAD(&policy->list);
	INIT_LIST_HEAD(&policy->profiles);
}

void free_profile_rcu(struct rcu_head *head)
{
	struct aa_profile *p = container_of(head, struct aa_profile, rcu);
	if (p->flags & PFLAG_NS_COUNT)
		free_namespace(p->ns);
	else
		aa_free_profile(p);
}

// Removes every profile on the list (namespace lock held).
void profile_list_release(struct list_head *head)
{
	while (!list_empty(head))
		__remove_profile(list_first_entry(head, struct aa_profile, base.list));
}

// Unlinks a profile from its list and drops the list's reference. The
// entry keeps its forward link for readers still on it (rculist.h).
void list_remove_profile(struct aa_profile *profile)
{
	list_del_rcu(&profile->base.list);
	aa_put_profile(profile);
}

// Linked on a list: neither never linked (empty) nor unlinked (poisoned).
bool policy_on_list(const struct aa_policy *policy)
{
	return !list_empty(&policy->list) && policy->list.prev != LIST_POISON2;
}

} // namespace

extern "C" void aa_policy_init_names(struct aa_policy *policy, char *hname)
{
	// Trimmed in place: leading white space is moved out rather than
	// skipped, so hname stays the allocation that aa_policy_destroy frees.
	char *trimmed = strim(hname);
	if (trimmed != hname)
		memmove(hname, trimmed, strlen(trimmed) + 1);
	policy->hname = hname;
	policy->name = hname_tail(hname);
}

extern "C" void aa_policy_destroy(struct aa_policy *policy)
{
	if (!list_empty(&policy->profiles)) {
		pr_err(AA_PR_PREFIX "%s: internal error, policy '%s' still contains profiles\n", __func__,
		       policy->name);
		BUG();
	}
	if (policy_on_list(policy)) {
		pr_err(AA_PR_PREFIX "%s: internal error, policy '%s' still on list\n", __func__, policy->name);
		BUG();
	}
	kzfree(policy->hname);
	policy->hname = nullptr;
	policy->name = nullptr;
}

// ---------------------------------------------------------------- lookup

extern "C" struct aa_policy *__policy_find(struct list_head *head, const char *name)
{
	struct aa_policy *policy;
	list_for_each_entry_rcu(policy, head, list) {
		if (!strcmp(policy->name, name))
			return policy;
	}
	return nullptr;
}

extern "C" struct aa_policy *__policy_strn_find(struct list_head *head, const char *str, int len)
{
	struct aa_policy *policy;
	list_for_each_entry_rcu(policy, head, list) {
		if (len >= 0 && !strncmp(policy->name, str, static_cast<size_t>(len)) && !policy->name[len])
			return policy;
	}
	return nullptr;
}

extern "C" struct aa_profile *__lookup_profile(struct aa_policy *base, const char *hname)
{
	for (const char *split = strstr(hname, "//"); split; split = strstr(hname, "//")) {
		struct aa_policy *found = __policy_strn_find(&base->profiles, hname, static_cast<int>(split - hname));
		if (!found)
			return nullptr;
		base = found;
		hname = split + 2;
	}
	struct aa_policy *found = __policy_find(&base->profiles, hname);
	return found ? container_of(found, struct aa_profile, base) : nullptr;
}

extern "C" struct aa_profile *aa_lookup_profile(struct aa_namespace *ns, const char *hname)
{
	struct aa_profile *profile;
	rcu_read_lock_sched();
	do {
		profile = __lookup_profile(&ns->base, hname);
	} while (profile && !aa_get_live_profile(profile));
	rcu_read_unlock_sched();
	if (!profile && !strcmp(hname, UNCONFINED_NAME))
		profile = aa_get_newest_profile(ns->unconfined);
	return profile;
}

extern "C" struct aa_profile *aa_find_child(struct aa_profile *parent, const char *name)
{
	struct aa_profile *profile;
	rcu_read_lock_sched();
	do {
		struct aa_policy *found = __policy_find(&parent->base.profiles, name);
		profile = found ? container_of(found, struct aa_profile, base) : nullptr;
	} while (profile && !aa_get_live_profile(profile));
	rcu_read_unlock_sched();
	return profile;
}

extern "C" struct aa_namespace *aa_find_namespace(struct aa_namespace *root, const char *name)
{
	// A namespace just unlinked by a removal may still be seen here after
	// its last reference went: take its count only while it is live.
	struct aa_namespace *ns;
	rcu_read_lock_sched();
	do {
		struct aa_policy *found = __policy_find(&root->sub_ns, name);
		ns = found ? container_of(found, struct aa_namespace, base) : nullptr;
	} while (ns && !aa_get_live_profile(ns->unconfined));
	rcu_read_unlock_sched();
	return ns;
}

extern "C" bool aa_ns_visible(struct aa_namespace *curr, struct aa_namespace *view)
{
	for (; view; view = view->parent) {
		if (view == curr)
			return true;
	}
	return false;
}

extern "C" const char *aa_ns_name(struct aa_namespace *curr, struct aa_namespace *view)
{
	if (curr == view)
		return "";
	if (!view || !aa_ns_visible(curr, view))
		return "---";
	return view->base.hname + strlen(curr->base.hname) + 2;
}

// ------------------------------------------------------------- profiles

extern "C" struct aa_profile *aa_alloc_profile(const char *hname)
{
	auto *profile = static_cast<struct aa_profile *>(kzalloc(sizeof(struct aa_profile), GFP_KERNEL));
	if (!profile)
		return nullptr;
	profile->replacedby = static_cast<struct aa_replacedby *>(kzalloc(sizeof(struct aa_replacedby), GFP_KERNEL));
	char *name = kstrdup(hname, GFP_KERNEL);
	if (!profile->replacedby || !name) {
		kzfree(name);
		kzfree(profile->replacedby);
		kzfree(profile);
		return nullptr;
	}
	kref_init(&profile->replacedby->count);
	kref_init(&profile->count);
	policy_init_lists(&profile->base);
	aa_policy_init_names(&profile->base, name);
	return profile;
}

extern "C" struct aa_profile *aa_new_null_profile(struct aa_profile *parent, int hat)
{
	struct aa_namespace *ns = parent->ns;
	int uniq = atomic_inc_return(&ns->uniq_null);
	char *name = kasprintf(GFP_KERNEL, "%s//null-%x", parent->base.hname, static_cast<unsigned int>(uniq));
	if (!name)
		return nullptr;
	struct aa_profile *profile = aa_alloc_profile(name);
	kfree(name);
	if (!profile)
		return nullptr;
	profile->mode = APPARMOR_COMPLAIN;
	profile->flags = PFLAG_NULL | (hat ? u32{PFLAG_HAT} : 0u);
	profile->parent = aa_get_profile(parent);
	profile->ns = aa_get_namespace(ns);

	MutexGuard guard(ns->lock);
	// A parent removed meanwhile has let go of its children: a child linked
	// to it now would hold it while it holds the child, and neither would
	// ever be freed. The caller's reference is then the only one.
	if (parent->flags & PFLAG_INVALID)
		return profile;
	list_add_rcu(&profile->base.list, &parent->base.profiles);
	aa_get_profile(profile); // the list's reference
	return profile;
}

extern "C" void aa_free_profile(struct aa_profile *profile)
{
	AA_DEBUG("%s(%p)\n", __func__, profile);
	if (!profile)
		return;
	aa_policy_destroy(&profile->base);
	aa_put_profile(profile->parent);
	aa_put_namespace(profile->ns);
	kzfree(profile->rename);
	kzfree(profile->attach);
	aa_put_dfa(profile->file.dfa);
	aa_free_domain_entries(&profile->file.trans);
	kzfree(profile->dirname);
	aa_put_dfa(profile->xmatch);
	aa_put_dfa(profile->policy.dfa);
	aa_put_replacedby(profile->replacedby);
	kzfree(profile->hash);
	kzfree(profile);
}

extern "C" void aa_free_profile_kref(struct kref *kref)
{
	struct aa_profile *p = container_of(kref, struct aa_profile, count);
	call_rcu_sched(&p->rcu, free_profile_rcu);
}

extern "C" void aa_free_replacedby_kref(struct kref *kref)
{
	struct aa_replacedby *r = container_of(kref, struct aa_replacedby, count);
	aa_put_profile(r->profile);
	kzfree(r);
}

extern "C" void __aa_update_replacedby(struct aa_profile *orig, struct aa_profile *profile)
{
	struct aa_profile *old = __atomic_exchange_n(&orig->replacedby->profile, aa_get_profile(profile),
						     __ATOMIC_ACQ_REL);
	aa_put_profile(old);
}

extern "C" void __remove_profile(struct aa_profile *profile)
{
	lockdep_assert_held(&profile->ns->lock);
	profile_list_release(&profile->base.profiles);
	// Tasks confined by it fall back to the namespace's unconfined state.
	__aa_update_replacedby(profile, profile->ns->unconfined);
	profile->flags |= PFLAG_INVALID;
	__aa_fs_profile_rmdir(profile);
	list_remove_profile(profile);
}

// ----------------------------------------------------------- namespaces

extern "C" struct aa_namespace *alloc_namespace(const char *prefix, const char *name)
{
	auto *ns = static_cast<struct aa_namespace *>(kzalloc(sizeof(struct aa_namespace), GFP_KERNEL));
	AA_DEBUG("%s(%p)\n", __func__, ns);
	if (!ns)
		return nullptr;
	char *hname = prefix ? kasprintf(GFP_KERNEL, "%s//%s", prefix, name) : kstrdup(name, GFP_KERNEL);
	if (!hname) {
		kzfree(ns);
		return nullptr;
	}
	policy_init_lists(&ns->base);
	aa_policy_init_names(&ns->base, hname);
	INIT_LIST_HEAD(&ns->sub_ns);
	mutex_init(&ns->lock);

	ns->unconfined = aa_alloc_profile(UNCONFINED_NAME);
	if (!ns->unconfined) {
		aa_policy_destroy(&ns->base);
		kzfree(ns);
		return nullptr;
	}
	ns->unconfined->flags = AA_UNCONFINED_FLAGS;
	ns->unconfined->mode = APPARMOR_UNCONFINED;
	// The unconfined profile does not count its own namespace.
	ns->unconfined->ns = ns;
	atomic_set(&ns->uniq_null, 0);
	return ns;
}

extern "C" void free_namespace(struct aa_namespace *ns)
{
	if (!ns)
		return;
	aa_policy_destroy(&ns->base);
	aa_put_namespace(ns->parent);
	ns->unconfined->ns = nullptr;
	aa_free_profile(ns->unconfined);
	kzfree(ns);
}

extern "C" void __aa_remove_namespace(struct aa_namespace *ns)
{
	lockdep_assert_held(&ns->parent->lock);
	// Two removers may both have found it before either took the lock;
	// the second finds it unlinked and leaves it to the first.
	if (!policy_on_list(&ns->base))
		return;
	list_del_rcu(&ns->base.list);
	destroy_namespace(ns);
	aa_put_namespace(ns);
}

extern "C" void destroy_namespace(struct aa_namespace *ns)
{
	if (!ns)
		return;
	MutexGuard guard(ns->lock);
	profile_list_release(&ns->base.profiles);
	while (!list_empty(&ns->sub_ns))
		__aa_remove_namespace(list_first_entry(&ns->sub_ns, struct aa_namespace, base.list));
	if (ns->parent) {
		// Tasks confined here move to the parent's unconfined state.
		__aa_update_replacedby(ns->unconfined, ns->parent->unconfined);
		ns->unconfined->flags |= PFLAG_INVALID;
	}
	__aa_fs_namespace_rmdir(ns);
}

extern "C" int aa_alloc_root_ns(void)
{
	root_ns = alloc_namespace(nullptr, NS_ROOT_NAME);
	return root_ns ? 0 : -ENOMEM;
}

extern "C" void aa_free_root_ns(void)
{
	struct aa_namespace *ns = root_ns;
	root_ns = nullptr;
	destroy_namespace(ns);
	aa_put_namespace(ns);
}
