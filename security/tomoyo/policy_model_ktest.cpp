// TOMOYO's policy model in the running kernel, without TOMOYO chosen: name
// interning, memory accounting and quotas, namespaces, groups, the adding,
// merging and flagging of records and ACL entries, the ACL scan over a
// domain's own list and its ACL group, mode lookup, and the operand parsers
// and printers. Every case works in a namespace of its own.
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "common.h"

namespace {

// The policy-loaded flag and the quotas are shared: the cases that change
// them run only while TOMOYO is not the active module, and put them back.
// With TOMOYO active the credentials of the task running the tests point
// at the kernel domain, which start-up gave the first task.
bool tomoyo_inactive() { return current_cred()->security != &tomoyo_kernel_domain; }

class PolicyLoadedForTest {
public:
	PolicyLoadedForTest() : saved_(tomoyo_policy_loaded) { tomoyo_policy_loaded = true; }
	~PolicyLoadedForTest() { tomoyo_policy_loaded = saved_; }

private:
	bool saved_;
};

class QuotaForTest {
public:
	explicit QuotaForTest(unsigned int quota) : saved_(tomoyo_memory_quota[TOMOYO_MEMORY_POLICY])
	{
		tomoyo_memory_quota[TOMOYO_MEMORY_POLICY] = quota;
	}
	~QuotaForTest() { tomoyo_memory_quota[TOMOYO_MEMORY_POLICY] = saved_; }

private:
	unsigned int saved_;
};

struct tomoyo_policy_namespace *test_namespace()
{
	return tomoyo_assign_namespace("<ktest_tomoyo_model>");
}

// Every case starts here: the model is usable even where TOMOYO is not
// the active module.
#define TOMOYO_MODEL_READY() KT_ASSERT_EQ(tomoyo_model_init(), 0)

int users_of(const struct tomoyo_path_info *name)
{
	return atomic_read(&container_of(const_cast<struct tomoyo_path_info *>(name), struct tomoyo_name, entry)
				    ->head.users);
}

// A domain of the test's own, on no list.
void init_test_domain(struct tomoyo_domain_info *domain, struct tomoyo_policy_namespace *ns)
{
	memset(domain, 0, sizeof(*domain));
	INIT_LIST_HEAD(&domain->acl_info_list);
	domain->ns = ns;
}

// A path entry "file OPS NAME" added to (or deleted from) list.
int update_path_acl(struct list_head *list, struct tomoyo_policy_namespace *ns, u16 perm, const char *name,
		    bool is_delete, char *condition = nullptr)
{
	struct tomoyo_path_acl e = {};
	e.head.type = TOMOYO_TYPE_PATH_ACL;
	e.perm = perm;
	e.name.filename = tomoyo_get_name(name);
	if (!e.name.filename)
		return -ENOMEM;
	char empty[] = "";
	struct tomoyo_acl_param param = {condition ? condition : empty, list, ns, is_delete};
	const int error = tomoyo_update_domain(&e.head, sizeof(e), &param, tomoyo_same_path_acl, tomoyo_merge_path_acl);
	tomoyo_put_name_union(&e.name);
	return error;
}

struct tomoyo_path_acl *only_path_acl(struct list_head *list, int *count)
{
	struct tomoyo_acl_info *ptr;
	struct tomoyo_path_acl *found = nullptr;
	*count = 0;
	list_for_each_entry(ptr, list, list) {
		(*count)++;
		found = container_of(ptr, struct tomoyo_path_acl, head);
	}
	return found;
}

// The path check of the scan: the operation bit and the name.
bool check_test_path(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr)
{
	const auto *acl = reinterpret_cast<const struct tomoyo_path_acl *>(ptr);
	return (acl->perm & (1 << r->param.path.operation)) &&
	       tomoyo_compare_name_union(r->param.path.filename, &acl->name);
}

} // namespace

KTEST(tomoyo_model, equal_strings_intern_to_one_record)
{
	TOMOYO_MODEL_READY();
	const struct tomoyo_path_info *a = tomoyo_get_name("/ktest/tomoyo/a");
	const struct tomoyo_path_info *b = tomoyo_get_name("/ktest/tomoyo/a");
	const struct tomoyo_path_info *c = tomoyo_get_name("/ktest/tomoyo/b");
	KT_ASSERT(a && b && c);
	KT_EXPECT(a == b);
	KT_EXPECT(a != c);
	KT_EXPECT_EQ(users_of(a), 2);
	KT_EXPECT_STREQ(a->name, "/ktest/tomoyo/a");
	KT_EXPECT_EQ(a->hash, full_name_hash(a->name, static_cast<unsigned int>(strlen(a->name))));
	KT_EXPECT(!a->is_patterned && !a->is_dir);
	KT_EXPECT_EQ(a->const_len, strlen(a->name));
	tomoyo_put_name(b);
	KT_EXPECT_EQ(users_of(a), 1);
	tomoyo_put_name(a);
	tomoyo_put_name(c);
	KT_EXPECT(!tomoyo_get_name(nullptr));

	const struct tomoyo_path_info *p = tomoyo_get_name("/ktest/tomoyo/\\*/");
	KT_ASSERT(p);
	KT_EXPECT(p->is_patterned && p->is_dir);
	KT_EXPECT_EQ(p->const_len, 14);
	tomoyo_put_name(p);
}

