// IPv4 policy rules: the family's selectors (source and destination
// prefixes, TOS, realm) and actions for the generic rule engine, the three
// default rules, and the rule path of the FIB lookup.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ip.h>
#include <varno/fib_rules.h>
#include <varno/flow.h>
#include <varno/inetdevice.h>
#include <varno/ip_fib.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/route.h>
#include <varno/skbuff.h>

struct fib4_rule {
	struct fib_rule common;
	u8 dst_len;
	u8 src_len;
	u8 tos;
	u32 src; // network order, as are the masks and dst
	u32 srcmask;
	u32 dst;
	u32 dstmask;
	u32 tclassid;
};

static struct fib4_rule *fib4(struct fib_rule *rule) { return reinterpret_cast<struct fib4_rule *>(rule); }

extern "C" int __fib_lookup(struct net *net, const struct flowi4 *flp, struct fib_result *res)
{
	struct fib_lookup_arg arg = {};
	arg.result = res;
	arg.flags = FIB_LOOKUP_NOREF;
	int err = fib_rules_lookup(net_ipv4(net)->rules_ops,
				   reinterpret_cast<struct flowi *>(const_cast<struct flowi4 *>(flp)), 0, &arg);
	res->tclassid = arg.rule ? fib4(arg.rule)->tclassid : 0;
	if (err == -ESRCH)
		err = -ENETUNREACH;
	return err;
}

static int fib4_rule_action(struct fib_rule *rule, struct flowi *flp, int, struct fib_lookup_arg *arg)
{
	if (const int err = fib_rule_table_action(rule->action))
		return err;
	struct fib_table *tbl = fib_get_table(rule->fr_net, rule->table);
	if (!tbl)
		return -EAGAIN;
	int err = fib_table_lookup(tbl, &flp->u.ip4, static_cast<struct fib_result *>(arg->result), arg->flags);
	return err > 0 ? -EAGAIN : err;
}

static bool fib4_rule_suppress(struct fib_rule *rule, struct fib_lookup_arg *arg)
{
	auto *result = static_cast<struct fib_result *>(arg->result);
	struct net_device *dev = result->fi ? result->fi->fib_nh[0].nh_dev : nullptr;
	bool suppress = result->prefixlen <= rule->suppress_prefixlen ||
			(rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup);
	if (suppress && !(arg->flags & FIB_LOOKUP_NOREF))
		fib_info_put(result->fi);
	return suppress;
}

static int fib4_rule_match(struct fib_rule *rule, struct flowi *fl, int)
{
	struct fib4_rule *r = fib4(rule);
	const struct flowi4 *fl4 = &fl->u.ip4;
	if (((fl4->saddr ^ r->src) & r->srcmask) || ((fl4->daddr ^ r->dst) & r->dstmask))
		return 0;
	if (r->tos && r->tos != fl4->flowi4_tos)
		return 0;
	return 1;
}

static int fib4_rule_configure(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh,
			       struct nlattr **tb)
{
	struct net *net = netlink_sock_net(skb->sk);
	struct fib4_rule *r = fib4(rule);
	if (frh->tos & ~IPTOS_TOS_MASK)
		return -EINVAL;
	if (rule->table == RT_TABLE_UNSPEC && rule->action == FR_ACT_TO_TBL) {
		u32 id = 1;
		while (fib_get_table(net, id))
			id++;
		if (!fib_new_table(net, id))
			return -ENOBUFS;
		rule->table = id;
	}
	if (frh->src_len)
		r->src = nla_get_u32(tb[FRA_SRC]);
	if (frh->dst_len)
		r->dst = nla_get_u32(tb[FRA_DST]);
	if (tb[FRA_FLOW]) {
		r->tclassid = nla_get_u32(tb[FRA_FLOW]);
		if (r->tclassid)
			net_ipv4(net)->fib_num_tclassid_users++;
	}
	r->src_len = frh->src_len;
	r->srcmask = inet_make_mask(r->src_len);
	r->dst_len = frh->dst_len;
	r->dstmask = inet_make_mask(r->dst_len);
	r->tos = frh->tos;
	net_ipv4(net)->fib_has_custom_rules = true;
	return 0;
}

