// /proc/net/snmp and /proc/net/netstat: the IPv4 statistics of a
// namespace (the counter tables live in ipv4_mib.cpp). Readers fold the
// per-processor copies without a lock, so a reading may mix values taken
// at slightly different moments.
#include <varno/bottom_half.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/inetdevice.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/proc_net_file.h>
#include <varno/raw.h>
#include <varno/sock.h>
#include <varno/udp.h>
#include <varno/net_namespace.h>
#include <varno/percpu.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/snmp.h>
#include <varno/tcp.h>

extern "C" void socket_seq_show(struct seq_file *seq);
extern "C" struct proto tcp_prot;

// ---------------------------------------------------------------- column tables

struct snmp_mib {
	const char *name;
	int entry;
};

static constexpr snmp_mib snmp4_ipstats_list[] = {
	{"InReceives", IPSTATS_MIB_INPKTS},
	{"InHdrErrors", IPSTATS_MIB_INHDRERRORS},
	{"InAddrErrors", IPSTATS_MIB_INADDRERRORS},
	{"ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
	{"InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS},
	{"InDiscards", IPSTATS_MIB_INDISCARDS},
	{"InDelivers", IPSTATS_MIB_INDELIVERS},
	{"OutRequests", IPSTATS_MIB_OUTPKTS},
	{"OutDiscards", IPSTATS_MIB_OUTDISCARDS},
	{"OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
	{"ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT},
	{"ReasmReqds", IPSTATS_MIB_REASMREQDS},
	{"ReasmOKs", IPSTATS_MIB_REASMOKS},
	{"ReasmFails", IPSTATS_MIB_REASMFAILS},
	{"FragOKs", IPSTATS_MIB_FRAGOKS},
	{"FragFails", IPSTATS_MIB_FRAGFAILS},
	{"FragCreates", IPSTATS_MIB_FRAGCREATES},
};

static constexpr snmp_mib snmp4_ipextstats_list[] = {
	{"InNoRoutes", IPSTATS_MIB_INNOROUTES},
	{"InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
	{"InMcastPkts", IPSTATS_MIB_INMCASTPKTS},
	{"OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
	{"InBcastPkts", IPSTATS_MIB_INBCASTPKTS},
	{"OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS},
	{"InOctets", IPSTATS_MIB_INOCTETS},
	{"OutOctets", IPSTATS_MIB_OUTOCTETS},
	{"InMcastOctets", IPSTATS_MIB_INMCASTOCTETS},
	{"OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
	{"InBcastOctets", IPSTATS_MIB_INBCASTOCTETS},
	{"OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
	{"InCsumErrors", IPSTATS_MIB_CSUMERRORS},
	{"InNoECTPkts", IPSTATS_MIB_NOECTPKTS},
	{"InECT1Pkts", IPSTATS_MIB_ECT1PKTS},
	{"InECT0Pkts", IPSTATS_MIB_ECT0PKTS},
	{"InCEPkts", IPSTATS_MIB_CEPKTS},
};

static constexpr snmp_mib icmpmibmap[] = {
	{"DestUnreachs", 3}, {"TimeExcds", 11},  {"ParmProbs", 12},     {"SrcQuenchs", 4},
	{"Redirects", 5},    {"Echos", 8},       {"EchoReps", 0},       {"Timestamps", 13},
	{"TimestampReps", 14}, {"AddrMasks", 17}, {"AddrMaskReps", 18},
};

// The transport tables: their counters belong to TCP, UDP and UDP-Lite.
static constexpr const char *snmp4_tcp_list[] = {
	"RtoAlgorithm", "RtoMin",  "RtoMax",  "MaxConn",     "ActiveOpens", "PassiveOpens", "AttemptFails", "EstabResets",
	"CurrEstab",    "InSegs",  "OutSegs", "RetransSegs", "InErrs",      "OutRsts",      "InCsumErrors",
};
static constexpr const char *snmp4_udp_list[] = {
	"InDatagrams", "NoPorts", "InErrors", "OutDatagrams", "RcvbufErrors", "SndbufErrors", "InCsumErrors",
};

// The extended counters, numbered from 1 in this order.
static constexpr const char *snmp4_net_list[] = {
	"SyncookiesSent", "SyncookiesRecv", "SyncookiesFailed", "EmbryonicRsts", "PruneCalled", "RcvPruned",
	"OfoPruned", "OutOfWindowIcmps", "LockDroppedIcmps", "ArpFilter", "TW", "TWRecycled", "TWKilled",
	"PAWSPassive", "PAWSActive", "PAWSEstab", "DelayedACKs", "DelayedACKLocked", "DelayedACKLost",
	"ListenOverflows", "ListenDrops", "TCPPrequeued", "TCPDirectCopyFromBacklog", "TCPDirectCopyFromPrequeue",
	"TCPPrequeueDropped", "TCPHPHits", "TCPHPHitsToUser", "TCPPureAcks", "TCPHPAcks", "TCPRenoRecovery",
	"TCPSackRecovery", "TCPSACKReneging", "TCPFACKReorder", "TCPSACKReorder", "TCPRenoReorder", "TCPTSReorder",
	"TCPFullUndo", "TCPPartialUndo", "TCPDSACKUndo", "TCPLossUndo", "TCPLostRetransmit", "TCPRenoFailures",
	"TCPSackFailures", "TCPLossFailures", "TCPFastRetrans", "TCPForwardRetrans", "TCPSlowStartRetrans",
	"TCPTimeouts", "TCPLossProbes", "TCPLossProbeRecovery", "TCPRenoRecoveryFail", "TCPSackRecoveryFail",
	"TCPSchedulerFailed", "TCPRcvCollapsed", "TCPDSACKOldSent", "TCPDSACKOfoSent", "TCPDSACKRecv",
	"TCPDSACKOfoRecv", "TCPAbortOnData", "TCPAbortOnClose", "TCPAbortOnMemory", "TCPAbortOnTimeout",
	"TCPAbortOnLinger", "TCPAbortFailed", "TCPMemoryPressures", "TCPSACKDiscard", "TCPDSACKIgnoredOld",
	"TCPDSACKIgnoredNoUndo", "TCPSpuriousRTOs", "TCPMD5NotFound", "TCPMD5Unexpected", "TCPSackShifted",
	"TCPSackMerged", "TCPSackShiftFallback", "TCPBacklogDrop", "TCPMinTTLDrop", "TCPDeferAcceptDrop",
	"IPReversePathFilter", "TCPTimeWaitOverflow", "TCPReqQFullDoCookies", "TCPReqQFullDrop", "TCPRetransFail",
	"TCPRcvCoalesce", "TCPOFOQueue", "TCPOFODrop", "TCPOFOMerge", "TCPChallengeACK", "TCPSYNChallenge",
	"TCPFastOpenActive", "TCPFastOpenActiveFail", "TCPFastOpenPassive", "TCPFastOpenPassiveFail",
	"TCPFastOpenListenOverflow", "TCPFastOpenCookieReqd", "TCPSpuriousRtxHostQueues", "BusyPollRxPackets",
	"TCPAutoCorking", "TCPFromZeroWindowAdv", "TCPToZeroWindowAdv", "TCPWantZeroWindowAdv", "TCPSynRetrans",
	"TCPOrigDataSent",
};
static_assert(sizeof(snmp4_net_list) / sizeof(snmp4_net_list[0]) == __VARNO_MIB_MAX - 1);
static_assert(__builtin_strcmp(snmp4_net_list[VARNO_MIB_ARPFILTER - 1], "ArpFilter") == 0);
static_assert(__builtin_strcmp(snmp4_net_list[VARNO_MIB_IPRPFILTER - 1], "IPReversePathFilter") == 0);

// ---------------------------------------------------------------- snmp

constexpr int PERLINE = 16;

static void icmpmsg_put_line(struct seq_file *seq, const unsigned long *vals, const unsigned short *type,
			     int count)
{
	if (!count)
		return;
	seq_puts(seq, "\nIcmpMsg:");
	for (int j = 0; j < count; ++j)
		seq_printf(seq, " %sType%u", type[j] & 0x100 ? "Out" : "In", type[j] & 0xff);
	seq_puts(seq, "\nIcmpMsg:");
	for (int j = 0; j < count; ++j)
		seq_printf(seq, " %lu", vals[j]);
}

static void icmpmsg_put(struct seq_file *seq, struct net *net)
{
	unsigned short type[PERLINE];
	unsigned long vals[PERLINE];
	int count = 0;
	struct icmpmsg_mib *mib = net_ipv4(net)->icmpmsg_statistics;
	for (int i = 0; mib && i < ICMPMSG_MIB_MAX; i++) {
		unsigned long val = static_cast<unsigned long>(atomic_long_read(&mib->mibs[i]));
		if (!val)
			continue;
		type[count] = static_cast<unsigned short>(i);
		vals[count++] = val;
		if (count == PERLINE) {
			icmpmsg_put_line(seq, vals, type, count);
			count = 0;
		}
	}
	icmpmsg_put_line(seq, vals, type, count);
}

static unsigned long icmpmsg_count(struct net *net, int index)
{
	struct icmpmsg_mib *mib = net_ipv4(net)->icmpmsg_statistics;
	return mib ? static_cast<unsigned long>(atomic_long_read(&mib->mibs[index])) : 0;
}

static void icmp_put(struct seq_file *seq, struct net *net)
{
	struct icmp_mib *mib = net_ipv4(net)->icmp_statistics;
	seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
	for (const snmp_mib &m : icmpmibmap)
		seq_printf(seq, " In%s", m.name);
	seq_puts(seq, " OutMsgs OutErrors");
	for (const snmp_mib &m : icmpmibmap)
		seq_printf(seq, " Out%s", m.name);
	seq_printf(seq, "\nIcmp: %lu %lu %lu", snmp_fold_field(mib, ICMP_MIB_INMSGS),
		   snmp_fold_field(mib, ICMP_MIB_INERRORS), snmp_fold_field(mib, ICMP_MIB_CSUMERRORS));
	for (const snmp_mib &m : icmpmibmap)
		seq_printf(seq, " %lu", icmpmsg_count(net, m.entry));
	seq_printf(seq, " %lu %lu", snmp_fold_field(mib, ICMP_MIB_OUTMSGS), snmp_fold_field(mib, ICMP_MIB_OUTERRORS));
	for (const snmp_mib &m : icmpmibmap)
		seq_printf(seq, " %lu", icmpmsg_count(net, 0x100 + m.entry));
}

template <size_t N>
static void names_line(struct seq_file *seq, const char *prefix, const char *const (&names)[N])
{
	seq_puts(seq, prefix);
	for (const char *name : names)
		seq_printf(seq, " %s", name);
}

// TCP's two lines: MaxConn holds -1 (no limit) and prints signed.
static void tcp_table_lines(struct seq_file *seq, struct tcp_mib *mib)
{
	static_assert(sizeof(snmp4_tcp_list) / sizeof(snmp4_tcp_list[0]) == __TCP_MIB_MAX - 1);
	names_line(seq, "\nTcp:", snmp4_tcp_list);
	seq_puts(seq, "\nTcp:");
	for (int field = TCP_MIB_RTOALGORITHM; field < __TCP_MIB_MAX; field++) {
		const unsigned long value = snmp_fold_field(mib, field);
		if (field == TCP_MIB_MAXCONN)
			seq_printf(seq, " %ld", static_cast<long>(value));
		else
			seq_printf(seq, " %lu", value);
	}
}

static void udp_table_lines(struct seq_file *seq, const char *prefix, struct udp_mib *mib)
{
	static_assert(sizeof(snmp4_udp_list) / sizeof(snmp4_udp_list[0]) == __UDP_MIB_MAX - 1);
	names_line(seq, prefix, snmp4_udp_list);
	seq_puts(seq, prefix);
	for (int field = UDP_MIB_INDATAGRAMS; field < __UDP_MIB_MAX; field++)
		seq_printf(seq, " %lu", snmp_fold_field(mib, field));
}

extern "C" int snmp_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_net_of(seq);
	struct netns_ipv4 *ipv4 = net_ipv4(net);

	seq_puts(seq, "Ip: Forwarding DefaultTTL");
	for (const snmp_mib &m : snmp4_ipstats_list)
		seq_printf(seq, " %s", m.name);
	seq_printf(seq, "\nIp: %d %d", ipv4_devconf_get(ipv4->devconf_all, IPV4_DEVCONF_FORWARDING) ? 1 : 2,
		   sysctl_ip_default_ttl);
	for (const snmp_mib &m : snmp4_ipstats_list)
		seq_printf(seq, " %llu",
			   static_cast<unsigned long long>(snmp_fold_field(ipv4->ip_statistics, m.entry)));

	icmp_put(seq, net);
	icmpmsg_put(seq, net);

	tcp_table_lines(seq, ipv4->tcp_statistics);
	udp_table_lines(seq, "\nUdp:", ipv4->udp_statistics);
	udp_table_lines(seq, "\nUdpLite:", ipv4->udplite_statistics);
	seq_putc(seq, '\n');
	return 0;
}

static int netstat_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_net_of(seq);
	struct netns_ipv4 *ipv4 = net_ipv4(net);

	names_line(seq, "TcpExt:", snmp4_net_list);
	seq_puts(seq, "\nTcpExt:");
	for (int i = 1; i < __VARNO_MIB_MAX; i++)
		seq_printf(seq, " %lu", snmp_fold_field(ipv4->net_statistics, i));

	seq_puts(seq, "\nIpExt:");
	for (const snmp_mib &m : snmp4_ipextstats_list)
		seq_printf(seq, " %s", m.name);
	seq_puts(seq, "\nIpExt:");
	for (const snmp_mib &m : snmp4_ipextstats_list)
		seq_printf(seq, " %llu",
			   static_cast<unsigned long long>(snmp_fold_field(ipv4->ip_statistics, m.entry)));
	seq_putc(seq, '\n');
	return 0;
}

// Socket and memory use of the namespace. The TCP orphans, TIME-WAIT
// sockets, allocated sockets and memory, and the UDP memory (pages of
// both families' UDP sockets), are global counts.
static int sockstat_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_net_of(seq);
	int orphans, allocated;
	{
		// The transport changes these counters from the softirq.
		BottomHalvesOff bh;
		orphans = static_cast<int>(percpu_counter_sum_positive(&tcp_orphan_count));
		allocated = static_cast<int>(percpu_counter_sum_positive(&tcp_sockets_allocated));
	}
	socket_seq_show(seq);
	seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", sock_prot_inuse_get(net, &tcp_prot),
		   orphans, READ_ONCE(tcp_death_row.tw_count), allocated, atomic_long_read(&tcp_memory_allocated));
	seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(net, &udp_prot),
		   atomic_long_read(&udp_memory_allocated));
	seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(net, &udplite_prot));
	seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(net, &raw_prot));
	seq_printf(seq, "FRAG: inuse %d memory %d\n", ip_frag_nqueues(net), ip_frag_mem(net));
	return 0;
}

// ---------------------------------------------------------------- files

// Per-open state: the namespace handle, first as the namespace files
// expect.
struct ip_proc_private {
	struct net *net;
};

// Single-record files that keep their namespace alive while open: the
// one record is shown at position 0.
template <int (*Show)(struct seq_file *, void *)>
struct single_net_file {
	static void *start(struct seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
	static void *next(struct seq_file *, void *, loff_t *pos)
	{
		++*pos;
		return nullptr;
	}
	static void stop(struct seq_file *, void *) {}
	static constexpr struct seq_operations ops = {start, stop, next, Show};
	static int open(struct inode *inode, struct file *file)
	{
		return seq_open_net(inode, file, &ops, sizeof(struct ip_proc_private));
	}
};

extern "C" int snmp_seq_open(struct inode *inode, struct file *file)
{
	return single_net_file<snmp_seq_show>::open(inode, file);
}

extern "C" int netstat_seq_open(struct inode *inode, struct file *file)
{
	return single_net_file<netstat_seq_show>::open(inode, file);
}

extern "C" int sockstat_seq_open(struct inode *inode, struct file *file)
{
	return single_net_file<sockstat_seq_show>::open(inode, file);
}

template <int (*Open)(struct inode *, struct file *)>
static constexpr struct file_operations single_net_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = Open,
	.release = seq_release_net,
};

static int ip_proc_init_net(struct net *net)
{
	if (proc_net_register_file(net, "sockstat", 0444, &single_net_fops<sockstat_seq_open>))
		return -ENOMEM;
	if (proc_net_register_file(net, "netstat", 0444, &single_net_fops<netstat_seq_open>)) {
		proc_net_remove_file(net, "sockstat");
		return -ENOMEM;
	}
	if (proc_net_register_file(net, "snmp", 0444, &single_net_fops<snmp_seq_open>)) {
		proc_net_remove_file(net, "netstat");
		proc_net_remove_file(net, "sockstat");
		return -ENOMEM;
	}
	return 0;
}

static void ip_proc_exit_net(struct net *net)
{
	proc_net_remove_file(net, "snmp");
	proc_net_remove_file(net, "netstat");
	proc_net_remove_file(net, "sockstat");
}

static constinit struct pernet_operations ip_proc_ops = pernet_ops(ip_proc_init_net, ip_proc_exit_net);

// Called by the IPv4 family's start-up with its other proc files.
extern "C" int __init ip_misc_proc_init(void)
{
	return register_pernet_subsys(&ip_proc_ops);
}
