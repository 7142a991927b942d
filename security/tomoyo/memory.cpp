// TOMOYO's memory accounting, name interning, groups, namespaces and the
// mode lookup of profiles.
//
// Every policy allocation is counted in tomoyo_memory_used[TOMOYO_MEMORY_POLICY]
// by its real allocated size (ksize), so that the garbage collector can give
// back exactly what was counted when it frees.
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "common.h"

// The shared state of the model. The lists are usable from the start
// (static heads); the name buckets and the read-section domain are made
// usable by tomoyo_model_init, which the first namespace's set-up calls.
constinit DEFINE_MUTEX(tomoyo_policy_lock);
constinit struct srcu_struct tomoyo_ss;
constinit bool tomoyo_policy_loaded;
constinit struct list_head tomoyo_name_list[TOMOYO_MAX_HASH];
constinit LIST_HEAD(tomoyo_namespace_list);
constinit LIST_HEAD(tomoyo_domain_list);
constinit LIST_HEAD(tomoyo_condition_list);
constinit struct tomoyo_policy_namespace tomoyo_kernel_namespace;
constinit struct tomoyo_domain_info tomoyo_kernel_domain;
constinit bool tomoyo_namespace_enabled;
constinit unsigned int tomoyo_memory_used[TOMOYO_MAX_MEMORY_STAT];
constinit unsigned int tomoyo_memory_quota[TOMOYO_MAX_MEMORY_STAT];

namespace {

// Set (with release order) once the read-section domain and the name
// buckets are ready; the set-up itself runs under tomoyo_model_init_lock,
// so that two first callers cannot both empty the buckets.
constinit bool tomoyo_model_ready;
constinit DEFINE_MUTEX(tomoyo_model_init_lock);

// The profile of a number that has no profile record: every mode disabled,
// both preferences 0. Nobody writes it.
constinit struct tomoyo_profile tomoyo_null_profile;

// The process last warned about running out of memory.
constinit pid_t tomoyo_last_oom_pid;

} // namespace

extern "C" int tomoyo_model_init(void)
{
	if (__atomic_load_n(&tomoyo_model_ready, __ATOMIC_ACQUIRE))
		return 0;
	MutexGuard guard(tomoyo_model_init_lock);
	if (tomoyo_model_ready)
		return 0;
	int err = init_srcu_struct(&tomoyo_ss);
	if (err)
		return err;
	for (auto &bucket : tomoyo_name_list)
		INIT_LIST_HEAD(&bucket);
	__atomic_store_n(&tomoyo_model_ready, true, __ATOMIC_RELEASE);
	return 0;
}

extern "C" void tomoyo_warn_oom(const char *function)
{
	const pid_t pid = task_tgid_nr(current);
	if (pid != READ_ONCE(tomoyo_last_oom_pid)) {
		pr_warn("ERROR: Out of memory at %s.\n", function);
		WRITE_ONCE(tomoyo_last_oom_pid, pid);
	}
	if (!tomoyo_policy_loaded)
		panic("MAC Initialization failed.\n");
}

// Callers hold tomoyo_policy_lock, as does the collector when it gives
// memory back, so the policy total changes under one lock.
extern "C" bool tomoyo_memory_ok(void *ptr)
{
	if (ptr) {
		const unsigned int size = static_cast<unsigned int>(ksize(ptr));
		unsigned int &used = tomoyo_memory_used[TOMOYO_MEMORY_POLICY];
		const unsigned int quota = tomoyo_memory_quota[TOMOYO_MEMORY_POLICY];
		used += size;
		if (!quota || used <= quota)
			return true;
		used -= size;
	}
	tomoyo_warn_oom(__func__);
	return false;
}

extern "C" void *tomoyo_commit_ok(void *data, unsigned int size)
{
	void *ptr = kzalloc(size, GFP_NOFS);
	if (!tomoyo_memory_ok(ptr)) {
		kfree(ptr);
		return nullptr;
	}
	memcpy(ptr, data, size);
	// The references the record holds now belong to the copy.
	memset(data, 0, size);
	return ptr;
}

extern "C" const struct tomoyo_path_info *tomoyo_get_name(const char *name)
{
	if (!name || tomoyo_model_init())
		return nullptr;
	const size_t len = strlen(name) + 1;
	const u32 hash = full_name_hash(name, static_cast<unsigned int>(len - 1));
	struct list_head *head = &tomoyo_name_list[tomoyo_rules::name_bucket(hash)];
	InterruptibleMutexGuard guard(tomoyo_policy_lock);
	if (guard.error())
		return nullptr;
	struct tomoyo_name *ptr;
	list_for_each_entry(ptr, head, head.list) {
		if (hash != ptr->entry.hash || strcmp(name, ptr->entry.name) ||
		    atomic_read(&ptr->head.users) == -1)
			continue;
		atomic_inc(&ptr->head.users);
		return &ptr->entry;
	}
	ptr = static_cast<struct tomoyo_name *>(kzalloc(sizeof(*ptr) + len, GFP_NOFS));
	if (!tomoyo_memory_ok(ptr)) {
		kfree(ptr);
		return nullptr;
	}
	char *chars = reinterpret_cast<char *>(ptr + 1);
	memcpy(chars, name, len);
	ptr->entry.name = chars;
	atomic_set(&ptr->head.users, 1);
	tomoyo_fill_path_info(&ptr->entry);
	list_add_tail_rcu(&ptr->head.list, head);
	return &ptr->entry;
}

