// The traffic-control framework: the registry of discipline kinds, the
// trees of disciplines on a device (a root and an ingress tree, each a
// root with a list of everything below it), and the routing-netlink
// messages that create, change, graft, delete, get and dump disciplines.
// Configuration runs under the routing-netlink lock.
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gen_stats.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/pkt_sched.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include <uapi/varno/netlink.h>
#include <uapi/varno/rtnetlink.h>

#include "sch_rules.h"
#include "tc_request.h"

// ---------------------------------------------------------------------------
// The registry of kinds.

static DEFINE_RWLOCK(qdisc_mod_lock);
static struct Qdisc_ops *qdisc_base; // in registration order, under qdisc_mod_lock

extern "C" int register_qdisc(struct Qdisc_ops *qops)
{
	WriteLockGuard guard(qdisc_mod_lock);
	struct Qdisc_ops **qp = tc_request::registry_slot<&Qdisc_ops::next, &Qdisc_ops::id>(&qdisc_base, qops);
	if (!qp)
		return -EEXIST;
	if (!qops->enqueue)
		qops->enqueue = noop_qdisc_ops.enqueue;
	if (!qops->peek) {
		// A kind that dequeues must be able to look first.
		if (qops->dequeue)
			return -EINVAL;
		qops->peek = noop_qdisc_ops.peek;
		qops->dequeue = noop_qdisc_ops.dequeue;
	} else if (!qops->dequeue) {
		qops->dequeue = noop_qdisc_ops.dequeue;
	}
	if (const struct Qdisc_class_ops *cops = qops->cl_ops) {
		if (!(cops->get && cops->put && cops->walk && cops->leaf))
			return -EINVAL;
		if (cops->tcf_chain && !(cops->bind_tcf && cops->unbind_tcf))
			return -EINVAL;
	}
	tc_request::registry_link<&Qdisc_ops::next>(qp, qops);
	return 0;
}
EXPORT_SYMBOL(register_qdisc);

extern "C" int unregister_qdisc(struct Qdisc_ops *qops)
{
	WriteLockGuard guard(qdisc_mod_lock);
	return tc_request::registry_remove<&Qdisc_ops::next>(&qdisc_base, qops);
}
EXPORT_SYMBOL(unregister_qdisc);

extern "C" const struct Qdisc_ops *qdisc_lookup_ops_by_name(const char *name)
{
	ReadLockGuard guard(qdisc_mod_lock);
	return tc_request::registry_find<&Qdisc_ops::next>(
		qdisc_base, [name](const struct Qdisc_ops *q) { return !strcmp(q->id, name); });
}

extern "C" const struct Qdisc_ops *qdisc_lookup_ops(struct nlattr *kind)
{
	if (!kind)
		return nullptr;
	ReadLockGuard guard(qdisc_mod_lock);
	return tc_request::registry_get<&Qdisc_ops::next>(
		qdisc_base, [kind](const struct Qdisc_ops *q) { return nla_strcmp(kind, q->id) == 0; });
}

extern "C" void qdisc_get_default(char *name, size_t len)
{
	ReadLockGuard guard(qdisc_mod_lock);
	strlcpy(name, default_qdisc_ops->id, len);
}

// Under qdisc_mod_lock for writing: the kind of that name with a module
// reference, or none.
static const struct Qdisc_ops *qdisc_lookup_default(const char *name)
{
	return tc_request::registry_get<&Qdisc_ops::next>(
		qdisc_base, [name](const struct Qdisc_ops *q) { return !strcmp(name, q->id); });
}

extern "C" int qdisc_set_default(const char *name)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	WriteLockGuard guard(qdisc_mod_lock);
	const struct Qdisc_ops *ops = qdisc_lookup_default(name);
	if (!ops) {
		guard.unlock();
		request_module("sch_%s", name);
		guard.relock();
		ops = qdisc_lookup_default(name);
	}
	if (!ops)
		return -ENOENT;
	module_put(default_qdisc_ops->owner);
	default_qdisc_ops = ops;
	return 0;
}

