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
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/cred.h>
#include <varno/udp.h>
#include <varno/tcp.h>
#include <varno/tcp_output.h>
#include <varno/request_sock.h>
#include <varno/inet_timewait_sock.h>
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

// Reads or writes a pair of ints, each within its bounds, through a
// scratch table entry over `range`.
static int dointvec_pair(const struct ctl_table *table, int (&range)[2], int *min, int *max, int write,
			 void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table tmp = {.procname = table->procname,
				.data = range,
				.maxlen = sizeof(range),
				.mode = table->mode,
				.child = nullptr,
				.proc_handler = nullptr,
				.poll = nullptr,
				.extra1 = min,
				.extra2 = max};
	return proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
}

// Two integers, each 1 to 65535, the high one not below the low one; the
// pair changes at once, so that readers never see half of it.
static int ipv4_local_port_range(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				 loff_t *ppos)
{
	auto *net = static_cast<struct net *>(table->extra1);
	int range[2];
	inet_get_local_port_range(net, &range[0], &range[1]);
	const int ret =
		dointvec_pair(table, range, ip_local_port_range_min, ip_local_port_range_max, write, buffer, lenp, ppos);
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
	const int ret =
		dointvec_pair(table, range, ip_ping_group_range_min, ip_ping_group_range_max, write, buffer, lenp, ppos);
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

// The congestion-control files go through a scratch copy, because the
// registry keeps its names in its own records under its own lock.
namespace {

inline constexpr size_t TCP_CA_BUF_MAX = 2048;

// A kmalloc'ed scratch buffer, freed when it goes out of scope.
class ScratchBuffer {
public:
	explicit ScratchBuffer(size_t size) : data_(static_cast<char *>(kzalloc(size, GFP_USER))) {}
	~ScratchBuffer() { kfree(data_); }
	ScratchBuffer(const ScratchBuffer &) = delete;
	ScratchBuffer &operator=(const ScratchBuffer &) = delete;
	char *get() const { return data_; }

private:
	char *data_;
};

struct ctl_table string_scratch(const struct ctl_table *table, char *data, size_t size)
{
	return {.procname = table->procname,
		.data = data,
		.maxlen = static_cast<int>(size),
		.mode = table->mode,
		.child = nullptr,
		.proc_handler = nullptr,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr};
}

} // namespace

// The default algorithm's name; writing a name makes it the default.
static int proc_tcp_congestion_control(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				       loff_t *ppos)
{
	char name[TCP_CA_NAME_MAX];
	tcp_get_default_congestion_control(name);
	struct ctl_table tmp = string_scratch(table, name, sizeof(name));
	const int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0)
		return tcp_set_default_congestion_control(name);
	return ret;
}

// Every registered algorithm, read only.
static int proc_tcp_available_congestion_control(struct ctl_table *table, int write, void __user *buffer,
						 size_t *lenp, loff_t *ppos)
{
	ScratchBuffer list(TCP_CA_BUF_MAX);
	if (!list.get())
		return -ENOMEM;
	tcp_get_available_congestion_control(list.get(), TCP_CA_BUF_MAX);
	struct ctl_table tmp = string_scratch(table, list.get(), TCP_CA_BUF_MAX);
	return proc_dostring(&tmp, write, buffer, lenp, ppos);
}

// The algorithms unprivileged sockets may choose; a write replaces the list.
static int proc_allowed_congestion_control(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
					   loff_t *ppos)
{
	ScratchBuffer list(TCP_CA_BUF_MAX);
	if (!list.get())
		return -ENOMEM;
	tcp_get_allowed_congestion_control(list.get(), TCP_CA_BUF_MAX);
	struct ctl_table tmp = string_scratch(table, list.get(), TCP_CA_BUF_MAX);
	const int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0)
		return tcp_set_allowed_congestion_control(list.get());
	return ret;
}

// The server's Fast Open key as four 32-bit words in hex, zeros while
// there is none. A write must give four words; it installs them as the
// new key, so the random key is not made any more.
static int proc_tcp_fastopen_key(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				 loff_t *ppos)
{
	constexpr size_t key_text_max = (TCP_FASTOPEN_KEY_LENGTH * 2 + 10);
	ScratchBuffer text(key_text_max);
	if (!text.get())
		return -ENOMEM;
	u32 key[TCP_FASTOPEN_KEY_LENGTH / sizeof(u32)];
	static_assert(sizeof(key) == TCP_FASTOPEN_KEY_LENGTH);
	tcp_fastopen_get_key(reinterpret_cast<u8 *>(key));
	snprintf(text.get(), key_text_max, "%08x-%08x-%08x-%08x", key[0], key[1], key[2], key[3]);
	struct ctl_table tmp = string_scratch(table, text.get(), key_text_max);
	const int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
	if (!write || ret)
		return ret;
	if (sscanf(text.get(), "%x-%x-%x-%x", &key[0], &key[1], &key[2], &key[3]) != 4)
		return -EINVAL;
	tcp_fastopen_init_key_once(false);
	return tcp_fastopen_reset_cipher(key, TCP_FASTOPEN_KEY_LENGTH);
}