KTEST(tomoyo_model, start_up_keeps_the_names_interned_before)
{
	TOMOYO_MODEL_READY();
	const struct tomoyo_path_info *early = tomoyo_get_name("/ktest/tomoyo/early");
	KT_ASSERT(early);
	// Readying the model again, and the start-up set-up of the kernel
	// namespace and domain (which other suites run themselves when TOMOYO
	// is not the active module), leave the name table as it was.
	KT_ASSERT_EQ(tomoyo_model_init(), 0);
	if (!tomoyo_kernel_domain.domainname)
		tomoyo_mm_init();
	const struct tomoyo_path_info *again = tomoyo_get_name("/ktest/tomoyo/early");
	KT_EXPECT(again == early);
	KT_EXPECT_EQ(users_of(early), 2);
	const struct tomoyo_path_info *kernel = tomoyo_get_name("<kernel>");
	KT_EXPECT(kernel && kernel == tomoyo_kernel_domain.domainname);
	tomoyo_put_name(kernel);
	tomoyo_put_name(again);
	tomoyo_put_name(early);
}

KTEST(tomoyo_model, a_name_being_collected_is_not_returned)
{
	TOMOYO_MODEL_READY();
	const struct tomoyo_path_info *a = tomoyo_get_name("/ktest/tomoyo/collected");
	KT_ASSERT(a);
	auto *rec = container_of(const_cast<struct tomoyo_path_info *>(a), struct tomoyo_name, entry);
	atomic_set(&rec->head.users, -1);
	const struct tomoyo_path_info *b = tomoyo_get_name("/ktest/tomoyo/collected");
	KT_EXPECT(b && b != a);
	KT_EXPECT(b && !strcmp(b->name, a->name));
	// Unused again: the collector may take either.
	atomic_set(&rec->head.users, 0);
	tomoyo_put_name(b);
}

KTEST(tomoyo_model, commit_hands_the_references_to_the_copy)
{
	TOMOYO_MODEL_READY();
	struct tomoyo_manager e = {};
	e.manager = tomoyo_get_name("/ktest/tomoyo/manager");
	KT_ASSERT(e.manager);
	const unsigned int before = tomoyo_memory_used[TOMOYO_MEMORY_POLICY];
	auto *copy = static_cast<struct tomoyo_manager *>(tomoyo_commit_ok(&e, sizeof(e)));
	KT_ASSERT(copy);
	KT_EXPECT(copy->manager && !e.manager);
	KT_EXPECT_EQ(tomoyo_memory_used[TOMOYO_MEMORY_POLICY] - before, static_cast<unsigned int>(ksize(copy)));
	tomoyo_put_name(copy->manager);
	tomoyo_memory_used[TOMOYO_MEMORY_POLICY] -= static_cast<unsigned int>(ksize(copy));
	kfree(copy);
}

KTEST(tomoyo_model, quota_refuses_allocations_beyond_it)
{
	TOMOYO_MODEL_READY();
	if (!tomoyo_inactive())
		KT_SKIP("TOMOYO is the active module: its quotas are not the test's");
	struct tomoyo_policy_namespace *ns = test_namespace();
	KT_ASSERT(ns);
	PolicyLoadedForTest loaded;
	const unsigned int used = tomoyo_memory_used[TOMOYO_MEMORY_POLICY];
	void *small = kzalloc(16, GFP_KERNEL);
	KT_ASSERT(small);
	{
		// Exactly the quota is still accepted.
		QuotaForTest quota(used + static_cast<unsigned int>(ksize(small)));
		KT_EXPECT(tomoyo_memory_ok(small));
		KT_EXPECT_EQ(tomoyo_memory_used[TOMOYO_MEMORY_POLICY], used + static_cast<unsigned int>(ksize(small)));
		tomoyo_memory_used[TOMOYO_MEMORY_POLICY] = used;
	}
	struct tomoyo_aggregator e = {};
	e.original_name = tomoyo_get_name("/ktest/tomoyo/quota/\\*");
	e.aggregated_name = tomoyo_get_name("/ktest/tomoyo/quota");
	KT_ASSERT(e.original_name && e.aggregated_name);
	{
		QuotaForTest quota(tomoyo_memory_used[TOMOYO_MEMORY_POLICY] + 1);
		const unsigned int before = tomoyo_memory_used[TOMOYO_MEMORY_POLICY];
		KT_EXPECT(!tomoyo_memory_ok(small));
		KT_EXPECT_EQ(tomoyo_memory_used[TOMOYO_MEMORY_POLICY], before);
		// A write that the quota refuses fails as out of memory, and so
		// does interning a new name.
		struct tomoyo_acl_param param = {nullptr, &ns->policy_list[TOMOYO_ID_AGGREGATOR], ns, false};
		KT_EXPECT_EQ(tomoyo_update_policy(&e.head, sizeof(e), &param, tomoyo_same_aggregator), -ENOMEM);
		KT_EXPECT(!tomoyo_get_name("/ktest/tomoyo/quota/never"));
		KT_EXPECT_EQ(tomoyo_memory_used[TOMOYO_MEMORY_POLICY], before);
	}
	tomoyo_put_name(e.original_name);
	tomoyo_put_name(e.aggregated_name);
	{
		QuotaForTest quota(0);
		KT_EXPECT(tomoyo_memory_ok(small));
		tomoyo_memory_used[TOMOYO_MEMORY_POLICY] = used;
	}
	kfree(small);
}

