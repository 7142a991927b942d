// The action framework: the registry of action kinds, each kind's table
// of shared instances, action lists (built from attributes, run on
// packets, dumped, destroyed) and the action messages. Requests and dumps
// run under the routing-netlink lock.
#include <varno/act_api.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/pkt_cls.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>

#include <uapi/varno/netlink.h>
#include <uapi/varno/rtnetlink.h>

#include "sch_rules.h"

// ---------------------------------------------------------------------------
// The registry.

static struct tc_action_ops *act_base; // in registration order
static DEFINE_RWLOCK(act_mod_lock);

extern "C" int tcf_register_action(struct tc_action_ops *act, unsigned int mask)
{
	if (!act->act || !act->dump || !act->init)
		return -EINVAL;
	if (!act->lookup)
		act->lookup = tcf_hash_search;
	if (!act->walk)
		act->walk = tcf_generic_walker;
	auto *hinfo = static_cast<struct tcf_hashinfo *>(kzalloc(sizeof(struct tcf_hashinfo), GFP_KERNEL));
	if (!hinfo)
		return -ENOMEM;
	hinfo->htab = static_cast<struct hlist_head *>(kcalloc(mask + 1, sizeof(struct hlist_head), GFP_KERNEL));
	if (!hinfo->htab) {
		kfree(hinfo);
		return -ENOMEM;
	}
	for (unsigned int i = 0; i <= mask; i++)
		INIT_HLIST_HEAD(&hinfo->htab[i]);
	hinfo->hmask = mask;
	spin_lock_init(&hinfo->lock);
	hinfo->index = 0;

	WriteLockGuard guard(act_mod_lock);
	struct tc_action_ops **ap;
	for (ap = &act_base; *ap; ap = &(*ap)->head) {
		if (act->type == (*ap)->type || !strcmp(act->kind, (*ap)->kind)) {
			kfree(hinfo->htab);
			kfree(hinfo);
			return -EEXIST;
		}
	}
	act->hinfo = hinfo;
	act->head = nullptr;
	*ap = act;
	return 0;
}
EXPORT_SYMBOL(tcf_register_action);

extern "C" int tcf_unregister_action(struct tc_action_ops *act)
{
	WriteLockGuard guard(act_mod_lock);
	for (struct tc_action_ops **ap = &act_base; *ap; ap = &(*ap)->head) {
		if (*ap == act) {
			*ap = act->head;
			act->head = nullptr;
			kfree(act->hinfo->htab);
			kfree(act->hinfo);
			act->hinfo = nullptr;
			return 0;
		}
	}
	return -ENOENT;
}
EXPORT_SYMBOL(tcf_unregister_action);

template <typename Match>
static const struct tc_action_ops *lookup_action(Match match)
{
	ReadLockGuard guard(act_mod_lock);
	for (struct tc_action_ops *a = act_base; a; a = a->head)
		if (match(a))
			return try_module_get(a->owner) ? a : nullptr;
	return nullptr;
}

extern "C" const struct tc_action_ops *tc_lookup_action_n(const char *kind)
{
	if (!kind)
		return nullptr;
	return lookup_action([kind](const struct tc_action_ops *a) { return !strcmp(kind, a->kind); });
}
EXPORT_SYMBOL(tc_lookup_action_n);

extern "C" const struct tc_action_ops *tc_lookup_action(struct nlattr *kind)
{
	if (!kind)
		return nullptr;
	return lookup_action([kind](const struct tc_action_ops *a) { return nla_strcmp(kind, a->kind) == 0; });
}
EXPORT_SYMBOL(tc_lookup_action);

// ---------------------------------------------------------------------------
// Instance tables.

static struct hlist_head *tcf_bucket(struct tcf_hashinfo *hinfo, u32 index)
{
	return &hinfo->htab[index & hinfo->hmask];
}

static struct tcf_common *tcf_hash_lookup_locked(u32 index, struct tcf_hashinfo *hinfo)
{
	struct tcf_common *p;
	hlist_for_each_entry(p, tcf_bucket(hinfo, index), tcfc_head)
		if (p->tcfc_index == index)
			return p;
	return nullptr;
}

