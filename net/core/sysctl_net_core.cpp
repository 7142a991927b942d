// /proc/sys/net/core: the device core's and the socket layer's settings,
// the network message limiter, and the namespace's listen backlog limit.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/filter.h>
#include <varno/init.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/pkt_sched.h>
#include <varno/ratelimit.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/user_namespace.h>

// Shows the default discipline's name; a written name must name a
// registered discipline (its module is asked for when none does).
static int set_default_qdisc(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	char id[IFNAMSIZ];
	qdisc_get_default(id, sizeof(id));
	struct ctl_table tbl = *table;
	tbl.data = id;
	tbl.maxlen = IFNAMSIZ;
	const int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	if (write && ret == 0)
		return qdisc_set_default(id);
	return ret;
}

// Below these a socket could not hold one full-sized packet: the same floors
// SO_SNDBUF and SO_RCVBUF keep.
static constexpr int min_sndbuf = SOCK_MIN_SNDBUF;
static constexpr int min_rcvbuf = SOCK_MIN_RCVBUF;

static struct ctl_table net_core_table[] = {
	{.procname = "wmem_max", .data = &sysctl_wmem_max, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int *>(&min_sndbuf)},
	{.procname = "rmem_max", .data = &sysctl_rmem_max, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int *>(&min_rcvbuf)},
	{.procname = "wmem_default", .data = &sysctl_wmem_default, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int *>(&min_sndbuf)},
	{.procname = "rmem_default", .data = &sysctl_rmem_default, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int *>(&min_rcvbuf)},
	{.procname = "dev_weight", .data = &weight_p, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "netdev_max_backlog", .data = &netdev_max_backlog, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "netdev_tstamp_prequeue", .data = &netdev_tstamp_prequeue, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "message_cost", .data = &net_ratelimit_state.interval, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "message_burst", .data = &net_ratelimit_state.burst, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "optmem_max", .data = &sysctl_optmem_max, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "default_qdisc", .maxlen = IFNAMSIZ, .mode = 0644, .proc_handler = set_default_qdisc},
	{.procname = "netdev_budget", .data = &netdev_budget, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "bpf_jit_enable", .data = &bpf_jit_enable, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "warnings", .data = &net_msg_warn, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{},
};

static constexpr int zero = 0;
static constexpr int ushort_max = 65535;

static struct ctl_table netns_core_table[] = {
	{.procname = "somaxconn", .data = &init_net.core.sysctl_somaxconn, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int *>(&zero),
	 .extra2 = const_cast<int *>(&ushort_max)},
	{},
};

// The initial namespace shows the static table; every other namespace a
// copy pointing at its own value, hidden when an unprivileged user
// namespace owns it.
static int sysctl_core_net_init(struct net *net)
{
	net->core.sysctl_somaxconn = 128;
	struct ctl_table *tbl = netns_core_table;
	if (!net_eq(net, &init_net)) {
		tbl = static_cast<struct ctl_table *>(kmemdup(netns_core_table, sizeof(netns_core_table), GFP_KERNEL));
		if (!tbl)
			return -ENOMEM;
		tbl[0].data = &net->core.sysctl_somaxconn;
		if (net->user_ns != &init_user_ns)
			tbl[0].procname = nullptr;
	}
	net->core.sysctl_hdr = register_net_sysctl(net, "net/core", tbl);
	if (!net->core.sysctl_hdr) {
		if (tbl != netns_core_table)
			kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

static void sysctl_core_net_exit(struct net *net)
{
	struct ctl_table *tbl = net->core.sysctl_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->core.sysctl_hdr);
	net->core.sysctl_hdr = nullptr;
	BUG_ON(tbl == netns_core_table);
	kfree(tbl);
}

static constinit struct pernet_operations sysctl_core_ops = pernet_ops(sysctl_core_net_init, sysctl_core_net_exit);

static int __init sysctl_core_init(void)
{
	// The device core's settings are global: only the initial namespace
	// shows them.
	if (!register_net_sysctl(&init_net, "net/core", net_core_table))
		return -ENOMEM;
	return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);