KTEST(tomoyo_model, namespaces_are_found_and_created_once)
{
	TOMOYO_MODEL_READY();
	struct tomoyo_policy_namespace *ns = tomoyo_assign_namespace("<ktest_tomoyo_model> /sbin/init");
	KT_ASSERT(ns);
	KT_EXPECT_STREQ(ns->name, "<ktest_tomoyo_model>");
	KT_EXPECT_EQ(ns->profile_version, 20110903u);
	KT_EXPECT(test_namespace() == ns);
	KT_EXPECT(tomoyo_find_namespace("<ktest_tomoyo_model> /x", 20) == ns);
	KT_EXPECT(!tomoyo_find_namespace("<ktest_tomoyo_model", 19));
	KT_EXPECT(!tomoyo_assign_namespace("<ktest bad"));
	KT_EXPECT(!tomoyo_assign_namespace("ktest_no_brackets"));
	KT_EXPECT(!tomoyo_assign_namespace("<ktest\\041>"));
	for (const auto &list : ns->acl_group)
		KT_EXPECT(list.next);

	// A namespace word of 4,086 characters or more makes no namespace.
	constexpr size_t long_len = TOMOYO_MAX_DOMAINNAME_LEN;
	char *name = static_cast<char *>(kzalloc(long_len + 1, GFP_KERNEL));
	KT_ASSERT(name);
	memset(name, 'n', long_len);
	name[0] = '<';
	name[long_len - 1] = '>';
	KT_EXPECT(!tomoyo_assign_namespace(name));
	kfree(name);
}

KTEST(tomoyo_model, groups_are_created_on_first_use)
{
	TOMOYO_MODEL_READY();
	struct tomoyo_policy_namespace *ns = test_namespace();
	KT_ASSERT(ns);
	char line1[] = "ktest_grp rest";
	struct tomoyo_acl_param param = {line1, nullptr, ns, false};
	struct tomoyo_group *g1 = tomoyo_get_group(&param, TOMOYO_PATH_GROUP);
	KT_ASSERT(g1);
	KT_EXPECT_STREQ(param.data, "rest");
	KT_EXPECT_STREQ(g1->group_name->name, "ktest_grp");
	char line2[] = "ktest_grp";
	param.data = line2;
	struct tomoyo_group *g2 = tomoyo_get_group(&param, TOMOYO_PATH_GROUP);
	KT_EXPECT(g1 == g2);
	char line3[] = "ktest_grp";
	param.data = line3;
	struct tomoyo_group *g3 = tomoyo_get_group(&param, TOMOYO_NUMBER_GROUP);
	KT_EXPECT(g3 && g3 != g1);
	char bad[] = "a\\q";
	param.data = bad;
	KT_EXPECT(!tomoyo_get_group(&param, TOMOYO_PATH_GROUP));
	char kind[] = "ktest_grp";
	param.data = kind;
	KT_EXPECT(!tomoyo_get_group(&param, TOMOYO_MAX_GROUP));
	tomoyo_put_group(g1);
	tomoyo_put_group(g2);
	tomoyo_put_group(g3);
}

