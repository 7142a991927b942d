// The classifier framework: the registry of classifier kinds and the
// filter messages that build the chains of filter instances a
// discipline or class keeps, in priority order. Runs under the
// routing-netlink lock; chains change under the root discipline's lock.
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/pkt_cls.h>
#include <varno/pkt_sched.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include <uapi/varno/netlink.h>
#include <uapi/varno/rtnetlink.h>

#include "tc_request.h"

static struct tcf_proto_ops *tcf_proto_base; // in registration order
static DEFINE_RWLOCK(cls_mod_lock);

extern "C" const struct tcf_proto_ops *tcf_proto_lookup_ops(struct nlattr *kind)
{
	if (!kind)
		return nullptr;
	ReadLockGuard guard(cls_mod_lock);
	return tc_request::registry_get<&tcf_proto_ops::head>(
		tcf_proto_base, [kind](const struct tcf_proto_ops *t) { return nla_strcmp(kind, t->kind) == 0; });
}
EXPORT_SYMBOL(tcf_proto_lookup_ops);

extern "C" int register_tcf_proto_ops(struct tcf_proto_ops *ops)
{
	WriteLockGuard guard(cls_mod_lock);
	struct tcf_proto_ops **tp =
		tc_request::registry_slot<&tcf_proto_ops::head, &tcf_proto_ops::kind>(&tcf_proto_base, ops);
	if (!tp)
		return -EEXIST;
	tc_request::registry_link<&tcf_proto_ops::head>(tp, ops);
	return 0;
}
EXPORT_SYMBOL(register_tcf_proto_ops);

extern "C" int unregister_tcf_proto_ops(struct tcf_proto_ops *ops)
{
	WriteLockGuard guard(cls_mod_lock);
	return tc_request::registry_remove<&tcf_proto_ops::head>(&tcf_proto_base, ops);
}
EXPORT_SYMBOL(unregister_tcf_proto_ops);

extern "C" void tcf_destroy(struct tcf_proto *tp)
{
	tp->ops->destroy(tp);
	module_put(tp->ops->owner);
	kfree(tp);
}
EXPORT_SYMBOL(tcf_destroy);

extern "C" void tcf_destroy_chain(struct tcf_proto **fl)
{
	while (struct tcf_proto *tp = *fl) {
		*fl = tp->next;
		tcf_destroy(tp);
	}
}
EXPORT_SYMBOL(tcf_destroy_chain);

// The instance's priority and protocol as tcm_info carries them.
static u32 tcf_info(const struct tcf_proto *tp)
{
	return TC_H_MAKE(tp->prio, tp->protocol);
}

extern "C" int tcf_fill_node(struct net *net, struct sk_buff *skb, struct tcf_proto *tp, unsigned long fh,
			     u32 portid, u32 seq, u16 flags, int event)
{
	unsigned char *b = skb_tail_pointer(skb);
	struct nlmsghdr *nlh = tc_request::put_tcmsg(skb, portid, seq, event, flags, qdisc_dev(tp->q)->ifindex,
						     tp->classid, static_cast<u32>(fh), tcf_info(tp));
	if (!nlh)
		return -1;
	auto *tcm = static_cast<struct tcmsg *>(nlmsg_data(nlh));
	if (nla_put_string(skb, TCA_KIND, tp->ops->kind) < 0)
		goto fail;
	if (event != RTM_DELTFILTER) {
		tcm->tcm_handle = 0;
		if (tp->ops->dump && tp->ops->dump(net, tp, fh, skb, tcm) < 0)
			goto fail;
	}
	nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - b);
	return static_cast<int>(skb->len);
fail:
	nlmsg_trim(skb, b);
	return -1;
}
EXPORT_SYMBOL(tcf_fill_node);