static int zero = 0;
static int four = 4;
static int gso_max_segs = 65535;
static int tcp_syn_retries_min = 1;
static int tcp_syn_retries_max = 127;
static int tcp_retries1_max = 255;
static int tcp_adv_win_scale_min = -31;
static int tcp_adv_win_scale_max = 31;

namespace {

constexpr struct ctl_table entry(const char *name, void *data, int maxlen, proc_handler_fn *handler,
				 void *min = nullptr, void *max = nullptr, umode_t mode = 0644)
{
	return {.procname = name,
		.data = data,
		.maxlen = maxlen,
		.mode = mode,
		.child = nullptr,
		.proc_handler = handler,
		.poll = nullptr,
		.extra1 = min,
		.extra2 = max};
}

// A plain integer setting.
constexpr struct ctl_table integer(const char *name, int *data) { return entry(name, data, sizeof(int), proc_dointvec); }

// An integer refused outside [min, max] (no bound where null).
constexpr struct ctl_table bounded(const char *name, int *data, int *min, int *max)
{
	return entry(name, data, sizeof(int), proc_dointvec_minmax, min, max);
}

// An integer written and shown in seconds, kept in jiffies.
constexpr struct ctl_table seconds(const char *name, int *data)
{
	return entry(name, data, sizeof(int), proc_dointvec_jiffies);
}

} // namespace