KTEST(tomoyo_model, policy_records_are_added_flagged_and_revived)
{
	TOMOYO_MODEL_READY();
	struct tomoyo_policy_namespace *ns = test_namespace();
	KT_ASSERT(ns);
	struct list_head *list = &ns->policy_list[TOMOYO_ID_MANAGER];
	auto update = [&](const char *name, bool is_delete) {
		struct tomoyo_manager e = {};
		e.manager = tomoyo_get_name(name);
		struct tomoyo_acl_param param = {nullptr, list, ns, is_delete};
		const int error = e.manager ? tomoyo_update_policy(&e.head, sizeof(e), &param, tomoyo_same_manager) : -ENOMEM;
		tomoyo_put_name(e.manager);
		return error;
	};
	auto count = [&]() {
		int n = 0;
		struct tomoyo_acl_head *ptr;
		list_for_each_entry(ptr, list, list)
			n++;
		return n;
	};
	const int base = count();
	KT_EXPECT_EQ(update("/ktest/tomoyo/m1", true), -ENOENT);
	KT_EXPECT_EQ(update("/ktest/tomoyo/m1", false), 0);
	KT_EXPECT_EQ(update("/ktest/tomoyo/m1", false), 0);
	KT_EXPECT_EQ(count(), base + 1);
	KT_EXPECT_EQ(update("/ktest/tomoyo/m1", true), 0);
	auto *rec = list_last_entry(list, struct tomoyo_manager, head.list);
	KT_EXPECT_EQ(rec->head.is_deleted, 1);
	KT_EXPECT_EQ(update("/ktest/tomoyo/m1", false), 0);
	KT_EXPECT_EQ(rec->head.is_deleted, 0);
	KT_EXPECT_EQ(count(), base + 1);
	// A record being collected is not revived: a new one is added.
	rec->head.is_deleted = TOMOYO_ENTRY_COLLECTING;
	KT_EXPECT_EQ(update("/ktest/tomoyo/m1", false), 0);
	KT_EXPECT_EQ(count(), base + 2);
	rec->head.is_deleted = TOMOYO_ENTRY_DELETED;
	KT_EXPECT_EQ(update("/ktest/tomoyo/m1", true), 0);
}

KTEST(tomoyo_model, acl_permissions_merge_into_one_entry)
{
	TOMOYO_MODEL_READY();
	struct tomoyo_policy_namespace *ns = test_namespace();
	KT_ASSERT(ns);
	struct tomoyo_domain_info domain;
	init_test_domain(&domain, ns);
	struct list_head *list = &domain.acl_info_list;
	constexpr u16 read = 1 << TOMOYO_TYPE_READ;
	constexpr u16 write = 1 << TOMOYO_TYPE_WRITE;
	int n = 0;

	KT_EXPECT_EQ(update_path_acl(list, ns, read, "/a", true), -ENOENT);
	KT_ASSERT_EQ(update_path_acl(list, ns, read, "/a", false), 0);
	KT_ASSERT_EQ(update_path_acl(list, ns, write, "/a", false), 0);
	struct tomoyo_path_acl *acl = only_path_acl(list, &n);
	KT_ASSERT_EQ(n, 1);
	KT_EXPECT_EQ(acl->perm, read | write);
	KT_EXPECT_EQ(update_path_acl(list, ns, read, "/a", true), 0);
	KT_EXPECT_EQ(acl->perm, write);
	KT_EXPECT_EQ(acl->head.is_deleted, 0);
	KT_EXPECT_EQ(update_path_acl(list, ns, write, "/a", true), 0);
	KT_EXPECT_EQ(acl->perm, 0);
	KT_EXPECT_EQ(acl->head.is_deleted, 1);
	KT_EXPECT_EQ(update_path_acl(list, ns, read, "/a", false), 0);
	KT_EXPECT(only_path_acl(list, &n) == acl);
	KT_EXPECT_EQ(n, 1);
	KT_EXPECT_EQ(acl->perm, read);
	KT_EXPECT_EQ(acl->head.is_deleted, 0);
	// Another name is another entry.
	KT_EXPECT_EQ(update_path_acl(list, ns, read, "/b", false), 0);
	only_path_acl(list, &n);
	KT_EXPECT_EQ(n, 2);

	// The test's entries go with the test's domain.
	struct tomoyo_acl_info *ptr, *tmp;
	list_for_each_entry_safe(ptr, tmp, list, list) {
		auto *entry = container_of(ptr, struct tomoyo_path_acl, head);
		tomoyo_put_name_union(&entry->name);
		tomoyo_memory_used[TOMOYO_MEMORY_POLICY] -= static_cast<unsigned int>(ksize(entry));
		kfree(entry);
	}
}

KTEST(tomoyo_model, a_transit_is_kept_only_on_a_plain_execute_entry)
{
	TOMOYO_MODEL_READY();
	struct tomoyo_policy_namespace *ns = test_namespace();
	KT_ASSERT(ns);
	struct tomoyo_domain_info domain;
	init_test_domain(&domain, ns);
	struct list_head *list = &domain.acl_info_list;
	constexpr u16 execute = 1 << TOMOYO_TYPE_EXECUTE;
	constexpr u16 read = 1 << TOMOYO_TYPE_READ;
	const struct {
		u16 perm;
		bool is_delete;
		int want;
	} cases[] = {
		// Refused with the result the update had prepared.
		{read, false, -ENOMEM},
		{execute | read, false, -ENOMEM},
		{read, true, -ENOENT},
		{execute, false, 0},
	};
	for (const auto &c : cases) {
		char condition[] = "keep";
		KT_EXPECT_EQ(update_path_acl(list, ns, c.perm, "/ktest/tomoyo/transit", c.is_delete, condition),
			     c.want);
	}
	int n = 0;
	struct tomoyo_path_acl *acl = only_path_acl(list, &n);
	KT_ASSERT_EQ(n, 1);
	KT_EXPECT_EQ(acl->perm, execute);
	KT_ASSERT(acl->head.cond && acl->head.cond->transit);
	KT_EXPECT_STREQ(acl->head.cond->transit->name, "keep");

	struct tomoyo_acl_info *ptr, *tmp;
	list_for_each_entry_safe(ptr, tmp, list, list) {
		auto *entry = container_of(ptr, struct tomoyo_path_acl, head);
		tomoyo_put_name_union(&entry->name);
		tomoyo_put_condition(entry->head.cond);
		tomoyo_memory_used[TOMOYO_MEMORY_POLICY] -= static_cast<unsigned int>(ksize(entry));
		kfree(entry);
	}
}

