// Kernel objects: names and paths, adds that collide, sets and their
// lookups, the last put of an announced object, the namespace-type
// registry, and deletes and adds that are refused without touching
// references someone else holds.
#include <varno/errno.h>
#include <varno/kernfs.h>
#include <varno/kobject.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

int releases;
// What the release saw: the directory must be gone before it runs.
bool released_in_sysfs;

void count_release(struct kobject *kobj)
{
	releases++;
	released_in_sysfs = kobj->state_in_sysfs || kobj->sd;
}

const struct kobj_type counted_ktype = {count_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr};

// The node `name` in `dir`; the tree holds it while the test looks.
struct kernfs_node *child(struct kernfs_node *dir, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(dir, name);
	kernfs_put(kn);
	return kn;
}

int count_of(struct kobject *kobj)
{
	return atomic_read(&kobj->kref.refcount);
}

} // namespace

KTEST(kobject, a_slash_in_a_name_becomes_a_bang)
{
	struct kobject *top = kobject_create_and_add("ktest_kobj_names", nullptr);
	KT_ASSERT(top);
	releases = 0;
	struct kobject obj = {};
	KT_ASSERT_EQ(kobject_init_and_add(&obj, &counted_ktype, top, "a/b"), 0);
	KT_EXPECT_STREQ(kobject_name(&obj), "a!b");
	KT_EXPECT(child(top->sd, "a!b") == obj.sd);
	// A null format keeps the name.
	KT_EXPECT_EQ(kobject_set_name(&obj, nullptr), 0);
	KT_EXPECT_STREQ(kobject_name(&obj), "a!b");
	kobject_put(&obj);
	KT_EXPECT_EQ(releases, 1);
	kobject_put(top);
}

KTEST(kobject, a_null_format_on_an_unnamed_object_is_refused)
{
	releases = 0;
	struct kobject obj = {};
	kobject_init(&obj, &counted_ktype);
	KT_EXPECT_EQ(kobject_set_name(&obj, nullptr), -EINVAL);
	KT_EXPECT(kobject_name(&obj) == nullptr);
	KT_EXPECT_EQ(kobject_add(&obj, nullptr, nullptr), -EINVAL);
	KT_EXPECT(!obj.state_in_sysfs);
	kobject_put(&obj);
	KT_EXPECT_EQ(releases, 1);
}

KTEST(kobject, init_and_add_refuses_a_missing_object_or_type)
{
	KT_EXPECT_EQ(kobject_init_and_add(nullptr, &counted_ktype, nullptr, "ktest_kobj_null"), -EINVAL);
	struct kobject obj = {};
	KT_EXPECT_EQ(kobject_init_and_add(&obj, nullptr, nullptr, "ktest_kobj_typeless"), -EINVAL);
	KT_EXPECT(!obj.state_initialized && !obj.state_in_sysfs && obj.sd == nullptr);
	KT_EXPECT(obj.name == nullptr);
}

KTEST(kobject, a_second_add_of_one_name_fails_and_leaves_the_first)
{
	struct kobject *top = kobject_create_and_add("ktest_kobj_dup", nullptr);
	KT_ASSERT(top);
	releases = 0;
	struct kobject first = {}, second = {};
	KT_ASSERT_EQ(kobject_init_and_add(&first, &counted_ktype, top, "same"), 0);
	const int top_refs = count_of(top);
	KT_EXPECT_EQ(kobject_init_and_add(&second, &counted_ktype, top, "same"), -EEXIST);
	// The failed add holds nothing: no parent reference, no directory.
	KT_EXPECT_EQ(count_of(top), top_refs);
	KT_EXPECT(second.parent == nullptr && !second.state_in_sysfs && second.sd == nullptr);
	KT_EXPECT(child(top->sd, "same") == first.sd);
	kobject_put(&second);
	KT_EXPECT_EQ(releases, 1);
	kobject_put(&first);
	KT_EXPECT_EQ(releases, 2);
	kobject_put(top);
}

