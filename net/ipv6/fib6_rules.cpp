// IPv6 policy rules: the family's rules for the generic rule engine
// (source and destination prefixes and traffic class), the action that
// looks a table up and checks the source address a rule asks for, the two
// rules every namespace starts with, and the entry of every IPv6 route
// lookup.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fib_rules.h>
#include <varno/flow.h>
#include <varno/if_inet6.h>
#include <varno/ip6_route.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/netns_ipv6.h>
#include <varno/string.h>
#include <uapi/varno/rtnetlink.h>

namespace {

struct fib6_rule {
	struct fib_rule common;
	struct rt6key src;
	struct rt6key dst;
	u8 tclass; // 0: any
};

struct fib6_rule *fib6(struct fib_rule *rule) { return reinterpret_cast<struct fib6_rule *>(rule); }

// The source preferences a lookup carries in its flags, as source
// selection takes them.
unsigned int srcprefs_of(int flags) { return static_cast<unsigned int>(flags >> 3) & 7; }

int fib6_rule_action(struct fib_rule *rule, struct flowi *flp, int flags, struct fib_lookup_arg *arg)
{
	struct flowi6 *flp6 = &flp->u.ip6;
	struct net *net = rule->fr_net;
	struct rt6_info *special;
	int err;
	switch (rule->action) {
	case FR_ACT_TO_TBL:
		special = nullptr;
		break;
	case FR_ACT_UNREACHABLE:
		special = net->ipv6->ip6_null_entry;
		err = -ENETUNREACH;
		break;
	case FR_ACT_PROHIBIT:
		special = net->ipv6->ip6_prohibit_entry;
		err = -EACCES;
		break;
	default:
		special = net->ipv6->ip6_blk_hole_entry;
		err = -EINVAL;
		break;
	}
	if (special) {
		dst_hold(&special->dst);
		arg->result = special;
		return err;
	}

	arg->result = nullptr;
	struct fib6_table *table = fib6_get_table(net, rule->table);
	if (!table)
		return -EAGAIN;
	const auto lookup = reinterpret_cast<pol_lookup_t>(arg->lookup_ptr);
	struct rt6_info *rt = lookup(net, table, flp6, flags);
	if (rt == net->ipv6->ip6_null_entry) {
		ip6_rt_put(rt);
		return -EAGAIN;
	}
	// A rule whose source prefix waits for the source the route will
	// give the flow.
	struct fib6_rule *r = fib6(rule);
	if ((rule->flags & FIB6_RULE_FIND_SADDR) && r->src.plen && !(flags & RT6_LKP_HAS_SADDR)) {
		struct in6_addr saddr;
		const struct net_device *dev = rt->rt6i_idev ? rt->rt6i_idev->dev : nullptr;
		if (ipv6_dev_get_saddr(net, dev, &flp6->daddr, srcprefs_of(flags), &saddr) ||
		    !ipv6_prefix_equal(&saddr, &r->src.addr, static_cast<unsigned int>(r->src.plen))) {
			ip6_rt_put(rt);
			return -EAGAIN;
		}
		flp6->saddr = saddr;
	}
	// A throw route sends the lookup on to the next rule.
	if (rt->dst.error == -EAGAIN) {
		ip6_rt_put(rt);
		return -EAGAIN;
	}
	arg->result = rt;
	return rt->dst.error;
}

// A result this rule does not accept is released; the next rule decides.
bool fib6_rule_suppress(struct fib_rule *rule, struct fib_lookup_arg *arg)
{
	auto *rt = static_cast<struct rt6_info *>(arg->result);
	const struct net_device *dev = rt->rt6i_idev ? rt->rt6i_idev->dev : nullptr;
	if (rt->rt6i_dst.plen <= rule->suppress_prefixlen ||
	    (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)) {
		ip6_rt_put(rt);
		arg->result = nullptr;
		return true;
	}
	return false;
}

int fib6_rule_match(struct fib_rule *rule, struct flowi *fl, int flags)
{
	struct fib6_rule *r = fib6(rule);
	const struct flowi6 *fl6 = &fl->u.ip6;
	if (r->dst.plen && !ipv6_prefix_equal(&fl6->daddr, &r->dst.addr, static_cast<unsigned int>(r->dst.plen)))
		return 0;
	if (r->src.plen) {
		if (flags & RT6_LKP_HAS_SADDR) {
			if (!ipv6_prefix_equal(&fl6->saddr, &r->src.addr, static_cast<unsigned int>(r->src.plen)))
				return 0;
		} else if (!(rule->flags & FIB6_RULE_FIND_SADDR)) {
			return 0;
		}
	}
	if (r->tclass && r->tclass != ((ntohl(fl6->flowlabel) >> 20) & 0xFF))
		return 0;
	return 1;
}

int fib6_rule_configure(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct net *net = netlink_sock_net(skb->sk);
	struct fib6_rule *r = fib6(rule);
	if (rule->action == FR_ACT_TO_TBL) {
		if (rule->table == RT_TABLE_UNSPEC)
			return -EINVAL;
		if (!fib6_new_table(net, rule->table))
			return -ENOBUFS;
	}
	if (frh->src_len)
		memcpy(&r->src.addr, nla_data(tb[FRA_SRC]), sizeof(struct in6_addr));
	if (frh->dst_len)
		memcpy(&r->dst.addr, nla_data(tb[FRA_DST]), sizeof(struct in6_addr));
	r->src.plen = frh->src_len;
	r->dst.plen = frh->dst_len;
	r->tclass = frh->tos;
	return 0;
}

int fib6_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct fib6_rule *r = fib6(rule);
	if (frh->src_len && r->src.plen != frh->src_len)
		return 0;
	if (frh->dst_len && r->dst.plen != frh->dst_len)
		return 0;
	if (frh->tos && r->tclass != frh->tos)
		return 0;
	if (frh->src_len && nla_memcmp(tb[FRA_SRC], &r->src.addr, sizeof(struct in6_addr)))
		return 0;
	if (frh->dst_len && nla_memcmp(tb[FRA_DST], &r->dst.addr, sizeof(struct in6_addr)))
		return 0;
	return 1;
}

