// IPv6 statistics files: /proc/net/snmp6 with the namespace's IPv6,
// ICMPv6, UDP and UDP-Lite counters, /proc/net/sockstat6 with its IPv6
// sockets in use, and /proc/net/dev_snmp6/<device> with a device's IPv6
// and ICMPv6 counters.
#include <uapi/varno/in.h>
#include <uapi/varno/socket.h>
#include <varno/addrconf.h>
#include <varno/inet6.h>
#include <varno/sock.h>
#include <varno/udp.h>
#include <varno/errno.h>
#include <varno/if_inet6.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netns_ipv6.h>
#include <varno/percpu.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/snmp.h>
#include <varno/sprintf.h>

namespace {

struct snmp_mib {
	const char *name;
	int entry;
};

// In the order the files print them.
constexpr snmp_mib snmp6_ipstats_list[] = {
	{"Ip6InReceives", IPSTATS_MIB_INPKTS},
	{"Ip6InHdrErrors", IPSTATS_MIB_INHDRERRORS},
	{"Ip6InTooBigErrors", IPSTATS_MIB_INTOOBIGERRORS},
	{"Ip6InNoRoutes", IPSTATS_MIB_INNOROUTES},
	{"Ip6InAddrErrors", IPSTATS_MIB_INADDRERRORS},
	{"Ip6InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS},
	{"Ip6InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
	{"Ip6InDiscards", IPSTATS_MIB_INDISCARDS},
	{"Ip6InDelivers", IPSTATS_MIB_INDELIVERS},
	{"Ip6OutForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
	{"Ip6OutRequests", IPSTATS_MIB_OUTPKTS},
	{"Ip6OutDiscards", IPSTATS_MIB_OUTDISCARDS},
	{"Ip6OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
	{"Ip6ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT},
	{"Ip6ReasmReqds", IPSTATS_MIB_REASMREQDS},
	{"Ip6ReasmOKs", IPSTATS_MIB_REASMOKS},
	{"Ip6ReasmFails", IPSTATS_MIB_REASMFAILS},
	{"Ip6FragOKs", IPSTATS_MIB_FRAGOKS},
	{"Ip6FragFails", IPSTATS_MIB_FRAGFAILS},
	{"Ip6FragCreates", IPSTATS_MIB_FRAGCREATES},
	{"Ip6InMcastPkts", IPSTATS_MIB_INMCASTPKTS},
	{"Ip6OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
	{"Ip6InOctets", IPSTATS_MIB_INOCTETS},
	{"Ip6OutOctets", IPSTATS_MIB_OUTOCTETS},
	{"Ip6InMcastOctets", IPSTATS_MIB_INMCASTOCTETS},
	{"Ip6OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
	{"Ip6InBcastOctets", IPSTATS_MIB_INBCASTOCTETS},
	{"Ip6OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
	{"Ip6InNoECTPkts", IPSTATS_MIB_NOECTPKTS},
	{"Ip6InECT1Pkts", IPSTATS_MIB_ECT1PKTS},
	{"Ip6InECT0Pkts", IPSTATS_MIB_ECT0PKTS},
	{"Ip6InCEPkts", IPSTATS_MIB_CEPKTS},
};
static_assert(sizeof(snmp6_ipstats_list) / sizeof(snmp6_ipstats_list[0]) == 32);

constexpr snmp_mib snmp6_icmp6_list[] = {
	{"Icmp6InMsgs", ICMP6_MIB_INMSGS},
	{"Icmp6InErrors", ICMP6_MIB_INERRORS},
	{"Icmp6OutMsgs", ICMP6_MIB_OUTMSGS},
	{"Icmp6OutErrors", ICMP6_MIB_OUTERRORS},
	{"Icmp6InCsumErrors", ICMP6_MIB_CSUMERRORS},
};

constexpr snmp_mib snmp6_udp6_list[] = {
	{"Udp6InDatagrams", UDP_MIB_INDATAGRAMS},   {"Udp6NoPorts", UDP_MIB_NOPORTS},
	{"Udp6InErrors", UDP_MIB_INERRORS},         {"Udp6OutDatagrams", UDP_MIB_OUTDATAGRAMS},
	{"Udp6RcvbufErrors", UDP_MIB_RCVBUFERRORS}, {"Udp6SndbufErrors", UDP_MIB_SNDBUFERRORS},
	{"Udp6InCsumErrors", UDP_MIB_CSUMERRORS},
};

constexpr snmp_mib snmp6_udplite6_list[] = {
	{"UdpLite6InDatagrams", UDP_MIB_INDATAGRAMS},   {"UdpLite6NoPorts", UDP_MIB_NOPORTS},
	{"UdpLite6InErrors", UDP_MIB_INERRORS},         {"UdpLite6OutDatagrams", UDP_MIB_OUTDATAGRAMS},
	{"UdpLite6RcvbufErrors", UDP_MIB_RCVBUFERRORS}, {"UdpLite6SndbufErrors", UDP_MIB_SNDBUFERRORS},
	{"UdpLite6InCsumErrors", UDP_MIB_CSUMERRORS},
};

// The names of the ICMPv6 types that have one.
const char *icmp6type2name(unsigned int type)
{
	switch (type) {
	case 1: return "DestUnreachs";
	case 2: return "PktTooBigs";
	case 3: return "TimeExcds";
	case 4: return "ParmProblems";
	case 128: return "Echos";
	case 129: return "EchoReplies";
	case 130: return "GroupMembQueries";
	case 131: return "GroupMembResponses";
	case 132: return "GroupMembReductions";
	case 133: return "RouterSolicits";
	case 134: return "RouterAdvertisements";
	case 135: return "NeighborSolicits";
	case 136: return "NeighborAdvertisements";
	case 137: return "Redirects";
	case 143: return "MLDv2Reports";
	default: return nullptr;
	}
}

// The named per-type lines (every one, 0 or not), then a numbered line
// for every counter that is not 0.
void snmp6_seq_show_icmpv6msg(struct seq_file *seq, const atomic_long_t *smib)
{
	char name[32];
	for (unsigned int i = 0; i < ICMPMSG_MIB_MAX; i++) {
		const char *p = icmp6type2name(i & 0xFF);
		if (!p)
			continue;
		snprintf(name, sizeof(name), "Icmp6%s%s", i & 0x100 ? "Out" : "In", p);
		seq_printf(seq, "%-32s\t%lu\n", name, static_cast<unsigned long>(atomic_long_read(&smib[i])));
	}
	for (unsigned int i = 0; i < ICMPMSG_MIB_MAX; i++) {
		const unsigned long val = static_cast<unsigned long>(atomic_long_read(&smib[i]));
		if (!val)
			continue;
		snprintf(name, sizeof(name), "Icmp6%sType%u", i & 0x100 ? "Out" : "In", i & 0xFF);
		seq_printf(seq, "%-32s\t%lu\n", name, val);
	}
}

// The 64-bit IP counters of a per-processor table, summed.
void snmp6_seq_show_item64(struct seq_file *seq, struct ipstats_mib *mib)
{
	for (const auto &item : snmp6_ipstats_list) {
		u64 sum = 0;
		int cpu;
		for_each_possible_cpu(cpu)
			sum += per_cpu_ptr(mib, cpu)->mibs[item.entry];
		seq_printf(seq, "%-32s\t%llu\n", item.name, static_cast<unsigned long long>(sum));
	}
}

template <size_t N> void snmp6_seq_show_item(struct seq_file *seq, void *pcpumib, const snmp_mib (&items)[N])
{
	for (const auto &item : items)
		seq_printf(seq, "%-32s\t%lu\n", item.name, snmp_fold_field(pcpumib, item.entry));
}

int snmp6_seq_show(struct seq_file *seq, void *)
{
	auto *net = static_cast<struct net *>(seq->private_);
	struct netns_ipv6 *ns = net->ipv6;
	snmp6_seq_show_item64(seq, ns->ip6_statistics);
	snmp6_seq_show_item(seq, ns->icmpv6_statistics, snmp6_icmp6_list);
	snmp6_seq_show_icmpv6msg(seq, ns->icmpv6msg_statistics->mibs);
	snmp6_seq_show_item(seq, ns->udp_stats_in6, snmp6_udp6_list);
	snmp6_seq_show_item(seq, ns->udplite_stats_in6, snmp6_udplite6_list);
	return 0;
}

const struct file_operations snmp6_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = [](struct inode *inode, struct file *file) { return single_open_net(inode, file, snmp6_seq_show); },
	.release = single_release_net,
};

int snmp6_dev_seq_show(struct seq_file *seq, void *)
{
	auto *idev = static_cast<struct inet6_dev *>(seq->private_);
	seq_printf(seq, "%-32s\t%u\n", "ifIndex", static_cast<unsigned int>(idev->dev->ifindex));
	snmp6_seq_show_item64(seq, idev->stats.ipv6);
	for (const auto &item : snmp6_icmp6_list)
		seq_printf(seq, "%-32s\t%lu\n", item.name,
			   static_cast<unsigned long>(atomic_long_read(&idev->stats.icmpv6dev->mibs[item.entry])));
	snmp6_seq_show_icmpv6msg(seq, idev->stats.icmpv6msgdev->mibs);
	return 0;
}

const struct file_operations snmp6_dev_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = [](struct inode *inode, struct file *file) { return single_open(file, snmp6_dev_seq_show, PDE_DATA(inode)); },
	.release = single_release,
};

// The namespace's count of sockets of the transport the IPv6 switch gives
// (type, protocol); 0 while the family has none.
int inuse_of(struct net *net, int type, int protocol)
{
	struct proto *prot = inet6_protosw_prot(type, protocol);
	return prot ? sock_prot_inuse_get(net, prot) : 0;
}

// IPv6 sockets in use per transport and the reassembly queues' use.
int sockstat6_seq_show(struct seq_file *seq, void *)
{
	auto *net = static_cast<struct net *>(seq->private_);
	seq_printf(seq, "TCP6: inuse %d\n", inuse_of(net, SOCK_STREAM, IPPROTO_TCP));
	seq_printf(seq, "UDP6: inuse %d\n", sock_prot_inuse_get(net, &udpv6_prot));
	seq_printf(seq, "UDPLITE6: inuse %d\n", sock_prot_inuse_get(net, &udplitev6_prot));
	seq_printf(seq, "RAW6: inuse %d\n", sock_prot_inuse_get(net, &rawv6_prot));
	seq_printf(seq, "FRAG6: inuse %d memory %d\n", ip6_frag_nqueues(net), ip6_frag_mem(net));
	return 0;
}

const struct file_operations sockstat6_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = [](struct inode *inode, struct file *file) { return single_open_net(inode, file, sockstat6_seq_show); },
	.release = single_release_net,
};

int ipv6_proc_init_net(struct net *net)
{
	if (proc_net_register_file(net, "sockstat6", 0444, &sockstat6_seq_fops))
		return -ENOMEM;
	if (proc_net_register_file(net, "snmp6", 0444, &snmp6_seq_fops)) {
		proc_net_remove_file(net, "sockstat6");
		return -ENOMEM;
	}
	net->ipv6->proc_net_devsnmp6 = proc_mkdir("dev_snmp6", net->proc_net);
	if (!net->ipv6->proc_net_devsnmp6) {
		proc_net_remove_file(net, "snmp6");
		proc_net_remove_file(net, "sockstat6");
		return -ENOMEM;
	}
	return 0;
}

void ipv6_proc_exit_net(struct net *net)
{
	remove_proc_entry("dev_snmp6", net->proc_net);
	net->ipv6->proc_net_devsnmp6 = nullptr;
	proc_net_remove_file(net, "snmp6");
	proc_net_remove_file(net, "sockstat6");
}

constinit struct pernet_operations ipv6_proc_ops = pernet_ops(ipv6_proc_init_net, ipv6_proc_exit_net);

} // namespace

extern "C" int snmp6_register_dev(struct inet6_dev *idev)
{
	if (!idev || !idev->dev)
		return -EINVAL;
	struct net *net = dev_net(idev->dev);
	if (!net->ipv6->proc_net_devsnmp6)
		return -ENOENT;
	struct proc_dir_entry *p =
		proc_create_data(idev->dev->name, 0444, net->ipv6->proc_net_devsnmp6, &snmp6_dev_seq_fops, idev);
	if (!p)
		return -ENOMEM;
	idev->stats.proc_dir_entry = p;
	return 0;
}

extern "C" int snmp6_unregister_dev(struct inet6_dev *idev)
{
	struct net *net = dev_net(idev->dev);
	if (!net->ipv6->proc_net_devsnmp6)
		return -ENOENT;
	if (!idev->stats.proc_dir_entry)
		return -EINVAL;
	proc_remove(idev->stats.proc_dir_entry);
	idev->stats.proc_dir_entry = nullptr;
	return 0;
}

extern "C" int ipv6_misc_proc_init(void) { return register_pernet_subsys(&ipv6_proc_ops); }
extern "C" void ipv6_misc_proc_exit(void) { unregister_pernet_subsys(&ipv6_proc_ops); }
