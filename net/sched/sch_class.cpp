// Class messages: the framework resolves which discipline and class a
// request means and calls the kind's class operations, which alone know
// what a class holds. Runs under the routing-netlink lock.
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gen_stats.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/pkt_sched.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/skbuff.h>

#include <uapi/varno/netlink.h>
#include <uapi/varno/rtnetlink.h>

#include "tc_request.h"

extern "C" int tc_fill_tclass(struct sk_buff *skb, struct Qdisc *q, unsigned long cl, u32 portid, u32 seq,
			      u16 flags, int event)
{
	const struct Qdisc_class_ops *cl_ops = q->ops->cl_ops;
	cond_resched();
	unsigned char *b = skb_tail_pointer(skb);
	struct nlmsghdr *nlh =
		tc_request::put_tcmsg(skb, portid, seq, event, flags, qdisc_dev(q)->ifindex, q->handle, q->handle, 0);
	if (!nlh)
		return -1;
	auto *tcm = static_cast<struct tcmsg *>(nlmsg_data(nlh));
	if (nla_put_string(skb, TCA_KIND, q->ops->id) < 0 || (cl_ops->dump && cl_ops->dump(q, cl, skb, tcm) < 0)) {
		nlmsg_trim(skb, b);
		return -1;
	}
	return tc_request::finish_with_stats(skb, nlh, b, q, [&](struct gnet_dump *d) {
		return !(cl_ops->dump_stats && cl_ops->dump_stats(q, cl, d) < 0);
	});
}
EXPORT_SYMBOL(tc_fill_tclass);

extern "C" int tclass_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, struct Qdisc *q,
			     unsigned long cl, int event)
{
	const u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (tc_fill_tclass(skb, q, cl, portid, n ? n->nlmsg_seq : 0, 0, event) < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n && (n->nlmsg_flags & NLM_F_ECHO));
}
EXPORT_SYMBOL(tclass_notify);

