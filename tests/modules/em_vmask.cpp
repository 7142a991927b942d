// Test module: ematch kind 32352 ("vmask"), matching a packet whose mark
// has every bit of its simple value. Loaded on demand as
// "ematch-kind-32352".
#include <varno/init.h>
#include <varno/module.h>
#include <varno/pkt_cls.h>
#include <varno/skbuff.h>

MODULE_ALIAS("ematch-kind-32352");

namespace {

int vmask_match(struct sk_buff *skb, struct tcf_ematch *m, struct tcf_pkt_info *)
{
	return (skb->mark & m->data) == m->data;
}

struct tcf_ematch_ops vmask_ops = {
	.kind = 32352,
	.datalen = 4,
	.match = vmask_match,
	.owner = THIS_MODULE,
};

} // namespace

static int __init vmask_module_init(void)
{
	return tcf_em_register(&vmask_ops);
}

static void vmask_module_exit(void)
{
	tcf_em_unregister(&vmask_ops);
}

module_init(vmask_module_init);
module_exit(vmask_module_exit);
