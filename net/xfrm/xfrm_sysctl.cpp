// The IPsec settings of a namespace under /proc/sys/net/core, each
// namespace with a table of its own. A namespace that an unprivileged
// user namespace owns shows none of them.
#include <varno/export.h>
#include <varno/net_namespace.h>
#include <varno/slab.h>
#include <varno/sysctl.h>
#include <varno/user_namespace.h>
#include <varno/xfrm.h>

namespace {

// The template every namespace copies; data is pointed at its own values.
const struct ctl_table xfrm_table[] = {
	{.procname = "xfrm_aevent_etime", .data = nullptr, .maxlen = sizeof(u32), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "xfrm_aevent_rseqth", .data = nullptr, .maxlen = sizeof(u32), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "xfrm_larval_drop", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "xfrm_acq_expires", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{},
};

} // namespace

extern "C" {

int xfrm_sysctl_init(struct net *net)
{
	struct netns_xfrm *x = net_xfrm(net);
	x->sysctl_aevent_etime = 10;
	x->sysctl_aevent_rseqth = 2;
	x->sysctl_larval_drop = 1;
	x->sysctl_acq_expires = 30;
	auto *table = static_cast<struct ctl_table *>(kmemdup(xfrm_table, sizeof(xfrm_table), GFP_KERNEL));
	if (!table)
		return -ENOMEM;
	table[0].data = &x->sysctl_aevent_etime;
	table[1].data = &x->sysctl_aevent_rseqth;
	table[2].data = &x->sysctl_larval_drop;
	table[3].data = &x->sysctl_acq_expires;
	if (net->user_ns != &init_user_ns)
		table[0].procname = nullptr;
	x->sysctl_hdr = register_net_sysctl(net, "net/core", table);
	if (!x->sysctl_hdr) {
		kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void xfrm_sysctl_fini(struct net *net)
{
	struct netns_xfrm *x = net_xfrm(net);
	struct ctl_table *table = x->sysctl_hdr->ctl_table_arg;
	unregister_net_sysctl_table(x->sysctl_hdr);
	x->sysctl_hdr = nullptr;
	kfree(table);
}

} // extern "C"