// The settings shared by all namespaces, in the order the directory lists
// them.
static struct ctl_table ipv4_table[] = {
	integer("tcp_timestamps", &sysctl_tcp_timestamps),
	integer("tcp_window_scaling", &sysctl_tcp_window_scaling),
	integer("tcp_sack", &sysctl_tcp_sack),
	integer("tcp_retrans_collapse", &sysctl_tcp_retrans_collapse),
	bounded("ip_default_ttl", &sysctl_ip_default_ttl, &ip_ttl_min, &ip_ttl_max),
	integer("ip_nonlocal_bind", &sysctl_ip_nonlocal_bind),
	bounded("tcp_syn_retries", &sysctl_tcp_syn_retries, &tcp_syn_retries_min, &tcp_syn_retries_max),
	integer("tcp_synack_retries", &sysctl_tcp_synack_retries),
	integer("tcp_max_orphans", &sysctl_tcp_max_orphans),
	integer("tcp_max_tw_buckets", &tcp_death_row.sysctl_max_tw_buckets),
	integer("ip_early_demux", &sysctl_ip_early_demux),
	integer("ip_dynaddr", &sysctl_ip_dynaddr),
	seconds("tcp_keepalive_time", &sysctl_tcp_keepalive_time),
	integer("tcp_keepalive_probes", &sysctl_tcp_keepalive_probes),
	seconds("tcp_keepalive_intvl", &sysctl_tcp_keepalive_intvl),
	bounded("tcp_retries1", &sysctl_tcp_retries1, nullptr, &tcp_retries1_max),
	integer("tcp_retries2", &sysctl_tcp_retries2),
	seconds("tcp_fin_timeout", &sysctl_tcp_fin_timeout),
	integer("tcp_syncookies", &sysctl_tcp_syncookies),
	integer("tcp_fastopen", &sysctl_tcp_fastopen),
	entry("tcp_fastopen_key", nullptr, TCP_FASTOPEN_KEY_LENGTH * 2 + 10, proc_tcp_fastopen_key, nullptr, nullptr,
	      0600),
	integer("tcp_tw_recycle", &tcp_death_row.sysctl_tw_recycle),
	integer("tcp_abort_on_overflow", &sysctl_tcp_abort_on_overflow),
	integer("tcp_stdurg", &sysctl_tcp_stdurg),
	integer("tcp_rfc1337", &sysctl_tcp_rfc1337),
	integer("tcp_max_syn_backlog", &sysctl_max_syn_backlog),
	integer("igmp_max_memberships", &sysctl_igmp_max_memberships),
	integer("igmp_max_msf", &sysctl_igmp_max_msf),
	integer("inet_peer_threshold", &inet_peer_threshold),
	seconds("inet_peer_minttl", &inet_peer_minttl),
	seconds("inet_peer_maxttl", &inet_peer_maxttl),
	integer("tcp_orphan_retries", &sysctl_tcp_orphan_retries),
	integer("tcp_fack", &sysctl_tcp_fack),
	integer("tcp_reordering", &sysctl_tcp_reordering),
	integer("tcp_dsack", &sysctl_tcp_dsack),
	entry("tcp_mem", &sysctl_tcp_mem, sizeof(sysctl_tcp_mem), proc_doulongvec_minmax),
	entry("tcp_wmem", &sysctl_tcp_wmem, sizeof(sysctl_tcp_wmem), proc_dointvec_minmax, &one),
	integer("tcp_notsent_lowat", &sysctl_tcp_notsent_lowat),
	entry("tcp_rmem", &sysctl_tcp_rmem, sizeof(sysctl_tcp_rmem), proc_dointvec_minmax, &one),
	integer("tcp_app_win", &sysctl_tcp_app_win),
	bounded("tcp_adv_win_scale", &sysctl_tcp_adv_win_scale, &tcp_adv_win_scale_min, &tcp_adv_win_scale_max),
	integer("tcp_tw_reuse", &sysctl_tcp_tw_reuse),
	integer("tcp_frto", &sysctl_tcp_frto),
	integer("tcp_low_latency", &sysctl_tcp_low_latency),
	integer("tcp_no_metrics_save", &sysctl_tcp_nometrics_save),
	integer("tcp_moderate_rcvbuf", &sysctl_tcp_moderate_rcvbuf),
	integer("tcp_tso_win_divisor", &sysctl_tcp_tso_win_divisor),
	entry("tcp_congestion_control", nullptr, TCP_CA_NAME_MAX, proc_tcp_congestion_control),
	integer("tcp_mtu_probing", &sysctl_tcp_mtu_probing),
	integer("tcp_base_mss", &sysctl_tcp_base_mss),
	integer("tcp_workaround_signed_windows", &sysctl_tcp_workaround_signed_windows),
	integer("tcp_limit_output_bytes", &sysctl_tcp_limit_output_bytes),
	integer("tcp_challenge_ack_limit", &sysctl_tcp_challenge_ack_limit),
	integer("tcp_slow_start_after_idle", &sysctl_tcp_slow_start_after_idle),
	entry("tcp_available_congestion_control", nullptr, TCP_CA_BUF_MAX, proc_tcp_available_congestion_control,
	      nullptr, nullptr, 0444),
	entry("tcp_allowed_congestion_control", nullptr, TCP_CA_BUF_MAX, proc_allowed_congestion_control),
	integer("tcp_thin_linear_timeouts", &sysctl_tcp_thin_linear_timeouts),
	integer("tcp_thin_dupack", &sysctl_tcp_thin_dupack),
	bounded("tcp_early_retrans", &sysctl_tcp_early_retrans, &zero, &four),
	bounded("tcp_min_tso_segs", &sysctl_tcp_min_tso_segs, &zero, &gso_max_segs),
	bounded("tcp_autocorking", &sysctl_tcp_autocorking, &zero, &one),
	entry("udp_mem", &sysctl_udp_mem, sizeof(sysctl_udp_mem), proc_doulongvec_minmax),
	entry("udp_rmem_min", &sysctl_udp_rmem_min, sizeof(int), proc_dointvec_minmax, &one),
	entry("udp_wmem_min", &sysctl_udp_wmem_min, sizeof(int), proc_dointvec_minmax, &one),
	{},
};

