// /proc/sys/net/core: the device core's and the socket layer's settings,
// the network message limiter, and the namespace's listen backlog limit.
#include <varno/bug.h>
#include <varno/busy_poll.h>
#include <varno/cpumask.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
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

#include "dev_internal.h"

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

// The size of the socket flow table, rounded up to a power of two; 0: none.
// Rewriting the size resets every entry.
static int rps_sock_flow_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				loff_t *ppos)
{
	static DEFINE_MUTEX(sock_flow_mutex);
	MutexGuard guard(sock_flow_mutex);
	struct rps_sock_flow_table *orig = rps_sock_flow_table;
	int size = orig ? static_cast<int>(orig->mask + 1) : 0;
	struct ctl_table tmp = *table;
	tmp.data = &size;
	tmp.maxlen = sizeof(size);
	const int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
	if (!write)
		return ret;
	struct rps_sock_flow_table *sock_table = nullptr;
	if (size) {
		const unsigned int asked = static_cast<unsigned int>(size);
		if (asked > (1U << 30))
			return -EINVAL;
		unsigned int entries = 1;
		while (entries < asked)
			entries <<= 1;
		sock_table = orig;
		if (!orig || orig->mask + 1 != entries) {
			sock_table = static_cast<struct rps_sock_flow_table *>(
				vmalloc(sizeof(struct rps_sock_flow_table) + entries * sizeof(u16)));
			if (!sock_table)
				return -ENOMEM;
			sock_table->mask = entries - 1;
		}
		for (unsigned int i = 0; i < entries; i++)
			sock_table->ents[i] = RPS_NO_CPU;
	}
	if (sock_table != orig) {
		rcu_assign_pointer(rps_sock_flow_table, sock_table);
		if (sock_table)
			atomic_inc(&rps_needed);
		if (orig) {
			atomic_dec(&rps_needed);
			synchronize_rcu();
			vfree(orig);
		}
	}
	return ret;
}

static DEFINE_MUTEX(flow_limit_update_mutex); // both flow-limit settings

// The processors whose backlogs have a flow limit, as a bitmap.
static int flow_limit_cpu_sysctl(struct ctl_table *, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	if (write) {
		struct cpumask mask;
		if (const int err = cpumask_parse_user(static_cast<const char __user *>(buffer), static_cast<int>(*lenp),
						       &mask))
			return err;
		MutexGuard guard(flow_limit_update_mutex);
		const unsigned int len = static_cast<unsigned int>(netdev_flow_limit_table_len);
		int cpu;
		for_each_possible_cpu(cpu) {
			struct softnet_data *sd = softnet_data_of(cpu);
			struct sd_flow_limit *cur = sd->flow_limit;
			if (cur && !cpumask_test_cpu(static_cast<unsigned int>(cpu), &mask)) {
				RCU_INIT_POINTER(sd->flow_limit, nullptr);
				synchronize_rcu();
				kfree(cur);
			} else if (!cur && cpumask_test_cpu(static_cast<unsigned int>(cpu), &mask)) {
				auto *fl = static_cast<struct sd_flow_limit *>(
					kzalloc(sizeof(struct sd_flow_limit) + len, GFP_KERNEL));
				if (!fl)
					return -ENOMEM;
				fl->num_buckets = len;
				rcu_assign_pointer(sd->flow_limit, fl);
			}
		}
		return 0;
	}
	if (*ppos || !*lenp) {
		*lenp = 0;
		return 0;
	}
	struct cpumask mask;
	cpumask_clear(&mask);
	{
		RcuReadGuard rcu;
		int cpu;
		for_each_possible_cpu(cpu)
			if (rcu_dereference(softnet_data_of(cpu)->flow_limit))
				cpumask_set_cpu(static_cast<unsigned int>(cpu), &mask);
	}
	// Room for the whole mask (eight digits and a comma per 32
	// processors) and the newline: a shorter cap would cut off the
	// low-order processors, which print last.
	char kbuf[NR_CPUS / 32 * 9 + 2];
	const size_t room = *lenp < sizeof(kbuf) ? *lenp : sizeof(kbuf);
	size_t len = static_cast<size_t>(cpumask_scnprintf(kbuf, static_cast<int>(room), &mask));
	if (len < room)
		kbuf[len++] = '\n';
	if (copy_to_user(buffer, kbuf, len))
		return -EFAULT;
	*lenp = len;
	*ppos += static_cast<loff_t>(len);
	return 0;
}

// Buckets of the flow-limit tables made from now on: a power of two.
static int flow_limit_table_len_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				       loff_t *ppos)
{
	MutexGuard guard(flow_limit_update_mutex);
	auto *ptr = static_cast<int *>(table->data);
	const int old = *ptr;
	const int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write && (*ptr <= 0 || (*ptr & (*ptr - 1)))) {
		*ptr = old;
		return -EINVAL;
	}
	return ret;
}

// Below these a socket could not hold one full-sized packet: the same floors
// SO_SNDBUF and SO_RCVBUF keep.
static constexpr int min_sndbuf = SOCK_MIN_SNDBUF;
static constexpr int min_rcvbuf = SOCK_MIN_RCVBUF;
// A busy-poll time below 0 has no meaning; refusing it keeps a socket's
// unsigned sk_ll_usec from starting out as a spin of hours.
static constexpr int zero = 0;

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
	{.procname = "bpf_jit_enable", .data = &bpf_jit_enable, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "netdev_tstamp_prequeue", .data = &netdev_tstamp_prequeue, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "message_cost", .data = &net_ratelimit_state.interval, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "message_burst", .data = &net_ratelimit_state.burst, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "optmem_max", .data = &sysctl_optmem_max, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "rps_sock_flow_entries", .maxlen = sizeof(int), .mode = 0644, .proc_handler = rps_sock_flow_sysctl},
	{.procname = "flow_limit_cpu_bitmap", .mode = 0644, .proc_handler = flow_limit_cpu_sysctl},
	{.procname = "flow_limit_table_len", .data = &netdev_flow_limit_table_len, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = flow_limit_table_len_sysctl},
	{.procname = "busy_poll", .data = &sysctl_net_busy_poll, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int *>(&zero)},
	{.procname = "busy_read", .data = &sysctl_net_busy_read, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int *>(&zero)},
	{.procname = "default_qdisc", .maxlen = IFNAMSIZ, .mode = 0644, .proc_handler = set_default_qdisc},
	{.procname = "netdev_budget", .data = &netdev_budget, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "warnings", .data = &net_msg_warn, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{},
};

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