extern "C" struct tcf_common *tcf_hash_lookup(u32 index, struct tcf_hashinfo *hinfo)
{
	SpinLockBhGuard guard(hinfo->lock);
	return tcf_hash_lookup_locked(index, hinfo);
}
EXPORT_SYMBOL(tcf_hash_lookup);

extern "C" int tcf_hash_search(struct tc_action *a, u32 index)
{
	struct tcf_common *p = tcf_hash_lookup(index, a->ops->hinfo);
	if (!p)
		return 0;
	a->priv = p;
	return 1;
}
EXPORT_SYMBOL(tcf_hash_search);

extern "C" int tcf_hash_check(u32 index, struct tc_action *a, int bind)
{
	if (!index)
		return 0;
	struct tcf_common *p = tcf_hash_lookup(index, a->ops->hinfo);
	if (!p)
		return 0;
	if (bind)
		p->tcfc_bindcnt++;
	p->tcfc_refcnt++;
	a->priv = p;
	return 1;
}
EXPORT_SYMBOL(tcf_hash_check);

extern "C" u32 tcf_hash_new_index(struct tcf_hashinfo *hinfo)
{
	SpinLockBhGuard guard(hinfo->lock);
	u32 val = hinfo->index;
	do
		val = sch_rules::next_action_index(val);
	while (tcf_hash_lookup_locked(val, hinfo));
	hinfo->index = val;
	return val;
}
EXPORT_SYMBOL(tcf_hash_new_index);

