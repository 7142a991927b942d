// The IPv4 counter tables of each namespace: IP, ICMP and the extended
// ("net") counters kept per processor and summed when read, and the ICMP
// message-type table, one shared table of atomic counters.
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/net_namespace.h>
#include <varno/percpu.h>
#include <varno/slab.h>
#include <varno/snmp.h>

namespace {

// Adds to this processor's copy. The add is one atomic instruction, so a
// softirq counting on the same processor between the read and the write of
// a process-context count loses nothing; a task moved to another processor
// meanwhile only adds to a copy that is not its own, which the sum hides.
template <typename Table, typename Value>
void add_to_this_cpu(Table *table, int field, Value value)
{
	if (!table)
		return;
	Table *mine = per_cpu_ptr(table, raw_smp_processor_id());
	__atomic_fetch_add(&mine->mibs[field], value, __ATOMIC_RELAXED);
}

} // namespace

extern "C" {

void ip_stats_add(struct net *net, int field, u64 value)
{
	add_to_this_cpu(net_ipv4(net)->ip_statistics, field, value);
}

void ip_add_stats(struct net *net, int field, u64 value) { ip_stats_add(net, field, value); }
void ip_inc_stats(struct net *net, int field) { ip_stats_add(net, field, 1); }

void icmp_stats_inc(struct net *net, int field)
{
	add_to_this_cpu(net_ipv4(net)->icmp_statistics, field, 1UL);
}

void udp_stats_inc(struct net *net, bool udplite, int field)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	add_to_this_cpu(udplite ? ipv4->udplite_statistics : ipv4->udp_statistics, field, 1UL);
}

void net_stats_inc(struct net *net, int field) { add_to_this_cpu(net_ipv4(net)->net_statistics, field, 1UL); }
void net_stats_add(struct net *net, int field, int value)
{
	add_to_this_cpu(net_ipv4(net)->net_statistics, field, static_cast<unsigned long>(static_cast<long>(value)));
}
void tcp_stats_add(struct net *net, int field, long value)
{
	add_to_this_cpu(net_ipv4(net)->tcp_statistics, field, static_cast<unsigned long>(value));
}

void icmpmsg_stats_inc(struct net *net, int index)
{
	if (struct icmpmsg_mib *table = net_ipv4(net)->icmpmsg_statistics)
		atomic_long_inc(&table->mibs[index]);
}

// Every table is an array of 64-bit counters, whatever its record's name.
unsigned long snmp_fold_field(void *mib, int offt)
{
	unsigned long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		const auto *copy = static_cast<const unsigned long *>(per_cpu_ptr(mib, cpu));
		sum += __atomic_load_n(&copy[offt], __ATOMIC_RELAXED);
	}
	return sum;
}

int ipv4_mib_init_net(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	ipv4->ip_statistics = alloc_percpu(struct ipstats_mib);
	ipv4->icmp_statistics = alloc_percpu(struct icmp_mib);
	ipv4->net_statistics = alloc_percpu(struct varno_mib);
	ipv4->udp_statistics = alloc_percpu(struct udp_mib);
	ipv4->udplite_statistics = alloc_percpu(struct udp_mib);
	ipv4->tcp_statistics = alloc_percpu(struct tcp_mib);
	ipv4->icmpmsg_statistics = static_cast<struct icmpmsg_mib *>(kzalloc(sizeof(struct icmpmsg_mib), GFP_KERNEL));
	if (ipv4->ip_statistics && ipv4->icmp_statistics && ipv4->net_statistics && ipv4->icmpmsg_statistics &&
	    ipv4->udp_statistics && ipv4->udplite_statistics && ipv4->tcp_statistics) {
		// The constant TCP rows: the RTO algorithm (Van Jacobson's), its
		// bounds in milliseconds and no connection limit.
		tcp_stats_add(net, TCP_MIB_RTOALGORITHM, 1);
		tcp_stats_add(net, TCP_MIB_RTOMIN, 200);
		tcp_stats_add(net, TCP_MIB_RTOMAX, 120000);
		tcp_stats_add(net, TCP_MIB_MAXCONN, -1);
		return 0;
	}
	ipv4_mib_exit_net(net);
	return -ENOMEM;
}

void ipv4_mib_exit_net(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	free_percpu(ipv4->ip_statistics);
	free_percpu(ipv4->icmp_statistics);
	free_percpu(ipv4->net_statistics);
	free_percpu(ipv4->udp_statistics);
	free_percpu(ipv4->udplite_statistics);
	free_percpu(ipv4->tcp_statistics);
	kfree(ipv4->icmpmsg_statistics);
	ipv4->ip_statistics = nullptr;
	ipv4->icmp_statistics = nullptr;
	ipv4->net_statistics = nullptr;
	ipv4->udp_statistics = nullptr;
	ipv4->udplite_statistics = nullptr;
	ipv4->tcp_statistics = nullptr;
	ipv4->icmpmsg_statistics = nullptr;
}

} // extern "C"

// The counts of each namespace's tables, which the statistics files and
// the programs reading them depend on.
static_assert(__IPSTATS_MIB_MAX == 36 && __ICMP_MIB_MAX == 28 && __UDP_MIB_MAX == 8 && __TCP_MIB_MAX == 16 &&
	      __VARNO_MIB_MAX == 103 && ICMPMSG_MIB_MAX == 512);
static_assert(sizeof(struct ipstats_mib) == __IPSTATS_MIB_MAX * sizeof(unsigned long));
static_assert(sizeof(struct icmp_mib) == __ICMP_MIB_MAX * sizeof(unsigned long));
static_assert(sizeof(struct udp_mib) == __UDP_MIB_MAX * sizeof(unsigned long));
static_assert(sizeof(struct varno_mib) == __VARNO_MIB_MAX * sizeof(unsigned long));

// Registered by the family's start-up, after the IPv4 state of each
// namespace exists, so that the tables can hang from it.
extern "C" {
constinit struct pernet_operations ipv4_mib_ops = pernet_ops(ipv4_mib_init_net, ipv4_mib_exit_net);
}
