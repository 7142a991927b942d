// /proc/sys/net/ipv4: the IPv4-wide settings, and the settings each
// network namespace holds for itself. The per-device directories under
// conf/ and ip_forward are the interface code's.
//
// The setting tree is one tree for all namespaces and shows the initial
// namespace's values; every namespace still gets its own values, which
// its consumers read.
#include <varno/errno.h>
#include <varno/inet_sock.h>
#include <varno/init.h>
#include <varno/inetpeer.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/net_namespace.h>
#include <varno/seqlock.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/cred.h>
#include <varno/udp.h>
#include <varno/user_namespace.h>
#include <varno/sysctl.h>

extern "C" {
// IGMP membership limits per socket; their consumer is socket multicast
// membership.
int sysctl_igmp_max_memberships = 20;
int sysctl_igmp_max_msf = 10;
}

static int ip_ttl_min = 1;
static int ip_ttl_max = 255;
static int ip_local_port_range_min[] = {1, 1};
static int ip_ping_group_range_min[] = {0, 0};
static int ip_ping_group_range_max[] = {0x7FFFFFFF, 0x7FFFFFFF};
static int one = 1;
static int ip_local_port_range_max[] = {65535, 65535};

class SeqlockWriteGuard {
public:
	[[nodiscard]] explicit SeqlockWriteGuard(seqlock_t *lock) : lock_(lock) { write_seqlock(lock_); }
	~SeqlockWriteGuard() { write_sequnlock(lock_); }
	SeqlockWriteGuard(const SeqlockWriteGuard &) = delete;
	SeqlockWriteGuard &operator=(const SeqlockWriteGuard &) = delete;

private:
	seqlock_t *lock_;
};

// Two integers, each 1 to 65535, the high one not below the low one; the
// pair changes at once, so that readers never see half of it.
static int ipv4_local_port_range(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				 loff_t *ppos)
{
	auto *net = static_cast<struct net *>(table->extra1);
	int range[2];
	inet_get_local_port_range(net, &range[0], &range[1]);
	struct ctl_table tmp = {.procname = table->procname,
				.data = range,
				.maxlen = sizeof(range),
				.mode = table->mode,
				.child = nullptr,
				.proc_handler = nullptr,
				.poll = nullptr,
				.extra1 = ip_local_port_range_min,
				.extra2 = ip_local_port_range_max};
	const int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (!write || ret)
		return ret;
	if (range[1] < range[0])
		return -EINVAL;
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	SeqlockWriteGuard guard(&ipv4->ip_local_ports.lock);
	ipv4->ip_local_ports.range[0] = range[0];
	ipv4->ip_local_ports.range[1] = range[1];
	return 0;
}

// Two group ids as the writer's user namespace sees them. A pair that
// cannot be mapped, or whose high end is below its low end, stores the
// empty range; the pair changes at once under the range's lock.
static int ipv4_ping_group_range(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				 loff_t *ppos)
{
	auto *net = static_cast<struct net *>(table->extra1);
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	struct user_namespace *user_ns = current_user_ns();
	kgid_t stored[2];
	unsigned int seq;
	do {
		seq = read_seqbegin(&ipv4->ping_group_range.lock);
		stored[0] = ipv4->ping_group_range.range[0];
		stored[1] = ipv4->ping_group_range.range[1];
	} while (read_seqretry(&ipv4->ping_group_range.lock, seq));
	int range[2] = {static_cast<int>(from_kgid_munged(user_ns, stored[0])),
			static_cast<int>(from_kgid_munged(user_ns, stored[1]))};
	struct ctl_table tmp = {.procname = table->procname,
				.data = range,
				.maxlen = sizeof(range),
				.mode = table->mode,
				.child = nullptr,
				.proc_handler = nullptr,
				.poll = nullptr,
				.extra1 = ip_ping_group_range_min,
				.extra2 = ip_ping_group_range_max};
	const int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (!write || ret)
		return ret;
	kgid_t low = make_kgid(user_ns, static_cast<gid_t>(range[0]));
	kgid_t high = make_kgid(user_ns, static_cast<gid_t>(range[1]));
	if (!gid_valid(low) || !gid_valid(high) || range[1] < range[0] || gid_lt(high, low)) {
		low = make_kgid(&init_user_ns, 1);
		high = make_kgid(&init_user_ns, 0);
	}
	SeqlockWriteGuard guard(&ipv4->ping_group_range.lock);
	ipv4->ping_group_range.range[0] = low;
	ipv4->ping_group_range.range[1] = high;
	return 0;
}

// The settings shared by all namespaces whose owners are built.
static struct ctl_table ipv4_table[] = {
	{.procname = "ip_default_ttl",
	 .data = &sysctl_ip_default_ttl,
	 .maxlen = sizeof(int),
	 .mode = 0644,
	 .child = nullptr,
	 .proc_handler = proc_dointvec_minmax,
	 .poll = nullptr,
	 .extra1 = &ip_ttl_min,
	 .extra2 = &ip_ttl_max},
	{.procname = "ip_nonlocal_bind", .data = &sysctl_ip_nonlocal_bind, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "ip_early_demux", .data = &sysctl_ip_early_demux, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "igmp_max_memberships", .data = &sysctl_igmp_max_memberships, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "igmp_max_msf", .data = &sysctl_igmp_max_msf, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "inet_peer_threshold", .data = &inet_peer_threshold, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "inet_peer_minttl", .data = &inet_peer_minttl, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "inet_peer_maxttl", .data = &inet_peer_maxttl, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "udp_mem", .data = &sysctl_udp_mem, .maxlen = sizeof(sysctl_udp_mem), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "udp_rmem_min", .data = &sysctl_udp_rmem_min, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &one},
	{.procname = "udp_wmem_min", .data = &sysctl_udp_wmem_min, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &one},
	{},
};

