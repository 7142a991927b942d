// Policy routing rules: the family-independent engine. Rules of a family
// are kept in preference order (equal preferences in insertion order) on
// its fib_rules_ops, changed under the routing-netlink lock and walked by
// lookups and dumps under RCU.

#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fib_rules.h>
#include <varno/flow.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/notifier.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "fib_rules_internal.h"

namespace {

using ModGuard = LockGuard<lock_guard_ops::Spin, LockIrqMode::plain>;

struct net *request_net(const struct sk_buff *skb) { return netlink_sock_net(skb->sk); }

// The set of a family in a namespace with a reference on its owner
// module, or NULL (none, or its module is going away). The caller gives
// the reference back with rules_ops_put, through RulesOpsRef.
struct fib_rules_ops *lookup_rules_ops(struct net *net, int family)
{
	RcuReadGuard rcu;
	struct fib_rules_ops *ops;
	list_for_each_entry_rcu(ops, &net->rules_ops, list) {
		if (ops->family == family)
			return try_module_get(ops->owner) ? ops : nullptr;
	}
	return nullptr;
}

// Holds the owner reference lookup_rules_ops took until the request ends.
class RulesOpsRef {
public:
	RulesOpsRef() = default;
	~RulesOpsRef() { rules_ops_put(ops_); }
	RulesOpsRef(const RulesOpsRef &) = delete;
	RulesOpsRef &operator=(const RulesOpsRef &) = delete;
	void reset(struct fib_rules_ops *ops)
	{
		rules_ops_put(ops_);
		ops_ = ops;
	}
	struct fib_rules_ops *get() const { return ops_; }

private:
	struct fib_rules_ops *ops_ = nullptr;
};

void fib_rule_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct fib_rule, rcu));
}

void fib_rules_ops_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct fib_rules_ops, rcu));
}

bool fib_rule_match(struct fib_rule *rule, struct fib_rules_ops *ops, struct flowi *fl, int flags)
{
	int ret = 0;
	if (rule->iifindex && rule->iifindex != fl->u.__fl_common.flowic_iif)
		goto out;
	if (rule->oifindex && rule->oifindex != fl->u.__fl_common.flowic_oif)
		goto out;
	if ((rule->mark ^ fl->u.__fl_common.flowic_mark) & rule->mark_mask)
		goto out;
	ret = ops->match(rule, fl, flags);
out:
	return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

} // namespace

size_t fib_rule_nlmsg_size(struct fib_rules_ops *ops, struct fib_rule *rule)
{
	size_t payload = NLMSG_ALIGN(sizeof(struct fib_rule_hdr)) + static_cast<size_t>(nla_total_size(IFNAMSIZ)) * 2 +
			 // fib_nl_fill_rule writes up to seven u32 attributes (the
			 // goto target among them); room for fewer loses the
			 // notification of a rule that sets them all.
			 static_cast<size_t>(nla_total_size(4)) * 7;
	if (ops->nlmsg_payload)
		payload += ops->nlmsg_payload(rule);
	return payload;
}

int fib_nl_fill_rule(struct sk_buff *skb, struct fib_rule *rule, u32 pid, u32 seq, int type, int flags,
		     struct fib_rules_ops *ops)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct fib_rule_hdr), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));
	frh->family = static_cast<u8>(ops->family);
	frh->table = static_cast<u8>(rule->table);
	frh->res1 = 0;
	frh->res2 = 0;
	frh->action = rule->action;
	frh->flags = rule->flags;
	if (rule->action == FR_ACT_GOTO && rcu_access_pointer(rule->ctarget) == nullptr)
		frh->flags |= FIB_RULE_UNRESOLVED;
	if (rule->iifname[0] && rule->iifindex == -1)
		frh->flags |= FIB_RULE_IIF_DETACHED;
	if (rule->oifname[0] && rule->oifindex == -1)
		frh->flags |= FIB_RULE_OIF_DETACHED;

	if (nla_put_u32(skb, FRA_TABLE, rule->table) ||
	    nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, static_cast<u32>(rule->suppress_prefixlen)) ||
	    (rule->iifname[0] && nla_put_string(skb, FRA_IIFNAME, rule->iifname)) ||
	    (rule->oifname[0] && nla_put_string(skb, FRA_OIFNAME, rule->oifname)) ||
	    (rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref)) ||
	    (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark)) ||
	    ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask)) ||
	    (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target)) ||
	    (rule->suppress_ifgroup != -1 &&
	     nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, static_cast<u32>(rule->suppress_ifgroup))) ||
	    ops->fill(rule, skb, frh) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