KTEST(tomoyo_model, the_scan_checks_own_entries_then_the_acl_group)
{
	TOMOYO_MODEL_READY();
	struct tomoyo_policy_namespace *ns = test_namespace();
	KT_ASSERT(ns);
	struct tomoyo_domain_info domain;
	init_test_domain(&domain, ns);
	domain.group = 7;
	KT_ASSERT_EQ(update_path_acl(&domain.acl_info_list, ns, 1 << TOMOYO_TYPE_READ, "/own/\\*", false), 0);
	KT_ASSERT_EQ(update_path_acl(&ns->acl_group[7], ns, 1 << TOMOYO_TYPE_READ, "/shared", false), 0);
	KT_ASSERT_EQ(update_path_acl(&ns->acl_group[8], ns, 1 << TOMOYO_TYPE_READ, "/other", false), 0);

	struct Case {
		const char *name;
		u8 operation;
		bool granted;
	} cases[] = {
		{"/own/file", TOMOYO_TYPE_READ, true},
		{"/own/file", TOMOYO_TYPE_WRITE, false},
		{"/shared", TOMOYO_TYPE_READ, true},
		{"/other", TOMOYO_TYPE_READ, false}, // another group's entry
		{"/own/a/b", TOMOYO_TYPE_READ, false},
	};
	for (const auto &c : cases) {
		const struct tomoyo_path_info *name = tomoyo_get_name(c.name);
		KT_ASSERT(name);
		struct tomoyo_request_info r;
		tomoyo_init_request_info(&r, &domain, TOMOYO_MAC_FILE_OPEN);
		r.param_type = TOMOYO_TYPE_PATH_ACL;
		r.param.path.filename = name;
		r.param.path.operation = c.operation;
		tomoyo_check_acl(&r, check_test_path);
		KT_EXPECT_EQ(r.granted, c.granted);
		KT_EXPECT_EQ(r.matched_acl != nullptr, c.granted);
		// Entries of another kind are never examined.
		r.param_type = TOMOYO_TYPE_PATH2_ACL;
		tomoyo_check_acl(&r, check_test_path);
		KT_EXPECT(!r.granted);
		tomoyo_put_name(name);
	}
	// A deleted entry grants nothing.
	KT_EXPECT_EQ(update_path_acl(&ns->acl_group[7], ns, 1 << TOMOYO_TYPE_READ, "/shared", true), 0);
	const struct tomoyo_path_info *shared = tomoyo_get_name("/shared");
	KT_ASSERT(shared);
	struct tomoyo_request_info r;
	tomoyo_init_request_info(&r, &domain, TOMOYO_MAC_FILE_OPEN);
	r.param_type = TOMOYO_TYPE_PATH_ACL;
	r.param.path.filename = shared;
	r.param.path.operation = TOMOYO_TYPE_READ;
	tomoyo_check_acl(&r, check_test_path);
	KT_EXPECT(!r.granted);
	tomoyo_put_name(shared);
}

