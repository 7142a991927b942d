// TOMOYO's garbage collector: frees records flagged deleted, deleted
// domains no credential uses any more, and names, groups and conditions
// nobody references, once no permission check and no open policy file's
// cursor can still reach them. A pass runs in a short-lived thread started
// when a policy file that had a write buffer is closed.
//
// Lock order: tomoyo_gc_mutex, tomoyo_policy_lock, then an open file's
// io_sem (taken with the policy lock dropped), then
// tomoyo_io_buffer_list_lock.
#include "common.h"

#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/mutex.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

// The collector frees a record through its list link: every collected
// record begins with it.
static_assert(offsetof(struct tomoyo_acl_head, list) == 0);
static_assert(offsetof(struct tomoyo_shared_acl_head, list) == 0);
static_assert(offsetof(struct tomoyo_acl_info, list) == 0);
static_assert(offsetof(struct tomoyo_domain_info, list) == 0);
static_assert(offsetof(struct tomoyo_name, head) == 0 && offsetof(struct tomoyo_group, head) == 0);
static_assert(offsetof(struct tomoyo_condition, head) == 0);

extern "C" {
// Every open policy file's state; each state's users counts the open file
// and the collector's pins.
LIST_HEAD(tomoyo_io_buffer_list);
DEFINE_SPINLOCK(tomoyo_io_buffer_list_lock);
}