extern "C" int tc_ctl_tclass(struct sk_buff *skb, struct nlmsghdr *n)
{
	struct net *net;
	struct tcmsg *tcm;
	struct nlattr *tca[TCA_MAX + 1];
	struct net_device *dev;
	int err = tc_request::open_request(skb, n, RTM_GETTCLASS, &net, &tcm, tca, &dev);
	if (err)
		return err;

	// Parent X:Y and handle X:Z name class X:Z of discipline X:0; a zero
	// major on either side means the other's, and with both zero the
	// device's root discipline.
	u32 pid = tcm->tcm_parent;
	u32 clid = tcm->tcm_handle;
	u32 qid = TC_H_MAJ(clid);
	if (pid != TC_H_ROOT) {
		const u32 qid1 = TC_H_MAJ(pid);
		if (qid && qid1) {
			if (qid != qid1)
				return -EINVAL;
		} else if (qid1) {
			qid = qid1;
		} else if (qid == 0) {
			qid = dev->qdisc->handle;
		}
		if (pid)
			pid = TC_H_MAKE(qid, pid);
	} else if (qid == 0) {
		qid = dev->qdisc->handle;
	}

	struct Qdisc *q = qdisc_lookup(dev, qid);
	if (!q)
		return -ENOENT;
	const struct Qdisc_class_ops *cops = q->ops->cl_ops;
	if (!cops)
		return -EINVAL;
	if (clid)
		clid = TC_H_MAKE(qid, clid);
	else if (pid == TC_H_ROOT)
		clid = qid;

	unsigned long cl = clid ? cops->get(q, clid) : 0;
	unsigned long new_cl = cl;
	if (!cl) {
		if (n->nlmsg_type != RTM_NEWTCLASS || !(n->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
	} else {
		switch (n->nlmsg_type) {
		case RTM_NEWTCLASS:
			if (n->nlmsg_flags & NLM_F_EXCL) {
				cops->put(q, cl);
				return -EEXIST;
			}
			break;
		case RTM_DELTCLASS:
			err = -EOPNOTSUPP;
			if (cops->delete_)
				err = cops->delete_(q, cl);
			if (err == 0)
				tclass_notify(net, skb, n, q, cl, RTM_DELTCLASS);
			cops->put(q, cl);
			return err;
		case RTM_GETTCLASS:
			err = tclass_notify(net, skb, n, q, cl, RTM_NEWTCLASS);
			cops->put(q, cl);
			return err;
		default:
			cops->put(q, cl);
			return -EINVAL;
		}
	}

	err = -EOPNOTSUPP;
	if (cops->change)
		err = cops->change(q, clid, pid, tca, &new_cl);
	if (err == 0)
		tclass_notify(net, skb, n, q, new_cl, RTM_NEWTCLASS);
	if (cl)
		cops->put(q, cl);
	return err;
}

namespace {

struct qdisc_dump_args {
	struct qdisc_walker w;
	struct sk_buff *skb;
	struct netlink_callback *cb;
};

int qdisc_class_dump(struct Qdisc *q, unsigned long cl, struct qdisc_walker *arg)
{
	auto *a = reinterpret_cast<struct qdisc_dump_args *>(arg);
	return tc_fill_tclass(a->skb, q, cl, NETLINK_CB(a->cb->skb).portid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
			      RTM_NEWTCLASS);
}

// One discipline's classes; -1 when the buffer filled.
int tc_dump_tclass_qdisc(struct Qdisc *q, struct sk_buff *skb, const struct tcmsg *tcm,
			 struct netlink_callback *cb, int *t_p, int s_t)
{
	if ((q->flags & TCQ_F_BUILTIN) || *t_p < s_t || !q->ops->cl_ops ||
	    (tcm->tcm_parent && TC_H_MAJ(tcm->tcm_parent) != q->handle)) {
		(*t_p)++;
		return 0;
	}
	if (*t_p > s_t)
		for (int i = 1; i < 6; i++)
			cb->args[i] = 0;
	struct qdisc_dump_args arg = {};
	arg.w.fn = qdisc_class_dump;
	arg.skb = skb;
	arg.cb = cb;
	arg.w.skip = static_cast<int>(cb->args[1]);
	arg.w.count = 0;
	q->ops->cl_ops->walk(q, &arg.w);
	cb->args[1] = arg.w.count;
	if (arg.w.stop)
		return -1;
	(*t_p)++;
	return 0;
}

int tc_dump_tclass_root(struct Qdisc *root, struct sk_buff *skb, const struct tcmsg *tcm,
			struct netlink_callback *cb, int *t_p, int s_t)
{
	if (!root)
		return 0;
	if (tc_dump_tclass_qdisc(root, skb, tcm, cb, t_p, s_t) < 0)
		return -1;
	struct Qdisc *q;
	list_for_each_entry(q, &root->list, list)
		if (tc_dump_tclass_qdisc(q, skb, tcm, cb, t_p, s_t) < 0)
			return -1;
	return 0;
}

} // namespace

extern "C" int tc_dump_tclass(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->nlh;
	if (nlmsg_len(nlh) < static_cast<int>(sizeof(struct tcmsg)))
		return 0;
	const auto *tcm = static_cast<const struct tcmsg *>(nlmsg_data(nlh));
	struct net_device *dev = dev_get_by_index(netlink_sock_net(skb->sk), tcm->tcm_ifindex);
	if (!dev)
		return 0;
	const int s_t = static_cast<int>(cb->args[0]);
	int t = 0;
	if (tc_dump_tclass_root(dev->qdisc, skb, tcm, cb, &t, s_t) >= 0 && dev->ingress_queue)
		tc_dump_tclass_root(dev->ingress_queue->qdisc_sleeping, skb, tcm, cb, &t, s_t);
	cb->args[0] = t;
	dev_put(dev);
	return static_cast<int>(skb->len);
}
