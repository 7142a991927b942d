// Whose listeners hear a kobject's uevent: an object whose own parent
// gives it no namespace type takes the one its set's parent has, so its
// events reach only the listeners of the namespace it names.
#include <varno/kmod.h>
#include <varno/kobject.h>
#include <varno/ktest.h>
#include <varno/ktest_uevent.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <uapi/varno/netlink.h>

namespace {

const void *listener_ns(struct sock *sk) { return sock_net(sk); }

constinit const struct kobj_ns_type_operations test_ns_ops = {
	.type = KOBJ_NS_TYPE_NET,
	.current_may_mount = nullptr,
	.grab_current_ns = nullptr,
	.netlink_ns = listener_ns,
	.initial_ns = nullptr,
	.drop_ns = nullptr,
};

// The namespace the member object names; any pointer but the initial
// namespace stands for another one.
const void *member_ns;

void no_release(struct kobject *) {}
const struct kobj_ns_type_operations *children_have_ns(struct kobject *) { return &test_ns_ops; }
const void *member_namespace(struct kobject *) { return member_ns; }

const struct kobj_type plain_ktype = {no_release, nullptr, nullptr, nullptr, nullptr};
const struct kobj_type ns_root_ktype = {no_release, nullptr, nullptr, children_have_ns, nullptr};
const struct kobj_type member_ktype = {no_release, nullptr, nullptr, nullptr, member_namespace};

// How many of the events the listener has queued are `header` alone;
// the queue is emptied.
int heard(KtestUeventListener &listener, const char *header)
{
	return listener.count_heard([&](const char *buf, int) { return strcmp(buf, header) == 0; });
}

} // namespace

KTEST(kobject_uevent, member_takes_the_namespace_type_of_its_sets_parent)
{
	// root (its children have a namespace type) <- parent <- set <-
	// member: the parent has the namespace type, the set's members get
	// none from the set itself.
	struct kobject root = {};
	struct kobject parent = {};
	struct kset set = {};
	struct kobject member = {};
	kobject_init(&root, &ns_root_ktype);
	kobject_init(&parent, &plain_ktype);
	kset_init(&set);
	set.kobj.ktype = &plain_ktype;
	kobject_init(&member, &member_ktype);
	KT_ASSERT_EQ(kobject_set_name(&root, "ktest_uevent_root"), 0);
	KT_ASSERT_EQ(kobject_set_name(&parent, "parent"), 0);
	KT_ASSERT_EQ(kobject_set_name(&set.kobj, "set"), 0);
	KT_ASSERT_EQ(kobject_set_name(&member, "member"), 0);
	parent.parent = &root;
	set.kobj.parent = &parent;
	member.kset = &set;
	member.parent = &set.kobj;
	KT_EXPECT(kobj_ns_ops(&parent) == &test_ns_ops);
	KT_EXPECT(kobj_ns_ops(&member) == nullptr);

	KtestUeventListener listener;
	KT_ASSERT(listener.ok());
	const char *header = "change@/ktest_uevent_root/parent/set/member";
	static const struct {
		bool other_namespace;
		int heard;
	} cases[] = {
		{false, 1}, // the listener's own namespace
		{true, 0},  // another one
	};
	static const char other = 0;
	for (const auto &c : cases) {
		member_ns = c.other_namespace ? static_cast<const void *>(&other) : &init_net;
		heard(listener, "");
		KT_EXPECT_EQ(kobject_uevent(&member, KOBJ_CHANGE), 0);
		KT_EXPECT_EQ(heard(listener, header), c.heard);
	}
	// Not in sysfs and with no "add" announced: the last references go
	// quietly and free the names.
	kobject_put(&member);
	kobject_put(&set.kobj);
	kobject_put(&parent);
	kobject_put(&root);
}

namespace {

const void *initial_is_init_net() { return &init_net; }

constinit const struct kobj_ns_type_operations initial_ns_ops = {
	.type = KOBJ_NS_TYPE_NET,
	.current_may_mount = nullptr,
	.grab_current_ns = nullptr,
	.netlink_ns = listener_ns,
	.initial_ns = initial_is_init_net,
	.drop_ns = nullptr,
};

const struct kobj_ns_type_operations *children_have_initial_ns(struct kobject *) { return &initial_ns_ops; }
const struct kobj_type initial_root_ktype = {no_release, nullptr, nullptr, children_have_initial_ns, nullptr};

} // namespace

KTEST(kobject_uevent, the_helper_hears_objects_of_the_initial_namespace)
{
	// With helpers disabled, an event that reaches the helper step fails
	// with -EBUSY; one kept from the helper succeeds.
	struct kobject root = {};
	struct kset set = {};
	struct kobject member = {};
	kobject_init(&root, &initial_root_ktype);
	kset_init(&set);
	set.kobj.ktype = &plain_ktype;
	kobject_init(&member, &member_ktype);
	KT_ASSERT_EQ(kobject_set_name(&root, "ktest_helper_root"), 0);
	KT_ASSERT_EQ(kobject_set_name(&set.kobj, "helperset"), 0);
	KT_ASSERT_EQ(kobject_set_name(&member, "member"), 0);
	member.kset = &set;
	member.parent = &root;
	KT_ASSERT(kobj_ns_ops(&member) == &initial_ns_ops);

	char saved[256]; // the size of uevent_helper
	memcpy(saved, uevent_helper, sizeof(saved));
	strlcpy(uevent_helper, "/ktest-no-such-helper", sizeof(saved));
	__usermodehelper_set_disable_depth(UMH_DISABLED);
	static const char other = 0;
	static const struct {
		const void *ns;
		int result;
	} cases[] = {
		{&init_net, -EBUSY}, // the initial namespace: the helper is tried
		{&other, 0},	     // another one: no helper
	};
	for (const auto &c : cases) {
		member_ns = c.ns;
		KT_EXPECT_EQ(kobject_uevent(&member, KOBJ_CHANGE), c.result);
	}
	usermodehelper_enable();
	memcpy(uevent_helper, saved, sizeof(saved));

	kobject_put(&member);
	kobject_put(&set.kobj);
	kobject_put(&root);
}