namespace {

// Lets at most one collection pass run at a time.
DEFINE_MUTEX(tomoyo_gc_mutex);

// The policy lock of the running pass: taken by the scan, let go by
// tomoyo_try_to_gc around each wait for readers. Touched only by the
// thread holding tomoyo_gc_mutex.
MutexGuard *gc_policy_guard;

void free_io_buffer(struct tomoyo_io_buffer *head)
{
	kfree(head->read_buf);
	kfree(head->write_buf);
	kfree(head);
}

// Asks every open policy file, pinned and with its io_sem held, whether
// `in_use` holds for it.
template <typename InUse>
bool used_by_io_buffer(InUse in_use)
{
	bool used = false;
	SpinLockGuard list_guard(tomoyo_io_buffer_list_lock);
	struct tomoyo_io_buffer *head;
	list_for_each_entry(head, &tomoyo_io_buffer_list, list)
	{
		head->users++;
		list_guard.unlock();
		{
			MutexGuard io(head->io_sem);
			used = in_use(head);
		}
		list_guard.relock();
		// A state whose open count went meanwhile stays listed (users 0)
		// until the end of the pass frees it.
		head->users--;
		if (used)
			break;
	}
	return used;
}

// Whether an open file's cursors point at a list element.
bool struct_used_by_io_buffer(const struct list_head *element)
{
	return used_by_io_buffer([element](const struct tomoyo_io_buffer *head) {
		return head->r.domain == element || head->r.group == element || head->r.acl == element ||
		       (head->w.domain && &head->w.domain->list == element);
	});
}

// Whether a queued output string points into a name's characters.
bool name_used_by_io_buffer(const char *string)
{
	const size_t size = strlen(string) + 1;
	return used_by_io_buffer([string, size](const struct tomoyo_io_buffer *head) {
		for (unsigned int i = 0; i < head->r.w_pos; i++) {
			const char *w = head->r.w[i];
			if (w >= string && w < string + size)
				return true;
		}
		return false;
	});
}

// Returns a freed policy record's memory to the accounting.
void tomoyo_memory_free(void *ptr)
{
	tomoyo_memory_used[TOMOYO_MEMORY_POLICY] -= ksize(ptr);
	kfree(ptr);
}

void tomoyo_del_domain(struct tomoyo_domain_info *domain)
{
	struct tomoyo_acl_info *acl, *tmp;
	list_for_each_entry_safe(acl, tmp, &domain->acl_info_list, list) {
		tomoyo_del_acl(acl);
		tomoyo_memory_free(acl);
	}
	tomoyo_put_name(domain->domainname);
}

// Releases what an element references; false when it must stay (a name
// an open file is printing, a domain a credential took meanwhile).
bool release_references(enum tomoyo_policy_id type, struct list_head *element)
{
	switch (type) {
	case TOMOYO_ID_TRANSITION_CONTROL: {
		auto *ptr = container_of(element, struct tomoyo_transition_control, head.list);
		tomoyo_put_name(ptr->domainname);
		tomoyo_put_name(ptr->program);
		return true;
	}
	case TOMOYO_ID_AGGREGATOR: {
		auto *ptr = container_of(element, struct tomoyo_aggregator, head.list);
		tomoyo_put_name(ptr->original_name);
		tomoyo_put_name(ptr->aggregated_name);
		return true;
	}
	case TOMOYO_ID_MANAGER:
		tomoyo_put_name(container_of(element, struct tomoyo_manager, head.list)->manager);
		return true;
	case TOMOYO_ID_GROUP:
		tomoyo_put_name(container_of(element, struct tomoyo_group, head.list)->group_name);
		return true;
	case TOMOYO_ID_PATH_GROUP:
		tomoyo_put_name(container_of(element, struct tomoyo_path_group, head.list)->member_name);
		return true;
	case TOMOYO_ID_ADDRESS_GROUP:
	case TOMOYO_ID_NUMBER_GROUP:
		return true;
	case TOMOYO_ID_CONDITION:
		tomoyo_del_condition(container_of(element, struct tomoyo_condition, head.list));
		return true;
	case TOMOYO_ID_NAME:
		return !name_used_by_io_buffer(container_of(element, struct tomoyo_name, head.list)->entry.name);
	case TOMOYO_ID_ACL:
		tomoyo_del_acl(container_of(element, struct tomoyo_acl_info, list));
		return true;
	case TOMOYO_ID_DOMAIN:
		return !atomic_read(&container_of(element, struct tomoyo_domain_info, list)->users);
	default:
		return true;
	}
}

void tomoyo_collect_entry()
{
	MutexGuard policy(tomoyo_policy_lock);
	gc_policy_guard = &policy;
	{
		struct tomoyo_domain_info *domain, *tmp;
		list_for_each_entry_safe(domain, tmp, &tomoyo_domain_list, list) {
			tomoyo_collect_acl(&domain->acl_info_list);
			if (!domain->is_deleted || atomic_read(&domain->users))
				continue;
			tomoyo_try_to_gc(TOMOYO_ID_DOMAIN, &domain->list);
		}
	}
	struct tomoyo_policy_namespace *ns;
	list_for_each_entry(ns, &tomoyo_namespace_list, namespace_list) {
		for (int id = 0; id < TOMOYO_MAX_POLICY; id++)
			tomoyo_collect_member(static_cast<enum tomoyo_policy_id>(id), &ns->policy_list[id]);
		for (unsigned int i = 0; i < TOMOYO_MAX_ACL_GROUPS; i++)
			tomoyo_collect_acl(&ns->acl_group[i]);
	}
	{
		struct tomoyo_shared_acl_head *ptr, *tmp;
		list_for_each_entry_safe(ptr, tmp, &tomoyo_condition_list, list) {
			if (atomic_read(&ptr->users) > 0)
				continue;
			atomic_set(&ptr->users, TOMOYO_ENTRY_COLLECTING);
			tomoyo_try_to_gc(TOMOYO_ID_CONDITION, &ptr->list);
		}
	}
	list_for_each_entry(ns, &tomoyo_namespace_list, namespace_list) {
		for (int i = 0; i < TOMOYO_MAX_GROUP; i++) {
			const enum tomoyo_policy_id id = i == TOMOYO_PATH_GROUP     ? TOMOYO_ID_PATH_GROUP
							 : i == TOMOYO_NUMBER_GROUP ? TOMOYO_ID_NUMBER_GROUP
										    : TOMOYO_ID_ADDRESS_GROUP;
			struct tomoyo_group *group, *tmp;
			list_for_each_entry_safe(group, tmp, &ns->group_list[i], head.list) {
				tomoyo_collect_member(id, &group->member_list);
				if (!list_empty(&group->member_list) || atomic_read(&group->head.users) > 0)
					continue;
				atomic_set(&group->head.users, TOMOYO_ENTRY_COLLECTING);
				tomoyo_try_to_gc(TOMOYO_ID_GROUP, &group->head.list);
			}
		}
	}
	for (unsigned int i = 0; i < TOMOYO_MAX_HASH; i++) {
		struct tomoyo_shared_acl_head *ptr, *tmp;
		list_for_each_entry_safe(ptr, tmp, &tomoyo_name_list[i], list) {
			if (atomic_read(&ptr->users) > 0)
				continue;
			atomic_set(&ptr->users, TOMOYO_ENTRY_COLLECTING);
			tomoyo_try_to_gc(TOMOYO_ID_NAME, &ptr->list);
		}
	}
	gc_policy_guard = nullptr;
}

} // namespace

