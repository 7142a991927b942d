// /proc/sys/net/core: the device core's settings and the namespace's
// listen backlog limit.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/sch_generic.h>
#include <varno/string.h>
#include <varno/sysctl.h>

extern "C" const struct Qdisc_ops *qdisc_lookup_ops_by_name(const char *name);

// Shows the default discipline's name; a written name must name a
// registered discipline.
static int set_default_qdisc(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	char id[IFNAMSIZ];
	strlcpy(id, default_qdisc_ops->id, sizeof(id));
	struct ctl_table tbl = *table;
	tbl.data = id;
	tbl.maxlen = IFNAMSIZ;
	const int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		const struct Qdisc_ops *ops = qdisc_lookup_ops_by_name(id);
		if (!ops)
			return -ENOENT;
		default_qdisc_ops = ops;
	}
	return ret;
}

static struct ctl_table net_core_table[] = {
	{.procname = "dev_weight", .data = &weight_p, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "netdev_max_backlog", .data = &netdev_max_backlog, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "netdev_tstamp_prequeue", .data = &netdev_tstamp_prequeue, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "default_qdisc", .maxlen = IFNAMSIZ, .mode = 0644, .proc_handler = set_default_qdisc},
	{.procname = "netdev_budget", .data = &netdev_budget, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{},
};

static struct ctl_table netns_core_table[] = {
	{.procname = "somaxconn", .data = &init_net.core.sysctl_somaxconn, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{},
};

// Every namespace starts with the default backlog limit. The setting file
// shows the initial namespace's: the setting tree is not yet split by
// namespace.
static int sysctl_core_net_init(struct net *net)
{
	net->core.sysctl_somaxconn = 128;
	return 0;
}

static constinit struct pernet_operations sysctl_core_ops = {
	.list = {nullptr, nullptr},
	.init = sysctl_core_net_init,
	.exit = nullptr,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

static int __init sysctl_core_init(void)
{
	if (const int err = register_pernet_subsys(&sysctl_core_ops))
		return err;
	if (!register_sysctl("net/core", net_core_table))
		return -ENOMEM;
	init_net.core.sysctl_hdr = register_sysctl("net/core", netns_core_table);
	return init_net.core.sysctl_hdr ? 0 : -ENOMEM;
}
fs_initcall(sysctl_core_init);