namespace {

void notify_rule_change(int event, struct fib_rule *rule, struct fib_rules_ops *ops, struct nlmsghdr *nlh, u32 pid)
{
	struct net *net = ops->fro_net;
	struct sk_buff *skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
	int err = -ENOBUFS;
	if (skb) {
		err = fib_nl_fill_rule(skb, rule, pid, nlh ? nlh->nlmsg_seq : 0, event, 0, ops);
		if (err >= 0) {
			rtnl_notify(skb, net, pid, static_cast<u32>(ops->nlgroup), nlh, GFP_KERNEL);
			return;
		}
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
	}
	rtnl_set_sk_err(net, static_cast<u32>(ops->nlgroup), err);
}

int validate_rulemsg(struct fib_rule_hdr *frh, struct nlattr **tb, struct fib_rules_ops *ops)
{
	if (frh->src_len)
		if (!tb[FRA_SRC] || frh->src_len > static_cast<u8>(ops->addr_size * 8) ||
		    nla_len(tb[FRA_SRC]) != ops->addr_size)
			return -EINVAL;
	if (frh->dst_len)
		if (!tb[FRA_DST] || frh->dst_len > static_cast<u8>(ops->addr_size * 8) ||
		    nla_len(tb[FRA_DST]) != ops->addr_size)
			return -EINVAL;
	return 0;
}

u32 frh_get_table(const struct fib_rule_hdr *frh, struct nlattr **nla)
{
	if (nla[FRA_TABLE])
		return nla_get_u32(nla[FRA_TABLE]);
	return frh->table;
}

// Common request checks of new and delete: header, family, attributes.
int parse_rule_request(struct sk_buff *skb, struct nlmsghdr *nlh, RulesOpsRef *opsp, struct nlattr **tb)
{
	struct net *net = request_net(skb);
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(sizeof(struct fib_rule_hdr))))
		return -EINVAL;
	auto *frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));
	opsp->reset(lookup_rules_ops(net, frh->family));
	struct fib_rules_ops *ops = opsp->get();
	if (!ops)
		return -EAFNOSUPPORT;
	int err = nlmsg_parse(nlh, sizeof(*frh), tb, FRA_MAX, ops->policy);
	if (err < 0)
		return err;
	return validate_rulemsg(frh, tb, ops);
}

