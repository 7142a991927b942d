// Test module: "vtest", a classful discipline kind of two classes, X:1
// and X:2, each with a child discipline (a pfifo at first). The filters
// of its chain choose the class; without a verdict a packet whose mark is
// 2 goes to the second class, any other to the first.
// Dequeue serves the first class before the second. Its options may
// carry a rate (VTEST_RATE, a tc_ratespec) with its table (VTEST_RTAB, 256
// times), which it keeps and dumps back with the link layer the table
// showed. Loaded on demand by its name, as a request for the kind loads
// it.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/pkt_cls.h>
#include <varno/pkt_sched.h>
#include <varno/skbuff.h>

namespace {

constexpr unsigned int vtest_classes = 2;

struct vtest_sched {
	struct Qdisc *child[vtest_classes];
	struct tcf_proto *filter_list;
	struct qdisc_rate_table *rtab;
	struct psched_ratecfg rate;
};

enum : int { VTEST_UNSPEC, VTEST_RATE, VTEST_RTAB, VTEST_MAX = VTEST_RTAB };

const struct nla_policy vtest_policy[VTEST_MAX + 1] = {
	[VTEST_UNSPEC] = {},
	[VTEST_RATE] = {.type = NLA_UNSPEC, .len = sizeof(struct tc_ratespec)},
	[VTEST_RTAB] = {.type = NLA_BINARY, .len = 0},
};

struct vtest_sched *vtest_priv(struct Qdisc *sch) { return static_cast<struct vtest_sched *>(qdisc_priv(sch)); }

// The class cookie is the minor, 1 or 2.
unsigned long vtest_get(struct Qdisc *sch, u32 classid)
{
	if (TC_H_MAJ(classid) != TC_H_MAJ(sch->handle) && TC_H_MAJ(classid))
		return 0;
	const u32 minor = TC_H_MIN(classid);
	return minor >= 1 && minor <= vtest_classes ? minor : 0;
}

void vtest_put(struct Qdisc *, unsigned long) {}

struct Qdisc *vtest_leaf(struct Qdisc *sch, unsigned long cl) { return vtest_priv(sch)->child[cl - 1]; }

int vtest_graft(struct Qdisc *sch, unsigned long cl, struct Qdisc *new_q, struct Qdisc **old)
{
	if (!new_q) {
		new_q = qdisc_create_dflt(sch->dev_queue, &pfifo_qdisc_ops, TC_H_MAKE(sch->handle, cl));
		if (!new_q)
			new_q = &noop_qdisc;
	}
	struct vtest_sched *q = vtest_priv(sch);
	SpinLockBhGuard tree(*qdisc_root_sleeping_lock(sch));
	*old = q->child[cl - 1];
	q->child[cl - 1] = new_q;
	qdisc_tree_decrease_qlen(*old, static_cast<int>((*old)->q.qlen));
	qdisc_reset(*old);
	return 0;
}

void vtest_walk(struct Qdisc *sch, struct qdisc_walker *w)
{
	if (w->stop)
		return;
	for (unsigned long cl = 1; cl <= vtest_classes; cl++) {
		if (w->count < w->skip) {
			w->count++;
			continue;
		}
		if (w->fn(sch, cl, w) < 0) {
			w->stop = 1;
			return;
		}
		w->count++;
	}
}

int vtest_dump_class(struct Qdisc *sch, unsigned long cl, struct sk_buff *skb, struct tcmsg *tcm)
{
	tcm->tcm_parent = TC_H_ROOT;
	tcm->tcm_handle = TC_H_MAKE(sch->handle, cl);
	tcm->tcm_info = vtest_priv(sch)->child[cl - 1]->handle;
	return static_cast<int>(skb->len);
}

// The two classes always exist: a request for another is refused, one
// for them changes nothing.
int vtest_change_class(struct Qdisc *sch, u32 classid, u32, struct nlattr **, unsigned long *arg)
{
	if (!*arg && !vtest_get(sch, classid))
		return -EINVAL;
	if (!*arg)
		*arg = TC_H_MIN(classid);
	return 0;
}

int vtest_dump_class_stats(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d)
{
	struct Qdisc *child = vtest_priv(sch)->child[cl - 1];
	child->qstats.qlen = child->q.qlen;
	if (gnet_stats_copy_basic(d, &child->bstats) < 0 || gnet_stats_copy_queue(d, &child->qstats) < 0)
		return -1;
	return 0;
}

struct tcf_proto **vtest_find_tcf(struct Qdisc *sch, unsigned long cl)
{
	return cl ? nullptr : &vtest_priv(sch)->filter_list;
}

unsigned long vtest_bind(struct Qdisc *sch, unsigned long, u32 classid) { return vtest_get(sch, classid); }

void vtest_unbind(struct Qdisc *, unsigned long) {}

const struct Qdisc_class_ops vtest_class_ops = {
	.graft = vtest_graft,
	.leaf = vtest_leaf,
	.get = vtest_get,
	.put = vtest_put,
	.change = vtest_change_class,
	.walk = vtest_walk,
	.tcf_chain = vtest_find_tcf,
	.bind_tcf = vtest_bind,
	.unbind_tcf = vtest_unbind,
	.dump = vtest_dump_class,
	.dump_stats = vtest_dump_class_stats,
};

int vtest_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
	struct vtest_sched *q = vtest_priv(sch);
	unsigned int cl = skb->mark == 2 ? 1 : 0;
	struct tcf_result res = {};
	const int verdict = tc_classify(skb, q->filter_list, &res);
	if (verdict == TC_ACT_SHOT) {
		kfree_skb(skb);
		sch->qstats.drops++;
		return NET_XMIT_DROP;
	}
	if (verdict >= 0 && vtest_get(sch, res.classid))
		cl = TC_H_MIN(res.classid) - 1;
	struct Qdisc *child = q->child[cl];
	const unsigned int len = qdisc_pkt_len(skb);
	const int ret = child->enqueue(skb, child);
	if (ret != NET_XMIT_SUCCESS) {
		sch->qstats.drops++;
		return ret;
	}
	sch->q.qlen++;
	sch->qstats.backlog += len;
	return ret;
}