extern "C" int tcf_hash_create(u32 index, struct nlattr *est, struct tc_action *a, int size, int bind)
{
	auto *p = static_cast<struct tcf_common *>(kzalloc(static_cast<size_t>(size), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	spin_lock_init(&p->tcfc_lock);
	INIT_HLIST_NODE(&p->tcfc_head);
	p->tcfc_refcnt = 1;
	if (bind)
		p->tcfc_bindcnt = 1;
	p->tcfc_index = index ? index : tcf_hash_new_index(a->ops->hinfo);
	p->tcfc_tm.install = jiffies;
	p->tcfc_tm.lastuse = jiffies;
	if (est) {
		const int err = gen_new_estimator(&p->tcfc_bstats, &p->tcfc_rate_est, &p->tcfc_lock, est);
		if (err) {
			kfree(p);
			return err;
		}
	}
	a->priv = p;
	return 0;
}
EXPORT_SYMBOL(tcf_hash_create);

extern "C" void tcf_hash_insert(struct tc_action *a)
{
	struct tcf_common *p = tcf_common_of(a);
	struct tcf_hashinfo *hinfo = a->ops->hinfo;
	SpinLockBhGuard guard(hinfo->lock);
	hlist_add_head(&p->tcfc_head, tcf_bucket(hinfo, p->tcfc_index));
}
EXPORT_SYMBOL(tcf_hash_insert);

extern "C" void tcf_hash_cleanup(struct tc_action *a, struct nlattr *est)
{
	struct tcf_common *pc = tcf_common_of(a);
	if (est)
		gen_kill_estimator(&pc->tcfc_bstats, &pc->tcfc_rate_est);
	kfree_rcu(pc, tcfc_rcu);
}
EXPORT_SYMBOL(tcf_hash_cleanup);

extern "C" void tcf_hash_destroy(struct tc_action *a)
{
	struct tcf_common *p = tcf_common_of(a);
	{
		SpinLockBhGuard guard(a->ops->hinfo->lock);
		hlist_del(&p->tcfc_head);
	}
	gen_kill_estimator(&p->tcfc_bstats, &p->tcfc_rate_est);
	// Packets may still be running the action.
	kfree_rcu(p, tcfc_rcu);
}
EXPORT_SYMBOL(tcf_hash_destroy);

extern "C" int tcf_hash_release(struct tc_action *a, int bind)
{
	struct tcf_common *p = tcf_common_of(a);
	if (!p)
		return 0;
	if (bind) {
		p->tcfc_bindcnt--;
	} else if (p->tcfc_bindcnt > 0) {
		return -EPERM;
	}
	p->tcfc_refcnt--;
	if (p->tcfc_bindcnt <= 0 && p->tcfc_refcnt <= 0) {
		if (a->ops->cleanup)
			a->ops->cleanup(a, bind);
		tcf_hash_destroy(a);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(tcf_hash_release);

// ---------------------------------------------------------------------------
// Action lists.

extern "C" int tcf_action_exec(struct sk_buff *skb, const struct list_head *actions, struct tcf_result *res)
{
	if (skb->tc_verd & tc_verd::no_classify) {
		skb->tc_verd = static_cast<u16>(skb->tc_verd & ~tc_verd::no_classify);
		return TC_ACT_OK;
	}
	int ret = -1;
	const struct tc_action *a;
	list_for_each_entry(a, actions, list) {
		do {
			ret = a->ops->act(skb, a, res);
			if (skb->tc_verd & tc_verd::munged) {
				skb->tc_verd = static_cast<u16>((skb->tc_verd & ~tc_verd::munged) | tc_verd::ok2munge);
			}
		} while (ret == TC_ACT_REPEAT);
		if (ret != TC_ACT_PIPE)
			return ret;
	}
	return ret;
}
EXPORT_SYMBOL(tcf_action_exec);

extern "C" int tcf_action_destroy(struct list_head *actions, int bind)
{
	int ret = 0;
	struct tc_action *a, *tmp;
	list_for_each_entry_safe(a, tmp, actions, list) {
		ret = tcf_hash_release(a, bind);
		if (ret == 1)
			module_put(a->ops->owner);
		else if (ret < 0)
			return ret;
		list_del(&a->list);
		kfree(a);
	}
	return ret;
}
EXPORT_SYMBOL(tcf_action_destroy);

extern "C" int tcf_action_dump_old(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
	return a->ops->dump(skb, a, bind, ref);
}
EXPORT_SYMBOL(tcf_action_dump_old);

extern "C" int tcf_action_copy_stats(struct sk_buff *skb, struct tc_action *a, int compat)
{
	struct tcf_common *p = tcf_common_of(a);
	if (!p)
		return -1;
	struct gnet_dump d;
	int err;
	if (compat) {
		if (a->type != TCA_OLD_COMPAT)
			return 0;
		err = gnet_stats_start_copy_compat(skb, 0, TCA_STATS, TCA_XSTATS, &p->tcfc_lock, &d);
	} else {
		err = gnet_stats_start_copy(skb, TCA_ACT_STATS, &p->tcfc_lock, &d);
	}
	if (err < 0 || gnet_stats_copy_basic(&d, &p->tcfc_bstats) < 0 ||
	    gnet_stats_copy_rate_est(&d, &p->tcfc_bstats, &p->tcfc_rate_est) < 0 ||
	    gnet_stats_copy_queue(&d, &p->tcfc_qstats) < 0 || gnet_stats_finish_copy(&d) < 0)
		return -1;
	return 0;
}
EXPORT_SYMBOL(tcf_action_copy_stats);

extern "C" int tcf_action_dump_1(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
	unsigned char *b = skb_tail_pointer(skb);
	if (nla_put_string(skb, TCA_KIND, a->ops->kind) < 0 || tcf_action_copy_stats(skb, a, 0) < 0) {
		nlmsg_trim(skb, b);
		return -1;
	}
	struct nlattr *nest = nla_nest_start(skb, TCA_OPTIONS);
	if (!nest) {
		nlmsg_trim(skb, b);
		return -1;
	}
	const int err = tcf_action_dump_old(skb, a, bind, ref);
	if (err > 0) {
		nla_nest_end(skb, nest);
		return err;
	}
	nlmsg_trim(skb, b);
	return -1;
}
EXPORT_SYMBOL(tcf_action_dump_1);

extern "C" int tcf_action_dump(struct sk_buff *skb, struct list_head *actions, int bind, int ref)
{
	struct tc_action *a;
	list_for_each_entry(a, actions, list) {
		struct nlattr *nest = nla_nest_start(skb, static_cast<int>(a->order));
		if (!nest)
			return -EINVAL;
		const int err = tcf_action_dump_1(skb, a, bind, ref);
		if (err < 0) {
			nla_nest_cancel(skb, nest);
			return err;
		}
		nla_nest_end(skb, nest);
	}
	return 0;
}
EXPORT_SYMBOL(tcf_action_dump);

extern "C" struct tc_action *tcf_action_init_1(struct net *net, struct nlattr *nla, struct nlattr *est,
					       const char *name, int ovr, int bind)
{
	char act_name[IFNAMSIZ];
	struct nlattr *tb[TCA_ACT_MAX + 1];
	if (!name) {
		const int err = nla_parse_nested(tb, TCA_ACT_MAX, nla, nullptr);
		if (err < 0)
			return static_cast<struct tc_action *>(ERR_PTR(err));
		if (!tb[TCA_ACT_KIND] || nla_strlcpy(act_name, tb[TCA_ACT_KIND], IFNAMSIZ) >= IFNAMSIZ)
			return static_cast<struct tc_action *>(ERR_PTR(-EINVAL));
	} else if (strlcpy(act_name, name, IFNAMSIZ) >= IFNAMSIZ) {
		return static_cast<struct tc_action *>(ERR_PTR(-EINVAL));
	}
	const struct tc_action_ops *a_o = tc_lookup_action_n(act_name);
	if (!a_o) {
		rtnl_unlock();
		request_module("act_%s", act_name);
		rtnl_lock();
		a_o = tc_lookup_action_n(act_name);
		// The lock was let go: the caller parses the request again.
		if (a_o) {
			module_put(a_o->owner);
			return static_cast<struct tc_action *>(ERR_PTR(-EAGAIN));
		}
		return static_cast<struct tc_action *>(ERR_PTR(-ENOENT));
	}
	auto *a = static_cast<struct tc_action *>(kzalloc(sizeof(struct tc_action), GFP_KERNEL));
	if (!a) {
		module_put(a_o->owner);
		return static_cast<struct tc_action *>(ERR_PTR(-ENOMEM));
	}
	a->ops = a_o;
	INIT_LIST_HEAD(&a->list);
	const int err = a_o->init(net, name ? nla : tb[TCA_ACT_OPTIONS], est, a, ovr, bind);
	if (err < 0) {
		kfree(a);
		module_put(a_o->owner);
		return static_cast<struct tc_action *>(ERR_PTR(err));
	}
	// Each instance made holds its kind's module; a reused one does not.
	if (err != 1)
		module_put(a_o->owner);
	return a;
}
EXPORT_SYMBOL(tcf_action_init_1);

extern "C" int tcf_action_init(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name, int ovr,
			       int bind, struct list_head *actions)
{
	struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
	int err = nla_parse_nested(tb, TCA_ACT_MAX_PRIO, nla, nullptr);
	if (err < 0)
		return err;
	for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
		struct tc_action *act = tcf_action_init_1(net, tb[i], est, name, ovr, bind);
		if (IS_ERR(act)) {
			tcf_action_destroy(actions, bind);
			return static_cast<int>(PTR_ERR(act));
		}
		act->order = static_cast<u32>(i);
		list_add_tail(&act->list, actions);
	}
	return 0;
}
EXPORT_SYMBOL(tcf_action_init);

// ---------------------------------------------------------------------------
// The default walk over a kind's instances.

static int tcf_dump_walker(struct sk_buff *skb, struct netlink_callback *cb, struct tc_action *a)
{
	struct tcf_hashinfo *hinfo = a->ops->hinfo;
	SpinLockBhGuard guard(hinfo->lock);
	const int s_i = static_cast<int>(cb->args[0]);
	int index = -1;
	int n_i = 0;
	for (unsigned int i = 0; i <= hinfo->hmask; i++) {
		struct tcf_common *p;
		hlist_for_each_entry(p, &hinfo->htab[i], tcfc_head) {
			index++;
			if (index < s_i)
				continue;
			a->priv = p;
			a->order = static_cast<u32>(n_i);
			struct nlattr *nest = nla_nest_start(skb, static_cast<int>(a->order));
			if (!nest)
				goto done;
			if (tcf_action_dump_1(skb, a, 0, 0) < 0) {
				nlmsg_trim(skb, nest);
				goto done;
			}
			nla_nest_end(skb, nest);
			n_i++;
			if (n_i >= TCA_ACT_MAX_PRIO)
				goto done;
		}
	}
done:
	cb->args[0] += n_i;
	return n_i;
}

static int tcf_del_walker(struct sk_buff *skb, struct tc_action *a)
{
	struct tcf_hashinfo *hinfo = a->ops->hinfo;
	struct nlattr *nest = nla_nest_start(skb, static_cast<int>(a->order));
	if (!nest)
		return -EINVAL;
	if (nla_put_string(skb, TCA_KIND, a->ops->kind) < 0) {
		nla_nest_cancel(skb, nest);
		return -EINVAL;
	}
	u32 n_i = 0;
	for (unsigned int i = 0; i <= hinfo->hmask; i++) {
		struct tcf_common *p;
		struct hlist_node *next;
		hlist_for_each_entry_safe(p, next, &hinfo->htab[i], tcfc_head) {
			a->priv = p;
			const int ret = tcf_hash_release(a, 0);
			if (ret == 1) {
				module_put(a->ops->owner);
				n_i++;
			} else if (ret < 0) {
				nla_nest_cancel(skb, nest);
				return ret;
			}
		}
	}
	if (nla_put_u32(skb, TCA_FCNT_ACT, n_i) < 0) {
		nla_nest_cancel(skb, nest);
		return -EINVAL;
	}
	nla_nest_end(skb, nest);
	return static_cast<int>(n_i);
}

extern "C" int tcf_generic_walker(struct sk_buff *skb, struct netlink_callback *cb, int type, struct tc_action *a)
{
	if (type == RTM_DELACTION)
		return tcf_del_walker(skb, a);
	if (type == RTM_GETACTION)
		return tcf_dump_walker(skb, cb, a);
	WARN(1, "tcf_generic_walker: unknown action %d\n", type);
	return -EINVAL;
}
EXPORT_SYMBOL(tcf_generic_walker);

// ---------------------------------------------------------------------------
// Messages.

// Frees the list elements, leaving the instances in their tables.
static void cleanup_a(struct list_head *actions)
{
	struct tc_action *a, *tmp;
	list_for_each_entry_safe(a, tmp, actions, list) {
		list_del(&a->list);
		kfree(a);
	}
}

static int tca_get_fill(struct sk_buff *skb, struct list_head *actions, u32 portid, u32 seq, u16 flags, int event,
			int bind, int ref)
{
	unsigned char *b = skb_tail_pointer(skb);
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcamsg), flags);
	if (!nlh)
		return -1;
	auto *t = static_cast<struct tcamsg *>(nlmsg_data(nlh));
	*t = {};
	struct nlattr *nest = nla_nest_start(skb, TCA_ACT_TAB);
	if (!nest || tcf_action_dump(skb, actions, bind, ref) < 0) {
		nlmsg_trim(skb, b);
		return -1;
	}
	nla_nest_end(skb, nest);
	nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - b);
	return static_cast<int>(skb->len);
}