int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = request_net(skb);
	struct nlattr *tb[FRA_MAX + 1];
	RulesOpsRef ops_ref;
	int err = parse_rule_request(skb, nlh, &ops_ref, tb);
	if (err)
		return err;
	struct fib_rules_ops *ops = ops_ref.get();
	auto *frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));

	auto *rule = static_cast<struct fib_rule *>(kzalloc(static_cast<size_t>(ops->rule_size), GFP_KERNEL));
	if (!rule)
		return -ENOMEM;
	atomic_set(&rule->refcnt, 1);
	rule->fr_net = net;
	rule->pref = tb[FRA_PRIORITY] ? nla_get_u32(tb[FRA_PRIORITY]) : 0;

	if (tb[FRA_IIFNAME]) {
		rule->iifindex = -1;
		nla_strlcpy(rule->iifname, tb[FRA_IIFNAME], IFNAMSIZ);
		if (struct net_device *dev = __dev_get_by_name(net, rule->iifname))
			rule->iifindex = dev->ifindex;
	}
	if (tb[FRA_OIFNAME]) {
		rule->oifindex = -1;
		nla_strlcpy(rule->oifname, tb[FRA_OIFNAME], IFNAMSIZ);
		if (struct net_device *dev = __dev_get_by_name(net, rule->oifname))
			rule->oifindex = dev->ifindex;
	}
	if (tb[FRA_FWMARK]) {
		rule->mark = nla_get_u32(tb[FRA_FWMARK]);
		if (rule->mark)
			rule->mark_mask = 0xFFFFFFFF;
	}
	if (tb[FRA_FWMASK])
		rule->mark_mask = nla_get_u32(tb[FRA_FWMASK]);

	rule->action = frh->action;
	rule->flags = frh->flags;
	rule->table = frh_get_table(frh, tb);
	rule->suppress_prefixlen = tb[FRA_SUPPRESS_PREFIXLEN]
					   ? static_cast<int>(nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]))
					   : -1;
	rule->suppress_ifgroup =
		tb[FRA_SUPPRESS_IFGROUP] ? static_cast<int>(nla_get_u32(tb[FRA_SUPPRESS_IFGROUP])) : -1;

	if (!tb[FRA_PRIORITY] && ops->default_pref)
		rule->pref = ops->default_pref(ops);

	bool unresolved = false;
	if (tb[FRA_GOTO]) {
		if (rule->action != FR_ACT_GOTO) {
			kfree(rule);
			return -EINVAL;
		}
		rule->target = nla_get_u32(tb[FRA_GOTO]);
		// Backward and self jumps would loop.
		if (rule->target <= rule->pref) {
			kfree(rule);
			return -EINVAL;
		}
		struct fib_rule *r;
		list_for_each_entry(r, &ops->rules_list, list) {
			if (r->pref == rule->target) {
				RCU_INIT_POINTER(rule->ctarget, r);
				break;
			}
		}
		if (!rcu_access_pointer(rule->ctarget))
			unresolved = true;
	} else if (rule->action == FR_ACT_GOTO) {
		kfree(rule);
		return -EINVAL;
	}

	err = ops->configure(rule, skb, frh, tb);
	if (err < 0) {
		kfree(rule);
		return err;
	}

	struct fib_rule *last = nullptr;
	struct fib_rule *r;
	list_for_each_entry(r, &ops->rules_list, list) {
		if (r->pref > rule->pref)
			break;
		last = r;
	}
	fib_rule_get(rule);
	if (last)
		list_add_rcu(&rule->list, &last->list);
	else
		list_add_rcu(&rule->list, &ops->rules_list);

	if (ops->unresolved_rules) {
		// Goto rules waiting for this preference now have a target.
		list_for_each_entry(r, &ops->rules_list, list) {
			if (r->action == FR_ACT_GOTO && r->target == rule->pref && rcu_access_pointer(r->ctarget) == nullptr) {
				rcu_assign_pointer(r->ctarget, rule);
				if (--ops->unresolved_rules == 0)
					break;
			}
		}
	}
	if (rule->action == FR_ACT_GOTO)
		ops->nr_goto_rules++;
	if (unresolved)
		ops->unresolved_rules++;

	notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
	fib_rule_put(rule); // the list keeps its own reference
	if (ops->flush_cache)
		ops->flush_cache(ops);
	return 0;
}

int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct nlattr *tb[FRA_MAX + 1];
	RulesOpsRef ops_ref;
	int err = parse_rule_request(skb, nlh, &ops_ref, tb);
	if (err)
		return err;
	struct fib_rules_ops *ops = ops_ref.get();
	auto *frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));

	struct fib_rule *rule;
	list_for_each_entry(rule, &ops->rules_list, list) {
		if (frh->action && frh->action != rule->action)
			continue;
		if (frh_get_table(frh, tb) && frh_get_table(frh, tb) != rule->table)
			continue;
		if (tb[FRA_PRIORITY] && rule->pref != nla_get_u32(tb[FRA_PRIORITY]))
			continue;
		if (tb[FRA_IIFNAME] && nla_strcmp(tb[FRA_IIFNAME], rule->iifname))
			continue;
		if (tb[FRA_OIFNAME] && nla_strcmp(tb[FRA_OIFNAME], rule->oifname))
			continue;
		if (tb[FRA_FWMARK] && rule->mark != nla_get_u32(tb[FRA_FWMARK]))
			continue;
		if (tb[FRA_FWMASK] && rule->mark_mask != nla_get_u32(tb[FRA_FWMASK]))
			continue;
		if (!ops->compare(rule, frh, tb))
			continue;

		if (rule->flags & FIB_RULE_PERMANENT)
			return -EPERM;

		list_del_rcu(&rule->list);
		if (rule->action == FR_ACT_GOTO) {
			ops->nr_goto_rules--;
			if (rcu_access_pointer(rule->ctarget) == nullptr)
				ops->unresolved_rules--;
		}
		// Goto rules that pointed at this rule lose their target.
		if (ops->nr_goto_rules > 0) {
			struct fib_rule *tmp;
			list_for_each_entry(tmp, &ops->rules_list, list) {
				if (rcu_access_pointer(tmp->ctarget) == rule) {
					RCU_INIT_POINTER(tmp->ctarget, nullptr);
					ops->unresolved_rules++;
				}
			}
		}
		notify_rule_change(RTM_DELRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
		if (ops->delete_rule)
			ops->delete_rule(rule);
		fib_rule_put(rule);
		if (ops->flush_cache)
			ops->flush_cache(ops);
		return 0;
	}
	return -ENOENT;
}

