// change_hat and change_profile from a confined task, each case in a
// process of its own: hats found among the children (or siblings), the
// refusals of unconfined tasks, missing hats and children that are no
// hats, the change-profile rules for now and for the next exec, test-only
// requests, and no-new-privileges.
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/list.h>
#include <varno/rculist.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_printk.h>
#include <varno/sched.h>
#include <varno/string.h>

#include "apparmor.h"
#include "context.h"
#include "dfa_ktest_builder.h"
#include "domain.h"
#include "file_domain_ktest.h"
#include "policy.h"

namespace {

using namespace file_domain_ktest;
using policy_ktest_builder::profile_desc;

// Change-profile and on-exec grants of an accept word.
constexpr u32 CHANGE_PROFILE = 1u << 31;
constexpr u32 ONEXEC = 1u << 30;

const dfa_test_entry change_rules[] = {
	{"/aa_ktest_dom_b", 0, CHANGE_PROFILE, 0},
	{"/aa_ktest_dom_c", 0, ONEXEC, 0},
	{"/aa_ktest_dom_missing", 0, CHANGE_PROFILE, 0},
};

const profile_desc dom_profiles[] = {
	{.name = "/aa_ktest_dom", .file_rules = change_rules, .file_rule_count = 3},
	{.name = "/aa_ktest_dom//h1", .hat = 1},
	{.name = "/aa_ktest_dom//h2", .hat = 1},
	{.name = "/aa_ktest_dom//nothat"},
	{.name = "/aa_ktest_dom_b"},
	{.name = "/aa_ktest_dom_c"},
};

struct aa_profile *now() { return cred_cxt(current_cred())->profile; }

} // namespace

KTEST(apparmor_domain, change_hat_finds_hats)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	loaded_policy policy(dom_profiles, 6);
	KT_ASSERT(policy.ok());
	ktest_run_in_process(KT_CURRENT, [](struct ktest *__kt, void *arg) {
		auto *policy = static_cast<loaded_policy *>(arg);
		held_profile p(policy->find("/aa_ktest_dom"));
		held_profile h1(policy->find("/aa_ktest_dom//h1"));
		held_profile h2(policy->find("/aa_ktest_dom//h2"));
		held_profile b(policy->find("/aa_ktest_dom_b"));
		KT_ASSERT(p.p && h1.p && h2.p && b.p);
		const char *h1_name[] = {"h1"};
		// Unconfined tasks have no hats.
		KT_EXPECT_EQ(aa_change_hat(h1_name, 1, 9, false), -EPERM);

		KT_ASSERT_EQ(aa_replace_current_profile(p.p), 0);
		// No names and no saved profile: nothing to do.
		KT_EXPECT_EQ(aa_change_hat(nullptr, 0, 9, false), 0);
		const char *missing[] = {"nope"};
		KT_EXPECT_EQ(aa_change_hat(missing, 1, 9, false), -ENOENT);
		const char *nothat[] = {"nothat"};
		KT_EXPECT_EQ(aa_change_hat(nothat, 1, 9, false), -EPERM);
		KT_EXPECT(now() == p.p);
		// A test only changes nothing.
		KT_EXPECT_EQ(aa_change_hat(h1_name, 1, 9, true), 0);
		KT_EXPECT(now() == p.p);
		// The first name found wins.
		const char *names[] = {"nope", "h1", "h2"};
		KT_ASSERT_EQ(aa_change_hat(names, 3, 9, false), 0);
		KT_EXPECT(now() == h1.p);
		// From a hat, its siblings are found.
		const char *h2_name[] = {"h2"};
		KT_ASSERT_EQ(aa_change_hat(h2_name, 1, 9, false), 0);
		KT_EXPECT(now() == h2.p);
		KT_ASSERT_EQ(aa_change_hat(nullptr, 0, 9, false), 0);
		KT_EXPECT(now() == p.p);

		// A profile without children has none to enter.
		KT_ASSERT_EQ(aa_replace_current_profile(b.p), 0);
		KT_EXPECT_EQ(aa_change_hat(h1_name, 1, 9, false), -ECHILD);
	}, &policy);
}