// The per-namespace settings, pointing at the initial namespace's values;
// index of each entry in the table below.
enum : int {
	NETNS_ICMP_ECHO_IGNORE_ALL,
	NETNS_ICMP_ECHO_IGNORE_BROADCASTS,
	NETNS_ICMP_IGNORE_BOGUS_ERROR_RESPONSES,
	NETNS_ICMP_ERRORS_USE_INBOUND_IFADDR,
	NETNS_ICMP_RATELIMIT,
	NETNS_ICMP_RATEMASK,
	NETNS_PORT_RANGE,
	NETNS_PING_GROUP_RANGE,
	NETNS_RESERVED_PORTS,
	NETNS_NO_PMTU_DISC,
	NETNS_FWD_USE_PMTU,
	NETNS_FWMARK_REFLECT,
	NETNS_TCP_FWMARK_ACCEPT,
	NETNS_ENTRIES,
};

static struct ctl_table ipv4_net_table[NETNS_ENTRIES + 1] = {
	{.procname = "icmp_echo_ignore_all", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "icmp_echo_ignore_broadcasts", .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "icmp_ignore_bogus_error_responses", .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "icmp_errors_use_inbound_ifaddr", .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "icmp_ratelimit", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_ms_jiffies},
	{.procname = "icmp_ratemask", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "ip_local_port_range", .maxlen = 2 * sizeof(int), .mode = 0644,
	 .proc_handler = ipv4_local_port_range},
	{.procname = "ping_group_range", .maxlen = 2 * sizeof(gid_t), .mode = 0644,
	 .proc_handler = ipv4_ping_group_range},
	{.procname = "ip_local_reserved_ports", .maxlen = 65536, .mode = 0644, .proc_handler = proc_do_large_bitmap},
	{.procname = "ip_no_pmtu_disc", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "ip_forward_use_pmtu", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "fwmark_reflect", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "tcp_fwmark_accept", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{},
};

static int ipv4_sysctl_init_net(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	// The port range itself is set up by the INET family for each
	// namespace before these files exist.
	ipv4->sysctl_local_reserved_ports = static_cast<unsigned long *>(kzalloc(65536 / 8, GFP_KERNEL));
	if (!ipv4->sysctl_local_reserved_ports)
		return -ENOMEM;
	if (!net_eq(net, &init_net))
		return 0;
	ipv4_net_table[NETNS_ICMP_ECHO_IGNORE_ALL].data = &ipv4->sysctl_icmp_echo_ignore_all;
	ipv4_net_table[NETNS_ICMP_ECHO_IGNORE_BROADCASTS].data = &ipv4->sysctl_icmp_echo_ignore_broadcasts;
	ipv4_net_table[NETNS_ICMP_IGNORE_BOGUS_ERROR_RESPONSES].data = &ipv4->sysctl_icmp_ignore_bogus_error_responses;
	ipv4_net_table[NETNS_ICMP_ERRORS_USE_INBOUND_IFADDR].data = &ipv4->sysctl_icmp_errors_use_inbound_ifaddr;
	ipv4_net_table[NETNS_ICMP_RATELIMIT].data = &ipv4->sysctl_icmp_ratelimit;
	ipv4_net_table[NETNS_ICMP_RATEMASK].data = &ipv4->sysctl_icmp_ratemask;
	ipv4_net_table[NETNS_PORT_RANGE].extra1 = net;
	ipv4_net_table[NETNS_PING_GROUP_RANGE].extra1 = net;
	ipv4_net_table[NETNS_RESERVED_PORTS].data = &ipv4->sysctl_local_reserved_ports;
	ipv4_net_table[NETNS_NO_PMTU_DISC].data = &ipv4->sysctl_ip_no_pmtu_disc;
	ipv4_net_table[NETNS_FWD_USE_PMTU].data = &ipv4->sysctl_ip_fwd_use_pmtu;
	ipv4_net_table[NETNS_FWMARK_REFLECT].data = &ipv4->sysctl_fwmark_reflect;
	ipv4_net_table[NETNS_TCP_FWMARK_ACCEPT].data = &ipv4->sysctl_tcp_fwmark_accept;
	ipv4->ipv4_hdr = register_sysctl("net/ipv4", ipv4_net_table);
	if (!ipv4->ipv4_hdr) {
		kfree(ipv4->sysctl_local_reserved_ports);
		ipv4->sysctl_local_reserved_ports = nullptr;
		return -ENOMEM;
	}
	return 0;
}

static void ipv4_sysctl_exit_net(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	if (ipv4->ipv4_hdr) {
		unregister_sysctl_table(ipv4->ipv4_hdr);
		ipv4->ipv4_hdr = nullptr;
	}
	kfree(ipv4->sysctl_local_reserved_ports);
	ipv4->sysctl_local_reserved_ports = nullptr;
}

static constinit struct pernet_operations ipv4_sysctl_ops = {
	.list = {nullptr, nullptr},
	.init = ipv4_sysctl_init_net,
	.exit = ipv4_sysctl_exit_net,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

static int __init sysctl_ipv4_init(void)
{
	struct ctl_table_header *hdr = register_sysctl("net/ipv4", ipv4_table);
	if (!hdr)
		return -ENOMEM;
	if (register_pernet_subsys(&ipv4_sysctl_ops)) {
		unregister_sysctl_table(hdr);
		return -ENOMEM;
	}
	return 0;
}
device_initcall(sysctl_ipv4_init);
