// The rule engine's messages: the size reserved for a notification against
// what the builder writes for a rule that carries every attribute.
#include <uapi/varno/fib_rules.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/fib_rules.h>
#include <varno/ip_fib.h>
#include <varno/ktest.h>
#include <varno/ktest_netns.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>

#include "fib_rules_internal.h"
#include "rtnetlink_internal.h"

namespace {

// Frees a test's buffer on every way out.
struct TestSkb {
	struct sk_buff *skb;
	explicit TestSkb(unsigned int size) : skb(alloc_skb(size, GFP_KERNEL)) {}
	~TestSkb()
	{
		if (skb)
			kfree_skb(skb);
	}
	TestSkb(const TestSkb &) = delete;
	TestSkb &operator=(const TestSkb &) = delete;
};

constexpr u32 FULL_RULE_PREF = 800;

// An IPv4 goto rule request with every attribute the engine and the family
// know, the device names at their longest.
bool put_full_rule_request(struct sk_buff *skb)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 1, RTM_NEWRULE, sizeof(struct fib_rule_hdr), NLM_F_REQUEST | NLM_F_CREATE);
	if (!nlh)
		return false;
	auto *frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));
	*frh = {};
	frh->family = AF_INET;
	frh->action = FR_ACT_GOTO;
	frh->dst_len = 32;
	frh->src_len = 32;
	if (nla_put_u32(skb, FRA_DST, htonl(0x0a000001)) || nla_put_u32(skb, FRA_SRC, htonl(0x0a000002)) ||
	    nla_put_u32(skb, FRA_PRIORITY, FULL_RULE_PREF) || nla_put_u32(skb, FRA_TABLE, 80) ||
	    nla_put_u32(skb, FRA_GOTO, 900) || nla_put_string(skb, FRA_IIFNAME, "abcdefghijklmno") ||
	    nla_put_string(skb, FRA_OIFNAME, "pqrstuvwxyzabcd") || nla_put_u32(skb, FRA_FWMARK, 0x11) ||
	    nla_put_u32(skb, FRA_FWMASK, 0xff) || nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, 8) ||
	    nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, 3) || nla_put_u32(skb, FRA_FLOW, 0x10002))
		return false;
	nlmsg_end(skb, nlh);
	return true;
}

struct fib_rule *find_rule_locked(struct fib_rules_ops *ops, u32 pref)
{
	ASSERT_RTNL();
	struct fib_rule *rule;
	list_for_each_entry(rule, &ops->rules_list, list)
		if (rule->pref == pref)
			return rule;
	return nullptr;
}

} // namespace

KTEST(fib_rules, notification_size_covers_a_rule_with_every_attribute)
{
	TestNet tn;
	KT_ASSERT(tn.ok());
	TestSkb request(1024);
	KT_ASSERT(request.skb);
	request.skb->sk = tn.net->rtnl;
	KT_ASSERT(put_full_rule_request(request.skb));
	const rtnl_doit_func newrule = rtnl_get_doit(PF_UNSPEC, RTM_NEWRULE);
	KT_ASSERT(newrule);

	RtnlGuard rtnl;
	KT_ASSERT_EQ(newrule(request.skb, reinterpret_cast<struct nlmsghdr *>(request.skb->data)), 0);
	struct fib_rules_ops *ops = net_ipv4(tn.net)->rules_ops;
	struct fib_rule *rule = find_rule_locked(ops, FULL_RULE_PREF);
	KT_ASSERT(rule);

	// Room well beyond any rule message, so the builder is not cut short
	// and shows how much it writes.
	TestSkb message(4096);
	KT_ASSERT(message.skb);
	const int written = fib_nl_fill_rule(message.skb, rule, 0, 0, RTM_NEWRULE, 0, ops);
	KT_ASSERT(written > 0);
	const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(message.skb->data);

	// The rule really carries every attribute: each shows exactly once.
	constexpr int every_attribute[] = {FRA_DST,      FRA_SRC,    FRA_IIFNAME, FRA_GOTO,
					   FRA_PRIORITY, FRA_FWMARK, FRA_FLOW,    FRA_SUPPRESS_IFGROUP,
					   FRA_SUPPRESS_PREFIXLEN, FRA_TABLE, FRA_FWMASK, FRA_OIFNAME};
	int seen[FRA_MAX + 1] = {};
	const struct nlattr *nla;
	int rem;
	nla_for_each_attr(nla, nlmsg_attrdata(nlh, sizeof(struct fib_rule_hdr)),
			  nlmsg_attrlen(nlh, sizeof(struct fib_rule_hdr)), rem)
		if (nla_type(nla) <= FRA_MAX)
			seen[nla_type(nla)]++;
	for (int type : every_attribute)
		KT_EXPECT_EQ(seen[type], 1);

	KT_EXPECT(fib_rule_nlmsg_size(ops, rule) >= nlh->nlmsg_len - NLMSG_HDRLEN);
	KT_EXPECT(static_cast<size_t>(nlmsg_total_size(static_cast<int>(fib_rule_nlmsg_size(ops, rule)))) >=
		  static_cast<size_t>(written));
}

// Prefix lengths and address attributes are checked against the family's
// address size before a rule is made: a request that fails leaves no rule.
KTEST(fib_rules, new_rule_refuses_prefixes_that_do_not_fit_the_address)
{
	TestNet tn;
	KT_ASSERT(tn.ok());
	const rtnl_doit_func newrule = rtnl_get_doit(PF_UNSPEC, RTM_NEWRULE);
	KT_ASSERT(newrule);
	struct Case {
		u8 src_len, dst_len;
		bool put_src, put_dst;
		int err;
	};
	const Case cases[] = {
		{33, 0, true, false, -EINVAL},  // longer than a 4-byte address
		{0, 33, false, true, -EINVAL},
		{24, 0, false, false, -EINVAL}, // a length without its address
		{0, 8, false, false, -EINVAL},
		{32, 32, true, true, 0},
	};
	u32 pref = 700;
	for (const Case &c : cases) {
		TestSkb request(512);
		KT_ASSERT(request.skb);
		request.skb->sk = tn.net->rtnl;
		struct nlmsghdr *nlh = nlmsg_put(request.skb, 0, 1, RTM_NEWRULE, sizeof(struct fib_rule_hdr),
						 NLM_F_REQUEST | NLM_F_CREATE);
		KT_ASSERT(nlh);
		auto *frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));
		*frh = {};
		frh->family = AF_INET;
		frh->action = FR_ACT_TO_TBL;
		frh->src_len = c.src_len;
		frh->dst_len = c.dst_len;
		KT_ASSERT(!c.put_src || !nla_put_u32(request.skb, FRA_SRC, htonl(0x0a000002)));
		KT_ASSERT(!c.put_dst || !nla_put_u32(request.skb, FRA_DST, htonl(0x0a000001)));
		KT_ASSERT(!nla_put_u32(request.skb, FRA_PRIORITY, ++pref));
		KT_ASSERT(!nla_put_u32(request.skb, FRA_TABLE, 80));
		nlmsg_end(request.skb, nlh);

		RtnlGuard rtnl;
		KT_EXPECT_EQ(newrule(request.skb, nlh), c.err);
		struct fib_rules_ops *ops = net_ipv4(tn.net)->rules_ops;
		KT_EXPECT_EQ(find_rule_locked(ops, pref) != nullptr, c.err == 0);
	}
}