extern "C" struct tomoyo_group *tomoyo_get_group(struct tomoyo_acl_param *param, u8 idx)
{
	const char *group_name = tomoyo_read_token(param);
	if (!tomoyo_correct_word(group_name) || idx >= TOMOYO_MAX_GROUP)
		return nullptr;
	struct tomoyo_group e = {};
	e.group_name = tomoyo_get_name(group_name);
	if (!e.group_name)
		return nullptr;
	struct tomoyo_group *found = nullptr;
	{
		InterruptibleMutexGuard guard(tomoyo_policy_lock);
		if (!guard.error()) {
			struct list_head *list = &param->ns->group_list[idx];
			struct tomoyo_group *group;
			list_for_each_entry(group, list, head.list) {
				if (e.group_name != group->group_name || atomic_read(&group->head.users) == -1)
					continue;
				atomic_inc(&group->head.users);
				found = group;
				break;
			}
			if (!found) {
				auto *entry = static_cast<struct tomoyo_group *>(tomoyo_commit_ok(&e, sizeof(e)));
				if (entry) {
					INIT_LIST_HEAD(&entry->member_list);
					atomic_set(&entry->head.users, 1);
					list_add_tail_rcu(&entry->head.list, list);
					found = entry;
				}
			}
		}
	}
	// Null when the record took the reference over.
	tomoyo_put_name(e.group_name);
	return found;
}

extern "C" struct tomoyo_profile *tomoyo_profile(const struct tomoyo_policy_namespace *ns, u8 profile)
{
	struct tomoyo_profile *ptr = READ_ONCE(ns->profile_ptr[profile]);
	return ptr ? ptr : &tomoyo_null_profile;
}

extern "C" int tomoyo_get_mode(const struct tomoyo_policy_namespace *ns, u8 profile, u8 index)
{
	if (!tomoyo_policy_loaded || index >= TOMOYO_MAX_MAC_INDEX)
		return TOMOYO_CONFIG_DISABLED;
	const struct tomoyo_profile *p = tomoyo_profile(ns, profile);
	u8 config = READ_ONCE(p->config[index]);
	if (config == TOMOYO_CONFIG_USE_DEFAULT)
		config = READ_ONCE(p->config[tomoyo_index2category[index] + TOMOYO_MAX_MAC_INDEX]);
	if (config == TOMOYO_CONFIG_USE_DEFAULT)
		config = READ_ONCE(p->default_config);
	return config & 3;
}

extern "C" struct tomoyo_policy_namespace *tomoyo_find_namespace(const char *name, unsigned int len)
{
	struct tomoyo_policy_namespace *ns;
	list_for_each_entry_rcu(ns, &tomoyo_namespace_list, namespace_list) {
		if (strncmp(name, ns->name, len) || ns->name[len])
			continue;
		return ns;
	}
	return nullptr;
}

extern "C" void tomoyo_init_policy_namespace(struct tomoyo_policy_namespace *ns)
{
	// The first namespace (the kernel's, at start-up) readies the model.
	if (tomoyo_model_init())
		panic("MAC Initialization failed.\n");
	for (auto &list : ns->acl_group)
		INIT_LIST_HEAD(&list);
	for (auto &list : ns->group_list)
		INIT_LIST_HEAD(&list);
	for (auto &list : ns->policy_list)
		INIT_LIST_HEAD(&list);
	ns->profile_version = TOMOYO_PROFILE_VERSION;
	tomoyo_namespace_enabled = !list_empty(&tomoyo_namespace_list);
	list_add_tail_rcu(&ns->namespace_list, &tomoyo_namespace_list);
}

extern "C" struct tomoyo_policy_namespace *tomoyo_assign_namespace(const char *domainname)
{
	unsigned int len = 0;
	for (const char *cp = domainname; *cp && *cp != ' '; cp++)
		len++;
	struct tomoyo_policy_namespace *ptr = tomoyo_find_namespace(domainname, len);
	if (ptr)
		return ptr;
	if (len >= TOMOYO_MAX_DOMAINNAME_LEN || !tomoyo_domain_def(reinterpret_cast<const unsigned char *>(domainname)))
		return nullptr;
	auto *entry = static_cast<struct tomoyo_policy_namespace *>(
		kzalloc(sizeof(struct tomoyo_policy_namespace) + len + 1, GFP_NOFS));
	if (!entry)
		return nullptr;
	{
		InterruptibleMutexGuard guard(tomoyo_policy_lock);
		if (!guard.error()) {
			ptr = tomoyo_find_namespace(domainname, len);
			if (!ptr && tomoyo_memory_ok(entry)) {
				char *name = reinterpret_cast<char *>(entry + 1);
				memcpy(name, domainname, len);
				name[len] = '\0';
				entry->name = name;
				tomoyo_init_policy_namespace(entry);
				ptr = entry;
				entry = nullptr;
			}
		}
	}
	kfree(entry);
	return ptr;
}

extern "C" struct tomoyo_domain_info *tomoyo_find_domain(const char *domainname)
{
	struct tomoyo_path_info name = {};
	name.name = domainname;
	tomoyo_fill_path_info(&name);
	struct tomoyo_domain_info *domain;
	list_for_each_entry_rcu(domain, &tomoyo_domain_list, list) {
		if (!domain->is_deleted && !tomoyo_pathcmp(&name, domain->domainname))
			return domain;
	}
	return nullptr;
}

extern "C" int tomoyo_init_request_info(struct tomoyo_request_info *r, struct tomoyo_domain_info *domain, u8 index)
{
	memset(r, 0, sizeof(*r));
	if (!domain)
		domain = tomoyo_domain();
	r->domain = domain;
	const u8 profile = domain->profile;
	r->profile = profile;
	r->type = index;
	r->mode = static_cast<u8>(tomoyo_get_mode(domain->ns, profile, index));
	return r->mode;
}
