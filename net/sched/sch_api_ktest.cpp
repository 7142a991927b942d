// The registries of discipline and classifier kinds: what registration
// fills in and what it refuses, lookups by attribute, and the default kind.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/module.h>
#include <varno/netlink.h>
#include <varno/pkt_cls.h>
#include <varno/pkt_sched.h>
#include <varno/string.h>

namespace {

unsigned long kt_get(struct Qdisc *, u32) { return 0; }
void kt_put(struct Qdisc *, unsigned long) {}
struct Qdisc *kt_leaf(struct Qdisc *, unsigned long) { return nullptr; }
void kt_walk(struct Qdisc *, struct qdisc_walker *) {}
struct tcf_proto **kt_chain(struct Qdisc *, unsigned long) { return nullptr; }
struct sk_buff *kt_dequeue(struct Qdisc *) { return nullptr; }

// A TCA_KIND attribute holding name.
struct KindAttr {
	explicit KindAttr(const char *name)
	{
		const int len = static_cast<int>(strlen(name)) + 1;
		attr.nla_type = TCA_KIND;
		attr.nla_len = static_cast<u16>(nla_attr_size(len));
		memcpy(text, name, static_cast<size_t>(len));
	}
	struct nlattr attr;
	char text[32];
};

} // namespace

KTEST(netdev, qdisc_registration_fills_missing_operations_and_refuses_broken_kinds)
{
	static const struct Qdisc_class_ops no_walk = {.leaf = kt_leaf, .get = kt_get, .put = kt_put};
	static const struct Qdisc_class_ops chain_without_bind = {
		.leaf = kt_leaf, .get = kt_get, .put = kt_put, .walk = kt_walk, .tcf_chain = kt_chain};
	static struct Qdisc_ops dequeue_only = {.id = "ktreg_deq", .dequeue = kt_dequeue};
	static struct Qdisc_ops bad_classes = {.cl_ops = &no_walk, .id = "ktreg_cls"};
	static struct Qdisc_ops bad_chain = {.cl_ops = &chain_without_bind, .id = "ktreg_chain"};
	static struct Qdisc_ops same_name = {.id = "pfifo"};
	struct Case {
		struct Qdisc_ops *ops;
		int expected;
	};
	const Case refused[] = {
		{&dequeue_only, -EINVAL}, {&bad_classes, -EINVAL}, {&bad_chain, -EINVAL}, {&same_name, -EEXIST}};
	for (const Case &c : refused) {
		KT_EXPECT_EQ(register_qdisc(c.ops), c.expected);
		KT_EXPECT(qdisc_lookup_ops_by_name(c.ops->id) != c.ops);
	}

	static struct Qdisc_ops bare = {.id = "ktreg_bare"};
	KT_ASSERT_EQ(register_qdisc(&bare), 0);
	KT_EXPECT(bare.enqueue == noop_qdisc_ops.enqueue);
	KT_EXPECT(bare.dequeue == noop_qdisc_ops.dequeue);
	KT_EXPECT(bare.peek == noop_qdisc_ops.peek);
	KindAttr kind("ktreg_bare");
	KT_EXPECT(qdisc_lookup_ops(&kind.attr) == &bare);
	KT_EXPECT_EQ(unregister_qdisc(&bare), 0);
	KT_EXPECT(qdisc_lookup_ops(&kind.attr) == nullptr);
	KT_EXPECT_EQ(unregister_qdisc(&bare), -ENOENT);
	KT_EXPECT(qdisc_lookup_ops(nullptr) == nullptr);
}

KTEST(netdev, classifier_kinds_register_once_by_name_and_leave_once)
{
	static struct tcf_proto_ops first = {.kind = "ktcls_a"};
	static struct tcf_proto_ops twin = {.kind = "ktcls_a"};
	static struct tcf_proto_ops second = {.kind = "ktcls_b"};
	KT_ASSERT_EQ(register_tcf_proto_ops(&first), 0);
	KT_EXPECT_EQ(register_tcf_proto_ops(&twin), -EEXIST);
	KT_ASSERT_EQ(register_tcf_proto_ops(&second), 0);
	KindAttr a("ktcls_a"), b("ktcls_b");
	const struct tcf_proto_ops *found = tcf_proto_lookup_ops(&a.attr);
	KT_EXPECT(found == &first);
	if (found)
		module_put(found->owner);

	// Taking out the first leaves the list linked past it.
	KT_EXPECT_EQ(unregister_tcf_proto_ops(&first), 0);
	KT_EXPECT(first.head == nullptr);
	KT_EXPECT(tcf_proto_lookup_ops(&a.attr) == nullptr);
	found = tcf_proto_lookup_ops(&b.attr);
	KT_EXPECT(found == &second);
	if (found)
		module_put(found->owner);
	KT_EXPECT_EQ(unregister_tcf_proto_ops(&first), -ENOENT);
	KT_EXPECT_EQ(unregister_tcf_proto_ops(&twin), -ENOENT);
	KT_EXPECT_EQ(unregister_tcf_proto_ops(&second), 0);
	KT_EXPECT(tcf_proto_lookup_ops(&b.attr) == nullptr);
}

KTEST(netdev, qdisc_default_kind_is_set_by_name_only_for_known_kinds)
{
	char name[IFNAMSIZ];
	qdisc_get_default(name, sizeof(name));
	KT_EXPECT(strcmp(name, "pfifo_fast") == 0);
	KT_EXPECT_EQ(qdisc_set_default("ktnosuchkind"), -ENOENT);
	KT_EXPECT(default_qdisc_ops == &pfifo_fast_ops);
	KT_ASSERT_EQ(qdisc_set_default("pfifo"), 0);
	KT_EXPECT(default_qdisc_ops == &pfifo_qdisc_ops);
	char shortname[4];
	qdisc_get_default(shortname, sizeof(shortname));
	KT_EXPECT(strcmp(shortname, "pfi") == 0);
	KT_EXPECT_EQ(qdisc_set_default("pfifo_fast"), 0);
	KT_EXPECT(default_qdisc_ops == &pfifo_fast_ops);
}
