// AppArmor's policy model in the kernel, on namespaces of the tests' own
// (the module need not be active): names and their tails, lookups by
// hierarchical name and the unconfined fallback, null profiles' names,
// removal of profiles with their hats and of namespaces, and where the
// tasks of a removed profile or namespace end up.
#include <initializer_list>

#include <varno/err.h>
#include <varno/ktest.h>
#include <varno/rculist.h>
#include <varno/string.h>

#include "policy.h"

namespace {

int count_of(struct kref *kref)
{
	return atomic_read(&kref->refcount);
}

// A namespace of the test's own, destroyed with it.
struct test_ns {
	explicit test_ns(const char *name = "ktest_policy") : ns(alloc_namespace(nullptr, name)) {}
	~test_ns()
	{
		if (ns) {
			destroy_namespace(ns);
			aa_put_namespace(ns);
		}
	}
	test_ns(const test_ns &) = delete;
	struct aa_namespace *ns;
};

// Links a new profile into ns (under parent when given) as committed
// policy does: its record points at itself and the list holds the
// profile's first reference. Returns the profile, not counted.
struct aa_profile *add_profile(struct aa_namespace *ns, struct aa_profile *parent, const char *hname)
{
	struct aa_profile *p = aa_alloc_profile(hname);
	if (!p)
		return nullptr;
	p->ns = aa_get_namespace(ns);
	p->parent = aa_get_profile(parent);
	MutexGuard guard(ns->lock);
	__aa_update_replacedby(p, p);
	list_add_rcu(&p->base.list, parent ? &parent->base.profiles : &ns->base.profiles);
	return p;
}

// Links a new sub-namespace below ns; the list holds its first reference.
struct aa_namespace *add_namespace(struct aa_namespace *ns, const char *name)
{
	struct aa_namespace *sub = alloc_namespace(ns->base.hname, name);
	if (!sub)
		return nullptr;
	sub->parent = aa_get_namespace(ns);
	MutexGuard guard(ns->lock);
	list_add_rcu(&sub->base.list, &ns->sub_ns);
	return sub;
}

KTEST(apparmor_policy, names_are_trimmed_and_split)
{
	struct {
		const char *hname;
		const char *full;
		const char *tail;
	} cases[] = {
		{"/bin/x", "/bin/x", "/bin/x"},
		{"/bin/x//foo", "/bin/x//foo", "foo"},
		{"  /bin/x//foo//bar \n", "/bin/x//foo//bar", "bar"},
		{"a/b", "a/b", "a/b"},
		{" x", "x", "x"},
	};
	for (const auto &c : cases) {
		struct aa_profile *p = aa_alloc_profile(c.hname);
		KT_ASSERT(p);
		KT_EXPECT_STREQ(p->base.hname, c.full);
		// Trimming leaves hname the start of its own allocation (a heap
		// object, so aligned), which is what the release frees.
		KT_EXPECT_EQ(reinterpret_cast<uintptr_t>(p->base.hname) % alignof(u64), 0u);
		KT_EXPECT_STREQ(p->base.name, c.tail);
		KT_EXPECT_EQ(count_of(&p->count), 1);
		KT_EXPECT(p->replacedby && !p->replacedby->profile);
		aa_put_profile(p);
	}
}

KTEST(apparmor_policy, namespace_has_its_unconfined_profile)
{
	test_ns t;
	KT_ASSERT(t.ns);
	struct aa_profile *u = t.ns->unconfined;
	KT_ASSERT(u);
	KT_EXPECT_STREQ(u->base.hname, "unconfined");
	KT_EXPECT_EQ(u->flags, 0x418u);
	KT_EXPECT_EQ(u->mode, APPARMOR_UNCONFINED);
	KT_EXPECT(u->ns == t.ns);
	KT_EXPECT_STREQ(t.ns->base.name, "ktest_policy");
	struct aa_namespace *sub = add_namespace(t.ns, "child");
	KT_ASSERT(sub);
	KT_EXPECT_STREQ(sub->base.hname, "ktest_policy//child");
	KT_EXPECT_STREQ(sub->base.name, "child");
}

KTEST(apparmor_policy, lookup_by_hierarchical_name)
{
	test_ns t;
	KT_ASSERT(t.ns);
	struct aa_profile *a = add_profile(t.ns, nullptr, "/bin/a");
	struct aa_profile *ab = add_profile(t.ns, nullptr, "/bin/ab");
	KT_ASSERT(a && ab);
	struct aa_profile *hat = add_profile(t.ns, a, "/bin/a//hat");
	KT_ASSERT(hat);
	struct aa_profile *sub = add_profile(t.ns, hat, "/bin/a//hat//sub");
	KT_ASSERT(sub);
	struct {
		const char *name;
		struct aa_profile *found;
	} cases[] = {
		{"/bin/a", a},
		{"/bin/ab", ab},
		{"/bin/a//hat", hat},
		{"/bin/a//hat//sub", sub},
		{"/bin/ab//hat", nullptr}, // hat is not a child of /bin/ab
		{"/bin/a//ha", nullptr},
		{"/bin/", nullptr},
		{"/bin/a//", nullptr},
		{"hat", nullptr},
	};
	for (const auto &c : cases) {
		{
			MutexGuard guard(t.ns->lock);
			KT_EXPECT(__lookup_profile(&t.ns->base, c.name) == c.found);
		}
		const int before = c.found ? count_of(&c.found->count) : 0;
		struct aa_profile *p = aa_lookup_profile(t.ns, c.name);
		KT_EXPECT(p == c.found);
		if (p)
			KT_EXPECT_EQ(count_of(&p->count), before + 1); // ours
		aa_put_profile(p);
	}
	struct aa_profile *child = aa_find_child(a, "hat");
	KT_EXPECT(child == hat);
	aa_put_profile(child);
	KT_EXPECT(aa_find_child(a, "sub") == nullptr);
	{
		MutexGuard guard(t.ns->lock);
		KT_EXPECT(__policy_strn_find(&t.ns->base.profiles, "/bin/abc", 6) == &a->base);
		KT_EXPECT(__policy_strn_find(&t.ns->base.profiles, "/bin/abc", 7) == &ab->base);
		KT_EXPECT(__policy_find(&t.ns->base.profiles, "/bin/a") == &a->base);
		KT_EXPECT(__policy_find(&t.ns->base.profiles, "/bin/a ") == nullptr);
	}
}

KTEST(apparmor_policy, unconfined_lookup_falls_back_to_the_namespace)
{
	test_ns t;
	KT_ASSERT(t.ns);
	struct aa_profile *p = aa_lookup_profile(t.ns, "unconfined");
	KT_EXPECT(p == t.ns->unconfined);
	aa_put_profile(p);
	KT_EXPECT(aa_lookup_profile(t.ns, "unconfined//x") == nullptr);
	// A profile that is really named unconfined is found first.
	struct aa_profile *named = add_profile(t.ns, nullptr, "unconfined");
	KT_ASSERT(named);
	p = aa_lookup_profile(t.ns, "unconfined");
	KT_EXPECT(p == named);
	aa_put_profile(p);
}

KTEST(apparmor_policy, null_profiles_are_numbered_in_hexadecimal)
{
	test_ns t;
	KT_ASSERT(t.ns);
	struct aa_profile *parent = add_profile(t.ns, nullptr, "/bin/p");
	KT_ASSERT(parent);
	const char *expect[] = {"/bin/p//null-1", "/bin/p//null-2", "/bin/p//null-3", "/bin/p//null-4",
				"/bin/p//null-5", "/bin/p//null-6", "/bin/p//null-7", "/bin/p//null-8",
				"/bin/p//null-9", "/bin/p//null-a"};
	for (int i = 0; i < 10; i++) {
		bool hat = i % 2;
		struct aa_profile *np = aa_new_null_profile(parent, hat);
		KT_ASSERT(np);
		KT_EXPECT_STREQ(np->base.hname, expect[i]);
		KT_EXPECT_EQ(np->mode, APPARMOR_COMPLAIN);
		KT_EXPECT_EQ(np->flags, PFLAG_NULL | (hat ? u32{PFLAG_HAT} : 0u));
		KT_EXPECT(np->parent == parent && np->ns == t.ns);
		struct aa_profile *found = aa_find_child(parent, np->base.name);
		KT_EXPECT(found == np);
		aa_put_profile(found);
		aa_put_profile(np);
	}
}

KTEST(apparmor_policy, null_profile_of_a_removed_parent_is_not_linked)
{
	test_ns t;
	KT_ASSERT(t.ns);
	struct aa_profile *parent = add_profile(t.ns, nullptr, "/bin/gone");
	KT_ASSERT(parent);
	struct aa_profile *task_p = aa_get_profile(parent); // a confined task's
	{
		MutexGuard guard(t.ns->lock);
		__remove_profile(parent);
	}
	struct aa_profile *np = aa_new_null_profile(parent, true);
	KT_ASSERT(np);
	KT_EXPECT(list_empty(&parent->base.profiles));
	KT_EXPECT_EQ(count_of(&np->count), 1);
	aa_put_profile(np);
	aa_put_profile(task_p);
}

KTEST(apparmor_policy, get_if_live_never_revives)
{
	struct aa_profile dying = {};
	KT_EXPECT(aa_get_live_profile(&dying) == nullptr);
	kref_init(&dying.count);
	KT_EXPECT(aa_get_live_profile(&dying) == &dying);
	KT_EXPECT_EQ(count_of(&dying.count), 2);
}

KTEST(apparmor_policy, removed_profile_falls_back_to_unconfined)
{
	test_ns t;
	KT_ASSERT(t.ns);
	struct aa_profile *p = add_profile(t.ns, nullptr, "/bin/p");
	KT_ASSERT(p);
	struct aa_profile *hat = add_profile(t.ns, p, "/bin/p//hat");
	KT_ASSERT(hat);
	// A confined task's references.
	struct aa_profile *task_p = aa_get_profile(p);
	struct aa_profile *task_hat = aa_get_profile(hat);
	{
		MutexGuard guard(t.ns->lock);
		__remove_profile(p);
	}
	KT_EXPECT(p->flags & PFLAG_INVALID);
	KT_EXPECT(hat->flags & PFLAG_INVALID);
	KT_EXPECT(list_empty(&p->base.profiles));
	KT_EXPECT(aa_lookup_profile(t.ns, "/bin/p") == nullptr);
	for (struct aa_profile *held : {task_p, task_hat}) {
		struct aa_profile *newest = aa_get_newest_profile(held);
		KT_EXPECT(newest == t.ns->unconfined);
		aa_put_profile(newest);
	}
	aa_put_profile(task_hat);
	aa_put_profile(task_p);
}

KTEST(apparmor_policy, destroyed_namespace_moves_tasks_to_the_parent)
{
	test_ns t;
	KT_ASSERT(t.ns);
	struct aa_namespace *sub = add_namespace(t.ns, "child");
	KT_ASSERT(sub);
	struct aa_profile *p = add_profile(sub, nullptr, "/bin/p");
	KT_ASSERT(p);
	struct aa_profile *hat = add_profile(sub, p, "/bin/p//hat");
	KT_ASSERT(hat);
	struct aa_profile *task_hat = aa_get_profile(hat);
	struct aa_namespace *held = aa_find_namespace(t.ns, "child");
	KT_EXPECT(held == sub);
	{
		MutexGuard guard(t.ns->lock);
		__aa_remove_namespace(sub);
	}
	// A second remover that found the namespace before the first removed
	// it finds it gone: nothing is unlinked or put twice.
	const int held_count = count_of(&sub->unconfined->count);
	{
		MutexGuard guard(t.ns->lock);
		__aa_remove_namespace(sub);
	}
	KT_EXPECT_EQ(count_of(&sub->unconfined->count), held_count);
	KT_EXPECT(aa_find_namespace(t.ns, "child") == nullptr);
	KT_EXPECT(hat->flags & PFLAG_INVALID);
	KT_EXPECT(sub->unconfined->flags & PFLAG_INVALID);
	KT_EXPECT(list_empty(&sub->base.profiles));
	// The hat's task goes to the child's unconfined profile, which in turn
	// leads to the parent's.
	struct aa_profile *step = aa_get_newest_profile(task_hat);
	KT_EXPECT(step == sub->unconfined);
	struct aa_profile *last = aa_get_newest_profile(step);
	KT_EXPECT(last == t.ns->unconfined);
	aa_put_profile(last);
	aa_put_profile(step);
	aa_put_profile(task_hat);
	aa_put_namespace(held);
}

KTEST(apparmor_policy, namespace_names_relative_to_the_viewer)
{
	test_ns t("ktest_view");
	KT_ASSERT(t.ns);
	struct aa_namespace *child = add_namespace(t.ns, "child");
	KT_ASSERT(child);
	struct aa_namespace *grand = add_namespace(child, "grand");
	KT_ASSERT(grand);
	test_ns other("ktest_other");
	KT_ASSERT(other.ns);
	struct {
		struct aa_namespace *curr, *view;
		bool visible;
		const char *name;
	} cases[] = {
		{t.ns, t.ns, true, ""},
		{t.ns, child, true, "child"},
		{t.ns, grand, true, "child//grand"},
		{child, grand, true, "grand"},
		{grand, child, false, "---"},
		{child, t.ns, false, "---"},
		{other.ns, child, false, "---"},
		{t.ns, nullptr, false, "---"},
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(aa_ns_visible(c.curr, c.view), c.visible);
		KT_EXPECT_STREQ(aa_ns_name(c.curr, c.view), c.name);
	}
}

} // namespace
