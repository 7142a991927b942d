// Loading, replacing and removing profiles, each case in a namespace of its
// own (so the module need not be active): load refuses existing names and
// replace takes their place, parents and children in any order, children
// kept across a parent's replacement, namespaces made by a set and removed
// by name, failed sets leaving nothing behind, and who may change policy.
#include <initializer_list>

#include <varno/atomic.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_cred.h>
#include <varno/string.h>

#include "apparmor.h"
#include "apparmorfs.h"
#include "audit.h"
#include "policy.h"
#include "policy_ktest_builder.h"
#include "policy_unpack.h"

namespace {

using policy_ktest_builder::profile_desc;
using policy_ktest_builder::stream;

// A namespace of the test's own, destroyed with it.
struct test_ns {
	test_ns() : ns(alloc_namespace(nullptr, "ktest")) {}
	~test_ns()
	{
		if (ns) {
			destroy_namespace(ns);
			aa_put_namespace(ns);
		}
	}
	// The counted profile of that name, or null.
	struct aa_profile *lookup(const char *hname) { return aa_lookup_profile(ns, hname); }
	bool has(const char *hname)
	{
		struct aa_profile *p = lookup(hname);
		aa_put_profile(p);
		return p != nullptr;
	}
	struct aa_namespace *ns;
};

profile_desc named(const char *name, u32 mode = 0)
{
	profile_desc p = {};
	p.name = name;
	p.mode = mode;
	return p;
}

// Loads (noreplace) or replaces the profiles named, in that order.
ssize_t load(test_ns &t, bool noreplace, std::initializer_list<profile_desc> profiles, const char *ns = nullptr)
{
	stream s(4096);
	for (const profile_desc &p : profiles)
		s.profile(p, ns);
	if (!s.ok())
		return -ENOMEM;
	ssize_t ret = aa_replace_profiles_in(t.ns, s.data(), s.size(), noreplace);
	return ret == static_cast<ssize_t>(s.size()) ? 0 : ret;
}

ssize_t remove(test_ns &t, const char *name)
{
	char buf[64];
	strlcpy(buf, name, sizeof(buf));
	size_t len = strlen(buf);
	ssize_t ret = aa_remove_profiles_in(t.ns, buf, len);
	return ret == static_cast<ssize_t>(len) ? 0 : ret;
}

KTEST(apparmor_replace, load_refuses_existing_replace_replaces)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KT_ASSERT_EQ(load(t, true, {named("/bin/foo", 1)}), 0);
	struct aa_profile *old = t.lookup("/bin/foo");
	KT_ASSERT(old);
	KT_EXPECT_EQ(old->mode, APPARMOR_COMPLAIN);

	KT_EXPECT_EQ(load(t, true, {named("/bin/foo", 0)}), -EEXIST);
	struct aa_profile *still = t.lookup("/bin/foo");
	KT_EXPECT(still == old);
	aa_put_profile(still);

	KT_ASSERT_EQ(load(t, false, {named("/bin/foo", 0)}), 0);
	struct aa_profile *now = t.lookup("/bin/foo");
	KT_ASSERT(now);
	KT_EXPECT(now != old);
	KT_EXPECT_EQ(now->mode, APPARMOR_ENFORCE);
	// A holder of the old version finds the new one through the shared
	// replacement record.
	KT_EXPECT(old->flags & PFLAG_INVALID);
	KT_EXPECT(old->replacedby == now->replacedby);
	struct aa_profile *newest = aa_get_newest_profile(old);
	KT_EXPECT(newest == now);
	aa_put_profile(newest);
	aa_put_profile(now);
	aa_put_profile(old);
}

KTEST(apparmor_replace, parent_and_child_in_either_order)
{
	for (bool child_first : {false, true}) {
		test_ns t;
		KT_ASSERT(t.ns);
		ssize_t ret = child_first ? load(t, true, {named("a//b"), named("a")})
					  : load(t, true, {named("a"), named("a//b")});
		KT_ASSERT_EQ(ret, 0);
		struct aa_profile *a = t.lookup("a");
		struct aa_profile *b = t.lookup("a//b");
		KT_EXPECT(a && b && b->parent == a);
		if (a && b) {
			struct aa_profile *child = aa_find_child(a, "b");
			KT_EXPECT(child == b);
			aa_put_profile(child);
		}
		aa_put_profile(b);
		aa_put_profile(a);
	}
}

KTEST(apparmor_replace, missing_parent_loads_nothing)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KT_EXPECT_EQ(load(t, true, {named("/bin/ok"), named("x//y")}), -ENOENT);
	KT_EXPECT(!t.has("/bin/ok"));
	KT_EXPECT(!t.has("x//y"));
}