// One set's rules from cb->args[1]; negative when the buffer filled up.
int dump_rules(struct sk_buff *skb, struct netlink_callback *cb, struct fib_rules_ops *ops)
{
	long idx = 0;
	int err = 0;
	struct fib_rule *rule;
	rcu_read_lock();
	list_for_each_entry_rcu(rule, &ops->rules_list, list) {
		// Rules the earlier parts of the dump gave are passed over.
		if (idx >= cb->args[1] && fib_nl_fill_rule(skb, rule, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
							  RTM_NEWRULE, NLM_F_MULTI, ops) < 0) {
			err = -1;
			break;
		}
		idx++;
	}
	rcu_read_unlock();
	cb->args[1] = idx;
	return err;
}

int fib_nl_dumprule(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = request_net(skb);
	const int family = static_cast<const struct rtgenmsg *>(nlmsg_data(cb->nlh))->rtgen_family;
	if (cb->nlh->nlmsg_len > NLMSG_HDRLEN && family != 0) {
		RulesOpsRef ops;
		ops.reset(lookup_rules_ops(net, family));
		if (!ops.get())
			return -EAFNOSUPPORT;
		dump_rules(skb, cb, ops.get());
		return skb->len;
	}
	long idx = 0;
	struct fib_rules_ops *ops;
	RcuReadGuard rcu;
	list_for_each_entry_rcu(ops, &net->rules_ops, list) {
		// A set whose module is going away is skipped; the others are
		// dumped holding their owner.
		if (idx >= cb->args[0] && try_module_get(ops->owner)) {
			const int err = dump_rules(skb, cb, ops);
			rules_ops_put(ops);
			if (err < 0)
				break;
			cb->args[1] = 0;
		}
		idx++;
	}
	cb->args[0] = idx;
	return skb->len;
}

void attach_rules(struct list_head *rules, struct net_device *dev)
{
	struct fib_rule *rule;
	list_for_each_entry(rule, rules, list) {
		if (rule->iifindex == -1 && strcmp(dev->name, rule->iifname) == 0)
			rule->iifindex = dev->ifindex;
		if (rule->oifindex == -1 && strcmp(dev->name, rule->oifname) == 0)
			rule->oifindex = dev->ifindex;
	}
}

void detach_rules(struct list_head *rules, struct net_device *dev)
{
	struct fib_rule *rule;
	list_for_each_entry(rule, rules, list) {
		if (rule->iifindex == dev->ifindex)
			rule->iifindex = -1;
		if (rule->oifindex == dev->ifindex)
			rule->oifindex = -1;
	}
}

int fib_rules_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net *net = dev_net(dev);
	struct fib_rules_ops *ops;
	ASSERT_RTNL();
	switch (event) {
	case NETDEV_REGISTER:
		list_for_each_entry(ops, &net->rules_ops, list)
			attach_rules(&ops->rules_list, dev);
		break;
	case NETDEV_CHANGENAME:
		list_for_each_entry(ops, &net->rules_ops, list) {
			detach_rules(&ops->rules_list, dev);
			attach_rules(&ops->rules_list, dev);
		}
		break;
	case NETDEV_UNREGISTER:
		list_for_each_entry(ops, &net->rules_ops, list)
			detach_rules(&ops->rules_list, dev);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

constinit struct notifier_block fib_rules_notifier = {
	.notifier_call = fib_rules_event,
	.next = nullptr,
	.priority = 0,
};

int fib_rules_net_init(struct net *net)
{
	INIT_LIST_HEAD(&net->rules_ops);
	spin_lock_init(&net->rules_mod_lock);
	return 0;
}

constinit struct pernet_operations fib_rules_net_ops = pernet_ops(fib_rules_net_init, nullptr);

int __init fib_rules_init(void)
{
	rtnl_register(PF_UNSPEC, RTM_NEWRULE, fib_nl_newrule, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELRULE, fib_nl_delrule, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETRULE, nullptr, fib_nl_dumprule, nullptr);
	int err = register_pernet_subsys(&fib_rules_net_ops);
	if (err < 0)
		goto fail;
	err = register_netdevice_notifier(&fib_rules_notifier);
	if (err < 0)
		goto fail_unregister;
	return 0;
fail_unregister:
	unregister_pernet_subsys(&fib_rules_net_ops);
fail:
	rtnl_unregister(PF_UNSPEC, RTM_NEWRULE);
	rtnl_unregister(PF_UNSPEC, RTM_DELRULE);
	rtnl_unregister(PF_UNSPEC, RTM_GETRULE);
	return err;
}
subsys_initcall(fib_rules_init);

} // namespace