struct sk_buff *vtest_peek(struct Qdisc *sch)
{
	for (struct Qdisc *child : vtest_priv(sch)->child)
		if (struct sk_buff *skb = child->ops->peek(child))
			return skb;
	return nullptr;
}

struct sk_buff *vtest_dequeue(struct Qdisc *sch)
{
	for (struct Qdisc *child : vtest_priv(sch)->child) {
		if (struct sk_buff *skb = child->dequeue(child)) {
			sch->q.qlen--;
			sch->qstats.backlog -= qdisc_pkt_len(skb);
			qdisc_bstats_update(sch, skb);
			return skb;
		}
	}
	return nullptr;
}

void vtest_reset(struct Qdisc *sch)
{
	for (struct Qdisc *child : vtest_priv(sch)->child)
		if (child)
			qdisc_reset(child);
	sch->q.qlen = 0;
	sch->qstats.backlog = 0;
}

void vtest_destroy(struct Qdisc *sch)
{
	tcf_destroy_chain(&vtest_priv(sch)->filter_list);
	qdisc_put_rtab(vtest_priv(sch)->rtab);
	vtest_priv(sch)->rtab = nullptr;
	for (struct Qdisc *&child : vtest_priv(sch)->child) {
		if (child)
			qdisc_destroy(child);
		child = nullptr;
	}
}

int vtest_change(struct Qdisc *sch, struct nlattr *opt);

int vtest_init(struct Qdisc *sch, struct nlattr *opt)
{
	const int err = vtest_change(sch, opt);
	if (err)
		return err;
	struct vtest_sched *q = vtest_priv(sch);
	for (unsigned int i = 0; i < vtest_classes; i++) {
		q->child[i] = qdisc_create_dflt(sch->dev_queue, &pfifo_qdisc_ops, TC_H_MAKE(sch->handle, i + 1));
		if (!q->child[i]) {
			vtest_destroy(sch);
			return -ENOMEM;
		}
	}
	return 0;
}

// A rate needs its table: one that is missing or malformed is -EINVAL.
int vtest_change(struct Qdisc *sch, struct nlattr *opt)
{
	if (!opt)
		return 0;
	struct nlattr *tb[VTEST_MAX + 1];
	const int err = nla_parse_nested(tb, VTEST_MAX, opt, vtest_policy);
	if (err < 0)
		return err;
	if (!tb[VTEST_RATE])
		return 0;
	auto spec = nla_get_value<struct tc_ratespec>(tb[VTEST_RATE]);
	struct qdisc_rate_table *rtab = qdisc_get_rtab(&spec, tb[VTEST_RTAB]);
	if (!rtab)
		return -EINVAL;
	struct vtest_sched *q = vtest_priv(sch);
	qdisc_put_rtab(q->rtab);
	q->rtab = rtab;
	psched_ratecfg_precompute(&q->rate, &spec, 0);
	return 0;
}

int vtest_dump(struct Qdisc *sch, struct sk_buff *skb)
{
	struct vtest_sched *q = vtest_priv(sch);
	struct nlattr *nest = nla_nest_start(skb, TCA_OPTIONS);
	if (!nest)
		return -1;
	if (q->rtab) {
		struct tc_ratespec spec = q->rtab->rate;
		spec.linklayer = q->rate.linklayer;
		if (nla_put(skb, VTEST_RATE, sizeof(spec), &spec) < 0) {
			nla_nest_cancel(skb, nest);
			return -1;
		}
	}
	return nla_nest_end(skb, nest);
}

struct Qdisc_ops vtest_qdisc_ops = {
	.cl_ops = &vtest_class_ops,
	.id = "vtest",
	.priv_size = sizeof(struct vtest_sched),
	.enqueue = vtest_enqueue,
	.dequeue = vtest_dequeue,
	.peek = vtest_peek,
	.init = vtest_init,
	.reset = vtest_reset,
	.destroy = vtest_destroy,
	.change = vtest_change,
	.dump = vtest_dump,
	.owner = THIS_MODULE,
};

} // namespace

static int __init vtest_module_init(void)
{
	return register_qdisc(&vtest_qdisc_ops);
}

static void vtest_module_exit(void)
{
	unregister_qdisc(&vtest_qdisc_ops);
}

module_init(vtest_module_init);
module_exit(vtest_module_exit);