// The instance named by one action of a get or delete request.
static struct tc_action *tcf_action_get_1(struct nlattr *nla)
{
	struct nlattr *tb[TCA_ACT_MAX + 1];
	int err = nla_parse_nested(tb, TCA_ACT_MAX, nla, nullptr);
	if (err < 0)
		return static_cast<struct tc_action *>(ERR_PTR(err));
	if (!tb[TCA_ACT_INDEX] || nla_len(tb[TCA_ACT_INDEX]) < static_cast<int>(sizeof(u32)))
		return static_cast<struct tc_action *>(ERR_PTR(-EINVAL));
	const u32 index = nla_get_u32(tb[TCA_ACT_INDEX]);
	auto *a = static_cast<struct tc_action *>(kzalloc(sizeof(struct tc_action), GFP_KERNEL));
	if (!a) {
		pr_debug("create_a: failed to alloc!\n");
		return static_cast<struct tc_action *>(ERR_PTR(-ENOMEM));
	}
	INIT_LIST_HEAD(&a->list);
	a->ops = tc_lookup_action(tb[TCA_ACT_KIND]);
	if (!a->ops) {
		kfree(a);
		return static_cast<struct tc_action *>(ERR_PTR(-EINVAL));
	}
	err = a->ops->lookup(a, index) ? 0 : -ENOENT;
	module_put(a->ops->owner);
	if (err) {
		kfree(a);
		return static_cast<struct tc_action *>(ERR_PTR(err));
	}
	return a;
}