static int tfilter_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, struct tcf_proto *tp,
			  unsigned long fh, int event)
{
	const u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (tcf_fill_node(net, skb, tp, fh, portid, n->nlmsg_seq, 0, event) <= 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
}

// Releases a class taken for the request when the scope ends.
class ClassRef {
public:
	ClassRef() = default;
	~ClassRef()
	{
		if (cl_)
			cops_->put(q_, cl_);
	}
	void take(const struct Qdisc_class_ops *cops, struct Qdisc *q, unsigned long cl)
	{
		cops_ = cops;
		q_ = q;
		cl_ = cl;
	}
	ClassRef(const ClassRef &) = delete;
	ClassRef &operator=(const ClassRef &) = delete;

private:
	const struct Qdisc_class_ops *cops_ = nullptr;
	struct Qdisc *q_ = nullptr;
	unsigned long cl_ = 0;
};

// One pass of a filter request; -EAGAIN asks for another after a module
// was loaded.
// A new classifier of the kind named for a chain, placed before *back;
// the kind's module is asked for when no such kind is registered, and then
// -EAGAIN has the request start again (the lock was let go).
static int tfilter_new_proto(struct nlattr *kind, u16 protocol, u32 nprio, struct tcf_proto **back, struct Qdisc *q,
			     u32 parent, struct tcf_proto **out)
{
	auto *tp = static_cast<struct tcf_proto *>(kzalloc(sizeof(struct tcf_proto), GFP_KERNEL));
	if (!tp)
		return -ENOBUFS;
	const struct tcf_proto_ops *tp_ops = tcf_proto_lookup_ops(kind);
	if (!tp_ops) {
		int err = -ENOENT;
		char name[IFNAMSIZ];
		if (nla_strlcpy(name, kind, IFNAMSIZ) < IFNAMSIZ) {
			rtnl_unlock();
			request_module("cls_%s", name);
			rtnl_lock();
			tp_ops = tcf_proto_lookup_ops(kind);
			// Anything may have changed while the lock was
			// let go: the request starts again.
			if (tp_ops) {
				module_put(tp_ops->owner);
				err = -EAGAIN;
			}
		}
		kfree(tp);
		return err;
	}
	tp->ops = tp_ops;
	tp->protocol = protocol;
	tp->prio = nprio ? nprio : TC_H_MAJ(*back ? (*back)->prio - 1 : 0xC0000000U);
	tp->q = q;
	tp->classify = tp_ops->classify;
	tp->classid = parent;
	if (int err = tp_ops->init(tp)) {
		module_put(tp_ops->owner);
		kfree(tp);
		return err;
	}
	*out = tp;
	return 0;
}

static int tc_ctl_tfilter_once(struct sk_buff *skb, struct nlmsghdr *n, struct net *net)
{
	struct tcmsg *t;
	struct nlattr *tca[TCA_MAX + 1];
	int err = tc_request::parse_tcmsg(n, &t, tca);
	if (err)
		return err;
	const u16 protocol = static_cast<u16>(TC_H_MIN(t->tcm_info));
	u32 prio = TC_H_MAJ(t->tcm_info);
	const u32 nprio = prio;
	u32 parent = t->tcm_parent;
	const bool create = n->nlmsg_type == RTM_NEWTFILTER && (n->nlmsg_flags & NLM_F_CREATE);
	if (prio == 0) {
		if (!create)
			return -ENOENT;
		prio = TC_H_MAKE(0x80000000U, 0U);
	}
	struct net_device *dev = __dev_get_by_index(net, t->tcm_ifindex);
	if (!dev)
		return -ENODEV;
	struct Qdisc *q;
	if (!parent) {
		q = dev->qdisc;
		parent = q->handle;
	} else {
		q = qdisc_lookup(dev, TC_H_MAJ(t->tcm_parent));
		if (!q)
			return -EINVAL;
	}
	const struct Qdisc_class_ops *cops = q->ops->cl_ops;
	if (!cops)
		return -EINVAL;
	if (!cops->tcf_chain)
		return -EOPNOTSUPP;
	unsigned long cl = 0;
	ClassRef class_ref;
	if (TC_H_MIN(parent)) {
		cl = cops->get(q, parent);
		if (!cl)
			return -ENOENT;
		class_ref.take(cops, q, cl);
	}
	struct tcf_proto **chain = cops->tcf_chain(q, cl);
	if (!chain)
		return -EINVAL;

	struct tcf_proto **back = chain;
	struct tcf_proto *tp;
	for (; (tp = *back) != nullptr; back = &tp->next) {
		if (tp->prio >= prio) {
			if (tp->prio == prio) {
				if (!nprio || (tp->protocol != protocol && protocol))
					return -EINVAL;
			} else {
				tp = nullptr;
			}
			break;
		}
	}

	bool fresh = false;
	if (!tp) {
		if (!tca[TCA_KIND] || !protocol)
			return -EINVAL;
		if (!create)
			return -ENOENT;
		err = tfilter_new_proto(tca[TCA_KIND], protocol, nprio, back, q, parent, &tp);
		if (err)
			return err;
		fresh = true;
	} else if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], tp->ops->kind)) {
		return -EINVAL;
	}

	unsigned long fh = tp->ops->get(tp, t->tcm_handle);
	if (!fh) {
		if (n->nlmsg_type == RTM_DELTFILTER && t->tcm_handle == 0) {
			{
				SpinLockBhGuard tree(*qdisc_root_sleeping_lock(q));
				*back = tp->next;
			}
			tfilter_notify(net, skb, n, tp, fh, RTM_DELTFILTER);
			tcf_destroy(tp);
			return 0;
		}
		if (!create) {
			if (fresh)
				tcf_destroy(tp);
			return -ENOENT;
		}
	} else {
		switch (n->nlmsg_type) {
		case RTM_NEWTFILTER:
			if (n->nlmsg_flags & NLM_F_EXCL) {
				if (fresh)
					tcf_destroy(tp);
				return -EEXIST;
			}
			break;
		case RTM_DELTFILTER:
			err = tp->ops->delete_ ? tp->ops->delete_(tp, fh) : -EOPNOTSUPP;
			if (err == 0)
				tfilter_notify(net, skb, n, tp, fh, RTM_DELTFILTER);
			return err;
		case RTM_GETTFILTER:
			return tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER);
		default:
			return -EINVAL;
		}
	}

	err = tp->ops->change(net, skb, tp, cl, t->tcm_handle, tca, &fh, !(n->nlmsg_flags & NLM_F_CREATE));
	if (err) {
		if (fresh)
			tcf_destroy(tp);
		return err;
	}
	if (fresh) {
		SpinLockBhGuard tree(*qdisc_root_sleeping_lock(q));
		tp->next = *back;
		*back = tp;
	}
	tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER);
	return 0;
}