// ---------------------------------------------------------------------------
// Trees.

static struct Qdisc *qdisc_match_from_root(struct Qdisc *root, u32 handle)
{
	if (!(root->flags & TCQ_F_BUILTIN) && root->handle == handle)
		return root;
	struct Qdisc *q;
	list_for_each_entry(q, &root->list, list)
		if (q->handle == handle)
			return q;
	return nullptr;
}

extern "C" void qdisc_list_add(struct Qdisc *q)
{
	if (q->parent == TC_H_ROOT || (q->flags & TCQ_F_INGRESS))
		return;
	struct Qdisc *root = qdisc_dev(q)->qdisc;
	WARN_ON_ONCE(root == &noop_qdisc);
	list_add_tail(&q->list, &root->list);
}
EXPORT_SYMBOL(qdisc_list_add);

extern "C" void qdisc_list_del(struct Qdisc *q)
{
	if (q->parent == TC_H_ROOT || (q->flags & TCQ_F_INGRESS))
		return;
	list_del_init(&q->list);
}
EXPORT_SYMBOL(qdisc_list_del);

extern "C" struct Qdisc *qdisc_lookup(struct net_device *dev, u32 handle)
{
	if (struct Qdisc *q = qdisc_match_from_root(dev->qdisc, handle))
		return q;
	if (dev->ingress_queue)
		return qdisc_match_from_root(dev->ingress_queue->qdisc_sleeping, handle);
	return nullptr;
}

extern "C" struct Qdisc *qdisc_leaf(struct Qdisc *p, u32 classid)
{
	const struct Qdisc_class_ops *cops = p->ops->cl_ops;
	if (!cops)
		return nullptr;
	const unsigned long cl = cops->get(p, classid);
	if (!cl)
		return nullptr;
	struct Qdisc *leaf = cops->leaf(p, cl);
	cops->put(p, cl);
	return leaf;
}

extern "C" void qdisc_tree_decrease_qlen(struct Qdisc *sch, int n)
{
	if (n == 0)
		return;
	const unsigned int drops = n > 0 ? static_cast<unsigned int>(n) : 0;
	u32 parentid;
	while ((parentid = sch->parent)) {
		if (TC_H_MAJ(parentid) == TC_H_MAJ(TC_H_INGRESS))
			return;
		sch = qdisc_lookup(qdisc_dev(sch), TC_H_MAJ(parentid));
		if (!sch) {
			WARN_ON(1);
			return;
		}
		const struct Qdisc_class_ops *cops = sch->ops->cl_ops;
		if (cops && cops->qlen_notify) {
			const unsigned long cl = cops->get(sch, parentid);
			cops->qlen_notify(sch, cl);
			cops->put(sch, cl);
		}
		sch->q.qlen -= n;
		sch->qstats.drops += drops;
	}
}
EXPORT_SYMBOL(qdisc_tree_decrease_qlen);

extern "C" void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc)
{
	if (!(qdisc->flags & TCQ_F_WARN_NONWC)) {
		pr_warn("%s: %s qdisc %X: is non-work-conserving?\n", txt, qdisc->ops->id, qdisc->handle >> 16);
		qdisc->flags |= TCQ_F_WARN_NONWC;
	}
}
EXPORT_SYMBOL(qdisc_warn_nonwc);

// The graft loop check: -ELOOP when p is q or lies below it (to a depth
// of 7), else 0.
static int check_loop(struct Qdisc *q, struct Qdisc *p, int depth);

namespace {
struct check_loop_arg {
	struct qdisc_walker w;
	struct Qdisc *p;
	int depth;
};

int check_loop_fn(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w)
{
	auto *arg = reinterpret_cast<struct check_loop_arg *>(w);
	struct Qdisc *leaf = q->ops->cl_ops->leaf(q, cl);
	if (!leaf)
		return 0;
	if (leaf == arg->p || arg->depth > 7)
		return -ELOOP;
	return check_loop(leaf, arg->p, arg->depth + 1);
}
} // namespace