KTEST(apparmor_replace, replaced_parent_keeps_children)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KT_ASSERT_EQ(load(t, true, {named("a"), named("a//kept"), named("a//redefined", 1)}), 0);
	struct aa_profile *old_redefined = t.lookup("a//redefined");
	KT_ASSERT(old_redefined);
	KT_ASSERT_EQ(load(t, false, {named("a", 1), named("a//redefined", 0)}), 0);

	struct aa_profile *a = t.lookup("a");
	struct aa_profile *kept = t.lookup("a//kept");
	struct aa_profile *redefined = t.lookup("a//redefined");
	KT_EXPECT(a && a->mode == APPARMOR_COMPLAIN);
	KT_EXPECT(kept && kept->parent == a);
	KT_EXPECT(redefined && redefined != old_redefined && redefined->parent == a);
	KT_EXPECT(redefined && redefined->mode == APPARMOR_ENFORCE);
	KT_EXPECT(old_redefined->flags & PFLAG_INVALID);
	aa_put_profile(redefined);
	aa_put_profile(kept);
	aa_put_profile(a);
	aa_put_profile(old_redefined);
}

KTEST(apparmor_replace, immutable_profile_not_replaced)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KT_ASSERT_EQ(load(t, true, {named("/bin/fixed")}), 0);
	struct aa_profile *p = t.lookup("/bin/fixed");
	KT_ASSERT(p);
	p->flags |= PFLAG_IMMUTABLE;
	KT_EXPECT_EQ(load(t, false, {named("/bin/fixed", 1)}), -EPERM);
	struct aa_profile *still = t.lookup("/bin/fixed");
	KT_EXPECT(still == p);
	aa_put_profile(still);
	p->flags &= ~PFLAG_IMMUTABLE;
	aa_put_profile(p);
}

KTEST(apparmor_replace, rename_replaces_the_old_name)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KT_ASSERT_EQ(load(t, true, {named("/bin/old")}), 0);
	struct aa_profile *old = t.lookup("/bin/old");
	KT_ASSERT(old);
	profile_desc p = named("/bin/new");
	p.rename = "/bin/old";
	KT_ASSERT_EQ(load(t, false, {p}), 0);
	KT_EXPECT(!t.has("/bin/old"));
	struct aa_profile *now = t.lookup("/bin/new");
	KT_EXPECT(now && (old->flags & PFLAG_INVALID));
	struct aa_profile *newest = aa_get_newest_profile(old);
	KT_EXPECT(newest == now);
	aa_put_profile(newest);
	aa_put_profile(now);
	aa_put_profile(old);
}

// References held on a profile (the caller's included).
int refs(struct aa_profile *p)
{
	return atomic_read(&p->count.refcount);
}

KTEST(apparmor_replace, replace_and_rename_hold_one_reference_per_holder)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KT_ASSERT_EQ(load(t, true, {named("/bin/old"), named("/bin/new")}), 0);
	struct aa_profile *old = t.lookup("/bin/old");
	struct aa_profile *prev = t.lookup("/bin/new");
	KT_ASSERT(old && prev);
	// A new version of /bin/new that also takes /bin/old's place.
	profile_desc p = named("/bin/new", 1);
	p.rename = "/bin/old";
	KT_ASSERT_EQ(load(t, false, {p}), 0);
	struct aa_profile *now = t.lookup("/bin/new");
	KT_ASSERT(now);
	KT_EXPECT(now != prev && !t.has("/bin/old"));
	KT_EXPECT(now->replacedby == prev->replacedby);
	struct aa_profile *via_old = aa_get_newest_profile(old);
	KT_EXPECT(via_old == now);
	aa_put_profile(via_old);
	// The namespace's list, the record shared with the replaced version,
	// the renamed profile's record, and this test.
	KT_EXPECT_EQ(refs(now), 4);
	aa_put_profile(now);
	aa_put_profile(prev);
	aa_put_profile(old);
}

profile_desc renaming(const char *name, const char *rename)
{
	profile_desc p = named(name, 1);
	p.rename = rename;
	return p;
}