KTEST(kobject, a_set_member_without_parent_goes_under_the_set)
{
	struct kset *set = kset_create_and_add("ktest_kobj_set", nullptr, nullptr);
	KT_ASSERT(set);
	releases = 0;
	const int set_refs = count_of(&set->kobj);
	struct kobject obj = {};
	obj.kset = set;
	KT_ASSERT_EQ(kobject_init_and_add(&obj, &counted_ktype, nullptr, "member"), 0);
	KT_EXPECT(obj.parent == &set->kobj);
	KT_EXPECT(child(set->kobj.sd, "member") == obj.sd);
	// One reference as parent, one as set.
	KT_EXPECT_EQ(count_of(&set->kobj), set_refs + 2);
	struct kobject *found = kset_find_obj(set, "member");
	KT_EXPECT(found == &obj);
	kobject_put(found);

	kobject_del(&obj);
	KT_EXPECT_EQ(count_of(&set->kobj), set_refs);
	KT_EXPECT(obj.parent == nullptr && !obj.state_in_sysfs);
	KT_EXPECT(kset_find_obj(set, "member") == nullptr);
	// A second delete has nothing left to give back.
	kobject_del(&obj);
	KT_EXPECT_EQ(count_of(&set->kobj), set_refs);
	KT_EXPECT_EQ(releases, 0);
	kobject_put(&obj);
	KT_EXPECT_EQ(releases, 1);
	KT_EXPECT_EQ(count_of(&set->kobj), set_refs);
	kset_unregister(set);
}

KTEST(kobject, a_delete_of_an_object_never_added_leaves_its_set_alone)
{
	struct kset *set = kset_create_and_add("ktest_kobj_set2", nullptr, nullptr);
	KT_ASSERT(set);
	struct kobject *holder = kobject_create_and_add("ktest_kobj_holder", nullptr);
	KT_ASSERT(holder);
	const int set_refs = count_of(&set->kobj);
	const int holder_refs = count_of(holder);
	releases = 0;
	struct kobject obj = {};
	obj.kset = set;
	kobject_init(&obj, &counted_ktype);
	obj.parent = holder; // set by its creator, not yet referenced
	kobject_del(&obj);
	KT_EXPECT_EQ(count_of(&set->kobj), set_refs);
	KT_EXPECT_EQ(count_of(holder), holder_refs);
	kobject_put(&obj);
	KT_EXPECT_EQ(releases, 1);
	kobject_put(holder);
	kset_unregister(set);
}

KTEST(kobject, set_lookup_stops_at_a_first_match_already_released)
{
	struct kset *set = kset_create_and_add("ktest_kobj_find", nullptr, nullptr);
	KT_ASSERT(set);
	struct kobject *left = kobject_create_and_add("left", &set->kobj);
	struct kobject *right = kobject_create_and_add("right", &set->kobj);
	KT_ASSERT(left && right);
	releases = 0;
	struct kobject a = {}, b = {};
	a.kset = set;
	b.kset = set;
	KT_ASSERT_EQ(kobject_init_and_add(&a, &counted_ktype, left, "twin"), 0);
	KT_ASSERT_EQ(kobject_init_and_add(&b, &counted_ktype, right, "twin"), 0);
	struct kobject *found = kset_find_obj(set, "twin");
	KT_EXPECT(found == &a);
	kobject_put(found);
	// The first match is on its way out: no reference, and no fall-through
	// to the later member of that name.
	atomic_set(&a.kref.refcount, 0);
	KT_EXPECT(kset_find_obj(set, "twin") == nullptr);
	atomic_set(&a.kref.refcount, 1);
	KT_EXPECT(kset_find_obj(set, "none") == nullptr);
	kobject_put(&a);
	kobject_put(&b);
	KT_EXPECT_EQ(releases, 2);
	kobject_put(left);
	kobject_put(right);
	kset_unregister(set);
}

KTEST(kobject, paths_run_from_the_top)
{
	struct kobject *top = kobject_create_and_add("ktest_kobj_top", nullptr);
	KT_ASSERT(top);
	struct kobject *mid = kobject_create_and_add("mid", top);
	KT_ASSERT(mid);
	struct kobject *leaf = kobject_create_and_add("leaf", mid);
	KT_ASSERT(leaf);
	char *path = kobject_get_path(leaf, GFP_KERNEL);
	KT_ASSERT(path);
	KT_EXPECT_STREQ(path, "/ktest_kobj_top/mid/leaf");
	kfree(path);

	struct kobject unnamed = {};
	kobject_init(&unnamed, &counted_ktype);
	struct kobject below = {};
	kobject_init(&below, &counted_ktype);
	KT_ASSERT_EQ(kobject_set_name(&below, "below"), 0);
	below.parent = &unnamed;
	KT_EXPECT(kobject_get_path(&below, GFP_KERNEL) == nullptr);
	below.parent = nullptr;
	releases = 0;
	kobject_put(&below);
	kobject_put(&unnamed);
	KT_EXPECT_EQ(releases, 2);

	kobject_put(leaf);
	kobject_put(mid);
	kobject_put(top);
}