static int check_loop(struct Qdisc *q, struct Qdisc *p, int depth)
{
	const struct Qdisc_class_ops *cops = q->ops->cl_ops;
	if (!cops)
		return 0;
	struct check_loop_arg arg = {};
	arg.w.fn = check_loop_fn;
	arg.p = p;
	arg.depth = depth;
	cops->walk(q, &arg.w);
	return arg.w.stop ? -ELOOP : 0;
}

// ---------------------------------------------------------------------------
// Size tables.

static DEFINE_SPINLOCK(qdisc_stab_lock);
static LIST_HEAD(qdisc_stab_list);

static const struct nla_policy stab_policy[TCA_STAB_MAX + 1] = {
	[TCA_STAB_UNSPEC] = {},
	[TCA_STAB_BASE] = {.type = NLA_UNSPEC, .len = sizeof(struct tc_sizespec)},
	[TCA_STAB_DATA] = {.type = NLA_BINARY, .len = 0},
};

extern "C" struct qdisc_size_table *qdisc_get_stab(struct nlattr *opt)
{
	struct nlattr *tb[TCA_STAB_MAX + 1];
	int err = nla_parse_nested(tb, TCA_STAB_MAX, opt, stab_policy);
	if (err < 0)
		return static_cast<struct qdisc_size_table *>(ERR_PTR(err));
	if (!tb[TCA_STAB_BASE])
		return static_cast<struct qdisc_size_table *>(ERR_PTR(-EINVAL));
	const auto s = nla_get_value<struct tc_sizespec>(tb[TCA_STAB_BASE]);
	if (!sch_rules::stab_shifts_ok(s))
		return static_cast<struct qdisc_size_table *>(ERR_PTR(-EINVAL));
	const u16 *tab = nullptr;
	if (s.tsize > 0) {
		if (!tb[TCA_STAB_DATA])
			return static_cast<struct qdisc_size_table *>(ERR_PTR(-EINVAL));
		tab = static_cast<const u16 *>(nla_data(tb[TCA_STAB_DATA]));
		if (static_cast<unsigned int>(nla_len(tb[TCA_STAB_DATA])) / sizeof(u16) != s.tsize)
			return static_cast<struct qdisc_size_table *>(ERR_PTR(-EINVAL));
	}
	const size_t data_bytes = sizeof(u16) * s.tsize;
	{
		SpinLockGuard guard(qdisc_stab_lock);
		struct qdisc_size_table *stab;
		list_for_each_entry(stab, &qdisc_stab_list, list) {
			if (memcmp(&stab->szopts, &s, sizeof(s)))
				continue;
			if (tab && memcmp(stab->data, tab, data_bytes))
				continue;
			stab->refcnt++;
			return stab;
		}
	}
	auto *stab = static_cast<struct qdisc_size_table *>(kmalloc(sizeof(struct qdisc_size_table) + data_bytes, GFP_KERNEL));
	if (!stab)
		return static_cast<struct qdisc_size_table *>(ERR_PTR(-ENOMEM));
	stab->refcnt = 1;
	stab->szopts = s;
	if (tab)
		memcpy(stab->data, tab, data_bytes);
	SpinLockGuard guard(qdisc_stab_lock);
	list_add_tail(&stab->list, &qdisc_stab_list);
	return stab;
}
EXPORT_SYMBOL(qdisc_get_stab);

extern "C" void qdisc_put_stab(struct qdisc_size_table *tab)
{
	if (!tab)
		return;
	SpinLockGuard guard(qdisc_stab_lock);
	if (--tab->refcnt == 0) {
		list_del(&tab->list);
		// Senders may still be reading it through their discipline.
		kfree_rcu(tab, rcu);
	}
}
EXPORT_SYMBOL(qdisc_put_stab);

