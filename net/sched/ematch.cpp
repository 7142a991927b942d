// Extended matches: the registry of ematch kinds, and the trees of
// matches a classifier entry may carry, validated from attributes,
// written back, run on packets and destroyed.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/net.h>
#include <varno/netlink.h>
#include <varno/pkt_cls.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "ematch_tree.h"

static LIST_HEAD(ematch_ops);
static DEFINE_RWLOCK(ematch_mod_lock);

static_assert(TCF_EM_REL_AND == ematch::rel_and && TCF_EM_REL_OR == ematch::rel_or &&
	      TCF_EM_INVERT == ematch::invert && TCF_EM_SIMPLE == ematch::simple);

extern "C" const struct tcf_ematch_ops *tcf_em_lookup(u16 kind)
{
	ReadLockGuard guard(ematch_mod_lock);
	struct tcf_ematch_ops *e;
	list_for_each_entry(e, &ematch_ops, link)
		if (static_cast<u16>(e->kind) == kind)
			return try_module_get(e->owner) ? e : nullptr;
	return nullptr;
}
EXPORT_SYMBOL(tcf_em_lookup);

extern "C" int tcf_em_register(struct tcf_ematch_ops *ops)
{
	if (!ops->match)
		return -EINVAL;
	WriteLockGuard guard(ematch_mod_lock);
	struct tcf_ematch_ops *e;
	list_for_each_entry(e, &ematch_ops, link)
		if (ops->kind == e->kind)
			return -EEXIST;
	list_add_tail(&ops->link, &ematch_ops);
	return 0;
}
EXPORT_SYMBOL(tcf_em_register);

extern "C" void tcf_em_unregister(struct tcf_ematch_ops *ops)
{
	WriteLockGuard guard(ematch_mod_lock);
	list_del(&ops->link);
}
EXPORT_SYMBOL(tcf_em_unregister);

static bool tcf_em_is_container(const struct tcf_ematch *em)
{
	return !em->ops;
}

static bool tcf_em_is_simple(const struct tcf_ematch *em)
{
	return em->flags & TCF_EM_SIMPLE;
}

// Builds match em (at position idx of a tree of nmatches) from its
// attribute.
static int tcf_em_validate(struct tcf_proto *tp, const struct tcf_ematch_tree_hdr *tree_hdr, struct tcf_ematch *em,
			   struct nlattr *nla, int idx)
{
	const auto *em_hdr = static_cast<const struct tcf_ematch_hdr *>(nla_data(nla));
	const int data_len = nla_len(nla) - static_cast<int>(sizeof(*em_hdr));
	void *data = reinterpret_cast<unsigned char *>(nla_data(nla)) + sizeof(*em_hdr);
	if ((em_hdr->flags & TCF_EM_REL_MASK) == TCF_EM_REL_MASK)
		return -EINVAL;
	if (em_hdr->kind == TCF_EM_CONTAINER) {
		// Only forward references, inside the tree: no loops.
		if (data_len < static_cast<int>(sizeof(u32)))
			return -EINVAL;
		u32 ref;
		memcpy(&ref, data, sizeof(ref));
		if (ref >= tree_hdr->nmatches || ref <= static_cast<u32>(idx))
			return -EINVAL;
		em->data = ref;
	} else {
		em->ops = tcf_em_lookup(em_hdr->kind);
		if (!em->ops) {
			__rtnl_unlock();
			request_module("ematch-kind-%u", em_hdr->kind);
			rtnl_lock();
			em->ops = tcf_em_lookup(em_hdr->kind);
			if (em->ops) {
				// Loaded: the caller parses the request again.
				module_put(em->ops->owner);
				em->ops = nullptr;
				return -EAGAIN;
			}
			return -ENOENT;
		}
		if (em->ops->datalen && data_len < em->ops->datalen)
			return -EINVAL;
		if (em->ops->change) {
			const int err = em->ops->change(tp, data, data_len, em);
			if (err < 0)
				return err;
		} else if (data_len > 0) {
			if (em_hdr->flags & TCF_EM_SIMPLE) {
				if (data_len < static_cast<int>(sizeof(u32)))
					return -EINVAL;
				u32 v;
				memcpy(&v, data, sizeof(v));
				em->data = v;
			} else {
				void *copy = kmemdup(data, static_cast<size_t>(data_len), GFP_KERNEL);
				if (!copy)
					return -ENOBUFS;
				em->data = reinterpret_cast<unsigned long>(copy);
			}
		}
	}
	em->matchid = em_hdr->matchid;
	em->flags = em_hdr->flags;
	em->datalen = static_cast<unsigned int>(data_len);
	return 0;
}

static const struct nla_policy em_policy[TCA_EMATCH_TREE_MAX + 1] = {
	[TCA_EMATCH_TREE_UNSPEC] = {},
	[TCA_EMATCH_TREE_HDR] = {.type = NLA_UNSPEC, .len = sizeof(struct tcf_ematch_tree_hdr)},
	[TCA_EMATCH_TREE_LIST] = {.type = NLA_NESTED, .len = 0},
};

