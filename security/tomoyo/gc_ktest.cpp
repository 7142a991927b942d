// TOMOYO's collector, one pass at a time run in the test's own thread: a
// deleted record is freed and its memory returned, but not while an open
// file's cursor points at it or a queued output string points into a
// name, and a deleted domain stays while a credential uses it.
#include "common.h"

#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

bool policy_ready()
{
	return tomoyo_domain_list.next != nullptr && tomoyo_kernel_namespace.policy_list[TOMOYO_ID_MANAGER].next &&
	       tomoyo_name_list[0].next != nullptr;
}

bool on_list(const struct list_head *list, const struct list_head *element)
{
	MutexGuard policy(tomoyo_policy_lock);
	for (const struct list_head *pos = list->next; pos != list; pos = pos->next) {
		if (pos == element)
			return true;
	}
	return false;
}

// A deleted manager entry on the kernel namespace's list, as a deletion
// from the manager file leaves it.
struct tomoyo_manager *add_deleted_manager(const char *name)
{
	auto *entry = static_cast<struct tomoyo_manager *>(kzalloc(sizeof(struct tomoyo_manager), GFP_KERNEL));
	if (!entry)
		return nullptr;
	entry->manager = tomoyo_get_name(name);
	if (!entry->manager || !tomoyo_memory_ok(entry)) {
		tomoyo_put_name(entry->manager);
		kfree(entry);
		return nullptr;
	}
	entry->head.is_deleted = TOMOYO_ENTRY_DELETED;
	MutexGuard policy(tomoyo_policy_lock);
	list_add_tail_rcu(&entry->head.list, &tomoyo_kernel_namespace.policy_list[TOMOYO_ID_MANAGER]);
	return entry;
}

// An open policy file's state registered with the collector.
struct tomoyo_io_buffer *open_state()
{
	auto *head = static_cast<struct tomoyo_io_buffer *>(kzalloc(sizeof(struct tomoyo_io_buffer), GFP_KERNEL));
	if (!head)
		return nullptr;
	mutex_init(&head->io_sem);
	head->type = TOMOYO_MANAGER;
	tomoyo_notify_gc(head, true);
	return head;
}

struct tomoyo_name *name_record(const struct tomoyo_path_info *name)
{
	return container_of(const_cast<struct tomoyo_path_info *>(name), struct tomoyo_name, entry);
}

bool state_listed(const struct list_head *link)
{
	SpinLockGuard guard(tomoyo_io_buffer_list_lock);
	for (const struct list_head *pos = tomoyo_io_buffer_list.next; pos != &tomoyo_io_buffer_list; pos = pos->next) {
		if (pos == link)
			return true;
	}
	return false;
}

bool name_listed(const struct tomoyo_name *name)
{
	for (unsigned int i = 0; i < TOMOYO_MAX_HASH; i++) {
		if (on_list(&tomoyo_name_list[i], &name->head.list))
			return true;
	}
	return false;
}

} // namespace

KTEST(tomoyo_gc, deleted_record_is_freed_and_its_memory_returned)
{
	if (!policy_ready())
		KT_SKIP("the policy lists are not set up");
	const unsigned int before = tomoyo_memory_used[TOMOYO_MEMORY_POLICY];
	struct tomoyo_manager *entry = add_deleted_manager("/ktest/gc/freed");
	KT_ASSERT(entry);
	const unsigned int with_entry = tomoyo_memory_used[TOMOYO_MEMORY_POLICY];
	KT_EXPECT(with_entry > before);
	tomoyo_gc_thread(nullptr);
	KT_EXPECT(!on_list(&tomoyo_kernel_namespace.policy_list[TOMOYO_ID_MANAGER], &entry->head.list));
	// The entry and, in the same pass, its name that nobody else used.
	KT_EXPECT(tomoyo_memory_used[TOMOYO_MEMORY_POLICY] <= before);
}

KTEST(tomoyo_gc, a_reader_cursor_keeps_a_record_until_a_later_pass)
{
	if (!policy_ready())
		KT_SKIP("the policy lists are not set up");
	struct tomoyo_manager *entry = add_deleted_manager("/ktest/gc/pinned");
	KT_ASSERT(entry);
	struct tomoyo_io_buffer *head = open_state();
	KT_ASSERT(head);
	head->r.acl = &entry->head.list;
	tomoyo_gc_thread(nullptr);
	KT_EXPECT(on_list(&tomoyo_kernel_namespace.policy_list[TOMOYO_ID_MANAGER], &entry->head.list));
	KT_EXPECT_EQ(entry->head.is_deleted, TOMOYO_ENTRY_COLLECTING);
	KT_EXPECT_EQ(head->users, 1u);
	{
		MutexGuard io(head->io_sem);
		head->r.acl = nullptr;
	}
	tomoyo_gc_thread(nullptr);
	KT_EXPECT(!on_list(&tomoyo_kernel_namespace.policy_list[TOMOYO_ID_MANAGER], &entry->head.list));
	tomoyo_notify_gc(head, false);
}

KTEST(tomoyo_gc, a_queued_string_keeps_its_name)
{
	if (!policy_ready())
		KT_SKIP("the policy lists are not set up");
	const struct tomoyo_path_info *name = tomoyo_get_name("/ktest/gc/queued-name");
	KT_ASSERT(name);
	struct tomoyo_name *record = name_record(name);
	struct tomoyo_io_buffer *head = open_state();
	KT_ASSERT(head);
	{
		MutexGuard io(head->io_sem);
		head->r.w[0] = name->name + 3;
		head->r.w_pos = 1;
	}
	tomoyo_put_name(name);
	tomoyo_gc_thread(nullptr);
	KT_EXPECT(name_listed(record));
	{
		MutexGuard io(head->io_sem);
		head->r.w_pos = 0;
	}
	tomoyo_gc_thread(nullptr);
	KT_EXPECT(!name_listed(record));
	tomoyo_notify_gc(head, false);
}

KTEST(tomoyo_gc, a_used_deleted_domain_stays_until_its_last_user_goes)
{
	if (!policy_ready())
		KT_SKIP("the policy lists are not set up");
	auto *domain = static_cast<struct tomoyo_domain_info *>(kzalloc(sizeof(struct tomoyo_domain_info), GFP_KERNEL));
	KT_ASSERT(domain);
	INIT_LIST_HEAD(&domain->acl_info_list);
	domain->domainname = tomoyo_get_name("<kernel> /ktest/gc/domain");
	domain->ns = &tomoyo_kernel_namespace;
	KT_ASSERT(domain->domainname && tomoyo_memory_ok(domain));
	atomic_set(&domain->users, 1);
	domain->is_deleted = true;
	{
		MutexGuard policy(tomoyo_policy_lock);
		list_add_tail_rcu(&domain->list, &tomoyo_domain_list);
	}
	tomoyo_gc_thread(nullptr);
	KT_EXPECT(on_list(&tomoyo_domain_list, &domain->list));
	atomic_set(&domain->users, 0);
	tomoyo_gc_thread(nullptr);
	KT_EXPECT(!on_list(&tomoyo_domain_list, &domain->list));
}

KTEST(tomoyo_gc, a_closed_state_pinned_by_nobody_is_freed_at_once)
{
	struct tomoyo_io_buffer *head = open_state();
	KT_ASSERT(head);
	KT_EXPECT(state_listed(&head->list));
	KT_EXPECT_EQ(head->users, 1u);
	const struct list_head *link = &head->list;
	tomoyo_notify_gc(head, false);
	KT_EXPECT(!state_listed(link));
}