static int tca_action_flush(struct net *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid)
{
	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb) {
		pr_debug("tca_action_flush: failed skb alloc\n");
		return -ENOMEM;
	}
	struct nlattr *tb[TCA_ACT_MAX + 1];
	int err = nla_parse_nested(tb, TCA_ACT_MAX, nla, nullptr);
	struct tc_action a = {};
	INIT_LIST_HEAD(&a.list);
	a.ops = err < 0 ? nullptr : tc_lookup_action(tb[TCA_ACT_KIND]);
	if (!a.ops) {
		kfree_skb(skb);
		return err < 0 ? err : -EINVAL;
	}
	unsigned char *b = skb_tail_pointer(skb);
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, n->nlmsg_seq, RTM_DELACTION, sizeof(struct tcamsg), 0);
	struct nlattr *nest = nlh ? nla_nest_start(skb, TCA_ACT_TAB) : nullptr;
	if (!nest) {
		module_put(a.ops->owner);
		kfree_skb(skb);
		return -EINVAL;
	}
	*static_cast<struct tcamsg *>(nlmsg_data(nlh)) = {};
	err = a.ops->walk(skb, nullptr, RTM_DELACTION, &a);
	module_put(a.ops->owner);
	if (err <= 0) {
		kfree_skb(skb);
		return err;
	}
	nla_nest_end(skb, nest);
	nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - b);
	nlh->nlmsg_flags |= NLM_F_ROOT;
	err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
	return err > 0 ? 0 : err;
}

