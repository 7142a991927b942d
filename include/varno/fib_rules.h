// Policy routing rules: the protocol-independent engine. Each family that
// routes by rules registers a fib_rules_ops per namespace with its match,
// action and attribute hooks; rules are kept per family in preference
// order, walked by fib_rules_lookup and managed with routing-netlink
// messages RTM_NEWRULE, RTM_DELRULE and RTM_GETRULE.
#pragma once

#include <uapi/varno/fib_rules.h>
#include <uapi/varno/if.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/list.h>
#include <varno/netlink.h>
#include <varno/rcupdate.h>
#include <varno/types.h>

struct net;
struct flowi;
struct sk_buff;
struct nlattr;
struct nla_policy;
struct module;

struct fib_rule {
	struct list_head list; // in the family's rules_list, RCU-published
	int iifindex;          // 0: any; -1: named but absent
	int oifindex;
	u32 mark;
	u32 mark_mask;
	u32 flags;             // FIB_RULE_*; higher bits belong to the families
	u32 table;
	u8 action;             // FR_ACT_*
	u32 target;            // preference of the goto target
	struct fib_rule *ctarget; // RCU; NULL while unresolved
	struct net *fr_net;
	atomic_t refcnt;
	u32 pref;
	int suppress_ifgroup;   // -1: unset
	int suppress_prefixlen; // -1: unset
	char iifname[IFNAMSIZ];
	char oifname[IFNAMSIZ];
	struct rcu_head rcu;
};

struct fib_lookup_arg {
	void *lookup_ptr;
	void *result;
	struct fib_rule *rule; // the deciding rule
	int flags;
};
constexpr int FIB_LOOKUP_NOREF = 1; // the caller wants no reference on the rule

struct fib_rules_ops {
	int family;
	struct list_head list; // in the namespace's rules_ops, under rules_mod_lock
	int rule_size;
	int addr_size;
	int unresolved_rules;
	int nr_goto_rules;

	// 0, -EAGAIN to go on with the next rule, or an error ending the lookup.
	int (*action)(struct fib_rule *rule, struct flowi *fl, int flags, struct fib_lookup_arg *arg);
	// True: discard the action's result and go on.
	bool (*suppress)(struct fib_rule *rule, struct fib_lookup_arg *arg);
	int (*match)(struct fib_rule *rule, struct flowi *fl, int flags);
	int (*configure)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb);
	// "delete" in the family's terms: the rule leaves the list.
	void (*delete_rule)(struct fib_rule *rule);
	int (*compare)(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb);
	int (*fill)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh);
	u32 (*default_pref)(struct fib_rules_ops *ops);
	size_t (*nlmsg_payload)(struct fib_rule *rule);
	void (*flush_cache)(struct fib_rules_ops *ops);

	int nlgroup;
	const struct nla_policy *policy; // FRA_MAX + 1 entries
	struct list_head rules_list;     // writers: the routing-netlink lock; readers RCU
	struct module *owner;
	struct net *fro_net;
	struct rcu_head rcu;
};

// The common part of the families' attribute policies: a family builds its
// own table from this one at compile time and adds its attributes.
struct fib_rule_policy_table {
	struct nla_policy p[FRA_MAX + 1];
};

constexpr struct fib_rule_policy_table fib_rule_generic_policy()
{
	struct fib_rule_policy_table t{};
	t.p[FRA_IIFNAME] = {NLA_STRING, IFNAMSIZ - 1};
	t.p[FRA_OIFNAME] = {NLA_STRING, IFNAMSIZ - 1};
	t.p[FRA_PRIORITY] = {NLA_U32, 0};
	t.p[FRA_FWMARK] = {NLA_U32, 0};
	t.p[FRA_FWMASK] = {NLA_U32, 0};
	t.p[FRA_TABLE] = {NLA_U32, 0};
	t.p[FRA_SUPPRESS_PREFIXLEN] = {NLA_U32, 0};
	t.p[FRA_SUPPRESS_IFGROUP] = {NLA_U32, 0};
	t.p[FRA_GOTO] = {NLA_U32, 0};
	return t;
}

// The answer of a rule for a family whose rules either lead to a table or
// refuse: 0 for FR_ACT_TO_TBL, -ENETUNREACH for unreachable, -EACCES for
// prohibit, -EINVAL for any other action.
constexpr int fib_rule_table_action(u8 action)
{
	switch (action) {
	case FR_ACT_TO_TBL:
		return 0;
	case FR_ACT_UNREACHABLE:
		return -ENETUNREACH;
	case FR_ACT_PROHIBIT:
		return -EACCES;
	default:
		return -EINVAL;
	}
}

static inline void fib_rule_get(struct fib_rule *rule) { atomic_inc(&rule->refcnt); }

extern "C" {
struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net);
void fib_rules_unregister(struct fib_rules_ops *ops);
// Gives back the owner-module reference a lookup of the set took; NULL is
// allowed.
void rules_ops_put(struct fib_rules_ops *ops);
int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags);
u32 fib_default_rule_pref(struct fib_rules_ops *ops);
int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags, struct fib_lookup_arg *arg);
// Drops a reference; the last frees the rule after a grace period.
void fib_rule_put(struct fib_rule *rule);
}
