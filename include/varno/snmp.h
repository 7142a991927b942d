// SNMP-style counters of IPv4 and ICMP. The numbers are the counters'
// places in their tables and the columns of /proc/net/snmp and netstat.
#pragma once

#include <varno/atomic.h>
#include <varno/types.h>

enum ipstats_mib_field : int {
	IPSTATS_MIB_NUM = 0,
	IPSTATS_MIB_INPKTS = 1,        // InReceives
	IPSTATS_MIB_INOCTETS,          // InOctets
	IPSTATS_MIB_INDELIVERS,        // InDelivers
	IPSTATS_MIB_OUTFORWDATAGRAMS,  // ForwDatagrams
	IPSTATS_MIB_OUTPKTS,           // OutRequests
	IPSTATS_MIB_OUTOCTETS,         // OutOctets
	IPSTATS_MIB_INHDRERRORS,       // InHdrErrors
	IPSTATS_MIB_INTOOBIGERRORS,    // InTooBigErrors
	IPSTATS_MIB_INNOROUTES,        // InNoRoutes
	IPSTATS_MIB_INADDRERRORS,      // InAddrErrors
	IPSTATS_MIB_INUNKNOWNPROTOS,   // InUnknownProtos
	IPSTATS_MIB_INTRUNCATEDPKTS,   // InTruncatedPkts
	IPSTATS_MIB_INDISCARDS,        // InDiscards
	IPSTATS_MIB_OUTDISCARDS,       // OutDiscards
	IPSTATS_MIB_OUTNOROUTES,       // OutNoRoutes
	IPSTATS_MIB_REASMTIMEOUT,      // ReasmTimeout
	IPSTATS_MIB_REASMREQDS,        // ReasmReqds
	IPSTATS_MIB_REASMOKS,          // ReasmOKs
	IPSTATS_MIB_REASMFAILS,        // ReasmFails
	IPSTATS_MIB_FRAGOKS,           // FragOKs
	IPSTATS_MIB_FRAGFAILS,         // FragFails
	IPSTATS_MIB_FRAGCREATES,       // FragCreates
	IPSTATS_MIB_INMCASTPKTS,       // InMcastPkts
	IPSTATS_MIB_OUTMCASTPKTS,      // OutMcastPkts
	IPSTATS_MIB_INBCASTPKTS,       // InBcastPkts
	IPSTATS_MIB_OUTBCASTPKTS,      // OutBcastPkts
	IPSTATS_MIB_INMCASTOCTETS,     // InMcastOctets
	IPSTATS_MIB_OUTMCASTOCTETS,    // OutMcastOctets
	IPSTATS_MIB_INBCASTOCTETS,     // InBcastOctets
	IPSTATS_MIB_OUTBCASTOCTETS,    // OutBcastOctets
	IPSTATS_MIB_CSUMERRORS,        // InCsumErrors
	IPSTATS_MIB_NOECTPKTS,         // InNoECTPkts
	IPSTATS_MIB_ECT1PKTS,          // InECT1Pkts
	IPSTATS_MIB_ECT0PKTS,          // InECT0Pkts
	IPSTATS_MIB_CEPKTS,            // InCEPkts
	__IPSTATS_MIB_MAX
};

enum icmp_mib_field : int {
	ICMP_MIB_NUM = 0,
	ICMP_MIB_INMSGS = 1,
	ICMP_MIB_INERRORS = 2,
	ICMP_MIB_OUTMSGS = 14,
	ICMP_MIB_OUTERRORS = 15,
	ICMP_MIB_CSUMERRORS = 27,
	__ICMP_MIB_MAX = 28
};

// The columns of the Udp and UdpLite lines.
enum udp_mib_field : int {
	UDP_MIB_NUM = 0,
	UDP_MIB_INDATAGRAMS = 1, // InDatagrams
	UDP_MIB_NOPORTS,         // NoPorts
	UDP_MIB_INERRORS,        // InErrors
	UDP_MIB_OUTDATAGRAMS,    // OutDatagrams
	UDP_MIB_RCVBUFERRORS,    // RcvbufErrors
	UDP_MIB_SNDBUFERRORS,    // SndbufErrors
	UDP_MIB_CSUMERRORS,      // InCsumErrors
	__UDP_MIB_MAX
};

constexpr int ICMPMSG_MIB_MAX = 512; // received type n at n, sent at 0x100 + n

enum varno_mib_field : int {
	VARNO_MIB_NUM = 0,
	VARNO_MIB_ARPFILTER = 10,
	VARNO_MIB_IPRPFILTER = 78,
	__VARNO_MIB_MAX = 103
};

// Tables of counters, one slot per processor folded when read.
struct ipstats_mib {
	u64 mibs[__IPSTATS_MIB_MAX];
};
struct icmp_mib {
	unsigned long mibs[__ICMP_MIB_MAX];
};
struct icmpmsg_mib {
	atomic_long_t mibs[ICMPMSG_MIB_MAX];
};
struct udp_mib {
	unsigned long mibs[__UDP_MIB_MAX];
};
struct varno_mib {
	unsigned long mibs[__VARNO_MIB_MAX];
};

struct net;
extern "C" {
// Counting: any context, any processor; each adds to this processor's
// copy without a lock (the ICMP message table is one shared atomic table).
void ip_stats_add(struct net *net, int field, u64 value);
void icmp_stats_inc(struct net *net, int field);
void icmpmsg_stats_inc(struct net *net, int index);
void net_stats_inc(struct net *net, int field);
// The UDP-Lite table when udplite, else the UDP one.
void udp_stats_inc(struct net *net, bool udplite, int field);
// Reading: one counter of a per-processor table (ip_statistics,
// icmp_statistics or net_statistics of the namespace) summed over every
// possible processor.
unsigned long snmp_fold_field(void *mib, int offt);
// The namespace's counter tables, set up with its IPv4 state.
int ipv4_mib_init_net(struct net *net);
void ipv4_mib_exit_net(struct net *net);
}
