// Test module: "vcount", an action kind that counts the packets it sees
// and answers a verdict of its settings. Its options are a vcount_parms:
// the index (0: a new one) and the verdict. Loaded on demand by its name.
#include <varno/act_api.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/netlink.h>
#include <varno/skbuff.h>

namespace {

struct vcount_parms {
	u32 index;
	s32 verdict;
	s32 refcnt;  // output
	s32 bindcnt; // output
};

struct tcf_vcount {
	struct tcf_common common;
};

struct tc_action_ops vcount_ops;

int vcount_init(struct net *, struct nlattr *nla, struct nlattr *est, struct tc_action *a, int ovr, int bind)
{
	if (!nla || nla_len(nla) < static_cast<int>(2 * sizeof(u32)))
		return -EINVAL;
	struct vcount_parms parm = {};
	nla_memcpy(&parm, nla, sizeof(parm));
	int ret = 0;
	if (tcf_hash_check(parm.index, a, bind)) {
		if (bind)
			return 0;
		// A request of its own replaces the settings; it takes no
		// reference beyond the one the instance was made with.
		tcf_hash_release(a, bind);
		if (!ovr)
			return -EEXIST;
	} else {
		ret = tcf_hash_create(parm.index, est, a, sizeof(struct tcf_vcount), bind);
		if (ret)
			return ret;
		ret = 1;
	}
	struct tcf_common *p = tcf_common_of(a);
	{
		SpinLockBhGuard guard(p->tcfc_lock);
		p->tcfc_action = parm.verdict;
	}
	if (ret == 1)
		tcf_hash_insert(a);
	return ret;
}

int vcount_act(struct sk_buff *skb, const struct tc_action *a, struct tcf_result *)
{
	struct tcf_common *p = tcf_common_of(a);
	SpinLockGuard guard(p->tcfc_lock);
	p->tcfc_bstats.bytes += skb->len;
	p->tcfc_bstats.packets++;
	return p->tcfc_action;
}

int vcount_dump(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
	struct tcf_common *p = tcf_common_of(a);
	const struct vcount_parms parm = {.index = p->tcfc_index,
					  .verdict = p->tcfc_action,
					  .refcnt = p->tcfc_refcnt - ref,
					  .bindcnt = p->tcfc_bindcnt - bind};
	if (nla_put(skb, 1, sizeof(parm), &parm) < 0)
		return -1;
	return static_cast<int>(skb->len);
}

} // namespace

static int __init vcount_module_init(void)
{
	vcount_ops.type = 1000;
	__builtin_strcpy(vcount_ops.kind, "vcount");
	vcount_ops.owner = THIS_MODULE;
	vcount_ops.act = vcount_act;
	vcount_ops.dump = vcount_dump;
	vcount_ops.init = vcount_init;
	return tcf_register_action(&vcount_ops, 15);
}

static void vcount_module_exit(void)
{
	tcf_unregister_action(&vcount_ops);
}

module_init(vcount_module_init);
module_exit(vcount_module_exit);
