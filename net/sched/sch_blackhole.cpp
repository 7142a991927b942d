// The "blackhole" discipline: drops every packet while telling the sender
// it was sent, so that nothing upstream slows down or retries.
#include <varno/export.h>
#include <varno/init.h>
#include <varno/netdevice.h>
#include <varno/sch_generic.h>

extern "C" int blackhole_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
	kfree_skb(skb);
	sch->qstats.drops++;
	return NET_XMIT_SUCCESS;
}

extern "C" struct sk_buff *blackhole_dequeue(struct Qdisc *)
{
	return nullptr;
}

struct Qdisc_ops blackhole_qdisc_ops = {
	.id = "blackhole",
	.enqueue = blackhole_enqueue,
	.dequeue = blackhole_dequeue,
	.peek = blackhole_dequeue,
};
EXPORT_SYMBOL(blackhole_qdisc_ops);

static int __init blackhole_module_init(void)
{
	return register_qdisc(&blackhole_qdisc_ops);
}

[[maybe_unused]] static void __exit blackhole_module_exit(void)
{
	unregister_qdisc(&blackhole_qdisc_ops);
}

module_init(blackhole_module_init);
module_exit(blackhole_module_exit);