extern "C" int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree)
{
	*tree = {};
	if (!nla)
		return 0;
	struct nlattr *tb[TCA_EMATCH_TREE_MAX + 1];
	int err = nla_parse_nested(tb, TCA_EMATCH_TREE_MAX, nla, em_policy);
	if (err < 0)
		return err;
	struct nlattr *rt_hdr = tb[TCA_EMATCH_TREE_HDR];
	struct nlattr *rt_list = tb[TCA_EMATCH_TREE_LIST];
	if (!rt_hdr || !rt_list)
		return -EINVAL;
	memcpy(&tree->hdr, nla_data(rt_hdr), sizeof(tree->hdr));
	const unsigned int n = tree->hdr.nmatches;
	tree->matches = static_cast<struct tcf_ematch *>(kcalloc(n ? n : 1, sizeof(struct tcf_ematch), GFP_KERNEL));
	if (!tree->matches) {
		tree->hdr.nmatches = 0;
		return -EINVAL;
	}
	int idx = 0;
	int list_len = nla_len(rt_list);
	const struct nlattr *rt_match = static_cast<const struct nlattr *>(nla_data(rt_list));
	err = 0;
	while (nla_ok(rt_match, list_len)) {
		if (rt_match->nla_type != idx + 1 || idx >= static_cast<int>(n) ||
		    nla_len(rt_match) < static_cast<int>(sizeof(struct tcf_ematch_hdr))) {
			err = -EINVAL;
			break;
		}
		err = tcf_em_validate(tp, &tree->hdr, &tree->matches[idx], const_cast<struct nlattr *>(rt_match), idx);
		if (err < 0)
			break;
		idx++;
		rt_match = nla_next(rt_match, &list_len);
	}
	if (!err && idx != static_cast<int>(n))
		err = -EINVAL;
	if (err)
		tcf_em_tree_destroy(tp, tree);
	return err;
}
EXPORT_SYMBOL(tcf_em_tree_validate);

extern "C" void tcf_em_tree_destroy(struct tcf_proto *tp, struct tcf_ematch_tree *tree)
{
	if (!tree->matches)
		return;
	for (unsigned int i = 0; i < tree->hdr.nmatches; i++) {
		struct tcf_ematch *em = &tree->matches[i];
		if (!em->ops)
			continue;
		if (em->ops->destroy)
			em->ops->destroy(tp, em);
		else if (!tcf_em_is_simple(em))
			kfree(reinterpret_cast<void *>(em->data));
		module_put(em->ops->owner);
	}
	tree->hdr.nmatches = 0;
	kfree(tree->matches);
	tree->matches = nullptr;
}
EXPORT_SYMBOL(tcf_em_tree_destroy);

extern "C" int tcf_em_tree_dump(struct sk_buff *skb, struct tcf_ematch_tree *tree, int tlv)
{
	struct nlattr *top = nla_nest_start(skb, tlv);
	if (!top)
		return -1;
	if (nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(tree->hdr), &tree->hdr) < 0)
		return -1;
	struct nlattr *list = nla_nest_start(skb, TCA_EMATCH_TREE_LIST);
	if (!list)
		return -1;
	for (unsigned int i = 0; i < tree->hdr.nmatches; i++) {
		struct tcf_ematch *em = &tree->matches[i];
		auto *match_start = reinterpret_cast<struct nlattr *>(skb_tail_pointer(skb));
		const struct tcf_ematch_hdr em_hdr = {.matchid = em->matchid,
						      .kind = static_cast<unsigned short>(em->ops ? em->ops->kind
												: TCF_EM_CONTAINER),
						      .flags = em->flags,
						      .pad = 0};
		if (nla_put(skb, static_cast<int>(i + 1), sizeof(em_hdr), &em_hdr) < 0)
			return -1;
		if (em->ops && em->ops->dump) {
			if (em->ops->dump(skb, em) < 0)
				return -1;
		} else if (tcf_em_is_container(em) || tcf_em_is_simple(em)) {
			const u32 u = static_cast<u32>(em->data);
			if (nla_put_nohdr(skb, sizeof(u), &u) < 0)
				return -1;
		} else if (em->datalen > 0) {
			if (nla_put_nohdr(skb, static_cast<int>(em->datalen), reinterpret_cast<void *>(em->data)) < 0)
				return -1;
		}
		match_start->nla_len =
			static_cast<u16>(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(match_start));
	}
	nla_nest_end(skb, list);
	nla_nest_end(skb, top);
	return 0;
}
EXPORT_SYMBOL(tcf_em_tree_dump);

extern "C" int __tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info)
{
	const int res = ematch::tree_match(tree->matches, tree->hdr.nmatches, [&](const struct tcf_ematch &em) {
		return em.ops->match(skb, const_cast<struct tcf_ematch *>(&em), info);
	});
	if (res == ematch::overflow && net_ratelimit())
		pr_warn("tc ematch: local stack overflow, increase NET_EMATCH_STACK\n");
	return res;
}
EXPORT_SYMBOL(__tcf_em_tree_match);