static int qdisc_dump_stab(struct sk_buff *skb, const struct qdisc_size_table *stab)
{
	struct nlattr *nest = nla_nest_start(skb, TCA_STAB);
	if (!nest || nla_put(skb, TCA_STAB_BASE, sizeof(stab->szopts), &stab->szopts) < 0) {
		if (nest)
			nla_nest_cancel(skb, nest);
		return -1;
	}
	return nla_nest_end(skb, nest);
}

// ---------------------------------------------------------------------------
// Messages.

static bool tc_qdisc_dump_ignore(const struct Qdisc *q)
{
	return q->flags & TCQ_F_BUILTIN;
}

extern "C" int tc_fill_qdisc(struct sk_buff *skb, struct Qdisc *q, u32 clid, u32 portid, u32 seq, u16 flags,
			     int event)
{
	cond_resched();
	unsigned char *b = skb_tail_pointer(skb);
	struct nlmsghdr *nlh = tc_request::put_tcmsg(skb, portid, seq, event, flags, qdisc_dev(q)->ifindex, clid,
						     q->handle, static_cast<u32>(q->refcnt));
	if (!nlh)
		return -1;
	if (nla_put_string(skb, TCA_KIND, q->ops->id) < 0 || (q->ops->dump && q->ops->dump(q, skb) < 0)) {
		nlmsg_trim(skb, b);
		return -1;
	}
	q->qstats.qlen = q->q.qlen;
	if (q->stab && qdisc_dump_stab(skb, q->stab) < 0) {
		nlmsg_trim(skb, b);
		return -1;
	}
	return tc_request::finish_with_stats(skb, nlh, b, q, [q](struct gnet_dump *d) {
		return !(q->ops->dump_stats && q->ops->dump_stats(q, d) < 0) && gnet_stats_copy_basic(d, &q->bstats) >= 0 &&
		       gnet_stats_copy_rate_est(d, &q->bstats, &q->rate_est) >= 0 &&
		       gnet_stats_copy_queue(d, &q->qstats) >= 0;
	});
}
EXPORT_SYMBOL(tc_fill_qdisc);

extern "C" int qdisc_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, u32 clid,
			    struct Qdisc *old, struct Qdisc *new_q)
{
	const u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
	const u32 seq = n ? n->nlmsg_seq : 0;
	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (old && !tc_qdisc_dump_ignore(old) &&
	    tc_fill_qdisc(skb, old, clid, portid, seq, 0, RTM_DELQDISC) < 0)
		goto err_out;
	if (new_q && !tc_qdisc_dump_ignore(new_q) &&
	    tc_fill_qdisc(skb, new_q, clid, portid, seq, old ? NLM_F_REPLACE : 0, RTM_NEWQDISC) < 0)
		goto err_out;
	if (skb->len)
		return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n && (n->nlmsg_flags & NLM_F_ECHO));
err_out:
	kfree_skb(skb);
	return -EINVAL;
}
EXPORT_SYMBOL(qdisc_notify);

static void notify_and_destroy(struct net *net, struct sk_buff *skb, struct nlmsghdr *n, u32 clid,
			       struct Qdisc *old, struct Qdisc *new_q)
{
	if (new_q || old)
		qdisc_notify(net, skb, n, clid, old, new_q);
	if (old)
		qdisc_destroy(old);
}