// The per-namespace settings; index of each entry in the table below.
enum : int {
	NETNS_ICMP_ECHO_IGNORE_ALL,
	NETNS_ICMP_ECHO_IGNORE_BROADCASTS,
	NETNS_ICMP_IGNORE_BOGUS_ERROR_RESPONSES,
	NETNS_ICMP_ERRORS_USE_INBOUND_IFADDR,
	NETNS_ICMP_RATELIMIT,
	NETNS_ICMP_RATEMASK,
	NETNS_PING_GROUP_RANGE,
	NETNS_TCP_ECN,
	NETNS_PORT_RANGE,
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
	{.procname = "ping_group_range", .maxlen = 2 * sizeof(gid_t), .mode = 0644,
	 .proc_handler = ipv4_ping_group_range},
	{.procname = "tcp_ecn", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "ip_local_port_range", .maxlen = 2 * sizeof(int), .mode = 0644,
	 .proc_handler = ipv4_local_port_range},
	{.procname = "ip_local_reserved_ports", .maxlen = 65536, .mode = 0644, .proc_handler = proc_do_large_bitmap},
	{.procname = "ip_no_pmtu_disc", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "ip_forward_use_pmtu", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "fwmark_reflect", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "tcp_fwmark_accept", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{},
};

// Points a table's entries at the values of one namespace.
static void ipv4_net_table_point(struct ctl_table *table, struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	table[NETNS_ICMP_ECHO_IGNORE_ALL].data = &ipv4->sysctl_icmp_echo_ignore_all;
	table[NETNS_ICMP_ECHO_IGNORE_BROADCASTS].data = &ipv4->sysctl_icmp_echo_ignore_broadcasts;
	table[NETNS_ICMP_IGNORE_BOGUS_ERROR_RESPONSES].data = &ipv4->sysctl_icmp_ignore_bogus_error_responses;
	table[NETNS_ICMP_ERRORS_USE_INBOUND_IFADDR].data = &ipv4->sysctl_icmp_errors_use_inbound_ifaddr;
	table[NETNS_ICMP_RATELIMIT].data = &ipv4->sysctl_icmp_ratelimit;
	table[NETNS_ICMP_RATEMASK].data = &ipv4->sysctl_icmp_ratemask;
	table[NETNS_PORT_RANGE].extra1 = net;
	table[NETNS_PING_GROUP_RANGE].extra1 = net;
	table[NETNS_TCP_ECN].data = &ipv4->sysctl_tcp_ecn;
	table[NETNS_RESERVED_PORTS].data = &ipv4->sysctl_local_reserved_ports;
	table[NETNS_NO_PMTU_DISC].data = &ipv4->sysctl_ip_no_pmtu_disc;
	table[NETNS_FWD_USE_PMTU].data = &ipv4->sysctl_ip_fwd_use_pmtu;
	table[NETNS_FWMARK_REFLECT].data = &ipv4->sysctl_fwmark_reflect;
	table[NETNS_TCP_FWMARK_ACCEPT].data = &ipv4->sysctl_tcp_fwmark_accept;
}

// The namespace's table: the static one for the initial namespace, a copy
// of its own for every other; null when the copy cannot be made.
static struct ctl_table *ipv4_net_table_for(struct net *net)
{
	struct ctl_table *table = ipv4_net_table;
	if (!net_eq(net, &init_net))
		table = static_cast<struct ctl_table *>(kmemdup(ipv4_net_table, sizeof(ipv4_net_table), GFP_KERNEL));
	if (table)
		ipv4_net_table_point(table, net);
	return table;
}

static int ipv4_sysctl_init_net(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	// The port range itself is set up by the INET family for each
	// namespace before these files exist.
	ipv4->sysctl_local_reserved_ports = static_cast<unsigned long *>(kzalloc(65536 / 8, GFP_KERNEL));
	if (!ipv4->sysctl_local_reserved_ports)
		return -ENOMEM;
	struct ctl_table *table = ipv4_net_table_for(net);
	if (table)
		ipv4->ipv4_hdr = register_net_sysctl(net, "net/ipv4", table);
	if (!table || !ipv4->ipv4_hdr) {
		if (table != ipv4_net_table)
			kfree(table);
		kfree(ipv4->sysctl_local_reserved_ports);
		ipv4->sysctl_local_reserved_ports = nullptr;
		return -ENOMEM;
	}
	return 0;
}

static void ipv4_sysctl_exit_net(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	// The file goes before the bitmap it shows.
	if (ipv4->ipv4_hdr) {
		struct ctl_table *table = ipv4->ipv4_hdr->ctl_table_arg;
		unregister_net_sysctl_table(ipv4->ipv4_hdr);
		ipv4->ipv4_hdr = nullptr;
		if (table != ipv4_net_table)
			kfree(table);
	}
	kfree(ipv4->sysctl_local_reserved_ports);
	ipv4->sysctl_local_reserved_ports = nullptr;
}

static constinit struct pernet_operations ipv4_sysctl_ops = pernet_ops(ipv4_sysctl_init_net, ipv4_sysctl_exit_net);

static int __init sysctl_ipv4_init(void)
{
	// The shared settings are shown in the initial namespace only.
	struct ctl_table_header *hdr = register_net_sysctl(&init_net, "net/ipv4", ipv4_table);
	if (!hdr)
		return -ENOMEM;
	if (register_pernet_subsys(&ipv4_sysctl_ops)) {
		unregister_net_sysctl_table(hdr);
		return -ENOMEM;
	}
	return 0;
}
device_initcall(sysctl_ipv4_init);