int fib6_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
	struct fib6_rule *r = fib6(rule);
	frh->dst_len = static_cast<u8>(r->dst.plen);
	frh->src_len = static_cast<u8>(r->src.plen);
	frh->tos = r->tclass;
	if ((r->dst.plen && nla_put(skb, FRA_DST, sizeof(struct in6_addr), &r->dst.addr)) ||
	    (r->src.plen && nla_put(skb, FRA_SRC, sizeof(struct in6_addr), &r->src.addr)))
		return -ENOBUFS;
	return 0;
}

// A rule added without a priority gets this one.
u32 fib6_rule_default_pref(struct fib_rules_ops *) { return 0x3FFF; }

size_t fib6_rule_nlmsg_payload(struct fib_rule *)
{
	return static_cast<size_t>(nla_total_size(16) + nla_total_size(16));
}

constexpr struct fib_rule_policy_table fib6_rule_policy = fib_rule_generic_policy();

const struct fib_rules_ops fib6_rules_ops_template = {
	.family = 10,
	.rule_size = sizeof(struct fib6_rule),
	.addr_size = sizeof(struct in6_addr),
	.action = fib6_rule_action,
	.suppress = fib6_rule_suppress,
	.match = fib6_rule_match,
	.configure = fib6_rule_configure,
	.compare = fib6_rule_compare,
	.fill = fib6_rule_fill,
	.default_pref = fib6_rule_default_pref,
	.nlmsg_payload = fib6_rule_nlmsg_payload,
	.nlgroup = RTNLGRP_IPV6_RULE,
	.policy = fib6_rule_policy.p,
};

int fib6_rules_net_init(struct net *net)
{
	struct fib_rules_ops *ops = fib_rules_register(&fib6_rules_ops_template, net);
	if (IS_ERR(ops))
		return static_cast<int>(PTR_ERR(ops));
	int err = fib_default_rule_add(ops, 0, RT6_TABLE_LOCAL, 0);
	if (!err)
		err = fib_default_rule_add(ops, 0x7FFE, RT6_TABLE_MAIN, 0);
	if (err) {
		fib_rules_unregister(ops);
		return err;
	}
	net->ipv6->fib6_rules_ops = ops;
	return 0;
}

void fib6_rules_net_exit(struct net *net) { fib_rules_unregister(net->ipv6->fib6_rules_ops); }

constinit struct pernet_operations fib6_rules_net_ops = pernet_ops(fib6_rules_net_init, fib6_rules_net_exit);

} // namespace

extern "C" struct rt6_info *fib6_rule_lookup(struct net *net, struct flowi6 *fl6, int flags, pol_lookup_t lookup)
{
	struct fib_lookup_arg arg = {};
	arg.lookup_ptr = reinterpret_cast<void *>(lookup);
	arg.flags = FIB_LOOKUP_NOREF;
	fib_rules_lookup(net->ipv6->fib6_rules_ops, reinterpret_cast<struct flowi *>(fl6), flags, &arg);
	if (arg.result)
		return static_cast<struct rt6_info *>(arg.result);
	struct rt6_info *null_entry = net->ipv6->ip6_null_entry;
	dst_hold(&null_entry->dst);
	return null_entry;
}

extern "C" int fib6_rules_init(void) { return register_pernet_subsys(&fib6_rules_net_ops); }
extern "C" void fib6_rules_cleanup(void) { unregister_pernet_subsys(&fib6_rules_net_ops); }