extern "C" int qdisc_graft(struct net_device *dev, struct Qdisc *parent, struct sk_buff *skb, struct nlmsghdr *n,
			   u32 classid, struct Qdisc *new_q, struct Qdisc *old)
{
	struct net *net = dev_net(dev);
	if (parent) {
		const struct Qdisc_class_ops *cops = parent->ops->cl_ops;
		if (!cops || !cops->graft)
			return -EOPNOTSUPP;
		const unsigned long cl = cops->get(parent, classid);
		if (!cl)
			return -ENOENT;
		const int err = cops->graft(parent, cl, new_q, &old);
		cops->put(parent, cl);
		if (!err)
			notify_and_destroy(net, skb, n, classid, old, new_q);
		return err;
	}

	unsigned int num_q = dev->num_tx_queues;
	const bool ingress = (old && (old->flags & TCQ_F_INGRESS)) || (new_q && (new_q->flags & TCQ_F_INGRESS));
	if (ingress) {
		if (!dev->ingress_queue)
			return -ENOENT;
		num_q = 1;
	}
	const bool up = dev->flags & IFF_UP;
	if (up)
		dev_deactivate(dev);
	if (new_q && new_q->ops->attach) {
		new_q->ops->attach(new_q);
		num_q = 0;
	}
	for (unsigned int i = 0; i < num_q; i++) {
		struct netdev_queue *dev_queue = ingress ? dev->ingress_queue : netdev_get_tx_queue(dev, i);
		old = dev_graft_qdisc(dev_queue, new_q);
		if (new_q && i > 0)
			new_q->refcnt++;
		if (!ingress)
			qdisc_destroy(old);
	}
	if (!ingress) {
		notify_and_destroy(net, skb, n, classid, dev->qdisc, new_q);
		if (new_q && !new_q->ops->attach)
			new_q->refcnt++;
		dev->qdisc = new_q ? new_q : &noop_qdisc;
	} else {
		notify_and_destroy(net, skb, n, classid, old, new_q);
	}
	if (up)
		dev_activate(dev);
	return 0;
}
EXPORT_SYMBOL(qdisc_graft);

// A free automatic handle on dev, or 0 after a full round of tries.
static u32 qdisc_alloc_handle(struct net_device *dev)
{
	static u32 autohandle = sch_rules::autohandle_start;
	for (int i = 0; i < sch_rules::autohandle_tries; i++) {
		autohandle = sch_rules::next_autohandle(autohandle);
		if (!qdisc_lookup(dev, autohandle))
			return autohandle;
		cond_resched();
	}
	return 0;
}

extern "C" struct Qdisc *qdisc_create(struct net_device *dev, struct netdev_queue *dev_queue, struct Qdisc *p,
				      u32 parent, u32 handle, struct nlattr **tca, int *errp)
{
	struct nlattr *kind = tca[TCA_KIND];
	const struct Qdisc_ops *ops = qdisc_lookup_ops(kind);
	int err = -ENOENT;
	if (!ops && kind) {
		char name[IFNAMSIZ];
		if (nla_strlcpy(name, kind, IFNAMSIZ) < IFNAMSIZ) {
			// The lock goes while the loader runs; the request is
			// parsed again after it, since anything may have changed.
			rtnl_unlock();
			request_module("sch_%s", name);
			rtnl_lock();
			ops = qdisc_lookup_ops(kind);
			if (ops) {
				module_put(ops->owner);
				*errp = -EAGAIN;
				return nullptr;
			}
		}
	}
	if (!ops) {
		*errp = err;
		return nullptr;
	}

	struct Qdisc *sch = qdisc_alloc(dev_queue, ops);
	if (IS_ERR(sch)) {
		module_put(ops->owner);
		*errp = static_cast<int>(PTR_ERR(sch));
		return nullptr;
	}
	sch->parent = parent;
	if (handle == TC_H_INGRESS) {
		sch->flags |= TCQ_F_INGRESS;
		handle = TC_H_MAKE(TC_H_INGRESS, 0);
	} else {
		if (handle == 0) {
			handle = qdisc_alloc_handle(dev);
			if (handle == 0) {
				err = -ENOMEM;
				goto err_free;
			}
		}
		if (dev->num_tx_queues <= 1)
			sch->flags |= TCQ_F_ONETXQUEUE;
	}
	sch->handle = handle;
	if (ops->init) {
		err = ops->init(sch, tca[TCA_OPTIONS]);
		if (err)
			goto err_free;
	}
	if (tca[TCA_STAB]) {
		struct qdisc_size_table *stab = qdisc_get_stab(tca[TCA_STAB]);
		if (IS_ERR(stab)) {
			err = static_cast<int>(PTR_ERR(stab));
			goto err_destroy;
		}
		rcu_assign_pointer(sch->stab, stab);
	}
	if (tca[TCA_RATE]) {
		err = -EOPNOTSUPP;
		if (sch->flags & TCQ_F_MQROOT)
			goto err_destroy;
		// Counters of a discipline below another are guarded by the
		// root of its queue.
		spinlock_t *root_lock = qdisc_lock(sch);
		if (sch->parent != TC_H_ROOT && !(sch->flags & TCQ_F_INGRESS) && (!p || !(p->flags & TCQ_F_MQROOT)))
			root_lock = qdisc_root_sleeping_lock(sch);
		err = gen_new_estimator(&sch->bstats, &sch->rate_est, root_lock, tca[TCA_RATE]);
		if (err)
			goto err_destroy;
	}
	qdisc_list_add(sch);
	return sch;

err_destroy:
	qdisc_put_stab(sch->stab);
	sch->stab = nullptr;
	if (ops->destroy)
		ops->destroy(sch);
err_free:
	dev_put(dev);
	qdisc_free(sch);
	module_put(ops->owner);
	*errp = err;
	return nullptr;
}
EXPORT_SYMBOL(qdisc_create);