static int tca_action_gd(struct net *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid, int event)
{
	struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
	int ret = nla_parse_nested(tb, TCA_ACT_MAX_PRIO, nla, nullptr);
	if (ret < 0)
		return ret;
	if (event == RTM_DELACTION && (n->nlmsg_flags & NLM_F_ROOT)) {
		if (!tb[1])
			return -EINVAL;
		return tca_action_flush(net, tb[1], n, portid);
	}
	LIST_HEAD(actions);
	for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
		struct tc_action *act = tcf_action_get_1(tb[i]);
		if (IS_ERR(act)) {
			cleanup_a(&actions);
			return static_cast<int>(PTR_ERR(act));
		}
		act->order = static_cast<u32>(i);
		list_add_tail(&act->list, &actions);
	}
	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb) {
		cleanup_a(&actions);
		return -ENOBUFS;
	}
	if (event == RTM_GETACTION) {
		if (tca_get_fill(skb, &actions, portid, n->nlmsg_seq, 0, event, 0, 0) <= 0) {
			kfree_skb(skb);
			cleanup_a(&actions);
			return -EINVAL;
		}
		cleanup_a(&actions);
		return rtnl_unicast(skb, net, portid);
	}
	// Delete: the message is written before anything is released.
	if (tca_get_fill(skb, &actions, portid, n->nlmsg_seq, 0, event, 0, 1) <= 0) {
		kfree_skb(skb);
		cleanup_a(&actions);
		return -EINVAL;
	}
	ret = tcf_action_destroy(&actions, 0);
	if (ret < 0) {
		kfree_skb(skb);
		cleanup_a(&actions);
		return ret;
	}
	ret = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
	return ret > 0 ? 0 : ret;
}

static int tcf_add_notify(struct net *net, struct list_head *actions, u32 portid, u32 seq, int event, u16 flags)
{
	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (tca_get_fill(skb, actions, portid, seq, flags, event, 0, 0) <= 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	const int err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, flags & NLM_F_ECHO);
	return err > 0 ? 0 : err;
}