KTEST(apparmor_domain, change_profile_follows_the_rules)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	loaded_policy policy(dom_profiles, 6);
	KT_ASSERT(policy.ok());
	ktest_run_in_process(KT_CURRENT, [](struct ktest *__kt, void *arg) {
		auto *policy = static_cast<loaded_policy *>(arg);
		held_profile p(policy->find("/aa_ktest_dom"));
		held_profile b(policy->find("/aa_ktest_dom_b"));
		held_profile c(policy->find("/aa_ktest_dom_c"));
		KT_ASSERT(p.p && b.p && c.p);
		KT_EXPECT_EQ(aa_change_profile(nullptr, nullptr, false, false), -EINVAL);

		KT_ASSERT_EQ(aa_replace_current_profile(p.p), 0);
		// Not granted: c only at exec, the others not at all.
		KT_EXPECT_EQ(aa_change_profile(nullptr, "/aa_ktest_dom_c", false, false), -EACCES);
		KT_EXPECT_EQ(aa_change_profile(nullptr, "/aa_ktest_dom_b", true, false), -EACCES);
		KT_EXPECT_EQ(aa_change_profile(nullptr, "/aa_ktest_dom_missing", false, false), -ENOENT);
		KT_EXPECT_EQ(aa_change_profile("aa_ktest_no_ns", "/aa_ktest_dom_b", false, false), -ENOENT);
		// Test only.
		KT_EXPECT_EQ(aa_change_profile(nullptr, "/aa_ktest_dom_b", false, true), 0);
		KT_EXPECT(now() == p.p);
		// At the next exec.
		KT_ASSERT_EQ(aa_change_profile(nullptr, "/aa_ktest_dom_c", true, false), 0);
		KT_EXPECT(cred_cxt(current_cred())->onexec == c.p);
		KT_EXPECT(now() == p.p);
		// Now.
		KT_ASSERT_EQ(aa_change_profile(nullptr, "/aa_ktest_dom_b", false, false), 0);
		KT_EXPECT(now() == b.p);
		// b grants no way back.
		KT_EXPECT_EQ(aa_change_profile(nullptr, "/aa_ktest_dom", false, false), -EACCES);
	}, &policy);
}

KTEST(apparmor_domain, change_profile_record_names_the_namespace)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	loaded_policy policy(dom_profiles, 6);
	KT_ASSERT(policy.ok());
	const profile_desc in_ns[] = {{.name = "/aa_ktest_dom_far"}};
	loaded_policy other(in_ns, 1, "aa_ktest_dom_ns");
	KT_ASSERT(other.ok());
	ktest_run_in_process(KT_CURRENT, [](struct ktest *__kt, void *arg) {
		auto *policy = static_cast<loaded_policy *>(arg);
		held_profile p(policy->find("/aa_ktest_dom"));
		KT_ASSERT(p.p);
		KT_ASSERT_EQ(aa_replace_current_profile(p.p), 0);
		KtestPrintkUnlimitedGuard unlimited;
		// The namespace exists, but no rule grants its profile: the
		// refusal's record names the namespace, the profile as target.
		const char needle[] = "profile=\"/aa_ktest_dom\" name=\"aa_ktest_dom_ns\" pid=";
		int before = ktest_log_count(needle);
		KT_EXPECT_EQ(aa_change_profile("aa_ktest_dom_ns", "/aa_ktest_dom_far", false, false), -EACCES);
		KT_EXPECT_EQ(ktest_log_count(needle), before + 1);
		KT_EXPECT(now() == p.p);
	}, &policy);
}

KTEST(apparmor_domain, no_new_privileges_stops_explicit_changes)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	loaded_policy policy(dom_profiles, 6);
	KT_ASSERT(policy.ok());
	ktest_run_in_process(KT_CURRENT, [](struct ktest *__kt, void *arg) {
		auto *policy = static_cast<loaded_policy *>(arg);
		held_profile p(policy->find("/aa_ktest_dom"));
		KT_ASSERT(p.p);
		current->no_new_privs = 1;
		// Unconfined may still narrow itself.
		KT_EXPECT_EQ(aa_change_profile(nullptr, "/aa_ktest_dom", false, false), 0);
		KT_EXPECT(now() == p.p);
		const char *h1[] = {"h1"};
		KT_EXPECT_EQ(aa_change_hat(h1, 1, 3, false), -EPERM);
		KT_EXPECT_EQ(aa_change_profile(nullptr, "/aa_ktest_dom_b", false, false), -EPERM);
		KT_EXPECT(now() == p.p);
	}, &policy);
}