extern "C" {

void fib_rule_put(struct fib_rule *rule)
{
	if (atomic_dec_and_test(&rule->refcnt))
		call_rcu(&rule->rcu, fib_rule_free_rcu);
}

struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net)
{
	if (tmpl->rule_size < static_cast<int>(sizeof(struct fib_rule)) || !tmpl->match || !tmpl->configure ||
	    !tmpl->compare || !tmpl->fill || !tmpl->action)
		return static_cast<struct fib_rules_ops *>(ERR_PTR(-EINVAL));
	auto *ops = static_cast<struct fib_rules_ops *>(kmemdup(tmpl, sizeof(struct fib_rules_ops), GFP_KERNEL));
	if (!ops)
		return static_cast<struct fib_rules_ops *>(ERR_PTR(-ENOMEM));
	INIT_LIST_HEAD(&ops->rules_list);
	ops->fro_net = net;
	ops->unresolved_rules = 0;
	ops->nr_goto_rules = 0;

	ModGuard g(net->rules_mod_lock);
	struct fib_rules_ops *o;
	list_for_each_entry(o, &net->rules_ops, list) {
		if (o->family == ops->family) {
			g.unlock();
			kfree(ops);
			return static_cast<struct fib_rules_ops *>(ERR_PTR(-EEXIST));
		}
	}
	list_add_tail_rcu(&ops->list, &net->rules_ops);
	return ops;
}

void rules_ops_put(struct fib_rules_ops *ops)
{
	if (ops)
		module_put(ops->owner);
}
EXPORT_SYMBOL(rules_ops_put);

void fib_rules_unregister(struct fib_rules_ops *ops)
{
	struct net *net = ops->fro_net;
	{
		ModGuard g(net->rules_mod_lock);
		list_del_rcu(&ops->list);
	}
	struct fib_rule *rule;
	struct fib_rule *tmp;
	list_for_each_entry_safe(rule, tmp, &ops->rules_list, list) {
		list_del_rcu(&rule->list);
		if (ops->delete_rule)
			ops->delete_rule(rule);
		fib_rule_put(rule);
	}
	call_rcu(&ops->rcu, fib_rules_ops_free_rcu);
}

int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags)
{
	auto *r = static_cast<struct fib_rule *>(kzalloc(static_cast<size_t>(ops->rule_size), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	atomic_set(&r->refcnt, 1);
	r->action = FR_ACT_TO_TBL;
	r->pref = pref;
	r->table = table;
	r->flags = flags;
	r->fr_net = ops->fro_net;
	r->suppress_prefixlen = -1;
	r->suppress_ifgroup = -1;
	// The set is not reachable yet: no lock needed.
	list_add_tail(&r->list, &ops->rules_list);
	return 0;
}

u32 fib_default_rule_pref(struct fib_rules_ops *ops)
{
	struct list_head *pos = ops->rules_list.next;
	if (pos != &ops->rules_list) {
		struct fib_rule *rule = list_entry(pos, struct fib_rule, list);
		if (rule->list.next != &ops->rules_list) {
			rule = list_entry(rule->list.next, struct fib_rule, list);
			if (rule->pref)
				return rule->pref - 1;
		}
	}
	return 0;
}

int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags, struct fib_lookup_arg *arg)
{
	int err;
	struct fib_rule *rule;
	rcu_read_lock();
	list_for_each_entry_rcu(rule, &ops->rules_list, list) {
	jumped:
		if (!fib_rule_match(rule, ops, fl, flags))
			continue;
		if (rule->action == FR_ACT_GOTO) {
			struct fib_rule *target = rcu_dereference(rule->ctarget);
			if (!target)
				continue;
			rule = target;
			goto jumped;
		} else if (rule->action == FR_ACT_NOP) {
			continue;
		} else {
			err = ops->action(rule, fl, flags, arg);
		}
		if (!err && ops->suppress && ops->suppress(rule, arg))
			continue;
		if (err != -EAGAIN) {
			if ((arg->flags & FIB_LOOKUP_NOREF) || atomic_inc_not_zero(&rule->refcnt)) {
				arg->rule = rule;
				goto out;
			}
			break;
		}
	}
	err = -ESRCH;
out:
	rcu_read_unlock();
	return err;
}

} // extern "C"