KTEST(apparmor_replace, set_claiming_a_profile_twice_is_refused)
{
	struct {
		const char *what;
		std::initializer_list<profile_desc> set;
	} cases[] = {
		{"a new name twice", {named("/bin/n", 1), named("/bin/n", 1)}},
		{"an existing name twice", {named("/bin/a", 1), named("/bin/a", 1)}},
		{"one entry's old as another's rename", {named("/bin/a", 1), renaming("/bin/b", "/bin/a")}},
		{"one entry's rename as another's old", {renaming("/bin/b", "/bin/a"), named("/bin/a", 1)}},
		{"the same rename twice", {renaming("/bin/b", "/bin/a"), renaming("/bin/n", "/bin/a")}},
		{"a rename of the replaced profile's parent", {renaming("/bin/a//hat", "/bin/a")}},
	};
	for (auto &c : cases) {
		test_ns t;
		KT_ASSERT(t.ns);
		KT_ASSERT_EQ(load(t, true, {named("/bin/a"), named("/bin/a//hat"), named("/bin/b")}), 0);
		struct aa_profile *a = t.lookup("/bin/a");
		struct aa_profile *b = t.lookup("/bin/b");
		KT_ASSERT(a && b);
		ssize_t ret = load(t, false, c.set);
		// Refused, and nothing of the set was installed.
		struct aa_profile *a_now = t.lookup("/bin/a");
		struct aa_profile *b_now = t.lookup("/bin/b");
		bool intact = ret == -EINVAL && a_now == a && b_now == b && !t.has("/bin/n") &&
			      !(a->flags & PFLAG_INVALID) && !(b->flags & PFLAG_INVALID);
		KT_EXPECT_STREQ(intact ? "refused" : c.what, "refused");
		aa_put_profile(b_now);
		aa_put_profile(a_now);
		aa_put_profile(b);
		aa_put_profile(a);
	}
}

KTEST(apparmor_replace, rename_to_its_own_name_is_a_replace)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KT_ASSERT_EQ(load(t, true, {named("/bin/self")}), 0);
	struct aa_profile *old = t.lookup("/bin/self");
	KT_ASSERT(old);
	KT_ASSERT_EQ(load(t, false, {renaming("/bin/self", "/bin/self")}), 0);
	struct aa_profile *now = t.lookup("/bin/self");
	KT_ASSERT(now);
	KT_EXPECT(now != old && (old->flags & PFLAG_INVALID) && now->mode == APPARMOR_COMPLAIN);
	KT_EXPECT(now->replacedby == old->replacedby);
	// The namespace's list, the shared record and this test.
	KT_EXPECT_EQ(refs(now), 3);
	aa_put_profile(now);
	aa_put_profile(old);
}

// Whether a profile's directory is the one made for its own name, inside
// parent (a directory).
bool shows_own_directory(struct aa_profile *p, struct dentry *parent)
{
	struct dentry *dir = p->dents[AAFS_PROF_DIR];
	return dir && p->dirname && strcmp(reinterpret_cast<const char *>(dir->d_name.name), p->dirname) == 0 &&
	       dir->d_parent == parent;
}

KTEST(apparmor_replace, renamed_profile_shows_its_own_directory)
{
	// The policy files exist only with the module active.
	if (!aa_initialized || !root_ns || !root_ns->dents[AAFS_NS_NS])
		KT_SKIP("AppArmor's policy files are not there");
	stream s(1024);
	s.profile(named("/bin/was"), "ktest_dirs");
	s.profile(named("/bin/was//hat"), "ktest_dirs");
	s.profile(named("/bin/other"), "ktest_dirs");
	KT_ASSERT(s.ok());
	KT_ASSERT_EQ(aa_replace_profiles_in(root_ns, s.data(), s.size(), true), static_cast<ssize_t>(s.size()));
	struct aa_namespace *ns = aa_find_namespace(root_ns, "ktest_dirs");
	KT_ASSERT(ns);
	struct aa_profile *was = aa_lookup_profile(ns, "/bin/was");
	struct aa_profile *hat = aa_lookup_profile(ns, "/bin/was//hat");

	stream r(512);
	r.profile(renaming("/bin/now", "/bin/was"), "ktest_dirs");
	KT_EXPECT(r.ok() && aa_replace_profiles_in(root_ns, r.data(), r.size(), false) == static_cast<ssize_t>(r.size()));
	struct aa_profile *now = aa_lookup_profile(ns, "/bin/now");
	KT_EXPECT(was && hat && now);
	if (was && hat && now) {
		KT_EXPECT(shows_own_directory(now, ns->dents[AAFS_NS_PROFS]));
		KT_EXPECT(was->dents[AAFS_PROF_DIR] == nullptr);
		// The hat moved under the new profile, with its directory.
		KT_EXPECT(hat->parent == now);
		KT_EXPECT(now->dents[AAFS_PROF_PROFS] && shows_own_directory(hat, now->dents[AAFS_PROF_PROFS]));

		// A new version of /bin/now that also renames /bin/other keeps
		// the directory of the version it replaces.
		struct dentry *dir = now->dents[AAFS_PROF_DIR];
		struct aa_profile *other = aa_lookup_profile(ns, "/bin/other");
		stream r2(512);
		r2.profile(renaming("/bin/now", "/bin/other"), "ktest_dirs");
		KT_EXPECT(r2.ok() &&
			  aa_replace_profiles_in(root_ns, r2.data(), r2.size(), false) == static_cast<ssize_t>(r2.size()));
		struct aa_profile *newest = aa_lookup_profile(ns, "/bin/now");
		KT_EXPECT(newest && newest != now && other);
		KT_EXPECT(newest && newest->dents[AAFS_PROF_DIR] == dir);
		KT_EXPECT(other && other->dents[AAFS_PROF_DIR] == nullptr);
		KT_EXPECT(now->dents[AAFS_PROF_DIR] == nullptr);
		aa_put_profile(newest);
		aa_put_profile(other);
	}
	aa_put_profile(now);
	aa_put_profile(hat);
	aa_put_profile(was);
	aa_put_namespace(ns);
	char name[] = ":ktest_dirs";
	KT_EXPECT_EQ(aa_remove_profiles_in(root_ns, name, sizeof(name) - 1), static_cast<ssize_t>(sizeof(name) - 1));
}