static int qdisc_change(struct Qdisc *sch, struct nlattr **tca)
{
	if (tca[TCA_OPTIONS]) {
		if (!sch->ops->change)
			return -EINVAL;
		const int err = sch->ops->change(sch, tca[TCA_OPTIONS]);
		if (err)
			return err;
	}
	if (tca[TCA_STAB]) {
		struct qdisc_size_table *stab = qdisc_get_stab(tca[TCA_STAB]);
		if (IS_ERR(stab))
			return static_cast<int>(PTR_ERR(stab));
		struct qdisc_size_table *ostab = sch->stab;
		rcu_assign_pointer(sch->stab, stab);
		qdisc_put_stab(ostab);
	}
	// A failure cannot be undone here; the old estimator is gone then.
	if (tca[TCA_RATE] && !(sch->flags & TCQ_F_MQROOT))
		gen_replace_estimator(&sch->bstats, &sch->rate_est, qdisc_root_sleeping_lock(sch), tca[TCA_RATE]);
	return 0;
}

static struct net *tc_request_net(const struct sk_buff *skb)
{
	return netlink_sock_net(skb->sk);
}

// Whether a kind attribute names another kind than ops.
static bool tc_kind_differs(const struct nlattr *kind, const struct Qdisc_ops *ops)
{
	return kind && nla_strcmp(kind, ops->id) != 0;
}