KTEST(tomoyo_model, modes_fall_back_from_operation_to_category_to_default)
{
	TOMOYO_MODEL_READY();
	if (!tomoyo_inactive())
		KT_SKIP("TOMOYO is the active module: the policy-loaded flag is not the test's");
	struct tomoyo_policy_namespace *ns = test_namespace();
	KT_ASSERT(ns);
	constexpr u8 number = 201;
	KT_EXPECT(tomoyo_profile(ns, number)->default_config == 0);
	static struct tomoyo_profile profile;
	memset(profile.config, TOMOYO_CONFIG_USE_DEFAULT, sizeof(profile.config));
	profile.default_config = TOMOYO_CONFIG_ENFORCING | TOMOYO_CONFIG_WANT_GRANT_LOG;
	KT_EXPECT_EQ(tomoyo_get_mode(ns, number, TOMOYO_MAC_FILE_OPEN), TOMOYO_CONFIG_DISABLED);
	WRITE_ONCE(ns->profile_ptr[number], &profile);
	{
		PolicyLoadedForTest loaded;
		KT_EXPECT(tomoyo_profile(ns, number) == &profile);
		KT_EXPECT_EQ(tomoyo_get_mode(ns, number, TOMOYO_MAC_FILE_OPEN), TOMOYO_CONFIG_ENFORCING);
		profile.config[unsigned(TOMOYO_MAX_MAC_INDEX) + TOMOYO_MAC_CATEGORY_FILE] = TOMOYO_CONFIG_PERMISSIVE;
		KT_EXPECT_EQ(tomoyo_get_mode(ns, number, TOMOYO_MAC_FILE_OPEN), TOMOYO_CONFIG_PERMISSIVE);
		KT_EXPECT_EQ(tomoyo_get_mode(ns, number, TOMOYO_MAC_ENV), TOMOYO_CONFIG_ENFORCING);
		profile.config[TOMOYO_MAC_FILE_OPEN] = TOMOYO_CONFIG_LEARNING | TOMOYO_CONFIG_WANT_REJECT_LOG;
		KT_EXPECT_EQ(tomoyo_get_mode(ns, number, TOMOYO_MAC_FILE_OPEN), TOMOYO_CONFIG_LEARNING);
		KT_EXPECT_EQ(tomoyo_get_mode(ns, number, TOMOYO_MAC_FILE_EXECUTE), TOMOYO_CONFIG_PERMISSIVE);
		// A profile number with no record reads as all disabled.
		KT_EXPECT_EQ(tomoyo_get_mode(ns, number + 1, TOMOYO_MAC_FILE_OPEN), TOMOYO_CONFIG_DISABLED);

		struct tomoyo_domain_info domain;
		init_test_domain(&domain, ns);
		domain.profile = number;
		struct tomoyo_request_info r;
		memset(&r, 0xa5, sizeof(r));
		KT_EXPECT_EQ(tomoyo_init_request_info(&r, &domain, TOMOYO_MAC_FILE_OPEN), TOMOYO_CONFIG_LEARNING);
		KT_EXPECT(r.domain == &domain && r.profile == number && r.type == TOMOYO_MAC_FILE_OPEN);
		KT_EXPECT(!r.granted && !r.matched_acl && !r.ee && !r.retry);
	}
	WRITE_ONCE(ns->profile_ptr[number], nullptr);
}

KTEST(tomoyo_model, group_members_match_names_numbers_and_addresses)
{
	TOMOYO_MODEL_READY();
	struct tomoyo_policy_namespace *ns = test_namespace();
	KT_ASSERT(ns);
	char pg[] = "ktest_paths";
	char ng[] = "ktest_numbers";
	char ag[] = "ktest_addresses";
	struct tomoyo_acl_param param = {pg, nullptr, ns, false};
	struct tomoyo_group *paths = tomoyo_get_group(&param, TOMOYO_PATH_GROUP);
	param.data = ng;
	struct tomoyo_group *numbers = tomoyo_get_group(&param, TOMOYO_NUMBER_GROUP);
	param.data = ag;
	struct tomoyo_group *addresses = tomoyo_get_group(&param, TOMOYO_ADDRESS_GROUP);
	KT_ASSERT(paths && numbers && addresses);

	struct tomoyo_path_group pm = {};
	pm.member_name = tomoyo_get_name("/ktest/\\*.conf");
	param.list = &paths->member_list;
	KT_EXPECT_EQ(tomoyo_update_policy(&pm.head, sizeof(pm), &param, tomoyo_same_path_group), 0);
	tomoyo_put_name(pm.member_name);

	char range[] = "100-200";
	struct tomoyo_number_group nm = {};
	param.data = range;
	KT_ASSERT(tomoyo_parse_number_union(&param, &nm.number));
	param.list = &numbers->member_list;
	KT_EXPECT_EQ(tomoyo_update_policy(&nm.head, sizeof(nm), &param, tomoyo_same_number_group), 0);

	char ips[] = "10.0.0.1-10.0.0.255";
	struct tomoyo_address_group am = {};
	param.data = ips;
	KT_ASSERT(tomoyo_parse_ipaddr_union(&param, &am.address));
	param.list = &addresses->member_list;
	KT_EXPECT_EQ(tomoyo_update_policy(&am.head, sizeof(am), &param, tomoyo_same_address_group), 0);

	const struct tomoyo_path_info *conf = tomoyo_get_name("/ktest/a.conf");
	const struct tomoyo_path_info *txt = tomoyo_get_name("/ktest/a.txt");
	KT_ASSERT(conf && txt);
	const struct tomoyo_path_info *member = tomoyo_path_matches_group(conf, paths);
	KT_EXPECT(member && !strcmp(member->name, "/ktest/\\*.conf"));
	KT_EXPECT(!tomoyo_path_matches_group(txt, paths));
	struct tomoyo_name_union by_group = {nullptr, paths};
	KT_EXPECT(tomoyo_compare_name_union(conf, &by_group) == member);
	struct tomoyo_name_union by_name = {conf, nullptr};
	KT_EXPECT(tomoyo_compare_name_union(conf, &by_name) == conf);
	KT_EXPECT(!tomoyo_compare_name_union(txt, &by_name));
	tomoyo_put_name(conf);
	tomoyo_put_name(txt);

	KT_EXPECT(tomoyo_number_matches_group(150, 150, numbers));
	KT_EXPECT(tomoyo_number_matches_group(50, 100, numbers));
	KT_EXPECT(tomoyo_number_matches_group(200, 300, numbers));
	KT_EXPECT(!tomoyo_number_matches_group(201, 300, numbers));
	KT_EXPECT(!tomoyo_number_matches_group(0, 99, numbers));
	struct tomoyo_number_union nu = {};
	nu.group = numbers;
	KT_EXPECT(tomoyo_compare_number_union(100, &nu));
	KT_EXPECT(!tomoyo_compare_number_union(99, &nu));
	nu = {};
	nu.values[0] = 5;
	nu.values[1] = 10;
	KT_EXPECT(tomoyo_compare_number_union(5, &nu) && tomoyo_compare_number_union(10, &nu));
	KT_EXPECT(!tomoyo_compare_number_union(11, &nu) && !tomoyo_compare_number_union(4, &nu));

	const u8 inside[16] = {10, 0, 0, 5};
	const u8 outside[16] = {10, 0, 1, 0};
	u32 words[4];
	memcpy(words, inside, 16);
	KT_EXPECT(tomoyo_address_matches_group(false, words, addresses));
	KT_EXPECT(!tomoyo_address_matches_group(true, words, addresses)); // another family
	memcpy(words, outside, 16);
	KT_EXPECT(!tomoyo_address_matches_group(false, words, addresses));

	// A deleted member matches nothing.
	param.data = range;
	struct tomoyo_number_group gone = {};
	KT_ASSERT(tomoyo_parse_number_union(&param, &gone.number));
	param.list = &numbers->member_list;
	param.is_delete = true;
	KT_EXPECT_EQ(tomoyo_update_policy(&gone.head, sizeof(gone), &param, tomoyo_same_number_group), 0);
	KT_EXPECT(!tomoyo_number_matches_group(150, 150, numbers));
	tomoyo_put_group(paths);
	tomoyo_put_group(numbers);
	tomoyo_put_group(addresses);
}