static int tc_ctl_action(struct sk_buff *skb, struct nlmsghdr *n)
{
	struct net *net = netlink_sock_net(skb->sk);
	const u32 portid = NETLINK_CB(skb).portid;
	if (n->nlmsg_type != RTM_GETACTION && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	for (;;) {
		if (nlmsg_len(n) < static_cast<int>(sizeof(struct tcamsg)))
			return -EINVAL;
		struct nlattr *tca[TCAA_MAX + 1];
		int ret = nlmsg_parse(n, sizeof(struct tcamsg), tca, TCAA_MAX, nullptr);
		if (ret < 0)
			return ret;
		if (!tca[TCA_ACT_TAB]) {
			pr_notice("tc_ctl_action: received NO action attribs\n");
			return -EINVAL;
		}
		switch (n->nlmsg_type) {
		case RTM_NEWACTION: {
			const int ovr = (n->nlmsg_flags & NLM_F_REPLACE) ? 1 : 0;
			LIST_HEAD(actions);
			ret = tcf_action_init(net, tca[TCA_ACT_TAB], nullptr, nullptr, ovr, 0, &actions);
			if (ret == -EAGAIN)
				continue;
			if (ret)
				return ret;
			ret = tcf_add_notify(net, &actions, portid, n->nlmsg_seq, RTM_NEWACTION, n->nlmsg_flags);
			cleanup_a(&actions);
			return ret;
		}
		case RTM_DELACTION:
		case RTM_GETACTION:
			return tca_action_gd(net, tca[TCA_ACT_TAB], n, portid, n->nlmsg_type);
		default:
			return -EINVAL;
		}
	}
}

// The kind named by action 1 of a dump request's table, or none.
static struct nlattr *find_dump_kind(const struct nlmsghdr *n)
{
	struct nlattr *tb1, *tb2[TCA_ACT_MAX + 1];
	struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
	struct nlattr *nla[TCAA_MAX + 1];
	if (nlmsg_parse(n, sizeof(struct tcamsg), nla, TCAA_MAX, nullptr) < 0)
		return nullptr;
	tb1 = nla[TCA_ACT_TAB];
	if (!tb1)
		return nullptr;
	if (nla_parse(tb, TCA_ACT_MAX_PRIO, static_cast<struct nlattr *>(nla_data(tb1)), NLA_ALIGN(nla_len(tb1)),
		      nullptr) < 0)
		return nullptr;
	if (!tb[1])
		return nullptr;
	if (nla_parse(tb2, TCA_ACT_MAX, static_cast<struct nlattr *>(nla_data(tb[1])), nla_len(tb[1]), nullptr) < 0)
		return nullptr;
	return tb2[TCA_ACT_KIND];
}

static int tc_dump_action(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct nlattr *kind = find_dump_kind(cb->nlh);
	if (!kind) {
		pr_info("tc_dump_action: action bad kind\n");
		return 0;
	}
	struct tc_action a = {};
	INIT_LIST_HEAD(&a.list);
	a.ops = tc_lookup_action(kind);
	if (!a.ops)
		return 0;
	unsigned char *b = skb_tail_pointer(skb);
	struct nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, cb->nlh->nlmsg_type,
					 sizeof(struct tcamsg), 0);
	struct nlattr *nest = nlh ? nla_nest_start(skb, TCA_ACT_TAB) : nullptr;
	if (!nest) {
		nlmsg_trim(skb, b);
		module_put(a.ops->owner);
		return static_cast<int>(skb->len);
	}
	*static_cast<struct tcamsg *>(nlmsg_data(nlh)) = {};
	const int ret = a.ops->walk(skb, cb, RTM_GETACTION, &a);
	if (ret <= 0) {
		// Nothing (more) to show: no message, so that the dump ends.
		nlmsg_trim(skb, b);
	} else {
		nla_nest_end(skb, nest);
		nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - b);
		if (NETLINK_CB(cb->skb).portid)
			nlh->nlmsg_flags |= NLM_F_MULTI;
	}
	module_put(a.ops->owner);
	return static_cast<int>(skb->len);
}

static const rtnl_table_entry tc_action_rtnl_table[] = {
	{RTM_NEWACTION, tc_ctl_action, nullptr, nullptr},
	{RTM_DELACTION, tc_ctl_action, nullptr, nullptr},
	{RTM_GETACTION, tc_ctl_action, tc_dump_action, nullptr},
};

static int __init tc_action_init(void)
{
	rtnl_register_table(PF_UNSPEC, tc_action_rtnl_table);
	return 0;
}
subsys_initcall(tc_action_init);
