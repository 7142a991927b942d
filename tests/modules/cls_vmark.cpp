// Test module: "vmark", a classifier kind whose entries match a packet's
// mark. An entry's handle is the mark it matches; its options (nested)
// are the class id (VMARK_CLASSID, a u32) it sends the packet to and the
// actions (VMARK_ACT, an action table) it runs, and an ematch tree
// (VMARK_EMATCH) the packet must match as well. Loaded on demand by its
// name.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/netlink.h>
#include <varno/pkt_cls.h>
#include <varno/skbuff.h>
#include <varno/slab.h>

namespace {

enum : int { VMARK_UNSPEC, VMARK_CLASSID, VMARK_ACT, VMARK_EMATCH, VMARK_MAX = VMARK_EMATCH };

struct vmark_entry {
	struct vmark_entry *next;
	u32 handle;
	struct tcf_result res;
	struct tcf_exts exts;
	struct tcf_ematch_tree tree;
};

struct vmark_entry *&vmark_head(const struct tcf_proto *tp)
{
	return *reinterpret_cast<struct vmark_entry **>(const_cast<void **>(&tp->root));
}

int vmark_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
	for (struct vmark_entry *e = vmark_head(tp); e; e = e->next) {
		if (e->handle != skb->mark)
			continue;
		struct tcf_pkt_info info = {skb_network_header(skb), 0};
		if (tcf_em_tree_match(skb, &e->tree, &info) != 1)
			continue;
		*res = e->res;
		if (list_empty(&e->exts.actions))
			return TC_ACT_OK;
		const int r = tcf_exts_exec(skb, &e->exts, res);
		if (r >= 0)
			return r;
	}
	return -1;
}

int vmark_init(struct tcf_proto *tp)
{
	tp->root = nullptr;
	return 0;
}

void vmark_destroy(struct tcf_proto *tp)
{
	while (struct vmark_entry *e = vmark_head(tp)) {
		vmark_head(tp) = e->next;
		tcf_exts_destroy(tp, &e->exts);
		tcf_em_tree_destroy(tp, &e->tree);
		if (e->res.class_)
			tp->q->ops->cl_ops->unbind_tcf(tp->q, e->res.class_);
		kfree(e);
	}
}

unsigned long vmark_get(struct tcf_proto *tp, u32 handle)
{
	for (struct vmark_entry *e = vmark_head(tp); e; e = e->next)
		if (e->handle == handle)
			return reinterpret_cast<unsigned long>(e);
	return 0;
}

void vmark_put(struct tcf_proto *, unsigned long) {}

int vmark_change(struct net *net, struct sk_buff *, struct tcf_proto *tp, unsigned long base, u32 handle,
		 struct nlattr **tca, unsigned long *arg, bool ovr)
{
	struct nlattr *opt = tca[TCA_OPTIONS];
	if (!opt)
		return -EINVAL;
	struct nlattr *tb[VMARK_MAX + 1];
	int err = nla_parse_nested(tb, VMARK_MAX, opt, nullptr);
	if (err < 0)
		return err;
	if (!tb[VMARK_CLASSID] || nla_len(tb[VMARK_CLASSID]) < 4)
		return -EINVAL;
	const u32 classid = nla_get_u32(tb[VMARK_CLASSID]);
	auto *e = reinterpret_cast<struct vmark_entry *>(*arg);
	if (!e && !handle)
		return -EINVAL;
	struct tcf_ematch_tree tree;
	err = tcf_em_tree_validate(tp, tb[VMARK_EMATCH], &tree);
	if (err < 0)
		return err;
	struct tcf_exts exts;
	tcf_exts_init(&exts, VMARK_ACT, 0);
	err = tcf_exts_validate(net, tp, tb, tca[TCA_RATE], &exts, ovr);
	if (err < 0) {
		tcf_em_tree_destroy(tp, &tree);
		return err;
	}
	if (!e) {
		e = static_cast<struct vmark_entry *>(kzalloc(sizeof(struct vmark_entry), GFP_KERNEL));
		if (!e) {
			tcf_exts_destroy(tp, &exts);
			tcf_em_tree_destroy(tp, &tree);
			return -ENOBUFS;
		}
		tcf_exts_init(&e->exts, VMARK_ACT, 0);
		e->handle = handle;
		e->next = vmark_head(tp);
		vmark_head(tp) = e;
	}
	tcf_exts_change(tp, &e->exts, &exts);
	{
		// Packets read the tree under the root lock.
		struct tcf_ematch_tree old = e->tree;
		{
			SpinLockBhGuard tree_lock(*qdisc_root_sleeping_lock(tp->q));
			e->tree = tree;
		}
		tcf_em_tree_destroy(tp, &old);
	}
	const struct Qdisc_class_ops *cops = tp->q->ops->cl_ops;
	if (e->res.class_)
		cops->unbind_tcf(tp->q, e->res.class_);
	e->res.classid = classid;
	e->res.class_ = cops->bind_tcf(tp->q, base, classid);
	*arg = reinterpret_cast<unsigned long>(e);
	return 0;
}