KTEST(apparmor_replace, set_makes_and_remove_drops_namespace)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KT_ASSERT_EQ(load(t, true, {named("/bin/inner")}, "child"), 0);
	struct aa_namespace *child = aa_find_namespace(t.ns, "child");
	KT_ASSERT(child);
	KT_EXPECT(child->parent == t.ns);
	KT_EXPECT_STREQ(child->base.hname, "ktest//child");
	struct aa_profile *inner = aa_lookup_profile(child, "/bin/inner");
	KT_EXPECT(inner != nullptr);
	KT_EXPECT(!t.has("/bin/inner"));
	aa_put_profile(inner);

	// A second set into the same namespace finds it.
	KT_ASSERT_EQ(load(t, true, {named("/bin/second")}, "child"), 0);
	KT_EXPECT(aa_find_namespace(t.ns, "child") == child);
	aa_put_namespace(child);

	KT_EXPECT_EQ(remove(t, ":child"), 0);
	struct aa_namespace *gone = aa_find_namespace(t.ns, "child");
	KT_EXPECT(gone == nullptr);
	aa_put_namespace(gone);
	aa_put_namespace(child);
}

KTEST(apparmor_replace, remove_by_name)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KT_ASSERT_EQ(load(t, true, {named("/bin/a"), named("/bin/a//hat"), named("/bin/b")}), 0);
	KT_ASSERT_EQ(load(t, true, {named("/bin/c")}, "sub"), 0);
	struct aa_profile *a = t.lookup("/bin/a");
	KT_ASSERT(a);

	struct {
		const char *name;
		ssize_t result;
	} cases[] = {
		{"", -ENOENT},                 // no profile specified
		{":nosuch:/bin/a", -ENOENT},   // namespace does not exist
		{"/bin/none", -ENOENT},        // profile does not exist
		{"/bin/a", 0},                 // with its hat
		{":sub:/bin/c", 0},            // inside a child namespace
		{":sub://  /bin/c", -ENOENT},  // already gone
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(remove(t, c.name), c.result);
	KT_EXPECT(!t.has("/bin/a"));
	KT_EXPECT(!t.has("/bin/a//hat"));
	KT_EXPECT(t.has("/bin/b"));
	// Tasks holding the removed profile fall back to the unconfined one.
	KT_EXPECT(a->flags & PFLAG_INVALID);
	struct aa_profile *newest = aa_get_newest_profile(a);
	KT_EXPECT(newest == t.ns->unconfined);
	aa_put_profile(newest);
	aa_put_profile(a);
}

KTEST(apparmor_replace, unpack_error_changes_nothing)
{
	test_ns t;
	KT_ASSERT(t.ns);
	stream s(256);
	s.header();
	s.struct_("profile");
	s.str(nullptr, "/bin/half");
	KT_ASSERT(s.ok());
	KT_EXPECT_EQ(aa_replace_profiles_in(t.ns, s.data(), s.size(), false), -EPROTO);
	KT_EXPECT(!t.has("/bin/half"));
}

KTEST(apparmor_replace, manage_policy_needs_mac_admin_and_no_lock)
{
	// Root with every capability may.
	KT_EXPECT(aa_may_manage_policy(OP_PROF_LOAD));
	bool refused = false;
	ktest_without_capabilities([&] { refused = !aa_may_manage_policy(OP_PROF_LOAD); });
	KT_EXPECT(refused);
	bool locked = aa_param_lock_policy;
	aa_param_lock_policy = true;
	KT_EXPECT(!aa_may_manage_policy(OP_PROF_REPL));
	aa_param_lock_policy = locked;
}

} // namespace