KTEST(kobject, last_put_of_an_announced_object_sends_one_remove)
{
	struct kset *set = kset_create_and_add("ktest_kobj_events", nullptr, nullptr);
	KT_ASSERT(set);
	releases = 0;
	released_in_sysfs = true;
	struct kobject obj = {};
	obj.kset = set;
	KT_ASSERT_EQ(kobject_init_and_add(&obj, &counted_ktype, nullptr, "announced"), 0);
	const u64 before = READ_ONCE(uevent_seqnum);
	KT_EXPECT_EQ(kobject_uevent(&obj, KOBJ_MAX), -EINVAL);
	KT_EXPECT_EQ(READ_ONCE(uevent_seqnum), before);
	KT_ASSERT_EQ(kobject_uevent(&obj, KOBJ_ADD), 0);
	KT_EXPECT(obj.state_add_uevent_sent);
	const u64 seqnum = READ_ONCE(uevent_seqnum);
	kobject_put(&obj);
	KT_EXPECT_EQ(releases, 1);
	KT_EXPECT(!released_in_sysfs);
	KT_EXPECT_EQ(READ_ONCE(uevent_seqnum), seqnum + 1);
	KT_EXPECT(child(set->kobj.sd, "announced") == nullptr);
	kset_unregister(set);
}

// A rename or a move takes the object's directory along and announces
// one move; an object with no parent cannot be renamed, and keeps its
// name.
KTEST(kobject, rename_and_move_take_the_directory_and_announce_one_move)
{
	struct kset *set = kset_create_and_add("ktest_kobj_moves", nullptr, nullptr);
	KT_ASSERT(set);
	struct kobject *other = kobject_create_and_add("other", &set->kobj);
	KT_ASSERT(other);
	releases = 0;
	struct kobject obj = {};
	obj.kset = set;
	KT_ASSERT_EQ(kobject_init_and_add(&obj, &counted_ktype, nullptr, "before"), 0);

	u64 seqnum = READ_ONCE(uevent_seqnum);
	KT_EXPECT_EQ(kobject_rename(&obj, "after"), 0);
	KT_EXPECT_STREQ(kobject_name(&obj), "after");
	KT_EXPECT(child(set->kobj.sd, "before") == nullptr);
	KT_EXPECT(child(set->kobj.sd, "after") == obj.sd);
	KT_EXPECT_EQ(READ_ONCE(uevent_seqnum), seqnum + 1);

	seqnum = READ_ONCE(uevent_seqnum);
	KT_EXPECT_EQ(kobject_move(&obj, other), 0);
	KT_EXPECT(obj.parent == other);
	KT_EXPECT(child(set->kobj.sd, "after") == nullptr);
	KT_EXPECT(child(other->sd, "after") == obj.sd);
	KT_EXPECT_EQ(READ_ONCE(uevent_seqnum), seqnum + 1);

	struct kobject lone = {};
	kobject_init(&lone, &counted_ktype);
	KT_ASSERT_EQ(kobject_set_name(&lone, "lone"), 0);
	KT_EXPECT_EQ(kobject_rename(&lone, "renamed"), -EINVAL);
	KT_EXPECT_STREQ(kobject_name(&lone), "lone");
	kobject_put(&lone);
	kobject_put(&obj);
	KT_EXPECT_EQ(releases, 2);
	kobject_put(other);
	kset_unregister(set);
}

KTEST(kobject, namespace_types_register_once_in_range)
{
	struct kobj_ns_type_operations ops = {};
	ops.type = KOBJ_NS_TYPE_NONE;
	KT_EXPECT_EQ(kobj_ns_type_register(&ops), -EINVAL);
	ops.type = KOBJ_NS_TYPES;
	KT_EXPECT_EQ(kobj_ns_type_register(&ops), -EINVAL);
	if (!kobj_ns_type_registered(KOBJ_NS_TYPE_NET))
		KT_SKIP("the network core registered no namespace type");
	ops.type = KOBJ_NS_TYPE_NET;
	KT_EXPECT_EQ(kobj_ns_type_register(&ops), -EBUSY);
	// Types out of range or unregistered forward to nothing.
	KT_EXPECT(kobj_ns_current_may_mount(KOBJ_NS_TYPE_NONE));
	KT_EXPECT(kobj_ns_initial(KOBJ_NS_TYPES) == nullptr);
}
