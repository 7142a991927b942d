// Action lists: how verdicts chain, the no-classification mark, the
// registry's refusals, instance indices and releases.
#include <varno/act_api.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/pkt_cls.h>
#include <varno/skbuff.h>
#include <varno/slab.h>

namespace {

// Verdicts each action answers, in turn, from a script of its own.
struct KtScript {
	const int *verdicts;
	int n;
	int calls;
};

int kt_act(struct sk_buff *skb, const struct tc_action *a, struct tcf_result *)
{
	auto *s = static_cast<KtScript *>(a->priv);
	const int v = s->verdicts[s->calls < s->n ? s->calls : s->n - 1];
	s->calls++;
	if (s->calls == 1)
		skb->tc_verd |= tc_verd::munged;
	return v;
}

int kt_dump(struct sk_buff *, struct tc_action *, int, int) { return 1; }
int kt_init(struct net *, struct nlattr *, struct nlattr *, struct tc_action *, int, int) { return 0; }

struct tc_action_ops kt_ops = {.kind = "ktact", .type = 9001, .act = kt_act, .dump = kt_dump, .init = kt_init};

} // namespace

KTEST(netdev, action_lists_chain_verdicts_repeat_and_honour_the_no_classify_mark)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	struct tcf_result res = {};
	LIST_HEAD(empty);
	KT_EXPECT_EQ(tcf_action_exec(skb, &empty, &res), -1);

	// pipe, then repeat three times, then drop: the third never runs.
	static const int first[] = {TC_ACT_PIPE};
	static const int second[] = {TC_ACT_REPEAT, TC_ACT_REPEAT, TC_ACT_REPEAT, TC_ACT_SHOT};
	static const int third[] = {TC_ACT_OK};
	KtScript s1 = {first, 1, 0}, s2 = {second, 4, 0}, s3 = {third, 1, 0};
	struct tc_action a1 = {.priv = &s1, .ops = &kt_ops}, a2 = {.priv = &s2, .ops = &kt_ops},
			 a3 = {.priv = &s3, .ops = &kt_ops};
	LIST_HEAD(list);
	list_add_tail(&a1.list, &list);
	list_add_tail(&a2.list, &list);
	list_add_tail(&a3.list, &list);
	skb->tc_verd = 0;
	KT_EXPECT_EQ(tcf_action_exec(skb, &list, &res), TC_ACT_SHOT);
	KT_EXPECT_EQ(s1.calls, 1);
	KT_EXPECT_EQ(s2.calls, 4);
	KT_EXPECT_EQ(s3.calls, 0);
	// An action that edited the packet lets the next one edit it too.
	KT_EXPECT_EQ(skb->tc_verd & (tc_verd::munged | tc_verd::ok2munge), tc_verd::ok2munge);

	// The no-classification mark: passed at once, the mark cleared.
	skb->tc_verd = tc_verd::no_classify;
	s1.calls = 0;
	KT_EXPECT_EQ(tcf_action_exec(skb, &list, &res), TC_ACT_OK);
	KT_EXPECT_EQ(s1.calls, 0);
	KT_EXPECT_EQ(skb->tc_verd & tc_verd::no_classify, 0);
	kfree_skb(skb);
}

KTEST(netdev, action_kinds_are_refused_without_operations_or_with_a_taken_type)
{
	static struct tc_action_ops no_init = {.kind = "ktact_noinit", .type = 9002, .act = kt_act, .dump = kt_dump};
	KT_EXPECT_EQ(tcf_register_action(&no_init, 15), -EINVAL);
	KT_ASSERT_EQ(tcf_register_action(&kt_ops, 15), 0);
	KT_EXPECT(kt_ops.lookup == tcf_hash_search);
	KT_EXPECT(kt_ops.walk == tcf_generic_walker);
	static struct tc_action_ops same_type = {
		.kind = "ktact_other", .type = 9001, .act = kt_act, .dump = kt_dump, .init = kt_init};
	KT_EXPECT_EQ(tcf_register_action(&same_type, 15), -EEXIST);
	static struct tc_action_ops same_name = {
		.kind = "ktact", .type = 9003, .act = kt_act, .dump = kt_dump, .init = kt_init};
	KT_EXPECT_EQ(tcf_register_action(&same_name, 15), -EEXIST);

	// Instances: indices skip 0 after wrapping and skip those in use;
	// a bound instance cannot be released without binding.
	kt_ops.hinfo->index = 0xFFFFFFFEU;
	struct tc_action a = {.ops = &kt_ops};
	KT_ASSERT_EQ(tcf_hash_create(0, nullptr, &a, sizeof(struct tcf_common), 1), 0);
	KT_EXPECT_EQ(tcf_common_of(&a)->tcfc_index, 0xFFFFFFFFU);
	tcf_hash_insert(&a);
	struct tc_action b = {.ops = &kt_ops};
	KT_ASSERT_EQ(tcf_hash_create(1, nullptr, &b, sizeof(struct tcf_common), 0), 0);
	tcf_hash_insert(&b);
	kt_ops.hinfo->index = 0xFFFFFFFEU;
	KT_EXPECT_EQ(tcf_hash_new_index(kt_ops.hinfo), 2U);
	struct tc_action c = {.ops = &kt_ops};
	KT_EXPECT_EQ(tcf_hash_check(0xFFFFFFFFU, &c, 0), 1);
	KT_EXPECT(c.priv == a.priv);
	KT_EXPECT_EQ(tcf_common_of(&a)->tcfc_refcnt, 2);
	KT_EXPECT_EQ(tcf_hash_release(&c, 0), -EPERM);
	KT_EXPECT_EQ(tcf_hash_release(&a, 1), 0);
	KT_EXPECT_EQ(tcf_hash_release(&c, 0), 1);
	KT_EXPECT(tcf_hash_lookup(0xFFFFFFFFU, kt_ops.hinfo) == nullptr);
	KT_EXPECT_EQ(tcf_hash_release(&b, 0), 1);
	KT_EXPECT_EQ(tcf_unregister_action(&kt_ops), 0);
	KT_EXPECT_EQ(tcf_unregister_action(&kt_ops), -ENOENT);
}