namespace {

// A profile for the attachment tests: named `name`, attached by a DFA
// accepting `attach` with exec whose literal prefix is `len` long (none
// without `attach`).
struct aa_profile *attach_profile(struct list_head *list, const char *name, const char *attach, int len,
				  u32 flags = 0)
{
	struct aa_profile *p = aa_alloc_profile(name);
	if (!p)
		return nullptr;
	if (attach) {
		const dfa_test_entry rule[] = {{attach, 0, both(X), 0}};
		p->xmatch = dfa_ktest_dfa(rule, 1);
		if (IS_ERR_OR_NULL(p->xmatch)) {
			p->xmatch = nullptr;
			aa_put_profile(p);
			return nullptr;
		}
		p->xmatch_len = len;
	}
	p->flags |= flags;
	list_add_tail_rcu(&p->base.list, list);
	return p;
}

void drop_profiles(struct list_head *list)
{
	while (!list_empty(list)) {
		struct aa_profile *p = list_first_entry(list, struct aa_profile, base.list);
		list_del_init(&p->base.list);
		aa_put_profile(p);
	}
}

const char *attached_name(struct list_head *list, const char *path)
{
	struct aa_profile *p = find_attach(list, path);
	const char *name = p ? p->base.name : "";
	aa_put_profile(p);
	return name;
}

} // namespace

KTEST(apparmor_domain, attachment_prefers_longer_prefixes_and_exact_names)
{
	LIST_HEAD(list);
	// Both DFAs accept the path; the longer literal prefix wins.
	KT_ASSERT(attach_profile(&list, "/attach_short", "/usr/bin/tool", 5));
	KT_ASSERT(attach_profile(&list, "/attach_long", "/usr/bin/tool", 9));
	KT_EXPECT_STREQ(attached_name(&list, "/usr/bin/tool"), "/attach_long");
	KT_EXPECT_STREQ(attached_name(&list, "/usr/bin/other"), "");
	// A null profile of that name is passed over.
	KT_ASSERT(attach_profile(&list, "/usr/bin/tool", nullptr, 0, PFLAG_NULL));
	KT_EXPECT_STREQ(attached_name(&list, "/usr/bin/tool"), "/attach_long");
	// A profile named exactly so ends the walk, after a DFA matched.
	KT_ASSERT(attach_profile(&list, "/usr/bin/tool", nullptr, 0));
	KT_EXPECT_STREQ(attached_name(&list, "/usr/bin/tool"), "/usr/bin/tool");
	drop_profiles(&list);

	// A profile whose last reference is gone is never handed out, whether
	// its DFA or its name would choose it.
	struct aa_profile *dying_dfa = attach_profile(&list, "/attach_dying", "/usr/bin/tool", 9);
	struct aa_profile *dying_name = attach_profile(&list, "/usr/bin/tool", nullptr, 0);
	KT_ASSERT(dying_dfa && dying_name);
	atomic_set(&dying_dfa->count.refcount, 0);
	atomic_set(&dying_name->count.refcount, 0);
	KT_EXPECT_STREQ(attached_name(&list, "/usr/bin/tool"), "");
	KT_EXPECT_EQ(atomic_read(&dying_dfa->count.refcount), 0);
	KT_EXPECT_EQ(atomic_read(&dying_name->count.refcount), 0);
	atomic_set(&dying_dfa->count.refcount, 1);
	atomic_set(&dying_name->count.refcount, 1);
	drop_profiles(&list);

	// A DFA no longer than the best found is not tried, only its name.
	KT_ASSERT(attach_profile(&list, "/attach_long", "/usr/bin/tool", 9));
	KT_ASSERT(attach_profile(&list, "/attach_short", "/usr/bin/tool", 5));
	KT_EXPECT_STREQ(attached_name(&list, "/usr/bin/tool"), "/attach_long");
	drop_profiles(&list);
}