KTEST(tomoyo_model, operands_parse_and_print_back)
{
	TOMOYO_MODEL_READY();
	struct tomoyo_policy_namespace *ns = test_namespace();
	KT_ASSERT(ns);
	struct tomoyo_acl_param param = {nullptr, nullptr, ns, false};

	char names[] = "/etc/\\*.conf @ktest_names a\\q";
	param.data = names;
	struct tomoyo_name_union nu = {};
	KT_ASSERT(tomoyo_parse_name_union(&param, &nu));
	KT_EXPECT(nu.filename && !nu.group && !strcmp(nu.filename->name, "/etc/\\*.conf"));
	tomoyo_put_name_union(&nu);
	nu = {};
	KT_ASSERT(tomoyo_parse_name_union(&param, &nu));
	KT_EXPECT(nu.group && !nu.filename && !strcmp(nu.group->group_name->name, "ktest_names"));
	tomoyo_put_name_union(&nu);
	nu = {};
	KT_EXPECT(!tomoyo_parse_name_union(&param, &nu));

	char numbers[] = "0x1F 010-0x10 10-5 @ktest_numbers2";
	param.data = numbers;
	struct tomoyo_number_union num;
	KT_ASSERT(tomoyo_parse_number_union(&param, &num));
	KT_EXPECT(num.values[0] == 31 && num.values[1] == 31 && num.value_type[0] == TOMOYO_VALUE_TYPE_HEXADECIMAL);
	KT_ASSERT(tomoyo_parse_number_union(&param, &num));
	KT_EXPECT(num.values[0] == 8 && num.values[1] == 16);
	KT_EXPECT(num.value_type[0] == TOMOYO_VALUE_TYPE_OCTAL && num.value_type[1] == TOMOYO_VALUE_TYPE_HEXADECIMAL);
	KT_EXPECT(!tomoyo_parse_number_union(&param, &num));
	KT_ASSERT(tomoyo_parse_number_union(&param, &num));
	KT_EXPECT(num.group != nullptr);
	tomoyo_put_number_union(&num);

	char buf[80];
	tomoyo_print_ulong(buf, sizeof(buf), 31, TOMOYO_VALUE_TYPE_HEXADECIMAL);
	KT_EXPECT_STREQ(buf, "0x1F");

	struct Case {
		const char *text;
		const char *printed;
	} cases[] = {
		{"10.0.0.1-10.0.0.255", "10.0.0.1-10.0.0.255"},
		{"10.0.0.1", "10.0.0.1"},
		{"::1", "::1"},
		{"fe80:0:0:0:0:0:0:1-fe80::ff", "fe80::1-fe80::ff"},
		{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
	};
	for (const auto &c : cases) {
		char text[64];
		strlcpy(text, c.text, sizeof(text));
		param.data = text;
		struct tomoyo_ipaddr_union ip;
		memset(&ip, 0xa5, sizeof(ip));
		KT_ASSERT(tomoyo_parse_ipaddr_union(&param, &ip));
		tomoyo_print_ip(buf, sizeof(buf), &ip);
		KT_EXPECT_STREQ(buf, c.printed);
	}
	char bad[] = "10.0.0.1-::1";
	param.data = bad;
	struct tomoyo_ipaddr_union ip;
	KT_EXPECT(!tomoyo_parse_ipaddr_union(&param, &ip));
}

KTEST(tomoyo_model, encoding_allocates_room_to_append)
{
	TOMOYO_MODEL_READY();
	char *e = tomoyo_encode("/a b\\c");
	KT_ASSERT(e);
	KT_EXPECT_STREQ(e, "/a\\040b\\\\c");
	const size_t len = strlen(e);
	KT_EXPECT(ksize(e) >= len + 11);
	for (size_t i = len; i < len + 11; i++)
		KT_EXPECT_EQ(e[i], 0);
	kfree(e);
	char *empty = tomoyo_encode2("x", 0);
	KT_ASSERT(empty);
	KT_EXPECT_STREQ(empty, "");
	kfree(empty);
	KT_EXPECT(!tomoyo_encode(nullptr));
}

KTEST(tomoyo_model, domain_names_read_over_blanks_before_slashes)
{
	TOMOYO_MODEL_READY();
	char line[] = "<kernel> /sbin/init /bin/sh keep";
	struct tomoyo_acl_param param = {line, nullptr, nullptr, false};
	const struct tomoyo_path_info *name = tomoyo_get_domainname(&param);
	KT_ASSERT(name);
	KT_EXPECT_STREQ(name->name, "<kernel> /sbin/init /bin/sh");
	KT_EXPECT_STREQ(param.data, "keep");
	tomoyo_put_name(name);
	// A blank before anything but "/" ends the name.
	char word[] = "<kernel> sbin";
	param.data = word;
	name = tomoyo_get_domainname(&param);
	KT_ASSERT(name);
	KT_EXPECT_STREQ(name->name, "<kernel>");
	KT_EXPECT_STREQ(param.data, "sbin");
	tomoyo_put_name(name);
	char bad[] = "<kernel> /a\\q";
	param.data = bad;
	KT_EXPECT(!tomoyo_get_domainname(&param));

	struct tomoyo_time stamp = {};
	tomoyo_convert_time(951782400 + 3723, &stamp);
	KT_EXPECT(stamp.year == 2000 && stamp.month == 2 && stamp.day == 29);
	KT_EXPECT(stamp.hour == 1 && stamp.min == 2 && stamp.sec == 3);
}

KTEST(tomoyo_model, tables_map_operations_to_indexes)
{
	TOMOYO_MODEL_READY();
	KT_EXPECT_STREQ(tomoyo_mac_keywords[TOMOYO_MAC_FILE_PIVOT_ROOT], "pivot_root");
	KT_EXPECT_STREQ(tomoyo_mac_keywords[TOMOYO_MAC_NETWORK_UNIX_SEQPACKET_CONNECT], "unix_seqpacket_connect");
	KT_EXPECT_STREQ(tomoyo_mac_keywords[TOMOYO_MAC_ENV], "env");
	for (unsigned int c = 0; c < TOMOYO_MAX_MAC_CATEGORY_INDEX; c++)
		KT_EXPECT_STREQ(tomoyo_mac_keywords[TOMOYO_MAX_MAC_INDEX + c], tomoyo_category_keywords[c]);
	KT_EXPECT_EQ(tomoyo_index2category[22], TOMOYO_MAC_CATEGORY_FILE);
	KT_EXPECT_EQ(tomoyo_index2category[23], TOMOYO_MAC_CATEGORY_NETWORK);
	KT_EXPECT_EQ(tomoyo_index2category[37], TOMOYO_MAC_CATEGORY_NETWORK);
	KT_EXPECT_EQ(tomoyo_index2category[38], TOMOYO_MAC_CATEGORY_MISC);
	const u8 p2mac[] = {0, 1, 1, 1, 3, 4, 6, 9, 10, 19, 21};
	for (unsigned int i = 0; i < TOMOYO_MAX_PATH_OPERATION; i++)
		KT_EXPECT_EQ(tomoyo_p2mac[i], p2mac[i]);
	KT_EXPECT(tomoyo_pp2mac[0] == 13 && tomoyo_pp2mac[1] == 14 && tomoyo_pp2mac[2] == 22);
	const u8 pn2mac[] = {2, 5, 7, 8, 18, 15, 16, 17};
	for (unsigned int i = 0; i < TOMOYO_MAX_PATH_NUMBER_OPERATION; i++)
		KT_EXPECT_EQ(tomoyo_pn2mac[i], pn2mac[i]);
	KT_EXPECT(tomoyo_pnnn2mac[0] == 11 && tomoyo_pnnn2mac[1] == 12);
}