static void fib4_rule_delete(struct fib_rule *rule)
{
	struct net *net = rule->fr_net;
	if (fib4(rule)->tclassid)
		net_ipv4(net)->fib_num_tclassid_users--;
	net_ipv4(net)->fib_has_custom_rules = true;
}

static int fib4_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct fib4_rule *r = fib4(rule);
	if (frh->src_len && r->src_len != frh->src_len)
		return 0;
	if (frh->dst_len && r->dst_len != frh->dst_len)
		return 0;
	if (frh->tos && r->tos != frh->tos)
		return 0;
	if (tb[FRA_FLOW] && r->tclassid != nla_get_u32(tb[FRA_FLOW]))
		return 0;
	if (frh->src_len && r->src != nla_get_u32(tb[FRA_SRC]))
		return 0;
	if (frh->dst_len && r->dst != nla_get_u32(tb[FRA_DST]))
		return 0;
	return 1;
}

static int fib4_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
	struct fib4_rule *r = fib4(rule);
	frh->dst_len = r->dst_len;
	frh->src_len = r->src_len;
	frh->tos = r->tos;
	if ((r->dst_len && nla_put_u32(skb, FRA_DST, r->dst)) || (r->src_len && nla_put_u32(skb, FRA_SRC, r->src)) ||
	    (r->tclassid && nla_put_u32(skb, FRA_FLOW, r->tclassid)))
		return -ENOBUFS;
	return 0;
}

static size_t fib4_rule_nlmsg_payload(struct fib_rule *)
{
	return nla_total_size(4) + nla_total_size(4) + nla_total_size(4);
}

static void fib4_rule_flush_cache(struct fib_rules_ops *ops) { rt_cache_flush(ops->fro_net); }

static constexpr struct fib_rule_policy_table make_fib4_policy()
{
	struct fib_rule_policy_table t = fib_rule_generic_policy();
	t.p[FRA_FLOW] = {NLA_U32, 0};
	return t;
}
static constexpr struct fib_rule_policy_table fib4_rule_policy = make_fib4_policy();

static const struct fib_rules_ops fib4_rules_ops_template = {
	.family = 2,
	.rule_size = sizeof(struct fib4_rule),
	.addr_size = sizeof(u32),
	.action = fib4_rule_action,
	.suppress = fib4_rule_suppress,
	.match = fib4_rule_match,
	.configure = fib4_rule_configure,
	.delete_rule = fib4_rule_delete,
	.compare = fib4_rule_compare,
	.fill = fib4_rule_fill,
	.default_pref = fib_default_rule_pref,
	.nlmsg_payload = fib4_rule_nlmsg_payload,
	.flush_cache = fib4_rule_flush_cache,
	.nlgroup = RTNLGRP_IPV4_RULE,
	.policy = fib4_rule_policy.p,
};

extern "C" int fib4_rules_init(struct net *net)
{
	struct fib_rules_ops *ops = fib_rules_register(&fib4_rules_ops_template, net);
	if (IS_ERR(ops))
		return static_cast<int>(PTR_ERR(ops));
	const struct {
		u32 pref, table;
	} defaults[] = {{0, RT_TABLE_LOCAL}, {0x7FFE, RT_TABLE_MAIN}, {0x7FFF, RT_TABLE_DEFAULT}};
	for (auto &d : defaults)
		if (int err = fib_default_rule_add(ops, d.pref, d.table, 0)) {
			fib_rules_unregister(ops);
			return err;
		}
	net_ipv4(net)->rules_ops = ops;
	net_ipv4(net)->fib_has_custom_rules = false;
	return 0;
}

extern "C" void fib4_rules_exit(struct net *net) { fib_rules_unregister(net_ipv4(net)->rules_ops); }