int vmark_delete(struct tcf_proto *tp, unsigned long arg)
{
	for (struct vmark_entry **ep = &vmark_head(tp); *ep; ep = &(*ep)->next) {
		if (reinterpret_cast<unsigned long>(*ep) == arg) {
			struct vmark_entry *e = *ep;
			*ep = e->next;
			tcf_exts_destroy(tp, &e->exts);
			tcf_em_tree_destroy(tp, &e->tree);
			if (e->res.class_)
				tp->q->ops->cl_ops->unbind_tcf(tp->q, e->res.class_);
			kfree(e);
			return 0;
		}
	}
	return -ENOENT;
}

void vmark_walk(struct tcf_proto *tp, struct tcf_walker *w)
{
	for (struct vmark_entry *e = vmark_head(tp); e && !w->stop; e = e->next) {
		if (w->count < w->skip) {
			w->count++;
			continue;
		}
		if (w->fn(tp, reinterpret_cast<unsigned long>(e), w) < 0) {
			w->stop = 1;
			return;
		}
		w->count++;
	}
}

int vmark_dump(struct net *, struct tcf_proto *, unsigned long fh, struct sk_buff *skb, struct tcmsg *t)
{
	auto *e = reinterpret_cast<struct vmark_entry *>(fh);
	if (!e)
		return static_cast<int>(skb->len);
	t->tcm_handle = e->handle;
	struct nlattr *nest = nla_nest_start(skb, TCA_OPTIONS);
	if (!nest)
		return -1;
	if (nla_put_u32(skb, VMARK_CLASSID, e->res.classid) < 0 || tcf_exts_dump(skb, &e->exts) < 0 ||
	    (e->tree.hdr.nmatches && tcf_em_tree_dump(skb, &e->tree, VMARK_EMATCH) < 0)) {
		nla_nest_cancel(skb, nest);
		return -1;
	}
	nla_nest_end(skb, nest);
	if (tcf_exts_dump_stats(skb, &e->exts) < 0)
		return -1;
	return static_cast<int>(skb->len);
}

struct tcf_proto_ops vmark_ops = {
	.kind = "vmark",
	.classify = vmark_classify,
	.init = vmark_init,
	.destroy = vmark_destroy,
	.get = vmark_get,
	.put = vmark_put,
	.change = vmark_change,
	.delete_ = vmark_delete,
	.walk = vmark_walk,
	.dump = vmark_dump,
	.owner = THIS_MODULE,
};

} // namespace

static int __init vmark_module_init(void)
{
	return register_tcf_proto_ops(&vmark_ops);
}

static void vmark_module_exit(void)
{
	unregister_tcf_proto_ops(&vmark_ops);
}

module_init(vmark_module_init);
module_exit(vmark_module_exit);