static int tc_modify_qdisc(struct sk_buff *skb, struct nlmsghdr *n)
{
	struct net *net = tc_request_net(skb);
	if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
replay:
	struct tcmsg *tcm;
	struct nlattr *tca[TCA_MAX + 1];
	struct net_device *dev;
	int err = tc_request::parse_request(net, n, &tcm, tca, &dev);
	if (err)
		return err;
	const u32 clid = tcm->tcm_parent;
	struct Qdisc *p = nullptr;
	struct Qdisc *q = nullptr;
	const u16 flags = n->nlmsg_flags;

	if (clid) {
		if (clid == TC_H_ROOT) {
			q = dev->qdisc;
		} else if (clid == TC_H_INGRESS) {
			if (dev_ingress_queue_create(dev))
				q = dev->ingress_queue->qdisc_sleeping;
		} else {
			p = qdisc_lookup(dev, TC_H_MAJ(clid));
			if (!p)
				return -ENOENT;
			q = qdisc_leaf(p, clid);
		}
		if (q && q->handle == 0)
			q = nullptr;
		if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
			if (tcm->tcm_handle) {
				if (q && !(flags & NLM_F_REPLACE))
					return -EEXIST;
				if (TC_H_MIN(tcm->tcm_handle))
					return -EINVAL;
				q = qdisc_lookup(dev, tcm->tcm_handle);
				if (!q)
					goto create_n_graft;
				if (flags & NLM_F_EXCL)
					return -EEXIST;
				if (tc_kind_differs(tca[TCA_KIND], q->ops))
					return -EINVAL;
				if (q == p || (p && check_loop(q, p, 0)))
					return -ELOOP;
				q->refcnt++;
				goto graft;
			}
			if (!q)
				goto create_n_graft;
			if ((flags & NLM_F_CREATE) && (flags & NLM_F_REPLACE) &&
			    ((flags & NLM_F_EXCL) || tc_kind_differs(tca[TCA_KIND], q->ops)))
				goto create_n_graft;
		}
	} else {
		if (!tcm->tcm_handle)
			return -EINVAL;
		q = qdisc_lookup(dev, tcm->tcm_handle);
	}

	// Change the parameters of q.
	if (!q)
		return -ENOENT;
	if (flags & NLM_F_EXCL)
		return -EEXIST;
	if (tc_kind_differs(tca[TCA_KIND], q->ops))
		return -EINVAL;
	err = qdisc_change(q, tca);
	if (err == 0)
		qdisc_notify(net, skb, n, clid, nullptr, q);
	return err;

create_n_graft:
	if (!(flags & NLM_F_CREATE))
		return -ENOENT;
	if (clid == TC_H_INGRESS) {
		if (dev->ingress_queue)
			q = qdisc_create(dev, dev->ingress_queue, p, tcm->tcm_parent, tcm->tcm_parent, tca, &err);
		else
			err = -ENOENT;
	} else {
		struct netdev_queue *dev_queue;
		if (p && p->ops->cl_ops && p->ops->cl_ops->select_queue)
			dev_queue = p->ops->cl_ops->select_queue(p, tcm);
		else if (p)
			dev_queue = p->dev_queue;
		else
			dev_queue = netdev_get_tx_queue(dev, 0);
		q = qdisc_create(dev, dev_queue, p, tcm->tcm_parent, tcm->tcm_handle, tca, &err);
	}
	if (!q) {
		if (err == -EAGAIN)
			goto replay;
		return err;
	}
graft:
	err = qdisc_graft(dev, p, skb, n, clid, q, nullptr);
	if (err) {
		qdisc_destroy(q);
		return err;
	}
	return 0;
}

static int tc_get_qdisc(struct sk_buff *skb, struct nlmsghdr *n)
{
	struct net *net;
	struct tcmsg *tcm;
	struct nlattr *tca[TCA_MAX + 1];
	struct net_device *dev;
	if (const int err = tc_request::open_request(skb, n, RTM_GETQDISC, &net, &tcm, tca, &dev))
		return err;
	const u32 clid = tcm->tcm_parent;
	struct Qdisc *p = nullptr;
	struct Qdisc *q = nullptr;
	if (clid) {
		if (clid == TC_H_ROOT) {
			q = dev->qdisc;
		} else if (TC_H_MAJ(clid) != TC_H_MAJ(TC_H_INGRESS)) {
			p = qdisc_lookup(dev, TC_H_MAJ(clid));
			if (!p)
				return -ENOENT;
			q = qdisc_leaf(p, clid);
		} else if (dev->ingress_queue) {
			q = dev->ingress_queue->qdisc_sleeping;
		}
		if (!q)
			return -ENOENT;
		if (tcm->tcm_handle && q->handle != tcm->tcm_handle)
			return -EINVAL;
	} else {
		q = qdisc_lookup(dev, tcm->tcm_handle);
		if (!q)
			return -ENOENT;
	}
	if (tc_kind_differs(tca[TCA_KIND], q->ops))
		return -EINVAL;
	if (n->nlmsg_type == RTM_DELQDISC) {
		if (!clid)
			return -EINVAL;
		if (q->handle == 0)
			return -ENOENT;
		return qdisc_graft(dev, p, skb, n, clid, nullptr, q);
	}
	qdisc_notify(net, skb, n, clid, nullptr, q);
	return 0;
}