extern "C" {

void tomoyo_del_acl(struct tomoyo_acl_info *acl)
{
	tomoyo_put_condition(acl->cond);
	switch (acl->type) {
	case TOMOYO_TYPE_PATH_ACL:
		tomoyo_put_name_union(&container_of(acl, struct tomoyo_path_acl, head)->name);
		break;
	case TOMOYO_TYPE_PATH2_ACL: {
		auto *entry = container_of(acl, struct tomoyo_path2_acl, head);
		tomoyo_put_name_union(&entry->name1);
		tomoyo_put_name_union(&entry->name2);
		break;
	}
	case TOMOYO_TYPE_PATH_NUMBER_ACL: {
		auto *entry = container_of(acl, struct tomoyo_path_number_acl, head);
		tomoyo_put_name_union(&entry->name);
		tomoyo_put_number_union(&entry->number);
		break;
	}
	case TOMOYO_TYPE_MKDEV_ACL: {
		auto *entry = container_of(acl, struct tomoyo_mkdev_acl, head);
		tomoyo_put_name_union(&entry->name);
		tomoyo_put_number_union(&entry->mode);
		tomoyo_put_number_union(&entry->major);
		tomoyo_put_number_union(&entry->minor);
		break;
	}
	case TOMOYO_TYPE_MOUNT_ACL: {
		auto *entry = container_of(acl, struct tomoyo_mount_acl, head);
		tomoyo_put_name_union(&entry->dev_name);
		tomoyo_put_name_union(&entry->dir_name);
		tomoyo_put_name_union(&entry->fs_type);
		tomoyo_put_number_union(&entry->flags);
		break;
	}
	case TOMOYO_TYPE_INET_ACL: {
		auto *entry = container_of(acl, struct tomoyo_inet_acl, head);
		tomoyo_put_group(entry->address.group);
		tomoyo_put_number_union(&entry->port);
		break;
	}
	case TOMOYO_TYPE_UNIX_ACL:
		tomoyo_put_name_union(&container_of(acl, struct tomoyo_unix_acl, head)->name);
		break;
	case TOMOYO_TYPE_ENV_ACL:
		tomoyo_put_name(container_of(acl, struct tomoyo_env_acl, head)->env);
		break;
	case TOMOYO_TYPE_MANUAL_TASK_ACL:
		tomoyo_put_name(container_of(acl, struct tomoyo_task_acl, head)->domainname);
		break;
	default:
		break;
	}
}

// tomoyo_del_condition lives with the condition parser (condition.cpp),
// which alone knows the layout of a condition record.

// Entered and left with the policy lock held (gc_policy_guard); lets it
// go while it waits for readers and asks the open files.
void tomoyo_try_to_gc(enum tomoyo_policy_id type, struct list_head *element)
{
	MutexGuard &policy = *gc_policy_guard;
	// Readers that already reached the element can still follow its
	// links; it is put back right after its former predecessor if it
	// must stay. Only this pass unlinks, so the predecessor stays put.
	struct list_head *prev = element->prev;
	__list_del_entry(element);
	policy.unlock();
	synchronize_srcu(&tomoyo_ss);
	if (struct_used_by_io_buffer(element) || !release_references(type, element)) {
		policy.relock();
		list_add_rcu(element, prev);
		return;
	}
	policy.relock();
	if (type == TOMOYO_ID_DOMAIN)
		tomoyo_del_domain(container_of(element, struct tomoyo_domain_info, list));
	tomoyo_memory_free(element);
}

void tomoyo_collect_member(enum tomoyo_policy_id id, struct list_head *member_list)
{
	struct tomoyo_acl_head *member, *tmp;
	list_for_each_entry_safe(member, tmp, member_list, list) {
		if (!member->is_deleted)
			continue;
		member->is_deleted = TOMOYO_ENTRY_COLLECTING;
		tomoyo_try_to_gc(id, &member->list);
	}
}

void tomoyo_collect_acl(struct list_head *list)
{
	struct tomoyo_acl_info *acl, *tmp;
	list_for_each_entry_safe(acl, tmp, list, list) {
		if (!acl->is_deleted)
			continue;
		acl->is_deleted = TOMOYO_ENTRY_COLLECTING;
		tomoyo_try_to_gc(TOMOYO_ID_ACL, &acl->list);
	}
}

int tomoyo_gc_thread(void *)
{
	MutexGuard gc(tomoyo_gc_mutex, try_to_lock);
	if (!gc.owns_lock())
		return 0;
	tomoyo_collect_entry();
	SpinLockGuard list_guard(tomoyo_io_buffer_list_lock);
	struct tomoyo_io_buffer *head, *tmp;
	list_for_each_entry_safe(head, tmp, &tomoyo_io_buffer_list, list) {
		if (head->users)
			continue;
		list_del(&head->list);
		free_io_buffer(head);
	}
	return 0;
}

void tomoyo_notify_gc(struct tomoyo_io_buffer *head, bool is_register)
{
	bool is_write = false;
	{
		SpinLockGuard list_guard(tomoyo_io_buffer_list_lock);
		if (is_register) {
			head->users = 1;
			list_add(&head->list, &tomoyo_io_buffer_list);
		} else {
			is_write = head->write_buf != nullptr;
			if (!--head->users) {
				list_del(&head->list);
				free_io_buffer(head);
			}
		}
	}
	if (is_write) {
		struct task_struct *task = kthread_create_on_node(tomoyo_gc_thread, nullptr, -1, "GC for TOMOYO");
		if (!IS_ERR(task))
			wake_up_process(task);
	}
}

} // extern "C"