extern "C" int tc_ctl_tfilter(struct sk_buff *skb, struct nlmsghdr *n)
{
	struct net *net = netlink_sock_net(skb->sk);
	if (n->nlmsg_type != RTM_GETTFILTER && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	int err;
	do
		err = tc_ctl_tfilter_once(skb, n, net);
	while (err == -EAGAIN);
	return err;
}

namespace {

struct tcf_dump_args {
	struct tcf_walker w;
	struct sk_buff *skb;
	struct netlink_callback *cb;
};

int tcf_node_dump(struct tcf_proto *tp, unsigned long n, struct tcf_walker *arg)
{
	auto *a = reinterpret_cast<struct tcf_dump_args *>(arg);
	struct net *net = netlink_sock_net(a->skb->sk);
	return tcf_fill_node(net, a->skb, tp, n, NETLINK_CB(a->cb->skb).portid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
			     RTM_NEWTFILTER);
}

} // namespace

extern "C" int tc_dump_tfilter(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = netlink_sock_net(skb->sk);
	if (nlmsg_len(cb->nlh) < static_cast<int>(sizeof(struct tcmsg)))
		return static_cast<int>(skb->len);
	const auto *tcm = static_cast<const struct tcmsg *>(nlmsg_data(cb->nlh));
	struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return static_cast<int>(skb->len);
	struct Qdisc *q = tcm->tcm_parent ? qdisc_lookup(dev, TC_H_MAJ(tcm->tcm_parent)) : dev->qdisc;
	if (!q)
		return static_cast<int>(skb->len);
	const struct Qdisc_class_ops *cops = q->ops->cl_ops;
	if (!cops || !cops->tcf_chain)
		return static_cast<int>(skb->len);
	unsigned long cl = 0;
	ClassRef class_ref;
	if (TC_H_MIN(tcm->tcm_parent)) {
		cl = cops->get(q, tcm->tcm_parent);
		if (!cl)
			return static_cast<int>(skb->len);
		class_ref.take(cops, q, cl);
	}
	struct tcf_proto **chain = cops->tcf_chain(q, cl);
	if (!chain)
		return static_cast<int>(skb->len);
	const int s_t = static_cast<int>(cb->args[0]);
	int t = 0;
	for (struct tcf_proto *tp = *chain; tp; tp = tp->next, t++) {
		if (t < s_t)
			continue;
		if (TC_H_MAJ(tcm->tcm_info) && TC_H_MAJ(tcm->tcm_info) != tp->prio)
			continue;
		if (TC_H_MIN(tcm->tcm_info) && TC_H_MIN(tcm->tcm_info) != tp->protocol)
			continue;
		if (t > s_t)
			for (int i = 1; i < 6; i++)
				cb->args[i] = 0;
		if (cb->args[1] == 0) {
			if (tcf_fill_node(net, skb, tp, 0, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
					  RTM_NEWTFILTER) <= 0)
				break;
			cb->args[1] = 1;
		}
		if (!tp->ops->walk)
			continue;
		struct tcf_dump_args arg = {};
		arg.w.fn = tcf_node_dump;
		arg.skb = skb;
		arg.cb = cb;
		arg.w.skip = static_cast<int>(cb->args[1] - 1);
		tp->ops->walk(tp, &arg.w);
		cb->args[1] = arg.w.count + 1;
		if (arg.w.stop)
			break;
	}
	cb->args[0] = t;
	return static_cast<int>(skb->len);
}

// ---------------------------------------------------------------------------
// Extensions: the actions of classifier entries.

extern "C" int tcf_exts_validate(struct net *net, struct tcf_proto *, struct nlattr **tb, struct nlattr *rate_tlv,
				 struct tcf_exts *exts, bool ovr)
{
	INIT_LIST_HEAD(&exts->actions);
	if (exts->police && tb[exts->police]) {
		struct tc_action *act = tcf_action_init_1(net, tb[exts->police], rate_tlv, "police", ovr, 1);
		if (IS_ERR(act))
			return static_cast<int>(PTR_ERR(act));
		act->type = exts->type = TCA_OLD_COMPAT;
		list_add(&act->list, &exts->actions);
		return 0;
	}
	if (exts->action && tb[exts->action])
		return tcf_action_init(net, tb[exts->action], rate_tlv, nullptr, ovr, 1, &exts->actions);
	return 0;
}
EXPORT_SYMBOL(tcf_exts_validate);

extern "C" void tcf_exts_change(struct tcf_proto *tp, struct tcf_exts *dst, struct tcf_exts *src)
{
	LIST_HEAD(old);
	{
		SpinLockBhGuard tree(*qdisc_root_sleeping_lock(tp->q));
		list_splice_init(&dst->actions, &old);
		list_splice_init(&src->actions, &dst->actions);
		dst->type = src->type;
	}
	tcf_action_destroy(&old, 1);
}
EXPORT_SYMBOL(tcf_exts_change);

extern "C" void tcf_exts_destroy(struct tcf_proto *, struct tcf_exts *exts)
{
	tcf_action_destroy(&exts->actions, 1);
	INIT_LIST_HEAD(&exts->actions);
}
EXPORT_SYMBOL(tcf_exts_destroy);

extern "C" int tcf_exts_dump(struct sk_buff *skb, struct tcf_exts *exts)
{
	if (!exts->action || list_empty(&exts->actions))
		return 0;
	struct nlattr *nest;
	if (exts->type == TCA_OLD_COMPAT) {
		if (!exts->police)
			return 0;
		struct tc_action *act = list_first_entry(&exts->actions, struct tc_action, list);
		nest = nla_nest_start(skb, exts->police);
		if (!nest)
			return -1;
		if (tcf_action_dump_old(skb, act, 0, 0) < 0) {
			nla_nest_cancel(skb, nest);
			return -1;
		}
	} else {
		nest = nla_nest_start(skb, exts->action);
		if (!nest)
			return -1;
		if (tcf_action_dump(skb, &exts->actions, 0, 0) < 0) {
			nla_nest_cancel(skb, nest);
			return -1;
		}
	}
	nla_nest_end(skb, nest);
	return 0;
}
EXPORT_SYMBOL(tcf_exts_dump);

extern "C" int tcf_exts_dump_stats(struct sk_buff *skb, struct tcf_exts *exts)
{
	if (list_empty(&exts->actions))
		return 0;
	struct tc_action *a = list_first_entry(&exts->actions, struct tc_action, list);
	return tcf_action_copy_stats(skb, a, 1) < 0 ? -1 : 0;
}
EXPORT_SYMBOL(tcf_exts_dump_stats);

static const rtnl_table_entry tc_filter_rtnl_table[] = {
	{RTM_NEWTFILTER, tc_ctl_tfilter, nullptr, nullptr},
	{RTM_DELTFILTER, tc_ctl_tfilter, nullptr, nullptr},
	{RTM_GETTFILTER, tc_ctl_tfilter, tc_dump_tfilter, nullptr},
};

static int __init tc_filter_init(void)
{
	rtnl_register_table(PF_UNSPEC, tc_filter_rtnl_table);
	return 0;
}
subsys_initcall(tc_filter_init);