// Writes root and its list from position s_q_idx on; -1 when the buffer
// is full (the position reached is saved in *q_idx_p either way).
static int tc_dump_qdisc_root(struct Qdisc *root, struct sk_buff *skb, struct netlink_callback *cb, int *q_idx_p,
			      int s_q_idx)
{
	int q_idx = *q_idx_p;
	int ret = 0;
	auto dump_one = [&](struct Qdisc *q) {
		if (q_idx >= s_q_idx && !tc_qdisc_dump_ignore(q) &&
		    tc_fill_qdisc(skb, q, q->parent, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
				  RTM_NEWQDISC) <= 0)
			return false;
		q_idx++;
		return true;
	};
	if (root) {
		if (!dump_one(root)) {
			ret = -1;
		} else {
			struct Qdisc *q;
			list_for_each_entry(q, &root->list, list) {
				if (!dump_one(q)) {
					ret = -1;
					break;
				}
			}
		}
	}
	*q_idx_p = q_idx;
	return ret;
}

static int tc_dump_qdisc(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = tc_request_net(skb);
	const int s_idx = static_cast<int>(cb->args[0]);
	int s_q_idx = static_cast<int>(cb->args[1]);
	int idx = 0;
	int q_idx = s_q_idx;
	ASSERT_RTNL();
	struct net_device *dev;
	for_each_netdev(net, dev) {
		if (idx < s_idx) {
			idx++;
			continue;
		}
		if (idx > s_idx)
			s_q_idx = 0;
		q_idx = 0;
		if (tc_dump_qdisc_root(dev->qdisc, skb, cb, &q_idx, s_q_idx) < 0)
			break;
		if (dev->ingress_queue &&
		    tc_dump_qdisc_root(dev->ingress_queue->qdisc_sleeping, skb, cb, &q_idx, s_q_idx) < 0)
			break;
		idx++;
	}
	cb->args[0] = idx;
	cb->args[1] = q_idx;
	return static_cast<int>(skb->len);
}

// ---------------------------------------------------------------------------
// Start-up.

static const rtnl_table_entry tc_rtnl_table[] = {
	{RTM_NEWQDISC, tc_modify_qdisc, nullptr, nullptr},
	{RTM_DELQDISC, tc_get_qdisc, nullptr, nullptr},
	{RTM_GETQDISC, tc_get_qdisc, tc_dump_qdisc, nullptr},
	{RTM_NEWTCLASS, tc_ctl_tclass, nullptr, nullptr},
	{RTM_DELTCLASS, tc_ctl_tclass, nullptr, nullptr},
	{RTM_GETTCLASS, tc_ctl_tclass, tc_dump_tclass, nullptr},
};

static int __init pktsched_init(void)
{
	const int err = register_pernet_subsys(&psched_net_ops);
	if (err) {
		pr_err("pktsched_init: cannot initialize per netns operations\n");
		return err;
	}
	register_qdisc(&pfifo_fast_ops);
	register_qdisc(&pfifo_qdisc_ops);
	register_qdisc(&bfifo_qdisc_ops);
	register_qdisc(&pfifo_head_drop_qdisc_ops);
	register_qdisc(&mq_qdisc_ops);
	rtnl_register_table(PF_UNSPEC, tc_rtnl_table);
	return 0;
}
subsys_initcall(pktsched_init);
